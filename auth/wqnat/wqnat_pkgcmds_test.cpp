// "createpkg" and "showcredinfo" as users run them: the built tool in a namespace of its own
// (as root, the unprivileged user, or on a pseudo-terminal for the password prompt), the
// packages it writes read back through the library in a child that sees the same system paths,
// and the host-keyed form in network namespaces holding the target's address or another one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/utils/at_net_sandbox.h"
#include "qlnsat_api.h"
#include "qlnsat_memory.h"
#include "wqnat_credops_test_support.h"
#include "wqnat_pkg_test_support.h"
#include "wqnat_test_support.h"
#include "wqnat_util.h"
#include "wqnatmain.h"
#include "wqnatpkg.h"
#include "wqnclicommon.h"

namespace {

using wqnat_test::Answer;
using wqnat_test::captured_stdout;
using wqnat_test::header;
using wqnat_test::kFooter;
using wqnat_test::plain;
using wqnat_test::Result;
using wqnat_test::Row;
using wqnat_test::Wqnat;
namespace pt = wqnat_pkg_test;
using pt::umi;

// Forty hex digits in both letter cases. standard() expects them back exactly as given, so a
// command that changed the case of the hash would fail the comparison.
const std::string kHash = "0123456789abcdef0123456789ABCDEF01234567";
const std::string kCreateSynopsis =
    "Usage: wqnat createpkg {-i <input file> | -p <principal name> -d <domain type:domain name> "
    "[-s <password>] -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}] -r <root hash in hex>} -o "
    "<package file> [-x <hostname or ip>]";
const std::string kCreateHelp =
    kCreateSynopsis +
    "\nParameters\n-i,--in Input File\n-p,--prplname Principal Name\n-d,--domain "
    "DomainType:DomainName\n-s,--password Password\n-b,--broker BrokerName:Port (or) "
    "BrokerName:ZNXPort:ZNXServiceID\n-r,--hash Root Hash in hex\n-o,--out Package output File\n"
    "-x,--host_ctx Obfuscate with host context\n";
// Rows take this text as it stands, while tests that look at Result::out themselves compare with
// one more line feed after it. The same holds for kNotCreated.
const std::string kCreated = header("createpkg") + "Successfully Created the Package\n" + kFooter;
// The strength check reports under its own name, not under createpkg, and the run ends with status
// 76. Five characters are the least: "abcd" is refused, "Secret1" passes.
const std::string kTooShort =
    "\nwqnat checkPassStrength ERROR Q-18-7076 Password is too short, should be atleast 5 characters.\n\n";
// This line ends both kinds of failure, so the exit status has to tell them apart: 133 when the
// package could not be made for its file or target, 138 when the input file was not usable.
const std::string kNotCreated = umi("createpkg", 7133, "Failed to create package");
// Expected on the error stream, so that the comparison of the standard output stays exact.
const std::string kWarning =
    "Warning: a password given on the command line can be seen by other users; leave it out to be "
    "asked for it.\n";

// A terminal's output with its carriage returns taken out.
std::string noReturns(std::string text)
{
    // A terminal normally sends a line feed as carriage return and line feed, so without this the
    // text would not equal the strings used for plain runs.
    std::erase(text, '\r');
    return text;
}

// The text decides the blank line before the synopsis: "Missing option -o\n" brings its own line
// feed and gives one, "incorrect input format" does not.
std::string optionError(const std::string &text)
{
    return "\nwqnat createpkg ERROR Q-18-7005 " + text + "\n" + plain("createpkg", kCreateSynopsis);
}

// The nine lines of the standard action file.
std::string standard(const std::string &principal, const std::string &domain,
                     const std::string &password, const std::string &broker)
{
    // No line feed follows the last broker line, and the tests compare all bytes, so one added at
    // the end would fail them. The broker stands in both sections with the same value, port
    // included when one was given.
    return "[setuptrust]\nbroker=" + broker + "\nhash=" + kHash +
           "\nsecuritylevel=high\n[authenticate]\nprplname=" + principal + "\ndomain=" + domain +
           "\npassword=" + password + "\nbroker=" + broker;
}

// Google Test builds a new fixture for each test, so every test starts with its own tool and an
// empty work directory. Packages are read back in a child process, which keeps the tool's paths
// and environment out of the test process.
class WqnatPackageCommands : public pt::PackageTest {
protected:
    void runRows(const std::vector<Row> &rows)
    {
        if (!wqnat_test::run_rows(tool_, rows))
            GTEST_SKIP() << "cannot make a private mount namespace";
    }

