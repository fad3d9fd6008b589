/* Opens, reads, writes and removes sections and values of a configuration store through the
   atconfig calls. Some functions work on section handles: they start at the root or at a section
   the caller holds, release the handles they opened on the way, and leave the section they pass
   out for the caller to free with adminreg_free_section. Others hand the store a backslash path
   and let it walk down from the root. A store has to be opened with adminreg_open_registry before
   use. Password writes do their existence check and the write under adminreg_lock, so both form
   one step. */
#define AT_ERR_SOURCE "at_adminreg"
/*
 * The administration registry layer: sections and typed values of a configuration store, with
 * the store's results turned into administration codes. A missing value or section is an
 * ordinary outcome here, so lookups that expect it ask the store quietly first.
 */
#include "client/brokeradmin/at_admin.h"

#include <string.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "qlnsat_errors.h"
#include "qlnsat_records.h"

/* Function ids of the registry layer's log lines. */
enum {
    FN_OPEN_REGISTRY = 70,
    FN_CLOSE_REGISTRY = 71,
    FN_OPEN_SECTION = 72,
    FN_ENUM_SECTIONS = 73,
    FN_GET_VALUE = 74,
    /* Shared by the handle-based setters, the path-based writers and value removal. */
    FN_SET_VALUE = 75,
    FN_DOMAIN = 76,
    FN_USERS = 77,
    FN_PLUGIN_EXPIRY = 78,
    FN_DOMAININFOS = 79
};

int adminreg_open_registry(const char *path, const char *lock_path, atconfig_t *store)
{
    /* Building the views before the null checks is harmless, because at_admin_cstr turns a null
       text into a null view of length 0. The other functions here rely on the same thing. */
    at_string_t src = at_admin_cstr(path), lock = at_admin_cstr(lock_path);

    if (path == NULL || lock_path == NULL || store == NULL)
        return errhandler_end(FN_OPEN_REGISTRY, "invalid args", ADMIN_ERR_INVALID_ARGS);
    if (atconfig_initialize(store, &src, &lock, ATCONFIG_TYPE_FILE) != 0) {
        /* A store left half set up still holds its lock and back end. */
        if (store->tlock != NULL)
            atconfig_finalize(store);
        /* A zeroed store has a null tlock, which adminreg_close_registry takes as never opened, so
           closing after a failed open returns 0. */
        memset(store, 0, sizeof *store);
        return errhandler_end(FN_OPEN_REGISTRY, path, ADMIN_ERR_REG_OPEN);
    }
    return 0;
}

/* Closing twice is harmless, because a successful close zeroes the store. When finalising fails
   the store is left as it is and the result is 8. */
