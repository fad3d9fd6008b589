// The daemon's single-threaded main loop: the credential, the web server with the "/TZQ"
// handler, and the turns (configuration until a first snapshot, periodic jobs, the queued
// peer operations, one poll over every server and client socket, the stop test, the
// answers to this turn's requests).
//
// Runs on the main thread; the handler and every operation run inside it.
#pragma once

#include "lib/platform/HXCTypes.h"

struct shttpd_ctx;

namespace tzqd {

// The loop turns while this is set.
extern volatile bool processing;
// The web server's option file.
constexpr const char* kEmbedConf = "/etc/QLNStzq/tzq_embedx.conf";

// Clears `processing`.
void exit_grace();
// The set-up and the turns; the arguments are not used (the ports come from the option
// file). Returns when the loop has ended: 0, or 1 for a fatal set-up failure (no credential,
// no local cluster name).
int run_as_server_mt(u32 mode, int port, const char* config);
// One turn over a ready context; false when the loop is to end (with `*fatal` set when the
// reason is a fatal one).
bool run_turn(shttpd_ctx* ctx, int poll_ms, bool* fatal);

}  // namespace tzqd
