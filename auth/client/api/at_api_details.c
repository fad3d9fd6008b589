/* Looks into credentials, validates names and reads package files, mostly by forwarding to an
   operation in the handle's protocol table. Such an export clears the error stack, checks its
   arguments, sets its result to null and calls the operation, with QLNSAT_ERR_NOTSUPPORTED if
   there is none. Three exports that return a short text share text_of. Identity packages and time
   texts are handled here without the protocol: the package path is built from the handle's
   configuration directory and the file is parsed line by line. The define must precede the first
   include, or the C library headers may not declare timegm. */
#define _DEFAULT_SOURCE 1 /* timegm */
#define AT_ERR_SOURCE "at_client_api"
/*
 * The exports that look into credentials (details, names, UUIDs, the plug-in that issued them),
 * ask the broker to validate principals, groups and web credentials, read the identity packages
 * kept below a profile, and convert the certificate times OpenSSL prints.
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/bio.h>

#include "client/api/at_api_report.h"
#include "client/api/at_client_config.h"
#include "client/api/at_client_handle.h"
#include "client/common/at_alloc.h"
#include "client/common/at_string.h"
#include "client/utils/at_utils.h"
#include "qlnsat_api.h"

/* Function numbers for the error records. Exports without a number of their own use 0 and are told
   apart by the name in the record's text. The time conversion has two, so an unknown month can be
   told from its other refusals. */
enum {
    FN_UNNUMBERED = 0,
    FN_CONVERT_TIME = 228,
    FN_CONVERT_MONTH = 229,
    FN_EXTRACT_INFO = 233,
    FN_IS_AT_CREDENTIAL = 237
};

/* Has to stay a string literal, because it is joined to "/" at compile time where the path is
   built. */
#define PACKAGES_DIR "packages"
#define PACKAGE_LINE_MAX 1024 /* 1023 characters and the terminating zero */
/* Used when a package's broker line has no port, or has one that reads as 0. */
#define DEFAULT_BROKER_PORT 2821

/* What every details record begins with: the user record read from the leaf's subject. */
typedef struct details_head_s {
    qlnsat_userinfo_t *user;
} details_head_t;

/* Gives the opaque handle its type without checking it. The exports test the handle for null
   before they come here. */
static at_client_handle_t *H(void *handle)
{
    return handle;
}

/* Credential details */

int qlnsAtExtractInfo(void *handle, const qlnsat_credential_t credential,
                      qlnsat_credential_detials_t **details)
{
    const at_protocol_method_t *m;
    int rc;

    at_err_clear();
    if (handle == NULL || credential == NULL || details == NULL)
        return at_api_report(FN_EXTRACT_INFO, QLNSAT_ERR_INVALIDARG,
                             "handle or credential or credentialDetials null");
    *details = NULL;
    /* Passes null where qlnsAtIsAtCredential passes a variable for the type text: this export has
       no use for that text, so nothing has to be freed for it. */
    m = AT_PROTOCOL_METHODS(H(handle)->protocol, extract_info);
    rc = m != NULL ? m->extract_info(H(handle), credential, details, NULL, 1)
                   : QLNSAT_ERR_NOTSUPPORTED;
    /* The operation may have stored a record before it failed. It is freed and the result reset,
       so the caller has nothing to release after an error. */
    if (rc != 0) {
        at_free(*details);
        *details = NULL;
        return at_api_report(FN_EXTRACT_INFO, rc, "qlnsAtExtractInfo");
    }
    return 0;
}

/* Treats null and the empty string alike, so a subject field that is present but blank counts as
   missing. */
static int filled(const char *text)
{
    return text != NULL && text[0] != '\0';
}

/* The answer is the return code: 0 means the credential qualifies. It does if its details can be
   read, the subject has a domain type, a domain name and a user name, and a type text was found. A
   credential that can be read but lacks one of these gives QLNSAT_ERR_CERTFIELD. */