    // The bytes a fixed package unscrambles to, through the library itself.
    std::string unscrambled(const std::string &path)
    {
        // The child sees the same system paths as the command that wrote the package, so the
        // library works here from the same configuration. The result comes back as text through
        // the pipe of in_tool.
        return pt::in_tool(tool_, [&] {
            char *data = nullptr;
            size_t length = 0;
            std::string out;
            captured_stdout([&] {
                // The reader may print its own error text. Capturing it keeps it out of the test's
                // output, and only the short mark in out tells of the failure.
                if (readFromFile(path.c_str(), &data, &length) != 0)
                    out = "(unreadable)";
            });
            // Nothing to unscramble or release here. The result is then "(unreadable)" after a
            // failed read and empty otherwise.
            if (data == nullptr)
                return out;
            unsigned char *plainText = nullptr;
            int plainLength = 0;
            int rc = qlnsAtUnOb(reinterpret_cast<unsigned char *>(data), static_cast<int>(length),
                                &plainText, &plainLength);
            // Two owners' rules meet here: the file's bytes go back with std::free, the
            // unscrambled ones further down with qlnsAtFree. The file's bytes are released before
            // rc is looked at, so the error return does not leak them.
            std::free(data);
            if (rc != 0)
                return "(not unscrambled: " + std::to_string(rc) + ")";
            // Taken by length and not as a C string, so a NUL inside the content would still show
            // up in the comparison.
            out.assign(reinterpret_cast<char *>(plainText), static_cast<size_t>(plainLength));
            qlnsAtFree(plainText);
            return out;
        });
    }

    // The actions of a fixed package as the package reader gives them, with their option counts.
    std::string parsed(const std::string &path, OBTYPE mode = OBTYPE_FIXED)
    {
        // Gives for instance "setuptrust/3 authenticate/4 ", with a blank after each action, the
        // last one too. On failure it gives the parser's code and what it printed, which lets a
        // test check a refusal through the same helper.
        return pt::in_tool(tool_, [&] {
            wqnatpkg pkg(path.c_str(), mode);
            // A start value that differs from the 0 of a good parse and from the -1 the tests
            // expect of a refused one, so it cannot pass for either.
            int rc = -2;
            std::string out = captured_stdout([&] { rc = pkg.parse(); });
            if (rc != 0)
                return "(parse " + std::to_string(rc) + ": " + out + ")";
            std::string text;
            // Each call hands out the next action, and null ends the list. The trust actions are
            // all read ahead of the authentication ones, so the text does not show how the two
            // kinds were mixed in the file.
            for (wqnatpkg::pkg_action *a; (a = pkg.getSetupTrustActions()) != nullptr;)
                text += std::string(a->name) + "/" + std::to_string(a->count) + " ";
            for (wqnatpkg::pkg_action *a; (a = pkg.getAuthActions()) != nullptr;)
                text += std::string(a->name) + "/" + std::to_string(a->count) + " ";
            return text;
        });
    }

    // access follows links, so a link whose target is gone counts as absent here.
    static bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
};

}  // namespace

