// The child-action scripts: which recoveries run the product's action script, its exact
// argument vector, the request to a remote parent's daemon and the handler of that request.
#include "lib/common/ChildAction.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/common/Dependency.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/PolicyTesting.h"
#include "lib/common/TZQOperation.h"
#include "lib/commoncmd/ScriptDoubles.h"
#include "lib/primitives/CmdOperator.h"
#include "lib/primitives/FFDC.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

using policy_testing::dep;
using policy_testing::model;
using policy_testing::PolicyScope;
using policy_testing::RecordingStarter;
using Words = std::vector<std::string>;

// Drives recoveries, faults and requests through a small model of groups and observes them from
// outside: the recorded starts, the recorded sends to peers, the log and the answers. PolicyScope
// is created first in each test and brings the recorders; a snapshot then sets up the groups, and
// only after that can states be set or events raised. Sent and Request take apart and build the
// operation that travels between clusters. WindowsForm and WindowsHome change process-wide
// settings and put them back when they go out of scope, so the tests do not influence each other.
const char kAction[] = R"("ChildAction": ["ChildRecoveryAction"])";

// The members of a parent with a recovery action, a user and a script.
std::string configured(const std::string& user = R"("ChildActionUser": "svc", )",
                       const std::string& script = R"("ChildRecoveryScript": "/x/y.sh")") {
  // With its defaults this gives a parent that has all the Unix form can use. Passing "" for the
  // user, or for the script, drops that member; the user's text brings its own trailing comma so
  // that the join stays valid JSON when it is absent.
  return std::string(kAction) + ", " + user + script;
}

// A:web > B:app under `policy`, the parent with `web`, online and (as if a firm fault had
// taken it offline) with "FaultPolicyFlag" 1, so that every policy offers the recovery to the
// child-action check; B:app recovers.
void recover_app(PolicyScope& s, const char* policy, const std::string& web) {
  // The snapshot has to come first, since web() and app() refer to groups that it sets up. The
  // recovery comes last, when the states and the flag it depends on are in place.
  s.business.snapshot(model("[" + dep("A:web", "B:app", policy) + "]", web));
  PolicyScope::web()->set_state(SG_ONLINE);
  PolicyScope::web()->set_fp_flag(1);
  PolicyScope::app()->set_state(SG_ONLINE);
  PolicyScope::app()->recovered();
}

std::string home_script() {
  // Follows TZQ_HOME as the Unix form does, so the expected path is right whether or not the
  // environment of the test run sets it.
  const char* home = getenv("TZQ_HOME");
  return std::string(home != nullptr ? home : "/opt/QLNStzq") + "/bin/tzqaction.pl";
}

TEST(ChildAction, SoftRecoveryOfALocalParentRunsTheScriptWithItsExactWords) {
  PolicyScope s;
  recover_app(s, "soft", configured());
  // Stops the test here if nothing ran, because the next line reads the first run.
  ASSERT_EQ(s.starter.runs().size(), 1u);
  EXPECT_EQ(s.starter.runs()[0].argv.front(), home_script());
  // words() holds what follows the program, which is why the script's path is checked separately
  // above.
  EXPECT_EQ(RecordingStarter::words(), (Words{"-recovery", "-parent", "A:web", "-child", "B:app",
                                              "-dep", "soft", "-user", "svc", "-file", "/x/y.sh"}));
  EXPECT_EQ(s.log.texts(50100),
            Words{"Executing '" + home_script() +
                  " -recovery -parent A:web -child B:app -dep soft -user svc -file /x/y.sh'"});
  EXPECT_TRUE(s.log.has_debug("Invoked '" + home_script() +
                              " -recovery -parent A:web -child B:app -dep soft -user svc -file "
                              "/x/y.sh' with return code 1."));
  // The no-action policy offered the recovery first, then took no action.
  EXPECT_EQ(s.log.count(50309), 1u);
}

