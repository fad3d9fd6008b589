/* Builds and signs X.509 certificates for users, takes names, serials, expiry times and
   fingerprints out of existing ones, and converts between PEM text, OpenSSL objects and credential
   texts. make_cert ties the building steps together: subject, issuer, validity, key, extensions,
   then the signature. Subject names go both ways, since create_X509_name writes the CN, OU and O
   entries that get_prpl_details later picks out of the printed form. Texts become chains in
   to_STACK_OF_X509, which shares parsed certificates through a small table guarded by a mutex. The
   functions return 0 or an error code that is also put on the error stack, apart from the yes/no
   tests and some helpers. */
#define AT_ERR_SOURCE "at_cert"
/*
 * Certificate building, user subject names, certificate parts and the conversions between PEM
 * texts, certificates, chains and credential texts.
 *
 * New certificates are signed with SHA-256: the platform's TLS refuses SHA-1 signatures at its
 * default security level. Times are compared as ASN.1 times, so validity dates from 2050 on
 * (GeneralizedTime) order correctly.
 */
#include "client/credmgr/at_cert.h"

#include <ctype.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "qlnsat_log.h"

/* Used as an expression, so one statement both records the error and gives the code to return. */
#define PUT(code, text) AT_ERR_PUT(AT_LIB_CREDMGR, 0, (code), (text))

/* How far back a new certificate's validity starts, for peers whose clocks lag. */
#define BACKDATE_SECONDS 4500

/* OpenSSL's one-line form with commas between entries and no spaces, short field names, stored
 * order, RFC 2253 escaping with quoting, control characters escaped, UTF-8 output, other string
 * types as DER hexadecimal. */
#define SUBJECT_PRINT_FLAGS                                                                    \
    (XN_FLAG_SEP_COMMA_PLUS | ASN1_STRFLGS_ESC_2253 | ASN1_STRFLGS_ESC_CTRL |                  \
     ASN1_STRFLGS_ESC_QUOTE | ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_DUMP_UNKNOWN |          \
     ASN1_STRFLGS_DUMP_DER)

/* Fingerprints and expiry */

int calc_hash(X509 *cert)
{
    /* The digest is computed only to see that it can be and is then dropped; the lasting effect is
       what gets cached in the certificate. get_hash is the one that hands the bytes out. */
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;

    if (cert == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "cert NULL");
    /* Caching the extensions also caches the SHA-1 fingerprint inside the certificate. */
    X509_check_purpose(cert, -1, 0);
    if (!X509_digest(cert, EVP_sha1(), md, &n) || n != 20)
        return PUT(QLNSAT_ERR_CERT, "Unable to calculate certificate hash");
    return 0;
}

/* The caller's 20 bytes are written only on success. A null certificate is caught by calc_hash, so
   it needs no test here. */
int get_hash(X509 *cert, unsigned char hash[20])
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    int rc;

    if (hash == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "hash NULL");
    rc = calc_hash(cert);
    if (rc != 0)
        return rc;
    if (!X509_digest(cert, EVP_sha1(), md, &n) || n != 20)
        return PUT(QLNSAT_ERR_CERT, "Unable to calculate certificate hash");
    memcpy(hash, md, 20);
    return 0;
}

/* Compares first certificates only: the answer is 1 when some chain in the list starts with the
   same certificate as the given one. The rest of the chains is not looked at. Empty input and a
   certificate that cannot be hashed count as not found. */
int cert_is_in_chain(const STACK_OF(STACK_OF_X509) *list, const STACK_OF(X509) *chain)
{
    unsigned char want[20], have[20];
    int i;

    if (list == NULL || chain == NULL || sk_STACK_OF_X509_num(list) <= 0 ||
        sk_X509_num(chain) <= 0)
        return 0;
    if (get_hash(sk_X509_value(chain, 0), want) != 0)
        return 0;
    for (i = 0; i < sk_STACK_OF_X509_num(list); i++) {
        STACK_OF(X509) *other = sk_STACK_OF_X509_value(list, i);
        if (other == NULL || sk_X509_num(other) <= 0)
            continue;
        if (get_hash(sk_X509_value(other, 0), have) == 0 && memcmp(want, have, 20) == 0)
            return 1;
    }
    return 0;
}

/* Gives 1 for expired and also when it cannot tell, such as for a null certificate. The tolerance
   is in seconds and only matters once the end date has passed. */
int has_expired(X509 *cert, int tolerance)
{
    const ASN1_TIME *not_after;
    int cmp;

    if (cert == NULL)
        return 1;
    not_after = X509_get0_notAfter(cert);
    if (not_after == NULL)
        return 1;
    cmp = X509_cmp_current_time(not_after);
    /* An unreadable time is no proof of validity. */
    if (cmp == 0)
        return 1;
    /* Still in the future, so the tolerance is not needed. */
    if (cmp > 0)
        return 0;
    if (tolerance < 0)
        tolerance = 0;
    /* Asks whether the end lies before now minus the tolerance. With a tolerance of 300, a
       certificate that ended 200 seconds ago still passes and one that ended 400 seconds ago is
       expired. A result of -2 is OpenSSL's error value and counts as expired too. */
    cmp = ASN1_TIME_cmp_time_t(not_after, time(NULL) - tolerance);
    return cmp == -1 || cmp == -2;
}

