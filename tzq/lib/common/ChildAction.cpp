// The child-action scripts of a service group: the check a fault-policy action makes before
// it acts, the start of the product's action script on this daemon, the request to the daemon
// of a parent's own cluster ("-execute-child-action") and its handler.
#include "lib/common/ChildAction.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/platform/HXCFile.h"
#include "lib/platform/HXCProcess.h"
#include "lib/primitives/CmdOperator.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/VList.h"

namespace child_action {

namespace {

// Turns a child's recovery into one run of the parent's action script. execute_child_action_script
// filters by child, event, configured action and dependency type, then either starts the script
// here or posts a request to the parent's cluster. There the request handler reads the groups and
// the event from the objects, checks the asking cluster when one is given, and ends in the same
// local start. make_command builds the words and, beside them, the text for the log. The form and
// the starter are process-wide variables that these paths read at the moment of use, so a
// replacement holds until it is put back.
constexpr const char* kScript = "tzqaction.pl";
constexpr const char* kDefaultHome = "/opt/QLNStzq";

// Null and empty count alike as unset, so an attribute given as "" adds no option word to the
// command.
bool is_set(const char* v) { return v != nullptr && *v != '\0'; }

int process_start(const Command& command) { return CmdOperator::start_background(command.argv); }

// Never null, because set_starter turns null into process_start; start() relies on this and calls
// it unchecked.
Starter starter = &process_start;

#ifdef _WIN32
Form form_in_force = Form::WINDOWS;
#else
Form form_in_force = Form::UNIX;
#endif

// The script below the product's home as the platform layer finds that home (on Windows the
// environment, then the product's registry values, then its default), or, on Windows, the
// default installation's when that home has none.
std::string script_path(Form form) {
  char home[256];
  // An empty TZQ_HOME counts as no home. Otherwise the path would begin at the root, as
  // "/bin/tzqaction.pl".
  const bool found = HXCGetenv("TZQ_HOME", home, sizeof home) == 0 && home[0] != '\0';
  // The Unix form does not look whether the file exists: a home without the script still gives a
  // path below that home, and only a missing home leads to the default one.
  if (form == Form::UNIX) return std::string(found ? home : kDefaultHome) + "/bin/" + kScript;
  if (found) {
    std::string path = std::string(home) + "\\bin\\" + kScript;
    // A size of zero or more means the file is there, so even an empty script in the home wins
    // over the default installation.
    if (HXCGetFileSize(path.c_str()) >= 0) return path;
  }
  return kWindowsDefaultScript;
}

}  // namespace

Command make_command(Form form, const ServiceGroup& parent, const ServiceGroup& child,
                     const char* dep_type) {
  Command c;
  if (form == Form::WINDOWS) {
    // The perl that runs the tier scripts; its script word is replaced by this one.
    CmdOperator::get_perl_tzq_cmd(c.argv, kScript);
    // Leaves the perl alone in the vector, so the script pushed next lands at index 1 and the
    // options follow it.
    c.argv.resize(1);
  }
  c.argv.push_back(script_path(form));
  std::vector<std::string>& a = c.argv;
  // A null type becomes an empty word. Left out, it would make "-dep" swallow the word after it as
  // its value.
  a.insert(a.end(), {"-recovery", "-parent", parent.name(), "-child", child.name(), "-dep",
                     dep_type != nullptr ? dep_type : ""});
  const char* user = parent.get_child_action_user();
  // Zero can mean "none" because index 0 is the program. In the Windows form with user and
  // password set, the perl and the script are words 0 and 1, "-dep" and its value 7 and 8, "-user"
  // 9, and the password is word 12: a size of 13 less one.
  size_t secret = 0;  // the word that holds the password, when one does
  if (form == Form::WINDOWS) {
    const char* password = parent.get_child_action_password();
    // User and password go in together or not at all, whereas the domain below depends on neither
    // of them.
    if (is_set(user) && is_set(password)) {
      a.insert(a.end(), {"-user", user, "-pwd", password});
      secret = a.size() - 1;
    }
    const char* domain = parent.get_child_action_user_domain();
    if (is_set(domain)) a.insert(a.end(), {"-domain", domain});
  } else if (is_set(user)) {
    // The Unix form hands over the user alone and does not read the password.
    a.insert(a.end(), {"-user", user});
  }
  // Must stay the last option: with no script set it has no value, and a word added after it would
  // be taken for one.
  a.emplace_back("-file");
  const char* file = parent.get_child_recovery_script();
  if (is_set(file)) a.emplace_back(file);
  for (size_t i = 0; i < a.size(); ++i) {
    // Skips by position rather than by text, so just that one word is dropped and "-pwd" itself
    // stays visible in the line.
    if (secret != 0 && i == secret) continue;
    c.shown += (i == 0 ? "" : " ") + a[i];
  }
  return c;
}

Form platform_form() { return form_in_force; }

// Hands back the form it replaces so that the caller can restore it.
Form set_platform_form(Form form) {
  Form before = form_in_force;
  form_in_force = form;
  return before;
}

Starter set_starter(Starter s) {
  Starter before = starter;
  starter = s != nullptr ? s : &process_start;
  return before;
}

int start(const Command& command) { return starter(command); }

}  // namespace child_action