// Each row gives the parent's members and the words expected from "-dep" on. An empty user must
// act like an absent one, and "-file" must remain even when no script follows it.
TEST(ChildAction, MissingUserOrScriptLeavesTheirWordsOut) {
  struct {
    std::string web;
    Words tail;
  } rows[] = {
      {configured(""), {"-dep", "soft", "-file", "/x/y.sh"}},
      {configured(R"("ChildActionUser": "", )"), {"-dep", "soft", "-file", "/x/y.sh"}},
      {std::string(kAction) + R"(, "ChildActionUser": "svc")", {"-dep", "soft", "-user", "svc", "-file"}},
      {kAction, {"-dep", "soft", "-file"}},
  };
  for (const auto& r : rows) {
    // A new scope for each row, so that the words read below come from this row's run.
    PolicyScope s;
    recover_app(s, "soft", r.web);
    Words words = RecordingStarter::words();
    // The first five words, from "-recovery" to "B:app", are the same in all rows. The last row
    // adds a tail of three, which makes eight in total. The assertion also guards the iterator
    // arithmetic below.
    ASSERT_EQ(words.size(), 5 + r.tail.size()) << r.web;
    EXPECT_EQ(Words(words.begin() + 5, words.end()), r.tail) << r.web;
  }
}

// Three separate reasons keep the script from running: the dependency type, the event, and a list
// that lacks the recovery action. In each case the debug line is checked too, so that a run
// missing for some other reason does not pass.
TEST(ChildAction, OnlySoftRecoveriesWithTheRecoveryActionRunAnything) {
  for (const char* policy : {"firm", "restart", "hxc"}) {
    PolicyScope s;
    recover_app(s, policy, configured());
    EXPECT_TRUE(s.starter.runs().empty()) << policy;
    EXPECT_EQ(s.log.count(50100), 0u) << policy;
    EXPECT_TRUE(s.log.has_debug(std::string("Action Scripts are not supported for '") + policy +
                                "' dependencies."))
        << policy;
  }
  {
    PolicyScope s;
    s.business.snapshot(model("[" + dep("A:web", "B:app", "soft") + "]", configured()));
    // The parent is fully configured and the dependency is soft, so the event is the one thing
    // left that can stop the script.
    PolicyScope::app()->faulted();
    EXPECT_TRUE(s.starter.runs().empty());
    EXPECT_TRUE(s.log.has_debug("Action Scripts are supported only for '-recovery' event."));
    // Called directly with a fault, the local start also runs nothing.
    EXPECT_TRUE(PolicyScope::web()->execute_child_action_script_local(PolicyScope::app(), SG_FAULTED));
    EXPECT_TRUE(s.starter.runs().empty());
  }
  {
    PolicyScope s;
    // The list exists but names another action; having a script set does not make up for the
    // missing name.
    recover_app(s, "soft", R"("ChildRecoveryScript": "/x/y.sh", "ChildAction": ["ChildFaultAction"])");
    EXPECT_TRUE(s.starter.runs().empty());
    EXPECT_TRUE(s.log.has_debug("ChildRecoveryAction is not configured for service group 'A:web'."));
  }
}

TEST(ChildAction, UnknownDependencyTypeAndMissingChildAreErrors) {
  PolicyScope s;
  // The dependency record has both groups but no type, which is what leads to the unknown kind.
  s.business.snapshot(model(R"([{"ParentSG": "A:web", "ChildSG": "B:app"}])", configured()));
  ServiceGroup* web = PolicyScope::web();
  EXPECT_FALSE(web->execute_child_action_script(PolicyScope::app(), SG_RECOVERED));
  EXPECT_EQ(s.log.texts(50082), Words{"Unknown dependency type. Please contact Korvane support"});
  EXPECT_FALSE(web->execute_child_action_script_local(PolicyScope::app(), SG_RECOVERED));
  // Two records by now, because the local start looks up the type for itself instead of relying on
  // its caller.
  EXPECT_EQ(s.log.count(50082), 2u);
  // The missing child is reported under its own number, before the dependency is looked at, so the
  // count of 50082 stays as it was.
  EXPECT_FALSE(web->execute_child_action_script(nullptr, SG_RECOVERED));
  EXPECT_EQ(s.log.texts(50093),
            Words{"Child Service Group is not set. Please contact Korvane support"});
  EXPECT_TRUE(s.starter.runs().empty());
}