int qlnsAtIsAtCredential(void *handle, const qlnsat_credential_t credential)
{
    qlnsat_credential_detials_t *details = NULL;
    const at_protocol_method_t *m;
    const qlnsat_userinfo_t *user;
    char *type = NULL;
    int rc;

    at_err_clear();
    if (handle == NULL || credential == NULL)
        return at_api_report(FN_IS_AT_CREDENTIAL, QLNSAT_ERR_INVALIDARG,
                             "handle or credential is null");
    m = AT_PROTOCOL_METHODS(H(handle)->protocol, extract_info);
    rc = m != NULL ? m->extract_info(H(handle), credential, &details, &type, 0)
                   : QLNSAT_ERR_NOTSUPPORTED;
    if (rc != 0) {
        /* Failures are just recorded at this point. Reporting waits until the end, so that the
           clean-up runs on one common path. */
        AT_ERR_PUT(AT_LIB_API, FN_IS_AT_CREDENTIAL, rc, "qlnsAtIsAtCredential");
    } else {
        /* Valid because the details record begins with the user pointer. The user belongs to
           details, so it must not be used after the free below. */
        user = details != NULL ? ((details_head_t *)details)->user : NULL;
        if (user == NULL || !filled(user->domain.domaintype) ||
            !filled(user->domain.domainname) || !filled(user->name))
            rc = AT_ERR_PUT(AT_LIB_API, FN_IS_AT_CREDENTIAL, QLNSAT_ERR_CERTFIELD,
                            "missing subject entries");
        else if (!filled(type))
            rc = AT_ERR_PUT(AT_LIB_API, FN_IS_AT_CREDENTIAL, QLNSAT_ERR_CERTFIELD,
                            "unknown credential");
    }
    /* Both are temporary and are released whatever the outcome was; the caller receives nothing
       but the code. */
    at_free(details);
    at_free(type);
    /* The record was added above, so the stack is reported as it is. Calling at_api_report here
       would add a second record for the same failure. */
    return rc != 0 ? at_api_report_stack(rc) : 0;
}

int qlnsAtGetExportedName(void *handle, const char *name, char **exported_name)
{
    const at_protocol_method_t *m;
    int rc;

    at_err_clear();
    if (handle == NULL || name == NULL || exported_name == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG,
                             "handle or credential is NULL");
    *exported_name = NULL;
    /* The name is looked up through the protocol object, so without one this gives
       QLNSAT_ERR_NOTSUPPORTED and leaves *exported_name null. */
    m = AT_PROTOCOL_METHODS(H(handle)->protocol, get_exported_name);
    rc = m != NULL ? m->get_exported_name(H(handle), name, exported_name)
                   : QLNSAT_ERR_NOTSUPPORTED;
    return rc != 0 ? at_api_report(FN_UNNUMBERED, rc, "qlnsAtGetExportedName") : 0;
}

int qlnsAtGetDisplayName(void *handle, const qlnsat_userinfo_t *user, const char *exported_name,
                         char **display_name)
{
    const at_protocol_method_t *m;
    int rc;

    at_err_clear();
    /* The user is required in addition to the exported name, because the operation takes both. Its
       fields are not checked here. */
    if (handle == NULL || user == NULL || exported_name == NULL || display_name == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG,
                             "handle, userinfo, exported_name, or display_name is NULL");
    *display_name = NULL;
    m = AT_PROTOCOL_METHODS(H(handle)->protocol, get_display_name);
    rc = m != NULL ? m->get_display_name(H(handle), user, exported_name, display_name)
                   : QLNSAT_ERR_NOTSUPPORTED;
    return rc != 0 ? at_api_report(FN_UNNUMBERED, rc, "qlnsAtGetDisplayName") : 0;
}

/* A counted string from a protocol operation handed out as a new text; empty gives null. */
static int hand_out(at_string_t *s, char **out)
{
    /* When the length is 0, *out is not written at all and the result is still success. The
       callers therefore have to set *out to null beforehand, as the three exports below do. */
    int n = at_strlen(s);
    if (n > 0) {
        *out = at_alloc(n + 1);
        if (*out == NULL)
            return AT_ERR_PUT(AT_LIB_API, FN_UNNUMBERED, QLNSAT_ERR_NOMEM,
                              "Unable to alloc char array");
        /* The string is copied by its count and the terminator is added here, in the extra byte
           that was allocated: 36 characters take a block of 37. */
        memcpy(*out, at_str(s), (size_t)n);
        (*out)[n] = '\0';
    }
    return 0;
}

/* Selects the protocol operation in text_of. The last value is handled by the plain else branch
   there, so a new value needs a branch of its own. */
