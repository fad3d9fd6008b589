/* Sets up and clears the common part of a certificate store and supplies the helpers for naming,
   reading, comparing and locating credential files. A file is first copied into memory under a
   size limit, then split into PEM items; from there one path decodes full certificates into a
   chain, and the other picks out just a subject name. Chains keep file order, and the comparisons
   that rank or match credentials take the certificate at index 0 as the leaf. The certstore_read
   functions return bare codes, while the load functions on top of them also record an error text. */
#define AT_ERR_SOURCE "cert_store"
/* Has to stand before the first system header, because glibc decides there which declarations to
   expose. */
#define _GNU_SOURCE 1 /* secure_getenv */
/*
 * The generic certificate store (its constructor and slot 0) and the store utilities that the
 * file store, the credential manager and the administration exports share.
 */
#include "client/credmgr/cert_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/osd/at_os.h"
#include "client/utils/at_utils.h"
#include "qlnsat_log.h"

#define PUT(code, text) AT_ERR_PUT(AT_LIB_CREDMGR, 0, (code), (text))
/* Larger files are not read as credential files. */
#define MAX_CHAIN_FILE (4 * 1024 * 1024)

/* Records the error under the source name "credmgrutils" instead of the one defined for this unit.
   Its value is returned directly as the caller's result code. */
#define UTIL_PUT(code, text) \
    at_err_put(AT_LIB_CREDMGR, 0, (code), "credmgrutils", __LINE__, (text))

static const qlnsat_certstore_method_t certstore_method = {
    .finalize = qlnsat_certstore_t_finalize,
};

const qlnsat_certstore_method_t *get_qlnsat_certstore_t_method(void)
{
    return &certstore_method;
}

int is_file_store_details(const qlnsat_store_details_t *details)
{
    return details != NULL && details->store_type == QLNSAT_STORE_FILE &&
           details->utf8_dir_name != NULL && details->utf8_dir_name[0] != '\0' &&
           details->obfuscated == 0;
}

/* Makes a deep copy in which the directory string is chained to the struct, so one at_free of the
   copy releases both. That is why qlnsat_certstore_t_finalize frees nothing but details. *out
   stays NULL when an allocation fails. */
