// The command client against scripted test daemons: the embedded server with a "/TZQ"
// handler that answers by rules on the request body, over the library's TLS with test-profile
// credentials, on port 2410 in a network of the test's own.
#include "lib/commoncmd/CommandClient.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/common/ObjectCache.h"
#include "lib/commoncmd/CommandTesting.h"
#include "lib/commoncmd/ScriptedDaemon.h"
#include "lib/ehttpd/tls_test_support.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

using namespace ehttpd_test;
using cmd_testing::in_own_network;
using cmd_testing::listen_on;

// The daemon's script: the first rule whose key occurs in the body gives the whole answer
// (status line, headers, body); without a match a plain success.
std::vector<std::pair<std::string, std::string>> g_rules;

void scripted(shttpd_arg* arg) {
  cmd_testing::answer_by_rules(arg, g_rules, "HTTP/1.1 200 OK\r\n\r\n{\"ExitCode\": 0}");
}

std::string ok(const std::string& body) { return "HTTP/1.1 200 OK\r\n\r\n" + body; }

// A scripted daemon on port 2410 of this network (started from inside the test's child).
struct Daemon {
  ServerChild server;
  TempDir home;
  bool start(std::vector<std::pair<std::string, std::string>> rules) {
    g_rules = std::move(rules);
    server.tls = 2410;
    server.handler = scripted;
    return server.start(profiles(), home);
  }
};

NVList* parse(const char* json) {
  TZQMsgStruct msg(text_dup(json), false);
  return msg_to_nvlist(&msg);
}

std::string text_of(NVList* list, const char* key) {
  NVElem* e = list != nullptr ? list->inquire(key) : nullptr;
  return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : "(none)";
}

// The "Message" texts of the answer's error records, each followed by "|".
std::string messages(NVList* answer) {
  NVElem* e = answer->inquire("ErrorMessages");
  std::string out;
  if (e == nullptr || e->vtype() != VTYPE_VLIST) return out;
  for (VElem* v = e->getvlist()->head(); v != nullptr; v = v->next()) {
    out += text_of(v->getnvlist(), "Message") + "|";
  }
  return out;
}

// Error log on a temporary file for the scope.
struct ErrLog {
  FILE* fp = tmpfile();
  Log log;
  ErrLog() {
    Log::init("HXC", "Q-16", "cmd_test");
    log.open("cmd-err", fp, 131090, nullptr);
    _unified_logerr_function__ = &log;
  }
  ~ErrLog() {
    _unified_logerr_function__ = nullptr;
    fclose(fp);
  }
  std::string text() { return cmd_testing::read_stream(fp); }
};

std::string answer_text(TZQMsgStruct* msg) {
  std::string t = msg != nullptr ? msg->getnwmessage() : "(null)";
  delete msg;
  return t;
}

TEST(CommandClient, DoCommandPostsToTheLocalDaemon) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  int status = in_own_network([&] {
    Daemon daemon;
    CHECK_OR(2, daemon.start({{"deny", "HTTP/1.1 403 Forbidden\r\n\r\nrefused"},
                              {"long", "HTTP/1.1 200 OK\r\nX-Request: 1403\r\n\r\nfine"},
                              {"\"ObjectType\"", ok("{\"ExitCode\": 4}")}}));
    CHECK_OR(3, host_credential(profiles(), client_home));
    // The local daemon must present the local cluster's UUID.
    write_text(profiles().file("hostA") + "/clusteruuidfile", std::string(kClusterUuid) + "\n");
    ErrLog err;
    char* json = get_operation_JSON(false, "-stop", "Daemon", nullptr, nullptr, nullptr, nullptr);
    CHECK_OR(4, json != nullptr);
    TZQMsgStruct* msg = do_command(json, nullptr);
    delete[] json;
    std::unique_ptr<NVList> answer(msg_to_nvlist(msg));
    delete msg;
    CHECK_OR(5, get_exit_code(answer.get()) == 4);
    CHECK_OR(6, do_command("{}", "") == nullptr);
    CHECK_OR(7, answer_text(do_command("{\"long\":1}", "127.0.0.1")) == "fine");
    CHECK_OR(8, err.text().empty());
    CHECK_OR(9, answer_text(do_command("{\"deny\":1}", nullptr)) == "refused");
    CHECK_OR(10, err.text() == "HXC WARNING Q-16-25-30903 TZQD did not allow access\n");
    return 0;
  });
  EXPECT_CHILD_OK(status);
}

