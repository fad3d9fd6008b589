// Each listener test runs in a child with a network namespace of its own: the family probe
// runs once per process, and the namespace's loopback decides what the probe finds.
#include "lib/ehttpd/v6sock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "lib/ehttpd/listeners.h"
#include "lib/ehttpd/pollset.h"
#include "lib/platform/unix/PlatformTesting.h"

namespace {

// Tests the listening pairs, the trace and the address text, running whatever depends on
// process-wide state in a process of its own. in_network forks, gives the child a new network
// namespace and executes the same program again for the current test; an environment entry tells
// that inner run which call's body to execute. The body gathers failed conditions as text with
// CHECK and sends them back through a pipe, while its standard output and error come back as
// files. The outer run judges the resulting ChildRun, because the inner run exits before its own
// test results are reported. The address text test needs none of this and runs in place.
enum class Net { kDualIp, kIpv4Only };

// The defaults are also what in_network returns when the inner run passes over an earlier call or
// the pipe cannot be made; a status of -1 does not count as a clean exit.
struct ChildRun {
  int status = -1;
  std::string failures;  // what the child found wrong, one line each
  std::string out;       // the child's standard output
  std::string err;       // the child's standard error
  bool skipped = false;
};

// A short write counts as failure, since the value must arrive whole in one call.
bool write_proc(const char* path, const char* value) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = write(fd, value, strlen(value)) == static_cast<ssize_t>(strlen(value));
  close(fd);
  return ok;
}

// A new network namespace starts with its loopback down, and without it neither the probe nor the
// clients could connect. The flags are read first so that IFF_UP is added to those already set.
bool loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq req {};
  strcpy(req.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &req) == 0;
  close(s);
  return ok;
}

// The environment entry that marks the fresh test program run inside the namespace:
// "<report descriptor>:<call number>:<directory>".
constexpr const char* kInnerRun = "TZQ_V6SOCK_TEST_INNER";

