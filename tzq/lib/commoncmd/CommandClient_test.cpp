// The command client against scripted test daemons: the embedded server with a "/TZQ"
// handler that answers by rules on the request body, over the library's TLS with test-profile
// credentials, on port 2410 in a network of the test's own.
#include "lib/commoncmd/CommandClient.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/common/ObjectCache.h"
#include "lib/commoncmd/CommandTesting.h"
#include "lib/commoncmd/ScriptedDaemon.h"
#include "lib/ehttpd/tls_test_support.h"
#include "lib/platform/unix/CapturingLogSink.h"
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

// The handler sees only the request, so the rules reach it through g_rules. Daemon::start must
// fill that before the server runs.
void scripted(shttpd_arg* arg) {
  cmd_testing::answer_by_rules(arg, g_rules, "HTTP/1.1 200 OK\r\n\r\n{\"ExitCode\": 0}");
}

// No Content-Length is sent. A test that cares about the declared length, or about other headers,
// writes its whole answer out instead.
std::string ok(const std::string& body) { return "HTTP/1.1 200 OK\r\n\r\n" + body; }

// A scripted daemon on port 2410 of this network (started from inside the test's child).
struct Daemon {
  ServerChild server;
  TempDir home;
  bool start(std::vector<std::pair<std::string, std::string>> rules) {
    g_rules = std::move(rules);
    // The client has no port parameter and posts to 2410, so the daemon has to sit on exactly that
    // port. That is why these tests run in a network of their own.
    server.tls = 2410;
    server.handler = scripted;
    return server.start(profiles(), home);
  }
};

// Sends a literal through the same conversion as a received answer, so null here means "not one
// object". The message dies on return while the list lives on; the caller deletes the list.
NVList* parse(const char* json) {
  TZQMsgStruct msg(text_dup(json), false);
  return msg_to_nvlist(&msg);
}

// A null list, an absent key and a value that is not a text all give "(none)". A comparison with
// the expected text then fails instead of dereferencing null.
std::string text_of(NVList* list, const char* key) {
  NVElem* e = list != nullptr ? list->inquire(key) : nullptr;
  return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : "(none)";
}

// The "Message" texts of the answer's error records, each followed by "|".
std::string messages(NVList* answer) {
  NVElem* e = answer->inquire("ErrorMessages");
  std::string out;
  // No record list reads the same as an empty one, so comparing with "" means "no errors". Order
  // is kept: records a and b give "a|b|".
  if (e == nullptr || e->vtype() != VTYPE_VLIST) return out;
  for (VElem* v = e->getvlist()->head(); v != nullptr; v = v->next()) {
    out += text_of(v->getnvlist(), "Message") + "|";
  }
  return out;
}

// Consumes the message. "(null)" keeps "no answer" apart from an answer with an empty body.
std::string answer_text(TZQMsgStruct* msg) {
  std::string t = msg != nullptr ? msg->getnwmessage() : "(null)";
  delete msg;
  return t;
}

