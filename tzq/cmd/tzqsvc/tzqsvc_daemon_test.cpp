// The tzqsvc program against a scripted daemon in a network of the test's own:
// the daemon (the embedded server with a "/TZQ" handler, over the library's TLS
// with test-profile credentials) listens on port 2410 of every loopback
// address, records each body with the address it came to and answers by rules
// on address and body; 127.0.0.1 plays the local daemon and 127.0.0.2 a
// controller cluster.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/commoncmd/CommandTesting.h"
#include "lib/commoncmd/ScriptedDaemon.h"
#include "lib/ehttpd/defs.h"
#include "lib/ehttpd/tls_test_support.h"

namespace {

using namespace ehttpd_test;
using cmd_testing::in_own_network;

struct Rule {
  std::string address;  // empty: any
  std::string needle;
  std::string answer;  // the whole answer: status line, headers, body
};

std::vector<Rule> g_rules;
std::string g_record_path;

std::string local_address(shttpd_arg *arg) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int sock = static_cast<conn *>(arg->priv)->rem.chan.sock;
  if (getsockname(sock, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return "?";
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text) != nullptr ? text : "?";
}

void scripted(shttpd_arg *arg) {
  std::string *got = cmd_testing::take_post_body(arg);
  if (got == nullptr) return;
  std::string address = local_address(arg);
  FILE *fp = fopen(g_record_path.c_str(), "a");
  if (fp != nullptr) {
    fprintf(fp, "%s %s\n", address.c_str(), got->c_str());
    fclose(fp);
  }
  std::string answer = "HTTP/1.1 200 OK\r\n\r\n[{\"ExitCode\": 0}]";
  for (const Rule &rule : g_rules) {
    if ((rule.address.empty() || rule.address == address) &&
        got->find(rule.needle) != std::string::npos) {
      answer = rule.answer;
      break;
    }
  }
  shttpd_printf(arg, "%s", answer.c_str());
  arg->flags |= SHTTPD_END_OF_OUTPUT;
  delete got;
}

std::string ok(const std::string &body) { return "HTTP/1.1 200 OK\r\n\r\n" + body; }

std::string record(int sev, int number, const std::string &text) {
  return "{\"Severity\": " + std::to_string(sev) +
         ", \"CategoryId\": 25, \"MessageId\": " + std::to_string(number) + ", \"Message\": \"" +
         text + "\"}";
}

const std::string kUnreachable =
    "Cannot start tessarine shop. Following cluster(s) are unreachable: C";

const std::vector<Rule> kRules = {
    // Refusals for unreachable clusters, and what follows "-ignore".
    {"", "\"-ignore\"",
     ok("[{\"ExitCode\": 0, \"ErrorMessages\": [" + record(0, 40251, "Operation started") + "]}]")},
    {"", "\"tq\"",
     ok("[{\"ExitCode\": 3, \"ErrorMessages\": [" + record(1, 40609, kUnreachable) + "]}]")},
    // A local daemon that is not the controller of "tc".
    {"127.0.0.2", "\"tc\"",
     ok("[{\"ExitCode\": 3, \"ErrorMessages\": [" + record(1, 40609, kUnreachable) + "]}]")},
    {"127.0.0.1", "\"tc\"",
     ok("[{\"ExitCode\": 0, \"ControllerClusters\": [{\"Name\": \"A\", "
        "\"ClusterAddresses\": "
        "[\"127.0.0.2\"], \"ObjectNames\": [\"tc\"]}], "
        "\"ControllerOperationOptions\": "
        "[\"-force\"], \"ControllerTaskContext\": {\"Tag\": \"night\"}}]")},
    {"", "\"two\"", ok("[{\"ExitCode\": 0}, {\"ExitCode\": 0}]")},
    {"", "\"text\"", ok("not json")},
    {"", "\"none\"", "HTTP/1.1 200 OK\r\n\r\n"},
    {"", "\"deny\"", "HTTP/1.1 403 Forbidden\r\n\r\nrefused"},
    {"", "\"-flush\"",
     ok("[{\"ExitCode\": 0, \"ErrorMessages\": [" +
        record(0, 40261, "Flushed the operations of tessarine tf") + "]}]")},
};

struct Daemon {
  ServerChild server;
  TempDir home;
  bool start(const std::string &record_path) {
    g_rules = kRules;
    g_record_path = record_path;
    server.tls = 2410;
    server.handler = scripted;
    return server.start(profiles(), home);
  }
};

// The client side: the host's credential, "tzqmain.json" naming the local
// cluster.
bool client_setup(const TempDir &home) {
  if (!host_credential(profiles(), home)) return false;
  write_text(profiles().file("hostA") + "/clusteruuidfile", std::string(kClusterUuid) + "\n");
  write_text(home / "tzqmain.json", "{\"TargetClusterName\": \"B\"}");
  return true;
}

struct Run {
  std::string out, err;
  int status = -1;
};

[[noreturn]] void exec_tool(const std::vector<std::string> &args) {
  alarm(60);
  std::vector<char *> argv{const_cast<char *>(TZQSVC_BIN)};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(TZQSVC_BIN, argv.data());
  _exit(127);
}

int exit_status(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void drain(std::vector<std::pair<int, std::string *>> fds) {
  char buf[4096];
  while (!fds.empty()) {
    std::vector<pollfd> p;
    for (const auto &f : fds) p.push_back({f.first, POLLIN, 0});
    if (poll(p.data(), p.size(), 60000) <= 0) return;
    for (size_t i = p.size(); i-- > 0;) {
      if (p[i].revents == 0) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        fds[i].second->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(p[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
      }
    }
  }
}

// The program with standard input from /dev/null.
Run run(const std::vector<std::string> &args) {
  Run r;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1], null}) close(fd);
    exec_tool(args);
  }
  close(out[1]);
  close(err[1]);
  drain({{out[0], &r.out}, {err[0], &r.err}});
  r.status = exit_status(pid);
  return r;
}

