// The identity deployment package in process: the action file parser over package files, the
// command line of one action, and the four stored forms written and read through the real
// library. Each check runs in a child that sees the tool's system paths and environment (as
// the tool would), and the host-keyed form in network namespaces whose one more interface holds
// the target's address or another one.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/utils/at_net_sandbox.h"
#include "qlnsat_api.h"
#include "qlnsat_init.h"
#include "wqnat_pkg_test_support.h"
#include "wqnat_test_support.h"
#include "wqnat_util.h"
#include "wqnatmain.h"
#include "wqnatpkg.h"
#include "wqnclicommon.h"

namespace {

using wqnat_test::captured_stdout;
using wqnat_test::Wqnat;
namespace pt = wqnat_pkg_test;

// The actions of a parsed package in the order they are carried out, each as its name and its
// options in brackets ("--key=value", or "--key" for a flag), separated by blanks.
std::string drain(wqnatpkg &pkg)
{
    // Draining consumes the lists: the getters take actions out, so a second drain of the same
    // object gives an empty string. The five loops below follow the order in which execute works
    // through the kinds.
    std::string out;
    // The blank goes in front of an action once out holds something, so the text has no blank at
    // either end. An action without options still appears, as in "setuptrust()".
    auto add = [&out](wqnatpkg::pkg_action *a) {
        if (!out.empty())
            out += " ";
        out += std::string(a->name) + "(";
        for (unsigned i = 0; i < a->count; i++) {
            out += (i > 0 ? "," : "") + std::string(a->options[i].name);
            // A null value marks a flag and prints no equals sign, so a flag "--k1" and an option
            // "--k1=v1" stay distinct in the expected texts.
            if (a->options[i].value != nullptr)
                out += "=" + std::string(a->options[i].value);
        }
        out += ")";
    };
    // The getter removes the front action and gives null once the list is empty, which ends the
    // loop. The package still owns the action, so nothing is deleted here and the pointer must not
    // outlive pkg.
    for (wqnatpkg::pkg_action *a; (a = pkg.getSetupTrustActions()) != nullptr;)
        add(a);
    for (wqnatpkg::pkg_action *a; (a = pkg.getConfigBrokerAction()) != nullptr;)
        add(a);
    for (wqnatpkg::pkg_action *a; (a = pkg.getCreatePDActions()) != nullptr;)
        add(a);
    for (wqnatpkg::pkg_action *a; (a = pkg.getAddPrplActions()) != nullptr;)
        add(a);
    for (wqnatpkg::pkg_action *a; (a = pkg.getAuthActions()) != nullptr;)
        add(a);
    return out;
}

// Writes content as a package of the mode; "" or what went wrong.
std::string writePackage(const std::string &path, const std::string &content, OBTYPE mode,
                         const std::string &host = "")
{
    wqnatpkg pkg(path.c_str(), mode);
    pkg.setData(content.data(), static_cast<unsigned>(content.size()));
    if (!host.empty())
        pkg.setHostId(host.c_str());
    int rc = -2;
    std::string out = captured_stdout([&] { rc = pkg.obfuscate(); });
    // Failures go back as text, not as test assertions, since the callers mostly run in a child
    // process, where a recorded assertion would not reach the parent.
    if (rc != 0)
        return "writing " + path + " gave " + std::to_string(rc) + " and printed [" + out + "]";
    return "";
}

// Gives n lines of numbered options: options(2, true) is "k1=v1\nk2=v2\n", and options(2, false)
// is the two flags "k1\nk2\n".
std::string options(int n, bool values)
{
    std::string text;
    for (int i = 1; i <= n; i++)
        text += "k" + std::to_string(i) + (values ? "=v" + std::to_string(i) : "") + "\n";
    return text;
}

// Adds nothing to its base, which supplies the tool environment and the scratch directory. It
// gives the tests here a suite name of their own.
class WqnatPackage : public pt::PackageTest {};

}  // namespace