int dup_store_details(const qlnsat_store_details_t *details, qlnsat_store_details_t **out)
{
    qlnsat_store_details_t *copy;

    if (details == NULL || details->utf8_dir_name == NULL || out == NULL)
        return UTIL_PUT(QLNSAT_ERR_INVALIDARG,
                        "store_details NULL or it's fields incorrect or dup_store_details NULL");
    *out = NULL;
    copy = at_calloc(sizeof *copy, NULL);
    if (copy == NULL)
        return UTIL_PUT(QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_store_details_t");
    copy->store_type = details->store_type;
    copy->obfuscated = details->obfuscated;
    copy->utf8_dir_name = at_chain_alloc_string_val((void **)&copy, details->utf8_dir_name);
    if (copy->utf8_dir_name == NULL) {
        at_free(copy);
        return UTIL_PUT(QLNSAT_ERR_NOMEM,
                        "Unable to alloc store_details->u.file.details.utf8_dir_name");
    }
    *out = copy;
    return 0;
}

/* Takes its own copy of details, so the caller keeps ownership of what it passed. The old
   store->details pointer is overwritten without being freed, so the store must not own one on
   entry. The copy is made first: if it fails, the remaining fields are left as they were. */
int qlnsat_certstore_t_initialize(qlnsat_certstore_t *store, const qlnsat_store_details_t *details,
                                  int kind, int tolerance)
{
    int rc;

    if (store == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "certstore NULL");
    rc = dup_store_details(details, &store->details);
    if (rc != 0)
        return PUT(rc, "Unable to dup store_details");
    store->tolerance = tolerance;
    store->method = get_qlnsat_certstore_t_method();
    store->kind = kind;
    store->cb_data = NULL;
    store->cb = NULL;
    return 0;
}

/* Releases what the store owns and resets its fields, but not the struct itself, which stays with
   the caller. The method pointer is cleared too, so the store must be initialized again before its
   methods are used. */
int qlnsat_certstore_t_finalize(qlnsat_certstore_t *store)
{
    if (store == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "certstore NULL");
    at_free(store->details);
    store->details = NULL;
    store->tolerance = 0;
    store->method = NULL;
    store->kind = 0;
    store->cb_data = NULL;
    store->cb = NULL;
    return 0;
}

qlnsat_certstore_t *certstore_new(void *reserved, const qlnsat_store_details_t *details, int kind,
                                  int tolerance)
{
    if (!is_file_store_details(details)) {
        PUT(QLNSAT_ERR_INVALIDARG, "store_details NULL or it's fields incorrect");
        return NULL;
    }
    return file_certstore_new(reserved, details, kind, tolerance);
}

/* File names */

int make_file_filter(const qlnsat_userinfo_t *user, const qlnsat_brokerinfo_t *broker, X509 *cert,
                     at_string_t *out)
{
    /* Stays NULL when the name is borrowed from cert. X509_NAME_free accepts NULL, so the single
       free further down covers both cases and leaves the certificate's own name alone. */
    X509_NAME *made = NULL;
    X509_NAME *name;
    char port[16];
    int rc;

    if (out == NULL)
        return UTIL_PUT(QLNSAT_ERR_INVALIDARG, "file_cert_filter NULL");
    if (user == NULL && cert == NULL)
        return UTIL_PUT(QLNSAT_ERR_INVALIDARG, "userinfo and x509 NULL");
    /* The old content of out is dropped here, so out must be an initialized string. When both user
       and cert are given, user decides the name and cert is ignored. */
    at_strfini(out);
    if (user != NULL) {
        rc = create_X509_name(user, &made);
        if (rc != 0)
            return UTIL_PUT(rc, "create_X509_name failed");
        name = made;
    } else {
        name = X509_get_subject_name(cert);
        if (name == NULL)
            return UTIL_PUT(QLNSAT_ERR_STATE, "subject name null in cert");
    }
    rc = utils_make_file_filter(name, out);
    X509_NAME_free(made);
    if (rc != 0)
        return UTIL_PUT(rc, "utils_make_file_filter failed");
    /* With host "mq1" and port 1883 the suffix is "-mq1!1883". Without a broker or host the filter
       is the subject part alone. */
    if (broker != NULL && broker->host != NULL) {
        /* Index of the first host character: if len is 5, the '-' lands at 5 and the host starts
           at 6. The replacement loop therefore leaves the subject part untouched. */
        size_t start = (size_t)out->len + 1;
        rc = at_strcats(out, "-");
        if (rc == 0)
            rc = at_strcats(out, broker->host);
        /* Windows file names cannot hold ':' (IPv6 addresses). */
        if (rc == 0 && at_is_windows()) {
            size_t i;
            for (i = start; i < (size_t)out->len; i++)
                if (out->str[i] == ':')
                    out->str[i] = '#';
        }
        snprintf(port, sizeof port, "!%d", broker->port);
        if (rc == 0)
            rc = at_strcats(out, port);
        if (rc != 0) {
            at_strfini(out);
            return UTIL_PUT(QLNSAT_ERR_NOMEM, "Unable to alloc file filter");
        }
    }
    return 0;
}

/* The name is the filter plus ".0". The directory is not consulted, so the same user and broker
   give the same name each time. */
int find_available_fname(const qlnsat_userinfo_t *user, const qlnsat_brokerinfo_t *broker,
                         X509 *cert, at_string_t *out)
{
    int rc = make_file_filter(user, broker, cert, out);

    if (rc != 0)
        return rc;
    if (at_strcats(out, ".0") != 0) {
        at_strfini(out);
        return UTIL_PUT(QLNSAT_ERR_NOMEM, "Unable to alloc file name");
    }
    return 0;
}

/* Reading files */

/* The whole file in a memory stream: PEM reading goes line by line, which on a descriptor
 * stream costs one system call per byte. */
static int read_into_memory(const char *path, int nofollow, BIO **out)
{
    BIO *bio;
    int fd = -1;
    int rc;

    *out = NULL;
    /* With O_NOFOLLOW the open fails if the last path component is a symbolic link; links in
       earlier components are still followed. The code from at_os_open_r is passed up unchanged,
       which lets load_chain_from_disk tell a missing file from other failures. */
    rc = at_os_open_r(path, O_RDONLY | (nofollow ? O_NOFOLLOW : 0), &fd);
    if (rc != 0)
        return rc;
    bio = BIO_new(BIO_s_mem());
    if (bio == NULL) {
        close(fd);
        return QLNSAT_ERR_NOMEM;
    }
    for (;;) {
        char buf[8192];
        ssize_t n = read(fd, buf, sizeof buf);
        /* A signal arrived before any data was read; nothing is lost, so the read is simply
           repeated. */
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            BIO_free(bio);
            return QLNSAT_ERR_READ;
        }
        if (n == 0)
            break;
        /* The limit is tested before the block is stored, so memory use stays bounded whatever the
           file size. A file of exactly 4194304 bytes is accepted; one byte more ends in
           QLNSAT_ERR_CERT. */
        if (BIO_pending(bio) + n > MAX_CHAIN_FILE || BIO_write(bio, buf, (int)n) != (int)n) {
            /* No credential file is this large. */
            close(fd);
            BIO_free(bio);
            return QLNSAT_ERR_CERT;
        }
    }
    close(fd);
    *out = bio;
    return 0;
}

