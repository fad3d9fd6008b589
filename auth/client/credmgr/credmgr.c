/*
 * The credential manager: store selection by domain type, the look-up core with the
 * local-host mirroring, the "qx" fallback search, trust points mirrored into a custom system
 * trust directory, the domain-to-broker map and the manager's own settings.
 */
#include "client/credmgr/credmgr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_userinfo.h"
#include "client/domainmap/at_dbm.h"
#include "client/osd/at_os.h"
#include "client/pluginframe/authenticate_api.h"
#include "client/pluginframe/pluginloader.h"
#include "client/utils/at_utils.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

/* Evaluates to the error code it was given, which is why most checks below can record an error and
   return in one statement, and why mirror_trust can negate the result. */
#define PUT(fn, code, text) AT_ERR_PUT(AT_LIB_INIT, (fn), (code), (text))
#define INVALID_OBJ "Invalid credmgr object"
#define LOCALHOST "localhost"
#define QX "qx"

/* Function numbers carried by the error records. */
enum {
    FN_FINALIZE = 2, FN_ACQUIRE = 3, FN_GET_CREDS = 8, FN_DEL_CREDS = 9, FN_DEL_CRED = 11,
    FN_DEL_EXPIRED = 12, FN_GET_SECLEVEL = 15, FN_SET_SECLEVEL = 16, FN_GET_FIRSTBROKER = 17,
    FN_SET_FIRSTBROKER = 18, FN_GET_STORE = 19, FN_SET_STORE = 20, FN_ADD_DBE = 22,
    FN_DEL_DBE = 23, FN_GET_DBE = 25, FN_ZNX = 26, FN_BROKERINFO = 29, FN_GET_SYSDIR = 33,
    FN_KEYSTORE = 34, FN_TRUSTDIR = 35, FN_MAKE_AB = 36, FN_MAKE_RB = 37, FN_ISINIT = 38,
    FN_ADD_TP = 40, FN_REMOVE_TP = 41, FN_MY_CHAINS = 42, FN_ALL_TP = 43, FN_GET_USESYS = 44,
    FN_SET_USESYS = 45, FN_SNAPSHOT = 46, FN_STORE_CHAIN = 47, FN_SYS_DETAILS = 49,
    FN_SET_SKEW = 53, FN_SET_SYSDIR = 57, FN_ADD_TP_CHAIN = 58, FN_LHC = 60, FN_SCACHE = 61,
    FN_INIT = 1, FN_CORE = 5, FN_RETRY = 6, FN_CONFIG = 13
};

/* The two optional stores, sys_truststore and lhc_store, and gbl_config are not part of this test,
   so code that uses them checks for null itself. The test also fails while the manager is still
   being set up, because keystore and certstore come late, so the getters called during
   initialization check just cm and lcl_config. */
static int is_valid(const qlnsat_credmgr_t *cm)
{
    return cm != NULL && cm->method != NULL && cm->keystore != NULL && cm->certstore != NULL &&
           cm->lcl_config != NULL;
}

/* Null equals nothing here, not even another null, so a record without a domain type matches
   neither "localhost" nor "qx". */
static int str_eq(const char *a, const char *b)
{
    return a != NULL && b != NULL && strcmp(a, b) == 0;
}

static int nonempty(const char *s)
{
    return s != NULL && s[0] != '\0';
}

/* Configuration access */

/* The manager's section of c, never created; 0 or the store's code. */
static int get_credmgr_section(atconfig_t *c, atconfig_section_t *out)
{
    atconfig_section_t root = NULL;
    at_string_t path = {NULL, 0};
    int rc;

    *out = NULL;
    if (c == NULL)
        return QLNSAT_ERR_INVALIDARG;
    rc = atconfig_get_rootsection(c, &root);
    if (rc != 0)
        return rc;
    at_strinit(&path, CREDMGR_SECTION);
    /* The 0 asks for a look-up without creation; cm_add_domain_broker_entry makes the same call
       with 1 when the section has to be made. */
    rc = atconfig_traverse_sections(c, &root, &path, 0, out);
    at_strfini(&path);
    /* The root handle is released here whatever the outcome, while the section in *out stays open
       and must be released by the caller. */
    atconfig_release_section(c, &root);
    return rc;
}

/* Reads one value from one configuration. ival decides the type asked for: when it is set an
   integer is read, otherwise a string goes to cval. A missing section comes back as the plain code
   with no record added here, since for cfg_get it may just mean that the global configuration has
   to be tried. */
static int read_value(atconfig_t *c, const char *name, int32_t *ival, at_string_t *cval)
{
    atconfig_section_t sec = NULL;
    at_string_t key = {NULL, 0};
    int rc;

    if (c == NULL || (ival == NULL && cval == NULL))
        return PUT(FN_CONFIG, QLNSAT_ERR_INVALIDARG, "config or section NULL");
    rc = get_credmgr_section(c, &sec);
    if (rc != 0)
        return rc;
    at_strinit(&key, name);
    if (ival != NULL)
        rc = atconfig_get_value(c, &sec, &key, ATCONFIG_VALUE_INTEGER, ival, NULL);
    else
        rc = atconfig_get_value(c, &sec, &key, ATCONFIG_VALUE_STRING, cval, NULL);
    at_strfini(&key);
    atconfig_release_section(c, &sec);
    return rc;
}

/* Exactly one of ival and cval; the local configuration first, then the global one. */
static int cfg_get(const qlnsat_credmgr_t *cm, const char *name, int32_t *ival, at_string_t *cval)
{
    int rc;

    /* The two null tests are equal when both pointers are null or both are set, so one comparison
       refuses both wrong combinations. */
    if (name == NULL || (ival == NULL) == (cval == NULL))
        return PUT(FN_CONFIG, QLNSAT_ERR_INVALIDARG,
                   "name is null, or ival or cval need to be non-NULL");
    rc = read_value(cm->lcl_config, name, ival, cval);
    /* Any failure of the local read leads to the global one, not just a missing value, and the
       global code then replaces the local one. For example, a "SecurityLevel" absent locally but 2
       globally yields 2 and success. Callers for whom a missing setting is normal clear the error
       state themselves. */
    if (rc != 0 && cm->gbl_config != NULL)
        rc = read_value(cm->gbl_config, name, ival, cval);
    return rc;
}

/* Writes into the local configuration only (the section is created when missing). */
static int cfg_set(const qlnsat_credmgr_t *cm, const char *name, const int32_t *ival,
                   const char *cval)
{
    at_string_t path = {NULL, 0}, key = {NULL, 0}, text = {NULL, 0};
    int rc;

    /* Same exactly-one rule as in cfg_get. After a successful write the local value hides a global
       one of the same name, because cfg_get asks the local configuration first. */
    if (name == NULL || (ival == NULL) == (cval == NULL))
        return PUT(FN_CONFIG, QLNSAT_ERR_INVALIDARG,
                   "name is null, or ival or cval need to be non-NULL");
    if (cm->lcl_config == NULL)
        return PUT(FN_CONFIG, QLNSAT_ERR_INVALIDARG, "config or section NULL");
    at_strinit(&path, CREDMGR_SECTION);
    at_strinit(&key, name);
    if (ival != NULL) {
        rc = atconfig_set_integer_value_rec(cm->lcl_config, NULL, &path, &key, *ival);
    } else {
        at_strinit(&text, cval);
        rc = atconfig_set_string_value_rec(cm->lcl_config, NULL, &path, &key, &text);
        at_strfini(&text);
    }
    at_strfini(&key);
    at_strfini(&path);
    return rc;
}

/* Shared body of the integer getters. The setting's name doubles as the error text, so a record
   shows which setting failed, and fn tells which slot was called. */
