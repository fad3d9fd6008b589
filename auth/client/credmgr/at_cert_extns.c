/* Writes and reads the certificate extensions that mark what a certificate is, and checks them
   against a fixed table of types. Registration fills an array of OpenSSL identifiers under a lock;
   the readers and writers then use that array without the lock, so registration has to finish
   first. On the writing side add_extensions runs the single-extension helpers in turn and stops at
   the first failure. On the reading side the named getters share one raw reader, and
   check_extensions joins its result with the CA flag to decide the type questions. Failures travel
   up as the same code, with callers pushing further error records on the way. */
#define AT_ERR_SOURCE "at_cert_extns"
/*
 * The library's private certificate extensions and the certificate-type table.
 *
 * Each extension's value octets are the plain text bytes, with no DER string inside them:
 * that is what brokers write and what stored credentials hold.
 */
#include "client/credmgr/at_cert.h"

#include <pthread.h>
#include <string.h>
#include <strings.h>

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "client/common/at_error.h"
#include "qlnsat_log.h"

/* Indexed by enum at_extn, so the rows must keep the enum's order, not that of the object
   identifiers: AT_EXTN_GROUPS is 2 and picks the third row, 1.2.3.4. The same index selects the
   slot in extn_nids. */
static const struct {
    const char *oid;
    const char *sn;
    const char *ln;
} extn_defs[AT_EXTN_COUNT] = {
    {"1.2.3.5", "QLNSext", "taliven extension"},
    {"1.2.3.6", "QLNSCredentialVersion", "taliven credential version"},
    {"1.2.3.4", "Groups", "User Groups"},
    {"1.2.3.7", "GSSName", "GSS-API exported name"},
    {"1.2.3.8", "UUID", "UUID String"},
    {"1.2.3.9", "AuthPlugin", "Authenticated Plugin name"},
};

/* Written once under reg_lock during initialisation, read-only afterwards. */
static int extn_nids[AT_EXTN_COUNT];
/* Makes the look-up and creation of an identifier one step, so two threads registering together
   cannot both find it absent and both try to create it. */
static pthread_mutex_t reg_lock = PTHREAD_MUTEX_INITIALIZER;

/* Searched by the type field, never indexed by it, so the row order is free (3 stands before 2
   here). The constraints text is both handed to OpenSSL when a certificate is made and compared
   with CA_TRUE_TEXT when one is checked. */
static const struct {
    int type;
    const char *constraints;
    const char *name;
} type_table[] = {
    {1, "critical, CA:true", "root"},
    {3, "critical, CA:true", "broker"},
    {2, "critical, CA:false", "localbroker"},
    {4, "critical, CA:false", "credential"},
    {5, "critical, CA:false", "webcredential"},
    {6, "critical, CA:false", "canproxy"},
    {7, "critical, CA:false", "canacceptproxy"},
    {8, "critical, CA:false", "canandacceptproxy"},
};

/* Must match the CA rows of type_table character for character, since check_extensions uses
   strcmp. A row spelt differently, even by one space, would be taken as a type that must not be a
   CA. */
#define CA_TRUE_TEXT "critical, CA:true"

/* OpenSSL keeps objects it was told about for the process's lifetime, and refuses to create
 * one twice: a library unloaded and loaded again must find them, not create them anew. */
static int existing_nid(const char *oid)
{
    /* The 1 accepts only the dotted numeric form, so the text is never looked up as a short or
       long name. The object is a temporary needed for the search and is freed here. */
    ASN1_OBJECT *obj = OBJ_txt2obj(oid, 1);
    int nid = NID_undef;

    if (obj != NULL) {
        nid = OBJ_obj2nid(obj);
        ASN1_OBJECT_free(obj);
    }
    return nid;
}

int register_OIDs(void)
{
    int rc = 0;
    int i;

    pthread_mutex_lock(&reg_lock);
    for (i = 0; i < AT_EXTN_COUNT && rc == 0; i++) {
        int nid = existing_nid(extn_defs[i].oid);
        if (nid == NID_undef)
            nid = OBJ_create(extn_defs[i].oid, extn_defs[i].sn, extn_defs[i].ln);
        if (nid == NID_undef) {
            kqrlog_msg(1, "(%P|%t) Unable to register the extension %s\n", extn_defs[i].oid);
            rc = AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_EXTREGISTER,
                            "Unable to register certificate extension");
            break;
        }
        /* Slots filled before a later failure keep their values. A repeated call finds those
           identifiers through existing_nid and stores the same numbers again. */
        extn_nids[i] = nid;
    }
    pthread_mutex_unlock(&reg_lock);
    return rc;
}

