/* Keeps domains and their principals as sections and subsections of a registry file, reached
   through a pdr_handle_t. create_PDR opens the store and fixes the tags that complete short domain
   names. Operations on an existing domain check the handle and the name, let
   pdradmin_is_domain_exists1 find the spelling the section is stored under, and pass that spelling
   to the adminreg calls. atadmin_get_pdrs builds the repositories of an administration handle on
   first use, under the handle's write lock, and shares them through h->pdrs and the rb_pdr, ab_pdr
   and cluster_pdr pointers. */
#define AT_ERR_SOURCE "pdradmin"
/*
 * Private domain repositories: handles, domain names and their two forms, and the domain and
 * principal operations on a repository file. Names are used byte for byte; a name holding a
 * backslash is refused, since the store would read it as a path into another section.
 */
#include "client/brokeradmin/pdradmin.h"

#include <ctype.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <openssl/evp.h>

#include "client/brokeradmin/at_admin.h"
#include "client/brokeradmin/atadmin.h"
#include "client/common/at_alloc.h"
#include "qlnsat_errors.h"
#include "qlnsat_brokeradmin.h"
#include "qlnsat_log.h"

enum { FN_PDRS = 58, FN_CREATE_PDR = 62, FN_PDR_OP = 63 };

/* Handles */

int create_PDR(const char *file, const char *tag, const char *default_tag, int tolerant,
               int kind, int short_names, pdr_handle_t **out)
{
    at_string_t lock = {NULL, 0};
    pdr_handle_t *pdr;
    int rc, opened = 1;

    /* The upper bound matches pdradmin_verify_pdr and the name table of pdradmin_kind_name, which
       both know the kinds 0 to 3; a new kind has to be added in all three places. */
    if (out == NULL || file == NULL || tag == NULL || kind < 0 || kind > 3)
        return ADMIN_ERR_INVALID_ARGS;
    *out = NULL;
    pdr = (pdr_handle_t *)at_calloc((int)sizeof *pdr, NULL);
    if (pdr == NULL)
        return ADMIN_ERR_NOMEM;
    /* The lock file sits beside the repository: "/x/repo" is locked through "/x/repo.lock". */
    if (at_strinit(&lock, file) != 0 || at_strcats(&lock, ".lock") != 0) {
        at_strfini(&lock);
        at_free(pdr);
        return ADMIN_ERR_NOMEM;
    }
    rc = adminreg_open_registry(file, lock.str, &pdr->store);
    at_strfini(&lock);
    if (rc != 0) {
        if (!tolerant) {
            at_free(pdr);
            return errhandler_end(FN_CREATE_PDR, file, rc);
        }
        /* A tolerant caller still gets a handle when the file cannot be opened. The open error is
           dropped here, and opened = 0 keeps the code below from creating a domain in a store that
           is not there. */
        kqrlog_msg(3, "This is a non clustered environment.");
        kqrlog_msg(3, "In non clustered envrionment LocalAuthSource file is never available");
        if (file[0] != '\0')
            kqrlog_msg(3, "Ignore the warning for failure to open %s", file);
        opened = 0;
        rc = 0;
    }
    pdr->kind = kind;
    /* Without a default tag the tag serves as both, which also turns off the third lookup of
       pdradmin_is_domain_exists1, since that one runs only when the two differ. */
    if (at_strinit(&pdr->file, file) != 0 || at_strinit(&pdr->tag, tag) != 0 ||
        at_strinit(&pdr->default_tag, default_tag != NULL ? default_tag : tag) != 0 ||
        at_strinit(&pdr->private_domain,
                   kind == QLNSAT_PDR_ROOT_BROKER   ? "root"
                   : kind == QLNSAT_PDR_AUTH_BROKER ? "broker"
                                                    : tag) != 0) {
        /* pdradmin_free can take the half-built handle because at_calloc zeroed it, so the strings
           not yet set are still empty. */
        pdradmin_free(pdr);
        return ADMIN_ERR_NOMEM;
    }
    /* Only the two broker kinds own a private domain that must exist from the start; cluster and
       local repositories are left as they were found. */
    if ((kind == QLNSAT_PDR_ROOT_BROKER || kind == QLNSAT_PDR_AUTH_BROKER) && opened) {
        at_string_t qualified = {NULL, 0};
        int i;

        if (at_strinit(&qualified, pdr->private_domain.str) != 0 ||
            at_strcats(&qualified, "@") != 0 || at_strcats(&qualified, tag) != 0) {
            at_strfini(&qualified);
            pdradmin_free(pdr);
            return ADMIN_ERR_NOMEM;
        }
        /* The lookup uses a lower-case name: tag "Node1" in a root broker's repository is looked
           up as "root@node1". */
        for (i = 0; i < qualified.len; i++)
            qualified.str[i] = (char)tolower((unsigned char)qualified.str[i]);
        /* A nonzero result means the qualified section was not found. The domain is then created
           under its bare name, "root" or "broker", without the tag. */
        if (adminreg_domain_exists(&pdr->store, qualified.str) != 0) {
            rc = adminreg_add_domain(&pdr->store, pdr->private_domain.str);
            if (rc == 0) {
                atconfig_section_t d = NULL;

                /* The expiry interval is written as 0 just after the domain is created, so a
                   private domain that already existed keeps the interval it has. */
                rc = adminreg_open_section(&pdr->store, pdr->private_domain.str, 0, &d);
                if (rc == 0)
                    rc = adminreg_set_int_val(&pdr->store, &d, "PD_expiryinterval", 0);
                adminreg_free_section(&pdr->store, &d);
            }
        }
        at_strfini(&qualified);
        /* Stays 0 from at_calloc for the other kinds and for a store that did not open;
           pdradmin_add_domain reads it to choose the stored form of a new name. */
        pdr->short_names = short_names;
    }
    /* ADMIN_ERR_DOMAIN_EXISTS counts as success, since the private domain is then already present.
       A tolerant caller gets its handle even when creating the domain failed. valid is set only
       here, so a handle that passes pdradmin_verify_pdr has been through every step above. */
    if (tolerant || rc == 0 || rc == ADMIN_ERR_DOMAIN_EXISTS) {
        pdr->valid = 1;
        *out = pdr;
        return 0;
    }
    pdradmin_free(pdr);
    return errhandler_end(FN_CREATE_PDR, file, rc);
}

