/* Gives typed access to values in the client section of a handle's configuration, and answers
   where a configuration file lives and whether it has the broker section. A value access passes
   through open_value, which picks the configuration, opens the section and builds the key string;
   the caller then makes one configuration call and gives back section and string. Section lookups
   by path share find_section, which starts at the root. The FIPS getter and setter sit on top of
   the value functions with a fixed key. */
#define AT_ERR_SOURCE "at_client_config"
/*
 * The client section of a handle's local configuration, the configuration directory, broker
 * profiles and the FIPS setting.
 */
#include "client/api/at_client_config.h"

#include <string.h>

#include "client/atconfig/atconfig_bootstrap.h"
#include "client/common/at_error.h"

#define RECORD(code, text) AT_ERR_PUT(AT_LIB_CREDMGR, 0, (code), (text))

enum { FN_SET_FIPS = 400, FN_GET_FIPS = 401 };

/* A section below the root by path, without creating it; 0x6016 (nothing left on the stack)
 * when absent. */
static int find_section(atconfig_t *c, const char *path, int create, atconfig_section_t *out)
{
    atconfig_section_t root = NULL;
    at_string_t p = {NULL, 0};
    int rc;

    *out = NULL;
    rc = atconfig_get_rootsection(c, &root);
    if (rc != 0)
        return rc;
    rc = at_strinit(&p, path);
    if (rc == 0)
        rc = atconfig_traverse_sections(c, &root, &p, create, out);
    /* Absence is an expected answer here: at_client_config_get_client_section tries again with
       create set, and is_broker_config turns it into 0. */
    if (rc == QLNSAT_ERR_NOTFOUND)
        at_err_clear();
    at_strfini(&p);
    /* The root is given back on success too, so the caller holds only the section in out. */
    atconfig_release_section(c, &root);
    return rc;
}

int at_client_config_get_client_section(atconfig_t *c, const char *subsection,
                                        atconfig_section_t *out)
{
    at_string_t path = {NULL, 0};
    int rc;

    if (c == NULL || out == NULL)
        return QLNSAT_ERR_INVALIDARG;
    rc = at_strinit(&path, AT_CLIENT_SECTION_PATH);
    /* A null and an empty subsection both mean the client section itself; "X" gives the path
       Security\Authentication\Client\X. */
    if (rc == 0 && subsection != NULL && *subsection != '\0') {
        rc = at_strcats(&path, "\\");
        if (rc == 0)
            rc = at_strcats(&path, subsection);
    }
    if (rc == 0) {
        /* Looks without creating first and creates only after a not-found, so any other error is
           reported as it is. Reading a value through at_client_config_getval can therefore also
           create the section. */
        rc = find_section(c, path.str, 0, out);
        if (rc == QLNSAT_ERR_NOTFOUND)
            rc = find_section(c, path.str, 1, out);
    }
    at_strfini(&path);
    return rc != 0 ? RECORD(rc, "at_client_config_get_client_section") : 0;
}

/* The handle's configuration and its client section for one value. */
static int open_value(at_client_handle_t *h, const char *subsection, const char *key,
                      const void *value, atconfig_t **c, atconfig_section_t *sect,
                      at_string_t *name)
{
    int rc;

    /* A null handle is caught one step later, because at_client_get_config returns null for it. */
    if (key == NULL || *key == '\0' || value == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "at handle or key is NULL");
    *c = at_client_get_config(h);
    if (*c == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "localconfig is NULL");
    rc = at_client_config_get_client_section(*c, subsection, sect);
    if (rc != 0)
        return rc;
    rc = at_strinit(name, key);
    /* Releasing the section here lets at_client_config_getval and at_client_config_setval return
       at once on failure; after success both section and name are theirs to give back. */
    if (rc != 0)
        atconfig_release_section(*c, sect);
    return rc;
}

int at_client_config_getval(at_client_handle_t *h, const char *subsection, const char *key,
                            int type, void *value)
{
    atconfig_section_t sect = NULL;
    at_string_t name = {NULL, 0};
    atconfig_t *c = NULL;
    int rc = open_value(h, subsection, key, value, &c, &sect, &name);

    if (rc != 0)
        return rc;
    rc = atconfig_get_value(c, &sect, &name, type, value, NULL);
    atconfig_release_section(c, &sect);
    at_strfini(&name);
    return rc;
}

int at_client_config_setval(at_client_handle_t *h, const char *subsection, const char *key,
                            int type, const void *value)
{
    atconfig_section_t sect = NULL;
    at_string_t name = {NULL, 0};
    atconfig_t *c = NULL;
    int rc = open_value(h, subsection, key, value, &c, &sect, &name);

    if (rc != 0)
        return rc;
    /* An integer is read through the pointer and passed by value in ATCONFIG_DWORD, while text is
       passed as the pointer itself. For the integer type, value must therefore point to a full
       int32_t. */
    if (type == ATCONFIG_VALUE_INTEGER)
        rc = atconfig_set_value(c, &sect, &name, type, ATCONFIG_DWORD(*(const int32_t *)value), 0);
    else
        rc = atconfig_set_value(c, &sect, &name, type, value, 0);
    atconfig_release_section(c, &sect);
    at_strfini(&name);
    return rc;
}

