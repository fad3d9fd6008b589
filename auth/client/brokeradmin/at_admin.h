/*
 * The administration layer's common ground: its result codes (small integers 0 to 67 that leave
 * the library only through their translation into API codes), the translation and its log
 * lines, the registry operations on a configuration store that turn store results into those
 * codes, and a few small services the administration units share.
 *
 * Codes above 67 are library API codes (0x6000 family) that some steps return directly; the
 * translation passes them through. Every function here is thread-safe as far as the store it is
 * given is (the store locks itself).
 */
#ifndef AT_ADMIN_H
#define AT_ADMIN_H

#include <stdint.h>

#include "client/atconfig/atconfig.h"
#include "client/common/at_string.h"
#include "client/common/at_vector.h"
#include "client/utils/qlnsat_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Administration codes; the value is the row of ADMIN_errors. */
enum {
    ADMIN_OK = 0,
    ADMIN_ERR_NOMEM = 1,
    ADMIN_ERR_INVALID_ARGS = 2,
    ADMIN_ERR_PERMISSION = 3,
    ADMIN_ERR_INVALID_OP = 4,
    ADMIN_ERR_FQHN = 5,
    ADMIN_ERR_LOCK_INIT = 6,
    ADMIN_ERR_REG_OPEN = 7,
    ADMIN_ERR_REG_CLOSE = 8,
    ADMIN_ERR_LOCAL_CONFIG = 9,
    ADMIN_ERR_GET_VALUE = 10,
    ADMIN_ERR_SET_VALUE = 11,
    ADMIN_ERR_REMOVE_SECTION = 12,
    ADMIN_ERR_OPEN_SECTION = 13,
    ADMIN_ERR_SECTION_EXISTS = 14,
    ADMIN_ERR_SECTION_NOT_FOUND = 15,
    ADMIN_ERR_NO_MORE_DATA = 16,
    ADMIN_ERR_MORE_DATA = 17,
    ADMIN_ERR_DATA_NOT_FOUND = 18,
    ADMIN_ERR_NO_BROKER_HANDLE = 19,
    ADMIN_ERR_UUID = 20,
    ADMIN_ERR_OPEN_LOCAL_CONFIG = 21,
    ADMIN_ERR_CLOSE_LOCAL_CONFIG = 22,
    ADMIN_ERR_OPEN_BROKER_SECTION = 23,
    ADMIN_ERR_NO_VERSION = 24,
    ADMIN_ERR_NO_MODE = 25,
    ADMIN_ERR_DBM_SECTION = 26,
    ADMIN_ERR_PLUGIN_ADMIN = 27,
    ADMIN_ERR_PDR_NOT_ACCESSIBLE = 28,
    ADMIN_ERR_PDR_NOT_AVAILABLE = 29,
    ADMIN_ERR_PDR_OPEN = 30,
    ADMIN_ERR_PDR_CLOSE = 31,
    ADMIN_ERR_PDR_TAG = 32,
    ADMIN_ERR_DOMAIN_NOT_FOUND = 33,
    ADMIN_ERR_DOMAIN_EXISTS = 34,
    ADMIN_ERR_DOMAIN_ADD = 35,
    ADMIN_ERR_DOMAIN_DELETE = 36,
    ADMIN_ERR_DOMAIN_TYPE = 37,
    ADMIN_ERR_PRPL_NOT_FOUND = 38,
    ADMIN_ERR_PRPL_EXISTS = 39,
    ADMIN_ERR_PRPL_ADD = 40,
    ADMIN_ERR_PRPL_DELETE = 41,
    ADMIN_ERR_SET_PASSWORD = 42,
    ADMIN_ERR_GET_PASSWORD = 43,
    ADMIN_ERR_LIST_DOMAINS = 44,
    ADMIN_ERR_LIST_PRPLS = 45,
    ADMIN_ERR_SET_PRPLTYPE = 46,
    ADMIN_ERR_GET_PRPLTYPE = 47,
    ADMIN_ERR_SET_CANPROXY = 48,
    ADMIN_ERR_GET_CANPROXY = 49,
    ADMIN_ERR_SET_CANACCEPTPROXY = 50,
    ADMIN_ERR_GET_CANACCEPTPROXY = 51,
    ADMIN_ERR_SET_ISBROKERADMIN = 52,
    ADMIN_ERR_GET_ISBROKERADMIN = 53,
    ADMIN_ERR_SET_ISDOMAINADMIN = 54,
    ADMIN_ERR_GET_ISDOMAINADMIN = 55,
    ADMIN_ERR_SET_EXPIRY = 56,
    ADMIN_ERR_GET_EXPIRY = 57,
    ADMIN_ERR_SET_DOMAIN_STATE = 58,
    ADMIN_ERR_PASSWORD_SHORT = 59,
    ADMIN_ERR_NAME_SHORT = 60,
    ADMIN_ERR_PASSWORD_HASH = 61,
    ADMIN_ERR_INVALID_DOMAIN = 62,
    ADMIN_ERR_PASSWORD_MISMATCH = 63,
    ADMIN_ERR_NEW_PASSWORD_MISMATCH = 64,
    ADMIN_ERR_LIST_PLUGINS = 65,
    ADMIN_ERR_GET_PLUGIN_EXPIRY = 66,
    ADMIN_ERR_SET_PLUGIN_EXPIRY = 67,
    ADMIN_ERR_COUNT = 68
};

