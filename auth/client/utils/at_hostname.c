/* Finds the local host's fully qualified name and decides whether two host names mean the same
   machine. at_get_fqhostname starts from the system's host name and, while it has no dot, asks
   getaddrinfo, then gethostbyname_r, then resolve_domainname, which appends domain suffixes.
   utils_compare_ips goes from text to resolved addresses and comes back to at_get_fqhostname when
   a localhost name is involved. Lookups fill a host_answer_t through lookup_host; after a success
   the caller must copy what it needs and then call answer_free. */
#define AT_ERR_SOURCE "at_hostname"
/*
 * Fully qualified host name and host comparison (Unix).
 *
 * gethostbyname_r stands where a single-threaded program would call gethostbyname: the library
 * is used from several threads, and the static answer of gethostbyname would be overwritten
 * under our feet.
 */
#include "client/utils/at_hostname.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <openssl/bio.h>
#if defined(AT_SUNOS)
#include <sys/systeminfo.h>
#endif

#include "client/common/at_alloc.h"
#include "client/utils/at_utils.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

#define LOCALHOST_LOCALDOMAIN "localhost.localdomain"

/* One answer of gethostbyname_r with the storage it points into. */
typedef struct host_answer_s {
    /* Its pointers lead into buf, so they are good only until answer_free. */
    struct hostent ent;
    char *buf;
    size_t size;
} host_answer_t;

static void answer_free(host_answer_t *a)
{
    free(a->buf);
    a->buf = NULL;
    a->size = 0;
}

#ifdef _WIN32
/* Winsock's gethostbyname answers in storage of the calling thread; the answer is copied into
 * the record's own buffer so that it outlives the next call. */
static int gethostbyname_r(const char *name, struct hostent *ent, char *buf, size_t size,
                           struct hostent **result, int *herr)
{
    struct hostent *h = gethostbyname(name);
    size_t used = 0, n;
    int i, naddr = 0, nalias = 0;
    char **addrs, **aliases;

    *result = NULL;
    if (h == NULL) {
        *herr = WSAGetLastError();
        return 0;
    }
    while (h->h_addr_list != NULL && h->h_addr_list[naddr] != NULL)
        naddr++;
    while (h->h_aliases != NULL && h->h_aliases[nalias] != NULL)
        nalias++;
    /* One block holds both pointer arrays, each with its closing null, then the bytes they point
       to. With 2 addresses and 1 alias that is 5 slots, and aliases starts at slot 3. */
    n = (size_t)(naddr + nalias + 2) * sizeof(char *);
    if (n > size)
        return ERANGE;
    addrs = (char **)buf;
    aliases = addrs + naddr + 1;
    used = n;
    for (i = 0; i < naddr; i++) {
        /* ERANGE here makes lookup_host double the buffer and start the copy over. */
        if (used + (size_t)h->h_length > size)
            return ERANGE;
        addrs[i] = buf + used;
        memcpy(addrs[i], h->h_addr_list[i], (size_t)h->h_length);
        used += (size_t)h->h_length;
    }
    addrs[naddr] = NULL;
    /* The bound is <= because the pass after the last alias copies h_name, which goes to ent
       instead of the array. */
    for (i = 0; i <= nalias; i++) {
        const char *src = i < nalias ? h->h_aliases[i] : h->h_name;
        size_t len = strlen(src != NULL ? src : "") + 1;
        if (used + len > size)
            return ERANGE;
        memcpy(buf + used, src != NULL ? src : "", len);
        if (i < nalias)
            aliases[i] = buf + used;
        else
            ent->h_name = buf + used;
        used += len;
    }
    aliases[nalias] = NULL;
    ent->h_aliases = aliases;
    ent->h_addrtype = h->h_addrtype;
    ent->h_length = h->h_length;
    ent->h_addr_list = addrs;
    *result = ent;
    return 0;
}
#endif

