/*
 * Broker attributes, domain information, snapshot and the plug-in name of a credential.
 */
#define AT_ERR_SOURCE "at_client_protocol"

#include "client/protocol/at_protocol_attrs.h"

#include <openssl/pem.h>
#include <stdlib.h>
#include <string.h>

#include "client/api/at_client_handle.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/credmgr/at_cert.h"
#include "client/msgtransport/at_msgpacket.h"
#include "client/pluginframe/authenticate_api.h"
#include "client/pluginframe/pluginloader.h"
#include "client/protocol/at_client_proxy.h"
#include "client/protocol/at_protocol.h"
#include "client/utils/at_hostname.h"
#include "qlnsat_api.h"
#include "qlnsat_log.h"

enum {
    FN_BUILD = 6,
    FN_GET_DOMAIN_INFOS = 24,
    FN_PULL = 25,
    FN_PUSH = 26,
    FN_PARSE_DBE = 27,
    FN_ROOTS_DB = 28,
    FN_CONFIG = 30,
    FN_PARSE_ONE = 31,
    FN_GET_DOMAIN_INFOS_EX = 42,
    FN_PLUGIN_NAME = 43,
    FN_SNAPSHOT = 49
};

#define PUT(fn, code, text) AT_ERR_PUT(AT_LIB_PROTOCOL, (fn), (code), (text))

/* Wraps a text without copying it: the result borrows the pointer, is valid only as long as that
   text and must not be passed to at_strfini. Null gives a null string of length 0. */
static at_string_t cstr(const char *t)
{
    at_string_t s;
    s.str = (char *)t;
    s.len = t != NULL ? (int)strlen(t) : 0;
    return s;
}

/* ---- configuration ---- */

static int broker_dword(atconfig_t *cfg, const char *name, int *out)
{
    /* Leaves *out alone when the value cannot be read, so the caller's preset acts as the default.
       The code is still returned, which lets a caller tell an absent setting from one that is 0. */
    at_string_t path = cstr(AT_BROKER_SECTION), n = cstr(name);
    int32_t v = 0;
    int rc;

    if (cfg == NULL || out == NULL)
        return PUT(FN_CONFIG, QLNSAT_ERR_INVALIDARG, name);
    /* The name of the setting doubles as the error text above, so a null argument can be traced to
       the setting that was asked for. */
    rc = atconfig_get_integer_value_rec(cfg, NULL, &path, &n, &v);
    if (rc == 0)
        *out = v;
    else
        at_err_clear(); /* absent is an answer, not a failure */
    return rc;
}

int at_pushpull_enabled(atconfig_t *cfg, int *out)
{
    return broker_dword(cfg, "IsPushPullEnabled", out);
}

int at_broker_mode(atconfig_t *cfg, int *out)
{
    return broker_dword(cfg, "Mode", out);
}

int at_attrs_name_is_safe(const char *name)
{
    /* Names that pass become single steps of a configuration path. A backslash is the separator
       used by at_attrs_join_path, so a\b would turn into two levels; quotes, control characters
       and 0x7F are refused as well. Reading the bytes as unsigned keeps those from 0x80 up from
       comparing as negative and being taken for control characters. */
    const unsigned char *p;

    if (name == NULL || name[0] == '\0')
        return 0;
    for (p = (const unsigned char *)name; *p != '\0'; p++)
        if (*p == '\\' || *p == '"' || *p < 0x20 || *p == 0x7F)
            return 0;
    return 1;
}

/* ---- reply parsing ---- */

/* One name="value" pair, or the end: 1 with *name and *value (at_free), 0 at ">", or a
 * negative number after pushing the protocol error. */
static int next_pair(const char *reply, int *pos, char **name, char **value, int fn)
{
    /* Both outputs belong to the caller after a 1 and are null after any other result. The error
       is recorded under the function number passed in, so it points at the parser that was
       running. A text that ends without ">" is an error, not an end. */
    char *tok = NULL;
    int kind;

    *name = *value = NULL;
    kind = get_token(reply, pos, &tok);
    if (kind == AT_TOKEN_CLOSE) {
        at_free(tok);
        return 0;
    }
    if (kind != AT_TOKEN_WORD) {
        at_free(tok);
        PUT(fn, QLNSAT_ERR_INVALIDARG,
            "Protocol error: Expecting name in name value pairs but found something else");
        return -1;
    }
    /* the word runs up to "=": blanks before it are not part of the name */
    {
        /* get_token ends a word at "=", so in name ="v" the token is the word with its blank;
           trimming makes it equal to the key the parsers compare with. */
        int n = (int)strlen(tok);
        while (n > 0 && (tok[n - 1] == ' ' || tok[n - 1] == '\t'))
            tok[--n] = '\0';
    }
    *name = tok;
    tok = NULL;
    kind = get_token(reply, pos, &tok);
    /* The "=" token carries an empty text of its own that has to be freed too, before tok is used
       again for the value. */
    at_free(tok);
    tok = NULL;
    if (kind != AT_TOKEN_EQUALS) {
        PUT(fn, QLNSAT_ERR_INVALIDARG, "Protocol error: Expecting = but found something else");
        goto fail;
    }
    kind = get_token(reply, pos, &tok);
    if (kind != AT_TOKEN_QUOTED) {
        at_free(tok);
        PUT(fn, QLNSAT_ERR_INVALIDARG,
            "Protocol error: Expecting value in name value pairs but found something else");
        goto fail;
    }
    *value = tok;
    return 1;
/* Only the name can be held at this point, as *value is set in the last step before success. */
fail:
    at_free(*name);
    *name = NULL;
    return -1;
}

/* Consumes the opening "<" and leaves *pos in front of the first name, which is where next_pair
   expects to start. */
static int expect_open(const char *reply, int *pos, int fn)
{
    char *tok = NULL;
    int kind;

    if (reply == NULL)
        return PUT(fn, QLNSAT_ERR_INVALIDARG, "input string");
    kind = get_token(reply, pos, &tok);
    at_free(tok);
    if (kind != AT_TOKEN_OPEN)
        return PUT(fn, QLNSAT_ERR_INVALIDARG, "Protocol error: command should start with <");
    return 0;
}

/* Returns the first pair with the wanted name and stops there, so the rest of the reply is not
   examined. A well-formed reply without the key is a success with a null *value, which callers
   must allow for; the text found belongs to them. */
int parse_input_stream_brokers_attr(const char *reply, const char *key, char **value)
{
    int pos = 0, rc;
    char *name, *val;

    *value = NULL;
    if ((rc = expect_open(reply, &pos, FN_PARSE_ONE)) != 0)
        return rc;
    while ((rc = next_pair(reply, &pos, &name, &val, FN_PARSE_ONE)) == 1) {
        /* The comparison is stored before the name is freed, since its result is still needed
           afterwards. */
        int mine = strcmp(name, key) == 0;
        at_free(name);
        if (mine) {
            *value = val;
            return 0;
        }
        at_free(val);
    }
    return rc == 0 ? 0 : QLNSAT_ERR_INVALIDARG;
}

