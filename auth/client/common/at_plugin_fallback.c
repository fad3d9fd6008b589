/*
 * The plug-in framework's entry points as the user records see them while the framework is not
 * part of the build: no authentication object can be had, so a login context cannot be asked
 * for. The framework's definitions replace these (these are weak). A test program that links
 * the framework's archive must pull its object in explicitly: an archive member is not searched
 * for a symbol that a weak definition already provides.
 */
#include "client/common/at_string.h"
#include "qlnsat_errors.h"

/* The PE linker never takes an archive member for a symbol that member defines weakly: the
 * Windows tree, which has no plug-in framework yet, links these as plain definitions. */
#ifdef _WIN32
#define AT_FALLBACK
#else
#define AT_FALLBACK __attribute__((weak))
#endif

struct authenticate_s;

AT_FALLBACK struct authenticate_s *get_authenticate_t(const char *domain_type,
                                                                void *handle)
{
    (void)domain_type;
    (void)handle;
    return 0;
}

AT_FALLBACK int curr_proc_prpl_context(struct authenticate_s *auth, at_string_t *name,
                                                 at_string_t *domain)
{
    (void)auth;
    (void)name;
    (void)domain;
    return QLNSAT_ERR_INVALIDARG;
}

AT_FALLBACK int auth_finalize(struct authenticate_s **auth)
{
    (void)auth;
    return QLNSAT_ERR_INVALIDARG;
}
