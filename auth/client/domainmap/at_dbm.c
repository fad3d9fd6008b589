/* Maps a domain, keyed by type and name, to an ordered set of brokers kept in the configuration
   store. The first broker lives in values of the domain's own section. Further brokers are
   subsections named by host, holding a port and a priority, where position p is stored as priority
   p + 1 and a count in the domain section includes the first broker. Adding and deleting keep
   count and priorities in step, so their writes depend on order. Lookups open the domain section,
   read the entries into one caller-owned list, and try the local store before the global one.
   Deletion marks matter in global scope alone. */
#define AT_ERR_SOURCE "at_dbm"
/*
 * The domain-to-broker map over the configuration store.
 */
#include "client/domainmap/at_dbm.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "client/common/at_alloc.h"
#include "client/common/at_brokerinfo.h"
#include "client/common/at_error.h"
#include "client/common/at_userinfo.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

/* A counted string over a constant text for one call (the store only reads it). */
static at_string_t cs(const char *text)
{
    at_string_t s;
    /* The text is borrowed and the cast merely drops const, so a string made here must not be
       passed to at_strfini. */
    s.str = (char *)text;
    s.len = text != NULL ? (int)strlen(text) : 0;
    return s;
}

/* Passes the store's code through unchanged, so an absent value is a failure here.
   at_dbm_rearrange_broker_order relies on that for the broker count; callers that can live with a
   default use get_int_or. */
static int get_int(atconfig_t *c, atconfig_section_t *sec, const char *name, int32_t *out)
{
    at_string_t n = cs(name);
    return atconfig_get_value(c, sec, &n, ATCONFIG_VALUE_INTEGER, out, NULL);
}

/* An integer value, or def when it is absent (absence is no failure). */
static int get_int_or(atconfig_t *c, atconfig_section_t *sec, const char *name, int32_t def,
                      int32_t *out)
{
    int rc = get_int(c, sec, name, out);

    /* Only absence selects the default. A value of the wrong type or a store failure is returned
       to the caller. */
    if (rc == QLNSAT_ERR_NOTFOUND) {
        *out = def;
        return 0;
    }
    return rc;
}

/* A broker's authentication priority. A value of another type is no priority at all (0), as
 * the listings, which never read it, already treat it: renumbering or deleting brokers must not
 * stop half-way because one sibling's value is unusable. */
static int get_prio(atconfig_t *c, atconfig_section_t *sec, int32_t *out)
{
    int rc = get_int_or(c, sec, AT_DBM_AUTH_PRIO, 0, out);

    /* Priority 0 matches no position, since the first subsection position looks for 2, and it is
       never greater than a position being renumbered. Such a broker is therefore skipped by
       at_dbm_get_broker and left alone by the renumbering. */
    if (rc == QLNSAT_ERR_REGTYPE) {
        *out = 0;
        return 0;
    }
    return rc;
}

static int set_int(atconfig_t *c, atconfig_section_t *sec, const char *name, int32_t v)
{
    at_string_t n = cs(name);
    return atconfig_set_value(c, sec, &n, ATCONFIG_VALUE_INTEGER, ATCONFIG_DWORD(v), 0);
}

/* A text value as a new at_alloc copy. */
static int get_text(atconfig_t *c, atconfig_section_t *sec, const char *name, char **out)
{
    at_string_t n = cs(name), v = {NULL, 0};
    int rc = atconfig_get_value(c, sec, &n, ATCONFIG_VALUE_STRING, &v, NULL);

    *out = NULL;
    if (rc == 0) {
        *out = at_alloc(v.len + 1);
        if (*out == NULL)
            rc = QLNSAT_ERR_NOMEM;
        else {
            /* An empty value may come with a null pointer, which memcpy must not get. The result
               is then an allocated empty string, not NULL. */
            if (v.len > 0)
                memcpy(*out, v.str, (size_t)v.len);
            (*out)[v.len] = '\0';
        }
    }
    /* Reached on success and failure alike, because v is owned here whichever way the read ended. */
    at_strfini(&v);
    return rc;
}

