/*
 * Runs the Unix lock, file, descriptor, symbol and process functions against the real system,
 * using temporary directories, socket pairs and shell children. The spawn tests give one end of a
 * socket pair to spawn_process as the child's standard input and output and talk to the child
 * through the other. A Server supplies just the connection and context these calls read. Children
 * must be reaped by the test that starts them, because no_children looks at the whole test process
 * and a leftover would fail a later test.
 */
#include <errno.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "lib/ehttpd/compat.h"
#include "lib/ehttpd/defs.h"
#include "lib/platform/unix/PlatformTesting.h"

namespace {

TEST(CriticalSection, TheHoldingThreadTakesItAgain) {
  os_critical_section_t cs;
  init_critical_section(&cs);
  enter_critical_section(&cs);
  // With a plain mutex this second enter would block the thread on itself.
  enter_critical_section(&cs);
  leave_critical_section(&cs);
  leave_critical_section(&cs);
  bool taken = false;
  // A second thread shows that two leaves undo two enters; were the lock still held, the join
  // would never return.
  std::thread other([&] {
    enter_critical_section(&cs);
    taken = true;
    leave_critical_section(&cs);
  });
  other.join();
  EXPECT_TRUE(taken);
  destroy_critical_section(&cs);
}

TEST(PlatformLayer, SystemInformationIsTheSystemsNameRecord) {
  qxsysinfo info;
  ASSERT_EQ(get_qxsysinfo(&info), 0);
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  // Whole strings can be compared because the system's fields are shorter than the 254 characters
  // that get_qxsysinfo copies at most.
  EXPECT_STREQ(info.osname, u.sysname);
  EXPECT_STREQ(info.osrelease, u.release);
  EXPECT_STREQ(info.cputype, u.machine);
}

TEST(PlatformLayer, ProcessTreeOperationsAreStubsHere) {
  qx_vector* exclude = new_qx_vector(0, nullptr);
  EXPECT_EQ(killprocesstree(static_cast<unsigned long>(getpid()), exclude, 1), 0);
  EXPECT_EQ(getprocessid("init", 4), 0u);
  EXPECT_EQ(getparentprocessid(static_cast<unsigned long>(getpid())), 0u);
  qx_vector_delete(exclude);
  // Signal 0 delivers nothing and only checks that the process exists. The stub above was handed
  // the test's own id.
  EXPECT_EQ(kill(getpid(), 0), 0);  // still here
}

TEST(PlatformLayer, NamesDirectoriesAndDescriptors) {
  char buf[64];
  EXPECT_STREQ(get_default_var_directory(buf, sizeof buf), "/var/opt/QLNSfxqh");
  // Five bytes hold "/var" and the terminator, so the path is cut there.
  char small[5];
  EXPECT_STREQ(get_default_var_directory(small, sizeof small), "/var");
  const char name[] = "root";
  char* user = get_admin_user(name);
  char* group = get_admin_group(name);
  EXPECT_STREQ(user, "root");
  EXPECT_STREQ(group, "root");
  // Compares addresses, not text: the result must be a separate copy, or the free below would be
  // invalid.
  EXPECT_NE(user, name);
  free(user);
  free(group);

  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string sub = dir / "sub";
  EXPECT_EQ(my_mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(my_mkdir(sub.c_str(), 0700), -1);
  EXPECT_EQ(errno, EEXIST);
  std::string file = sub + "/f";
  int fd = my_open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(set_non_blocking_mode(fd), 0);
  int fl = fcntl(fd, F_GETFL);
  EXPECT_TRUE((fl & O_NONBLOCK) && (fl & O_APPEND)) << "the flag is added to those set";
  set_close_on_exec(fd);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  close(fd);
  // The number was closed just above and not reused, so reading its flags fails.
  EXPECT_EQ(set_non_blocking_mode(fd), -1);
  struct stat st;
  EXPECT_EQ(my_stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string moved = sub + "/g";
  EXPECT_EQ(my_rename(file.c_str(), moved.c_str()), 0);
  EXPECT_EQ(my_stat(file.c_str(), &st), -1);
  EXPECT_EQ(my_remove(moved.c_str()), 0);
  // remove also deletes an empty directory, so the file inside has to go first.
  EXPECT_EQ(my_remove(sub.c_str()), 0);
  char cwd[4096];
  ASSERT_NE(my_getcwd(cwd, sizeof cwd), nullptr);
  char want[4096];
  EXPECT_STREQ(cwd, getcwd(want, sizeof want));
  EXPECT_EQ(my_open((dir / "missing").c_str(), O_RDONLY, 0), -1);
}

TEST(PlatformLayer, LooksSymbolsUp) {
  // A null name opens the program itself with its loaded libraries, which is where getpid is
  // found.
  void* self = dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(my_dlsym(self, "getpid"), reinterpret_cast<void*>(&getpid));
  EXPECT_EQ(my_dlsym(self, "no_such_symbol_here"), nullptr);
  dlclose(self);
}

// ---- Child processes -------------------------------------------------------------------

struct Server {
  shttpd_ctx ctx{};
  conn c{};
  // `c` points into the same object, so a copied Server would still refer to the first one's
  // context.
  Server() { c.ctx = &ctx; }
};

bool no_children() {
  int status;
  // ECHILD means no child at all, running or ended. A running child gives 0 and an ended one its
  // id, and either makes the answer false; an ended one is also reaped by this call.
  return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Returns at end of stream, which comes only when every copy of the other end is closed. If
// spawn_process kept the parent's copy open, callers would hang here.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(SpawnProcess, InQuiesceModeStartsNothing) {
  Server s;
  s.ctx.quiesce_mode = 1;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  process_ctx pctx{};
  ASSERT_TRUE(no_children());
  EXPECT_EQ(spawn_process(&s.c, "/bin/true", nullptr, nullptr, sv[0], "/", &pctx), -2);
  EXPECT_TRUE(no_children());
  // The record was zeroed before the call, so 0 shows that it was not written.
  EXPECT_EQ(pctx.pid, 0);
  // 0 means both that the descriptor is open and that close-on-exec is still unset, as socketpair
  // made it.
  EXPECT_EQ(fcntl(sv[0], F_GETFD), 0) << "the socket stays the caller's";
  close(sv[0]);
  close(sv[1]);
}

TEST(SpawnProcess, RunsTheProgramInItsDirectoryOnTheSocket) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);  // inherited without close-on-exec: the child must not keep it
  // Descriptor numbers survive fork and exec, so the script can look for the pipe under its own
  // number in /proc; "closed" shows that the spawn shut it.
  std::string script = "#!/bin/sh\nread line\necho \"got $line in $(pwd)\"\n"
                       "[ -e /proc/$$/fd/" + std::to_string(leak[1]) +
                       " ] && echo leaked || echo closed\n";
  ASSERT_TRUE(write_text(dir / "prog.sh", script, 0755));
  Server s;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  process_ctx pctx{};
  std::string prog = "/some/where/prog.sh";  // only the base name is run, from the directory
  ASSERT_EQ(spawn_process(&s.c, prog.c_str(), nullptr, nullptr, sv[0], dir.path().c_str(), &pctx),
            0);
  EXPECT_EQ(fcntl(sv[0], F_GETFD), -1) << "the parent's copy of the socket is closed";
  EXPECT_STREQ(pctx.name, "prog.sh");
  ASSERT_EQ(write(sv[1], "ping\n", 5), 5);
  shutdown(sv[1], SHUT_WR);
  EXPECT_EQ(read_all(sv[1]), "got ping in " + dir.path() + "\nclosed\n");
  close(sv[1]);
  close(leak[0]);
  close(leak[1]);
  int status;
  ASSERT_EQ(waitpid(pctx.pid, &status, 0), pctx.pid);
  EXPECT_TRUE(exited_zero(status));
}

TEST(SpawnProcess, RunsTheInterpreterWithTheProgramsName) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Mode 0644 makes the file not executable: it can run only because the interpreter reads it.
  ASSERT_TRUE(write_text(dir / "plain.txt", "echo \"args: $0 $#\"\n", 0644));
  Server s;
  char interpreter[] = "/bin/sh";
  s.ctx.cgi_interpreter = interpreter;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  process_ctx pctx{};
  ASSERT_EQ(spawn_process(&s.c, "plain.txt", nullptr, nullptr, sv[0], dir.path().c_str(), &pctx),
            0);
  // $0 is the base name and $# is 0, so the name was the interpreter's only argument.
  EXPECT_EQ(read_all(sv[1]), "args: plain.txt 0\n");
  close(sv[1]);
  int status;
  ASSERT_EQ(waitpid(pctx.pid, &status, 0), pctx.pid);
}

