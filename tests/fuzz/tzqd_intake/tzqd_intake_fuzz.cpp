// Feeds arbitrary request bodies to the daemon's intake as a tool of this host sends them and
// as a peer cluster sends them, over a model with the local cluster and one peer. Every
// answer is "error" (a handler that gives none) or one JSON object; the peer road leaves
// nothing behind once the queue has been performed; nothing crashes or leaks.
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "lib/commoncmd/HostConfig.h"
#include "lib/common/Cluster.h"
#include "lib/common/ObjectCache.h"
#include "lib/daemon/DaemonOps.h"
#include "lib/daemon/Intake.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "support/FuzzSupport.h"

using fuzz_support::check;

namespace {

Log* quiet_log = nullptr;

void check_answer(char* out) {
  if (out == nullptr) return;
  std::string text(out);
  delete[] out;
  if (text == "error") return;
  bool bad = false;
  NVList* list = ObjectCache::extract_one_object(text.c_str(), &bad);
  check(list != nullptr, "an answer is not one JSON object");
  delete list;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZQ_CONF", fuzz_support::scratch().path().c_str(), 1);
  setenv("TZQ_HOME", fuzz_support::scratch().path().c_str(), 1);
  fuzz_support::write_file(fuzz_support::scratch().sub("tzq.conf"), std::string("TIER_TYPE=HXC\n"));
  Log::init("HXC", "Q-16", "tzqd");
  quiet_log = new Log();
  quiet_log->open("tzqd", fopen("/dev/null", "w"), 0x12, nullptr);
  _unified_log_function__ = _unified_logerr_function__ = quiet_log;
  HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
  HostConfig::instance()->refresh_config();
  HostConfig::instance()->set_local_cluster_name("local");
  HashTable::init();
  Cluster::init();
  bool exists = false;
  Cluster::create("uuid-local", "local", &exists);
  Cluster::create("uuid-b", "B", &exists);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  body = body.substr(0, body.find('\0'));  // the connection buffer ends at its first NUL
  char* text = tzqd::cut_request(body.c_str());
  check_answer(tzqd::process_message_internal(text, "root", "127.0.0.1"));
  check_answer(tzqd::process_message_internal(text, "uuid-b", "10.0.0.2"));
  delete[] text;
  tzqd::process_message_queue();
  check(tzqd::queued_operations() == 0, "the queue kept an operation");
  // Whatever the input switched on, the next input starts from the same logger.
  quiet_log->reset_debug_tags();
  tzqd::stop_req_time = 0;
  return 0;
}