// Each row goes through a real package file, written in the context form and read back by a second
// object, so parse sees the content after unscrambling, as a command would.
TEST_F(WqnatPackage, ActionFilesParseByTheirRules)
{
    // For a row with rc -1 the actions are not compared. What must match there is the code and the
    // one "Invalid File" line.
    struct Row {
        const char *name;
        std::string content;
        int rc;
        std::string actions;  // when rc is 0
    };
    // Exactly kMaxOptions options, the largest section that parses. The row with 21 options shows
    // that one more makes the whole file invalid instead of being dropped.
    const std::string twenty = "[addprpl]\n" + options(20, true);
    // Builds "addprpl(--k1=v1,--k2=v2,...,--k20=v20)", the form drain gives, with a comma before
    // every option but the first.
    std::string twentyActions = "addprpl(";
    for (int i = 1; i <= 20; i++)
        twentyActions += (i > 1 ? "," : "") + std::string("--k") + std::to_string(i) + "=v" + std::to_string(i);
    twentyActions += ")";
    // A section without options is accepted in the middle of a file but not as the last one, and a
    // last line needs no line feed. The row with NUL bytes gives its length, 40, because a string
    // built from the literal alone would end at the first NUL, after 21 characters.
    const std::vector<Row> rows = {
        {"two authenticate sections run the later first",
         "[authenticate]\nprplname=A\n[authenticate]\nprplname=B\n", 0,
         "authenticate(--prplname=B) authenticate(--prplname=A)"},
        {"the lists run trust, broker, domains, principals, authentication",
         "[authenticate]\np=1\n[addprpl]\np=2\n[createpd]\np=3\n[configrb]\np=4\n[setuptrust]\np=5", 0,
         "setuptrust(--p=5) configrb(--p=4) createpd(--p=3) addprpl(--p=2) authenticate(--p=1)"},
        {"blanks inside the brackets", "[ setuptrust ]\nbroker=h\n", -1, ""},
        {"an empty section name", "[]\nbroker=h\n", -1, ""},
        {"no closing bracket", "[setuptrust\nbroker=h\n", -1, ""},
        {"an unknown section", "[foo]\nbroker=h\n", -1, ""},
        {"a second broker section", "[configab]\nidentity=a\n[configrb]\nidentity=b\n", -1, ""},
        {"a second section of the same broker kind", "[configab]\na=1\n[configab]\nb=2\n", -1, ""},
        {"an option before any section", "broker=h\n[setuptrust]\nhash=1\n", -1, ""},
        {"an empty value", "[setuptrust]\nhash=\n", -1, ""},
        {"a value of two double quotes", "[setuptrust]\nx=\"\"\n", -1, ""},
        {"a value of one double quote", "[setuptrust]\nx=\"\n", -1, ""},
        {"an empty key", "[setuptrust]\n = v\n", -1, ""},
        {"a 21st option", "[addprpl]\n" + options(21, true), -1, ""},
        {"a last section without options", "[setuptrust]\nbroker=h\n[authenticate]\n", -1, ""},
        {"blanks around a section line", "  [setuptrust]  \nbroker=h", 0, "setuptrust(--broker=h)"},
        {"blanks around the equals sign and quotes around the value",
         "[setuptrust]\n  broker  =  \"h:1\"  \n", 0, "setuptrust(--broker=h:1)"},
        {"quotes only on one side stay", "[setuptrust]\nbroker=\"h\nhash=h\"\n", 0,
         "setuptrust(--broker=\"h,--hash=h\")"},
        {"an equals sign inside the value", "[authenticate]\npassword= a=b \n", 0,
         "authenticate(--password=a=b)"},
        {"a line without equals sign is a flag", "[configab]\nenable_znx\nidentity=a\n", 0,
         "configab(--enable_znx,--identity=a)"},
        {"twenty options", twenty, 0, twentyActions},
        {"an empty section in the middle", "[setuptrust]\n[authenticate]\nprplname=a\n", 0,
         "setuptrust() authenticate(--prplname=a)"},
        {"blank lines only", "\n  \n\t\r\n\n", 0, ""},
        {"a NUL ends its line, and a line that starts with one is empty",
         std::string("[setuptrust]\nbroker=h\0junk\n\0[foo]\nhash=1", 40), 0,
         "setuptrust(--broker=h,--hash=1)"},
        {"carriage returns before the line feeds", "[setuptrust]\r\nbroker=h\r\nhash=x\r\n", 0,
         "setuptrust(--broker=h,--hash=x)"},
    };
    // The lambda returns one line per failed row, so a single run shows every row that went wrong.
    // An empty string means success.
    std::string result = pt::in_tool(tool_, [&] {
        std::string failures;
        for (const Row &r : rows) {
            // All rows share this path, so each write replaces the package of the row before.
            const std::string path = file("fixture");
            std::string w = writePackage(path, r.content, OBTYPE_CONTEXT);
            // Without this skip a failed write would leave the previous row's package in place,
            // and parse would be judged on the wrong content.
            if (!w.empty()) {
                failures += std::string(r.name) + ": " + w + "\n";
                continue;
            }
            wqnatpkg pkg(path.c_str(), OBTYPE_CONTEXT);
            int rc = -2;
            std::string out = captured_stdout([&] { rc = pkg.parse(); });
            // A successful parse must print nothing. A failed one prints a single line with a tab
            // before the path.
            std::string expectedOut = r.rc == 0 ? "" : "Invalid File : \t" + path + "\n";
            // The lists are drained after a failed parse too, so that the report can show what had
            // been gathered by then.
            std::string actions = drain(pkg);
            if (rc != r.rc || out != expectedOut || (r.rc == 0 && actions != r.actions))
                failures += std::string(r.name) + ": rc " + std::to_string(rc) + ", printed [" + out +
                            "], actions [" + actions + "]\n";
        }
        // An empty file is invalid (nothing to unscramble).
        const std::string empty = file("empty");
        // Opening with trunc and closing at once makes a file of zero bytes. writePackage is not
        // used, as the case needs a file with no scrambled bytes in it.
        std::ofstream(empty, std::ios::trunc).close();
        wqnatpkg pkg(empty.c_str(), OBTYPE_CONTEXT);
        int rc = -2;
        std::string out = captured_stdout([&] { rc = pkg.parse(); });
        if (rc != -1 || out != "Invalid File : \t" + empty + "\n")
            failures += "an empty file: rc " + std::to_string(rc) + ", printed [" + out + "]\n";
        // A missing file: the reader's own message.
        const std::string missing = file("missing");
        wqnatpkg none(missing.c_str(), OBTYPE_CONTEXT);
        // The code is -1 for an empty file and for a missing one, so the printed line is what
        // tells the two apart.
        out = captured_stdout([&] { rc = none.parse(); });
        if (rc != -1 || out != "Error Opening File:\t" + missing + "\n")
            failures += "a missing file: rc " + std::to_string(rc) + ", printed [" + out + "]\n";
        return failures;
    });
    EXPECT_EQ("", result);
}

