// The Solaris unit of the platform layer, run over the emulated Solaris layer.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <procfs.h>
#include <signal.h>
#include <stdlib.h>
#include <sunos_emul.h>
#include <sys/devpoll.h>
#include <sys/fxpriocntl.h>
#include <sys/resource.h>
#include <sys/rtpriocntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/tspriocntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/platform/HXCFile.h"
#include "lib/platform/HXCPollSet.h"
#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCSocket.h"
#include "lib/platform/HXCSystem.h"
#include "lib/platform/unix/CapturingLogSink.h"
#include "lib/platform/unix/PlatformTesting.h"
#include "lib/platform/unix/SunOS/HXCSunOS.h"
#include "lib/primitives/MsgStruct.h"

namespace {

// Checks the platform calls against an emulation whose class limits, zone, poll device, clock and
// process files the tests control through its functions. The fixture resets that emulation before
// and after each test, so a forced failure or a class limit does not reach the next one. Helpers
// turn message records, device writes and poll callbacks into plain strings or lists that can be
// compared whole. Several tests go from the working case to injected failures and then check a
// call counter to show that nothing further was done.
class SunOS : public ::testing::Test {
 protected:
  void SetUp() override { sunos_emul_reset(); }
  void TearDown() override { sunos_emul_reset(); }
};

// Leaving args out passes null, which exercises the path that appends nothing.
std::string form(const char* cls, int prio, const char* cmd, const char* args = nullptr) {
  char buf[HXC_CMD_SIZE];
  HXCFormCmd(buf, sizeof buf, cls, prio, cmd, args);
  return buf;
}

// The record's text, catalog id and arguments, as "text|id|arg,arg".
std::string record_fields(const MsgStruct* m) {
  // "none" tells a missing record from one that exists but lacks a part, which shows as "-".
  if (m == nullptr) return "none";
  const MsgElem* t = m->find(MSGID_TEXT);
  const MsgElem* id = m->find(MSGID_CATALOG_ID);
  std::string args;
  for (const MsgElem* a = m->find(MSGID_ARGS); a != nullptr;) {
    // Arguments are appended one after the other under the same identifier.
    args += a->getstr() != nullptr ? a->getstr() : "-";
    a = a->next();
    if (a != nullptr) args += ",";
  }
  return std::string(t != nullptr && t->getstr() != nullptr ? t->getstr() : "-") + "|" +
         (id != nullptr ? std::to_string(id->gets32() & 0xFFFF) : "-") + "|" + args;
}

TEST_F(SunOS, SaltCharactersComeFromTheTime) {
  char buf[3] = {'x', 'x', 'x'};
  // 1000000 is 64 * 15625, so the first index is 0; it also has none of the bits of 23 set, which
  // makes the second index 0.
  EXPECT_EQ(HXCGenerateRandomCharsAt(buf, 1000000), 0);
  EXPECT_STREQ(buf, "..");
  // The second index is masked with 0x17, not reduced modulo 64: 63 gives 'z' then index 23.
  EXPECT_EQ(HXCGenerateRandomCharsAt(buf, 63), 0);
  EXPECT_STREQ(buf, "zL");
  // 66 mod 64 and 66 AND 23 are both 2, so the two characters are the same.
  EXPECT_EQ(HXCGenerateRandomCharsAt(buf, 64 + 2), 0);
  EXPECT_STREQ(buf, "00");
  EXPECT_EQ(HXCGenerateRandomChars(nullptr), -1);
  EXPECT_EQ(HXCGenerateRandomCharsAt(nullptr, 5), -1);

  // The clock may tick during the call, so the text may belong to the second read before it or to
  // the one read after it.
  time_t before = time(nullptr);
  ASSERT_EQ(HXCGenerateRandomChars(buf), 0);
  time_t after = time(nullptr);
  char a[3], b[3];
  HXCGenerateRandomCharsAt(a, before);
  HXCGenerateRandomCharsAt(b, after);
  EXPECT_TRUE(strcmp(buf, a) == 0 || strcmp(buf, b) == 0) << buf;
}

TEST_F(SunOS, FormsTheProcessControlCommandForTheClass) {
  // The expected texts keep the caller's spelling of the class and the blank after the command,
  // which is there even without arguments.
  struct Row {
    const char* name;
    const char* cls;
    int prio;
    const char* args;
    std::string want;
  } rows[] = {
      {"class passed as given", "fss", 10, nullptr,
       "//usr//bin//priocntl -e -c fss -p 10 -m 10 cmd "},
      {"real time", "RT", 5, nullptr, "//usr//bin//priocntl -e -c RT -p 5 cmd "},
      {"null class is time sharing", nullptr, 7, nullptr,
       "//usr//bin//priocntl -e -c TS -p 7 -m 7 cmd "},
      {"empty class is time sharing", "", 7, nullptr,
       "//usr//bin//priocntl -e -c TS -p 7 -m 7 cmd "},
      {"fixed priority", "fx", 3, nullptr, "//usr//bin//priocntl -e -c fx -p 3 -m 3 cmd "},
      {"unknown class", "foo", 4, nullptr, "//usr//bin//priocntl -e cmd "},
      {"arguments appended", "SHR", -2, "-a b",
       "//usr//bin//priocntl -e -c SHR -p -2 -m -2 cmd -a b"},
  };
  for (const auto& r : rows) EXPECT_EQ(form(r.cls, r.prio, "cmd", r.args), r.want) << r.name;

  // A known class that the system cannot describe falls back to TS with no priority, so the 5 does
  // not appear.
  sunos_emul_fail_getcid(EINVAL);
  EXPECT_EQ(form("RT", 5, "cmd"), "//usr//bin//priocntl -e -c TS cmd ") << "unreadable class";
  sunos_emul_fail_getcid(0);
  // An id other than the global zone's forces the TS form, even for a name that would otherwise
  // give no class at all.
  sunos_emul_set_zoneid(3);
  for (const char* cls : {"RT", "FSS", "TS", "foo"})
    EXPECT_EQ(form(cls, 9, "cmd", "x"), "//usr//bin//priocntl -e -c TS cmd x") << cls;
}

TEST_F(SunOS, ValidatesPrioritiesAgainstTheClassLimits) {
  // Fixed limits make the results exact: TS spans -60 to 60, RT 0 to 59 and FX 0 to 60.
  sunos_emul_set_class("TS", 60);
  sunos_emul_set_class("RT", 59);
  sunos_emul_set_class("FX", 60);
  struct Row {
    const char* cls;
    int given;
    int want;
  } rows[] = {{"TS", 75, 60}, {"ts", -99, -60}, {"TS", 12, 12}, {nullptr, 61, 60},
              {"FX", -3, 0},  {"FX", 70, 60},   {"RT", 60, 59}, {"RT", -1, 0}};
  for (const auto& r : rows) {
    int p = r.given;
    EXPECT_EQ(HXCValidatePriorityValue(r.cls, &p), r.want) << (r.cls ? r.cls : "null") << r.given;
    EXPECT_EQ(p, r.want);
  }
  // Without a value to check, the default comes back: 59 - 2 for RT, the limit itself for TS and
  // FX.
  EXPECT_EQ(HXCValidatePriorityValue("RT", nullptr), 57);
  EXPECT_EQ(HXCValidatePriorityValue("TS", nullptr), 60);
  EXPECT_EQ(HXCValidatePriorityValue("FX", nullptr), 60);
  int p = 33;
  EXPECT_EQ(HXCValidatePriorityValue("XX", &p), 0);
  EXPECT_EQ(p, 33) << "an unknown class leaves the priority alone";
  sunos_emul_fail_getcid(EIO);
  EXPECT_EQ(HXCValidatePriorityValue("TS", &p), 0);
  sunos_emul_fail_getcid(0);
  sunos_emul_set_zoneid(1);
  // RT would accept 33 in the global zone, so the 0 below can come only from the zone check.
  p = 33;
  EXPECT_EQ(HXCValidatePriorityValue("RT", &p), 0);
  EXPECT_EQ(p, 0) << "a local zone stores 0";
  EXPECT_EQ(HXCValidatePriorityValue("RT", nullptr), 0);
}

TEST_F(SunOS, ChangesClassAndPriorityThroughProcessControl) {
  sunos_emul_set_class("TS", 60);
  sunos_emul_set_class("RT", 59);
  sunos_emul_set_class("FX", 60);
  pcparms_t parms;

  MsgStruct* m = nullptr;
  // The given 100 is ignored because the default flag is set.
  HXCChangeClassAndPriority("rt", 100, 1, &m);
  EXPECT_EQ(m, nullptr);
  // parms receives the parameters of the latest applied change; the class part is a raw buffer
  // that is copied into the matching record below.
  ASSERT_EQ(sunos_emul_setparms_count(&parms), 1);
  EXPECT_EQ(parms.pc_cid, sunos_emul_class_id("RT"));
  rtparms_t rt;
  memcpy(&rt, parms.pc_clparms, sizeof rt);
  EXPECT_EQ(rt.rt_pri, 57) << "the default flag gives maximum - 2";
  EXPECT_EQ(rt.rt_tqnsecs, RT_TQDEF);
  EXPECT_EQ(rt.rt_tqsecs, 0u);

  // The null class becomes TS, and -75 is raised to the lower bound of -60 for the priority and
  // its limit alike.
  HXCChangeClassAndPriority(nullptr, -75, 0, &m);
  ASSERT_EQ(sunos_emul_setparms_count(&parms), 2);
  EXPECT_EQ(parms.pc_cid, sunos_emul_class_id("TS"));
  tsparms_t ts;
  memcpy(&ts, parms.pc_clparms, sizeof ts);
  EXPECT_EQ(ts.ts_upri, -60);
  EXPECT_EQ(ts.ts_uprilim, -60);

  // The flag wins over the given 0, and the FX default is the full limit of 60.
  HXCChangeClassAndPriority("FX", 0, 1, &m);
  ASSERT_EQ(sunos_emul_setparms_count(&parms), 3);
  fxparms_t fx;
  memcpy(&fx, parms.pc_clparms, sizeof fx);
  EXPECT_EQ(fx.fx_upri, 60);
  EXPECT_EQ(fx.fx_uprilim, 60);
  EXPECT_EQ(fx.fx_tqnsecs, FX_TQDEF);
  EXPECT_EQ(m, nullptr);

  // An unknown name ends the call before the class is looked up, with a record that carries only
  // the name as its argument.
  HXCChangeClassAndPriority("XX", 1, 0, &m);
  EXPECT_EQ(record_fields(m), "Scheduling class (XX) is not supported|16001|XX");
  delete m;
  m = nullptr;

  // The class is found this time and only applying it fails. EPERM is 1, the number seen in the
  // text and in the first argument.
  sunos_emul_refuse_setparms(EPERM);
  HXCChangeClassAndPriority("RT", 10, 0, &m);
  EXPECT_EQ(record_fields(m),
            "priocntl with PC_SETPARMS failed with error(1) for (RT) class|16005|1,RT");
  delete m;
  m = nullptr;

  // Here the id query itself fails, so the change stops one step earlier, under another catalog
  // id. EINVAL is 22.
  sunos_emul_fail_getcid(EINVAL);
  HXCChangeClassAndPriority("FSS", 10, 0, &m);
  EXPECT_EQ(record_fields(m),
            "priocntl with PC_GETCID failed with error(22). Class (FSS) is not supported.|16004|"
            "22,FSS");
  delete m;
  HXCChangeClassAndPriority("FSS", 10, 0, nullptr);  // no record asked for
  // The count is still 3 from the RT, TS and FX changes: the unknown class and the failed query
  // stopped early, and the refused change is not counted.
  EXPECT_EQ(sunos_emul_setparms_count(nullptr), 3) << "nothing applied after a failure";
}

TEST_F(SunOS, RunsTheCommandWithTheShellAndTheMaskGiven) {
  // The class and priority arguments do not affect the run. The result is a wait status, not an
  // exit code, so it is decoded with the wait macros.
  int status = HXCsystem("exit 3", "RT", 10, nullptr);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  // The shell signals itself: with the signal blocked it lives on and exits 4.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  status = HXCsystem("kill -USR1 $$; exit 4", nullptr, 0, &mask);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 4);
  // An empty mask leaves SIGUSR1 unblocked, so its default action ends the shell before it reaches
  // the exit.
  sigset_t none;
  sigemptyset(&none);
  status = HXCsystem("kill -USR1 $$; exit 4", nullptr, 0, &none);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGUSR1);
}