/* Names */

int convert_to_cannonical_form(const char *from, const char *dtype, at_string_t *to)
{
    int i;

    if (from == NULL || dtype == NULL || to == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "from or dtype or to NULL");
    if (at_strassign(to, from) != 0)
        return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc canonical name");
    /* Only the domain type "nt" is folded to upper case, so that "alice" and "Alice" give the same
       subject; names of other types keep their case. */
    if (strcmp(dtype, "nt") == 0)
        for (i = 0; i < to->len; i++)
            to->str[i] = (char)toupper((unsigned char)to->str[i]);
    return 0;
}

int add_entry_to_X509_NAME(X509_NAME *name, const char *field, const char *value)
{
    if (name == NULL || field == NULL || value == NULL || *value == '\0')
        return PUT(QLNSAT_ERR_INVALIDARG, "name or id or value is invalid");
    /* The first -1 takes the value up to its NUL, the second appends the entry at the end, and the
       0 makes it a component of its own. The order of calls is thus the order in the name. OpenSSL
       applies its own length limits here, 64 characters for a commonName. */
    if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, (const unsigned char *)value, -1,
                                    -1, 0)) {
        kqrlog_msg(1, "(%P|%t) Unable to add %s - %s to X509Name in %s(%d)\n", field, value,
                   AT_ERR_SOURCE, __LINE__);
        return PUT(QLNSAT_ERR_CERT, "Failed to add entry into X509_Name");
    }
    return 0;
}

/* Builds CN from the user, OU from the domain and O from the domain type. User "alice" in domain
   "corp" of type "nt" gives CN=ALICE, OU=CORP, O=nt; the type itself is not folded. On success the
   caller owns the name. */
int create_X509_name(const qlnsat_userinfo_t *user, X509_NAME **out)
{
    at_string_t cn = {NULL, 0}, ou = {NULL, 0};
    const char *dtype;
    X509_NAME *name;
    int rc;

    if (out != NULL)
        *out = NULL;
    if (user == NULL || user->name == NULL || user->domain.domaintype == NULL || out == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "invalid userinfo or name NULL");
    dtype = user->domain.domaintype;
    name = X509_NAME_new();
    if (name == NULL)
        return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc mem for X509_Name");
    /* Each step runs only if the ones before it succeeded, so a single cleanup below serves both
       outcomes. */
    rc = convert_to_cannonical_form(user->name, dtype, &cn);
    if (rc == 0)
        rc = convert_to_cannonical_form(
            user->domain.domainname != NULL ? user->domain.domainname : AT_LOCALHOST_UNIT, dtype,
            &ou);
    if (rc == 0)
        rc = add_entry_to_X509_NAME(name, "commonName", at_conststr(&cn));
    if (rc == 0)
        rc = add_entry_to_X509_NAME(name, "organizationalUnitName", at_conststr(&ou));
    if (rc == 0)
        rc = add_entry_to_X509_NAME(name, "organizationName", dtype);
    at_strfini(&cn);
    at_strfini(&ou);
    if (rc != 0) {
        X509_NAME_free(name);
        return PUT(rc, "create_X509_name failed");
    }
    *out = name;
    return 0;
}

/* The bytes written to a memory stream, as a new counted string. */
static int bio_to_string(BIO *bio, at_string_t *out)
{
    char *data = NULL;
    long n = BIO_get_mem_data(bio, &data);

    /* The upper limit leaves room for a NUL after the text within an int. */
    if (n < 0 || n > 0x7ffffffe)
        return QLNSAT_ERR_CERT;
    if (at_strninit(out, n > 0 ? data : "", (int)n) != 0)
        return QLNSAT_ERR_NOMEM;
    return 0;
}

/* Prints a name with a slash before each entry, for example /CN=ALICE/OU=CORP/O=nt, the form that
   get_prpl_details reads. The output string is released first, so it must be initialised before
   the call. */
int get_str_X509_NAME(const X509_NAME *name, at_string_t *out)
{
    at_string_t printed = {NULL, 0};
    BIO *bio;
    int rc = 0;
    int i;

    if (name == NULL || out == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "name or str_name NULL");
    at_strfini(out);
    bio = BIO_new(BIO_s_mem());
    if (bio == NULL)
        return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc BIO");
    if (X509_NAME_print_ex(bio, name, 0, SUBJECT_PRINT_FLAGS) < 0)
        rc = QLNSAT_ERR_CERT;
    /* The bytes belong to the memory stream, so they are copied before the stream is freed. */
    if (rc == 0)
        rc = bio_to_string(bio, &printed);
    BIO_free(bio);
    if (rc == 0) {
        /* Turns CN=ALICE,OU=CORP,O=nt into CN=ALICE/OU=CORP/O=nt; the leading slash is put in
           front afterwards. */
        for (i = 0; i < printed.len; i++)
            if (printed.str[i] == ',')
                printed.str[i] = '/';
        rc = at_strinit(out, "/");
        if (rc == 0)
            rc = at_strcat(out, &printed);
        if (rc != 0)
            at_strfini(out);
    }
    at_strfini(&printed);
    if (rc != 0)
        return PUT(rc == QLNSAT_ERR_NOMEM ? rc : QLNSAT_ERR_CERT, "Unable to get the X509 name");
    return 0;
}

