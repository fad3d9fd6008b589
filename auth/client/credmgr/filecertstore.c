/* Keeps certificate chains and trusted roots as PEM files and finds them again by file name,
   subject and fingerprint. Calls arrive through the file_certstore_method table; those that work
   on files check the store, take its lock for reading or writing, and leave the work to helpers
   that expect the lock to be held. Credential searches run from list_names through
   find_files_to_process, which filters by user and broker, to the code that reads each file.
   Writes end in replace_file, and the session callback held in the store record hears of
   credentials written or removed. */
#define AT_ERR_SOURCE "filecertstore"
/*
 * The file certificate store: chains and trusted roots as PEM files in one directory, under the
 * store lock. See cert_store.h for the layout and the rules every program sharing a store
 * relies on.
 */
#include "client/credmgr/cert_store.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>

#include "client/common/at_alloc.h"
#include "client/common/at_brokerinfo.h"
#include "client/common/at_error.h"
#include "client/common/at_vector.h"
#include "client/osd/at_os.h"
#include "client/utils/at_hostname.h"
#include "client/utils/at_utils.h"
#include "qlnsat_log.h"

/* Puts a record on the error stack and yields the code, so a single expression can report and
   return. A caller that uses PUT again on the same failure adds a further record with its own
   context. */
#define PUT(code, text) AT_ERR_PUT(AT_LIB_INIT, 0, (code), (text))

/* How many numbers a subject hash may take in one directory before a store gives up. */
#define MAX_NAME_NUMBER 100

/* The order of the tests matters: the base record is checked before the cast reads the lock behind
   it. Finalizing the store sets the lock to null, so a finalized record is refused here as long as
   its memory exists. */
static int usable(const qlnsat_certstore_t *store)
{
    return store != NULL && store->method != NULL && store->details != NULL &&
           ((const qlnsat_file_certstore_t *)store)->lock != NULL;
}

/* Returns from the function that uses it, so it must stand before the lock is taken and before
   anything is allocated; a later use would leave both behind on failure. */
#define CHECK_STORE(store)                                                                 \
    do {                                                                                   \
        if (!usable(store))                                                                \
            return PUT(QLNSAT_ERR_INVALIDARG, "certstore or certstore->method null");      \
        if (!is_file_store_details((store)->details))                                      \
            return PUT(QLNSAT_ERR_INVALIDARG, "store_details NULL or it's fields incorrect"); \
    } while (0)

/* The cast holds only when the record is the base of a qlnsat_file_certstore_t, which is what
   file_certstore_new hands out. */
static at_tflock_t *lock_of(qlnsat_certstore_t *store)
{
    return ((qlnsat_file_certstore_t *)store)->lock;
}

/* The text is borrowed from the store's details. Callers don't free it, and it must not be used
   after the store is finalized. */
static const char *dir_of(const qlnsat_certstore_t *store)
{
    return store->details->utf8_dir_name;
}

/* "a/b" in a new at_alloc block; null when memory is short. */
static char *join_path(const char *dir, const char *name)
{
    size_t a = strlen(dir), b = strlen(name);
    /* The 2 covers the slash and the ending null: "ab" and "c" need 2 + 1 + 2 = 5 bytes for
       "ab/c". */
    char *p = at_alloc((int)(a + b + 2));

    if (p != NULL) {
        memcpy(p, dir, a);
        p[a] = '/';
        /* Copying b + 1 bytes brings the ending null of name along. */
        memcpy(p + a + 1, name, b + 1);
    }
    return p;
}

/* Only a profile store keeps its roots in a subdirectory; for the other kinds the trusted
   directory is the store directory itself. Either way the result is a new block, so callers free
   it with at_free without looking at the kind. Null means memory was short. */
static char *trusted_dir_of(const qlnsat_certstore_t *store)
{
    const char *dir = dir_of(store);
    char *copy;

    if (store->kind == CERTSTORE_KIND_PROFILE)
        return join_path(dir, CERTSTORE_TRUSTED_DIR);
    copy = at_alloc((int)strlen(dir) + 1);
    if (copy != NULL)
        strcpy(copy, dir);
    return copy;
}

/* In the shared sticky local-host-credential directory only our own regular files count: a file
 * another user put there under our name must neither be handed out as our credential nor be
 * written through. */
static int foreign_file(const qlnsat_certstore_t *store, const char *path)
{
    struct stat st;

    if (store->kind != CERTSTORE_KIND_LHC)
        return 0;
    /* lstat looks at the entry itself, so a symbolic link is not followed and fails the
       regular-file test below. A name that does not exist is not foreign, which lets
       available_name take it for a new file; any other error counts as foreign. */
    if (lstat(path, &st) != 0)
        return errno != ENOENT;
    return !S_ISREG(st.st_mode) || st.st_uid != geteuid();
}

/* Tells the reader whether the file lies in the shared local-host directory. On success the caller
   owns the chain and frees it with free_chain. */
static int read_chain(const qlnsat_certstore_t *store, const char *path, STACK_OF(X509) **out)
{
    return certstore_read_chain(path, store->kind == CERTSTORE_KIND_LHC, out);
}

/* Frees the stack and the certificates in it. Null is accepted, so callers can run it after a
   failed read too. A leaf that must outlive the chain has to be shifted out first. */
static void free_chain(STACK_OF(X509) *chain)
{
    sk_X509_pop_free(chain, X509_free);
}

/* The - 1 leaves the ending null of the prefix out of the comparison. Searches skip these names
   because replace_file gives them to files that are still being written. */
static int is_temp_name(const char *name)
{
    return strncmp(name, CERTSTORE_TMP_PREFIX, sizeof CERTSTORE_TMP_PREFIX - 1) == 0;
}

/* Tells the registered callback that the credential of this certificate changed. Callers run it
   after the file was written or removed, so a failing callback is only logged: the change on disk
   stands. Without a callback or a certificate nothing happens. */
static void call_session_cb(qlnsat_certstore_t *store, X509 *cert)
{
    int rc;

    if (store->cb == NULL || cert == NULL)
        return;
    rc = store->cb(store->cb_data, cert, 0);
    if (rc != 0)
        kqrlog_msg(2, "Unable to delete sessions associated with the cert. rc=%d\n", rc);
}

/* Listings: vectors of string records as at_os_list_files makes them (bare names). */

static int list_names(const char *dir, const char *prefix, at_vector_t **out)
{
    at_string_t d = {NULL, 0}, p = {NULL, 0};
    at_vector_t *v = NULL;
    int rc;

    *out = NULL;
    /* *out was set to null above and changes only on success, so callers can test it to decide
       whether there is a vector to free. */
    if (at_vector_new(&v) != 0)
        return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc STACK_OF filenames");
    if (at_strinit(&d, dir) != 0 || at_strinit(&p, prefix) != 0) {
        at_strfini(&d);
        sk_qlnsat_string_t_free(v);
        return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc STACK_OF filenames");
    }
    rc = at_os_list_files(&d, &p, v, 1);
    at_strfini(&d);
    at_strfini(&p);
    if (rc != 0) {
        sk_qlnsat_string_t_free(v);
        return PUT(rc, "Unable to list the store directory");
    }
    *out = v;
    return 0;
}

/* The text belongs to the record in the vector. It must be copied, as at_strassign does for the
   renewal candidate, if it is to outlive the vector. */
static const char *name_at(at_vector_t *v, int i)
{
    at_string_t *s = at_vector_get(v, i);
    return s != NULL ? s->str : NULL;
}

/* A broker part read back from a file name. */
typedef struct {
    at_string_t host;
    at_string_t service_id;
    /* 0 when the name carries no port, which name_matches_broker reads as "not stated". */
    int port;
    /* Filled together with service_id, and only from names with at least two "!" fields; otherwise
       0. */
    int znx_port;
} name_broker_t;

/* Due once after each parse_file_name that returned 0. When that call fails, it has already freed
   what it had filled. */
static void name_broker_fini(name_broker_t *nb)
{
    at_strfini(&nb->host);
    at_strfini(&nb->service_id);
}

/* Reads digits up to the first other character, so "1443.0" gives 1443 and the file number after
   the dot is ignored. Text without a leading digit gives 0. */
static int leading_number(const char *s, const char *end)
{
    long v = 0;

    /* The bound stops the loop before int can overflow: v is below 100000000 when a digit is
       added, so the result is at most 999999999. Further digits are dropped. */
    while (s < end && *s >= '0' && *s <= '9' && v < 100000000)
        v = v * 10 + (*s++ - '0');
    return (int)v;
}

/* Stops at end rather than at a null, so one field in the middle of a file name can be searched
   without copying it. */
static const char *find_char(const char *s, const char *end, char c)
{
    for (; s < end; s++)
        if (*s == c)
            return s;
    return NULL;
}