TEST(CommandClient, ALocalDaemonOfAnotherClusterIsNotSpokenTo) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  int status = in_own_network([&] {
    Daemon daemon;
    CHECK_OR(2, daemon.start({}));
    CHECK_OR(3, host_credential(profiles(), client_home));
    write_text(profiles().file("hostA") + "/clusteruuidfile",
               "11111111-2222-3333-4444-555555555555\n");
    CHECK_OR(4, do_command("{}", nullptr) == nullptr);
    // A named address is any daemon of the product.
    CHECK_OR(5, answer_text(do_command("{}", "127.0.0.1")) == "{\"ExitCode\": 0}");
    return 0;
  });
  write_text(profiles().file("hostA") + "/clusteruuidfile", std::string(kClusterUuid) + "\n");
  EXPECT_CHILD_OK(status);
}

TEST(CommandClient, WithoutACredentialNothingIsSent) {
  ASSERT_TRUE(profiles().made);
  TempDir home;
  int status = in_own_network([&] {
    int listener = listen_on("127.0.0.1", 2410);
    CHECK_OR(2, listener >= 0);
    setenv("TZQ_HOME", home.path().c_str(), 1);
    setenv("TZQ_CONF", home.path().c_str(), 1);
    write_text(home / "tzq.conf", "kqr_data_dir=" + home.path() + "\n");
    CHECK_OR(3, do_command("{}", "127.0.0.1") == nullptr);
    // Nobody connected.
    pollfd p{listener, POLLIN, 0};
    CHECK_OR(4, poll(&p, 1, 0) == 0);
    return 0;
  });
  EXPECT_CHILD_OK(status);
}

TEST(CommandClient, AnAnswerIsOneObject) {
  struct Row {
    const char* text;
    bool object;
  } rows[] = {{"{\"a\": 1}", true}, {"[{\"a\": 1}]", true}, {"[]", false},
              {"[{\"a\": 1}, {}]", false}, {"[1]", false}, {"\"hello\"", false},
              {"HTTP error", false}, {"{\"a\": ", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::unique_ptr<NVList> list(parse(row.text));
    EXPECT_EQ(list != nullptr, row.object);
    if (list != nullptr) {
      EXPECT_EQ(list->inquire("a")->gets32(), 1);
    }
  }
  EXPECT_EQ(msg_to_nvlist(nullptr), nullptr);
  std::unique_ptr<NVList> none(parse("{}")), text(parse("{\"ExitCode\": \"0\"}")),
      five(parse("{\"ExitCode\": 5}"));
  EXPECT_EQ(get_exit_code(nullptr), 1);
  EXPECT_EQ(get_exit_code(none.get()), 1);
  EXPECT_EQ(get_exit_code(text.get()), 1);
  EXPECT_EQ(get_exit_code(five.get()), 5);
}

// A first answer redirecting to controllers; `entries` is the JSON of "ControllerClusters".
std::string redirecting(const std::string& exit_code, const std::string& entries) {
  return "{" + exit_code + "\"ControllerClusters\": [" + entries +
         "], \"ServiceGroups\": [{\"Name\": \"local\"}]}";
}

std::string entry(const char* name, const char* address, const char* object) {
  return std::string("{\"Name\": \"") + name + "\", \"ClusterAddresses\": [" + address +
         "], \"ObjectNames\": [\"" + object + "\"]}";
}

TEST(CommandClient, RedirectionsMergeTheControllersAnswers) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  int status = in_own_network([&] {
    Daemon daemon;
    CHECK_OR(2, daemon.start({
                    {"\"o1\"", ok("{\"ExitCode\": 1, \"ServiceGroups\": [{\"Name\": \"g1\"}],"
                                  " \"ErrorMessages\": [{\"Message\": \"from o1\"}]}")},
                    {"\"o0\"", ok("{\"ExitCode\": 0}")},
                    {"\"o5\"", ok("{\"ExitCode\": 5}")},
                    {"\"o4\"", ok("{\"ExitCode\": 4}")},
                    {"\"obad\"", ok("not json")},
                    {"\"onest\"", ok("{\"ExitCode\": 0, \"ControllerClusters\": [{\"Name\": "
                                     "\"c2\"}]}")},
                }));
    CHECK_OR(3, host_credential(profiles(), client_home));
    const char* here = "\"127.0.0.1\"";
    const char* nowhere = "\"10.255.255.1\"";
    struct Row {
      const char* name;
      std::string answer;
      const char* oper_type;
      int exit_code;  // -1: no "ExitCode" afterwards
      std::string errors;
      size_t groups;
    } rows[] = {
        {"1 and 0", redirecting("", entry("a", here, "o1") + "," + entry("b", here, "o0")),
         "-state", 1, "from o1|", 2},
        {"5 and 4", redirecting("", entry("a", here, "o5") + "," + entry("b", here, "o4")),
         "-state", 5, "", 1},
        {"first answer's code kept", redirecting("\"ExitCode\": 2,", entry("a", here, "o0")),
         "-state", 2, "", 1},
        {"unreachable", redirecting("", entry("a", nowhere, "o0")), "-state", 1,
         "Error connecting to remote cluster|", 1},
        {"address not a text", redirecting("", entry("a", "5", "o0")), "-state", 1,
         "ClusterAddress not configured for remote cluster|", 1},
        {"bad answer", redirecting("", entry("a", here, "obad")), "-state", 1,
         "Invalid response from remote cluster|", 1},
        {"no request", redirecting("", entry("a", here, "o0")), "", 1,
         "Error creating request for remote cluster|", 1},
        {"skipped entries",
         redirecting("", "{\"ObjectNames\": [\"o1\"]}, {\"ClusterAddresses\": [\"x\"], "
                         "\"ObjectNames\": []}"),
         "-state", 0, "", 1},
        {"nested", redirecting("", entry("a", here, "onest")), "-state", 1,
         "Can't perform the operation, retry after sometime or perform the operation from "
         "cluster[c2]|",
         1},
        {"no redirection", "{\"ServiceGroups\": []}", "-state", -1, "", 0},
    };
    int step = 10;
    for (const Row& row : rows) {
      ++step;
      std::unique_ptr<NVList> answer(parse(row.answer.c_str()));
      CHECK_OR(step, answer != nullptr);
      redirect_to_controller(answer.get(), row.oper_type, "ServiceGroup", "ServiceGroups", true);
      NVElem* code = answer->inquire("ExitCode");
      int got = code != nullptr ? code->gets32() : -1;
      NVElem* groups = answer->inquire("ServiceGroups");
      if (got != row.exit_code || messages(answer.get()) != row.errors ||
          static_cast<size_t>(groups->getvlist()->count()) != row.groups) {
        fprintf(stderr, "%s: exit %d, errors %s\n", row.name, got, messages(answer.get()).c_str());
        return step;
      }
    }
    // The global clusters' objects and records are merged; no exit code is made.
    std::unique_ptr<NVList> global(parse(
        ("{\"GLOBAL_CLUSTERS\": [" + entry("g", here, "o1") + "," + entry("h", nowhere, "o0") +
         "]}").c_str()));
    redirect_to_global_cluster(global.get(), "-state", "ServiceGroup", "ServiceGroups");
    CHECK_OR(40, global->inquire("ExitCode") == nullptr);
    CHECK_OR(41, messages(global.get()) == "from o1|Error connecting to remote cluster|");
    CHECK_OR(42, global->inquire("ServiceGroups")->getvlist()->count() == 1);
    return 0;
  });
  EXPECT_CHILD_OK(status);
}