/* A null text is stored as an empty string, so the value exists afterwards either way. */
static int set_text(atconfig_t *c, atconfig_section_t *sec, const char *name, const char *text)
{
    at_string_t n = cs(name), v = cs(text != NULL ? text : "");
    return atconfig_set_value(c, sec, &n, ATCONFIG_VALUE_STRING, &v, 0);
}

/* Opens a subsection; without create an absent one gives 0x6016 without an error record,
 * since the callers expect and handle it. */
static int open_sub(atconfig_t *c, atconfig_section_t *base, const char *name, int create,
                    atconfig_section_t *out)
{
    at_string_t n = cs(name);
    int rc;

    *out = NULL;
    /* An empty name is refused before the store sees it, so a bad name cannot be mistaken for the
       base section. */
    if (name == NULL || *name == '\0')
        return QLNSAT_ERR_INVALIDARG;
    if (!create) {
        /* The existence check answers 0 for present and 1 for absent; other results are failures
           and go back as they are. */
        rc = atconfig_is_section_key_exists(c, base, &n);
        if (rc == 1)
            return QLNSAT_ERR_NOTFOUND;
        if (rc != 0)
            return rc;
    }
    return atconfig_get_section(c, base, &n, create, out);
}

/* Handles start as NULL and open_sub leaves them NULL when it fails early, so cleanup code can
   call this without tracking which opens succeeded. */
static void release(atconfig_t *c, atconfig_section_t *sec)
{
    if (*sec != NULL)
        atconfig_release_section(c, sec);
}

/* Names of the subsections of sec, in the store's order, at most max (-1: all). The whole list
 * is taken before any of them is changed, so that writes do not disturb the walk. */
typedef struct name_list_s {
    /* Owned array of owned strings; the first count elements are valid, and the array may have
       spare room behind them. */
    at_string_t *names;
    int count;
} name_list_t;

/* Resets the list to empty as well, so a second call on the same list does nothing harmful. */
static void names_free(name_list_t *l)
{
    int i;

    for (i = 0; i < l->count; i++)
        at_strfini(&l->names[i]);
    free(l->names);
    l->names = NULL;
    l->count = 0;
}

/* Collects names by rising index until the store reports the end or max is reached. With max 0 the
   loop never runs and the result is an empty list with success. On failure the list has already
   been freed and reset, so callers return without calling names_free. */
static int list_subsections(atconfig_t *c, atconfig_section_t *sec, int max, name_list_t *l)
{
    int cap = 0;
    int index;

    l->names = NULL;
    l->count = 0;
    for (index = 0; max < 0 || l->count < max; index++) {
        at_string_t name = {NULL, 0};
        int rc = atconfig_enumerate_sections(c, sec, index, &name);
        if (rc == QLNSAT_ERR_ENDOFDATA) {
            at_strfini(&name);
            break;
        }
        /* QLNSAT_ERR_MOREDATA still delivers a name, so it is handled like success and the walk
           goes on. */
        if (rc != 0 && rc != QLNSAT_ERR_MOREDATA) {
            at_strfini(&name);
            names_free(l);
            return rc;
        }
        if (l->count == cap) {
            /* Capacity doubles from 8, so the ninth name grows the array to 16. */
            int ncap = cap == 0 ? 8 : cap * 2;
            at_string_t *bigger = realloc(l->names, (size_t)ncap * sizeof *bigger);
            /* A failed realloc leaves the old array in place, which is why names_free can still
               release the names gathered so far. */
            if (bigger == NULL) {
                at_strfini(&name);
                names_free(l);
                return QLNSAT_ERR_NOMEM;
            }
            l->names = bigger;
            cap = ncap;
        }
        /* Ownership of the string moves into the list by struct copy, so name is not finished
           here. */
        l->names[l->count++] = name;
    }
    return 0;
}

/* For type "nt" the name is matched without regard to case and replaced by the spelling found in
   the store, because the later open uses that exact spelling. Other types return 0 with name
   untouched. No match gives QLNSAT_ERR_ENDOFDATA. */