/* The next PEM item that holds a certificate: its DER bytes (OPENSSL_free) and whether it is the
 * trusted form with auxiliary data. 0 at the end of the stream. */
static int next_cert_item(BIO *bio, unsigned char **der, long *len, int *trusted)
{
    for (;;) {
        char *name = NULL, *header = NULL;
        int known;

        *der = NULL;
        /* A damaged PEM item makes this fail just as the end of the data does, so certificates
           after it are not reached. */
        if (!PEM_read_bio(bio, &name, &header, der, len))
            return 0;
        *trusted = strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
        known = *trusted || strcmp(name, PEM_STRING_X509) == 0 ||
                strcmp(name, PEM_STRING_X509_OLD) == 0;
        OPENSSL_free(name);
        OPENSSL_free(header);
        if (known)
            return 1;
        /* Some other item, such as a key. Its bytes are released here because the next round
           overwrites the pointer. */
        OPENSSL_free(*der);
    }
}

/* On success the caller owns a chain with at least one certificate; on failure *out is NULL. No
   error text is recorded, so callers can treat a failure as an ordinary result. */
int certstore_read_chain(const char *path, int nofollow, STACK_OF(X509) **out)
{
    STACK_OF(X509) *chain;
    BIO *bio = NULL;
    unsigned char *data;
    long len = 0;
    int trusted;
    int rc;

    *out = NULL;
    rc = read_into_memory(path, nofollow, &bio);
    if (rc != 0)
        return rc;
    chain = sk_X509_new_null();
    if (chain == NULL) {
        BIO_free(bio);
        return QLNSAT_ERR_NOMEM;
    }
    /* Certificates in file order; any other PEM item is skipped. */
    while (next_cert_item(bio, &data, &len, &trusted)) {
        /* The d2i functions advance the pointer they are given. Working on a copy keeps data at
           the start of the buffer, as OPENSSL_free needs. */
        const unsigned char *q = data;
        X509 *cert = trusted ? d2i_X509_AUX(NULL, &q, len) : d2i_X509(NULL, &q, len);

        OPENSSL_free(data);
        /* A certificate that does not decode is passed over, so index 0 is the first one that
           does, not necessarily the first in the file. */
        if (cert == NULL)
            continue;
        kqrlog_msg(4, "Loading <%d> cert in the chain\n", sk_X509_num(chain));
        /* A failed push does not take ownership, so the certificate has to be freed apart from the
           chain. */
        if (!sk_X509_push(chain, cert)) {
            X509_free(cert);
            sk_X509_pop_free(chain, X509_free);
            BIO_free(bio);
            return QLNSAT_ERR_NOMEM;
        }
    }
    BIO_free(bio);
    /* The end of the PEM items leaves a "no start line" entry in OpenSSL's queue. */
    ERR_clear_error();
    /* Turning an empty result into an error lets load_from_disk and compare_cred_with_file use
       element 0 without a check. */
    if (sk_X509_num(chain) == 0) {
        sk_X509_free(chain);
        return QLNSAT_ERR_CERT;
    }
    *out = chain;
    return 0;
}

/* Steps over one DER element of the universal or context class and tag given at *p (tag -1:
 * any), within end; 0 when there is none such. */
