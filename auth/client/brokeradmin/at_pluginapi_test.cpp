// Plug-in administration: listing the plug-in sections, the attribute records and their
// defaults, writing attributes (only the section's own names, with their types), the
// administrator check and the audit records of changes.
#include "qlnsat_pluginadm.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/brokeradmin/admin_test_support.h"
#include "client/common/at_alloc.h"
#include "qlnsat_errors.h"

using admin_test::after_header;
using admin_test::BrokerProfile;
using admin_test::kPlugins;

namespace {

// Joins the plug-in root and a section name, so "qx" gives kPlugins followed by "\qx". Callers
// append "\CA" or "\DomainInfos\..." to the result to reach subsections.
std::string plugin(const std::string &name)
{
    return std::string(kPlugins) + "\\" + name;
}

// Adds a plug-in section with its "CA" intervals and library file.
void add_plugin(BrokerProfile &p, const std::string &name, bool with_ca = true,
                bool with_lib = true)
{
    // Without a library the section gets IsEnabled=1 instead, so it still holds a value of its own
    // and can be listed. RecordWithoutLibraryReportsNoNameAndNotEnabled depends on that 1.
    if (with_lib)
        p.set_string(plugin(name), "PluginSharedLibFileName", "/opt/QLNSat/lib/lib" + name + ".so");
    else
        p.set_int(plugin(name), "IsEnabled", 1);
    if (with_ca) {
        // The four values differ from one another, so a reader that mixes up two intervals fails
        // the comparisons with 10, 20, 30 and 40.
        p.set_int(plugin(name) + "\\CA", "ExpiryInterval", 10);
        p.set_int(plugin(name) + "\\CA", "UserExpiryInterval", 20);
        p.set_int(plugin(name) + "\\CA", "ServiceExpiryInterval", 30);
        p.set_int(plugin(name) + "\\CA", "WebExpiryInterval", 40);
    }
}

// Owns a plug-in list for the length of a test. The list functions fill infos and count directly,
// and the destructor releases whatever is still there, also when an ASSERT leaves the test early.
struct Infos {
    qlnsat_plugininfo_t **infos = nullptr;
    int count = 0;
    ~Infos()
    {
        // A list that a test has released itself is skipped here, because qlnsAtFreePluginInfos
        // sets the caller's pointer to null.
        if (infos != nullptr)
            qlnsAtFreePluginInfos(&infos, count);
    }
    // Reads the names through the extended record, in list order. An entry whose record can't be
    // read or has no name is left out, so a comparison with the expected names fails for it as
    // well.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < count; i++) {
            qlnsat_plugin_attribs_ex_t *ex = nullptr;
            if (qlnsAtGetPluginAttribsEx(infos[i], &ex) == 0 && ex->plugin_name != nullptr)
                out.push_back(ex->plugin_name);
            at_free(ex);
        }
        return out;
    }
};

// A fresh profile is reported as "not found", not as success with an empty list, and both outputs
// stay at null and 0.
TEST(PluginApi, OnlyTheDefaultsSectionListsNoPlugin)
{
    BrokerProfile p;
    ASSERT_EQ(p.open(), 0);
    Infos l;
    EXPECT_EQ(qlnsAtGetPluginInfos(p.handle(), &l.infos, &l.count), QLNSAT_ERR_NOTFOUND);
    EXPECT_EQ(l.infos, nullptr);
    EXPECT_EQ(l.count, 0);
}

// The order matters beyond this test: sections added as pam, localhost, qx come back as qx,
// localhost, pam, and other tests pick entries by index on that basis.
TEST(PluginApi, PluginsAreListedLastFirst)
{
    BrokerProfile p;
    for (const char *n : {"pam", "localhost", "qx"})
        add_plugin(p, n);
    ASSERT_EQ(p.open(), 0);
    Infos l;
    ASSERT_EQ(qlnsAtGetPluginInfos(p.handle(), &l.infos, &l.count), 0);
    EXPECT_EQ(l.names(), (std::vector<std::string>{"qx", "localhost", "pam"}));
    ASSERT_EQ(qlnsAtFreePluginInfos(&l.infos, l.count), 0);
    EXPECT_EQ(l.infos, nullptr);
    // The first call left the pointer null, so a second release is refused even with a count of 1.
    EXPECT_EQ(qlnsAtFreePluginInfos(&l.infos, 1), QLNSAT_ERR_INVALIDARG);
}

