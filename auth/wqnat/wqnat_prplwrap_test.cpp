// What the principal commands do when a principal's section leaves the repository file behind
// the tool's back, between the look-up and the read or the removal: the handlers run in a child
// with the fixture's library, and this binary is linked with the library calls wrapped so that
// a test removes the section just before the call goes on to the library.
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlnsat_pdr.h"
#include "wqnat_pdr_test_support.h"
#include "wqnat_prpl.h"
#include "wqnclicommon.h"

namespace {

std::function<void(pd_prpl_t *)> g_before;

}  // namespace

extern "C" int __real_qlnsAtGetPDPrincipalAttribs(pd_prpl_t *prpl, pd_prpl_attribs_t **attribs);
extern "C" int __real_qlnsAtDeletePDPrincipal(pd_prpl_t *prpl);

extern "C" int __wrap_qlnsAtGetPDPrincipalAttribs(pd_prpl_t *prpl, pd_prpl_attribs_t **attribs)
{
    if (g_before)
        g_before(prpl);
    return __real_qlnsAtGetPDPrincipalAttribs(prpl, attribs);
}

extern "C" int __wrap_qlnsAtDeletePDPrincipal(pd_prpl_t *prpl)
{
    if (g_before)
        g_before(prpl);
    return __real_qlnsAtDeletePDPrincipal(prpl);
}

namespace {

using pdr_test::formatted;
using pdr_test::report;
using pdr_test::simple;

class WqnatVanishingPrincipal : public ::testing::Test {
protected:
    void SetUp() override
    {
        pdr_test::make_pdr_profile(tool);
        std::vector<pdr_test::Row> rows = {
            {"domain", {"createpd", "-t", "ab", "-d", "sales"},
             report("createpd", "Created Domain:\tsales\n"), 0}};
        for (const char *p : {"p1", "p2", "p3"})
            rows.push_back({p, {"addprpl", "-t", "ab", "-d", "sales", "-p", p, "-s", "Secret1"},
                            report("createprpl", std::string("\nCreated Principal:\t") + p + "\n"),
                            0, pdr_test::kPasswordWarning});
        skipped = !pdr_test::run_rows(tool, rows);
    }
    // Runs the command in a child where the section of victim goes just before the library
    // reads or removes it.
    pdr_test::ChildRun run(const std::vector<std::string> &args, const std::string &victim)
    {
        const std::string file = pdr_test::repository(tool, "ab.conf");
        return pdr_test::in_tool_child(tool, [&] {
            g_before = [&](pd_prpl_t *prpl) {
                if (prpl == nullptr || prpl->name == nullptr || victim != prpl->name)
                    return;
                std::string text = at_test::slurp(file);
                const std::string section = pdr_test::principalSection(text, "sales", victim);
                text.erase(text.find(section), section.size());
                std::ofstream(file, std::ios::trunc) << text;
            };
            std::printf("[%d]", pdr_test::call_handler(wqnatFindHandler(args[1]), args));
        });
    }
    wqnat_test::Wqnat tool;
    bool skipped = false;
};

TEST_F(WqnatVanishingPrincipal, ListingKeepsTheEntriesPrintedBefore)
{
    if (skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    pdr_test::ChildRun r = run({"wqnat", "listpdprincipals", "-t", "ab", "-d", "sales"}, "p3");
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("\nlistpdprincipals\n----------------------\n----------------------\n\n"
              "Principal Count:\t3\n\nPrincipal Name:\tp1\nPrincipal Type:\tUnknown\n"
              "\nPrincipal Name:\tp2\nPrincipal Type:\tUnknown\n" +
                  simple("listpdprincipals", 7070, "Failed To Get Principal Attribtues.") +
                  "[7070]",
              r.out);
}

TEST_F(WqnatVanishingPrincipal, ShowAndDeleteReportTheLibrarysFailure)
{
    if (skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    pdr_test::ChildRun r = run({"wqnat", "showprpl", "-t", "ab", "-d", "sales", "-p", "p1"}, "p1");
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    EXPECT_EQ(formatted("showprpl", 7070, "Failed To Get Attributes For Principal:", "p1") + "[7070]",
              r.out);
    r = run({"wqnat", "deleteprpl", "-t", "ab", "-d", "sales", "-p", "p2", "-s"}, "p2");
    EXPECT_EQ(formatted("deleteprpl", 7078, "Failed To Delete Principal:", "p2") + "[7078]", r.out);
}

}  // namespace