// Collects the callback's descriptor and event pairs in the order they arrive; the tests pass its
// address as the cookie.
struct Seen {
  std::vector<std::pair<int, u32>> events;
};

void record(int fd, u32 revents, void* cookie) {
  static_cast<Seen*>(cookie)->events.emplace_back(fd, revents);
}

// The entries of poll-device write `i`, as "fd:events" joined by blanks, with the byte count.
std::string device_write(int i) {
  struct pollfd e[4];
  // An entry takes 8 bytes, an int and two shorts, so the byte count divided by 8 is the number of
  // entries. The local array limits the listing to 4.
  long bytes = sunos_emul_devpoll_write(i, e, 4);
  if (bytes < 0) return "none";
  std::string out = std::to_string(bytes);
  for (long k = 0; k < bytes / 8 && k < 4; ++k)
    out += " " + std::to_string(e[k].fd) + ":" + std::to_string(e[k].events);
  return out;
}

TEST_F(SunOS, PollSetWritesEntriesToTheDevice) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const int a = sv[0];
  int ps = HXCSetupPoll(8);
  ASSERT_GE(ps, 0);
  HXCPollStruct* rec = HXCSetupPollStructure(8);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->dp_nfds, 8);

  ASSERT_EQ(HXCAddfdToPoll(ps, a, POLLIN), 0);
  ASSERT_EQ(sunos_emul_devpoll_writes(), 1);
  EXPECT_EQ(device_write(0), "8 " + std::to_string(a) + ":" + std::to_string(POLLIN));

  {
    CapturingLogSink sink({DBG_NETWORK3});
    // The device answers 0 for this descriptor, so the change ends after the query, and the log
    // line shows that 0 as its rc.
    EXPECT_EQ(HXCModifyfdToPoll(ps, sv[1], POLLOUT), -1) << "never added";
    auto lines = sink.debug_texts();
    ASSERT_EQ(lines.size(), 1u);
    // errno is read again here, so nothing between the logged call and this line may change it.
    EXPECT_EQ(lines[0], "ioctl failed with rc = 0 errornu " + std::to_string(errno) +
                            " epoll_fd " + std::to_string(ps) + " fd = " + std::to_string(sv[1]));
  }
  EXPECT_EQ(sunos_emul_devpoll_writes(), 1) << "nothing written";

  Seen seen;
  // Nothing was sent to the socket, so a watch for input has no event to report, and a timeout of
  // 0 returns at once.
  EXPECT_EQ(HXCWaitForPollEvents(ps, rec, record, 8, 0, &seen), 0);
  ASSERT_EQ(HXCModifyfdToPoll(ps, a, POLLOUT), 0);
  ASSERT_EQ(sunos_emul_devpoll_writes(), 2);
  // Two entries go out in a single write of 16 bytes: first the removal, 2048 being POLLREMOVE,
  // then the new events.
  EXPECT_EQ(device_write(1), "16 " + std::to_string(a) + ":2048 " + std::to_string(a) + ":" +
                                 std::to_string(POLLOUT));
  EXPECT_EQ(HXCWaitForPollEvents(ps, rec, record, 8, 1000, &seen), 1);
  ASSERT_EQ(seen.events.size(), 1u);
  // An idle socket is writable straight away, so the wait ends with POLLOUT for this descriptor.
  EXPECT_EQ(seen.events[0], std::make_pair(a, static_cast<u32>(POLLOUT))) << "only the new events";

  ASSERT_EQ(HXCRemovefdFromPoll(ps, a), 0);
  EXPECT_EQ(device_write(2), "8 " + std::to_string(a) + ":2048");
  seen.events.clear();
  EXPECT_EQ(HXCWaitForPollEvents(ps, rec, record, 8, 0, &seen), 0);
  // The query finds the descriptor gone, which makes this the same case as one that was never
  // added.
  EXPECT_EQ(HXCModifyfdToPoll(ps, a, POLLIN), -1) << "removed";

  // A device that refuses the entries: nothing changes, and a change says why.
  ASSERT_EQ(HXCAddfdToPoll(ps, a, POLLIN), 0);
  // The descriptor is in the set again, so the query in a change succeeds and the refusal has to
  // come from the write. The counter is taken before the failures begin.
  const int writes = sunos_emul_devpoll_writes();
  sunos_emul_fail_devpoll_writes(ENOMEM);
  EXPECT_EQ(HXCAddfdToPoll(ps, sv[1], POLLIN), -1);
  {
    CapturingLogSink sink({DBG_NETWORK3});
    EXPECT_EQ(HXCModifyfdToPoll(ps, a, POLLOUT), -1);
    EXPECT_EQ(sink.debug_texts(), (std::vector<std::string>{
                                      "write returned rc = -1 errno " + std::to_string(ENOMEM) +
                                      " epoll_fd " + std::to_string(ps) + " fd = " +
                                      std::to_string(a)}));
  }
  sunos_emul_fail_devpoll_writes(0);
  // Refused writes are not counted, so an equal count shows that no entry got through.
  EXPECT_EQ(sunos_emul_devpoll_writes(), writes);
  ASSERT_EQ(HXCRemovefdFromPoll(ps, a), 0);

  // The null record is refused before the device is asked, while a descriptor of -1 fails in the
  // system call. The callback runs in neither case.
  EXPECT_EQ(HXCWaitForPollEvents(ps, nullptr, record, 8, 0, &seen), -1);
  EXPECT_EQ(HXCWaitForPollEvents(-1, rec, record, 8, 0, &seen), -1);
  EXPECT_EQ(HXCAddfdToPoll(-1, a, POLLIN), -1);
  EXPECT_TRUE(seen.events.empty());
  EXPECT_EQ(HXCSetupPollStructure(0), nullptr);
  HXCDestroyPollStructure(nullptr);
  HXCDestroyPollStructure(rec);
  HXCCloseFile(ps);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(SunOS, PollSetWakesOnlyForTheActiveSockets) {
  // 1010 socket pairs take 2020 descriptors, and the device and those already open come on top.
  ASSERT_TRUE(enough_descriptors(2200)) << "needs 2200 descriptors";
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < 1010; ++i) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pairs.emplace_back(sv[0], sv[1]);
  }
  int ps = HXCSetupPoll(1010);
  HXCPollStruct* rec = HXCSetupPollStructure(1010);
  for (auto& p : pairs) ASSERT_EQ(HXCAddfdToPoll(ps, p.first, POLLIN), 0);
  Seen seen;
  EXPECT_EQ(HXCWaitForPollEvents(ps, rec, record, 1010, 0, &seen), 0);
  std::set<int> active;
  // Steps of 101 over 1010 pairs pick the indexes 0, 101 and so on up to 909, which makes ten
  // sockets.
  for (size_t i = 0; i < pairs.size(); i += 101) {
    ASSERT_EQ(write(pairs[i].second, "x", 1), 1);
    active.insert(pairs[i].first);
  }
  ASSERT_EQ(active.size(), 10u);
  // The wait may return up to 1010 entries, yet only the ten ready descriptors are counted and
  // passed to the callback.
  EXPECT_EQ(HXCWaitForPollEvents(ps, rec, record, 1010, 1000, &seen), 10);
  // Sets are compared because the order in which ready descriptors are reported does not matter
  // here.
  std::set<int> woke;
  for (auto& [fd, rev] : seen.events) {
    woke.insert(fd);
    EXPECT_EQ(rev, static_cast<u32>(POLLIN));
  }
  EXPECT_EQ(woke, active);
  HXCDestroyPollStructure(rec);
  HXCCloseFile(ps);
  for (auto& p : pairs) {
    close(p.first);
    close(p.second);
  }
}

