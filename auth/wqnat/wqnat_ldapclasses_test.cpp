// The LDAP classes on their own, in a child with the library opened as the tool opens it on the
// harness's broker profile: the configuration store's value types and section listing, the
// server's URL rules, section and CA copy, the schema's password forms, the domain list; and the
// stored layout tried for real: slapd serves an rfc2307 directory over ldaps:// and the
// plug-in stand-in binds and looks a user up with what addldapdomain wrote.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ldap/qlns_testldap.h"
#include "qlnsat_errors.h"
#include "wqnat_ldapconfig.h"
#include "wqnat_ldapdomain.h"
#include "wqnclicommon.h"
#include "wqnat_ldap_test_support.h"
#include "wqnat_pdr_test_support.h"

namespace {

using wqnat_test::Wqnat;
namespace ldap = qlns::testldap;

// The opening bracket stays open and the text ends in a separator: each use adds the rest of a
// section name and its own "]". The doubled backslashes are single ones in the file.
const std::string kLdap = "[Security\\Authentication\\Authentication Broker\\AtPlugins\\ldap\\";

// Each test gets its own Wqnat. Code that needs the opened library runs in a child and reports
// only by what it prints, so a test compares one text and then looks at the files the child left
// behind.
class LdapClasses : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The profile is made first, because append opens a file inside it: an ofstream can create
        // a missing file but not a missing directory, and a failed open would drop the text
        // without a word.
        tool.make_broker_profile();
        append(pdr_test::ldapPluginSection());
    }
    std::string confPath() const { return tool.profile_dir(false) + "/QLNSatlocal.conf"; }
    // Appends sections (text in the file's own form) to root's local configuration.
    void append(const std::string &text) const
    {
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before a child starts and reads the file.
        std::ofstream(confPath(), std::ios::app) << text;
    }
    // What fn printed in the tool's view, the registry opened for it.
    std::string inTool(const std::function<void(CLDAPRegistry &)> &fn) const
    {
        pdr_test::ChildRun r = pdr_test::in_tool_child(tool, [&] {
            CLDAPRegistry registry;
            int rc = registry.initialize();
            if (rc != 0) {
                // A failed start is printed, not asserted, so its number shows up in the text
                // comparison of the calling test.
                std::printf("initialize %d\n", rc);
                return;
            }
            fn(registry);
            // The callbacks mix printf and std::cout. Both go through the same stdio stream by
            // default, which keeps their output in the order written; the flush sends out the rest
            // before the registry is closed.
            std::cout.flush();
            registry.finalize();
        });
        // The word "(skipped)" takes the place of the output when the child could not run;
        // SKIP_WITHOUT_NAMESPACE looks for exactly this text.
        return r.skipped ? "(skipped)" : r.out;
    }
    // The certificate store as a path the tests can open themselves; the CA copies lie below it in
    // trusted/pluggins/ldap.
    std::string store() const { return tool.dir().file("data") + "/root/.QLNSat/profile/certstore"; }
    Wqnat tool;
};

// A macro and not a function, since GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper and the test would go on. It must come before the first
// check of the output.
#define SKIP_WITHOUT_NAMESPACE(text)                                  \
    if ((text) == "(skipped)")                                        \
    GTEST_SKIP() << "cannot make a private mount namespace"