TEST_F(WqnatPackageCommands, CreatePackageIsForAdministratorsOnly)
{
    // Holds for the runs that follow on this tool, so both rows run as the unprivileged user.
    tool_.as_nobody();
    // The two blanks after "Only" belong to the expected text. The second row expects the same
    // refusal for "-h", which means the user is checked before help is given.
    const std::string out = umi("createpkg", 7140, "Only  administrators could run this command");
    runRows({
        {"the unprivileged user", {"createpkg", "-i", file("a"), "-o", file("p")}, out, 140},
        {"the unprivileged user asking for help", {"createpkg", "-h"}, out, 140},
    });
    EXPECT_FALSE(exists(file("p")));
}

// Apart from help, every row has to end with an error and leave no package. The option named in a
// message is the form the user typed: "--domain" is reported as "--domain", "-p" as "-p".
TEST_F(WqnatPackageCommands, CreatePackageChecksItsOptionsBeforeItWrites)
{
    const std::string pkg = file("pkg");
    // A valid tail for the rows about the principal, domain and password, so that only the option
    // under test can be the reason for the error.
    const std::vector<std::string> rest = {"-b", "h:2821", "-r", kHash, "-o", pkg};
    // Puts the command name in front and the valid tail behind: {"-u", "bob"} becomes createpkg -u
    // bob -b h:2821 -r <kHash> -o <pkg>.
    auto with = [&rest](std::vector<std::string> args) {
        args.insert(args.begin(), "createpkg");
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    };
    const std::string unrecognized =
        umi("createpkg", 7002, "Unrecognized tokens found.") + plain("createpkg", kCreateSynopsis);
    const std::string badHash = umi("createpkg", 7128, "Invalid Root Hash");
    // The values end up as lines of the form name=value in the action file. A principal of
    // "bob\nx=y" written as it is would add a line "x=y" of its own, which is why line feeds and
    // other control characters are refused. Blanks at the edge and enclosing quotes are refused as
    // well.
    runRows({
        {"help", {"createpkg", "-h"}, plain("createpkg", kCreateHelp), 0},
        {"an input file with a principal", {"createpkg", "-i", file("f"), "-p", "x", "-o", pkg},
         unrecognized, 2},
        {"no package file", {"createpkg", "-i", file("f")}, optionError("Missing option -o\n"), 1},
        {"no principal", {"createpkg", "-d", "unixpwd:h", "-s", "Secret1", "-b", "h", "-r", kHash, "-o", pkg},
         optionError("Missing option -p\n"), 1},
        {"no broker", {"createpkg", "-p", "bob", "-d", "unixpwd:h", "-s", "Secret1", "-r", kHash, "-o", pkg},
         optionError("Missing option -b\n"), 1},
        {"a malformed user information", with({"-u", "bob"}), optionError("incorrect input format"), 1},
        {"a short password", with({"-p", "bob", "-d", "unixpwd:h", "-s", "abcd"}), kTooShort, 76},
        {"a short password in the user information", with({"-u", "bob/abcd@sales"}), kTooShort, 76},
        {"a line feed in the principal", with({"-p", "bob\nx=y", "-d", "unixpwd:h", "-s", "Secret1"}),
         optionError("invalid value with -p\n"), 1},
        {"a carriage return in the domain", with({"-p", "bob", "--domain", "unixpwd:h\r", "-s", "Secret1"}),
         optionError("invalid value with --domain\n"), 1},
        {"a tab in the password", with({"-p", "bob", "-d", "unixpwd:h", "-s", "Sec\tret1"}),
         optionError("invalid value with -s\n"), 1},
        {"a blank at the end of the password", with({"-p", "bob", "-d", "unixpwd:h", "--password", "Secret1 "}),
         optionError("invalid value with --password\n"), 1},
        {"a double quote around the principal", with({"-p", "\"bob\"", "-d", "unixpwd:h", "-s", "Secret1"}),
         optionError("invalid value with -p\n"), 1},
        {"a line feed in the user information", with({"-u", "bob/Secret1@sa\nles"}),
         optionError("invalid value with -u\n"), 1},
        {"a blank before the broker",
         {"createpkg", "-p", "bob", "-d", "unixpwd:h", "-s", "Secret1", "-b", " h", "-r", kHash, "-o", pkg},
         optionError("invalid value with -b\n"), 1},
    });
    EXPECT_FALSE(exists(pkg));
    EXPECT_FALSE(exists(file("f")));

    // A wrong root hash is refused before the password is asked for.
    for (const std::string &hash : {kHash.substr(1), kHash + "0", std::string(40, 'g')}) {
        // 39 digits, 41 digits, and 40 characters that are no hex digits, so both the length and
        // the digits are covered.
        SCOPED_TRACE(hash);
        // An answer stands ready for the prompt, so a command that asked for the password too
        // early would not hang but would show the prompt in its output, which is checked below.
        Result r = tool_.run_pty({"createpkg", "-p", "bob", "-d", "unixpwd:h", "-b", "h", "-r", hash, "-o", pkg},
                                 {{"Enter Password ", "Secret1"}});
        ASSERT_FALSE(r.skipped);
        EXPECT_EQ(badHash + "\n", noReturns(r.out));
        EXPECT_EQ(std::string::npos, r.out.find("Enter Password"));
        EXPECT_EQ(128, r.status);
    }
    EXPECT_FALSE(exists(pkg));
}