enum uuid_source { FROM_CREDENTIAL, FROM_BROKER, PLUGIN_NAME };

/* Of credential and broker, just the one that the chosen operation reads has to be set: broker for
   FROM_BROKER, credential for the other two. name is the export's name for the error record. The
   callers have cleared the error stack and checked the arguments. */
static int text_of(void *handle, enum uuid_source what, const char *credential,
                   const qlnsat_brokerinfo_t *broker, char **out, const char *name)
{
    const at_protocol_method_t *m = NULL;
    /* Starts empty, so that at_strfini below has a valid string to work on even when no operation
       was found. */
    at_string_t s = {NULL, 0};
    int rc;

    if (what == FROM_CREDENTIAL) {
        m = AT_PROTOCOL_METHODS(H(handle)->protocol, extract_uuid_info);
        rc = m != NULL ? m->extract_uuid_info(H(handle), credential, &s)
                       : QLNSAT_ERR_NOTSUPPORTED;
    } else if (what == FROM_BROKER) {
        m = AT_PROTOCOL_METHODS(H(handle)->protocol, get_uuid_info);
        rc = m != NULL ? m->get_uuid_info(H(handle), broker, &s) : QLNSAT_ERR_NOTSUPPORTED;
    } else {
        m = AT_PROTOCOL_METHODS(H(handle)->protocol, extract_auth_plugin_name);
        rc = m != NULL ? m->extract_auth_plugin_name(H(handle), credential, &s)
                       : QLNSAT_ERR_NOTSUPPORTED;
    }
    if (rc == 0)
        rc = hand_out(&s, out);
    /* By now hand_out has made a separate copy, so the protocol's string can be released on
       success and on failure alike. */
    at_strfini(&s);
    return rc != 0 ? at_api_report(FN_UNNUMBERED, rc, name) : 0;
}

int qlnsAtExtractIssuerUuid(void *handle, const qlnsat_credential_t credential, char **uuid)
{
    at_err_clear();
    if (uuid == NULL || handle == NULL || credential == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG, "handle or credential NULL");
    *uuid = NULL;
    return text_of(handle, FROM_CREDENTIAL, credential, NULL, uuid, "qlnsAtExtractIssuerUuid");
}

int qlnsAtGetBrokerUuid(void *handle, const qlnsat_brokerinfo_t *broker, char **uuid)
{
    at_err_clear();
    /* The host is required as well, since the broker to ask is the one named in this record. */
    if (uuid == NULL || handle == NULL || broker == NULL || broker->host == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG, "handle or brokerinfo  NULL");
    *uuid = NULL;
    return text_of(handle, FROM_BROKER, NULL, broker, uuid, "qlnsAtGetBrokerUuid");
}

int qlnsAtExtractAuthPluginName(void *handle, const qlnsat_credential_t credential, char **name)
{
    at_err_clear();
    if (name == NULL || handle == NULL || credential == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG, "handle or credential NULL");
    *name = NULL;
    return text_of(handle, PLUGIN_NAME, credential, NULL, name, "qlnsAtExtractAuthPluginName");
}

/* Validation through the broker */

int qlnsAtWebCredentialVerify(void *handle, const char *web_credential, const char *data)
{
    const at_protocol_method_t *m;
    int rc;

    at_err_clear();
    /* data may be null: it is handed to the protocol operation unchecked. */
    if (handle == NULL || web_credential == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG,
                             "Invalid handle or web_credential");
    m = AT_PROTOCOL_METHODS(H(handle)->protocol, web_credential_verify);
    rc = m != NULL ? m->web_credential_verify(H(handle), web_credential, data)
                   : QLNSAT_ERR_NOTSUPPORTED;
    return rc != 0 ? at_api_report(FN_UNNUMBERED, rc, "qlnsAtWebCredentialVerify") : 0;
}

int qlnsAtValidatePrpl(void *handle, const qlnsat_userinfo_t *user,
                       const qlnsat_brokerinfo_t *broker, qlnsat_prpl_details_t **details)
{
    const at_protocol_method_t *m;
    int rc;

    at_err_clear();
    /* broker is not part of the check. A null one goes to the protocol as it is, and so does a
       record without a host. */
    if (handle == NULL || user == NULL || details == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG,
                             "handle or userinfo or prpl details NULL");
    *details = NULL;
    m = AT_PROTOCOL_METHODS(H(handle)->protocol, validate_prpl);
    rc = m != NULL ? m->validate_prpl(H(handle), user, broker, details) : QLNSAT_ERR_NOTSUPPORTED;
    return rc != 0 ? at_api_report(FN_UNNUMBERED, rc, "qlnsAtValidatePrpl") : 0;
}