int at_dbm_get_domainname(atconfig_t *c, atconfig_section_t *type_section, const at_string_t *type,
                          at_string_t *name)
{
    name_list_t l;
    int rc;
    int i;

    if (type == NULL || type->str == NULL || strcasecmp(type->str, "nt") != 0)
        return 0;
    if (name == NULL || name->str == NULL)
        return QLNSAT_ERR_ENDOFDATA;
    rc = list_subsections(c, type_section, -1, &l);
    if (rc != 0)
        return rc;
    rc = QLNSAT_ERR_ENDOFDATA;
    for (i = 0; i < l.count; i++) {
        if (l.names[i].str != NULL && strcasecmp(l.names[i].str, name->str) == 0) {
            rc = at_strcpy(name, &l.names[i]);
            break;
        }
    }
    names_free(&l);
    return rc;
}

/* Walks map section, type section, domain section, with nothing created on the way. An unknown
   "nt" domain ends in QLNSAT_ERR_ENDOFDATA, other absent parts in QLNSAT_ERR_NOTFOUND, so callers
   should test for non-zero rather than one code. On success the caller must release *out. */
int at_dbm_get_domain_section(atconfig_t *c, const qlnsat_domaininfo_t *domain,
                              atconfig_section_t *out)
{
    atconfig_section_t dbm = NULL, tsec = NULL;
    at_string_t path = cs(AT_DBM_SECTION_NAME), name = {NULL, 0}, type;
    int rc;

    if (c == NULL || domain == NULL || out == NULL || domain->domaintype == NULL ||
        domain->domainname == NULL)
        return -1;
    *out = NULL;
    rc = atconfig_is_section_key_exists(c, NULL, &path);
    if (rc == 1)
        return QLNSAT_ERR_NOTFOUND;
    if (rc == 0)
        rc = atconfig_traverse_sections(c, NULL, &path, 0, &dbm);
    if (rc == 0)
        rc = open_sub(c, &dbm, domain->domaintype, 0, &tsec);
    /* The name needs its own string because at_dbm_get_domainname may overwrite it, while domain
       is const. */
    if (rc == 0 && at_strinit(&name, domain->domainname) != 0)
        rc = QLNSAT_ERR_NOMEM;
    if (rc == 0) {
        type = cs(domain->domaintype);
        rc = at_dbm_get_domainname(c, &tsec, &type, &name);
    }
    if (rc == 0)
        rc = open_sub(c, &tsec, name.str, 0, out);
    /* The intermediate sections are released on every path past the existence check; only the
       domain section outlives the call. */
    at_strfini(&name);
    release(c, &tsec);
    release(c, &dbm);
    return rc;
}

/* An absent flag reads as 0. If the second read fails, is_bde has already been changed, so b is
   meaningful only when 0 is returned. */
int at_dbm_get_global_brokerattrs(atconfig_t *c, atconfig_section_t *section, at_dbm_broker_t *b)
{
    int32_t v = 0;
    int rc;

    if (b == NULL)
        return QLNSAT_ERR_INVALIDARG;
    rc = get_int_or(c, section, AT_DBM_IS_BDE, 0, &v);
    if (rc != 0)
        return rc;
    b->is_bde = v;
    rc = get_int_or(c, section, AT_DBM_IS_DELETED, 0, &v);
    if (rc != 0)
        return rc;
    b->is_deleted = v;
    return 0;
}

int at_dbm_set_global_brokerattrs(atconfig_t *c, atconfig_section_t *section,
                                  const at_dbm_broker_t *b)
{
    int rc;

    if (b == NULL)
        return QLNSAT_ERR_INVALIDARG;
    rc = set_int(c, section, AT_DBM_IS_BDE, b->is_bde);
    if (rc == 0)
        rc = set_int(c, section, AT_DBM_IS_DELETED, b->is_deleted);
    return rc;
}

/* Reads the broker of a subsection (named host) into b. */
static int read_subsection_broker(int scope, atconfig_t *c, atconfig_section_t *sub,
                                  const at_string_t *host, at_dbm_broker_t *b)
{
    int32_t port = 0;
    int rc = get_int_or(c, sub, AT_DBM_BROKER_PORT, AT_DBM_DEFAULT_PORT, &port);

    if (rc != 0)
        return rc;
    b->port = port;
    if (scope == AT_DBM_SCOPE_GLOBAL) {
        rc = at_dbm_get_global_brokerattrs(c, sub, b);
        if (rc != 0)
            return rc;
    }
    /* The host is allocated last, so an earlier failure leaves nothing to free. */
    b->host = at_alloc(host->len + 1);
    if (b->host == NULL)
        return QLNSAT_ERR_NOMEM;
    /* Copies len + 1 bytes, which relies on the listed name being terminated right after its
       length. */
    memcpy(b->host, host->str, (size_t)host->len + 1);
    return 0;
}

