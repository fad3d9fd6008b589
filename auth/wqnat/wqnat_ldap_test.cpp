// The LDAP domain commands as users run them, through the harness, on the harness's broker
// profile: adding, listing and removing domains, the stored layout that the broker's LDAP
// plug-in reads (checked with the plug-in stand-in's own reader of the file), the CA copies,
// the authentication sequence, the refusals and the command table's LDAP rows.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ldap/qlns_testldap.h"
#include "wqnat_ldap_test_support.h"
#include "wqnat_ldapconfig.h"
#include "wqnat_pdr_test_support.h"

namespace {

using pdr_test::errorLine;
using pdr_test::plainLine;
using pdr_test::report;
using pdr_test::Row;
using pdr_test::simple;
using pdr_test::tokens;
using wqnat_test::Result;
using wqnat_test::Wqnat;
namespace ldap = qlns::testldap;

// Ends in a separator so that value() can append names such as "DomainInfos\\ldap\\corp" directly.
// Section names in these tests are given relative to this prefix.
const std::string kBase = "Security\\Authentication\\Authentication Broker\\AtPlugins\\ldap\\";
const std::string kBroker = "Security\\Authentication\\Authentication Broker";

// Printed after a refused command line. The help text checked in HelpTextsCarryEachCommandsNumber
// is not the same string: this one has a space before the bracket that closes the schema options,
// that one has none, so the two cannot share a constant.
const std::string kAddUsage =
    "Usage: wqnat addldapdomain -d <domain name> -s <server URL> -u <user base DN> -g <group "
    "base DN> [-f <trusted CA file name>] [-t <rfc2307 | msad>] | [-c <user object class> -a "
    "<user attribute> -q <user GID attribute> -x <group object class> -y <group attribute> -z "
    "<group GID attribute> ] [-k <DN | UID> ] [-b <FLAT | BOB | FLAT SKIPNESTED | BOB "
    "SKIPNESTED>] [-m <admin user DN>] [-w <admin user password>] [-p <SUB | ONE | BASE>]";
const std::string kRemoveUsage = "Usage: wqnat removeldapdomain -d <domain to be removed>";

// The tab before the line end is part of the output, and the tests compare the whole string. The
// same goes for the removal message below.
const std::string kAdded = "Successfully added LDAP domain.\t\n";
const std::string kRemoved = "Successfully removed LDAP domain.\t\n";

// What the listing shows of one domain.
struct Shown {
    // The structure is filled by position with fifteen strings, so two swapped values still
    // compile and show up only as a listing that does not match. Keep the order here in step with
    // the initialisers in the listing test.
    std::string name, url;
    std::string ca;  // the stored CA file name; "-" for a server without SSL
    std::string userBaseDN, userObjClass, userAttr, userGIDAttr, groupBaseDN, groupObjClass,
        groupAttr, groupGIDAttr, groupGIDAttrType, authType, adminUser, searchScope;
};

// Rebuilds one domain's block character by character, with its uneven tabs. The password line
// carries no value for any domain, so an exact comparison with the tool's output also proves that
// the listing does not print a stored password.
std::string shown(const Shown &d)
{
    std::string out = "Domain Name :\t\t" + d.name + "\nServer URL :\t\t" + d.url + "\n";
    // A server without SSL has no certificate line at all, not an empty one, so the "-" marker
    // drops the line as well as turning the answer to No.
    out += d.ca == "-" ? "SSL Enabled :\t\tNo\n"
                       : "SSL Enabled :\t\tYes\nCA Certificates PEM File :\t" + d.ca + "\n";
    out += "User Base DN :\t\t" + d.userBaseDN + "\nUser Object Class :\t" + d.userObjClass +
           "\nUser Attribute :\t" + d.userAttr + "\nUser GID Attribute :\t" + d.userGIDAttr +
           "\nGroup Base DN :\t\t" + d.groupBaseDN + "\nGroup Object Class :\t" + d.groupObjClass +
           "\nGroup Attribute :\t" + d.groupAttr + "\nGroup GID Attribute :\t" + d.groupGIDAttr +
           "\nGroup GID Attribute Type:\t" + d.groupGIDAttrType + "\nAuth Type :\t" + d.authType +
           "\nAdmin User :\t" + d.adminUser + "\nAdmin User Password :\t\nSearch Scope :\t" +
           d.searchScope + "\n\n";
    return out;
}

// The count comes from the vector, so two domains give "Found:\t2" and none gives "Found:\t0" with
// no blocks after it. The blocks follow the order of the vector, which must therefore be the order
// in which the tool lists the domains.
std::string listing(const std::vector<Shown> &domains)
{
    std::string body = "Found:\t" + std::to_string(domains.size()) + "\n\n";
    for (const Shown &d : domains)
        body += shown(d);
    return report("listldapdomains", body);
}

// Appends text to the local configuration of root's profile.
void appendToProfile(const Wqnat &tool, const std::string &text)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a later tool run can read the file. Append mode keeps what the profile already holds.
    std::ofstream(tool.profile_dir(false) + "/QLNSatlocal.conf", std::ios::app) << text;
}