/* One row of the translation table. */
typedef struct admin_error_s {
    int api_code;
    int admin_code;
    const char *text;
} admin_error_t;

extern const admin_error_t ADMIN_errors[ADMIN_ERR_COUNT];

/* The exports' translation: 0 for 0; a code 0 to 67 becomes its row's API code; anything else
 * is returned unchanged. A non-zero code is logged at level 3 with the function id, the reason
 * and the row text ("Unknown" outside the table). */
int errhandler_atend(int func_id, const char *reason, int code);
/* Internal operations' end: logs a non-zero code at level 3 and returns it unchanged. */
int errhandler_end(int func_id, const char *reason, int code);
/* The row text of a code, "Unknown" outside the table. */
const char *admin_error_text(int code);

/* The thread lock every administration context holds ("ADMIN_TLOCK"): 0, or 6. */
int at_admin_new_tlock(qlnsat_lock_t **out);
/* Finalises and frees a lock made by at_admin_new_tlock; null is ignored. */
void at_admin_free_tlock(qlnsat_lock_t **lock);

/* A 32-bit integer chained to a returned block: 2 for a null root or out, 1 when memory runs
 * out. The copy variant stores the value. */
int chain_alloc_expiry_pol(void *root, int32_t **out);
int chain_alloc_expiry_policy_copy(void *root, int32_t **out, int32_t value);

/* The end of a failed export: pushes the export's record (library 8, its function id, the
 * code, its source name, the line and the text), reports and clears the error stack, and
 * returns errhandler_atend of the code. */
int at_admin_export_fail(const char *source, int func_id, int code, int line, const char *text);

/* 1 when the caller has administrator rights (effective user id 0). */
int at_admin_is_privileged(void);

/* Counted-string view of a literal or caller's text (not owned; never freed). */
static inline at_string_t at_admin_cstr(const char *text)
{
    at_string_t s;
    s.str = (char *)text;
    s.len = 0;
    if (text != 0)
        while (text[s.len] != '\0')
            s.len++;
    return s;
}

/*
 * The registry layer. All take the store first; "section" is the address of an open section
 * handle of that store (the store may re-point it). Results are administration codes.
 */
int adminreg_open_registry(const char *path, const char *lock_path, atconfig_t *store);
int adminreg_close_registry(atconfig_t *store);
/* A section directly below the root (created when asked): 9 root, 13 failure. */
int adminreg_open_section(atconfig_t *store, const char *name, int create,
                          atconfig_section_t *out);
/* The named subsection of the named top-level section; create applies to the subsection. */
int adminreg_open_section_sub(atconfig_t *store, const char *name, const char *sub, int create,
                              atconfig_section_t *out);
void adminreg_free_section(atconfig_t *store, atconfig_section_t *section);
/* Index 0 names the first subsection of the section (null: the root), a higher index the next;
 * 16 when there is none. name must be a fresh or empty string (it is emptied first). */