int pdradmin_create_RBPDR(const char *file, const char *tag, const char *default_tag,
                          int tolerant, int short_names, pdr_handle_t **out)
{
    return create_PDR(file, tag, default_tag, tolerant, QLNSAT_PDR_ROOT_BROKER, short_names, out);
}

int pdradmin_create_ABPDR(const char *file, const char *tag, const char *default_tag,
                          int tolerant, int short_names, pdr_handle_t **out)
{
    return create_PDR(file, tag, default_tag, tolerant, QLNSAT_PDR_AUTH_BROKER, short_names, out);
}

/* Opened tolerantly, because the cluster file may not exist; the caller then holds a valid handle
   whose lookups have no open store behind them. */
int pdradmin_create_clusterPDR(const char *file, const char *tag, pdr_handle_t **out)
{
    return create_PDR(file, tag, tag, 1, QLNSAT_PDR_CLUSTER, 0, out);
}

int pdradmin_create_localPDR(const char *file, const char *tag, pdr_handle_t **out)
{
    return create_PDR(file, tag, tag, 1, QLNSAT_PDR_LOCAL, 0, out);
}

void pdradmin_free(pdr_handle_t *pdr)
{
    if (pdr == NULL)
        return;
    adminreg_close_registry(&pdr->store);
    at_strfini(&pdr->file);
    at_strfini(&pdr->tag);
    at_strfini(&pdr->default_tag);
    at_strfini(&pdr->private_domain);
    pdr->valid = 0;
    at_free(pdr);
}

/* Returns the handle itself or null, so callers test the result against null. It is the entry
   check of the public operations and also covers a null handle. */
pdr_handle_t *pdradmin_verify_pdr(pdr_handle_t *pdr)
{
    return pdr != NULL && pdr->valid == 1 && pdr->kind >= 0 && pdr->kind < 4 ? pdr : NULL;
}

/* The text belongs to the handle and must not be used after pdradmin_free. */
const char *pdradmin_get_fqfn(pdr_handle_t *pdr)
{
    return pdradmin_verify_pdr(pdr) != NULL ? pdr->file.str : NULL;
}

const char *pdradmin_kind_name(int kind)
{
    /* Indexed by kind, so the order of the texts has to follow the kind numbers. */
    static const char *const names[4] = {"rb", "ab", "cluster", "local"};

    return kind >= 0 && kind < 4 ? names[kind] : "invalid";
}

/* Domain names */

/* The first "@" of a name when it is not its first character, else null. */
static const char *inner_at(const char *name)
{
    const char *at = strchr(name, '@');

    return at != NULL && at != name ? at : NULL;
}

/* A name is long when it has text on both sides of its first "@": "sales@node1" is long, while
   "sales", "sales@" and "@node1" are not. */
static int is_long(const char *name)
{
    const char *at = inner_at(name);

    return at != NULL && at[1] != '\0';
}

/* The other form of a name: the part before an inner "@", else the name, "@" and the tag. */
static int other_form(pdr_handle_t *pdr, const char *name, at_string_t *out)
{
    const char *at = inner_at(name);
    int rc;

    /* out is released before name is read, so name must not point into out. */
    at_strfini(out);
    if (at != NULL)
        rc = at_strninit(out, name, (int)(at - name));
    else
        rc = at_strinit(out, name) != 0 || at_strcats(out, "@") != 0 ||
             at_strcat(out, &pdr->tag) != 0;
    return rc != 0 ? ADMIN_ERR_NOMEM : 0;
}

static int tag_accepted(pdr_handle_t *pdr, const char *suffix)
{
    /* The handle's own tag matches in any letter case, the default tag only exactly. With tag
       "node1" and default tag "Clu", the suffixes "NODE1" and "Clu" are accepted and "clu" is not. */
    return (pdr->tag.str != NULL && strcasecmp(suffix, pdr->tag.str) == 0) ||
           (pdr->default_tag.str != NULL && strcmp(suffix, pdr->default_tag.str) == 0);
}

/* Checks a name and copies it, without looking into the store. With tag "node1", "sales" and
   "sales@node1" come back unchanged, "@x" becomes "@x@node1" because a leading "@" is not a
   separator, and a suffix that tag_accepted refuses gives ADMIN_ERR_PDR_TAG. */