TEST_F(WqnatPackageCommands, CreatePackageAsksForAMissingPasswordOnce)
{
    const std::string pkg = file("pkg");
    const std::vector<std::string> args = {"createpkg", "-p", "bob", "-d", "unixpwd:h", "-b", "h", "-r", kHash, "-o", pkg};
    // An empty answer counts as a password that is too short. The command must give up with status
    // 76 and not ask again.
    Result r = tool_.run_pty(args, {{"Enter Password ", ""}});
    ASSERT_FALSE(r.skipped);
    EXPECT_EQ(76, r.status);
    // The first and the last place of the prompt are the same only if it was not printed twice.
    EXPECT_EQ(r.out.find("Enter Password "), r.out.rfind("Enter Password "));
    EXPECT_NE(std::string::npos, r.out.find("Q-18-7076"));
    EXPECT_FALSE(exists(pkg));

    // A typed answer with a blank at its end would not stand as the line's value.
    r = tool_.run_pty(args, {{"Enter Password ", "Typed123 "}});
    ASSERT_FALSE(r.skipped);
    EXPECT_EQ(1, r.status);
    // The typed password goes through the same check as one from the command line, and is reported
    // under "-s" although that option was not given.
    EXPECT_NE(std::string::npos, r.out.find("invalid value with -s"));
    EXPECT_FALSE(exists(pkg));

    r = tool_.run_pty(args, {{"Enter Password ", "Typed123"}});
    ASSERT_FALSE(r.skipped);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Typed123"));  // no echo, never printed
    // One entry for the one prompt: the terminal's echo was off when it appeared.
    EXPECT_EQ(std::vector<bool>{false}, r.echoing);
    EXPECT_EQ(standard("bob", "unixpwd:h", "Typed123", "h"), unscrambled(pkg));
}

