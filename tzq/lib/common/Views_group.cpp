// The display views of service groups ("-state", "-dep", "-showsla", "-value"), the controller
// entries of a list of groups, and the pieces every view answer shares (Views.h).
#include <stdarg.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/config/AnswerStatus.h"
#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Tessarine.h"
#include "lib/common/Views.h"
#include "lib/common/VirtualMachine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/config/JSONEscape.h"
#include "lib/config/JSONGenerator.h"
#include "lib/primitives/CmdOperator.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/NameCompare.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace views {

namespace {

void add_record(VList* records, severity_t severity, int number, const char* format, va_list ap) {
  HXCErrorMsg msg;
  msg.format_msg(0, severity, HXC_MSG_CATEGORY, number, format, ap);
  NVList* record = msg.attribute_list();
  if (record != nullptr) records->append(record, 0);
}

}  // namespace

void add_error(VList* records, int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  add_record(records, sev_error, number, format, ap);
  va_end(ap);
}

void add_success(VList* records, int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  add_record(records, sev_success, number, format, ap);
  va_end(ap);
}

char* error_answer(int number, const char* format, ...) {
  HXCErrorMsg msg;
  va_list ap;
  va_start(ap, format);
  msg.format_msg(0, sev_error, HXC_MSG_CATEGORY, number, format, ap);
  va_end(ap);
  return msg.to_response_JSON(true);
}

char* one_name_refusal() { return error_answer(30067, "Invalid request. Incorrect parameters"); }

bool has_names(const NVList* names) { return names != nullptr && names->count() > 0; }

const char* single_name(const NVList* names) {
  return names != nullptr && names->count() == 1 ? names->head()->name() : nullptr;
}

VList* static_texts(std::initializer_list<const char*> texts) {
  VList* out = new VList();
  for (const char* t : texts) out->append(const_cast<char*>(t), 1);
  return out;
}

char* finish_answer(HXCStrBuffer& text) {
  if (text.flag() != 0) {
    TZQ_LOG_APP(SEV_ERR, 40129, "JSON text of %s [%s] exceeds the size limit and is not written",
                "view", "answer");
    // Answered as what it is, a failure, not as a cut text or nothing.
    answer_status::mark_unbuilt();
    return error_answer(40129, "JSON text of %s [%s] exceeds the size limit and is not written",
                        "view", "answer");
  }
  return text.detach();
}

char* write_answer(const NVList& answer) {
  HXCStrBuffer text(1024, HXCStrBuffer::answer_max_bytes());
  JSONGenerator::convert(text, &answer, 0);
  return finish_answer(text);
}

char* list_answer(const char* member, VList* entries, VList* errors) {
  NVList answer;
  answer.append(member, entries, 0);
  answer.append("ErrorMessages", errors, 0);
  answer.append("ExitCode", static_cast<s32>(entries->count() == 0 ? 1 : 0));
  return write_answer(answer);
}

bool attribute_names(const NVList* object, std::vector<const char*>* out) {
  out->clear();
  const NVElem* e = object->inquire("AttributeNames");
  if (e == nullptr) return false;
  if (e->vtype() == VTYPE_NVLIST && e->getnvlist() != nullptr) {
    for (NVElem* n = e->getnvlist()->head(); n != nullptr; n = n->next()) out->push_back(n->name());
    return true;
  }
  if (e->vtype() == VTYPE_VLIST && e->getvlist() != nullptr) {
    for (VElem* v = e->getvlist()->head(); v != nullptr; v = v->next()) {
      if (v->vtype() == VTYPE_STR && v->getstr() != nullptr) out->push_back(v->getstr());
    }
    return true;
  }
  return false;
}

}  // namespace views

