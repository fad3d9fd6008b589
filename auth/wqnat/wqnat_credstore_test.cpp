// The profile settings of the credential store and of the clock-skew tolerance as users change
// them: the built tool in a namespace of its own, through the real library.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wqnat_credops_test_support.h"

namespace {

using wqnat_test::Result;
using wqnat_test::Row;
using wqnat_test::Wqnat;
using wqnat_test::error;
using wqnat_test::header;
using wqnat_test::kFooter;
using wqnat_test::plain;

// The refusal rows that end in the usage line compare against this text; the help row spells it
// out itself because the parameter list follows it directly.
const std::string kSetStoreUsage =
    "Usage: wqnat setcredstore -t <file|memory|registry> -s <file if file type> [-e]";

}  // namespace

// The rows share one profile and run in order, so a row that shows the store checks what the rows
// before it did. The last column is the exit status, which for a numbered refusal is the returned
// number less 7000: 7012 gives 12 and 7013 gives 13. An option error prints 7005 but returns 7001,
// hence 1.
TEST(WqnatCredStore, SetsOnlyFileStoresAndShowsTheDirectoryAsTyped)
{
    Wqnat tool;
    const std::string dir = tool.dir().file("store-one");
    // The usage line offers three types, yet memory and registry get the same refusal as the
    // unknown "foo". With "-s" added, the memory row expects 7002 instead: the directory option is
    // not taken for that type, and left-over options are reported before the type is judged.
    const std::string refused =
        error("setcredstore", 7012, "StoreType can be One of Only file|memory|registry.") + "\n";
    // A new profile already names a directory under its own data directory. The same text is
    // expected again after the refusals, which shows that none of them touched the setting.
    const std::string first = header("showcredstore") + "Store Type:\t0\nStore Directory:\t" +
                              tool.dir().file("data") + "/root/.QLNSat/profile/certstore\n" + kFooter;
    // The second store is dir with "2" added, so the last listing cannot pass on the value left by
    // the first change.
    const std::vector<Row> rows = {
        {"a new profile's store", {"showcredstore"}, first, 0},
        {"a file store without its directory", {"setcredstore", "-t", "file"},
         error("setcredstore", 7005, "Missing option -s\n") + plain("setcredstore", kSetStoreUsage), 1},
        {"an unknown type", {"setcredstore", "-t", "foo"}, refused, 12},
        {"a memory store", {"setcredstore", "-t", "memory"}, refused, 12},
        {"a registry store", {"setcredstore", "-t", "registry"}, refused, 12},
        {"a directory for a memory store is left over", {"setcredstore", "-t", "memory", "-s", "/x"},
         error("setcredstore", 7002, "Unrecognized tokens found.") + "\n" +
             plain("setcredstore", kSetStoreUsage), 2},
        {"a relative directory", {"setcredstore", "-t", "file", "-s", "rel/dir"},
         error("setcredstore", 7013, "Error Setting Credential Store details.") + "\n", 13},
        {"nothing was changed by the refusals", {"showcredstore"}, first, 0},
        {"the flag takes no value", {"setcredstore", "-t", "file", "-s", dir, "-e", "yes"},
         error("setcredstore", 7005, "Option -e does not expect a value\n") +
             plain("setcredstore", kSetStoreUsage), 1},
        {"a type that begins with file", {"setcredstore", "-t", "filex", "-s", dir},
         header("setcredstore") + "Store Directory:\t" + dir + "\n" + kFooter, 0},
        {"the store as the library keeps it", {"showcredstore"},
         header("showcredstore") + "Store Type:\t0\nStore Directory:\t" + dir + "\n" + kFooter, 0},
        {"the long forms", {"setcredstore", "--storetype", "file", "--storefile", dir + "2", "--enableobfuscation"},
         header("setcredstore") + "Store Directory:\t" + dir + "2\n" + kFooter, 0},
        {"shown after the second change", {"showcredstore"},
         header("showcredstore") + "Store Type:\t0\nStore Directory:\t" + dir + "2\n" + kFooter, 0},
        {"a left-over option of the listing", {"showcredstore", "-x", "1"},
         error("showcredstore", 7002, "Unrecognized tokens found.") + "\n" +
             plain("showcredstore", "Usage: wqnat showcredstore"), 2},
        {"help", {"setcredstore", "-h"},
         plain("setcredstore", "Usage: wqnat setcredstore -t <file|memory|registry> -s <file if file "
                               "type> [-e]\nParameters\n-t,--storetype StoreType\n"
                               "-s,--storefile StoreFileName\n-e,--enableobfuscation Obfuscate"), 0},
    };
    if (!wqnat_test::run_rows(tool, rows))
        GTEST_SKIP() << "cannot make a private mount namespace";
}