// An integer counts as set only when it is exactly 1. "2" is stored as 2 but reads back as "0",
// and "abc" is stored as 0, so what is read can differ from what the file holds.
TEST_F(LdapClasses, RegistryReadsIntegersAsOneOrZeroAndRefusesOtherTypes)
{
    std::string out = inTool([](CLDAPRegistry &r) {
        std::string v = "unchanged";
        // inTool has already initialized this registry; a repeated call must succeed and leave it
        // usable for the writes that follow.
        std::printf("second initialize %d\n", r.initialize());
        std::printf("set 2 %d\n", r.setRegistryValue("T", "two", "2", LDAP_REG_INTEGER));
        std::printf("set 1 %d\n", r.setRegistryValue("T", "one", "1", LDAP_REG_INTEGER));
        std::printf("set abc %d\n", r.setRegistryValue("T", "abc", "abc", LDAP_REG_INTEGER));
        // An unknown type is answered differently by the two directions: the write returns -1 and
        // stores nothing, while the read further down returns 0 and leaves the caller's string as
        // it was. A zero from a read is therefore no proof that the string was filled.
        std::printf("set type 3 %d\n", r.setRegistryValue("T", "bad", "x", 3));
        r.getRegistryValue("T", "two", v, LDAP_REG_INTEGER);
        std::printf("two reads %s\n", v.c_str());
        r.getRegistryValue("T", "one", v, LDAP_REG_INTEGER);
        std::printf("one reads %s\n", v.c_str());
        r.getRegistryValue("T", "abc", v, LDAP_REG_INTEGER);
        std::printf("abc reads %s\n", v.c_str());
        v = "unchanged";
        std::printf("get type 3 %d %s\n", r.getRegistryValue("T", "one", v, 3), v.c_str());
        int rc = r.getRegistryValue("T", "missing", v, LDAP_REG_STRING);
        std::printf("missing value %s %s\n", rc != 0 ? "fails" : "reads", v.c_str());
        // The entry put in beforehand shows that the listing does not clear the caller's list: it
        // is still there both after a section without subsections (0) and after a missing section
        // (0x6016). sectionExists in the commands depends on these two results being different.
        std::list<std::string> names{"kept"};
        std::printf("no subsections %d %zu\n", r.getDomains("T", names), names.size());
        rc = r.getDomains("Absent", names);
        std::printf("missing section %#x %zu\n", static_cast<unsigned>(rc), names.size());
        // Made in the order b, a and listed as "b a", so the listing is not sorted by name.
        r.setRegistryValue("T\\b", "x", "1", LDAP_REG_STRING);
        r.setRegistryValue("T\\a", "x", "1", LDAP_REG_STRING);
        names.clear();
        std::printf("two subsections %d", r.getDomains("T", names));
        for (const std::string &n : names)
            std::printf(" %s", n.c_str());
        std::printf("\n");
    });
    SKIP_WITHOUT_NAMESPACE(out);
    EXPECT_EQ("second initialize 0\nset 2 0\nset 1 0\nset abc 0\nset type 3 -1\ntwo reads 0\n"
              "one reads 1\nabc reads 0\nget type 3 0 unchanged\nmissing value fails unchanged\n"
              "no subsections 0 1\nmissing section 0x6016 1\ntwo subsections 0 b a\n",
              out);
    // The file is parsed here as well, because reading back through the registry would turn the
    // stored 2 into 0 and hide what was really written.
    auto conf = ldap::parseConfiguration(at_test::slurp(confPath()));
    auto &t = conf["Security\\Authentication\\Authentication Broker\\AtPlugins\\ldap\\T"];
    EXPECT_EQ(2u, t["two"].number);
    EXPECT_EQ(ldap::Value::Dword, t["abc"].kind);
    EXPECT_EQ(0u, t["abc"].number);
    // count and not t["bad"], which would itself insert the entry it is asked about.
    EXPECT_EQ(0u, t.count("bad"));
}

