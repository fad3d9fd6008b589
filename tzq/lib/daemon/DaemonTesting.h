// Test support for the daemon library: a request sent through the intake as a tool or a peer
// would send it, and the answer's records read back.
#pragma once

#include <string>
#include <vector>

#include <cstdio>

#include "lib/common/Cluster.h"
#include "lib/common/ObjectCache.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/ehttpd/embedded.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/Log.h"
#include "lib/daemon/Intake.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace daemon_testing {

// The answer of one request text from `cluster_id` at `address` ("error" for none).
inline std::string ask(const std::string& body, const char* cluster_id = "root",
                       const char* address = "127.0.0.1") {
  char* text = tzqd::cut_request(body.c_str());
  char* out = tzqd::process_message_internal(text, cluster_id, address);
  delete[] text;
  std::string answer = out != nullptr ? out : "error";
  delete[] out;
  return answer;
}

// For a server child that serves the intake: the handler followed by the loop's intake step.
// The server calls the handler on every round, so an answer made here is written on the
// connection's next round.
inline void intake_handler(shttpd_arg* arg) {
  tzqd::process_tzq(arg);
  tzqd::answer_requests();
}

// The model of such a child: a quiet normal log, the local cluster "local" and the registries.
inline void child_model() {
  static Log log;
  log.open("tzqd", fopen("/dev/null", "w"), 0x12, nullptr);
  _unified_log_function__ = &log;
  HostConfig::instance()->set_local_cluster_name("local");
  HashTable::init();
  Cluster::init();
}

struct Record {
  int id;
  int severity;
  std::string message;
};

// The "ErrorMessages" of an answer (an object or an array of one), and its "ExitCode" (-1
// when absent, -2 when the answer is not one object).
struct Answer {
  std::vector<Record> records;
  int exit_code = -2;
  explicit Answer(const std::string& text) {
    bool bad = false;
    NVList* list = ObjectCache::extract_one_object(text.c_str(), &bad);
    if (list == nullptr) return;
    NVElem* code = list->inquire("ExitCode");
    exit_code = code != nullptr && code->vtype() == VTYPE_S32 ? code->gets32() : -1;
    NVElem* errs = list->inquire("ErrorMessages");
    if (errs != nullptr && errs->vtype() == VTYPE_VLIST) {
      for (VElem* v = errs->getvlist()->head(); v != nullptr; v = v->next()) {
        if (v->vtype() != VTYPE_NVLIST) continue;
        NVList* r = v->getnvlist();
        NVElem* id = r->inquire("MessageId");
        NVElem* sev = r->inquire("Severity");
        NVElem* msg = r->inquire("Message");
        records.push_back({id != nullptr ? id->gets32() : -1, sev != nullptr ? sev->gets32() : -1,
                           msg != nullptr && msg->vtype() == VTYPE_STR ? msg->getstr() : ""});
      }
    }
    delete list;
  }
  std::vector<int> ids() const {
    std::vector<int> out;
    for (const Record& r : records) out.push_back(r.id);
    return out;
  }
};

}  // namespace daemon_testing
