// What the package tests share: a child that sees the tool's system paths and environment (as
// root or as the unprivileged user) for checks through the library, the network sandbox of a
// target host, another scrambling key table in the global configuration, and the error line of
// the catalog printers.
#ifndef WQNAT_PKG_TEST_SUPPORT_H
#define WQNAT_PKG_TEST_SUPPORT_H

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "client/utils/at_net_sandbox.h"
#include "wqnat_test_support.h"
#include "qlnsat_init.h"
#include "wqnatmain.h"

namespace wqnat_pkg_test {

// An error line of the catalog printers with the newline after it.
inline std::string umi(const std::string &command, int number, const std::string &text)
{
    return "\nwqnat " + command + " ERROR Q-18-" + std::to_string(number) + " " + text + "\n\n";
}

// In the calling (child) process: the tool's system paths and environment, the user, then fn
// (which returns "" when its checks held, else what went wrong).
inline std::string with_tool_paths(const wqnat_test::Wqnat &tool, bool nobody,
                                   const std::function<std::string()> &fn)
{
    if (!wqnat_test::private_system_paths(tool.dir().file("ns"), tool.etc_wqn(), tool.opt_qlns()))
        return "no private system paths";
    for (const auto &e : const_cast<wqnat_test::Wqnat &>(tool).env())
        setenv(e.first.c_str(), e.second.c_str(), 1);
    if (nobody) {
        if (!at_test::become_nobody())
            return "cannot become the unprivileged user";
        setenv("KQR_DONOT_IGNORE_DATA_DIR", "1", 1);
    }
    std::string result = fn();
    if (at_handle != nullptr)
        qlnsAtTerminate(at_handle);
    at_handle = nullptr;
    return result;
}

// with_tool_paths in a child of its own; its text, or why the child did not report.
inline std::string in_tool(const wqnat_test::Wqnat &tool, const std::function<std::string()> &fn,
                           bool nobody = false)
{
    int p[2];
    if (pipe(p) != 0)
        return "no pipe";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string text = with_tool_paths(tool, nobody, fn);
#if defined(__SANITIZE_ADDRESS__)
        // The child ends with _exit, which skips the leak check of the sanitizer build.
        if (__lsan_do_recoverable_leak_check() != 0)
            text += "memory leaked in the child";
#endif
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = write(p[1], text.data() + off, text.size() - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        std::fflush(nullptr);
        _exit(0);
    }
    close(p[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return text + " (the child ended with status " + std::to_string(status) + ")";
    return text;
}

// A target host: one more interface with the address, this host's names and target.pkg.test
// (192.0.2.10) in /etc/hosts, the user database.
struct HostBox {
    at_test::NetSandbox box;
    at_test::NetExtras extras;
};

inline HostBox host_box(const std::string &address)
{
    HostBox h;
    h.box.hostname = "pkghost";
    h.box.hosts = "127.0.0.1 localhost pkghost\n::1 localhost\n192.0.2.10 target.pkg.test\n";
    h.extras.addresses = {address};
    h.extras.user_db = true;
    return h;
}

// fn run in the target host's sandbox: its text, or nullopt when no sandbox can be made.
inline std::optional<std::string> on_host(const HostBox &h, const std::function<std::string()> &fn)
{
    return at_test::run_in_net_sandbox(h.box, h.extras, fn);
}

// The global configuration with a scrambling key table of 68 bytes of the value.
inline void write_key_table(const wqnat_test::Wqnat &tool, int value)
{
    std::string line = "\"KeyTable\"=hex:";
    char byte[8];
    for (int i = 0; i < 68; i++) {
        std::snprintf(byte, sizeof byte, "%s%02x", i > 0 ? "," : "", (value + i) & 0xff);
        line += byte;
    }
    const std::string path = tool.etc_wqn() + "/QLNSat.conf";
    std::ofstream(path, std::ios::trunc) << "[Security\\Authentication\\Scrambling]\n" << line << "\n";
    chmod(path.c_str(), 0644);
}

// A tool with both users' profiles, and a work directory every user may write in.
class PackageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PROGRAM_NAME = "wqnat";
        g_at_cli_name = "wqnat";
        dir_ = tool_.dir().file("work");
        std::filesystem::create_directories(dir_);
        chmod(dir_.c_str(), 0777);
        tool_.profile_dir(false);
        tool_.profile_dir(true);
    }

    std::string file(const std::string &name) const { return dir_ + "/" + name; }

    // fn with the library initialised, in a child that sees the tool's paths.
    std::string withLibrary(const std::function<std::string()> &fn)
    {
        return in_tool(tool_, [&] {
            if (wqnat_test::captured_stdout([] { initAtHandle(); }) != "" || at_handle == nullptr)
                return std::string("no library");
            return fn();
        });
    }

    wqnat_test::Wqnat tool_;
    std::string dir_;
};

}  // namespace wqnat_pkg_test

#endif  // WQNAT_PKG_TEST_SUPPORT_H
