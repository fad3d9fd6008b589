#include "lib/daemon/MainLoop.h"

#include "lib/commoncmd/HostConfig.h"
#include "lib/common/Cluster.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/Tessarine.h"
#include "lib/daemon/DaemonOps.h"
#include "lib/daemon/Intake.h"
#include "lib/ehttpd/embedded.h"
#include "lib/ehttpd/listeners.h"
#include "lib/ehttpd/options.h"
#include "lib/ehttpd/shttpd.h"
#include "lib/httpc/HTTPClientQueue.h"
#include "lib/platform/HXCSystem.h"
#include "lib/platform/HXCThread.h"
#include "lib/primitives/Log.h"
#include "lib/schedtasks/TZQTaskScheduler.h"
#include "lib/security/TZQSecurity.h"

namespace tzqd {

volatile bool processing = false;

void exit_grace() { processing = false; }

namespace {

// Loads "tzqmain.json" until a snapshot has been taken in; false when the local cluster's
// name is missing after a failed load.
bool load_configuration() {
  if (ObjectCache::first_snapshot_received) return true;
  TZQ_LOG_APP(SEV_INFO, 30105, "Loading configuration");
  if (ObjectCache::load_config(false) == 0) {
    Tessarine::compute_local_cluster_role();
    TZQ_LOG_APP(SEV_INFO, 40117, "Loaded configuration successfully.");
    HostConfig::instance()->refresh_discovery(nullptr);
    ObjectCache::request_state_from_communicators();
    if (!TZQSecurity::gen_new_acl()) TZQ_LOG_APP(SEV_ERR, 40118, "Failed to generate new ACL.");
    return true;
  }
  const char* name = HostConfig::instance()->get_local_cluster_name();
  if (name == nullptr || name[0] == '\0') {
    TZQ_LOG_APP(SEV_INFO, 30061, "Unable to get the local cluster name. Please check if HXC is running");
    return false;
  }
  TZQ_LOG_APP(SEV_ERR, 40116, "Loading configuration failed.");
  return true;
}

constexpr int kCatchUpPollMs = 100;
StallWatch stalls;
// When the last poll ended (or the first turn began).
u32 last_poll_end = 0;
bool have_poll_end = false;

// How far the monotonic clock is into its current second, in milliseconds (0 where the clock
// counts whole seconds only). Both readings wrap in 32 bits, their difference does not.
int ms_into_second() {
  const u32 seconds = HXCGetElapsedTime(1);
  const u32 into = HXCGetElapsedTime(1000) - seconds * 1000u;
  return into < 1000u ? static_cast<int>(into) : 999;
}

void note_stall(u32 ms, u32 at) {
  TZQ_LOG_APP(SEV_INFO, 0, "The daemon did not run for %u seconds; it reads what is queued for it before its timers act",
              ms / 1000);
  stalls.note(at);
  Cluster::credit_silence(ms / 1000);
}

}  // namespace

bool run_turn(shttpd_ctx* ctx, int poll_ms, bool* fatal) {
  if (!have_poll_end) {
    last_poll_end = HXCGetElapsedTime(1000);
    have_poll_end = true;
  }
  if (!load_configuration()) {
    *fatal = true;
    return false;
  }
  const u32 turn_start = HXCGetElapsedTime(1000);
  if (turn_start - last_poll_end > StallWatch::kStallMs) note_stall(turn_start - last_poll_end, turn_start);
  const bool wait = stalls.timers_wait(turn_start);
  if (!wait) {
    TZQTaskScheduler::schedule_tasks();
    Cluster::check_hb_status();
    Cluster::heartbeat_with_controllers();
  }
  process_message_queue();
  HTTPClientQueue::instance()->setup_for_poll();
  // Once a stop is acknowledged an idle turn lasts at most a second, so that the loop ends
  // a little over five seconds after it rather than up to a whole idle poll later (the stop
  // command counts on the daemon being gone ten seconds after its answer).
  if (stop_req_time != 0 && poll_ms > 1000) poll_ms = 1000;
  // An idle turn ends when the next job is due, so that jobs with intervals shorter than the
  // idle poll (the controller heartbeats) run on time: at the start of the whole second in
  // which it falls due, not as far into that second as this turn is into its own.
  const s32 due = TZQTaskScheduler::seconds_until_next_due();
  if (due > 0) {
    const int until_due = due * 1000 - ms_into_second();
    if (until_due < poll_ms) poll_ms = until_due;
  }
  if (wait && poll_ms > kCatchUpPollMs) poll_ms = kCatchUpPollMs;
  const u32 poll_start = HXCGetElapsedTime(1000);
  shttpd_poll(ctx, poll_ms);
  HTTPClientQueue::instance()->do_io();
  last_poll_end = HXCGetElapsedTime(1000);
  const u32 took = last_poll_end - poll_start;
  if (took > static_cast<u32>(poll_ms > 0 ? poll_ms : 0) + StallWatch::kStallMs) note_stall(took, last_poll_end);
  if (stop_req_time != 0 && static_cast<u32>(HXCGetElapsedTime(1) - stop_req_time) > 5) {
    processing = false;
    return false;
  }
  answer_requests();
  return processing;
}

int run_as_server_mt(u32 mode, int port, const char* config) {
  (void)mode;
  (void)port;
  (void)config;
  int status = 0;
  if (!HostConfig::instance()->init_cred()) {
    TZQ_LOG_APP(SEV_ERR, 30059, "Failed to get credential for tzqd, Exiting...");
    status = 1;
  } else {
    TZQ_LOG_APP(SEV_INFO, 30060, "Successfully found  credential for tzqd.");
    shttpd_ctx* ctx = init_from_argc_argv(kEmbedConf, 0, nullptr);
    if (ctx == nullptr) {
      status = 1;
    } else {
      if (_unified_log_function__ != nullptr) _unified_log_function__->init_eventlog("tzqd");
      shttpd_register_uri(ctx, "/TZQ", &process_tzq, nullptr);
      processing = true;
      open_listening_ports(ctx);
      bool fatal = false;
      while (processing && run_turn(ctx, 5000, &fatal)) {
      }
      if (fatal) status = 1;
      // The context stays for the process's life: connections may still hold it.
    }
  }
  Log::stop_logger();
  HXCThreadDeinitCaller();
  exit_grace();
  return status;
}

}  // namespace tzqd