// One profile carries the value from row to row: 300 is stored, four bad calls follow, and the
// listing must still say 300. In "-t -5" the dash makes "-5" count as an option, so "-t" has no
// value. A number too large for 32 bits is not refused: 99999999999 is stored as 2147483647, the
// largest signed 32-bit value.
TEST(WqnatClockSkewTolerance, StoresWholeSecondsAndRefusesOtherValues)
{
    Wqnat tool;
    // Unlike the credential store commands, this one prints its option errors and usage without
    // the command's message frame, so the text is used bare and not through plain().
    const std::string usage = "Usage: wqnat setclockskewtolerance -t < clock skew tolerance >\n";
    auto shown = [](const std::string &value) {
        return header("showclockskewtolerance") + "Clock Skew Tolerance : \t" + value + "\n" + kFooter;
    };
    // The footer follows the tab directly, with no line end between them.
    const std::string set = header("setclockskewtolerance") + "Set Clock Skew Tolerance succeeded\t" + kFooter;
    const std::vector<Row> rows = {
        {"a new profile", {"showclockskewtolerance"}, shown("0"), 0},
        {"a number", {"setclockskewtolerance", "-t", "300"}, set, 0},
        {"shown", {"showclockskewtolerance"}, shown("300"), 0},
        {"a value with a unit", {"setclockskewtolerance", "-t", "5s"},
         "Invalid value for -t or --tolerance option.\n" + usage, 1},
        {"a negative value reads as an option", {"setclockskewtolerance", "-t", "-5"},
         "Value not specified for option -t\n\n" + usage, 1},
        {"no value at all", {"setclockskewtolerance"}, "Missing option --tolerance\n\n" + usage, 1},
        {"both forms", {"setclockskewtolerance", "--tolerance", "60", "-t", "30"},
         "Unrecognized tokens found.\n" + usage, 2},
        {"unchanged by the refusals", {"showclockskewtolerance"}, shown("300"), 0},
        {"leading zeros", {"setclockskewtolerance", "-t", "007"}, set, 0},
        {"read as decimal", {"showclockskewtolerance"}, shown("7"), 0},
        {"the long form", {"setclockskewtolerance", "--tolerance", "60"}, set, 0},
        {"shown after the long form", {"showclockskewtolerance"}, shown("60"), 0},
        {"beyond the largest number", {"setclockskewtolerance", "-t", "99999999999"}, set, 0},
        {"clamped", {"showclockskewtolerance"}, shown("2147483647"), 0},
        {"a left-over option of the listing", {"showclockskewtolerance", "-x"},
         error("showclockskewtolerance", 7002, "Unrecognized tokens found.") + "\n" +
             plain("showclockskewtolerance", "Usage: wqnat showclockskewtolerance"), 2},
    };
    if (!wqnat_test::run_rows(tool, rows))
        GTEST_SKIP() << "cannot make a private mount namespace";
}

// What the library's failures become, through the stand-in library that answers as told.
TEST(WqnatCredStore, ReportsEachFailureOfTheLibrary)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // The library function that is to fail and the code it returns, written as name=code.
        std::string answer;
        // Expected output without the final line end, which the comparison below adds.
        std::string out;
        int status;
    };
    // The arguments are well formed, so the commands get past their own checks and reach the
    // failing call. Neither tolerance failure prints a message number; there the number shows only
    // in the exit status, 164 or 163.
    const std::vector<Case> cases = {
        {"no store directory", {"showcredstore"}, "qlnsAtGetStoreDetails=0x6005",
         error("showcredstore", 7003, "Could not get store details.") + "\n", 3},
        {"the directory not stored", {"setcredstore", "-t", "file", "-s", "/d"},
         "qlnsAtSetStoreDetails=0x6002",
         error("setcredstore", 7013, "Error Setting Credential Store details.") + "\n", 13},
        {"no tolerance", {"showclockskewtolerance"}, "qlnsAtGetClockSkewTolerance=0x6005",
         "Unable to retrieve the Clock Skew Tolerance.\n", 164},
        {"the tolerance not stored", {"setclockskewtolerance", "-t", "5"},
         "qlnsAtSetClockSkewTolerance=0x6002",
         header("setclockskewtolerance") + "Cannot Set Clock Skew Tolerance.\n" + kFooter, 163},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new tool for each case keeps one case's answer and profile out of the next.
        Wqnat tool(WQNAT_FAKE_HOME);
        tool.set("QLNSAT_FAKE_ANSWER", c.answer);
        Result res = tool.run(c.args);
        // Checked before the comparisons, so a run that could not take place is not counted as a
        // failure. The skip leaves the whole test, not just this case.
        if (res.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        EXPECT_EQ(c.out + "\n", res.out);
        EXPECT_EQ(c.status, res.status);
    }
}