/* There is nothing to undo: a later register_OIDs picks the identifiers up again through
   existing_nid. */
int unregister_OIDs(void)
{
    return 0;
}

int at_extn_nid(enum at_extn which)
{
    /* The cast makes the lower bound work whether the compiler gives the enum a signed or an
       unsigned type. */
    if ((int)which < 0 || which >= AT_EXTN_COUNT)
        return NID_undef;
    return extn_nids[which];
}

static int is_at_nid(int nid)
{
    int i;

    /* Unfilled slots of extn_nids are zero, which is NID_undef. Without this test NID_undef would
       match them before registration and pass as one of the library's extensions. */
    if (nid == NID_undef)
        return 0;
    for (i = 0; i < AT_EXTN_COUNT; i++)
        if (extn_nids[i] == nid)
            return 1;
    return 0;
}

/* The output is finished before it is filled, so the caller must pass an initialised text, such as
   {NULL, 0}, and not raw stack memory. After the argument check, a failed look-up therefore does
   not leave the previous value behind. */
int get_at_extn_with_nid(X509 *cert, int nid, at_string_t *out)
{
    X509_EXTENSION *ext;
    ASN1_OCTET_STRING *data;
    int pos;

    if (cert == NULL || out == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_INVALIDARG, "cert or data NULL");
    at_strfini(out);
    if (!is_at_nid(nid))
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_INVALIDARG, "NID doesn't belong to AT");
    /* Starting at -1 searches from the first extension, so when a certificate carries the same one
       twice, the first is read. */
    pos = X509_get_ext_by_NID(cert, nid, -1);
    if (pos < 0)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_CERT,
                          "Unable to find the extension for the specified NID");
    /* The extension and its data still belong to the certificate; neither is freed here, and the
       text has to be taken while the certificate lives. */
    ext = X509_get_ext(cert, pos);
    if (ext == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_CERT,
                          "Unable to extract the extension after finding it");
    data = X509_EXTENSION_get_data(ext);
    if (data == NULL || ASN1_STRING_length(data) < 1 || ASN1_STRING_get0_data(data) == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_CERT,
                          "Unable to extract the data from extension");
    /* The value is a text up to its first NUL, if it has one. */
    if (at_strninit(out, (const char *)ASN1_STRING_get0_data(data), ASN1_STRING_length(data)) != 0)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM, "Unable to alloc extension text");
    kqrlog_msg(3, "(%P|%t) NID = %d. data->length = %d. data->value = %s", nid,
               ASN1_STRING_length(data), at_conststr(out) ? at_conststr(out) : "");
    return 0;
}

/* Appends without looking for an existing extension of the same identifier. A second call with the
   same nid leaves two, and get_at_extn_with_nid goes on returning the first. */
int add_at_extn_with_nid(X509 *cert, int nid, const char *text)
{
    ASN1_IA5STRING *value;
    X509_EXTENSION *ext;
    int rc = 0;

    if (cert == NULL || text == NULL || !is_at_nid(nid))
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_INVALIDARG, "cert or data NULL");
    value = ASN1_IA5STRING_new();
    if (value == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM, "Unable to alloc M_ASN2_IA5TRING");
    /* The length comes from strlen, so the terminating NUL is not stored: "broker" gives six
       octets. */
    if (!ASN1_STRING_set(value, text, (int)strlen(text))) {
        ASN1_IA5STRING_free(value);
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_CERT, "Unable to set ASN1 string");
    }
    /* The string's bytes become the extension's octets as they are. */
    ext = X509_EXTENSION_create_by_NID(NULL, nid, 0, value);
    /* The extension holds its own copy of the bytes, so the string can go before the result is
       tested, which covers both outcomes. */
    ASN1_IA5STRING_free(value);
    if (ext == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_CERT, "Unable to create ext from nid");
    if (!X509_add_ext(cert, ext, -1))
        rc = AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_CERT, "Unable to add ext from nid");
    /* X509_add_ext puts a duplicate into the certificate, so this one is freed whether or not the
       call succeeded. */
    X509_EXTENSION_free(ext);
    return rc;
}

static int get_named(X509 *cert, enum at_extn which, at_string_t *out, const char *what)
{
    int rc = get_at_extn_with_nid(cert, at_extn_nid(which), out);

    /* Adds a record naming the getter above the reader's own; the code returned to the caller
       stays the reader's. */
    if (rc != 0)
        AT_ERR_PUT(AT_LIB_CREDMGR, 0, rc, what);
    return rc;
}

int get_cert_type(X509 *cert, at_string_t *out)
{
    return get_named(cert, AT_EXTN_TYPE, out, "get_cert_type failed");
}