// A process-information file for this process under `root`, with `name` in its name field
// (at most PRFNSZ bytes, unterminated when it fills the field).
bool write_psinfo(const TempDir& root, const std::string& name, size_t length = sizeof(psinfo_t)) {
  std::string dir = root.path() + "/proc/" + std::to_string(getpid());
  std::string cmd_dir = root.path() + "/proc";
  // The directories may be left from an earlier call in the same test, so EEXIST is accepted.
  if (mkdir(cmd_dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  psinfo_t info;
  memset(&info, 0, sizeof info);
  info.pr_pid = getpid();
  // A name longer than the 16-byte field is cut without a terminator; a shorter one is followed by
  // the zeros of the memset.
  memcpy(info.pr_fname, name.data(), std::min(name.size(), sizeof info.pr_fname));
  memset(info.pr_psargs, 'A', sizeof info.pr_psargs);  // what follows the name is not text
  // A length below the record's size writes a file that ends early.
  return write_text(dir + "/psinfo", std::string(reinterpret_cast<char*>(&info), length));
}

TEST_F(SunOS, ProcessNameComesFromThePsinfoFile) {
  TempDir root;
  ASSERT_TRUE(root.ok());
  // Process files are looked up under the temporary directory from here on, so the test decides
  // whether one exists and what it holds.
  sunos_emul_set_proc_root(root.path().c_str());
  EXPECT_EQ(HXCGetProcName(), nullptr) << "no file";

  ASSERT_TRUE(write_psinfo(root, "tzqd"));
  char* name = HXCGetProcName();
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "tzqd");
  delete[] name;

  ASSERT_TRUE(write_psinfo(root, "abcdefghijklmnopqrstuvwxyz"));
  name = HXCGetProcName();
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "abcdefghijklmnop") << "the field's 16 bytes, terminated";
  delete[] name;

  // The file stops 4 bytes into the name field, so even a name of five letters is incomplete.
  ASSERT_TRUE(write_psinfo(root, "short", offsetof(psinfo_t, pr_fname) + 4));
  EXPECT_EQ(HXCGetProcName(), nullptr) << "a file that ends inside the name";
}