// What execpkg carries out: text whose every option is one its section's command takes, with a
// value of that option's form. The structure is parse's (rows of that test); these rows parse.
TEST_F(WqnatPackage, OnlyWhollyKnownOptionsOfWellFormedValuesPassTheCheck)
{
    struct Row {
        const char *name;
        std::string content;
        bool whole;
    };
    // Forty hexadecimal digits, the accepted length of a hash. Below, hash.substr(1) gives 39
    // digits, and adding "g" to that restores the length of 40 but ends in a character that is no
    // hexadecimal digit.
    const std::string hash(40, 'a');
    // The false rows differ from accepted content in one point, such as a foreign option, a flag
    // with a value or a stray control byte, so each pins one rule. The last row passes its length,
    // 33, to keep the bytes behind the NUL: parse would end the line there, and verify must still
    // notice them.
    const std::vector<Row> rows = {
        {"the standard action file",
         "[setuptrust]\nbroker=h:2821\nhash=" + hash + "\nsecuritylevel=high\n[authenticate]\nprplname=bob\n"
         "domain=qx:corp\npassword=Se cret\"1\nbroker=h:2821", true},
        {"a root broker section", "[configrb]\nmode=rab\nstart_broker\nenable_znx=true\nbroker_admin_password=A9\n", true},
        {"a local broker section", "[configab]\nidentity=ab1\npassword=p1\nroot_domain=qx:d\nroot_broker=rb:3000\n", true},
        {"a domain", "[createpd]\npdrtype=ab\ndomain=sales\ncredexpiry=3600\ndomain_admin_password=O12\n", true},
        {"a principal with flags and a UTF-8 password",
         "[addprpl]\npdrtype=ab\ndomain=sales\nprplname=dave\npassword=P\xc3\xa4ss9\ncan_proxy\nis_domain_admin\n"
         "prpltype=user\ncan_accept_proxy\nis_broker_admin\ncredexpiry=60\n", true},
        {"a trust by address, level and hash file",
         "[setuptrust]\nbroker=[fe80::1%eth0]:2821\nsecuritylevel=mediumish\nhashfile=/root/h a\n", true},
        {"user information", "[authenticate]\nuserinfo=bob/pw/qx:corp\n", true},
        {"blank lines and carriage returns", "\r\n  \t\n[setuptrust]\r\nbroker=h\r\n", true},
        {"no sections", "", true},
        {"an option of another command", "[setuptrust]\nbroker=h\nprplname=bob\n", false},
        {"an option no command takes", "[authenticate]\nprplname=bob\nk1=v1\n", false},
        {"a flag with a value", "[addprpl]\nprplname=x\ncan_proxy=yes\n", false},
        {"a value option without value", "[authenticate]\nprplname\n", false},
        {"a hash of 39 digits", "[setuptrust]\nhash=" + hash.substr(1) + "\n", false},
        {"a hash that is no hexadecimal", "[setuptrust]\nhash=" + hash.substr(1) + "g\n", false},
        {"a level that is no level", "[setuptrust]\nsecuritylevel=med\n", false},
        {"an expiry that is no number", "[createpd]\ndomain=d\ncredexpiry=10a\n", false},
        {"a broker with a blank", "[authenticate]\nbroker=h x\n", false},
        {"a switch that is no word", "[configrb]\nstart_broker=1\n", false},
        {"a mode that is no word", "[configrb]\nmode=r!b\n", false},
        {"a tab inside a value", "[authenticate]\npassword=a\tb\n", false},
        {"an escape byte", "[authenticate]\nprplname=b\x1b[0mob\n", false},
        {"a delete byte", "[authenticate]\nprplname=bo\x7f\n", false},
        {"a control character of UTF-8", "[authenticate]\nprplname=bo\xc2\x85\n", false},
        {"a cut UTF-8 sequence", "[authenticate]\nprplname=bo\xc3\n", false},
        {"a NUL that hides the rest of a line", std::string("[authenticate]\nprplname=bob\0junk\n", 33), false},
    };
    const std::string readError = pt::umi("readpkg", 7138, "Failed to read the package");
    for (const Row &r : rows) {
        // These rows run in the test process itself, without a package file or a child, so
        // ordinary assertions work here. The trace adds the row's name to a failure.
        SCOPED_TRACE(r.name);
        // parseText takes the content from memory, so the plain mode, which parse refuses, does no
        // harm here and no file named "actions" has to exist. The name would appear only in an
        // "Invalid File" message.
        wqnatpkg pkg("actions", OBTYPE_PLAIN);
        int parsed = -2, verified = -2;
        // Passing data and size, not a C string, lets content with NUL bytes arrive whole.
        std::string out = captured_stdout([&] { parsed = pkg.parseText(r.content.data(), r.content.size()); });
        // A row that did not parse would say nothing about verify, so such a row ends the test at
        // once and shows what parse printed.
        ASSERT_EQ(0, parsed) << out;
        out = captured_stdout([&] { verified = pkg.verify(); });
        EXPECT_EQ(r.whole ? 0 : -1, verified);
        EXPECT_EQ(r.whole ? "" : readError, out);
    }
}