// GoogleTest makes a new fixture for each test, so every test starts with its own profile,
// certificates and tool, and no domain carries over from one test to another. The helpers read the
// stored file directly, which lets a test check what a command wrote apart from what it printed.
class WqnatLdap : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The profile is made before anything is appended to it: opening a stream can create a
        // missing file but not a missing directory.
        tool.make_broker_profile();
        appendToProfile(tool, pdr_test::ldapPluginSection());
        ca = tool.dir().write("ca.pem", pki.root().pem());
        // chmod sets the mode outright, whatever the umask was when the file was written.
        chmod(ca.c_str(), 0644);
    }
    // Parses the file anew at each call and keeps nothing, so a look-up after a command always
    // sees that command's result.
    std::map<std::string, ldap::Section> conf() const
    {
        return ldap::parseConfiguration(tool.profile_conf());
    }
    // A stored value as the stand-in's reader sees it; a missing one is a string "(none)".
    ldap::Value value(const std::string &section, const std::string &name) const
    {
        // The parsed map is local and the iterators point into it, so the value has to be returned
        // as a copy. A missing section and a missing name give the same "(none)" result; use
        // conf() where the difference matters.
        auto all = conf();
        auto s = all.find(kBase + section);
        ldap::Value missing;
        missing.text = "(none)";
        if (s == all.end())
            return missing;
        auto v = s->second.find(name);
        return v == s->second.end() ? missing : v->second;
    }
    // Checks the stored type as well as the content: a number or binary value gives "(not a
    // string)" and fails the comparison. "(none)" passes through because a default-made Value
    // counts as a string, and the removal checks depend on that.
    std::string text(const std::string &section, const std::string &name) const
    {
        ldap::Value v = value(section, name);
        return v.kind == ldap::Value::String ? v.text : "(not a string)";
    }
    std::string sequence() const
    {
        auto all = conf();
        // Indexing adds empty entries to the local copy when the section or name is absent, so a
        // missing sequence does not come back as "(none)" the way it does from text(). The file
        // itself is not touched.
        return all[kBroker]["DefaultAuthSequence"].text;
    }
    std::string store() const { return tool.dir().file("data") + "/root/.QLNSat/profile/certstore"; }
    // The spelling "pluggins" must stay as it is on disk. With another spelling here, the checks
    // that no copy exists would pass without testing anything.
    std::string copies() const { return store() + "/trusted/pluggins/ldap"; }
    // The password stored for a domain, unscrambled by the library in the tool's view.
    std::string password(const std::string &domain) const
    {
        ldap::Value v = value("DomainInfos\\ldap\\" + domain + "\\AuthMechanisms\\Simple",
                              "AdminUserPassword");
        // A password stored as a plain string, as happens for a domain without an administrator,
        // must not go to the library call, which takes scrambled bytes and their length.
        if (v.kind != ldap::Value::Binary)
            return "(not binary)";
        // The plain text travels back through the child's standard output, which the harness
        // collects in r.out. If the library call fails nothing is printed, so the result is an
        // empty string and the comparison with the expected password fails.
        pdr_test::ChildRun r = pdr_test::in_tool_child(tool, [&] {
            unsigned char *plain = nullptr;
            int length = 0;
            if (qlnsAtUnObInCtx(v.bytes.data(), static_cast<int>(v.bytes.size()), &plain,
                                &length) == 0)
                std::fwrite(plain, 1, static_cast<size_t>(length), stdout);
            qlnsAtFree(plain);
        });
        return r.out;
    }
    Result run(const std::vector<std::string> &args) const { return tool.run(args); }

    // The directory server, started at the first need: an add with an administrator binds.
    ldap::Slapd &directory()
    {
        // An empty pointer means "start one", so calling this after server.reset() brings up a new
        // directory. A test that wants the server to stay down must build its arguments before the
        // reset.
        if (!server)
            server = wqnat_ldap_test::start_directory(pki);
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns a reference. The caller therefore goes on after a failure here.
        EXPECT_TRUE(server->running()) << server->why();
        return *server;
    }
    std::string ldapsUrl() { return "ldaps://127.0.0.1:" + std::to_string(directory().ldapsPort()); }
    std::string ldapUrl() { return "ldap://127.0.0.1:" + std::to_string(directory().ldapPort()); }
    // An msad domain on the directory, with its administrator.
    std::vector<std::string> msadArgs(const std::string &caFile, const std::string &authType)
    {
        // Tests change single arguments by position: index 2 is the domain name, index 4 the
        // server URL, and the last element the password. A new option must not shift these; insert
        // it after the URL and before -w.
        return {"addldapdomain", "-d", "corp", "-s", ldapsUrl(), "-u", "ou=u", "-g", "ou=g",
                "-f", caFile, "-t", "msad", "-b", authType, "-m", ldap::kAdminDN, "-w",
                wqnat_ldap_test::kAdminPassword};
    }

    // Members are destroyed in reverse order, so the directory server goes first, while the
    // certificates it was started with and the tool's directory still exist.
    qlns::testpki::Pki pki;
    Wqnat tool;
    std::string ca;
    std::unique_ptr<ldap::Slapd> server;
};

