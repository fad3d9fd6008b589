// Feeds arbitrary texts to the command tokenizer and the answer readers of the broker
// protocol, and arbitrary values to the command builders. The first byte chooses:
//   even: the rest is an answer. Tokens come in a bounded number, each of a documented kind,
//         the position always moving on; the validation answer, the domain-information answer
//         and the attribute lookup return 0 or a documented code with consistent outputs.
//   odd:  the rest is the values of a command (domain type, user name, password, domain name,
//         separated by NULs). A command the builders make tokenizes back to the values they
//         were given, in order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_string.h"
#include "client/protocol/at_protocol.h"
#include "client/protocol/at_protocol_attrs.h"
#include "qlnsat_errors.h"

namespace {

// Aborts rather than returning, so the fuzzer records the input as a crash and callers need no
// error path.
void fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "auth_answers: %s\n%s\n", what, detail.c_str());
  abort();
}

// Holds its own copy of the text, so the tokenizer's buffer can be freed at once.
struct Token {
  int kind;
  std::string text;
};

// Splits the text with get_token until the end token, which is kept as the last element, and
// checks the tokenizer's contract at each step.
std::vector<Token> tokens(const char* text) {
  std::vector<Token> out;
  const size_t len = strlen(text);
  int pos = 0;
  for (;;) {
    // Each token before the end must advance by at least one byte, so a text of 3 bytes gives at
    // most 3 of them plus the end token; more than len + 2 means a loop.
    if (out.size() > len + 2) fail("the tokenizer does not come to an end", text);
    char* t = nullptr;
    const int before = pos;
    int kind = get_token(text, &pos, &t);
    if (kind < AT_TOKEN_END || kind > AT_TOKEN_QUOTED) fail("undocumented token kind");
    if (t == nullptr) fail("a token without its text");
    out.push_back({kind, t});
    at_free(t);
    // Leaves before the position check, since the end token has nothing left to consume.
    if (kind == AT_TOKEN_END) break;
    if (pos <= before || static_cast<size_t>(pos) > len) fail("the position did not move on");
  }
  return out;
}

// The codes accepted from the validation and domain-information readers; the attribute lookup is
// held to a narrower set.
bool answer_code(int rc) {
  return rc == 0 || rc == QLNSAT_ERR_INVALIDARG || rc == QLNSAT_ERR_NOMEM;
}

// Runs the tokenizer and then three readers over the same text. Outputs are released whether or
// not the reader succeeded, so a leak on a failure path shows up too.
void read_answer(const std::string& answer) {
  tokens(answer.c_str());
  at_string_t v[5] = {};
  // Starts at a value that is neither 0 nor 1, so a success that never sets it is caught below.
  int locked = -1;
  int rc = parse_validate_response(answer.c_str(), &v[0], &v[1], &locked, &v[2], &v[3], &v[4]);
  if (!answer_code(rc)) fail("undocumented result of parse_validate_response");
  if (rc == 0 && locked != 0 && locked != 1) fail("locked is neither 0 nor 1");
  for (at_string_t& s : v) {
    if (s.str != nullptr && static_cast<int>(strlen(s.str)) > s.len) fail("value length short");
    at_strfini(&s);
  }
  at_string_t command{nullptr, 0};
  qlnsat_domain_broker_entry_t* entries = nullptr;
  int count = -1;
  rc = parse_input_stream_brokers_attrs_dbe(answer.c_str(), &command, &entries, &count);
  if (!answer_code(rc)) fail("undocumented result of the domain-information reader");
  if (rc == 0) {
    // An empty result must be a null array with count 0, and a non-null array must have a positive
    // count.
    if ((count == 0) != (entries == nullptr) || count < 0) fail("entries and count disagree");
    for (int i = 0; i < count; i++)
      if (entries[i].domain == nullptr || entries[i].broker == nullptr)
        fail("an entry without its domain or broker");
  }
  // One call releases the array; the domain and broker strings are not freed one by one here.
  at_free(entries);
  at_strfini(&command);
  // An out-of-memory code is not accepted from this lookup, and a failure must leave value null.
  for (const char* key : {"command", "AuthPluginName", "PushPullEnabled", "BrokerMode"}) {
    char* value = nullptr;
    rc = parse_input_stream_brokers_attr(answer.c_str(), key, &value);
    if (rc != 0 && rc != QLNSAT_ERR_INVALIDARG) fail("undocumented result of the attribute lookup");
    if (rc != 0 && value != nullptr) fail("a failed lookup handed out a value");
    at_free(value);
  }
}