int pdradmin_get_domainname(pdr_handle_t *pdr, const char *name, at_string_t *out)
{
    const char *at;

    /* Emptied before the checks, so a failed check never leaves the text of an earlier call in
       out. */
    if (out != NULL)
        at_strfini(out);
    if (pdradmin_verify_pdr(pdr) == NULL || name == NULL || out == NULL ||
        strchr(name, '\\') != NULL)
        return ADMIN_ERR_INVALID_ARGS;
    at = strchr(name, '@');
    if (at == name) {
        if (at_strinit(out, name) != 0 || at_strcats(out, "@") != 0 ||
            at_strcat(out, &pdr->tag) != 0)
            return ADMIN_ERR_NOMEM;
        return 0;
    }
    if (at != NULL && !tag_accepted(pdr, at + 1))
        return ADMIN_ERR_PDR_TAG;
    return at_strinit(out, name) != 0 ? ADMIN_ERR_NOMEM : 0;
}

/* In the root broker's repository only its private domain is valid. */
static int passes_root_rule(pdr_handle_t *pdr, const char *domain)
{
    const char *at;

    if (pdr->kind != QLNSAT_PDR_ROOT_BROKER)
        return 1;
    if (strcmp(domain, "root") == 0)
        return 1;
    /* The 4 is the length of "root": "root@node1" passes, "rooty" and "Root" do not. Other kinds
       of repository are not restricted. */
    at = inner_at(domain);
    return at != NULL && at - domain == 4 && strncmp(domain, "root", 4) == 0;
}

/* Also refuses null, so callers can go on to use the name as a string. An empty name passes here;
   for principals with a password get_user_pwdhash refuses it. */
static int usable_name(const char *name)
{
    return name != NULL && strchr(name, '\\') == NULL;
}

/* Finds a domain in whichever form it is stored and returns 1 or 0. With tag "node1" and default
   tag "clu", "sales" is tried as "sales", "sales@node1" and "sales@clu", and the first hit wins.
   "sales@node1" is tried as given and then as "sales". When section is given it receives the
   spelling that was found; the caller releases it and must use it, not its own spelling, for the
   store calls that follow. */
int pdradmin_is_domain_exists1(pdr_handle_t *pdr, const char *domain, at_string_t *section)
{
    at_string_t other = {NULL, 0};
    int found = 0;

    if (section != NULL)
        at_strfini(section);
    if (pdradmin_verify_pdr(pdr) == NULL || !usable_name(domain) || !passes_root_rule(pdr, domain))
        return 0;
    if (adminreg_domain_exists(&pdr->store, domain) == 0) {
        found = 1;
        /* Without memory for the spelling the domain is reported as missing, because callers that
           ask for section use its text as soon as the result is 1. */
        if (section != NULL && at_strinit(section, domain) != 0)
            found = 0;
        return found;
    }
    if (other_form(pdr, domain, &other) == 0 && adminreg_domain_exists(&pdr->store, other.str) == 0) {
        found = 1;
        if (section != NULL) {
            *section = other;
            /* The buffer now belongs to section. Emptying other keeps the at_strfini at the end
               from releasing the text the caller was just given. */
            other.str = NULL;
            other.len = 0;
        }
    } else if (at_strcmp(&pdr->default_tag, &pdr->tag) != 0 && !is_long(domain)) {
        /* Covers domains stored under the default tag, such as the cluster or host name, while the
           handle works with another tag. A long name already carries its suffix and is not
           extended. */
        if (at_strassign(&other, domain) == 0 && at_strcats(&other, "@") == 0 &&
            at_strcat(&other, &pdr->default_tag) == 0 &&
            adminreg_domain_exists(&pdr->store, other.str) == 0) {
            found = 1;
            if (section != NULL) {
                *section = other;
                other.str = NULL;
                other.len = 0;
            }
        }
    }
    at_strfini(&other);
    return found;
}

int pdradmin_is_domain_exists(pdr_handle_t *pdr, const char *domain)
{
    return pdradmin_is_domain_exists1(pdr, domain, NULL);
}

/* The usual entry checks of an operation on a domain: a usable handle (2), the root rule
 * (62) and, when asked, administrator rights (3). */
static int check_op(pdr_handle_t *pdr, const char *domain, int needs_admin)
{
    if (pdradmin_verify_pdr(pdr) == NULL || !usable_name(domain))
        return ADMIN_ERR_INVALID_ARGS;
    if (!passes_root_rule(pdr, domain))
        return ADMIN_ERR_INVALID_DOMAIN;
    /* Rights are checked last, so an unprivileged caller with a bad name or a forbidden domain
       gets the error for that and not ADMIN_ERR_PERMISSION. */
    if (needs_admin && !at_admin_is_privileged())
        return ADMIN_ERR_PERMISSION;
    return 0;
}

/* Creates a domain in the form this repository stores. With short_names set, "sales@node1" is
   stored as "sales"; otherwise "sales" is stored as "sales@node1" and a long name is kept as
   given. The root broker's repository takes no further domains. */