namespace {

constexpr const char* kRecoveryAction = "ChildRecoveryAction";
constexpr const char* kRecoveryWord = "-recovery";
constexpr const char* kFaultWord = "-fault";

// Any event other than SG_FAULTED reads as "-recovery".
const char* event_word(SGEvent event) { return event == SG_FAULTED ? kFaultWord : kRecoveryWord; }

// The operation type without its leading "-".
const char* bare(const char* oper_type) {
  if (oper_type == nullptr) return "";
  // Drops one dash at most: "-execute-child-action" becomes "execute-child-action". The result
  // points into the argument, so it lives no longer than that text.
  return oper_type[0] == '-' ? oper_type + 1 : oper_type;
}

// The text outlives the record it is made from; whoever receives the answer has to release it.
char* answer(HXCErrorMsg& record, bool with_exit_code) {
  return record.to_response_JSON(with_exit_code);
}

char* no_group(const char* oper_type, const char* name) {
  HXCErrorMsg m;
  m.format_err_msg(HXC_MSG_CATEGORY, 50088,
                   "Error invoking '%s' operation. Service group '%s' does not exist",
                   bare(oper_type), name);
  return answer(m, false);
}

// The text of a "Value" that is a string, else null.
const char* string_value(NVList* record) {
  NVElem* v = record->inquire("Value");
  return v != nullptr && v->vtype() == VTYPE_STR ? v->getstr() : nullptr;
}

// What the dependency parent > child is to the scripts: soft (they may run), another type
// (the debug line says so) or unknown (an error: 50082).
enum class Kind { SOFT, OTHER, UNKNOWN };
Kind dependency_kind(const ServiceGroup* parent, const ServiceGroup* child) {
  // A null child is not looked up and ends as an unknown type, the same as a pair for which no
  // type is found.
  const char* type =
      child != nullptr ? Dependency::get_dependency_type(parent->name(), child->name()) : nullptr;
  if (type == nullptr || *type == '\0') {
    TZQ_LOG_APP(SEV_ERR, 50082, "Unknown dependency type. Please contact Korvane support");
    return Kind::UNKNOWN;
  }
  // The comparison is exact, so only the lower-case word "soft" lets a script run.
  if (strcmp(type, "soft") != 0) {
    TZQ_LOG_DBG(DBG_POLICY, "Action Scripts are not supported for '%s' dependencies.", type);
    return Kind::OTHER;
  }
  return Kind::SOFT;
}

// Whether `cluster` controls a Tessarine that holds both groups.
bool controls_both(const char* cluster, const ServiceGroup* parent, const ServiceGroup* child) {
  if (cluster == nullptr) return false;
  // Walks the parent's own list and tests the child against each entry. Controlling one Tessarine
  // with the parent and another with the child is not enough; both groups must be in the same one.
  NVList* list = parent->get_attribute_keylist("BusinessServiceList");
  for (NVElem* e = list != nullptr ? list->head() : nullptr; e != nullptr; e = e->next()) {
    if (!child->is_part_of(e->name())) continue;
    Tessarine* t = Tessarine::find(e->name());
    // An entry that is not found, or that has no controller, grants nothing and the walk goes on.
    // Letter case does not matter: "c" matches a controller named "C".
    const char* controller = t != nullptr ? t->get_controller_cluster() : nullptr;
    if (controller != nullptr && strcasecmp(controller, cluster) == 0) return true;
  }
  return false;
}

}  // namespace

bool ServiceGroup::is_child_action_script_configured(const char* action) const {
  if (action == nullptr) return false;
  NVList* keys = get_attribute_keylist("ChildAction");
  // A "ChildAction" that is not a key list gives no keys here and therefore reads as not
  // configured.
  return keys != nullptr && keys->inquire(action) != nullptr;
}