// Runs `body` in a fresh run of this test program inside a new network namespace set up as
// `net`, with its standard output and error going to files of `dir`; `body` is given the
// directory and returns "" or what failed. The family probe, the pair table, the listeners
// and the poll set are the process's: a forked child would inherit what earlier tests of
// the same process left in them, so the child runs this test again from the start (as its
// only test) and, at the same call of this function, runs the body in a clean process.
ChildRun in_network(Net net, const TempDir& dir, const std::function<std::string(const std::string&)>& body) {
  // The calls are counted within each test.
  static const ::testing::TestInfo* counted = nullptr;
  static int calls = 0;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // A new test restarts the numbering at 0. The inner run executes just one test and also starts
  // at 0, so both runs give a call the same number.
  if (test != counted) {
    counted = test;
    calls = 0;
  }
  // Counted before any early return, so that passed-over calls keep their numbers too.
  const int call = calls++;
  ChildRun run;
  if (const char* inner = getenv(kInnerRun)) {
    int report = -1, wanted = -1, used = 0;
    // %n is not included in sscanf's result, so 2 means both numbers were read, and used stays 0
    // if the second colon is missing. For "5:1:/tmp/x" this gives report 5, wanted 1 and used 4,
    // which leaves "/tmp/x" as the directory.
    if (sscanf(inner, "%d:%d:%n", &report, &wanted, &used) != 2 || used == 0) _exit(95);
    if (call != wanted) return run;  // an earlier call of the test, done by the outer run
    const std::string here = inner + used;
    // This run's own directory is never used: the outer run's is.
    std::error_code ec;
    // Removed by hand because the _exit below skips the destructor of the TempDir.
    std::filesystem::remove_all(dir.path(), ec);
    // Calls of one test share the directory, so truncating keeps the output of an earlier call out
    // of this one.
    int o = open((here + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int e = open((here + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    close(o);
    close(e);
    const std::string failed = body(here);
    // _exit does not flush stdio, and the trace file is not closed by the code under test, so
    // buffered lines would be lost without this.
    fflush(nullptr);
    ssize_t n = write(report, failed.data(), failed.size());
    (void)n;
    // Leaves before the rest of the test runs here. The status is 0 even when the body found
    // something wrong; that travels through the pipe.
    _exit(0);
  }
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // The descriptors are not close-on-exec, so the write end stays open across execl under the same
  // number, which is the one passed in the mark.
  int report[2];
  if (pipe(report) != 0) return run;
  std::string out = dir / "stdout";
  std::string err = dir / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    // Hides the inner run's own test messages; the body's output is redirected to the files later,
    // just before the body starts.
    int quiet = open("/dev/null", O_RDWR);
    dup2(quiet, 1);
    dup2(quiet, 2);
    close(quiet);
    // Status 77 is turned into `skipped` by the parent. Creating the namespace needs privileges
    // the test may not have.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    std::string failed;
    // These settings belong to the namespace, so the host keeps its IPv6. Loopback is switched off
    // as well, because the probe binds to ::1.
    if (net == Net::kIpv4Only &&
        (!write_proc("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1") ||
         !write_proc("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "1"))) {
      failed = "cannot switch IPv6 off\n";
    }
    if (!loopback_up()) failed += "cannot bring loopback up\n";
    if (failed.empty()) {
      const std::string mark = std::to_string(report[1]) + ":" + std::to_string(call) + ":" + dir.path();
      setenv(kInnerRun, mark.c_str(), 1);
      unsetenv("GTEST_OUTPUT");  // the outer run writes the report
      // The namespace and the environment survive the exec, while memory starts afresh: no probe
      // result, an empty table and no listeners. On success this does not return.
      execl("/proc/self/exe", "v6sock_test", filter.c_str(), static_cast<char*>(nullptr));
      failed = "cannot run the test program again\n";
    }
    // Reached when the set-up or the exec failed; the text shows up in `failures` like a failed
    // check.
    ssize_t n = write(report[1], failed.data(), failed.size());
    (void)n;
    _exit(0);
  }
  // Without this the parent itself would hold a write end open, and the read loop would never see
  // the end of the pipe.
  close(report[1]);
  char buf[512];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0) run.failures.append(buf, n);
  close(report[0]);
  // Waits after the pipe is drained, so a child with much to report cannot block on a full pipe. A
  // signal merely repeats the wait.
  while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  run.skipped = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 77;
  // Read after the child has ended, when the files are complete.
  run.out = read_text(out);
  run.err = read_text(err);
  return run;
}

// Needs a string named `failed` in scope. It records the condition's text and goes on, so one run
// can report several failures.
#define CHECK(cond)                                   \
  do {                                                \
    if (!(cond)) failed += std::string(#cond) + "\n"; \
  } while (0)

// The expectations must stay non-fatal for the inner run: there a passed-over call yields a status
// of -1 and fails here, and the test still has to go on to its next call. That failure is not
// seen, as the inner run leaves through _exit.
void expect_clean(const ChildRun& run) {
  if (run.skipped) GTEST_SKIP() << "needs a network namespace of its own (root)";
  EXPECT_TRUE(exited_zero(run.status)) << "stderr: " << run.err;
  EXPECT_EQ(run.failures, "");
}

int local_port(int s) {
  struct sockaddr_storage ss {};
  socklen_t len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// A blocking client connected to `addr` at `port`, or -1.
int connect_to(const char* addr, int port) {
  struct sockaddr_storage ss {};
  socklen_t len;
  int family;
  // A colon occurs in IPv6 text but not in dotted IPv4, so it is enough to choose the family.
  if (strchr(addr, ':') != nullptr) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, addr, &sin6->sin6_addr);
    len = sizeof *sin6;
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &sin->sin_addr);
    len = sizeof *sin;
  }
  int s = socket(family, SOCK_STREAM, 0);
  if (connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The peer address text of the next connection on `listener` once it is ready, or "".
std::string accept_peer(int listener) {
  // The listeners are non-blocking, so accept alone could return before the connection is there;
  // poll waits up to five seconds for it.
  struct pollfd p = {listener, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return "";
  struct sockaddr_storage peer {};
  socklen_t len = sizeof peer;
  int a = accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
  if (a < 0) return "";
  close(a);
  char text[128];
  const char* shown = v6inet_ntop(reinterpret_cast<sockaddr*>(&peer), text, sizeof text);
  // "?" marks a connection whose address could not be shown, as distinct from "" for no connection
  // at all.
  return shown != nullptr ? shown : "?";
}

bool nothing_waiting(int listener) {
  struct pollfd p = {listener, POLLIN, 0};
  // No waiting is needed: a loopback connect returns once the connection is queued, so one that
  // went to the wrong listener would be visible already.
  return poll(&p, 1, 0) == 0;
}

// F_GETFD fails on a closed descriptor. The answer holds just as long as nothing opened since has
// been given the same number.
bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST(DualStackListener, OnADualIpHostEachFamilyHasItsOwnSocketOnThePort) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string trace = dir / "trace";
  ChildRun run = in_network(Net::kDualIp, dir, [&](const std::string& here) {
    std::string failed;
    // Set before the first call into the listeners, because the name is read once, in v6init. The
    // path is built from `here`, as the captured `trace` belongs to the inner run's own directory,
    // which has been removed.
    setenv("IPV6_TRACEFILE", (here + "/trace").c_str(), 1);
    int id = open_listening_port(2410);
    CHECK(id == 1);
    int s4 = v6getsocket(id, V6SOCK_IPV4);
    int s6 = v6getsocket(id, V6SOCK_IPV6);
    CHECK(s4 >= 0 && s6 >= 0 && s4 != s6);
    CHECK(v6getsocket(id, 3) == -1);
    CHECK(v6getsocket(id, 0) == -1);
    int only = 0;
    socklen_t len = sizeof only;
    // The option is expected because the probe finds this namespace to be dual IP; listen_on
    // leaves it alone otherwise.
    CHECK(getsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &only, &len) == 0 && only == 1);
    int reuse = 0;
    len = sizeof reuse;
    CHECK(getsockopt(s4, SOL_SOCKET, SO_REUSEADDR, &reuse, &len) == 0 && reuse == 1);
    CHECK(local_port(s4) == 2410 && local_port(s6) == 2410);
    for (int s : {s4, s6}) {
      CHECK((fcntl(s, F_GETFL) & O_NONBLOCK) != 0);
      CHECK((fcntl(s, F_GETFD) & FD_CLOEXEC) != 0);
    }
    int c4 = connect_to("127.0.0.1", 2410);
    CHECK(c4 >= 0);
    CHECK(accept_peer(s4) == "127.0.0.1");
    // The text alone would not reveal a wrong socket, since v6inet_ntop shows a mapped IPv4 peer
    // in dotted form too. The empty IPv6 queue does.
    CHECK(nothing_waiting(s6));
    int c6 = connect_to("::1", 2410);
    CHECK(c6 >= 0);
    CHECK(accept_peer(s6) == "::1");
    CHECK(nothing_waiting(s4));
    close(c4);
    close(c6);
    v6close(id);
    CHECK(!is_open(s4) && !is_open(s6));
    return failed;
  });
  expect_clean(run);
  std::string text = read_text(trace);
  // Checks that each line is present, not the order in which they come.
  for (const char* line : {"isdualIP: ipv6 support available\n",
                           "isdualIP: ipv4 support available\n",
                           "v6init: This is dual IP machine\n",
                           "v6listen: setsockopt IPV6_V6ONLY set.\n",
                           "v6listen: Listen successfull on 2410 port for ipv6\n",
                           "v6listen: Listen successfull on 2410 port for ipv4\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  }
  struct stat st;
  ASSERT_EQ(stat(trace.c_str(), &st), 0);
  // The trace is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(run.out, "");
}

TEST(DualStackListener, OnAPureIpv4HostAPairHasNoIpv6Socket) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string trace = dir / "trace";
  ChildRun run = in_network(Net::kIpv4Only, dir, [&](const std::string& here) {
    std::string failed;
    setenv("IPV6_TRACEFILE", (here + "/trace").c_str(), 1);
    int id = open_listening_port(2410);
    CHECK(id == 1);
    // Here -1 is the stored value of an entry in use, as the id was handed out just above.
    CHECK(v6getsocket(id, V6SOCK_IPV6) == -1);
    int s4 = v6getsocket(id, V6SOCK_IPV4);
    CHECK(s4 >= 0);
    int c4 = connect_to("127.0.0.1", 2410);
    CHECK(c4 >= 0);
    CHECK(accept_peer(s4) == "127.0.0.1");
    close(c4);
    return failed;
  });
  expect_clean(run);
  std::string text = read_text(trace);
  EXPECT_NE(text.find("v6init: This is a pure ipv4 machine\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("ipv6 support available"), std::string::npos) << text;
}

TEST(DualStackListener, TheNinthPairGrowsTheTableAndFreedIdsComeFirst) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ChildRun run = in_network(Net::kDualIp, dir, [&](const std::string&) {
    std::string failed;
    int err = -1;
    for (int i = 1; i <= 8; ++i) CHECK(v6listen(3000 + i, 16, &err) == i && err == 0);
    CHECK(v4v6sockets.size == 8);
    // Index 7 was the last free entry, so lastempty equals the size of 8. The scan finds no gap,
    // the table grows to 16, and index 8 becomes id 9.
    CHECK(v6listen(3009, 16, &err) == 9);
    CHECK(v4v6sockets.size == 16);
    return failed;
  });
  expect_clean(run);

  // The second call of this test: its inner run passes over the call above and starts with an
  // empty table, so ids and ports begin again.
  run = in_network(Net::kDualIp, dir, [&](const std::string&) {
    std::string failed;
    int err = -1;
    for (int i = 1; i <= 3; ++i) CHECK(v6listen(3000 + i, 16, &err) == i);
    int s4 = v6getsocket(2, V6SOCK_IPV4);
    int s6 = v6getsocket(2, V6SOCK_IPV6);
    CHECK(v6close(2) == 0);
    CHECK(!is_open(s4) && !is_open(s6));
    CHECK(v6getsocket(2, V6SOCK_IPV4) == -1);
    CHECK(v6getsocket(2, V6SOCK_IPV6) == -1);
    // Ignored: an id that was never handed out, ids outside the table, a freed id.
    int kept = v6getsocket(1, V6SOCK_IPV4);
    for (int id : {0, -1, 17, 2}) CHECK(v6close(id) == 0);
    CHECK(is_open(kept) && v6getsocket(1, V6SOCK_IPV4) == kept);
    CHECK(v4v6sockets.list[0].flag == V6SOCK_IN_USE);
    // After three pairs lastempty is 3, and closing id 2 does not move it, so ids 4 to 8 come
    // first. Taking index 7 leaves nothing above it, and the search wraps round to index 1, which
    // is id 2.
    for (int i = 4; i <= 8; ++i) CHECK(v6listen(3000 + i, 16, &err) == i);
    CHECK(v6listen(3002, 16, &err) == 2);
    CHECK(v4v6sockets.size == 8);
    // Reusing id 2 filled the table again, so this pair makes it grow.
    CHECK(v6listen(3009, 16, &err) == 9);
    CHECK(v4v6sockets.size == 16);
    return failed;
  });
  expect_clean(run);
}

// The count includes the descriptor the directory iterator itself holds. That is the same on each
// call, so two counts can be compared.
int open_descriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(DualStackListener, APortInUseIsRefusedWithTheReason) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ChildRun run = in_network(Net::kDualIp, dir, [&](const std::string&) {
    std::string failed;
    // Runs the probe and opens any trace before descriptors are counted, so that just the
    // listener's own are compared.
    v6init();
    // Occupies the port for IPv4 alone. The IPv6 socket of the pair is opened first and succeeds,
    // which exercises closing it when IPv4 then fails.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(2410);
    CHECK(bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0);
    CHECK(listen(busy, 1) == 0);
    int before = open_descriptors();
    CHECK(open_listening_port(2410) == -1);
    CHECK(open_descriptors() == before);  // the IPv6 socket opened first is closed again
    int err = 0;
    CHECK(v6listen(2410, 16, &err) == -1 && err == EADDRINUSE);
    // An entry is taken after both sockets are listening, so the two refusals leave the table
    // untouched and the next pair still gets id 1.
    for (int i = 0; i < v4v6sockets.size; ++i) CHECK(v4v6sockets.list[i].flag == 0);
    close(busy);
    CHECK(open_listening_port(2410) == 1);
    return failed;
  });
  expect_clean(run);
  EXPECT_NE(run.err.find("open_listening_port(2410): Address already in use\n"),
            std::string::npos)
      << run.err;
}

TEST(DualStackListener, TheTraceFileNameDecidesWhereTheTraceGoes) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  struct Row {
    const char* name;
    std::string path;
    bool attempted;  // a file was tried: failing, the trace went to standard output
  } rows[] = {
      {"4097 characters: tracing off", "/" + std::string(4096, 'n'), false},
      {"4096 characters: tried", "/" + std::string(4095, 'n'), true},
  };
  // Each row is one call of in_network, numbered 0 and 1. The leading slash counts: 1 + 4096 is
  // over the limit, 1 + 4095 just within it. The second path is tried but cannot be opened, as a
  // single name that long exceeds what file systems allow.
  for (const Row& r : rows) {
    ChildRun run = in_network(Net::kDualIp, dir, [&](const std::string&) {
      setenv("IPV6_TRACEFILE", r.path.c_str(), 1);
      v6init();
      return std::string();
    });
    expect_clean(run);
    if (r.attempted) {
      // rfind with position 0 can match at the start alone, so the message must come before any
      // trace line.
      EXPECT_EQ(run.out.rfind("Error in the opening the " + r.path +
                                  " logfile, the trace will sent to stdout\n",
                              0),
                0u)
          << r.name;
      EXPECT_NE(run.out.find("v6init: This is dual IP machine\n"), std::string::npos) << r.name;
    } else {
      EXPECT_EQ(run.out, "") << r.name;
    }
  }
}

TEST(DualStackListener, ATracePathThatIsASymbolicLinkIsNotFollowed) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string target = dir / "target";
  std::string link = dir / "trace";
  // The outer run makes the target and the link in its own directory, and the body reaches the
  // link through `here`.
  ASSERT_TRUE(write_text(target, "", 0600));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ChildRun run = in_network(Net::kDualIp, dir, [&](const std::string& here) {
    setenv("IPV6_TRACEFILE", (here + "/trace").c_str(), 1);
    v6init();
    return std::string();
  });
  expect_clean(run);
  // Still empty, so nothing was written through the link; the trace went to standard output
  // instead.
  EXPECT_EQ(read_text(target), "");
  EXPECT_EQ(run.out.rfind("Error in the opening the " + link +
                              " logfile, the trace will sent to stdout\n",
                          0),
            0u)
      << run.out;
}

TEST(DualStackListener, WithoutAnyUsableFamilyTheProcessAborts) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ChildRun run = in_network(Net::kDualIp, dir, [&](const std::string&) {
    // No socket of either family can be made once every descriptor is taken.
    struct rlimit lim = {64, 64};
    // Takes effect on this process alone, which is about to end. Standard error is open already,
    // so the message can still be written when no descriptor is left.
    setrlimit(RLIMIT_NOFILE, &lim);
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    v6init();
    // Reached just when v6init fails to abort; the text then explains the failed expectation
    // below.
    return std::string("v6init returned");
  });
  // expect_clean would demand an exit status of 0, while here the child has to die from SIGABRT.
  if (run.skipped) GTEST_SKIP() << "needs a network namespace of its own (root)";
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) << run.failures;
  EXPECT_EQ(run.err, "isdualIP: Neither ipv4 nor ipv6 socket can be created\n");
}

TEST(ListeningPorts, EachPortOfTheListOpensPlainOrTls) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ChildRun run = in_network(Net::kDualIp, dir, [&](const std::string&) {
    std::string failed;
    shttpd_ctx ctx{};
    // The expectations below show the reading: "u" makes a listener unsecure, while "s" or no
    // letter leaves is_unsecure at 0. The blank after the first comma must do no harm.
    char ports[] = "3001u, 3002,3003s";
    ctx.ports = ports;
    open_listening_ports(&ctx);
    std::vector<listener*> opened;
    // The list is circular with `listeners` as its head, so the walk ends on coming back to it.
    for (llhead* l = listeners.next; l != &listeners; l = l->next) {
      opened.push_back(LL_ENTRY(l, listener, link));
    }
    CHECK(opened.size() == 3);
    // CHECK does not stop the body, so this return keeps the indexing below within the vector.
    if (opened.size() != 3) return failed;
    CHECK(opened[0]->is_unsecure == 1 && opened[1]->is_unsecure == 0 &&
          opened[2]->is_unsecure == 0);
    CHECK(opened[0]->ctx == &ctx);
    // Each port's IPv4 socket, then its IPv6 socket, in its own poll slot.
    CHECK(poll_fd_set.count == 6);
    for (int id = 1; id <= 3; ++id) {
      // Two slots for each id, IPv4 first: id 2 has slots 2 and 3, and id 3 has slots 4 and 5.
      int slot4 = (id - 1) * 2;
      CHECK(poll_fd_set.fds[slot4].fd == v6getsocket(id, V6SOCK_IPV4));
      CHECK(poll_fd_set.fds[slot4 + 1].fd == v6getsocket(id, V6SOCK_IPV6));
      CHECK(poll_fd_set.lp[slot4].pos == slot4 && poll_fd_set.lp[slot4 + 1].pos == slot4 + 1);
      CHECK(poll_fd_set.lp[slot4].l == opened[id - 1] &&
            poll_fd_set.lp[slot4 + 1].l == opened[id - 1]);
      CHECK(local_port(v6getsocket(id, V6SOCK_IPV4)) == 3000 + id);
    }
    return failed;
  });
  expect_clean(run);
}