/* Reads "<hash>-<host>!<port>.<n>" (and the exchange forms) back. 0, or 0x6003. */
static int parse_file_name(const char *name, name_broker_t *nb)
{
    const char *end = name + strlen(name);
    const char *dash = find_char(name, end, '-');
    const char *host, *host_end, *bang;
    const char *fields[3] = {NULL, NULL, NULL}, *fields_end[3] = {NULL, NULL, NULL};
    int nfields = 0;
    int i;

    /* Clearing first means that the early return below leaves an empty record that
       name_broker_fini can take. */
    memset(nb, 0, sizeof *nb);
    /* A name without "-" has no broker part. That is a success with an empty host, which
       hosts_match later treats as matching no broker. */
    if (dash == NULL)
        return 0;
    host = dash + 1;
    bang = find_char(host, end, '!');
    host_end = bang != NULL ? bang : end;
    if (bang == NULL) {
        /* Without a port the number is cut from the host at its last ".". */
        const char *dot = host_end;
        /* Walks back from the ending null to the last dot: "ab12-h.example.0" gives the host
           "h.example". If there is no dot, the walk stops at the start of the host and the whole
           text is kept. */
        while (dot > host && *dot != '.')
            dot--;
        if (*dot == '.')
            host_end = dot;
    } else {
        const char *f = bang + 1;
        /* Splits the text after the first "!" into at most three fields. The last field found runs
           to the end of the name and so still carries the ".<n>" file number, which the readers
           below cut off. */
        while (nfields < 3) {
            const char *next = find_char(f, end, '!');
            fields[nfields] = f;
            fields_end[nfields] = next != NULL ? next : end;
            nfields++;
            if (next == NULL)
                break;
            f = next + 1;
        }
    }
    if (at_strninit(&nb->host, host, (int)(host_end - host)) != 0)
        return QLNSAT_ERR_NOMEM;
    /* File names hold "#" where the address has ":", so "fe80##1" is turned back into "fe80::1"
       before hosts are compared. */
    for (i = 0; i < nb->host.len; i++)
        if (nb->host.str[i] == '#')
            nb->host.str[i] = ':';
    /* A single field is a direct port: "ab12-h!1443.0" gives host "h" and port 1443. */
    if (nfields == 1) {
        nb->port = leading_number(fields[0], fields_end[0]);
    } else if (nfields >= 2) {
        /* Two or three fields are an exchange address. "ab12-h!5!svc!7.0" gives znx_port 5,
           service "svc" and port 7; "ab12-h!5!svc.0" gives the same service, cut at its dot, and
           port 0. */
        const char *sid_end = find_char(fields[1], fields_end[1], '.');
        nb->znx_port = leading_number(fields[0], fields_end[0]);
        if (at_strninit(&nb->service_id, fields[1],
                        (int)((sid_end != NULL ? sid_end : fields_end[1]) - fields[1])) != 0) {
            name_broker_fini(nb);
            return QLNSAT_ERR_NOMEM;
        }
        nb->port = nfields >= 3 ? leading_number(fields[2], fields_end[2]) : 0;
    }
    return 0;
}

/* 1 when the hosts are the same, 0 when not, 0x6002 when the comparison was refused. */
static int hosts_match(const char *broker_host, const at_string_t *file_host)
{
    int rc;

    /* A file name without a host matches no broker, so such files drop out of any search that
       names one. */
    if (file_host->str == NULL || file_host->len == 0)
        return 0;
    /* Equal text settles the question without utils_compare_ips; only different spellings go on to
       the address comparison. */
    if (strcmp(broker_host, file_host->str) == 0)
        return 1;
    rc = utils_compare_ips(broker_host, file_host->str);
    if (rc == 0)
        return 1;
    /* Only this one code is passed on, since it means the comparison was refused. Any other
       failure counts as "not the same host". */
    return rc == QLNSAT_ERR_INVALIDARG ? rc : 0;
}

/* Two empty texts are equal even when their pointers are null; the length test keeps memcmp away
   from them. */
static int texts_equal(const at_string_t *a, const at_string_t *b)
{
    int la = at_strlen(a), lb = at_strlen(b);
    return la == lb && (la == 0 || memcmp(a->str, b->str, (size_t)la) == 0);
}

/* 1 when the file name belongs to the broker, 0 when not; 0x6002 to fail the whole call. */
static int name_matches_broker(const char *name, const qlnsat_brokerinfo_t *broker,
                               const at_string_t *bhost, const at_string_t *bsid, int bznx)
{
    name_broker_t nb;
    int plain_broker;
    int rc;

    /* A name that cannot be parsed is treated as belonging to another broker and does not end the
       search. */
    if (parse_file_name(name, &nb) != 0)
        return 0;
    /* A plain broker states nothing beyond its host: no port or the default one, no service and no
       exchange port. It is matched by host alone, so a broker "h" with port 0 also finds
       "ab12-h!7.0". */
    plain_broker = (broker->port == 0 || broker->port == CERTSTORE_DEFAULT_BROKER_PORT) &&
                   at_strlen(bsid) == 0 && bznx == 0;
    /* A file name that states only a host is compared by host, like a plain broker. Otherwise a
       direct port must equal the broker's port, and an exchange address must agree in exchange
       port and service before the hosts are compared; the port behind the exchange plays no part. */
    if ((nb.port == 0 && nb.znx_port == 0 && at_strlen(&nb.service_id) == 0) || plain_broker)
        rc = hosts_match(bhost->str, &nb.host);
    else if (nb.port == 0 && nb.znx_port == 0)
        rc = 1;
    else if (nb.znx_port == 0)
        rc = nb.port == broker->port ? hosts_match(bhost->str, &nb.host) : 0;
    else
        rc = (nb.znx_port == bznx && texts_equal(&nb.service_id, bsid))
                 ? hosts_match(bhost->str, &nb.host)
                 : 0;
    name_broker_fini(&nb);
    return rc;
}

/* The user's (and broker's) credential files, as bare names in directory order. */
static int find_files_to_process(qlnsat_certstore_t *store, const qlnsat_userinfo_t *user,
                                 const qlnsat_brokerinfo_t *broker, at_vector_t **out)
{
    at_string_t prefix = {NULL, 0};
    at_string_t bhost = {NULL, 0}, bsid = {NULL, 0};
    at_string_t host_text = {NULL, 0};
    at_vector_t *all = NULL, *kept = NULL;
    int bznx = 0;
    int rc = 0;
    int i;

    *out = NULL;
    /* With a user, the prefix narrows the listing to files of that subject hash. Without one the
       prefix stays empty and every file in the directory is looked at. */
    if (user != NULL) {
        rc = make_file_filter(user, NULL, NULL, &prefix);
        if (rc != 0)
            return PUT(rc, "make_file_filter failed");
    }
    if (broker != NULL) {
        if (broker->host == NULL || broker->host[0] == '\0') {
            at_strfini(&prefix);
            PUT(QLNSAT_ERR_INVALIDARG, "brokerinfo or credfile NULL");
            return PUT(QLNSAT_ERR_INVALIDARG, "brokerinfo is in the invalid format");
        }
        /* The host text can carry an exchange port and a service, so it is split once here and the
           parts are compared with every file name in the loop. */
        rc = at_strinit(&host_text, broker->host);
        if (rc == 0)
            rc = parse_brokerinfo_host(&host_text, &bhost, &bsid, &bznx);
        at_strfini(&host_text);
        if (rc != 0) {
            at_strfini(&prefix);
            at_strfini(&bhost);
            at_strfini(&bsid);
            return PUT(QLNSAT_ERR_INVALIDARG, "brokerinfo is in the invalid format");
        }
    }
    rc = list_names(dir_of(store), prefix.str != NULL ? prefix.str : "", &all);
    at_strfini(&prefix);
    if (rc == 0 && at_vector_new(&kept) != 0)
        rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc STACK_OF filenames");
    /* Moves the matching records from all to kept. Whatever remains in all at the end was rejected
       and is freed with it. */
    for (i = 0; rc == 0 && i < at_vector_size(all); i++) {
        at_string_t *rec = at_vector_get(all, i);
        char *path;
        int keep = 1;

        if (rec == NULL || rec->str == NULL) {
            rc = PUT(QLNSAT_ERR_STATE, "find_files_to_process returned invalid results");
            break;
        }
        /* Unfinished temporary files and the lock file live in the same directory but are not
           credentials. Left in, the delete calls would remove them as well. */
        if (is_temp_name(rec->str) || strcmp(rec->str, CERTSTORE_LOCK_FILE) == 0)
            keep = 0;
        if (keep && store->kind == CERTSTORE_KIND_LHC) {
            path = join_path(dir_of(store), rec->str);
            if (path == NULL) {
                rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc STACK_OF filenames");
                break;
            }
            keep = !foreign_file(store, path);
            at_free(path);
        }
        /* keep can be 1, 0 or the refused-comparison code. That code is also non-zero, so it has
           to be tested before keep is used as a yes or no. */
        if (keep && broker != NULL) {
            keep = name_matches_broker(rec->str, broker, &bhost, &bsid, bznx);
            if (keep == QLNSAT_ERR_INVALIDARG) {
                rc = PUT(QLNSAT_ERR_INVALIDARG, "brokerinfo is in the invalid format");
                break;
            }
        }
        if (keep) {
            /* The push comes before the removal, so a record that could not be pushed still
               belongs to all and is freed exactly once. */
            if (at_vector_push(kept, rec) != 0) {
                rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc STACK_OF filenames");
                break;
            }
            at_vector_remove(all, i);
            /* The removal moved the next record to index i, so the step back keeps it from being
               skipped. */
            i--;
        }
    }
    at_strfini(&bhost);
    at_strfini(&bsid);
    if (all != NULL)
        sk_qlnsat_string_t_free(all);
    if (rc != 0) {
        if (kept != NULL)
            sk_qlnsat_string_t_free(kept);
        return rc;
    }
    *out = kept;
    return 0;
}

