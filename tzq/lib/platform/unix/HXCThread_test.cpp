/*
 * Exercises the thread wrappers against real threads, signals and files, and checks return values
 * together with the exact log output. CapturingLogSink gathers what is logged while it exists:
 * app() picks warnings by message number, debug_texts() gives the debug lines. Tests that change
 * cancel state or thread-specific values mostly do so in a short-lived thread, so the thread
 * running the tests keeps its own. Where order matters, atomics serve as handshakes, with
 * HXCThreadYield as the polling pause.
 */
#include "lib/platform/HXCThread.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lib/platform/unix/CapturingLogSink.h"

namespace {

// Must convert the id just as the logging code does, since the expected messages are compared
// whole.
std::string id_text(pthread_t t) { return std::to_string(static_cast<unsigned long>(t)); }

void* return_arg(void* arg) { return arg; }

// Has static storage because its address is the exit value, which has to stay valid after the
// thread's stack is gone.
int g_exit_value;

// Covers both ways of delivering an exit value, returning from the start function and calling
// HXCThreadExit, and both kinds of attributes, prepared and null.
TEST(HXCThread, CreatesJoinableThreadAndDeliversExitValue) {
  pthread_attr_t* attrp = nullptr;
  HXCThreadInit(&attrp);
  ASSERT_NE(attrp, nullptr);
  int detach = -1, scope = -1;
  pthread_attr_getdetachstate(attrp, &detach);
  pthread_attr_getscope(attrp, &scope);
  EXPECT_EQ(detach, PTHREAD_CREATE_JOINABLE);
  EXPECT_EQ(scope, PTHREAD_SCOPE_SYSTEM);

  int marker = 0;
  pthread_t tid;
  ASSERT_EQ(HXCThreadCreate(attrp, &tid, return_arg, &marker, 0), 0);
  void* value = nullptr;
  EXPECT_EQ(HXCThreadJoin(tid, &value), 0);
  EXPECT_EQ(value, &marker);

  ASSERT_EQ(HXCThreadCreate(nullptr, &tid, [](void*) -> void* { HXCThreadExit(&g_exit_value); },
                            nullptr),
            0);
  EXPECT_EQ(HXCThreadJoin(tid, &value), 0);
  EXPECT_EQ(value, &g_exit_value);

  HXCThreadDeinit(&attrp);
  EXPECT_EQ(attrp, nullptr);
}

TEST(HXCThread, InitWithNullPointerWarns) {
  CapturingLogSink sink;
  HXCThreadInit(nullptr);
  auto w = sink.app(17357);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].text, "Thread attributes object is NULL");
  EXPECT_EQ(w[0].level, static_cast<u32>(SEV_WARN));
  EXPECT_EQ(w[0].category, 25u);
}

// The size 1 << 20 is 1048576 bytes. Reading it back after the refused request for 1 byte shows
// that a failed call does not disturb the attributes.
TEST(HXCThread, SetStackSizeAppliesValidSizeAndRefusesOthers) {
  CapturingLogSink sink({DBG_THREAD});
  HXCThreadSetStackSize(nullptr, 1 << 20);
  ASSERT_EQ(sink.app(17359).size(), 1u);
  EXPECT_EQ(sink.app(17359)[0].text, "pthread_attr_t structure is NULL");

  pthread_attr_t* attrp = nullptr;
  HXCThreadInit(&attrp);
  ASSERT_NE(attrp, nullptr);
  HXCThreadSetStackSize(attrp, 1 << 20);
  size_t size = 0;
  pthread_attr_getstacksize(attrp, &size);
  EXPECT_EQ(size, static_cast<size_t>(1 << 20));
  EXPECT_EQ(sink.debug_texts(), std::vector<std::string>{"Done setting stack size"});

  HXCThreadSetStackSize(attrp, 1);  // below the system minimum
  pthread_attr_getstacksize(attrp, &size);
  EXPECT_EQ(size, static_cast<size_t>(1 << 20));
  auto refused = sink.app(13167);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].text, "Could not set thread stack size");
  HXCThreadDeinit(&attrp);
}