TEST(CommandClient, ControllerAttributesOverwriteLocalValues) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  int status = in_own_network([&] {
    Daemon daemon;
    CHECK_OR(2, daemon.start({{"\"-value\"",
                               ok("{\"ServiceGroups\": [{\"Name\": \"sg1\", \"State\": "
                                  "\"ONLINE\", \"Owner\": \"me\", \"Other\": 3}]}")}}));
    CHECK_OR(3, host_credential(profiles(), client_home));
    std::unique_ptr<NVList> answer(parse(
        "{\"ServiceGroups\": [{\"Name\": \"SG1\", \"State\": \"?\"}, {\"Name\": \"sg2\"}],"
        " \"ControllerAttributes\": [\"State\", \"Owner\"], \"ControllerClusters\": ["
        "{\"ClusterAddresses\": [\"127.0.0.1\"], \"ObjectNames\": [\"sg1\"]},"
        "{\"ClusterAddresses\": [\"10.255.255.1\"], \"ObjectNames\": [\"sg2\"]}]}"));
    fetch_ctrl_attr_values(answer.get(), "ServiceGroup", "ServiceGroups", "Name", nullptr);
    VList* groups = answer->inquire("ServiceGroups")->getvlist();
    NVList* first = groups->head()->getnvlist();
    CHECK_OR(4, text_of(first, "State") == "ONLINE" && text_of(first, "Owner") == "me");
    CHECK_OR(5, first->inquire("Other") == nullptr);
    CHECK_OR(6, groups->tail()->getnvlist()->inquire("State") == nullptr);
    CHECK_OR(7, messages(answer.get()) ==
                    "Failed to get State, Owner for sg2. Error connecting to remote cluster.|");
    return 0;
  });
  EXPECT_CHILD_OK(status);
}