TEST_F(WqnatPackage, AnActionBecomesTheToolsCommandLine)
{
    std::string result = pt::in_tool(tool_, [&] {
        std::string failures;
        const std::string path = file("args");
        // Three sections for three cases: the fullest command line, two flags, and a value that
        // starts with a dash.
        std::string w = writePackage(path, "[addprpl]\n" + options(20, true) + "[authenticate]\n" +
                                               options(2, false) + "[setuptrust]\nk=-v\n", OBTYPE_CONTEXT);
        if (!w.empty())
            return w;
        // The program word stays "wqnat" whatever name the tool runs under.
        g_at_cli_name = "foo";
        // Both names are changed inside the child process, so the other tests do not see them.
        PROGRAM_NAME = "foo";
        wqnatpkg pkg(path.c_str(), OBTYPE_CONTEXT);
        if (pkg.parse() != 0)
            return std::string("the package does not parse");
        // Plants an entry as if an earlier command had left it. prepareCLIArgs must empty the map
        // first, or the next command would run with an option its action does not have.
        commandMap["--left"] = "over";
        wqnatpkg::pkg_action *a = pkg.getAddPrplActions();
        // The program word, the command and twenty pairs of name and value make 1 + 1 + 20 * 2 =
        // 42 entries, which is kMaxArgs and fills the vector exactly.
        if (pkg.prepareCLIArgs(a) != 0 || pkg.argCount() != 42)
            return "twenty options gave " + std::to_string(pkg.argCount()) + " entries";
        // Option n has its name at index 2n and its value at 2n + 1, so k1 sits at 2 and 3, and
        // the value of k20 at 41, the last index.
        const char **v = pkg.argVector();
        if (std::string(v[0]) != "wqnat" || std::string(v[1]) != "addprpl" ||
            std::string(v[2]) != "--k1" || std::string(v[3]) != "v1" ||
            std::string(v[41]) != "v20")
            failures += "the vector is " + std::string(v[0]) + " " + v[1] + " " + v[2] + " " + v[3] +
                        " ... " + v[41] + "\n";
        // The size is compared first because indexing a map adds a missing key. For the same
        // reason the leftover is looked up with count and not by index.
        if (commandMap.size() != 20 || commandMap["--k20"] != "v20" || commandMap.count("--left") != 0)
            failures += "the option map holds " + std::to_string(commandMap.size()) + " entries\n";
        // Flags have no value entry.
        if (pkg.prepareCLIArgs(pkg.getAuthActions()) != 0 || pkg.argCount() != 4 ||
            commandMap.size() != 2 || commandMap["--k1"] != "")
            failures += "two flags gave " + std::to_string(pkg.argCount()) + " entries\n";
        // A value that begins with a dash is an option of its own, as on a command line.
        std::string out = captured_stdout([&] {
            if (pkg.prepareCLIArgs(pkg.getSetupTrustActions()) != 0)
                failures += "a dash value was refused\n";
        });
        // The single option "k=-v" ends up as two map entries, "--k" with an empty value and "-v".
        // The loader sees separate words and cannot tell that the second was meant as a value.
        if (commandMap.size() != 2 || commandMap["--k"] != "" || commandMap.count("-v") != 1)
            failures += "a dash value gave " + std::to_string(commandMap.size()) + " entries\n";
        // A refused action also resets the count to 0, so the vector of the command before cannot
        // be used again by mistake.
        if (pkg.prepareCLIArgs(nullptr) != -1 || pkg.argCount() != 0)
            failures += "no action was accepted\n";
        return failures;
    });
    EXPECT_EQ("", result);
}

// parse accepts an empty section that another one follows, so the refusal has to come from
// prepareCLIArgs.
TEST_F(WqnatPackage, AnActionWithoutOptionsHasNoCommandLine)
{
    std::string result = pt::in_tool(tool_, [&] {
        const std::string path = file("empty-middle");
        std::string w = writePackage(path, "[setuptrust]\n[authenticate]\nprplname=a\n", OBTYPE_CONTEXT);
        if (!w.empty())
            return w;
        wqnatpkg pkg(path.c_str(), OBTYPE_CONTEXT);
        if (pkg.parse() != 0)
            return std::string("the package does not parse");
        if (pkg.prepareCLIArgs(pkg.getSetupTrustActions()) != -1)
            return std::string("an empty action made a command line");
        return std::string();
    });
    EXPECT_EQ("", result);
}