/* 1 with *a filled, 0 when the name does not resolve (or memory is short). */
static int lookup_host(const char *name, host_answer_t *a)
{
    struct hostent *result = NULL;
    size_t size = 8192;
    int herr = 0;

    memset(a, 0, sizeof *a);
    for (;;) {
        char *buf = realloc(a->buf, size);
        int rc;

        /* A failed realloc leaves the old block allocated with a->buf still pointing to it, so it
           is released here. */
        if (buf == NULL) {
            answer_free(a);
            return 0;
        }
        a->buf = buf;
        a->size = size;
        rc = gethostbyname_r(name, &a->ent, a->buf, a->size, &result, &herr);
        /* 8192 bytes reach the limit of 1048576 after seven doublings; an answer too big even for
           that counts as not found. */
        if (rc == ERANGE && size < (1u << 20)) {
            size *= 2;
            continue;
        }
        if (rc != 0 || result == NULL) {
            answer_free(a);
            return 0;
        }
        return 1;
    }
}

static int has_dot(const char *s)
{
    return s != NULL && strchr(s, '.') != NULL;
}

/* dst must have room for AT_HOSTNAME_MAX bytes; a longer src is cut. */
static void copy_name(char *dst, const char *src)
{
    snprintf(dst, AT_HOSTNAME_MAX, "%s", src);
}

/* Returns a new at_alloc text with tabs made spaces, other control characters dropped and the
   spaces at both ends cut; runs of spaces inside stay. "\tx.test  y.test\n" becomes "x.test
   y.test". Null means null input or no memory. */
char *canon(const char *text)
{
    size_t n, i, j = 0;
    char *out;

    if (text == NULL)
        return NULL;
    n = strlen(text);
    out = at_alloc((int)n + 1);
    if (out == NULL)
        return NULL;
    for (i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\t')
            out[j++] = ' ';
        else if (!iscntrl(c))
            out[j++] = (char)c;
    }
    out[j] = '\0';
    while (j > 0 && out[j - 1] == ' ')
        out[--j] = '\0';
    i = 0;
    while (out[i] == ' ')
        i++;
    if (i > 0)
        memmove(out, out + i, j - i + 1);
    return out;
}

/* Returns 1 when one of the candidate's addresses equals the first address of reference; further
   reference addresses are not looked at. Different families or missing data give 0. */
int validateIPAddr(const struct hostent *candidate, const struct hostent *reference)
{
    int len;
    int i;

    if (candidate == NULL || reference == NULL || reference->h_addr_list == NULL ||
        reference->h_addr_list[0] == NULL || candidate->h_addr_list == NULL)
        return 0;
    len = reference->h_addrtype == AF_INET6 ? 16 : 4;
    if (candidate->h_addrtype != reference->h_addrtype || candidate->h_length < len)
        return 0;
    for (i = 0; candidate->h_addr_list[i] != NULL; i++)
        if (memcmp(candidate->h_addr_list[i], reference->h_addr_list[0], (size_t)len) == 0)
            return 1;
    return 0;
}

#ifdef _WIN32
/* Where the adapters' registry keys are (below HKEY_LOCAL_MACHINE); a test points it at a key
 * of its own. */
static char adapters_key[512] = "SYSTEM\\CurrentControlSet\\Services\\TcpIp\\Parameters\\Adapters";
static char services_key[512] = "SYSTEM\\CurrentControlSet\\Services";

/* No lock guards the two buffers, so set them before other threads resolve names. */
void at_hostname_set_adapter_keys(const char *adapters, const char *services)
{
    snprintf(adapters_key, sizeof adapters_key, "%s", adapters);
    snprintf(services_key, sizeof services_key, "%s", services);
}

/* Returns 0 for a missing value, a type that is not text, or a text longer than size - 1 bytes.
   The terminator is added by hand because the registry need not store one. */
