// The embedded web server's own handlers: a liveness answer, a start answer, the server's vital
// data as JSON and the administrative end of its child processes. Registered by the set-up;
// they run on the server's loop thread and keep no state.
#pragma once

#include "lib/ehttpd/embedded.h"

// "/world/getvitals", "/world/ping", "/world/start", in that order.
void init_world_uris(shttpd_ctx* ctx);
// "/admin/config/kill".
void init_admin_uris(shttpd_ctx* ctx);

void ping_call(shttpd_arg* arg);
void my_cb(shttpd_arg* arg);
void vitals_call(shttpd_arg* arg);
// Only a POST by an "admin" principal, in quiesce mode: SIGHUP to each of the daemon's own
// child processes by its id.
void kill_children(shttpd_arg* arg);
bool file_exists(const char* path);