TEST_F(WqnatPackage, FixedAndContextFormsRoundTrip)
{
    // The content ends without a line feed, so the round trip also shows that the last line is
    // kept to its final character.
    const std::string content = "[setuptrust]\nbroker=h:2821\nhash=" + std::string(40, 'a');
    std::string result = pt::in_tool(tool_, [&] {
        std::string failures;
        for (OBTYPE mode : {OBTYPE_FIXED, OBTYPE_CONTEXT}) {
            // The mode's number becomes part of the name, giving "form1" and "form2", so the two
            // forms do not overwrite each other.
            const std::string path = file("form" + std::to_string(mode));
            std::string w = writePackage(path, content, mode);
            if (!w.empty()) {
                failures += w + "\n";
                continue;
            }
            struct stat st {};
            // The mask drops the file type bits. The permissions must be exactly 0600, with no
            // access for group or others.
            if (stat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600)
                failures += "mode " + std::to_string(mode) + ": the file is not owner-only\n";
            // Reads the raw bytes of the file. A word of the content found there would mean that
            // it was stored unscrambled.
            std::string stored = at_test::slurp(path);
            if (stored.find("broker") != std::string::npos)
                failures += "mode " + std::to_string(mode) + ": the content is in the clear\n";
            wqnatpkg pkg(path.c_str(), mode);
            int rc = pkg.parse();
            // drain is reached only when parse gave 0, so the lists are compared only after a
            // successful read.
            if (rc != 0 || drain(pkg) != "setuptrust(--broker=h:2821,--hash=" + std::string(40, 'a') + ")")
                failures += "mode " + std::to_string(mode) + ": read back gave " + std::to_string(rc) + "\n";
            // The other scrambled form does not read it.
            OBTYPE other = mode == OBTYPE_FIXED ? OBTYPE_CONTEXT : OBTYPE_FIXED;
            wqnatpkg wrong(path.c_str(), other);
            std::string out = captured_stdout([&] { rc = wrong.parse(); });
            // The wrong mode is reported as a failed read, 7138, and not as "Invalid File":
            // unscrambling fails before any line is parsed.
            if (rc != -1 || out != pt::umi("readpkg", 7138, "Failed to read the package"))
                failures += "mode " + std::to_string(mode) + " read as the other: " + std::to_string(rc) +
                            " [" + out + "]\n";
        }
        return failures;
    });
    EXPECT_EQ("", result);
}

// Writing and reading run in two separate children with the key table exchanged between them, so
// the reader starts with the new table.
TEST_F(WqnatPackage, AFixedPackageIsNotReadUnderAnotherKeyTable)
{
    const std::string path = file("fixed");
    EXPECT_EQ("", pt::in_tool(tool_, [&] { return writePackage(path, "[setuptrust]\nbroker=h\n", OBTYPE_FIXED); }));
    pt::write_key_table(tool_, 0x5a);
    EXPECT_EQ("", pt::in_tool(tool_, [&] {
        wqnatpkg pkg(path.c_str(), OBTYPE_FIXED);
        int rc = -2;
        std::string out = captured_stdout([&] { rc = pkg.parse(); });
        if (rc != -1 || out != pt::umi("readpkg", 7138, "Failed to read the package"))
            return "read under another key table: " + std::to_string(rc) + " [" + out + "]";
        // Written under this table, it reads under it.
        std::string w = writePackage(path, "[setuptrust]\nbroker=h\n", OBTYPE_FIXED);
        wqnatpkg again(path.c_str(), OBTYPE_FIXED);
        // The order of the conditions matters: a failed write ends the test of the expression
        // before parse, and its text w goes into the report.
        if (!w.empty() || again.parse() != 0 || drain(again) != "setuptrust(--broker=h)")
            return "written and read under the new table failed " + w;
        return std::string();
    }));
}

// The last argument of in_tool, true, runs the check without root rights, which the fixed form
// requires.
TEST_F(WqnatPackage, OnlyTheSuperuserWritesAFixedPackage)
{
    const std::string path = file("nobody");
    EXPECT_EQ("", pt::in_tool(
                      tool_,
                      [&] {
                          wqnatpkg pkg(path.c_str(), OBTYPE_FIXED);
                          std::string content = "[setuptrust]\nbroker=h\n";
                          pkg.setData(content.data(), static_cast<unsigned>(content.size()));
                          int rc = pkg.obfuscate();
                          if (rc != 0x6041)
                              return "a non-root writer got " + std::to_string(rc);
                          // Nothing was stored under this path before, so any file found here
                          // would come from the refused write.
                          if (access(path.c_str(), F_OK) == 0)
                              return std::string("a file was written");
                          return std::string();
                      },
                      true));
}