static int skip_element(const unsigned char **p, const unsigned char *end, int xclass, int tag)
{
    /* Parsing runs on a copy, so *p moves only on success. For the bytes 02 01 05 the header takes
       two bytes and len is 1, so *p advances by three. */
    const unsigned char *q = *p;
    long len = 0;
    int t = 0, c = 0;
    int ret = ASN1_get_object(&q, &len, &t, &c, end - *p);

    /* 0x80: a bad header or a length past the end; 0x21: indefinite length, never DER. */
    if ((ret & 0x80) != 0 || ret == 0x21 || c != xclass || (tag >= 0 && t != tag))
        return 0;
    *p = q + len;
    return 1;
}

/* Steps into the SEQUENCE at *p; *end becomes its end. */
static int enter_sequence(const unsigned char **p, const unsigned char **end)
{
    long len = 0;
    int t = 0, c = 0;
    /* Moves *p to the first content byte. The result must equal V_ASN1_CONSTRUCTED exactly, which
       also rejects the indefinite form. Narrowing *end afterwards keeps later steps inside this
       SEQUENCE. */
    int ret = ASN1_get_object(p, &len, &t, &c, *end - *p);

    if ((ret & 0x80) != 0 || ret != V_ASN1_CONSTRUCTED || c != V_ASN1_UNIVERSAL ||
        t != V_ASN1_SEQUENCE)
        return 0;
    *end = *p + len;
    return 1;
}

/* The subject of a certificate's DER, read from the fields before it: version, serial number,
 * signature algorithm, issuer and validity are stepped over, the key is never decoded. */
static X509_NAME *der_subject(const unsigned char *der, long len)
{
    const unsigned char *p = der, *end = der + len, *start;
    unsigned char first;

    /* The first step enters the certificate, the second its to-be-signed part, where the fields up
       to the subject lie in a fixed order. */
    if (!enter_sequence(&p, &end) || !enter_sequence(&p, &end))
        return NULL;
    /* The version is optional: a version 1 certificate omits it and starts with the serial
       number's INTEGER. When present, its first byte is 0x80 | 0x20 | 0 = 0xA0. */
    if (p < end) {
        first = *p;
        /* [0] EXPLICIT version */
        if (first == (V_ASN1_CONTEXT_SPECIFIC | V_ASN1_CONSTRUCTED | 0) &&
            !skip_element(&p, end, V_ASN1_CONTEXT_SPECIFIC, 0))
            return NULL;
    }
    if (!skip_element(&p, end, V_ASN1_UNIVERSAL, V_ASN1_INTEGER) ||
        !skip_element(&p, end, V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE) ||
        !skip_element(&p, end, V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE) ||
        !skip_element(&p, end, V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE))
        return NULL;
    /* Remembers where the subject's header begins. The skip that follows finds its end, so
       d2i_X509_NAME gets exactly the bytes of that one element. */
    start = p;
    if (!skip_element(&p, end, V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE))
        return NULL;
    return d2i_X509_NAME(NULL, &start, p - start);
}

/* Yields the first subject that can be extracted, owned by the caller. Since the rest of the
   certificate is not decoded, it may come from one that certstore_read_chain would pass over. */
int certstore_read_leaf_subject(const char *path, int nofollow, X509_NAME **out)
{
    BIO *bio = NULL;
    unsigned char *data;
    long len = 0;
    int trusted;
    int rc;

    *out = NULL;
    rc = read_into_memory(path, nofollow, &bio);
    if (rc != 0)
        return rc;
    while (*out == NULL && next_cert_item(bio, &data, &len, &trusted)) {
        /* The trusted form appends its auxiliary data after the certificate, which the walk
         * never reaches. */
        *out = der_subject(data, len);
        OPENSSL_free(data);
    }
    BIO_free(bio);
    /* Empties the thread's whole OpenSSL error queue, including entries left from before this
       call. */
    ERR_clear_error();
    return *out != NULL ? 0 : QLNSAT_ERR_CERT;
}

/* Wraps certstore_read_chain, following symbolic links, and records a text for each kind of
   failure. *out is cleared before the path is checked, so it is NULL after every failure. */