static int read_text(HKEY key, const char *name, char *out, DWORD size)
{
    DWORD type, n = size - 1;

    if (RegQueryValueExA(key, name, NULL, &type, (BYTE *)out, &n) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return 0;
    out[n < size ? n : size - 1] = '\0';
    return 1;
}

/* The domain every adapter that names one names (the adapters' registry keys); there is no
 * resolver configuration on Windows and no resolution check. */
int resolve_domainname(const char *host, const struct hostent *reference, char *buf, int size)
{
    char last[257] = "";
    HKEY adapters;
    DWORD i;
    /* Counts changes of domain, not adapters: corp.test followed by CORP.test gives 1 and
       succeeds. A further x.test makes it 2, which is ambiguous, so buf goes back to the bare host
       and the result is -1. */
    int writes = 0;

    (void)reference;
    if (host == NULL || buf == NULL || size <= 0)
        return -1;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, adapters_key, 0, KEY_ENUMERATE_SUB_KEYS | KEY_READ,
                      &adapters) != ERROR_SUCCESS)
        return -1;
    for (i = 0;; i++) {
        char name[257], config[257], domain[257], path[1024];
        DWORD n = sizeof name;
        HKEY sub, svc;
        LONG rc = RegEnumKeyExA(adapters, i, name, &n, NULL, NULL, NULL, NULL);

        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS || name[0] != '{')
            continue;
        if (RegOpenKeyExA(adapters, name, 0, KEY_READ, &sub) != ERROR_SUCCESS)
            continue;
        if (read_text(sub, "IpConfig", config, sizeof config)) {
            snprintf(path, sizeof path, "%s\\%s", services_key, config);
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &svc) == ERROR_SUCCESS) {
                if (read_text(svc, "Domain", domain, sizeof domain) && domain[0] != '\0' &&
                    (writes == 0 || _stricmp(domain, last) != 0)) {
                    snprintf(buf, (size_t)size, "%s.%s", host, domain);
                    snprintf(last, sizeof last, "%s", domain);
                    writes++;
                }
                RegCloseKey(svc);
            }
        }
        RegCloseKey(sub);
    }
    RegCloseKey(adapters);
    if (writes == 1)
        return 0;
    kqrlog_msg(3, "(%P|%t) Unable to resolve the domain name suffix\n");
    snprintf(buf, (size_t)size, "%s", host);
    return -1;
}
#else
/* The value after a resolver-configuration keyword: the line must begin with the keyword
 * followed by a blank; blanks after it are skipped. Null when the line is not that keyword's. */
static const char *keyword_value(const char *line, const char *keyword)
{
    size_t k = strlen(keyword);
    const char *p;

    /* The blank test keeps out longer words: in "domainname x" line[6] is 'n', so the line is not
       taken for "domain". */
    if (strncmp(line, keyword, k) != 0 || !ISSPACE((unsigned char)line[k]))
        return NULL;
    p = line + k;
    while (*p != '\0' && ISSPACE((unsigned char)*p))
        p++;
    return p;
}

/* Reads one line (without the rest of an over-long one); 0 at the end of the stream. */
static int read_line(BIO *bio, char *line, int size)
{
    int n = BIO_gets(bio, line, size);

    if (n <= 0)
        return 0;
    /* BIO_gets stops at a full buffer. Without reading the tail away it would pass for a line of
       its own and might begin with a keyword. */
    if (line[n - 1] != '\n') {
        char rest[256];
        int m;
        while ((m = BIO_gets(bio, rest, sizeof rest)) > 0 && rest[m - 1] != '\n')
            ;
    }
    return 1;
}

/* The suffix list of the resolver configuration (search list, else domain) as a new at_alloc
 * text; null when the file cannot be read or names neither. */
static char *resolver_suffixes(void)
{
    at_string_t path = {(char *)AT_RESOLV_CONF, (int)sizeof AT_RESOLV_CONF - 1};
    char line[AT_HOSTNAME_MAX];
    char domain[AT_HOSTNAME_MAX] = "";
    char *search = NULL;
    char *list;
    BIO *bio = NULL;

    if (create_BIO(path, AT_BIO_READ, &bio) != 0) {
        /* A host without a resolver configuration is normal; the caller goes on. */
        at_err_clear();
        return NULL;
    }
    /* The last line of each keyword wins, and a search list that is not empty beats the domain
       whatever their order in the file. */
    while (read_line(bio, line, sizeof line)) {
        const char *v;
        if ((v = keyword_value(line, "domain")) != NULL) {
            size_t n = 0;
            while (v[n] != '\0' && !ISSPACE((unsigned char)v[n]))
                n++;
            snprintf(domain, sizeof domain, "%.*s", (int)n, v);
        } else if ((v = keyword_value(line, "search")) != NULL) {
            /* canon also turns tabs into spaces, which matters because resolve_domainname splits
               the list at spaces only. */
            char *copy = canon(v);
            if (copy != NULL) {
                at_free(search);
                search = copy;
            }
        }
    }
    BIO_free(bio);
    if (search != NULL && search[0] != '\0')
        return search;
    at_free(search);
    if (domain[0] == '\0')
        return NULL;
    list = canon(domain);
    return list;
}