// The emulated clock runs on from the value it is set to: a reading lies between that value
// and the value plus the time since it was set, however long the test was held up.
long long ns_since(const timespec& then) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - then.tv_sec) * 1000000000LL + (now.tv_nsec - then.tv_nsec);
}

TEST_F(SunOS, ElapsedTimeNeverOverflowsTheProduct) {
  timespec set_at;
  clock_gettime(CLOCK_MONOTONIC, &set_at);
  // 5.5 seconds in nanoseconds, counted in units of 1/1000 second, make 5500.
  sunos_emul_set_hrtime(5500000000LL);
  u32 t = HXCGetElapsedTime(1000);
  EXPECT_GE(t, 5500u);
  // The upper bound adds the real milliseconds since the clock was set, and one more for rounding.
  EXPECT_LE(t, 5500u + static_cast<u32>(ns_since(set_at) / 1000000) + 1u);

  const long long day = 86400LL * 1000000000LL;
  clock_gettime(CLOCK_MONOTONIC, &set_at);
  sunos_emul_set_hrtime(200 * day);
  // 200 days are 1.728e16 nanoseconds; times 1000000 that is 1.728e22, beyond 64 bits, so the
  // expected product is formed in 128 bits.
  const unsigned __int128 exact_before = static_cast<unsigned __int128>(200 * day) * 1000000u;
  t = HXCGetElapsedTime(1000000);
  // Microseconds from the value read when the clock was set, modulo 2^32.
  const u32 low = static_cast<u32>(static_cast<u64>(exact_before / 1000000000u));
  // Unsigned subtraction gives the distance between the two readings even if the 32-bit count
  // wrapped in between.
  EXPECT_LE(static_cast<u32>(t - low), static_cast<u32>(ns_since(set_at) / 1000) + 1u)
      << t << " vs " << low;
}