int at_client_config_remove_section(at_client_handle_t *h, const char *subsection,
                                    const char *name)
{
    atconfig_section_t sect = NULL;
    at_string_t n = {NULL, 0};
    atconfig_t *c;
    int rc;

    if (name == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "remove section");
    c = at_client_get_config(h);
    if (c == NULL || at_client_config_get_client_section(c, subsection, &sect) != 0) {
        at_err_clear(); /* nothing to remove it from */
        return 0;
    }
    rc = at_strinit(&n, name);
    if (rc == 0)
        rc = atconfig_remove_section(c, &sect, &n, 1);
    atconfig_release_section(c, &sect);
    at_strfini(&n);
    return rc;
}

int at_client_get_config_dir(at_client_handle_t *h, atconfig_t *c, at_string_t *out)
{
    at_string_t src = {NULL, 0}, tail = {NULL, 0};
    int pos = -1, rc;

    if (out == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "All config inputs are NULL");
    /* A configuration passed in wins, and the handle is then not looked at. */
    if (c == NULL) {
        if (h == NULL || h->own_obj == NULL)
            return RECORD(QLNSAT_ERR_INVALIDARG, "handle and local config are NULL");
        c = h->own_obj->lcl_config;
        if (c == NULL) {
            /* With no configuration loaded, the result is built from the data object's path: "/p"
               becomes "/p/" followed by ATCONFIG_PROFILE_SUBDIR. */
            if (at_strlen(&h->own_obj->path) == 0)
                return RECORD(QLNSAT_ERR_INVALIDARG, "All config inputs are NULL");
            rc = at_strassign(out, h->own_obj->path.str);
            if (rc == 0)
                rc = at_strcats(out, "/" ATCONFIG_PROFILE_SUBDIR);
            return rc;
        }
    }
    rc = atconfig_get_source_name(c, &src);
    if (rc == 0 && at_strlen(&src) == 0)
        rc = RECORD(QLNSAT_ERR_NOMEM, "Unable to get the configuration's file name");
    /* The leading slash is part of the search, so a file whose name merely ends in
       ATCONFIG_LOCAL_FILE does not match. The text kept runs from offset 0 to the position of that
       slash. */
    if (rc == 0)
        rc = at_strinit(&tail, "/" ATCONFIG_LOCAL_FILE);
    if (rc == 0)
        rc = at_strrfindstr(&src, &tail, 0, &pos);
    if (rc == 0 && pos < 0)
        rc = RECORD(QLNSAT_ERR_NOTFOUND, "Not a local configuration file");
    if (rc == 0)
        rc = at_strsubstr(&src, out, 0, pos);
    at_strfini(&src);
    at_strfini(&tail);
    return rc;
}

int is_broker_config(atconfig_t *c)
{
    atconfig_section_t sect = NULL;

    /* Any lookup failure counts as "no", not just absence, and create is 0 so that asking never
       adds the section. */
    if (c == NULL || find_section(c, AT_BROKER_SECTION_PATH, 0, &sect) != 0)
        return 0;
    atconfig_release_section(c, &sect);
    return 1;
}

atconfig_t *at_client_get_broker_config(at_client_handle_t *h)
{
    at_ms_dataobj_t *shared;

    if (h == NULL || h->own_obj == NULL)
        return NULL;
    /* The handle's own configuration goes first. The shared one is considered only if it is
       already cached; nothing is created here, and a null configuration simply fails the test. */
    if (is_broker_config(h->own_obj->lcl_config))
        return h->own_obj->lcl_config;
    shared = __atomic_load_n(&h->shared_obj, __ATOMIC_ACQUIRE);
    if (shared != NULL && is_broker_config(shared->lcl_config))
        return shared->lcl_config;
    return NULL;
}

int get_fips_mode(at_client_handle_t *h, int32_t *mode)
{
    int rc;

    if (h == NULL)
        return AT_ERR_PUT(AT_LIB_API, FN_GET_FIPS, QLNSAT_ERR_INVALIDARG, "");
    /* A null mode is refused by the value check in open_value. */
    rc = at_client_config_getval(h, NULL, "FipsMode", ATCONFIG_VALUE_INTEGER, mode);
    /* Adds a record under the API library on top of those pushed below, so the failure can be
       traced to this entry point. */
    return rc != 0 ? AT_ERR_PUT(AT_LIB_API, FN_GET_FIPS, rc, "get_fips_flag") : 0;
}

int set_fips_mode(at_client_handle_t *h, int32_t mode)
{
    int rc;

    if (h == NULL)
        return AT_ERR_PUT(AT_LIB_API, FN_SET_FIPS, QLNSAT_ERR_INVALIDARG, "");
    rc = at_client_config_setval(h, NULL, "FipsMode", ATCONFIG_VALUE_INTEGER, &mode);
    return rc != 0 ? AT_ERR_PUT(AT_LIB_API, FN_SET_FIPS, rc, "set_fips_flag") : 0;
}