int get_subject_name(X509 *cert, at_string_t *out)
{
    X509_NAME *name;
    int rc;

    if (cert == NULL || out == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "cert NULL");
    /* Points into the certificate, so it must not be freed here. */
    name = X509_get_subject_name(cert);
    if (name == NULL)
        return PUT(QLNSAT_ERR_CERTFIELD, "cert NULL");
    rc = get_str_X509_NAME(name, out);
    /* Adds this function's own record to the error stack; the code returned is still the first
       one. */
    if (rc != 0)
        PUT(rc, "get_subject_name failed");
    return rc;
}

int get_issuer_name(X509 *cert, at_string_t *out)
{
    X509_NAME *name;
    int rc;

    if (cert == NULL || out == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "cert NULL");
    name = X509_get_issuer_name(cert);
    if (name == NULL)
        return PUT(QLNSAT_ERR_CERTFIELD, "missing issuer");
    rc = get_str_X509_NAME(name, out);
    if (rc != 0)
        PUT(rc, "get_issuer_name failed");
    return rc;
}

/* Searches up to a given end instead of a NUL, because the subject is a counted string. */
static const char *find_from(const char *s, const char *end, char c)
{
    for (; s < end; s++)
        if (*s == c)
            return s;
    return NULL;
}

static void release_all(at_string_t *a, at_string_t *b, at_string_t *c)
{
    at_strfini(a);
    at_strfini(b);
    at_strfini(c);
}

/* Splits a printed subject into O (dtype), OU (dname) and CN (prpl). Without AT_PRPL_LENIENT an
   unknown tag is an error, and so is an empty CN or O if the caller asked for it; an empty OU is
   accepted. With the flag, unknown tags are skipped and missing parts are allowed. On an error the
   outputs are released, so no partial result remains. */
int get_prpl_details(const at_string_t *subject, at_string_t *dtype, at_string_t *dname,
                     at_string_t *prpl, int flags)
{
    const char *text, *end, *tag;
    int rc = 0;

    if (subject == NULL || subject->str == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG,
                   "str_X509_name or domain_type or domain_name or prpl_name NULL");
    release_all(dtype, dname, prpl);
    text = subject->str;
    end = text + subject->len;
    tag = (text < end && *text == '/') ? text + 1 : text;
    while (tag < end) {
        const char *eq = find_from(tag, end, '=');
        const char *value, *value_end, *next_tag, *next_eq;
        at_string_t *target = NULL;
        size_t tag_len;

        /* Happens only when the text has no "=" at all, since the end of each value is chosen so
           that a further tag has its own. */
        if (eq == NULL)
            break;
        value = eq + 1;
        next_eq = find_from(value, end, '=');
        if (next_eq == NULL) {
            value_end = end;
            next_tag = end;
        } else {
            /* The value runs to the last slash before the next "=", so it may hold slashes;
             * without such a slash it is empty and the text up to that "=" is the next tag. */
            value_end = next_eq;
            /* For /CN=a/b/OU=CORP the search starts at the "=" after OU and walks back to the
               slash before it, so the CN is a/b and the next tag starts at OU. For CN=OU=x it
               finds no slash, so the CN is empty and OU is the next tag. */
            while (value_end > value && *value_end != '/')
                value_end--;
            next_tag = *value_end == '/' ? value_end + 1 : value;
        }
        tag_len = (size_t)(eq - tag);
        if (tag_len == 2 && strncmp(tag, "CN", 2) == 0)
            target = prpl;
        else if (tag_len == 2 && strncmp(tag, "OU", 2) == 0)
            target = dname;
        else if (tag_len == 1 && tag[0] == 'O')
            target = dtype;
        else if (!(flags & AT_PRPL_LENIENT)) {
            /* Tag and value are not NUL-terminated inside the subject, so copies are made for the
               log line. */
            at_string_t t = {NULL, 0}, v = {NULL, 0};
            at_strninit(&t, tag, (int)tag_len);
            at_strninit(&v, value, (int)(value_end - value));
            kqrlog_msg(1, "(%P|%t) Unknown tag value in subject name %s=%s\n",
                       at_conststr(&t) ? at_conststr(&t) : "",
                       at_conststr(&v) ? at_conststr(&v) : "");
            at_strfini(&t);
            at_strfini(&v);
            rc = PUT(QLNSAT_ERR_CERTFIELD, "unknown tag");
            break;
        }
        if (target != NULL) {
            /* If a tag is repeated, the last value replaces the earlier one. */
            at_strfini(target);
            if (at_strninit(target, value, (int)(value_end - value)) != 0) {
                rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc subject part");
                break;
            }
        }
        tag = next_tag;
    }
    if (rc == 0 && !(flags & AT_PRPL_LENIENT) &&
        ((prpl != NULL && at_strlen(prpl) == 0) || (dtype != NULL && at_strlen(dtype) == 0)))
        rc = PUT(QLNSAT_ERR_CERTFIELD, "missing user/domain info");
    if (rc != 0)
        release_all(dtype, dname, prpl);
    return rc;
}