/* Position 0 reads the domain section's own values. For a higher position the subsections are
   searched for the matching priority, since the store's order says nothing about rank: position 2
   looks for priority 3. With duplicate priorities the first one listed wins. On success the caller
   frees b->host; on failure it must not, as the host has been freed here. */
int at_dbm_get_broker(int scope, atconfig_t *c, atconfig_section_t *domain_section, int position,
                      at_dbm_broker_t *b)
{
    name_list_t l;
    int rc;
    int i;

    if (b == NULL || position < 0)
        return QLNSAT_ERR_INVALIDARG;
    memset(b, 0, sizeof *b);
    if (position == 0) {
        int32_t port = 0;
        rc = get_text(c, domain_section, AT_DBM_PRIMARY_HOST, &b->host);
        if (rc == 0)
            rc = get_int_or(c, domain_section, AT_DBM_PRIMARY_PORT, AT_DBM_DEFAULT_PORT, &port);
        if (rc == 0 && scope == AT_DBM_SCOPE_GLOBAL)
            rc = at_dbm_get_global_brokerattrs(c, domain_section, b);
        b->port = port;
        if (rc != 0) {
            at_free(b->host);
            b->host = NULL;
        }
        return rc;
    }
    rc = list_subsections(c, domain_section, -1, &l);
    if (rc != 0)
        return rc;
    rc = QLNSAT_ERR_ENDOFDATA;
    for (i = 0; i < l.count; i++) {
        atconfig_section_t sub = NULL;
        int32_t prio = 0;
        int r = open_sub(c, domain_section, l.names[i].str, 0, &sub);
        if (r == 0)
            r = get_prio(c, &sub, &prio);
        if (r == 0 && prio == position + 1) {
            rc = read_subsection_broker(scope, c, &sub, &l.names[i], b);
            release(c, &sub);
            break;
        }
        release(c, &sub);
        /* A subsection that is gone since the names were listed is passed over, while another
           failure ends the search and is returned. */
        if (r != 0 && r != QLNSAT_ERR_NOTFOUND) {
            rc = r;
            break;
        }
    }
    names_free(&l);
    if (rc != 0) {
        at_free(b->host);
        b->host = NULL;
    }
    return rc;
}

/* Writes one broker without touching the broker count or its siblings' priorities; callers must
   keep those consistent. For positions above 0 the subsection is named by the host, so an existing
   entry for that host is reused and overwritten. A failure part-way leaves the earlier writes in
   place. */
int at_dbm_set_broker(int scope, atconfig_t *c, atconfig_section_t *domain_section, int position,
                      const at_dbm_broker_t *b)
{
    atconfig_section_t sub = NULL;
    int rc;

    if (b == NULL || b->host == NULL || position < 0)
        return QLNSAT_ERR_INVALIDARG;
    if (position == 0) {
        rc = set_text(c, domain_section, AT_DBM_PRIMARY_HOST, b->host);
        if (rc == 0)
            rc = set_int(c, domain_section, AT_DBM_PRIMARY_PORT, b->port);
        if (rc == 0 && scope == AT_DBM_SCOPE_GLOBAL)
            rc = at_dbm_set_global_brokerattrs(c, domain_section, b);
        return rc;
    }
    rc = open_sub(c, domain_section, b->host, 1, &sub);
    if (rc == 0)
        rc = set_int(c, &sub, AT_DBM_BROKER_PORT, b->port);
    if (rc == 0)
        rc = set_int(c, &sub, AT_DBM_AUTH_PRIO, position + 1);
    if (rc == 0 && scope == AT_DBM_SCOPE_GLOBAL)
        rc = at_dbm_set_global_brokerattrs(c, &sub, b);
    release(c, &sub);
    return rc;
}

