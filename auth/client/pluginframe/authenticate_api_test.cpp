// The dispatch of the authentication object's operations and the built-in generic object:
// what an object of any creator does for each slot, the generic client step's token handling,
// and the error records callers rely on.
#include "client/pluginframe/authenticate_api.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/pluginframe/genericplugin.h"
#include "client/pluginframe/test_packet.h"
#include "client/utils/at_hostname.h"
#include "qlnsat_errors.h"

namespace {

using pf_test::Packet;

// The text of the newest error record, or "" when the stack is empty.
std::string last_error_text()
{
    // Records are indexed from 0 with the newest last, so with three records the text comes from
    // index 2. It is returned as a std::string copy, which stays valid after at_err_clear.
    int n = at_err_count();
    return n > 0 ? at_err_get(n - 1)->text : "";
}

// A generic object as get_authenticate_t hands it out: made and initialised.
struct Generic {
    authenticate_t *auth = nullptr;
    // A constructor cannot use ASSERT_NE, so auth stays null when the allocation fails; tests that
    // read the object's fields early check it themselves.
    Generic()
    {
        auth = get_authentication(nullptr);
        if (auth != nullptr)
            auth_initialize(auth, nullptr);
    }
    // After a failed allocation this is harmless: auth_finalize returns an error code for a null
    // object and pushes no record.
    ~Generic() { auth_finalize(&auth); }
};

// Reads by the stored length, not up to a NUL, and turns a null str into an empty text.
std::string text(const at_string_t &s)
{
    return s.str != nullptr ? std::string(s.str, static_cast<size_t>(s.len)) : std::string();
}

// The error stack is emptied on both sides of each test, so exact counts hold whatever ran before.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override { at_err_clear(); }
    void TearDown() override { at_err_clear(); }
};

TEST_F(Dispatch, GenericObjectIsNamedZeroedAndInitialised)
{
    int handle = 0;
    // The address of handle is only a value to recognise in context; creation stores it without
    // reading through it.
    authenticate_t *auth = get_authentication(&handle);
    ASSERT_NE(auth, nullptr);
    EXPECT_STREQ(auth->name, "generic");
    EXPECT_EQ(auth->context, &handle);
    EXPECT_EQ(auth->methods, get_generic_auth_methods());
    EXPECT_EQ(auth->complete, 0);
    // The 0 comes from the zeroed allocation; the id becomes -1 only in auth_initialize, which
    // shows that creating and initialising are separate steps.
    EXPECT_EQ(auth->id, 0);
    EXPECT_EQ(auth->authinfo, nullptr);
    EXPECT_EQ(auth->user_name.str, nullptr);

    qlnsat_authinfo1_t info{};
    EXPECT_EQ(auth_initialize(auth, &info), 0);
    EXPECT_EQ(auth->id, -1);
    EXPECT_EQ(auth->authinfo, &info);
    EXPECT_EQ(auth_finalize(&auth), 0);
    EXPECT_EQ(auth, nullptr);
}