TEST_F(WqnatPackageCommands, CreatePackageWritesTheStandardActionFile)
{
    const std::string pkg = file("pkg");
    // All values given by option, so no prompt is needed and the plain run without a terminal can
    // finish.
    std::vector<std::string> args = {"createpkg", "-p", "bob", "-d", "unixpwd:h", "-s", "Secret1",
                                     "-b", "h:2821", "-r", kHash, "-o", pkg};
    Result r = tool_.run(args);
    ASSERT_FALSE(r.skipped);
    EXPECT_EQ(kCreated + "\n", r.out);
    EXPECT_EQ(0, r.status);
    // The warning is the whole of the error stream; anything more printed there fails the test.
    EXPECT_EQ(kWarning, r.err);
    EXPECT_EQ(std::string::npos, r.out.find("Secret1"));
    struct stat st {};
    ASSERT_EQ(0, stat(pkg.c_str(), &st));
    // The package carries a password, if a scrambled one, so nobody but its owner may read or
    // write it.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // Looks at the raw bytes on disk: the password must not stand there in plain text.
    EXPECT_EQ(std::string::npos, at_test::slurp(pkg).find("Secret1"));
    EXPECT_EQ(standard("bob", "unixpwd:h", "Secret1", "h:2821"), unscrambled(pkg));
    // Three options are broker, hash and securitylevel; four are prplname, domain, password and
    // broker. The reader takes the package just written, so writer and reader agree on the form.
    EXPECT_EQ("setuptrust/3 authenticate/4 ", parsed(pkg));

    // The long forms, and the user information in place of principal, password and domain.
    r = tool_.run({"createpkg", "--userinfo", "alice/Secret2@qx:sales", "--broker", "rb:3000",
                   "--hash", kHash, "--out", pkg});
    // The package of the first run still has this name, so this also shows that an existing
    // package is replaced. "alice/Secret2@qx:sales" splits into principal alice, password Secret2
    // and domain qx:sales.
    EXPECT_EQ(kCreated + "\n", r.out);
    // A password inside the user information is just as visible as one after "-s" and draws the
    // same warning.
    EXPECT_EQ(kWarning, r.err);
    EXPECT_EQ(standard("alice", "qx:sales", "Secret2", "rb:3000"), unscrambled(pkg));

    // User information without a password part takes "-s".
    r = tool_.run({"createpkg", "-u", "carol@unixpwd:h", "-s", "Secret3", "-b", "h", "-r", kHash, "-o", pkg});
    EXPECT_EQ(kCreated + "\n", r.out);
    EXPECT_EQ(standard("carol", "unixpwd:h", "Secret3", "h"), unscrambled(pkg));
}

TEST_F(WqnatPackageCommands, CreatePackageScramblesAnActionFileAndDeletesIt)
{
    const std::string actions = file("actions"), pkg = file("pkg");
    // The sections need not be complete: there is no securitylevel, and the authentication part
    // has the principal alone. The final line feed matters too, since the content is expected back
    // byte for byte.
    const std::string content = "[setuptrust]\nbroker=h\nhash=" + kHash + "\n[authenticate]\nprplname=bob\n";
    std::ofstream(actions) << content;
    runRows({{"an action file", {"createpkg", "-i", actions, "-o", pkg}, kCreated, 0}});
    // The action file may hold a password in plain text, so it must not outlive the package made
    // from it.
    EXPECT_FALSE(exists(actions));
    EXPECT_EQ(content, unscrambled(pkg));

    // A package that cannot be written keeps the action file.
    std::ofstream(actions) << content;
    const std::string nowhere = file("none/pkg");
    runRows({{"a package file in a missing directory", {"createpkg", "-i", actions, "-o", nowhere},
              "Error Opening File:\t" + nowhere + "\n" + kNotCreated, 133}});
    // Until a package exists, the action file is the only copy of its content, so it may be
    // deleted only after the package has been written.
    EXPECT_TRUE(exists(actions));
    EXPECT_FALSE(exists(nowhere));

    // An action file that cannot be read.
    const std::string missing = file("missing");
    // A file that cannot be opened and one that opens but cannot be read give different first
    // lines, yet the same closing error and status 138.
    runRows({
        {"a missing action file", {"createpkg", "--in", missing, "-o", pkg},
         "Error Opening File:\t" + missing + "\n" + kNotCreated, 138},
        {"a directory as action file", {"createpkg", "-i", dir_, "-o", file("pkg2")},
         "Failed to read file : \t" + dir_ + "\n" + kNotCreated, 138},
    });
    EXPECT_FALSE(exists(file("pkg2")));
}