/* Tries "host.suffix"; 1 with buf set when it resolves to the reference's address. */
static int try_suffix(const char *host, const char *suffix, const struct hostent *ref, char *buf,
                      int size)
{
    char candidate[AT_HOSTNAME_MAX];
    host_answer_t answer;
    int ok;

    snprintf(candidate, sizeof candidate, "%s.%s", host, suffix);
    if (!lookup_host(candidate, &answer))
        return 0;
    ok = validateIPAddr(&answer.ent, ref);
    answer_free(&answer);
    if (ok)
        snprintf(buf, (size_t)size, "%s", candidate);
    return ok;
}

#if defined(AT_SUNOS)
/* 1 when word is one of the blank-separated words of list. */
static int in_word_list(const char *list, const char *word)
{
    size_t n = strlen(word);

    while (*list != '\0') {
        size_t k;
        while (*list == ' ')
            list++;
        k = strcspn(list, " ");
        /* Equal lengths are required so that a prefix does not match: rpc.test (8) is not found in
           a list holding only rpc.test.x (10). */
        if (k == n && k > 0 && strncmp(list, word, n) == 0)
            return 1;
        list += k;
    }
    return 0;
}
#endif

/* Tries host with each suffix of the resolver configuration, then with the system's domain, and
   stops at the first name try_suffix confirms. Returns 0 with that name in buf, but also 0 with
   the bare host when suffixes were tried and none was confirmed; -1 means bad arguments or nothing
   to try. A caller that needs a qualified name has to look at buf too. */
int resolve_domainname(const char *host, const struct hostent *reference, char *buf, int size)
{
    /* The reference's first address is kept apart from the answers looked up below. */
    char ref_addr[16];
    char *ref_list[2] = {ref_addr, NULL};
    struct hostent ref;
    char sysdomain[AT_HOSTNAME_MAX];
    char *suffixes;
    int tried = 0;
#if defined(AT_SUNOS)
    int repeated = 0;
#endif

    if (host == NULL || reference == NULL || buf == NULL || size <= 0 ||
        reference->h_addr_list == NULL || reference->h_addr_list[0] == NULL)
        return -1;
    memset(&ref, 0, sizeof ref);
    ref.h_addrtype = reference->h_addrtype;
    /* Set from the family and not from reference->h_length, so the copy is 4 or 16 bytes and fits
       ref_addr. */
    ref.h_length = reference->h_addrtype == AF_INET6 ? 16 : 4;
    memcpy(ref_addr, reference->h_addr_list[0], (size_t)ref.h_length);
    ref.h_addr_list = ref_list;
    snprintf(buf, (size_t)size, "%s", host);

    suffixes = resolver_suffixes();
#if defined(AT_SUNOS)
    /* Solaris: the system's domain is the secure-RPC domain, and one the suffix list holds has
     * been tried already. */
    if (sysinfo(SI_SRPC_DOMAIN, sysdomain, sizeof sysdomain) <= 0)
        sysdomain[0] = '\0';
    sysdomain[sizeof sysdomain - 1] = '\0';
    /* Must come before the loop below: strtok_r cuts the list into pieces and at_free releases it. */
    if (sysdomain[0] != '\0' && suffixes != NULL && in_word_list(suffixes, sysdomain)) {
        repeated = 1;
    }
#endif
    if (suffixes != NULL) {
        char *save = NULL;
        char *s;
        for (s = strtok_r(suffixes, " ", &save); s != NULL; s = strtok_r(NULL, " ", &save)) {
            tried = 1;
            if (try_suffix(host, s, &ref, buf, size)) {
                at_free(suffixes);
                return 0;
            }
        }
        at_free(suffixes);
    }
#if defined(AT_SUNOS)
    /* The domain was in the list and was not confirmed there, so it is not looked up again; tried
       is already 1 and the result is 0. */
    if (repeated) {
        kqrlog_msg(3, "(%P|%t) Unable to resolve the domain name suffix\n");
    } else if (sysdomain[0] != '\0') {
        tried = 1;
        if (try_suffix(host, sysdomain, &ref, buf, size))
            return 0;
    }
#else
    if (getdomainname(sysdomain, sizeof sysdomain) == 0) {
        sysdomain[sizeof sysdomain - 1] = '\0';
        if (sysdomain[0] != '\0') {
            tried = 1;
            if (try_suffix(host, sysdomain, &ref, buf, size))
                return 0;
        }
    }
#endif
    snprintf(buf, (size_t)size, "%s", host);
    return tried ? 0 : -1;
}