TEST(CommandClient, DoCommandPostsToTheLocalDaemon) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  // The body runs in a child process, and the number in each CHECK_OR is what the child returns
  // when that check fails. The status thus names the failing step, and 0 means that all passed.
  int status = in_own_network([&] {
    Daemon daemon;
    // The first match wins, so "deny" and "long" are tried before the key that a real operation
    // carries. Exit code 4 is chosen because it is neither the 0 of the default answer nor the 1
    // that get_exit_code falls back to.
    CHECK_OR(2, daemon.start({{"deny", "HTTP/1.1 403 Forbidden\r\n\r\nrefused"},
                              {"long", "HTTP/1.1 200 OK\r\nX-Request: 1403\r\n\r\nfine"},
                              {"\"ObjectType\"", ok("{\"ExitCode\": 4}")}}));
    CHECK_OR(3, host_credential(profiles(), client_home));
    // The local daemon must present the local cluster's UUID.
    write_text(profiles().file("hostA") + "/clusteruuidfile", std::string(kClusterUuid) + "\n");
    cmd_testing::LogOnFile err(&_unified_logerr_function__, "cmd_test");
    char* json = get_operation_JSON(false, "-stop", "Daemon", nullptr, nullptr, nullptr, nullptr);
    CHECK_OR(4, json != nullptr);
    TZQMsgStruct* msg = do_command(json, nullptr);
    delete[] json;
    // The list is read after the message is deleted, so msg_to_nvlist must not leave pointers into
    // the message's text.
    std::unique_ptr<NVList> answer(msg_to_nvlist(msg));
    delete msg;
    CHECK_OR(5, get_exit_code(answer.get()) == 4);
    // An empty host name is not the null that selects the local daemon: it yields no answer.
    CHECK_OR(6, do_command("{}", "") == nullptr);
    // The header "X-Request: 1403" contains the digits 403. The empty log checked next shows that
    // a refusal is told by the status and not by finding "403" somewhere in the headers.
    CHECK_OR(7, answer_text(do_command("{\"long\":1}", "127.0.0.1")) == "fine");
    CHECK_OR(8, err.text().empty());
    // A 403 still hands its body to the caller; the refusal shows only as the warning in the error
    // log.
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
    // The daemon keeps the credential with kClusterUuid while the client's idea of the local
    // cluster changes. Only the call with a null host compares the two, so the same daemon is
    // turned down there and accepted by address.
    write_text(profiles().file("hostA") + "/clusteruuidfile",
               "11111111-2222-3333-4444-555555555555\n");
    CHECK_OR(4, do_command("{}", nullptr) == nullptr);
    // A named address is any daemon of the product.
    CHECK_OR(5, answer_text(do_command("{}", "127.0.0.1")) == "{\"ExitCode\": 0}");
    return 0;
  });
  // The file belongs to the profile directory shared with other tests. It is restored in the
  // parent, outside the lambda, so that a check failing early in the child cannot leave the
  // foreign UUID behind.
  write_text(profiles().file("hostA") + "/clusteruuidfile", std::string(kClusterUuid) + "\n");
  EXPECT_CHILD_OK(status);
}