// A link another user left at the package's name is replaced by the package; its target, a
// file of the superuser's, keeps what it held.
TEST_F(WqnatPackageCommands, CreatePackageReplacesALinkLeftAtTheNameWithoutFollowingIt)
{
    // The link is made by the unprivileged user, and the command then runs as root. An empty link
    // name means that the set-up failed and the test would prove nothing.
    const wqnat_test::PlantedLink planted = wqnat_test::plant_link(file("links"));
    ASSERT_NE("", planted.link) << "the unprivileged user could not plant the link";
    runRows({{"a link at the package's name",
              {"createpkg", "-p", "bob", "-d", "unixpwd:h", "-s", "Secret1", "-b", "h", "-r", kHash, "-o",
               planted.link},
              kCreated, 0}});
    // An empty text means that the target still holds what it did. Together with the next check
    // this tells replacing from following: the package can be read at the link's name, but was not
    // written through the link.
    EXPECT_EQ("", planted.intact());
    EXPECT_EQ(standard("bob", "unixpwd:h", "Secret1", "h"), unscrambled(planted.link));
}

// The input must be an action file of the tool's commands before anything is packaged or the
// input deleted; one that is not, or that is no regular file, stays and gives no package.
TEST_F(WqnatPackageCommands, CreatePackageTakesOnlyAnActionFileAsInput)
{
    // The content is a std::string and not a C string, because one of the inputs has a NUL in the
    // middle.
    const std::string actions = file("actions"), pkg = file("pkg");
    struct Input {
        const char *name;
        std::string content, out;
    };
    // Comes from the package reader, hence the name readpkg. The command's own closing error
    // follows it in the output.
    const std::string readError = umi("readpkg", 7138, "Failed to read the package");
    // The first input has no section at all and is turned down as an invalid file; the others
    // begin like an action file and fail in the reader. The length 33 is needed because a string
    // made from the literal alone would stop at the NUL: 15 bytes of section line, 12 of
    // "prplname=bob", the NUL, "junk" and a line feed. The escape \x01b takes in all its hex
    // digits and is the single byte 0x1b.
    const std::vector<Input> inputs = {
        {"a text that is no action file", "notes of the day\n", "Invalid File : \t" + actions + "\n"},
        {"an option its command does not take", "[setuptrust]\nbroker=h\nsubject=x\n", readError},
        {"a root hash that is no hash", "[setuptrust]\nbroker=h\nhash=" + std::string(40, 'z') + "\n", readError},
        {"a control byte", "[authenticate]\nprplname=bo\x01b\n", readError},
        {"a NUL that would end a line", std::string("[authenticate]\nprplname=bob\0junk\n", 33), readError},
        {"bytes that are no UTF-8", "[authenticate]\nprplname=b\xff\xfeob\n", readError},
    };
    for (const Input &input : inputs) {
        // The stream is a temporary, closed at the end of this statement, so the whole content is
        // on disk before the command runs.
        std::ofstream(actions, std::ios::binary | std::ios::trunc) << input.content;
        runRows({{input.name, {"createpkg", "-i", actions, "-o", pkg}, input.out + kNotCreated, 138}});
        // A refused input must stay unchanged, down to the NUL and the bytes that are no UTF-8.
        EXPECT_EQ(input.content, at_test::slurp(actions)) << input.name;
        EXPECT_FALSE(exists(pkg)) << input.name;
    }

    // A FIFO is refused without waiting for a writer, and stays.
    const std::string fifo = file("fifo");
    bool released = false;
    // Opening a FIFO for reading normally blocks until somebody opens it for writing, so a plain
    // open would hang the command. released tells whether it had to be freed from such a wait.
    Result r = wqnat_test::run_beside_fifo(tool_, {"createpkg", "-i", fifo, "-o", pkg}, fifo, &released);
    EXPECT_FALSE(released) << "the command waited for a writer";
    // The same text as for a directory: neither is a regular file.
    EXPECT_EQ("Failed to read file : \t" + fifo + "\n" + kNotCreated + "\n", r.out);
    EXPECT_EQ(138, r.status);
    EXPECT_TRUE(exists(fifo));
    EXPECT_FALSE(exists(pkg));
}

