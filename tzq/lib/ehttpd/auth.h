// Request authentication: who the requester of one request is (the TLS client certificate, a
// Basic user name and password checked by the authentication library against the local host,
// or a web credential checked by the library) and whether that principal holds the role the
// request's path asks for. Runs on the server's poll thread; a connection's principal and
// groups are computed once and kept for its later requests.
#pragma once

#include "lib/ehttpd/defs.h"

// 1 go on, 0 ask for credentials (401), 2 refused (403), 3 a password login held back after
// failed ones from the same address (its 429 answer composed). The role "world" passes
// unchecked.
int check_authorization(conn* c, const char* path);
int authorize(conn* c);
// Logs in user and password to the local host domain (or "domain\user"): 1, or 0.
int authenticate(conn* c, const char* user, const char* password);
// The role check of the connection's principal, from its peer credential: 1 or 2.
int is_authorized_at(conn* c);
// "user:password" split at the first colon (the password may hold colons; none: empty).
void parse_authorization(const char* text, char* user, size_t user_size, char* password,
                         size_t password_size);
// The local groups of a user known to the system (at most 1024): 1, or 0 leaving none.
int get_groups(conn* c, const char* name);
// The principal of a credential's user: the bare name for domain type "localhost", else
// "name@domainname.domaintype". A new text (free()).
char* sec_uton(const char* domain_type, const char* domain_name, const char* name);
int isRoot(const char* domain, const char* name);
// The 401 answer with the realm; the connection closes after it.
void send_authorization_request(conn* c);
// The request path's gate (shttpd_ctx::authorize): check_authorization, with the 401 answer
// composed when credentials are asked for; a held-back login is answered (0) with its 429.
int authorization_gate(conn* c);
