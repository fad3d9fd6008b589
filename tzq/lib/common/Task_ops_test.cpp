// The task operations over a model of three clusters ("local", "A", "B") and three Tessarines
// ("shop" controlled here, "web" by A, "far" by B), with the tasks held by the Tessarines (found
// through the Tessarines' own link, as in the daemon) and a recording peer transport.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/common/ModelTesting.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/common/TaskTesting.h"
#include "lib/common/Tessarine.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

using model_testing::BusinessModelScope;
using model_testing::RecordingTransport;

// The tests lean on who controls what. A controls "web", which includes local:g1, so results of
// local subtasks may go to A. B controls only "far", which has no local group, so the same result
// for B is refused. The UUIDs of A and B return in the expectations on recorded sends.
const char kModel[] = R"({"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"},
                                        {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "A"},
                                        {"ClusterUUID": "532a7b8e-0000-4000-8000-0328a8d05a8e", "Name": "B"}],
  "ServiceGroups": [{"GroupName": "g1", "ClusterName": "local"},
                    {"GroupName": "g2", "ClusterName": "A"},
                    {"GroupName": "g3", "ClusterName": "B"}],
  "Tessarines": [{"Name": "shop", "ServiceGroupList": ["local:g1", "A:g2"], "ControllerCluster": "local"},
                 {"Name": "web", "ServiceGroupList": ["local:g1", "A:g2"], "ControllerCluster": "A"},
                 {"Name": "far", "ServiceGroupList": ["B:g3"], "ControllerCluster": "B"}]})";

// The parser's bad flag is dropped, so callers judge a parse by a null result alone. The caller
// owns the list.
std::unique_ptr<NVList> parse(const char* text) {
  bool bad = false;
  return std::unique_ptr<NVList>(ObjectCache::extract_one_object(text, &bad));
}

std::unique_ptr<TZQOperation> operation(const std::string& json) {
  // The parsed list is freed when this function returns, so the operation must not depend on it
  // afterwards.
  std::unique_ptr<NVList> data = parse(json.c_str());
  if (data == nullptr) return nullptr;
  return std::unique_ptr<TZQOperation>(TZQOperation::create_from_JSON_data(data.get()));
}

// A null list, a missing key and a value of another type all give null, which lets the helpers
// below be chained without checks. The result is borrowed from the list. Tests that dereference it
// directly rely on the key being there.
VList* list_of(NVList* l, const char* key) {
  NVElem* e = l != nullptr ? l->inquire(key) : nullptr;
  return e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
}

// The value -99 stands for "missing or not an s32", so an expected 0 or 1 cannot pass by accident
// when the key is absent.
s32 int_of(NVList* l, const char* key) {
  NVElem* e = l != nullptr ? l->inquire(key) : nullptr;
  return e != nullptr && e->vtype() == VTYPE_S32 ? e->gets32() : -99;
}

// As with int_of, a missing or wrongly typed value turns into a text that shows up in a failed
// comparison.
std::string str_of(NVList* l, const char* key) {
  NVElem* e = l != nullptr ? l->inquire(key) : nullptr;
  return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : "(none)";
}

// Elements that are not strings are skipped, and a null list gives an empty vector, so an empty
// result does not tell absent from empty.
std::vector<std::string> texts(VList* l) {
  std::vector<std::string> out;
  for (VElem* v = l != nullptr ? l->head() : nullptr; v != nullptr; v = v->next())
    if (v->vtype() == VTYPE_STR) out.emplace_back(v->getstr());
  return out;
}

// "MessageId" of each error record.
std::vector<s32> message_ids(NVList* answer) {
  // A record without a number still adds -99, so the length of the result is always the number of
  // records.
  std::vector<s32> out;
  VList* records = list_of(answer, "ErrorMessages");
  for (VElem* v = records != nullptr ? records->head() : nullptr; v != nullptr; v = v->next())
    out.push_back(int_of(v->getnvlist(), "MessageId"));
  return out;
}

std::vector<std::string> task_ids(NVList* answer) {
  std::vector<std::string> out;
  VList* tasks = list_of(answer, "Tasks");
  for (VElem* v = tasks != nullptr ? tasks->head() : nullptr; v != nullptr; v = v->next())
    out.push_back(str_of(v->getnvlist(), "TaskId"));
  return out;
}