/* The sort passes pointers to the stack's elements, hence the extra level that is taken off before
   certchain_compare sees the chains. */
static int chain_order(const STACK_OF_X509 *const *a, const STACK_OF_X509 *const *b)
{
    return certchain_compare(*a, *b);
}

/* The valid chains of the named files, latest expiry first. */
static int populate_cert_chains(qlnsat_certstore_t *store, at_vector_t *names,
                                STACK_OF(STACK_OF_X509) **out)
{
    STACK_OF(STACK_OF_X509) *list;
    int i;

    *out = NULL;
    /* The comparison function given here is the one the sort at the end uses; the stack is
       unordered until then. */
    list = sk_STACK_OF_X509_new(chain_order);
    if (list == NULL)
        return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc STACK");
    for (i = 0; i < at_vector_size(names); i++) {
        STACK_OF(X509) *chain = NULL;
        const char *name = name_at(names, i);
        char *path;

        if (name == NULL) {
            sk_STACK_OF_STACK_OF_X509_free(list);
            return PUT(QLNSAT_ERR_STATE, "find_files_to_process returned invalid results");
        }
        path = join_path(dir_of(store), name);
        if (path == NULL) {
            sk_STACK_OF_STACK_OF_X509_free(list);
            return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc STACK");
        }
        /* A file that is not a readable chain (the lock file, a stray file) holds no
         * credential. */
        if (read_chain(store, path, &chain) != 0 || has_expired(sk_X509_value(chain, 0), 0)) {
            at_free(path);
            free_chain(chain);
            continue;
        }
        at_free(path);
        /* After a successful push the list owns the chain. On failure the chain is still ours and
           must be freed separately from the list. */
        if (!sk_STACK_OF_X509_push(list, chain)) {
            free_chain(chain);
            sk_STACK_OF_STACK_OF_X509_free(list);
            return PUT(QLNSAT_ERR_CERT, "sk_push failed");
        }
    }
    sk_STACK_OF_X509_sort(list);
    *out = list;
    return 0;
}

/* The read lock covers both the listing and the reading, so no writer that honours the lock can
   remove or replace a file between the two. An empty result is a success with an empty list. On
   success the caller owns the list and the chains in it. */
static int fcs_retrieve_cert_chains(qlnsat_certstore_t *store, const qlnsat_userinfo_t *user,
                                    const qlnsat_brokerinfo_t *broker,
                                    STACK_OF(STACK_OF_X509) **out)
{
    at_vector_t *names = NULL;
    int rc;

    CHECK_STORE(store);
    if (out == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "cert_chains NULL");
    *out = NULL;
    /* Nothing has been allocated yet, so a failed lock can return at once; after this point the
       release below has to be reached. */
    rc = QLNSAT_RLOCK(lock_of(store));
    if (rc != 0)
        return PUT(rc, "Unable to lock the certificate store");
    rc = find_files_to_process(store, user, broker, &names);
    if (rc == 0)
        rc = populate_cert_chains(store, names, out);
    QLNSAT_RELEASE(lock_of(store));
    if (names != NULL)
        sk_qlnsat_string_t_free(names);
    if (rc != 0)
        PUT(rc, "retrieve_cert_chains failed");
    return rc;
}

/* The broker part of a file name as a broker record: a port-exchange address keeps its
 * "!<ZNXPort>!<ServiceID>" in the host text. */
static qlnsat_brokerinfo_t *broker_of_name(const name_broker_t *nb)
{
    at_string_t host = {NULL, 0};
    qlnsat_brokerinfo_t *rec;
    char znx[16];

    /* Without a host there is no broker to name. Null therefore means either that or short memory,
       and the caller goes on with the next file in both cases. */
    if (at_strlen(&nb->host) == 0 || at_strcpy(&host, &nb->host) != 0)
        return NULL;
    /* Puts the address back together as the host text of a broker: host "h", exchange port 5 and
       service "svc" become "h!5!svc". The direct port travels separately in the record. */
    if (at_strlen(&nb->service_id) > 0) {
        snprintf(znx, sizeof znx, "!%d!", nb->znx_port);
        if (at_strcats(&host, znx) != 0 || at_strcat(&host, &nb->service_id) != 0) {
            at_strfini(&host);
            return NULL;
        }
    }
    rec = at_brokerinfo_new(&host, nb->port);
    at_strfini(&host);
    return rec;
}

/* Finds the credential file whose leaf is exactly the given certificate and builds the broker from
   that file's name, because the broker is read from the name and not from the certificate. The
   caller owns the record returned in *out. */
static int fcs_get_cert_broker(qlnsat_certstore_t *store, X509 *leaf, qlnsat_brokerinfo_t **out)
{
    at_vector_t *names = NULL;
    int rc, i, n;

    CHECK_STORE(store);
    if (leaf == NULL || out == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "cert or brokerinfo NULL");
    *out = NULL;
    rc = QLNSAT_RLOCK(lock_of(store));
    if (rc != 0)
        return PUT(rc, "Unable to lock the certificate store");
    rc = list_names(dir_of(store), NULL, &names);
    /* A failed listing leaves names null, so n stays 0 and the loop does not touch it. */
    n = rc == 0 ? at_vector_size(names) : 0;
    for (i = 0; i < n && *out == NULL; i++) {
        const char *name = name_at(names, i);
        STACK_OF(X509) *chain = NULL;
        char *path;
        name_broker_t nb;

        /* A name without "-" could not yield a broker, so its file is not even read. */
        if (name == NULL || is_temp_name(name) || strchr(name, '-') == NULL)
            continue;
        path = join_path(dir_of(store), name);
        if (path == NULL) {
            rc = QLNSAT_ERR_NOMEM;
            break;
        }
        if (!foreign_file(store, path) && read_chain(store, path, &chain) == 0 &&
            sk_X509_num(chain) > 0 && X509_cmp(sk_X509_value(chain, 0), leaf) == 0 &&
            parse_file_name(name, &nb) == 0) {
            *out = broker_of_name(&nb);
            name_broker_fini(&nb);
        }
        /* The chain served only for the comparison. It is freed for matching, different and
           unreadable files alike, which is why chain starts as null in each round. */
        free_chain(chain);
        at_free(path);
    }
    QLNSAT_RELEASE(lock_of(store));
    if (names != NULL)
        sk_qlnsat_string_t_free(names);
    if (rc != 0)
        return PUT(rc, "get_cert_broker failed");
    /* Not finding a broker is reported by code alone, without an error record, unlike the failures
       above. */
    return *out != NULL ? 0 : QLNSAT_ERR_NOTFOUND;
}

/* A null user and a null broker switch off both filters, so all unexpired chains in the store are
   returned. */
static int fcs_get_all_cert_chains(qlnsat_certstore_t *store, STACK_OF(STACK_OF_X509) **out)
{
    return fcs_retrieve_cert_chains(store, NULL, NULL, out);
}

/* Writing */

static int chain_pem(STACK_OF(X509) *chain, BIO **out)
{
    BIO *bio = BIO_new(BIO_s_mem());
    int i;

    *out = NULL;
    if (bio == NULL)
        return QLNSAT_ERR_NOMEM;
    /* Certificates are written in stack order, so the leaf comes first. The rest of the code
       relies on this when it takes entry 0 as the credential. */
    for (i = 0; i < sk_X509_num(chain); i++) {
        if (!PEM_write_bio_X509(bio, sk_X509_value(chain, i))) {
            BIO_free(bio);
            kqrlog_msg(1, "Failed to write certificate in %s(%d)\n", AT_ERR_SOURCE, __LINE__);
            return QLNSAT_ERR_CERT;
        }
    }
    *out = bio;
    return 0;
}

/* Replaces dir/name with the PEM bytes: "new_<name>" is written, flushed and renamed over it.
 * In a directory others may write to (unique set) the temporary name gets a unique ending: a
 * fixed one could be created first by any local user, and in a sticky directory no one else
 * can remove it. */