int qlnsAtValidateGroup(void *handle, const qlnsat_groupinfo_t *group,
                        const qlnsat_brokerinfo_t *broker, qlnsat_group_details_t **details)
{
    const at_protocol_method_t *m;
    int rc;

    at_err_clear();
    /* Follows qlnsAtValidatePrpl with a group in place of the user, and broker is again passed on
       unchecked. */
    if (handle == NULL || group == NULL || details == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG,
                             "handle or groupinfo or group details NULL");
    *details = NULL;
    m = AT_PROTOCOL_METHODS(H(handle)->protocol, validate_group);
    rc = m != NULL ? m->validate_group(H(handle), group, broker, details)
                   : QLNSAT_ERR_NOTSUPPORTED;
    return rc != 0 ? at_api_report(FN_UNNUMBERED, rc, "qlnsAtValidateGroup") : 0;
}

/* Identity packages */

/* A package name names one file of the packages directory: it holds no directory separator
 * of either platform and is not a parent reference, so it never reaches outside. */
static int package_name_ok(const char *name)
{
    /* The whole name is compared with "." and "..", so a name that merely starts with dots, such
       as "..x", is allowed. Without separators in it, such a name is still one entry of the
       directory. An empty name passes too and stands for the directory itself. */
    return strchr(name, '/') == NULL && strchr(name, '\\') == NULL && strcmp(name, "..") != 0 &&
           strcmp(name, ".") != 0;
}

/* The packages directory, or the file of the named package in it, into out. */
static int utils_get_package_file(at_client_handle_t *h, const char *name, at_string_t *out)
{
    int rc;

    /* Checked before a path is built. Both package exports come through here, so this is the one
       place that has to refuse a bad name. */
    if (name != NULL && !package_name_ok(name))
        return AT_ERR_PUT(AT_LIB_API, FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG,
                          "package name outside the packages directory");
    rc = at_client_get_config_dir(h, NULL, out);
    if (rc == 0)
        rc = at_strcats(out, "/" PACKAGES_DIR);
    /* With a configuration directory D, the name "p1" gives D/packages/p1, while a null or empty
       name gives D/packages. */
    if (rc == 0 && name != NULL && name[0] != '\0') {
        rc = at_strcats(out, "/");
        if (rc == 0)
            rc = at_strcats(out, name);
    }
    return rc != 0 ? AT_ERR_PUT(AT_LIB_API, FN_UNNUMBERED, rc, "utils_get_package_file") : 0;
}

int qlnsAtGetPackageFileName(void *handle, const char *package, char **path)
{
    at_string_t s = {NULL, 0};
    int rc;

    at_err_clear();
    if (handle == NULL || path == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG,
                             "handle or package file is NULL");
    *path = NULL;
    rc = utils_get_package_file(H(handle), package, &s);
    /* The path may be partly built when a step fails, so it is released here. The records are
       already on the stack, and so no further one is added. */
    if (rc != 0) {
        at_strfini(&s);
        return at_api_report_stack(rc);
    }
    *path = s.str; /* a library block of its own */
    return 0;
}

/* Stores a copy of the n bytes of text chained to root into *field; 0 or 0x6003. */
static int chain_text(qlnsat_userinfo_t **root, const char *text, size_t n, char **field)
{
    /* n comes from a line of at most 1023 characters, so the cast and the added byte for the
       terminator cannot overflow. */
    char *copy = at_chain_alloc(*root, (int)n + 1);
    if (copy == NULL)
        return QLNSAT_ERR_NOMEM;
    memcpy(copy, text, n);
    copy[n] = '\0';
    *field = copy;
    return 0;
}

/* Reads lines of the form key=value into the two records, which must arrive zeroed: the check at
   the end takes a null field to mean that the key was missing. Keys have to match exactly, blanks
   included, and their order is free. The name and the domain are required, while the broker is
   optional and leaves a null host and port 0 if absent. */