// Works on strings alone, so it needs neither the fixture nor a child and also runs where
// namespaces cannot be made.
TEST(LdapServer, UrlsServerNamesAndPorts)
{
    struct Case {
        const char *url;
        bool valid, usable;
        const char *name, *port;
    };
    const Case cases[] = {
        {"ldaps://a.b.c:636", true, true, "a.b.c", "636"},
        {"ldap://h", true, true, "h", "389"},
        {"ldaps://h", true, true, "h", "636"},
        {"ldap://h:3389/dc=x", true, true, "h", "3389"},
        {"ldap://h/dc=x", true, false, "h/dc=x", "389"},
        {"ldap://[::1]:389", true, true, "[::1]", "389"},
        {"ldaps://[fe80::1]", true, true, "[fe80::1]", "636"},
        {"ldaps://x/../../etc/cron.d/y", true, false, "x/../../etc/cron.d/y", "636"},
        {"ldap://..", true, false, "..", "389"},
        {"ldap://h_1", true, false, "h_1", "389"},
        {"ldap://h:", true, false, "h", "389"},
        {"ldap://h:38x9", true, false, "h", "38x9"},
        {"ldap://", true, false, "", "389"},
        {"LDAP://h", false, false, "h", "389"},
        {"ldap:/h", false, false, "ldap:/h", "389"},
        {" ldap://h", false, false, "h", "389"},
        {"ldaps:h", false, false, "ldaps:h", "389"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.valid, CLDAPServer::isValidLDAPURL(c.url));
        EXPECT_EQ(c.usable, CLDAPServer::hasUsableServerName(c.url));
        // The constructor takes a refused URL too and still splits it, so constructing a server
        // checks nothing; callers must ask the two static functions first, as validateAddOptions
        // does.
        CLDAPServer s(c.url);
        EXPECT_EQ(c.name, s.getServerName());
        EXPECT_EQ(c.port, s.getPort());
    }
    CLDAPServer s("ldap://h");
    // A refused URL changes nothing, and an accepted one also renews the server name, from h to
    // other.
    EXPECT_EQ(-1, s.setURL("LDAP://other"));
    EXPECT_EQ("ldap://h", s.getURL());
    EXPECT_EQ(0, s.setURL("ldaps://other:1636"));
    EXPECT_EQ("other", s.getServerName());
    s.setServerName("other_1636");
    EXPECT_EQ("other_1636", s.getServerName());
    // The file name is what follows the last slash: the whole text when there is none, and nothing
    // for "dir/". serverNameFits compares this name with the stored one.
    for (auto [path, name] : std::vector<std::pair<const char *, const char *>>{
             {"/tmp/x/ca.pem", "ca.pem"}, {"ca.pem", "ca.pem"}, {"", ""}, {"dir/", ""}})
        EXPECT_EQ(name, CLDAPServer("ldaps://h", true, false, path).getCACertFilename()) << path;
}

// A failed read can leave the object partly filled: "nocafile" returns 1 with SSL already on,
// while "nourl" returns 1 with the earlier URL kept. Callers have to go by the return value and
// not by the fields.
TEST_F(LdapClasses, ServerSectionsAndListing)
{
    // Three sections that each bend one rule: SSLEnabled of 2, which reads as off and leaves the
    // CA file empty although one is named; no URL; and SSL on without a CA file.
    append(kLdap + "ServerInfos\\two]\n\"URL\"=\"ldaps://two\"\n\"SSLEnabled\"=dword:00000002\n"
                   "\"IsDefault\"=dword:00000001\n\"TrustedCACertsFile\"=\"ca.pem\"\n" +
           kLdap + "ServerInfos\\nourl]\n\"SSLEnabled\"=dword:00000001\n" + kLdap +
           "ServerInfos\\nocafile]\n\"URL\"=\"ldaps://nocafile\"\n\"SSLEnabled\"=dword:00000001\n");
    std::string out = inTool([](CLDAPRegistry &r) {
        CLDAPServer plain("ldap://plain.ex.com:389", false, false, "");
        std::printf("write %d\n", plain.writeRegistry(r));
        CLDAPServer two;
        int rc = two.readRegistry(r, "two");
        std::printf("read two %d ssl %d default %d ca '%s'\n", rc, two.getSSLEnabled(),
                    two.getIsDefault(), two.getCACertFile().c_str());
        CLDAPServer none("ldap://kept");
        rc = none.readRegistry(r, "nourl");
        std::printf("read nourl %d url %s\n", rc, none.getURL().c_str());
        CLDAPServer noca;
        rc = noca.readRegistry(r, "nocafile");
        std::printf("read nocafile %d ssl %d\n", rc, noca.getSSLEnabled());
        // Read back under the host alone: the port is part of the stored URL but not of the
        // section name.
        CLDAPServer back;
        back.readRegistry(r, "plain.ex.com");
        std::cout << back << CLDAPServer("ldaps://s", true, false, "/x/ca.pem");
    });
    SKIP_WITHOUT_NAMESPACE(out);
    EXPECT_EQ("write 0\nread two 0 ssl 0 default 1 ca ''\nread nourl 1 url ldap://kept\n"
              "read nocafile 1 ssl 1\n"
              "Server URL :\t\tldap://plain.ex.com:389\nSSL Enabled :\t\tNo\n"
              "Server URL :\t\tldaps://s\nSSL Enabled :\t\tYes\nCA Certificates PEM File :\t/x/ca.pem\n",
              out);
    auto conf = ldap::parseConfiguration(at_test::slurp(confPath()));
    auto &plain =
        conf["Security\\Authentication\\Authentication Broker\\AtPlugins\\ldap\\ServerInfos\\plain.ex.com"];
    // A server without a CA file gets an empty string for its name, with both flags at zero.
    EXPECT_EQ("", plain["TrustedCACertsFile"].text);
    EXPECT_EQ(ldap::Value::String, plain["TrustedCACertsFile"].kind);
    EXPECT_EQ(0u, plain["TrustedCACertsPresent"].number);
    EXPECT_EQ(0u, plain["SSLEnabled"].number);
}

