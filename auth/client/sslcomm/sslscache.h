/*
 * The TLS session cache of a library handle.
 *
 * Client side: sessions got from servers are kept by peer key (own subject hash, "-", service
 * mask, ".", peer name) in a memory cache with least-recently-used eviction and in session files
 * of the profile's "sessions" directory, offered on the next connection to the same peer and
 * recorded again whenever the server hands out a new ticket. OpenSSL 3 keeps no session
 * internals open, so the cache keeps its own use list and takes sessions only from the
 * new-session callback, which runs once a session can really be resumed (for TLS 1.3 when the
 * ticket arrives after the handshake).
 *
 * Server side: resumption by session tickets sealed with the profile's own ticket keys (a key
 * name in the configuration, two keys in the key store), renewed after TicketKeyTimeout.
 *
 * Ownership and threads: a handle owns its cache (atssl_init_scache / atssl_free_scache, run
 * under the handle's thread lock). Connections reach it through the TLS record's hook, which
 * holds a counted reference for the length of each use, so a cache being rebuilt is freed only
 * after the last connection step that uses it. The memory cache has a lock of its own; session
 * files are written atomically (0600) without a lock; the file lock "SessionStore.lock" only
 * guards the creation of the session directory and of the ticket keys.
 *
 * Failures push records under library 4.
 */
#ifndef SSLSCACHE_H
#define SSLSCACHE_H

#include <openssl/ssl.h>

#include "client/api/at_credmgr_iface.h"
#include "client/sslcomm/sslconn.h"
#include "qlnsat_scache.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_SCACHE_SECTION "SSL\\Session Cache"

#define AT_SCACHE_ERR_NORANDOM 0x700F  /* no random bytes for a ticket key name */
#define AT_SCACHE_ERR_NOSESSION 0x7104 /* a session file holds no readable session */
#define AT_SCACHE_ERR_NOTINUSE 0x7105  /* the cache is not in use */

#define AT_SCACHE_DEFAULT_TIMEOUT 86400
#define AT_SCACHE_DEFAULT_MEMSIZE 256
#define AT_SCACHE_DEFAULT_DISKSIZE 20480
#define AT_SCACHE_DEFAULT_TICKET_TIMEOUT 2592000

/* CacheStorage bits (the QLNSAT_SCACHE_... bits of qlnsat_scache.h) */
enum { AT_SCACHE_MEMORY = 1, AT_SCACHE_DISK = 2, AT_SCACHE_DB = 4, AT_SCACHE_FILES = 8 };

typedef struct atssl_scache_s atssl_scache_t;

/* What atssl_init_scache, atssl_free_scache and atssl_delete_sessions (at_credmgr_iface.h) do;
 * those three live in a C unit of their own, so that a program can put stand-ins of its own in
 * their place without this unit clashing with them. */
int sslsess_cache_start(struct at_client_handle_s *handle, SSL_CTX *ctx,
                        struct qlnsat_scache_params_s *params, struct atssl_scache_s **cache);
int sslsess_cache_stop(struct at_client_handle_s *handle, struct atssl_scache_s **cache);
/* Gives ctx the session settings and callbacks of the session cache of h, when h has one
 * started (1), else leaves it as it is (0): a context made for h's connections besides the
 * handle's own. */
int sslsess_attach_context(at_tls_handle_t *h, SSL_CTX *ctx);
/* A number that changes whenever any handle's session cache starts or stops. */
unsigned long sslsess_cache_generation(void);
/* Also drops the memory entries of the certificate's subject. */
int sslsess_delete_cert_sessions(void *cache, X509 *cert, int flags);

/* Mode, storage and sizes of a cache as started (for statistics and tests). */
int atssl_scache_mode(const atssl_scache_t *c);
int atssl_scache_storage(const atssl_scache_t *c);
int atssl_scache_mem_size(const atssl_scache_t *c);
int atssl_scache_has_table(const atssl_scache_t *c);
/* Number of sessions in the memory cache. */
int atssl_scache_mem_count(atssl_scache_t *c);
/* Whether the memory cache holds a session under the peer key. */
int atssl_scache_mem_has(atssl_scache_t *c, const char *peer_key);
/* The session directory ("<configuration directory>/sessions"), or null without disk storage. */
const char *atssl_scache_session_dir(const atssl_scache_t *c);
/* The counters the cache keeps itself: disk reads, memory misses, expiries, evictions. */
void atssl_scache_counters(atssl_scache_t *c, int *disk_reads, int *misses, int *expired,
                           int *evictions);

/* The session-store lock of the handle's configuration directory, taken for writing or
 * reading; the caller releases and frees it with atssl_unlock_scache. 0; 0x607E; the lock's
 * code. */
int atssl_lock_scache(struct at_client_handle_s *handle, int write, qlnsat_lock_t **lock);
void atssl_unlock_scache(qlnsat_lock_t **lock);

/* The handle's configuration directory with "/sessions", and, when name is given, "/", the
 * prefix and "-" when given, and the name. 0; 0x6002; 0x6003. */
int sslsess_get_fqfn(struct at_client_handle_s *handle, const char *dir, const char *prefix,
                     const char *name, at_string_t *path);
/* Lower-case hex of at most 20 bytes into text (at least 41 bytes); -1 for no bytes. */
int sslsess_print_sid(const unsigned char *bytes, unsigned int len, char *text);
/* SHA-1 of the key into buf (at least 64 bytes); *len set to 20. */
int sslsess_file_get_pid_hash(const char *key, int key_len, unsigned char *buf, int *len);

/* A PEM "SSL SESSION PARAMETERS" text (len -1: up to the NUL) as a new session. 0; 0x6079;
 * 0x6003; 0x6002. */
int sslutl_get_session(const char *text, int len, SSL_SESSION **out);

/* The 48 bytes of ticket material: key name, HMAC key, encryption key; made or renewed when
 * missing or out of date (under the session-store lock, which the caller may already hold). */
int sslsess_get_ticket_params(struct at_client_handle_s *handle, qlnsat_lock_t *held,
                              unsigned char material[48]);

/* Client side, reached through the TLS record's hook: the peer key of the connection, and the
 * offer of a cached session for it. Results are for logging only: a failed offer means a full
 * handshake. */
int sslsess_load_peer_session(atssl_scache_t *c, sslconn_t *conn, const char *own_hash,
                              const char *peer_name);
/* Records a session (which must carry a ticket) for the connection's peer key. */
int sslsess_cache_insert(atssl_scache_t *c, sslconn_t *conn, SSL_SESSION *session);
/* Removes a session from memory (and its files, by peer key when given, else by id). */
int sslsess_cache_remove(atssl_scache_t *c, const char *peer_key, SSL_SESSION *session);

/* Removes the expired session files and returns the readable, unexpired ones as dump records
 * (first record the root) with their texts in *texts (freed with sslsess_free_texts). 0x6016
 * when the cache has no disk storage. */
int sslsess_file_dump(atssl_scache_t *c, void **texts, qlnsat_session_dump_t **dump);
void sslsess_free_texts(void *texts);

/* Removes every file of the session directory (also used without a cache). */
int sslsess_empty_dir(struct at_client_handle_s *handle);

/* Database storage is not supported: all of these answer 0x6001. */
int sslsess_db_init(void);
int sslsess_db_close(void);
int sslsess_db_write(void);
int sslsess_db_read(void);
int sslsess_db_delete(void);
int sslsess_db_dump(void);
int sslsess_db_free_cache_handle(void);
int sslsess_db_trunc(void);
int sslsess_db_delete_sessions(void);

#ifdef __cplusplus
}
#endif

#endif /* SSLSCACHE_H */
