// The broker configuration step of a package, in a child that sees the tool's system paths
// (with the real library): a recording stand-in of the broker's configuration program in an
// install directory of its own, service scripts at the system's paths of the child's private
// /etc that log "stop" and "start", and runCommand's waits recorded through its seam instead of
// waited.
#include <signal.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlnsat_api.h"
#include "qlnsat_brokeradmin.h"
#include "qlnsat_memory.h"
#include "wqnat_configbroker.h"
#include "wqnat_pdr_test_support.h"
#include "wqnat_pkg_test_support.h"
#include "wqnat_prpl.h"
#include "wqnat_test_support.h"
#include "wqnatmain.h"
#include "wqnatpkg.h"

namespace {

using wqnat_test::captured_stdout;
namespace pt = wqnat_pkg_test;

// Runs the step against shell scripts that record how they were called. The step helper writes a
// section into a package, parses it back and runs brokerConfigStep in a child process, which
// stores the result code, flag, waits and output in a file; the parent reads these into a Run
// together with the scripts' logs. The wait functions below take the place of the real pauses, so
// even the 300-second limit is tested without the delay. This list is global because the seam
// takes a plain function pointer, which cannot carry a test's own data.
std::vector<unsigned> g_waits;

// Records the wait and returns once the child has ended (without reaping it).
void waitForExit(unsigned seconds, pid_t child)
{
    g_waits.push_back(seconds);
    siginfo_t info{};
    // WNOWAIT leaves the ended child in place, so the waitpid in runCommand can still collect its
    // status. Without it that call would fail and the run would count as -1.
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR)
        ;
}

// Records the wait and returns once the child has ended or has become the sleeping program.
void waitUnlessSleeping(unsigned seconds, pid_t child)
{
    g_waits.push_back(seconds);
    // This link names the program the process is executing; it changes from the shell to "sleep"
    // when the script calls exec.
    const std::string exe = "/proc/" + std::to_string(child) + "/exe";
    for (;;) {
        siginfo_t info{};
        // With WNOHANG, waitid also returns 0 when nothing has ended yet. The zeroed field tells
        // that case from a child that has ended.
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == child)
            return;
        // The link may be unreadable for a moment or the process may be gone. The error code form
        // then gives an empty path, not an exception, and the loop looks again.
        std::error_code ec;
        if (std::filesystem::read_symlink(exe, ec).filename() == "sleep")
            return;
        // Gives the processor to the child between looks, as there is no sleep in this loop.
        sched_yield();
    }
}

// Writes an executable shell script and creates its directory when needed. An existing script is
// replaced, so a second step in one test may install a different body.
void writeScript(const std::string &path, const std::string &body, mode_t mode = 0755)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // script is run.
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
    // Set by chmod because the mode of a new file is narrowed by the umask; 0757, for example,
    // must arrive with its write bit for others.
    chmod(path.c_str(), mode);
}

class WqnatBrokerConfiguration : public pt::PackageTest {
protected:
    void SetUp() override
    {
        pt::PackageTest::SetUp();
        tool_.make_broker_profile();
        install_ = file("install");
        std::filesystem::create_directories(install_);
        // Set outright, so the directory's mode does not depend on the umask of the test run.
        chmod(install_.c_str(), 0755);
        // The configuration program logs its arguments and its process, then ends with the
        // status its status file names, or sleeps.
        writeScript(install_ + "/qxatd",
                    "printf '%s\\n' \"$0\" \"$@\" > " + file("qxatd.log") + "\necho $$ > " +
                        file("qxatd.pid") + "\nstatus=$(cat " + file("qxatd.status") +
                        " 2>/dev/null)\n[ \"$status\" = sleep ] && exec sleep 600\nexit ${status:-0}\n");
    }

    // What one step did, as the parent sees it after the child has ended.
    struct Run {
        // A value the step does not return, so a result that was never read cannot pass for the
        // failure code -1.
        int rc = -2;
        std::string out, program, service;
        std::vector<unsigned> waits;
        // The port-exchange flag after the step; -1 when it could not be read.
        int flag = -1;
    };