static int replace_file(const char *dir, const char *name, BIO *pem, mode_t mode, int unique)
{
    at_os_atomic_file_t af;
    char *path = join_path(dir, name);
    char *tmp_name = NULL, *tmp = NULL;
    char *data = NULL;
    long len;
    int rc;

    if (path != NULL) {
        /* sizeof of the prefix already counts the ending null, so this length fits prefix, name
           and null exactly. */
        tmp_name = at_alloc((int)(strlen(name) + sizeof CERTSTORE_TMP_PREFIX));
        if (tmp_name != NULL) {
            strcpy(tmp_name, CERTSTORE_TMP_PREFIX);
            strcat(tmp_name, name);
            /* The temporary file lies in the same directory as its target, so the rename stays
               inside one file system and can replace the target in one step. */
            tmp = join_path(dir, tmp_name);
        }
    }
    if (path == NULL || tmp == NULL) {
        at_free(path);
        at_free(tmp_name);
        return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc file name");
    }
    rc = unique ? at_os_atomic_begin_tmp_unique_i(&af, path, tmp, mode)
                : at_os_atomic_begin_tmp_i(&af, path, tmp, mode);
    if (rc != 0) {
        PUT(rc, "Unable to create temporary file");
        goto done;
    }
    /* data points into the BIO's own memory: it is not freed here, and the caller must keep the
       BIO until this function returns. */
    len = BIO_get_mem_data(pem, &data);
    rc = at_os_atomic_write(&af, data, len > 0 ? (size_t)len : 0);
    if (rc != 0) {
        /* Gives up the temporary file after a failed write. The target has not been touched at
           this point, so the previous credential is still in place. */
        at_os_atomic_abort(&af);
        PUT(QLNSAT_ERR_CERT, "Failed to write certificate to file");
        rc = QLNSAT_ERR_CERT;
        goto done;
    }
    rc = at_os_atomic_commit(&af);
    /* Both kinds of commit failure go back to the caller with their own code; only the text of the
       record differs. */
    if (rc == QLNSAT_ERR_FILEWRITE)
        PUT(rc, "Failed to write to file");
    else if (rc != 0)
        PUT(rc, "Failed to rename the temporary file");
done:
    at_free(path);
    at_free(tmp_name);
    at_free(tmp);
    return rc;
}

static int store_certchain_in_file(qlnsat_certstore_t *store, const char *name,
                                   STACK_OF(X509) *chain)
{
    BIO *pem = NULL;
    int rc;

    /* The whole PEM text is built in memory before any file is opened, so a certificate that
       cannot be encoded leaves the directory unchanged. */
    rc = chain_pem(chain, &pem);
    if (rc != 0)
        return PUT(rc, "Failed to write certificate to file");
    /* The local-host-credential directory is read by every local peer that checks a local
     * credential. */
    rc = replace_file(dir_of(store), name, pem, store->kind == CERTSTORE_KIND_LHC ? 0744 : 0600,
                      store->kind == CERTSTORE_KIND_LHC);
    BIO_free(pem);
    if (rc != 0)
        return rc;
    /* Called with the new leaf, and only once the file is in place; a failed write returned above
       without calling it. */
    call_session_cb(store, sk_X509_value(chain, 0));
    return 0;
}

/* The name a new chain goes to: "<prefix>.<n>" for the first n that is free, holds an unreadable
 * file, or holds a credential of the leaf's own subject; never one holding another subject's
 * credential that merely shares the hash. */
static int available_name(qlnsat_certstore_t *store, const at_string_t *first_name, X509 *leaf,
                          at_string_t *out)
{
    /* Cuts the number off the suggested name: "ab12.0" gives the prefix "ab12", and the loop tries
       "ab12.0", "ab12.1" and so on up to "ab12.99". */
    const char *dot = strrchr(first_name->str, '.');
    int prefix_len = dot != NULL ? (int)(dot - first_name->str) : first_name->len;
    char num[16];
    int n;

    for (n = 0; n < MAX_NAME_NUMBER; n++) {
        X509_NAME *held = NULL;
        char *path;
        int taken;

        /* Drops the name of the previous round. When the loop returns 0, out holds the name that
           was accepted; on each failure it is left empty. */
        at_strfini(out);
        snprintf(num, sizeof num, ".%d", n);
        if (at_strninit(out, first_name->str, prefix_len) != 0 || at_strcats(out, num) != 0) {
            at_strfini(out);
            return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc file name");
        }
        path = join_path(dir_of(store), out->str);
        if (path == NULL) {
            at_strfini(out);
            return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc file name");
        }
        /* The foreign test comes first, so in the shared directory another user's file is passed
           over without being read. A name that does not exist is not foreign; reading its subject
           then fails, which marks it as free. */
        if (foreign_file(store, path))
            taken = 1;
        else if (certstore_read_leaf_subject(path, store->kind == CERTSTORE_KIND_LHC, &held) != 0)
            taken = 0;
        else
            taken = X509_NAME_cmp(held, X509_get_subject_name(leaf)) != 0;
        /* held is null unless the subject was read; X509_NAME_free accepts that. */
        X509_NAME_free(held);
        at_free(path);
        if (!taken)
            return 0;
    }
    at_strfini(out);
    return PUT(QLNSAT_ERR_EXISTS, "No free file name for the credential");
}

/* Renewal search: the file holding old as its leaf gets the chain; otherwise the valid file of
 * old's subject and issuer that expires last becomes the candidate. 0 when written; 0x6016 when
 * no file held old. */
static int store_renewed_cred(qlnsat_certstore_t *store, STACK_OF(X509) *chain, X509 *old,
                              const qlnsat_userinfo_t *user, const qlnsat_brokerinfo_t *broker,
                              at_string_t *candidate)
{
    at_vector_t *names = NULL;
    int rc;
    int i;

    rc = find_files_to_process(store, user, broker, &names);
    if (rc != 0)
        return rc;
    /* The result starts as "not found" and changes only when a file holding old turns up, so the
       caller can tell "go on searching" from a write that failed. */
    rc = QLNSAT_ERR_NOTFOUND;
    for (i = 0; i < at_vector_size(names); i++) {
        const char *name = name_at(names, i);
        /* 0 means the file holds old itself and ends the search; 1 means a credential of the same
           subject and issuer, which can only become the candidate. */
        int cmp = compare_cred_with_file(old, dir_of(store), name);

        if (cmp == 0) {
            rc = store_certchain_in_file(store, name, chain);
            break;
        }
        if (cmp != 1)
            continue;
        /* The first match becomes the candidate without a comparison. The candidate outlives this
           call, so a second search goes on from what the first one found. */
        if (candidate->str == NULL) {
            at_strassign(candidate, name);
        } else if (strcmp(candidate->str, name) != 0) {
            /* Both files are read again to compare their leaves. If either cannot be read, the
               candidate stays as it is. */
            char *a = join_path(dir_of(store), name);
            char *b = join_path(dir_of(store), candidate->str);
            STACK_OF(X509) *ca = NULL, *cb = NULL;
            if (a != NULL && b != NULL && read_chain(store, a, &ca) == 0 &&
                read_chain(store, b, &cb) == 0 &&
                cert_compare(sk_X509_value(ca, 0), sk_X509_value(cb, 0)) == -1)
                at_strassign(candidate, name);
            free_chain(ca);
            free_chain(cb);
            at_free(a);
            at_free(b);
        }
    }
    sk_qlnsat_string_t_free(names);
    return rc;
}

/* Chooses the file for a new chain under the write lock. A renewal tries, in this order, the file
   available_name picked, the files of the user's short domain and then every file in the store,
   looking for the one that holds old_cert. Only if none does is the candidate used, or else the
   new name. This order keeps a renewed credential from lying beside the one it replaces. */
static int fcs_store_certificate_chain(qlnsat_certstore_t *store, STACK_OF(X509) *chain,
                                       const qlnsat_userinfo_t *user,
                                       const qlnsat_brokerinfo_t *broker, X509 *old_cert)
{
    at_string_t first = {NULL, 0}, name = {NULL, 0}, candidate = {NULL, 0};
    X509 *leaf;
    int rc;

    CHECK_STORE(store);
    rc = QLNSAT_WLOCK(lock_of(store));
    if (rc != 0)
        return PUT(rc, "Unable to lock the certificate store");
    /* The chain is checked with the lock already held, so even this failure has to leave through
       done. */
    if (chain == NULL || sk_X509_num(chain) < 1 || sk_X509_value(chain, 0) == NULL) {
        rc = PUT(QLNSAT_ERR_INVALIDARG, "cert_chain is invalid");
        goto done;
    }
    leaf = sk_X509_value(chain, 0);
    /* The leaf is passed only when there is no user record to build the name from. */
    rc = find_available_fname(user, broker, user == NULL ? leaf : NULL, &first);
    if (rc == 0)
        rc = available_name(store, &first, leaf, &name);
    if (rc != 0)
        goto done;
    /* Without an old certificate there is nothing to search for, and without a user record the
       search is skipped. The chain goes straight to the chosen name. */
    if (old_cert == NULL || user == NULL) {
        rc = store_certchain_in_file(store, name.str, chain);
        goto done;
    }
    switch (compare_cred_with_file(old_cert, dir_of(store), name.str)) {
    case 0:
        rc = store_certchain_in_file(store, name.str, chain);
        goto done;
    case 1:
        /* The chosen file holds a related credential but not old_cert itself, so it is remembered
           while the search for the real one goes on. */
        at_strassign(&candidate, name.str);
        break;
    default:
        break;
    }
    /* From here on this value means "old_cert not found yet". Each later step runs only while it
       still holds, so a write that failed is not tried again elsewhere. */
    rc = QLNSAT_ERR_NOTFOUND;
    /* A domain written "domain@broker" may have been stored under its short form. */
    if (user->domain.domainname != NULL && strchr(user->domain.domainname, '@') != NULL &&
        user->domain.domainname[0] != '@') {
        /* A shallow copy: all texts except the domain name still belong to the caller's record.
           Only dname is freed afterwards. */
        qlnsat_userinfo_t shortened = *user;
        at_string_t dname = {NULL, 0};
        const char *at = strchr(user->domain.domainname, '@');
        /* Takes the part before the "@", so "dom@brk" becomes "dom". Names that begin with "@"
           were excluded above because nothing would remain. */
        if (at_strninit(&dname, user->domain.domainname,
                        (int)(at - user->domain.domainname)) != 0) {
            rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc userinfo");
            goto done;
        }
        shortened.domain.domainname = dname.str != NULL ? dname.str : (char *)"";
        rc = store_renewed_cred(store, chain, old_cert, &shortened, broker, &candidate);
        at_strfini(&dname);
    }
    /* With neither user nor broker the search covers every file, which also finds a credential
       stored under an unexpected name. */
    if (rc == QLNSAT_ERR_NOTFOUND)
        rc = store_renewed_cred(store, chain, old_cert, NULL, NULL, &candidate);
    /* No file held old_cert. The candidate is overwritten if there is one; otherwise the chain
       gets the new name. */
    if (rc == QLNSAT_ERR_NOTFOUND)
        rc = store_certchain_in_file(store, candidate.str != NULL ? candidate.str : name.str,
                                     chain);
done:
    QLNSAT_RELEASE(lock_of(store));
    at_strfini(&first);
    at_strfini(&name);
    at_strfini(&candidate);
    if (rc != 0)
        PUT(rc, "store_certificate_chain failed");
    return rc;
}

