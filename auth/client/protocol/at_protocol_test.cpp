// The protocol object's own pieces without a broker: the table, the command texts with their
// quoting and size limit, the tokenizer and the key-value answers of the validation commands.
#include "client/protocol/at_protocol.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"

namespace {

// Calls the command builders, the tokenizer, the answer parser and the debug printers directly and
// compares exact texts, return codes and error records. Failures are checked through the shared
// error stack: a case clears it, makes the failing call, then searches it with stack_has, so
// records left by earlier work cannot satisfy the check. Builders hand over an allocated command
// that CmdPtr releases, while the inputs made by user only borrow their strings. Tokenizer cases
// run a whole text through tokens and compare the resulting list of kinds and texts in order.
bool stack_has(int code, const char *text)
{
    for (int i = 0; i < at_err_count(); i++) {
        const at_err_record_t *r = at_err_get(i);
        if (r->reason == code && std::string(r->text) == text)
            return true;
    }
    return false;
}

// Releases the command when a case ends, also when an ASSERT leaves the test early. Keep it as a
// plain local: a copy would free the same pointer a second time.
struct CmdPtr {
    at_protocol_cmd_t *p = nullptr;
    ~CmdPtr() { at_free(p); }
};

// Builds a record that points at the caller's strings without copying them, so those strings must
// outlive it. The casts only satisfy the non-const fields; a null argument stays null and stands
// for an absent value.
qlnsat_userinfo_t user(const char *type, const char *domain, const char *name, const char *pw)
{
    return qlnsat_userinfo_t{{const_cast<char *>(type), const_cast<char *>(domain)},
                             const_cast<char *>(name), const_cast<char *>(pw)};
}

TEST(ProtocolObject, TableHoldsItsOwnSlotsAndAnEmptySlotIsReportedAsNotSupported)
{
    at_protocol_t *p = get_at_protocol();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->method->protocol_finalize, &at_protocol_protocol_finalize);
    EXPECT_EQ(p->method->quiesce, &at_protocol_quiesce);
    // The macro yields the method table itself when the slot is filled, so the caller can go on to
    // call through it.
    EXPECT_EQ(AT_PROTOCOL_METHODS(p, quiesce), p->method);

    // A slot nobody fills in a table of this shape.
    at_protocol_method_t sparse{};
    // Value initialisation leaves the slots null; only this one is filled, so asking for quiesce
    // must take the unsupported path.
    sparse.protocol_finalize = at_protocol_protocol_finalize;
    at_protocol_t partial{&sparse};
    at_err_clear();
    EXPECT_EQ(AT_PROTOCOL_METHODS(&partial, quiesce), nullptr);
    EXPECT_TRUE(stack_has(QLNSAT_ERR_NOTSUPPORTED, "quiesce not supported"));
    at_err_clear();
    // A null object is reported in the same way as an empty slot, with the name of the requested
    // slot in the text.
    EXPECT_EQ(AT_PROTOCOL_METHODS(nullptr, snapshot), nullptr);
    EXPECT_TRUE(stack_has(QLNSAT_ERR_NOTSUPPORTED, "snapshot not supported"));
    at_err_clear();

    EXPECT_EQ(p->method->protocol_finalize(p), 0);
    EXPECT_EQ(at_protocol_protocol_finalize(nullptr), 0);
}