TEST_F(WqnatPackageCommands, CreatePackageKeysAHostPackageToTheTarget)
{
    const std::string byAddress = file("by-address"), byLocal = file("by-local");
    // Ends with "-o" so that create can add the package file first and then "-x" with the target.
    std::vector<std::string> args = {"createpkg", "-p", "bob", "-d", "unixpwd:h", "-s", "Secret1",
                                     "-b", "h", "-r", kHash, "-o"};
    auto create = [&args](const std::string &out, const std::string &host) {
        std::vector<std::string> a = args;
        a.push_back(out);
        a.push_back("-x");
        a.push_back(host);
        return a;
    };
    // Failures in the sandbox are gathered as text and judged outside, where an empty text means
    // that all went well.
    std::optional<std::string> r = pt::on_host(pt::host_box("192.0.2.10/24"), [&] {
        std::string f;
        for (const auto &[out, host] : {std::pair{byAddress, "192.0.2.10"}, {byLocal, "localhost"}}) {
            Result res = tool_.run(create(out, host));
            if (res.out != kCreated + "\n" || res.status != 0)
                f += std::string("-x ") + host + ": " + res.out + " " + std::to_string(res.status) + "\n";
        }
        // A name that cannot be resolved gives no key, so the command fails with 133 and no
        // package may appear.
        Result res = tool_.run(create(file("unknown"), "nowhere.invalid"));
        if (res.out != kNotCreated + "\n" || res.status != 133)
            f += "an unknown target: " + res.out + "\n";
        // Changes the paths and environment of the calling process itself, so it comes after the
        // runs of the tool.
        f += pt::with_tool_paths(tool_, false, [&] {
            wqnatpkg pkg(byAddress.c_str(), OBTYPE_HOST);
            if (pkg.parse() != 0)
                return std::string("the target does not read its package\n");
            return std::string();
        });
        return f;
    });
    if (!r)
        GTEST_SKIP() << "no network namespace with an interface of its own here";
    EXPECT_EQ("", *r);
    EXPECT_FALSE(exists(file("unknown")));
    // "localhost" must stand for the host's own address and so lead to the same key. With the same
    // actions in both packages, the files are then equal byte for byte.
    EXPECT_EQ(at_test::slurp(byAddress), at_test::slurp(byLocal));
    // Only the address differs from the first host, so the refusal has to come from the key and
    // not from the rest of the set-up.
    r = pt::on_host(pt::host_box("192.0.2.11/24"), [&] {
        return pt::with_tool_paths(tool_, false, [&] {
            wqnatpkg pkg(byAddress.c_str(), OBTYPE_HOST);
            int rc = -2;
            std::string out = captured_stdout([&] { rc = pkg.parse(); });
            if (rc != -1 || out != umi("readpkg", 7138, "Failed to read the package"))
                return "another host read the package: " + out;
            return std::string();
        });
    });
    // The first sandbox could be made, so failing to make this one is an error and no reason to
    // skip.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ("", *r);
    // Nor does the fixed form read it.
    EXPECT_EQ("(parse -1: " + umi("readpkg", 7138, "Failed to read the package") + ")", parsed(byAddress));
}