static int get_dword(qlnsat_credmgr_t *cm, int fn, const char *name, int32_t *out)
{
    int rc;

    if (!is_valid(cm))
        return PUT(fn, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    if (out == NULL)
        return PUT(fn, QLNSAT_ERR_INVALIDARG, name);
    rc = cfg_get(cm, name, out, NULL);
    return rc != 0 ? PUT(fn, rc, name) : 0;
}

/* Shared body of the integer setters. The value is stored as given, with no range check, so any
   limits have to be applied by the caller or by the code that reads the setting. */
static int set_dword(qlnsat_credmgr_t *cm, int fn, const char *name, int32_t value)
{
    int rc;

    if (!is_valid(cm))
        return PUT(fn, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    rc = cfg_set(cm, name, &value, NULL);
    return rc != 0 ? PUT(fn, rc, name) : 0;
}

/* New file-store details of a directory (only the directory set). */
static int new_details(int fn, const char *dir, qlnsat_store_details_t **out)
{
    qlnsat_store_details_t *d = at_calloc(sizeof *d, NULL);

    if (d == NULL)
        return PUT(fn, QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_store_details_t");
    d->store_type = QLNSAT_STORE_FILE;
    /* The string is chained to the details block, so one at_free of the details releases both and
       callers must not free the directory name separately. */
    d->utf8_dir_name = at_chain_alloc_string_val((void **)&d, dir);
    if (d->utf8_dir_name == NULL) {
        at_free(d);
        return PUT(fn, QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_store_details_t");
    }
    *out = d;
    return 0;
}

/* Turns a directory setting into store details: the text is read through cfg_get, copied by
   new_details and then released. *out is null on every failure after the argument check, so a
   caller may free it without looking at the code. */
static int details_of(qlnsat_credmgr_t *cm, int fn, const char *name,
                      qlnsat_store_details_t **out)
{
    at_string_t dir = {NULL, 0};
    int rc;

    if (out == NULL)
        return PUT(fn, QLNSAT_ERR_INVALIDARG, "store details invalid");
    *out = NULL;
    rc = cfg_get(cm, name, NULL, &dir);
    if (rc != 0)
        return PUT(fn, rc, name);
    /* A read can succeed and still leave no text; that is reported as a fault of the configuration
       and not as a missing setting. */
    if (at_str(&dir) == NULL) {
        at_strfini(&dir);
        return PUT(fn, QLNSAT_ERR_LOCALCONFIG, "store dir is NULL");
    }
    rc = new_details(fn, at_str(&dir), out);
    at_strfini(&dir);
    return rc;
}

/* Slots 8 to 15 */

static int cm_get_security_level(qlnsat_credmgr_t *cm, int32_t *level)
{
    return get_dword(cm, FN_GET_SECLEVEL, "SecurityLevel", level);
}

static int cm_set_security_level(qlnsat_credmgr_t *cm, int32_t level)
{
    return set_dword(cm, FN_SET_SECLEVEL, "SecurityLevel", level);
}

static int cm_get_is_first_broker_flag(qlnsat_credmgr_t *cm, int32_t *flag)
{
    return get_dword(cm, FN_GET_FIRSTBROKER, "FirstBrokerDone", flag);
}

/* Writes only when the value changes. The comparison goes through cfg_get, so a flag already
   present in the global configuration also counts as set and no local copy is made. */
static int cm_set_is_first_broker_flag(qlnsat_credmgr_t *cm, int32_t flag)
{
    int32_t old = 0;

    if (!is_valid(cm))
        return PUT(FN_SET_FIRSTBROKER, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    if (cfg_get(cm, "FirstBrokerDone", &old, NULL) == 0 && old == flag)
        return 0;
    /* The read above may have failed just because the flag was not stored yet; its error must not
       remain behind a write that succeeds. */
    at_err_clear();
    return set_dword(cm, FN_SET_FIRSTBROKER, "FirstBrokerDone", flag);
}

/* Does not use is_valid, because qlnsat_credmgr_t_initialize calls it to learn the directory
   before any store exists. The caller frees the details. */
static int cm_get_store_details(qlnsat_credmgr_t *cm, qlnsat_store_details_t **out)
{
    if (cm == NULL || cm->lcl_config == NULL)
        return PUT(FN_GET_STORE, QLNSAT_ERR_INVALIDARG, "credmgr is NULL");
    return details_of(cm, FN_GET_STORE, "CredentialStoreDirectory", out);
}

/* Changes the setting alone: the certificate and key stores already open in cm are not touched,
   and of the details only the directory name is read. */
static int cm_set_store_details(qlnsat_credmgr_t *cm, const qlnsat_store_details_t *details)
{
    int rc;

    if (!is_valid(cm))
        return PUT(FN_SET_STORE, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    if (details == NULL || details->utf8_dir_name == NULL)
        return PUT(FN_SET_STORE, QLNSAT_ERR_INVALIDARG, "store_details or dir NULL");
    rc = cfg_set(cm, "CredentialStoreDirectory", NULL, details->utf8_dir_name);
    return rc != 0 ? PUT(FN_SET_STORE, rc, "set_store_details") : 0;
}

/* Usable before the stores exist, like cm_get_store_details. A failure here is not fatal to
   initialization, which then leaves sys_truststore null. */
static int cm_get_sys_store_details(qlnsat_credmgr_t *cm, qlnsat_store_details_t **out)
{
    if (cm == NULL || cm->lcl_config == NULL)
        return PUT(FN_SYS_DETAILS, QLNSAT_ERR_INVALIDARG, "credmgr is NULL");
    return details_of(cm, FN_SYS_DETAILS, "SystemDefaultTrustDirectory", out);
}

static int cm_get_LHC_store_details(qlnsat_credmgr_t *cm, qlnsat_store_details_t **out)
{
    at_string_t dir = {NULL, 0};
    int rc;

    if (cm == NULL || cm->lcl_config == NULL)
        return PUT(FN_LHC, QLNSAT_ERR_INVALIDARG, "credmgr is NULL");
    if (out == NULL)
        return PUT(FN_LHC, QLNSAT_ERR_INVALIDARG, "store details invalid");
    *out = NULL;
    /* An empty setting is treated like a missing one, so both lead to the shared default
       directory. */
    if (cfg_get(cm, "LHCDirectory", NULL, &dir) != 0 || at_strlen(&dir) == 0) {
        /* No setting is the ordinary case: the shared default directory applies. */
        at_err_clear();
        /* The string is emptied first because get_common_folder_path fills the same variable,
           which would otherwise still hold the empty setting read above. */
        at_strfini(&dir);
        rc = get_common_folder_path(&dir);
        if (rc != 0) {
            at_strfini(&dir);
            return PUT(FN_LHC, rc, "get_common_folder_path");
        }
    }
    rc = new_details(FN_LHC, at_str(&dir), out);
    at_strfini(&dir);
    return rc;
}

/* Returns the bare code without an error record, unlike the slots that go through unsupported(). */
static int cm_set_LHC_store_details(qlnsat_credmgr_t *cm, ...)
{
    (void)cm;
    return QLNSAT_ERR_NOTSUPPORTED;
}

/* Common answer of the slots that have no implementation. Those take variable arguments and look
   at none of them, so whatever is passed, the outputs stay untouched. */
static int unsupported(int fn)
{
    return PUT(fn, QLNSAT_ERR_NOTSUPPORTED, "Not supported yet");
}

static int cm_acquire_credential(qlnsat_credmgr_t *cm, ...)
{
    (void)cm;
    return unsupported(FN_ACQUIRE);
}

static int cm_make_AB_cert_and_store(qlnsat_credmgr_t *cm, ...)
{
    (void)cm;
    return unsupported(FN_MAKE_AB);
}

static int cm_make_RB_cert_and_store(qlnsat_credmgr_t *cm, ...)
{
    (void)cm;
    return unsupported(FN_MAKE_RB);
}

static int cm_take_snapshot(qlnsat_credmgr_t *cm, ...)
{
    (void)cm;
    return unsupported(FN_SNAPSHOT);
}

/* Returns 0 in every case: a missing setting, a null manager and a null output are all accepted,
   and a tolerance that cannot be read becomes 0 seconds. Initialization relies on this and does
   not check the result. */
static int cm_get_clock_skew_tolerance(qlnsat_credmgr_t *cm, int32_t *seconds)
{
    if (seconds == NULL)
        return 0;
    *seconds = 0;
    if (cm == NULL || cm->lcl_config == NULL)
        return 0;
    if (cfg_get(cm, "ValidAfterExpiry", seconds, NULL) != 0) {
        *seconds = 0;
        at_err_clear();
    }
    return 0;
}

/* Affects the setting only. The stores received their tolerance as an argument when
   qlnsat_credmgr_t_initialize created them, and they are not told of a new value here. Unlike the
   getter, this needs a fully initialized manager. */
static int cm_set_clock_skew_tolerance(qlnsat_credmgr_t *cm, int32_t seconds)
{
    return set_dword(cm, FN_SET_SKEW, "ValidAfterExpiry", seconds);
}

/* This is the first of the two conditions mirror_trust tests before a trust point also goes to the
   system trust store. */
static int cm_get_use_system_default_trust_dir(qlnsat_credmgr_t *cm, int32_t *flag)
{
    return get_dword(cm, FN_GET_USESYS, "UseSystemDefaultTrustDir", flag);
}

static int cm_set_use_system_default_trust_dir(qlnsat_credmgr_t *cm, int32_t flag)
{
    return set_dword(cm, FN_SET_USESYS, "UseSystemDefaultTrustDir", flag);
}

/* Slots 0, 7, 26, 30 */

static void free_store(qlnsat_certstore_t **store)
{
    if (*store != NULL) {
        if ((*store)->method != NULL && (*store)->method->finalize != NULL)
            (*store)->method->finalize(*store);
        at_free(*store);
        *store = NULL;
    }
}

/* Works on a half-built manager too, so it tests each member and not is_valid; this is how the
   stores left by a failed initialization are released. The block cm itself and both configurations
   stay with the caller. Afterwards certstore and keystore are null, so is_valid refuses later
   calls, and a second finalize finds nothing to do. */
static int cm_finalize(qlnsat_credmgr_t *cm)
{
    if (cm == NULL)
        return PUT(FN_FINALIZE, QLNSAT_ERR_INVALIDARG, "credmgr is NULL");
    if (cm->keystore != NULL) {
        if (cm->keystore->method != NULL && cm->keystore->method->finalize != NULL)
            cm->keystore->method->finalize(cm->keystore);
        at_free(cm->keystore);
        cm->keystore = NULL;
    }
    free_store(&cm->certstore);
    free_store(&cm->sys_truststore);
    free_store(&cm->lhc_store);
    return 0;
}

/* The pointer is borrowed: the store belongs to the manager and ends with cm_finalize. A null
   manager gives null without an error record, whereas cm_get_keystore records one. */
static qlnsat_certstore_t *cm_get_certstore(qlnsat_credmgr_t *cm)
{
    return cm != NULL ? cm->certstore : NULL;
}

static qlnsat_keystore_t *cm_get_keystore(qlnsat_credmgr_t *cm)
{
    if (!is_valid(cm)) {
        PUT(FN_KEYSTORE, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
        return NULL;
    }
    return cm->keystore;
}

/* Answers 1 for ready and 0 for not ready, the reverse of the 0-for-success codes used by most
   slots, and leaves an error record when it says no. */
static int cm_is_initialized(qlnsat_credmgr_t *cm)
{
    if (!is_valid(cm)) {
        PUT(FN_ISINIT, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
        return 0;
    }
    return 1;
}

/* User records and store selection */

static int cm_is_userinfo_valid_for_get_credentials(qlnsat_credmgr_t *cm,
                                                    const qlnsat_userinfo_t *user, int flag)
{
    (void)cm;
    if (user == NULL || user->domain.domaintype == NULL)
        return 0;
    /* With flag 0 a record that carries a password is refused. Deletion passes 0 at all times,
       while for retrieval the caller chooses. */
    if (!flag && user->password != NULL)
        return 0;
    /* A local-host record needs no names, because retrieve_or_delete_creds fills missing ones from
       the login context. */
    if (str_eq(user->domain.domaintype, LOCALHOST))
        return 1;
    /* Other domain types pass without names as well; the name test below is for "qx" and "nt". So
       a "qx" record with a domain but no user name gives 0, while a "localhost" record with
       neither gives 1. */
    if (!str_eq(user->domain.domaintype, QX) && !str_eq(user->domain.domaintype, "nt"))
        return 1;
    return user->name != NULL && user->domain.domainname != NULL;
}

/* Can return null for "localhost", since lhc_store is optional for a user other than root; the
   caller must test the result. */
static qlnsat_certstore_t *select_store(qlnsat_credmgr_t *cm, const qlnsat_userinfo_t *user)
{
    return str_eq(user->domain.domaintype, LOCALHOST) ? cm->lhc_store : cm->certstore;
}

/* Default for programs without a process-wide manager: a strong definition elsewhere in the link
   replaces this weak one. With null, any manager may do the local-host reconciliation in
   retrieve_or_delete_creds. */
__attribute__((weak)) qlnsat_credmgr_t *credmgr_get_process_shared(void)
{
    return NULL;
}

/* The first chain of a list, null for a missing or empty list. */
static STACK_OF(X509) *first_chain(STACK_OF(STACK_OF_X509) *list)
{
    /* The chain remains the property of the list, so it must not be freed and is valid only as
       long as the list holds it. */
    return list != NULL && sk_STACK_OF_X509_num(list) > 0 ? sk_STACK_OF_X509_value(list, 0) : NULL;
}

/* Compares the first chains of two lists. Two empty lists give 0, exactly one empty list gives -1,
   and otherwise the answer is that of compare_credentials. reconcile_lhc depends on this split: -1
   makes it delete what the two stores hold, and anything above 0 makes it keep the profile's
   chain. */
static int compare_first(STACK_OF(STACK_OF_X509) *a, STACK_OF(STACK_OF_X509) *b)
{
    STACK_OF(X509) *ca = first_chain(a), *cb = first_chain(b);

    if (ca == NULL && cb == NULL)
        return 0;
    if (ca == NULL || cb == NULL)
        return -1;
    return compare_credentials(ca, cb);
}

/* After a retrieval from the local-host store: makes the three copies agree, preferring the
 * profile's store when it and the system trust store hold the same first chain. */
static int reconcile_lhc(qlnsat_credmgr_t *cm, const qlnsat_userinfo_t *user,
                         const qlnsat_brokerinfo_t *broker, STACK_OF(STACK_OF_X509) **list)
{
    STACK_OF(STACK_OF_X509) *a = NULL, *b = NULL;
    int rc, cmp, n = 0;

    /* a comes from the profile's store and b from the system trust store. If either read fails
       nothing has been changed yet, so the function can return at once after releasing a. */
    rc = cm->certstore->method->retrieve_cert_chains(cm->certstore, user, broker, &a);
    if (rc == 0)
        rc = cm->sys_truststore->method->retrieve_cert_chains(cm->sys_truststore, user, broker,
                                                              &b);
    if (rc != 0) {
        sk_STACK_OF_STACK_OF_X509_free(a);
        return rc;
    }
    cmp = compare_first(a, b);
    /* One store lacks its copy, or the comparison itself gave -1, so whichever copies exist are
       dropped. Example: the profile holds a chain and the system store none, so a is deleted and b
       skipped; the local-host copy then goes in the last branch below. */
    if (cmp == -1) {
        if (first_chain(a) != NULL)
            cm->certstore->method->delete_credentials(cm->certstore, user, NULL, &n);
        if (first_chain(b) != NULL)
            cm->sys_truststore->method->delete_credentials(cm->sys_truststore, user, NULL, &n);
    }
    if (cmp > 0) {
        STACK_OF(X509) *lhc_first = first_chain(*list);
        /* The local-host store is rewritten only when it has no chain or its chain compares below
           the profile's; otherwise *list already holds the right answer and is left alone. */
        if (lhc_first == NULL || compare_credentials(lhc_first, first_chain(a)) < 0) {
            rc = cm->lhc_store->method->store_certificate_chain(cm->lhc_store, first_chain(a),
                                                                user, NULL, NULL);
            if (rc == 0) {
                /* The list read from the profile becomes the caller's result. Setting a to null
                   afterwards stops the common release at the end from freeing what *list now owns. */
                sk_STACK_OF_STACK_OF_X509_free(*list);
                *list = a;
                a = NULL;
            }
        }
    } else if (first_chain(*list) != NULL) {
        /* Without an agreed pair behind it the local-host copy is removed as well. This branch
           also covers a cmp of 0, for instance when both other stores are empty. */
        n = 0;
        cm->lhc_store->method->delete_credentials(cm->lhc_store, user, NULL, &n);
        /* The caller gets an empty list with code 0, meaning "no credentials" and not an error,
           and never the chains that were just deleted. */
        sk_STACK_OF_STACK_OF_X509_free(*list);
        *list = sk_STACK_OF_X509_new_null();
        if (*list == NULL)
            rc = QLNSAT_ERR_NOMEM;
    }
    sk_STACK_OF_STACK_OF_X509_free(a);
    sk_STACK_OF_STACK_OF_X509_free(b);
    return rc;
}

/* The look-up core: retrieval into *list or deletion counted in *count (exactly one). The
 * effective user record goes to *eff (the caller frees it) unless its copy failed. */
static int retrieve_or_delete_creds(qlnsat_credmgr_t *cm, const qlnsat_userinfo_t *user,
                                    const qlnsat_brokerinfo_t *broker,
                                    STACK_OF(STACK_OF_X509) **list, int *count,
                                    qlnsat_userinfo_t **eff, int flag)
{
    qlnsat_userinfo_t *copy;
    qlnsat_certstore_t *store;
    int rc;

    /* The outputs are cleared before any check, so callers can release them after every kind of
       failure. */
    if (list != NULL)
        *list = NULL;
    if (eff != NULL)
        *eff = NULL;
    if (!is_valid(cm))
        return PUT(FN_CORE, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    if (!cm_is_userinfo_valid_for_get_credentials(cm, user, flag))
        return PUT(FN_CORE, QLNSAT_ERR_INVALIDARG, "Invalid userinfo");
    /* Exactly one of list and count selects the mode, retrieval or deletion. Two nulls or two
       pointers make the tests equal and are refused. */
    if ((list == NULL) == (count == NULL))
        return PUT(FN_CORE, QLNSAT_ERR_INVALIDARG, "credentials ExOR num_creds_deleted is false");
    if (eff == NULL)
        return PUT(FN_CORE, QLNSAT_ERR_INVALIDARG, "userinfo or uinfo is NULL");
    /* The work is done on a copy because the names may be filled in below, and the caller's record
       is const. The copy goes to *eff at once, so even a later failure leaves it with the caller
       to free. */
    copy = at_userinfo_dup(user);
    if (copy == NULL)
        return PUT(FN_CORE, QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_userinfo_t");
    *eff = copy;

    /* Only a missing user name triggers the login context; a domain name that is missing beside a
       given user name stays missing. What the caller did supply is not overwritten. */
    if (copy->name == NULL) {
        at_string_t dtype = {NULL, 0}, name = {NULL, 0}, dname = {NULL, 0};
        at_strinit(&dtype, copy->domain.domaintype);
        if (fill_login_context(&dtype, &name, &dname) == 0) {
            /* The new strings are chained to the copy, so the caller's single at_free of *eff
               releases them too. */
            if (at_strlen(&name) > 0)
                copy->name = at_chain_alloc_string_val((void **)eff, at_str(&name));
            if (copy->domain.domainname == NULL && at_strlen(&dname) > 0)
                copy->domain.domainname = at_chain_alloc_string_val((void **)eff, at_str(&dname));
            /* Both calls above were given the address of the pointer, so it is read again before
               the record is used further. */
            copy = *eff;
        } else {
            /* An unavailable login context is tolerated: the look-up goes on with the record as it
               stands. */
            at_err_clear();
        }
        at_strfini(&dtype);
        at_strfini(&name);
        at_strfini(&dname);
    }

    store = select_store(cm, copy);
    if (store == NULL)
        return PUT(FN_CORE, QLNSAT_ERR_STATE, "cert store NULL");

    if (list != NULL) {
        rc = store->method->retrieve_cert_chains(store, copy, broker, list);
        /* Reconciliation changes stores, so it runs only for a local-host retrieval by root, with
           a system trust store present, and only in the process's shared manager if there is one.
           Any other manager returns what the local-host store holds. */
        if (rc == 0 && store == cm->lhc_store && geteuid() == 0 && cm->sys_truststore != NULL) {
            qlnsat_credmgr_t *shared = credmgr_get_process_shared();
            if (shared == NULL || shared == cm)
                rc = reconcile_lhc(cm, copy, broker, list);
        }
        /* A failed reconciliation ends here too, after *list was filled, so the list has to be
           released before the error is returned. */
        if (rc != 0) {
            sk_STACK_OF_STACK_OF_X509_free(*list);
            *list = NULL;
            return PUT(FN_CORE, rc, "retrieve_or_delete_creds");
        }
        return 0;
    }

    {
        /* The three stores mirror the same credential, so the count reported is the largest of the
           three and not their sum. For counts of 1, 1 and 1 the answer is 1; for 2, 1 and 3 it
           starts at 2 and rises to 3. */
        int n_lhc = 0, n_cs = 0, n_sys = 0;
        if (store == cm->lhc_store) {
            rc = store->method->delete_credentials(store, copy, broker, &n_lhc);
            kqrlog_msg(3, "Number of creds deleted from LHC certstore = %d\n", n_lhc);
            /* Each further store is tried only while the earlier ones succeeded. The count is
               still set after a failure, so *count can be above 0 although an error is returned. */
            if (rc == 0) {
                rc = cm->certstore->method->delete_credentials(cm->certstore, copy, broker, &n_cs);
                kqrlog_msg(3, "Number of creds deleted from certstore = %d\n", n_cs);
            }
            if (rc == 0 && cm->sys_truststore != NULL) {
                rc = cm->sys_truststore->method->delete_credentials(cm->sys_truststore, copy,
                                                                    broker, &n_sys);
                kqrlog_msg(3, "Number of creds deleted from sys certstore = %d\n", n_sys);
            }
        } else {
            rc = store->method->delete_credentials(store, copy, broker, &n_cs);
            kqrlog_msg(3, "Number of creds deleted from certstore = %d\n", n_cs);
        }
        *count = n_lhc > n_cs ? n_lhc : n_cs;
        if (n_sys > *count)
            *count = n_sys;
        if (rc != 0)
            return PUT(FN_CORE, rc, "retrieve_or_delete_creds");
    }
    return 0;
}

/* The domain type, domain name and user name of a chain's leaf; 0 or a code. */
static int chain_principal(STACK_OF(X509) *chain, at_string_t *dtype, at_string_t *dname,
                           at_string_t *name)
{
    at_string_t subject = {NULL, 0};
    /* The leaf is the first certificate of the chain. A null or empty chain has none and is
       refused. */
    X509 *leaf = chain != NULL && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : NULL;
    int rc;

    if (leaf == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* The strings belong to the caller, who must finalize them after failures as well. An output
       that is not wanted may be passed as null, as the filter in retrieve_or_delete_creds_retry
       does. */
    rc = get_subject_name(leaf, &subject);
    if (rc == 0)
        rc = get_prpl_details(&subject, dtype, dname, name, AT_PRPL_LENIENT);
    at_strfini(&subject);
    return rc;
}

/* A shallow copy: all strings are still those of user, and dname is borrowed. The result must not
   outlive either of them and must not be freed. */
static qlnsat_userinfo_t with_domain(const qlnsat_userinfo_t *user, char *dname)
{
    qlnsat_userinfo_t u = *user;
    u.domain.domainname = dname;
    return u;
}

/* The single extra pass for "qx" records. A name with an "@" is looked up by the part before it
 * and kept only where the leaf names the full domain exactly; a name without one is found in
 * every stored chain whose domain name contains it (so "tzq_domain" finds the host's
 * "tzq_domain@<configurator>" credential). */
static int retrieve_or_delete_creds_retry(qlnsat_credmgr_t *cm, const qlnsat_userinfo_t *user,
                                          const qlnsat_brokerinfo_t *broker,
                                          STACK_OF(STACK_OF_X509) **list, int *count,
                                          int flag)
{
    const char *dn = user->domain.domainname;
    /* The first "@" decides between the two methods below. A null domain name counts as one
       without "@" and goes to the scan over the stored chains. */
    const char *at = dn != NULL ? strchr(dn, '@') : NULL;
    qlnsat_userinfo_t *eff = NULL;
    int rc, n;

    if (list != NULL)
        *list = NULL;
    if (at != NULL) {
        /* Takes the part before the "@": for "host@cfg" the difference at - dn is 4 and cut
           becomes "host". */
        char *cut = strndup(dn, (size_t)(at - dn));
        qlnsat_userinfo_t u;
        if (cut == NULL)
            return PUT(FN_RETRY, QLNSAT_ERR_NOMEM, "Unable to alloc string for domain name");
        u = with_domain(user, cut);
        n = 0;
        /* n is passed only when a count was asked for, which keeps the exactly-one rule of the
           core, and the result is added to what the caller already counted. */
        rc = retrieve_or_delete_creds(cm, &u, broker, list, count != NULL ? &n : NULL, &eff,
                                      flag);
        at_free(eff);
        free(cut);
        if (count != NULL)
            *count += n;
        if (rc == 0 && list != NULL) {
            /* Runs from the end so that removing an entry does not shift the ones still to be
               visited. */
            for (int i = sk_STACK_OF_X509_num(*list) - 1; i >= 0; i--) {
                at_string_t cdn = {NULL, 0};
                STACK_OF(X509) *c = sk_STACK_OF_X509_value(*list, i);
                /* The whole name is compared here, including the part after the "@". For
                   "host@cfg" a chain of "host@other" is dropped, and so is one whose subject
                   cannot be read. */
                int keep = chain_principal(c, NULL, &cdn, NULL) == 0 && str_eq(at_str(&cdn), dn);
                at_strfini(&cdn);
                if (!keep) {
                    sk_STACK_OF_X509_delete(*list, i);
                    /* Once deleted from the list the chain has no owner, so it is freed with its
                       certificates. */
                    sk_X509_pop_free(c, X509_free);
                }
            }
        }
        return rc;
    }

    STACK_OF(STACK_OF_X509) *all = NULL;
    /* Bit 0 of the flags limits the result to the profile's store, without the local-host look-up.
       The call goes through the method table because the function is defined further down. */
    rc = cm->method->get_my_cert_chains(cm, 1, &all);
    if (rc != 0)
        return PUT(FN_RETRY, rc, "retrieve_or_delete_creds_retry");
    if (list != NULL && (*list = sk_STACK_OF_X509_new_null()) == NULL) {
        sk_STACK_OF_STACK_OF_X509_free(all);
        return PUT(FN_RETRY, QLNSAT_ERR_NOMEM, "Unable to alloc sk_new_null()");
    }
    for (int i = 0; rc == 0 && i < sk_STACK_OF_X509_num(all); i++) {
        STACK_OF(X509) *c = sk_STACK_OF_X509_value(all, i);
        at_string_t ct = {NULL, 0}, cdn = {NULL, 0}, cn = {NULL, 0};
        /* All parts must hold: equal domain type, a domain name that contains dn, and an equal
           user name. A null dn or user name matches anything, so a "qx" record that the core
           refuses for missing names can still find chains here. As strstr looks anywhere in the
           text, "lab" also matches "collab@x". */
        int match = chain_principal(c, &ct, &cdn, &cn) == 0 &&
                    str_eq(at_str(&ct), user->domain.domaintype) &&
                    (dn == NULL || (at_str(&cdn) != NULL && strstr(at_str(&cdn), dn) != NULL)) &&
                    (user->name == NULL || str_eq(at_str(&cn), user->name));
        if (match) {
            /* Without a broker the chain just read is already the answer and is moved over. With a
               broker, or for a deletion, the core has to be asked again, now with the full domain
               name taken from the chain. */
            if (list != NULL && broker == NULL) {
                /* Emptying the slot moves ownership to *list; otherwise the release of all at the
                   end would free the same chain a second time. */
                sk_STACK_OF_X509_set(all, i, NULL);
                if (!sk_STACK_OF_X509_push(*list, c)) {
                    sk_X509_pop_free(c, X509_free);
                    rc = PUT(FN_RETRY, QLNSAT_ERR_NOMEM, "Unable to alloc sk_new_null()");
                }
            } else {
                /* u borrows the text of cdn, so cdn may be finalized only after the look-up has
                   returned. */
                qlnsat_userinfo_t u = with_domain(user, at_str(&cdn));
                STACK_OF(STACK_OF_X509) *found = NULL;
                n = 0;
                rc = retrieve_or_delete_creds(cm, &u, broker, list != NULL ? &found : NULL,
                                              list != NULL ? NULL : &n, &eff, flag);
                at_free(eff);
                eff = NULL;
                /* Deletion visits every match and adds up the counts, while retrieval with a
                   broker stops at the first match that gives a non-empty list. */
                if (list == NULL) {
                    *count += n;
                } else if (rc == 0 && found != NULL && sk_STACK_OF_X509_num(found) > 0) {
                    /* *list is still the empty list made before the loop; it is released and
                       replaced by the found one. */
                    sk_STACK_OF_STACK_OF_X509_free(*list);
                    *list = found;
                    /* The break leaves the loop before the common clean-up at its bottom, so the
                       three strings are finalized here. */
                    at_strfini(&ct);
                    at_strfini(&cdn);
                    at_strfini(&cn);
                    break;
                } else {
                    sk_STACK_OF_STACK_OF_X509_free(found);
                }
            }
        }
        at_strfini(&ct);
        at_strfini(&cdn);
        at_strfini(&cn);
    }
    sk_STACK_OF_STACK_OF_X509_free(all);
    /* An error part-way discards the chains collected so far, so the caller gets either a full
       result or null. */
    if (rc != 0 && list != NULL) {
        sk_STACK_OF_STACK_OF_X509_free(*list);
        *list = NULL;
    }
    return rc;
}

/* Slot 3 */
static int cm_get_credentials(qlnsat_credmgr_t *cm, const qlnsat_userinfo_t *user,
                              const qlnsat_brokerinfo_t *broker,
                              STACK_OF(STACK_OF_X509) **chains, qlnsat_userinfo_t **eff, int flag)
{
    STACK_OF(STACK_OF_X509) *second = NULL;
    qlnsat_userinfo_t *tmp = NULL;
    int rc, rc2;

    if (chains == NULL)
        return PUT(FN_GET_CREDS, QLNSAT_ERR_INVALIDARG, "credentials NULL");
    *chains = NULL;
    /* A caller not interested in the effective record may pass null; tmp then takes its place and
       is freed here. */
    if (eff == NULL)
        eff = &tmp;
    rc = retrieve_or_delete_creds(cm, user, broker, chains, NULL, eff, flag);
    /* Types other than "qx" end after one pass. The caller's own *eff is left for the caller to
       free, since tmp is set only when eff was null on entry. */
    if (user == NULL || !str_eq(user->domain.domaintype, QX)) {
        at_free(tmp);
        return rc != 0 ? PUT(FN_GET_CREDS, rc, "get_credentials") : 0;
    }
    int found = rc == 0 && *chains != NULL && sk_STACK_OF_X509_num(*chains) > 0;
    const char *dn = user->domain.domainname;
    /* For "qx" the second pass is skipped only if something was found and the request was
       specific, by an "@" in the domain or by a broker. A plain "host" without a broker searches
       on even after a hit, in order to collect further chains whose domain name contains it. */
    if (found && !((dn == NULL || strchr(dn, '@') == NULL) && broker == NULL)) {
        at_free(tmp);
        return 0;
    }
    /* The record of the first pass does not describe the results of the second, so after a second
       pass the caller gets a null effective record. */
    at_free(*eff);
    *eff = NULL;
    tmp = NULL;
    rc2 = retrieve_or_delete_creds_retry(cm, user, broker, &second, NULL, flag);
    if (*chains == NULL) {
        *chains = second;
    } else if (second != NULL) {
        /* Chains are moved one by one, and each slot is emptied before the push so that a chain
           has one owner at a time. A chain that cannot be pushed is freed and left out without an
           error. */
        for (int i = sk_STACK_OF_X509_num(second) - 1; i >= 0; i--) {
            STACK_OF(X509) *c = sk_STACK_OF_X509_value(second, i);
            sk_STACK_OF_X509_set(second, i, NULL);
            if (!sk_STACK_OF_X509_push(*chains, c))
                sk_X509_pop_free(c, X509_free);
        }
        /* Every slot is null by now, so releasing the outer list alone is enough. */
        sk_STACK_OF_X509_free(second);
        /* The scan usually meets the chains of the first pass again, because it reads the same
           store. */
        remove_duplicates(*chains);
    }
    /* A successful first pass decides the result even if the second failed. If the first failed,
       the second pass's code is returned, and an empty list from it counts as success. */
    if (rc == 0)
        return 0;
    return rc2 != 0 ? PUT(FN_GET_CREDS, rc2, "get_credentials") : 0;
}

/* Slot 4 */
static int cm_delete_credentials(qlnsat_credmgr_t *cm, const qlnsat_userinfo_t *user,
                                 const qlnsat_brokerinfo_t *broker, int *count)
{
    qlnsat_userinfo_t *eff = NULL;
    int rc;

    if (count == NULL)
        return PUT(FN_DEL_CREDS, QLNSAT_ERR_INVALIDARG, "num_creds_deleted NULL");
    *count = 0;
    /* The flag of 0 means a record with a password is refused by the core. The effective record is
       of no use to a deletion and is freed at once. */
    rc = retrieve_or_delete_creds(cm, user, broker, NULL, count, &eff, 0);
    at_free(eff);
    /* "qx" gets its second pass after an error or when nothing was deleted. The retry adds to
       *count, so what was counted before a failure stays included. */
    if ((rc != 0 || *count == 0) && user != NULL && str_eq(user->domain.domaintype, QX)) {
        rc = retrieve_or_delete_creds_retry(cm, user, broker, NULL, count, 0);
        if (rc != 0)
            return PUT(FN_DEL_CREDS, rc, "delete_credentials");
        return 0;
    }
    return rc != 0 ? PUT(FN_DEL_CREDS, rc, "delete_credentials") : 0;
}

/* Slot 2 */
static int cm_store_certificate_chain(qlnsat_credmgr_t *cm, const qlnsat_userinfo_t *user,
                                      const qlnsat_brokerinfo_t *broker, STACK_OF(X509) *chain,
                                      X509 *replaced)
{
    int rc = 0;

    if (!is_valid(cm))
        return PUT(FN_STORE_CHAIN, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    if (user == NULL || user->domain.domaintype == NULL)
        return PUT(FN_STORE_CHAIN, QLNSAT_ERR_INVALIDARG, "invalid userinfo");
    /* Everything but "localhost" goes to the profile's store alone. The certificate to be replaced
       is passed on only here; the local-host branch hands null to its stores. */
    if (!str_eq(user->domain.domaintype, LOCALHOST)) {
        rc = cm->certstore->method->store_certificate_chain(cm->certstore, chain, user, broker,
                                                            replaced);
        return rc != 0 ? PUT(FN_STORE_CHAIN, rc, "store_certificate_chain") : 0;
    }
    /* For "localhost" the order is system trust store, profile, local-host store, each one only
       after the previous succeeded. Without a system trust store the profile's copy is skipped
       too, and the chain goes to the local-host store alone. */
    if (cm->sys_truststore != NULL) {
        rc = cm->sys_truststore->method->store_certificate_chain(cm->sys_truststore, chain, user,
                                                                 broker, NULL);
        if (rc == 0)
            rc = cm->certstore->method->store_certificate_chain(cm->certstore, chain, user,
                                                                broker, NULL);
    }
    if (rc == 0 && cm->lhc_store != NULL)
        rc = cm->lhc_store->method->store_certificate_chain(cm->lhc_store, chain, user, broker,
                                                            NULL);
    if (rc != 0) {
        /* A failure may leave the chain in some of the stores, so everything matching the user and
           broker is deleted again, including copies from an earlier call. A failing clean-up is
           only logged; the caller gets the original error. */
        int n = 0, rc2 = cm_delete_credentials(cm, user, broker, &n);
        if (rc2 != 0)
            kqrlog_msg(3, "upon store cred error we are doing some cleanup and in that delete "
                          "credentials failed with rc = %d", rc2);
        return PUT(FN_STORE_CHAIN, rc, "store_certificate_chain");
    }
    return 0;
}

/* Slot 5 */
static int cm_delete_credential(qlnsat_credmgr_t *cm, qlnsat_credential_text_t *cred)
{
    qlnsat_certstore_t *stores[3];
    int rcs[3], failures = 0, rc;
    X509 *cert = NULL;

    if (!is_valid(cm))
        return PUT(FN_DEL_CRED, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    if (cred == NULL || *cred == NULL)
        return PUT(FN_DEL_CRED, QLNSAT_ERR_INVALIDARG, "credentials NULL");
    /* The parsed certificate belongs to this function and is freed after the loop, before the
       results are judged. */
    rc = to_X509(*cred, &cert);
    if (rc != 0)
        return PUT(FN_DEL_CRED, rc, "delete_credential");
    stores[0] = cm->certstore;
    stores[1] = cm->sys_truststore;
    stores[2] = cm->lhc_store;
    for (int i = 0; i < 3; i++) {
        /* A store that was not created counts as a success. All others are asked whatever the
           previous result was, so one failing store does not protect the copies in the next. */
        rcs[i] = stores[i] != NULL ? stores[i]->method->delete_credential(stores[i], cert) : 0;
        if (rcs[i] != 0)
            failures++;
    }
    X509_free(cert);
    if (failures == 3)
        return PUT(FN_DEL_CRED, QLNSAT_ERR_NOTFOUND, "delete_credential");
    /* Any error other than "not found" is reported even when another store deleted its copy.
       Results of 0, not found, not found give success; 0, access denied, 0 give access denied. */
    for (int i = 0; i < 3; i++)
        if (rcs[i] != 0 && rcs[i] != QLNSAT_ERR_NOTFOUND)
            return PUT(FN_DEL_CRED, rcs[i], "delete_credential");
    /* A store that lacks the credential is not a failure when another held it. */
    at_err_clear();
    return 0;
}

/* Slot 6 */
static int cm_delete_expired_credentials(qlnsat_credmgr_t *cm, const qlnsat_userinfo_t *user,
                                         const qlnsat_brokerinfo_t *broker, int *count)
{
    int n_cs = 0, n_sys = 0, n_lhc = 0, rc;

    if (!is_valid(cm))
        return PUT(FN_DEL_EXPIRED, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    if (count == NULL)
        return PUT(FN_DEL_EXPIRED, QLNSAT_ERR_INVALIDARG, "num_creds_deleted NULL");
    *count = 0;
    /* The profile's store is cleaned for each domain type, and with a null user as well. The
       mirrors follow only for "localhost" and only while no store has failed. */
    rc = cm->certstore->method->delete_expired_credentials(cm->certstore, user, broker, &n_cs);
    if (rc == 0 && user != NULL && str_eq(user->domain.domaintype, LOCALHOST)) {
        if (cm->sys_truststore != NULL)
            rc = cm->sys_truststore->method->delete_expired_credentials(cm->sys_truststore, user,
                                                                        broker, &n_sys);
        if (rc == 0 && cm->lhc_store != NULL)
            rc = cm->lhc_store->method->delete_expired_credentials(cm->lhc_store, user, broker,
                                                                   &n_lhc);
    }
    *count = n_cs;
    /* As with the other deletions the largest count is reported, since the stores hold copies: 2,
       0 and 3 give 3. It is set on failure as well. */
    if (n_sys > *count)
        *count = n_sys;
    if (n_lhc > *count)
        *count = n_lhc;
    return rc != 0 ? PUT(FN_DEL_EXPIRED, rc, "delete_expired_credentials") : 0;
}

/* Trust points */

/* 1 when the configured system default trust directory is non-empty and not the profile's
 * own "systruststore" beside the local configuration file. */
static int is_custom_sys_dir(qlnsat_credmgr_t *cm)
{
    at_string_t dir = {NULL, 0}, src = {NULL, 0};
    int custom = 0;

    /* If either the directory or the name of the configuration file cannot be read, the answer
       stays 0, so nothing is mirrored. */
    if (cfg_get(cm, "SystemDefaultTrustDirectory", NULL, &dir) == 0 && at_strlen(&dir) > 0 &&
        atconfig_get_source_name(cm->lcl_config, &src) == 0 && at_str(&src) != NULL) {
        const char *slash = strrchr(at_str(&src), '/');
        /* n is the length of the configuration file's directory without its slash. With
           "/p/q/local.cfg" n is 4 and own_len is 4 + 14 = 18, the length of "/p/q/systruststore",
           so exactly that text is the profile's own directory. */
        size_t n = slash != NULL ? (size_t)(slash - at_str(&src)) : 0;
        size_t own_len = n + strlen("/systruststore");
        /* The length is compared first, which keeps dir + n inside the text for the last
           comparison. This compares spelling and not files: the same directory written with a
           trailing slash has 19 characters and counts as custom. */
        custom = !((size_t)at_strlen(&dir) == own_len && strncmp(at_str(&dir), at_str(&src), n) == 0 &&
                   strcmp(at_str(&dir) + n, "/systruststore") == 0);
    }
    at_err_clear();
    at_strfini(&dir);
    at_strfini(&src);
    return custom;
}

/* 1 when trust points go to the system trust store too, 0 when not, or a negated code. */
static int mirror_trust(qlnsat_credmgr_t *cm, int fn)
{
    int32_t use = 0;
    int rc;

    if (cm->sys_truststore == NULL)
        return 0;
    rc = cfg_get(cm, "UseSystemDefaultTrustDir", &use, NULL);
    /* The code is negated so that it cannot be mistaken for the answer 1; callers turn it back
       with a minus sign. A switch missing from both configurations ends up here, because it is not
       taken as "off". */
    if (rc != 0)
        return -PUT(fn, rc, "UseSystemDefaultTrustDir");
    return use != 0 && is_custom_sys_dir(cm);
}

static int cm_add_trustpoint(qlnsat_credmgr_t *cm, qlnsat_credential_text_t *cred,
                             const unsigned char *expected_sha1)
{
    X509 *cert = NULL;
    int rc, m;

    if (!is_valid(cm))
        return PUT(FN_ADD_TP, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    if (cred == NULL || *cred == NULL)
        return PUT(FN_ADD_TP, QLNSAT_ERR_INVALIDARG, "credentials NULL");
    rc = to_X509(*cred, &cert);
    if (rc != 0)
        return PUT(FN_ADD_TP, rc, "add_trustpoint");
    /* The profile's store comes first and the mirror follows only if it succeeded. An error from
       the mirror step is returned although the certificate is already in the profile's store. */
    rc = cm->certstore->method->add_trustpoint(cm->certstore, cert, expected_sha1);
    if (rc == 0) {
        m = mirror_trust(cm, FN_ADD_TP);
        if (m < 0)
            rc = -m;
        else if (m > 0)
            rc = cm->sys_truststore->method->add_trustpoint(cm->sys_truststore, cert,
                                                            expected_sha1);
    }
    X509_free(cert);
    return rc != 0 ? PUT(FN_ADD_TP, rc, "add_trustpoint") : 0;
}

static int cm_add_trustpoint_from_chain(qlnsat_credmgr_t *cm, STACK_OF(X509) *chain,
                                        const unsigned char *const *digests, int digest_count,
                                        int mode, int *added)
{
    int rc, m, n = 0;

    /* No chain means nothing to add and is a success, even for an invalid manager; *added is not
       written in that case. */
    if (chain == NULL)
        return 0;
    if (!is_valid(cm))
        return PUT(FN_ADD_TP_CHAIN, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    rc = cm->certstore->method->add_trustpoint_from_chain(cm->certstore, chain, digests,
                                                          digest_count, mode, added);
    if (rc == 0) {
        m = mirror_trust(cm, FN_ADD_TP_CHAIN);
        if (m < 0)
            rc = -m;
        else if (m > 0)
            rc = cm->sys_truststore->method->add_trustpoint_from_chain(
                cm->sys_truststore, chain, digests, digest_count, mode, &n);
    }
    return rc != 0 ? PUT(FN_ADD_TP_CHAIN, rc, "add_trustpoint_from_chain") : 0;
}

static int cm_remove_trustpoint(qlnsat_credmgr_t *cm, qlnsat_credential_text_t *cred)
{
    X509 *cert = NULL;
    int rc;

    if (!is_valid(cm))
        return PUT(FN_REMOVE_TP, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    if (cred == NULL || *cred == NULL)
        return PUT(FN_REMOVE_TP, QLNSAT_ERR_INVALIDARG, "credentials NULL");
    rc = to_X509(*cred, &cert);
    if (rc != 0)
        return PUT(FN_REMOVE_TP, rc, "remove_trustpoint");
    rc = cm->certstore->method->remove_trustpoint(cm->certstore, cert);
    /* Removal from the mirror is done on a best-effort basis: its result is ignored, and a
       negative answer from mirror_trust merely skips it. The return code is that of the profile's
       store. */
    if (rc == 0 && mirror_trust(cm, FN_REMOVE_TP) > 0) {
        cm->sys_truststore->method->remove_trustpoint(cm->sys_truststore, cert);
        at_err_clear();
    }
    X509_free(cert);
    return rc != 0 ? PUT(FN_REMOVE_TP, rc, "remove_trustpoint") : 0;
}

static int cm_get_all_trustpoints(qlnsat_credmgr_t *cm, STACK_OF(X509) **certs)
{
    int rc;

    if (!is_valid(cm))
        return PUT(FN_ALL_TP, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    /* Only the profile's store is asked, so a certificate that exists in the system trust store
       alone is not in the result. */
    rc = cm->certstore->method->get_all_trustpoints(cm->certstore, certs);
    return rc != 0 ? PUT(FN_ALL_TP, rc, "get_all_trustpoints") : 0;
}

static int cm_get_trusted_store_directory(qlnsat_credmgr_t *cm, at_string_t *out)
{
    int rc;

    if (!is_valid(cm))
        return PUT(FN_TRUSTDIR, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    rc = cm->certstore->method->get_trusted_store_directory(cm->certstore, out);
    return rc != 0 ? PUT(FN_TRUSTDIR, rc, "get_trusted_store_directory") : 0;
}

/* Slots 24 and 25 */

static int cm_get_system_default_directory_list_string(qlnsat_credmgr_t *cm, at_string_t *out)
{
    if (!is_valid(cm))
        return PUT(FN_GET_SYSDIR, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    if (out == NULL)
        return PUT(FN_GET_SYSDIR, QLNSAT_ERR_INVALIDARG, "dir_list is NULL");
    /* Every read failure and a null text become an empty string with success, so callers cannot
       tell a missing setting from an empty one. */
    if (cfg_get(cm, "SystemDefaultTrustDirectory", NULL, out) != 0 || at_str(out) == NULL) {
        at_err_clear();
        at_strassign(out, "");
    }
    return 0;
}

#define SYSDIR_IS_LINK "System default trust directory is a symbolic link"

static int cm_set_system_default_directory_list_string(qlnsat_credmgr_t *cm,
                                                       const at_string_t *dirs)
{
    struct stat st;
    int rc;

    if (!is_valid(cm))
        return PUT(FN_SET_SYSDIR, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    if (dirs == NULL || at_conststr(dirs) == NULL)
        return PUT(FN_SET_SYSDIR, QLNSAT_ERR_INVALIDARG, "dir_list is NULL");
    /* An empty text skips all work on the file system and simply clears the setting. Anything else
       is taken as one path; the text is not split into several directories. */
    if (at_strlen(dirs) > 0) {
        int fd;

        /* A link is refused, never followed: its target (anyone's directory) would be made
         * private to this user and taken as the profile's trust. */
        if (lstat(at_conststr(dirs), &st) == 0 && S_ISLNK(st.st_mode))
            return PUT(FN_SET_SYSDIR, QLNSAT_ERR_INVALIDARG, SYSDIR_IS_LINK);
        rc = at_os_stat_i(at_conststr(dirs), &st);
        /* Only a missing directory is created. Other stat errors are returned with the path as
           their text, and an existing file that is not a directory is refused. */
        if (rc == QLNSAT_ERR_NOTFOUND) {
            rc = at_os_mkdir(dirs);
            if (rc != 0)
                return PUT(FN_SET_SYSDIR, rc, at_conststr(dirs));
        } else if (rc != 0) {
            return PUT(FN_SET_SYSDIR, rc, at_conststr(dirs));
        } else if (!S_ISDIR(st.st_mode)) {
            return PUT(FN_SET_SYSDIR, QLNSAT_ERR_INVALIDARG, "");
        }
        /* The mode is set on what was opened without following a link, so a link put in the
         * directory's place since the checks above changes nothing. */
        fd = open(at_conststr(dirs), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        /* ELOOP and ENOTDIR both mean that the name does not lead to a plain directory, so they
           give the same code as the checks above. Any other reason is reported as access denied. */
        if (fd < 0)
            return errno == ELOOP ? PUT(FN_SET_SYSDIR, QLNSAT_ERR_INVALIDARG, SYSDIR_IS_LINK)
                   : errno == ENOTDIR ? PUT(FN_SET_SYSDIR, QLNSAT_ERR_INVALIDARG, "")
                                      : PUT(FN_SET_SYSDIR, QLNSAT_ERR_ACCESSDENIED,
                                            at_conststr(dirs));
        /* Leaves the directory to its owner alone. The result is kept in rc so that the descriptor
           is closed before a failure is returned. */
        rc = fchmod(fd, 0700) == 0 ? 0 : QLNSAT_ERR_SYSCALL;
        close(fd);
        if (rc != 0)
            return PUT(FN_SET_SYSDIR, rc, at_conststr(dirs));
    }
    /* The setting is written last, so a directory that could not be prepared is not configured.
       The system trust store already open in cm is not exchanged here. */
    rc = cfg_set(cm, "SystemDefaultTrustDirectory", NULL, at_conststr(dirs));
    return rc != 0 ? PUT(FN_SET_SYSDIR, rc, "SystemDefaultTrustDirectory") : 0;
}

/* Domain-to-broker map */

static void release(atconfig_t *c, atconfig_section_t *s)
{
    /* Accepts a handle that was never opened and nulls it afterwards, so the exit paths below can
       release all their handles without tracking how far they came. */
    if (*s != NULL)
        atconfig_release_section(c, s);
    *s = NULL;
}

/* The subsection name below base; 0 or the store's code. */
static int sub(atconfig_t *c, atconfig_section_t *base, const char *name, int create,
               atconfig_section_t *out)
{
    at_string_t n = {NULL, 0};
    int rc;

    *out = NULL;
    at_strinit(&n, name);
    rc = atconfig_get_section(c, base, &n, create, out);
    at_strfini(&n);
    return rc;
}

/* Demands both domain strings and a non-empty host. The port is not checked, and a domain name may
   be empty as long as it is not null. */
static int entry_ok(const qlnsat_domain_broker_entry_t *e)
{
    return e != NULL && e->domain != NULL && e->domain->domaintype != NULL &&
           e->domain->domainname != NULL && e->broker != NULL && nonempty(e->broker->host);
}

static int cm_add_domain_broker_entry(qlnsat_credmgr_t *cm, const qlnsat_domain_broker_entry_t *e,
                                      int global)
{
    atconfig_t *c;
    atconfig_section_t cms = NULL, maps = NULL, type = NULL, dom = NULL;
    int rc;

    if (!is_valid(cm))
        return PUT(FN_ADD_DBE, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    if (!entry_ok(e))
        return PUT(FN_ADD_DBE, QLNSAT_ERR_INVALIDARG, "Invalid entry");
    /* The sections are built in the local configuration whatever global says; that argument is
       only handed on to at_dbm_add_entry. */
    c = cm->lcl_config;
    rc = get_credmgr_section(c, &cms);
    /* The look-up does not create anything, so a failure is answered by walking the path again
       with creation switched on. Its error record is cleared first, because a missing section is
       normal for the first entry. */
    if (rc != 0) {
        at_string_t path = {NULL, 0};
        atconfig_section_t root = NULL;
        at_err_clear();
        at_strinit(&path, CREDMGR_SECTION);
        rc = atconfig_get_rootsection(c, &root);
        if (rc == 0)
            rc = atconfig_traverse_sections(c, &root, &path, 1, &cms);
        release(c, &root);
        at_strfini(&path);
    }
    /* Goes down one level at a time: maps, domain type, domain name, then the broker inside it.
       Each step runs only if the one before succeeded, and a failure skips straight to the
       releases. Sections created on the way are not removed again. */
    if (rc == 0)
        rc = sub(c, &cms, CREDMGR_DOMAINMAPS, 1, &maps);
    if (rc == 0)
        rc = sub(c, &maps, e->domain->domaintype, 1, &type);
    if (rc == 0)
        rc = sub(c, &type, e->domain->domainname, 1, &dom);
    if (rc == 0)
        rc = at_dbm_add_entry(global, c, &dom, e->broker);
    release(c, &dom);
    release(c, &type);
    release(c, &maps);
    release(c, &cms);
    return rc != 0 ? PUT(FN_ADD_DBE, rc, "add_domain_broker_entry") : 0;
}

static int cm_delete_domain_broker_entry(qlnsat_credmgr_t *cm,
                                         const qlnsat_domain_broker_entry_t *e, int global)
{
    static const char notfound[] =
        "Unable to find the specified domain type entry in the domain broker maps";
    atconfig_t *c;
    atconfig_section_t cms = NULL, maps = NULL, type = NULL, dom = NULL;
    int rc;

    if (!is_valid(cm))
        return PUT(FN_DEL_DBE, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    if (!entry_ok(e))
        return PUT(FN_DEL_DBE, QLNSAT_ERR_INVALIDARG, "Invalid entry");
    c = cm->lcl_config;
    rc = get_credmgr_section(c, &cms);
    if (rc == 0)
        rc = sub(c, &cms, CREDMGR_DOMAINMAPS, 0, &maps);
    if (rc == 0)
        rc = sub(c, &maps, e->domain->domaintype, 0, &type);
    if (rc == 0)
        rc = sub(c, &type, e->domain->domainname, 0, &dom);
    /* Whichever level could not be opened, the caller gets one "not found" code with a fixed text,
       and the underlying error is cleared. */
    if (rc != 0) {
        release(c, &dom);
        release(c, &type);
        release(c, &maps);
        release(c, &cms);
        at_err_clear();
        return PUT(FN_DEL_DBE, QLNSAT_ERR_NOTFOUND, notfound);
    }
    rc = at_dbm_delete_entry(global, c, &dom, e->broker);
    /* The handle of the domain is given back before its section may be removed below. */
    release(c, &dom);
    if (rc == QLNSAT_ERR_INVALIDCALL) {
        /* The domain's last broker went: the domain itself goes too. */
        at_string_t n = {NULL, 0};
        at_err_clear();
        at_strinit(&n, e->domain->domainname);
        /* The domain is removed by name through its parent, the type section, which itself stays
           even if this was its last domain. */
        rc = atconfig_remove_section(c, &type, &n, 1);
        at_strfini(&n);
    }
    release(c, &type);
    release(c, &maps);
    release(c, &cms);
    return rc != 0 ? PUT(FN_DEL_DBE, rc, "delete_domain_broker_entry") : 0;
}

static void free_entries(at_vector_t *v)
{
    void *e;

    /* Pops until the vector is empty. One at_free per entry is enough because push_entry chains
       the strings and sub-records to it. */
    while ((e = at_vector_pop(v)) != NULL)
        at_free(e);
    at_vector_fini(v, 0);
}

static int push_entry(at_vector_t *v, const char *dtype, const char *dname,
                      const qlnsat_brokerinfo_t *b)
{
    qlnsat_domain_broker_entry_t *e;

    if (dtype == NULL || dname == NULL || b == NULL || b->host == NULL)
        return PUT(FN_GET_DBE, QLNSAT_ERR_INVALIDARG, "entries or dtype or dname or host invalid");
    e = at_calloc(sizeof *e, NULL);
    if (e == NULL)
        return PUT(FN_GET_DBE, QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_domain_broker_entry_t");
    /* The domain, the broker and all strings hang on e, so any failure half-way is undone by a
       single at_free of e. */
    e->domain = at_calloc(sizeof *e->domain, e);
    e->broker = at_calloc(sizeof *e->broker, e);
    if (e->domain == NULL || e->broker == NULL ||
        (e->domain->domaintype = at_chain_alloc_string_val((void **)&e, dtype)) == NULL ||
        (e->domain->domainname = at_chain_alloc_string_val((void **)&e, dname)) == NULL ||
        (e->broker->host = at_chain_alloc_string_val((void **)&e, b->host)) == NULL) {
        at_free(e);
        return PUT(FN_GET_DBE, QLNSAT_ERR_NOMEM,
                   "Unable to alloc qlnsat_domaininfo_t or qlnsat_brokerinfo_t");
    }
    e->broker->port = b->port;
    /* From a successful push on, the vector owns the entry. Before that, or when the push fails,
       it has to be freed here. */
    if (at_vector_push(v, e) != 0) {
        at_free(e);
        return PUT(FN_GET_DBE, QLNSAT_ERR_NOMEM, "Unable to add entry to STACK because of memory issue");
    }
    return 0;
}

static int cm_get_domain_broker_entries(qlnsat_credmgr_t *cm, at_vector_t **entries, int global)
{
    atconfig_t *c;
    atconfig_section_t cms = NULL, maps = NULL;
    at_vector_t *v = NULL;
    int rc = 0;

    if (!is_valid(cm))
        return PUT(FN_GET_DBE, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    if (entries == NULL)
        return PUT(FN_GET_DBE, QLNSAT_ERR_INVALIDARG, "Invalid entries");
    *entries = NULL;
    if (at_vector_new(&v) != 0)
        return PUT(FN_GET_DBE, QLNSAT_ERR_NOMEM, "Unable to alloc sk_new_null()");
    c = cm->lcl_config;
    if (get_credmgr_section(c, &cms) != 0) {
        at_err_clear();
        /* Without the manager's section a global value of -1 gets an empty vector and success,
           whereas any other value makes it an error. */
        if (global == -1) {
            *entries = v;
            return 0;
        }
        at_vector_fini(v, 0);
        return PUT(FN_GET_DBE, QLNSAT_ERR_INVALIDARG,
                   "get_credmgr_section failed and is_global is set to false");
    }
    /* A section without domain maps is not an error and results in an empty vector. */
    if (sub(c, &cms, CREDMGR_DOMAINMAPS, 0, &maps) == 0) {
        at_string_t tname = {NULL, 0};
        /* The enumeration ends at the first index that does not return 0, so running off the end
           is the normal way out. The error this may leave is cleared after the loops. A type "qx"
           with one domain "a" and two brokers yields two entries, both with "qx" and "a". */
        for (int i = 0; rc == 0 && atconfig_enumerate_sections(c, &maps, i, &tname) == 0; i++) {
            atconfig_section_t type = NULL;
            at_string_t dname = {NULL, 0};
            if (sub(c, &maps, at_str(&tname), 0, &type) != 0)
                continue;
            for (int j = 0; rc == 0 && atconfig_enumerate_sections(c, &type, j, &dname) == 0; j++) {
                atconfig_section_t dom = NULL;
                qlnsat_brokerinfo_t *b = NULL;
                int n = 0;
                /* A domain that cannot be opened or read is skipped without failing the whole
                   call; only push_entry can set rc inside the loops. */
                if (sub(c, &type, at_str(&dname), 0, &dom) == 0 &&
                    at_dbm_get_entries(global, c, &dom, &b, &n) == 0) {
                    for (int k = 0; rc == 0 && k < n; k++)
                        rc = push_entry(v, at_str(&tname), at_str(&dname), &b[k]);
                }
                /* push_entry copied what it needs, so the array is released after each domain; the
                   next round starts with b null again. */
                at_free(b);
                release(c, &dom);
            }
            at_strfini(&dname);
            release(c, &type);
        }
        at_strfini(&tname);
    }
    release(c, &maps);
    release(c, &cms);
    if (rc != 0) {
        /* One failed entry discards the whole result, so a shortened list is not handed out as
           complete. */
        free_entries(v);
        return rc;
    }
    at_err_clear();
    *entries = v;
    return 0;
}

static int cm_get_brokerinfo(qlnsat_credmgr_t *cm, const qlnsat_domaininfo_t *domain,
                             qlnsat_brokerinfo_t **brokers, int *count)
{
    int rc;

    if (!is_valid(cm))
        return PUT(FN_BROKERINFO, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    if (domain == NULL || domain->domaintype == NULL || domain->domainname == NULL ||
        brokers == NULL)
        return PUT(FN_BROKERINFO, QLNSAT_ERR_INVALIDARG, "Invalid domaininfo or brokerinfo");
    rc = at_dbm_get_brokers_per_domain(AT_DBM_SCOPE_LOCAL, cm->lcl_config, domain, brokers, count);
    /* The global map is asked only after "not found"; any other local error is returned as it is.
       cfg_get differs here, as it goes on after every failure. */
    if (rc == QLNSAT_ERR_NOTFOUND && cm->gbl_config != NULL)
        rc = at_dbm_get_brokers_per_domain(AT_DBM_SCOPE_GLOBAL, cm->gbl_config, domain, brokers,
                                           count);
    return rc != 0 ? PUT(FN_BROKERINFO, rc, "get_brokerinfo") : 0;
}

/* Slot 21 */
static int cm_get_broker_ZNX_info(qlnsat_credmgr_t *cm, const char *broker, void *ignored,
                                  int *port, at_string_t *service_id)
{
    atconfig_t *c;
    atconfig_section_t cms = NULL, znx = NULL, b = NULL;
    at_string_t key = {NULL, 0};
    int32_t p = 0;
    int rc;

    (void)ignored;
    if (port == NULL || service_id == NULL)
        return PUT(FN_ZNX, QLNSAT_ERR_INVALIDARG, "port_number or service_id is NULL");
    *port = 0;
    /* Both outputs get neutral values before the manager is checked, so a caller that ignores the
       code reads port 0 and an empty id. */
    at_strassign(service_id, "");
    if (cm == NULL || cm->lcl_config == NULL)
        return PUT(FN_ZNX, QLNSAT_ERR_INVALIDARG, "Config is NULL");
    c = cm->lcl_config;
    rc = get_credmgr_section(c, &cms);
    if (rc == 0)
        rc = sub(c, &cms, CREDMGR_ZNX_SECTION, 0, &znx);
    /* A named broker is looked up in its own subsection, and an empty or null name uses the
       general section. There is no step back from one to the other: a broker without a subsection
       is an error. */
    if (rc == 0 && nonempty(broker))
        rc = sub(c, &znx, broker, 0, &b);
    if (rc == 0) {
        atconfig_section_t *s = nonempty(broker) ? &b : &znx;
        at_strinit(&key, "ZNXServiceID");
        rc = atconfig_get_value(c, s, &key, ATCONFIG_VALUE_STRING, service_id, NULL);
        at_strassign(&key, "ZNXPort");
        /* The port is read only after the id was found and goes to a local variable first, so
           *port stays 0 on failure, although service_id may already be filled. */
        if (rc == 0)
            rc = atconfig_get_value(c, s, &key, ATCONFIG_VALUE_INTEGER, &p, NULL);
        at_strfini(&key);
    }
    release(c, &b);
    release(c, &znx);
    release(c, &cms);
    if (rc != 0)
        return PUT(FN_ZNX, rc, "get_broker_ZNX_info");
    *port = p;
    return 0;
}

/* Local-host credentials */

int credmgr_check_lhc_owner_name(qlnsat_credmgr_t *cm, X509_NAME *subject,
                                 const at_string_t *owner, const at_string_t *second,
                                 at_string_t *path)
{
    qlnsat_store_details_t *d = NULL;
    at_string_t file = {NULL, 0};
    at_string_t hash = {NULL, 0};
    int rc;

    if (cm == NULL || subject == NULL || owner == NULL || at_conststr(owner) == NULL ||
        second == NULL || at_conststr(second) == NULL)
        return PUT(FN_LHC, QLNSAT_ERR_INVALIDARG, "check_LHC_owner");
    rc = cm_get_LHC_store_details(cm, &d);
    if (rc != 0)
        return rc;
    /* The store's own file name of the subject: its subject-hash prefix and ".0". */
    rc = utils_make_file_filter(subject, &hash);
    if (rc != 0) {
        at_free(d);
        return PUT(FN_LHC, rc, "check_LHC_owner");
    }
    /* Builds the file name from directory, separator, hash and suffix. With "/d" and a hash text
       of "1a2b3c4d" the result is "/d/1a2b3c4d.0". */
    at_strinit(&file, d->utf8_dir_name);
    at_strcats(&file, get_dir_separator());
    at_strcats(&file, at_str(&hash));
    at_strcats(&file, ".0");
    at_strfini(&hash);
    at_free(d);
    /* A file of another owner is logged ("Invalid LHC file ...") by the owner check itself. */
    rc = utils_check_owner(&file, owner, second);
    /* The path is handed out even when the owner check failed, so the caller can name the
       offending file. After an earlier failure it is not touched. */
    if (path != NULL)
        at_strcpy(path, &file);
    at_strfini(&file);
    return rc != 0 ? PUT(FN_LHC, rc, "check_LHC_owner") : 0;
}

static int cm_check_LHC_owner(qlnsat_credmgr_t *cm, X509 *cert, const at_string_t *owner,
                              const at_string_t *second, int repair, at_string_t *path)
{
    (void)repair; /* no caller asks for a repair */
    if (cert == NULL)
        return PUT(FN_LHC, QLNSAT_ERR_INVALIDARG, "check_LHC_owner");
    /* The subject name belongs to the certificate and must not be freed; cert has to stay alive
       during the call. */
    return credmgr_check_lhc_owner_name(cm, X509_get_subject_name(cert), owner, second, path);
}

static int cm_get_my_cert_chains(qlnsat_credmgr_t *cm, int flags,
                                 STACK_OF(STACK_OF_X509) **chains)
{
    authenticate_t *auth;
    at_string_t user = {NULL, 0}, domain = {NULL, 0};
    STACK_OF(STACK_OF_X509) *lhc = NULL;
    qlnsat_userinfo_t u, *eff = NULL;
    int rc;

    if (!is_valid(cm))
        return PUT(FN_MY_CHAINS, QLNSAT_ERR_INVALIDARG, INVALID_OBJ);
    if (chains == NULL)
        return PUT(FN_MY_CHAINS, QLNSAT_ERR_INVALIDARG, "credentials NULL");
    *chains = NULL;
    rc = cm->certstore->method->get_all_cert_chains(cm->certstore, chains);
    if (rc != 0)
        return PUT(FN_MY_CHAINS, rc, "get_my_cert_chains");
    /* With bit 0 set the profile's chains are the whole answer. The "qx" scan uses this and so
       avoids loading the local-host plugin. */
    if (flags & 1)
        return 0;

    /* The plugin serves only to find the name and domain of the current process, and it is
       finalized before the result is looked at. */
    auth = get_authenticate_t(LOCALHOST, NULL);
    if (auth == NULL) {
        rc = PUT(FN_MY_CHAINS, QLNSAT_ERR_CLIENTPLUGIN, "failed to load localhost plugin");
        goto fail;
    }
    rc = curr_proc_prpl_context(auth, &user, &domain);
    auth_finalize(&auth);
    if (rc == 0) {
        memset(&u, 0, sizeof u);
        /* u borrows its strings from a constant and from user and domain, so those two are
           finalized only after the look-up. */
        u.domain.domaintype = (char *)LOCALHOST;
        u.domain.domainname = at_str(&domain);
        u.name = at_str(&user);
        rc = cm_get_credentials(cm, &u, NULL, &lhc, &eff, 0);
        at_free(eff);
    }
    at_strfini(&user);
    at_strfini(&domain);
    /* A failed local-host step fails the whole call, and the profile's chains already read are
       released at the fail label. */
    if (rc != 0) {
        rc = PUT(FN_MY_CHAINS, rc, "get_my_cert_chains");
        goto fail;
    }
    /* At most one local-host chain is added, the first, and only if the profile's chains do not
       contain it yet. */
    if (first_chain(lhc) != NULL && !cert_is_in_chain(*chains, first_chain(lhc))) {
        /* shift takes the chain out of lhc, so the release of lhc below does not touch it. If the
           push fails nobody owns it and it is freed here. */
        STACK_OF(X509) *c = sk_STACK_OF_X509_shift(lhc);
        if (!sk_STACK_OF_X509_push(*chains, c)) {
            sk_X509_pop_free(c, X509_free);
            rc = PUT(FN_MY_CHAINS, QLNSAT_ERR_NOMEM, "get_my_cert_chains");
        }
    }
    sk_STACK_OF_STACK_OF_X509_free(lhc);
    if (rc == 0)
        return 0;
fail:
    sk_STACK_OF_STACK_OF_X509_free(*chains);
    *chains = NULL;
    return rc;
}

/* Slot 41 */
static int cm_set_session_cache_cb_data(qlnsat_credmgr_t *cm, void *cache,
                                        at_scache_delete_cb_t cb)
{
    qlnsat_certstore_t *stores[3];
    int rc;

    if (!is_valid(cm))
        return PUT(FN_SCACHE, QLNSAT_ERR_INVALIDARG, "credmgr object is invalid");
    stores[0] = cm->certstore;
    stores[1] = cm->lhc_store;
    stores[2] = cm->sys_truststore;
    for (int i = 0; i < 3; i++) {
        if (stores[i] == NULL)
            continue;
        /* The first store that refuses ends the loop. Stores handled before it keep the new cache
           and callback, since nothing is rolled back. */
        rc = stores[i]->method->set_session_cache_cb_data(stores[i], cache, cb);
        if (rc != 0)
            return PUT(FN_SCACHE, rc, "set_session_cache_cb_data");
    }
    return 0;
}

/* Filled by position, so the order must match the declaration of the structure; the slot numbers
   in the comments above count from 0 in this order. Note that the first-broker pair has its setter
   before its getter, unlike the security level just ahead of it. */
static const qlnsat_credmgr_method_t credmgr_method = {
    cm_finalize,
    cm_acquire_credential,
    cm_store_certificate_chain,
    cm_get_credentials,
    cm_delete_credentials,
    cm_delete_credential,
    cm_delete_expired_credentials,
    cm_get_certstore,
    cm_get_security_level,
    cm_set_security_level,
    cm_set_is_first_broker_flag,
    cm_get_is_first_broker_flag,
    cm_get_store_details,
    cm_set_store_details,
    cm_get_sys_store_details,
    cm_get_LHC_store_details,
    cm_set_LHC_store_details,
    cm_check_LHC_owner,
    cm_add_domain_broker_entry,
    cm_delete_domain_broker_entry,
    cm_get_domain_broker_entries,
    cm_get_broker_ZNX_info,
    cm_get_brokerinfo,
    cm_is_userinfo_valid_for_get_credentials,
    cm_get_system_default_directory_list_string,
    cm_set_system_default_directory_list_string,
    cm_get_keystore,
    cm_get_trusted_store_directory,
    cm_make_AB_cert_and_store,
    cm_make_RB_cert_and_store,
    cm_is_initialized,
    cm_add_trustpoint,
    cm_add_trustpoint_from_chain,
    cm_remove_trustpoint,
    cm_get_my_cert_chains,
    cm_get_all_trustpoints,
    cm_get_use_system_default_trust_dir,
    cm_set_use_system_default_trust_dir,
    cm_take_snapshot,
    cm_get_clock_skew_tolerance,
    cm_set_clock_skew_tolerance,
    cm_set_session_cache_cb_data,
};

const qlnsat_credmgr_method_t *get_qlnsat_credmgr_method_t(void)
{
    return &credmgr_method;
}

int qlnsat_credmgr_t_initialize(qlnsat_credmgr_t *cm, atconfig_t *lcl_config,
                                atconfig_t *gbl_config)
{
    qlnsat_store_details_t *details = NULL, *sys = NULL, *lhc = NULL;
    int32_t tolerance = 0;
    int rc = 0;

    if (cm == NULL || lcl_config == NULL)
        return PUT(FN_INIT, QLNSAT_ERR_INVALIDARG, "credmgr or lcl_config NULL");
    /* Everything in cm is overwritten without being released, so a manager in use has to go
       through cm_finalize first. */
    memset(cm, 0, sizeof *cm);
    /* The method table and configurations are set before anything else, because the detail getters
       called below read lcl_config from cm. Both configurations are borrowed and must outlive the
       manager. */
    cm->method = &credmgr_method;
    cm->lcl_config = lcl_config;
    cm->gbl_config = gbl_config;

    rc = cm_get_store_details(cm, &details);
    /* The profile's directory is mandatory. On this and later failures the stores created so far
       stay in cm, and the caller releases them with cm_finalize. */
    if (rc != 0)
        goto out;
    cm_get_clock_skew_tolerance(cm, &tolerance);
    cm->certstore = certstore_new(NULL, details, CERTSTORE_KIND_PROFILE, tolerance);
    if (cm->certstore == NULL) {
        rc = PUT(FN_INIT, QLNSAT_ERR_NOMEM, "Unable to create certstore");
        goto out;
    }
    cm->keystore = keystore_new(NULL, details);
    if (cm->keystore == NULL) {
        rc = PUT(FN_INIT, QLNSAT_ERR_NOMEM, "Unable to create keystore");
        goto out;
    }
    /* The system trust store is optional only as far as its setting goes: no directory leaves it
       null, but a configured one that cannot be turned into a store fails the initialization. */
    if (cm_get_sys_store_details(cm, &sys) == 0) {
        cm->sys_truststore = certstore_new(NULL, sys, CERTSTORE_KIND_SYSTEM, tolerance);
        if (cm->sys_truststore == NULL) {
            rc = PUT(FN_INIT, QLNSAT_ERR_NOMEM, "Unable to create sys certstore");
            goto out;
        }
    } else {
        at_err_clear();
    }
    rc = cm_get_LHC_store_details(cm, &lhc);
    if (rc != 0)
        goto out;
    cm->lhc_store = certstore_new(NULL, lhc, CERTSTORE_KIND_LHC, tolerance);
    if (cm->lhc_store == NULL) {
        /* Root must have the local-host store, while any other user continues without it and
           initialization succeeds. "localhost" look-ups in such a manager then end with
           QLNSAT_ERR_STATE, because select_store returns null. */
        if (geteuid() == 0) {
            rc = PUT(FN_INIT, QLNSAT_ERR_NOMEM, "Unable to create LHC certstore");
            goto out;
        }
        at_err_clear();
        kqrlog_msg(3, "lhc directory doesn't exist");
    }
out:
    /* Reached on success as well: cm itself keeps no pointer to the details, and those not
       obtained are still null. */
    at_free(details);
    at_free(sys);
    at_free(lhc);
    return rc;
}