TEST(SpawnProcess, AProgramThatCannotRunIsLoggedAndFails) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string log = dir / "error.log";
  Server s;
  s.ctx.error_log = fopen(log.c_str(), "a");
  ASSERT_NE(s.ctx.error_log, nullptr);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The record may be null when the caller does not need the child's id.
  EXPECT_EQ(spawn_process(&s.c, "absent", nullptr, nullptr, sv[0], dir.path().c_str(), nullptr),
            -1);
  EXPECT_TRUE(no_children());
  // Closed before the file is read, so that buffered text has reached it.
  fclose(s.ctx.error_log);
  std::string text = read_text(log);
  EXPECT_NE(text.find("[error] [client -] \"-\" redirect: exec(absent)\n"), std::string::npos)
      << text;
  close(sv[1]);
}

TEST(StopProcess, KillsAChildThatWouldNotEndAfterOneSecondAndReapsIt) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // One process that never ends by itself, so nothing is left behind once it is killed.
  ASSERT_TRUE(write_text(dir / "forever", "#!/bin/sh\nexec sleep 1000000\n", 0755));
  Server s;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  process_ctx pctx{};
  ASSERT_EQ(spawn_process(&s.c, "forever", nullptr, nullptr, sv[0], dir.path().c_str(), &pctx),
            0);
  struct timespec t0, t1;
  // Taken after the spawn, so that only stop_process is timed. It kills once more than 1.0 s has
  // passed since its own later start, hence the lower bound below.
  clock_gettime(CLOCK_MONOTONIC, &t0);
  stop_process(&pctx);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double elapsed = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                   static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
  EXPECT_GE(elapsed, 1.0);
  EXPECT_EQ(kill(pctx.pid, 0), -1);
  // A killed but unreaped child would still accept signal 0; ESRCH shows that it was collected as
  // well.
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(no_children());
  stop_process(nullptr);  // nothing without a record
  close(sv[1]);
}

}  // namespace