int load_chain_from_disk(const char *path, STACK_OF(X509) **out)
{
    int rc;

    if (out != NULL)
        *out = NULL;
    if (path == NULL || out == NULL)
        return UTIL_PUT(QLNSAT_ERR_INVALIDARG, "file name or cert_chain NULL");
    rc = certstore_read_chain(path, 0, out);
    if (rc == QLNSAT_ERR_CERT)
        return UTIL_PUT(rc, "PEM read failed");
    if (rc == QLNSAT_ERR_NOMEM)
        return UTIL_PUT(rc, "Unable to insert cert into cert_chain");
    if (rc != 0)
        return UTIL_PUT(rc, rc == QLNSAT_ERR_NOTFOUND ? "No such file or directory"
                                                      : "Unable to open file");
    return 0;
}

int load_from_disk(const char *path, X509 **out)
{
    STACK_OF(X509) *chain = NULL;
    int rc;

    if (out != NULL)
        *out = NULL;
    if (path == NULL || out == NULL)
        return UTIL_PUT(QLNSAT_ERR_INVALIDARG, "filename or cert NULL");
    /* The shift below takes the first certificate out of the chain, so freeing the chain releases
       just the others and the caller owns *out. */
    rc = load_chain_from_disk(path, &chain);
    if (rc != 0)
        return rc;
    *out = sk_X509_shift(chain);
    sk_X509_pop_free(chain, X509_free);
    return 0;
}

/* Comparisons */

int is_valid_cert(X509 *cert, int tolerance)
{
    return cert != NULL && !has_expired(cert, tolerance);
}

/* Sort order with the latest expiry first and missing certificates last. If a expires in 2030 and
   b in 2026, ASN1_TIME_compare gives 1 and the result is -1. Times that cannot be compared (-2)
   count as equal. */
int cert_compare(X509 *a, X509 *b)
{
    const ASN1_TIME *ta = a != NULL ? X509_get0_notAfter(a) : NULL;
    const ASN1_TIME *tb = b != NULL ? X509_get0_notAfter(b) : NULL;
    int cmp;

    if (ta == NULL && tb == NULL)
        return 0;
    if (ta == NULL)
        return 1;
    if (tb == NULL)
        return -1;
    /* As times, not texts: a GeneralizedTime (2050 on) has a four-digit year. */
    cmp = ASN1_TIME_compare(ta, tb);
    if (cmp == -2)
        return 0;
    return cmp < 0 ? 1 : cmp > 0 ? -1 : 0;
}

/* Ranks two chains by their leaf alone; a NULL or empty chain sorts last. */
int certchain_compare(const STACK_OF(X509) *a, const STACK_OF(X509) *b)
{
    X509 *la = a != NULL && sk_X509_num(a) > 0 ? sk_X509_value(a, 0) : NULL;
    X509 *lb = b != NULL && sk_X509_num(b) > 0 ? sk_X509_value(b, 0) : NULL;
    return cert_compare(la, lb);
}

/* Returns 0 when the file's leaf is this very certificate. It returns 1 when the leaf is another
   unexpired one with the same subject and issuer that expires no earlier than cert. Everything
   else gives -1, including bad arguments and an unreadable file. With cert ending in 2027, a leaf
   ending in 2028 gives 1 and one ending in 2026 gives -1. */
int compare_cred_with_file(X509 *cert, const char *dir, const char *name)
{
    STACK_OF(X509) *chain = NULL;
    size_t n;
    char *path;
    X509 *leaf;
    int result;

    if (cert == NULL || dir == NULL || name == NULL)
        return -1;
    /* The extra two bytes hold the '/' and the terminating NUL. */
    n = strlen(dir) + strlen(name) + 2;
    path = malloc(n);
    if (path == NULL)
        return -1;
    snprintf(path, n, "%s/%s", dir, name);
    if (certstore_read_chain(path, 0, &chain) != 0) {
        free(path);
        return -1;
    }
    free(path);
    leaf = sk_X509_value(chain, 0);
    /* Tested before expiry, so an identical certificate gives 0 even when it has expired. */
    if (X509_cmp(leaf, cert) == 0)
        result = 0;
    else if (has_expired(leaf, 0) ||
             X509_NAME_cmp(X509_get_subject_name(leaf), X509_get_subject_name(cert)) != 0 ||
             X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_issuer_name(cert)) != 0 ||
             cert_compare(leaf, cert) == 1)
        result = -1;
    else
        result = 1;
    sk_X509_pop_free(chain, X509_free);
    return result;
}