TEST_F(WqnatPackage, APlainPackageIsNeitherWrittenNorRead)
{
    std::string result = pt::in_tool(tool_, [&] {
        std::string failures;
        const std::string path = file("plain");
        wqnatpkg pkg(path.c_str(), OBTYPE_PLAIN);
        std::string content = "[setuptrust]\nbroker=h\n";
        pkg.setData(content.data(), static_cast<unsigned>(content.size()));
        std::string out = captured_stdout([&] {
            if (pkg.obfuscate() != -1)
                failures += "a plain package was written\n";
        });
        if (!out.empty() || access(path.c_str(), F_OK) == 0)
            failures += "a plain write left a file or printed [" + out + "]\n";
        // Puts a well-formed action file there directly, past the package writer, so that the mode
        // alone can be the reason for the refusal.
        std::ofstream(path) << content;
        wqnatpkg reader(path.c_str(), OBTYPE_PLAIN);
        int rc = -2;
        out = captured_stdout([&] { rc = reader.parse(); });
        if (rc != -1 || out != pt::umi("readpkg", 7138, "Failed to read the package") || !drain(reader).empty())
            failures += "a plain read gave " + std::to_string(rc) + " [" + out + "]\n";
        // A mode that has no form.
        wqnatpkg odd(path.c_str(), static_cast<OBTYPE>(7));
        // The enum has int as its fixed underlying type, so it can hold 7 although no enumerator
        // has that value. The commands pass modes as numbers, and an unknown one must end like an
        // unreadable package.
        out = captured_stdout([&] { rc = odd.parse(); });
        if (rc != -1 || out != pt::umi("readpkg", 7138, "Failed to read the package"))
            failures += "mode 7 gave " + std::to_string(rc) + "\n";
        return failures;
    });
    EXPECT_EQ("", result);
}

TEST_F(WqnatPackage, AHostPackageIsReadOnlyOnTheTargetHost)
{
    const std::string content = "[authenticate]\nprplname=bob\npassword=Secret1";
    // Three packages with the same content for the same host, its target given as an address, as a
    // name and as "localhost".
    const std::string byAddress = file("by-address"), byName = file("by-name"), byLocal = file("by-local");
    // Two hosts in the same network that differ only in the last part of the address, 10 and 11,
    // so a single changed address must be enough to lock the package.
    pt::HostBox ten = pt::host_box("192.0.2.10/24"), eleven = pt::host_box("192.0.2.11/24");
    std::optional<std::string> r = pt::on_host(ten, [&] {
        std::string failures;
        failures += pt::with_tool_paths(tool_, false, [&] {
            std::string f;
            f += writePackage(byAddress, content, OBTYPE_HOST, "192.0.2.10");
            f += writePackage(byName, content, OBTYPE_HOST, "target.pkg.test");
            // "localhost" must be keyed to this host's interface address and not to the loopback
            // address. Every host shares the loopback address, so a package keyed to it would open
            // anywhere.
            f += writePackage(byLocal, content, OBTYPE_HOST, "localhost");
            wqnatpkg pkg(byAddress.c_str(), OBTYPE_HOST);
            if (pkg.parse() != 0 || drain(pkg) != "authenticate(--prplname=bob,--password=Secret1)")
                f += "the target does not read its package\n";
            // The scrambling is keyed by the address alone: the name and this host's own name
            // give the same bytes.
            if (at_test::slurp(byName) != at_test::slurp(byAddress) ||
                at_test::slurp(byLocal) != at_test::slurp(byAddress))
                f += "the name or localhost was keyed to another address\n";
            // Without a target, or one that does not resolve, nothing is written.
            wqnatpkg none(file("none").c_str(), OBTYPE_HOST);
            none.setData(content.data(), static_cast<unsigned>(content.size()));
            if (none.setHostId("") != -1 || none.obfuscate() != -1)
                f += "a package without target was written\n";
            wqnatpkg unknown(file("none").c_str(), OBTYPE_HOST);
            unknown.setData(content.data(), static_cast<unsigned>(content.size()));
            if (unknown.setHostId("nowhere.invalid") != 0 || unknown.obfuscate() != -1)
                f += "a package for an unknown host was written\n";
            // Both refused objects used this one path, so a single look covers both.
            if (access(file("none").c_str(), F_OK) == 0)
                f += "a file was left for no target\n";
            return f;
        });
        return failures;
    });
    // An empty optional means that the namespace could not be set up, which says nothing about the
    // package code, so the test is skipped and not failed.
    if (!r)
        GTEST_SKIP() << "no network namespace with an interface of its own here";
    EXPECT_EQ("", *r);
    // The second host reads the files that the first one left in the shared scratch directory.
    r = pt::on_host(eleven, [&] {
        return pt::with_tool_paths(tool_, false, [&] {
            std::string f;
            // The package written by name is left out, since its bytes were found equal to those
            // of byAddress on the first host.
            for (const std::string &path : {byAddress, byLocal}) {
                wqnatpkg pkg(path.c_str(), OBTYPE_HOST);
                int rc = -2;
                std::string out = captured_stdout([&] { rc = pkg.parse(); });
                if (rc != -1 || out != pt::umi("readpkg", 7138, "Failed to read the package"))
                    f += "another host read " + path + ": " + std::to_string(rc) + " [" + out + "]\n";
            }
            return f;
        });
    });
    // The first namespace was available, so a missing second one is a failure here and no reason
    // to skip.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ("", *r);
}