namespace {

using views::add_error;

const char* text_of(const NVList* record, const char* key) {
  const NVElem* e = record != nullptr ? record->inquire(key) : nullptr;
  return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

// What the state views show of a group, taken in one walk of its attributes (the first
// attribute of each name, as the look-ups find it).
struct GroupFacts {
  s32 state = SG_UNKNOWN;
  const char* cluster = nullptr;
  NVList* faulted_nodes = nullptr;
};

// That walk, one attribute at a time, so that the walks of several groups can go on side by
// side: each step waits for the memory of the next attribute, and the steps of different
// groups wait together rather than one after the other.
class FactsWalk {
 public:
  void start(const ServiceGroup* g) {
    const NVList* attrs = g->get_attributes();
    cs_ = attrs->get_sensitive();
    e_ = attrs->head();
    state_ = false;
    f_ = GroupFacts();
  }
  bool done() const { return e_ == nullptr; }
  void step() {
    const NVElem* e = e_;
    e_ = e->next();
    // Once "State" was seen only a text can still be the cluster and a list the faulted
    // nodes: the kind, beside the link, spares reading the names of the others.
    const s8 kind = e->vtype();
    if (state_ && !(kind == VTYPE_STR && f_.cluster == nullptr) &&
        !(kind == VTYPE_NVLIST && f_.faulted_nodes == nullptr)) {
      return;
    }
    const char* n = e->name();
    switch (n[0] | 0x20) {
      case 's':
        if (!state_ && is(n, "State")) {
          state_ = true;
          if (kind == VTYPE_S32) f_.state = e->gets32();
        }
        break;
      case 'c':
        if (f_.cluster == nullptr && kind == VTYPE_STR && is(n, "ClusterName")) f_.cluster = e->getstr();
        break;
      case 'f':
        if (f_.faulted_nodes == nullptr && kind == VTYPE_NVLIST && is(n, "FaultedNodeList")) {
          f_.faulted_nodes = e->getnvlist();
        }
        break;
      default:
        break;
    }
  }
  const GroupFacts& facts() const { return f_; }

 private:
  bool is(const char* a, const char* b) const { return (cs_ ? strcmp(a, b) : name_casecmp(a, b)) == 0; }

  const NVElem* e_ = nullptr;
  bool cs_ = false;
  bool state_ = false;
  GroupFacts f_;
};

// The facts of `n` groups (at most `kWalks`), their walks side by side.
constexpr int kWalks = 8;
void facts_of(ServiceGroup* const* groups, int n, GroupFacts* out) {
  FactsWalk walks[kWalks];
  for (int i = 0; i < n; ++i) walks[i].start(groups[i]);
  for (bool more = true; more;) {
    more = false;
    for (int i = 0; i < n; ++i) {
      if (walks[i].done()) continue;
      walks[i].step();
      more = true;
    }
  }
  for (int i = 0; i < n; ++i) out[i] = walks[i].facts();
}

// The type of a group's cluster and whether it is the local cluster, remembered for the next
// group of the same cluster.
class ClusterFacts {
 public:
  explicit ClusterFacts(const char* local) : local_(local) {}
  // Makes `cluster` (null: none, of type "" and not local) the one the answers are about.
  void see(const char* cluster) {
    if (cluster == nullptr) {
      last_ = nullptr;
      type_ = "";
      is_local_ = false;
      return;
    }
    if (last_ != nullptr && strcmp(last_, cluster) == 0) return;
    Cluster* c = Cluster::find_by_name(cluster);
    const char* t = c != nullptr ? c->get_cluster_type() : nullptr;
    last_ = cluster;
    type_ = t != nullptr ? t : "";
    is_local_ = local_ != nullptr && strcasecmp(cluster, local_) == 0;
  }
  const char* type() const { return type_; }
  bool is_local() const { return is_local_; }

 private:
  const char* local_;
  const char* last_ = nullptr;
  const char* type_ = "";
  bool is_local_ = false;
};

// A literal without measuring it.
template <size_t N>
void put(HXCStrBuffer& out, const char (&text)[N]) {
  out.append(text, text + N - 1);
}

// The state entry of a group ("Name", "State", "ClusterType" and the faulted nodes when it has
// some) written where it goes, as the JSON writer writes the list of these members: the texts
// through its escaper, the faulted nodes by the writer itself.
void write_state_entry(HXCStrBuffer& out, const ServiceGroup* g, const GroupFacts& f, const ClusterFacts& cluster) {
  put(out, "{\"Name\" : ");
  json_quote_append(out, g->name());
  put(out, ",\n\"State\" : ");
  JSONGenerator::write_int(out, f.state);
  put(out, ",\n\"ClusterType\" : ");
  json_quote_append(out, cluster.type());
  if (f.faulted_nodes != nullptr) {
    put(out, ",\n\"FaultedNodeList\" : ");
    JSONGenerator::convert(out, f.faulted_nodes, 0);
  }
  put(out, "}");
}

// Cuts the service-level script's output: the pieces between runs of "=" (leading ones
// skipped); the second is the recovery point, and what follows the run after it gives the
// lag lines, one per non-empty line.
void parse_sla_output(std::string_view out, std::string* recovery_point, std::vector<std::string>* lag_lines) {
  *recovery_point = "N/A";
  lag_lines->clear();
  size_t pos = out.find_first_not_of('=');
  if (pos == std::string_view::npos) return;
  size_t end = out.find('=', pos);  // end of the first piece
  if (end == std::string_view::npos) return;
  pos = out.find_first_not_of('=', end);
  if (pos == std::string_view::npos) return;
  end = out.find('=', pos);
  *recovery_point = std::string(out.substr(pos, end == std::string_view::npos ? out.size() - pos : end - pos));
  if (end == std::string_view::npos) return;
  pos = out.find_first_not_of('=', end);
  while (pos != std::string_view::npos && pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string_view line = out.substr(pos, nl == std::string_view::npos ? out.size() - pos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lag_lines->emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

const char* local_cluster_name() { return HostConfig::instance()->get_local_cluster_name(); }

std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& w : argv) line += (line.empty() ? "" : " ") + w;
  return line;
}

}  // namespace

void ServiceGroup::add_controller_details(VList* controllers, VList* entries) {
  if (controllers == nullptr || entries == nullptr) return;
  for (VElem* v = entries->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) continue;
    ServiceGroup* g = find(text_of(v->getnvlist(), "Name"));
    if (g != nullptr) add_controller_of(controllers, g, g->is_local_group());
  }
}

void ServiceGroup::add_controller_of(VList* controllers, ServiceGroup* g, bool local) {
  if (local || g->is_local_cluster_controller()) return;
  NVList* entry = nullptr;
  for (VElem* c = controllers->head(); c != nullptr && entry == nullptr; c = c->next()) {
    if (c->vtype() == VTYPE_NVLIST && g->is_cluster_controller(text_of(c->getnvlist(), "Name"))) {
      entry = c->getnvlist();
    }
  }
  if (entry == nullptr) {
    Tessarine* first = Tessarine::find(g->get_first_tessarine());
    const char* controller = first != nullptr ? first->get_controller_cluster() : nullptr;
    if (controller == nullptr || *controller == '\0') return;
    entry = Tessarine::new_controller_entry(controller, nullptr);
    controllers->append(entry, 0);
  }
  entry->inquire("ObjectNames")->getvlist()->append(const_cast<char*>(g->name()), 1);
}

// The entries are written as they are made, without a list of them; the few error records and
// controller entries are lists, written after them. The text is the JSON writer's text of
// {"ServiceGroups", "ErrorMessages", "ControllerAttributes", "ControllerClusters", "ExitCode"}.
char* ServiceGroup::get_state_JSON(NVList* names) {
  VList* all = views::has_names(names) ? nullptr : get_service_groups();
  const s32 expected = views::has_names(names) ? names->count() : all != nullptr ? all->count() : 0;
  // Room for the usual entry, so that the text seldom grows.
  HXCStrBuffer text(std::min<unsigned long>(512 + 96 * static_cast<unsigned long>(expected), HXCStrBuffer::kMaxBytes),
                    HXCStrBuffer::answer_max_bytes());
  VList errors;
  VList controllers;
  ClusterFacts cluster(local_cluster_name());
  s32 written = 0;
  put(text, "{\"ServiceGroups\" : [");
  // The groups are taken in batches whose facts are read together, then written in order.
  ServiceGroup* batch[kWalks];
  int batched = 0;
  auto flush = [&] {
    GroupFacts facts[kWalks];
    facts_of(batch, batched, facts);
    for (int i = 0; i < batched; ++i) {
      const GroupFacts& f = facts[i];
      cluster.see(f.cluster);
      if (written++ != 0) put(text, ", ");
      write_state_entry(text, batch[i], f, cluster);
      add_controller_of(&controllers, batch[i], cluster.is_local());
    }
    batched = 0;
  };
  auto add = [&](ServiceGroup* g) {
    batch[batched++] = g;
    if (batched == kWalks) flush();
  };
  if (!views::has_names(names)) {
    for (VElem* v = all != nullptr ? all->head() : nullptr; v != nullptr; v = v->next()) {
      add(static_cast<ServiceGroup*>(v->getobject()));
    }
    flush();
    if (written == 0) add_error(&errors, 50064, "No Service Groups are configured");
  } else {
    for (NVElem* n = names->head(); n != nullptr; n = n->next()) {
      ServiceGroup* g = find(n->name());
      if (g == nullptr) {
        add_error(&errors, 50061, "Service Group %s does not exist", n->name());
      } else {
        add(g);
      }
    }
    flush();
  }
  put(text, "],\n\"ErrorMessages\" : ");
  JSONGenerator::convert(text, &errors, 0);
  put(text, ",\n\"ControllerAttributes\" : [\"State\", \"FaultedNodeList\"],\n\"ControllerClusters\" : ");
  JSONGenerator::convert(text, &controllers, 0);
  put(text, ",\n\"ExitCode\" : ");
  JSONGenerator::write_int(text, written == 0 ? 1 : 0);
  put(text, "}");
  return views::finish_answer(text);
}

char* ServiceGroup::get_dependency_JSON(NVList* names) {
  if (!views::has_names(names)) return views::error_answer(50060, "Cluster:Service_Group name is not specified");
  VList* groups = new VList();
  VList* errors = new VList();
  std::vector<ServiceGroup*> known;
  for (NVElem* n = names->head(); n != nullptr; n = n->next()) {
    ServiceGroup* g = find(n->name());
    if (g == nullptr) {
      add_error(errors, 50061, "Service Group %s does not exist", n->name());
    } else {
      known.push_back(g);
    }
  }
  for (ServiceGroup* g : known) {
    // Where the group is the child first, then where it is the parent.
    VList* deps = g->get_dependencies(BOTH);
    if (deps == nullptr || deps->count() == 0) {
      add_error(errors, 50062, "No dependencies configured for Service Group %s", g->name());
      delete deps;
      continue;
    }
    VList* list = new VList();
    for (VElem* v = deps->head(); v != nullptr; v = v->next()) {
      Dependency* d = static_cast<Dependency*>(v->getobject());
      NVList* dep = new NVList();
      dep->append("ParentSG", const_cast<char*>(d->parent()->name()), 1);
      dep->append("ChildSG", const_cast<char*>(d->child()->name()), 1);
      const char* policy = Dependency::get_dependency_type(d->parent()->name(), d->child()->name());
      if (policy != nullptr) dep->append("FaultPolicy", const_cast<char*>(policy), 1);
      list->append(dep, 0);
    }
    delete deps;
    NVList* entry = new NVList();
    entry->append("Name", const_cast<char*>(g->name()), 1);
    entry->append("Dependencies", list, 0);
    groups->append(entry, 0);
  }
  return views::list_answer("ServiceGroups", groups, errors);
}

NVList* ServiceGroup::sla_entry(const char* fq_name, s32 online_time, const char* output) {
  std::string recovery_point;
  std::vector<std::string> lag_lines;
  parse_sla_output(output != nullptr ? output : "", &recovery_point, &lag_lines);
  NVList* info = new NVList();
  info->append("GroupName", text_dup(fq_name != nullptr ? fq_name : ""), 0);
  info->append("StartupTime", text_dup(online_time > 0 ? (std::to_string(online_time) + " sec").c_str() : "N/A"), 0);
  info->append("AppRecoveryPoint", text_dup(recovery_point.c_str()), 0);
  VList* lags = new VList();
  for (const std::string& line : lag_lines) lags->append(text_dup(line.c_str()), 0);
  info->append("ReplicationLagInfo", lags, 0);
  VList* infos = new VList();
  infos->append(info, 0);
  NVList* entry = new NVList();
  entry->append("SLAINFO", infos, 0);
  return entry;
}

char* ServiceGroup::get_showsla_JSON(NVList* names) {
  const char* name = views::single_name(names);
  if (name == nullptr) return views::one_name_refusal();
  VList* groups = new VList();
  VList* errors = new VList();
  ServiceGroup* g = find(name);
  if (g == nullptr) {
    add_error(errors, 40243, "Service Group %s does not exist", name);
  } else {
    // The group name is one argument of the vector, never part of a shell line.
    std::vector<std::string> argv;
    CmdOperator::get_perl_tzq_cmd(argv, "tzq_show_sla.pl");
    argv.emplace_back(g->group_name() != nullptr ? g->group_name() : "");
    std::string output;
    CmdOperator::read_cmd_output(argv, &output);
    TZQ_LOG_DBG(DBG_MSG, "SLA commond %s output is %s", command_line(argv).c_str(), output.c_str());
    groups->append(sla_entry(g->name(), g->get_sg_online_time(), output.c_str()), 0);
  }
  const s32 exit_code = groups->count() == 0 || errors->count() > 0 ? 1 : 0;
  NVList answer;
  answer.append("ServiceGroups", groups, 0);
  answer.append("ErrorMessages", errors, 0);
  answer.append("ExitCode", exit_code);
  return views::write_answer(answer);
}

char* ServiceGroup::get_value_JSON(VList* objects, NVList* options) {
  if (objects == nullptr || objects->count() == 0) return nullptr;
  const bool vmstate = options != nullptr && options->inquire("-vmstate") != nullptr;
  VList* groups = new VList();
  VList* errors = new VList();
  for (VElem* v = objects->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) continue;
    const NVList* object = v->getnvlist();
    const char* name = text_of(object, "ObjectName");
    if (name == nullptr) continue;
    ServiceGroup* g = find(name);
    if (g == nullptr) {
      add_error(errors, 50061, "Service Group %s does not exist", name);
      continue;
    }
    std::vector<const char*> wanted;
    if (!views::attribute_names(object, &wanted)) continue;
    NVList* entry = new NVList();
    entry->append("Name", const_cast<char*>(g->name()), 1);
    for (const char* attr : wanted) {
      // The secret is never shown: the group answers as if it had no such attribute.
      if (strcasecmp(attr, g->hidden_attribute()) == 0) continue;
      const NVElem* a = g->get_attribute(attr);
      if (a != nullptr) {
        entry->append(a->name(), a->value());
      } else if (vmstate && strcasecmp(attr, "VMState") == 0) {
        BusinessObject* vm = g->get_vm();
        if (vm != nullptr) entry->append("VMState", static_cast<VirtualMachine*>(vm)->get_state());
      }
    }
    groups->append(entry, 0);
  }
  return views::list_answer("ServiceGroups", groups, errors);
}