TEST(HXCThread, CreateFailureReturnsMinusOneAndWarns) {
  CapturingLogSink sink;
  pthread_attr_t* attrp = nullptr;
  HXCThreadInit(&attrp);
  ASSERT_NE(attrp, nullptr);
  // A stack larger than the address space cannot be mapped.
  ASSERT_EQ(pthread_attr_setstacksize(attrp, size_t{1} << 50), 0);
  pthread_t tid;
  // Setting the huge size succeeds, as the attribute call has no reason to map anything; the
  // failure appears only here, when the stack of 2^50 bytes is to be mapped.
  EXPECT_EQ(HXCThreadCreate(attrp, &tid, return_arg, nullptr, 0), -1);
  auto w = sink.app(13162);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].text, "Could not create thread");
  HXCThreadDeinit(&attrp);
}

// The detached thread is held in its loop until after the join attempt. If it had ended, its id
// would no longer be valid and the result could not be relied on.
TEST(HXCThread, JoinOfDetachedThreadReportsNotJoinable) {
  CapturingLogSink sink;
  std::atomic<bool> release{false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  ASSERT_EQ(pthread_create(
                &tid, &attr,
                [](void* arg) -> void* {
                  auto* r = static_cast<std::atomic<bool>*>(arg);
                  while (!*r) HXCThreadYield();
                  return nullptr;
                },
                &release),
            0);
  pthread_attr_destroy(&attr);
  // Starts out non-null so that the check below proves the failed join cleared it.
  void* value = &release;
  EXPECT_EQ(HXCThreadJoin(tid, &value), EINVAL);
  EXPECT_EQ(value, nullptr);
  release = true;
  auto w = sink.app(13163);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].text, "Could not join thread(" + id_text(tid) + ") - Thread is not joinable");
}

// EDEADLK is neither EINVAL nor ESRCH, so it reaches the fallback text. The null second argument
// also covers a failed join with no place for the exit value.
TEST(HXCThread, JoinOfItselfReportsUnknownError) {
  CapturingLogSink sink;
  EXPECT_EQ(HXCThreadJoin(HXCThreadGetCurrent(), nullptr), EDEADLK);
  auto w = sink.app(13163);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].text,
            "Could not join thread(" + id_text(pthread_self()) + ") - Unknown error");
}

// Targets a thread that has ended but is not joined: its pthread_t is still valid, yet there is
// nothing left to cancel. The final join must still succeed, as cancelling does not reap the
// thread.
TEST(HXCThread, CancelOfEndedThreadWarnsAndReturnsZero) {
  CapturingLogSink sink;
  // Static so that the captureless lambda can reach it, and reset on the next line because a
  // static keeps its value when the test is repeated in one process.
  static std::atomic<long> kernel_tid{0};
  kernel_tid = 0;
  pthread_t tid;
  ASSERT_EQ(HXCThreadCreate(nullptr, &tid,
                            [](void*) -> void* {
                              kernel_tid = syscall(SYS_gettid);
                              return nullptr;
                            },
                            nullptr),
            0);
  // Wait until the kernel has let the thread go.
  for (;;) {
    long k = kernel_tid;
    // Zero means the thread has not yet published its id. Once it has, its entry under
    // /proc/self/task vanishes when the kernel thread is gone, which is the condition has_ended
    // detects.
    if (k != 0 && access(("/proc/self/task/" + std::to_string(k)).c_str(), F_OK) != 0) break;
    HXCThreadYield();
  }
  EXPECT_EQ(HXCThreadCancel(tid), 0);
  auto w = sink.app(13160);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].text, "Could not find thread(" + id_text(tid) + ") for canceling");
  EXPECT_EQ(w[0].level, static_cast<u32>(SEV_WARN));
  EXPECT_EQ(HXCThreadJoin(tid, nullptr), 0);
}