TEST(ListeningPorts, APortThatCannotBeOpenedEndsTheProcess) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ChildRun run = in_network(Net::kDualIp, dir, [&](const std::string&) {
    // Holding the IPv4 port makes the pair fail, and with it the whole list.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(3001);
    bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(busy, 1);
    shttpd_ctx ctx{};
    char ports[] = "3001u";
    ctx.ports = ports;
    open_listening_ports(&ctx);
    return std::string("returned");
  });
  if (run.skipped) GTEST_SKIP() << "needs a network namespace of its own (root)";
  // Status 1 comes from the code under test: in_network itself ends its child with 0, 77 or 95,
  // and a body that returned would give 0.
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.failures;
  EXPECT_EQ(run.err, "open_listening_port(3001): Address already in use\ncannot open port 3001\n");
}

TEST(V6InetNtop, ShowsMappedIpv4AddressesDotted) {
  struct Row {
    const char* name;
    int family;
    const char* addr;
    const char* shown;
  } rows[] = {
      {"mapped loopback", AF_INET6, "::ffff:127.0.0.1", "127.0.0.1"},
      {"mapped other", AF_INET6, "::ffff:192.0.2.7", "192.0.2.7"},
      {"IPv6 loopback", AF_INET6, "::1", "::1"},
      {"IPv6", AF_INET6, "2001:db8::5", "2001:db8::5"},
      {"IPv4", AF_INET, "10.1.2.3", "10.1.2.3"},
  };
  for (const Row& r : rows) {
    // Zeroed for each row, so no bytes of the previous address remain.
    struct sockaddr_storage ss {};
    if (r.family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, r.addr, &sin6->sin6_addr), 1) << r.name;
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, r.addr, &sin->sin_addr), 1) << r.name;
    }
    char buf[128];
    const char* got = v6inet_ntop(reinterpret_cast<sockaddr*>(&ss), buf, sizeof buf);
    ASSERT_NE(got, nullptr) << r.name;
    EXPECT_STREQ(got, r.shown) << r.name;
  }
  struct sockaddr_un un {};
  un.sun_family = AF_UNIX;
  char buf[128];
  // A family other than the two IP ones has no text form here, and a null address is answered
  // before its family is read.
  EXPECT_EQ(v6inet_ntop(reinterpret_cast<sockaddr*>(&un), buf, sizeof buf), nullptr);
  EXPECT_EQ(v6inet_ntop(nullptr, buf, sizeof buf), nullptr);
}

}  // namespace
