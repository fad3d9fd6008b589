// The NT-domain plug-in's package set-up, credentials and SSPI exchange, over the scripted
// security services; the built DLL and the current-user answer over wine's own.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "at_ntdom_support.h"
#include "client/plugins/at_plugin_util.h"
#include "qlnsat_errors.h"

namespace ntdom_test {
namespace {

// Exercises package set-up, both sides of the token exchange, and the built DLL. A test queues one
// scripted answer per round in sec->client or sec->server, passes packets through the context
// functions, and then checks the return code, the output packet, the object's state and the log.
// Packets of type 5 carry a request and those of type 14 a token. The last two tests use no script
// and depend on the platform's own security library and user.
const char kRequest[] =
    "<command=\"Authenticate\" username=\"alice\" password=\"Pw-7q!x\" domain=\"CORP\">";
// Must stay equal to the password inside kRequest: tests search the log for this text to show that
// it was not written there.
const char kPassword[] = "Pw-7q!x";

// The values go in without any escaping, so a user or domain containing a double quote would break
// the request.
std::string request(const std::string &cmd, const std::string &user, const std::string &domain)
{
    return "<command=\"" + cmd + "\" username=\"" + user + "\" password=\"" + kPassword +
           "\" domain=\"" + domain + "\">";
}

// Major version 4 or below on the NT platform selects security.dll, NTLM and the nt4 flag. Windows
// 98 also reports major 4 but is another platform, so it gets secur32.dll and Negotiate. When the
// version cannot be read, the library is still secur32.dll but the package falls back to NTLM,
// whatever major says.
TEST(NtdomPackage, VersionsChooseTheLibraryAndThePackage)
{
    struct Row {
        const char *name;
        bool version_ok;
        DWORD platform, major;
        const char *library;
        const wchar_t *package;
        int nt4;
    } rows[] = {
        {"NT 4.0", true, VER_PLATFORM_WIN32_NT, 4, "security.dll", L"NTLM", 1},
        {"NT 3.51", true, VER_PLATFORM_WIN32_NT, 3, "security.dll", L"NTLM", 1},
        {"NT 5.0", true, VER_PLATFORM_WIN32_NT, 5, "secur32.dll", L"Negotiate", 0},
        {"NT 10", true, VER_PLATFORM_WIN32_NT, 10, "secur32.dll", L"Negotiate", 0},
        {"Windows 98", true, VER_PLATFORM_WIN32_WINDOWS, 4, "secur32.dll", L"Negotiate", 0},
        {"no version", false, VER_PLATFORM_WIN32_NT, 10, "secur32.dll", L"NTLM", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new double for each row, so that loaded and freed count this row's set-up alone.
        ScopedDouble sec;
        sec->version_ok = r.version_ok;
        sec->platform = r.platform;
        sec->major = r.major;
        ASSERT_EQ(initialize_plugin_lib(nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(sec->loaded.size(), 1u);
        EXPECT_EQ(sec->loaded[0], r.library);
        EXPECT_STREQ(at_nt_package.package, r.package);
        EXPECT_EQ(at_nt_package.nt4, r.nt4);
        EXPECT_NE(at_nt_package.table, nullptr);
        // The library has to stay loaded while the package's function table is in use; termination
        // is what releases it, taking the count from 0 to 1.
        EXPECT_EQ(sec->freed, 0);
        EXPECT_EQ(terminate_plugin_lib(), 0);
        EXPECT_EQ(sec->freed, 1);
        EXPECT_EQ(at_nt_package.handle, nullptr);
    }
}

// Set-up can stop at three stages. If loading fails there is nothing to release; if the entry
// point or the table is missing, the library is already loaded and must be released once before
// the error returns.
TEST(NtdomPackage, AMissingPieceFailsAndReleasesTheLibrary)
{
    struct Row {
        const char *name;
        bool load_ok, has_init, gives_table;
        const char *line;
        int frees;
    } rows[] = {
        {"no library", false, true, true, "Unable to load security DLL; Error 126", 0},
        {"no entry point", true, false, true, "Unable to load entry point; error 127", 1},
        {"no table", true, true, false, "Unable to initialize security package; error", 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ScopedDouble sec;
        sec->load_ok = r.load_ok;
        sec->has_init = r.has_init;
        sec->init_gives_table = r.gives_table;
        at_standin_log_clear();
        EXPECT_EQ(initialize_plugin_lib(nullptr, nullptr, nullptr), QLNSAT_ERR_SYSCALL);
        // Searched as a fragment because the row's text need not be the complete line.
        EXPECT_NE(logged().find(r.line), std::string::npos) << logged();
        EXPECT_EQ(sec->freed, r.frees);
        EXPECT_EQ(at_nt_package.handle, nullptr);
        EXPECT_EQ(at_nt_package.table, nullptr);
        // The failed set-up has already cleared the handle, so terminating afterwards must succeed
        // without a second release.
        EXPECT_EQ(terminate_plugin_lib(), 0);
        EXPECT_EQ(sec->freed, r.frees);  // nothing released twice
    }
}

TEST_F(NtdomFixture, TheObjectCarriesTheNameAndTheSlotsOfThePlugIn)
{
    EXPECT_STREQ(client->name, "nt");
    const at_auth_methods_t *m = client->methods;
    EXPECT_EQ(m->initialize, at_nt_initialize);
    EXPECT_EQ(m->generate_server_context, at_nt_generate_server_context);
    EXPECT_EQ(m->curr_proc_prpl_context, at_nt_curr_proc_prpl_context);
    EXPECT_EQ(m->get_prpl_groups, at_nt_get_groups);
    EXPECT_EQ(m->get_supported_domains, at_nt_get_supported_domains);
    // These slots are null, so a caller has to test them before calling through the table.
    EXPECT_EQ(m->get_user_information, nullptr);
    EXPECT_EQ(m->get_domain_information, nullptr);
    EXPECT_EQ(m->get_displayable_name, nullptr);
    // The state is 1 after initialising and becomes 0 once a first client round has succeeded.
    EXPECT_EQ(client->plugin_state, 1);
    int size = 0;
    EXPECT_EQ(at_nt_get_max_token_size(client, &size), 0);
    EXPECT_EQ(size, 2048);
    EXPECT_TRUE(logged_at(3, "max token size 2048"));
}

TEST_F(NtdomFixture, NullObjectsAreRefusedWithARecord)
{
    pf_test::Packet in(14), out(14);
    EXPECT_EQ(at_nt_generate_client_context(nullptr, in.get(), out.get()), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(at_nt_finalize(nullptr), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(at_nt_initialize(nullptr, nullptr), QLNSAT_ERR_INVALIDARG);
    // Set-up cleared the records, so exactly these three calls account for them, in call order:
    // index 1 belongs to finalize and index 2 to initialize.
    ASSERT_EQ(at_err_count(), 3);
    EXPECT_EQ(at_err_get(1)->func, 5);
    EXPECT_STREQ(at_err_get(2)->text, "auth is null");
    EXPECT_EQ(at_err_get(2)->lib, AT_PLUGIN_MOD_NTDOMAIN);
}

// The client side's first round for a request, with the caller's record's domain type.
struct ClientRow {
    const char *name;
    const char *domain_type;  // null: no record
    std::string request;
    const wchar_t *account;  // what the account look-up knows, or null
    int rc;
    const char *line;  // logged at level 1, or null
};

// The domain type decides how hard an account problem fails. Under localhost an unknown user ends
// in QLNSAT_ERR_AUTHFAILED; under nt, or with no record at all, a missing domain or unknown
// account gives QLNSAT_ERR_CONTINUE. A request that cannot be read gives QLNSAT_ERR_REPLYPARSE,
// and so does a lower-case command, as its case matters.
TEST_F(NtdomFixture, ClientCredentialsFollowTheRequestAndTheDomainType)
{
    const ClientRow rows[] = {
        {"lower-case command", "nt", request("authenticate", "alice", "CORP"), nullptr,
         QLNSAT_ERR_REPLYPARSE, "Unable to acquire credentials"},
        {"unreadable request", "nt", "command=\"Authenticate\"", nullptr, QLNSAT_ERR_REPLYPARSE,
         "Unable to acquire credentials"},
        {"localhost, known user, no domain", "localhost", request("Authenticate", "alice", ""),
         L"alice", 0, nullptr},
        {"localhost, unknown user", "localhost", request("Authenticate", "nobody", ""), L"alice",
         QLNSAT_ERR_AUTHFAILED, "LookupAccountName failed; error 1332"},
        {"nt, user without domain", "nt", request("Authenticate", "alice", ""), L"alice",
         QLNSAT_ERR_CONTINUE, "username without domainname"},
        {"no record, user without domain", nullptr, request("Authenticate", "alice", ""),
         L"alice", QLNSAT_ERR_CONTINUE, "username without domainname"},
        {"nt, unknown account", "nt", request("Authenticate", "bob", "CORP"), L"CORP\\alice",
         QLNSAT_ERR_CONTINUE, "LookupAccountName failed; error 1332"},
        {"nt, known account", "nt", request("Authenticate", "alice", "CORP"), L"CORP\\alice", 0,
         nullptr},
    };
    for (const ClientRow &r : rows) {
        SCOPED_TRACE(r.name);
        ScopedDouble sec;
        // The fixture's objects were made over its own double. They are torn down and made again
        // so that package, client and server all use this row's script; SetUp also clears the log
        // between rows.
        TearDown();
        SetUp();
        if (r.account != nullptr)
            sec->accounts.push_back(r.account);
        // Queued for the failing rows too, so an empty client_inputs there shows that the call was
        // not reached, not that the script had run out.
        sec->client.push_back({SEC_I_CONTINUE_NEEDED, "tok1"});
        qlnsat_userinfo_t ui{};
        qlnsat_authinfo1_t info{};
        ui.domain.domaintype = const_cast<char *>(r.domain_type);
        info.userinfo = &ui;
        // Points at locals of this iteration, which is why it is set back to null at the end of
        // the row.
        client->authinfo = r.domain_type != nullptr ? &info : nullptr;
        // The output starts as a copy of the request, so a successful row must replace both its
        // payload and its type, from 5 to 14.
        pf_test::Packet in(5, r.request), out(5, r.request);
        EXPECT_EQ(at_nt_generate_client_context(client, in.get(), out.get()), r.rc);
        if (r.rc == 0) {
            EXPECT_EQ(out.payload(), "tok1");
            EXPECT_EQ(out.get()->type, 14u);
            EXPECT_EQ(client->complete, 0);
            ASSERT_EQ(sec->identity_given.size(), 1u);
            // True means that an explicit name and password were passed on, not the process's own
            // credentials.
            EXPECT_TRUE(sec->identity_given[0]);
            EXPECT_EQ(sec->identity_password, L"Pw-7q!x");
        } else {
            // A failed request marks the client complete, even with QLNSAT_ERR_CONTINUE, and it
            // fails before any credentials are acquired. The flag alone therefore does not mean
            // success.
            EXPECT_EQ(client->complete, 1);
            EXPECT_EQ(sec->acquired, 0);
            EXPECT_TRUE(sec->client_inputs.empty());
            EXPECT_TRUE(logged_at(1, r.line)) << logged();
        }
        // Checked for every row, because failures are logged too and those lines must not carry
        // the password either.
        EXPECT_EQ(logged().find(kPassword), std::string::npos) << logged();
        client->authinfo = nullptr;
    }
}

TEST_F(NtdomFixture, AFailedRequestIsCopiedIntoTheOutput)
{
    std::string req = request("authenticate", "alice", "CORP");
    // The output begins with another type and payload, so the checks below show that both are
    // taken over from the input.
    pf_test::Packet in(5, req), out(14, "old");
    EXPECT_EQ(at_nt_generate_client_context(client, in.get(), out.get()), QLNSAT_ERR_REPLYPARSE);
    EXPECT_EQ(out.payload(), req);
    EXPECT_EQ(out.get()->type, 5u);
}

TEST_F(NtdomFixture, AnEmptyUserNameTakesTheProcesssOwnCredentials)
{
    sec->client.push_back({SEC_I_CONTINUE_NEEDED, "t"});
    // No account is scripted, so a look-up would fail; success shows that an empty user name skips
    // it, although a domain is given.
    pf_test::Packet in(5, request("Authenticate", "", "CORP")), out(5);
    ASSERT_EQ(at_nt_generate_client_context(client, in.get(), out.get()), 0);
    ASSERT_EQ(sec->identity_given.size(), 1u);
    EXPECT_FALSE(sec->identity_given[0]);
    EXPECT_EQ(sec->last_use, static_cast<ULONG>(SECPKG_CRED_OUTBOUND));
}

// Only the first round parses a request and acquires credentials. Later input is handed on as a
// token, which is why the bare text s1 is accepted in the second.
TEST_F(NtdomFixture, ASecondRoundAcquiresNoCredentialsAndPassesTheContextAndTheToken)
{
    sec->accounts.push_back(L"CORP\\alice");
    sec->client.push_back({SEC_I_CONTINUE_NEEDED, "c1"});
    sec->client.push_back({SEC_I_CONTINUE_NEEDED, "c2"});
    pf_test::Packet in(5, kRequest), out(5);
    ASSERT_EQ(at_nt_generate_client_context(client, in.get(), out.get()), 0);
    // Moving from 1 to 0 records that the first round succeeded and a context now exists.
    EXPECT_EQ(client->plugin_state, 0);
    pf_test::Packet in2(14, "s1");
    ASSERT_EQ(at_nt_generate_client_context(client, in2.get(), out.get()), 0);
    EXPECT_EQ(sec->acquired, 1);
    ASSERT_EQ(sec->client_had_context.size(), 2u);
    EXPECT_FALSE(sec->client_had_context[0]);
    EXPECT_EQ(sec->client_inputs[0], "<none>");
    EXPECT_TRUE(sec->client_had_context[1]);
    EXPECT_EQ(sec->client_inputs[1], "s1");
    EXPECT_EQ(out.payload(), "c2");
}

TEST_F(NtdomFixture, ARenewalOutputIsLeftUntouched)
{
    // Output type 15 makes the call return 0 at once: no account is scripted here and no
    // credentials are acquired, though the input is a full request.
    pf_test::Packet in(5, kRequest), out(15, "renew");
    EXPECT_EQ(at_nt_generate_client_context(client, in.get(), out.get()), 0);
    EXPECT_EQ(out.payload(), "renew");
    EXPECT_EQ(out.get()->type, 15u);
    EXPECT_EQ(sec->acquired, 0);
    EXPECT_TRUE(sec->client_inputs.empty());
}

TEST_F(NtdomFixture, ARefusedClientContextIs605A)
{
    sec->accounts.push_back(L"CORP\\alice");
    sec->client.push_back({SEC_E_LOGON_DENIED, ""});
    pf_test::Packet in(5, kRequest), out(5);
    EXPECT_EQ(at_nt_generate_client_context(client, in.get(), out.get()), QLNSAT_ERR_SYSCALL);
    EXPECT_NE(logged().find("Unable to initialize security context; err "), std::string::npos);
    // The state stays 1, as it was after initialising, because the refused round made no context.
    EXPECT_EQ(client->plugin_state, 1);
}

TEST_F(NtdomFixture, RefusedCredentialsAre600B)
{
    // Acquisition comes before the accept call, so no server answer needs to be queued.
    sec->acquire_ok = false;
    pf_test::Packet in(14, "t"), out(14);
    EXPECT_EQ(at_nt_generate_server_context(server, nullptr, in.get(), out.get()),
              QLNSAT_ERR_AUTHFAILED);
    EXPECT_TRUE(logged_at(3, "AuthNTDomain: NULL Credentials"));
    EXPECT_TRUE(logged_at(1, "Unable to acquire credentials"));
    EXPECT_EQ(sec->last_use, static_cast<ULONG>(SECPKG_CRED_INBOUND));
}

// The server takes tokens of type 14 and refuses a request packet. Unlike a null object, a wrong
// type returns QLNSAT_ERR_INVALIDARG without adding an error record.
TEST_F(NtdomFixture, AServerInputOfAnotherTypeIs6002WithoutARecord)
{
    pf_test::Packet in(5, kRequest), out(14);
    EXPECT_EQ(at_nt_generate_server_context(server, nullptr, in.get(), out.get()),
              QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(at_err_count(), 0);
    EXPECT_TRUE(sec->server_inputs.empty());
}

TEST_F(NtdomFixture, ANegativeAcceptIs600AWithItsTokenShrunk)
{
    sec->server.push_back({SEC_E_LOGON_DENIED, ""});
    // The output starts as type 5. Ending as type 14 with size 0 shows that it is turned into a
    // token packet even when the accept fails, and then cut to the length the call returned.
    pf_test::Packet in(14, "c1"), out(5);
    EXPECT_EQ(at_nt_generate_server_context(server, nullptr, in.get(), out.get()),
              QLNSAT_ERR_CREDENTIAL);
    EXPECT_NE(logged().find("Unable to accept security context; err "), std::string::npos);
    EXPECT_EQ(out.get()->type, 14u);
    EXPECT_EQ(out.size(), 0);
    EXPECT_EQ(sec->server_inputs[0], "c1");
}

TEST_F(NtdomFixture, CompletionIsCalledWhenAskedAnd600BWithoutCompleteAuthToken)
{
    // This status asks for the token to be completed before it is sent; the payload must still be
    // s1 afterwards.
    sec->server.push_back({SEC_I_COMPLETE_NEEDED, "s1"});
    pf_test::Packet in(14, "c1"), out(14);
    EXPECT_EQ(at_nt_generate_server_context(server, nullptr, in.get(), out.get()), 0);
    EXPECT_EQ(sec->completed, 1);
    EXPECT_EQ(out.payload(), "s1");

    // Has to come after the server half, which needs the completion call that this takes away.
    drop_complete();
    sec->client.push_back({SEC_I_COMPLETE_AND_CONTINUE, "c"});
    // The empty user name avoids the account look-up, so the round gets as far as the completion
    // step.
    pf_test::Packet cin(5, request("Authenticate", "", "")), cout(5);
    EXPECT_EQ(at_nt_generate_client_context(client, cin.get(), cout.get()), QLNSAT_ERR_AUTHFAILED);
    EXPECT_TRUE(logged_at(1, "Complete is not a supported operation"));
}

TEST_F(NtdomFixture, AFailedCompletionIs600B)
{
    // The operation exists here but fails. The result is the same code as when it is missing, but
    // the line is logged at level 3 instead of 1.
    sec->complete_status = SEC_E_INTERNAL_ERROR;
    sec->client.push_back({SEC_I_COMPLETE_NEEDED, "c"});
    pf_test::Packet cin(5, request("Authenticate", "", "")), cout(5);
    EXPECT_EQ(at_nt_generate_client_context(client, cin.get(), cout.get()), QLNSAT_ERR_AUTHFAILED);
    EXPECT_TRUE(logged_at(3, "Unable to complete initialize security context"));
}

TEST_F(NtdomFixture, ALastServerTokenCompletesOnTheNextEmptyPacket)
{
    sec->client_id = {L"alice", L"corp", true, {}};
    // The security call is finished, yet it left a token that the client still needs. The server
    // therefore returns 0 without being complete, and keeps the identification pending until the
    // next call.
    sec->server.push_back({SEC_E_OK, "last"});
    pf_test::Packet in(14, "c1"), out(14);
    ASSERT_EQ(at_nt_generate_server_context(server, nullptr, in.get(), out.get()), 0);
    EXPECT_EQ(out.payload(), "last");
    EXPECT_EQ(server->complete, 0);
    EXPECT_EQ(str(server->user_name), "");
    EXPECT_EQ(nt(server)->identity_pending, 1);

    // With the identification pending, an empty packet is enough to finish: the names are read,
    // upper-cased and stored, and the server becomes complete.
    pf_test::Packet empty(14), out2(14);
    ASSERT_EQ(at_nt_generate_server_context(server, nullptr, empty.get(), out2.get()), 0);
    EXPECT_EQ(server->complete, 1);
    EXPECT_EQ(str(server->user_name), "ALICE");
    EXPECT_EQ(str(server->domain_name), "CORP");
    EXPECT_EQ(sec->server_inputs.size(), 1u);  // the empty packet is not accepted again
    // Reading the names means impersonating the client, and that must have been reverted by the
    // time the call returns.
    EXPECT_FALSE(sec->impersonating);
}

TEST_F(NtdomFixture, AFailedIdentificationIs600B)
{
    struct Row {
        const char *name;
        bool resolvable, impersonate_ok, revert_ok;
        const char *line;
    } rows[] = {
        {"unresolved account", false, true, true, nullptr},
        {"no impersonation", true, false, true, "Unable to impersonate requested security context"},
        {"no revert", true, true, false, "Unable to revert to original security context"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ScopedDouble sec;
        // The server has to be made again over this row's double before its answers are scripted.
        TearDown();
        SetUp();
        sec->client_id = {L"alice", L"corp", r.resolvable, {}};
        sec->impersonate_ok = r.impersonate_ok;
        sec->revert_ok = r.revert_ok;
        // With no token left to send, identification runs in this same round, so its failure shows
        // directly in the return code.
        sec->server.push_back({SEC_E_OK, ""});
        pf_test::Packet in(14, "c1"), out(14);
        EXPECT_EQ(at_nt_generate_server_context(server, nullptr, in.get(), out.get()),
                  QLNSAT_ERR_AUTHFAILED);
        // The server is marked complete although identification failed, so a caller must look at
        // the return code before this flag.
        EXPECT_EQ(server->complete, 1);
        if (r.line != nullptr) {
            EXPECT_TRUE(logged_at(1, r.line)) << logged();
        }
    }
}

TEST_F(NtdomFixture, FinalisingDeletesAContextOnlyAfterARoundThatMadeOne)
{
    // Finalised before any round: there is no context and there are no credentials, so both counts
    // must stay 0.
    EXPECT_EQ(at_nt_finalize(client), 0);
    EXPECT_EQ(sec->deleted, 0);
    EXPECT_EQ(sec->freed_credentials, 0);
    // TearDown relies on this null to skip finalising the client a second time.
    EXPECT_EQ(client->private_data, nullptr);

    sec->client_id = {L"alice", L"corp", true, {}};
    sec->server.push_back({SEC_E_OK, ""});
    pf_test::Packet in(14, "c1"), out(14);
    ASSERT_EQ(at_nt_generate_server_context(server, nullptr, in.get(), out.get()), 0);
    EXPECT_EQ(at_nt_finalize(server), 0);
    // The successful round acquired credentials and made a context, and finalising releases each
    // exactly once.
    EXPECT_EQ(sec->deleted, 1);
    EXPECT_EQ(sec->freed_credentials, 1);
}

// The library's local validation: client then server, up to 20 rounds, until one side is
// complete; each side's output is the other's next input.
int local_validation(authenticate_t *client, authenticate_t *server, const std::string &req,
                     int *rounds)
{
    // Packet a is the client's input and the server's output, b the reverse. The first round
    // starts from the request in a, while the text in b is replaced by the client's first token.
    pf_test::Packet a(5, req), b(5, req);
    for (*rounds = 1; *rounds <= 20; ++*rounds) {
        int rc = at_nt_generate_client_context(client, a.get(), b.get());
        if (rc != 0)
            return rc;
        rc = at_nt_generate_server_context(server, nullptr, b.get(), a.get());
        if (rc != 0)
            return rc;
        // Tested after the server's turn, so a client that completes first still has its last
        // token delivered.
        if (client->complete || server->complete)
            return 0;
    }
    // Reached when 20 rounds leave both sides incomplete; *rounds is then 21.
    return -1;
}

TEST_F(NtdomFixture, ATwentyRoundLocalValidationEndsCompleteWithTheNamesUpperCased)
{
    sec->accounts.push_back(L"CORP\\alice");
    sec->client_id = {L"Alice", L"corp", true, {{L"corp", L"Staff"}}};
    // Rounds 1 to 19 ask to continue and round 20 succeeds on both sides. The server's last answer
    // carries no token, so it identifies the client at once and does not wait for an empty packet,
    // which would take a 21st round.
    for (int i = 1; i <= 20; i++) {
        bool last = i == 20;
        sec->client.push_back({last ? SEC_E_OK : SEC_I_CONTINUE_NEEDED, "c" + std::to_string(i)});
        sec->server.push_back({last ? SEC_E_OK : SEC_I_CONTINUE_NEEDED,
                               last ? "" : "s" + std::to_string(i)});
    }
    int rounds = 0;
    ASSERT_EQ(local_validation(client, server, kRequest, &rounds), 0);
    EXPECT_EQ(rounds, 20);
    EXPECT_EQ(client->complete, 1);
    EXPECT_EQ(server->complete, 1);
    EXPECT_EQ(str(server->user_name), "ALICE");
    EXPECT_EQ(str(server->domain_name), "CORP");
    ASSERT_EQ(sec->server_inputs.size(), 20u);
    // Follows the tokens through the chain: at i = 1 the server has received c2 and the client s1.
    // Index 0 is left out for the client, whose first call had no token to pass.
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(sec->server_inputs[i], "c" + std::to_string(i + 1));
        if (i > 0) {
            EXPECT_EQ(sec->client_inputs[i], "s" + std::to_string(i));
        }
    }
    // One acquisition for each side, however many rounds follow.
    EXPECT_EQ(sec->acquired, 2);
    // Identifying the client also collects its token's groups, prefixed with the upper-cased
    // domain.
    ASSERT_EQ(at_vector_size(nt(server)->groups), 1);
    EXPECT_STREQ(static_cast<char *>(at_vector_get(nt(server)->groups, 0)), "CORP\\Staff");
    EXPECT_NE(logged().find("User alice"), std::string::npos);
    EXPECT_EQ(logged().find(kPassword), std::string::npos) << logged();
}

TEST(NtdomCurrentUser, IsTheUserWineReports)
{
    char name[1100] = "";
    ASSERT_EQ(get_current_user_name(name), 0);
    const char *env = std::getenv("USERNAME");
    ASSERT_NE(env, nullptr);
    // Compared without regard to case, as the two sources may spell the same account differently.
    EXPECT_EQ(_stricmp(name, env), 0) << name << " / " << env;
}

TEST(NtdomcheckDll, LoadsOverWinesSecurityLibraryAndMakesItsObjects)
{
    HMODULE dll = LoadLibraryA(NTDOMCHECK_DLL);
    ASSERT_NE(dll, nullptr) << GetLastError();
    // The pointer from GetProcAddress goes through the generic void (*)(void) type first, which
    // keeps compilers from warning about a cast between incompatible function types.
    auto init = reinterpret_cast<qlnsat_plugin_init_fn>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(dll, "initialize_plugin_lib")));
    auto get = reinterpret_cast<qlnsat_plugin_get_auth_fn>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(dll, "get_authentication")));
    auto term = reinterpret_cast<qlnsat_plugin_term_fn>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(dll, "terminate_plugin_lib")));
    ASSERT_TRUE(init && get && term);
    // This internal function must not be visible among the DLL's exports.
    EXPECT_EQ(GetProcAddress(dll, "at_nt_identify"), nullptr);
    // The package must be initialised before an object is requested, and the object's own
    // initialize runs before its other methods are used.
    ASSERT_EQ(init(nullptr, nullptr, nullptr), 0);
    authenticate_t *a = get(nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "nt");
    ASSERT_EQ(a->methods->initialize(a, nullptr), 0);
    int size = 0;
    EXPECT_EQ(a->methods->get_max_token_size(a, &size), 0);
    // The size comes from the platform's real package, so only its sign can be checked, unlike the
    // 2048 of the scripted one.
    EXPECT_GT(size, 0);
    // The process principal from wine's own token: the user it reports, upper-cased.
    qlnsat_string_t user = {nullptr, 0}, domain = {nullptr, 0};
    ASSERT_EQ(a->methods->curr_proc_prpl_context(a, &user, &domain), 0);
    char name[1100] = "";
    ASSERT_EQ(get_current_user_name(name), 0);
    // The principal is returned upper-cased, so the reported name needs the same treatment before
    // comparing. The cast to unsigned char keeps std::toupper defined for bytes above 127.
    for (char *p = name; *p != 0; p++)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    EXPECT_EQ(str(user), name);
    EXPECT_GT(domain.len, 0);
    at_strfini(&user);
    at_strfini(&domain);
    // Release runs in reverse order: the object's data, the object, the package, and last the DLL,
    // whose code the methods table points into.
    EXPECT_EQ(a->methods->finalize(a), 0);
    at_free(a);
    EXPECT_EQ(term(), 0);
    FreeLibrary(dll);
}

}  // namespace
}  // namespace ntdom_test