static int read_package(BIO *in, qlnsat_userinfo_t **user, qlnsat_brokerinfo_t *broker)
{
    char line[PACKAGE_LINE_MAX];
    int n, rc = 0;

    /* BIO_gets returns 0 or less at the end of the file or on an error, which ends the loop.
       Testing rc first stops reading after a failed allocation. */
    while (rc == 0 && (n = BIO_gets(in, line, sizeof line)) >= 1) {
        char *eq, *value, *colon;
        size_t len = strlen(line);
        /* The last line of a file may come without a newline, so its absence is normal. */
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        eq = strchr(line, '=');
        if (eq == NULL)
            continue;
        *eq = '\0';
        /* An empty value is skipped as if the line were not there, so "prplname=" ends in the same
           error as a package with no such line. */
        value = eq + 1;
        if (value[0] == '\0')
            continue;
        colon = strchr(value, ':');
        if (strcmp(line, "prplname") == 0) {
            rc = chain_text(user, value, strlen(value), &(*user)->name);
        } else if (strcmp(line, "domain") == 0) {
            /* The first colon splits the domain. "unixpwd:example.com" gives the type "unixpwd"
               from the first 7 characters and the name "example.com"; "pam" gives a type alone and
               leaves the name null. */
            size_t tlen = colon != NULL ? (size_t)(colon - value) : strlen(value);
            rc = chain_text(user, value, tlen, &(*user)->domain.domaintype);
            if (rc == 0 && colon != NULL)
                rc = chain_text(user, colon + 1, strlen(colon + 1), &(*user)->domain.domainname);
        } else if (strcmp(line, "broker") == 0) {
            size_t hlen = colon != NULL ? (size_t)(colon - value) : strlen(value);
            /* The host text is chained to the user record and not to the broker record. Whoever
               frees the user also ends the life of broker->host. */
            rc = chain_text(user, value, hlen, &broker->host);
            /* "ab.example:14149" gives port 14149. "ab.example" and "h:0" both end up with the
               default, and so does a port that is not a number, as atoi returns 0 for it. */
            broker->port = colon != NULL ? atoi(colon + 1) : 0;
            if (broker->port == 0)
                broker->port = DEFAULT_BROKER_PORT;
        }
    }
    if (rc != 0)
        return AT_ERR_PUT(AT_LIB_API, FN_UNNUMBERED, rc, "Unable to alloc package entry");
    /* This code is what the caller uses to tell an incomplete package from its other failures, so
       it should not be used for anything else in here. */
    if ((*user)->name == NULL || (*user)->domain.domaintype == NULL)
        return AT_ERR_PUT(AT_LIB_API, FN_UNNUMBERED, QLNSAT_ERR_NOTFOUND,
                          "package lacks the principal name or the domain type");
    return 0;
}

int qlnsAtGetCredInfoFromPackage(void *handle, const char *package, qlnsat_userinfo_t **user,
                                 qlnsat_brokerinfo_t **broker)
{
    at_string_t path = {NULL, 0};
    BIO *in = NULL;
    int rc, missing = 0;

    at_err_clear();
    /* Done before the argument check, so that a refused call also leaves null in whichever output
       was supplied. */
    if (user != NULL)
        *user = NULL;
    if (broker != NULL)
        *broker = NULL;
    /* A null argument gives QLNSAT_ERR_ACCESSDENIED here and not QLNSAT_ERR_INVALIDARG as in the
       other exports. */
    if (handle == NULL || package == NULL || user == NULL || broker == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_ACCESSDENIED, "handle or idTag is NULL");
    rc = utils_get_package_file(H(handle), package, &path);
    if (rc == 0) {
        rc = create_BIO(path, AT_BIO_READ, &in);
        if (rc != 0)
            AT_ERR_PUT(AT_LIB_API, FN_UNNUMBERED, rc, "qlnsAtGetCredInfoFromPackage");
    }
    /* The path is needed just to open the file, so it is released right after that, whether or not
       the opening worked. */
    at_strfini(&path);
    if (rc == 0) {
        *user = at_calloc((int)sizeof **user, NULL);
        *broker = at_calloc((int)sizeof **broker, NULL);
        /* Both allocations are tried before the test. If one fails, the other is freed by the
           common error path below. */
        if (*user == NULL || *broker == NULL)
            rc = AT_ERR_PUT(AT_LIB_API, FN_UNNUMBERED, QLNSAT_ERR_NOMEM,
                            "Unable to alloc userinfo or brokerinfo");
    }
    if (rc == 0) {
        rc = read_package(in, user, *broker);
        /* Remembers the incomplete package, because the clean-up below replaces rc. */
        missing = rc == QLNSAT_ERR_NOTFOUND;
    }
    /* in is still null if the file was not opened; BIO_free accepts that. */
    BIO_free(in);
    if (rc != 0) {
        /* Freeing the user releases the texts chained to it, the broker's host among them, so the
           host needs no free of its own. */
        at_free(*user);
        at_free(*broker);
        *user = NULL;
        *broker = NULL;
        /* The caller sees two codes: one for a package without a name or domain type, and one for
           the remaining failures, such as a refused name, a missing file or lack of memory. The
           cause itself is in the records that get logged. */
        rc = missing ? QLNSAT_ERR_PACKAGEENTRY : QLNSAT_ERR_ACCESSDENIED;
        return at_api_report(FN_UNNUMBERED, rc, "qlnsAtGetCredInfoFromPackage");
    }
    return 0;
}