// The copy is named after the server, without the port, and replaces an earlier one of that name.
// A link in its place is refused with 7176 and its target keeps its content.
TEST_F(LdapClasses, CopiesTheCaFileWithoutFollowingLinks)
{
    const std::string empty = tool.dir().write("empty.pem", "");
    const std::string ca = tool.dir().write("ca.pem", "first\n");
    const std::string ca2 = tool.dir().write("ca2.pem", "second\n");
    const std::string victim = tool.dir().write("victim", "untouched\n");
    const std::string copies = store() + "/trusted/pluggins/ldap";
    std::string out = inTool([&](CLDAPRegistry &) {
        std::printf("empty %d\n", CLDAPServer("ldaps://h", true, false, empty).copyCert());
        struct stat st {};
        // The -1 comes from stat: an empty CA file is refused before any directory is made for the
        // copies.
        std::printf("directory after empty %d\n", stat((store() + "/trusted/pluggins").c_str(), &st));
        std::printf("none %d\n", CLDAPServer("ldap://h").copyCert());
        std::printf("first %d\n", CLDAPServer("ldaps://h:636", true, false, ca).copyCert());
        std::printf("again %d\n", CLDAPServer("ldaps://h", true, false, ca2).copyCert());
        // The link can be made only now, because the first successful copy created the directory
        // it goes into.
        if (symlink(victim.c_str(), (copies + "/linked").c_str()) != 0)
            std::printf("symlink failed\n");
        std::printf("through a link %d\n", CLDAPServer("ldaps://linked", true, false, ca).copyCert());
    });
    SKIP_WITHOUT_NAMESPACE(out);
    EXPECT_EQ("empty 7176\ndirectory after empty -1\nnone 0\nfirst 0\nagain 0\nthrough a link 7176\n",
              out);
    EXPECT_EQ("second\n", at_test::slurp(copies + "/h"));
    EXPECT_EQ("untouched\n", at_test::slurp(victim));
}

// A schema section of the file's own form.
std::string schemaSection(const std::string &domain, const std::string &authType,
                          const std::string &password, bool withGidType = true)
{
    // Two sections: the domain with its server, then its schema below AuthMechanisms\Simple. Each
    // attribute gets a value of its own, such as "flat-UserAttr". The password argument is added
    // last and as it stands, so it must be empty or a complete line with its newline.
    std::string s = kLdap + "DomainInfos\\ldap\\" + domain + "]\n\"Server\"=\"srv\"\n" + kLdap +
                    "DomainInfos\\ldap\\" + domain + "\\AuthMechanisms\\Simple]\n";
    for (const char *name : {"UserAttr", "UserGIDAttr", "GroupAttr", "GroupGIDAttr",
                             "PasswordAttr", "UserObjClass", "GroupObjClass", "AuxUserObjClass",
                             "AuxGroupObjClass", "UserBaseDN", "GroupBaseDN"})
        s += "\"" + std::string(name) + "\"=\"" + domain + "-" + name + "\"\n";
    s += "\"AuthType\"=\"" + authType + "\"\n\"AdminUser\"=\"cn=a\"\n\"SearchScope\"=\"SUB\"\n";
    if (withGidType)
        s += "\"GroupGIDAttrType\"=\"DN\"\n";
    s += password;
    return s;
}