// No race between the flag and the sleep: a cancel that arrives before select is entered stays
// pending and takes effect there. A successful cancel logs nothing, hence the empty sink.
TEST(HXCThread, CancelEndsThreadBlockedInSleep) {
  CapturingLogSink sink;
  static std::atomic<bool> started{false};
  started = false;
  pthread_t tid;
  ASSERT_EQ(HXCThreadCreate(nullptr, &tid,
                            [](void*) -> void* {
                              started = true;
                              HXCSleep(nullptr);  // a cancellation point
                              return nullptr;
                            },
                            nullptr),
            0);
  while (!started) HXCThreadYield();
  EXPECT_EQ(HXCThreadCancel(tid), 0);
  void* value = nullptr;
  EXPECT_EQ(HXCThreadJoin(tid, &value), 0);
  EXPECT_EQ(value, PTHREAD_CANCELED);
  EXPECT_TRUE(sink.take().empty());
}

// The stages form a handshake: 1 means cancellation is disabled, 2 that the cancel was sent, 3
// that the thread outlived it. Stage 4 would mean the cancel was lost, so the final value must be
// 3.
TEST(HXCThread, DisabledCancellationDefersCancelUntilRestored) {
  static std::atomic<int> stage{0};
  static std::atomic<int> old_state{-1};
  stage = 0;
  pthread_t tid;
  ASSERT_EQ(HXCThreadCreate(nullptr, &tid,
                            [](void*) -> void* {
                              int old = -1;
                              HXCThreadDisableCancellation(&old);
                              old_state = old;
                              stage = 1;
                              while (stage != 2) HXCThreadYield();  // cancel requested meanwhile
                              stage = 3;                            // still running
                              // The saved state is "enabled", so the pending request becomes
                              // deliverable again, and the explicit test on the next line is where
                              // the thread ends.
                              HXCThreadRestoreCancellation(old);
                              HXCThreadTestCancel();
                              stage = 4;  // not reached
                              return nullptr;
                            },
                            nullptr),
            0);
  while (stage != 1) HXCThreadYield();
  EXPECT_EQ(HXCThreadCancel(tid), 0);
  stage = 2;
  void* value = nullptr;
  EXPECT_EQ(HXCThreadJoin(tid, &value), 0);
  EXPECT_EQ(value, PTHREAD_CANCELED);
  EXPECT_EQ(stage, 3);
  EXPECT_EQ(old_state, HXC_CANCEL_ENABLE);
}

TEST(HXCThread, SetCancelStateValidatesAndReportsOldState) {
  CapturingLogSink sink;
  int old = -1;
  // On Linux 22 is EINVAL. The check comes before any pthread call, so old keeps its -1.
  EXPECT_EQ(HXCThreadSetCancelState(5, &old), 22);
  EXPECT_EQ(old, -1);
  auto w = sink.app(13169);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].text, "Invalid thread cancel state(5)");

  // A new thread starts with cancellation enabled, which gives the first call a known old state.
  // Each later call then reports what the one before it had set.
  std::thread([] {
    int prev = -1;
    EXPECT_EQ(HXCThreadSetCancelState(HXC_CANCEL_DISABLE, &prev), 0);
    EXPECT_EQ(prev, HXC_CANCEL_ENABLE);
    EXPECT_EQ(HXCThreadSetCancelState(HXC_CANCEL_ENABLE, &prev), 0);
    EXPECT_EQ(prev, HXC_CANCEL_DISABLE);
    EXPECT_EQ(HXCThreadEnableCancellation(nullptr), 0);
  }).join();
  EXPECT_TRUE(sink.app(13168).empty());
}

// The invalid type 7 gives the single warning; the two valid requests in the thread add none, so
// the count is still 1 at the end.
TEST(HXCThread, SetCancelTypeChecksTypeAndKeepsDeferred) {
  CapturingLogSink sink;
  int old = -1;
  HXCThreadSetCancelType(7, &old);
  ASSERT_EQ(sink.app(13170).size(), 1u);
  EXPECT_EQ(sink.app(13170)[0].text, "Invalid thread cancel type requested");
  std::thread([] {
    int prev = -1;
    HXCThreadSetCancelType(HXC_CANCEL_ASYNCHRONOUS, &prev);
    EXPECT_EQ(prev, HXC_CANCEL_DEFERRED);
    HXCThreadSetCancelType(HXC_CANCEL_DEFERRED, &prev);
    EXPECT_EQ(prev, HXC_CANCEL_DEFERRED);  // the asynchronous request was not applied
  }).join();
  EXPECT_EQ(sink.app(13170).size(), 1u);
}