/* Time texts */

static const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* The decimal number of text[from..from+n), leading blanks allowed. */
static int number_at(const char *text, int from, int n)
{
    /* Room for 7 characters and the terminator; n must not be larger. The calls below use 2 and 4. */
    char buf[8];
    memcpy(buf, text + from, (size_t)n);
    buf[n] = '\0';
    return atoi(buf);
}

/* Expects the fixed layout "Feb 10 23:00:00 2009 GMT": month at 0, day at 4, hour at 7, minute at
   10, second at 13, year at 16 and zone at 21. The output is written on success alone. */
int qlnsAtConvertOpenSSLTimeStringToTimeT(void *handle, const char *time_string,
                                          time_t *converted_time)
{
    struct tm tm;
    int month = -1, i;
    time_t t;

    at_err_clear();
    /* strlen comes last, after the null checks. The exact length of 24 is what allows the fixed
       offsets below to be read without further checks. */
    if (handle == NULL || time_string == NULL || converted_time == NULL ||
        strlen(time_string) != 24)
        return at_api_report(FN_CONVERT_TIME, QLNSAT_ERR_INVALIDARG,
                             "handle or time_string or converted_time NULL");
    /* The month names differ from one another, so at most one matches. The index is 0 for January,
       which is what tm_mon expects. */
    for (i = 0; i < 12; i++)
        if (strncmp(time_string, month_names[i], 3) == 0)
            month = i;
    if (month < 0)
        return at_api_report(FN_CONVERT_MONTH, QLNSAT_ERR_INVALIDARG,
                             "Invalid month string passed");
    memset(&tm, 0, sizeof tm);
    tm.tm_mon = month;
    tm.tm_mday = number_at(time_string, 4, 2);
    tm.tm_hour = number_at(time_string, 7, 2);
    tm.tm_min = number_at(time_string, 10, 2);
    tm.tm_sec = number_at(time_string, 13, 2);
    /* tm_year counts from 1900, so 2009 is stored as 109. */
    tm.tm_year = number_at(time_string, 16, 4) - 1900;
    /* The casts to unsigned turn a negative number into a very large one, so a single comparison
       checks both ends. The day is tested against 31 whatever the month is, and timegm carries the
       excess over: February 30th 2009 becomes March 2nd. */
    if (tm.tm_mday < 1 || tm.tm_mday > 31 || (unsigned)tm.tm_hour > 23 ||
        (unsigned)tm.tm_min > 59 || (unsigned)tm.tm_sec > 61 ||
        strncmp(time_string + 21, "GMT", 3) != 0)
        return at_api_report(FN_CONVERT_TIME, QLNSAT_ERR_INVALIDARG,
                             "Invalid time_string format");
    /* The fields are UTC: timegm reads them so, with no detour through the local zone (which
     * is off by an hour around daylight-saving changes). */
    t = timegm(&tm);
    if (t == (time_t)-1)
        return at_api_report(FN_CONVERT_TIME, QLNSAT_ERR_INVALIDCALL, "mktime failed");
    *converted_time = t;
    return 0;
}
