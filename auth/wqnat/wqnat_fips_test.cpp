// showfipsmode and setfipsmode through the built tool: what each form prints, its status and
// what is left in the profile's "FipsMode".
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/provider.h>

#include "wqnat_atssl_test_support.h"

namespace {

using namespace wqnat_test;

const std::string kClient = "Client";
const std::string kShortUsage = "\nwqnat setfipsmode Usage: wqnat setfipsmode [-e | -d ]\n";
const std::string kUnrecognised =
    "\nwqnat setfipsmode ERROR Q-18-7002 Unrecognized tokens found.\n\n" + kShortUsage;

const std::string kSetRefused =
    "\nwqnat setfipsmode ERROR Q-18-7179 Failed to set the fipsmode flag.\n\n\n";

std::string setTo(const std::string &mode)
{
    return frame_head("setfipsmode") + "FIPS MODE is set to:\t" + mode + "\n" + kFoot + "\n";
}

// Whether this host's OpenSSL has a FIPS provider, asked in a child so that the test process
// keeps its own providers.
bool host_has_fips()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(OSSL_PROVIDER_load(nullptr, "fips") != nullptr ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST(FipsMode, SetFipsModeTakesOneFlagAndStoresIt)
{
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::string out;
        int status;
        long stored;  // FipsMode afterwards (0 as the library seeds it)
    };
    // Enabling is stored only where the process can enter FIPS mode; elsewhere it is refused.
    const bool fips = host_has_fips();
    const std::string enabled = fips ? setTo("On") : kSetRefused;
    const int enabledStatus = fips ? 0 : 179;
    const std::vector<Row> rows = {
        {"no flag", {"setfipsmode"}, kUnrecognised + "\n", 2, 0},
        {"both flags", {"setfipsmode", "-e", "-d"}, kUnrecognised + "\n", 2, 0},
        {"enable and its long form", {"setfipsmode", "-e", "--enable"}, kUnrecognised + "\n", 2, 0},
        {"an unknown option", {"setfipsmode", "-d", "-x", "1"}, kUnrecognised + "\n", 2, 0},
        {"a flag with a value", {"setfipsmode", "-e", "yes"}, kShortUsage + "\n", 1, 0},
        {"disable", {"setfipsmode", "--disable"}, setTo("Off"), 0, 0},
        {"disable, short", {"setfipsmode", "-d"}, setTo("Off"), 0, 0},
        {"enable", {"setfipsmode", "-e"}, enabled, enabledStatus, fips ? 1 : 0},
        {"enable, long", {"setfipsmode", "--enable"}, enabled, enabledStatus, fips ? 1 : 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Wqnat tool;
        Result res = tool.run(r.args);
        if (res.skipped)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(res.out, r.out);
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(conf_int(tool, kClient, "FipsMode"), r.stored);
    }
}

TEST(FipsMode, HelpShowsTheParameters)
{
    Wqnat tool;
    Result res = tool.run({"setfipsmode", "-h"});
    EXPECT_EQ(res.out,
              "\nwqnat setfipsmode Usage: wqnat setfipsmode [-e | -d]\nParameters\n"
              "-e,--enable enable the FIPS MODE flag\n-d,--disable disable the FIPS MODE flag\n\n");
    EXPECT_EQ(res.status, 0);
    res = tool.run({"showfipsmode", "--help"});
    EXPECT_EQ(res.out, "\nwqnat showfipsmode Usage: wqnat showfipsmode\n\n");
    EXPECT_EQ(res.status, 0);
}

TEST(FipsMode, ShowFipsModeReportsTheSettingOrTheRefusal)
{
    Wqnat tool;
    Result res = tool.run({"showfipsmode"});
    EXPECT_EQ(res.out, frame_head("showfipsmode") + "FIPS MODE set is:\tOff\n" + kFoot + "\n");
    EXPECT_EQ(res.status, 0);
    res = tool.run({"showfipsmode", "-x", "1"});
    EXPECT_EQ(res.out, "\nwqnat showfipsmode ERROR Q-18-7002 Unrecognized tokens found.\n\n"
                       "\nwqnat showfipsmode Usage: wqnat showfipsmode\n\n");
    EXPECT_EQ(res.status, 2);
}

// A stored value of 2 is refused by the library's read. The build's library would first try
// to enter FIPS mode for any non-zero value at initialisation, which ends the process here (no
// FIPS provider is installed); the stand-in library gives the tool the refusal itself.
TEST(FipsMode, ARefusedReadIsError7178WithoutFrame)
{
    Wqnat tool(WQNAT_FAKE_HOME);
    tool.set("QLNSAT_FAKE_ANSWER", "qlnsAtGetFipsMode=0x6016");
    Result res = tool.run({"showfipsmode"});
    EXPECT_EQ(res.out,
              "\nwqnat showfipsmode ERROR Q-18-7178 Failed to get the fipsmode flag.\n\n\n");
    EXPECT_EQ(res.status, 178);
    tool.set("QLNSAT_FAKE_ANSWER", "qlnsAtSetFipsMode=0x6001");
    res = tool.run({"setfipsmode", "-e"});
    EXPECT_EQ(res.out, "\nwqnat setfipsmode ERROR Q-18-7179 Failed to set the fipsmode flag.\n\n\n");
    EXPECT_EQ(res.status, 179);
}

TEST(FipsMode, AStoredTwoWithTheBuildsLibraryEndsAtInitialisation)
{
    Wqnat tool;
    ASSERT_EQ(tool.run({"showfipsmode"}).status, 0);  // seeds the profile
    ASSERT_TRUE(conf_put_int(tool, kClient, "FipsMode", 2));
    Result res = tool.run({"showfipsmode"});
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find("*** Exiting since fips mode failed***"), std::string::npos) << res.err;
}

// A profile that holds "on" on a host without FIPS (written by hand or carried over from
// another host) still lets the administrator see the help and turn the setting off.
TEST(FipsMode, AStoredOnThatTheHostCannotEnterCanStillBeTurnedOff)
{
    if (host_has_fips())
        GTEST_SKIP() << "this host's OpenSSL can enter FIPS mode";
    Wqnat tool;
    ASSERT_EQ(tool.run({"showfipsmode"}).status, 0);  // seeds the profile
    ASSERT_TRUE(conf_put_int(tool, kClient, "FipsMode", 1));
    Result res = tool.run({"showfipsmode"});
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find("*** Exiting since fips mode failed***"), std::string::npos) << res.err;
    res = tool.run({"setfipsmode", "-h"});
    EXPECT_EQ(res.status, 0) << res.err;
    res = tool.run({"setfipsmode", "-e"});
    EXPECT_EQ(res.out, kSetRefused);
    EXPECT_EQ(res.status, 179);
    EXPECT_EQ(conf_int(tool, kClient, "FipsMode"), 1);
    res = tool.run({"setfipsmode", "-d"});
    EXPECT_EQ(res.out, setTo("Off"));
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(conf_int(tool, kClient, "FipsMode"), 0);
    res = tool.run({"showfipsmode"});
    EXPECT_EQ(res.out, frame_head("showfipsmode") + "FIPS MODE set is:\tOff\n" + kFoot + "\n");
    EXPECT_EQ(res.status, 0);
}

}  // namespace
