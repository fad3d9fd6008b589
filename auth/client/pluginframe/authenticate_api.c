/*
 * Dispatch of the authentication object's operations.
 */
#define AT_ERR_SOURCE "authenticate_api"

#include "client/pluginframe/authenticate_api.h"

#include <stddef.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/pluginframe/genericplugin.h"
#include "qlnsat_errors.h"

/* Callers reach an authentication object's operations through these dispatchers: methods_of checks
   the object and its table, then the slot's function or the generic one from genericplugin.c runs
   and its result goes back unchanged. Three operations have no generic form and end in
   invalid_auth, which pushes the record and gives the error code in one step. auth_finalize,
   set_auth_data_type and is_operation_complete bypass methods_of and deal with a null object on
   their own. Other arguments are passed on unchecked, so the function that runs has to refuse a
   null output. */
static int invalid_auth(void)
{
    return AT_ERR_PUT(AT_LIB_PLUGIN, 0, QLNSAT_ERR_INVALIDARG, "invalid auth");
}

/* The object's table, or null (with the record pushed) when the object cannot be called. */
static const at_auth_methods_t *methods_of(const authenticate_t *auth)
{
    if (auth == NULL || auth->methods == NULL) {
        /* The code is dropped because a pointer is returned; each caller turns the null into
           QLNSAT_ERR_INVALIDARG without pushing a second record. */
        invalid_auth();
        return NULL;
    }
    return auth->methods;
}

int auth_initialize(authenticate_t *auth, void *arg)
{
    const at_auth_methods_t *m = methods_of(auth);

    if (m == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* The generic initialise stores the arg pointer itself, so the record must outlive the
       object's use of it. */
    return m->initialize != NULL ? m->initialize(auth, arg) : generic_initialize(auth, arg);
}

int auth_finalize(authenticate_t **pauth)
{
    authenticate_t *auth;
    int rc;

    /* methods_of is not used, since an object without a table must still be freed. */
    if (pauth == NULL || *pauth == NULL)
        return QLNSAT_ERR_INVALIDARG;
    auth = *pauth;
    /* The creator's finalize replaces the generic one, so it must itself release the names and
       private data the object holds. */
    if (auth->methods != NULL && auth->methods->finalize != NULL)
        rc = auth->methods->finalize(auth);
    else
        rc = generic_finalize(auth);
    /* The object is freed even when finalize reports a failure, so a finalize slot must not free
       it, and the object must come from at_alloc. */
    at_free(auth);
    *pauth = NULL;
    return rc;
}

int get_max_token_size(authenticate_t *auth, int *size)
{
    const at_auth_methods_t *m = methods_of(auth);

    if (m == NULL)
        return QLNSAT_ERR_INVALIDARG;
    return m->get_max_token_size != NULL ? m->get_max_token_size(auth, size)
                                         : generic_get_max_token_size(auth, size);
}

int generate_client_context(authenticate_t *auth, at_msgpacket_t *in, at_msgpacket_t *out)
{
    const at_auth_methods_t *m = methods_of(auth);

    if (m == NULL)
        return QLNSAT_ERR_INVALIDARG;
    return m->generate_client_context != NULL ? m->generate_client_context(auth, in, out)
                                              : generic_generate_client_context(auth, in, out);
}

int generate_server_context(authenticate_t *auth, qlnsat_authinfo1_t *info, at_msgpacket_t *in,
                            at_msgpacket_t *out)
{
    const at_auth_methods_t *m = methods_of(auth);

    if (m == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* An empty slot gives the same code and record as a null object. */
    if (m->generate_server_context == NULL)
        return invalid_auth();
    return m->generate_server_context(auth, info, in, out);
}

int curr_proc_prpl_context(authenticate_t *auth, at_string_t *user, at_string_t *domain)
{
    const at_auth_methods_t *m = methods_of(auth);

    if (m == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (m->curr_proc_prpl_context == NULL)
        return invalid_auth();
    return m->curr_proc_prpl_context(auth, user, domain);
}

int get_user_information(authenticate_t *auth, at_string_t *user)
{
    const at_auth_methods_t *m = methods_of(auth);

    if (m == NULL)
        return QLNSAT_ERR_INVALIDARG;
    return m->get_user_information != NULL ? m->get_user_information(auth, user)
                                           : generic_get_user_information(auth, user);
}

int get_prpl_groups(authenticate_t *auth, at_string_t *groups)
{
    const at_auth_methods_t *m = methods_of(auth);

    if (m == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (m->get_prpl_groups == NULL)
        return invalid_auth();
    return m->get_prpl_groups(auth, groups);
}

int get_domain_information(authenticate_t *auth, at_string_t *domain)
{
    const at_auth_methods_t *m = methods_of(auth);

    if (m == NULL)
        return QLNSAT_ERR_INVALIDARG;
    return m->get_domain_information != NULL ? m->get_domain_information(auth, domain)
                                             : generic_get_domain_information(auth, domain);
}

int get_supported_domains(authenticate_t *auth, at_string_t *domains)
{
    const at_auth_methods_t *m = methods_of(auth);

    if (m == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* The generic table leaves this slot null, so the generic object gets its answer through the
       second branch. */
    return m->get_supported_domains != NULL ? m->get_supported_domains(auth, domains)
                                            : generic_get_supported_domains(auth, domains);
}

int get_displayable_name(authenticate_t *auth, const at_string_t *name, at_string_t *out)
{
    const at_auth_methods_t *m = methods_of(auth);

    if (m == NULL)
        return QLNSAT_ERR_INVALIDARG;
    return m->get_displayable_name != NULL ? m->get_displayable_name(auth, name, out)
                                           : generic_get_displayable_name(auth, name, out);
}

int set_auth_data_type(authenticate_t *auth, int type)
{
    /* Only the object is needed here, as no slot is called; the type is stored without a range
       check. */
    if (auth == NULL)
        return invalid_auth();
    auth->auth_data_type = type;
    return 0;
}

int is_operation_complete(authenticate_t *auth, int *complete)
{
    /* A null complete is accepted: nothing is written and the result is still 0. */
    if (complete != NULL)
        *complete = auth != NULL ? auth->complete : 0;
    return 0;
}