TEST(CommandClient, WithoutACredentialNothingIsSent) {
  ASSERT_TRUE(profiles().made);
  TempDir home;
  int status = in_own_network([&] {
    // A bare listener is enough: the kernel completes a connection and queues it without accept,
    // so even an attempt that sent no byte would show up in the poll below.
    int listener = listen_on("127.0.0.1", 2410);
    CHECK_OR(2, listener >= 0);
    // Both variables point at an empty directory holding just the tzq.conf written below, so there
    // is no credential to load. They are set in the child and do not reach other tests.
    setenv("TZQ_HOME", home.path().c_str(), 1);
    setenv("TZQ_CONF", home.path().c_str(), 1);
    write_text(home / "tzq.conf", "kqr_data_dir=" + home.path() + "\n");
    CHECK_OR(3, do_command("{}", "127.0.0.1") == nullptr);
    // Nobody connected.
    pollfd p{listener, POLLIN, 0};
    // A zero timeout suffices because do_command blocks: any connection it made would already be
    // queued when it returns.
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
  // An array is unwrapped only when it holds exactly one element and that is an object. [{"a": 1},
  // {}] is rejected although its second object is empty, and [1] because its element is a number.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::unique_ptr<NVList> list(parse(row.text));
    EXPECT_EQ(list != nullptr, row.object);
    if (list != nullptr) {
      EXPECT_EQ(list->inquire("a")->gets32(), 1);
    }
  }
  EXPECT_EQ(msg_to_nvlist(nullptr), nullptr);
  // Covers an absent code, a code of the wrong type and a real one. The text "0" is not converted:
  // it counts as failure 1, not as success.
  std::unique_ptr<NVList> none(parse("{}")), text(parse("{\"ExitCode\": \"0\"}")),
      five(parse("{\"ExitCode\": 5}"));
  EXPECT_EQ(get_exit_code(nullptr), 1);
  EXPECT_EQ(get_exit_code(none.get()), 1);
  EXPECT_EQ(get_exit_code(text.get()), 1);
  EXPECT_EQ(get_exit_code(five.get()), 5);
}

// A first answer redirecting to controllers; `entries` is the JSON of "ControllerClusters".
std::string redirecting(const std::string& exit_code, const std::string& entries) {
  // `exit_code` is pasted in as raw JSON and must bring its own comma, as in "\"ExitCode\": 2,",
  // or be empty. The one local group is the base of the group counts in the tests.
  return "{" + exit_code + "\"ControllerClusters\": [" + entries +
         "], \"ServiceGroups\": [{\"Name\": \"local\"}]}";
}

std::string entry(const char* name, const char* address, const char* object) {
  // `address` is raw JSON and needs its own quotes, which lets a test pass the bare number 5 as a
  // malformed address. The object name also picks the daemon's answer, since the re-sent operation
  // carries it in quotes and the rules match on that.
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
                    {"\"orefused\"", ok("{\"ErrorMessages\": [{\"Message\": \"refused\"}]}")},
                }));
    CHECK_OR(3, host_credential(profiles(), client_home));
    const char* here = "\"127.0.0.1\"";
    const char* nowhere = "\"10.255.255.1\"";
    // The rows fix how codes combine: a later 0 does not clear a 1, a later 4 does not replace a
    // 5, and the first answer's own 2 survives a controller's 0. Failing to reach or understand a
    // controller makes 1. Entries lacking addresses or object names are passed over without an
    // error.
    struct Row {
      const char* name;
      std::string answer;
      const char* oper_type;
      int exit_code;  // -1: no "ExitCode" afterwards
      std::string errors;
      // Includes the "local" group of the first answer: 1 means nothing was merged, and 2 means
      // that g1 came from a controller.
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
        {"refused without an exit code", redirecting("", entry("a", here, "orefused")), "-state", 1,
         "refused|", 1},
        {"no redirection", "{\"ServiceGroups\": []}", "-state", -1, "", 0},
    };
    // Rows report from 11 upwards, so the eleven rows use 11 to 21 and stay clear of the setup
    // codes 2 and 3 and of 40 to 42 below.
    int step = 10;
    for (const Row& row : rows) {
      ++step;
      std::unique_ptr<NVList> answer(parse(row.answer.c_str()));
      CHECK_OR(step, answer != nullptr);
      // In the "nested" row the controller answers with a redirection of its own. It is not
      // followed: the cluster it names, c2, ends up in the error text and the exit code becomes 1.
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
    // This answer has no "ServiceGroups", so the merge has to create the list for g1. The
    // controller's ExitCode 1 and the unreachable second cluster must both leave the answer
    // without a code.
    redirect_to_global_cluster(global.get(), "-state", "ServiceGroup", "ServiceGroups");
    CHECK_OR(40, global->inquire("ExitCode") == nullptr);
    CHECK_OR(41, messages(global.get()) == "from o1|Error connecting to remote cluster|");
    CHECK_OR(42, global->inquire("ServiceGroups")->getvlist()->count() == 1);
    return 0;
  });
  EXPECT_CHILD_OK(status);
}

// The daemons of a redirection are of the answering daemon's domain. Three host profiles of one
// authority: hostA and hostB issued by configurator conf1, hostC by conf2. The test's profile
// directory is re-pointed at one of them at a time, so each daemon started on port 2410 (and
// the client) holds that host's credential.
struct ConfiguratorHosts {
  TempDir made;
  std::string root = profiles().dir / "p";
  bool ok = false;
  ConfiguratorHosts() {
    // The order matters: the new profiles are made first, and only then is the shared directory
    // moved aside and an empty one put in its place. The && chain stops at the first failure, so
    // `ok` is true only when every step worked.
    ok = qlns::testprofile::run_profile_tool(
             QLNS_PROFILE_TOOL, made / "p",
             {{"hostA@conf1", kClusterUuid},
              {"hostB@conf1", "22222222-2222-3333-4444-555555555555"},
              {"hostC@conf2", "33333333-2222-3333-4444-555555555555"}}) &&
         rename(root.c_str(), (root + ".kept").c_str()) == 0 && mkdir(root.c_str(), 0700) == 0 &&
         symlink((made / "p/lhc").c_str(), (root + "/lhc").c_str()) == 0 && be("hostA");
  }
  // The profile directory "hostA" becomes the host's.
  bool be(const std::string& host) {
    std::string link = root + "/hostA";
    // symlink fails if the name exists, so the old link goes first. On the first call there is
    // none, and the failed unlink is ignored.
    unlink(link.c_str());
    return symlink((made / "p/" + host).c_str(), link.c_str()) == 0;
  }
  // rmdir removes only an empty directory, so both links go before it, and the kept directory can
  // then take its old name back. Tests that run later depend on this.
  ~ConfiguratorHosts() {
    unlink((root + "/hostA").c_str());
    unlink((root + "/lhc").c_str());
    rmdir(root.c_str());
    rename((root + ".kept").c_str(), root.c_str());
  }
};

