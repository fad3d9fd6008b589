// Global groups and disaster recovery: the questions put to the product's script "tzqdr.pl"
// (exit status 0 means yes), the online option they choose, and the "-globalsgstate" answer.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "client/osd/at_os.h"
#include "lib/common/Cluster.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCSystem.h"
#include "lib/primitives/ArgNames.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/VList.h"

namespace {

// Decides how a service group is started and answers a peer's request about a global group, both
// by running an external script. tzqdr_operations puts up to three questions in a fixed order, and
// the first zero answer settles the option. tzqd_find_gsgstate puts one question and posts the
// result to the source cluster. Both go through run_tzqdr, which gives -1 for a run that could not
// start or had to be ended, so a failure to ask reads as a non-zero answer. The time limit is the
// one piece of changeable state kept here.
constexpr int kCat = HXC_MSG_CATEGORY;
constexpr const char* kScript = "tzqdr.pl";
constexpr const char* kDefaultHome = "/opt/QLNStzq";

// The script may not hold up the main loop for longer than this.
std::atomic<int> timeout_ms{30 * 1000};

// A null list counts as holding no options, so callers pass their list on unchecked.
bool has_option(NVList* options, const char* word) {
  return options != nullptr && options->inquire(word, true) != nullptr;
}

// Runs the script with the group name and the option word as separate arguments.
s32 run_tzqdr(const char* group, const char* option) {
  // Callers compare the result with 0, so -1 here reads as no.
  if (group == nullptr) return -1;
  char home[256] = "";
  if (HXCGetenv("TZQ_HOME", home, sizeof home) != 0) snprintf(home, sizeof home, "%s", kDefaultHome);
  std::string script = std::string(home) + "/bin/" + kScript;
  char resolved[4096];
  // An unprivileged run skips the check below, so the buffer must already hold a path that can be
  // run.
  snprintf(resolved, sizeof resolved, "%s", script.c_str());
  // A privileged daemon runs only a script that root (on Windows the administrators) alone may
  // change.
  if (HXCRunsPrivileged() &&
      at_os_check_trusted_tree(script.c_str(), static_cast<uid_t>(-1), resolved, sizeof resolved) != 0) {
    TZQ_LOG_APP(SEV_ERR, 0, "The script %s is missing or not trusted and is not run", script.c_str());
    return -1;
  }
  // The argument vector needs writable text, and these copies must live until the command has
  // returned.
  std::string name(group);
  // The name stays one argument whatever it contains: a group called "we b'1" arrives whole, with
  // its space and quote.
  std::vector<char*> argv = {resolved, name.data()};
  std::string word = option != nullptr ? option : "";
  // A null option adds no argument at all, not an empty one: the script then gets the group name
  // alone.
  if (option != nullptr) argv.push_back(word.data());
  argv.push_back(nullptr);
  char* output = nullptr;
  int timed_out = 0;
  // Read once, so that the limit applied and the limit logged agree even if another thread changes
  // it meanwhile.
  const int limit = timeout_ms.load();
  int status = HXCReadCommandArgv(argv.data(), limit, &output, &timed_out);
  // An output buffer or a timeout is the evidence that the script ran; with neither, the status is
  // not decoded and the result is -1.
  const bool started = output != nullptr || timed_out != 0;
  delete[] output;
  if (timed_out) {
    TZQ_LOG_APP(SEV_ERR, 0, "Command %s was still running after %d ms and was ended", resolved, limit);
    return -1;
  }
  if (!started) return -1;
  return HXCCommandExitStatus(status);
}

// Gives null for a missing value as well as for one that is not a string, so one test in the
// caller covers both. The text is not copied.
const char* text_value(NVList* record) {
  NVElem* v = record->inquire("Value");
  return v != nullptr && v->vtype() == VTYPE_STR ? v->getstr() : nullptr;
}

}  // namespace

// Returns the previous limit, so a caller can put it back afterwards.
int ServiceGroup::set_tzqdr_timeout_ms(int ms) { return timeout_ms.exchange(ms); }

// This and tzqdr_check_dr make the same run; the option word alone tells the script which question
// is meant.
s32 ServiceGroup::tzqdr_check_global(const char* group, const char* option) { return run_tzqdr(group, option); }

s32 ServiceGroup::tzqdr_check_dr(const char* group, const char* option) { return run_tzqdr(group, option); }

// Returns the option word to start the group with. With answers 1 to takeover, 1 to authority and
// 0 to switch, the result is the switch word if that option was given, otherwise the online word.
// If the script cannot be run, every question fails and the result is online.
const char* ServiceGroup::tzqdr_operations(NVList* args, Subtask* subtask) {
  const char* online = argname(ARG_ONLINE);
  const char* takeover = argname(ARG_TAKEOVER);
  const char* switch_word = argname(ARG_SWITCH);
  const char* force = argname(ARG_FORCE);
  // A local group is settled here without running the script.
  if (get_global_flag() == 0) {
    TZQ_LOG_DBG(DBG_MSG, "The group is local");
    return online;
  }
  const char* group = group_name();
  if (tzqdr_check_global(group, takeover) == 0) {
    TZQ_LOG_APP(SEV_INFO, 50001, "Remote Cluster is not Running. Start service group with %s", force);
    return takeover;
  }
  if (tzqdr_check_dr(group, argname(ARG_AUTHORITY)) == 0) {
    TZQ_LOG_APP(SEV_INFO, 50002, "No Cluster has authority for service group %s Service Group will be started with %s",
                group != nullptr ? group : "", force);
    return takeover;
  }
  // The task's options are consulted only when no list was passed; a list that is empty or lacks
  // the switch word still takes precedence over them.
  NVList* options = args;
  if (options == nullptr && subtask != nullptr && subtask->get_task() != nullptr) {
    options = subtask->get_task()->get_operation_options();
  }
  // The option is tested first, so the script is not asked about a switch that nobody requested.
  if (has_option(options, switch_word) && tzqdr_check_global(group, switch_word) == 0) {
    TZQ_LOG_APP(SEV_INFO, 50003,
                "The Global service group is running %s service group will be taken offline on remote cluster and started on the local cluster",
                group != nullptr ? group : "");
    return switch_word;
  }
  TZQ_LOG_APP(SEV_INFO, 50004,
              "Global service group is not running in the remote Cluster. %s  option will be used to online Service Group",
              online);
  return online;
}

