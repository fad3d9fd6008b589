// The NT-domain plug-in's groups, trusted domains and process principal, over the scripted
// security services; this machine's name is wine's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "at_ntdom_support.h"
#include "qlnsat_errors.h"

namespace ntdom_test {
namespace {

// Drives the plug-in's group, trusted-domain and process-principal functions over scripted
// answers, checking both what they return and which queries they sent. Each test scripts sec,
// which the base fixture holds, and where groups are listed it names the account with identify_as
// and reads the result through groups(). The plug-in gathers group names in nt(server)->groups, so
// a name put there beforehand stands for one that came from a token. Expected strings are built
// from computer, because the machine's name is not known in advance.
class NtdomGroups : public NtdomFixture {
protected:
    void SetUp() override
    {
        // A fatal assertion in the base set-up returns from that function alone, so the lines
        // below still run after it.
        NtdomFixture::SetUp();
        computer = computer_name();
        // Expected group names and the local account's domain are built from this name, so without
        // it the checks would mean nothing.
        ASSERT_FALSE(computer.empty());
    }
    // Writes the two fields that a completed server exchange fills. The exchange stores them
    // upper-cased; here the case is exactly what the test passes.
    void identify_as(const char *user, const std::string &domain)
    {
        at_strassign(&server->user_name, user);
        at_strassign(&server->domain_name, domain.c_str());
    }
    std::string groups()
    {
        at_string_t out = {nullptr, 0};
        EXPECT_EQ(at_nt_get_groups(server, &out), 0);
        std::string s = str(out);
        at_strfini(&out);
        return s;
    }
    // Hands the return code back instead of expecting 0, because a controller whose enumeration
    // fails answers QLNSAT_ERR_NOTFOUND.
    std::string domains(int *rc)
    {
        at_string_t out = {nullptr, 0};
        *rc = at_nt_get_supported_domains(server, &out);
        std::string s = str(out);
        at_strfini(&out);
        return s;
    }
    std::string computer;
};

std::string lower(std::string s)
{
    // The unsigned char parameter matters: std::tolower is undefined for a negative value, which a
    // plain char above 127 can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The domain is this machine's name in lower case, so the match that makes the account local must
// ignore case. Remote, scripted for DC1, has to stay out of the list.
TEST_F(NtdomGroups, ALocalAccountGetsOnlyThisMachinesAndTheTokensGroups)
{
    sec->dc = L"\\\\DC1";  // never asked for a local account
    sec->local_groups[L""] = {L"Users"};
    sec->global_groups[L""] = {L"None"};
    sec->local_groups[L"\\\\DC1"] = {L"Remote"};
    identify_as("alice", lower(computer));
    // Has to precede groups(), which adds the queried names to this same set and then lists all of
    // it.
    ASSERT_EQ(at_nt_add_group(nt(server)->groups, (computer + "\\Everyone").c_str()), 0);
    // The set in the order its finds leave it, taken from its last entry to its first.
    EXPECT_EQ(groups(), computer + "\\Everyone," + computer + "\\Users," + computer + "\\None");
    ASSERT_EQ(sec->group_queries.size(), 2u);
    // A recorded query reads server|account|kind. Nothing stands before the first bar here, and
    // the account is the bare user name.
    EXPECT_EQ(sec->group_queries[0], L"|alice|local");
    EXPECT_EQ(sec->group_queries[1], L"|alice|global");
    EXPECT_TRUE(logged_at(3, "GetLocalGroups: Entries enumerated: 1"));
    EXPECT_TRUE(logged_at(3, "GetGlobalGroups: Entries enumerated: 1"));
}

// Pins the limit from both sides: 256 bytes give no query at all, 255 bytes go through. The return
// code is 0 in both cases, as groups() expects.
TEST_F(NtdomGroups, ADomainOf256BytesGivesAnEmptyListAndZero)
{
    sec->local_groups[L""] = {L"Users"};
    identify_as("alice", std::string(256, 'D'));
    EXPECT_EQ(groups(), "");
    EXPECT_TRUE(sec->group_queries.empty());
    identify_as("alice", std::string(255, 'D'));
    EXPECT_EQ(groups(), computer + "\\Users");  // no controller: this machine's groups
}

TEST_F(NtdomGroups, AGroupInTheTokenAndOnTheControllerIsListedOnce)
{
    sec->dc = L"\\\\DC1";
    sec->local_groups[L"\\\\DC1"] = {L"Staff"};
    sec->global_groups[L"\\\\DC1"] = {L"Domain Users"};
    sec->local_groups[L""] = {L"Users"};
    identify_as("alice", "CORP");
    // DC1 reports Staff as well, and its names get the account's domain as prefix, so both sources
    // yield CORP\Staff and the set must keep one.
    ASSERT_EQ(at_nt_add_group(nt(server)->groups, "CORP\\Staff"), 0);
    std::string list = groups();
    // Users is this machine's, asked for the qualified account and prefixed with its name; the
    // token's Staff is found by the search that sorted the set, so the last entry stays Users.
    EXPECT_EQ(list, computer + "\\Users,CORP\\Staff,CORP\\Domain Users");
    // Two pairs of queries: the controller is asked about plain alice, then this machine about
    // CORP\alice, since a bare name there could mean a local account.
    ASSERT_EQ(sec->group_queries.size(), 4u);
    EXPECT_EQ(sec->group_queries[0], L"\\\\DC1|alice|local");
    EXPECT_EQ(sec->group_queries[1], L"\\\\DC1|alice|global");
    EXPECT_EQ(sec->group_queries[2], L"|CORP\\alice|local");
    EXPECT_EQ(sec->group_queries[3], L"|CORP\\alice|global");
}

// A failed query does not fail the call: groups() still expects 0. The two statuses are logged at
// different levels, access denied (5) at 1 and the unknown user (2221) at 2.
TEST_F(NtdomGroups, FailedQueriesAreLoggedAndAddNothing)
{
    sec->local_status = ERROR_ACCESS_DENIED;
    sec->global_status = NERR_UserNotFound;
    identify_as("alice", "CORP");
    EXPECT_EQ(groups(), "");
    EXPECT_TRUE(logged_at(1, "GetLocalGroups: A system error has occurred: 5"));
    EXPECT_TRUE(logged_at(2, "GetGlobalGroups: A system error has occurred: 2221"));
}

TEST_F(NtdomGroups, TheTokensGroupsArePrefixedByTheirDomainOrThisMachine)
{
    sec->builtin_domain = L"VORDEFINIERT";  // a localised built-in domain
    // One entry for each prefix rule. The built-in group gets this machine's name and comes out as
    // Administrators despite its localised name, corp is upper-cased, and the entry without a
    // domain gets this machine's name.
    sec->process_id = {L"svc",
                       L"corp",
                       true,
                       {{L"VORDEFINIERT", L"Administratoren", true},
                        {L"corp", L"Staff"},
                        {L"", L"Everyone"}}};
    HANDLE token = nullptr;
    ASSERT_TRUE(win_sec_api()->OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    ASSERT_EQ(at_nt_get_token_groups(nt(server), token), 0);
    at_vector_t *set = nt(server)->groups;
    std::vector<std::string> names;
    for (int i = 0; i < at_vector_size(set); i++)
        names.push_back(static_cast<char *>(at_vector_get(set, i)));
    // Both lists are sorted because where this machine's name falls against CORP depends on the
    // machine. The GROUPS lines checked below still follow the token's order.
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = {"CORP\\Staff", computer + "\\Administrators",
                                     computer + "\\Everyone"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    EXPECT_TRUE(logged_at(3, "GROUPS[0] :" + computer + "\\Administrators")) << logged();
    EXPECT_TRUE(logged_at(3, "GROUPS[1] :CORP\\Staff"));
}

TEST_F(NtdomGroups, TheBuiltInDomainsNameIsLookedUpElseBuiltin)
{
    wchar_t name[16];
    sec->builtin_domain = L"VORDEFINIERT";
    at_nt_builtin_domain_name(name);
    EXPECT_STREQ(name, L"VORDEFINIERT");
    // The buffer still holds VORDEFINIERT, so finding BUILTIN shows that the fallback overwrites
    // it.
    sec->builtin_domain = L"";
    at_nt_builtin_domain_name(name);
    EXPECT_STREQ(name, L"BUILTIN");
}

// Controllers list the trusts alone; other machines append their own name. That is why a failed
// enumeration still gives a workstation one entry and 0, while a controller is left with nothing
// and reports QLNSAT_ERR_NOTFOUND. A machine whose type cannot be read is treated as no
// controller.
TEST_F(NtdomGroups, SupportedDomainsByTheKindOfMachine)
{
    struct Row {
        const char *name;
        DWORD type;
        bool server_info_ok;
        DWORD ds_status;
        std::vector<std::wstring> trusts;
        std::string want;  // %C for this machine's name
        int rc;
    } rows[] = {
        {"domain controller", SV_TYPE_DOMAIN_CTRL, true, ERROR_SUCCESS, {L"T1", L"T2"}, "T1,T2", 0},
        {"backup controller", SV_TYPE_DOMAIN_BAKCTRL, true, ERROR_SUCCESS, {L"T1"}, "T1", 0},
        {"member server", SV_TYPE_SERVER_NT, true, ERROR_SUCCESS, {L"T1", L"T2"}, "T1,T2,%C", 0},
        {"workstation, failed enumeration", SV_TYPE_WORKSTATION, true, ERROR_ACCESS_DENIED, {},
         "%C", 0},
        {"no server information", 0, false, ERROR_SUCCESS, {L"T1"}, "T1,%C", 0},
        {"controller, failed enumeration", SV_TYPE_DOMAIN_CTRL, true, ERROR_ACCESS_DENIED, {}, "",
         QLNSAT_ERR_NOTFOUND},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Hides the fixture's sec, so each row starts with a fresh script and its own counts;
        // freed == 1 below depends on that.
        ScopedDouble sec;
        // The log is not part of the double, so a failure line from an earlier row would otherwise
        // satisfy this one.
        at_standin_log_clear();
        sec->server_type = r.type;
        sec->server_info_ok = r.server_info_ok;
        sec->ds_status = r.ds_status;
        sec->trusts = r.trusts;
        std::string want = r.want;
        if (auto p = want.find("%C"); p != std::string::npos)
            want.replace(p, 2, computer);
        int rc = -1;
        EXPECT_EQ(domains(&rc), want);
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(sec->ds_flags, 0x2au);
        ASSERT_FALSE(sec->loaded.empty());
        EXPECT_EQ(sec->loaded.back(), "netapi32.dll");
        // The library is released once in each row, also when the enumeration fails.
        EXPECT_EQ(sec->freed, 1);
        if (r.ds_status != ERROR_SUCCESS) {
            EXPECT_TRUE(logged_at(1, "get domain list failed"));
        }
        if (!r.server_info_ok) {
            EXPECT_TRUE(logged_at(1, "NetServerGetInfo Error status=5\n")) << logged();
        }
    }
}

TEST_F(NtdomGroups, TheNt4FlagEnumeratesTheLsasTrustsInBatches)
{
    // Set by hand after the fixture's set-up, which chose the value from the scripted version.
    at_nt_package.nt4 = 1;
    sec->lsa_batches = {{L"ALPHA", L"BETA"}, {L"GAMMA"}};
    int rc = -1;
    EXPECT_EQ(domains(&rc), "ALPHA,BETA,GAMMA," + computer);
    EXPECT_EQ(rc, 0);
    // One call for each batch, and the names of both are joined into a single list.
    EXPECT_EQ(sec->lsa_calls, 2);
    for (ULONG size : sec->lsa_sizes)
        EXPECT_EQ(size, 65536u);
    // The other path leaves 0x2a here, so 0 shows that its enumeration did not run.
    EXPECT_EQ(sec->ds_flags, 0u);

    sec->lsa_open_ok = false;
    // As a controller the machine does not add its own name, so a refused LSA leaves the list
    // empty and the result is QLNSAT_ERR_NOTFOUND.
    sec->server_type = SV_TYPE_DOMAIN_CTRL;
    EXPECT_EQ(domains(&rc), "");
    EXPECT_EQ(rc, QLNSAT_ERR_NOTFOUND);
    EXPECT_TRUE(logged_at(1, "get nt domain list failed"));
    // The flag lives in the global package, not in the server object. The checks above are all
    // EXPECTs, which do not return early, so this reset is reached.
    at_nt_package.nt4 = 0;
}

TEST_F(NtdomGroups, TheProcessPrincipalIsItsUpperCasedUserAndDomain)
{
    sec->process_id = {L"svc", L"corp", true, {{L"corp", L"Staff"}}};
    at_string_t user = {nullptr, 0}, domain = {nullptr, 0};
    ASSERT_EQ(at_nt_curr_proc_prpl_context(server, &user, &domain), 0);
    EXPECT_EQ(str(user), "SVC");
    EXPECT_EQ(str(domain), "CORP");
    EXPECT_EQ(at_vector_size(nt(server)->groups), 0);  // groups only for a local validation

    // This field alone differs from the first call, and it makes the same call collect the token's
    // groups too.
    server->auth_data_type = QLNSAT_AUTH_DATA_LOCALHOST;
    ASSERT_EQ(at_nt_curr_proc_prpl_context(server, &user, &domain), 0);
    EXPECT_EQ(at_vector_size(nt(server)->groups), 1);
    at_strfini(&user);
    at_strfini(&domain);

    EXPECT_EQ(at_nt_curr_proc_prpl_context(server, nullptr, &domain), QLNSAT_ERR_INVALIDARG);
    // Records are appended, so the newest one is at count - 1.
    EXPECT_STREQ(at_err_get(at_err_count() - 1)->text, "domain_name or prpl_name is null");
}

TEST_F(NtdomGroups, AnUnresolvedProcessAccountIs605A)
{
    // The false member makes the account unresolvable. Here that gives QLNSAT_ERR_SYSCALL, whereas
    // the same failure during a server exchange gives QLNSAT_ERR_AUTHFAILED.
    sec->process_id = {L"svc", L"corp", false, {}};
    at_string_t user = {nullptr, 0}, domain = {nullptr, 0};
    EXPECT_EQ(at_nt_curr_proc_prpl_context(server, &user, &domain), QLNSAT_ERR_SYSCALL);
    EXPECT_TRUE(logged_at(1, "failed to compute user info"));
    EXPECT_EQ(user.len, 0);
}

}  // namespace
}  // namespace ntdom_test