int pdradmin_add_domain(pdr_handle_t *pdr, const char *domain)
{
    at_string_t name = {NULL, 0};
    int rc;

    if (pdradmin_verify_pdr(pdr) == NULL || !usable_name(domain))
        return ADMIN_ERR_INVALID_ARGS;
    if (pdr->kind == QLNSAT_PDR_ROOT_BROKER)
        return ADMIN_ERR_INVALID_OP;
    if (!at_admin_is_privileged())
        return ADMIN_ERR_PERMISSION;
    if (pdr->short_names) {
        const char *at = inner_at(domain);
        rc = at != NULL ? at_strninit(&name, domain, (int)(at - domain)) : at_strinit(&name, domain);
        rc = rc != 0 ? ADMIN_ERR_NOMEM : 0;
    } else if (is_long(domain)) {
        rc = at_strinit(&name, domain) != 0 ? ADMIN_ERR_NOMEM : 0;
    } else {
        rc = other_form(pdr, domain, &name);
    }
    /* Taken only once the name is ready, and released only if it was obtained, since the unlock
       sits inside the success branch. */
    if (rc == 0)
        rc = adminreg_lock(&pdr->store);
    if (rc == 0) {
        /* The check and the creation are one step for other writers of the file. */
        rc = pdradmin_is_domain_exists(pdr, domain) ? ADMIN_ERR_DOMAIN_EXISTS
                                                    : adminreg_add_domain(&pdr->store, name.str);
        adminreg_unlock(&pdr->store);
    }
    at_strfini(&name);
    return rc;
}

/* Removes the section under the spelling the lookup found, so "sales" also deletes a domain stored
   as "sales@node1". The root broker's repository refuses, which protects its private domain. */
int pdradmin_delete_domain(pdr_handle_t *pdr, const char *domain)
{
    at_string_t section = {NULL, 0};
    int rc;

    if (pdradmin_verify_pdr(pdr) == NULL || !usable_name(domain))
        return ADMIN_ERR_INVALID_ARGS;
    if (pdr->kind == QLNSAT_PDR_ROOT_BROKER)
        return ADMIN_ERR_INVALID_OP;
    if (!at_admin_is_privileged())
        return ADMIN_ERR_PERMISSION;
    if (!pdradmin_is_domain_exists1(pdr, domain, &section))
        return ADMIN_ERR_DOMAIN_NOT_FOUND;
    rc = adminreg_remove_domainsection(&pdr->store, section.str);
    at_strfini(&section);
    return rc;
}

/* The integer of the domain's section or of a principal's subsection. */
static int read_domain_int(pdr_handle_t *pdr, const char *section, const char *user,
                           const char *name, int32_t *out)
{
    atconfig_section_t d = NULL;
    int rc;

    if (user != NULL)
        return adminreg_read_int_fr_section_sub(&pdr->store, section, user, name, out);
    rc = adminreg_open_section(&pdr->store, section, 0, &d);
    if (rc == 0)
        rc = adminreg_get_int_val(&pdr->store, &d, name, out);
    /* Called on the failure path as well, which is why d starts as null. */
    adminreg_free_section(&pdr->store, &d);
    return rc;
}

/* Only the expiry interval can be set. Null attributes or a null expiry change nothing and return
   0, but the entry checks come first, so a caller without rights still gets ADMIN_ERR_PERMISSION. */
int pdradmin_set_domain_attribs(pdr_handle_t *pdr, const char *domain,
                                const pd_domain_attribs_t *attribs)
{
    at_string_t section = {NULL, 0};
    atconfig_section_t d = NULL;
    int rc = check_op(pdr, domain, 1);

    if (rc != 0)
        return rc;
    if (attribs == NULL || attribs->expiry == NULL)
        return 0;
    /* A missing domain is reported as ADMIN_ERR_SET_EXPIRY, the same code as a failed write, so
       callers cannot tell the two apart. */
    if (!pdradmin_is_domain_exists1(pdr, domain, &section))
        return ADMIN_ERR_SET_EXPIRY;
    rc = adminreg_open_section(&pdr->store, section.str, 0, &d);
    if (rc == 0)
        rc = adminreg_set_int_val(&pdr->store, &d, "PD_expiryinterval", *attribs->expiry);
    adminreg_free_section(&pdr->store, &d);
    at_strfini(&section);
    return rc != 0 ? ADMIN_ERR_SET_EXPIRY : 0;
}

/* The expiry interval stored for a user of the domain, or for the domain itself (no user). */
static int get_expiry_period(pdr_handle_t *pdr, const char *user, const char *domain,
                             int32_t *interval)
{
    at_string_t section = {NULL, 0};
    int rc;

    *interval = 0;
    /* No administrator rights are asked for here, unlike for setting the interval. */
    rc = check_op(pdr, domain, 0);
    if (rc != 0)
        return rc;
    if (!pdradmin_is_domain_exists1(pdr, domain, &section))
        return ADMIN_ERR_GET_EXPIRY;
    rc = read_domain_int(pdr, section.str, user, "PD_expiryinterval", interval);
    at_strfini(&section);
    /* A failed read may have touched the output; it is put back to 0 so that every error leaves 0
       behind. */
    if (rc != 0)
        *interval = 0;
    return rc != 0 ? ADMIN_ERR_GET_EXPIRY : 0;
}