/* Gives the serial as "0x" and two lower-case digits per octet. Serial 128 has the content octets
   00 80 and so reads 0x0080; the leading zero is part of the result, and texts to be compared must
   both be made this way. */
int get_serial_number(X509 *cert, at_string_t *out)
{
    static const char hex[] = "0123456789abcdef";
    const ASN1_INTEGER *serial;
    unsigned char *der = NULL;
    const unsigned char *content;
    long content_len = 0;
    int tag, xclass;
    char *text;
    int n, i;

    if (cert == NULL || out == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "cert NULL");
    at_strfini(out);
    serial = X509_get0_serialNumber(cert);
    /* The content octets of the DER INTEGER (two's complement, a leading zero octet kept). */
    n = serial != NULL ? i2d_ASN1_INTEGER(serial, &der) : 0;
    content = der;
    /* ASN1_get_object moves content past the tag and length and sets bit 0x80 on an error. The
       limit on the length keeps the size computed for the text well within an int. */
    if (n <= 0 || (ASN1_get_object(&content, &content_len, &tag, &xclass, n) & 0x80) ||
        content_len <= 0 || content_len > 0x10000) {
        OPENSSL_free(der);
        return PUT(QLNSAT_ERR_CERTFIELD, "Serial number extraction failed");
    }
    /* Two characters for "0x", two for each octet and one for the NUL. */
    text = at_alloc(2 * (int)content_len + 3);
    if (text == NULL) {
        OPENSSL_free(der);
        return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc char array");
    }
    text[0] = '0';
    text[1] = 'x';
    for (i = 0; i < content_len; i++) {
        text[2 + 2 * i] = hex[content[i] >> 4];
        text[3 + 2 * i] = hex[content[i] & 0xf];
    }
    text[2 + 2 * content_len] = '\0';
    OPENSSL_free(der);
    out->str = text;
    out->len = 2 + 2 * (int)content_len;
    return 0;
}

/* Gives the end date in OpenSSL's readable form, such as "Jan  1 00:00:00 2030 GMT". It is meant
   for display; has_expired works on the ASN.1 time itself. */
int get_expiry_time(X509 *cert, at_string_t *out)
{
    const ASN1_TIME *not_after;
    BIO *bio;
    int rc = 0;

    if (cert == NULL || out == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "cert or str_time NULL");
    at_strfini(out);
    not_after = X509_get0_notAfter(cert);
    if (not_after == NULL)
        return PUT(QLNSAT_ERR_CERTFIELD, "Invalid cert - Unable to get not after expiry time");
    bio = BIO_new(BIO_s_mem());
    if (bio == NULL)
        return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc char array");
    if (!ASN1_TIME_print(bio, not_after))
        rc = PUT(QLNSAT_ERR_CERT, "Unable to get the not after expiry time");
    else if (bio_to_string(bio, out) != 0)
        rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc char array");
    BIO_free(bio);
    return rc;
}

/* Conversions */

/* A read-only memory stream over the whole text. */
static BIO *text_bio(const char *text, int len)
{
    BIO *bio = BIO_new(BIO_s_mem());

    if (bio == NULL)
        return NULL;
    /* BIO_write copies the text into the stream, so the caller's text need not outlive it. An
       empty text gives an empty stream. */
    if (len > 0 && BIO_write(bio, text, len) != len) {
        BIO_free(bio);
        return NULL;
    }
    return bio;
}

int to_RSA(const at_string_t *pem, EVP_PKEY **out)
{
    EVP_PKEY *key;
    BIO *bio;

    if (out != NULL)
        *out = NULL;
    if (pem == NULL || pem->str == NULL || out == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "rsa_pub_key or pub_key NULL");
    bio = text_bio(pem->str, pem->len);
    if (bio == NULL)
        return PUT(QLNSAT_ERR_PUBKEY, "Failed to read the public key from a buffer");
    key = PEM_read_bio_PUBKEY(bio, NULL, NULL, NULL);
    BIO_free(bio);
    /* The PEM reader accepts public keys of other algorithms as well, so the type is checked
       afterwards. EVP_PKEY_free accepts the null of a failed read. */
    if (key == NULL || !EVP_PKEY_is_a(key, "RSA")) {
        EVP_PKEY_free(key);
        return PUT(QLNSAT_ERR_PUBKEY, "Failed to read the public key from a buffer");
    }
    *out = key;
    return 0;
}