// The one object of a sent operation, and its attributes by name.
struct Sent {
  explicit Sent(const std::string& text) {
    bool bad = false;
    // The parsed operation belongs to this struct and is released with it. If the text cannot be
    // parsed, the accessors below cope with a null `op`.
    op = ObjectCache::extract_one_object(text.c_str(), &bad);
  }
  ~Sent() { delete op; }
  // A missing key and a value that is not a string both read as "", which differs from every value
  // the tests expect.
  const char* str(const char* key) const {
    NVElem* e = op != nullptr ? op->inquire(key) : nullptr;
    return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : "";
  }
  NVList* object() const {
    NVElem* e = op != nullptr ? op->inquire("Objects") : nullptr;
    // Anything but exactly one object gives null, so a request that named several groups would
    // fail the test's assertion.
    if (e == nullptr || e->vtype() != VTYPE_VLIST || e->getvlist()->count() != 1) return nullptr;
    return e->getvlist()->head()->getnvlist();
  }
  std::vector<std::string> attributes() const {
    // Gives "name=value" strings in the order of the message, so one comparison covers names,
    // values and order. A record is expected to hold both strings.
    std::vector<std::string> out;
    NVElem* a = object() != nullptr ? object()->inquire("Attributes") : nullptr;
    for (VElem* v = a != nullptr ? a->getvlist()->head() : nullptr; v != nullptr; v = v->next()) {
      NVList* r = v->getnvlist();
      out.push_back(std::string(r->inquire("AttributeName")->getstr()) + "=" +
                    r->inquire("Value")->getstr());
    }
    return out;
  }
  NVList* op = nullptr;
};

TEST(ChildAction, RemoteParentIsAskedThroughItsClustersDaemon) {
  PolicyScope s;
  // The configuration goes to B:app this time, the parent in this pair. The sending side is
  // cluster A, so the parent is not local and the request path is taken.
  s.business.snapshot(model("[" + dep("B:app", "C:db", "soft") + "]", "", configured()));
  PolicyScope::db()->recovered();
  // The script must not run on this side as well; that is left to the daemon which receives the
  // request.
  EXPECT_TRUE(s.starter.runs().empty());
  EXPECT_EQ(s.log.texts(50091),
            Words{"Sending request to cluster 'B' to execute child action script for service "
                  "group 'app'."});
  ASSERT_EQ(s.peers.sends().size(), 1u);
  // The send is addressed by the cluster's uuid, not by the name that appears in the log line.
  EXPECT_EQ(s.peers.sends()[0].uuid, "0872ef21-0000-4000-8000-54ff228843c0");
  Sent sent(s.peers.sends()[0].text);
  EXPECT_STREQ(sent.str("OperationType"), "-execute-child-action");
  EXPECT_STREQ(sent.str("ObjectType"), "ServiceGroup");
  EXPECT_STREQ(sent.str("SourceCluster"), "A");
  ASSERT_NE(sent.object(), nullptr);
  // The object is the parent under its full name, while the log line above shows just the group
  // part, 'app'.
  EXPECT_STREQ(sent.object()->inquire("ObjectName")->getstr(), "B:app");
  EXPECT_EQ(sent.attributes(), (Words{"ChildGroup=C:db", "ChildEvent=-recovery"}));
  EXPECT_EQ(s.log.count(50085), 0u);
}

// A peer send that accepts nothing, to make the post fail.
bool refuse(TZQMsgStruct*, const char*, const char*) { return false; }

TEST(ChildAction, RequestThatCannotBeQueuedOrHasNoClusterIsLogged) {
  PolicyScope s;
  s.business.snapshot(model("[" + dep("B:app", "C:db", "soft") + "]", "", configured()));
  // Both halves of the test expect this same text: the log line does not tell a refused send from
  // an unknown cluster.
  const Words failed{"Request to execute child action script for service group 'app' on cluster "
                     "'B' failed"};
  Cluster::PeerSend before = Cluster::set_peer_send(&refuse);
  PolicyScope::db()->recovered();
  // The recorder goes back in before the second half, so that the empty list of sends at the end
  // really shows that nothing was posted.
  Cluster::set_peer_send(before);
  EXPECT_EQ(s.log.texts(50085), failed);

  // The parent's cluster left the registry: nothing is sent.
  s.log.clear();
  Cluster* b = Cluster::find_by_name("B");
  ASSERT_TRUE(Cluster::remove(b));
  PolicyScope::db()->recovered();
  // The "Sending request" line is still written, because it comes before the cluster is looked up.
  EXPECT_EQ(s.log.count(50091), 1u);
  EXPECT_EQ(s.log.texts(50085), failed);
  EXPECT_TRUE(s.peers.sends().empty());
}