/* Returns the chain length when both hold the same certificates in the same order, 0 when both are
   empty or NULL, and -1 when they differ. Callers must test for a positive value to detect equal
   chains. */
int compare_credentials(const STACK_OF(X509) *a, const STACK_OF(X509) *b)
{
    int na = a != NULL ? sk_X509_num(a) : 0;
    int nb = b != NULL ? sk_X509_num(b) : 0;
    int i;

    if (na <= 0 && nb <= 0)
        return 0;
    if (na != nb)
        return -1;
    for (i = 0; i < na; i++)
        if (X509_cmp(sk_X509_value(a, i), sk_X509_value(b, i)) != 0)
            return -1;
    return na;
}

/* Keeps the first of each set of equal chains and frees the others, so pointers to removed chains
   become invalid. Empty chains compare as 0 and are therefore all kept. */
int remove_duplicates(STACK_OF(STACK_OF_X509) *list)
{
    int i, j;

    if (list == NULL)
        return 0;
    for (i = 0; i < sk_STACK_OF_X509_num(list) - 1; i++) {
        STACK_OF(X509) *keep = sk_STACK_OF_X509_value(list, i);
        for (j = i + 1; j < sk_STACK_OF_X509_num(list);) {
            if (compare_credentials(keep, sk_STACK_OF_X509_value(list, j)) > 0) {
                /* Deleting moves the later entries down by one, so j must stay to examine the one
                   now in its place. For A, B, A, the third entry goes and the loop ends with A, B. */
                STACK_OF(X509) *dup = sk_STACK_OF_X509_delete(list, j);
                sk_X509_pop_free(dup, X509_free);
            } else {
                j++;
            }
        }
    }
    return 0;
}

/* Texts and directories */

int chain_alloc_charstar_val(void *root, const char *text, char **out)
{
    char *copy;
    size_t n;

    if (root == NULL || text == NULL || out == NULL)
        return UTIL_PUT(QLNSAT_ERR_INVALIDARG, "rootPtr or to_alloc or str NULL");
    *out = NULL;
    n = strlen(text);
    /* Empty text counts as success but leaves *out NULL, so callers must be ready for NULL even
       when 0 is returned. */
    if (n == 0)
        return 0;
    /* The copy belongs to root's allocation chain and is released along with it, not separately. */
    copy = at_chain_alloc(root, (int)n + 1);
    if (copy == NULL)
        return UTIL_PUT(QLNSAT_ERR_NOMEM, "Unable to alloc char* string");
    memcpy(copy, text, n + 1);
    *out = copy;
    return 0;
}

const char *get_dir_separator(void)
{
    return at_is_windows() ? "\\" : "/";
}

/* A non-empty KQR_LHC_DIR gives that value, a separator and CERTSTORE_LHC_DIR_NAME; otherwise the
   built-in default is used. secure_getenv returns NULL in a privileged process, which leads to the
   default. The directory is neither checked nor created here. */
int get_common_folder_path(at_string_t *out)
{
    /* In a set-user-id or set-group-id process the caller's environment must not choose where
     * the process writes its credential. */
    const char *env = secure_getenv("KQR_LHC_DIR");
    int rc;

    if (out == NULL)
        return UTIL_PUT(QLNSAT_ERR_INVALIDARG, "certstore_dir NULL");
    /* Frees the previous content, so out must already be an initialized string. */
    at_strfini(out);
    if (env != NULL && *env != '\0') {
        rc = at_strinit(out, env);
        if (rc == 0)
            rc = at_strcats(out, get_dir_separator());
        if (rc == 0)
            rc = at_strcats(out, CERTSTORE_LHC_DIR_NAME);
        if (rc != 0) {
            at_strfini(out);
            return UTIL_PUT(QLNSAT_ERR_NOMEM, "Unable to alloc LHC dir");
        }
        kqrlog_msg(1, "Using env passed LHC dir %s\n", out->str);
        return 0;
    }
    if (at_strinit(out, CERTSTORE_DEFAULT_LHC_DIR) != 0)
        return UTIL_PUT(QLNSAT_ERR_NOMEM, "Unable to alloc LHC dir");
    kqrlog_msg(1, "Using default LHC (/var/QLNSat_lhc) dir\n");
    return 0;
}