#endif

/* Steps through getaddrinfo: 1 with result set, 0 when this source gave nothing. */
static int fqhn_from_addrinfo(const char *host, char *result)
{
    struct addrinfo hints, *list = NULL, *ai;
    int rc;

    memset(&hints, 0, sizeof hints);
    /* The canonical name comes with the first entry only, so just list->ai_canonname is read. */
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    rc = getaddrinfo(host, NULL, &hints, &list);
    if (rc != 0) {
        kqrlog_msg(3, "getaddrinfo failed. Try alternate methods...\n");
        return 0;
    }
    if (list == NULL)
        return 0;
    if (has_dot(list->ai_canonname)) {
        copy_name(result, list->ai_canonname);
        freeaddrinfo(list);
        return 1;
    }
    for (ai = list; ai != NULL; ai = ai->ai_next) {
        char text[AT_HOSTNAME_MAX];
        /* Without NI_NAMEREQD an address without a name yields its numeric text, which is
         * accepted as well when it has a '.' (an IPv4 address). */
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, NULL, 0, 0) == 0 &&
            has_dot(text)) {
            copy_name(result, text);
            freeaddrinfo(list);
            return 1;
        }
    }
    /* Reached when neither the canonical name nor a reverse lookup has a dot. The short name still
       counts as found, so at_get_fqhostname turns to gethostbyname_r only when getaddrinfo fails
       or gives no list. */
    kqrlog_msg(3, "Using default canonname as fqhn \n");
    copy_name(result, list->ai_canonname != NULL ? list->ai_canonname : host);
    freeaddrinfo(list);
    return 1;
}

static int usable_name(const char *name)
{
    return has_dot(name) && strcmp(name, LOCALHOST_LOCALDOMAIN) != 0;
}

/* Stores the name in lower case. A name that could not be qualified is stored in its short form,
   and the result is 0 all the same; errors are left for a null out, a failed gethostname and a
   failed assignment. */