// "Name: object names" of each controller entry.
std::vector<std::string> controllers(NVList* answer) {
  // An entry for A with the names gone1 and gone2 becomes "A: gone1 gone2"; an entry without names
  // would be just "A:".
  std::vector<std::string> out;
  VList* entries = list_of(answer, "ControllerClusters");
  for (VElem* v = entries != nullptr ? entries->head() : nullptr; v != nullptr; v = v->next()) {
    std::string line = str_of(v->getnvlist(), "Name") + ":";
    for (const std::string& n : texts(list_of(v->getnvlist(), "ObjectNames"))) line += " " + n;
    out.push_back(line);
  }
  return out;
}

// Names come in list order, so comparing the result checks the order of the keys as well as their
// presence. Unlike the other helpers, this one needs a non-null list.
std::vector<std::string> keys(NVList* l) {
  std::vector<std::string> out;
  for (NVElem* e = l->head(); e != nullptr; e = e->next()) out.emplace_back(e->name());
  return out;
}

// Each test builds an operation as JSON text, passes it through Task::process_operation and parses
// the text that comes back, so parsing and serialising are exercised along with the operation
// itself. Tasks are made directly through task_of and active_subtask.
class TaskOps : public task_testing::TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    ServiceGroup::init();
    Tessarine::init();
    Dependency::init();
    // The model is loaded only after the tables for groups, Tessarines and dependencies are set
    // up, and the log is cleared last so that anything logged during loading stays out of the
    // tests' counts.
    BusinessModelScope::snapshot(kModel);
    log_.clear();
  }
  // The tables are torn down in the reverse of the order in SetUp, with the base fixture last.
  void TearDown() override {
    Dependency::destroy();
    Tessarine::destroy();
    ServiceGroup::destroy();
    TaskFixture::TearDown();
  }

  // A running task of the Tessarine, held by it.
  Task* task_of(const char* tessarine, const char* tag = nullptr) {
    Tessarine* tzq = Tessarine::find(tessarine);
    Task* t = Task::create("Tessarine", tessarine, "Start", tag, 0);
    t->set_state(TASK_IN_PROGRESS);
    EXPECT_TRUE(tzq->add_task(t->get_task_id(), t));
    // Clearing the in-progress task after each add leaves the Tessarine free for another one: the
    // progress test gives "shop" three tasks in turn. The returned pointer is for looking only,
    // since the Tessarine holds the task.
    tzq->clear_in_progress_task();
    return t;
  }
  // Adding alone leaves a subtask planned; activate() moves it to SUBTASK_INITIATED, the state the
  // tests later compare with. Subtasks are numbered from 1 in the order they are added to the
  // task, which is where the "SubtaskId" values in the updates come from.
  static Subtask* active_subtask(Task* t, const char* group) {
    Subtask* s = t->add_subtask("ServiceGroup", group, group, "online", "HXC");
    s->activate();
    return s;
  }

  // The answer of a command-line operation (`peer`: a peer's operation from that cluster).
  std::unique_ptr<NVList> run(const std::string& op_type, const std::string& names = "",
                              const std::string& options = "", const char* peer = nullptr) {
    // The names and options are JSON fragments that already carry their quotes. Names of "night"
    // with the option "-tag" give "ObjectNames": ["night"], "OperationOptions": ["-tag"] in the
    // text.
    std::string json = R"({"OperationType": ")" + op_type + R"(", "ObjectType": "Task")";
    // An empty argument leaves the whole key out, so the tests for missing names send no
    // ObjectNames at all rather than an empty list.
    if (!names.empty()) json += R"(, "ObjectNames": [)" + names + "]";
    if (!options.empty()) json += R"(, "OperationOptions": [)" + options + "]";
    if (peer != nullptr)
      json += std::string(R"(, "SourceCluster": ")") + peer + R"(", "CLIOperation": 0)";
    else
      json += R"(, "CLIOperation": 1)";
    json += "}";
    return answer_of(json);
  }
  std::unique_ptr<NVList> answer_of(const std::string& json) {
    std::unique_ptr<TZQOperation> op = operation(json);
    // EXPECT with an explicit return is used because gtest's ASSERT macros only work in functions
    // that return void.
    EXPECT_NE(op, nullptr) << json;
    if (op == nullptr) return nullptr;
    char* text = Task::process_operation(op.get(), true);
    EXPECT_NE(text, nullptr);
    std::unique_ptr<NVList> answer = parse(text);
    EXPECT_NE(answer, nullptr) << text;
    // The answer text is an array owned by the caller, so it needs delete[]. It is freed only
    // after the failure message above may have printed it.
    delete[] text;
    return answer;
  }
  // "-update-subtasks" of one entry for `task` with the attribute records `attributes`.
  std::unique_ptr<NVList> update(const std::string& task, const std::string& attributes,
                                 const char* peer = nullptr, const char* op_type = "-update-subtasks") {
    // The attribute records are made with attr() and joined by commas in the tests. The same entry
    // layout serves "-reject-subtasks" through op_type.
    std::string json = std::string(R"({"OperationType": ")") + op_type +
                       R"(", "ObjectType": "Task", "Objects": [{"ObjectName": ")" + task +
                       R"(", "Attributes": [)" + attributes + "]}]";
    // This SourceCluster belongs to the operation and says which peer sent it. The attribute of
    // the same name inside an entry is a different thing: it names the cluster whose task the
    // result is for.
    json += peer != nullptr ? std::string(R"(, "SourceCluster": ")") + peer + R"(", "CLIOperation": 0})"
                            : std::string(R"(, "CLIOperation": 1})");
    return answer_of(json);
  }
  // The value is raw JSON, so the caller chooses its type: 1 makes a number, while "1" with its
  // quotes makes a string, which one test uses as an invalid subtask id.
  static std::string attr(const char* name, const std::string& json_value) {
    return std::string(R"({"AttributeName": ")") + name + R"(", "Value": )" + json_value + "}";
  }

  // gtest builds a new fixture object for every test, so each one starts with an empty record of
  // sends.
  RecordingTransport transport_;
};

TEST_F(TaskOps, ProgressNumbersRunOnAcrossTheTasksOfOneAnswer) {
  Task* one = task_of("shop");
  // The first argument is a printf-style format, so variable text goes in through "%s".
  for (const char* m : {"first", "second", "third"}) one->add_progress_message("%s", m);
  std::unique_ptr<NVList> a = run("-progress", "\"" + std::string(one->get_task_id()) + "\"");
  VList* tasks = list_of(a.get(), "Tasks");
  // This must be an ASSERT, because the loop below dereferences the first entry.
  ASSERT_EQ(tasks->count(), 1);
  std::vector<s32> numbers;
  for (VElem* v = list_of(tasks->head()->getnvlist(), "ProgressMessages")->head(); v != nullptr; v = v->next()) {
    numbers.push_back(int_of(v->getnvlist(), "MessageNo"));
    EXPECT_EQ(keys(v->getnvlist()), (std::vector<std::string>{"MessageNo", "ProgressMessage"}));
  }
  EXPECT_EQ(numbers, (std::vector<s32>{1, 2, 3}));
  EXPECT_EQ(int_of(a.get(), "ExitCode"), 0);
  EXPECT_EQ(keys(a.get()), (std::vector<std::string>{"Tasks", "ErrorMessages", "ControllerClusters",
                                                     "ControllerOperationOptions", "ExitCode"}));

  // The first task has no tag, so the query for "night" finds only these two. With two messages
  // each, the numbers run 1, 2 for one task and 3, 4 for the other instead of starting again at 1.
  Task* t1 = task_of("shop", "night");
  Task* t2 = task_of("shop", "night");
  for (Task* t : {t1, t2}) {
    t->add_progress_message("a");
    t->add_progress_message("b");
  }
  a = run("-progress", "\"night\"", "\"-tag\"");
  numbers.clear();
  for (VElem* t = list_of(a.get(), "Tasks")->head(); t != nullptr; t = t->next())
    for (VElem* v = list_of(t->getnvlist(), "ProgressMessages")->head(); v != nullptr; v = v->next())
      numbers.push_back(int_of(v->getnvlist(), "MessageNo"));
  EXPECT_EQ(numbers, (std::vector<s32>{1, 2, 3, 4}));
  // Other controllers may hold tasks of the tag too.
  EXPECT_EQ(controllers(a.get()), (std::vector<std::string>{"A: night", "B: night"}));
  // The tool gets its own "-tag" back, so the names keep their meaning at the next daemon, and
  // "-donot-redirect" is added so that daemon answers for itself alone.
  EXPECT_EQ(texts(list_of(a.get(), "ControllerOperationOptions")),
            (std::vector<std::string>{"-tag", "-donot-redirect"}));
}

TEST_F(TaskOps, AnUnknownTaskIsAnErrorOnlyWhenTheToolAsksThisDaemonAlone) {
  // With "-donot-redirect" no other daemon will be asked, so the missing task is final: error
  // 40502 and no controllers to go to.
  std::unique_ptr<NVList> a = run("-details", "\"nosuch\"", "\"-donot-redirect\"");
  EXPECT_EQ(list_of(a.get(), "Tasks")->count(), 0);
  EXPECT_EQ(message_ids(a.get()), std::vector<s32>{40502});
  EXPECT_EQ(str_of(list_of(a.get(), "ErrorMessages")->head()->getnvlist(), "Message"), "Task nosuch does not exist");
  EXPECT_EQ(int_of(a.get(), "ExitCode"), 1);
  EXPECT_TRUE(controllers(a.get()).empty());

  // Without the option the task may live elsewhere, so there is no error record, only A and B to
  // ask next. The exit code is still 1 because nothing was found here.
  a = run("-details", "\"nosuch\"");
  EXPECT_TRUE(message_ids(a.get()).empty());
  EXPECT_EQ(controllers(a.get()), (std::vector<std::string>{"A: nosuch", "B: nosuch"}));
  EXPECT_EQ(int_of(a.get(), "ExitCode"), 1);
  EXPECT_EQ(texts(list_of(a.get(), "ControllerOperationOptions")), std::vector<std::string>{"-donot-redirect"});
}

TEST_F(TaskOps, MissingNamesAreTheirOwnErrors) {
  // A missing name is reported as 40507 when "-tag" is given and as 40500 otherwise, so the number
  // depends on the option as well as the operation.
  struct Case {
    const char* op;
    const char* options;
    s32 id;
  } cases[] = {{"-details", "", 40500},  {"-progress", "", 40500}, {"-progress", "\"-tag\"", 40507},
               {"-subtasks", "", 40500}, {"-subtasks", "\"-tag\"", 40507}};
  for (const Case& c : cases) {
    std::unique_ptr<NVList> a = run(c.op, "", c.options);
    EXPECT_EQ(message_ids(a.get()), std::vector<s32>{c.id}) << c.op << " " << c.options;
    EXPECT_EQ(int_of(a.get(), "ExitCode"), 1) << c.op;
  }
}

TEST_F(TaskOps, DetailsAndSubtasksShowTheActiveSubtasksOnly) {
  Task* t = task_of("shop");
  active_subtask(t, "local:g1");
  t->add_subtask("ServiceGroup", "A:g2", "A:g2", "online", "HXC");  // planned: shown nowhere
  std::string id = "\"" + std::string(t->get_task_id()) + "\"";
  std::unique_ptr<NVList> a = run("-details", id);
  NVList* entry = list_of(a.get(), "Tasks")->head()->getnvlist();
  // The whole key list is compared, so adding, dropping or moving a field in the "-details" entry
  // fails here.
  EXPECT_EQ(keys(entry), (std::vector<std::string>{"TaskId", "ObjectName", "ObjectType", "Type", "StartTime",
                                                   "State", "SubtasksCompleted", "SubtasksTotal", "Subtasks"}));
  VList* subtasks = list_of(entry, "Subtasks");
  ASSERT_EQ(subtasks->count(), 1);
  EXPECT_EQ(str_of(subtasks->head()->getnvlist(), "ObjectId"), "local:g1");

  a = run("-subtasks", id);
  entry = list_of(a.get(), "Tasks")->head()->getnvlist();
  EXPECT_EQ(keys(entry), (std::vector<std::string>{"TaskId", "Subtasks"}));
  NVList* shown = list_of(entry, "Subtasks")->head()->getnvlist();
  // ObjectId appears in the subtasks of "-details", as checked above, but not in those of
  // "-subtasks", where the object is known by its name.
  EXPECT_EQ(shown->inquire("ObjectId"), nullptr);
  EXPECT_EQ(str_of(shown, "ObjectName"), "local:g1");
  EXPECT_EQ(int_of(a.get(), "ExitCode"), 0);
}

TEST_F(TaskOps, DisplayWithoutNamesListsTheTasksControlledHereAndSendsTheToolOn) {
  Task* t = task_of("shop");
  // An options list that is set but empty must not put an OperationOptions key into the entry; the
  // check below relies on this line.
  t->set_operation_options(new NVList());
  std::unique_ptr<NVList> a = run("-display");
  EXPECT_EQ(task_ids(a.get()), std::vector<std::string>{t->get_task_id()});
  NVList* entry = list_of(a.get(), "Tasks")->head()->getnvlist();
  EXPECT_EQ(entry->inquire("OperationOptions"), nullptr);
  EXPECT_EQ(str_of(entry, "ObjectName"), "shop");
  // Tessarines controlled elsewhere are grouped under their controller. The names passed on are
  // Tessarine names, not task ids, which is why "-tzq" goes with them although the tool did not
  // give it.
  EXPECT_EQ(controllers(a.get()), (std::vector<std::string>{"A: web", "B: far"}));
  EXPECT_EQ(texts(list_of(a.get(), "ControllerOperationOptions")),
            (std::vector<std::string>{"-tzq", "-donot-redirect"}));
  // Here ControllerOperationOptions comes before ControllerClusters, the reverse of the order in a
  // "-progress" answer.
  EXPECT_EQ(keys(a.get()), (std::vector<std::string>{"Tasks", "ErrorMessages", "ControllerOperationOptions",
                                                     "ControllerClusters", "ExitCode"}));
  EXPECT_EQ(int_of(a.get(), "ExitCode"), 0);

  // "-tzq" without names skips every Tessarine.
  a = run("-display", "", "\"-tzq\"");
  EXPECT_TRUE(task_ids(a.get()).empty());
  EXPECT_TRUE(message_ids(a.get()).empty());
  EXPECT_TRUE(controllers(a.get()).empty());
  // The exit code is 1 although no error is recorded: an answer without tasks counts as a failure.
  EXPECT_EQ(int_of(a.get(), "ExitCode"), 1);

  // Three outcomes in one call: "SHOP" matches "shop" regardless of case, "nope" is an error, and
  // "web" is left to A. B is not listed because "far" was not asked for.
  a = run("-display", "\"SHOP\", \"nope\", \"web\"", "\"-tzq\"");
  EXPECT_EQ(task_ids(a.get()), std::vector<std::string>{t->get_task_id()});
  EXPECT_EQ(message_ids(a.get()), std::vector<s32>{40242});
  EXPECT_EQ(str_of(list_of(a.get(), "ErrorMessages")->head()->getnvlist(), "Message"), "Tessarine nope does not exist");
  EXPECT_EQ(controllers(a.get()), std::vector<std::string>{"A: web"});
}

TEST_F(TaskOps, DisplayByIdsAndTags) {
  Task* t = task_of("shop", "night");
  std::string id = t->get_task_id();
  // The id found here is dropped from the names sent on; the two unknown ones go to both other
  // controllers, since either might hold them.
  std::unique_ptr<NVList> a = run("-display", "\"" + id + "\", \"gone1\", \"gone2\"");
  EXPECT_EQ(task_ids(a.get()), std::vector<std::string>{id});
  EXPECT_EQ(controllers(a.get()), (std::vector<std::string>{"A: gone1 gone2", "B: gone1 gone2"}));
  a = run("-display", "\"" + id + "\", \"gone1\"", "\"-donot-redirect\"");
  EXPECT_EQ(message_ids(a.get()), std::vector<s32>{40502});
  EXPECT_TRUE(controllers(a.get()).empty());
  a = run("-display", "\"night\"", "\"-tag\"");
  EXPECT_EQ(task_ids(a.get()), std::vector<std::string>{id});
  EXPECT_EQ(texts(list_of(a.get(), "ControllerOperationOptions")),
            (std::vector<std::string>{"-tag", "-donot-redirect"}));
}

TEST_F(TaskOps, DisplayWithoutTessarinesSaysSo) {
  Tessarine* remote = Tessarine::find("far");
  Tessarine* shop = Tessarine::find("shop");
  Tessarine* web = Tessarine::find("web");
  // Once every Tessarine is gone, a display without names reports 40241. This differs from "-tzq"
  // without names, which is silent while Tessarines exist.
  Tessarine::remove(remote);
  Tessarine::remove(shop);
  Tessarine::remove(web);
  std::unique_ptr<NVList> a = run("-display");
  EXPECT_EQ(message_ids(a.get()), std::vector<s32>{40241});
  EXPECT_EQ(int_of(a.get(), "ExitCode"), 1);
}

TEST_F(TaskOps, AnUpdateAddsCommandAndOutputAndAFailingExitFailsTheTask) {
  Task* t = task_of("shop");
  t->set_subtasks_total(2);
  Subtask* s = active_subtask(t, "local:g1");
  // No ExitCode is sent, so the command and output are stored while the subtask stays initiated.
  // Both texts go into one progress message, joined by "<br>".
  std::unique_ptr<NVList> a = update(t->get_task_id(), attr("SubtaskId", "1") + "," + attr("Command", "\"cmd\"") +
                                                         "," + attr("OutStr", "\"out\"") + "," +
                                                         attr("SourceCluster", "\"local\""));
  EXPECT_EQ(message_ids(a.get()), std::vector<s32>{50066});
  EXPECT_EQ(int_of(a.get(), "ExitCode"), 0);
  EXPECT_EQ(t->get_progress_msgs(), std::vector<std::string>{"cmd<br>out"});
  EXPECT_STREQ(s->get_command_str(), "cmd");
  EXPECT_STREQ(s->get_out_str(), "out");
  EXPECT_EQ(s->get_state(), SUBTASK_INITIATED);

  // A nonzero exit fails the subtask and at once the whole task, although the total is 2 and only
  // one subtask has reported. With no command in the update, the progress message is the error
  // text alone.
  update(t->get_task_id(), attr("SubtaskId", "1") + "," + attr("ExitCode", "2") + "," +
                               attr("ErrStr", "\"50% of nothing %s\"") + "," + attr("SourceCluster", "\"local\""));
  EXPECT_EQ(s->get_state(), SUBTASK_FAILED);
  EXPECT_EQ(s->get_exit_code(), 2);
  EXPECT_EQ(t->get_state(), TASK_FAILED);
  // The output is data, never a format.
  EXPECT_EQ(t->get_progress_msgs()[1], "50% of nothing %s");
  EXPECT_STREQ(s->get_err_str(), "50% of nothing %s");
}

TEST_F(TaskOps, AnUpdateThatNamesNoSubtaskOrNoSourceChangesNothing) {
  Task* t = task_of("shop");
  Subtask* s = active_subtask(t, "local:g1");
  // These attributes would fail the subtask and add a progress message if the update were taken,
  // so the unchanged state below proves the refusal.
  const std::string tail = "," + attr("ExitCode", "3") + "," + attr("Command", "\"cmd\"");
  // The four cases are an id of 0, no id, an id given as a string, and an id of 7 that the task
  // does not have.
  for (const std::string& attrs : {attr("SubtaskId", "0") + "," + attr("SourceCluster", "\"local\"") + tail,
                                   attr("SourceCluster", "\"local\"") + tail,
                                   attr("SubtaskId", "\"1\"") + "," + attr("SourceCluster", "\"local\"") + tail,
                                   attr("SubtaskId", "7") + "," + attr("SourceCluster", "\"local\"") + tail}) {
    // Refused, so that the tool that reported it does not hear that it was taken.
    std::unique_ptr<NVList> a = update(t->get_task_id(), attrs);
    EXPECT_EQ(message_ids(a.get()), std::vector<s32>{0}) << attrs;
    EXPECT_EQ(int_of(a.get(), "ExitCode"), 1) << attrs;
  }
  EXPECT_EQ(s->get_state(), SUBTASK_INITIATED);
  EXPECT_EQ(t->get_state(), TASK_IN_PROGRESS);
  EXPECT_TRUE(t->get_progress_msgs().empty());

  // Starts the count afresh, so that the single message expected below can only come from the
  // update without a source.
  log_.clear();
  update(t->get_task_id(), attr("SubtaskId", "1") + tail);
  EXPECT_EQ(s->get_state(), SUBTASK_INITIATED);
  EXPECT_EQ(log_.count(0), 1u);
  EXPECT_TRUE(transport_.sends().empty());
}

TEST_F(TaskOps, EveryEntryOfAnUpdateIsReadAfresh) {
  Task* t = task_of("shop");
  t->set_subtasks_total(3);
  Subtask* s1 = active_subtask(t, "local:g1");
  Subtask* s2 = active_subtask(t, "local:g1");
  std::string id = t->get_task_id();
  // Both entries name the same task. The second leaves out ExitCode and SourceCluster, so if
  // values carried over from the first, subtask 2 would take the output "two" and the exit code 5.
  std::string json = R"({"OperationType": "-update-subtasks", "ObjectType": "Task", "CLIOperation": 1, "Objects": [
      {"ObjectName": ")" + id + R"(", "Attributes": [)" + attr("SubtaskId", "1") + "," + attr("ExitCode", "5") + "," +
                     attr("SourceCluster", "\"local\"") + R"(]},
      {"ObjectName": ")" + id + R"(", "Attributes": [)" + attr("SubtaskId", "2") + "," + attr("OutStr", "\"two\"") +
                     R"(]}]})";
  answer_of(json);
  EXPECT_EQ(s1->get_state(), SUBTASK_FAILED);
  // The second entry takes neither the exit code nor the source of the first.
  EXPECT_EQ(s2->get_out_str(), nullptr);
  EXPECT_EQ(s2->get_exit_code(), 0);
}

TEST_F(TaskOps, ARejectionOfTheSecondSubtaskFailsTheTask) {
  Task* t = task_of("shop");
  t->set_subtasks_total(2);
  Subtask* s1 = active_subtask(t, "local:g1");
  Subtask* s2 = active_subtask(t, "A:g2");
  // Subtask 2 runs in A:g2 and the rejection comes from A, so A is speaking for its own group. One
  // rejection fails the task even while subtask 1 is still running.
  std::unique_ptr<NVList> a = update(t->get_task_id(), attr("SubtaskId", "2") + "," + attr("MsgStr", "\"shared\""),
                                     "A", "-reject-subtasks");
  EXPECT_EQ(message_ids(a.get()), std::vector<s32>{50071});
  EXPECT_EQ(str_of(list_of(a.get(), "ErrorMessages")->head()->getnvlist(), "Message"), "Subtask rejects successful");
  EXPECT_EQ(s2->get_state(), SUBTASK_REJECTED);
  EXPECT_STREQ(s2->get_msg_str(), "shared");
  EXPECT_EQ(s1->get_state(), SUBTASK_INITIATED);
  EXPECT_EQ(t->get_state(), TASK_FAILED);
  EXPECT_EQ(log_.texts(50097), std::vector<std::string>{"Rejecting subtask 2 of task " + std::string(t->get_task_id())});

  // An operation without an Objects key has nothing to reject and gets 50068 instead of the
  // success message.
  std::unique_ptr<TZQOperation> none = operation(R"({"OperationType": "-reject-subtasks", "ObjectType": "Task"})");
  char* text = Task::process_operation(none.get(), true);
  a = parse(text);
  delete[] text;
  EXPECT_EQ(message_ids(a.get()), std::vector<s32>{50068});
  EXPECT_EQ(int_of(a.get(), "ExitCode"), 1);
}

TEST_F(TaskOps, APeerSpeaksOnlyForTheSubtasksOfItsOwnCluster) {
  Task* t = task_of("shop");
  t->set_subtasks_total(2);
  Subtask* local = active_subtask(t, "local:g1");
  Subtask* remote = active_subtask(t, "A:g2");
  log_.clear();
  const std::string fail = "," + attr("ExitCode", "1") + "," + attr("SourceCluster", "\"local\"");
  // A reports on subtask 1, which belongs to local:g1, and B rejects subtask 2, which belongs to
  // A:g2. Each is refused with one log message under id 0, and the rejection message 50097 is
  // never logged.
  update(t->get_task_id(), attr("SubtaskId", "1") + fail, "A");
  update(t->get_task_id(), attr("SubtaskId", "2") + "," + attr("MsgStr", "\"no\""), "B", "-reject-subtasks");
  EXPECT_EQ(local->get_state(), SUBTASK_INITIATED);
  EXPECT_EQ(remote->get_state(), SUBTASK_INITIATED);
  EXPECT_EQ(log_.count(0), 2u);
  EXPECT_EQ(log_.count(50097), 0u);

  // A's result for its own group counts.
  update(t->get_task_id(), attr("SubtaskId", "2") + fail, "A");
  EXPECT_EQ(remote->get_state(), SUBTASK_FAILED);
  EXPECT_EQ(t->get_state(), TASK_FAILED);
}

TEST_F(TaskOps, ALocalToolsResultGoesOnlyToAControllerOfALocalGroupAndOnlyOnce) {
  // SourceCluster names A as the owner of the task. "t-of-A" is not held here, but A controls
  // "web", which includes local:g1, so the result is passed on.
  const std::string attrs = attr("SubtaskId", "3") + "," + attr("OutStr", "\"done\"") + "," +
                            attr("ExitCode", "0") + "," + attr("SourceCluster", "\"A\"");
  std::unique_ptr<NVList> a = update("t-of-A", attrs);
  EXPECT_EQ(message_ids(a.get()), std::vector<s32>{50066});
  ASSERT_EQ(transport_.sends().size(), 1u);
  EXPECT_EQ(transport_.sends()[0].uuid, "270c1b08-0000-4000-8000-4f3f146eb578");
  EXPECT_EQ(transport_.sends()[0].address, "(null)");
  std::unique_ptr<TZQOperation> sent = operation(transport_.sends()[0].text);
  ASSERT_NE(sent, nullptr);
  EXPECT_STREQ(sent->get_operation_type(), "-update-subtasks");
  EXPECT_STREQ(sent->get_object_type(), "Task");
  // The forwarded operation names this cluster as its sender and is no longer a command-line one,
  // so A receives it as a peer's. The entry still carries all four attributes, including the
  // original SourceCluster of "A".
  EXPECT_STREQ(sent->get_source_cluster(), "local");
  EXPECT_FALSE(sent->is_cli_operation());
  EXPECT_NE(sent->get_source_major_min_version(), -1);
  VList* attributes = sent->get_object_attributes("t-of-A");
  ASSERT_NE(attributes, nullptr);
  EXPECT_EQ(attributes->count(), 4);
  NVList* source = sent->get_object_attribute("t-of-A", "SourceCluster");
  EXPECT_EQ(str_of(source, "Value"), "A");

  // B controls no Tessarine of a local group, Z is not registered, and a peer's forwarded
  // result is never sent on.
  transport_.sends().clear();
  log_.clear();
  update("t", attr("SubtaskId", "1") + "," + attr("SourceCluster", "\"B\""));
  update("t", attr("SubtaskId", "1") + "," + attr("SourceCluster", "\"Z\""));
  // These are the attributes that were forwarded to A above; only their arrival from a peer stops
  // them from being sent again.
  update("t", attrs, "B");
  // B's task is told at once that the result will not reach it; the tool hears the refusal.
  ASSERT_EQ(transport_.sends().size(), 1u);
  EXPECT_EQ(transport_.sends()[0].uuid, "532a7b8e-0000-4000-8000-0328a8d05a8e");
  std::unique_ptr<TZQOperation> refusal = operation(transport_.sends()[0].text);
  ASSERT_NE(refusal, nullptr);
  EXPECT_STREQ(refusal->get_operation_type(), "-reject-subtasks");
  EXPECT_NE(refusal->get_object("t"), nullptr);
  EXPECT_EQ(log_.count(0), 3u);
  // Repeats the case of B to look at the answer the tool gets: error 40508 and exit code 1, not a
  // success message.
  std::unique_ptr<NVList> a2 = update("t", attr("SubtaskId", "1") + "," + attr("SourceCluster", "\"B\""));
  EXPECT_EQ(message_ids(a2.get()), std::vector<s32>{40508});
  EXPECT_EQ(int_of(a2.get(), "ExitCode"), 1);
}

TEST_F(TaskOps, AForwardLeavesTheReceivedEntryWhole) {
  std::unique_ptr<TZQOperation> op = operation(
      R"({"OperationType": "-update-subtasks", "ObjectType": "Task", "CLIOperation": 1, "Objects": [{"ObjectName": "t",
          "Attributes": [)" + attr("SubtaskId", "2") + "," + attr("SourceCluster", "\"A\"") + "]}]}");
  // The same entry list is forwarded twice. If building the message took attributes out of the
  // list or changed them, the second text would differ from the first or the count below would not
  // be 2.
  for (int i = 0; i < 2; ++i) delete[] Task::update_subtasks(op->get_objects(), "local", true);
  ASSERT_EQ(transport_.sends().size(), 2u);
  EXPECT_EQ(transport_.sends()[0].text, transport_.sends()[1].text);
  EXPECT_EQ(op->get_object_attributes("t")->count(), 2);
}

TEST_F(TaskOps, AFailedForwardIsLogged) {
  // The send function is shared by the whole Cluster class, so the previous one is kept and put
  // back right after the update; otherwise later sends would go on failing.
  Cluster::PeerSend before = Cluster::set_peer_send([](TZQMsgStruct*, const char*, const char*) { return false; });
  update("t9", attr("SubtaskId", "4") + "," + attr("SourceCluster", "\"A\""));
  Cluster::set_peer_send(before);
  EXPECT_EQ(log_.texts(40508), std::vector<std::string>{"Sending update for subtask 4 of task t9 to Cluster A failed"});
}

TEST_F(TaskOps, APeersOperationIsAcknowledgedAndAnUnknownOneRefused) {
  std::unique_ptr<TZQOperation> op = operation(R"({"OperationType": "-progress", "ObjectType": "Task"})");
  // With false as the second argument the answer is an "-ack" operation rather than a result list,
  // so the missing names are not reported as an error here. A null operation gives a null answer.
  char* text = Task::process_operation(op.get(), false);
  std::unique_ptr<TZQOperation> ack = operation(text);
  delete[] text;
  ASSERT_NE(ack, nullptr);
  EXPECT_STREQ(ack->get_operation_type(), "-ack");
  EXPECT_STREQ(ack->get_object_type(), "Task");
  EXPECT_EQ(Task::process_operation(nullptr, true), nullptr);

  // "-disp" is the beginning of "-display", which shows that operation names must match in full
  // and are not completed from a prefix.
  for (const char* type : {"-frobnicate", "-disp"}) {
    std::unique_ptr<NVList> a = run(type);
    EXPECT_EQ(message_ids(a.get()), std::vector<s32>{40228}) << type;
    EXPECT_EQ(str_of(list_of(a.get(), "ErrorMessages")->head()->getnvlist(), "Message"),
              std::string("Invalid request. Operation type ") + type + " not found");
    EXPECT_EQ(int_of(a.get(), "ExitCode"), 1);
  }
}

}  // namespace