TEST(CommandText, EachBuilderWritesItsCommandAndLabel)
{
    qlnsat_userinfo_t u = user("unixpwd", "dom", "alice", "secret");
    qlnsat_groupinfo_t g{const_cast<char *>("nt"), const_cast<char *>("CORP"),
                     const_cast<char *>("admins")};
    at_string_t svc_name{nullptr, 0};
    at_strinit(&svc_name, "prod:1.0@client");
    at_service_record_t svc{nullptr, &svc_name};
    // Each row pairs a builder with its expected label and text. The lambdas capture by reference,
    // so u, g and svc must stay alive until the loop below has finished.
    struct Row {
        const char *name;
        std::function<int(at_protocol_cmd_t **)> build;
        const char *label;
        const char *text;
    };
    const std::vector<Row> rows = {
        {"auth", [&](auto c) { return fill_auth_cmd(&u, c); }, "unixpwd",
         "<command=\"Authenticate\" username=\"alice\" password=\"secret\" domain=\"dom\">"},
        {"renew", [&](auto c) { return fill_renew_cmd(&u, c); }, "unixpwd",
         "<command=\"Renew\" username=\"alice\" password=\"secret\" domain=\"dom\">"},
        {"validate prpl", [&](auto c) { return fill_validate_prpl_cmd(&u, c); }, "unixpwd",
         "<command=\"ValidatePrpl\" username=\"alice\" domain=\"dom\">"},
        {"validate group", [&](auto c) { return fill_validate_group_cmd(&g, c); }, "nt",
         "<command=\"ValidateGroup\" username=\"admins\" domain=\"CORP\">"},
        {"register", [&](auto c) { return fill_register_cmd(&svc, c); }, "REGISTER",
         "<command=\"ADD_SECTION\" _service_name=\"prod:1.0@client\">"},
        {"unregister", [&](auto c) { return fill_unregister_cmd(&svc, c); }, "UNREGISTER",
         "<command=\"REMOVE_SECTION\" _service_name=\"prod:1.0@client\">"},
        {"pull attrs", [&](auto c) { return fill_pull_broker_attrs_cmd(c); }, "BROKER_DISCOVERY",
         "<command=\"PullBrokerAttrs\" >"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        CmdPtr c;
        ASSERT_EQ(row.build(&c.p), 0);
        ASSERT_NE(c.p, nullptr);
        EXPECT_STREQ(c.p->label, row.label);
        EXPECT_STREQ(c.p->text, row.text);
        // The rest of the buffer stays zero.
        size_t n = std::string(row.text).size();
        // Compares by explicit length, because a plain string comparison would stop at the first
        // terminator and miss leftover bytes behind the text.
        EXPECT_EQ(std::string(c.p->text + n, AT_PROTOCOL_CMD_SIZE - n),
                  std::string(AT_PROTOCOL_CMD_SIZE - n, '\0'));
    }
    at_strfini(&svc_name);
}

TEST(CommandText, QuotesInValuesAreDoubledAndAbsentValuesAreEmptyQuotes)
{
    // One record covers both rules: the name al"ice must come out as al""ice, and the null domain
    // and password must still appear as "" instead of being dropped from the command.
    qlnsat_userinfo_t u = user("unixpwd", nullptr, "al\"ice", nullptr);
    CmdPtr a, v;
    ASSERT_EQ(fill_auth_cmd(&u, &a.p), 0);
    EXPECT_STREQ(a.p->text,
                 "<command=\"Authenticate\" username=\"al\"\"ice\" password=\"\" domain=\"\">");
    ASSERT_EQ(fill_validate_prpl_cmd(&u, &v.p), 0);
    EXPECT_STREQ(v.p->text, "<command=\"ValidatePrpl\" username=\"al\"\"ice\" domain=\"\">");

    // Three quotes and one letter go in, four characters, and each quote is doubled, so seven
    // characters come out.
    char *e = escape_quotes("\"\"x\"");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "\"\"\"\"x\"\"");
    at_free(e);
}

TEST(CommandText, TheLastTextThatFitsIs2047CharactersAndOneMoreIsRefused)
{
    // 58 fixed characters of the Authenticate command plus 1989 of values (after escaping).
    std::string name(989, 'n'), pw(500, 'p'), dom(500, 'd');
    // 989 + 500 + 500 gives 1989 characters of values, and 58 + 1989 = 2047. The strings above own
    // the text that fits points to.
    qlnsat_userinfo_t fits = user("unixpwd", dom.c_str(), name.c_str(), pw.c_str());
    CmdPtr c;
    ASSERT_EQ(fill_auth_cmd(&fits, &c.p), 0);
    EXPECT_EQ(std::string(c.p->text).size(), 2047u);
    EXPECT_EQ(c.p->text[AT_PROTOCOL_CMD_SIZE - 1], '\0');

    // One character more, in the last value or (as a doubled quote) in the first.
    std::string dom2 = dom + "d";
    // The raw length is still 989, but the quote is doubled to make 990, so the command would need
    // 58 + 1990 = 2048 characters. This shows that the limit applies after escaping.
    std::string name2 = std::string(988, 'n') + "\"";
    for (auto [n, d] : {std::pair{name.c_str(), dom2.c_str()}, std::pair{name2.c_str(), dom.c_str()}}) {
        qlnsat_userinfo_t over = user("unixpwd", d, n, pw.c_str());
        // A non-null start value proves that the builder itself resets the output on refusal; the
        // pointer is never dereferenced.
        at_protocol_cmd_t *cmd = reinterpret_cast<at_protocol_cmd_t *>(1);
        at_err_clear();
        EXPECT_EQ(fill_auth_cmd(&over, &cmd), QLNSAT_ERR_INVALIDARG);
        EXPECT_EQ(cmd, nullptr);
        EXPECT_TRUE(stack_has(QLNSAT_ERR_INVALIDARG, "Invalid argument"));
    }
    // The service builders keep the same limit: 40 fixed characters of ADD_SECTION.
    for (int extra : {0, 1}) {
        at_string_t s{nullptr, 0};
        // With extra 0 the name has 2007 characters and 40 + 2007 = 2047 still fits; with extra 1
        // the text would reach 2048 and is refused.
        std::string long_name(2047 - 40 + extra, 's');
        at_strinit(&s, long_name.c_str());
        at_service_record_t svc{nullptr, &s};
        CmdPtr r;
        EXPECT_EQ(fill_register_cmd(&svc, &r.p), extra ? QLNSAT_ERR_INVALIDARG : 0) << extra;
        if (!extra) {
            EXPECT_EQ(std::string(r.p->text).size(), 2047u);
        }
        at_strfini(&s);
    }
    at_err_clear();
}