int adminreg_close_registry(atconfig_t *store)
{
    if (store == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    if (store->tlock == NULL)
        return 0; /* never opened */
    if (atconfig_finalize(store) != 0)
        return errhandler_end(FN_CLOSE_REGISTRY, NULL, ADMIN_ERR_REG_CLOSE);
    memset(store, 0, sizeof *store);
    return 0;
}

/* A store that is not initialised and a root that cannot be fetched both give 9. On success the
   caller owns the root handle and must release it; on an uninitialised store it stays null and
   needs no release. */
static int root_of(atconfig_t *store, atconfig_section_t *root)
{
    *root = NULL;
    if (!atconfig_is_initialized(store) || atconfig_get_rootsection(store, root) != 0)
        return ADMIN_ERR_LOCAL_CONFIG;
    return 0;
}

/* The root is needed just to reach the child, so it is released on both outcomes while the opened
   section stays with the caller. */
int adminreg_open_section(atconfig_t *store, const char *name, int create,
                          atconfig_section_t *out)
{
    atconfig_section_t root;
    at_string_t n = at_admin_cstr(name);
    int rc;

    if (store == NULL || name == NULL || out == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    *out = NULL;
    if (root_of(store, &root) != 0)
        return errhandler_end(FN_OPEN_SECTION, name, ADMIN_ERR_LOCAL_CONFIG);
    /* Without create, the existence test settles a missing name first, so an ordinary miss becomes
       13 without an attempt to open it. With create the test is skipped, since a missing section
       is then expected. */
    if (!create && atconfig_is_section_key_exists(store, &root, &n) != 0)
        rc = ADMIN_ERR_OPEN_SECTION;
    else
        rc = atconfig_get_section(store, &root, &n, create, out) != 0 ? ADMIN_ERR_OPEN_SECTION : 0;
    atconfig_release_section(store, &root);
    return rc;
}

/* The top-level section is opened with create 0 whatever the caller asked for, so a missing parent
   gives 13 even when create is 1; just the last level can be made here. */
int adminreg_open_section_sub(atconfig_t *store, const char *name, const char *sub, int create,
                              atconfig_section_t *out)
{
    atconfig_section_t top = NULL;
    at_string_t s = at_admin_cstr(sub);
    int rc;

    if (store == NULL || name == NULL || sub == NULL || out == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    *out = NULL;
    rc = adminreg_open_section(store, name, 0, &top);
    if (rc != 0)
        return rc;
    if (!create && atconfig_is_section_key_exists(store, &top, &s) != 0)
        rc = ADMIN_ERR_OPEN_SECTION;
    else
        rc = atconfig_get_section(store, &top, &s, create, out) != 0 ? ADMIN_ERR_OPEN_SECTION : 0;
    atconfig_release_section(store, &top);
    return rc;
}

void adminreg_free_section(atconfig_t *store, atconfig_section_t *section)
{
    if (store != NULL && section != NULL && *section != NULL)
        atconfig_release_section(store, section);
}

/* Meant to be called with index 0, 1, 2 and so on until it returns 16, which is the normal end of
   the list and not an error. The name it fills belongs to the caller. */
int adminreg_enumerate_sections(atconfig_t *store, atconfig_section_t *section, int index,
                                at_string_t *name)
{
    atconfig_section_t root = NULL;
    int rc;

    if (store == NULL || name == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    /* Releases the text of the previous round, so a loop can reuse one string. A view from
       at_admin_cstr must not be passed here, because its text is not owned. */
    at_strfini(name);
    if (section == NULL) {
        if (root_of(store, &root) != 0)
            return errhandler_end(FN_ENUM_SECTIONS, NULL, ADMIN_ERR_LOCAL_CONFIG);
        section = &root;
    }
    rc = atconfig_enumerate_sections(store, section, index, name);
    /* The local root is non-null only when this call opened it, so a section passed by the caller
       is never released here. */
    if (root != NULL)
        atconfig_release_section(store, &root);
    if (rc == QLNSAT_ERR_ENDOFDATA)
        return ADMIN_ERR_NO_MORE_DATA;
    return rc != 0 ? ADMIN_ERR_OPEN_SECTION : 0;
}

/* Unlike adminreg_open_section, the name may run through several levels, and a root that cannot be
   opened gives 13 instead of 9. */
int adminreg_open_plugin_section(atconfig_t *store, const char *path, atconfig_section_t *out)
{
    atconfig_section_t root;
    at_string_t p = at_admin_cstr(path);
    int rc;

    if (store == NULL || path == NULL || out == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    *out = NULL;
    if (root_of(store, &root) != 0)
        return ADMIN_ERR_OPEN_SECTION;
    if (atconfig_is_section_key_exists(store, &root, &p) != 0)
        rc = ADMIN_ERR_OPEN_SECTION;
    else
        rc = atconfig_traverse_sections(store, &root, &p, 0, out) != 0 ? ADMIN_ERR_OPEN_SECTION : 0;
    atconfig_release_section(store, &root);
    return rc;
}

int adminreg_get_string(atconfig_t *store, atconfig_section_t *section, const char *name,
                        at_string_t *out)
{
    at_string_t n = at_admin_cstr(name);

    /* Emptied before the argument checks, so the caller sees no stale text even when the result is
       2. The string must therefore be owned or zeroed on entry. */
    if (out != NULL)
        at_strfini(out);
    if (store == NULL || section == NULL || *section == NULL || name == NULL || out == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    return atconfig_get_value(store, section, &n, ATCONFIG_VALUE_STRING, out, NULL) != 0
               ? ADMIN_ERR_GET_VALUE
               : 0;
}

/* A null text stores an empty value and does not delete the old one; adminreg_remove_value does
   that. */
int adminreg_set_string(atconfig_t *store, atconfig_section_t *section, const char *name,
                        const char *text)
{
    at_string_t n = at_admin_cstr(name), t = at_admin_cstr(text != NULL ? text : "");

    if (store == NULL || section == NULL || *section == NULL || name == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    if (atconfig_set_value(store, section, &n, ATCONFIG_VALUE_STRING, &t, 0) != 0)
        return errhandler_end(FN_SET_VALUE, name, ADMIN_ERR_SET_VALUE);
    return 0;
}

/* Does not reset out itself. A caller that wants a known number after a failure sets it
   beforehand, as adminreg_get_plugin_expiry does. */
int adminreg_get_int_val(atconfig_t *store, atconfig_section_t *section, const char *name,
                         int32_t *out)
{
    at_string_t n = at_admin_cstr(name);

    if (store == NULL || section == NULL || *section == NULL || name == NULL || out == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    return atconfig_get_value(store, section, &n, ATCONFIG_VALUE_INTEGER, out, NULL) != 0
               ? ADMIN_ERR_GET_VALUE
               : 0;
}

int adminreg_set_int_val(atconfig_t *store, atconfig_section_t *section, const char *name,
                         int32_t value)
{
    at_string_t n = at_admin_cstr(name);

    if (store == NULL || section == NULL || *section == NULL || name == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    /* A failed write is logged with the value's name, while the getters report 10 silently,
       because a missing value is an ordinary outcome. */
    if (atconfig_set_value(store, section, &n, ATCONFIG_VALUE_INTEGER, ATCONFIG_DWORD(value), 0) !=
        0)
        return errhandler_end(FN_SET_VALUE, name, ADMIN_ERR_SET_VALUE);
    return 0;
}

int adminreg_remove_value(atconfig_t *store, atconfig_section_t *section, const char *name)
{
    at_string_t n = at_admin_cstr(name);
    int rc;

    if (store == NULL || section == NULL || *section == NULL || name == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    rc = atconfig_remove_value(store, section, &n);
    /* A value that is already absent counts as removed, so callers need no check of their own and
       may repeat the call. */
    if (rc == QLNSAT_ERR_NOTFOUND)
        return 0;
    return rc != 0 ? errhandler_end(FN_SET_VALUE, name, ADMIN_ERR_SET_VALUE) : 0;
}

/* A missing section and a missing value both come back as 10, and 9 means the store itself is not
   initialised. Callers that must tell the two misses apart have to open the section first. */
int adminreg_read_int_fr_section(atconfig_t *store, const char *path, const char *name,
                                 int32_t *out)
{
    at_string_t p = at_admin_cstr(path), n = at_admin_cstr(name);

    if (store == NULL || path == NULL || name == NULL || out == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    if (!atconfig_is_initialized(store))
        return ADMIN_ERR_LOCAL_CONFIG;
    return atconfig_get_integer_value_rec(store, NULL, &p, &n, out) != 0 ? ADMIN_ERR_GET_VALUE : 0;
}

/* No section has to be opened or created beforehand: the store makes the missing section as part
   of the write, which adminreg_add_domain relies on. */
int adminreg_write_int_to_section(atconfig_t *store, const char *path, const char *name,
                                  int32_t value)
{
    at_string_t p = at_admin_cstr(path), n = at_admin_cstr(name);

    if (store == NULL || path == NULL || name == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    if (!atconfig_is_initialized(store))
        return ADMIN_ERR_LOCAL_CONFIG;
    if (atconfig_set_integer_value_rec(store, NULL, &p, &n, value) != 0)
        return errhandler_end(FN_SET_VALUE, name, ADMIN_ERR_SET_VALUE);
    return 0;
}

int adminreg_write_str_to_section(atconfig_t *store, const char *path, const char *name,
                                  const char *text)
{
    at_string_t p = at_admin_cstr(path), n = at_admin_cstr(name);
    at_string_t t = at_admin_cstr(text != NULL ? text : "");

    if (store == NULL || path == NULL || name == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    if (!atconfig_is_initialized(store))
        return ADMIN_ERR_LOCAL_CONFIG;
    if (atconfig_set_string_value_rec(store, NULL, &p, &n, &t) != 0)
        return errhandler_end(FN_SET_VALUE, name, ADMIN_ERR_SET_VALUE);
    return 0;
}

/* The output is 0 before anything is opened, so a missing section leaves 0 along with its error
   code. Null store, name and sub are caught by the open call, and a null value name by the read. */
int adminreg_read_int_fr_section_sub(atconfig_t *store, const char *name, const char *sub,
                                     const char *value_name, int32_t *out)
{
    atconfig_section_t s = NULL;
    int rc;

    if (out == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    *out = 0;
    rc = adminreg_open_section_sub(store, name, sub, 0, &s);
    if (rc != 0)
        return rc;
    rc = adminreg_get_int_val(store, &s, value_name, out);
    adminreg_free_section(store, &s);
    return rc;
}

/* The result is a code and not a truth value: 0 means the domain exists and 33 that it does not. */
int adminreg_domain_exists(atconfig_t *store, const char *name)
{
    atconfig_section_t root;
    at_string_t n = at_admin_cstr(name);
    int rc;

    if (store == NULL || name == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    if (root_of(store, &root) != 0)
        return ADMIN_ERR_LOCAL_CONFIG;
    rc = atconfig_is_section_key_exists(store, &root, &n) == 0 ? 0 : ADMIN_ERR_DOMAIN_NOT_FOUND;
    atconfig_release_section(store, &root);
    return rc;
}

int adminreg_add_domain(atconfig_t *store, const char *name)
{
    at_string_t p = at_admin_cstr(name), v = at_admin_cstr("PD_state");
    int rc = adminreg_domain_exists(store, name);

    /* Success of the lookup is the failure case here. Result 33 lets the add go on, and others
       such as 2 or 9 are passed to the caller. */
    if (rc == 0)
        return ADMIN_ERR_DOMAIN_EXISTS;
    if (rc != ADMIN_ERR_DOMAIN_NOT_FOUND)
        return rc;
    /* One write creates the section with its state, so no reader sees it without one. */
    if (atconfig_set_integer_value_rec(store, NULL, &p, &v, 1) != 0)
        return errhandler_end(FN_DOMAIN, name, ADMIN_ERR_SET_DOMAIN_STATE);
    return 0;
}

/* A domain that cannot be opened gives 38 just like a missing principal, so the result does not
   tell which of the two is absent. */
int adminreg_user_exists(atconfig_t *store, const char *user, const char *domain)
{
    atconfig_section_t d = NULL;
    at_string_t u = at_admin_cstr(user);
    int rc;

    if (store == NULL || user == NULL || domain == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    if (adminreg_open_section(store, domain, 0, &d) != 0)
        return ADMIN_ERR_PRPL_NOT_FOUND;
    rc = atconfig_is_section_key_exists(store, &d, &u) == 0 ? 0 : ADMIN_ERR_PRPL_NOT_FOUND;
    adminreg_free_section(store, &d);
    return rc;
}

/* Pushes one owned name per subsection of the domain. A null vector gives 1. If the listing fails
   midway, the names pushed so far stay in the vector and the caller has to free them. */
int adminreg_listusers(atconfig_t *store, const char *domain, at_vector_t *v)
{
    atconfig_section_t d = NULL;
    at_string_t name = {NULL, 0};
    int rc, i;

    if (v == NULL)
        return ADMIN_ERR_NOMEM;
    if (adminreg_open_section(store, domain, 0, &d) != 0)
        return ADMIN_ERR_DOMAIN_NOT_FOUND;
    for (i = 0;; i++) {
        rc = adminreg_enumerate_sections(store, &d, i, &name);
        if (rc != 0) {
            rc = rc == ADMIN_ERR_NO_MORE_DATA ? 0 : errhandler_end(FN_USERS, domain, rc);
            break;
        }
        if (at_vector_push(v, name.str) != 0) {
            rc = errhandler_end(FN_USERS, domain, ADMIN_ERR_LIST_PRPLS);
            break;
        }
        /* Without this reset the next enumeration would free the text that the vector now holds. */
        name.str = NULL; /* now the vector's */
        name.len = 0;
    }
    /* Frees a name that was read but could not be pushed; after a normal end there is nothing left
       in it. */
    at_strfini(&name);
    adminreg_free_section(store, &d);
    return rc;
}

/* The order must match the def, user, service, web arrays in the getter and the setter below,
   which pair names and numbers by index. */
static const char *const kExpiryNames[4] = {"ExpiryInterval", "UserExpiryInterval",
                                            "ServiceExpiryInterval", "WebExpiryInterval"};

/* Opens a subsection of a section the caller already holds and never creates it. The handle is set
   to null first, so it can be passed to adminreg_free_section even after a failure. */
static int open_sub(atconfig_t *store, atconfig_section_t *section, const char *sub,
                    atconfig_section_t *out)
{
    at_string_t s = at_admin_cstr(sub);

    *out = NULL;
    if (store == NULL || section == NULL || *section == NULL || sub == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    if (atconfig_is_section_key_exists(store, section, &s) != 0 ||
        atconfig_get_section(store, section, &s, 0, out) != 0)
        return ADMIN_ERR_OPEN_SECTION;
    return 0;
}

int adminreg_get_plugin_expiry(atconfig_t *store, atconfig_section_t *section, const char *sub,
                               int32_t *def, int32_t *user, int32_t *service, int32_t *web)
{
    int32_t *out[4] = {def, user, service, web};
    atconfig_section_t s;
    int rc, i;

    /* Sets the outputs to 0 before the section is opened, so a missing subsection leaves zeros. */
    for (i = 0; i < 4; i++) {
        if (out[i] == NULL)
            return ADMIN_ERR_INVALID_ARGS;
        *out[i] = 0;
    }
    rc = open_sub(store, section, sub, &s);
    if (rc != 0)
        return errhandler_end(FN_PLUGIN_EXPIRY, sub, rc);
    /* Stops at the first value that cannot be read. If "ServiceExpiryInterval" is missing, def and
       user hold their stored numbers, web is still 0 and the result is 10. */
    for (i = 0; i < 4 && rc == 0; i++)
        rc = adminreg_get_int_val(store, &s, kExpiryNames[i], out[i]);
    adminreg_free_section(store, &s);
    return errhandler_end(FN_PLUGIN_EXPIRY, sub, rc);
}

/* The subsection must exist already, otherwise the result is 13. Writing stops at the first
   failure, and the values written before it remain in the store. */
int adminreg_set_plugin_expiry(atconfig_t *store, atconfig_section_t *section, const char *sub,
                               int32_t def, int32_t user, int32_t service, int32_t web)
{
    int32_t in[4] = {def, user, service, web};
    atconfig_section_t s;
    int rc, i;

    rc = open_sub(store, section, sub, &s);
    if (rc != 0)
        return errhandler_end(FN_PLUGIN_EXPIRY, sub, rc);
    for (i = 0; i < 4 && rc == 0; i++)
        rc = adminreg_set_int_val(store, &s, kExpiryNames[i], in[i]);
    adminreg_free_section(store, &s);
    return errhandler_end(FN_PLUGIN_EXPIRY, sub, rc);
}

static qlnsat_domaininfo_t *new_domaininfo(const char *type, const char *name)
{
    qlnsat_domaininfo_t *d = (qlnsat_domaininfo_t *)at_calloc((int)sizeof *d, NULL);
    /* The chain calls take the address of a root pointer, so a copy is passed and d keeps its own
       type. */
    void *root = d;

    if (d == NULL)
        return NULL;
    d->domaintype = at_chain_alloc_string_val(&root, type);
    d->domainname = at_chain_alloc_string_val(&root, name);
    if (d->domaintype == NULL || d->domainname == NULL) {
        /* Freeing the block also frees whichever of the two texts was chained to it. */
        at_free(d);
        return NULL;
    }
    return d;
}

/* Walks two levels: each subsection of "DomainInfos" is a domain type, and each subsection of that
   is a domain name. Two types with three names each add six entries, and a type without names adds
   none. */
int adminreg_get_domaininfos(atconfig_t *store, atconfig_section_t *section, at_vector_t *v)
{
    atconfig_section_t infos = NULL, type_sec = NULL;
    at_string_t type = {NULL, 0}, name = {NULL, 0};
    int first, rc, i, j;

    if (v == NULL)
        return ADMIN_ERR_NOMEM;
    /* Remembers how many entries the caller already had, so the rollback at the end removes just
       those added here. */
    first = at_vector_size(v);
    rc = open_sub(store, section, "DomainInfos", &infos);
    if (rc != 0)
        return ADMIN_ERR_OPEN_SECTION;
    for (i = 0; rc == 0; i++) {
        rc = adminreg_enumerate_sections(store, &infos, i, &type);
        if (rc != 0)
            break;
        rc = open_sub(store, &infos, type.str, &type_sec);
        for (j = 0; rc == 0; j++) {
            qlnsat_domaininfo_t *d;

            rc = adminreg_enumerate_sections(store, &type_sec, j, &name);
            if (rc != 0)
                break;
            d = new_domaininfo(type.str, name.str);
            if (d == NULL || at_vector_push(v, d) != 0) {
                at_free(d);
                rc = ADMIN_ERR_NOMEM;
            }
        }
        /* Running out of names ends this type, not the whole walk; without the reset the outer
           loop would stop after the first type. */
        if (rc == ADMIN_ERR_NO_MORE_DATA)
            rc = 0;
        adminreg_free_section(store, &type_sec);
    }
    if (rc == ADMIN_ERR_NO_MORE_DATA)
        rc = 0;
    at_strfini(&type);
    at_strfini(&name);
    adminreg_free_section(store, &infos);
    if (rc != 0) {
        /* Pops from the back until the old size is reached, so on failure the vector holds exactly
           what it held on entry. */
        while (at_vector_size(v) > first)
            at_free(at_vector_pop(v));
        return errhandler_end(FN_DOMAININFOS, "DomainInfos", rc);
    }
    return 0;
}

/* Takes the thread lock before the file lock, and gives the thread lock back if the file lock
   fails. After a non-zero result nothing is held and adminreg_unlock must not be called. */
int adminreg_lock(atconfig_t *store)
{
    if (!atconfig_is_initialized(store))
        return ADMIN_ERR_LOCAL_CONFIG;
    QLNSAT_WLOCK(store->tlock);
    if (atconfig_lock_config(store) != 0) {
        QLNSAT_RELEASE(store->tlock);
        return ADMIN_ERR_LOCAL_CONFIG;
    }
    return 0;
}

/* Releases in the reverse order, so no other thread can enter through the thread lock while this
   one still holds the file lock. */
void adminreg_unlock(atconfig_t *store)
{
    atconfig_unlock_config(store);
    QLNSAT_RELEASE(store->tlock);
}

/* "domain\user", or 1 when memory runs out. */
static int user_path(const char *domain, const char *user, at_string_t *out)
{
    /* The parts are joined by a single backslash, the separator of store paths: domain CORP and
       user jdoe give CORP\jdoe. A partly built text is freed on failure, and on success the caller
       frees it. */
    if (at_strinit(out, domain) != 0 || at_strcats(out, "\\") != 0 || at_strcats(out, user) != 0) {
        at_strfini(out);
        return ADMIN_ERR_NOMEM;
    }
    return 0;
}

/* Gives a truth value, unlike adminreg_domain_exists. A root that cannot be opened counts as not
   existing. */
static int path_exists(atconfig_t *store, at_string_t *path)
{
    atconfig_section_t root;
    int yes;

    if (root_of(store, &root) != 0)
        return 0;
    yes = atconfig_is_section_key_exists(store, &root, path) == 0;
    atconfig_release_section(store, &root);
    return yes;
}

/* The existence check and the write share one hold of the lock, so of two callers creating the
   same principal one succeeds and the other gets 39. The create flag has to match what is found: 1
   with an existing principal gives 39, 0 with a missing one gives 38. */
int adminreg_set_pwd_to_usersection(atconfig_t *store, const char *domain, const char *user,
                                    const unsigned char *digest, int len, int create)
{
    at_string_t path = {NULL, 0}, name = at_admin_cstr("PD_password");
    int rc, exists;

    if (store == NULL || domain == NULL || user == NULL || digest == NULL || len <= 0)
        return ADMIN_ERR_INVALID_ARGS;
    rc = user_path(domain, user, &path);
    if (rc != 0)
        return rc;
    rc = adminreg_lock(store);
    if (rc == 0) {
        exists = path_exists(store, &path);
        if (create && exists)
            rc = ADMIN_ERR_PRPL_EXISTS;
        else if (!create && !exists)
            rc = ADMIN_ERR_PRPL_NOT_FOUND;
        /* One write makes the principal's section together with its password. */
        else if (atconfig_set_binary_value_rec(store, NULL, &path, &name, digest, len) != 0)
            rc = ADMIN_ERR_SET_PASSWORD;
        else
            atconfig_refresh(store);
        /* Runs for the refused and failed cases too, but not when adminreg_lock itself failed,
           since nothing is held then. */
        adminreg_unlock(store);
    }
    at_strfini(&path);
    return rc;
}

/* On success the digest block belongs to the caller, who must free it. Both outputs are cleared
   before the store is asked, so the early errors leave null and 0. */
int adminreg_get_pwd_fr_usersection(atconfig_t *store, const char *domain, const char *user,
                                    unsigned char **digest, int *len)
{
    at_string_t path = {NULL, 0}, name = at_admin_cstr("PD_password");
    int rc;

    if (store == NULL || domain == NULL || user == NULL || digest == NULL || len == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    *digest = NULL;
    *len = 0;
    if (!atconfig_is_initialized(store))
        return ADMIN_ERR_LOCAL_CONFIG;
    /* Comes before the lookup so that a password changed through another handle of the same file
       is found. */
    atconfig_refresh(store);
    rc = user_path(domain, user, &path);
    if (rc != 0)
        return rc;
    if (!path_exists(store, &path))
        rc = ADMIN_ERR_PRPL_NOT_FOUND;
    else if (atconfig_get_binary_value_rec(store, NULL, &path, &name, digest, len) != 0)
        rc = ADMIN_ERR_GET_PASSWORD;
    at_strfini(&path);
    return rc;
}

/* Here a domain that cannot be opened gives 33 and a missing principal 38, so the two can be told
   apart, unlike in adminreg_user_exists. */
int adminreg_remove_usersection(atconfig_t *store, const char *domain, const char *user)
{
    atconfig_section_t d = NULL;
    at_string_t u = at_admin_cstr(user);
    int rc;

    if (store == NULL || domain == NULL || user == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    if (adminreg_open_section(store, domain, 0, &d) != 0)
        return ADMIN_ERR_DOMAIN_NOT_FOUND;
    if (atconfig_is_section_key_exists(store, &d, &u) != 0)
        rc = ADMIN_ERR_PRPL_NOT_FOUND;
    else
        rc = atconfig_remove_section(store, &d, &u, 1) != 0 ? ADMIN_ERR_REMOVE_SECTION : 0;
    adminreg_free_section(store, &d);
    return rc;
}

/* Makes no existence check first; the store's own not-found result is turned into 33, and its
   other failures into 12. */
int adminreg_remove_domainsection(atconfig_t *store, const char *domain)
{
    atconfig_section_t root;
    at_string_t n = at_admin_cstr(domain);
    int rc;

    if (store == NULL || domain == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    if (root_of(store, &root) != 0)
        return ADMIN_ERR_LOCAL_CONFIG;
    rc = atconfig_remove_section(store, &root, &n, 1);
    atconfig_release_section(store, &root);
    if (rc == QLNSAT_ERR_NOTFOUND)
        return ADMIN_ERR_DOMAIN_NOT_FOUND;
    return rc != 0 ? ADMIN_ERR_REMOVE_SECTION : 0;
}