int at_get_fqhostname(at_string_t *out)
{
    char host[AT_HOSTNAME_MAX];
    char result[AT_HOSTNAME_MAX];
    host_answer_t answer;
    int i;

    if (out == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (gethostname(host, sizeof host) != 0)
        return -1;
    host[sizeof host - 1] = '\0';
    copy_name(result, host);

    if (!has_dot(host) && !fqhn_from_addrinfo(host, result)) {
        int found = 0;
        kqrlog_msg(3, "Attempting gethostbyname\n");
        if (lookup_host(host, &answer)) {
            if (usable_name(answer.ent.h_name)) {
                copy_name(result, answer.ent.h_name);
                found = 1;
            }
            for (i = 0; !found && answer.ent.h_aliases != NULL && answer.ent.h_aliases[i] != NULL;
                 i++) {
                if (usable_name(answer.ent.h_aliases[i])) {
                    copy_name(result, answer.ent.h_aliases[i]);
                    found = 1;
                }
            }
            if (!found) {
                kqrlog_msg(3, "Attempting resolve_domainname\n");
                /* answer supplies the reference address, so it is released only after this call. */
                if (resolve_domainname(host, &answer.ent, result, sizeof result) != 0)
                    copy_name(result, host);
            }
            answer_free(&answer);
        }
    }
    for (i = 0; result[i] != '\0'; i++)
        result[i] = (char)tolower((unsigned char)result[i]);
    if (at_strassign(out, result) != 0)
        return QLNSAT_ERR_NOMEM;
    return 0;
}

/* The domain part of the local host's qualified name (after its first '.') into buf; 0 when
 * the local name has none. */
static int local_domain(char *buf, size_t size)
{
    at_string_t fq = {NULL, 0};
    const char *dot;
    int ok = 0;

    if (at_get_fqhostname(&fq) != 0)
        return 0;
    dot = fq.str != NULL ? strchr(fq.str, '.') : NULL;
    /* h1.corp.test gives corp.test; a name whose first dot is its last character has no domain. */
    if (dot != NULL && dot[1] != '\0') {
        snprintf(buf, size, "%s", dot + 1);
        ok = 1;
    }
    at_strfini(&fq);
    return ok;
}

/* A short name (no '.') against the same name qualified with the local domain. The prefix alone
 * decides nothing: "b1" is not "b1.elsewhere". */
static int same_short_name(const char *a, const char *b)
{
    const char *shorter = strlen(a) <= strlen(b) ? a : b;
    const char *longer = shorter == a ? b : a;
    size_t n = strlen(shorter);
    char domain[AT_HOSTNAME_MAX];

    /* These text checks come before local_domain, which may ask the resolver. For "b1" and
       "B1.corp.test" n is 2, longer[2] is the dot, and corp.test is left to compare. Names of
       equal length fail at longer[n], which is the terminator. */
    if (n == 0 || strchr(shorter, '.') != NULL || strncasecmp(shorter, longer, n) != 0 ||
        longer[n] != '.')
        return 0;
    if (!local_domain(domain, sizeof domain))
        return 0;
    return strcasecmp(longer + n + 1, domain) == 0;
}

/* One common address is enough. Family and length are compared first so that memcmp stays within
   both. */
static int share_address(const struct addrinfo *la, const struct addrinfo *lb)
{
    const struct addrinfo *x, *y;

    for (x = la; x != NULL; x = x->ai_next)
        for (y = lb; y != NULL; y = y->ai_next)
            if (x->ai_family == y->ai_family && x->ai_addrlen == y->ai_addrlen &&
                memcmp(x->ai_addr, y->ai_addr, x->ai_addrlen) == 0)
                return 1;
    return 0;
}

static int is_localhost_name(const char *s)
{
    return strcmp(s, "localhost") == 0 || strcmp(s, LOCALHOST_LOCALDOMAIN) == 0;
}

/* Returns 0 for the same host, 1 when only one name is null, QLNSAT_ERR_RESOLVE when a name does
   not resolve and QLNSAT_ERR_NOTFOUND when no address is shared. Text is compared first, then the
   local domain, then addresses; last, a localhost name is replaced by the host's own name and the
   comparison runs again. */
static int compare_hosts(const char *a, const char *b, int depth)
{
    struct addrinfo *la = NULL, *lb = NULL;
    at_string_t fq = {NULL, 0};
    const char **replaced;
    int same;
    int rc;

    if (a == b)
        return 0;
    if (a == NULL || b == NULL)
        return 1;
    if (strcasecmp(a, b) == 0)
        return 0;
    if (same_short_name(a, b))
        return 0;
    if (getaddrinfo(a, NULL, NULL, &la) != 0 || la == NULL) {
        if (la != NULL)
            freeaddrinfo(la);
        return QLNSAT_ERR_RESOLVE;
    }
    if (getaddrinfo(b, NULL, NULL, &lb) != 0 || lb == NULL) {
        freeaddrinfo(la);
        if (lb != NULL)
            freeaddrinfo(lb);
        return QLNSAT_ERR_RESOLVE;
    }
    same = share_address(la, lb);
    freeaddrinfo(la);
    freeaddrinfo(lb);
    if (same)
        return 0;

    if (is_localhost_name(a))
        replaced = &a;
    else if (is_localhost_name(b))
        replaced = &b;
    else
        return QLNSAT_ERR_NOTFOUND;
    /* depth starts at 0, so at most three replacements are made. Each changes one side, so two
       localhost names may take two rounds. */
    if (depth >= 3 || at_get_fqhostname(&fq) != 0 || fq.str == NULL)
        return QLNSAT_ERR_NOTFOUND;
    if (strcmp(fq.str, *replaced) == 0) {
        at_strfini(&fq);
        return QLNSAT_ERR_NOTFOUND;
    }
    *replaced = fq.str;
    /* fq.str is now one of the inner call's arguments and must live until that call returns. */
    rc = compare_hosts(a, b, depth + 1);
    at_strfini(&fq);
    return rc;
}

/* Takes names as well as numeric addresses, since getaddrinfo accepts both; 0 means the same host. */
int utils_compare_ips(const char *a, const char *b)
{
    return compare_hosts(a, b, 0);
}
