/*
 * The records of the TLS session cache's exports: the parameters of qlnsAtSessionCacheInit
 * and qlnsAtSessionCacheGetParams, the statistics of qlnsAtSessionCacheGetStats and the list
 * of qlnsAtSessionCacheDump. Records the library hands out are freed with qlnsAtFree (a dump
 * with qlnsAtSessionFreeCacheHandle of its cache handle); the others are the caller's.
 */
#ifndef QLNSAT_SCACHE_H
#define QLNSAT_SCACHE_H

#include "qlnsat_export.h"

QLNSAT_BEGIN_DECLS

/* Bits of the storage parameter (the profile's "CacheStorage"). */
#define QLNSAT_SCACHE_MEMORY 1
#define QLNSAT_SCACHE_DISK 2
#define QLNSAT_SCACHE_DB 4
#define QLNSAT_SCACHE_FILES 8

/* Parameter record of qlnsAtSessionCacheInit and qlnsAtSessionCacheGetParams. */
typedef struct qlnsat_scache_params_s {
    char *cache_name;
    int in_use;   /* 1, 0, or -1 when not given */
    int max_size; /* OnDiskCacheSize, -1 when not given */
    int storage;  /* QLNSAT_SCACHE_... bits, -1 when not given */
} qlnsat_scache_params_t;

/* Statistics record of qlnsAtSessionCacheGetStats (filled in the caller's record). */
typedef struct qlnsat_scache_stats_s {
    int cache_size;
    int num_sessions;
    int connect;
    int connect_good;
    int accept;
    int accept_good;
    int hits;
    int disk_reads;
    int misses;
    int expired;
    int evictions;
} qlnsat_scache_stats_t;

/* One record of qlnsAtSessionCacheDump; the first is the allocation root of the list. */
typedef struct qlnsat_session_dump_s {
    char *text;             /* the session file's text, held by the cache handle */
    unsigned char *sid;
    int sid_len;
    long created;           /* seconds since 1970 */
    long timeout;           /* seconds */
    char *peer_cred;        /* the session's peer certificate as PEM, or null */
    struct qlnsat_session_dump_s *next;
} qlnsat_session_dump_t;

QLNSAT_END_DECLS

#endif /* QLNSAT_SCACHE_H */