TEST(CommandClient, ControllerErrorsNameAttributesAndObjects) {
  VList attrs, names, errors;
  attrs.append(text_dup("a"), 0);
  attrs.append(text_dup("b"), 0);
  names.append(text_dup("x%s"), 0);
  append_ctrl_error(&attrs, &names, "Invalid response.", &errors, 30902);
  ASSERT_EQ(errors.count(), 1);
  NVList* record = errors.head()->getnvlist();
  EXPECT_EQ(text_of(record, "Message"), "Failed to get a, b for x%s. Invalid response.");
  EXPECT_EQ(record->inquire("MessageId")->gets32(), 30902);
  EXPECT_EQ(record->inquire("CategoryId")->gets32(), 25);
  EXPECT_EQ(record->inquire("Arguments"), nullptr);
}

TEST(CommandClient, StateNumbersBecomeTexts) {
  std::unique_ptr<NVList> answer(parse(R"({"ServiceGroups": [
    {"State": 2}, {"State": 2, "FaultedNodeList": ["alpha", "beta"]},
    {"State": 3, "FaultedNodeList": ["ALL"]}, {"State": 16}, {"State": 0},
    {"State": 2, "FaultedNodeList": ["solo"]}, {"State": "kept"}, 7],
    "Tasks": [{"State": 17}], "Subtasks": [{"State": 63}],
    "Tessarines": [{"AvailabilityStatus": 101}]})"));
  interpret_sg_states(answer.get());
  interpret_task_states(answer.get());
  interpret_subtask_states(answer.get());
  interpret_tzq_states(answer.get());
  const char* expect[] = {"|FAULTED|", "|FAULTED on nodes alpha, beta|",
                          "|OFFLINE|FAULTED on ALL nodes|", "|UNKNOWN|", "|",
                          "|FAULTED on node solo|", "kept"};
  VElem* v = answer->inquire("ServiceGroups")->getvlist()->head();
  for (const char* e : expect) {
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(text_of(v->getnvlist(), "State"), e);
    EXPECT_EQ(v->getnvlist()->inquire("FaultedNodeList"), nullptr);
    v = v->next();
  }
  auto first = [&](const char* collection, const char* key) {
    return text_of(answer->inquire(collection)->getvlist()->head()->getnvlist(), key);
  };
  EXPECT_EQ(first("Tasks", "State"), "|PRECHECKS IN PROGRESS|IN PROGRESS|");
  EXPECT_EQ(first("Subtasks", "State"),
            "|PLANNED|INITIATED|COMPLETE|FAILED|REJECTED|NO ACTION|");
  EXPECT_EQ(first("Tessarines", "AvailabilityStatus"), "|OFFLINE|ONLINE|UNKNOWN|ATTN|");
  std::unique_ptr<NVList> vms(parse(R"({"ServiceGroups": [{"VMState": 6}, {"VMState": 5},
    {"VMState": 8}]})"));
  interpret_vm_states(vms.get());
  VElem* vm = vms->inquire("ServiceGroups")->getvlist()->head();
  EXPECT_EQ(text_of(vm->getnvlist(), "VMState"), "OFFLINE");
  EXPECT_EQ(text_of(vm->next()->getnvlist(), "VMState"), "ONLINE");
  EXPECT_EQ(text_of(vm->next()->next()->getnvlist(), "VMState"), "");
}

TEST(CommandClient, TheConnectTestFindsTheListeningAddress) {
  int status = in_own_network([&] {
    int b = listen_on("127.0.0.2", 2410);
    CHECK_OR(2, b >= 0);
    auto found = [](const char* addrs) {
      char* t = do_check_connect(addrs);
      std::string s = t != nullptr ? t : "(null)";
      delete[] t;
      return s;
    };
    CHECK_OR(3, found("127.0.0.1 127.0.0.2 ") == "127.0.0.2");
    CHECK_OR(4, found("127.0.0.2") == "(null)");  // no blank after it: not tried
    CHECK_OR(5, found((std::string(130, '1') + " 127.0.0.2 ").c_str()) == "127.0.0.2");
    CHECK_OR(6, found(nullptr) == "(null)");
    close(b);
    // A listener that never accepts still completes the connect; nothing listening at all
    // gives null once the wait is over.
    CHECK_OR(7, found("127.0.0.1 10.255.255.1 ") == "(null)");
    return 0;
  });
  EXPECT_CHILD_OK(status);
}

}  // namespace