// The program on a terminal without echo or output translation, standard error
// apart: each answer is typed once the output so far ends with the prompt; an
// empty answer ends the input.
Run run_on_terminal(const std::vector<std::string> &args, const std::vector<std::string> &answers) {
  Run r;
  int err[2];
  if (pipe(err) != 0) return r;
  termios raw{};
  cfmakeraw(&raw);
  raw.c_lflag |= ICANON;  // lines, as a user types them, and ^D for the end of input
  raw.c_cc[VEOF] = 4;
  int master = -1;
  fflush(nullptr);
  pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    close(err[1]);
    exec_tool(args);
  }
  close(err[1]);
  const std::string prompt = "Continue (y/n)? ";
  size_t next = 0;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program has closed the terminal
    r.out.append(buf, static_cast<size_t>(n));
    if (next < answers.size() && r.out.size() >= prompt.size() &&
        r.out.compare(r.out.size() - prompt.size(), prompt.size(), prompt) == 0) {
      const std::string &a = answers[next++];
      std::string typed = a.empty() ? "\x04" : a;
      if (write(master, typed.data(), typed.size()) < 0) break;
    }
  }
  drain({{err[0], &r.err}});
  r.status = exit_status(pid);
  close(master);
  return r;
}

// The bodies the daemon received since the last call, one "address body" line
// each.
std::string take_bodies(const std::string &path) {
  std::string text;
  FILE *fp = fopen(path.c_str(), "r");
  if (fp != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
    fclose(fp);
  }
  truncate(path.c_str(), 0);
  return text;
}

struct Case {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> answers;  // typed on a terminal when not empty
  std::string out, err;
  int status;
  std::string bodies;  // "*": not compared
};

// Runs each case; the first that differs is shown and gives its number.
int run_cases(const std::vector<Case> &cases, const std::string &bodies_path, int first_step) {
  int step = first_step;
  for (const Case &c : cases) {
    ++step;
    Run r = c.answers.empty() ? run(c.args) : run_on_terminal(c.args, c.answers);
    std::string bodies = take_bodies(bodies_path);
    if (r.out != c.out || r.err != c.err || r.status != c.status ||
        (c.bodies != "*" && bodies != c.bodies)) {
      fprintf(stderr, "%s:\n--- out\n%s\n--- err\n%s\n--- status %d\n--- bodies\n%s\n", c.name,
              r.out.c_str(), r.err.c_str(), r.status, bodies.c_str());
      return step;
    }
  }
  return 0;
}

// The request the tool sends, as the daemon receives it; `after` holds the keys
// that follow "SourceCluster" (the task context a controller is to receive).
std::string op(const std::string &address, const std::string &type, const std::string &names,
               const std::string &options = "", const std::string &tag = "",
               const std::string &after = "") {
  std::string text = address + " {\"OperationType\" : \"" + type +
                     "\",\n\"ObjectType\" : \"Tessarine\",\n\"IsOperationList\" : 0,\n"
                     "\"CLIOperation\" : 1,\n\"ObjectNames\" : [" +
                     names + "],\n";
  if (!options.empty()) text += "\"OperationOptions\" : [" + options + "],\n";
  if (!tag.empty()) text += "\"TaskContext\" : {\"Tag\" : \"" + tag + "\"},\n";
  text += "\"SourceCluster\" : \"B\"" + after + "}\n";
  return text;
}

const std::string kRefusal = "HXC WARNING Q-16-25-40609 " + kUnreachable + "\n";
const std::string kStarted = "HXC NOTICE Q-16-25-40251 Operation started\n";
const std::string kQuestion =
    "Do you want to perform the operation ignoring any unreachable tiers? ";
const std::string kPrompt = "Continue (y/n)? ";

// Runs the cases in a network of their own, against the scripted daemon when
// `with_daemon`.
int run_in_network(const TempDir &home, bool with_daemon, const std::vector<Case> &cases) {
  return in_own_network([&] {
    Daemon daemon;
    std::string bodies = home / "bodies";
    CHECK_OR(2, !with_daemon || daemon.start(bodies));
    CHECK_OR(3, client_setup(home));
    return run_cases(cases, bodies, 10);
  });
}