// Reading a plain-text password rewrites it in the store, so readRegistry can change the file.
// Without a password a FLAT domain still reads, while a BOB one fails.
TEST_F(LdapClasses, SchemaReadsTheStoredPasswordFormsAndScramblesAPlainOne)
{
    append(kLdap + "ServerInfos\\srv]\n\"URL\"=\"ldap://srv\"\n\"SSLEnabled\"=dword:00000000\n" +
           schemaSection("flat", "FLAT SKIPNESTED", "") +
           schemaSection("plain", "BOB", "\"AdminUserPassword\"=\"old-secret\"\n", false) +
           schemaSection("none", "BOB", ""));
    std::string out = inTool([](CLDAPRegistry &r) {
        CLDAPSchema flat, plain, again, none;
        std::printf("flat %d\n", flat.readRegistry(r, "flat"));
        std::printf("plain %d gid type '%s'\n", plain.readRegistry(r, "plain"),
                    plain.get("GroupGIDAttrType").c_str());
        // Empty although the store holds a password: a schema that was read does not give it out
        // through get.
        std::printf("password held '%s'\n", plain.get("AdminUserPassword").c_str());
        // This read meets the form that the first one wrote, which has to be as readable as the
        // plain text was.
        std::printf("again %d\n", again.readRegistry(r, "plain"));
        std::printf("none %s\n", none.readRegistry(r, "none") != 0 ? "fails" : "reads");
        std::printf("missing %d\n", CLDAPSchema().readRegistry(r, "nosuch"));
        unsigned char *bytes = nullptr;
        uint32_t length = 0;
        // The bytes are fetched and turned back by hand to prove that the rewritten value still
        // yields "old-secret"; the search of the file at the end shows only that the plain text is
        // gone.
        r.getBinaryValue("DomainInfos\\ldap\\plain\\AuthMechanisms\\Simple", "AdminUserPassword",
                         &bytes, &length);
        unsigned char *clear = nullptr;
        int clearLength = 0;
        if (bytes != nullptr &&
            qlnsAtUnObInCtx(bytes, static_cast<int>(length), &clear, &clearLength) == 0)
            std::printf("stored %.*s\n", clearLength, reinterpret_cast<char *>(clear));
        // Both buffers are released here on every path, whether or not the bytes could be turned
        // back.
        qlnsAtFree(clear);
        qlnsAtFree(bytes);
        // Thirteen strings in a row are easy to swap, so nearly every one is different and a
        // mix-up would show in the printout. The five letters of the password come out as ten
        // asterisks, which does not give away its length.
        CLDAPSchema typed("ub", "uo", "ua", "ug", "gb", "go", "ga", "gg", "", "BOB", "cn=a",
                          "typed", "ONE");
        std::cout << typed;
    });
    SKIP_WITHOUT_NAMESPACE(out);
    EXPECT_EQ("flat 0\nplain 0 gid type ''\npassword held ''\nagain 0\nnone fails\nmissing 1\n"
              "stored old-secret\n"
              "User Base DN :\t\tub\nUser Object Class :\tuo\nUser Attribute :\tua\n"
              "User GID Attribute :\tug\nGroup Base DN :\t\tgb\nGroup Object Class :\tgo\n"
              "Group Attribute :\tga\nGroup GID Attribute :\tgg\nGroup GID Attribute Type:\t\n"
              "Auth Type :\tBOB\nAdmin User :\tcn=a\nAdmin User Password :\t**********\n"
              "Search Scope :\tONE\n",
              out);
    EXPECT_EQ(std::string::npos, at_test::slurp(confPath()).find("old-secret"));
}

