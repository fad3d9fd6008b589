/* Copies user and authentication records, judges by domain type whether a user record has the
   fields it needs, and fills in a missing user from the login context. The rule functions take the
   platform and the caller's privilege as arguments, and thin wrappers supply the values of the
   running system. Completion works on a duplicate: a plug-in found by domain type reports name and
   domain, and these are copied into the duplicate, so the caller's record stays unchanged. Copied
   strings are chained to their record, and error paths rely on this by releasing just the record. */
#define AT_ERR_SOURCE "at_userinfo"
/*
 * User records: copies, validation by domain type, completion from the login context.
 */
#include "client/common/at_userinfo.h"

#include <string.h>
#include <unistd.h>

#include "client/common/at_alloc.h"
#include "client/common/at_brokerinfo.h"
#include "client/common/at_error.h"
#include "qlnsat_log.h"

/* The plug-in framework's authentication objects (weak stand-ins in at_plugin_fallback.c). */
struct authenticate_s;
struct authenticate_s *get_authenticate_t(const char *domain_type, void *handle);
int curr_proc_prpl_context(struct authenticate_s *auth, at_string_t *name, at_string_t *domain);
int auth_finalize(struct authenticate_s **auth);

#ifdef _WIN32
#define AT_WINDOWS_RULES 1
int at_os_is_admin(void);
#define AT_CALLER_PRIVILEGED() at_os_is_admin()
#else
#define AT_WINDOWS_RULES 0
/* The effective user counts, so a set-user-ID root program is privileged whoever started it. */
#define AT_CALLER_PRIVILEGED() (geteuid() == 0)
#endif

/* A chained copy of text into *field; null stays null. 0 or 0x6003. */
static int chain_copy(void *root, const char *text, char **field)
{
    /* The allocator wants the address of a root pointer; a local one keeps the caller's pointer
       out of its reach. */
    void *r = root;

    *field = NULL;
    if (text == NULL)
        return 0;
    *field = at_chain_alloc_string_val(&r, text);
    /* *field is null both for a null text and for a failed allocation; the result tells the two
       apart. */
    return *field != NULL ? 0 : QLNSAT_ERR_NOMEM;
}

/* Null comes back for a null record as well as for lack of memory, and an error is put just for
   the latter, so callers that must tell them apart check rec first. */
qlnsat_userinfo_t *at_userinfo_dup(const qlnsat_userinfo_t *rec)
{
    qlnsat_userinfo_t *copy;

    if (rec == NULL)
        return NULL;
    copy = at_calloc(sizeof *copy, NULL);
    if (copy == NULL || chain_copy(copy, rec->domain.domaintype, &copy->domain.domaintype) != 0 ||
        chain_copy(copy, rec->domain.domainname, &copy->domain.domainname) != 0 ||
        chain_copy(copy, rec->name, &copy->name) != 0 ||
        chain_copy(copy, rec->password, &copy->password) != 0) {
        /* Strings copied before the failure hang on the chain of copy, so they need no release of
           their own. */
        at_free(copy);
        AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_userinfo_t");
        return NULL;
    }
    return copy;
}

void at_userinfo_free(qlnsat_userinfo_t *rec)
{
    if (rec == NULL)
        return;
    /* The strings are reached through the record, so the record has to go last. */
    at_free(rec->name);
    at_free(rec->domain.domainname);
    at_free(rec->domain.domaintype);
    at_free(rec->password);
    at_free(rec);
}

/* The match is exact and respects case, so "NT" is not "nt" and would fall to the rules for other
   types. Neither argument may be null. */
static int is_type(const char *type, const char *name)
{
    return strcmp(type, name) == 0;
}

/* valid: the rule's verdict; message: what is logged when it fails (null: nothing). */
static int verdict(int valid, const char *message)
{
    if (!valid && message != NULL)
        kqrlog_msg(3, "%s", message);
    return valid ? 1 : 0;
}