bool ServiceGroup::set_child_action_script(const char* action, bool remove) {
  if (action == nullptr) return false;
  if (remove) {
    // Removal reports success whether or not the name was in the list.
    remove_attribute_key("ChildAction", action);
    return true;
  }
  if (get_attribute("ChildAction") != nullptr && get_attribute_keylist("ChildAction") == nullptr) {
    // A value of another kind, as a snapshot may have given it, makes way for the key list.
    remove_attribute("ChildAction");
  }
  // The result is confirmed by reading the list back, so true means that the name is now found in
  // it.
  return add_attribute_key("ChildAction", const_cast<char*>(action), true) &&
         is_child_action_script_configured(action);
}

void ServiceGroup::set_child_action_scripts(NVList* record) {
  for (const char* key : {"ChildRecoveryScript", "ChildFaultScript"}) {
    // Clears the old value before taking the new one, so a record without the key, or no record at
    // all, leaves the script unset instead of keeping the last one.
    remove_attribute(key);
    if (record != nullptr) acquire_attribute(record, key, VTYPE_STR, nullptr, false);
  }
}

// Called on the parent; false means that nothing was started or sent. The configured action is
// tested before the dependency type, so a parent without the action does not log the unknown-type
// error 50082.
bool ServiceGroup::execute_child_action_script(ServiceGroup* child, SGEvent event) {
  if (child == nullptr) {
    TZQ_LOG_APP(SEV_ERR, 50093, "Child Service Group is not set. Please contact Korvane support");
    return false;
  }
  if (event != SG_RECOVERED) {
    TZQ_LOG_DBG(DBG_POLICY, "Action Scripts are supported only for '%s' event.", kRecoveryWord);
    return false;
  }
  if (!is_child_action_script_configured(kRecoveryAction)) {
    TZQ_LOG_DBG(DBG_POLICY, "%s is not configured for service group '%s'.", kRecoveryAction,
                name());
    return false;
  }
  if (dependency_kind(this, child) != Kind::SOFT) return false;
  if (is_local_group()) return execute_child_action_script_local(child, event);

  // An unnamed cluster becomes "", which the log lines and the look-up below can take as a string.
  const char* cluster = cluster_name() != nullptr ? cluster_name() : "";
  TZQ_LOG_APP(SEV_INFO, 50091,
              "Sending request to cluster '%s' to execute child action script for service group "
              "'%s'.",
              cluster, group_name());
  Cluster* target = Cluster::find_by_name(cluster);
  // A cluster that is not registered yields no uuid; the send is then skipped and the failure line
  // at the end reports it.
  const char* uuid = target != nullptr ? target->get_uuid() : nullptr;
  bool sent = false;
  if (uuid != nullptr) {
    TZQOperation* op = TZQOperation::create("-execute-child-action", "ServiceGroup");
    HostConfig* host = HostConfig::instance();
    if (const char* local = host->get_local_cluster_name()) op->set_source_cluster(local);
    if (const char* system = host->get_host_name()) op->set_source_system(system);
    op->set_source_version();
    op->add_object(name());
    op->add_object_attribute(name(), "ChildGroup", child->name());
    // The word is fixed because no other event than SG_RECOVERED gets past the check at the top.
    op->add_object_attribute(name(), "ChildEvent", kRecoveryWord);
    // The text has to be made before the operation is destroyed, as it is all that remains to be
    // sent.
    char* text = op->to_JSON();
    TZQOperation::destroy_and_delete(op);
    if (text != nullptr) {
      TZQMsgStruct msg(text, false);
      // Tells whether the message was accepted for sending. The remote daemon's answer is not
      // waited for here.
      sent = Cluster::post(&msg, uuid);
    }
  }
  // One line covers all three causes: no uuid for the cluster, no text from the operation, or a
  // refused post.
  if (!sent) {
    TZQ_LOG_APP(SEV_ERR, 50085,
                "Request to execute child action script for service group '%s' on cluster '%s' "
                "failed",
                group_name(), cluster);
  }
  return sent;
}

bool ServiceGroup::execute_child_action_script_local(ServiceGroup* child, SGEvent event) {
  if (event != SG_RECOVERED) {
    TZQ_LOG_DBG(DBG_POLICY, "Action Scripts are locally supported only for '%s' event.",
                kRecoveryWord);
    return true;
  }
  // The type is looked up again here because the request handler comes straight to this method,
  // without the checks of execute_child_action_script.
  const Kind kind = dependency_kind(this, child);
  // Another type is an ordinary case with nothing to run and returns true; an unknown type returns
  // false.
  if (kind != Kind::SOFT) return kind == Kind::OTHER;
  child_action::Command command =
      child_action::make_command(child_action::platform_form(), *this, *child, "soft");
  // The program, then its words, the password left out.
  const std::string& program = command.argv.front();
  // The shown text begins with the program and one blank. For "/opt/QLNStzq/bin/tzqaction.pl", 29
  // characters long, the words start at offset 30. The pointer refers into `command`, which must
  // not change while it is in use.
  const char* words = command.shown.size() > program.size() ? command.shown.c_str() + program.size() + 1 : "";
  TZQ_LOG_APP(SEV_INFO, 50100, "Executing '%s %s'", program.c_str(), words);
  const int started = child_action::start(command) == 1 ? 1 : 0;
  TZQ_LOG_DBG(DBG_POLICY, "Invoked '%s %s' with return code %d.", program.c_str(), words,
              started);
  return true;
}