int get_groups(X509 *cert, at_string_t *out)
{
    return get_named(cert, AT_EXTN_GROUPS, out, "get_groups failed");
}

int get_gss_name(X509 *cert, at_string_t *out)
{
    return get_named(cert, AT_EXTN_GSSNAME, out, "get_gss_name failed");
}

int get_uuid_name(X509 *cert, at_string_t *out)
{
    return get_named(cert, AT_EXTN_UUID, out, "get_uuid_name failed");
}

int get_auth_plugin_name(X509 *cert, at_string_t *out)
{
    return get_named(cert, AT_EXTN_AUTHPLUGIN, out, "get_auth_plugin_name failed");
}

/* A certificate without basicConstraints is an error here, not a CA flag of 0. The flag is written
   only on success, so callers must test the result first. */
int get_is_CA(X509 *cert, int *flag)
{
    BASIC_CONSTRAINTS *bc;
    X509_EXTENSION *ext;
    int pos;

    if (cert == NULL || flag == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_INVALIDARG, "cert or flag NULL");
    pos = X509_get_ext_by_NID(cert, NID_basic_constraints, -1);
    if (pos < 0)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_CERT,
                          "Unable to find the basic constraints extension");
    ext = X509_get_ext(cert, pos);
    if (ext == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_CERT,
                          "Unable to extract the extension after finding it");
    bc = X509V3_EXT_d2i(ext);
    if (bc == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_CERT,
                          "Unable decode basic constraints extension");
    *flag = bc->ca ? 1 : 0;
    BASIC_CONSTRAINTS_free(bc);
    return 0;
}

/* Returns the row index, or -1 for an unknown type; callers must test for the negative value
   before indexing type_table. */
static int type_row(int type)
{
    int i;

    for (i = 0; i < (int)(sizeof type_table / sizeof type_table[0]); i++)
        if (type_table[i].type == type)
            return i;
    return -1;
}

const char *at_cert_type_name(int type)
{
    int row = type_row(type);
    return row < 0 ? NULL : type_table[row].name;
}

const char *at_cert_type_constraints(int type)
{
    int row = type_row(type);
    return row < 0 ? NULL : type_table[row].constraints;
}

static int unknown_type(int type)
{
    (void)type;
    kqrlog_msg(1, "(%P|%t) Unrecognized cert type %s(%d)\n", AT_ERR_SOURCE, __LINE__);
    return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOTFOUND, "Unrecognized cert type");
}

/* Tests the CA flag before the type name. For type 3 the row asks for CA:true and "broker": a
   certificate with CA:false fails with QLNSAT_ERR_CERT before its type extension is read, while
   one with CA:true and "BROKER" passes. */
int check_extensions(X509 *cert, int type)
{
    at_string_t name = {NULL, 0};
    int row = type_row(type);
    int want_ca, is_ca = 0;
    int rc;

    if (row < 0)
        return unknown_type(type);
    want_ca = strcmp(type_table[row].constraints, CA_TRUE_TEXT) == 0;
    rc = get_is_CA(cert, &is_ca);
    if (rc != 0)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, rc, "get_is_CA failed");
    if (is_ca != want_ca)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_CERT,
                          "constraints extensions don't match the certificate type");
    rc = get_cert_type(cert, &name);
    if (rc != 0)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, rc, "get_cert_type failed");
    /* The length test comes first, so a text that is empty or of another length is refused without
       reaching strcasecmp. */
    if (at_strlen(&name) != (int)strlen(type_table[row].name) ||
        strcasecmp(at_conststr(&name), type_table[row].name) != 0)
        rc = AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_CERT,
                        "qx extension doesn't match the certificate type");
    at_strfini(&name);
    return rc;
}

int is_auth_broker(X509 *cert)
{
    return check_extensions(cert, QLNSAT_CERT_BROKER) == 0;
}

int is_web_credential(X509 *cert)
{
    return check_extensions(cert, QLNSAT_CERT_WEBCREDENTIAL) == 0;
}

/* Tries the second type only after QLNSAT_ERR_CERT, the code for a mismatch or an absent
   extension; other errors, such as a null certificate, answer 0 at once. For is_can_proxy on a
   type 8 certificate, the CA flag agrees with type 6 but "canandacceptproxy" is not "canproxy", so
   the second check runs and succeeds. */
static int either_type(X509 *cert, int first, int second)
{
    int rc = check_extensions(cert, first);

    if (rc != QLNSAT_ERR_CERT)
        return rc == 0;
    return check_extensions(cert, second) == 0;
}

int is_can_proxy(X509 *cert)
{
    return either_type(cert, QLNSAT_CERT_CANPROXY, QLNSAT_CERT_CANANDACCEPTPROXY);
}