/* The result is 1 or 0. The named types are tested first, and a type that matches none of them
   gets the closing rule, which needs a name and a password. Just the presence of a field is looked
   at, so an empty string counts as present. */
int at_userinfo_valid_on(const qlnsat_userinfo_t *rec, int windows)
{
    const char *type;
    int has_name, has_domain, has_password;

    if (rec == NULL || rec->domain.domaintype == NULL)
        return verdict(0, "Error!. userinfo or domain type is NULL");
    type = rec->domain.domaintype;
    has_name = rec->name != NULL;
    has_domain = rec->domain.domainname != NULL;
    has_password = rec->password != NULL;

    if (is_type(type, "localhost")) {
        if (windows)
            return verdict(has_name == has_password,
                           "For LocalHost domaintype, both the username and password need to be "
                           "NULL or neither of them should be NULL");
        /* A password without a name is the single combination refused here, and nothing is logged
           for it. A name alone passes, as do both or neither. */
        return verdict(has_name || !has_password, NULL);
    }
    if (is_type(type, "gssapi"))
        return verdict(!has_domain && !has_password,
                       "For GSS-API domaintype, all the username/password/domainname need to be "
                       "NULL since we will always use the default credential.");
    if (is_type(type, "qx"))
        return verdict(has_name && has_domain && has_password,
                       "For qx domaintype, all the username/password/domainname need to be "
                       "present.");
    if (is_type(type, "secureid"))
        return verdict(has_name && has_password,
                       "For secureid domaintype, all the username/password need to be present.");
    /* The type alone is enough for pam, whatever other fields are set. */
    if (is_type(type, "pam"))
        return 1;
    if (is_type(type, "nt")) {
        if (windows)
            return verdict(has_name == has_password,
                           "NT<--->NT all username/password/domainname need to be present or all "
                           "NULL");
        return verdict(has_name && has_password,
                       "UNIX<--->NT all username and password need to be present.");
    }
    if (windows)
        return verdict(has_name && has_password,
                       "NT<--->UNIX username/password need to be present and domainname is "
                       "optional");
    return verdict(has_name && has_password,
                   "UNIX<--->UNIX username/password need to be present and d is optional");
}

/* The password plays no part here and nothing is logged. For "nt" on Windows, name and domain must
   both be set or both be null; elsewhere both must be set. For a type without a rule of its own,
   such as "pam", Windows wants a name while other systems accept the record as it is. */
int at_userinfo_valid_for_get_cred_on(const qlnsat_userinfo_t *rec, int windows, int privileged)
{
    const char *type;
    int has_name, has_domain;

    if (rec == NULL || rec->domain.domaintype == NULL)
        return 0;
    type = rec->domain.domaintype;
    has_name = rec->name != NULL;
    has_domain = rec->domain.domainname != NULL;
    if (is_type(type, "localhost"))
        return privileged ? 1 : 0;
    if (is_type(type, "qx"))
        return has_name && has_domain;
    if (is_type(type, "nt"))
        return windows ? has_name == has_domain : (has_name && has_domain);
    return windows ? has_name : 1;
}

int is_userinfo_valid(const qlnsat_userinfo_t *rec)
{
    return at_userinfo_valid_on(rec, AT_WINDOWS_RULES);
}

int is_userinfo_valid_for_get_cred(const qlnsat_userinfo_t *rec)
{
    return at_userinfo_valid_for_get_cred_on(rec, AT_WINDOWS_RULES, AT_CALLER_PRIVILEGED());
}

int fill_login_context(const at_string_t *dtype, at_string_t *name, at_string_t *dname)
{
    struct authenticate_s *auth;
    int rc;

    if (dtype == NULL || dtype->str == NULL || name == NULL || dname == NULL)
        return AT_ERR_PUT(AT_LIB_PLUGIN, 0, QLNSAT_ERR_INVALIDARG,
                          "dtype or updated_name or updated_dname NULL");
    auth = get_authenticate_t(dtype->str, NULL);
    if (auth == NULL)
        return AT_ERR_PUT(AT_LIB_PLUGIN, 0, QLNSAT_ERR_INVALIDARG,
                          "Invalid DomainType. Unable to get plugin for it.");
    rc = curr_proc_prpl_context(auth, name, dname);
    /* The plug-in object is released whether or not the query succeeded; rc was saved first and is
       what the caller gets. */
    auth_finalize(&auth);
    return rc;
}