TEST_F(WqnatPackage, InterfaceAddressesLeaveOutLoopbackAndUnspecified)
{
    pt::HostBox box = pt::host_box("192.0.2.10/24");
    // A second address on the same interface shows that the listing works by address and does not
    // stop after one per interface.
    box.extras.addresses.push_back("192.0.2.12/24");
    std::optional<std::string> r = pt::on_host(box, [&] {
        int count = -1;
        sockaddr_storage *a = nullptr;
        if (getAllIPs(&count, &a) != 0)
            return std::string("no addresses");
        std::string seen;
        // Only IPv4 entries are compared, because the system may give an interface an IPv6
        // link-local address by itself, and that one is not fixed.
        for (int i = 0; i < count; i++)
            if (a[i].ss_family == AF_INET)
                seen += addressText(a[i]) + " ";
        // The array comes from new[] and belongs to the caller, so it must go back with delete[].
        delete[] a;
        // Each address adds a blank after itself, hence the one at the end. Comparing the whole
        // text checks the order of the listing too.
        return seen == "192.0.2.10 192.0.2.12 " ? std::string() : "IPv4 addresses: " + seen;
    });
    if (!r)
        GTEST_SKIP() << "no network namespace with an interface of its own here";
    EXPECT_EQ("", *r);
    // Only the loopback interface: nothing usable.
    r = at_test::run_in_net_sandbox(at_test::NetSandbox{}, [&] {
        // The count starts at -1 so that the 0 expected below must have been set by the call, even
        // though the call fails.
        int count = -1;
        sockaddr_storage *a = nullptr;
        int rc = getAllIPs(&count, &a);
        // With nothing usable the pointer stays null, so there is no array to delete on this path.
        return rc == -1 && count == 0 && a == nullptr ? std::string() : "loopback only gave " + std::to_string(rc);
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ("", *r);
}

// writeToFile builds a new file and renames it over the path. Renaming replaces the link itself,
// so the file it pointed to keeps its content.
TEST_F(WqnatPackage, AFileIsReplacedOwnerOnlyWithoutFollowingALink)
{
    const std::string target = file("target"), link = file("link");
    std::ofstream(target) << "kept";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    EXPECT_EQ("", captured_stdout([&] { EXPECT_EQ(0, writeToFile(link.c_str(), "new", 3)); }));
    EXPECT_EQ("kept", at_test::slurp(target));
    struct stat st {};
    // lstat looks at the path itself. stat would follow a link that was still there and report a
    // regular file either way.
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ("new", at_test::slurp(link));
    // The parent directory "no" does not exist. writeToFile does not make parents, which is why
    // create_path has to run before a record is written.
    const std::string missing = file("no/such");
    EXPECT_EQ("Error Opening File:\t" + missing + "\n",
              captured_stdout([&] { EXPECT_EQ(-1, writeToFile(missing.c_str(), "x", 1)); }));
    // A directory in the way: nothing replaced, no temporary file left.
    const std::string sub = file("sub");
    std::filesystem::create_directories(sub);
    // The rename cannot put a regular file in the place of a directory, so this failure comes at
    // the final step and has another message than a file that cannot be opened.
    EXPECT_EQ("Failed to write to file : \t" + sub + "\n",
              captured_stdout([&] { EXPECT_EQ(-1, writeToFile(sub.c_str(), "x", 1)); }));
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir_)) {
        (void)e;
        entries++;
    }
    // A temporary file left behind by either failed write would raise the count above three.
    EXPECT_EQ(3, entries);  // target, link, sub
}