// One client process talks to a daemon of each host in turn: the daemons are started from this
// process (which holds no credential, so each reads its own host's), the client's steps run in
// a child of its own that keeps its state between them. 0, or the first failing step's code.
int client_steps_against(ConfiguratorHosts& hosts,
                         const std::vector<std::pair<std::string, std::function<int()>>>& steps,
                         const std::vector<std::pair<std::string, std::string>>& rules) {
  // One byte on `go` starts a step and one byte on `done` carries its result back, so parent and
  // client move in lockstep.
  int go[2], done[2];
  if (pipe(go) != 0 || pipe(done) != 0) return 90;
  pid_t client = fork();
  if (client == 0) {
    // Each side closes the ends it does not use. If the client kept the write end of `go`, its own
    // read could not see end of file once the parent stops.
    close(go[1]);
    close(done[0]);
    // All steps share this one process, so the domain remembered from the first daemon's answer is
    // still in force when the later daemons are met.
    for (const auto& step : steps) {
      char c;
      if (read(go[0], &c, 1) != 1) _exit(91);
      int rc = step.second();
      // The code travels as a single char, so steps must return small positive numbers: 256 would
      // arrive as 0 and look like success.
      c = static_cast<char>(rc);
      // A failing code is sent before leaving, so the parent reads it instead of an end of file.
      // _exit skips the exit handlers and static destructors inherited through fork, which are the
      // parent's to run.
      if (write(done[1], &c, 1) != 1 || rc != 0) _exit(rc != 0 ? rc : 92);
    }
    _exit(0);
  }
  close(go[0]);
  close(done[1]);
  int result = 0;
  for (const auto& step : steps) {
    // Scoped to one turn of the loop, so that port 2410 is free again before the next host's
    // daemon starts.
    Daemon daemon;
    char c = 0;
    // The link must be switched before the start, because the daemon takes its credential from
    // "hostA" at that point.
    if (!hosts.be(step.first) || !daemon.start(rules)) {
      result = 93;
      break;
    }
    // The read holds the parent here, and so keeps the daemon alive, until the step has finished.
    // A client that died gives end of file and the result 94.
    if (write(go[1], "g", 1) != 1 || read(done[0], &c, 1) != 1) {
      result = 94;
      break;
    }
    if (c != 0) {
      result = c;
      break;
    }
  }
  // Closing `go` releases a client still waiting for its next step after an early break; otherwise
  // waitpid would block forever.
  close(go[1]);
  close(done[0]);
  int st = 0;
  waitpid(client, &st, 0);
  return result;
}

TEST(CommandClient, ARedirectTargetWhoseCertificateIsOfAnotherDomainIsNotUsed) {
  ASSERT_TRUE(profiles().made);
  ConfiguratorHosts hosts;
  ASSERT_TRUE(hosts.ok);
  TempDir client_home;
  std::string redirect = redirecting("", entry("a", "\"127.0.0.1\"", "o0"));
  // Runs one and the same redirection each time, so a different outcome can come only from which
  // host's daemon is listening. Returns the merged exit code and puts the error texts in `errors`.
  auto redirected = [&](std::string* errors) {
    std::unique_ptr<NVList> answer(parse(redirect.c_str()));
    redirect_to_controller(answer.get(), "-state", "ServiceGroup", "ServiceGroups", true);
    *errors = messages(answer.get());
    return get_exit_code(answer.get());
  };
  int status = in_own_network([&] {
    return client_steps_against(
        hosts,
        {{"hostA",
          [&] {
            // hostA's daemon (conf1) answers: its domain is the one redirections keep to.
            CHECK_OR(2, host_credential(profiles(), client_home));
            // This answer has to come first: it sets the domain against which the next two steps
            // are measured.
            CHECK_OR(3, answer_text(do_command("{}", "127.0.0.1")) == "{\"ExitCode\": 0}");
            return 0;
          }},
         {"hostC",
          [&] {
            // A daemon of the product, trusted, but issued by conf2: not used.
            CapturingLogSink sink;
            std::string errors;
            CHECK_OR(4, redirected(&errors) == 1);
            CHECK_OR(5, errors == "Error connecting to remote cluster|");
            CHECK_OR(6, sink.app(32224).size() == 1);
            return 0;
          }},
         {"hostB",
          [&] {
            // conf1's other host is used.
            std::string errors;
            // Success here also shows that meeting hostC did not replace the remembered domain: it
            // is still conf1's.
            CHECK_OR(7, redirected(&errors) == 0);
            CHECK_OR(8, errors.empty());
            return 0;
          }}},
        {{"\"o0\"", ok("{\"ExitCode\": 0, \"ServiceGroups\": [{\"Name\": \"g\"}]}")}});
  });
  EXPECT_CHILD_OK(status);
}