TEST_F(LdapClasses, DomainListReadsEveryDomainWritesOnlyNewOnesAndFallsBackToTheDefaultSchema)
{
    // Sales has its own schema, bare has not even a server, and noschema has a server but no
    // schema, so it takes the one directly under the plug-in's AuthMechanisms\Simple. All three
    // count towards the size.
    append(kLdap + "ServerInfos\\srv]\n\"URL\"=\"ldap://srv\"\n\"SSLEnabled\"=dword:00000000\n" +
           schemaSection("Sales", "FLAT", "") + kLdap + "DomainInfos\\ldap\\bare]\n" + kLdap +
           "DomainInfos\\ldap\\noschema]\n\"Server\"=\"srv\"\n" + kLdap + "AuthMechanisms\\Simple]\n" +
           [] {
               // Built by a lambda that is called on the spot. It leaves out GroupGIDAttrType,
               // which then prints as empty, and uses FLAT, which reads without a password.
               std::string s;
               for (const char *name : {"UserAttr", "UserGIDAttr", "GroupAttr", "GroupGIDAttr",
                                        "PasswordAttr", "UserObjClass", "GroupObjClass",
                                        "AuxUserObjClass", "AuxGroupObjClass", "UserBaseDN",
                                        "GroupBaseDN", "AdminUser", "SearchScope"})
                   s += "\"" + std::string(name) + "\"=\"default\"\n";
               return s + "\"AuthType\"=\"FLAT\"\n";
           }());
    const std::string path = confPath();
    std::string before;
    std::string out = inTool([&](CLDAPRegistry &r) {
        CLDAPDomains list;
        int rc = list.readRegistry(r);
        std::printf("read %d size %d\n", rc, list.getSize());
        // Names are compared exactly: "sales" does not find "Sales".
        std::printf("case differs %s\n", list.getDomain("sales") == nullptr ? "null" : "found");
        CLDAPDomain *noschema = list.getDomain("noschema");
        std::printf("fallback user attr %s\n",
                    noschema != nullptr ? noschema->getSchema().get("UserAttr").c_str() : "-");
        // Taken after the read, so the comparison covers the write alone: domains that came from
        // the store are not written again, and the file stays the same byte for byte.
        before = at_test::slurp(path);
        rc = list.writeRegistry(r);
        std::printf("write read list %d unchanged %d\n", rc, before == at_test::slurp(path));
        std::printf("remove absent %d\n", list.removeDomain("nosuch"));
        CLDAPDomain *sales = list.getDomain("Sales");
        // Store and list are separate, and each removal is its own call. The store comes first
        // because it needs the domain object; the pointer is not used again once the list has
        // dropped it. fnremoveldapdomain removes from the store only, which is why it takes a list
        // size of 1 as the last domain.
        std::printf("remove from store %d\n", sales != nullptr ? sales->remove(r) : -9);
        rc = list.removeDomain("Sales");
        std::printf("remove from list %d size %d\n", rc, list.getSize());
        CLDAPDomain nameless("", CLDAPServer("ldap://x"), CLDAPSchema());
        std::printf("nameless %d\n", nameless.writeRegistry(r));
        // One domain that cannot be written makes the write of the whole list fail with -1.
        list.addDomain(nameless);
        std::printf("list with nameless %d\n", list.writeRegistry(r));
        // A fresh list shows what the store itself holds: bare and noschema.
        CLDAPDomains again;
        again.readRegistry(r);
        std::printf("after remove %d %s\n", again.getSize(),
                    again.getDomain("Sales") == nullptr ? "gone" : "kept");
        std::string url;
        // Removing a domain leaves its server's section in place, which noschema still uses here.
        // Clearing away a server that no domain names is the work of removeDomain in the commands.
        r.getRegistryValue("ServerInfos\\srv", "URL", url, LDAP_REG_STRING);
        std::printf("server kept %s\n", url.c_str());
        CLDAPDomain one("one");
        one.readRegistry(r);
        std::cout << *again.getDomain("noschema");
    });
    SKIP_WITHOUT_NAMESPACE(out);
    EXPECT_EQ("read 0 size 3\ncase differs null\nfallback user attr default\n"
              "write read list 0 unchanged 1\nremove absent -1\nremove from store 0\n"
              "remove from list 0 size 2\nnameless -1\nlist with nameless -1\n"
              "after remove 2 gone\nserver kept ldap://srv\n"
              "Domain Name :\t\tnoschema\nServer URL :\t\tldap://srv\nSSL Enabled :\t\tNo\n"
              "User Base DN :\t\tdefault\nUser Object Class :\tdefault\nUser Attribute :\tdefault\n"
              "User GID Attribute :\tdefault\nGroup Base DN :\t\tdefault\n"
              "Group Object Class :\tdefault\nGroup Attribute :\tdefault\n"
              "Group GID Attribute :\tdefault\nGroup GID Attribute Type:\t\nAuth Type :\tFLAT\n"
              "Admin User :\tdefault\nAdmin User Password :\t\nSearch Scope :\tdefault\n\n",
              out);
}