/* Returns 1 when host and port both equal the primary's, 2 when the primary is another broker, and
   0 when there is no argument to compare or no readable primary. The host comparison is
   case-sensitive, so both 1 and 2 are non-zero and callers must compare the value. */
int at_dbm_is_broker_primary(int scope, atconfig_t *c, atconfig_section_t *domain_section,
                             const qlnsat_brokerinfo_t *b)
{
    at_dbm_broker_t primary;
    int same;

    if (b == NULL || b->host == NULL ||
        at_dbm_get_broker(scope, c, domain_section, 0, &primary) != 0)
        return 0;
    same = strcmp(primary.host, b->host) == 0 && primary.port == b->port;
    at_free(primary.host);
    return same ? 1 : 2;
}

/* Returns 1 only if the mark was written, which tells at_dbm_delete_entry to keep the entry. In
   local scope, or when the is_bde flag is zero or unreadable, it returns 0 and the entry is
   removed instead. */
int at_dbm_mark_delete(int scope, atconfig_t *c, atconfig_section_t *section)
{
    int32_t bde = 0;

    if (scope != AT_DBM_SCOPE_GLOBAL || get_int_or(c, section, AT_DBM_IS_BDE, 0, &bde) != 0 ||
        bde == 0)
        return 0;
    return set_int(c, section, AT_DBM_IS_DELETED, 1) == 0 ? 1 : 0;
}

/* Returns 1 only when a mark was present and has been cleared; 0 covers both nothing to do and a
   failure. */
int at_dbm_unmark_isdelete(int scope, atconfig_t *c, atconfig_section_t *section)
{
    int32_t deleted = 0;

    if (scope != AT_DBM_SCOPE_GLOBAL ||
        get_int_or(c, section, AT_DBM_IS_DELETED, 0, &deleted) != 0 || deleted == 0)
        return 0;
    return set_int(c, section, AT_DBM_IS_DELETED, 0) == 0 ? 1 : 0;
}

/* Adjusts the count by one and shifts each listed priority above position by the same step.
   Removing priority 2 from a section with count 4 stores 3, then turns priorities 3 and 4 into 2
   and 3. With removed zero the step is upward, opening a gap just above position. A position of 0
   or less changes nothing, not even the count. */
int at_dbm_rearrange_broker_order(atconfig_t *c, atconfig_section_t *domain_section, int position,
                                  int removed)
{
    int step = removed ? -1 : 1;
    name_list_t l;
    int32_t n = 0;
    int rc;
    int i;

    if (position <= 0)
        return 0;
    /* Read without a default: a section lacking its count is reported as an error, not assumed to
       hold one broker. */
    rc = get_int(c, domain_section, AT_DBM_NUM_BROKERS, &n);
    if (rc != 0)
        return rc;
    n += step;
    rc = set_int(c, domain_section, AT_DBM_NUM_BROKERS, n);
    if (rc != 0)
        return rc;
    /* Clamped at 0 because list_subsections takes a negative limit as "all". */
    rc = list_subsections(c, domain_section, n > 0 ? n : 0, &l);
    if (rc != 0)
        return rc;
    for (i = 0; i < l.count && rc == 0; i++) {
        atconfig_section_t sub = NULL;
        int32_t prio = 0;
        rc = open_sub(c, domain_section, l.names[i].str, 0, &sub);
        if (rc == 0)
            rc = get_prio(c, &sub, &prio);
        /* The comparison is strict, so a broker exactly at position keeps its priority. The names
           were gathered beforehand, so these writes cannot upset the walk. */
        if (rc == 0 && prio > position)
            rc = set_int(c, &sub, AT_DBM_AUTH_PRIO, prio + step);
        release(c, &sub);
    }
    names_free(&l);
    return rc;
}

/* The broker becomes the primary if none can be read, and otherwise goes to the subsection of its
   host. Adding a known broker is not an error: its deletion mark is cleared, and a subsection also
   gets the new port while keeping its rank. */