// An "-execute-child-action" request for `parent` with these attributes; `objects()` is its
// "Objects" list.
struct Request {
  // Adds the object before its attributes, each of which names the object it belongs to.
  Request(const char* parent, const std::vector<std::pair<const char*, const char*>>& attrs)
      : op(TZQOperation::create("-execute-child-action", "ServiceGroup")) {
    op->add_object(parent);
    for (const auto& a : attrs) op->add_object_attribute(parent, a.first, a.second);
  }
  ~Request() { delete op; }
  // The list remains part of the operation, so the Request has to outlive any call that reads it.
  VList* objects() const { return op->get_attributes()->inquire("Objects")->getvlist(); }
  TZQOperation* op;
};

struct Answer {
  // Keeps a null answer apart from a text through `none`, while "(none)" gives the failure
  // messages something to print.
  explicit Answer(char* text) : text(text != nullptr ? text : "(none)"), none(text == nullptr) {
    // Inside the constructor `text` is the parameter, not the member. The member already has its
    // own copy, so the answer can be released here.
    delete[] text;
  }
  bool has(const std::string& part) const { return text.find(part) != std::string::npos; }
  std::string text;
  bool none;
};

// A null object list is tried first; the rows then go through unknown groups, an unsupported
// event, a request without a child and the accepted forms. The groups and the log are shared by
// all rows.
TEST(ChildAction, HandlerAnswersEachRequestAsItsRecordSays) {
  PolicyScope s;
  s.business.snapshot(model("[" + dep("A:web", "B:app", "soft") + "]", configured()));
  const char* op = "-execute-child-action";

  Answer no_objects(ServiceGroup::execute_child_action_script_local(nullptr, op));
  EXPECT_TRUE(no_objects.has("\"MessageId\": 50086"));
  EXPECT_TRUE(no_objects.has("Invalid request. Object not found for Operation type '-execute-child-action'."));
  // Only the answer to a missing object list carries an exit code; the loop below checks that the
  // others have none.
  EXPECT_TRUE(no_objects.has("\"ExitCode\" : 1"));

  struct {
    const char* parent;
    std::vector<std::pair<const char*, const char*>> attrs;
    const char* expected;  // null: no answer
    bool runs;
  } rows[] = {
      {"A:nothere", {{"ChildGroup", "B:app"}},
       "Error invoking 'execute-child-action' operation. Service group 'A:nothere' does not exist",
       false},
      {"A:web", {{"ChildGroup", "B:gone"}},
       "Error invoking 'execute-child-action' operation. Service group 'B:gone' does not exist",
       false},
      {"A:web", {{"ChildEvent", "-foo"}, {"ChildGroup", "B:app"}},
       "Error invoking 'execute-child-action' operation. Event '-foo' is not supported ", false},
      {"A:web", {{"ChildGroup", "B:app"}, {"ChildEvent", "-fault"}},
       "Initiated '-fault' action script for service group 'A:web' successfully", false},
      {"A:web", {{"ChildEvent", "-recovery"}}, nullptr, false},
      {"A:web", {{"ChildGroup", "B:app"}},
       "Initiated '-recovery' action script for service group 'A:web' successfully", true},
      {"A:web", {{"ChildGroup", "B:app"}, {"ChildEvent", "-recovery"}, {"Other", "x"}},
       "Initiated '-recovery' action script for service group 'A:web' successfully", true},
  };
  for (const auto& r : rows) {
    // The scope is shared, so runs of earlier rows have to be dropped before this row's are
    // counted.
    s.starter.runs().clear();
    Request req(r.parent, r.attrs);
    Answer a(ServiceGroup::execute_child_action_script_local(req.objects(), op));
    if (r.expected == nullptr) {
      EXPECT_TRUE(a.none) << a.text;
    } else {
      // The closing quote is part of the search, so the message must end exactly there, including
      // the blank at the end of the "-foo" text.
      EXPECT_TRUE(a.has(std::string("\"Message\": \"") + r.expected + "\"")) << a.text;
      EXPECT_FALSE(a.has("ExitCode")) << a.text;
    }
    // A '-fault' request gets the success text, yet its row expects no run: the local start
    // returns true for that event without starting anything.
    EXPECT_EQ(s.starter.runs().size(), r.runs ? 1u : 0u) << (r.expected ? r.expected : "none");
  }
  // The last row also carried an attribute "Other". Eleven words, the same number as for a plain
  // recovery, show that it added nothing to the command.
  EXPECT_EQ(RecordingStarter::words().size(), 11u);
}