/* On success *out is a new record that belongs to the caller. With type "nt", no name and domain
   "D", a context of "ann" in "E" gives "ann" in "D": the name is filled in and the domain already
   given is kept. */
int get_updated_userinfo(const qlnsat_userinfo_t *rec, qlnsat_userinfo_t **out)
{
    at_string_t name = {NULL, 0}, dname = {NULL, 0}, dtype = {NULL, 0};
    qlnsat_userinfo_t *copy;
    const char *type;
    int rc = 0;

    /* Cleared before the arguments are checked, so *out is null after every failure. */
    if (out != NULL)
        *out = NULL;
    if (rec == NULL || out == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_INVALIDARG, "userinfo NULL");
    copy = at_userinfo_dup(rec);
    if (copy == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM, "Unable to alloc updated_user->name");
    type = rec->domain.domaintype;
    /* The null test on type must precede is_type, which passes it to strcmp. These records go out
       as plain copies without asking a plug-in. */
    if (rec->name != NULL || type == NULL || is_type(type, "localhost") || is_type(type, "pam")) {
        *out = copy;
        return 0;
    }

    /* dtype borrows the text of rec, hence the cast; it must not be passed to at_strfini, which
       would free the caller's string. */
    dtype.str = (char *)type;
    dtype.len = (int)strlen(type);
    /* A plug-in that cannot say who is logged in leaves both names empty; the copy then goes
     * out as it is and the caller's validation decides. */
    fill_login_context(&dtype, &name, &dname);
    /* rec->name is null at this point, so copy->name is too and no earlier string is lost. */
    if (name.str != NULL && name.len > 0) {
        void *root = copy;
        copy->name = at_chain_alloc_string_val(&root, name.str);
        if (copy->name == NULL)
            rc = AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM,
                            "Unable to alloc updated_user->name");
    }
    if (rc == 0 && rec->domain.domainname == NULL && dname.str != NULL && dname.len > 0) {
        void *root = copy;
        copy->domain.domainname = at_chain_alloc_string_val(&root, dname.str);
        if (copy->domain.domainname == NULL)
            rc = AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM,
                            "Unable to alloc updated_user->domainname");
    }
    /* The record has its own copies by now, so both context strings are released on success and
       failure alike. */
    at_strfini(&name);
    at_strfini(&dname);
    if (rc != 0) {
        at_free(copy);
        return rc;
    }
    *out = copy;
    return 0;
}

qlnsat_authinfo1_t *qlnsat_authinfo1_dup(const qlnsat_authinfo1_t *rec)
{
    qlnsat_authinfo1_t *copy;

    if (rec == NULL)
        return NULL;
    copy = at_calloc(sizeof *copy, NULL);
    if (copy == NULL) {
        AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_authinfo1_t");
        return NULL;
    }
    if (rec->userinfo != NULL) {
        copy->userinfo = at_userinfo_dup(rec->userinfo);
        if (copy->userinfo == NULL)
            goto nomem;
    }
    if (rec->brokerinfo != NULL) {
        copy->brokerinfo = at_brokerinfo_dup(rec->brokerinfo);
        if (copy->brokerinfo == NULL)
            goto nomem;
    }
    /* The callbacks and cb_data are assigned, not duplicated, so whatever cb_data refers to is
       shared by both records. */
    copy->cb_data = rec->cb_data;
    copy->release_cb = rec->release_cb;
    copy->prompt_cb = rec->prompt_cb;
    return copy;

/* The broker copy is the last allocation, so when control arrives here there is none to release. */
nomem:
    at_free(copy->userinfo);
    at_free(copy);
    AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_authinfo1_t");
    return NULL;
}