TEST_F(WqnatPackageCommands, ShowCredInfoShowsTheIdentityARecordHolds)
{
    // Both users get the same records, because the last rows run again as the unprivileged user on
    // his own profile. His files are made by the test's user and must be handed over to him.
    for (bool nobody : {false, true}) {
        const std::string packages = tool_.profile_dir(nobody) + "/packages";
        std::filesystem::create_directories(packages);
        // A record is a file named after the identity tag. The three cover a domain with type and
        // name, a domain without colon, and no domain at all.
        std::ofstream(packages + "/bob") << "prplname=bob\ndomain=unixpwd:host1\nbroker=h\n";
        std::ofstream(packages + "/carol") << "prplname=carol\ndomain=pam\nbroker=rb:3000\n";
        std::ofstream(packages + "/nodomain") << "prplname=dave\nbroker=h\n";
        if (nobody)
            for (const char *f : {"", "/bob", "/carol", "/nodomain"})
                if (chown((packages + f).c_str(), at_test::kNobody, at_test::kNogroup) != 0)
                    FAIL() << "chown";
    }
    // The record says only "broker=h", so the port 2821 is the default the command fills in. The
    // domain "unixpwd:host1" is split at the colon into type and name.
    const std::string bob = header("fnshowcredinfo") +
                            "Principal Name:    \tbob\nDomain Name:    \thost1\nDomain Type:    \tunixpwd\n"
                            "Broker Name:    \th\nBroker Port:    \t2821\n" + kFooter;
    const std::string synopsis = "Usage: wqnat showcredinfo -t <identity tag> [-e]";
    // One text for every tag that gives no usable record, be it unknown, without a domain or
    // pointing out of the directory; the status is 138 each time.
    auto noAccess = [](const std::string &tag) {
        return "Failed to access package for the identity : \t" + tag + "\n";
    };
    // Without "-e" a tab stands between label and value, with it there are only blanks. For "pam"
    // the line with the domain name is left out instead of being shown empty.
    const std::vector<Row> rows = {
        {"a record", {"showcredinfo", "-t", "bob"}, bob, 0},
        {"the long form", {"showcredinfo", "--tag", "bob"}, bob, 0},
        {"plain labels",
         {"showcredinfo", "-t", "bob", "-e"},
         header("fnshowcredinfo") +
             "Principal Name: bob\nDomain Name:    host1\nDomain Type:    unixpwd\nBroker Name:    h\n"
             "Broker Port:    2821\n" + kFooter,
         0},
        {"a domain without colon and a port",
         {"showcredinfo", "-t", "carol", "--en"},
         header("fnshowcredinfo") +
             "Principal Name: carol\nDomain Type:    pam\nBroker Name:    rb\nBroker Port:    3000\n" + kFooter,
         0},
        {"a record without domain", {"showcredinfo", "-t", "nodomain"}, noAccess("nodomain"), 138},
        {"an unknown tag", {"showcredinfo", "-t", "nobody-here"}, noAccess("nobody-here"), 138},
        {"a tag that leaves the packages directory", {"showcredinfo", "-t", "../x"}, noAccess("../x"), 138},
        {"no tag", {"showcredinfo", "-e"},
         "\nwqnat showcredinfo ERROR Q-18-7005 Missing option -t\n\n" + plain("showcredinfo", synopsis), 1},
        {"a flag with a value", {"showcredinfo", "-t", "bob", "-e", "yes"},
         "\nwqnat showcredinfo ERROR Q-18-7005 Option -e does not expect a value\n\n" +
             plain("showcredinfo", synopsis),
         1},
        {"a left-over option", {"showcredinfo", "-t", "bob", "-x", "1"},
         umi("showcredinfo", 7002, "Unrecognized tokens found.") + plain("showcredinfo", synopsis), 2},
        {"help", {"showcredinfo", "-h"},
         plain("showcredinfo", synopsis + "\nParameters\n-t,--tag Identity Tag\n-e,--en Encrypted\n"), 0},
    };
    runRows(rows);
    // Any user may look at the identity of his own profile.
    tool_.as_nobody();
    // Picked by position: the full record, the domain without colon and the unknown tag. A row
    // inserted before them in the list shifts these numbers.
    runRows({rows[0], rows[3], rows[5]});
}