// Every dispatcher but is_operation_complete and auth_finalize refuses a null object, and
// every slot dispatcher an object without a table, with one "invalid auth" record.
TEST_F(Dispatch, RefusesNullObjectAndObjectWithoutTable)
{
    at_string_t s{}, t{};
    int n = 0;
    Packet in, out;
    struct Row {
        const char *name;
        bool slot;  // also refused for an object without a table
        std::function<int(authenticate_t *)> call;
    };
    // Each row hides its operation's own arguments, so the loop can give all of them the same two
    // bad objects.
    const std::vector<Row> rows = {
        {"auth_initialize", true, [&](authenticate_t *a) { return auth_initialize(a, nullptr); }},
        {"get_max_token_size", true, [&](authenticate_t *a) { return get_max_token_size(a, &n); }},
        {"generate_client_context", true,
         [&](authenticate_t *a) { return generate_client_context(a, in.get(), out.get()); }},
        {"generate_server_context", true,
         [&](authenticate_t *a) {
             return generate_server_context(a, nullptr, in.get(), out.get());
         }},
        {"curr_proc_prpl_context", true,
         [&](authenticate_t *a) { return curr_proc_prpl_context(a, &s, &t); }},
        {"get_user_information", true,
         [&](authenticate_t *a) { return get_user_information(a, &s); }},
        {"get_prpl_groups", true, [&](authenticate_t *a) { return get_prpl_groups(a, &s); }},
        {"get_domain_information", true,
         [&](authenticate_t *a) { return get_domain_information(a, &s); }},
        {"get_supported_domains", true,
         [&](authenticate_t *a) { return get_supported_domains(a, &s); }},
        {"get_displayable_name", true,
         [&](authenticate_t *a) { return get_displayable_name(a, &t, &s); }},
        {"set_auth_data_type", false, [&](authenticate_t *a) { return set_auth_data_type(a, 1); }},
    };
    // This may live on the stack because no row finalises it; auth_finalize would pass it to
    // at_free.
    authenticate_t tableless{};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        at_err_clear();
        EXPECT_EQ(r.call(nullptr), QLNSAT_ERR_INVALIDARG);
        // Exactly one record shows that the dispatcher adds none after methods_of has pushed its
        // own. ASSERT stops here on a mismatch, so record 0 is not read from an empty stack.
        ASSERT_EQ(at_err_count(), 1);
        EXPECT_EQ(at_err_get(0)->lib, AT_LIB_PLUGIN);
        // The source name proves that the dispatcher refused the object; the generic functions
        // would report "genericplugin" and "auth is null".
        EXPECT_STREQ(at_err_get(0)->file, "authenticate_api");
        EXPECT_EQ(last_error_text(), "invalid auth");
        at_err_clear();
        int rc = r.call(&tableless);
        // set_auth_data_type only writes a field, so it succeeds without a table.
        if (r.slot) {
            EXPECT_EQ(rc, QLNSAT_ERR_INVALIDARG);
            EXPECT_EQ(last_error_text(), "invalid auth");
        } else {
            EXPECT_EQ(rc, 0);
        }
    }
    at_strfini(&s);
}