// Compares a section that relies on the defaults (pam) with one that sets the optional values
// (qx). The two source locations add one attribute each, which takes qx from 8 attributes to 10.
TEST(PluginApi, ExtendedRecordDefaultsAndAttributeCount)
{
    BrokerProfile p;
    add_plugin(p, "pam");
    add_plugin(p, "qx");
    p.set_string(plugin("qx"), "RBAuthSourceLocation", "/var/rb.conf");
    p.set_string(plugin("qx"), "LocalAuthSourceLocation", "/var/local.conf");
    p.set_int(plugin("qx"), "CaseSensitive", 0);
    p.set_int(plugin("qx"), "MaxUserNameLength", 32);
    // A domain entry is a subsection whose path carries its type and name: DomainInfos\qx\root@clu
    // is read back as type "qx" and name "root@clu". The value "x" merely brings the subsection
    // into being.
    p.set_int(plugin("qx") + "\\DomainInfos\\qx\\root@clu", "x", 1);
    p.set_int(plugin("qx") + "\\DomainInfos\\qx\\broker@clu", "x", 1);
    ASSERT_EQ(p.open(), 0);
    Infos l;
    ASSERT_EQ(qlnsAtGetPluginInfos(p.handle(), &l.infos, &l.count), 0);
    ASSERT_EQ(l.count, 2);

    qlnsat_plugin_attribs_ex_t *pam = nullptr, *qx = nullptr;
    // The list is last first, so pam, added before qx, is entry 1 and qx is entry 0.
    ASSERT_EQ(qlnsAtGetPluginAttribsEx(l.infos[1], &pam), 0);
    ASSERT_EQ(pam->num_attribs, 8);
    const char *names[] = {"CRED_EXPIRY_POLICY", "USER_CRED_EXPIRY_POLICY",
                           "SERVICE_CRED_EXPIRY_POLOCY", "WEB_CRED_EXPIRY_POLICY", "IS_ENABLED",
                           "DO_NOT_LOAD", "MAX_USERNAME_LENGTH", "PLUGIN_CASE_SENSITIVE"};
    // The first four come from add_plugin; the last four are what the reader supplies for values
    // the section lacks.
    const char *values[] = {"10", "20", "30", "40", "0", "0", "64", "yes"};
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(pam->attribs[i].name, names[i]);
        EXPECT_STREQ(pam->attribs[i].value, values[i]);
        // The case setting is the one text among the eight: it is stored as an integer but
        // reported as "yes" or "no".
        EXPECT_EQ(pam->attribs[i].type, i == 7 ? QLNSAT_PLUGIN_ATTRIB_TEXT : QLNSAT_PLUGIN_ATTRIB_INT);
    }
    EXPECT_STREQ(pam->plugin_name, "pam");
    EXPECT_EQ(pam->num_domain_infos, 0);
    at_free(pam);

    ASSERT_EQ(qlnsAtGetPluginAttribsEx(l.infos[0], &qx), 0);
    ASSERT_EQ(qx->num_attribs, 10);
    // The stored 32 replaces the default 64, and the stored CaseSensitive=0 turns the next
    // attribute into "no".
    EXPECT_STREQ(qx->attribs[6].value, "32");
    EXPECT_STREQ(qx->attribs[7].value, "no");
    EXPECT_STREQ(qx->attribs[8].name, "RB_AUTH_SOURCE");
    EXPECT_STREQ(qx->attribs[8].value, "/var/rb.conf");
    EXPECT_STREQ(qx->attribs[9].name, "LOCAL_AUTH_SOURCE");
    ASSERT_EQ(qx->num_domain_infos, 2);
    EXPECT_STREQ(qx->domain_infos[0].domaintype, "qx");
    // Unlike the plug-ins, the domain entries are expected in the order in which they were added.
    EXPECT_STREQ(qx->domain_infos[0].domainname, "root@clu");
    EXPECT_STREQ(qx->domain_infos[1].domainname, "broker@clu");
    at_free(qx);
}