int to_X509(const char *text, X509 **out)
{
    X509 *cert;
    BIO *bio;

    if (out != NULL)
        *out = NULL;
    if (text == NULL || out == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "cred or cert NULL");
    bio = text_bio(text, (int)strlen(text));
    if (bio == NULL)
        return PUT(QLNSAT_ERR_CERT, "Failed to copy certificate from memory buffer");
    /* Reads the first certificate in the text and ignores what follows. The result is parsed anew,
       not shared through the table below, and belongs to the caller. */
    cert = PEM_read_bio_X509(bio, NULL, NULL, NULL);
    BIO_free(bio);
    if (cert == NULL)
        return PUT(QLNSAT_ERR_CERT, "Unable to PEM decode the certificate");
    *out = cert;
    return 0;
}

/* Certificates parsed from credential texts, by their exact DER bytes. A chain the broker issues
 * repeats its authorities' certificates in every answer, and decoding a certificate costs
 * OpenSSL 3 far more than comparing its bytes: the same bytes give a new reference to the same
 * certificate. The least recently used entry makes room; a new leaf therefore never stays long.
 * Certificates taken from texts are only ever read, never changed, by the library. */
#define PARSED_CERTS 16

/* One table entry, which owns its copy of the DER bytes and one reference to the certificate. The
   used field is the clock value of the last hit or insertion; it is 0 in an empty slot, so empty
   slots are filled before anything is replaced. */
typedef struct parsed_cert_s {
    unsigned char *der;
    long len;
    X509 *cert;
    unsigned long used;
} parsed_cert_t;

/* Guards both the table and its clock. Parsing is done without it, so a slow decode does not hold
   up other threads. */
static pthread_mutex_t parsed_mu = PTHREAD_MUTEX_INITIALIZER;
static parsed_cert_t parsed[PARSED_CERTS];
static unsigned long parsed_clock;

/* The certificate of the DER bytes: a new reference to the one parsed before, else a new parse
 * (kept); null when the bytes do not parse. */
static X509 *parse_cert(const unsigned char *der, long len)
{
    const unsigned char *q = der;
    parsed_cert_t *slot = NULL;
    X509 *cert = NULL;
    int i;

    pthread_mutex_lock(&parsed_mu);
    for (i = 0; i < PARSED_CERTS; i++) {
        if (parsed[i].cert != NULL && parsed[i].len == len &&
            memcmp(parsed[i].der, der, (size_t)len) == 0) {
            parsed[i].used = ++parsed_clock;
            cert = parsed[i].cert;
            /* The reference must be taken under the lock; after it is released, another thread
               could replace this entry and free the certificate. */
            X509_up_ref(cert);
            break;
        }
    }
    pthread_mutex_unlock(&parsed_mu);
    if (cert != NULL)
        return cert;
    /* d2i_X509 moves the pointer it is given, hence q. Two threads that miss on the same bytes may
       both parse and both store them; a later lookup takes the first match. */
    cert = d2i_X509(NULL, &q, len);
    if (cert == NULL)
        return NULL;
    {
        unsigned char *copy = OPENSSL_memdup(der, (size_t)len);

        /* Without memory for the copy the certificate is simply not kept, and the caller still
           gets it. */
        if (copy == NULL)
            return cert;
        pthread_mutex_lock(&parsed_mu);
        /* Picks the smallest used value: with 5, 9 and 7 the entry with 5 goes. Freeing its
           certificate drops only the table's reference, so chains that still hold it are not
           affected. */
        for (i = 0; i < PARSED_CERTS; i++)
            if (slot == NULL || parsed[i].used < slot->used)
                slot = &parsed[i];
        X509_free(slot->cert);
        OPENSSL_free(slot->der);
        slot->der = copy;
        slot->len = len;
        slot->cert = cert;
        slot->used = ++parsed_clock;
        /* The table keeps the reference from d2i_X509 and the caller gets this second one. */
        X509_up_ref(cert);
        pthread_mutex_unlock(&parsed_mu);
    }
    return cert;
}

/* The certificates of a text that holds nothing but plain certificates (no headers), in order;
 * 0 (and nothing) for any other text, which the general reader then takes. */
static int plain_certs(BIO *bio, STACK_OF(X509) *chain)
{
    for (;;) {
        char *name = NULL, *header = NULL;
        unsigned char *der = NULL;
        long len = 0;
        X509 *cert = NULL;
        int plain;

        if (!PEM_read_bio(bio, &name, &header, &der, &len)) {
            unsigned long e = ERR_peek_last_error();

            ERR_clear_error();
            /* The reader also fails at the normal end of the text, where it finds no further start
               line. Only that reason counts as success, and only if at least one certificate was
               read; a damaged item gives another reason and leads to 0. */
            return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE &&
                   sk_X509_num(chain) > 0;
        }
        /* A header means an encrypted item, and trusted certificates carry another name; both are
           left to the general reader. */
        plain = header[0] == '\0' &&
                (strcmp(name, PEM_STRING_X509) == 0 || strcmp(name, PEM_STRING_X509_OLD) == 0);
        if (plain)
            cert = parse_cert(der, len);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(der);
        /* A successful push hands the reference to the chain. If it fails, the reference is
           dropped here. */
        if (cert == NULL || !sk_X509_push(chain, cert)) {
            X509_free(cert);
            return 0;
        }
    }
}