TEST(HXCThreadTsd, ValuesArePerThread) {
  pthread_key_t key;
  EXPECT_EQ(HXCThreadCreateTsdKey(nullptr, nullptr), -1);
  ASSERT_EQ(HXCThreadCreateTsdKey(&key, nullptr), 0);
  int mine = 1;
  EXPECT_EQ(HXCThreadGetTsd(key), nullptr);
  EXPECT_EQ(HXCThreadSetTsd(key, &mine), 0);
  EXPECT_EQ(HXCThreadGetTsd(key), &mine);
  // Preset to a non-null address, so null afterwards shows that the other thread really read the
  // key and found no value of its own.
  void* seen_elsewhere = &mine;
  std::thread([&] { seen_elsewhere = HXCThreadGetTsd(key); }).join();
  EXPECT_EQ(seen_elsewhere, nullptr);
  EXPECT_EQ(HXCThreadDeleteTsdKey(key), 0);
}

// glibc detects a key that is no longer in use and refuses the store, which is how the warning is
// provoked.
TEST(HXCThreadTsd, SetOnDeletedKeyWarns) {
  CapturingLogSink sink;
  pthread_key_t key;
  ASSERT_EQ(HXCThreadCreateTsdKey(&key, nullptr), 0);
  ASSERT_EQ(HXCThreadDeleteTsdKey(key), 0);
  int v = 0;
  EXPECT_EQ(HXCThreadSetTsd(key, &v), -1);
  auto w = sink.app(13171);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].text, "Could not set thread-specific data");
}

// Gives each test its own directory and live logging keys. The keys are created here because the
// tests read them directly, also where HXCThreadInitCaller returns before creating them.
class HXCThreadLogFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hxcthread_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    HXCThreadInitTsdKeys();
  }
  void TearDown() override {
    // A null attributes pointer limits HXCThreadDeinit to deleting the two keys, so the next test
    // starts by creating them again.
    pthread_attr_t* none = nullptr;
    HXCThreadDeinit(&none);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(HXCThreadLogFile, CreatesRecordsAndRemovesThePerThreadFile) {
  CapturingLogSink sink({DBG_THREAD});
  const std::string path = dir_ + "/thread.log";
  int fd = -1;
  std::string stored_path;
  bool other_thread_sees_none = false;
  struct stat st {};
  int fd_flags_after = 0;
  std::thread([&] {
    HXCThreadInitCaller(path.c_str());
    fd = static_cast<int>(reinterpret_cast<intptr_t>(HXCThreadGetTsd(hxc_key_logfd)));
    auto* p = static_cast<const char*>(HXCThreadGetTsd(hxc_key_logfile));
    stored_path = p != nullptr ? p : "";
    // A nested thread looks while the outer one still holds its values, which shows that they are
    // private and not merely unset.
    std::thread([&] {
      other_thread_sees_none = HXCThreadGetTsd(hxc_key_logfd) == nullptr &&
                               HXCThreadGetTsd(hxc_key_logfile) == nullptr;
    }).join();
    // Has to come before the cleanup call, which unlinks the file.
    stat(path.c_str(), &st);
    HXCThreadDeinitCaller();
    // Asked right after the cleanup, before another open could reuse the number; -1 means the
    // descriptor is closed.
    fd_flags_after = fcntl(fd, F_GETFD);
    EXPECT_EQ(HXCThreadGetTsd(hxc_key_logfd), nullptr);
    EXPECT_EQ(HXCThreadGetTsd(hxc_key_logfile), nullptr);
  }).join();
  EXPECT_GT(fd, 2);
  EXPECT_EQ(stored_path, path);
  EXPECT_NE(stored_path.c_str(), path.c_str());
  EXPECT_TRUE(other_thread_sees_none);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fd_flags_after, -1);  // closed
  EXPECT_FALSE(std::filesystem::exists(path));
  // The whole list is compared, so order and wording are fixed: a change to a debug format string
  // in the logging code needs the same change here.
  EXPECT_EQ(sink.debug_texts(),
            (std::vector<std::string>{
                "Created thread-specifc logfile (" + path + ") - fd(" + std::to_string(fd) + ")",
                "Thread-specific log file descriptor is (" + std::to_string(fd) + ")",
                "Thread-specific log filename is (" + path + ")"}));
}

