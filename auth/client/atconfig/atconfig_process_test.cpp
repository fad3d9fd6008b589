// Several processes on one configuration file: concurrent writers lose no value, and a writer
// killed in the middle of a commit leaves either the old or the new file, never a cut one.
#include "client/atconfig/atconfig.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/atconfig/atconfig_test_support.h"
#include "client/common/at_test_support.h"
#include "client/osd/at_os.h"

using atconfig_test::slurp;
using atconfig_test::Store;
using at_test::TempDir;

namespace {

// Every section and value line of a file the writer made: the count of values, or -1 when a
// line is not one the writer makes (a cut or mixed file).
int count_values(const std::string &text)
{
    if (!text.empty() && text.back() != '\n')
        return -1;
    int values = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']')
            continue;
        if (line.rfind("\"", 0) == 0 && line.find("\"=dword:") != std::string::npos &&
            line.size() == line.find("\"=dword:") + 8 + 8) {
            values++;
            continue;
        }
        return -1;
    }
    return values;
}

pid_t spawn(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    return pid;
}

int wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        ;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(AtconfigProcesses, TwoWritersAtOnceLoseNoValue)
{
    constexpr int kValues = 1000;
    TempDir dir;
    std::string f = dir.write("QLNSat.conf", "[Shared]\n");
    auto writer = [&](const std::string &who) {
        return [&, who] {
            Store st(f);
            if (st.init_rc() != 0)
                return 10;
            for (int i = 0; i < kValues; i++) {
                if (st.set_int("Shared\\" + who, "v" + std::to_string(i), i) != 0)
                    return 11;
            }
            return 0;
        };
    };
    pid_t a = spawn(writer("A"));
    pid_t b = spawn(writer("B"));
    EXPECT_EQ(0, wait_for(a));
    EXPECT_EQ(0, wait_for(b));

    std::string text = slurp(f);
    EXPECT_EQ(2 * kValues, count_values(text));
    Store check(f);
    ASSERT_EQ(0, check.init_rc());
    for (const char *who : {"A", "B"}) {
        for (int i = 0; i < kValues; i++) {
            int32_t v = -1;
            ASSERT_EQ(0, check.get_int(std::string("Shared\\") + who, "v" + std::to_string(i), &v))
                << who << i;
            ASSERT_EQ(i, v);
        }
    }
}

int g_report_fd = -1;

// Stops the writer with the complete temporary file in place, tells the test, and waits to be
// killed.
void stop_before_rename(const char *, const char *)
{
    char c = 'x';
    if (write(g_report_fd, &c, 1) != 1)
        _exit(3);
    for (;;)
        pause();
}

TEST(AtconfigProcesses, AWriterKilledInTheMiddleOfACommitLeavesTheOldFile)
{
    TempDir dir;
    std::string old_text = "[S]\n\"v\"=dword:00000001\n";
    std::string f = dir.write("QLNSat.conf", old_text);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = spawn([&] {
        close(fds[0]);
        g_report_fd = fds[1];
        Store st(f);
        at_os_atomic_set_test_hook(stop_before_rename);
        return st.set_int("S", "w", 2) == 0 ? 0 : 1;
    });
    close(fds[1]);
    char c;
    ASSERT_EQ(1, read(fds[0], &c, 1)) << "the writer never reached its commit";
    close(fds[0]);
    // The new content is complete beside the file and the file itself is untouched.
    EXPECT_EQ(old_text + "\"w\"=dword:00000002\n", slurp(f + ".tmp"));
    EXPECT_EQ(old_text, slurp(f));
    kill(pid, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, wait_for(pid));

    EXPECT_EQ(old_text, slurp(f));
    // The next writer takes over the lock the dead one held, and its leftover file.
    Store st(f);
    ASSERT_EQ(0, st.init_rc());
    ASSERT_EQ(0, st.set_int("S", "x", 3));
    EXPECT_EQ(old_text + "\"x\"=dword:00000003\n", slurp(f));
    EXPECT_FALSE(atconfig_test::exists(f + ".tmp"));
}

TEST(AtconfigProcesses, WritersKilledAtRandomTimesNeverLeaveACutFile)
{
    TempDir dir;
    std::string f = dir.write("QLNSat.conf", "");
    std::mt19937 rng(12345);
    int last = 0;
    for (int round = 0; round < 15; round++) {
        SCOPED_TRACE(round);
        pid_t pid = spawn([&] {
            Store st(f);
            for (int i = last;; i++) {
                if (st.set_int("Numbers", "n" + std::to_string(i), i) != 0)
                    return 1;
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(5000 + rng() % 40000));
        kill(pid, SIGKILL);
        EXPECT_EQ(128 + SIGKILL, wait_for(pid));

        // The file parses and holds values 0 to n-1 with nothing missing between.
        std::string text = slurp(f);
        int n = count_values(text);
        ASSERT_GE(n, last) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
        Store check(f);
        ASSERT_EQ(0, check.init_rc());
        for (int i = 0; i < n; i++) {
            int32_t v = -1;
            ASSERT_EQ(0, check.get_int("Numbers", "n" + std::to_string(i), &v)) << i;
            ASSERT_EQ(i, v);
        }
        last = n;
    }
    EXPECT_GT(last, 0) << "the writers never got a value in";
}

}  // namespace