// An answer that ends before its declared length is a failed read: no answer, the client's
// read failure on the log, and in a redirection a controller not reached.
TEST(CommandClient, AnAnswerShortOfItsContentLengthIsAFailure) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  int status = in_own_network([&] {
    Daemon daemon;
    // The body is complete JSON of 15 bytes against a declared 100. Without the length check it
    // would parse as exit code 0, so a cut-off answer would pass for success.
    CHECK_OR(2, daemon.start({{"short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"
                                        "{\"ExitCode\": 0}"}}));
    CHECK_OR(3, host_credential(profiles(), client_home));
    CapturingLogSink sink;
    CHECK_OR(4, do_command("{\"short\":1}", "127.0.0.1") == nullptr);
    CHECK_OR(5, sink.app(32223).size() == 1);
    // Naming the object "short" makes the re-sent operation hit the same rule, so the controller's
    // answer is cut off as well.
    std::unique_ptr<NVList> answer(parse(
        redirecting("", entry("a", "\"127.0.0.1\"", "short")).c_str()));
    redirect_to_controller(answer.get(), "-state", "ServiceGroup", "ServiceGroups", true);
    CHECK_OR(6, get_exit_code(answer.get()) == 1);
    CHECK_OR(7, messages(answer.get()) == "Error connecting to remote cluster|");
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
    // Only the attributes listed in "ControllerAttributes" are copied: State replaces "?", Owner
    // is added, and Other is left out although the controller sent it. "SG1" is matched by "sg1".
    fetch_ctrl_attr_values(answer.get(), "ServiceGroup", "ServiceGroups", "Name", nullptr);
    VList* groups = answer->inquire("ServiceGroups")->getvlist();
    NVList* first = groups->head()->getnvlist();
    CHECK_OR(4, text_of(first, "State") == "ONLINE" && text_of(first, "Owner") == "me");
    CHECK_OR(5, first->inquire("Other") == nullptr);
    // The controller for sg2 cannot be reached, so the object stays as it was and the failure
    // appears only as an error record.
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
  // The "%s" must come out unchanged, which shows that object names are put into the message as
  // data and not read as a format.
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
  // State numbers are sums of bits, each with its text between bars. 3 is 1 + 2, giving OFFLINE
  // and FAULTED; task state 17 is 16 + 1, two texts; 63 has six bits set and gives six; 101 is 64
  // + 32 + 4 + 1 and gives four. 0 leaves a lone bar.
  interpret_sg_states(answer.get());
  interpret_task_states(answer.get());
  interpret_subtask_states(answer.get());
  interpret_tzq_states(answer.get());
  // One entry for each of the first seven groups. The eighth element, the number 7, is no object
  // and must simply be stepped over, and a state that is already text stays as it is.
  const char* expect[] = {"|FAULTED|", "|FAULTED on nodes alpha, beta|",
                          "|OFFLINE|FAULTED on ALL nodes|", "|UNKNOWN|", "|",
                          "|FAULTED on node solo|", "kept"};
  VElem* v = answer->inquire("ServiceGroups")->getvlist()->head();
  for (const char* e : expect) {
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(text_of(v->getnvlist(), "State"), e);
    // The node list is folded into the FAULTED text and then removed, so it must be gone from
    // every group.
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
  // VM states are plain values, not bit sums: each gives a single text without bars, and the
  // unlisted 8 gives an empty one.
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
    // A 130-character word cannot be an address. It must be passed over without spoiling the one
    // that follows.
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