// Follows one add from the command's output to the stored sections, the scrambled password, the
// certificate copy and the sequence, then adds a second domain on the same server to see what is
// shared and what is not.
TEST_F(WqnatLdap, AddsAnMsadDomainWithItsServerCaCopyAndScrambledPassword)
{
    Result r = run(msadArgs(ca, "BOB"));
    // The first run tells whether the harness could set up its private mounts. This has to be
    // looked at before any expectation, or a host that does not allow them would report failures
    // instead of a skipped test.
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    EXPECT_EQ(kAdded, r.out);
    // The warning goes to the error stream, so the standard output still holds the success line
    // alone.
    EXPECT_EQ(pdr_test::kPasswordWarning, r.err);
    EXPECT_EQ(0, r.status);
    // The domain's section holds only the name of its server section. That name is the host part
    // of the URL, and the rest of the server's settings are found under "ServerInfos" by it.
    EXPECT_EQ("127.0.0.1", text("DomainInfos\\ldap\\corp", "Server"));
    const std::string server = "ServerInfos\\127.0.0.1";
    EXPECT_EQ(ldapsUrl(), text(server, "URL"));
    // The kind is checked along with the number, so a flag written as the text "1" fails even
    // though it looks right in the file.
    for (auto [name, number] : std::vector<std::pair<const char *, unsigned long>>{
             {"SSLEnabled", 1}, {"SSLType", 0}, {"IsDefault", 0}, {"TrustedCACertsPresent", 1}}) {
        ldap::Value v = value(server, name);
        EXPECT_EQ(ldap::Value::Dword, v.kind) << name;
        EXPECT_EQ(number, v.number) << name;
    }
    EXPECT_EQ("ca.pem", text(server, "TrustedCACertsFile"));
    const std::string schema = "DomainInfos\\ldap\\corp\\AuthMechanisms\\Simple";
    // The command line gave only the base DNs, "BOB" and the administrator. The other filled
    // values come from the msad schema type and from the default scope SUB. Options without a
    // value are stored as empty strings rather than left out, which text() would report as
    // "(none)".
    const std::vector<std::pair<const char *, const char *>> values = {
        {"UserAttr", "sAMAccountName"}, {"UserGIDAttr", "memberOf"}, {"GroupAttr", "cn"},
        {"GroupGIDAttr", "cn"}, {"PasswordAttr", ""}, {"UserObjClass", "user"},
        {"GroupObjClass", "group"}, {"AuxUserObjClass", ""}, {"AuxGroupObjClass", ""},
        {"UserBaseDN", "ou=u"}, {"GroupBaseDN", "ou=g"}, {"AuthType", "BOB"},
        {"AdminUser", ldap::kAdminDN}, {"SearchScope", "SUB"}, {"GroupGIDAttrType", ""}};
    for (auto [name, expected] : values)
        EXPECT_EQ(expected, text(schema, name)) << name;
    // Two checks belong together here: the stored bytes unscramble to the password given, and the
    // password does not appear in the file as plain text.
    EXPECT_EQ(wqnat_ldap_test::kAdminPassword, password("corp"));
    EXPECT_EQ(std::string::npos, tool.profile_conf().find(wqnat_ldap_test::kAdminPassword));
    // The copy is named after the server, readable by the plug-in, in directories it can search.
    EXPECT_EQ(pki.root().pem(), at_test::slurp(copies() + "/127.0.0.1"));
    struct stat st {};
    ASSERT_EQ(0, stat((copies() + "/127.0.0.1").c_str(), &st));
    // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
    // sticky, so a stray special bit also fails the comparison.
    EXPECT_EQ(0644u, st.st_mode & 07777);
    for (const std::string &d : {store() + "/trusted/pluggins", copies()}) {
        ASSERT_EQ(0, stat(d.c_str(), &st)) << d;
        EXPECT_EQ(0755u, st.st_mode & 07777) << d;
    }
    EXPECT_EQ("localhost ldap", sequence());

    // A second domain: "BOB SKIPNESTED" keeps "cn", and "ldap" stays in the sequence once.
    std::vector<std::string> second = msadArgs(ca, "BOB SKIPNESTED");
    // Only the name and the authentication type differ from the first domain. The URL is the same,
    // so this add also shows that a server already stored is accepted again.
    second[2] = "corp2";
    r = run(second);
    EXPECT_EQ(kAdded, r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("cn", text("DomainInfos\\ldap\\corp2\\AuthMechanisms\\Simple", "UserAttr"));
    EXPECT_EQ("localhost ldap", sequence());
}

// Runs the life of two domains in order: empty listing, two adds, one removal, the last removal,
// empty listing again. Each stage depends on the one before, which is why the adds use ASSERT.
TEST_F(WqnatLdap, ListsAndRemovesDomainsAndTakesLdapOutOfTheSequenceWithTheLast)
{
    Result r = run({"listldapdomains"});
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    EXPECT_EQ(listing({}), r.out);
    EXPECT_EQ(0, r.status);
    ASSERT_EQ(0, run(msadArgs(ca, "BOB")).status);
    // Without -t all six schema options have to be given. There is no -m either, so no bind takes
    // place and the host name need not lead to a real server. The missing -b shows up in the
    // listing as FLAT.
    ASSERT_EQ(0, run({"addldapdomain", "-d", "unix", "-s", "ldap://ldap.ex.com:389/", "-u",
                      "ou=people,dc=ex", "-g", "ou=groups,dc=ex", "-c", "person", "-a", "uid",
                      "-q", "gid", "-x", "groupOfNames", "-y", "cn", "-z", "member", "-k", "DN",
                      "-p", "ONE"})
                     .status);
    // The listing shows "ca.pem", the name of the file that was given, although the copy on disk
    // is named after the server.
    const Shown corp{"corp", ldapsUrl(), "ca.pem", "ou=u", "user",
                     "sAMAccountName", "memberOf", "ou=g", "group", "cn", "cn", "", "BOB",
                     ldap::kAdminDN, "SUB"};
    const Shown unix{"unix", "ldap://ldap.ex.com:389/", "-", "ou=people,dc=ex", "person", "uid",
                     "gid", "ou=groups,dc=ex", "groupOfNames", "cn", "member", "DN", "FLAT", "",
                     "ONE"};
    r = run({"listldapdomains"});
    EXPECT_EQ(listing({corp, unix}), r.out);
    EXPECT_EQ(0, r.status);
    // The unix domain was stored with an empty password as an empty string.
    EXPECT_EQ("", text("DomainInfos\\ldap\\unix\\AuthMechanisms\\Simple", "AdminUserPassword"));

    // The rows run in order on the same profile. "Corp" does not match the stored "corp", so names
    // are compared with case, and the refusal leaves both domains for the next row to work on.
    PDR_RUN_ROWS(tool, {
        {"unknown name", {"removeldapdomain", "-d", "Corp"}, "Given LDAP domain does not exist.\t\n", 152},
        {"one of two", {"removeldapdomain", "--domainname", "corp"}, kRemoved, 0},
    });
    // "ldap" stays because the unix domain still needs it. It leaves the sequence only with the
    // last domain, as checked further down.
    EXPECT_EQ("localhost ldap", sequence());
    EXPECT_EQ("(none)", text("DomainInfos\\ldap\\corp", "Server"));
    // No other domain names its server: the server's section and CA copy went with it.
    EXPECT_EQ("(none)", text("ServerInfos\\127.0.0.1", "URL"));
    EXPECT_FALSE(std::filesystem::exists(copies() + "/127.0.0.1"));
    r = run({"listldapdomains"});
    EXPECT_EQ(listing({unix}), r.out);
    PDR_RUN_ROWS(tool, {{"the last", {"removeldapdomain", "-d", "unix"}, kRemoved, 0}});
    EXPECT_EQ("localhost", sequence());
    r = run({"listldapdomains"});
    EXPECT_EQ(listing({}), r.out);
}

// The sections below the LDAP plug-in's own, as text in file order.
std::string ldapSections(const std::string &conf)
{
    std::string out;
    bool inside = false;
    std::istringstream in(conf);
    for (std::string line; std::getline(in, line);) {
        // A header line switches copying on or off for itself and the lines up to the next header.
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test, and kPlugins has to include the opening bracket. Lines ahead of the first header
        // are skipped.
        if (!line.empty() && line[0] == '[')
            inside = line.rfind(std::string(pdr_test::kPlugins) + "ldap", 0) == 0;
        if (inside)
            out += line + "\n";
    }
    return out;
}

// Every plug-in command works after each LDAP command, with the LDAP plug-in registered (the
// domains then show as the plug-in's) and without it (an add is then refused and stores
// nothing); the last remove leaves the plug-in's sections as they were before the first add.
TEST(WqnatLdapPlugins, EveryPluginCommandWorksAfterEachLdapCommand)
{
    qlns::testpki::Pki pki;
    // Each round gets a new tool and profile, so nothing stored with the plug-in registered can
    // reach the round without it. Only the certificates are shared.
    for (bool registered : {true, false}) {
        SCOPED_TRACE(registered ? "LDAP plug-in registered" : "no LDAP plug-in");
        Wqnat tool;
        pdr_test::make_pdr_profile(tool, registered ? pdr_test::ldapPluginSection() : "");
        const std::string ca = tool.dir().write("ca.pem", pki.root().pem());
        chmod(ca.c_str(), 0644);
        const std::string cluster = pdr_test::repository(tool, "cluster.conf");
        // The list mixes commands that change the profile with ones that only show it. The changes
        // go through the same file as the LDAP sections, so running them between the LDAP steps
        // shows whether either side damages the other's entries.
        const std::vector<std::vector<std::string>> pluginCommands = {
            {"showexpiryintervals", "-p", "pam"},
            {"setexpiryintervals", "-p", "pam", "-t", "user", "-e", "7201"},
            {"updateplugin", "-p", "pam", "-a", "MaxUserNameLength", "-v", "32", "-t", "int"},
            {"setpdr", "-t", "cluster", "-f", cluster},
            {"showplugininfo", "-p", "pam"},
            {"showdomains", "-p", "pam"},
        };
        Result first = tool.run({"listldapdomains"});
        if (first.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        // Only the LDAP sections are kept for the final comparison, because the commands on the
        // pam plug-in and the pdr legitimately change other parts of the file. The snapshot
        // follows the first listing, since that run may still complete the profile.
        const std::string before = ldapSections(tool.profile_conf());
        struct Step {
            std::vector<std::string> args;
            int status;  // with the plug-in registered; without it every add is refused
        };
        // Neither add names an administrator, so nothing is contacted and the hosts can be made
        // up. The first domain has no certificate and the second has one, so the removals cover
        // both kinds of server.
        const std::vector<Step> steps = {
            {{"addldapdomain", "-d", "corp", "-s", "ldap://h", "-u", "ou=u", "-g", "ou=g", "-t",
              "rfc2307"},
             0},
            {{"listldapdomains"}, 0},
            {{"addldapdomain", "-d", "corp2", "-s", "ldaps://dc2.ex.com", "-u", "ou=u", "-g",
              "ou=g", "-t", "msad", "-f", ca},
             0},
            {{"removeldapdomain", "-d", "corp"}, 0},
            {{"removeldapdomain", "-d", "corp2"}, 0},
        };
        for (const Step &step : steps) {
            // The remainder keeps the index inside short argument lists. For "listldapdomains"
            // alone the size is 1 and 2 % 1 is 0, so the command's name is repeated; for the adds
            // and removes the size is 3 or more and index 2 is the domain's name.
            SCOPED_TRACE(step.args[0] + " " + step.args[2 % step.args.size()]);
            // Taken anew for every step, because the plug-in commands run after the previous step
            // may have rewritten the file.
            const std::string conf = tool.profile_conf();
            Result r = tool.run(step.args);
            const bool changes = step.args[0] != "listldapdomains";
            if (registered) {
                EXPECT_EQ(step.status, r.status) << r.out << r.err;
            } else if (changes) {
                // The removes are expected to fail in this round too: their adds were refused, so
                // there is no such domain. The listing's status is left unchecked here.
                EXPECT_NE(0, r.status) << r.out;
                EXPECT_EQ(conf, tool.profile_conf());
            }
            for (const auto &command : pluginCommands) {
                SCOPED_TRACE(command[0]);
                Result p = tool.run(command);
                EXPECT_EQ(0, p.status) << p.out << p.err;
                // The text is searched as well as the status, so a command that prints this
                // message and still ends with 0 is caught.
                EXPECT_EQ(std::string::npos, p.out.find("Failed To Get Plugin Attributes")) << p.out;
            }
            // The name is looked for as a substring. That is enough after each add: "corp" is
            // added while "corp2" does not exist yet, and the later search is for the longer name.
            if (registered && step.args[0] == "addldapdomain") {
                Result shown = tool.run({"showdomains", "-p", "ldap"});
                EXPECT_EQ(0, shown.status) << shown.out;
                EXPECT_NE(std::string::npos, shown.out.find(step.args[2])) << shown.out;
            }
        }
        // Holds in both rounds: with the plug-in the removals must undo the adds down to the text,
        // and without it nothing may have been written.
        EXPECT_EQ(before, ldapSections(tool.profile_conf()));
        std::filesystem::path copies =
            tool.dir().file("data") + "/root/.QLNSat/profile/certstore/trusted/pluggins/ldap";
        EXPECT_FALSE(std::filesystem::exists(copies / "dc2.ex.com"));
    }
}

// Shows how a server section gets its name. The first server on a host takes the host name, a
// different URL on that host takes host and port joined by an underscore, and a URL that is
// already stored reuses its section.
TEST_F(WqnatLdap, TwoDomainsOnOneHostKeepTheirOwnServers)
{
    auto add = [&](const std::string &name, const std::string &url) {
        return run({"addldapdomain", "-d", name, "-s", url, "-u", "ou=u", "-g", "ou=g", "-t",
                    "rfc2307"});
    };
    Result r = add("a", "ldap://127.0.0.1:389");
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0, add("b", "ldap://127.0.0.1:3389").status);
    // The same server again shares its section.
    EXPECT_EQ(0, add("c", "ldap://127.0.0.1:389").status);
    EXPECT_EQ("127.0.0.1", text("DomainInfos\\ldap\\a", "Server"));
    EXPECT_EQ("127.0.0.1_3389", text("DomainInfos\\ldap\\b", "Server"));
    EXPECT_EQ("127.0.0.1", text("DomainInfos\\ldap\\c", "Server"));
    EXPECT_EQ("ldap://127.0.0.1:389", text("ServerInfos\\127.0.0.1", "URL"));
    EXPECT_EQ("ldap://127.0.0.1:3389", text("ServerInfos\\127.0.0.1_3389", "URL"));
    r = run({"listldapdomains"});
    EXPECT_NE(std::string::npos, r.out.find("Domain Name :\t\ta\nServer URL :\t\tldap://127.0.0.1:389\n"));
    EXPECT_NE(std::string::npos, r.out.find("Domain Name :\t\tb\nServer URL :\t\tldap://127.0.0.1:3389\n"));
    // A third server whose host and port names are both taken by others is refused.
    const std::string before = tool.profile_conf();
    r = add("d", "ldap://127.0.0.1:3389/dc=other");
    EXPECT_EQ("Unable to add LDAP domain.\t\n", r.out);
    EXPECT_EQ(153, r.status);
    EXPECT_EQ(before, tool.profile_conf());
}

// Runs every refusal against one profile and compares the file once at the end, so a single stored
// value from any row makes the test fail. To find the row at fault, move the comparison into a
// loop over the rows.
TEST_F(WqnatLdap, RefusesBadRequestsAndWritesNothing)
{
    // The library completes the profile on its first run; the listing itself writes nothing.
    if (run({"listldapdomains"}).skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    const std::string before = tool.profile_conf();
    const std::string other = tool.dir().write("other.pem", pki.root().pem());
    std::vector<std::string> base = {"addldapdomain", "-d", "corp", "-s", "ldap://h", "-u",
                                     "ou=u", "-g", "ou=g"};
    // Works on a copy, so rows cannot affect each other. The extra options go at the end of base,
    // or of args when that is not empty: with({"-a", "uid"}) gives the nine base arguments
    // followed by these two.
    auto with = [&](std::vector<std::string> extra, std::vector<std::string> args = {}) {
        std::vector<std::string> all = args.empty() ? base : args;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    // The rows for this message expect a prefix such as "fnaddldapdomains", with a final s that
    // the handler fnaddldapdomain does not have. It is compared as printed, so it must not be
    // adjusted to the function's name.
    const std::string notAdmin = "Only administrators could run this command";
    const std::string usage = errorLine("addldapdomain", 7153, kAddUsage);
    const std::string scope = "Invalid search scope. Acceptable values are SUB, BASE, or ONE.\t";
    const std::string url = "Invalid LDAP server URL. LDAP server URL must starts with either "
                            "ldap:// or ldaps://.\t";
    std::vector<Row> rows = {
        {"not an administrator, help", {"addldapdomain", "-h"},
         simple("fnaddldapdomains", 7140, notAdmin), 255, "", true},
        {"not an administrator, list", {"listldapdomains"},
         simple("fnlistldapdomains", 7140, notAdmin), 255, "", true},
        {"not an administrator, remove", {"removeldapdomain", "-d", "corp"},
         simple("fnremoveldapdomains", 7140, notAdmin), 255, "", true},
        {"--domain is not read",
         {"addldapdomain", "--domain", "corp", "-s", "ldap://h", "-u", "ou=u", "-g", "ou=g", "-t", "msad"},
         errorLine("addldapdomain", 7005, "Missing option -d\n") + usage, 153},
        {"ldap:// leaves -f over", with({"-t", "msad", "-f", ca}),
         tokens("addldapdomain") + usage, 2},
        {"ldaps:// without -f",
         {"addldapdomain", "-d", "corp", "-s", "ldaps://h", "-u", "ou=u", "-g", "ou=g", "-t", "msad"},
         errorLine("addldapdomain", 7005, "Missing option -f\n") + usage, 153},
        {"an empty value", with({"-t", "msad", "-m"}),
         errorLine("addldapdomain", 7005, "Value not specified for option -m\n") + usage, 153},
        {"without schema, -c missing", with({"-a", "uid"}),
         errorLine("addldapdomain", 7005, "Missing option -c\n") + usage, 153},
        {"auth type in small letters", with({"-t", "msad", "-b", "flat"}),
         "Invalid authentication type. Acceptable values are BOB or FLAT.\t", 151},
        {"search scope in small letters", with({"-t", "msad", "-p", "sub"}), scope, 151},
        {"group GID attribute type", with({"-c", "c", "-a", "a", "-q", "q", "-x", "x", "-y", "y",
                                           "-z", "z", "-k", "uid"}),
         "Invalid value of GroupGIDAttrType. Acceptable values are DN or UID.\t", 151},
        {"schema type in capitals", with({"-t", "RFC2307"}),
         simple("addldapdomain", 7154, "Invalid schema type. Must be rfc2307 or msad."), 153},
        {"-k with a schema type", with({"-t", "rfc2307", "-k", "DN"}),
         tokens("addldapdomain") + usage, 2},
        {"URL prefix in capitals",
         {"addldapdomain", "-d", "corp", "-s", "LDAP://h", "-u", "ou=u", "-g", "ou=g", "-t", "msad"},
         url, 151},
        {"a path in the host",
         {"addldapdomain", "-d", "corp", "-s", "ldaps://x/../../etc/cron.d/y", "-u", "ou=u", "-g",
          "ou=g", "-t", "msad", "-f", ca},
         url, 151},
        {"no host", with({"-t", "msad"}, {"addldapdomain", "-d", "corp", "-s", "ldap://", "-u",
                                          "ou=u", "-g", "ou=g"}),
         url, 151},
        {"a section separator in the name",
         {"addldapdomain", "-d", "a\\b", "-s", "ldap://h", "-u", "ou=u", "-g", "ou=g", "-t", "msad"},
         "Unable to add LDAP domain.\t", 153},
        {"a value the store refuses, after the domain's first values",
         {"addldapdomain", "-d", "corp", "-s", "ldap://h", "-u", "ou=u", "-g", "ou=g\nx", "-t",
          "msad"},
         "Unable to add LDAP domain.\t", 153},
        {"an unreadable CA file",
         {"addldapdomain", "-d", "corp", "-s", "ldaps://h", "-u", "ou=u", "-g", "ou=g", "-t", "msad",
          "-f", tool.dir().file("missing.pem")},
         "Unable to copy the certificate.\t", 176},
        {"remove without -d", {"removeldapdomain", "--domain", "corp"},
         errorLine("removeldapdomain", 7005, "Missing option -d\n") +
             errorLine("removeldapdomain", 7152, kRemoveUsage),
         152},
        {"remove with a stray option", {"removeldapdomain", "-d", "corp", "-x", "1"},
         tokens("removeldapdomain") + errorLine("removeldapdomain", 7152, kRemoveUsage), 2},
        {"list with a stray option", {"listldapdomains", "-x"},
         tokens("listldapdomains") + plainLine("listldapdomains", "Usage: wqnat listldapdomains"), 2},
    };
    for (Row &row : rows)
        row.out += "\n";  // the tool's final line end
    PDR_RUN_ROWS(tool, rows);
    EXPECT_EQ(before, tool.profile_conf());
    struct stat st {};
    // A non-zero result means that the directory does not exist. The row with the unreadable CA
    // file got as far as copying, and it must not leave even an empty directory behind.
    EXPECT_NE(0, stat((store() + "/trusted/pluggins").c_str(), &st));
    (void)other;
}

// Covers a name that is already taken, then the password prompt with an empty answer and with the
// right one. The refused attempts must leave the profile as it was; the last one stores a password
// that unscrambles to what was typed.
TEST_F(WqnatLdap, RefusesAnExistingNameAndAnEmptyTypedPassword)
{
    Result r = run(msadArgs(ca, "BOB"));
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    ASSERT_EQ(0, r.status);
    const std::string before = tool.profile_conf();
    std::vector<std::string> again = msadArgs(ca, "FLAT");
    // The second add has another server and another authentication type, so only the name
    // collides. The output is the duplicate message alone, with no bind error for the unreachable
    // host, so the name is checked before any bind.
    again[4] = "ldaps://elsewhere.ex.com";
    r = run(again);
    EXPECT_EQ(simple("addldapdomain", 7155, "Given LDAP domain already exist.") + "\n", r.out);
    EXPECT_EQ(153, r.status);
    EXPECT_EQ(before, tool.profile_conf());

    std::vector<std::string> prompted = {"addldapdomain", "-d", "other", "-s", ldapUrl(), "-u",
                                         "ou=u", "-g", "ou=g", "-t", "msad", "-b", "BOB", "-m",
                                         ldap::kAdminDN};
    const std::string prompt = "Enter password for \t" + std::string(ldap::kAdminDN) + ": ";
    // A terminal normally turns a line end into carriage return and line feed, and the prompt is
    // part of the same output. The messages are therefore searched for without their line end
    // rather than compared as a whole.
    r = tool.run_pty(prompted, {{prompt, ""}});
    EXPECT_NE(std::string::npos, r.out.find("Invalid password.\t")) << r.out;
    EXPECT_EQ(151, r.status);
    EXPECT_EQ(before, tool.profile_conf());

    // A typed password is stored as one given with -w would be.
    r = tool.run_pty(prompted, {{prompt, wqnat_ldap_test::kAdminPassword}});
    EXPECT_NE(std::string::npos, r.out.find("Successfully added LDAP domain.\t")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find(wqnat_ldap_test::kAdminPassword));
    // One entry stands for one prompt, so this checks both that the tool asked exactly once and
    // that echo was already off when it did.
    EXPECT_EQ(std::vector<bool>{false}, r.echoing) << "the prompt came before echo was off";
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(wqnat_ldap_test::kAdminPassword, password("other"));
}

// The administrator's bind decides: a wrong password (error 49) or a server that is not
// running is a clear error, and nothing of the domain is stored.
TEST_F(WqnatLdap, AnAdministratorWhoCannotBindStoresNothing)
{
    if (run({"listldapdomains"}).skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    const std::string before = tool.profile_conf();
    std::vector<std::string> wrong = msadArgs(ca, "BOB");
    // The password is the last argument, so everything else stays valid and the bind is the only
    // thing that can fail.
    wrong.back() = "not-the-secret";
    Result r = run(wrong);
    const std::string refused = "Unable to bind to the LDAP server as " + std::string(ldap::kAdminDN);
    EXPECT_NE(std::string::npos, r.out.find(refused + ": Invalid credentials (49)")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Unable to add LDAP domain.\t")) << r.out;
    EXPECT_EQ(153, r.status);
    EXPECT_EQ(before, tool.profile_conf());
    // The CA file was readable and the server answered, yet no copy may remain: a refused bind has
    // to leave the certificate directory as clean as the profile.
    EXPECT_FALSE(std::filesystem::exists(copies()));
    EXPECT_EQ(std::string::npos, r.out.find("not-the-secret"));

    // Built while the server still runs, because msadArgs() asks for its port through directory(),
    // which would start a new server after the reset below.
    const std::vector<std::string> stopped = msadArgs(ca, "BOB");
    server.reset();  // stops the directory and waits for it
    r = run(stopped);
    EXPECT_NE(std::string::npos, r.out.find(refused + ": Can't contact LDAP server (-1)")) << r.out;
    EXPECT_EQ(153, r.status);
    EXPECT_EQ(before, tool.profile_conf());
    EXPECT_FALSE(std::filesystem::exists(copies()));
    // The sequence still has "localhost" alone, so "ldap" is not added ahead of a successful bind.
    EXPECT_EQ("localhost", sequence());
}

TEST_F(WqnatLdap, HelpTextsCarryEachCommandsNumber)
{
    // Written out in full rather than built from kAddUsage, because the usage line within it
    // differs by the space before the closing bracket.
    const std::string addHelp =
        "Usage: wqnat addldapdomain -d <domain name> -s <server URL> -u <user base DN> -g <group "
        "base DN> [-f <trusted CA file name>] [-t <rfc2307 | msad>] | [-c <user object class> -a "
        "<user attribute> -q <user GID attribute> -x <group object class> -y <group attribute> "
        "-z <group GID attribute>] [-k <DN | UID> ] [-b <FLAT | BOB | FLAT SKIPNESTED | BOB "
        "SKIPNESTED>] [-m <admin user DN>] [-w <admin user password>] [-p <SUB | ONE | "
        "BASE>]\nParameters\n-d,--domain DomainType:DomainName\n-s,--server_url Server "
        "URL\n-u,--user_base_dn User Base DN\n-g,--group_base_dn Group Base "
        "DN\n-f,--server_trusted_ca_file Trusted CA file Name\n-t,--schema_type Schema "
        "Type\n-c,--user_object_class User Object Class\n-a,--user_attribute User "
        "Attribute\n-q,--user_gid_attribute User Group Id Attribute\n-x,--group_object_class "
        "Group Object Class\n-y,--group_attribute Group Attribute\n-z,--group_gid_attribute "
        "Group GID Attribute\n-k,--group_gid_attribute_type Group GID Attribute Type; <DN | "
        "UID>\n-b,--auth_type Authentication Type and if search within groups is "
        "recursive\n-m,--admin_user Admin User DN\n-w,--admin_user_password Admin User "
        "Password\n-p,--search_scope Search Scope; SUB, ONE, or BASE";
    // Help ends with status 0, whereas the same usage text printed after a bad command line comes
    // with a failure status.
    PDR_RUN_ROWS(tool, {
        {"add", {"addldapdomain", "-h"}, plainLine("addldapdomain", addHelp) + "\n", 0},
        {"remove", {"removeldapdomain", "--help"},
         plainLine("removeldapdomain", kRemoveUsage + "\nParameters\n-d,--domain DomainName") + "\n", 0},
        {"list", {"listldapdomains", "-h"},
         plainLine("listldapdomains", "Usage: wqnat listldapdomains") + "\n", 0},
    });
}

// The full command list in the order of the table.
const char *const kTableOrder[] = {
    "validateprpl", "validategroup", "showbrokerhash", "showglobalplugininfo", "listpd",
    "showdomains", "showplugininfo", "showexpiryintervals", "setexpiryintervals", "showbrokers",
    "authenticate", "addbrokerdomain", "deletebrokerdomain", "showallbrokerdomains", "setpdr",
    "showpdr", "createpd", "showpd", "setpd", "deletepd", "listpdprincipals", "showprpl",
    "addprpl", "deleteprpl", "changepasswd", "updateprpl", "showcredstore", "setcredstore",
    "showcred", "deletecred", "setsecuritylevel", "showsecuritylevel", "setuptrust",
    "showalltrustedcreds", "removetrust", "showsystemtrustdir", "setsystemtrustdir",
    "showbackuplist", "showversion", "deleteexpiredcreds", "renewcredential", "resetpasswd",
    "createpkg", "execpkg", "showcredinfo", "showisznxexchflag", "setisznxexchflag",
    "showbrokermode", "listldapdomains", "addldapdomain", "removeldapdomain", "showrootbroker",
    "updateplugin", "showclockskewtolerance", "setclockskewtolerance", "checkclockskew",
    "getbrokeruuid", "restorebroker", "showdomaindiscoveryinterval",
    "setdomaindiscoveryinterval", "pullbrokerattribs", "pushbrokerattribs", "setmaxlogfilesize",
    "setmaxlogfiles", "setloglevel", "setbrokerlog", "importrootcred", "exportrootcred",
    "setsessioncacheparams", "showsessioncacheparams", "removesessioncache",
    "settrustrefreshparams", "showtrustrefreshparams", "refreshtrust", "showauthsequence",
    "deleteauthsequence", "addauthsequence", "deleteexpiredsessions", "showbrokertag",
    "setfipsmode", "showfipsmode", "showcredfile"};

// Checks the command tables in the test's own process, without running the tool. The last entry of
// kTableOrder is the hidden command, so the search for public rows stops one short of the end.
// That shortened end is also what the search returns for an unknown name, which makes a public
// "showcredfile" a failure as well.
TEST(WqnatLdapCommands, TableRowsFollowTheListAndTheLdapRowsCallTheirHandlers)
{
    // Both tables are global and may already be filled, so they are emptied first; what the checks
    // see then comes from this one init() call.
    wqnAtCommands.clear();
    wqnAtHiddenCommands.clear();
    init();
    for (const char *name : {"listldapdomains", "addldapdomain", "removeldapdomain"}) {
        // ASSERT stops the test before at(), which would throw for a name that is not in the
        // table.
        ASSERT_EQ(1u, wqnAtCommands.count(name)) << name;
        EXPECT_EQ(wqnAtCommands.at(name), wqnatFindHandler(name));
    }
    EXPECT_EQ(fnaddldapdomain, wqnAtCommands.at("addldapdomain"));
    EXPECT_EQ(fnlistldapdomains, wqnAtCommands.at("listldapdomains"));
    EXPECT_EQ(fnremoveldapdomain, wqnAtCommands.at("removeldapdomain"));
    // Every registered row is in the list, public rows before the hidden one.
    for (const auto &entry : wqnAtCommands)
        EXPECT_NE(std::end(kTableOrder) - 1,
                  std::find(std::begin(kTableOrder), std::end(kTableOrder) - 1, entry.first))
            << entry.first;
    // The hidden command is looked for in its own table. The size check that follows completes the
    // proof: every public key is in the list, keys are unique, and there are as many as the list
    // has public names, so none is missing.
    EXPECT_EQ(1u, wqnAtHiddenCommands.count("showcredfile"));
    // With every command built, the public rows are the whole list.
    EXPECT_EQ(static_cast<size_t>(std::end(kTableOrder) - std::begin(kTableOrder) - 1),
              wqnAtCommands.size());
}

// Looks at the same help from three sides: the full list as administrator, one topic as
// administrator, and the full list as an ordinary user. Only the first may name the LDAP commands.
TEST_F(WqnatLdap, FullUsageListsTheLdapCommandsOnlyForAnAdministratorOnABrokerHost)
{
    Result r = run({"help", "all"});
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    for (const char *name : {"listldapdomains", "addldapdomain", "removeldapdomain"})
        EXPECT_NE(std::string::npos, r.out.find(name)) << name;
    r = run({"help", "brokeradmin"});
    // "ldapdomain" is a part of all three command names, so one search rules out every one of
    // them.
    EXPECT_EQ(std::string::npos, r.out.find("ldapdomain")) << r.out;
    // Changes the user for the runs that follow, so the administrator's checks have to come before
    // it.
    tool.as_nobody();
    r = run({"help", "all"});
    EXPECT_EQ(std::string::npos, r.out.find("ldapdomain"));
}

}  // namespace