// A null source cluster leaves out the controller check of the request handler.
char* ServiceGroup::execute_child_action_script_local(VList* objects, const char* oper_type) {
  return execute_child_action_request(objects, oper_type, nullptr);
}

// Nothing is started until all objects are read, so an unknown group or event ends the request
// without a run. When a name occurs more than once, the last one counts.
char* ServiceGroup::execute_child_action_request(VList* objects, const char* oper_type,
                                                 const char* source_cluster) {
  if (objects == nullptr) {
    HXCErrorMsg m;
    m.format_err_msg(HXC_MSG_CATEGORY, 50086,
                     "Invalid request. Object not found for Operation type '%s'.",
                     oper_type != nullptr ? oper_type : "");
    return answer(m, true);
  }
  ServiceGroup* parent = nullptr;
  ServiceGroup* child = nullptr;
  // A request without a "ChildEvent" is taken as a recovery.
  SGEvent event = SG_RECOVERED;
  for (VElem* o = objects->head(); o != nullptr; o = o->next()) {
    // Elements of an unexpected shape are passed over, not refused; the same holds for the
    // attributes below.
    if (o->vtype() != VTYPE_NVLIST || o->getnvlist() == nullptr) continue;
    NVList* object = o->getnvlist();
    NVElem* oname = object->inquire("ObjectName");
    if (oname == nullptr || oname->vtype() != VTYPE_STR || oname->getstr() == nullptr) continue;
    parent = find(oname->getstr());
    if (parent == nullptr) return no_group(oper_type, oname->getstr());
    NVElem* attrs = object->inquire("Attributes");
    // An object without an attribute list still names the parent, but supplies no child.
    VList* list = attrs != nullptr && attrs->vtype() == VTYPE_VLIST ? attrs->getvlist() : nullptr;
    for (VElem* a = list != nullptr ? list->head() : nullptr; a != nullptr; a = a->next()) {
      if (a->vtype() != VTYPE_NVLIST || a->getnvlist() == nullptr) continue;
      NVList* record = a->getnvlist();
      NVElem* aname = record->inquire("AttributeName");
      if (aname == nullptr || aname->vtype() != VTYPE_STR || aname->getstr() == nullptr) continue;
      // A "Value" that is not a string counts as absent.
      const char* value = string_value(record);
      if (value == nullptr) continue;
      if (strcmp(aname->getstr(), "ChildEvent") == 0) {
        if (strcmp(value, kRecoveryWord) == 0) {
          event = SG_RECOVERED;
        } else if (strcmp(value, kFaultWord) == 0) {
          event = SG_FAULTED;
        } else {
          HXCErrorMsg m;
          m.format_err_msg(HXC_MSG_CATEGORY, 50087,
                           "Error invoking '%s' operation. Event '%s' is not supported ",
                           bare(oper_type), value);
          return answer(m, false);
        }
      } else if (strcmp(aname->getstr(), "ChildGroup") == 0) {
        // Event and child may come in either order, since both are only used after the loops.
        child = find(value);
        if (child == nullptr) return no_group(oper_type, value);
      }
    }
  }
  // With a group left unnamed there is no answer text at all, so callers must expect null.
  if (parent == nullptr || child == nullptr) return nullptr;
  HXCErrorMsg m;
  if (source_cluster != nullptr && !controls_both(source_cluster, parent, child)) {
    // Only the controller of a Tessarine that holds both groups may ask.
    TZQ_LOG_APP(SEV_WARN, 50089, "Error initiating '%s' action script for service group '%s'",
                event_word(event), parent->name());
    m.format_err_msg(HXC_MSG_CATEGORY, 50089,
                     "Error initiating '%s' action script for service group '%s'",
                     event_word(event), parent->name());
  } else if (parent->execute_child_action_script_local(child, event)) {
    m.format_success_msg(HXC_MSG_CATEGORY, 50090,
                         "Initiated '%s' action script for service group '%s' successfully",
                         event_word(event), parent->name());
  } else {
    m.format_err_msg(HXC_MSG_CATEGORY, 50089,
                     "Error initiating '%s' action script for service group '%s'",
                     event_word(event), parent->name());
  }
  return answer(m, false);
}