// The same request is handed in twice, and only the name of the asking cluster differs, so that
// name alone decides between refusal and start.
TEST(ChildAction, HandlerTakesARequestOnlyFromTheControllerOfBothGroups) {
  PolicyScope s;
  // The last argument makes C the controller of the Tessarine that holds the groups.
  s.business.snapshot(model("[" + dep("A:web", "B:app", "soft") + "]", configured(), "", "", "C"));
  Request req("A:web", {{"ChildGroup", "B:app"}, {"ChildEvent", "-recovery"}});
  Answer refused(
      ServiceGroup::execute_child_action_request(req.objects(), "-execute-child-action", "B"));
  EXPECT_TRUE(refused.has("\"MessageId\": 50089")) << refused.text;
  EXPECT_TRUE(s.starter.runs().empty());
  // The lower-case "c" shows that cluster names are compared without regard to case.
  Answer taken(
      ServiceGroup::execute_child_action_request(req.objects(), "-execute-child-action", "c"));
  EXPECT_TRUE(taken.has("\"MessageId\": 50090")) << taken.text;
  EXPECT_EQ(s.starter.runs().size(), 1u);
}

TEST(ChildAction, ActionListKeepsEachNameOnce) {
  PolicyScope s;
  // Starts from a value of the wrong kind, a plain string, which must read as "not configured" and
  // then give way to a list on the first set.
  s.business.snapshot(model("[]", R"("ChildAction": "not a list")"));
  ServiceGroup* web = PolicyScope::web();
  EXPECT_FALSE(web->is_child_action_script_configured(nullptr));
  EXPECT_FALSE(web->is_child_action_script_configured("ChildRecoveryAction"));
  EXPECT_FALSE(web->set_child_action_script(nullptr, false));
  EXPECT_TRUE(web->set_child_action_script("ChildRecoveryAction", false));
  // Setting a name that is already there succeeds again and adds no second entry; the count of 2
  // below comes from the two different names.
  EXPECT_TRUE(web->set_child_action_script("ChildRecoveryAction", false));
  EXPECT_TRUE(web->set_child_action_script("ChildFaultAction", false));
  ASSERT_NE(web->get_attribute_keylist("ChildAction"), nullptr);
  EXPECT_EQ(web->get_attribute_keylist("ChildAction")->count(), 2);
  EXPECT_TRUE(web->is_child_action_script_configured("ChildRecoveryAction"));
  EXPECT_TRUE(web->set_child_action_script("ChildRecoveryAction", true));
  EXPECT_FALSE(web->is_child_action_script_configured("ChildRecoveryAction"));
  EXPECT_TRUE(web->set_child_action_script("ChildFaultAction", true));
  // When its last name is removed, the attribute itself is gone and no empty list stays behind.
  EXPECT_EQ(web->get_attribute("ChildAction"), nullptr);
}

TEST(ChildAction, EachSnapshotRenewsTheScripts) {
  PolicyScope s;
  s.business.snapshot(model("[]", R"("ChildRecoveryScript": "/r.sh", "ChildFaultScript": "/f.sh")"));
  ServiceGroup* web = PolicyScope::web();
  EXPECT_STREQ(web->get_child_recovery_script(), "/r.sh");
  EXPECT_STREQ(web->get_child_fault_script(), "/f.sh");
  // This snapshot leaves out the recovery script, so the value from the one before must disappear
  // while the fault script is replaced.
  s.business.snapshot(model("[]", R"("ChildFaultScript": "/g.sh")"));
  EXPECT_EQ(web->get_child_recovery_script(), nullptr);
  EXPECT_STREQ(web->get_child_fault_script(), "/g.sh");

  NVList record;
  // The record gets its own duplicate of the text, not the literal.
  record.append("ChildRecoveryScript", text_dup("/s.sh"), 0);
  web->set_child_action_scripts(&record);
  EXPECT_STREQ(web->get_child_recovery_script(), "/s.sh");
  EXPECT_EQ(web->get_child_fault_script(), nullptr);
  // The element was moved out of the record into the group, so the record no longer has it after
  // the call.
  EXPECT_EQ(record.inquire("ChildRecoveryScript"), nullptr);
}

// The Windows form put in for one test.
struct WindowsForm {
  // Remembers the form that was in force, so the destructor restores that one whatever the
  // platform of the build.
  WindowsForm() : before(child_action::set_platform_form(child_action::Form::WINDOWS)) {}
  ~WindowsForm() { child_action::set_platform_form(before); }
  child_action::Form before;
};