/* One entry as one block: the entry, its two records and their texts chained to it. */
static int add_entry(at_vector_t *stack, const char *dtype, const char *dname, const char *host,
                     int port)
{
    qlnsat_domain_broker_entry_t *e;
    void *root;

    /* Type and name become path steps when the entry is written to the configuration, hence the
       strict check. The host is stored as a value, so the loop below refuses control characters in
       it and nothing else. */
    if (stack == NULL || !at_attrs_name_is_safe(dtype) || !at_attrs_name_is_safe(dname) ||
        host == NULL || host[0] == '\0')
        return PUT(FN_CONFIG, QLNSAT_ERR_INVALIDARG, "entries or dtype or dname or host invalid");
    for (const unsigned char *p = (const unsigned char *)host; *p != '\0'; p++)
        if (*p < 0x20 || *p == 0x7F)
            return PUT(FN_CONFIG, QLNSAT_ERR_INVALIDARG,
                       "entries or dtype or dname or host invalid");
    e = (qlnsat_domain_broker_entry_t *)at_calloc((int)sizeof *e, NULL);
    if (e == NULL)
        return PUT(FN_CONFIG, QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_domain_broker_entry_t");
    root = e;
    /* Both records and the three texts hang on e. One at_free(e) therefore undoes any partly built
       entry, and the chained conditions stop at the first allocation that fails. */
    e->domain = (qlnsat_domaininfo_t *)at_calloc((int)sizeof *e->domain, e);
    e->broker = (qlnsat_brokerinfo_t *)at_calloc((int)sizeof *e->broker, e);
    if (e->domain == NULL || e->broker == NULL ||
        (e->domain->domaintype = at_chain_alloc_string_val(&root, dtype)) == NULL ||
        (e->domain->domainname = at_chain_alloc_string_val(&root, dname)) == NULL ||
        (e->broker->host = at_chain_alloc_string_val(&root, host)) == NULL) {
        at_free(e);
        return PUT(FN_CONFIG, QLNSAT_ERR_NOMEM,
                   "Unable to alloc qlnsat_domaininfo_t or qlnsat_brokerinfo_t");
    }
    e->broker->port = port;
    /* Once pushed, the entry belongs to the stack; only when the push fails does it have to be
       freed here. */
    if (at_vector_push(stack, e) != 0) {
        at_free(e);
        return PUT(FN_CONFIG, QLNSAT_ERR_NOMEM,
                   "Unable to add entry to STACK because of memory issue");
    }
    return 0;
}

/* The entries of the stack as one array: each entry block is chained to the array, which takes
 * over its records, so one at_free of the array frees everything. The stack is left empty. */
static int stack_to_array(at_vector_t *stack, qlnsat_domain_broker_entry_t **entries, int *count)
{
    int n = at_vector_size(stack), i;
    qlnsat_domain_broker_entry_t *array;

    *entries = NULL;
    *count = 0;
    /* No entries is a success with a null array and a count of 0. */
    if (n <= 0)
        return 0;
    array = (qlnsat_domain_broker_entry_t *)at_calloc(n * (int)sizeof *array, NULL);
    if (array == NULL)
        return PUT(FN_PARSE_DBE, QLNSAT_ERR_NOMEM,
                   "Unable to alloc array of qlnsat_domain_broker_entry_t");
    for (i = 0; i < n; i++) {
        qlnsat_domain_broker_entry_t *e = at_vector_get(stack, i);
        /* This copies the pointers, not the records behind them. They stay valid because the whole
           entry block is linked to the array on the next line. */
        array[i] = *e;
        at_link_memory(array, e);
    }
    /* The entries now belong to the array, so the stack has to give them up: both callers go on to
       call at_vector_fini(stack, 1), which would otherwise release them a second time. If the
       array cannot be allocated, this point is not reached and the stack keeps its entries for
       that call. */
    while (at_vector_pop(stack) != NULL)
        ;
    *entries = array;
    *count = n;
    return 0;
}

/* Walks the pairs and gathers one entry at a time: _domain_broker_entry_index opens it, type, name
   and host are collected in between, and _broker_port completes it. With the index "0", then "t",
   "d", "h" and the port "1234", the last pair adds an entry for domain d of type t at h:1234.
   Names it does not know are skipped. The result is a single array that one at_free releases. */
int parse_input_stream_brokers_attrs_dbe(const char *reply, at_string_t *command,
                                         qlnsat_domain_broker_entry_t **entries, int *count)
{
    at_vector_t *stack = NULL;
    char *name, *val, *dtype = NULL, *dname = NULL, *host = NULL;
    int pos = 0, open = 0, rc;

    *entries = NULL;
    *count = 0;
    if ((rc = expect_open(reply, &pos, FN_PARSE_DBE)) != 0)
        return rc;
    if (at_vector_new(&stack) != 0)
        return PUT(FN_PARSE_DBE, QLNSAT_ERR_NOMEM, "Unable to alloc sk_new_null()");
    while ((rc = next_pair(reply, &pos, &name, &val, FN_PARSE_DBE)) == 1) {
        char **slot = NULL;
        int added = 0;
        if (strcmp(name, "command") == 0) {
            if (command != NULL) {
                /* The value is copied into the caller's string; val itself is still freed at the
                   end of the round. */
                at_strfini(command);
                at_strinit(command, val);
            }
        } else if (strcmp(name, "_domain_broker_entry_index") == 0) {
            /* The same reply can carry the broker's own _broker_name and _broker_port, which are
               not part of an entry. This flag makes such a port add nothing, and a host picked up
               outside an entry is replaced when the entry's own arrives. */
            open = 1;
        } else if (strcmp(name, "_domain_type") == 0) {
            slot = &dtype;
        } else if (strcmp(name, "_domain_name") == 0) {
            slot = &dname;
        } else if (strcmp(name, "_broker_name") == 0) {
            slot = &host;
        } else if (strcmp(name, "_broker_port") == 0 && open) {
            /* A missing type, name or host is still null here and makes add_entry refuse it, which
               fails the whole reply. A port that is not a number is read as 0. */
            added = add_entry(stack, dtype, dname, host, (int)strtol(val, NULL, 10));
            /* add_entry made its own copies, so the collected texts can go. Clearing them keeps
               the next entry from inheriting a field it did not bring itself. */
            at_free(dtype);
            at_free(dname);
            at_free(host);
            dtype = dname = host = NULL;
            open = 0;
        }
        /* The slot takes over the value, and val is cleared so that the free below does not touch
           it. A repeated key replaces the earlier text. */
        if (slot != NULL) {
            at_free(*slot);
            *slot = val;
            val = NULL;
        }
        at_free(name);
        at_free(val);
        if (added != 0) {
            /* Marks the failure for the code after the loop, which otherwise takes 0 as having
               reached the closing ">". */
            rc = -1;
            break;
        }
    }
    /* Frees fields collected for an entry that was never completed; after a completed one they are
       null. */
    at_free(dtype);
    at_free(dname);
    at_free(host);
    /* An array is built only after the closing ">" was read, so a reply that breaks off gives no
       partial list. Syntax errors and refused entries both come back as QLNSAT_ERR_INVALIDARG. */
    if (rc == 0)
        rc = stack_to_array(stack, entries, count);
    else
        rc = QLNSAT_ERR_INVALIDARG;
    at_vector_fini(stack, 1);
    return rc;
}

/* ---- the roots database ---- */

static int section_at(atconfig_t *cfg, const char *path, int create, atconfig_section_t *out)
{
    at_string_t p = cstr(path);
    *out = NULL;
    return atconfig_traverse_sections(cfg, NULL, &p, create, out);
}

/* Lists the names directly below a section as separately allocated texts; the caller releases them
   with at_vector_fini(names, 1). A section that cannot be opened gives the configuration's own
   code and a null list, and an existing one without children gives an empty list. */
int at_attrs_subsection_names(atconfig_t *cfg, const char *path, int fn, at_vector_t **names)
{
    atconfig_section_t sec = NULL;
    int rc, i;

    *names = NULL;
    if ((rc = section_at(cfg, path, 0, &sec)) != 0)
        return rc;
    if ((rc = at_vector_new(names)) != 0) {
        atconfig_release_section(cfg, &sec);
        return PUT(fn, QLNSAT_ERR_NOMEM, "Unable to alloc sk_new_null()");
    }
    for (i = 0;; i++) {
        at_string_t name = {NULL, 0};
        char *copy;
        /* Enumeration has no count to go by: the first index that fails is taken as the end, and
           the error it recorded is dropped. */
        if (atconfig_enumerate_sections(cfg, &sec, i, &name) != 0) {
            at_strfini(&name);
            at_err_clear(); /* past the last */
            break;
        }
        copy = at_alloc(name.len + 1);
        /* Until the push succeeds the copy belongs to this function, which is why it is freed here
           and not along with the list. */
        if (copy == NULL || at_vector_push(*names, copy) != 0) {
            at_free(copy);
            at_strfini(&name);
            rc = PUT(fn, QLNSAT_ERR_NOMEM, "Unable to alloc sk_new_null()");
            break;
        }
        memcpy(copy, name.str != NULL ? name.str : "", (size_t)name.len);
        copy[name.len] = '\0';
        at_strfini(&name);
    }
    /* The section is released on success and on failure alike; after a failure the partly filled
       list is freed as well, so callers get either the full list or null. */
    atconfig_release_section(cfg, &sec);
    if (rc != 0) {
        at_vector_fini(*names, 1);
        *names = NULL;
    }
    return rc;
}

static int subsections(atconfig_t *cfg, const char *path, at_vector_t **names)
{
    return at_attrs_subsection_names(cfg, path, FN_ROOTS_DB, names);
}

char *at_attrs_join_path(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    /* The two extra bytes are for the separator and the terminating zero: joining A and B takes 4
       bytes. The second copy brings the zero along. Neither argument may be null. */
    char *out = at_alloc((int)(la + lb + 2));
    if (out == NULL)
        return NULL;
    memcpy(out, a, la);
    out[la] = '\\';
    memcpy(out + la + 1, b, lb + 1);
    return out;
}

/* Reads a three-level tree, section\broker\DomainMaps\type\name, where the innermost section holds
   PrimaryBrokerHost and PrimaryBrokerPort. The entries come out flat: the broker section a domain
   was found under is not recorded, so the same domain can appear once for each of several brokers.
   The result is one array, freed with one at_free. */
int at_domain_broker_entry_get_all(atconfig_t *cfg, const char *section,
                                   qlnsat_domain_broker_entry_t **entries, int *count)
{
    at_vector_t *brokers = NULL, *stack = NULL;
    int rc, b;

    *entries = NULL;
    *count = 0;
    if (cfg == NULL || section == NULL)
        return PUT(FN_ROOTS_DB, QLNSAT_ERR_INVALIDARG, "localconfig NULL");
    if ((rc = subsections(cfg, section, &brokers)) != 0)
        return PUT(FN_ROOTS_DB, rc, "at_domain_broker_entry_get_all");
    if (at_vector_new(&stack) != 0) {
        at_vector_fini(brokers, 1);
        return PUT(FN_ROOTS_DB, QLNSAT_ERR_NOMEM, "Unable to alloc sk_new_null()");
    }
    /* The loops on all three levels test rc, so the first failure ends the whole listing while the
       cleanup at the end of each level still runs. */
    for (b = 0; rc == 0 && b < at_vector_size(brokers); b++) {
        char *bpath = at_attrs_join_path(section, at_vector_get(brokers, b));
        char *mpath = bpath != NULL ? at_attrs_join_path(bpath, "DomainMaps") : NULL;
        at_vector_t *types = NULL;
        int t;
        if (mpath == NULL) {
            /* A null mpath covers both joins, as the second is tried only when the first
               succeeded. */
            rc = PUT(FN_ROOTS_DB, QLNSAT_ERR_NOMEM, "at_brokerinfo_new failed ");
        } else if ((rc = subsections(cfg, mpath, &types)) != 0) {
            PUT(FN_ROOTS_DB, rc, "at_domain_broker_entry_get_all");
        }
        for (t = 0; rc == 0 && t < at_vector_size(types); t++) {
            const char *type = at_vector_get(types, t);
            char *tpath = at_attrs_join_path(mpath, type);
            at_vector_t *names = NULL;
            int n;
            /* When the join fails, rc is still 0 and becomes the memory error; when the listing
               fails, its own code is kept. */
            if (tpath == NULL || (rc = subsections(cfg, tpath, &names)) != 0) {
                rc = rc != 0 ? rc : PUT(FN_ROOTS_DB, QLNSAT_ERR_NOMEM, "at_domaininfo_new failed ");
            }
            for (n = 0; rc == 0 && n < at_vector_size(names); n++) {
                const char *dname = at_vector_get(names, n);
                char *npath = at_attrs_join_path(tpath, dname);
                at_string_t p = cstr(npath), hn = cstr("PrimaryBrokerHost"),
                            pn = cstr("PrimaryBrokerPort"), host = {NULL, 0};
                int32_t port = 0;
                if (npath == NULL) {
                    rc = PUT(FN_ROOTS_DB, QLNSAT_ERR_NOMEM, "at_domaininfo_new failed ");
                } else if ((rc = atconfig_get_string_value_rec(cfg, NULL, &p, &hn, &host)) != 0 ||
                           (rc = atconfig_get_integer_value_rec(cfg, NULL, &p, &pn, &port)) != 0) {
                    /* a section without its host or port fails the listing: it cannot be sent */
                    PUT(FN_ROOTS_DB, rc, "at_domain_broker_entry_get_all");
                } else {
                    /* add_entry copies type, name and host, so the strings read in this round can
                       be released right after it. */
                    rc = add_entry(stack, type, dname, host.str, port);
                }
                at_strfini(&host);
                at_free(npath);
            }
            at_vector_fini(names, 1);
            at_free(tpath);
        }
        at_vector_fini(types, 1);
        at_free(mpath);
        at_free(bpath);
    }
    at_vector_fini(brokers, 1);
    /* On success the entries move into the array and the stack is empty when it is freed; after a
       failure it still holds the entries collected so far, and they go with it. */
    if (rc == 0)
        rc = stack_to_array(stack, entries, count);
    at_vector_fini(stack, 1);
    return rc;
}

/* Replaces what the configuration holds below the broker's DomainMaps section with the given
   entries, in the layout that at_domain_broker_entry_get_all reads back. */
int add_pulled_broker_attrs_dbe(atconfig_t *cfg, const qlnsat_brokerinfo_t *broker,
                                const qlnsat_domain_broker_entry_t *entries, int count)
{
    atconfig_section_t sec = NULL;
    char *bpath, *mpath;
    int i, rc = 0;

    /* An empty list returns before anything is removed, so a pull without entries leaves the
       broker's previous map in place. */
    if (entries == NULL || count <= 0)
        return 0;
    if (cfg == NULL || broker == NULL || broker->host == NULL)
        return PUT(FN_ROOTS_DB, QLNSAT_ERR_DOMAINADD,
                   "at_domain_broker_entry_add: failed. Broker null");
    /* The broker's host becomes a step of the path, so it has to pass the same check as the domain
       names. */
    if (!at_attrs_name_is_safe(broker->host))
        return PUT(FN_ROOTS_DB, QLNSAT_ERR_INVALIDARG, "invalid broker host");
    bpath = at_attrs_join_path(AT_BROKERS_SECTION, broker->host);
    mpath = bpath != NULL ? at_attrs_join_path(bpath, "DomainMaps") : NULL;
    if (mpath == NULL) {
        at_free(bpath);
        return PUT(FN_ROOTS_DB, QLNSAT_ERR_NOMEM, "add_pulled_broker_attrs_dbe");
    }
    /* The broker's previous map goes; a failed removal does not stop the write. */
    if (section_at(cfg, bpath, 0, &sec) == 0) {
        at_string_t dm = cstr("DomainMaps");
        atconfig_remove_section(cfg, &sec, &dm, 1);
        atconfig_release_section(cfg, &sec);
    }
    /* On a first pull the broker has no section yet; the error recorded by that lookup, or by a
       failed removal, must not show up as the result of this call. */
    at_err_clear();
    for (i = 0; i < count; i++) {
        const qlnsat_domain_broker_entry_t *e = &entries[i];
        char *tpath, *npath;
        at_string_t p, hn = cstr("PrimaryBrokerHost"), pn = cstr("PrimaryBrokerPort"), hv;
        if (e->domain == NULL || e->broker == NULL) {
            rc = PUT(FN_ROOTS_DB, QLNSAT_ERR_INVALIDARG, "entry NULL");
            break;
        }
        /* Missing texts are replaced by empty ones just to build the paths. The name checks below
           refuse null and empty names, so no such path reaches the configuration. */
        tpath = at_attrs_join_path(mpath,
                                   e->domain->domaintype != NULL ? e->domain->domaintype : "");
        npath = tpath != NULL
                    ? at_attrs_join_path(tpath, e->domain->domainname != NULL
                                                    ? e->domain->domainname
                                                    : "")
                    : NULL;
        p = cstr(npath);
        hv = cstr(e->broker->host != NULL ? e->broker->host : "");
        /* The order counts: path and names are tested before the first write, and the port is
           written only after the host. The first failure ends the loop, with the entries before it
           already written. */
        if (npath == NULL || !at_attrs_name_is_safe(e->domain->domaintype) ||
            !at_attrs_name_is_safe(e->domain->domainname) ||
            atconfig_set_string_value_rec(cfg, NULL, &p, &hn, &hv) != 0 ||
            atconfig_set_integer_value_rec(cfg, NULL, &p, &pn, e->broker->port) != 0)
            rc = PUT(FN_ROOTS_DB, QLNSAT_ERR_DOMAINADD,
                     "at_domain_broker_entry_add: failed. Unable to add broker domain entry in "
                     "config ");
        /* p borrows npath, so the path may be freed only after both writes. */
        at_free(npath);
        at_free(tpath);
        if (rc != 0)
            break;
    }
    at_free(mpath);
    at_free(bpath);
    return rc;
}

static void display_entry(const qlnsat_domain_broker_entry_t *e)
{
    if (e == NULL || e->domain == NULL || e->broker == NULL)
        return;
    display_domain_info(e->domain);
    display_broker_info(e->broker);
}

/* What counts is that an attribute named _from_root of the flag type is present; its value is not
   looked at. */
static int from_root(const qlnsat_broker_attrib_t *attrs, int count)
{
    int i;
    for (i = 0; attrs != NULL && i < count; i++)
        if (attrs[i].name != NULL && strcmp(attrs[i].name, "_from_root") == 0 &&
            attrs[i].type == AT_BATTR_FLAG)
            return 1;
    return 0;
}

/* ---- commands ---- */

static int make_cmd(const char *label, const char *text, at_protocol_cmd_t **out)
{
    /* Builds the same kind of record as the builders in the protocol module, but from a finished
       text that is taken over as it is, without escaping. */
    size_t n = strlen(text);
    at_protocol_cmd_t *cmd;
    void *root;

    *out = NULL;
    cmd = (at_protocol_cmd_t *)at_calloc((int)sizeof *cmd, NULL);
    if (cmd == NULL)
        return PUT(FN_BUILD, QLNSAT_ERR_NOMEM, "failed to alloc command string.");
    root = cmd;
    cmd->label = at_chain_alloc_string_val(&root, label);
    /* The buffer has at least the usual command size, since the common exchange measures the text
       up to that bound. A text of 2047 characters still fits with its zero; one of 2048 gets 2049
       bytes. */
    cmd->text = at_calloc((int)(n < AT_PROTOCOL_CMD_SIZE ? AT_PROTOCOL_CMD_SIZE : n + 1), cmd);
    if (cmd->label == NULL || cmd->text == NULL) {
        at_free(cmd);
        return PUT(FN_BUILD, QLNSAT_ERR_NOMEM, "failed to alloc command string.");
    }
    memcpy(cmd->text, text, n + 1);
    *out = cmd;
    return 0;
}

/* A growable text. */
typedef struct {
    /* The text is zero-terminated after every successful add, and len does not count the zero. The
       buffer starts out null and belongs to whoever holds the structure. */
    char *s;
    size_t len, cap;
    int failed;
} dynbuf_t;

static void db_add(dynbuf_t *b, const char *t)
{
    size_t n = strlen(t);
    /* A failure sticks: later additions do nothing, so fill_push_broker_attrs can string its calls
       together and test failed once at the end. */
    if (b->failed)
        return;
    if (b->len + n + 1 > b->cap) {
        /* Growing to twice the size needed keeps the number of reallocations low. The first 10
           characters need 11 bytes and get 22; another 15 need 26 and get 52. */
        size_t cap = (b->len + n + 1) * 2;
        char *s = at_realloc(b->s, (int)cap);
        if (s == NULL || cap > 0x7FFFFFFF) {
            b->failed = 1;
            return;
        }
        b->s = s;
        b->cap = cap;
    }
    memcpy(b->s + b->len, t, n + 1);
    b->len += n;
}

/* A value between double quotes, its own double quotes doubled. */
static void db_add_value(dynbuf_t *b, const char *t)
{
    /* The surrounding quotes are written by the caller, not here. A null value is added as an
       empty one, and a failed escape marks the whole buffer as failed. */
    char *esc = escape_quotes(t != NULL ? t : "");
    if (esc == NULL) {
        b->failed = 1;
        return;
    }
    db_add(b, esc);
    at_free(esc);
}

/* Puts the push command together from three parts: the command name, one _trusted_certs pair for
   each trusted root in PEM form, and five pairs for each entry. The text has no upper bound of its
   own and belongs to the caller. */
int fill_push_broker_attrs(at_protocol_handle_t *h, const char *command,
                           const qlnsat_domain_broker_entry_t *entries, int count, char **text)
{
    dynbuf_t b = {NULL, 0, 0, 0};
    qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(h);
    STACK_OF(X509) *roots = NULL;
    char num[16];
    int i;

    *text = NULL;
    db_add(&b, "<command=\"");
    db_add_value(&b, command);
    db_add(&b, "\" ");
    /* The roots are optional: without a credential manager, without this slot or when the listing
       fails, the command is built from the entries alone. */
    if (cm != NULL && cm->method->get_all_trustpoints != NULL &&
        cm->method->get_all_trustpoints(cm, &roots) == 0) {
        for (i = 0; i < sk_X509_num(roots); i++) {
            BIO *bio = BIO_new(BIO_s_mem());
            char *data = NULL, *pem;
            long n;
            /* A certificate that cannot be written as PEM is left out and the others still go.
               BIO_free accepts null, so the branch covers both failures. */
            if (bio == NULL || PEM_write_bio_X509(bio, sk_X509_value(roots, i)) != 1) {
                BIO_free(bio);
                continue;
            }
            n = BIO_get_mem_data(bio, &data);
            /* The data belongs to the BIO and has no terminating zero, so it is copied before it
               is escaped as a string; the BIO may be freed only afterwards. */
            pem = at_alloc((int)n + 1);
            if (pem != NULL) {
                memcpy(pem, data, (size_t)n);
                pem[n] = '\0';
                db_add(&b, " _trusted_certs=\"");
                db_add_value(&b, pem);
                db_add(&b, "\" ");
                at_free(pem);
            }
            BIO_free(bio);
        }
    }
    /* Frees the stack together with its certificates, which this function holds after the listing.
       A null stack is accepted. */
    sk_X509_pop_free(roots, X509_free);
    at_err_clear(); /* the push goes on without the roots it could not list */
    for (i = 0; i < count; i++) {
        const qlnsat_domain_broker_entry_t *e = &entries[i];
        /* An incomplete entry ends the list without failing the command: the entries before it are
           sent and the text is still closed with ">". */
        if (e->domain == NULL || e->broker == NULL) {
            kqrlog_msg(1, "(%s|%d) fill Push broker getting DomainBrokerEntry failed!!",
                       __FILE_NAME__, __LINE__);
            break;
        }
        snprintf(num, sizeof num, "%d", i);
        /* The index goes first and the port last because that is how
           parse_input_stream_brokers_attrs_dbe recognizes where an entry begins and where it is
           complete. */
        db_add(&b, " _domain_broker_entry_index=\"");
        db_add(&b, num);
        db_add(&b, "\" _domain_type=\"");
        db_add_value(&b, e->domain->domaintype);
        db_add(&b, "\" _domain_name=\"");
        db_add_value(&b, e->domain->domainname);
        db_add(&b, "\" _broker_name=\"");
        db_add_value(&b, e->broker->host);
        snprintf(num, sizeof num, "%d", e->broker->port);
        db_add(&b, "\" _broker_port=\"");
        db_add(&b, num);
        db_add(&b, "\"");
    }
    db_add(&b, ">");
    if (b.failed) {
        at_free(b.s);
        return PUT(FN_BUILD, QLNSAT_ERR_NOMEM, "failed to alloc command string.");
    }
    *text = b.s;
    return 0;
}

/* Sends a command of any length as one packet of the type and reads the answer, which must be
 * a reply (32). The common exchange takes at most a command buffer's worth of text; a push with
 * its trusted roots is longer. */
static int send_long_cmd(at_protocol_handle_t *h, at_client_proxy_t *proxy, int type,
                         const char *text, at_string_t *out)
{
    at_msgpacket_t *req = NULL, *ans = NULL;
    /* Follows the steps of connect_send_and_recv_cmd, but announces no label and takes the length
       from the whole text instead of stopping at the command buffer's size. */
    int rc = proxy->method->connect_to_server(proxy, h, AT_CONNECT_MODE_MUTUAL, NULL);

    if (rc != 0)
        return PUT(FN_PUSH, rc, "Failed to connect to the server");
    if (proxy->transport == NULL)
        return PUT(FN_PUSH, QLNSAT_ERR_INVALIDARG, "Invalid client transport");
    req = at_msgpacket_new((uint32_t)type, 0);
    if (req == NULL)
        return PUT(FN_PUSH, QLNSAT_ERR_NOMEM, "at_msgpacket_new returns NULL");
    rc = req->methods->set_data(req, text, (int)strlen(text));
    if (rc == 0)
        rc = at_client_transport_send(proxy->transport, req);
    if (rc == 0 && (at_client_transport_read(proxy->transport, &ans) != 0 || ans == NULL))
        rc = PUT(FN_PUSH, QLNSAT_ERR_SERVERRESPONSE, "Invalid Response from the server");
    if (rc == 0 && ans->methods->get_type(ans) != AT_PKT_REPLY) {
        kqrlog_msg(1, "(%s(%d) Pull/Push request failed \n", __FILE_NAME__, __LINE__);
        rc = PUT(FN_PUSH, QLNSAT_ERR_SERVERRESPONSE, "request failed");
    }
    /* The payload is optional: the push passes null, as acceptance is all it needs to know. A
       string that is passed must already be initialized, since its old content is released. */
    if (rc == 0 && out != NULL) {
        at_strfini(out);
        at_strninit(out, ans->methods->get_data(ans), ans->methods->get_size(ans));
    }
    req->methods->finalize(req);
    at_free(req);
    if (ans != NULL) {
        ans->methods->finalize(ans);
        at_free(ans);
    }
    return rc;
}

/* ---- slots ---- */

int at_protocol_get_domain_infos(at_protocol_handle_t *h, qlnsat_domaininfo_t **domains,
                                 int *count)
{
    /* Answers from this host's plug-in without contacting a broker: the plug-in's comma-separated
       list is cut into records that all get the domain type localhost. Records and texts form one
       block for the caller to free. */
    authenticate_t *auth;
    at_string_t list = {NULL, 0};
    qlnsat_domaininfo_t *out;
    void *root;
    int pieces = 1, i, rc = 0;

    if (domains == NULL || count == NULL)
        return PUT(FN_GET_DOMAIN_INFOS, QLNSAT_ERR_INVALIDARG,
                   " Invalid args, probably domains might be null");
    *domains = NULL;
    *count = 0;
    auth = get_authenticate_t("localhost", h);
    if (auth == NULL)
        return PUT(FN_GET_DOMAIN_INFOS, QLNSAT_ERR_CLIENTPLUGIN, "Failed to get auth plugin object");
    /* Through the dispatcher: a plug-in that leaves the slot empty offers the generic list
     * (the host's fully qualified name). */
    if (get_supported_domains(auth, &list) != 0) {
        at_err_clear(); /* the plug-in has none to give: no domains */
        at_strfini(&list);
        auth_finalize(&auth);
        return 0;
    }
    /* An empty list is an error, unlike a plug-in that fails to give one, which counts as having
       no domains. */
    if (list.str == NULL || list.len == 0) {
        at_strfini(&list);
        auth_finalize(&auth);
        return PUT(FN_GET_DOMAIN_INFOS, QLNSAT_ERR_NOTFOUND, "domains is null");
    }
    /* There is one piece more than there are commas, matching the initial 1; an empty piece
       between two commas is counted too. */
    for (i = 0; i < list.len; i++)
        pieces += list.str[i] == ',';
    out = (qlnsat_domaininfo_t *)at_calloc(pieces * (int)sizeof *out, NULL);
    root = out;
    if (out == NULL) {
        kqrlog_msg(1, "Failed to allocate %d DomainInfos\n", pieces);
        rc = PUT(FN_GET_DOMAIN_INFOS, QLNSAT_ERR_NOMEM, "Unable to alloc domaininfos");
    } else {
        /* the last piece of the text first */
        int k = pieces - 1, start = 0;
        /* The loop runs up to and including list.len, so the end of the text closes the last piece
           just as a comma closes the others. */
        for (i = 0; i <= list.len && rc == 0; i++) {
            if (i < list.len && list.str[i] != ',')
                continue;
            char *piece = at_chain_alloc(root, i - start + 1);
            if (piece != NULL) {
                memcpy(piece, list.str + start, (size_t)(i - start));
                piece[i - start] = '\0';
            }
            /* The piece is stored before it is tested; that does no harm, as a failure frees the
               whole block below and returns none of it. */
            out[k].domainname = piece;
            out[k].domaintype = at_chain_alloc_string_val(&root, "localhost");
            if (piece == NULL || out[k].domaintype == NULL) {
                kqrlog_msg(1, "Failed to allocate %d DomainInfos\n", pieces);
                rc = PUT(FN_GET_DOMAIN_INFOS, QLNSAT_ERR_NOMEM, "Unable to alloc domaininfos");
            }
            k--;
            start = i + 1;
        }
        if (rc != 0) {
            at_free(out);
            out = NULL;
        }
    }
    at_strfini(&list);
    auth_finalize(&auth);
    if (rc == 0) {
        *domains = out;
        *count = pieces;
    }
    return rc;
}

/* Keeps the entries that belong to the given broker, each combination of type and name once, and
   copies them into an array of their own. A syntax error and a failed allocation inside the parser
   both come back as QLNSAT_ERR_REPLYPARSE. */
int read_domain_infos_reply(const char *reply, const char *host, qlnsat_domaininfo_t **domains,
                            int *count)
{
    qlnsat_domain_broker_entry_t *entries = NULL;
    qlnsat_domaininfo_t *out = NULL;
    int n = 0, kept = 0, i, j, rc = 0;

    *domains = NULL;
    *count = 0;
    if (parse_input_stream_brokers_attrs_dbe(reply, NULL, &entries, &n) != 0)
        rc = PUT(FN_GET_DOMAIN_INFOS_EX, QLNSAT_ERR_REPLYPARSE, "failed to parse db map");
    if (rc == 0 && n > 0) {
        void *root;
        /* Sized for the case that every entry is kept; only the first kept elements are filled. */
        out = (qlnsat_domaininfo_t *)at_calloc(n * (int)sizeof *out, NULL);
        root = out;
        if (out == NULL) {
            kqrlog_msg(1, "Failed to allocate %d DomainInfos", n);
            rc = PUT(FN_GET_DOMAIN_INFOS_EX, QLNSAT_ERR_NOMEM, "get_domain_infos");
        }
        for (i = 0; rc == 0 && i < n; i++) {
            const qlnsat_domaininfo_t *d = entries[i].domain;
            /* A host that cannot be resolved here does not prove that the domain belongs to
               another broker, so it is kept like a match. Other results drop the entry, and the
               comparison's own error records are cleared either way. */
            int same = utils_compare_ips(entries[i].broker->host, host);
            at_err_clear();
            if (same != 0 && same != QLNSAT_ERR_RESOLVE)
                continue; /* another broker's domain */
            /* Several entries can name the same domain, so the new one is compared with those
               already kept; the first occurrence stays. */
            for (j = 0; j < kept; j++)
                if (strcmp(out[j].domainname, d->domainname) == 0 &&
                    strcmp(out[j].domaintype, d->domaintype) == 0)
                    break;
            if (j < kept)
                continue;
            out[kept].domaintype = at_chain_alloc_string_val(&root, d->domaintype);
            out[kept].domainname = at_chain_alloc_string_val(&root, d->domainname);
            if (out[kept].domaintype == NULL || out[kept].domainname == NULL)
                rc = PUT(FN_GET_DOMAIN_INFOS_EX, QLNSAT_ERR_NOMEM, "get_domain_infos");
            kept++;
        }
        /* A reply with only other brokers' domains gives none: no array either. */
        if (rc != 0 || kept == 0) {
            at_free(out);
            out = NULL;
            kept = 0;
        }
    }
    /* The kept texts were copied to the output, so nothing returned points into the parsed
       entries. */
    at_free(entries);
    *domains = out;
    *count = kept;
    return rc;
}

int at_protocol_get_domain_infos_ex(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                                    qlnsat_domaininfo_t **domains, int *count)
{
    at_client_proxy_t *proxy;
    at_protocol_cmd_t *cmd = NULL;
    at_string_t reply = {NULL, 0};
    qlnsat_domaininfo_t *out = NULL;
    int kept = 0, rc;

    /* The outputs are cleared before the arguments are checked, so a caller that passes one valid
       pointer finds null or 0 there even when the call is refused. */
    if (domains != NULL)
        *domains = NULL;
    if (count != NULL)
        *count = 0;
    if (h == NULL || broker == NULL || domains == NULL || count == NULL)
        return PUT(FN_GET_DOMAIN_INFOS_EX, QLNSAT_ERR_INVALIDARG, "handle NULL or host NULL");
    if (broker->host == NULL || broker->host[0] == '\0')
        return PUT(FN_GET_DOMAIN_INFOS_EX, QLNSAT_ERR_BROKER, "invalid broker");
    proxy = get_proxy_obj(h, broker);
    if (proxy == NULL)
        return PUT(FN_GET_DOMAIN_INFOS_EX, QLNSAT_ERR_NOMEM, "Unable to get proxy object");
    proxy->method->set_brokerinfo(proxy, broker);
    rc = fill_pull_broker_attrs_cmd(&cmd);
    if (rc != 0)
        rc = PUT(FN_GET_DOMAIN_INFOS_EX, QLNSAT_ERR_NOMEM, "failed to alloc command string.");
    /* Sends the same command text as a pull, but in a packet of the domain information type and
       without a credential of the caller's. */
    if (rc == 0)
        rc = connect_send_and_recv_cmd(h, proxy, AT_PKT_DOMAIN_INFOS, cmd, AT_CONNECT_MODE_MUTUAL,
                                       NULL, &reply);
    if (rc == 0)
        rc = read_domain_infos_reply(reply.str, broker->host, &out, &kept);
    /* Adds a record of this function on top of those left by the failing step and returns that
       step's code unchanged. */
    if (rc != 0)
        PUT(FN_GET_DOMAIN_INFOS_EX, rc, "get_domain_infos");
    at_free(cmd);
    at_strfini(&reply);
    proxy->method->finalize(proxy);
    *domains = out;
    *count = kept;
    return rc;
}

/* The eight attributes of a pull, names and texts chained to the array. */
int build_attrs(const char *values[AT_PULL_ATTR_COUNT], qlnsat_broker_attrib_t **out)
{
    /* Position i means the same attribute here, in types, in the values passed in and in the keys
       of read_pull_reply. A new attribute has to take the same place in all of them and raise
       AT_PULL_ATTR_COUNT. */
    static const char *const names[AT_PULL_ATTR_COUNT] = {
        "_broker_name", "_broker_version", "_broker_port", "_broker_mode",
        "_broker_is_znx", "_broker_cluster_name", "_broker_fqhn", "_broker_products_registered"};
    static const int types[AT_PULL_ATTR_COUNT] = {AT_BATTR_TEXT, AT_BATTR_TEXT, AT_BATTR_INT,
                                                  AT_BATTR_INT,  AT_BATTR_FLAG, AT_BATTR_TEXT,
                                                  AT_BATTR_TEXT, AT_BATTR_TEXT};
    qlnsat_broker_attrib_t *a = (qlnsat_broker_attrib_t *)at_calloc(
        AT_PULL_ATTR_COUNT * (int)sizeof *a, NULL);
    void *root = a;
    int i;

    *out = NULL;
    if (a == NULL)
        return PUT(FN_PULL, QLNSAT_ERR_NOMEM, "Unable to alloc out attrs");
    for (i = 0; i < AT_PULL_ATTR_COUNT; i++) {
        /* An attribute missing from the reply is still reported: as an empty text, or as 0 for the
           integer and flag types, because strtol reads 0 from an empty string. */
        const char *v = values[i] != NULL ? values[i] : "";
        a[i].type = types[i];
        a[i].name = at_chain_alloc_string_val(&root, names[i]);
        if (types[i] == AT_BATTR_TEXT)
            a[i].value.text = at_chain_alloc_string_val(&root, v);
        else
            a[i].value.number = (int32_t)strtol(v, NULL, 10);
        if (a[i].name == NULL || (types[i] == AT_BATTR_TEXT && a[i].value.text == NULL)) {
            at_free(a);
            return PUT(FN_PULL, QLNSAT_ERR_NOMEM, "out attrs. copy failed");
        }
    }
    *out = a;
    return 0;
}

int read_pull_reply(const char *reply, qlnsat_domain_broker_entry_t **entries, int *count,
                    char *values[AT_PULL_ATTR_COUNT])
{
    /* The keys follow the order of the values array, which build_attrs relies on; the readers
       table below changes only the order of reading and refers to the keys by index. */
    static const char *const keys[AT_PULL_ATTR_COUNT] = {
        "_broker_name", "_broker_version", "_broker_port", "_broker_mode",
        "_broker_is_znx", "_broker_cluster_name", "_broker_fqhn", "_broker_products_registered"};
    /* the order in which the reply is read, and each reader's failure text */
    static const struct {
        int index;
        const char *fail;
    } readers[AT_PULL_ATTR_COUNT] = {
        {1, "parse_input_stream_brokers_attrs_ver failed"},
        {0, "parse_input_stream_brokers_attrs_name failed"},
        {2, "parse_input_stream_brokers_attrs_port failed"},
        {3, "parse_input_stream_brokers_attrs_mode failed"},
        {5, "parse_input_stream_brokers_attrs_clustername failed"},
        {6, "parse_input_stream_brokers_attrs_fqhn failed"},
        {7, "parse_input_stream_brokers_attrs_registered failed"},
        {4, "parse_input_stream_brokers_attrs_isznxenabled failed"}};
    int i;

    /* Cleared first so that the caller can free every element, whichever step fails. */
    for (i = 0; i < AT_PULL_ATTR_COUNT; i++)
        values[i] = NULL;
    if (parse_input_stream_brokers_attrs_dbe(reply, NULL, entries, count) != 0)
        return PUT(FN_PULL, QLNSAT_ERR_REPLYPARSE, "parse_input_stream_brokers_attrs_dbe failed");
    for (i = 0; i < AT_PULL_ATTR_COUNT; i++) {
        int k = readers[i].index;
        /* Each key is looked up from the start of the reply. A key that is absent leaves its value
           null and is not a failure. */
        if (parse_input_stream_brokers_attr(reply, keys[k], &values[k]) != 0) {
            int j;
            /* The result is all or nothing: one failing reader also discards the values read
               before it and the entries. */
            for (j = 0; j < AT_PULL_ATTR_COUNT; j++) {
                at_free(values[j]);
                values[j] = NULL;
            }
            at_free(*entries);
            *entries = NULL;
            *count = 0;
            return PUT(FN_PULL, QLNSAT_ERR_REPLYPARSE, readers[i].fail);
        }
    }
    return 0;
}

int at_protocol_pull_broker_attrs(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                                  qlnsat_broker_attrib_t *attrs, int count,
                                  qlnsat_broker_attrib_t **out, int *out_count)
{
    atconfig_t *cfg = at_client_get_config(h);
    at_client_proxy_t *proxy;
    at_protocol_cmd_t *cmd = NULL;
    at_string_t reply = {NULL, 0};
    qlnsat_domain_broker_entry_t *entries = NULL;
    char *values[AT_PULL_ATTR_COUNT] = {NULL};
    int enabled = 0, mode = 0, n = 0, i, rc, root_path, mode_rc;

    if (out != NULL)
        *out = NULL;
    if (out_count != NULL)
        *out_count = 0;
    if (h == NULL || broker == NULL || out == NULL || out_count == NULL)
        return PUT(FN_PULL, QLNSAT_ERR_INVALIDARG, "pull_broker_attrs");
    /* The return value is not needed: enabled starts at 0, so a missing setting counts as switched
       off and the pull is refused before a proxy is made. */
    at_pushpull_enabled(cfg, &enabled);
    if (enabled == 0)
        return PUT(FN_PULL, QLNSAT_ERR_NOTSUPPORTED, "push pop functionality is disabled.");
    proxy = get_proxy_obj(h, broker);
    if (proxy == NULL)
        return PUT(FN_PULL, QLNSAT_ERR_NOMEM, "Unable to get proxy object");
    proxy->method->set_brokerinfo(proxy, broker);
    rc = fill_pull_broker_attrs_cmd(&cmd);
    if (rc != 0)
        rc = PUT(FN_PULL, QLNSAT_ERR_NOMEM, "failed to alloc command string.");
    if (rc == 0)
        rc = connect_send_and_recv_cmd(h, proxy, AT_PKT_PULL_ATTRS, cmd, AT_CONNECT_MODE_MUTUAL,
                                       NULL, &reply);
    if (rc != 0) {
        PUT(FN_PULL, rc, "pull_broker_attrs");
        goto done;
    }
    rc = read_pull_reply(reply.str, &entries, &n, values);
    if (rc != 0)
        goto done;
    /* The caller can ask for the roots database by passing _from_root; otherwise the configured
       mode decides below. */
    root_path = from_root(attrs, count);
    kqrlog_msg(3, "\n Num Entries %d", n);
    for (i = 0; i < n; i++) {
        kqrlog_msg(3, "\nEntry # %d", i);
        display_entry(&entries[i]);
    }
    mode_rc = at_broker_mode(cfg, &mode);
    /* A mode of 2 or 3 counts only if it could be read. On this path the entries replace the
       broker's map in the configuration; on the other they are handed to the credential manager
       one by one. */
    if (root_path || (mode_rc == 0 && (mode == 2 || mode == 3))) {
        kqrlog_msg(3, "(%s|%d) a pull request was from a root broker so updating roots database "
                      "for that broker %s",
                   __FILE_NAME__, __LINE__, broker->host);
        rc = add_pulled_broker_attrs_dbe(cfg, broker, entries, n);
        if (rc != 0) {
            PUT(FN_PULL, rc, "pull_broker_attrs failed");
            goto done;
        }
        /* The broker's identity is the caller's answer on this path too: without it a root
         * broker's pull would report success with nothing to show. */
        goto attributes;
    }
    /* Here mode_rc decides nothing but the wording of the log line; both cases store the entries
       in the same way. */
    if (mode_rc != 0)
        kqrlog_msg(3, "\n a pull request was from on a client only so adding to local domain maps "
                      "for that broker %s",
                   broker->host);
    else
        kqrlog_msg(3, "\n a pull request was from on a broker so adding to local domain maps for "
                      "that broker %s",
                   broker->host);
    for (i = 0; i < n; i++) {
        qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(h);
        /* The array keeps ownership of the entry and is freed at the end. Without a credential
           manager the pull fails as soon as there is an entry to store. */
        rc = cm != NULL ? cm->method->add_domain_broker_entry(cm, &entries[i], 0)
                        : QLNSAT_ERR_INVALIDARG;
        if (rc != 0) {
            kqrlog_msg(1, "(%s|%d) qlnsAtAddDomainInfoEntry failed so exiting", __FILE_NAME__,
                       __LINE__);
            PUT(FN_PULL, rc, "qlnsAtAddDomainInfoEntry failed");
            goto done;
        }
    }
/* Both storage paths meet here, so the attributes are returned only once the entries have been
   stored. The count is set only together with a valid array. */
attributes:
    rc = build_attrs((const char **)values, out);
    if (rc == 0)
        *out_count = AT_PULL_ATTR_COUNT;
/* Every exit after the proxy was made comes through here. build_attrs copied the values into the
   caller's array, so the originals can be freed on success as well. */
done:
    for (i = 0; i < AT_PULL_ATTR_COUNT; i++)
        at_free(values[i]);
    at_free(entries);
    at_free(cmd);
    at_strfini(&reply);
    proxy->method->finalize(proxy);
    return rc;
}

int at_protocol_push_broker_attrs(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                                  qlnsat_broker_attrib_t *attrs, int count)
{
    atconfig_t *cfg = at_client_get_config(h);
    qlnsat_domain_broker_entry_t *entries = NULL;
    at_client_proxy_t *proxy = NULL;
    char *text = NULL;
    int enabled = 0, mode = 0, n = 0, i, rc;

    if (h == NULL || broker == NULL)
        return PUT(FN_PUSH, QLNSAT_ERR_INVALIDARG, "push_broker_attrs");
    at_pushpull_enabled(cfg, &enabled);
    if (enabled == 0)
        return PUT(FN_PUSH, QLNSAT_ERR_NOTSUPPORTED, "push pop functionality is not available");
    /* A caller that passes _from_root skips the mode lookup. Otherwise the mode must be readable
       and be 2 or 3; if it is not, the result is a plain -1 with a log line and no error record. */
    if (!from_root(attrs, count) && !(at_broker_mode(cfg, &mode) == 0 && (mode == 2 || mode == 3))) {
        kqrlog_msg(3, "(%s|%d) The Push Request was not on root broker. It can only be executed "
                      "on a root broker so exiting",
                   __FILE_NAME__, __LINE__);
        return -1;
    }
    kqrlog_msg(3, "(%s|%d) a push request was on a root broker so sending the info. (domain maps "
                  "/ trusted certs) from the roots database to that broker %s",
               __FILE_NAME__, __LINE__, broker->host != NULL ? broker->host : "");
    /* What is pushed is the whole roots database, the domains stored under every broker section,
       and not just those of the broker addressed. */
    rc = at_domain_broker_entry_get_all(cfg, AT_BROKERS_SECTION, &entries, &n);
    if (rc != 0) {
        PUT(FN_PUSH, rc, "push_broker_attrs");
        return rc;
    }
    kqrlog_msg(3, "(%s|%d) Entries count %d", __FILE_NAME__, __LINE__, n);
    for (i = 0; i < n; i++)
        display_entry(&entries[i]);
    /* The command is completed before a proxy is made, so an unreadable database or a lack of
       memory does not open a connection. */
    rc = fill_push_broker_attrs(h, "PushBrokerAttrs", entries, n, &text);
    if (rc == 0 && (text == NULL || text[0] == '\0'))
        rc = PUT(FN_BUILD, QLNSAT_ERR_INVALIDARG, "String rStr to populate the protocol NULL");
    if (rc == 0) {
        proxy = get_proxy_obj(h, broker);
        if (proxy == NULL)
            rc = PUT(FN_PUSH, QLNSAT_ERR_NOMEM, "Unable to get proxy object");
    }
    if (rc == 0) {
        proxy->method->set_brokerinfo(proxy, broker);
        /* The text carries the roots in PEM form and can exceed the command buffer, so it does not
           go through the common exchange. */
        rc = send_long_cmd(h, proxy, AT_PKT_PUSH_ATTRS, text, NULL);
    }
    if (rc != 0)
        PUT(FN_PUSH, rc, "push_broker_attrs");
    /* The proxy is still null when the command could not be built. */
    if (proxy != NULL)
        proxy->method->finalize(proxy);
    at_free(text);
    at_free(entries);
    return rc;
}

int at_protocol_extract_auth_plugin_name(at_protocol_handle_t *h, const char *cred,
                                         at_string_t *name)
{
    STACK_OF(X509) *certs = NULL;
    int rc;

    (void)h;
    if (name == NULL)
        return PUT(FN_PLUGIN_NAME, QLNSAT_ERR_INVALIDARG, "cred is NULL");
    /* The name is emptied before anything can fail, so the early error returns leave an empty
       string, not an old name. The caller must pass an initialized string. */
    at_strfini(name);
    at_strinit(name, "");
    if (cred == NULL)
        return PUT(FN_PLUGIN_NAME, QLNSAT_ERR_INVALIDARG, "cred is NULL");
    rc = to_STACK_OF_X509(cred, &certs);
    if (rc != 0)
        return PUT(FN_PLUGIN_NAME, rc, "extract_auth_plugin_name");
    /* The credential may yield a stack without certificates; index 0 below is valid only after
       this test. The plug-in name is taken from the first certificate alone. */
    if (sk_X509_num(certs) <= 0) {
        sk_X509_pop_free(certs, X509_free);
        return PUT(FN_PLUGIN_NAME, QLNSAT_ERR_INVALIDARG,
                   "Unable to find any cert in the credential handle passed");
    }
    rc = get_auth_plugin_name(sk_X509_value(certs, 0), name);
    if (rc != 0)
        PUT(FN_PLUGIN_NAME, rc, "extract_auth_plugin_name");
    /* The certificate passed above is still owned by the stack, so the stack is freed only after
       the name has been read. */
    sk_X509_pop_free(certs, X509_free);
    return rc;
}

int at_protocol_snapshot(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                         const char *cred, int flag, char **out)
{
    at_client_proxy_t *proxy;
    at_protocol_cmd_t *cmd = NULL;
    at_string_t answer = {NULL, 0};
    int rc;

    (void)flag;
    if (out != NULL)
        *out = NULL;
    /* Returns the code without an error record, unlike the failures further down. */
    if (h == NULL || broker == NULL || out == NULL)
        return QLNSAT_ERR_INVALIDARG;
    proxy = get_proxy_obj(h, broker);
    if (proxy == NULL)
        return PUT(FN_SNAPSHOT, QLNSAT_ERR_NOMEM, "Unable to get proxy object");
    rc = proxy->method->set_brokerinfo(proxy, broker);
    /* Each step runs only if the one before succeeded, so a failed address or command opens no
       connection; the cleanup below is common to all of them. */
    if (rc == 0)
        rc = make_cmd("SNAPSHOT", "<command=\"snapshot\">", &cmd);
    if (rc == 0)
        rc = connect_send_and_recv_cmd(h, proxy, AT_PKT_SNAPSHOT, cmd, AT_CONNECT_MODE_MUTUAL,
                                       cred, &answer);
    /* An accepted answer without payload is a success that leaves *out null, so callers must test
       the pointer as well as the code. Otherwise they get a zero-terminated copy of their own. */
    if (rc == 0 && answer.str != NULL && answer.len > 0) {
        *out = at_alloc(answer.len + 1);
        if (*out == NULL) {
            rc = PUT(FN_SNAPSHOT, QLNSAT_ERR_NOMEM, "Unable to alloc dir name");
        } else {
            memcpy(*out, answer.str, (size_t)answer.len);
            (*out)[answer.len] = '\0';
        }
    }
    if (rc != 0)
        PUT(FN_SNAPSHOT, rc, "snapshot");
    at_strfini(&answer);
    at_free(cmd);
    proxy->method->finalize(proxy);
    return rc;
}