/* Frees the certificates but keeps the stack itself for reuse. plain_certs may have pushed some
   before it met an item it does not take, and without this they would appear twice. */
static void empty_chain(STACK_OF(X509) *chain)
{
    X509 *cert;

    while ((cert = sk_X509_pop(chain)) != NULL)
        X509_free(cert);
}

/* Tries the quick path for plain certificates first and falls back to OpenSSL's general reader.
   The caller owns the chain and must test its count, since 0 is also returned with an empty chain. */
int to_STACK_OF_X509(const char *text, STACK_OF(X509) **out)
{
    STACK_OF(X509_INFO) *items;
    STACK_OF(X509) *chain;
    BIO *bio;
    int i;

    if (out != NULL)
        *out = NULL;
    if (text == NULL || out == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "cert_chain or x509_cert_chain NULL");
    chain = sk_X509_new_null();
    if (chain == NULL)
        return PUT(QLNSAT_ERR_NOMEM, "Unable to all STACK_OF(X509)");
    bio = text_bio(text, (int)strlen(text));
    if (bio == NULL) {
        sk_X509_free(chain);
        return PUT(QLNSAT_ERR_CERT, "Failed to copy certificate chain from memory buffer");
    }
    if (plain_certs(bio, chain)) {
        BIO_free(bio);
        *out = chain;
        return 0;
    }
    BIO_free(bio);
    empty_chain(chain);
    /* Anything else (keys, revocation lists, trusted forms, encrypted items, a damaged item)
     * as OpenSSL's general reader takes it: one item that does not read fails the whole text. */
    bio = text_bio(text, (int)strlen(text));
    /* A new stream is needed because the first attempt has consumed the other one. */
    if (bio == NULL) {
        sk_X509_free(chain);
        return PUT(QLNSAT_ERR_CERT, "Failed to copy certificate chain from memory buffer");
    }
    items = PEM_X509_INFO_read_bio(bio, NULL, NULL, NULL);
    BIO_free(bio);
    /* A text in which no PEM item is found yields no chain; callers test the count. */
    ERR_clear_error();
    /* If the reader fails, items is null and its count is -1, so the loop is skipped and the chain
       stays empty. */
    for (i = 0; i < sk_X509_INFO_num(items); i++) {
        X509_INFO *item = sk_X509_INFO_value(items, i);
        if (item->x509 == NULL)
            continue;
        /* On a failed push the current certificate still belongs to its item, while those moved
           earlier were set to null there, so freeing both stacks frees each certificate once. */
        if (!sk_X509_push(chain, item->x509)) {
            sk_X509_pop_free(chain, X509_free);
            sk_X509_INFO_pop_free(items, X509_INFO_free);
            return PUT(QLNSAT_ERR_NOMEM, "Unable to all STACK_OF(X509)");
        }
        item->x509 = NULL; /* now the chain's */
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    *out = chain;
    return 0;
}

/* The PEM of the certificates with a NUL after them, in a block chained to root (or new). */
static int pem_text(X509 *const *certs, int count, qlnsat_credential_t *out, void *root)
{
    char *data = NULL;
    char *block;
    long n;
    BIO *bio;
    int i;

    bio = BIO_new(BIO_s_mem());
    if (bio == NULL)
        return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_credential_t");
    for (i = 0; i < count; i++) {
        if (!PEM_write_bio_X509(bio, certs[i])) {
            BIO_free(bio);
            return PUT(QLNSAT_ERR_CERT, "Unable to PEM write X509 cert");
        }
    }
    n = BIO_get_mem_data(bio, &data);
    if (n < 0 || n > 0x7ffffffe) {
        BIO_free(bio);
        return PUT(QLNSAT_ERR_CERT, "Unable to PEM write X509 cert");
    }
    /* With a root the block is chained to it; without one the caller gets a block of its own. The
       size check above leaves room for the NUL. */
    block = root != NULL ? at_chain_alloc(root, (int)n + 1) : at_alloc((int)n + 1);
    if (block == NULL) {
        BIO_free(bio);
        return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_credential_t");
    }
    if (n > 0)
        memcpy(block, data, (size_t)n);
    block[n] = '\0';
    BIO_free(bio);
    *out = block;
    return 0;
}

int to_qlnsat_credential_t(const STACK_OF(X509) *chain, qlnsat_credential_t *out, void *root)
{
    X509 **certs;
    int n, i, rc;

    if (out != NULL)
        *out = NULL;
    if (chain == NULL || out == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "cert_chain or credential NULL");
    n = sk_X509_num(chain);
    /* An empty chain is a success without a text: the output stays null. */
    if (n <= 0)
        return 0;
    certs = at_alloc(n * (int)sizeof *certs);
    if (certs == NULL)
        return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_credential_t");
    /* The array borrows the pointers, so only the array itself is freed afterwards. */
    for (i = 0; i < n; i++)
        certs[i] = sk_X509_value(chain, i);
    rc = pem_text(certs, n, out, root);
    at_free(certs);
    return rc;
}

int to_qlnsat_credential_t_from_X509(X509 *cert, qlnsat_credential_t *out, void *root)
{
    if (out != NULL)
        *out = NULL;
    if (cert == NULL || out == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "cert or credential NULL");
    return pem_text(&cert, 1, out, root);
}

/* Gives one text per chain. The texts are chained to the array, so the error paths below free the
   array alone, and the array is the only block handed to the caller. An empty chain leaves a null
   entry, whereas a null chain fails the whole call. Array and count are set together, on success
   only. */
int to_qlnsat_credential_ts(const STACK_OF(STACK_OF_X509) *list, qlnsat_credential_t **out,
                            int *count)
{
    qlnsat_credential_t *array;
    int n, i, rc;

    if (out != NULL)
        *out = NULL;
    if (count != NULL)
        *count = 0;
    if (list == NULL || out == NULL || count == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "cert_chains or credentials or count NULL");
    n = sk_STACK_OF_X509_num(list);
    if (n <= 0)
        return 0;
    array = at_calloc(n * (int)sizeof *array, NULL);
    if (array == NULL)
        return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc array of qlnsat_credential_t");
    for (i = 0; i < n; i++) {
        STACK_OF(X509) *chain = sk_STACK_OF_X509_value(list, i);
        if (chain == NULL) {
            at_free(array);
            return PUT(QLNSAT_ERR_INVALIDARG, "entry in cert_chains is NULL which it shouldn't be");
        }
        rc = to_qlnsat_credential_t(chain, &array[i], array);
        if (rc != 0) {
            at_free(array);
            return PUT(rc, "to_qlnsat_credential_ts failed");
        }
    }
    *out = array;
    *count = n;
    return 0;
}

static void free_chain(STACK_OF_X509 *chain)
{
    sk_X509_pop_free(chain, X509_free);
}

/* Frees the chains in the list along with their certificates. A null list is accepted, and the
   result is 0 in either case. */
int sk_STACK_OF_STACK_OF_X509_free(STACK_OF(STACK_OF_X509) *list)
{
    if (list != NULL)
        sk_STACK_OF_X509_pop_free(list, free_chain);
    return 0;
}

/* Building a certificate */

static int set_validity(X509 *cert, X509 *signer, int validity)
{
    /* Both ends are computed from one reading of the clock. The validity is in seconds and counts
       from now, not from the backdated start: 3600 gives a span of 4500 + 3600 = 8100 seconds. */
    time_t now = time(NULL);
    ASN1_TIME *not_before = X509_time_adj_ex(NULL, 0, -BACKDATE_SECONDS, &now);
    ASN1_TIME *not_after = X509_time_adj_ex(NULL, 0, validity, &now);
    int rc = 0;

    if (not_before == NULL || not_after == NULL) {
        rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc notAfter or notBefore cert validity");
        goto done;
    }
    if (signer != NULL) {
        const ASN1_TIME *sb = X509_get0_notBefore(signer);
        const ASN1_TIME *sa = X509_get0_notAfter(signer);
        /* Never valid before nor after the signer. */
        if (sb != NULL && ASN1_TIME_compare(sb, not_before) > 0 && !ASN1_STRING_copy(not_before, sb))
            rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc notAfter or notBefore cert validity");
        /* If the signer ends 1800 seconds from now and 3600 were asked for, the certificate ends
           with the signer. */
        if (rc == 0 && sa != NULL && ASN1_TIME_compare(sa, not_after) < 0 &&
            !ASN1_STRING_copy(not_after, sa))
            rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc notAfter or notBefore cert validity");
    }
    if (rc == 0 && (!X509_set1_notBefore(cert, not_before) || !X509_set1_notAfter(cert, not_after)))
        rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc notAfter or notBefore cert validity");
done:
    ASN1_TIME_free(not_before);
    ASN1_TIME_free(not_after);
    return rc;
}

/* The issuer comes from the first source present: the signer's subject, then a ready name, then a
   plain common name. If all are missing, that is an error. A signer therefore overrides the other
   two even when they are given. */
static int set_issuer(X509 *cert, X509 *signer, X509_NAME *issuer_name,
                      const qlnsat_string_t *issuer_cn)
{
    X509_NAME *name;
    int rc;

    if (signer != NULL) {
        if (!X509_set_issuer_name(cert, X509_get_subject_name(signer)))
            return PUT(QLNSAT_ERR_CERT, "Unable to set issuer subject name of certificate");
        return 0;
    }
    if (issuer_name != NULL) {
        if (!X509_set_issuer_name(cert, issuer_name))
            return PUT(QLNSAT_ERR_CERT, "Unable to set issuer subject name of certificate");
        return 0;
    }
    if (issuer_cn == NULL || issuer_cn->str == NULL || issuer_cn->len <= 0)
        return PUT(QLNSAT_ERR_INVALIDARG, "Invalid input, unable to determin issuer subject name");
    name = X509_NAME_new();
    if (name == NULL)
        return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc X509_NAME");
    rc = add_entry_to_X509_NAME(name, "commonName", issuer_cn->str);
    if (rc == 0 && !X509_set_issuer_name(cert, name))
        rc = PUT(QLNSAT_ERR_CERT, "Unable to set issuer subject name of certificate");
    /* X509_set_issuer_name stores a copy, so the local name is freed on success too. */
    X509_NAME_free(name);
    return rc;
}

/* Takes over pub_key and sign_key: both are freed on success and on failure, so the caller must
   not use them afterwards unless it holds its own references. The signer and issuer_name stay with
   the caller. A key given as PEM is used only when pub_key is null. The finished certificate
   belongs to the caller. */
int make_cert(const qlnsat_userinfo_t *user, int type, int validity,
              const qlnsat_string_t *groups, const qlnsat_string_t *gss_name,
              const qlnsat_string_t *uuid, EVP_PKEY *pub_key, const qlnsat_string_t *pub_key_pem,
              X509 *signer, void *reserved, X509_NAME *issuer_name,
              const qlnsat_string_t *issuer_cn, EVP_PKEY *sign_key, X509 **out)
{
    X509_NAME *subject = NULL;
    ASN1_INTEGER *serial;
    X509 *cert = NULL;
    int rc;

    (void)reserved;
    /* Jumps to the cleanup instead of returning, because the two keys must be released even here. */
    if (out == NULL) {
        rc = PUT(QLNSAT_ERR_INVALIDARG, "certificate NULL");
        goto fail;
    }
    *out = NULL;
    cert = X509_new();
    if (cert == NULL) {
        rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc X509");
        goto fail;
    }
    if (!X509_set_version(cert, X509_VERSION_3)) {
        rc = PUT(QLNSAT_ERR_CERT, "Unable to set the version header on certificate");
        goto fail;
    }
    rc = create_X509_name(user, &subject);
    if (rc != 0)
        goto fail;
    if (!X509_set_subject_name(cert, subject)) {
        rc = PUT(QLNSAT_ERR_CERT, "Unable to set subject name of certificate");
        goto fail;
    }
    serial = X509_get_serialNumber(cert);
    if (serial == NULL || !ASN1_INTEGER_set(serial, 0)) {
        rc = PUT(QLNSAT_ERR_CERT, "Unable to set serial number of certificate");
        goto fail;
    }
    rc = set_issuer(cert, signer, issuer_name, issuer_cn);
    if (rc != 0)
        goto fail;
    /* Checked without tolerance and before set_validity, which would otherwise cut the new
       certificate to an end date already in the past. */
    if (signer != NULL && has_expired(signer, 0)) {
        rc = PUT(QLNSAT_ERR_CREDENTIAL, "Invalid Signing Cert");
        goto fail;
    }
    rc = set_validity(cert, signer, validity);
    if (rc != 0)
        goto fail;
    if (pub_key == NULL && pub_key_pem != NULL && pub_key_pem->str != NULL) {
        /* The parsed key is stored in the parameter itself, so the same cleanup frees it. */
        rc = to_RSA(pub_key_pem, &pub_key);
        if (rc != 0)
            goto fail;
    }
    if (pub_key == NULL || !EVP_PKEY_is_a(pub_key, "RSA")) {
        rc = PUT(QLNSAT_ERR_INVALIDARG, "Invalid input, unable to determine the public RSA key");
        goto fail;
    }
    if (!X509_set_pubkey(cert, pub_key)) {
        rc = PUT(QLNSAT_ERR_CERT, "Failed to set the certificate's public key");
        goto fail;
    }
    /* Extensions are covered by the signature, as are the names, dates and key set above, so they
       must be added before X509_sign. */
    rc = add_extensions(cert, type, AT_CREDENTIAL_VERSION, groups, gss_name, uuid, signer);
    if (rc != 0)
        goto fail;
    if (sign_key == NULL || !EVP_PKEY_is_a(sign_key, "RSA")) {
        rc = PUT(QLNSAT_ERR_INVALIDARG, "Signing key not passed in args or is invalid");
        goto fail;
    }
    if (!X509_sign(cert, sign_key, EVP_sha256())) {
        rc = PUT(QLNSAT_ERR_CERT, "Unable to sign the certificate");
        goto fail;
    }
    /* The fingerprint covers the signature, so this can only come after signing. */
    rc = calc_hash(cert);
    if (rc != 0)
        goto fail;
    X509_NAME_free(subject);
    EVP_PKEY_free(pub_key); /* the certificate holds its own reference */
    EVP_PKEY_free(sign_key);
    *out = cert;
    return 0;

/* Works from any point above: what was not yet created is still null, which these free functions
   accept. Each jump here has set rc first. */
fail:
    X509_NAME_free(subject);
    X509_free(cert);
    EVP_PKEY_free(pub_key);
    EVP_PKEY_free(sign_key);
    return rc;
}