/* Deleting */

static int delete_files(qlnsat_certstore_t *store, const qlnsat_userinfo_t *user,
                        const qlnsat_brokerinfo_t *broker, int *count, int expired_only)
{
    at_vector_t *names = NULL;
    int rc;
    int i;

    CHECK_STORE(store);
    /* Held for writing over the whole loop, so the names listed below stay valid until each file
       has been dealt with. */
    rc = QLNSAT_WLOCK(lock_of(store));
    if (rc != 0)
        return PUT(rc, "Unable to lock the certificate store");
    rc = find_files_to_process(store, user, broker, &names);
    /* Ends at the first failure. Files removed before that stay removed, and *count tells how many
       there were. The count is only added to, so the caller must set its starting value. */
    for (i = 0; rc == 0 && i < at_vector_size(names); i++) {
        char *path = join_path(dir_of(store), name_at(names, i));
        X509 *cert = NULL;

        if (path == NULL) {
            rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc STACK_OF filenames");
            break;
        }
        /* The file is read only when its leaf is needed, for the expiry test or for the callback.
           Otherwise it can be deleted without being opened. */
        if (expired_only || store->cb != NULL) {
            STACK_OF(X509) *chain = NULL;
            /* The leaf is taken out of the chain before the chain is freed, so it lives on until
               the X509_free at the end of the round. */
            if (read_chain(store, path, &chain) == 0)
                cert = sk_X509_shift(chain);
            free_chain(chain);
        }
        /* Uses the store's tolerance, whereas populate_cert_chains checks expiry with 0. */
        if (expired_only && cert != NULL && is_valid_cert(cert, store->tolerance)) {
            X509_free(cert);
            at_free(path);
            continue;
        }
        if (remove(path) != 0) {
            kqrlog_msg(1, "Failed to remove file %s in %s(%d)\n", path, AT_ERR_SOURCE, __LINE__);
            rc = PUT(-1, "Unable to delete the credential file");
        } else {
            /* Runs after the file is gone, so the sessions of a credential that could not be
               removed are left alone. */
            call_session_cb(store, cert);
            if (count != NULL)
                (*count)++;
        }
        X509_free(cert);
        at_free(path);
    }
    QLNSAT_RELEASE(lock_of(store));
    if (names != NULL)
        sk_qlnsat_string_t_free(names);
    return rc;
}

static int fcs_delete_credentials(qlnsat_certstore_t *store, const qlnsat_userinfo_t *user,
                                  const qlnsat_brokerinfo_t *broker, int *count)
{
    return delete_files(store, user, broker, count, 0);
}

static int fcs_delete_expired_credentials(qlnsat_certstore_t *store,
                                          const qlnsat_userinfo_t *user,
                                          const qlnsat_brokerinfo_t *broker, int *count)
{
    return delete_files(store, user, broker, count, 1);
}

/* Removes the file among those beginning with prefix whose leaf has the certificate's
 * fingerprint. 0 removed; 0x6016 none; other codes end the search. */
static int delete_by_fingerprint(qlnsat_certstore_t *store, const char *prefix,
                                 const unsigned char *want)
{
    at_vector_t *names = NULL;
    int rc;
    int i;

    /* The prefix is the subject hash, which different subjects can share. It only limits how many
       files are read; the fingerprint decides. */
    rc = list_names(dir_of(store), prefix, &names);
    if (rc != 0)
        return rc;
    rc = QLNSAT_ERR_NOTFOUND;
    /* Any result other than "not found" ends the loop, so at most one file is removed in a call. */
    for (i = 0; i < at_vector_size(names) && rc == QLNSAT_ERR_NOTFOUND; i++) {
        const char *name = name_at(names, i);
        STACK_OF(X509) *chain = NULL;
        unsigned char have[20];
        char *path;

        if (name == NULL || is_temp_name(name))
            continue;
        path = join_path(dir_of(store), name);
        if (path == NULL) {
            rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc STACK_OF qlnsat_string_t");
            break;
        }
        if (!foreign_file(store, path) && read_chain(store, path, &chain) == 0) {
            X509 *leaf = sk_X509_value(chain, 0);
            /* A digest that cannot be computed ends the search with an error, because the file can
               then be neither matched nor ruled out. */
            if (get_hash(leaf, have) != 0) {
                rc = PUT(QLNSAT_ERR_INVALIDARG, "Unable to calculate sha1 digest of cert");
            } else if (memcmp(have, want, 20) == 0) {
                if (remove(path) != 0) {
                    rc = PUT(QLNSAT_ERR_FILEDELETE, "Unable to delete file");
                } else {
                    /* leaf still belongs to the chain, so the callback must run before free_chain
                       below. */
                    call_session_cb(store, leaf);
                    rc = 0;
                }
            }
        }
        free_chain(chain);
        at_free(path);
    }
    sk_qlnsat_string_t_free(names);
    return rc;
}

/* The subject under which a broker's credential of a user may have been stored: the unit is the
 * short domain for "qx" and the local-host unit for the password-based domain types. */
static int second_subject_prefix(X509 *cert, at_string_t *out)
{
    static const char *const local_unit_types[] = {"unixpwd", "nis", "nisplus", "ldap",
                                                   "gssapi",  "pam", "secureid"};
    at_string_t subject = {NULL, 0}, dtype = {NULL, 0}, dname = {NULL, 0}, prpl = {NULL, 0};
    at_string_t unit = {NULL, 0};
    X509_NAME *name = NULL;
    int rc;
    size_t i;

    /* Gets the domain type, domain name and principal back from the certificate's subject text. If
       that fails there is no second subject to try, and the caller keeps its "not found" result. */
    rc = get_subject_name(cert, &subject);
    if (rc == 0)
        rc = get_prpl_details(&subject, &dtype, &dname, &prpl, 0);
    at_strfini(&subject);
    if (rc != 0)
        return QLNSAT_ERR_NOTFOUND;
    rc = QLNSAT_ERR_NOTFOUND;
    /* For "qx" the unit is the domain up to the "@": "dom@brk" gives "dom". Without an "@" the
       result stays "not found". */
    if (strcmp(dtype.str, "qx") == 0) {
        const char *at = dname.str != NULL ? strchr(dname.str, '@') : NULL;
        if (at != NULL && at_strninit(&unit, dname.str, (int)(at - dname.str)) == 0)
            rc = 0;
    } else {
        for (i = 0; i < sizeof local_unit_types / sizeof local_unit_types[0]; i++)
            if (strcmp(dtype.str, local_unit_types[i]) == 0)
                rc = at_strinit(&unit, AT_LOCALHOST_UNIT);
    }
    /* An empty unit, as "@brk" would give, is not used to build a subject. */
    if (rc == 0 && at_strlen(&unit) > 0) {
        name = X509_NAME_new();
        if (name == NULL)
            rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc mem for X509_Name");
        /* The entries go in as common name, unit, organization. The order is part of an X.509
           name, so a different order would give another hash and the wrong file prefix. */
        if (rc == 0)
            rc = add_entry_to_X509_NAME(name, "commonName", prpl.str);
        if (rc == 0)
            rc = add_entry_to_X509_NAME(name, "organizationalUnitName", unit.str);
        if (rc == 0)
            rc = add_entry_to_X509_NAME(name, "organizationName", dtype.str);
        if (rc == 0)
            rc = utils_make_file_filter(name, out);
        /* Short memory is the only failure passed on. All others mean that no second subject could
           be formed, which the caller treats as nothing more to search. */
        if (rc != 0 && rc != QLNSAT_ERR_NOMEM)
            rc = QLNSAT_ERR_NOTFOUND;
    } else if (rc == 0) {
        rc = QLNSAT_ERR_NOTFOUND;
    }
    X509_NAME_free(name);
    at_strfini(&dtype);
    at_strfini(&dname);
    at_strfini(&prpl);
    at_strfini(&unit);
    return rc;
}