TEST_F(Dispatch, ServerSlotsWithoutGenericFormFail)
{
    // The object, the information record and the packets are all usable here, which leaves the
    // null slot in the generic table as the only cause of the failure.
    Generic g;
    ASSERT_NE(g.auth, nullptr);
    at_string_t a{}, b{};
    Packet in(5, "<command=\"Authenticate\" username=\"u\" password=\"p\" domain=\"d\">");
    Packet out;
    qlnsat_authinfo1_t info{};
    struct Row {
        const char *name;
        std::function<int()> call;
    } rows[] = {
        {"generate_server_context",
         [&] { return generate_server_context(g.auth, &info, in.get(), out.get()); }},
        {"curr_proc_prpl_context", [&] { return curr_proc_prpl_context(g.auth, &a, &b); }},
        {"get_prpl_groups", [&] { return get_prpl_groups(g.auth, &a); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        at_err_clear();
        EXPECT_EQ(r.call(), QLNSAT_ERR_INVALIDARG);
        EXPECT_EQ(last_error_text(), "invalid auth");
    }
    // The dispatcher gives up before any operation runs, so neither the object nor the output
    // packet has changed.
    EXPECT_EQ(g.auth->complete, 0);
    EXPECT_EQ(out.size(), 0);
}

TEST_F(Dispatch, FinalizeClearsThePointerOnce)
{
    authenticate_t *auth = get_authentication(nullptr);
    ASSERT_NE(auth, nullptr);
    // Both names and the private data are filled so that the generic finalise has something to
    // release in each member it owns.
    ASSERT_EQ(at_strinit(&auth->user_name, "alice"), 0);
    ASSERT_EQ(at_strinit(&auth->domain_name, "example.com"), 0);
    auth->private_data = at_alloc(32);
    EXPECT_EQ(auth_finalize(&auth), 0);
    EXPECT_EQ(auth, nullptr);
    // The first call cleared auth, so this one meets a null object. The count of 0 below shows
    // that neither refusal leaves a record.
    EXPECT_EQ(auth_finalize(&auth), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(auth_finalize(nullptr), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(at_err_count(), 0);
}

// An object whose creator gives its own finalize has it run (and its result returned) instead
// of the generic one; an object without a table is finalised generically.
int g_custom_finalize_calls;
// Frees user_name itself because the generic finalise will not run; the test sets no other owned
// member. The nonzero result can be told from the 0 that the generic finalise returns for a valid
// object.
int custom_finalize(authenticate_t *auth)
{
    g_custom_finalize_calls++;
    at_strfini(&auth->user_name);
    return 0x6077;
}

TEST_F(Dispatch, FinalizeRunsTheCreatorsSlotOrTheGenericOne)
{
    at_auth_methods_t table{};
    table.finalize = custom_finalize;
    // The object comes from at_alloc because auth_finalize hands it to at_free, and it is zeroed
    // so that members the test does not set are null.
    authenticate_t *auth = static_cast<authenticate_t *>(at_alloc(sizeof(authenticate_t)));
    std::memset(auth, 0, sizeof *auth);
    auth->methods = &table;
    ASSERT_EQ(at_strinit(&auth->user_name, "bob"), 0);
    g_custom_finalize_calls = 0;
    EXPECT_EQ(auth_finalize(&auth), 0x6077);
    EXPECT_EQ(g_custom_finalize_calls, 1);
    EXPECT_EQ(auth, nullptr);

    // methods stays null after the zeroing, which sends auth_finalize down its generic branch.
    auth = static_cast<authenticate_t *>(at_alloc(sizeof(authenticate_t)));
    std::memset(auth, 0, sizeof *auth);
    ASSERT_EQ(at_strinit(&auth->domain_name, "d"), 0);
    auth->private_data = at_alloc(8);
    EXPECT_EQ(auth_finalize(&auth), 0);  // the leak checker sees whether the texts were freed
    EXPECT_EQ(auth, nullptr);
}

TEST_F(Dispatch, MaximumTokenSizeOfTheGenericClientStep)
{
    Generic g;
    int size = 0;
    EXPECT_EQ(get_max_token_size(g.auth, &size), 0);
    EXPECT_EQ(size, 1024);

    // A creator that leaves slot 2 empty gets the same.
    at_auth_methods_t empty{};
    // The table exists, so methods_of accepts the object, and its empty slot selects the generic
    // function. The object is on the stack and must not be finalised.
    authenticate_t other{};
    other.methods = &empty;
    // Reset so that the second 1024 can only have been written by the second call.
    size = 0;
    EXPECT_EQ(get_max_token_size(&other, &size), 0);
    EXPECT_EQ(size, 1024);
}

TEST_F(Dispatch, ClientStepLeavesAWaitingTokenUnchanged)
{
    Generic g;
    // The output already holds 7 bytes, so the generic step returns before it looks at the input,
    // and the completion flag stays 0.
    Packet in(5, "from peer"), out(5, "waiting");
    EXPECT_EQ(generate_client_context(g.auth, in.get(), out.get()), 0);
    EXPECT_EQ(out.payload(), "waiting");
    EXPECT_EQ(g.auth->complete, 0);
}

TEST_F(Dispatch, ClientStepWithoutCallbackEchoesThePacketAndCompletes)
{
    Generic g;
    // The object was initialised with a null information record, so there is no callback and the
    // input is copied. The types differ, 14 against 5, to show that the copy carries the type as
    // well.
    Packet in(14, "peer token"), out(5);
    EXPECT_EQ(generate_client_context(g.auth, in.get(), out.get()), 0);
    EXPECT_EQ(out.payload(), "peer token");
    EXPECT_EQ(out.get()->type, 14u);
    // The payload is 10 bytes, so index 10 is the byte just past it: the copy keeps a NUL there
    // that the size does not count.
    EXPECT_EQ(out.get()->methods->get_data(out.get())[out.size()], '\0');
    EXPECT_EQ(g.auth->complete, 1);
    int complete = 0;
    EXPECT_EQ(is_operation_complete(g.auth, &complete), 0);
    EXPECT_EQ(complete, 1);
}

// The caller's token callback: what it is given, what it returns, and that every reply it
// hands over comes back to its release callback exactly once.
struct Prompter {
    int rc = 0;
    std::string reply;
    // Hands back a null reply while still reporting a length, for the missing-token case.
    bool give_null = false;
    int length_override = -2;  // -2: the reply's own length
    std::string seen_prompt;
    // Stays -1 if the callback was never run.
    int seen_len = -1;
    // Replies not yet given back; release sets an entry to null once it has been freed.
    std::vector<char *> handed;
    int released = 0;

    // Static, so that it fits a plain function pointer; the Prompter comes back through cb, which
    // is cb_data.
    static int prompt(void *cb, const char *p, int len, char **reply, int *reply_len)
    {
        auto *self = static_cast<Prompter *>(cb);
        self->seen_prompt = p != nullptr ? std::string(p, static_cast<size_t>(len)) : "";
        self->seen_len = len;
        // A failing callback leaves *reply untouched, so the client step has no token to release.
        if (self->rc != 0)
            return self->rc;
        *reply = self->give_null ? nullptr : strdup(self->reply.c_str());
        if (*reply != nullptr)
            self->handed.push_back(*reply);
        *reply_len =
            self->length_override != -2 ? self->length_override : int(self->reply.size());
        return 0;
    }
    static void release(void *cb, char *reply)
    {
        auto *self = static_cast<Prompter *>(cb);
        // Only a pointer that prompt handed out counts. Clearing its entry means a second release
        // of the same pointer is neither counted nor freed again.
        for (char *&h : self->handed) {
            if (h == reply) {
                self->released++;
                free(reply);
                h = nullptr;
            }
        }
    }
    // The record points at this Prompter, so the Prompter must outlive any client step that uses
    // the record.
    qlnsat_authinfo1_t info()
    {
        qlnsat_authinfo1_t i{};
        i.cb_data = this;
        i.prompt_cb = &Prompter::prompt;
        i.release_cb = &Prompter::release;
        return i;
    }
};

TEST_F(Dispatch, ClientStepSendsTheCallersToken)
{
    // The last three rows trace the length check. An empty reply is a non-null pointer of length
    // 0, so nothing is sent but it is still released; "x" with length -1 is refused and released;
    // a null reply with length 4 is refused with nothing to release.
    struct Row {
        const char *name;
        int cb_rc;
        const char *reply;
        bool give_null;
        int length;  // -2: the reply's own
        int expect_rc;
        const char *expect_out;
        int expect_released;
    } rows[] = {
        {"token copied and released", 0, "client token", false, -2, 0, "client token", 1},
        {"callback failure passed on", 0x600B, "", false, -2, 0x600B, "", 0},
        {"empty token sends nothing", 0, "", false, -2, 0, "", 1},
        {"negative length refused", 0, "x", false, -1, QLNSAT_ERR_INVALIDARG, "", 1},
        {"missing token of some length refused", 0, "", true, 4, QLNSAT_ERR_INVALIDARG, "", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Prompter p;
        p.rc = r.cb_rc;
        p.reply = r.reply;
        p.give_null = r.give_null;
        p.length_override = r.length;
        // The object keeps only a pointer to info, so info has to stay in scope through the client
        // step.
        qlnsat_authinfo1_t info = p.info();
        authenticate_t *auth = get_authentication(nullptr);
        ASSERT_NE(auth, nullptr);
        auth_initialize(auth, &info);
        // The output starts empty; with bytes waiting in it the step would return before calling
        // the callback.
        Packet in(5, "broker challenge"), out(5);
        EXPECT_EQ(generate_client_context(auth, in.get(), out.get()), r.expect_rc);
        EXPECT_EQ(p.seen_prompt, "broker challenge");
        // "broker challenge" is 6 + 1 + 9 = 16 characters: the callback gets the packet's size
        // without a terminating NUL.
        EXPECT_EQ(p.seen_len, 16);
        EXPECT_EQ(out.payload(), r.expect_out);
        EXPECT_EQ(p.released, r.expect_released);
        // The callback path leaves the flag alone even when the token is sent; only the copy path
        // sets it.
        EXPECT_EQ(auth->complete, 0);
        // Frees replies that were not released, so a failed expectation does not also leak;
        // released entries are null, which free ignores.
        for (char *h : p.handed)
            free(h);
        auth_finalize(&auth);
    }
}

TEST_F(Dispatch, UserAndDomainInformationCopyTheObjectsNames)
{
    Generic g;
    at_string_t out{};
    // Empty names are "not found", without a record.
    EXPECT_EQ(get_user_information(g.auth, &out), QLNSAT_ERR_NOTFOUND);
    EXPECT_EQ(get_domain_information(g.auth, &out), QLNSAT_ERR_NOTFOUND);
    EXPECT_EQ(at_err_count(), 0);

    // The names are set directly on the object, whose generic finalise frees them when g goes out
    // of scope.
    ASSERT_EQ(at_strinit(&g.auth->user_name, "alice"), 0);
    ASSERT_EQ(at_strinit(&g.auth->domain_name, "corp.example"), 0);
    EXPECT_EQ(get_user_information(g.auth, &out), 0);
    EXPECT_EQ(text(out), "alice");
    EXPECT_EQ(get_domain_information(g.auth, &out), 0);
    EXPECT_EQ(text(out), "corp.example");
    at_strfini(&out);

    // The dispatcher passes the null output on, and copy_name refuses it before looking at the
    // name, which is why the record's source is "genericplugin".
    EXPECT_EQ(get_user_information(g.auth, nullptr), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(last_error_text(), "user_name is null");
    EXPECT_EQ(get_domain_information(g.auth, nullptr), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(last_error_text(), "domain is null");
    EXPECT_STREQ(at_err_get(at_err_count() - 1)->file, "genericplugin");
}

TEST_F(Dispatch, SupportedDomainsAreTheHostsName)
{
    Generic g;
    at_string_t expected{}, out{};
    // The expected text comes from the same function the generic operation calls, so the test does
    // not depend on the machine's name.
    ASSERT_EQ(at_get_fqhostname(&expected), 0);
    // Filled beforehand to show that the old list is replaced and not added to.
    ASSERT_EQ(at_strinit(&out, "old,list"), 0);
    EXPECT_EQ(get_supported_domains(g.auth, &out), 0);
    EXPECT_EQ(text(out), text(expected));
    // Without this, two empty texts would pass the comparison above.
    EXPECT_GT(out.len, 0);
    EXPECT_EQ(get_supported_domains(g.auth, nullptr), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(last_error_text(), "domains is null");
    at_strfini(&out);
    at_strfini(&expected);
}

TEST_F(Dispatch, DisplayableNameIsTheNameUnchanged)
{
    Generic g;
    at_string_t name{}, out{}, empty{};
    ASSERT_EQ(at_strinit(&name, "CN=alice/OU=corp"), 0);
    EXPECT_EQ(get_displayable_name(g.auth, &name, &out), 0);
    EXPECT_EQ(text(out), "CN=alice/OU=corp");
    // An empty name here is an invalid argument, unlike an empty user name, which is "not found";
    // neither leaves a record.
    EXPECT_EQ(get_displayable_name(g.auth, &empty, &out), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(get_displayable_name(g.auth, &name, nullptr), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(at_err_count(), 0);
    at_strfini(&out);
    at_strfini(&name);
}

TEST_F(Dispatch, AuthDataTypeAndCompleteFlag)
{
    Generic g;
    EXPECT_EQ(set_auth_data_type(g.auth, QLNSAT_AUTH_DATA_LOCALHOST), 0);
    // Comparing with the number pins the constant's value as well as the store.
    EXPECT_EQ(g.auth->auth_data_type, 100);
    // Starts at 7 so that the 0 must have been written by the call and is not just a leftover.
    int complete = 7;
    EXPECT_EQ(is_operation_complete(g.auth, &complete), 0);
    EXPECT_EQ(complete, 0);
    complete = 7;
    // A null object is reported as not complete, with a result of 0 and no record.
    EXPECT_EQ(is_operation_complete(nullptr, &complete), 0);
    EXPECT_EQ(complete, 0);
    EXPECT_EQ(at_err_count(), 0);
}

}  // namespace
