// Several processes on one configuration file: concurrent writers lose no value, and a writer
// killed in the middle of a commit leaves either the old or the new file, never a cut one.
#include "client/atconfig/atconfig.h"
#include "client/atconfig/atconfig_bootstrap.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "client/atconfig/atconfig_profile_test_support.h"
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
std::string g_stop_at; // the file whose rename the writer stops before; empty: the first

// Stops the writer with the complete temporary file in place, tells the test the temporary
// file's name (one line), and waits to be killed.
void stop_before_rename(const char *tmp_path, const char *path)
{
    if (!g_stop_at.empty() && g_stop_at != path)
        return;
    std::string line = std::string(tmp_path) + "\n";
    if (write(g_report_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        _exit(3);
    for (;;)
        pause();
}

// The line a stopped writer reports: the temporary file it stopped with; empty when the writer
// ended without reaching its commit.
std::string read_report(int fd)
{
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

bool has_temp_files(const std::string &dir)
{
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().find(".tmp") != std::string::npos)
            return true;
    return false;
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
    std::string tmp = read_report(fds[0]);
    ASSERT_FALSE(tmp.empty()) << "the writer never reached its commit";
    close(fds[0]);
    // The new content is complete beside the file and the file itself is untouched.
    EXPECT_EQ(0u, tmp.rfind(f + ".tmp.", 0)) << tmp;
    EXPECT_EQ(old_text + "\"w\"=dword:00000002\n", slurp(tmp));
    EXPECT_EQ(old_text, slurp(f));
    kill(pid, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, wait_for(pid));

    EXPECT_EQ(old_text, slurp(f));
    // The next writer takes over the lock the dead one held, and its leftover file.
    Store st(f);
    ASSERT_EQ(0, st.init_rc());
    ASSERT_EQ(0, st.set_int("S", "x", 3));
    EXPECT_EQ(old_text + "\"x\"=dword:00000003\n", slurp(f));
    EXPECT_FALSE(atconfig_test::exists(tmp));
    EXPECT_FALSE(has_temp_files(dir.path()));
}

TEST(AtconfigProcesses, WritersKilledAtRandomTimesNeverLeaveACutFile)
{
    TempDir dir;
    std::string f = dir.write("QLNSat.conf", "");
    std::mt19937 rng(12345);
    int last = 0;
    for (int round = 0; round < 15; round++) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t pid = spawn([&] {
            close(fds[0]);
            Store st(f);
            for (int i = last;; i++) {
                if (st.set_int("Numbers", "n" + std::to_string(i), i) != 0)
                    return 1;
                if (i == last && write(fds[1], "1", 1) != 1)  // the first value is in
                    return 2;
            }
        });
        close(fds[1]);
        // Each writer is killed at a random moment after its first commit, however slowly it
        // got going, so that every round has commits to cut into.
        char c;
        bool started = read(fds[0], &c, 1) == 1;
        close(fds[0]);
        if (started)
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
        kill(pid, SIGKILL);
        EXPECT_EQ(128 + SIGKILL, wait_for(pid));
        ASSERT_TRUE(started) << "the writer failed before its first value";

        // The file parses and holds values 0 to n-1 with nothing missing between.
        std::string text = slurp(f);
        int n = count_values(text);
        ASSERT_GT(n, last) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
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

namespace {

constexpr int kWriters = 4;
constexpr int kSets = 300;

// Every value writer w made (section "W<w>", values "v0" to "v299") is in the file, and the file
// holds those values and no line the writer does not make.
void expect_every_value(const std::string &f)
{
    std::string text = slurp(f);
    EXPECT_EQ(kWriters * kSets, count_values(text)) << "not well formed, or values lost";
    Store check(f);
    ASSERT_EQ(0, check.init_rc());
    for (int w = 0; w < kWriters; w++) {
        for (int i = 0; i < kSets; i++) {
            int32_t v = -1;
            ASSERT_EQ(0, check.get_int("W" + std::to_string(w), "v" + std::to_string(i), &v))
                << w << " " << i;
            ASSERT_EQ(w * 1000 + i, v);
        }
    }
}

// The sets of writer w through the store; the first failure's code, or 0.
int write_all(Store &st, int w)
{
    for (int i = 0; i < kSets; i++) {
        int rc = st.set_int("W" + std::to_string(w), "v" + std::to_string(i), w * 1000 + i);
        if (rc != 0)
            return rc;
    }
    return 0;
}

} // namespace

// Record locks of one process never exclude each other; two stores on one file must.
TEST(AtconfigStores, TwoStoresOfOneProcessAndFourThreadsLoseNoValue)
{
    TempDir dir;
    std::string f = dir.write("QLNSatlocal.conf", "");
    Store a(f), b(f);
    ASSERT_EQ(0, a.init_rc());
    ASSERT_EQ(0, b.init_rc());
    int rcs[kWriters] = {};
#ifndef AT_SINGLE_THREADED
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; w++)
        threads.emplace_back([&, w] { rcs[w] = write_all(w % 2 == 0 ? a : b, w); });
    for (auto &t : threads)
        t.join();
#else
    // One thread only in this build: the writers' sets alternate between the two stores.
    for (int i = 0; i < kSets; i++) {
        for (int w = 0; w < kWriters && rcs[w] == 0; w++)
            rcs[w] = (w % 2 == 0 ? a : b).set_int("W" + std::to_string(w), "v" + std::to_string(i),
                                                   w * 1000 + i);
    }
#endif
    for (int w = 0; w < kWriters; w++)
        EXPECT_EQ(0, rcs[w]) << "writer " << w;
    expect_every_value(f);
    EXPECT_FALSE(has_temp_files(dir.path()));
}

// The global configuration's lock name is its file, which every commit replaces.
TEST(AtconfigStores, FourProcessesOnAStoreLockedOnItsOwnFileLoseNoValue)
{
    TempDir dir;
    std::string f = dir.write("QLNSat.conf", "");
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; w++) {
        pids.push_back(spawn([&, w] {
            Store st(f, f);
            if (st.init_rc() != 0)
                return 10;
            return write_all(st, w) == 0 ? 0 : 11;
        }));
    }
    for (pid_t pid : pids)
        EXPECT_EQ(0, wait_for(pid));
    expect_every_value(f);
    EXPECT_FALSE(has_temp_files(dir.path()));
}

// A local configuration's writer killed before either rename of a commit: the file is the old or
// the new text, the recovery copy is the last whole one, and an emptied file comes back from it.
TEST(AtconfigStores, WritersKilledInTheMiddleOfACommitLeaveOldOrNewFileAndAWholeCopy)
{
    TempDir data;
    const std::string profile = data.path() + "/root";
    const std::string cfg = profile + "/.QLNSat/profile";
    const std::string f = cfg + "/QLNSatlocal.conf";
    const std::string copy = f + ".lastknowngoodcopy";
    {
        atconfig_test::Str p(profile);
        atconfig_t *c = atconfig_create_local_config(p.get());
        ASSERT_NE(nullptr, c) << atconfig_test::err_texts();
        atconfig_localconfig_cleanup(c);
    }
    ASSERT_EQ(slurp(f), slurp(copy)) << "the defaults' commits refresh the copy";
    for (int round = 0; round < 50; round++) {
        SCOPED_TRACE(round);
        const bool at_copy = round % 2 == 1; // stop before the copy's rename, else the file's
        const std::string done = "\"c" + std::to_string(round) + "\"=dword:";
        const std::string killed = "\"r" + std::to_string(round) + "\"=dword:";
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t pid = spawn([&] {
            close(fds[0]);
            g_report_fd = fds[1];
            g_stop_at = at_copy ? copy : f;
            atconfig_test::Str p(profile);
            atconfig_t *c = atconfig_create_local_config(p.get());
            if (c == nullptr)
                return 10;
            // One whole commit, then one that is killed half-way.
            atconfig_test::Str sect("Rounds"), first("c" + std::to_string(round)),
                name("r" + std::to_string(round));
            if (atconfig_set_integer_value_rec(c, nullptr, sect.get(), first.get(), round) != 0)
                return 11;
            at_os_atomic_set_test_hook(stop_before_rename);
            return atconfig_set_integer_value_rec(c, nullptr, sect.get(), name.get(), round) == 0
                       ? 0
                       : 12;
        });
        close(fds[1]);
        std::string tmp = read_report(fds[0]);
        close(fds[0]);
        ASSERT_FALSE(tmp.empty()) << "the writer never reached its commit";
        const std::string new_text = slurp(tmp);
        kill(pid, SIGKILL);
        ASSERT_EQ(128 + SIGKILL, wait_for(pid));

        ASSERT_NE(std::string::npos, new_text.find(killed));
        const std::string file_text = slurp(f), copy_text = slurp(copy);
        // The copy is always the last whole commit of the file, with the first set's value.
        EXPECT_NE(std::string::npos, copy_text.find(done));
        EXPECT_EQ(std::string::npos, copy_text.find(killed));
        auto lines = [](const std::string &t) { return std::count(t.begin(), t.end(), '\n'); };
        EXPECT_EQ(lines(copy_text) + 1, lines(new_text)) << "the copy is whole";
        EXPECT_EQ('\n', copy_text.back());
        if (at_copy) {
            EXPECT_EQ(new_text, file_text) << "the file was replaced before the copy";
        } else {
            EXPECT_EQ(copy_text, file_text) << "the file is the old one";
        }
    }
    // The killed sets of even rounds were lost before the file's rename; those of odd rounds
    // reached the file, and the copy with the next round's first set, all but the last. The
    // copy is whole: it loads, and an emptied file is recovered from it.
    const std::string copy_text = slurp(copy);
    Store check(copy);
    ASSERT_EQ(0, check.init_rc());
    int32_t v = -1;
    EXPECT_EQ(0, check.get_int("Rounds", "c49", &v));
    EXPECT_EQ(0, check.get_int("Rounds", "r47", &v));
    EXPECT_EQ(47, v);
    EXPECT_NE(0, check.get_int("Rounds", "r48", &v));
    EXPECT_NE(0, check.get_int("Rounds", "r49", &v));
    ASSERT_TRUE(atconfig_test::write_text(f, ""));
    atconfig_test::Str p(profile);
    atconfig_t *c = atconfig_create_local_config(p.get());
    ASSERT_NE(nullptr, c) << atconfig_test::err_texts();
    EXPECT_EQ(copy_text, slurp(f));
    atconfig_test::Str sect("Rounds"), name("r47");
    v = -1;
    EXPECT_EQ(0, atconfig_get_integer_value_rec(c, nullptr, sect.get(), name.get(), &v));
    EXPECT_EQ(47, v);
    // The next commit sweeps what the killed writers left.
    atconfig_test::Str after("after");
    EXPECT_EQ(0, atconfig_set_integer_value_rec(c, nullptr, sect.get(), after.get(), 1));
    atconfig_localconfig_cleanup(c);
    EXPECT_EQ(copy_text + "\"after\"=dword:00000001\n", slurp(f));
    EXPECT_EQ(slurp(f), slurp(copy));
    EXPECT_FALSE(has_temp_files(cfg));
}