/* Deletes the file that holds exactly this certificate. It looks first under the certificate's own
   subject hash and then, if nothing was found, under the second subject from
   second_subject_prefix. The fingerprint is computed once and serves both searches. */
static int fcs_delete_credential(qlnsat_certstore_t *store, X509 *cert)
{
    at_string_t first = {NULL, 0}, second = {NULL, 0};
    unsigned char want[20];
    X509_NAME *subject;
    int rc;

    CHECK_STORE(store);
    rc = QLNSAT_WLOCK(lock_of(store));
    if (rc != 0)
        return PUT(rc, "Unable to lock the certificate store");
    subject = cert != NULL ? X509_get_subject_name(cert) : NULL;
    if (subject == NULL) {
        rc = PUT(QLNSAT_ERR_INVALIDARG, "name or modified_name NULL");
        goto done;
    }
    if (get_hash(cert, want) != 0) {
        rc = PUT(QLNSAT_ERR_INVALIDARG, "Unable to calculate sha1 digest of cert");
        goto done;
    }
    rc = utils_make_file_filter(subject, &first);
    if (rc != 0) {
        rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc STACK_OF qlnsat_string_t");
        goto done;
    }
    rc = delete_by_fingerprint(store, first.str, want);
    if (rc == QLNSAT_ERR_NOTFOUND) {
        /* The second search runs only for a prefix that differs from the first; the same prefix
           would read the same files again. If no second subject can be formed, rc keeps its "not
           found" value. */
        int r2 = second_subject_prefix(cert, &second);
        if (r2 == QLNSAT_ERR_NOMEM)
            rc = PUT(r2, "Unable to alloc mem for X509_Name");
        else if (r2 == 0 && strcmp(second.str, first.str) != 0)
            rc = delete_by_fingerprint(store, second.str, want);
    }
    if (rc == QLNSAT_ERR_NOTFOUND)
        rc = PUT(QLNSAT_ERR_NOTFOUND, "Unable find the cred to delete");
done:
    QLNSAT_RELEASE(lock_of(store));
    at_strfini(&first);
    at_strfini(&second);
    return rc;
}

/* Trust points */

/* The trusted files of the certificate's subject hash: "<hash>.<digits>". */
static int list_trusted(const char *tdir, const char *prefix, at_vector_t **out)
{
    size_t plen = strlen(prefix);
    int rc = list_names(tdir, prefix, out);
    int i;

    if (rc != 0)
        return rc;
    for (i = 0; i < at_vector_size(*out); i++) {
        const char *name = name_at(*out, i);
        const char *p = name != NULL ? name + plen : NULL;
        /* After the hash there must be a dot and at least one digit: "ab12.0" passes, while
           "ab12-h.0", "ab12." and "ab12.0x" do not. Outside profile stores the trusted directory
           is the credential directory, so this keeps credential files with a broker part out. */
        int ok = p != NULL && *p == '.' && p[1] != '\0';
        if (ok)
            for (p++; *p != '\0'; p++)
                if (*p < '0' || *p > '9')
                    ok = 0;
        if (!ok) {
            /* The removed record no longer belongs to the vector, so its text and the record
               itself are freed here. */
            at_string_t *rec = at_vector_remove(*out, i);
            at_strfini(rec);
            free(rec);
            /* The next record has moved to index i and would otherwise be skipped. */
            i--;
        }
    }
    return 0;
}

/* Finds the trusted file of the certificate's own subject. *name becomes that file, or else the
 * first free "<hash>.<n>"; *existing holds the file's certificate or null. */
static int locate_trusted(qlnsat_certstore_t *store, const char *tdir, X509 *cert,
                          at_string_t *name, X509 **existing)
{
    at_string_t prefix = {NULL, 0};
    at_vector_t *names = NULL;
    char num[16];
    int rc, i, n;

    *existing = NULL;
    /* The hash comes from the certificate's own subject. Different subjects can share it, so each
       listed file is still compared by its full name below. */
    rc = utils_make_file_filter(X509_get_subject_name(cert), &prefix);
    if (rc != 0)
        return PUT(rc, "utils_make_file_filter failed");
    rc = list_trusted(tdir, prefix.str, &names);
    for (i = 0; rc == 0 && i < at_vector_size(names); i++) {
        char *path = join_path(tdir, name_at(names, i));
        STACK_OF(X509) *chain = NULL;
        int r;

        if (path == NULL) {
            rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc file name");
            break;
        }
        /* Another user's file in a shared directory, or one without a certificate, is not
         * this subject's. */
        r = foreign_file(store, path) ? QLNSAT_ERR_CERT : read_chain(store, path, &chain);
        /* Freed before the result is looked at, so that none of the ways out of this round has to
           do it. */
        at_free(path);
        if (r == QLNSAT_ERR_CERT)
            continue;
        if (r != 0) {
            rc = PUT(r, "Unable to open the trusted certificate");
            break;
        }
        if (X509_NAME_cmp(X509_get_subject_name(sk_X509_value(chain, 0)),
                          X509_get_subject_name(cert)) == 0) {
            *existing = sk_X509_shift(chain);
            free_chain(chain);
            /* Copies the name out of the vector, which is freed at done. The certificate was
               shifted out of its chain for the same reason and now belongs to the caller. */
            rc = at_strassign(name, name_at(names, i)) == 0 ? 0 : QLNSAT_ERR_NOMEM;
            goto done;
        }
        free_chain(chain);
    }
    if (rc != 0)
        goto done;
    /* No file of this subject: the first number no file uses. */
    for (n = 0; n < MAX_NAME_NUMBER; n++) {
        char *path;
        struct stat st;
        int r;

        /* Tries "<hash>.0", "<hash>.1" and so on; the first usable number leaves name set and
           jumps to done with rc still 0. */
        snprintf(num, sizeof num, ".%d", n);
        at_strfini(name);
        if (at_strinit(name, prefix.str) != 0 || at_strcats(name, num) != 0) {
            rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc file name");
            goto done;
        }
        path = join_path(tdir, name->str);
        if (path == NULL) {
            rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc file name");
            goto done;
        }
        /* A name another user occupies in the shared directory can't be used, so the next number
           is tried. */
        if (foreign_file(store, path)) {
            at_free(path);
            continue;
        }
        r = at_os_stat_i(path, &st);
        /* Nothing there: the number is free. */
        if (r == QLNSAT_ERR_NOTFOUND) {
            at_free(path);
            goto done;
        }
        /* Any other stat failure ends the search, since it is then unknown whether the name is in
           use. */
        if (r != 0) {
            at_free(path);
            rc = PUT(QLNSAT_ERR_STAT, "Stat failed");
            goto done;
        }
        /* An existing file without a certificate is replaced. */
        {
            STACK_OF(X509) *chain = NULL;
            /* A file that does hold a certificate belongs to a different subject with the same
               hash, because the first loop found none of this subject. It is left alone and the
               next number is tried. */
            r = read_chain(store, path, &chain);
            free_chain(chain);
            at_free(path);
            if (r == QLNSAT_ERR_CERT)
                goto done;
        }
    }
    rc = PUT(QLNSAT_ERR_EXISTS, "No free file name for the trusted certificate");
done:
    /* On failure the caller gets neither a name nor a certificate, so it needs no special
       clean-up. */
    if (rc != 0) {
        at_strfini(name);
        X509_free(*existing);
        *existing = NULL;
    }
    at_strfini(&prefix);
    if (names != NULL)
        sk_qlnsat_string_t_free(names);
    return rc;
}

/* Takes the store lock for writing and names the trusted directory; on failure nothing is
 * held. */
static int wlock_trusted(qlnsat_certstore_t *store, char **tdir)
{
    int rc = QLNSAT_WLOCK(lock_of(store));

    if (rc != 0)
        return PUT(rc, "Unable to lock the certificate store");
    *tdir = trusted_dir_of(store);
    if (*tdir == NULL) {
        /* The lock has to be given back here: callers return at once on failure and do not pass
           through their own release. */
        QLNSAT_RELEASE(lock_of(store));
        return PUT(QLNSAT_ERR_NOMEM, "trusted_store_dir NULL");
    }
    return 0;
}

/* Writes a root under its subject hash, either over the older file of that subject or to a free
   number. If the stored certificate is the same or at least as new, the call succeeds and changes
   nothing. */