// The two readers treat a section without a library differently. The plain record gives enabled as
// 0 although IsEnabled=1 is stored, while the extended record passes the stored 1 on.
TEST(PluginApi, RecordWithoutLibraryReportsNoNameAndNotEnabled)
{
    BrokerProfile p;
    add_plugin(p, "odd", true, false);
    ASSERT_EQ(p.open(), 0);
    Infos l;
    ASSERT_EQ(qlnsAtGetPluginInfos(p.handle(), &l.infos, &l.count), 0);
    qlnsat_plugin_attribs_t *a = nullptr;
    ASSERT_EQ(qlnsAtGetPluginAttribs(l.infos[0], &a), 0);
    EXPECT_EQ(a->plugin_name, nullptr);
    EXPECT_EQ(a->shared_lib, nullptr);
    EXPECT_EQ(a->enabled, 0);
    // The intervals are pointers in this record, so they are dereferenced; they are expected even
    // though the library is missing.
    EXPECT_EQ(*a->cred_expiry, 10);
    EXPECT_EQ(*a->web_cred_expiry, 40);
    at_free(a);
    qlnsat_plugin_attribs_ex_t *ex = nullptr;
    ASSERT_EQ(qlnsAtGetPluginAttribsEx(l.infos[0], &ex), 0);
    // Attribute 4 is IS_ENABLED, as in the name table of the test before.
    EXPECT_STREQ(ex->attribs[4].value, "1");
    at_free(ex);
}

TEST(PluginApi, WithoutIntervalsBothReadersFailAndWritingThemToo)
{
    BrokerProfile p;
    add_plugin(p, "noca", false);
    ASSERT_EQ(p.open(), 0);
    Infos l;
    ASSERT_EQ(qlnsAtGetPluginInfos(p.handle(), &l.infos, &l.count), 0);
    qlnsat_plugin_attribs_t *a = nullptr;
    qlnsat_plugin_attribs_ex_t *ex = nullptr;
    // A failing reader must leave the output pointer null, which is checked for both record kinds.
    EXPECT_EQ(qlnsAtGetPluginAttribs(l.infos[0], &a), QLNSAT_ERR_LOCALCONFIG);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(qlnsAtGetPluginAttribsEx(l.infos[0], &ex), QLNSAT_ERR_LOCALCONFIG);
    EXPECT_EQ(ex, nullptr);
    int iv[4] = {1, 2, 3, 4};
    qlnsat_plugin_attribs_t set{};
    set.cred_expiry = &iv[0];
    set.user_cred_expiry = &iv[1];
    set.service_cred_expiry = &iv[2];
    set.web_cred_expiry = &iv[3];
    // All four intervals are given, so the argument check passes and the call fails later, on the
    // section that has no "CA" part.
    EXPECT_EQ(qlnsAtSetPluginAttribs(l.infos[0], &set), QLNSAT_ERR_LOCALCONFIG);
    // An incomplete block is refused before anything is written.
    set.web_cred_expiry = nullptr;
    EXPECT_EQ(qlnsAtSetPluginAttribs(l.infos[0], &set), QLNSAT_ERR_INVALIDARG);
    // The failed change is recorded; the refused argument is not.
    std::vector<std::string> lines = p.audit();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(after_header(lines[0]),
              "70,2,Plugin Management,An attempt to modify plugin noca failed.");
}