// TZQ_HOME pointed at a directory of the test (with or without the script) for its scope.
struct WindowsHome {
  explicit WindowsHome(bool with_script) {
    const char* old = getenv("TZQ_HOME");
    had = old != nullptr;
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    if (had) before = old;
    home = dir.path() + "/home";
    script = home + "\\bin\\tzqaction.pl";
    // A name with the Windows separators in it: the Windows form's path as it is on this
    // system, one file beside the home.
    if (with_script) write_text(script, "#!perl\n", 0600);
    setenv("TZQ_HOME", home.c_str(), 1);
  }
  ~WindowsHome() {
    // A variable that was not set before is removed again. Setting it to "" would leave it present
    // in the environment.
    if (had) {
      setenv("TZQ_HOME", before.c_str(), 1);
    } else {
      unsetenv("TZQ_HOME");
    }
  }
  // As a member, the directory lasts until the destructor's body has run, so TZQ_HOME never points
  // at a directory that is already gone.
  TempDir dir;
  std::string home, script, before;
  bool had = false;
};

// The rows vary user, password, domain and the place of the script, and check the exact vector.
// Each one then searches the log records and the first-failure dump for the password. A last part
// checks the Unix form.
TEST(ChildAction, WindowsFormRunsThePerlWithTheScriptAndTheUsersWords) {
  // Holds a quote and a blank, so the vector comparison also shows that such a value stays a
  // single word.
  const std::string secret = "s3cr\"et pw";
  struct Row {
    const char* name;
    bool script_in_home;
    std::string web;  // members of A:web besides the action
    Words tail;       // the words after "-dep soft"
  } rows[] = {
      {"all set", true,
       R"("ChildActionUser": "u", "ChildActionPassword": "s3cr\"et pw", "ChildActionUserDomain": "d", "ChildRecoveryScript": "f")",
       {"-user", "u", "-pwd", secret, "-domain", "d", "-file", "f"}},
      {"user without password", true,
       R"("ChildActionUser": "u", "ChildActionUserDomain": "d", "ChildRecoveryScript": "f")",
       {"-domain", "d", "-file", "f"}},
      {"empty password", true,
       R"("ChildActionUser": "u", "ChildActionPassword": "", "ChildRecoveryScript": "f")",
       {"-file", "f"}},
      {"password without user", true,
       R"("ChildActionPassword": "s3cr\"et pw", "ChildRecoveryScript": "f")", {"-file", "f"}},
      {"home without the script", false,
       R"("ChildActionUser": "u", "ChildActionPassword": "s3cr\"et pw")",
       {"-user", "u", "-pwd", secret, "-file"}},
  };
  for (const Row& r : rows) {
    WindowsForm form;
    // Form and home must be in place before the recovery, since the command is put together while
    // that call runs.
    WindowsHome home(r.script_in_home);
    PolicyScope s;
    // The main thread's first-failure capture, on for the row and written out after it.
    TempDir capture;
    ASSERT_EQ(Log::register_for_ffdc(FFDC_ROLE_PEL, "childaction", capture.path().c_str(), 0), 0);
    // Capture has to be on before the recovery below, or the dump would have nothing of this row
    // to search.
    Log::enable_ffdc();
    recover_app(s, "soft", std::string(kAction) + ", " + r.web);
    ASSERT_EQ(s.starter.runs().size(), 1u) << r.name;
    const Words& argv = s.starter.runs()[0].argv;
    // Without the script in the home the path must be the default one, although TZQ_HOME is set.
    const std::string script = r.script_in_home ? home.script : child_action::kWindowsDefaultScript;
    Words want{CmdOperator::kMhPerl, script, "-recovery", "-parent", "A:web",
               "-child", "B:app", "-dep", "soft"};
    want.insert(want.end(), r.tail.begin(), r.tail.end());
    EXPECT_EQ(argv, want) << r.name;
    // The line shows "-pwd" without its value; nothing logged carries the password.
    std::string shown;
    for (const std::string& w : want) {
      // Leaves out the password's value but keeps "-pwd". In rows without a password nothing is
      // dropped, and the line equals the whole vector.
      if (w != secret) shown += (shown.empty() ? "" : " ") + w;
    }
    EXPECT_EQ(s.log.texts(50100), Words{"Executing '" + shown + "'"}) << r.name;
    // Searches for the part in front of the quote, so a copy in which the quote had been escaped
    // would be found as well.
    for (const auto& record : model_testing::LogRecorder::records()) {
      EXPECT_EQ(record.text.find("s3cr"), std::string::npos) << r.name << ": " << record.text;
    }
    ASSERT_NE(FFDC::instance(), nullptr);
    // The directory is noted while the capture still exists, before it is unregistered below.
    const std::string dump_dir = FFDC::instance()->dir();
    // Writes the dump first and takes the capture down afterwards; the next row registers its own
    // with another directory.
    EXPECT_EQ(Log::dump_ffdc(FFDC_ROLE_PEL, 0), 0);
    Log::disable_ffdc();
    Log::unregister_for_ffdc();
    std::string dumped;
    for (const auto& e : std::filesystem::directory_iterator(dump_dir)) {
      if (e.path().filename().string().rfind("FFDC_", 0) == 0) dumped += read_text(e.path().string());
    }
    // Shows that the dump did record the command line. Without this check an empty dump would also
    // pass the search for the password.
    EXPECT_NE(dumped.find("Executing '"), std::string::npos) << r.name << ": " << dumped;
    EXPECT_EQ(dumped.find("s3cr"), std::string::npos) << r.name << ": " << dumped;
  }
  PolicyScope s;
  s.business.snapshot(model("[]", std::string(kAction) + R"(, "ChildRecoveryScript": "f")"));
  ServiceGroup* web = PolicyScope::web();
  ServiceGroup* app = PolicyScope::app();
  child_action::Command c;
  // The Unix form never carries the password.
  web->set_child_action_user("u");
  // A user and a password are both set, the combination for which the Windows form would add
  // "-pwd".
  web->set_child_action_password("s3cret");
  // The form is passed directly, so this part depends neither on the platform of the build nor on
  // a WindowsForm.
  c = child_action::make_command(child_action::Form::UNIX, *web, *app, "soft");
  for (const std::string& w : c.argv) EXPECT_EQ(w.find("s3cret"), std::string::npos) << w;
}