int adminreg_enumerate_sections(atconfig_t *store, atconfig_section_t *section, int index,
                                at_string_t *name);
/* The section at a backslash path below the root; 13 on failure. */
int adminreg_open_plugin_section(atconfig_t *store, const char *path, atconfig_section_t *out);

/* Typed values. A null store, section or name gives 2; a missing value 10; a failed write 11.
 * The out text is emptied first; a null text is written as the empty one. */
int adminreg_get_string(atconfig_t *store, atconfig_section_t *section, const char *name,
                        at_string_t *out);
int adminreg_set_string(atconfig_t *store, atconfig_section_t *section, const char *name,
                        const char *text);
int adminreg_get_int_val(atconfig_t *store, atconfig_section_t *section, const char *name,
                         int32_t *out);
int adminreg_set_int_val(atconfig_t *store, atconfig_section_t *section, const char *name,
                         int32_t value);
int adminreg_remove_value(atconfig_t *store, atconfig_section_t *section, const char *name);
/* Values of the section at a path below the root: 9, 10 / 11. */
int adminreg_read_int_fr_section(atconfig_t *store, const char *path, const char *name,
                                 int32_t *out);
int adminreg_write_int_to_section(atconfig_t *store, const char *path, const char *name,
                                  int32_t value);
int adminreg_write_str_to_section(atconfig_t *store, const char *path, const char *name,
                                  const char *text);
/* The integer of a subsection of a top-level section; 0 first. */
int adminreg_read_int_fr_section_sub(atconfig_t *store, const char *name, const char *sub,
                                     const char *value_name, int32_t *out);

/* Private-domain sections (top-level sections of a repository file). */
int adminreg_domain_exists(atconfig_t *store, const char *name);
int adminreg_add_domain(atconfig_t *store, const char *name);
int adminreg_user_exists(atconfig_t *store, const char *user, const char *domain);
int adminreg_listusers(atconfig_t *store, const char *domain, at_vector_t *v);

/* Holds the store's thread lock and file lock across several operations, so that a check and
 * the change it allows are one step for other threads and processes: 0, or 9. */
int adminreg_lock(atconfig_t *store);
void adminreg_unlock(atconfig_t *store);

/* Principal records of a repository (domain is the domain's section name). */
/* Writes the binary `PD_password` of domain\user: create 1 needs a new principal (39 when it
 * exists) and creates it, create 0 an existing one (38); 42 when the write fails. */
int adminreg_set_pwd_to_usersection(atconfig_t *store, const char *domain, const char *user,
                                    const unsigned char *digest, int len, int create);
/* The stored `PD_password` (an at_alloc block) after a refresh of the store: 38 no principal,
 * 43 no value. */
int adminreg_get_pwd_fr_usersection(atconfig_t *store, const char *domain, const char *user,
                                    unsigned char **digest, int *len);
/* Removes domain\user (38 when missing, 12 on another failure) or a whole domain section. */
int adminreg_remove_usersection(atconfig_t *store, const char *domain, const char *user);
int adminreg_remove_domainsection(atconfig_t *store, const char *domain);

/* The expiry block of a plug-in ("ExpiryInterval", "UserExpiryInterval",
 * "ServiceExpiryInterval", "WebExpiryInterval") in the named subsection of the section. */
int adminreg_get_plugin_expiry(atconfig_t *store, atconfig_section_t *section, const char *sub,
                               int32_t *def, int32_t *user, int32_t *service, int32_t *web);
int adminreg_set_plugin_expiry(atconfig_t *store, atconfig_section_t *section, const char *sub,
                               int32_t def, int32_t user, int32_t service, int32_t web);
/* Reads the subsection "DomainInfos" of a plug-in section: one qlnsat_domaininfo_t (its own
 * at_alloc root, texts chained) per domain type and name pushed onto v. 1 null vector; 13 when
 * "DomainInfos" or a type section cannot be opened (what was pushed is freed and removed). */
int adminreg_get_domaininfos(atconfig_t *store, atconfig_section_t *section, at_vector_t *v);

#ifdef __cplusplus
}
#endif

#endif /* AT_ADMIN_H */