// Null pointers in the record mean "leave unchanged", but enabled is a plain integer and is
// applied on each call. The zeroed record therefore switches the plug-in from 1 to 0.
TEST(PluginApi, SettingWritesTheGivenFieldsAndTheEnabledFlagAndAuditsTheChanges)
{
    BrokerProfile p;
    add_plugin(p, "qx");
    p.set_int(plugin("qx"), "IsEnabled", 1);
    ASSERT_EQ(p.open(), 0);
    Infos l;
    ASSERT_EQ(qlnsAtGetPluginInfos(p.handle(), &l.infos, &l.count), 0);
    qlnsat_plugin_attribs_t set{};
    set.rb_auth_source = const_cast<char *>("/var/rb.conf");
    set.enabled = 0;
    ASSERT_EQ(qlnsAtSetPluginAttribs(l.infos[0], &set), 0);
    EXPECT_EQ(p.get_string(plugin("qx"), "RBAuthSourceLocation"), "/var/rb.conf");
    EXPECT_EQ(p.get_int(plugin("qx"), "IsEnabled"), 0);
    int iv[4] = {5, 6, 7, 8};
    // The source location stays set in the record for the second call. It equals the stored text
    // by then, so it must not show up in the second audit line.
    set.cred_expiry = &iv[0];
    set.user_cred_expiry = &iv[1];
    set.service_cred_expiry = &iv[2];
    set.web_cred_expiry = &iv[3];
    ASSERT_EQ(qlnsAtSetPluginAttribs(l.infos[0], &set), 0);
    EXPECT_EQ(p.get_int(plugin("qx") + "\\CA", "WebExpiryInterval"), 8);
    // Nothing changes the third time: no record.
    ASSERT_EQ(qlnsAtSetPluginAttribs(l.infos[0], &set), 0);
    std::vector<std::string> lines = p.audit();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(after_header(lines[0]), "69,2,Plugin Management,IsEnabled=0,RBAuthSourceLocation=/"
                                      "var/rb.conf,Plugin qx is modified.");
    // The intervals go from 10, 20, 30, 40 to 5, 6, 7, 8, and the expected record names the first
    // of them.
    EXPECT_EQ(after_header(lines[1]),
              "69,2,Plugin Management,Cred_ExpiryInterval=5,Plugin qx is modified.");
}

TEST(PluginApi, SingleAttributeTakesOnlyTheSectionsOwnNamesWithTheirTypes)
{
    BrokerProfile p;
    add_plugin(p, "pam");
    ASSERT_EQ(p.open(), 0);
    Infos l;
    ASSERT_EQ(qlnsAtGetPluginInfos(p.handle(), &l.infos, &l.count), 0);
    // In these rows type 1 goes with integer values and type 0 with texts. A known name with the
    // other type, an unknown name and type 2 are refused.
    struct Row {
        const char *name;
        const char *value;
        int type;
        int rc;
    } rows[] = {
        {"MaxUserNameLength", "abc", 1, 0},
        {"DoNotLoad", "1", 1, 0},
        {"LocalAuthSourceLocation", "/var/l.conf", 0, 0},
        {"Unknown", "1", 1, QLNSAT_ERR_INVALIDARG},
        {"IsEnabled", "1", 0, QLNSAT_ERR_INVALIDARG},
        {"PluginSharedLibFileName", "/x", 1, QLNSAT_ERR_INVALIDARG},
        {"IsEnabled", "1", 2, QLNSAT_ERR_INVALIDARG},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        qlnsat_plugin_attrib_t a{const_cast<char *>(r.name), const_cast<char *>(r.value), r.type};
        EXPECT_EQ(qlnsAtSetPluginAttrib(p.handle(), l.infos[0], &a), r.rc);
    }
    // The text "abc" was accepted for an integer attribute and reads back as 0.
    EXPECT_EQ(p.get_int(plugin("pam"), "MaxUserNameLength"), 0);
    EXPECT_EQ(p.get_int(plugin("pam"), "DoNotLoad"), 1);
    EXPECT_EQ(p.get_string(plugin("pam"), "LocalAuthSourceLocation"), "/var/l.conf");
    int rc = 0;
    // The refused name must not have been created in the section.
    p.get_int(plugin("pam"), "Unknown", &rc);
    EXPECT_EQ(rc, QLNSAT_ERR_NOTFOUND);
    // One record for each of the three accepted rows; the four refused rows leave none.
    EXPECT_EQ(p.audit().size(), 3u);
    EXPECT_EQ(qlnsAtSetPluginAttrib(nullptr, l.infos[0], nullptr), QLNSAT_ERR_INVALIDARG);
}

