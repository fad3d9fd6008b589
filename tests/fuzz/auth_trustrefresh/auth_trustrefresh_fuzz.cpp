// Feeds arbitrary texts to the reader of the broker's trust-refresh reply, the step the trust
// refresh runs on what its exchange brought before anything is trusted. The reader must return
// 0 with the roots in order, or 0x6066 / 0x6003 with none, and it must agree with what the
// reply's tokens say (a "<", name="value" pairs, a ">"); the roots it read, written again
// by the test broker's reply writer (each value with its quotes doubled, as the library writes
// values) must read back the same, in the same order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "broker/handlers_attrs.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_vector.h"
#include "client/protocol/at_protocol.h"
#include "client/protocol/at_protocol_trustrefresh.h"
#include "qlnsat_errors.h"

namespace {

void fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "auth_trustrefresh: %s\n%s\n", what, detail.c_str());
  abort();
}

// 0 and the roots, or the reader's code.
int read_roots(const std::string& reply, std::vector<std::string>* roots) {
  at_vector_t* v = reinterpret_cast<at_vector_t*>(1);
  int rc = read_refresh_reply(reply.c_str(), &v);
  if (rc != 0) {
    if (rc != QLNSAT_ERR_REPLYPARSE && rc != QLNSAT_ERR_NOMEM)
      fail("undocumented result of the trust-refresh reader", reply);
    if (v != nullptr) fail("a failed read handed out roots");
    return rc;
  }
  if (v == nullptr) fail("a read without its roots");
  // Each root takes at least _trusted_certs="" after the opening "<".
  if (static_cast<size_t>(at_vector_size(v)) > reply.size() / 17)
    fail("more roots than the reply can hold", reply);
  for (int i = 0; i < at_vector_size(v); i++) {
    const char* pem = static_cast<const char*>(at_vector_get(v, i));
    if (pem == nullptr) fail("a root without its text");
    roots->push_back(pem);
  }
  at_vector_fini(v, 1);
  return 0;
}

// What the reply's pairs say, read token by token with the protocol's tokenizer: false when
// the reply is not "<", then name = "value" pairs, then ">"; else the values of the pairs
// named _trusted_certs (blanks before the "=" are no part of a name), in order.
bool pairs_say(const std::string& reply, std::vector<std::string>* roots) {
  int pos = 0;
  auto next = [&](std::string* text) {
    char* t = nullptr;
    int kind = get_token(reply.c_str(), &pos, &t);
    if (text != nullptr && t != nullptr) *text = t;
    at_free(t);
    return kind;
  };
  if (next(nullptr) != AT_TOKEN_OPEN) return false;
  for (size_t steps = 0; steps <= reply.size(); steps++) {
    std::string name, value;
    int kind = next(&name);
    if (kind == AT_TOKEN_CLOSE) return true;
    if (kind != AT_TOKEN_WORD || next(nullptr) != AT_TOKEN_EQUALS ||
        next(&value) != AT_TOKEN_QUOTED)
      return false;
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (name == "_trusted_certs") roots->push_back(value);
  }
  fail("the tokenizer does not come to an end", reply);
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string reply(reinterpret_cast<const char*>(data), size);
  reply = reply.substr(0, reply.find('\0'));
  std::vector<std::string> roots, said;
  const bool parses = pairs_say(reply, &said);
  const int rc = read_roots(reply, &roots);
  if (rc != QLNSAT_ERR_NOMEM && (rc == 0) != parses)
    fail(parses ? "a reply of pairs was refused" : "a reply that is no pairs was read", reply);
  if (rc == 0 && roots != said) fail("the roots are not the reply's", reply);
  if (rc == 0) {
    std::vector<std::string> escaped;
    for (const std::string& r : roots) {
      char* e = escape_quotes(r.c_str());
      if (e == nullptr) fail("no memory to escape a root");
      escaped.push_back(e);
      at_free(e);
    }
    const std::string again = qlns::testbroker::trust_refresh_reply(escaped);
    std::vector<std::string> back;
    if (read_roots(again, &back) != 0) fail("the written reply does not read", again);
    if (back != roots) fail("the written reply reads to other roots", reply + "\n" + again);
  }
  at_err_clear();
  return 0;
}