TEST_F(SunOS, TerminalNameAndLookUps) {
  char buf[128];
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe end is a valid descriptor but not a terminal, so it has no name to give.
  EXPECT_EQ(HXCTtyName(fds[0], buf, sizeof buf), -1);
  close(fds[0]);
  close(fds[1]);
  int pty = posix_openpt(O_RDWR | O_NOCTTY);
  // Where no pseudo-terminal can be had, this part is skipped rather than failed.
  if (pty >= 0 && grantpt(pty) == 0 && unlockpt(pty) == 0) {
    std::string slave = ptsname(pty);
    int s = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(s, 0);
    EXPECT_EQ(HXCTtyName(s, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), slave);
    EXPECT_EQ(HXCTtyName(s, buf, 3), -1) << "buffer too small";
    close(s);
  }
  if (pty >= 0) close(pty);

  struct hostent he;
  char work[4096];
  // The start value of -1 lets the later 0 show that the call stored a result.
  int herr = -1;
  struct hostent* h = HXCGetHostByName("localhost", &he, work, sizeof work, &herr);
  // Success returns the caller's own record, so the pointers themselves are compared.
  ASSERT_EQ(h, &he);
  EXPECT_EQ(herr, 0);
  h = HXCGetHostByName("no-such-host.invalid", &he, work, sizeof work, &herr);
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(herr, 0);
  unsigned char lo[4] = {127, 0, 0, 1};
  EXPECT_EQ(HXCGetHostByAddr(lo, 4, AF_INET, &he, work, sizeof work, &herr), &he);

  struct protoent pe;
  struct protoent* p = HXCGetProtoByName("tcp", &pe, work, sizeof work);
  ASSERT_EQ(p, &pe) << "the caller's record";
  EXPECT_EQ(p->p_proto, 6);
  EXPECT_EQ(HXCGetProtoByName("no-such-proto", &pe, work, sizeof work), nullptr);
  struct servent se;
  struct servent* sv = HXCGetServByName("ssh", "tcp", &se, work, sizeof work);
  ASSERT_EQ(sv, &se);
  // s_port is in network byte order and is converted before it is compared with 22.
  EXPECT_EQ(ntohs(static_cast<uint16_t>(sv->s_port)), 22);
  EXPECT_EQ(HXCGetServByName("ssh", "tcp", &se, work, 4), nullptr) << "work buffer too small";
  EXPECT_EQ(HXCGetMacAddress(0, "lo"), nullptr);
}

