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

// The loop's view of its own stalls. Work between two polls that lasted more than
// `kStallMs`, or a poll that lasted that much longer than asked, means the process did not
// run (it was stopped, or the machine did not schedule it). For `kCatchUpMs` after that the
// timers wait while the turns read what the peers sent meanwhile: a peer's silence that a
// timer would see now may only be the daemon's own, and a timer that fires first (the
// standby's take-over) acts against the heartbeats and notifications still queued at its port.
// Times are milliseconds of the monotonic clock, passed in by the caller.
class StallWatch {
 public:
  static constexpr u32 kStallMs = 3000;
  static constexpr u32 kCatchUpMs = 2000;

  // A stall that ended at `at`.
  void note(u32 at) {
    catching_up_ = true;
    started_ = at;
  }
  // Whether the timers wait in a turn that begins at `now`. A time read before the stall was
  // noted (the clock read first, the stall noted after) is inside the window.
  bool timers_wait(u32 now) {
    if (!catching_up_) return false;
    if (static_cast<s32>(now - started_) < static_cast<s32>(kCatchUpMs)) return true;
    catching_up_ = false;
    return false;
  }

 private:
  bool catching_up_ = false;
  u32 started_ = 0;
};

}  // namespace tzqd