int at_dbm_add_entry(int scope, atconfig_t *c, atconfig_section_t *domain_section,
                     const qlnsat_brokerinfo_t *b)
{
    atconfig_section_t sub = NULL;
    at_dbm_broker_t primary;
    int rc;

    if (b == NULL || b->host == NULL || *b->host == '\0')
        return QLNSAT_ERR_INVALIDARG;
    if (at_dbm_get_broker(scope, c, domain_section, 0, &primary) != 0) {
        /* The host is borrowed from b for the duration of the write, so first must not be freed. */
        at_dbm_broker_t first = {b->host, b->port, 0, 0};
        rc = at_dbm_set_broker(scope, c, domain_section, 0, &first);
        if (rc == 0)
            rc = set_int(c, domain_section, AT_DBM_NUM_BROKERS, 1);
        return rc;
    }
    /* Both host and port must match. The primary's host with a different port falls through and is
       stored as a subsection. */
    if (strcmp(primary.host, b->host) == 0 && primary.port == b->port) {
        at_free(primary.host);
        at_dbm_unmark_isdelete(scope, c, domain_section);
        return 0;
    }
    at_free(primary.host);

    rc = open_sub(c, domain_section, b->host, 0, &sub);
    if (rc == QLNSAT_ERR_NOTFOUND) {
        int32_t n = 0;
        /* The new broker goes last: with count 3 the stored count becomes 4 and its priority is 4,
           which at_dbm_get_broker finds at position 3. An absent count is taken as 1, giving
           priority 2. */
        rc = open_sub(c, domain_section, b->host, 1, &sub);
        if (rc != 0)
            return rc;
        rc = get_int_or(c, domain_section, AT_DBM_NUM_BROKERS, 1, &n);
        /* A stored count below 1 still names the primary, as the readers take it: the new
         * broker comes second, not on the primary's place where no reader would find it. */
        if (n < 1)
            n = 1;
        /* The largest count stays (it covers every subsection the store can hold). */
        if (n < INT32_MAX)
            n++;
        if (rc == 0)
            rc = set_int(c, domain_section, AT_DBM_NUM_BROKERS, n);
        if (rc == 0)
            rc = set_int(c, &sub, AT_DBM_AUTH_PRIO, n);
    }
    if (rc == 0)
        rc = set_int(c, &sub, AT_DBM_BROKER_PORT, b->port);
    if (rc == 0)
        at_dbm_unmark_isdelete(scope, c, &sub);
    release(c, &sub);
    return rc;
}

/* Removes the subsection of host, logging a failure. */
static int remove_broker_section(atconfig_t *c, atconfig_section_t *domain_section,
                                 const char *host)
{
    at_string_t n = cs(host);
    int rc = atconfig_remove_section(c, domain_section, &n, 1);

    if (rc != 0)
        kqrlog_msg(3, "Cannot remove broker %s\n", host);
    return rc;
}

/* In global scope a broker with the is_bde flag set is just marked, leaving count and priorities
   as they are. Otherwise a primary is replaced by the second broker, and any other broker loses
   its subsection and those ranked below it move up. */