// Returns a JSON message, which the caller frees with delete[], when no global group can be named.
// Otherwise it returns null, whether or not an acknowledgement could be sent.
char* ServiceGroup::tzqd_find_gsgstate(VList* objects, const char* source_cluster, NVList* options) {
  auto no_group = [](bool exit_code) {
    HXCErrorMsg msg;
    msg.format_err_msg(kCat, 50063, "No Global Group found");
    return msg.to_response_JSON(exit_code);
  };
  if (objects == nullptr) return no_group(false);
  const char* takeover = argname(ARG_TAKEOVER);
  const char* ignore = argname(ARG_IGNORE_UNKNOWN);
  const bool with_takeover = has_option(options, takeover);
  const char* group = nullptr;
  const char* cluster = nullptr;
  const char* tzq_name = nullptr;
  // Collects the three names across all objects; if an attribute occurs twice, the later value
  // wins. The pointers are kept without copying, so the request must stay alive until the
  // acknowledgement is built.
  for (VElem* o = objects->head(); o != nullptr; o = o->next()) {
    if (o->vtype() != VTYPE_NVLIST) continue;
    NVElem* attrs = o->getnvlist()->inquire("Attributes");
    if (attrs == nullptr || attrs->vtype() != VTYPE_VLIST) continue;
    for (VElem* a = attrs->getvlist()->head(); a != nullptr; a = a->next()) {
      if (a->vtype() != VTYPE_NVLIST) continue;
      NVList* record = a->getnvlist();
      NVElem* n = record->inquire("AttributeName");
      const char* value = text_value(record);
      if (n == nullptr || n->vtype() != VTYPE_STR || value == nullptr) continue;
      if (strcmp(n->getstr(), "GroupName") == 0) {
        group = value;
      } else if (strcmp(n->getstr(), "ClusterName") == 0) {
        cluster = value;
      } else if (strcmp(n->getstr(), "TzqName") == 0) {
        tzq_name = value;
      }
    }
  }
  // Only a group this daemon knows as global is asked about: the names come from a peer.
  ServiceGroup* known = group != nullptr && cluster != nullptr && tzq_name != nullptr ? find(group, cluster) : nullptr;
  // The TzqName is required too, although the lookup does not use it, because the acknowledgement
  // carries it.
  if (known == nullptr || known->get_global_flag() != 1) return no_group(true);
  TZQ_LOG_DBG(DBG_MSG, "Service group %s is global", group);
  const s32 state = tzqdr_check_global(group, with_takeover ? takeover : nullptr);
  if (state != 0) {
    TZQ_LOG_APP(SEV_INFO, 50024, "Global Service Group %s can't be made online", group);
  } else {
    TZQ_LOG_DBG(DBG_MSG, "Global Service Group %s can be made online", group);
  }
  Cluster* source = source_cluster != nullptr ? Cluster::find_by_name(source_cluster) : nullptr;
  // By now the script has run and its answer is logged; an unknown source only means that nothing
  // is sent.
  if (source == nullptr || source->get_uuid() == nullptr) return nullptr;
  TZQOperation* ack = TZQOperation::create(argname(ARG_GLOBALSGSTATE_ACK), "Tessarine");
  // The acknowledgement repeats the takeover and ignore options of the request.
  if (with_takeover) ack->add_oper_option(takeover);
  if (has_option(options, ignore)) {
    TZQ_LOG_DBG(DBG_RES, "Returning the ignore unprobed service groups option.");
    ack->add_oper_option(ignore);
  }
  const char* local = HostConfig::instance()->get_local_cluster_name();
  if (local != nullptr) ack->set_source_cluster(local);
  const char* host = HostConfig::instance()->get_host_name();
  if (host != nullptr) ack->set_source_system(host);
  ack->set_source_version();
  ack->add_object("GlobalSgState");
  // The state is the raw result of the run: 0, another exit status such as 3, or -1 if the run
  // failed.
  ack->add_object_attribute("GlobalSgState", "GSTATE", state);
  ack->add_object_attribute("GlobalSgState", "TzqName", tzq_name);
  TZQ_LOG_APP(SEV_INFO, 50025, "Send global state ack for service group %s and state=%d", group, state);
  // The text is used after the operation is destroyed, so it has to be made first.
  char* text = ack->to_JSON();
  TZQOperation::destroy_and_delete(ack);
  if (text != nullptr) {
    TZQMsgStruct msg(text, false);
    Cluster::post(&msg, source->get_uuid());
  }
  return nullptr;
}
