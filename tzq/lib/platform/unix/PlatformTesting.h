// Test support for the platform layer: a temporary directory removed with its contents, small
// file helpers, and running code in a child process (for process-wide effects, other users and
// processes that must end): a forked one on Unix; on Windows the test program run again for
// the current test, as GoogleTest runs death tests there.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <gtest/gtest.h>
#include <io.h>

#include <cstdlib>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // Named after the test process, the test and the directory's place in it, so that a child
    // run by run_in_child, which runs the test again up to the call, finds the directory its
    // parent made and shares it.
    static std::string test_of_serial;
    static unsigned serial = 0;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test_name =
        test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "";
    if (test_name != test_of_serial) {
      test_of_serial = test_name;
      serial = 0;
    }
    const std::string own = std::to_string(static_cast<unsigned long>(_getpid()));
    const char* parent = std::getenv("HXC_TEST_PARENT_PID");
    const bool child = parent != nullptr && own != parent;
    if (parent == nullptr) _putenv_s("HXC_TEST_PARENT_PID", own.c_str());
    const std::string pid = parent != nullptr ? parent : own;
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    for (int i = 0; i < 1000 && path_.empty() && !ec; ++i) {
      const std::filesystem::path p =
          base / ("hxcplatform_test." + pid + "." + test_name + "." + std::to_string(serial++));
      if (child ? std::filesystem::is_directory(p, ec) : std::filesystem::create_directory(p, ec)) {
        path_ = p.string();
      }
    }
#else
    char tmpl[] = "/tmp/hxcplatform_test.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
#endif
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool write_text(const std::string& path, const std::string& text, mode_t mode = 0644) {
#ifdef _WIN32
  mode = static_cast<mode_t>(_S_IREAD | _S_IWRITE);  // the runtime knows no other bits
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, mode);
#else
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
#endif
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return chmod(path.c_str(), mode) == 0 && ok;
}

// Sets and removes a variable of the process's environment (on Windows the runtime's copy
// and the system's, which the platform layer reads).
inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}
inline void unset_env(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");  // an empty value removes it there
#else
  unsetenv(name);
#endif
}

inline bool exists(const std::string& path) {
  struct stat st;
#ifdef _WIN32
  return stat(path.c_str(), &st) == 0;
#else
  return lstat(path.c_str(), &st) == 0;
#endif
}

#ifdef _WIN32
// Runs `body` in a child process, which ends with the status `body` returns, and returns that
// status: 0, or 1 after the child's exit code and standard error have been reported as a test
// failure. The child runs the current test again up to this call (a death test of
// GoogleTest), so what the test did before the call is done again there.
inline int run_in_child(const std::function<int()>& body) {
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  const int before = result->total_part_count();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int code = body();
        fflush(nullptr);
        _exit(code);
      },
      ::testing::ExitedWithCode(0), "");
  for (int i = before; i < result->total_part_count(); ++i) {
    if (result->GetTestPartResult(i).failed()) return 1;
  }
  return 0;
}

// Exit status 0 of a child run by `run_in_child`.
inline bool exited_zero(int status) { return status == 0; }

inline bool enough_descriptors(long) { return true; }  // Windows sets no such limit
#else
// Runs `body` in a forked child, which ends with the status `body` returns, and returns the
// child's wait status (-1 when it could not be made).
inline int run_in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(body());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

#endif

// Asks `ready` again, `pause` between the questions, until it holds (true) or `limit` of wall
// time has passed (false): for what shows only when asked (a file another process writes, a name
// in /proc). The limit only guards against a hang; it lies far beyond what a loaded machine
// takes, so that reaching it means the event never came.
inline bool wait_until(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(60),
                       std::chrono::milliseconds pause = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

#ifndef _WIN32
// True when the process may hold `want` descriptors (raising its soft limit when it must).
inline bool enough_descriptors(rlim_t want) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= want) return true;
  if (rl.rlim_max < want) return false;
  rl.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Exit status 0 of a child run by `run_in_child`.
inline bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
#endif

// True when `text` has the shape `shape`, character by character: '9' a digit, '#' a digit or
// a blank, 'a' a letter, '+' one or more digits; anything else stands for itself.
inline bool shape_match(const std::string& text, const std::string& shape) {
  size_t t = 0;
  for (char s : shape) {
    if (s == '+') {
      size_t start = t;
      while (t < text.size() && text[t] >= '0' && text[t] <= '9') ++t;
      if (t == start) return false;
      continue;
    }
    if (t >= text.size()) return false;
    char c = text[t++];
    bool digit = c >= '0' && c <= '9';
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (s == '9' ? !digit : s == '#' ? !(digit || c == ' ') : s == 'a' ? !letter : c != s) {
      return false;
    }
  }
  return t == text.size();
}