TEST_F(SunOS, HardwareAddressComesFromTheResolutionTable) {
  const unsigned char hw[6] = {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c};
  sunos_emul_arp_add("10.1.2.3", hw);
  char* out = nullptr;
  HXCGetHWAddrForIP("10.1.2.3", &out);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "00:1b:21:0a:0b:0c");
  delete[] out;
  out = nullptr;
  // An address missing from the table still gives an allocated text, empty but to be freed, and
  // its query counts as the second request.
  HXCGetHWAddrForIP("10.1.2.4", &out);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "");
  delete[] out;
  EXPECT_EQ(sunos_emul_arp_requests(), 2);

  // A marker value that is only compared, not read or freed: it would change if the call stored
  // anything.
  out = reinterpret_cast<char*>(1);
  HXCGetHWAddrForIP(nullptr, &out);
  EXPECT_EQ(out, reinterpret_cast<char*>(1)) << "nothing stored for a null address";
  HXCGetHWAddrForIP("10.1.2.3", nullptr);
  EXPECT_EQ(sunos_emul_arp_requests(), 2);

  // No socket to be had: an empty text, and the table is not asked.
  int status = run_in_child([] {
    // A limit of 3 allows only descriptors 0 to 2, so with those in use no socket can be opened.
    // The child keeps the lowered limit away from the other tests, and its 2 tells a failed set-up
    // from a wrong result, which gives 1.
    struct rlimit rl = {3, 3};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
    char* text = nullptr;
    HXCGetHWAddrForIP("10.1.2.3", &text);
    return text != nullptr && text[0] == '\0' && sunos_emul_arp_requests() == 2 ? 0 : 1;
  });
  EXPECT_TRUE(exited_zero(status)) << status;
}