// The quoted tokens of a command: its values in order.
std::vector<std::string> quoted(const char* text) {
  std::vector<std::string> q;
  for (const Token& t : tokens(text))
    if (t.kind == AT_TOKEN_QUOTED) q.push_back(t.text);
  return q;
}

// Cuts the input at NULs into four values, then checks that each builder either refuses them or
// makes a command that tokenizes back to them. For example, "unixpwd", "alice", "secret" and "dom"
// become type, name, password and domain.
void build_commands(const std::string& rest) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (int i = 0; i < 4; i++) {
    size_t nul = rest.find('\0', start);
    parts.push_back(rest.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    // When the NULs run out, start stays at the end and the remaining parts are empty; bytes after
    // a fourth NUL are ignored.
    start = nul == std::string::npos ? rest.size() : nul + 1;
  }
  const std::string &type = parts[0], &name = parts[1], &password = parts[2], &domain = parts[3];
  qlnsat_userinfo_t user{};
  // The record borrows pointers into parts, so parts must stay unchanged until the last builder
  // has run.
  user.domain.domaintype = const_cast<char*>(type.c_str());
  user.domain.domainname = const_cast<char*>(domain.c_str());
  user.name = const_cast<char*>(name.c_str());
  user.password = const_cast<char*>(password.c_str());
  // Pairs each builder with the quoted tokens expected from it, command name first. ValidatePrpl
  // carries no password, and the domain comes last in each.
  struct {
    int (*fill)(const qlnsat_userinfo_t*, at_protocol_cmd_t**);
    std::vector<std::string> values;
  } builders[] = {{fill_auth_cmd, {"Authenticate", name, password, domain}},
                  {fill_renew_cmd, {"Renew", name, password, domain}},
                  {fill_validate_prpl_cmd, {"ValidatePrpl", name, domain}}};
  for (const auto& b : builders) {
    at_protocol_cmd_t* cmd = nullptr;
    int rc = b.fill(&user, &cmd);
    if (rc != 0 && rc != QLNSAT_ERR_INVALIDARG && rc != QLNSAT_ERR_NOMEM)
      fail("undocumented result of a command builder");
    // Refusing a value is a valid outcome, so the loop moves on to the next builder.
    if (rc != 0) {
      if (cmd != nullptr) fail("a failed builder handed out a command");
      continue;
    }
    if (strlen(cmd->text) >= AT_PROTOCOL_CMD_SIZE) fail("a command beyond its buffer");
    if (strcmp(cmd->label, type.c_str()) != 0) fail("the command's label is not its type");
    // Compares the whole list, so a value that is lost, added, reordered or split by a quote
    // inside it fails.
    if (quoted(cmd->text) != b.values) fail("a command does not tokenize to its values", cmd->text);
    at_free(cmd);
  }
  // Filled by position as type, domain, name, while the command is expected to carry the name
  // before the domain.
  qlnsat_groupinfo_t group{const_cast<char*>(type.c_str()), const_cast<char*>(domain.c_str()),
                       const_cast<char*>(name.c_str())};
  at_protocol_cmd_t* cmd = nullptr;
  int rc = fill_validate_group_cmd(&group, &cmd);
  if (rc != 0 && rc != QLNSAT_ERR_INVALIDARG && rc != QLNSAT_ERR_NOMEM)
    fail("undocumented result of the group command builder");
  if (rc == 0) {
    if (quoted(cmd->text) != std::vector<std::string>{"ValidateGroup", name, domain})
      fail("a group command does not tokenize to its values", cmd->text);
    at_free(cmd);
  }
}

}  // namespace

// The parity of the first byte picks the side, so an empty input has to be turned away before it
// is read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0)
    read_answer(rest.substr(0, rest.find('\0')));
  else
    build_commands(rest);
  // Clears the error state so that one input does not affect the next in the same process.
  at_err_clear();
  return 0;
}