TEST(PluginApi, ChangesNeedAdministratorRights)
{
    BrokerProfile p;
    add_plugin(p, "pam");
    ASSERT_EQ(p.open(), 0);
    Infos l;
    ASSERT_EQ(qlnsAtGetPluginInfos(p.handle(), &l.infos, &l.count), 0);
    // Keeps the configuration text so that the refused calls can be shown to have written nothing.
    std::string before = p.conf_text();
    // The callback reports through its return value: 10 when the first setter was not refused, 11
    // when the second was not, 0 when both were.
    int rc = at_test::run_as_nobody([&] {
        qlnsat_plugin_attribs_t set{};
        set.enabled = 1;
        qlnsat_plugin_attrib_t a{const_cast<char *>("IsEnabled"), const_cast<char *>("1"), 1};
        if (qlnsAtSetPluginAttribs(l.infos[0], &set) != QLNSAT_ERR_NEEDSUPERUSER)
            return 10;
        return qlnsAtSetPluginAttrib(p.handle(), l.infos[0], &a) == QLNSAT_ERR_NEEDSUPERUSER ? 0
                                                                                          : 11;
    });
    if (rc == at_test::kChildCannotSetUp)
        GTEST_SKIP() << "cannot become an unprivileged user";
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(p.conf_text(), before);
    std::vector<std::string> lines = p.audit();
    // Each refused call leaves its own authorization record, although the configuration stays as
    // it was.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(after_header(lines[0]), "63,1,Authorization,An attempt to execute administrative "
                                      "operations (SetPluginAttributes) by a non privilege user.");
}

// The defaults are read from a profile without any plug-in section, so the values come from the
// section of defaults alone.
TEST(PluginApi, DefaultsOfAllPluginsAndTheFunctionsThatAreNotAvailable)
{
    BrokerProfile p;
    ASSERT_EQ(p.open(), 0);
    qlnsat_plugins_attribs_t *a = nullptr;
    ASSERT_EQ(qlnsAtGetPluginsAttribs(p.handle(), &a), 0);
    EXPECT_EQ(a->reserved0, nullptr);
    EXPECT_EQ(*a->cred_expiry, 86400);
    EXPECT_EQ(*a->user_cred_expiry, 3600);
    EXPECT_EQ(*a->service_cred_expiry, 7200);
    EXPECT_EQ(*a->web_cred_expiry, 60);
    EXPECT_EQ(a->reserved7, nullptr);
    at_free(a);
    qlnsat_plugininfo_t *info = nullptr;
    // Null arguments still give "not supported" and not "invalid argument": the function is
    // refused whatever it is passed.
    EXPECT_EQ(qlnsAtAddPluginInfo(nullptr, nullptr), QLNSAT_ERR_NOTSUPPORTED);
    EXPECT_EQ(qlnsAtFindPluginInfo(p.handle(), "pam", &info), QLNSAT_ERR_NOTSUPPORTED);
    EXPECT_EQ(qlnsAtFindPluginInfo1(p.handle(), "pam", &info), QLNSAT_ERR_NOTSUPPORTED);
    EXPECT_EQ(qlnsAtRemovePluginInfo(p.handle(), info), QLNSAT_ERR_NOTSUPPORTED);
    EXPECT_EQ(qlnsAtSetPluginsAttribs(p.handle(), a), QLNSAT_ERR_NOTSUPPORTED);
    // A handle whose type is 0 is no broker profile, and both readers must notice this before they
    // use it.
    admin_test::TestHandle none;
    none.type = 0;
    EXPECT_EQ(qlnsAtGetPluginsAttribs(&none, &a), QLNSAT_ERR_NOTBROKERPROFILE);
    Infos l;
    EXPECT_EQ(qlnsAtGetPluginInfos(&none, &l.infos, &l.count), QLNSAT_ERR_NOTBROKERPROFILE);
}

}  // namespace