int at_dbm_delete_entry(int scope, atconfig_t *c, atconfig_section_t *domain_section,
                        const qlnsat_brokerinfo_t *b)
{
    atconfig_section_t sub = NULL;
    at_dbm_broker_t primary, next;
    int32_t prio = 0;
    int rc;

    if (b == NULL || b->host == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (at_dbm_get_broker(scope, c, domain_section, 0, &primary) != 0)
        return QLNSAT_ERR_NOTFOUND;
    if (strcmp(primary.host, b->host) == 0 && primary.port == b->port) {
        at_free(primary.host);
        if (at_dbm_mark_delete(scope, c, domain_section))
            return 0;
        /* Without a second broker to promote, the primary stays and the call is refused. */
        if (at_dbm_get_broker(scope, c, domain_section, 1, &next) != 0)
            return QLNSAT_ERR_INVALIDCALL;
        /* The successor is written as primary before its subsection is removed, so a failure in
           between leaves it stored twice rather than lost. */
        rc = at_dbm_set_broker(scope, c, domain_section, 0, &next);
        if (rc == 0)
            rc = remove_broker_section(c, domain_section, next.host);
        /* The promoted broker had priority 2, so everything above 1 moves down by one: with A, B
           and C, deleting A makes B primary, C goes from 3 to 2, and the count from 3 to 2. */
        if (rc == 0)
            rc = at_dbm_rearrange_broker_order(c, domain_section, 1, 1);
        at_free(next.host);
        return rc;
    }
    at_free(primary.host);

    /* Matched by host alone; the port in b is not compared here. Any failure to open is reported
       as not found. */
    if (open_sub(c, domain_section, b->host, 0, &sub) != 0)
        return QLNSAT_ERR_NOTFOUND;
    if (at_dbm_mark_delete(scope, c, &sub)) {
        release(c, &sub);
        return 0;
    }
    /* The priority must be read before the section goes, since the renumbering needs to know which
       gap to close. */
    rc = get_prio(c, &sub, &prio);
    release(c, &sub);
    /* A broker without a usable priority still counts: the count drops, no sibling moves up. */
    if (rc == 0 && prio <= 0)
        prio = INT32_MAX;
    if (rc == 0)
        rc = remove_broker_section(c, domain_section, b->host);
    if (rc == 0)
        rc = at_dbm_rearrange_broker_order(c, domain_section, prio, 1);
    return rc;
}

/* Builds one array whose host strings are chained to it, so a single at_free of *out releases
   everything. The primary comes first, then the subsections in the store's order, not by priority.
   In global scope entries marked as deleted are left out, so success with a non-null list and a
   count of 0 is possible. A null count asks for the primary alone. */
int at_dbm_get_entries(int scope, atconfig_t *c, atconfig_section_t *domain_section,
                       qlnsat_brokerinfo_t **out, int *count)
{
    qlnsat_brokerinfo_t *list;
    at_dbm_broker_t primary;
    name_list_t l = {NULL, 0};
    void *root;
    int32_t n = 1;
    int filled = 0;
    int rc;
    int i;

    if (out == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *out = NULL;
    if (count != NULL)
        *count = 0;
    rc = at_dbm_get_broker(scope, c, domain_section, 0, &primary);
    if (rc != 0)
        return rc;
    if (count != NULL) {
        rc = get_int_or(c, domain_section, AT_DBM_NUM_BROKERS, 1, &n);
        if (rc != 0) {
            at_free(primary.host);
            return rc;
        }
        /* A stored count below 1 still names the primary. */
        if (n < 1)
            n = 1;
    }
    if (n > 1) {
        /* The primary takes one place of the count, so at most n - 1 names are needed. With a
           stored count of 5 but two subsections, the array gets 3 elements. */
        rc = list_subsections(c, domain_section, n - 1, &l);
        if (rc != 0) {
            at_free(primary.host);
            return rc;
        }
        /* The array holds what can be filled, whatever count the section claims. */
        n = l.count + 1;
    }
    list = at_calloc((int)((size_t)n * sizeof *list), NULL);
    if (list == NULL) {
        at_free(primary.host);
        names_free(&l);
        return QLNSAT_ERR_NOMEM;
    }
    /* A separate root pointer is handed to the chain allocator, while list keeps pointing at the
       array. */
    root = list;
    if (!(scope == AT_DBM_SCOPE_GLOBAL && primary.is_deleted)) {
        list[0].host = at_chain_alloc_string_val(&root, primary.host);
        list[0].port = primary.port;
        filled = 1;
        if (list[0].host == NULL)
            rc = QLNSAT_ERR_NOMEM;
    }
    at_free(primary.host);
    /* The index filled runs separately from i so that skipped brokers leave no holes. Any failure
       ends the loop and discards the whole list, including the entries already read. */
    for (i = 0; rc == 0 && i < l.count && filled < n; i++) {
        atconfig_section_t sub = NULL;
        int32_t deleted = 0, port = AT_DBM_DEFAULT_PORT;
        rc = open_sub(c, domain_section, l.names[i].str, 0, &sub);
        if (rc == 0 && scope == AT_DBM_SCOPE_GLOBAL)
            rc = get_int_or(c, &sub, AT_DBM_IS_DELETED, 0, &deleted);
        if (rc == 0 && !deleted) {
            rc = get_int_or(c, &sub, AT_DBM_BROKER_PORT, AT_DBM_DEFAULT_PORT, &port);
            if (rc == 0) {
                list[filled].host = at_chain_alloc_string_val(&root, l.names[i].str);
                list[filled].port = port;
                if (list[filled].host == NULL)
                    rc = QLNSAT_ERR_NOMEM;
                filled++;
            }
        }
        release(c, &sub);
    }
    names_free(&l);
    if (rc != 0) {
        at_free(list);
        return rc;
    }
    *out = list;
    if (count != NULL)
        *count = filled;
    return 0;
}

/* Reduces every lookup failure to QLNSAT_ERR_NOTFOUND, except a null store, which gives -1.
   Callers thus cannot tell a missing domain from a store failure. */
int at_dbm_get_brokers_per_domain(int scope, atconfig_t *c, const qlnsat_domaininfo_t *domain,
                                  qlnsat_brokerinfo_t **out, int *count)
{
    atconfig_section_t dsec = NULL;
    int rc;

    if (out != NULL)
        *out = NULL;
    if (count != NULL)
        *count = 0;
    if (c == NULL)
        return -1;
    if (domain == NULL || out == NULL)
        return QLNSAT_ERR_NOTFOUND;
    if (at_dbm_get_domain_section(c, domain, &dsec) != 0)
        return QLNSAT_ERR_NOTFOUND;
    rc = at_dbm_get_entries(scope, c, &dsec, out, count);
    release(c, &dsec);
    return rc != 0 ? QLNSAT_ERR_NOTFOUND : 0;
}

/* Decides in a fixed order: "localhost" needs no broker and succeeds with *out NULL, a given
   broker is duplicated and wins over the stores, then local and finally global entries are tried.
   Callers must accept a null *out on success. */
int fill_brokerinfo_for_domain(atconfig_t *local, atconfig_t *global, const char *type,
                               const char *name, const qlnsat_brokerinfo_t *given,
                               qlnsat_brokerinfo_t **out)
{
    qlnsat_domaininfo_t domain;
    int count = 0;

    if (local == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_INVALIDARG, "config file is not initialized");
    if (out == NULL || type == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_INVALIDARG, "domaintype or brokerinfo NULL");
    *out = NULL;
    if (strcmp(type, "localhost") == 0)
        return 0;
    if (given != NULL) {
        *out = at_brokerinfo_dup(given);
        if (*out == NULL)
            return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM, "Unable to alloc brokerinfo");
        return 0;
    }
    if (name == NULL && strcmp(type, "pam") != 0)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_INVALIDARG,
                          "domainname and broker are NULL. Unable to det which broker to connect");
    domain.domaintype = (char *)type;
    domain.domainname = (char *)name;
    /* An empty list counts as no answer, hence the test of count besides the return code. A
       failure in the local store also leads on to the global one. */
    if (at_dbm_get_brokers_per_domain(AT_DBM_SCOPE_LOCAL, local, &domain, out, &count) == 0 &&
        count > 0)
        return 0;
    /* A successful lookup with count 0 still leaves an allocated list, which must go before the
       pointer is reused. */
    at_free(*out);
    *out = NULL;
    if (at_dbm_get_brokers_per_domain(AT_DBM_SCOPE_GLOBAL, global, &domain, out, &count) == 0 &&
        count > 0)
        return 0;
    at_free(*out);
    *out = NULL;
    return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOTFOUND,
                      "Unable to find brokerinfo for the given domaininfo");
}

/* Completes the user information first and looks up the broker by the completed domain rather than
   the one passed in. If that step or the argument check fails, *out is not written, so callers
   should set it beforehand. */
int fill_brokerinfo(atconfig_t *local, atconfig_t *global, const qlnsat_userinfo_t *user,
                    const qlnsat_brokerinfo_t *given, qlnsat_brokerinfo_t **out)
{
    qlnsat_userinfo_t *completed = NULL;
    int rc;

    if (user == NULL || user->domain.domaintype == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_INVALIDARG, "userinfo NULL");
    rc = get_updated_userinfo(user, &completed);
    if (rc != 0)
        return rc;
    rc = fill_brokerinfo_for_domain(local, global, completed->domain.domaintype,
                                    completed->domain.domainname, given, out);
    /* The completed copy can go now: the broker list has its own host strings and does not depend
       on it. */
    at_free(completed);
    return rc;
}
