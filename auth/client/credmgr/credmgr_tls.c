/*
 * The credential manager as the TLS layer's credential source: trusted and system trust
 * directories, the clock-skew tolerance, the own private key by kind and the owner check of a
 * local-host peer's credential file.
 */
#include "client/credmgr/credmgr.h"
#include "client/sslcomm/sslcomm_handle.h"

#include "client/common/at_error.h"
#include "qlnsat_errors.h"

/* Gives each adapter below its manager back from the untyped pointer the TLS layer passes. A null
   pointer comes through unchanged, so the callers test the result before using it. */
static qlnsat_credmgr_t *cm_of(void *self)
{
    return (qlnsat_credmgr_t *)self;
}

static int src_trusted_dir(void *self, at_string_t *out)
{
    qlnsat_credmgr_t *cm = cm_of(self);
    return cm != NULL && cm->method != NULL ? cm->method->get_trusted_store_directory(cm, out)
                                            : QLNSAT_ERR_INVALIDARG;
}

/* Folds two results into one number: 0 or 1 is the answer, anything else is an error code of the
   manager. A caller must therefore compare with 1 and not just test for non-zero. */
static int src_use_sys_dir(void *self)
{
    qlnsat_credmgr_t *cm = cm_of(self);
    int32_t flag = 0;
    int rc;

    if (cm == NULL || cm->method == NULL)
        return QLNSAT_ERR_INVALIDARG;
    rc = cm->method->get_use_system_default_trust_dir(cm, &flag);
    if (rc != 0)
        return rc;
    /* Brings any non-zero flag to 1, so that a flag of 5, say, cannot be mistaken for an error
       code. */
    return flag != 0 ? 1 : 0;
}

static int src_sys_dir(void *self, at_string_t *out)
{
    qlnsat_credmgr_t *cm = cm_of(self);
    return cm != NULL && cm->method != NULL
               ? cm->method->get_system_default_directory_list_string(cm, out)
               : QLNSAT_ERR_INVALIDARG;
}

/* Has no way to report an error: the method's return code is dropped, and a missing manager gives
   a tolerance of 0 seconds. */
static int src_skew(void *self)
{
    qlnsat_credmgr_t *cm = cm_of(self);
    int32_t seconds = 0;

    if (cm != NULL && cm->method != NULL)
        cm->method->get_clock_skew_tolerance(cm, &seconds);
    return seconds;
}

/* Picks one of the keystore's three key getters by kind. An unknown kind is refused, not mapped to
   the user key. */
static int src_privkey(void *self, int kind, EVP_PKEY **out)
{
    qlnsat_credmgr_t *cm = cm_of(self);
    qlnsat_keystore_t *ks;

    if (cm == NULL || cm->method == NULL || out == NULL)
        return QLNSAT_ERR_INVALIDARG;
    ks = cm->method->get_keystore(cm);
    if (ks == NULL)
        return QLNSAT_ERR_INVALIDARG;
    switch (kind) {
    case AT_TLS_KEY_USER:
        return ks->method->get_privkey(ks, out);
    case AT_TLS_KEY_ROOT_BROKER:
        return ks->method->get_RB_privkey(ks, out);
    case AT_TLS_KEY_AUTH_BROKER:
        return ks->method->get_AB_privkey(ks, out);
    default:
        return QLNSAT_ERR_INVALIDARG;
    }
}

/* The local-host credential of (owner, domain) is the subject /CN=owner/OU=domain/O=localhost. */
static int src_lhc(void *self, const char *owner, const char *domain, at_string_t *path)
{
    qlnsat_credmgr_t *cm = cm_of(self);
    qlnsat_userinfo_t user = {{(char *)"localhost", (char *)domain}, (char *)owner, NULL};
    X509_NAME *name = NULL;
    at_string_t o = {NULL, 0}, d = {NULL, 0};
    int rc;

    if (cm == NULL || owner == NULL || domain == NULL)
        return QLNSAT_ERR_INVALIDARG;
    rc = create_X509_name(&user, &name);
    if (rc != 0)
        return rc;
    at_strinit(&o, owner);
    at_strinit(&d, domain);
    /* The subject name and both counted strings are needed only for this call and are freed on the
       single path after it, whatever it returns. */
    rc = credmgr_check_lhc_owner_name(cm, name, &o, &d, path);
    at_strfini(&o);
    at_strfini(&d);
    X509_NAME_free(name);
    return rc;
}

/* The entries are matched by position, so their order must follow the fields of
   at_tls_credsrc_ops_t. */
static const at_tls_credsrc_ops_t credsrc_ops = {
    src_trusted_dir, src_use_sys_dir, src_sys_dir, src_skew, src_privkey, src_lhc,
};

const at_tls_credsrc_ops_t *credmgr_tls_credsrc_ops(void)
{
    return &credsrc_ops;
}