// The product's action script as a double that records its words (root: a private mount
// namespace over /opt).
TEST(ChildAction, ScriptReceivesValuesWithBlanksAndQuotesAsOneWordEach) {
  script_doubles::Doubles d;
  ASSERT_TRUE(d.dir.ok());
  const std::string script = d.home + "/bin/tzqaction.pl";
  // The recording double takes the place of the script and needs the execute permission, because
  // the Unix form runs the script itself and not through an interpreter word.
  write_text(script, read_text(d.dir / "opt/QLNSfxqh/bin/perl"), 0755);
  const std::string user = "svc \"ops\" team";
  // Blanks, an apostrophe, a semicolon and a command substitution would each be changed or acted
  // on by a shell; as one element of the vector the text must arrive as it is.
  const std::string file = "/x/it's a; $(touch /tmp/no).sh";
  int status = script_doubles::with_doubles(d, [&] {
    const std::string done = d.dir / "done";
    // A named pipe serves as the signal that the background script has finished. Its path goes
    // into the environment before the start, so that the started process inherits it.
    mkfifo(done.c_str(), 0600);
    setenv("DONE", done.c_str(), 1);
    PolicyScope s;
    // Has to follow the scope, whose recording starter would otherwise take the command and run
    // nothing.
    child_action::set_starter(nullptr);  // the real start
    s.business.snapshot(model(
        "[" + dep("A:web", "B:app", "soft") + "]",
        std::string(kAction) + R"(, "ChildActionUser": "svc \"ops\" team", "ChildRecoveryScript": "/x/it's a; $(touch /tmp/no).sh")"));
    PolicyScope::app()->recovered();
    CHECK_OR(2, s.log.count(50100) == 1);
    // Opening the pipe for reading waits until something opens it for writing, so the recorded
    // words are not compared before the detached script has got that far.
    CHECK_OR(3, read_text(done) == "done\n");
    return 0;
  });
  EXPECT_RAN(status);
  // One recorded line for each word: a value that had been split would show up as additional
  // lines.
  EXPECT_EQ(d.recorded(), script_doubles::lines({script, "-recovery", "-parent", "A:web", "-child",
                                                 "B:app", "-dep", "soft", "-user", user, "-file",
                                                 file}));
}

}  // namespace