// The command is called directly, not through a new process, so that the test can look at its
// argument vector afterwards.
TEST_F(LdapClasses, AddBlanksTheTypedPasswordInTheArgumentVector)
{
    std::string out = inTool([](CLDAPRegistry &) {
        // No server listens there: the add stops at its bind, after the blanking.
        const std::string url = "ldap://127.0.0.1:" + std::to_string(wqnat_test::closed_port());
        // The strings own writable memory that the command overwrites in place, so the vector must
        // not change once argv points into it. Index 15 is the administrator and 17 the password.
        std::vector<std::string> words = {"wqnat", "addldapdomain", "-d", "corp", "-s", url,
                                          "-u", "ou=u", "-g", "ou=g", "-t", "msad", "-b", "BOB",
                                          "-m", "cn=a", "-w", "secret12"};
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        const int argc = static_cast<int>(argv.size());
        const char **args = const_cast<const char **>(argv.data());
        // The options are taken from what this call collects, not from argv, so it must run before
        // the command. If it fails nothing is printed, and the search at the end fails.
        if (populateCommandMap(argc, args) != 0)
            return;
        int rc = fnaddldapdomain(argc, args);
        // The leading newline puts the result on a line of its own behind the command's messages.
        // The eight letters of "secret12" become eight x, while the administrator's name stays
        // readable.
        std::printf("\n%d %s %s\n", rc, argv[15], argv[17]);
    });
    SKIP_WITHOUT_NAMESPACE(out);
    EXPECT_NE(std::string::npos, out.find("\n7153 cn=a xxxxxxxx\n")) << out;
}

TEST_F(LdapClasses, ProfileDirectoryComesFromTheGlobalConfiguration)
{
    // Each call runs a new child with a new registry, so it sees the global file as it stands at
    // that moment.
    auto read = [&] {
        return inTool([](CLDAPRegistry &r) {
            std::string dir = "unchanged";
            int rc = r.getProfileDir(dir);
            std::printf("%s %s\n", rc == 0 ? "0" : "failed", dir.c_str());
        });
    };
    std::string out = read();
    SKIP_WITHOUT_NAMESPACE(out);
    // The error text comes ahead of the test's own line. Its trailing spaces differ between the
    // three failing stages and are part of the comparison.
    EXPECT_EQ("Error[Q-18-9000]: Error in reading registry, Catalog can not be read.\n"
              "CLI will display default messages. \nfailed unchanged\n",
              out);
    const std::string global = tool.etc_wqn() + "/QLNSat.conf";
    // Opened without append: each stage replaces the whole global file.
    std::ofstream(global) << "[Security\\Authentication\\Credential Manager]\n";
    EXPECT_EQ("Error[Q-18-9000]: Error in reading registry, Catalog can not be read. \n"
              "CLI will display default messages. \nfailed unchanged\n",
              read());
    // The profile's section alone is not enough; without a ProfileDir value the call still fails
    // and leaves the string alone.
    std::ofstream(global) << "[Security\\Authentication\\Credential Manager\\Profiles\\SYSTEM]\n";
    EXPECT_EQ("Error[Q-18-9000]: Error in reading registry, Catalog can not be read.\n"
              "CLI will display default messages.\nfailed unchanged\n",
              read());
    std::ofstream(global) << "[Security\\Authentication\\Credential Manager\\Profiles\\SYSTEM]\n"
                             "\"ProfileDir\"=\"/var/QLNSat/system\"\n";
    EXPECT_EQ("0 /var/QLNSat/system\n", read());
}