int is_can_accept_proxy(X509 *cert)
{
    return either_type(cert, QLNSAT_CERT_CANACCEPTPROXY, QLNSAT_CERT_CANANDACCEPTPROXY);
}

int is_root(X509 *cert)
{
    if (cert == NULL)
        return 0;
    return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
}

/* Looks at the CA flag and the two names but not at the type extension, so a "root" and a "broker"
   certificate can both qualify. One whose basicConstraints cannot be read gives 0. */
int is_rb_auth_broker(X509 *cert)
{
    int ca = 0;

    if (get_is_CA(cert, &ca) != 0)
        return 0;
    return ca && is_root(cert);
}

static int add_basic_constraints(X509 *cert, int type)
{
    const char *value = at_cert_type_constraints(type);
    X509_EXTENSION *ext;
    int rc = 0;

    if (value == NULL)
        return unknown_type(type);
    /* No configuration or context is needed because the value is complete in itself; OpenSSL takes
       the leading "critical" as the extension's critical flag. */
    ext = X509V3_EXT_nconf_nid(NULL, NULL, NID_basic_constraints, value);
    if (ext == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_CERT, "Unable to create basic constraints");
    if (!X509_add_ext(cert, ext, -1))
        rc = AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_CERT,
                        "Unable to add basic constraints to cert");
    X509_EXTENSION_free(ext);
    return rc;
}

/* A key identifier OpenSSL cannot work out (an issuer without one, say) is left out. */
static int add_key_id(X509V3_CTX *ctx, X509 *cert, const char *name, const char *value)
{
    X509_EXTENSION *ext = X509V3_EXT_nconf(NULL, ctx, name, value);
    int rc = 0;

    if (ext == NULL) {
        kqrlog_msg(3, "(%P|%t) %s not added to the certificate\n", name);
        return 0;
    }
    if (!X509_add_ext(cert, ext, -1))
        rc = AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_CERT, "Unable to add extension to cert");
    X509_EXTENSION_free(ext);
    return rc;
}

/* Guards the optional texts of add_extensions, which may come as a null pointer, a null string or
   a zero length. The length serves only for this test; the writer measures the string again with
   strlen. */
static int non_empty(const at_string_t *s)
{
    return s != NULL && s->str != NULL && s->len > 0;
}

/* The certificate is changed in place. When a step fails the later ones are skipped, but
   extensions already added stay on it. */
int add_extensions(X509 *cert, int type, int version, const at_string_t *groups,
                   const at_string_t *gss_name, const at_string_t *uuid, X509 *signer)
{
    char version_text[16];
    int rc;

    rc = add_basic_constraints(cert, type);
    if (rc == 0)
        rc = add_at_extn_with_nid(cert, at_extn_nid(AT_EXTN_TYPE), at_cert_type_name(type));
    if (rc == 0) {
        /* The version is written in hexadecimal: 23 becomes "00000017". A 32-bit value takes at
           most eight digits, so 16 bytes hold it with its NUL. */
        snprintf(version_text, sizeof version_text, "%08X", (unsigned)version);
        rc = add_at_extn_with_nid(cert, at_extn_nid(AT_EXTN_VERSION), version_text);
    }
    if (rc == 0 && non_empty(groups))
        rc = add_at_extn_with_nid(cert, at_extn_nid(AT_EXTN_GROUPS), groups->str);
    if (rc == 0 && non_empty(gss_name))
        rc = add_at_extn_with_nid(cert, at_extn_nid(AT_EXTN_GSSNAME), gss_name->str);
    if (rc == 0 && non_empty(uuid)) {
        kqrlog_msg(1, "(%P|%t) %s(%d) The uuidstr: %s\n", AT_ERR_SOURCE, __LINE__, uuid->str);
        rc = add_at_extn_with_nid(cert, at_extn_nid(AT_EXTN_UUID), uuid->str);
    }
    if (rc == 0 && signer != NULL) {
        X509V3_CTX ctx;
        /* The signer is the issuer and cert the subject. The subject identifier is a hash of
           cert's public key, so that key must be set before this point; the authority identifier
           is taken from the signer. */
        X509V3_set_ctx(&ctx, signer, cert, NULL, NULL, 0);
        /* The subject identifier goes first: when signer and cert are the same object, the
           authority step can then find the identifier just added. */
        rc = add_key_id(&ctx, cert, "subjectKeyIdentifier", "hash");
        if (rc == 0)
            rc = add_key_id(&ctx, cert, "authorityKeyIdentifier", "keyid");
    }
    if (rc != 0)
        AT_ERR_PUT(AT_LIB_CREDMGR, 0, rc, "add_extensions failed");
    return rc;
}