TEST_F(WqnatPackage, AnAuthenticationLeavesAnIdentityRecordWithoutItsPassword)
{
    const std::string packages = tool_.profile_dir(false) + "/packages";
    const std::string path = file("auths");
    // writeIdentityRecord asks the library for the file name through the tool's handle, so the
    // library has to be ready while this runs.
    std::string result = withLibrary([&] {
        std::string f;
        // Authentication sections come out with the later first, so the three are taken as bob,
        // then the one without principal, then "../x". The getter calls below depend on that
        // order.
        f += writePackage(path,
                          "[authenticate]\nprplname=../x\ndomain=unixpwd:h\n"
                          "[authenticate]\ndomain=unixpwd:h\npassword=Secret2\n"
                          "[authenticate]\nprplname=bob@corp\ndomain=unixpwd:h\npassword=Secret1\nbroker=h:2821\nnoprompt\n",
                          OBTYPE_CONTEXT);
        wqnatpkg pkg(path.c_str(), OBTYPE_CONTEXT);
        if (pkg.parse() != 0)
            return std::string("the package does not parse");
        wqnatpkg::pkg_action *bob = pkg.getAuthActions();
        // The directory is made owner-only when missing.
        if (!create_path(packages.c_str()))
            f += "no packages directory\n";
        struct stat st {};
        if (stat(packages.c_str(), &st) != 0 || (st.st_mode & 0777) != 0700)
            f += "the packages directory is not owner-only\n";
        // A link where the record goes is replaced, not followed.
        const std::string elsewhere = file("elsewhere");
        std::ofstream(elsewhere) << "kept";
        // The link is named "bob" and not "bob@corp", because the record's name is the principal
        // up to its last at sign.
        if (symlink(elsewhere.c_str(), (packages + "/bob").c_str()) != 0)
            f += "no link\n";
        std::string out = captured_stdout([&] {
            if (pkg.writeIdentityRecord(bob) != 0)
                f += "no record for bob\n";
        });
        if (!out.empty())
            f += "the record printed [" + out + "]\n";
        // The lines keep the order of the section, the password is left out, and the flag noprompt
        // stands without an equals sign. The principal is written whole, although the file name is
        // cut.
        if (at_test::slurp(packages + "/bob") != "prplname=bob@corp\ndomain=unixpwd:h\nbroker=h:2821\nnoprompt\n")
            f += "the record holds [" + at_test::slurp(packages + "/bob") + "]\n";
        if (lstat((packages + "/bob").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600)
            f += "the record is not an owner-only file\n";
        if (at_test::slurp(elsewhere) != "kept")
            f += "the link was followed\n";
        // Without a principal there is no record.
        out = captured_stdout([&] {
            // This section has no prplname, so no path is ever set and the method gives -1 without
            // printing anything.
            if (pkg.writeIdentityRecord(pkg.getAuthActions()) != -1)
                f += "a record without principal\n";
        });
        // A principal that would leave the directory is refused by the library.
        int rc = 0;
        // "../x" has no at sign, so it goes to the library uncut. The library's code is returned
        // as it is, and the loop ends before anything is written.
        out = captured_stdout([&] { rc = pkg.writeIdentityRecord(pkg.getAuthActions()); });
        if (rc != 0x6002 ||
            out != "\nwqnat execpkg ERROR Q-18-7148 Failed to get package file name for : \n\t../x\n")
            f += "../x gave " + std::to_string(rc) + " [" + out + "]\n";
        // The path resolves to a file "x" beside the packages directory, which is where a record
        // would land if the name were simply joined to it.
        if (access((packages + "/../x").c_str(), F_OK) == 0)
            f += "a record was written outside the directory\n";
        return f;
    });
    EXPECT_EQ("", result);
    // The tool reads the record back.
    wqnat_test::Result r = tool_.run({"showcredinfo", "-t", "bob"});
    ASSERT_FALSE(r.skipped);
    // The values of the record come back split at the colon: "unixpwd:h" as domain type and name,
    // "h:2821" as broker name and port.
    EXPECT_EQ("\nfnshowcredinfo\n----------------------\n----------------------\n\nPrincipal Name:    \tbob@corp\n"
              "Domain Name:    \th\nDomain Type:    \tunixpwd\nBroker Name:    \th\nBroker Port:    \t2821\n"
              "\n----------------------\n\n",
              r.out);
}

TEST_F(WqnatPackage, DirectoriesAreMadeWithTheirParents)
{
    // Neither "a" nor "a/b" exists yet. The calls go up until mkdir works for "a", then make "a/b"
    // and "a/b/c" on the way back.
    const std::string deep = file("a/b/c");
    EXPECT_TRUE(create_path(deep.c_str()));
    // Parents made on the way must be as closed as the directory that was asked for.
    for (const std::string &d : {file("a"), file("a/b"), deep}) {
        struct stat st {};
        ASSERT_EQ(0, stat(d.c_str(), &st)) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(0700u, st.st_mode & 0777) << d;
    }
    // A directory that can be read and written already counts as success, so callers may call this
    // before every write.
    EXPECT_TRUE(create_path(deep.c_str()));  // already there
    std::ofstream(file("plain")) << "x";
    // Here "plain" is a file. The call for "plain" itself succeeds, since that path can be read
    // and written, but the second mkdir of "plain/sub" still fails and decides the result.
    EXPECT_FALSE(create_path(file("plain/sub").c_str()));
    EXPECT_FALSE(create_path(""));
    // A directory that exists but cannot be written is not usable.
    const std::string closed = file("closed");
    ASSERT_TRUE(create_path(closed.c_str()));
    chmod(closed.c_str(), 0500);
    // Runs as an unprivileged user because the superuser passes the access check whatever the
    // permission bits say. The directory exists, so mkdir cannot make it anew, and the result
    // stays false.
    int usable = at_test::run_as_nobody([&] { return create_path(closed.c_str()) ? 1 : 0; });
    chmod(closed.c_str(), 0700);
    EXPECT_EQ(0, usable);
}