    // The step for the package's broker section, with the service script(s) set up by scripts
    // (system path -> body), in a child; what it printed, ran and logged.
    std::string step(const std::string &content, Run &run,
                     const std::vector<std::pair<std::string, std::string>> &scripts = {},
                     RunCommandWait wait = waitForExit, mode_t scriptMode = 0755)
    {
        // The lambda runs in a child process, so changes to captured variables do not reach the
        // parent. Results go through this file.
        const std::string result = file("result");
        std::string failure = withLibrary([&] {
            for (const auto &[path, body] : scripts)
                writeScript(path, body, scriptMode);
            // The library path is the first place the install-path search looks, so prepareExePath
            // finds the recording script and no installed program.
            setenv("KQR_USE_LIBPATH", install_.c_str(), 1);
            const std::string path = file("broker.pkg");
            wqnatpkg writer(path.c_str(), OBTYPE_CONTEXT);
            writer.setData(content.data(), static_cast<unsigned>(content.size()));
            // A second object reads the file back, so the section reaches the step through the
            // package format and not straight from memory.
            wqnatpkg pkg(path.c_str(), OBTYPE_CONTEXT);
            if (captured_stdout([&] { writer.obfuscate(); }) != "" || pkg.parse() != 0)
                return std::string("the package does not parse");
            setRunCommandWait(wait);
            // Cleared first, so a 1 read afterwards can only come from the step.
            qlnsAtSetAttribIsZNXExchangeInstalled(at_handle, 0);
            g_waits.clear();
            Run r;
            r.out = captured_stdout([&] { r.rc = brokerConfigStep(pkg.getConfigBrokerAction()); });
            int flag = -1;
            qlnsAtGetAttribIsZNXExchangeInstalled(at_handle, &flag);
            std::ofstream out(result, std::ios::trunc);
            // The format is the code, the flag, then the number of waits followed by the waits on
            // one line. The output comes last because it may hold line breaks and is read to the
            // end of the file.
            out << r.rc << "\n" << flag << "\n" << g_waits.size();
            for (unsigned w : g_waits)
                out << " " << w;
            out << "\n" << r.out;
            return std::string();
        });
        std::ifstream in(result);
        size_t waits = 0;
        in >> run.rc >> run.flag >> waits;
        // Sized from the stored count, so the loop reads exactly that many numbers and stops
        // before the output.
        run.waits.assign(waits, 0);
        for (unsigned &w : run.waits)
            in >> w;
        // Skips the line break after the last number, which would otherwise become the first
        // character of the output.
        in.get();
        run.out.assign(std::istreambuf_iterator<char>(in), {});
        run.program = at_test::slurp(file("qxatd.log"));
        run.service = at_test::slurp(file("service.log"));
        // The logs are removed so that a later step in the same test starts without them, and a
        // program that did not run shows up as an empty log.
        std::filesystem::remove(file("qxatd.log"));
        std::filesystem::remove(file("service.log"));
        std::filesystem::remove(result);
        return failure;
    }

    // A service script that appends its argument to a log and ends with the given status.
    // Appending keeps the order of calls: a stop and then a start read "stop\nstart\n".
    std::vector<std::pair<std::string, std::string>> service(const char *path = "/etc/init.d/qxatd",
                                                             const std::string &exit = "0")
    {
        return {{path, "echo \"$1\" >> " + file("service.log") + "\nexit " + exit + "\n"}};
    }

    // The program's log for the arguments after its path.
    std::string program(const std::vector<std::string> &args) const
    {
        // The first logged line is "$0", the path the program was started by: the library path, a
        // slash and the name.
        std::string log = install_ + "/qxatd\n";
        for (const std::string &a : args)
            log += a + "\n";
        return log;
    }

    std::string install_;
};

// The output of a run that does not start the broker. The tab is put after each message by the
// print call; label adds the value, here empty, and the line break.
const std::string kConfigured =
    "Stopping the Broker ...\t\nConfiguring the Broker ...\t\nSuccessfully configured the broker\t\n";
// The smallest complete "configab" section. Rows append lines to it, and a repeated option
// overrides the one given here.
const std::string kAb = "[configab]\nidentity=ab1\npassword=p1\nroot_domain=rootdom\nroot_broker=rb.example\n";

}  // namespace