// The runner is a plain function pointer with no cookie, so the lines it records need static
// storage.
std::vector<std::string>& panic_lines() {
  static std::vector<std::string> lines;
  return lines;
}

int record_panic(const char* cmdline) {
  panic_lines().emplace_back(cmdline);
  return 0;
}

TEST_F(SunOS, PanicRebootsWithTheSolarisCommand) {
  panic_lines().clear();
  HXCSetPanicRunner(record_panic);
  EXPECT_EQ(HXCPanicSystem(nullptr), 0);
  EXPECT_EQ(HXCPanicSystem("/sbin/custom now"), 0);
  // Null puts the standard runner back, so later calls no longer record into this list.
  HXCSetPanicRunner(nullptr);
  // A null command gives the default reboot line, which starts with a blank; a given command is
  // passed on unchanged.
  EXPECT_EQ(panic_lines(), (std::vector<std::string>{" /usr/sbin/reboot -nq", "/sbin/custom now"}));
}

// Solaris has two flags where Linux has one bit (the emulation keeps them apart): each one is
// set and cleared on its own account.
TEST_F(SunOS, BlockingModeTogglesBothFlags) {
  ASSERT_NE(O_NDELAY, O_NONBLOCK);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const int before = fcntl(sv[0], F_GETFL);
  int err = -1;
  ASSERT_EQ(HXCSocketSetNonBlock(sv[0], &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(fcntl(sv[0], F_GETFL) & (O_NONBLOCK | O_NDELAY), O_NONBLOCK | O_NDELAY);
  char c;
  // The socket is empty, and with both flags set the read fails with EAGAIN, as O_NONBLOCK has it,
  // instead of returning 0.
  EXPECT_EQ(read(sv[0], &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_EQ(HXCSocketSetBlock(sv[0], &err), 0);
  EXPECT_EQ(fcntl(sv[0], F_GETFL) & (O_NONBLOCK | O_NDELAY), 0);
  // Comparing the whole flag word shows that going back to blocking restored everything and not
  // just the two bits.
  EXPECT_EQ(fcntl(sv[0], F_GETFL), before);
  // Either flag alone is cleared as well.
  for (int one : {O_NDELAY, O_NONBLOCK}) {
    // The flag is set by fcntl directly, as another caller might do it, so the set-up does not
    // depend on the function that sets both.
    ASSERT_EQ(fcntl(sv[0], F_SETFL, before | one), 0);
    EXPECT_EQ(fcntl(sv[0], F_GETFL) & (O_NONBLOCK | O_NDELAY), one);
    ASSERT_EQ(HXCSocketSetBlock(sv[0], &err), 0);
    EXPECT_EQ(fcntl(sv[0], F_GETFL), before) << one;
  }
  err = 0;
  // Reading the flags of descriptor -1 already fails, and that error is the one passed out.
  EXPECT_EQ(HXCSocketSetBlock(-1, &err), -1);
  EXPECT_EQ(err, EBADF);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
