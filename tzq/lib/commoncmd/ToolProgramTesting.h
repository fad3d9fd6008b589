// Test support for the operation tools run as programs against a scripted daemon in a network
// of the test's own: the daemon (the embedded server with a "/TZQ" handler, over the library's
// TLS with test-profile credentials) listens on port 2410 of every loopback address, records
// each body with the address it came to and answers by rules on address and body; 127.0.0.1
// plays the local daemon and 127.0.0.2 a controller cluster. A case runs the program once and
// compares standard output, standard error, exit status and the bodies received byte for
// byte. Needs QLNS_PROFILE_TOOL and QLNSAT_LIB_DIR (tls_test_support.h).
#pragma once

#include <errno.h>
#include <fcntl.h>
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

namespace tool_program {

using namespace ehttpd_test;

struct Rule {
  std::string address;  // empty: any
  std::string needle;
  std::string answer;  // the whole answer: status line, headers, body
};

inline std::vector<Rule> g_rules;
inline std::string g_record_path;

inline std::string local_address(shttpd_arg* arg) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int sock = static_cast<conn*>(arg->priv)->rem.chan.sock;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text) != nullptr ? text : "?";
}

// The first rule whose address and needle match answers; without one, {"ExitCode": 0}.
inline void scripted(shttpd_arg* arg) {
  std::string* got = cmd_testing::take_post_body(arg);
  if (got == nullptr) return;
  std::string address = local_address(arg);
  FILE* fp = fopen(g_record_path.c_str(), "a");
  if (fp != nullptr) {
    fprintf(fp, "%s %s\n", address.c_str(), got->c_str());
    fclose(fp);
  }
  std::string answer = "HTTP/1.1 200 OK\r\n\r\n[{\"ExitCode\": 0}]";
  for (const Rule& rule : g_rules) {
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

inline std::string ok(const std::string& body) { return "HTTP/1.1 200 OK\r\n\r\n" + body; }

// One record of "ErrorMessages".
inline std::string record(int sev, int number, const std::string& text) {
  return "{\"Severity\": " + std::to_string(sev) +
         ", \"CategoryId\": 25, \"MessageId\": " + std::to_string(number) + ", \"Message\": \"" +
         text + "\"}";
}

struct Daemon {
  ServerChild server;
  TempDir home;
  bool start(const std::vector<Rule>& rules, const std::string& record_path) {
    g_rules = rules;
    g_record_path = record_path;
    server.tls = 2410;
    server.handler = scripted;
    return server.start(profiles(), home);
  }
};

// The client side: the host's credential, "tzqmain.json" naming the local cluster B.
inline bool client_setup(const TempDir& home) {
  if (!host_credential(profiles(), home)) return false;
  write_text(profiles().file("hostA") + "/clusteruuidfile", std::string(kClusterUuid) + "\n");
  write_text(home / "tzqmain.json", "{\"TargetClusterName\": \"B\"}");
  return true;
}

struct Run {
  std::string out, err;
  int status = -1;
};

[[noreturn]] inline void exec_tool(const char* program, const std::vector<std::string>& args) {
  alarm(60);
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program, argv.data());
  _exit(127);
}

inline int exit_status(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline void drain(std::vector<std::pair<int, std::string*>> fds) {
  char buf[4096];
  while (!fds.empty()) {
    std::vector<pollfd> p;
    for (const auto& f : fds) p.push_back({f.first, POLLIN, 0});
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
inline Run run(const char* program, const std::vector<std::string>& args) {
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
    exec_tool(program, args);
  }
  close(out[1]);
  close(err[1]);
  drain({{out[0], &r.out}, {err[0], &r.err}});
  r.status = exit_status(pid);
  return r;
}

// The program on a terminal without echo or output translation, standard error apart: each
// answer is typed once the output so far ends with `prompt`; an empty answer ends the input.
inline Run run_on_terminal(const char* program, const std::vector<std::string>& args,
                           const std::vector<std::string>& answers, const std::string& prompt) {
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
    exec_tool(program, args);
  }
  close(err[1]);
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
      const std::string& a = answers[next++];
      std::string typed = a.empty() ? "\x04" : a;
      if (write(master, typed.data(), typed.size()) < 0) break;
    }
  }
  drain({{err[0], &r.err}});
  r.status = exit_status(pid);
  close(master);
  return r;
}

// The bodies the daemon received since the last call, one "address body" line each.
inline std::string take_bodies(const std::string& path) {
  std::string text;
  FILE* fp = fopen(path.c_str(), "r");
  if (fp != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
    fclose(fp);
  }
  if (truncate(path.c_str(), 0) != 0 && errno != ENOENT) text += "(not emptied)";
  return text;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> answers;  // typed on a terminal when not empty
  std::string out, err;
  int status;
  std::string bodies;  // "*": not compared
};

// The program a run of cases starts, and the prompt its terminal cases answer.
struct Program {
  const char* path;
  std::string prompt;
};

// Runs each case; every case that differs is shown, and the first gives its number.
inline int run_cases(const Program& program, const std::vector<Case>& cases,
                     const std::string& bodies_path, int first_step) {
  int step = first_step;
  int failed = 0;
  for (const Case& c : cases) {
    ++step;
    Run r = c.answers.empty() ? run(program.path, c.args)
                              : run_on_terminal(program.path, c.args, c.answers, program.prompt);
    std::string bodies = take_bodies(bodies_path);
    if (r.out != c.out || r.err != c.err || r.status != c.status ||
        (c.bodies != "*" && bodies != c.bodies)) {
      fprintf(stderr, "%s:\n--- out\n%s\n--- err\n%s\n--- status %d\n--- bodies\n%s\n", c.name,
              r.out.c_str(), r.err.c_str(), r.status, bodies.c_str());
      if (failed == 0) failed = step;
    }
  }
  return failed;
}

// Runs the cases in a network of their own, against the daemon scripted by `rules` unless
// `rules` is null (nothing listens then).
inline int run_in_network(const Program& program, const TempDir& home,
                          const std::vector<Rule>* rules, const std::vector<Case>& cases) {
  return cmd_testing::in_own_network([&] {
    Daemon daemon;
    std::string bodies = home / "bodies";
    CHECK_OR(2, rules == nullptr || daemon.start(*rules, bodies));
    CHECK_OR(3, client_setup(home));
    return run_cases(program, cases, bodies, 10);
  });
}

// The request a tool sends, as the daemon receives it (one "address body" line); `after`
// holds the keys that follow "SourceCluster" (the task context a controller is to receive).
inline std::string request(const std::string& address, const std::string& type,
                           const std::string& object_type, const std::string& names,
                           const std::string& options = "", const std::string& tag = "",
                           const std::string& after = "") {
  std::string text = address + " {\"OperationType\" : \"" + type + "\",\n\"ObjectType\" : \"" +
                     object_type + "\",\n\"IsOperationList\" : 0,\n\"CLIOperation\" : 1,\n";
  if (!names.empty()) text += "\"ObjectNames\" : [" + names + "],\n";
  if (!options.empty()) text += "\"OperationOptions\" : [" + options + "],\n";
  if (!tag.empty()) text += "\"TaskContext\" : {\"Tag\" : \"" + tag + "\"},\n";
  text += "\"SourceCluster\" : \"B\"" + after + "}\n";
  return text;
}

}  // namespace tool_program