static int fcs_add_trustpoint(qlnsat_certstore_t *store, X509 *cert,
                              const unsigned char *expected_sha1)
{
    at_string_t name = {NULL, 0};
    unsigned char have[20], old[20];
    X509 *existing = NULL;
    char *tdir = NULL;
    BIO *pem = NULL;
    int rc;

    CHECK_STORE(store);
    if (cert == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "cert NULL");
    if (get_hash(cert, have) != 0)
        return PUT(QLNSAT_ERR_INVALIDARG, "Unable to calculate sha1 digest of cert");
    /* Checked before the lock is taken, so a wrong hash leaves the store untouched.
       fcs_add_trustpoint_from_chain relies on this particular code to go on to the next digest. */
    if (expected_sha1 != NULL && memcmp(have, expected_sha1, 20) != 0)
        return PUT(QLNSAT_ERR_ROOTHASH, "Hash provided doesn't match cert's hash");
    rc = wlock_trusted(store, &tdir);
    if (rc != 0)
        return rc;
    rc = locate_trusted(store, tdir, cert, &name, &existing);
    if (rc != 0)
        goto done;
    /* The subject already has a file, and name refers to it. Unless the checks below keep the old
       certificate, that same file is overwritten, so a subject does not gain a second one here. */
    if (existing != NULL) {
        if (get_hash(existing, old) != 0) {
            rc = PUT(QLNSAT_ERR_INVALIDARG, "Unable to calculate sha1 digest of certs");
            goto done;
        }
        /* A newer certificate of the subject replaces an older one, never the reverse. */
        if (memcmp(old, have, 20) == 0 ||
            ASN1_TIME_compare(X509_get0_notBefore(existing), X509_get0_notBefore(cert)) >= 0)
            goto done;
    }
    pem = BIO_new(BIO_s_mem());
    if (pem == NULL || !PEM_write_bio_X509(pem, cert)) {
        kqrlog_msg(1, "Failed to write trusted certificate in %s(%d)\n", AT_ERR_SOURCE, __LINE__);
        rc = PUT(QLNSAT_ERR_CERT, "Failed to write certificate to file");
        goto done;
    }
    /* Writes through a temporary file and a rename, so an existing root stays whole until the new
       one is complete. */
    rc = replace_file(tdir, name.str, pem, 0600, 0);
    if (rc != 0)
        kqrlog_msg(1, "Failed to write trusted certificate in %s(%d)\n", AT_ERR_SOURCE, __LINE__);
done:
    QLNSAT_RELEASE(lock_of(store));
    BIO_free(pem);
    X509_free(existing);
    at_free(tdir);
    at_strfini(&name);
    if (rc != 0)
        PUT(rc, "add_trustpoint failed");
    return rc;
}

static int fcs_add_trustpoint_from_chain(qlnsat_certstore_t *store, STACK_OF(X509) *chain,
                                         const unsigned char *const *digests, int digest_count,
                                         int mode, int *added)
{
    int rc = 0;
    int i, j;

    CHECK_STORE(store);
    if (added == NULL || chain == NULL || sk_X509_num(chain) <= 0)
        return PUT(QLNSAT_ERR_INVALIDARG,
                   "num_added, or cert_chain is NULL or contains no certs");
    /* All digests are checked before the first root is added, so a null entry cannot end the call
       halfway. */
    if (mode != CERTSTORE_TRUST_NO_DIGEST && digest_count > 0) {
        if (digests == NULL)
            return PUT(QLNSAT_ERR_INVALIDARG, "invalid hashes arg");
        for (j = 0; j < digest_count; j++)
            if (digests[j] == NULL)
                return PUT(QLNSAT_ERR_INVALIDARG, "invalid hashes arg");
    }
    *added = 0;
    /* The lock is taken and released by each fcs_add_trustpoint call, not held over the loop. If a
       later root fails, those already added stay, and *added tells how many there were. */
    for (i = 0; i < sk_X509_num(chain); i++) {
        X509 *cert = sk_X509_value(chain, i);

        /* Intermediate and leaf certificates in the chain are passed over; only roots become trust
           points here. */
        if (!is_root(cert))
            continue;
        if (mode == CERTSTORE_TRUST_NO_DIGEST) {
            rc = fcs_add_trustpoint(store, cert, NULL);
            if (rc != 0)
                return PUT(rc, "add_trustpoint_from_chain failed");
            (*added)++;
            continue;
        }
        for (j = 0; j < digest_count; j++) {
            /* A digest that does not fit this root leads to the next one. Success or any other
               error ends the inner loop. */
            rc = fcs_add_trustpoint(store, cert, digests[j]);
            if (rc != QLNSAT_ERR_ROOTHASH)
                break;
        }
        if (rc == 0)
            (*added)++;
        else if (rc != QLNSAT_ERR_ROOTHASH)
            return PUT(rc, "add_trustpoint_from_chain failed");
    }
    if (*added == 0)
        return PUT(QLNSAT_ERR_ROOTHASH, "No root trusted added");
    return 0;
}

static int fcs_remove_trustpoint(qlnsat_certstore_t *store, X509 *cert)
{
    at_string_t prefix = {NULL, 0};
    at_vector_t *names = NULL;
    unsigned char want[20], have[20];
    char *tdir = NULL, *victim = NULL;
    /* Index of the first file with the same subject but another fingerprint, or -1 while there is
       none. */
    int same_subject = -1;
    int rc, i;

    CHECK_STORE(store);
    if (cert == NULL || X509_get_subject_name(cert) == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "cert NULL");
    if (get_hash(cert, want) != 0)
        return PUT(QLNSAT_ERR_INVALIDARG, "Unable to calculate sha1 digest of cert");
    rc = wlock_trusted(store, &tdir);
    if (rc != 0)
        return rc;
    rc = utils_make_file_filter(X509_get_subject_name(cert), &prefix);
    if (rc == 0)
        rc = list_trusted(tdir, prefix.str, &names);
    /* rc also covers a failed listing, so the loop below starts only with a valid vector. */
    if (rc != 0)
        goto done;
    /* The file holding this very certificate, else the one of its subject: never a file of
     * another subject that shares the hash. */
    for (i = 0; i < at_vector_size(names) && victim == NULL; i++) {
        char *path = join_path(tdir, name_at(names, i));
        STACK_OF(X509) *chain = NULL;

        if (path == NULL) {
            rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc file name");
            goto done;
        }
        if (!foreign_file(store, path) && read_chain(store, path, &chain) == 0) {
            X509 *held = sk_X509_value(chain, 0);
            /* An exact fingerprint match ends the search and takes over the path; setting path to
               null keeps the at_free below from freeing victim. A file that only shares the
               subject is remembered, since an exact match may still follow. */
            if (get_hash(held, have) == 0 && memcmp(have, want, 20) == 0)
                victim = path, path = NULL;
            else if (same_subject < 0 &&
                     X509_NAME_cmp(X509_get_subject_name(held), X509_get_subject_name(cert)) == 0)
                same_subject = i;
        }
        free_chain(chain);
        at_free(path);
    }
    /* No file held this very certificate, so the first one of the same subject is removed in its
       place. */
    if (victim == NULL && same_subject >= 0)
        victim = join_path(tdir, name_at(names, same_subject));
    if (victim == NULL) {
        kqrlog_msg(1, "Failed to remove trusted certificate in %s(%d). Errno : %d\n",
                   AT_ERR_SOURCE, __LINE__, ENOENT);
        rc = PUT(QLNSAT_ERR_NOTFOUND, "Unable to find the trustpoint to remove");
        goto done;
    }
    if (remove(victim) != 0) {
        /* errno is saved first because logging may change it, and the code to return depends on
           it. */
        int err = errno;
        kqrlog_msg(1, "Failed to remove trusted certificate in %s(%d). Errno : %d\n",
                   AT_ERR_SOURCE, __LINE__, err);
        rc = err == ENOENT ? PUT(QLNSAT_ERR_NOTFOUND, "Unable to find the trustpoint to remove")
                           : PUT(QLNSAT_ERR_FILEDELETE, "Unable to delete the trustpoint to remove");
    }
done:
    QLNSAT_RELEASE(lock_of(store));
    at_free(victim);
    at_free(tdir);
    at_strfini(&prefix);
    if (names != NULL)
        sk_qlnsat_string_t_free(names);
    return rc;
}

/* Collects the first certificate of each readable file that is valid within the store's tolerance.
   Files that are foreign, unreadable or outside their validity are skipped and do not fail the
   call, so an empty stack is a normal result. The caller owns the stack and the certificates in
   it. */