TEST(CommandText, MissingInputsAndDomainTypesGiveTheBuildersCodes)
{
    qlnsat_userinfo_t no_type = user(nullptr, "dom", "alice", "pw");
    at_protocol_cmd_t *c = nullptr;
    at_err_clear();
    EXPECT_EQ(fill_auth_cmd(nullptr, &c), QLNSAT_ERR_INVALIDARG);
    EXPECT_TRUE(stack_has(QLNSAT_ERR_INVALIDARG, "userinfo or protocol_cmd NULL"));
    // A null output pointer is refused with the same code as a null record, so nothing is written
    // through it.
    EXPECT_EQ(fill_auth_cmd(&no_type, nullptr), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(fill_auth_cmd(&no_type, &c), QLNSAT_ERR_INVALIDARG);
    EXPECT_TRUE(stack_has(QLNSAT_ERR_INVALIDARG, "Invalid domaintype"));
    // The renew builder answers a missing domain type with its own code, unlike the Authenticate
    // builder two checks above. Callers that tell the codes apart depend on this difference.
    EXPECT_EQ(fill_renew_cmd(&no_type, &c), QLNSAT_ERR_DOMAINTYPE);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(fill_validate_group_cmd(nullptr, &c), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(fill_register_cmd(nullptr, &c), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(fill_pull_broker_attrs_cmd(nullptr), QLNSAT_ERR_INVALIDARG);
    at_err_clear();
}

struct Tok {
    int kind;
    std::string text;
    bool operator==(const Tok &o) const { return kind == o.kind && text == o.text; }
};

// Collects tokens up to and including the end token. The bound of 64 keeps a tokenizer that never
// reports the end from hanging the test; such a run fails the comparison instead.
std::vector<Tok> tokens(const char *text)
{
    std::vector<Tok> out;
    int pos = 0;
    for (int i = 0; i < 64; i++) {
        char *t = nullptr;
        int kind = get_token(text, &pos, &t);
        // The text is copied before at_free releases the token, and a null token is shown as
        // <null> so that it cannot pass for an empty one.
        out.push_back(Tok{kind, t != nullptr ? t : "<null>"});
        at_free(t);
        if (kind == AT_TOKEN_END)
            break;
    }
    return out;
}

// Found by gtest through argument-dependent lookup, so a failed comparison prints kind and text
// and not raw bytes.
void PrintTo(const Tok &t, std::ostream *os)
{
    *os << "{" << t.kind << ", \"" << t.text << "\"}";
}

TEST(Tokenizer, ReadsTheCommandSyntax)
{
    struct Row {
        const char *name;
        const char *text;
        std::vector<Tok> expect;
    };
    // A bare word runs on through blanks and even through >, and ends at an equals sign or the end
    // of the text. Blanks before it are skipped but blanks after it are kept, so "  k =" gives "k
    // ". Readers that compare names have to trim them.
    const Row rows[] = {
        {"doubled quote in a value", "<command=\"a\"\"b\" x=",
         {{1, "<"}, {3, "command"}, {4, ""}, {5, "a\"b"}, {3, "x"}, {4, ""}, {0, ""}}},
        {"bare word to the end", "plain words > here",
         {{3, "plain words > here"}, {0, ""}}},
        {"closing bracket after a value", "<command=\"snapshot\">",
         {{1, "<"}, {3, "command"}, {4, ""}, {5, "snapshot"}, {2, ">"}, {0, ""}}},
        {"unterminated value takes the rest", "k=\"abc",
         {{3, "k"}, {4, ""}, {5, "abc"}, {0, ""}}},
        {"empty value and blanks", "  k = \"\" >",
         {{3, "k "}, {4, ""}, {5, ""}, {2, ">"}, {0, ""}}},
        {"empty text", "", {{0, ""}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tokens(row.text), row.expect);
    }
    int pos = 0;
    // Starts from a non-null pointer so that the check below shows the output being reset even
    // when there is no text to read.
    char *t = reinterpret_cast<char *>(1);
    EXPECT_EQ(get_token(nullptr, &pos, &t), AT_TOKEN_END);
    EXPECT_EQ(t, nullptr);
}

TEST(ValidationAnswer, KeysAreReadInTheirOwnQuotes)
{
    struct Row {
        const char *name;
        const char *answer;
        const char *fullname, *comment;
        int locked;
        const char *idtype, *id, *groups;
    };
    // In the first row qlnsatidtype stands before qlnsatid, so a search that accepted a mere
    // prefix would return "text" where "1001" is expected. The x or blank in front of the keys
    // matters because a key at the first character is not recognised.
    const Row rows[] = {
        {"all keys",
         " qlnsatcommand=\"ValidatePrpl\" qlnsatfullname=\"Alice A\" qlnsatcomment=\"c\" "
         "qlnsatlocked=\"true\" qlnsatidtype=\"text\" qlnsatid=\"1001\" qlnsatgroups=\"a,b,\"",
         "Alice A", "c", 1, "text", "1001", "a,b,"},
        {"locked only for lower-case true", "x qlnsatlocked=\"TRUE\" qlnsatid=\"7\"", "", "", 0,
         "", "7", ""},
        {"key at the very start does not count", "qlnsatfullname=\"A\" qlnsatid=\"2\"", "", "", 0,
         "", "2", ""},
        {"absent keys leave empty values", "x", "", "", 0, "", "", ""},
        {"value without its closing quote is absent", "x qlnsatcomment=\"open", "", "", 0, "",
         "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        at_string_t f{nullptr, 0}, c{nullptr, 0}, it{nullptr, 0}, id{nullptr, 0}, g{nullptr, 0};
        // The comment output starts with old text, and the rows without a comment expect it empty,
        // so the parser has to replace outputs for absent keys as well.
        at_strinit(&c, "stale");
        // Neither 0 nor 1, so a parser that left the flag untouched would be noticed.
        int locked = 5;
        ASSERT_EQ(parse_validate_response(row.answer, &f, &c, &locked, &it, &id, &g), 0);
        auto s = [](const at_string_t &x) { return std::string(x.str != nullptr ? x.str : ""); };
        EXPECT_EQ(s(f), row.fullname);
        EXPECT_EQ(s(c), row.comment);
        EXPECT_EQ(locked, row.locked);
        EXPECT_EQ(s(it), row.idtype);
        EXPECT_EQ(s(id), row.id);
        EXPECT_EQ(s(g), row.groups);
        for (at_string_t *x : {&f, &c, &it, &id, &g})
            at_strfini(x);
    }
    at_err_clear();
    EXPECT_EQ(parse_validate_response(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr),
              QLNSAT_ERR_INVALIDARG);
    EXPECT_TRUE(stack_has(QLNSAT_ERR_INVALIDARG, "invalid response"));
    at_err_clear();
}

TEST(DebugLines, BrokerAndDomainRecordsAreLoggedWithEmptyTextsForMissingOnes)
{
    at_test::clear_log();
    // Both records lack one text, the host here and the domain name below, and the expected lines
    // show an empty text in its place.
    qlnsat_brokerinfo_t b{nullptr, 2821};
    display_broker_info(&b);
    qlnsat_domaininfo_t d{const_cast<char *>("unixpwd"), nullptr};
    display_domain_info(&d);
    std::vector<std::string> texts;
    for (const auto &l : at_test::log_lines()) {
        EXPECT_EQ(l.level, 3);
        texts.push_back(l.text);
    }
    // The order is part of the check: the domain name line comes before the type line, although
    // the type is the first field of the record.
    EXPECT_EQ(texts, (std::vector<std::string>{"\n Broker Info \n", "\n Host :  \n",
                                               "\n Port : 2821 \n", "\n Domain Info \n",
                                               "\n Domain Name :  \n",
                                               "\n Domain Type : unixpwd \n"}));
}

}  // namespace
