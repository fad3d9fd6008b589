// Writes the seed corpus of the state-report and task-operation target with the operation
// record's own writer: tzqgroupops_seeds <corpus directory>.
#include <cstdio>
#include <string>

#include "lib/common/TZQOperation.h"
#include "lib/primitives/VList.h"

namespace {

// Takes ownership of op and destroys it even when the file cannot be opened, so a caller must not
// use the pointer afterwards. The JSON buffer belongs to the caller of to_JSON and is released
// with delete[] once copied. A null result gives an empty file, and a failed open skips the seed
// silently.
void save(const std::string& dir, const char* name, TZQOperation* op) {
  char* json = op->to_JSON();
  std::string text = json != nullptr ? json : "";
  delete[] json;
  TZQOperation::destroy_and_delete(op);
  FILE* f = fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// Builds a record as another cluster would send it: it carries a source cluster, system and
// version, and the command-line flag is not set here, unlike in the local records of main.
TZQOperation* peer(const char* type, const char* object_type, const char* source) {
  TZQOperation* op = TZQOperation::create(type, object_type);
  op->set_source_cluster(source);
  op->set_source_system("node1");
  op->set_source_version();
  return op;
}

}  // namespace

// The directory must already exist: it is not created here, and main still returns 0 when no seed
// could be written.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];

  // A local tool's report that names both groups of the target's model. The target demands that
  // c2:db stays unchanged by it, as that group belongs to another cluster.
  TZQOperation* report = TZQOperation::create("-update", "ServiceGroup");
  report->set_cli_operation(true);
  report->add_object("local:app");
  report->add_object_attribute("local:app", "State", 4);
  report->add_object_attribute("local:app", "NewFault", 0);
  // A list value, so that the seeds hold an attribute that is neither a number nor a string.
  VList nodes;
  nodes.append("n1", 1);
  nodes.append("n2", 1);
  report->add_object_attribute("local:app", "FaultedNodeList", &nodes);
  report->add_object_attribute("local:app", "Sgscope", "Global");
  report->add_object_attribute("local:app", "Lstate", 4);
  report->add_object_attribute("local:app", "RemoteClusterName", "c3");
  report->add_object_attribute("local:app", "RemoteClusterState", "DOWN");
  report->add_object_attribute("local:app", "RemoteClusterSgState", 1);
  report->add_object_attribute("local:app", "GlobalGroupAuthority", 1);
  report->add_object("c2:db");
  report->add_object_attribute("c2:db", "State", 1);
  save(dir, "update_local.json", report);

  // The cluster c2 reports on its own group. The target replays the objects as c3 first, which
  // must change nothing, and then as c2.
  TZQOperation* forwarded = peer("-update", "ServiceGroup", "c2");
  forwarded->add_object("c2:db");
  forwarded->add_object_attribute("c2:db", "State", 2);
  forwarded->add_object_attribute("c2:db", "NewFault", 1);
  save(dir, "update_peer.json", forwarded);

  TZQOperation* results = TZQOperation::create("-update-subtasks", "Task");
  results->set_cli_operation(true);
  // The target gives its running task this fixed id, so the result finds a task there.
  results->add_object("task-1");
  results->add_object_attribute("task-1", "SubtaskId", 1);
  results->add_object_attribute("task-1", "Command", "xugrp -online app");
  // The percent signs would show if the output were ever read as a format.
  results->add_object_attribute("task-1", "OutStr", "50% done %s");
  results->add_object_attribute("task-1", "ErrStr", "");
  results->add_object_attribute("task-1", "ExitCode", 2);
  results->add_object_attribute("task-1", "SourceCluster", "local");
  save(dir, "update_subtasks_local.json", results);

  TZQOperation* away = TZQOperation::create("-update-subtasks", "Task");
  away->set_cli_operation(true);
  // No task of the target has this id, and the source is c2, so this result takes another path
  // than the one for task-1.
  away->add_object("task-9");
  away->add_object_attribute("task-9", "SubtaskId", 3);
  away->add_object_attribute("task-9", "OutStr", "done");
  away->add_object_attribute("task-9", "ExitCode", 0);
  away->add_object_attribute("task-9", "SourceCluster", "c2");
  save(dir, "update_subtasks_forward.json", away);

  TZQOperation* reject = peer("-reject-subtasks", "Task", "c2");
  reject->add_object("task-1");
  reject->add_object_attribute("task-1", "SubtaskId", 2);
  reject->add_object_attribute("task-1", "MsgStr", "shared group");
  save(dir, "reject_subtasks.json", reject);

  TZQOperation* display = TZQOperation::create("-display", "Task");
  display->set_cli_operation(true);
  display->add_oper_option("-tzq");
  display->add_object_name("T1");
  display->add_object_name("T2");
  // T1 and T2 are in the target's model and this name is not, so one request mixes known and
  // unknown names.
  display->add_object_name("nope");
  save(dir, "display_tzq.json", display);

  TZQOperation* progress = TZQOperation::create("-progress", "Task");
  progress->set_cli_operation(true);
  progress->add_oper_option("-tag");
  progress->add_oper_option("-donot-redirect");
  // Matches the tag with which the target creates its task.
  progress->add_object_name("tag");
  save(dir, "progress_tag.json", progress);
  return 0;
}