static int fcs_get_all_trustpoints(qlnsat_certstore_t *store, STACK_OF(X509) **out)
{
    at_vector_t *names = NULL;
    STACK_OF(X509) *certs = NULL;
    char *tdir = NULL;
    int rc, i;

    CHECK_STORE(store);
    if (out == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "cert_chains NULL");
    *out = NULL;
    rc = QLNSAT_RLOCK(lock_of(store));
    if (rc != 0)
        return PUT(rc, "Unable to lock the certificate store");
    tdir = trusted_dir_of(store);
    if (tdir == NULL) {
        rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc STACK");
        goto done;
    }
    rc = list_names(tdir, "", &names);
    if (rc != 0)
        goto done;
    certs = sk_X509_new_null();
    if (certs == NULL) {
        rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc STACK of X509");
        goto done;
    }
    for (i = 0; i < at_vector_size(names); i++) {
        const char *name = name_at(names, i);
        STACK_OF(X509) *chain = NULL;
        X509 *cert;
        char *path;

        if (name == NULL || is_temp_name(name) || strcmp(name, CERTSTORE_LOCK_FILE) == 0)
            continue;
        path = join_path(tdir, name);
        if (path == NULL) {
            rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc STACK");
            goto done;
        }
        if (foreign_file(store, path) || read_chain(store, path, &chain) != 0) {
            at_free(path);
            continue;
        }
        at_free(path);
        /* Takes the certificate out of the chain, so freeing the chain leaves it alive. From here
           it is freed separately until the push hands it to certs. */
        cert = sk_X509_shift(chain);
        free_chain(chain);
        if (!is_valid_cert(cert, store->tolerance)) {
            X509_free(cert);
            continue;
        }
        if (!sk_X509_push(certs, cert)) {
            X509_free(cert);
            rc = PUT(QLNSAT_ERR_NOMEM, "Unable to push X509 cert onto stack");
            goto done;
        }
    }
    *out = certs;
    /* The stack now belongs to the caller; clearing the pointer keeps the clean-up below from
       freeing it. */
    certs = NULL;
done:
    QLNSAT_RELEASE(lock_of(store));
    sk_X509_pop_free(certs, X509_free);
    at_free(tdir);
    if (names != NULL)
        sk_qlnsat_string_t_free(names);
    return rc;
}

/* Takes no lock, because it only reads the store's settings and touches no file. */
static int fcs_get_trusted_store_directory(qlnsat_certstore_t *store, at_string_t *out)
{
    char *tdir;
    int rc;

    CHECK_STORE(store);
    if (out == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "trusted_store_dir NULL");
    /* The old text is freed, so the caller must pass an initialized string and not raw memory. */
    at_strfini(out);
    if (store->kind == CERTSTORE_KIND_PROFILE) {
        tdir = trusted_dir_of(store);
        rc = tdir != NULL ? at_strinit(out, tdir) : QLNSAT_ERR_NOMEM;
        at_free(tdir);
    } else {
        rc = at_strinit(out, dir_of(store));
    }
    if (rc != 0)
        return PUT(QLNSAT_ERR_NOMEM, "trusted_store_dir NULL");
    return 0;
}

/* cb_data is kept as given and passed back on each callback, so it must stay valid while the
   callback is set. A null cb turns the notifications off. */
static int fcs_set_session_cache_cb_data(qlnsat_certstore_t *store, void *cb_data,
                                         certstore_session_cb_t cb)
{
    if (store == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "certstore NULL");
    store->cb_data = cb_data;
    store->cb = cb;
    return 0;
}

/* Creation and end */

static const qlnsat_certstore_method_t file_certstore_method = {
    .finalize = qlnsat_file_certstore_t_finalize,
    .retrieve_cert_chains = fcs_retrieve_cert_chains,
    .delete_credentials = fcs_delete_credentials,
    .store_certificate_chain = fcs_store_certificate_chain,
    .get_cert_broker = fcs_get_cert_broker,
    .add_trustpoint = fcs_add_trustpoint,
    .remove_trustpoint = fcs_remove_trustpoint,
    .add_trustpoint_from_chain = fcs_add_trustpoint_from_chain,
    .get_all_cert_chains = fcs_get_all_cert_chains,
    .get_all_trustpoints = fcs_get_all_trustpoints,
    .delete_expired_credentials = fcs_delete_expired_credentials,
    .delete_credential = fcs_delete_credential,
    .get_trusted_store_directory = fcs_get_trusted_store_directory,
    .set_session_cache_cb_data = fcs_set_session_cache_cb_data,
};

const qlnsat_certstore_method_t *get_qlnsat_file_certstore_t_method(void)
{
    return &file_certstore_method;
}

/* Sets up the base record, then the directories, then the lock, because the lock file's path lies
   inside the directory. usable() needs the lock, so the store accepts file calls only after the
   last step. */
int qlnsat_file_certstore_t_initialize(qlnsat_file_certstore_t *fs,
                                       const qlnsat_store_details_t *details, int kind,
                                       int tolerance)
{
    qlnsat_lock_args_t targs = {QLNSAT_LOCK_KIND_TLOCK, 0, {NULL, 0}, {NULL, 0}};
    qlnsat_lock_args_t fargs = {QLNSAT_LOCK_KIND_FILE, 0, {NULL, 0}, {NULL, 0}};
    at_string_t dir = {NULL, 0};
    char *path = NULL;
    int rc;

    if (fs == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "certstore NULL");
    /* Until this succeeds there is nothing to undo, so the failure returns directly and does not
       go through fail. */
    rc = qlnsat_certstore_t_initialize(&fs->base, details, kind, tolerance);
    if (rc != 0)
        return PUT(rc, "Unable to dup store_details");
    fs->base.method = get_qlnsat_file_certstore_t_method();

    /* dir only borrows the text from the store's details and must not be freed here. */
    dir.str = fs->base.details->utf8_dir_name;
    dir.len = (int)strlen(dir.str);
    /* The local-host directory is shared between users: everyone may create files in it, while the
       sticky bit lets only a file's owner, the directory's owner or a privileged user remove them. */
    rc = kind == CERTSTORE_KIND_LHC ? create_path_with_mode(dir, 01777) : create_path(dir);
    if (rc != 0) {
        PUT(rc, "Unable to create cert store directory str");
        goto fail;
    }
    if (kind == CERTSTORE_KIND_PROFILE) {
        at_string_t tdir = {NULL, 0};
        path = join_path(dir.str, CERTSTORE_TRUSTED_DIR);
        if (path == NULL) {
            rc = PUT(QLNSAT_ERR_NOMEM, "Unable to create trusted store directory str");
            goto fail;
        }
        /* tdir borrows path, so path is freed only after the directory has been created. */
        tdir.str = path;
        tdir.len = (int)strlen(path);
        rc = create_path(tdir);
        at_free(path);
        /* path is used again for the lock file, and fail frees it. Without the null a failure here
           would free the block twice. */
        path = NULL;
        if (rc != 0) {
            PUT(rc, "Unable to create trusted store directory str");
            goto fail;
        }
    }
    path = join_path(dir.str, CERTSTORE_LOCK_FILE);
    if (path == NULL || at_strinit(&fargs.path, path) != 0 || at_strinit(&fargs.name, path) != 0) {
        rc = PUT(QLNSAT_ERR_NOMEM, "Unable to construct certstore lock str");
        goto fail;
    }
    /* Only the file half of the lock changes for the shared directory; targs stays the same for
       every kind. */
    if (kind == CERTSTORE_KIND_LHC)
        fargs.kind = QLNSAT_LOCK_KIND_NULL;
    fs->lock = at_tflock_new1(0, &targs, &fargs);
    if (fs->lock == NULL) {
        rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc store tflock");
        goto fail;
    }
    /* The path and both argument strings were needed only to create the lock and are freed on this
       way out as well as under fail. */
    at_free(path);
    at_strfini(&fargs.path);
    at_strfini(&fargs.name);
    return 0;

fail:
    at_free(path);
    at_strfini(&fargs.path);
    at_strfini(&fargs.name);
    /* Undoes the base record only. Each jump to fail comes before a lock exists, so there is no
       lock to end. */
    qlnsat_certstore_t_finalize(&fs->base);
    return rc;
}

/* Ends the lock before the base record goes. The caller must make sure that no other thread is
   still using the store, because the lock that would keep it out is taken down here. */
int qlnsat_file_certstore_t_finalize(qlnsat_certstore_t *store)
{
    qlnsat_file_certstore_t *fs = (qlnsat_file_certstore_t *)store;

    if (fs == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "certstore NULL");
    if (fs->lock != NULL) {
        QLNSAT_LOCK_FINI(fs->lock);
        at_free(fs->lock);
        /* A null lock makes usable() refuse the record and keeps a second call from ending the
           same lock again. */
        fs->lock = NULL;
    }
    return qlnsat_certstore_t_finalize(store);
}

qlnsat_certstore_t *file_certstore_new(void *reserved, const qlnsat_store_details_t *details,
                                       int kind, int tolerance)
{
    qlnsat_file_certstore_t *fs;
    int rc;

    (void)reserved;
    fs = at_calloc(sizeof *fs, NULL);
    if (fs == NULL) {
        PUT(QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_file_certstore_t");
        return NULL;
    }
    rc = qlnsat_file_certstore_t_initialize(fs, details, kind, tolerance);
    if (rc != 0) {
        PUT(rc, "qlnsat_file_certstore_t initialize failed");
        /* Initialization has already undone its own steps, so only the record itself is left to
           free. */
        at_free(fs);
        return NULL;
    }
    /* Callers see only the base record; the functions in the method table cast it back to reach
       the lock. */
    return &fs->base;
}
