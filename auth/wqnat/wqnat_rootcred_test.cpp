// importrootcred, exportrootcred, showsystemtrustdir and setsystemtrustdir through the built tool:
// what each prints, its status and what it leaves in the profile's trust and configuration.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pki/qlns_testpki.h"
#include "wqnat_atssl_test_support.h"
#include "wqnat_rootcred.h"

namespace {

using namespace wqnat_test;
namespace pki = qlns::testpki;

const std::string kManager = "Credential Manager";

// A CA certificate without the service's type extension: an outside authority.
pki::Cert outsideAuthority(const std::string &cn)
{
    // The missing extension is what matters: import accepts this certificate, while the export
    // filter leaves it out.
    pki::Spec s;
    s.subject = pki::Name::common(cn);
    s.ca = true;
    return pki::issue(s, pki::shared_key(1), nullptr);
}

// The SHA-1 (hex) of every root the tool's profile trusts, sorted; {"<error>"} when unreadable.
std::vector<std::string> trustedRoots(Wqnat &tool)
{
    pki::TempDir out;
    const std::string file = out.file("roots");
    // The callback hands back only a status, so the roots leave it through a temporary file, which
    // is parsed and hashed afterwards. PEM texts can simply be joined, as each carries its own
    // BEGIN and END lines.
    int rc = with_tool_handle(tool, [&](void *h) {
        qlnsat_credential_t *creds = nullptr;
        int count = 0;
        // Any nonzero status turns into the "<error>" entry, which cannot equal a hash, so a
        // failed read is not mistaken for an empty store.
        if (qlnsAtGetTrustedRootCredentials(h, &creds, &count) != 0)
            return 2;
        std::string all;
        for (int i = 0; i < count; i++)
            all += creds[i];
        qlnsAtFree(creds);
        std::FILE *f = std::fopen(file.c_str(), "w");
        std::fputs(all.c_str(), f);
        std::fclose(f);
        return 0;
    });
    if (rc != 0)
        return {"<error>"};
    std::vector<std::string> hashes;
    for (const pki::Cert &c : pki::read_pem_certs(at_test::slurp(file)))
        hashes.push_back(sha1_hex(c));
    std::sort(hashes.begin(), hashes.end());
    return hashes;
}

// The text ends in a single newline; what follows differs by command, so the rows add the closing
// blank lines or the usage themselves.
std::string errorLine(const std::string &header, int number, const std::string &text)
{
    return "\nwqnat " + header + " ERROR Q-18-" + std::to_string(number) + " " + text + "\n";
}

// The import title ends in a newline and the export title in a tab, since the two commands print
// through different message functions. That is why imported and exported are separate helpers.
std::string imported(int n)
{
    return frame_head("importrootcred") + "Imported number of root/CA credentials :\n" +
           std::to_string(n) + "\n" + kFoot + "\n";
}

std::string exported(int n)
{
    return frame_head("exportrootcred") + "Exported number of root credentials :\t" +
           std::to_string(n) + "\n" + kFoot + "\n";
}

TEST(RootCredentials, ReadsCertificateBlocksOfAnyLineLength)
{
    pki::Pki p;
    const std::string a = p.root().pem(), b = p.broker().pem();
    struct Row {
        const char *name;
        std::string text;
        std::vector<std::string> blocks;
    };
    const std::string longLine(5000, 'x');
    // Cutting b just before "-----END" leaves a block that is still open at the end of the stream.
    // In the restart row, 40 characters are the 27 of the BEGIN line, its newline and 12 of the
    // body, so a's BEGIN arrives inside an open block. Without its final newline a still comes
    // back whole, because the reader adds one to each line it keeps.
    const std::vector<Row> rows = {
        {"text around two", "header\n" + a + "between\n" + b + "trailer\n", {a, b}},
        {"second without END", a + b.substr(0, b.find("-----END")), {a}},
        {"BEGIN restarts an open block", b.substr(0, 40) + "\n" + a, {a}},
        {"no final newline", a.substr(0, a.size() - 1), {a}},
        {"a long line inside a block is kept whole",
         "-----BEGIN CERTIFICATE-----\n" + longLine + "\n-----END CERTIFICATE-----\n",
         {"-----BEGIN CERTIFICATE-----\n" + longLine + "\n-----END CERTIFICATE-----\n"}},
        {"no blocks", "just text\n" + longLine + "\n", {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The stream reads straight from the row's string, which outlives it. The cast only
        // satisfies the signature, as mode "r" does not write.
        std::FILE *f = fmemopen(const_cast<char *>(r.text.data()), r.text.size(), "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(readCertificateBlocks(f), r.blocks);
        std::fclose(f);
    }
}

TEST(RootCredentials, ImportAddsEveryAcceptedBlockToTheTrustedStore)
{
    pki::Pki p, other;
    const std::string a = p.root().pem(), b = other.root().pem();
    Wqnat tool;
    ASSERT_EQ(tool.run({"showsystemtrustdir"}).status, 0);  // seeds the profile
    const std::string two = p.write("two.pem", "intro\n" + a + "middle\n" + b + "end\n");
    // The first certificate is complete and the second lacks its END line, so the command still
    // succeeds and counts 1.
    const std::string broken = p.write("broken.pem", a + b.substr(0, b.find("-----END")));
    // The BEGIN and END lines satisfy the block reader, so this text reaches the library and is
    // refused there. That separates 7168 from the 7003 of a file without blocks.
    const std::string refused = p.write(
        "refused.pem", "-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n");
    const std::string none = p.write("none.pem", "no certificates here\n");
    const std::string longLine = p.write("long.pem", std::string(5000, 'A') + "\n");
    const std::string missing = p.dir() + "/missing.pem";
    const std::string usage =
        "\nwqnat importrootcred Usage: wqnat importrootcred -i <3rd party CA cert file>\n"
        "Parameters\n-i,--in <3rd party CA certificate file name>\n";
    // The expected status is the returned number less 7000: 7168 gives 168 and 7003 gives 3. A
    // missing option shows 7005 in its message but exits with 1, because the command returns 7001.
    const std::vector<Case> rows = {
        {"two with text around", {"-i", two}, imported(2), 0},
        {"block without END", {"--in", broken}, imported(1), 0},
        {"refused alone", {"-i", refused}, errorLine("importrootcred", 7168, "Failed to add trust.") + "\n\n", 168},
        {"no blocks", {"-i", none}, errorLine("importrootcred", 7003, "Credential(s) Not Found") + "\n\n", 3},
        {"a 5000-character line", {"-i", longLine}, errorLine("importrootcred", 7003, "Credential(s) Not Found") + "\n\n", 3},
        {"missing file", {"-i", missing},
         "\nwqnat importrootcred ERROR Q-18-7157 Error Opening File:\n\t" + missing + "\n\n", 157},
        {"no option", {}, errorLine("importrootcred", 7005, "Missing option -i\n") + usage + "\n", 1},
        {"help", {"-h"}, usage + "\n", 0},
    };
    // The rows share one profile, so what one row imports is still there for the next and for the
    // check after the loop.
    for (const Case &r : rows) {
        SCOPED_TRACE(r.name);
        Result res = tool.run(with_command("importrootcred", r.args));
        if (res.skipped)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(res.out, r.out);
        EXPECT_EQ(res.status, r.status);
    }
    // The first root was imported by two rows and counted as added both times, yet it is expected
    // once. Both lists are sorted because hash order has nothing to do with import order.
    std::vector<std::string> want = {sha1_hex(p.root()), sha1_hex(other.root())};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(trustedRoots(tool), want);
}

TEST(RootCredentials, ExportWritesOnlyTheServicesOwnRoots)
{
    pki::Pki p;
    pki::TempDir out;
    Wqnat tool;
    const std::string file = out.file("roots.pem");
    Result res = tool.run({"exportrootcred", "-o", file});
    if (res.skipped)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(res.out, exported(0));
    EXPECT_EQ(res.status, 0);
    // A fresh profile has no trusted roots, so the command skips the write and no file appears.
    EXPECT_FALSE(std::filesystem::exists(file));

    // Now the list holds one root that the filter rejects: the count is still 0, but the file is
    // written, with no content.
    const pki::Cert outside = outsideAuthority("Outside CA");
    ASSERT_EQ(tool.run({"importrootcred", "-i", p.write("outside.pem", outside.pem())}).status, 0);
    res = tool.run({"exportrootcred", "--out", file});
    EXPECT_EQ(res.out, exported(0));
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), 0u);

    // The store holds two roots at this point, the outside one and the service's own, and only the
    // latter is counted.
    ASSERT_EQ(tool.run({"importrootcred", "-i", p.root_file()}).status, 0);
    res = tool.run({"exportrootcred", "-o", file});
    EXPECT_EQ(res.out, exported(1));
    // Importing the exported file into a second profile shows that the output is usable PEM and
    // holds just the expected root.
    Wqnat fresh;
    ASSERT_EQ(fresh.run({"importrootcred", "-i", file}).out, imported(1));
    EXPECT_EQ(trustedRoots(fresh), std::vector<std::string>{sha1_hex(p.root())});

    // The parent directory does not exist, so the write fails after the roots were obtained, and
    // the error is 7157 rather than 7028.
    const std::string bad = out.file("nodir/roots.pem");
    res = tool.run({"exportrootcred", "-o", bad});
    EXPECT_EQ(res.out, "\nwqnat exportrootcred ERROR Q-18-7157 Error Opening File:\n\t" + bad + "\n\n");
    EXPECT_EQ(res.status, 157);
}

// A link another user left at the output name is replaced by the export; its target, a file
// of the superuser's, keeps what it held.
TEST(RootCredentials, ExportReplacesALinkLeftAtTheNameWithoutFollowingIt)
{
    pki::Pki p;
    pki::TempDir out;
    Wqnat tool;
    const PlantedLink planted = plant_link(out.path());
    ASSERT_NE("", planted.link) << "the unprivileged user could not plant the link";
    Result res = tool.run({"importrootcred", "-i", p.root_file()});
    if (res.skipped)
        GTEST_SKIP() << "no private mount namespace";
    ASSERT_EQ(res.status, 0) << res.out;
    res = tool.run({"exportrootcred", "-o", planted.link});
    EXPECT_EQ(res.out, exported(1));
    EXPECT_EQ(res.status, 0);
    // Both checks are needed. Reading through the name would also give the root if the link had
    // been followed, so the target must be shown to be unchanged as well.
    EXPECT_EQ("", planted.intact());
    EXPECT_EQ(p.root().pem(), at_test::slurp(planted.link));
}

TEST(SystemTrustDirectory, SetTakesTheFlagAndAnAbsoluteDirectory)
{
    const std::string shortUsage =
        "Usage: wqnat setsystemtrustdir {[-u {on|off} ] [-t <directory>]}\n";
    const std::string cannot =
        errorLine("setsystemtrustdir", 7034, "Cannot Set System Trust Directory") + "\n\n";
    const std::string flagSet = frame_head("setsystemtrustdir") +
                                "Successfully set system trust directory usage flag.\t\n" + kFoot + "\n";
    // The two options treat a missing value differently: a bare "-u" is a usage error with status
    // 1, while a bare "-t" gets as far as setting the directory and fails with 34. In the last row
    // "-u on" is valid, but the leftover "-x 1" stops the command before anything is stored.
    const std::vector<Case> rows = {
        {"neither option", {}, shortUsage + "\n", 1},
        {"use flag yes", {"-u", "yes"}, shortUsage + "\n", 1},
        {"use flag without value", {"-u"},
         "Value not specified for option -u\n\n" + shortUsage + "\n", 1},
        {"use flag on", {"-u", "on"}, flagSet, 0},
        {"directory without value", {"-t"}, cannot, 34},
        {"left over", {"-u", "on", "-x", "1"},
         errorLine("setsystemtrustdir", 7002, "Unrecognized tokens found.") + "\n\nwqnat setsystemtrustdir " +
             shortUsage + "\n", 2},
    };
    Wqnat tool;
    for (const Case &r : rows) {
        SCOPED_TRACE(r.name);
        Result res = tool.run(with_command("setsystemtrustdir", r.args));
        if (res.skipped)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(res.out, r.out);
        EXPECT_EQ(res.status, r.status);
    }
    // Of the rows above, only "use flag on" reaches the setter successfully, so the stored value
    // must be 1. The steps below build on that flag.
    EXPECT_EQ(conf_raw(tool, kManager, "UseSystemDefaultTrustDir"), "dword:00000001");

    // Flag set, no directory configured: only "not in use".
    {
        // The key is searched with its leading newline so that it matches only at the start of a
        // line. The replacement runs from behind the equals sign up to the next newline and leaves
        // the other settings alone.
        std::string text = conf_text(tool);
        const std::string key = "\n\"SystemDefaultTrustDirectory\"=";
        size_t at = text.find(key);
        ASSERT_NE(at, std::string::npos);
        size_t v = at + key.size();
        text.replace(v, text.find('\n', v) - v, "\"\"");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool reads it.
        std::ofstream(tool.profile_dir(false) + "/QLNSatlocal.conf", std::ios::trunc) << text;
    }
    Result res = tool.run({"showsystemtrustdir"});
    EXPECT_EQ(res.out, frame_head("showsystemtrustdir") + "System Trust Directory is not in use\t" +
                           kFoot + "\n");

    // A relative directory is taken from the working directory, which the tool inherits: a
    // temporary one, so that the directory the library makes there goes with the test.
    at_test::TempDir work;
    char home[4096], cwd[4096];
    ASSERT_NE(getcwd(home, sizeof home), nullptr);
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    // Restores the working directory on every way out, including a failed ASSERT. It is declared
    // after work and so destroyed before it, which means the process has left the temporary
    // directory by the time that is removed.
    struct Back {
        const char *to;
        ~Back() { (void)!chdir(to); }
    } back{home};
    // The path is read back from the system rather than taken from work, because getcwd resolves
    // symbolic links and the tool's absolute path is expected to start with the same text.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    res = tool.run({"setsystemtrustdir", "-t", "rel"});
    EXPECT_EQ(res.out, frame_head("setsystemtrustdir") +
                           "Successfully set system trust directory path.\t\n" + kFoot + "\n");
    EXPECT_EQ(conf_raw(tool, kManager, "SystemDefaultTrustDirectory"),
              "\"" + std::string(cwd) + "/rel\"");
    // The flag has been 1 since the rows above; with a directory now configured, the same flag
    // yields "in use".
    res = tool.run({"showsystemtrustdir"});
    EXPECT_EQ(res.out, frame_head("showsystemtrustdir") + "System Trust Directory: \t" +
                           std::string(cwd) + "/rel\nSystem Trust Directory is in use\t" + kFoot + "\n");
}

TEST(SystemTrustDirectory, LibraryRefusalsAreTheirErrors)
{
    // This tool runs against a fake library whose return values are given by name in
    // QLNSAT_FAKE_ANSWER, so each refusal can be produced on demand.
    Wqnat tool(WQNAT_FAKE_HOME);
    struct Row {
        const char *answer;
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // An earlier call has to answer 0 for a later one to be reached, as in the second row. With
    // both "-u" and "-t" given, a refused flag yields only the flag's error, since the directory
    // is not attempted. The last row names an output path in a directory that should not exist and
    // still expects 7028, because the roots are fetched before the file is touched.
    const std::vector<Row> rows = {
        {"qlnsAtGetIsUsingSystemDefaultTrustDir=1", {"showsystemtrustdir"},
         errorLine("showsystemtrustdir", 7033,
                   "Failed To Determine If System Trust Directory is Being Used Currently") + "\n\n", 33},
        {"qlnsAtGetIsUsingSystemDefaultTrustDir=0,qlnsAtGetSystemDefaultTrustDir=1", {"showsystemtrustdir"},
         errorLine("showsystemtrustdir", 7035, "Error Getting System Trust Directory.") + "\n\n", 35},
        {"qlnsAtSetIsUsingSystemDefaultTrustDir=1", {"setsystemtrustdir", "-u", "off", "-t", "/x"},
         errorLine("setsystemtrustdir", 7034, "Failed to set system trust directory usage flag") + "\n\n", 34},
        {"qlnsAtSetIsUsingSystemDefaultTrustDir=0,qlnsAtSetSystemDefaultTrustDir=1", {"setsystemtrustdir", "-t", "/x"},
         errorLine("setsystemtrustdir", 7034, "Cannot Set System Trust Directory") + "\n\n", 34},
        {"qlnsAtGetTrustedRootCredentials=1", {"exportrootcred", "-o", "/nonexistent/x"},
         errorLine("exportrootcred", 7028, "Failed to obtain Trusted Root Credentials") + "\n\n", 28},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.answer);
        tool.set("QLNSAT_FAKE_ANSWER", r.answer);
        Result res = tool.run(r.args);
        if (res.skipped)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(res.out, r.out);
        EXPECT_EQ(res.status, r.status);
    }
}

}  // namespace