TEST_F(HXCThreadLogFile, TruncatesAnExistingFile) {
  const std::string path = dir_ + "/thread.log";
  { std::ofstream(path) << "left over from an earlier run"; }
  // The start value -1 keeps a failed stat apart from a truly empty file.
  off_t size = -1;
  std::thread([&] {
    HXCThreadInitCaller(path.c_str());
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) size = st.st_size;
    HXCThreadDeinitCaller();
  }).join();
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// O_CREAT makes the file but not its parent directory, so open fails with ENOENT and the function
// returns before storing anything.
TEST_F(HXCThreadLogFile, UncreatablePathWarnsAndStoresNothing) {
  CapturingLogSink sink;
  const std::string path = dir_ + "/missing/thread.log";
  std::thread([&] {
    HXCThreadInitCaller(path.c_str());
    EXPECT_EQ(HXCThreadGetTsd(hxc_key_logfd), nullptr);
    EXPECT_EQ(HXCThreadGetTsd(hxc_key_logfile), nullptr);
  }).join();
  auto w = sink.app(17356);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].text, "Failed to create thread-specific logfile (" + path + ") - error(" +
                           std::to_string(ENOENT) + ")");
}

// With no values stored the descriptor reads as 0, which is also the number of standard input. The
// debug line shows that 0, while the fcntl check confirms that it was not closed.
TEST_F(HXCThreadLogFile, DeinitWithoutInitClosesAndRemovesNothing) {
  CapturingLogSink sink({DBG_THREAD});
  const std::string bystander = dir_ + "/bystander";
  { std::ofstream(bystander) << "x"; }
  std::thread([] {
    HXCThreadInitCaller(nullptr);  // does nothing
    HXCThreadDeinitCaller();
  }).join();
  EXPECT_TRUE(std::filesystem::exists(bystander));
  EXPECT_NE(fcntl(0, F_GETFD), -1);
  EXPECT_EQ(sink.debug_texts(),
            (std::vector<std::string>{"Thread-specific log file descriptor is (0)",
                                      "Thread-specific log filename is NULL"}));
}

TEST(HXCSleep, WaitsForTheInterval) {
  timeval tv{0, 30000};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HXCSleep(&tv), 0);
  // The bound of 25 ms lies below the 30 ms requested, leaving slack for timer rounding. There is
  // no upper bound, since a loaded machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
}

TEST(HXCSleep, ReturnsMinusOneWhenInterrupted) {
  struct sigaction sa {};
  // An empty handler is enough: it replaces the default action, which would end the process, and
  // lets the signal interrupt select.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  struct sigaction before {};
  sigaction(SIGUSR1, &sa, &before);
  // The value 1 stands for "still sleeping", as HXCSleep here gives 0 on a full wait or -1 on an
  // interruption.
  std::atomic<int> result{1};
  std::atomic<int> err{0};
  std::thread sleeper([&] {
    // Thirty seconds is far longer than the signal loop needs, so a result of 0 would mean that
    // the signals had no effect.
    timeval tv{30, 0};
    result = HXCSleep(&tv);
    // errno belongs to the sleeping thread, so it must be copied there before the thread ends.
    err = errno;
  });
  pthread_t target = sleeper.native_handle();
  // One signal might arrive before the thread is inside select and be used up without effect, so
  // it is sent again every 5 ms until a result appears.
  while (result == 1) {
    pthread_kill(target, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sleeper.join();
  sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, EINTR);
}

}  // namespace