int pdradmin_get_domain_expiry_period(pdr_handle_t *pdr, const char *domain, int32_t *interval)
{
    if (interval == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    return get_expiry_period(pdr, NULL, domain, interval);
}

int pdradmin_get_user_expiry_period(pdr_handle_t *pdr, const char *user, const char *domain,
                                    int32_t *interval)
{
    if (interval == NULL || !usable_name(user))
        return ADMIN_ERR_INVALID_ARGS;
    return get_expiry_period(pdr, user, domain, interval);
}

/* The principal's own interval wins, and any failure to read it falls back to the domain's. A
   stored 0 is a successful read, so it is returned and does not fall back. */
int pdradmin_resolve_user_expiry_interval(pdr_handle_t *pdr, const char *user,
                                          const char *domain, int32_t *interval)
{
    if (pdradmin_get_user_expiry_period(pdr, user, domain, interval) == 0)
        return 0;
    return pdradmin_get_domain_expiry_period(pdr, domain, interval);
}

/* Joins a, b and c into a new string and hands its buffer to the vector. s is therefore released
   only on failure; after a successful push the text belongs to v. */
static int push_text(at_vector_t *v, const char *a, const char *b, const at_string_t *c)
{
    at_string_t s = {NULL, 0};

    if (at_strinit(&s, a) != 0 || (b != NULL && at_strcats(&s, b) != 0) ||
        (c != NULL && at_strcat(&s, c) != 0) || at_vector_push(v, s.str) != 0) {
        at_strfini(&s);
        return ADMIN_ERR_NOMEM;
    }
    return 0;
}

/* Lists domains in their long form where they belong to this repository. With tag "node1" and
   default tag "clu", the sections "sales", "hr@clu" and "it@other" give "sales@node1" and
   "hr@clu", and the third is left out. */
int pdradmin_listdomains(pdr_handle_t *pdr, at_vector_t *v)
{
    at_string_t name = {NULL, 0};
    int rc = 0, i;

    if (pdradmin_verify_pdr(pdr) == NULL || v == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    for (i = 0; rc == 0; i++) {
        const char *at;

        /* The index counts sections, not listed names, so a skipped section still moves the loop
           on. The loop ends through the error code; ADMIN_ERR_NO_MORE_DATA is the normal end and
           becomes 0 below. */
        rc = adminreg_enumerate_sections(&pdr->store, NULL, i, &name);
        if (rc != 0)
            break;
        at = inner_at(name.str);
        if (at != NULL) {
            if (tag_accepted(pdr, at + 1))
                rc = push_text(v, name.str, NULL, NULL);
        } else {
            rc = push_text(v, name.str, "@", &pdr->tag);
        }
    }
    at_strfini(&name);
    if (rc == ADMIN_ERR_NO_MORE_DATA)
        return 0;
    return rc == ADMIN_ERR_NOMEM ? ADMIN_ERR_LIST_DOMAINS : rc;
}

int pdradmin_listusers(pdr_handle_t *pdr, const char *domain, at_vector_t *v)
{
    at_string_t section = {NULL, 0};
    int rc;

    if (pdradmin_verify_pdr(pdr) == NULL || v == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    /* The domain name and the root rule are checked inside the lookup, so a null name or a
       forbidden domain also ends as ADMIN_ERR_DOMAIN_NOT_FOUND. */
    if (!pdradmin_is_domain_exists1(pdr, domain, &section))
        return ADMIN_ERR_DOMAIN_NOT_FOUND;
    rc = adminreg_listusers(&pdr->store, section.str, v);
    at_strfini(&section);
    return rc;
}

/* Answers 0 for a bad handle, an unusable name and a missing domain alike; a caller that needs the
   reason has to use an operation that returns an error code. */
int pdradmin_is_user_exists(pdr_handle_t *pdr, const char *user, const char *domain)
{
    at_string_t section = {NULL, 0};
    int yes;

    if (pdradmin_verify_pdr(pdr) == NULL || !usable_name(user) ||
        !pdradmin_is_domain_exists1(pdr, domain, &section))
        return 0;
    yes = adminreg_user_exists(&pdr->store, user, section.str) == 0;
    at_strfini(&section);
    return yes;
}

/* Computes the digest that is stored for a principal: SHA-1 over the bytes of the user name
   followed by those of the password. Because the name goes in, the same password gives different
   digests for different principals, and a digest cannot be carried over to a renamed one.
   write_password and pdradmin_authenticate_user both depend on this exact input order. */
int get_user_pwdhash(const char *user, const char *password, unsigned char out[PDR_DIGEST_LEN + 1])
{
    size_t ulen, plen;
    unsigned int dlen = 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    EVP_MD_CTX *ctx;
    int ok;

    if (user == NULL || password == NULL || out == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    ulen = strlen(user);
    plen = strlen(password);
    /* Both limits are byte lengths and are inclusive. A name that is too long gets the same code
       as an empty one, and a password that is too long the same as one that is too short. */
    if (ulen < 1 || ulen > PDR_NAME_MAX)
        return ADMIN_ERR_NAME_SHORT;
    if (plen < PDR_PASSWORD_MIN || plen > PDR_PASSWORD_MAX)
        return ADMIN_ERR_PASSWORD_SHORT;
    ctx = EVP_MD_CTX_new();
    ok = ctx != NULL && EVP_DigestInit_ex(ctx, EVP_sha1(), NULL) == 1 &&
         EVP_DigestUpdate(ctx, user, ulen) == 1 && EVP_DigestUpdate(ctx, password, plen) == 1 &&
         EVP_DigestFinal_ex(ctx, md, &dlen) == 1;
    /* Freeing a null context is allowed, so a failed EVP_MD_CTX_new needs no path of its own. */
    EVP_MD_CTX_free(ctx);
    if (!ok || dlen < PDR_DIGEST_LEN)
        return ADMIN_ERR_PASSWORD_HASH;
    memcpy(out, md, PDR_DIGEST_LEN);
    /* The extra byte ends the buffer with a zero, but a digest can hold zero bytes itself, so its
       length has to be passed along and never measured with strlen. */
    out[PDR_DIGEST_LEN] = 0;
    OPENSSL_cleanse(md, sizeof md);
    return 0;
}

/* Shared by adding a principal (create 1) and changing a password (create 0). Each step runs only
   while rc is 0, so every path reaches the clean-up at the end. */
static int write_password(pdr_handle_t *pdr, const char *user, const char *password,
                          const char *domain, int create)
{
    unsigned char digest[PDR_DIGEST_LEN + 1];
    at_string_t section = {NULL, 0};
    int rc = check_op(pdr, domain, 1);

    if (rc == 0 && !usable_name(user))
        rc = ADMIN_ERR_INVALID_ARGS;
    /* The length limits are applied before the domain is looked up, so an unacceptable password is
       reported even for a domain that does not exist. */
    if (rc == 0)
        rc = get_user_pwdhash(user, password, digest);
    if (rc == 0 && !pdradmin_is_domain_exists1(pdr, domain, &section))
        rc = ADMIN_ERR_DOMAIN_NOT_FOUND;
    if (rc == 0)
        rc = adminreg_set_pwd_to_usersection(&pdr->store, section.str, user, digest,
                                             PDR_DIGEST_LEN, create);
    /* Wiped with OPENSSL_cleanse because a plain memset before return may be dropped by the
       compiler. */
    OPENSSL_cleanse(digest, sizeof digest);
    at_strfini(&section);
    return rc;
}

int pdradmin_add_user(pdr_handle_t *pdr, const char *user, const char *password,
                      const char *domain)
{
    return write_password(pdr, user, password, domain, 1);
}

int pdradmin_change_pwd(pdr_handle_t *pdr, const char *user, const char *password,
                        const char *domain)
{
    return write_password(pdr, user, password, domain, 0);
}

/* Recomputes the digest from the given name and password and compares it with the stored one; 0
   means they match. No administrator rights are needed. The name must be spelled byte for byte as
   it was when the password was set, or the digest differs. */
int pdradmin_authenticate_user(pdr_handle_t *pdr, const char *user, const char *password,
                               const char *domain)
{
    unsigned char digest[PDR_DIGEST_LEN + 1], *stored = NULL;
    at_string_t section = {NULL, 0};
    int len = 0, rc = check_op(pdr, domain, 0);

    if (rc == 0 && !usable_name(user))
        rc = ADMIN_ERR_INVALID_ARGS;
    if (rc == 0)
        rc = get_user_pwdhash(user, password, digest);
    if (rc == 0 && !pdradmin_is_domain_exists1(pdr, domain, &section))
        rc = ADMIN_ERR_DOMAIN_NOT_FOUND;
    if (rc == 0)
        rc = adminreg_get_pwd_fr_usersection(&pdr->store, section.str, user, &stored, &len);
    /* The length is tested first so the comparison never reads past a shorter stored value.
       CRYPTO_memcmp takes the same time wherever the first difference lies. */
    if (rc == 0 && (len != PDR_DIGEST_LEN || CRYPTO_memcmp(stored, digest, PDR_DIGEST_LEN) != 0))
        rc = ADMIN_ERR_PASSWORD_MISMATCH;
    OPENSSL_cleanse(digest, sizeof digest);
    at_free(stored);
    at_strfini(&section);
    return rc;
}

int pdradmin_delete_user(pdr_handle_t *pdr, const char *user, const char *domain)
{
    at_string_t section = {NULL, 0};
    int rc = check_op(pdr, domain, 1);

    if (rc == 0 && !usable_name(user))
        rc = ADMIN_ERR_INVALID_ARGS;
    if (rc == 0 && !pdradmin_is_domain_exists1(pdr, domain, &section))
        rc = ADMIN_ERR_DOMAIN_NOT_FOUND;
    if (rc == 0)
        rc = adminreg_remove_usersection(&pdr->store, section.str, user);
    at_strfini(&section);
    return rc;
}

/* The principal's subsection of the domain's section. */
static int open_user(pdr_handle_t *pdr, const char *section, const char *user,
                     atconfig_section_t *out)
{
    /* Any failure to open the subsection is reported as a missing principal. */
    return adminreg_open_section_sub(&pdr->store, section, user, 0, out) != 0
               ? ADMIN_ERR_PRPL_NOT_FOUND
               : 0;
}

/* Ties each stored value name to an int member of pd_prpl_attribs_t and to the error returned when
   writing it fails. The principal type has to stay first, since pdradmin_set_user_attribs turns
   every later entry into 0 or 1. The members are accessed through an int pointer, so only int
   members may be listed; the expiry interval is a pointer in the structure and is handled apart. */
static const struct {
    const char *name;
    int set_code;
    size_t offset;
} kFlags[] = {
    {"PD_principaltype", ADMIN_ERR_SET_PRPLTYPE, offsetof(pd_prpl_attribs_t, prpl_type)},
    {"CanProxyFlag", ADMIN_ERR_SET_CANPROXY, offsetof(pd_prpl_attribs_t, can_proxy)},
    {"CanAcceptProxyFlag", ADMIN_ERR_SET_CANACCEPTPROXY,
     offsetof(pd_prpl_attribs_t, can_accept_proxy)},
    {"IsBrokerAdmin", ADMIN_ERR_SET_ISBROKERADMIN, offsetof(pd_prpl_attribs_t, is_broker_admin)},
    {"IsDomainAdmin", ADMIN_ERR_SET_ISDOMAINADMIN, offsetof(pd_prpl_attribs_t, is_domain_admin)},
};

/* Writes the attributes one by one and stops at the first failure, whose code names the attribute.
   Values written before it are not taken back. */
int pdradmin_set_user_attribs(pdr_handle_t *pdr, const char *user, const char *domain,
                              const pd_prpl_attribs_t *attribs)
{
    at_string_t section = {NULL, 0};
    atconfig_section_t u = NULL;
    size_t i;
    int rc = check_op(pdr, domain, 1);

    if (rc == 0 && (!usable_name(user) || attribs == NULL))
        rc = ADMIN_ERR_INVALID_ARGS;
    if (rc == 0 && !pdradmin_is_domain_exists1(pdr, domain, &section))
        rc = ADMIN_ERR_DOMAIN_NOT_FOUND;
    if (rc == 0)
        rc = open_user(pdr, section.str, user, &u);
    /* A null expiry leaves the stored interval as it is; the table entries below are written on
       every call, so the caller must fill in all of them. */
    if (rc == 0 && attribs->expiry != NULL &&
        adminreg_set_int_val(&pdr->store, &u, "PD_expiryinterval", *attribs->expiry) != 0)
        rc = ADMIN_ERR_SET_EXPIRY;
    for (i = 0; rc == 0 && i < sizeof kFlags / sizeof kFlags[0]; i++) {
        int v = *(const int *)((const char *)attribs + kFlags[i].offset);

        /* The principal type is a number; the four permissions are flags. */
        if (i > 0)
            v = v != 0 ? 1 : 0;
        /* A permission given as 5 is stored as 1, while a principal type of 5 stays 5. */
        if (adminreg_set_int_val(&pdr->store, &u, kFlags[i].name, v) != 0)
            rc = kFlags[i].set_code;
    }
    adminreg_free_section(&pdr->store, &u);
    at_strfini(&section);
    return rc;
}

/* Reads what pdradmin_set_user_attribs writes, and asks for administrator rights as well. A value
   that cannot be read comes back as 0 and is not an error. The structure is left untouched when a
   check or the opening of the principal fails. */
int pdradmin_get_user_attribs(pdr_handle_t *pdr, const char *user, const char *domain,
                              pd_prpl_attribs_t *attribs)
{
    at_string_t section = {NULL, 0};
    atconfig_section_t u = NULL;
    size_t i;
    int rc = check_op(pdr, domain, 1);

    if (rc == 0 && (!usable_name(user) || attribs == NULL))
        rc = ADMIN_ERR_INVALID_ARGS;
    if (rc == 0 && !pdradmin_is_domain_exists1(pdr, domain, &section))
        rc = ADMIN_ERR_DOMAIN_NOT_FOUND;
    if (rc == 0)
        rc = open_user(pdr, section.str, user, &u);
    if (rc == 0) {
        int32_t v;

        /* expiry points to storage of the caller; null means the interval is not wanted. */
        if (attribs->expiry != NULL) {
            *attribs->expiry = 0;
            if (adminreg_get_int_val(&pdr->store, &u, "PD_expiryinterval", &v) == 0)
                *attribs->expiry = v;
        }
        for (i = 0; i < sizeof kFlags / sizeof kFlags[0]; i++) {
            int *target = (int *)((char *)attribs + kFlags[i].offset);

            *target = 0;
            if (adminreg_get_int_val(&pdr->store, &u, kFlags[i].name, &v) == 0)
                *target = v;
        }
    }
    adminreg_free_section(&pdr->store, &u);
    at_strfini(&section);
    return rc;
}

/* The repository list of a broker administration handle */

static int leading_number_above_4(const at_string_t *version)
{
    /* "5.1" and "10.0" give 1, "4.9" gives 0 because strtol stops at the point. The digit test
       comes first because strtol would also accept leading blanks and a sign. */
    return version->str != NULL && isdigit((unsigned char)version->str[0]) &&
           strtol(version->str, NULL, 10) > 4;
}

/* Creates one repository of a broker kind from a plug-in's source location and records it. */
static int add_broker_pdr(atadmin_t *h, pluginsadm_ctx_t *plugin, int kind, const char *host,
                          const at_string_t *cluster, int short_names)
{
    at_string_t source = {NULL, 0}, tag = {NULL, 0};
    /* The cluster name comes before the host name as default tag, so that the nodes of a cluster
       share one. */
    const char *default_tag = cluster->str != NULL ? cluster->str : host;
    int present = 0, rc;
    pdr_handle_t *pdr = NULL;

    if (!(kind == QLNSAT_PDR_ROOT_BROKER ? pluginsadm_get_rbauthsource(plugin, &source)
                                         : pluginsadm_get_abauthsource(plugin, &source))) {
        at_strfini(&source);
        return QLNSAT_ERR_LOCALCONFIG;
    }
    rc = kind == QLNSAT_PDR_ROOT_BROKER ? atadmin_get_root_broker_tag(h, &present, &tag)
                                        : atadmin_get_auth_broker_tag(h, &present, &tag);
    /* On first use the default tag is stored as the broker's tag. Later calls read the stored tag,
       which may by then differ from the default; that is why create_PDR gets both. */
    if (rc == 0 && !present) {
        rc = kind == QLNSAT_PDR_ROOT_BROKER ? atadmin_set_root_broker_tag(h, default_tag)
                                            : atadmin_set_auth_broker_tag(h, default_tag);
        if (rc == 0)
            rc = at_strassign(&tag, default_tag) != 0 ? ADMIN_ERR_NOMEM : 0;
    }
    if (rc == 0)
        rc = create_PDR(source.str, tag.str, default_tag, cluster->str != NULL, kind, short_names,
                        &pdr);
    if (rc == 0) {
        pdr->owner = h;
        /* Once pushed, the repository is held by the list, and rb_pdr or ab_pdr is only a second
           pointer to it. If the push fails nothing else refers to it, so it is freed here. */
        if (at_vector_push(h->pdrs, pdr) != 0) {
            pdradmin_free(pdr);
            rc = ADMIN_ERR_NOMEM;
        } else if (kind == QLNSAT_PDR_ROOT_BROKER) {
            h->rb_pdr = pdr;
        } else {
            h->ab_pdr = pdr;
        }
    }
    at_strfini(&source);
    at_strfini(&tag);
    return rc;
}

at_vector_t *atadmin_get_pdrs(atadmin_t *h)
{
    at_string_t cluster = {NULL, 0}, version = {NULL, 0}, source = {NULL, 0};
    at_vector_t *plugins = NULL;
    char *host = NULL;
    int mode, short_names, rc = 0, i;

    if (h == NULL)
        return NULL;
    /* An empty list does not count as built, so a call that added no repository is tried again the
       next time. */
    if (h->pdrs != NULL && !at_vector_isempty(h->pdrs))
        return h->pdrs;
    /* The mode, host name and cluster name are fetched before the write lock is taken. The early
       returns hand back h->pdrs as it stands, which may be null. */
    mode = atadmin_get_mode(h);
    if (mode == 0) {
        errhandler_end(FN_PDRS, "broker mode", ADMIN_ERR_NO_MODE);
        return h->pdrs;
    }
    if (atadmin_get_fully_hostname(&host) != 0) {
        errhandler_end(FN_PDRS, "host name", ADMIN_ERR_FQHN);
        return h->pdrs;
    }
    /* No cluster name is not an error: a null cluster.str stands for "no cluster" in everything
       below. */
    if (atadmin_get_clustername(h, &cluster) != 0)
        at_strfini(&cluster);

    QLNSAT_WLOCK(h->lock);
    if (h->pdrs != NULL && !at_vector_isempty(h->pdrs)) {
        /* Another thread built the list meanwhile. */
        QLNSAT_RELEASE(h->lock);
        at_strfini(&cluster);
        at_free(host);
        return h->pdrs;
    }
    if (h->pdrs == NULL && at_vector_new(&h->pdrs) != 0)
        rc = ADMIN_ERR_NOMEM;
    if (rc == 0 && at_vector_new(&plugins) != 0)
        rc = ADMIN_ERR_NOMEM;
    if (rc == 0 && pluginsadm_is_valid(&h->plugins) &&
        pluginsadm_get_plugininfos(&h->plugins, plugins) != 0)
        rc = ADMIN_ERR_LIST_PLUGINS;
    /* Versions whose leading number is above 4 store new domains under short names; an unreadable
       version gives 0 and so long names. */
    short_names = atadmin_get_version(h, &version) == 0 && leading_number_above_4(&version);
    for (i = 0; rc == 0 && i < at_vector_size(plugins); i++) {
        pluginsadm_ctx_t *p = (pluginsadm_ctx_t *)at_vector_get(plugins, i);

        if (!pluginsadm_is_privatedomain(p))
            continue;
        /* The mode is a set of bits, so a broker that is both root and authentication broker gets
           two repositories from one plug-in. */
        if (mode & QLNSAT_BROKER_MODE_ROOT)
            rc = add_broker_pdr(h, p, QLNSAT_PDR_ROOT_BROKER, host, &cluster, short_names);
        if (rc == 0 && (mode & QLNSAT_BROKER_MODE_AUTH))
            rc = add_broker_pdr(h, p, QLNSAT_PDR_AUTH_BROKER, host, &cluster, short_names);
        /* The cluster repository uses the cluster name as its tag and is added only when the
           plug-in names a source for it. A plug-in without one is passed over without an error. */
        if (rc == 0 && cluster.str != NULL && pluginsadm_get_clustersource(p, &source)) {
            pdr_handle_t *pdr = NULL;

            rc = pdradmin_create_clusterPDR(source.str, cluster.str, &pdr);
            if (rc == 0) {
                pdr->owner = h;
                if (at_vector_push(h->pdrs, pdr) != 0) {
                    pdradmin_free(pdr);
                    rc = ADMIN_ERR_NOMEM;
                } else {
                    h->cluster_pdr = pdr;
                }
            }
        }
    }
    /* Runs on success and failure alike, because the plug-in entries are needed only while the
       list is built. */
    for (i = 0; i < at_vector_size(plugins); i++)
        pluginsadm_fini((pluginsadm_ctx_t *)at_vector_get(plugins, i));
    at_vector_fini(plugins, 0);
    QLNSAT_RELEASE(h->lock);
    at_strfini(&cluster);
    at_strfini(&version);
    at_strfini(&source);
    at_free(host);
    errhandler_end(FN_PDRS, "Failed to initiate broker's PDRs", rc);
    return h->pdrs;
}