// Each row is a whole package section with the code, output, arguments and service calls it must
// lead to. Refused sections also show that neither script was run.
TEST_F(WqnatBrokerConfiguration, TheSectionBecomesTheProgramsArguments)
{
    struct Row {
        const char *name;
        std::string content;
        int rc;
        std::string out;
        std::vector<std::string> args;  // empty: the program did not run
        std::string service;
    };
    // The arguments for kAb. The type "qx" and the port "2821" are not in the section;
    // programArguments adds them.
    const std::vector<std::string> ab = {"-o", "-a", "-n", "ab1", "-p", "p1", "-x", "qx", "-y", "rootdom",
                                         "-q", "rb.example", "-z", "2821"};
    // One character over the limit of 64 for an identity.
    const std::string id65(65, 'i');
    const std::vector<Row> rows = {
        {"an authentication broker", kAb, 0, kConfigured, ab, "stop\n"},
        {"its mode named", kAb + "mode=ab\n", 0, kConfigured, ab, "stop\n"},
        {"a typed root domain and a root broker port",
         "[configab]\nidentity=ab1\npassword=p1\nroot_domain=qx:d\nroot_broker=h:3000\n", 0, kConfigured,
         {"-o", "-a", "-n", "ab1", "-p", "p1", "-x", "qx", "-y", "d", "-q", "h", "-z", "3000"}, "stop\n"},
        {"another domain type and an empty port",
         "[configab]\nidentity=ab1\npassword=p1\nroot_domain=unixpwd:corp\nroot_broker=h:\n", 0, kConfigured,
         {"-o", "-a", "-n", "ab1", "-p", "p1", "-x", "unixpwd", "-y", "corp", "-q", "h", "-z", "2821"}, "stop\n"},
        {"a later option replaces an earlier one", kAb + "identity=ab2\n", 0, kConfigured,
         {"-o", "-a", "-n", "ab2", "-p", "p1", "-x", "qx", "-y", "rootdom", "-q", "rb.example", "-z", "2821"},
         "stop\n"},
        {"a root broker without mode", "[configrb]\nstart_broker=no\n", 0, kConfigured, {"-o", "-r"}, "stop\n"},
        {"a root broker", "[configrb]\nmode=rb\n", 0, kConfigured, {"-o", "-r"}, "stop\n"},
        {"both", "[configrb]\nmode=rab\n", 0, kConfigured, {"-o", "-a", "-r"}, "stop\n"},
        {"the ab mode in a root broker section", "[configrb]\nmode=ab\n", -1, "Invalid Broker Mode: \tab\n", {}, ""},
        {"the rb mode in an ab section", kAb + "mode=rb\n", -1, "Invalid Broker Mode: \trb\n", {}, ""},
        {"a mode without value", "[configrb]\nmode\n", -1, "Invalid Broker Mode: \t\n", {}, ""},
        {"an unknown option", kAb + "foo=1\n", -1, "Invalid parameter for the command\tconfigab : --foo\n", {}, ""},
        {"an identity that would be an option", "[configab]\nidentity=-rf\npassword=p1\nroot_domain=d\nroot_broker=h\n",
         -1, "Invalid parameter for the command\tconfigab : --identity\n", {}, ""},
        {"a port that would be an option", "[configab]\nidentity=a\npassword=p1\nroot_domain=d\nroot_broker=h:-z\n",
         -1, "Invalid parameter for the command\tconfigab : --root_broker\n", {}, ""},
        {"an identity of 65 characters",
         "[configab]\nidentity=" + id65 + "\npassword=p1\nroot_domain=d\nroot_broker=h\n", -1,
         "Failed to configure the broker : \t-1\n", {}, ""},
        {"a missing password", "[configab]\nidentity=ab1\nroot_domain=d\nroot_broker=h\n", 7005,
         "\nwqnat configab ERROR Q-18-7005 Missing arguments(s) for the command\n\n"
         "Failed to configure the broker : \t7005\n",
         {}, ""},
        {"the broker started afterwards", kAb + "start_broker\n", 0,
         "Stopping the Broker ...\t\nConfiguring the Broker ...\t\nStarting the Broker ...\t\n"
         "Successfully configured the broker\t\n",
         ab, "stop\nstart\n"},
        {"started with true", "[configrb]\nstart_broker=true\n", 0,
         "Stopping the Broker ...\t\nConfiguring the Broker ...\t\nStarting the Broker ...\t\n"
         "Successfully configured the broker\t\n",
         {"-o", "-r"}, "stop\nstart\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new Run for each row, so nothing is carried over from the row before.
        Run run;
        ASSERT_EQ("", step(r.content, run, service()));
        EXPECT_EQ(r.rc, run.rc);
        EXPECT_EQ(r.out, run.out);
        // An empty argument list stands for "not run", so the log must be empty too, without even
        // the program's path.
        EXPECT_EQ(r.args.empty() ? "" : program(r.args), run.program);
        EXPECT_EQ(r.service, run.service);
        // No row enables the port exchange, so the flag must stay as step cleared it.
        EXPECT_EQ(0, run.flag);
    }
}

TEST_F(WqnatBrokerConfiguration, ThePortExchangeFlagIsSetWithoutValueOrWithTrue)
{
    // The value "yes" is accepted without an error but does not switch the flag on, since only
    // "true" or no value does.
    for (const auto &[option, flag] : {std::pair{"enable_znx", 1}, {"enable_znx=true", 1}, {"enable_znx=yes", 0}}) {
        SCOPED_TRACE(option);
        Run run;
        ASSERT_EQ("", step("[configrb]\n" + std::string(option) + "\n", run, service()));
        EXPECT_EQ(0, run.rc);
        EXPECT_EQ(kConfigured, run.out);
        EXPECT_EQ(flag, run.flag);
        // Each program run was looked at after one wait of 5 seconds, also when it ended at once.
        EXPECT_EQ(std::vector<unsigned>({5, 5}), run.waits);
    }
}

TEST_F(WqnatBrokerConfiguration, AFailedConfigurationStartsTheBrokerAgain)
{
    // The recording program reads this file and ends with the number in it.
    std::ofstream(file("qxatd.status")) << "3";
    Run run;
    ASSERT_EQ("", step("[configrb]\nmode=rb\n", run, service()));
    // The step passes on the raw wait status, with the exit code in the second byte: 3 becomes
    // 768, the number in the message.
    EXPECT_EQ(3 << 8, run.rc);
    EXPECT_EQ("Stopping the Broker ...\t\nConfiguring the Broker ...\t\nStarting the Broker ...\t\n"
              "Failed to configure the broker : \t768\n",
              run.out);
    EXPECT_EQ(program({"-o", "-r"}), run.program);
    // The start comes from the failure path, as the section does not ask for one.
    EXPECT_EQ("stop\nstart\n", run.service);

    // A failed stop ends the step before the program runs.
    std::filesystem::remove(file("qxatd.status"));
    // Now the service script itself ends with 1, which comes back as 256. The log holds one "stop"
    // and no "start": after a failed stop the step does not try to start.
    ASSERT_EQ("", step("[configrb]\nmode=rb\n", run, service("/etc/init.d/qxatd", "1")));
    EXPECT_EQ(1 << 8, run.rc);
    EXPECT_EQ("Stopping the Broker ...\t\nFailed to configure the broker : \t256\n", run.out);
    EXPECT_EQ("", run.program);
    EXPECT_EQ("stop\n", run.service);
}

TEST_F(WqnatBrokerConfiguration, AProgramStillRunningAtTheLimitIsEndedAndReaped)
{
    // Makes the program replace itself with a sleep of 600 seconds, twice the limit.
    std::ofstream(file("qxatd.status")) << "sleep";
    Run run;
    ASSERT_EQ("", step("[configrb]\nmode=rb\n", run, service(), waitUnlessSleeping));
    EXPECT_EQ(-1, run.rc);
    EXPECT_EQ("Stopping the Broker ...\t\nConfiguring the Broker ...\t\nStarting the Broker ...\t\n"
              "Failed to configure the broker : \t-1\n",
              run.out);
    // The stop script, the program (all 60 rounds) and the start script, 5 seconds each.
    EXPECT_EQ(std::vector<unsigned>(62, 5), run.waits);
    // exec keeps the process number, so the one the script wrote down is also that of the sleep.
    pid_t pid = static_cast<pid_t>(std::atol(at_test::slurp(file("qxatd.pid")).c_str()));
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the process exists. A zombie would still count as existing, so
    // ESRCH shows that the program was reaped and not merely ended.
    EXPECT_EQ(-1, kill(pid, 0));
    EXPECT_EQ(ESRCH, errno);
}

TEST_F(WqnatBrokerConfiguration, OnlyRootOwnedProgramsThatOnlyRootCanWriteRun)
{
    // Adds write permission for the group, which is enough for trustedProgram to refuse the file.
    chmod((install_ + "/qxatd").c_str(), 0775);
    Run run;
    ASSERT_EQ("", step("[configrb]\nmode=rb\n", run, service()));
    EXPECT_EQ(-1, run.rc);
    EXPECT_EQ("", run.program);
    // The program is looked for only after the stop, so a refusal there must bring the service
    // back up.
    EXPECT_EQ("stop\nstart\n", run.service);
    // Put back, so the steps below fail or succeed because of the service script alone.
    chmod((install_ + "/qxatd").c_str(), 0755);

    // A writable service script is not run either: the stop fails.
    ASSERT_EQ("", step("[configrb]\nmode=rb\n", run, service(), waitForExit, 0757));
    EXPECT_EQ(-1, run.rc);
    // Neither word is logged, since the refused script is the first one found and the search goes
    // no further.
    EXPECT_EQ("", run.service);
    EXPECT_EQ("", run.program);

    // The second script serves when the first is not there, for the stop and the start.
    ASSERT_EQ("", step("[configrb]\nstart_broker\n", run, service("/etc/rc.d/init.d/qxatd")));
    EXPECT_EQ(0, run.rc);
    EXPECT_EQ("stop\nstart\n", run.service);
    EXPECT_EQ(program({"-o", "-r"}), run.program);
}

TEST_F(WqnatBrokerConfiguration, AProgramThatCannotBeRunFailsInItsChild)
{
    // Checks made in the child cannot use the test macros' results in the parent, so the lambda
    // describes a fault in a string and an empty one means success.
    std::string result = withLibrary([&] {
        setRunCommandWait(waitForExit);
        const char *vector[] = {"/nonexistent/qxatd", "-o", nullptr};
        int rc = 0;
        std::string out = captured_stdout([&] { rc = runCommand("/nonexistent/qxatd", 2, vector); });
        // The fork succeeds and the exec fails, so the result is the child's exit status and not
        // -1. The message is printed by the child and must appear exactly once.
        if (!WIFEXITED(rc) || WEXITSTATUS(rc) == 0 || out != "Failed to run command : \t-1\n")
            return "a missing program gave " + std::to_string(rc) + " [" + out + "]";
        return std::string();
    });
    EXPECT_EQ("", result);
}

TEST_F(WqnatBrokerConfiguration, InstalledFilesAreFoundByTheirKind)
{
    // The comment line must be skipped, and the closing slash of the directory must not show up
    // twice in the path found.
    std::ofstream(tool_.etc_wqn() + "/QLNSat.loc") << "# where\nProductInstallDir=/srv/qlns/\n";
    std::string result = withLibrary([&] {
        std::string f;
        char buf[256];
        int error = 0;
        auto path = [&](RMMMethodPathType_t kind, const char *p, int size = 256) {
            // Preset to a value the search does not use, so a refusal that forgot to set the code
            // would be noticed.
            error = -1;
            return qlnsat_rmm_method_make_path(kind, p, size, buf, &error) == 1 ? std::string(buf)
                                                                                : "error " + std::to_string(error);
        };
        unsetenv("KQR_USE_LIBPATH");
        setenv("KQR_HOME_DIR", "/home/q/", 1);
        // The home directory wins over the install-location file for a library. Its closing slash
        // and the double slash in the request are both reduced to one.
        if (path(RMM_PATH_LIBRARY, "/opt/QLNSat/lib//libx.so") != "/home/q/lib/libx.so")
            f += "a library in the home directory: " + path(RMM_PATH_LIBRARY, "/opt/QLNSat/lib//libx.so") + "\n";
        // The same settings with an executable: the home directory is passed over, and the double
        // slash stays because this branch does not squeeze it.
        if (path(RMM_PATH_EXECUTABLE, "/opt/QLNSat/bin//qxatd") != "/srv/qlns/bin//qxatd")
            f += "a program not in the install directory: " + path(RMM_PATH_EXECUTABLE, "/opt/QLNSat/bin//qxatd") + "\n";
        setenv("KQR_USE_LIBPATH", "/lib/path", 1);
        // The library path is set while the other two sources still exist, so this also shows that
        // it comes first.
        if (path(RMM_PATH_EXECUTABLE, "/opt/QLNSat/bin//qxatd") != "/lib/path/qxatd")
            f += "the library path is not used\n";
        // 24578 is 0x6002, for a kind that is not known and for a path outside the prefix. 24579
        // is 0x6003: "/lib/path/x" needs 12 bytes and only 10 are offered.
        if (path(static_cast<RMMMethodPathType_t>(1), "/opt/QLNSat/bin/x") != "error 24578" ||
            path(RMM_PATH_LIBRARY, "/usr/lib/x") != "error 24578" ||
            path(RMM_PATH_LIBRARY, "/opt/QLNSat/lib/x", 10) != "error 24579")
            f += "a refused search succeeded\n";
        unsetenv("KQR_USE_LIBPATH");
        // With both variables out of play and this file gone, no source is left and the search
        // gives 24598, which is 0x6016.
        unlink("/etc/qx/wqn/QLNSat.loc");
        if (path(RMM_PATH_EXECUTABLE, "/opt/QLNSat/bin/x") != "error 24598")
            f += "no install-location file: " + path(RMM_PATH_EXECUTABLE, "/opt/QLNSat/bin/x") + "\n";
        // The program is found only where it may be run.
        setenv("KQR_USE_LIBPATH", install_.c_str(), 1);
        char exe[1024];
        const char *found = prepareExePath("qxatd", exe, sizeof exe, RMM_PATH_EXECUTABLE);
        if (found == nullptr || std::string(found) != install_ + "/qxatd")
            f += "the program was not found\n";
        // Three ways to get null: no such file, a buffer one byte below the least size of 10, and
        // no name.
        if (prepareExePath("missing", exe, sizeof exe, RMM_PATH_EXECUTABLE) != nullptr ||
            prepareExePath("qxatd", exe, 9, RMM_PATH_EXECUTABLE) != nullptr ||
            prepareExePath(nullptr, exe, sizeof exe, RMM_PATH_EXECUTABLE) != nullptr)
            f += "a missing program was found\n";
        return f;
    });
    EXPECT_EQ("", result);
}

// Follows the password through the real handlers: an administrator is created, the step resets its
// password, and a change with the new password shows that the reset took hold.
TEST_F(WqnatBrokerConfiguration, TheBrokerAdministratorsPasswordIsResetLast)
{
    std::string result = withLibrary([&] {
        writeScript("/etc/init.d/qxatd", "exit 0\n");
        setenv("KQR_USE_LIBPATH", install_.c_str(), 1);
        setRunCommandWait(waitForExit);
        LibraryMemory<char> host;
        if (qlnsAtGetFullyQualifiedHostName(at_handle, host.out()) != 0 || host.get() == nullptr)
            return std::string("no host name");
        const std::string domain = std::string("broker@") + host.get();
        std::string f;
        // Runs a handler directly and returns an empty string on success, or a line with the
        // command, its code and its output. The map is cleared on both sides because handlers take
        // their options from it.
        auto call = [&](WqnCommandHandler handler, const std::vector<std::string> &args) {
            commandMap.clear();
            int rc = -2;
            std::string out = captured_stdout([&] { rc = pdr_test::call_handler(handler, args); });
            commandMap.clear();
            return rc == 0 ? std::string() : args[1] + " gave " + std::to_string(rc) + ": " + out + "\n";
        };
        // The broker's own domain is in its repository; its administrator is made here.
        f += call(fncreateprpl, {"wqnat", "addprpl", "-t", "ab", "-d", domain, "-p", "admin", "-s", "First12"});
        // The first password is accepted. The second, a single letter, is below the minimum of 5
        // characters and is refused.
        for (const std::string &section : {std::string("[configrb]\nbroker_admin_password=Admin99\n"),
                                           std::string("[configrb]\nbroker_admin_password=x\n")}) {
            const std::string path = file("admin.pkg");
            wqnatpkg writer(path.c_str(), OBTYPE_CONTEXT);
            writer.setData(section.data(), static_cast<unsigned>(section.size()));
            wqnatpkg pkg(path.c_str(), OBTYPE_CONTEXT);
            if (captured_stdout([&] { writer.obfuscate(); }) != "" || pkg.parse() != 0)
                return std::string("the package does not parse");
            int rc = -2;
            std::string out = captured_stdout([&] { rc = brokerConfigStep(pkg.getConfigBrokerAction()); });
            // Only the first section holds this text, so it tells which of the two outputs to
            // expect.
            const bool good = section.find("Admin99") != std::string::npos;
            // A refused password is reported and passed over: the step still succeeded.
            const std::string expected =
                kConfigured + (good ? "\nresetpasswd\n----------------------\n----------------------\n\n"
                                      "Reset PassWord For:\tadmin\n\n----------------------\n"
                                    : "\nwqnat checkPassStrength ERROR Q-18-7076 Password is too short, "
                                      "should be atleast 5 characters.\n\nFailed To Change PassWord For:\tadmin\n");
            // The code must be 0 in both rounds, since resetAdminPassword reports a failure
            // without returning it.
            if (rc != 0 || out != expected)
                f += "the step gave " + std::to_string(rc) + ": [" + out + "]\n";
        }
        // The administrator now has the package's password.
        f += call(fnchangepasswd, {"wqnat", "changepasswd", "-t", "ab", "-d", domain, "-p", "admin", "-c",
                                   "Admin99", "-n", "Third123", "-r", "Third123"});
        return f;
    });
    EXPECT_EQ("", result);
}