TEST_F(LdapClasses, PluginStandInBindsAndFindsAUserWithWhatTheToolStored)
{
    // Declared before the server that is given its files, so it is destroyed after it. The second
    // authority has no part in the server's certificate.
    qlns::testpki::Pki pki, stranger;
    std::unique_ptr<ldap::Slapd> started = wqnat_ldap_test::start_directory(pki);
    // start_directory hands back its last attempt even when that one failed, so this check must
    // come before any use of the server.
    ASSERT_TRUE(started->running()) << started->why();
    const ldap::Slapd &server = *started;
    const std::string url = "ldaps://127.0.0.1:" + std::to_string(server.ldapsPort());
    const std::string ca = tool.dir().write("ca.pem", pki.root().pem());
    const std::string other = tool.dir().write("other.pem", stranger.root().pem());
    auto add = [&](const std::string &name, const std::string &caFile) {
        return tool.run({"addldapdomain", "-d", name, "-s", url, "-u", "ou=people,dc=example,dc=com",
                         "-g", "ou=groups,dc=example,dc=com", "-f", caFile, "-t", "rfc2307", "-b",
                         "BOB", "-m", ldap::kAdminDN, "-w", wqnat_ldap_test::kAdminPassword});
    };
    wqnat_test::Result r = add("corp", ca);
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    ASSERT_EQ(0, r.status) << r.out;
    const std::string copies = store() + "/trusted/pluggins/ldap";
    // The configuration is read anew for each lookup, so the same function serves before and after
    // the second add.
    auto lookUp = [&](const std::string &domain, const std::string &user) {
        ldap::Lookup found;
        pdr_test::ChildRun child = pdr_test::in_tool_child(tool, [&] {
            ldap::Lookup l = ldap::findUser(
                at_test::slurp(confPath()), domain, copies,
                [](const std::vector<unsigned char> &bytes) {
                    unsigned char *clear = nullptr;
                    int n = 0;
                    std::string text;
                    if (qlnsAtUnObInCtx(bytes.data(), static_cast<int>(bytes.size()), &clear, &n) == 0)
                        text.assign(reinterpret_cast<char *>(clear), static_cast<size_t>(n));
                    qlnsAtFree(clear);
                    return text;
                },
                user);
            std::printf("%s %d %s", l.step.c_str(), l.code, l.userDN.c_str());
            for (const std::string &g : l.groups)
                std::printf(" %s", g.c_str());
            std::printf("\n");
        });
        return child.out;
    };
    // Each group brings its own leading space: alice's line ends in " staff", while bob's ends
    // right after his DN. For an unknown user the DN is empty, which leaves the space before the
    // newline.
    EXPECT_EQ("done 0 uid=alice,ou=people,dc=example,dc=com staff\n", lookUp("corp", "alice"));
    EXPECT_EQ("done 0 uid=bob,ou=people,dc=example,dc=com\n", lookUp("corp", "bob"));
    EXPECT_EQ("user 32 \n", lookUp("corp", "nobody"));
    // The same server with another authority's CA: the given CA is the only trust anchor, so
    // the TLS handshake fails before the bind, and nothing of the domain is stored.
    const std::string before = at_test::slurp(confPath());
    r = add("strangers", other);
    // An exit status holds eight bits, so the command's own 7153 cannot arrive here unchanged.
    EXPECT_EQ(153, r.status);
    EXPECT_NE(std::string::npos, r.out.find("Unable to bind to the LDAP server as " +
                                            std::string(ldap::kAdminDN) + ": Can't contact LDAP "
                                            "server (-1)"))
        << r.out;
    EXPECT_EQ(before, at_test::slurp(confPath()));
    // A position of 0 means that the line starts with "config ": the lookup already stops at the
    // configuration, as no such domain is there.
    EXPECT_EQ(0u, lookUp("strangers", "alice").find("config ")) << lookUp("strangers", "alice");
}

}  // namespace