TEST(TzqsvcProgram, SendsOneOperationAndPrintsTheAnswer) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  std::vector<Case> cases = {
      {"tagged start",
       {"-start", "t1", "-tag", "night"},
       {},
       "",
       "",
       0,
       op("127.0.0.1", "-start", "\"t1\"", "", "night")},
      {"forced stop",
       {"-stop", "-force", "t1"},
       {},
       "",
       "",
       0,
       op("127.0.0.1", "-stop", "\"t1\"", "\"-force\"")},
      {"ignoring stop asks nothing",
       {"-stop", "-ignore", "-force", "tq"},
       {},
       kStarted,
       "",
       0,
       op("127.0.0.1", "-stop", "\"tq\"", "\"-force\",\n\"-ignore\"")},
      {"no prompt, ignore twice: no -ignore",
       {"-start", "-noprompt", "-ignore", "tq"},
       {},
       "",
       kRefusal,
       3,
       op("127.0.0.1", "-start", "\"tq\"")},
      {"refusal without a terminal: end of input is no",
       {"-start", "tq"},
       {},
       kQuestion + kPrompt,
       kRefusal,
       3,
       op("127.0.0.1", "-start", "\"tq\"")},
      {"flush",
       {"-flush", "tf"},
       {},
       "HXC NOTICE Q-16-25-40261 Flushed the operations of tessarine tf\n",
       "",
       0,
       op("127.0.0.1", "-flush", "\"tf\"")},
      {"two objects", {"-flush", "two"}, {}, "", "", 1, "*"},
      {"not JSON", {"-stop", "text"}, {}, "", "", 1, "*"},
      {"empty body", {"-stop", "none"}, {}, "", "", 1, "*"},
      {"refused access",
       {"-flush", "deny"},
       {},
       "",
       "HXC WARNING Q-16-25-30903 TZQD did not allow access\n",
       1,
       "*"},
      {"argument error sends nothing",
       {"-start", "t1", "t2"},
       {},
       "HXC INFO Q-16-25-30001 Usage:\n\ttzqsvc -start <tzq> [-tag <tag>]\n"
       "\ttzqsvc [-help]\n\n",
       "HXC WARNING Q-16-25-30015 Invalid arguments\n",
       1,
       ""},
  };
  EXPECT_CHILD_OK(run_in_network(client_home, true, cases));
}

TEST(TzqsvcProgram, AsksWhetherToGoOnWithoutUnreachableClusters) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  std::vector<Case> cases = {
      {"yes after the question",
       {"-start", "-propagate", "tq", "-tag", "night"},
       {"Y\n"},
       kQuestion + kPrompt + kStarted,
       kRefusal,
       0,
       op("127.0.0.1", "-start", "\"tq\"", "\"-propagate\"", "night") +
           op("127.0.0.1", "-start", "\"tq\"", "\"-ignore\",\n\"-propagate\"", "night")},
      {"no",
       {"-stop", "tq"},
       {"n\n"},
       kQuestion + kPrompt,
       kRefusal,
       3,
       op("127.0.0.1", "-stop", "\"tq\"")},
      {"yes is two answers, then the end of input",
       {"-stop", "tq"},
       {"yes\n", ""},
       kQuestion + kPrompt + kPrompt + kPrompt,
       kRefusal,
       3,
       op("127.0.0.1", "-stop", "\"tq\"")},
      {"the controller asks",
       {"-stop", "tc"},
       {"y\n"},
       kQuestion + kPrompt + kStarted,
       kRefusal,
       0,
       op("127.0.0.1", "-stop", "\"tc\"") +
           op("127.0.0.2", "-stop", "\"tc\"", "\"-force\"", "",
              ",\n\"TaskContext\" : {\"Tag\" : \"night\"}") +
           op("127.0.0.2", "-stop", "\"tc\"", "\"-force\",\n\"-ignore\"", "",
              ",\n\"TaskContext\" : {\"Tag\" : \"night\"}")},
  };
  EXPECT_CHILD_OK(run_in_network(client_home, true, cases));
}

TEST(TzqsvcProgram, WithoutADaemonNothingIsAnswered) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  // The connection's own report comes first, on standard output.
  const std::string kRefused =
      "HXC INFO Q-16-25-32220 Error connecting to TZQ "
      "daemon on 127.0.0.1. Connection "
      "refused\n";
  std::vector<Case> cases = {
      {"start",
       {"-start", "t1"},
       {},
       kRefused,
       "HXC ERROR Q-16-25-30302 Cannot connect to TZQ daemon\n",
       1,
       ""},
      {"flush",
       {"-flush", "t1"},
       {},
       kRefused,
       "HXC ERROR Q-16-25-30302 Cannot connect to TZQ daemon\n",
       1,
       ""},
  };
  EXPECT_CHILD_OK(run_in_network(client_home, false, cases));
}

}  // namespace
