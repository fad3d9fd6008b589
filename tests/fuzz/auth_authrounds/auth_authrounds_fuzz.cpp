// Feeds arbitrary broker answers to the steps of an authentication's rounds. The first byte
// chooses (modulo 2):
//   0 the issued chain, the broker's answer to the public key of an authentication or a
//     renewal: [2-byte length][domain type NUL user name NUL domain name NUL public key PEM]
//     [chain text]. The chain is read by the credential manager's reader (twice, and both times
//     it holds the certificates OpenSSL's own reader takes from the text) and its leaf checked
//     by the protocol's own check: 0 or 0x6007, and 0 only for a leaf that certifies the key
//     that was sent.
//   1 a token of the broker in the token exchange, handed to the built-in authentication
//     object: [flags][token]. Without a prompt callback (flags bit 0 clear) the object's answer
//     is the token itself and it is done; with one, the answer is what the callback made of
//     the token (bit 1: the callback refuses, and that is the result), and every reply the
//     callback handed out goes back to it exactly once.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auth_support/fuzz_support.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/credmgr/at_cert.h"
#include "client/msgtransport/at_msgpacket.h"
#include "client/pluginframe/authenticate_api.h"
#include "client/pluginframe/genericplugin.h"
#include "client/protocol/at_protocol_auth.h"
#include "qlnsat_errors.h"

namespace {

void fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "auth_authrounds: %s\n%s\n", what, detail.c_str());
  abort();
}

std::vector<std::string> fields(const std::string& s, int n) {
  std::vector<std::string> out;
  size_t start = 0;
  for (int i = 0; i < n; i++) {
    size_t nul = i + 1 < n ? s.find('\0', start) : std::string::npos;
    out.push_back(s.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    start = nul == std::string::npos ? s.size() : nul + 1;
  }
  return out;
}

// The DER of every certificate OpenSSL's own reader takes from the text, in order.
std::string openssl_chain(const std::string& text) {
  std::string all;
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  STACK_OF(X509_INFO)* items =
      in != nullptr ? PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr) : nullptr;
  for (int i = 0; i < sk_X509_INFO_num(items); i++) {
    X509* x = sk_X509_INFO_value(items, i)->x509;
    unsigned char* d = nullptr;
    int n = x != nullptr ? i2d_X509(x, &d) : 0;
    if (n > 0) all += std::string(reinterpret_cast<char*>(d), static_cast<size_t>(n)) + "|";
    OPENSSL_free(d);
  }
  sk_X509_INFO_pop_free(items, X509_INFO_free);
  BIO_free(in);
  ERR_clear_error();
  return all;
}

void issued_chain(const std::string& first, const std::string& chain_text) {
  const std::vector<std::string> f = fields(first, 4);
  BIO* bio = BIO_new_mem_buf(f[3].data(), static_cast<int>(f[3].size()));
  EVP_PKEY* sent = bio != nullptr ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  const std::string text = chain_text.substr(0, chain_text.find('\0'));
  STACK_OF(X509)* chain = nullptr;
  int rc = to_STACK_OF_X509(text.c_str(), &chain);
  if (rc == 0 && chain == nullptr) fail("a chain read without its chain");
  if (rc == 0) {
    // Read twice (the second time from certificates seen before), the same as OpenSSL reads.
    std::string want = openssl_chain(text);
    for (int round = 0; round < 2; round++) {
      STACK_OF(X509)* again = nullptr;
      if (round == 1 && to_STACK_OF_X509(text.c_str(), &again) != 0) fail("a second read fails");
      STACK_OF(X509)* c = round == 0 ? chain : again;
      std::string got;
      for (int i = 0; i < sk_X509_num(c); i++) {
        unsigned char* d = nullptr;
        int n = i2d_X509(sk_X509_value(c, i), &d);
        if (n > 0) got += std::string(reinterpret_cast<char*>(d), static_cast<size_t>(n)) + "|";
        OPENSSL_free(d);
      }
      if (round == 1) sk_X509_pop_free(again, X509_free);
      if (got != want) fail("the chain is not the one OpenSSL reads");
    }
  }
  if (rc == 0 && sk_X509_num(chain) > 0 && sent != nullptr) {
    qlnsat_userinfo_t user{};
    user.domain.domaintype = const_cast<char*>(f[0].c_str());
    user.name = const_cast<char*>(f[1].c_str());
    user.domain.domainname = f[2].empty() ? nullptr : const_cast<char*>(f[2].c_str());
    X509* leaf = sk_X509_value(chain, 0);
    rc = check_issued(leaf, sent, &user);
    if (rc != 0 && rc != QLNSAT_ERR_CERTVERIFY) fail("undocumented result of the issued check");
    if (rc == 0 && EVP_PKEY_eq(X509_get0_pubkey(leaf), sent) != 1)
      fail("a leaf for another key was taken");
  }
  sk_X509_pop_free(chain, X509_free);
  EVP_PKEY_free(sent);
}

struct Prompt {
  bool refuse = false;
  int handed = 0;
  int released = 0;
};

int prompt(void* data, const char* token, int len, char** reply, int* reply_len) {
  auto* p = static_cast<Prompt*>(data);
  if (p->refuse) return -1;
  // The reply is the token backwards, so that a copy of the token is told from the reply.
  *reply = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
  if (*reply == nullptr) return -1;
  for (int i = 0; i < len; i++) (*reply)[i] = token[len - 1 - i];
  *reply_len = len;
  p->handed++;
  return 0;
}

void release(void* data, char* reply) {
  static_cast<Prompt*>(data)->released++;
  free(reply);
}

void token_round(const std::string& rest) {
  if (rest.empty()) return;
  const int flags = static_cast<unsigned char>(rest[0]);
  const std::string token = rest.substr(1);
  Prompt p;
  p.refuse = (flags & 2) != 0;
  qlnsat_authinfo1_t info{};
  if (flags & 1) {
    info.prompt_cb = prompt;
    info.release_cb = release;
    info.cb_data = &p;
  }
  authenticate_t* auth = static_cast<authenticate_t*>(at_calloc(sizeof(authenticate_t), nullptr));
  at_msgpacket_t* in = at_msgpacket_new(AT_PKT_SEC_CONTEXT, 0);
  at_msgpacket_t* out = at_msgpacket_new(AT_PKT_SEC_CONTEXT, 0);
  if (auth == nullptr || in == nullptr || out == nullptr) fail("no memory for the round");
  auth->methods = get_generic_auth_methods();
  if (auth_initialize(auth, &info) != 0) fail("the object does not initialise");
  if (in->methods->set_size(in, static_cast<int>(token.size())) != 0 ||
      (!token.empty() &&
       in->methods->set_data(in, token.data(), static_cast<int>(token.size())) != 0))
    fail("the broker's token does not fit a packet");
  int rc = generate_client_context(auth, in, out);
  const std::string answer(
      out->methods->get_data(out) != nullptr ? out->methods->get_data(out) : "",
      static_cast<size_t>(std::max(0, out->methods->get_size(out))));
  int complete = 0;
  is_operation_complete(auth, &complete);
  if (!(flags & 1)) {
    if (rc != 0 || answer != token || complete != 1)
      fail("the object does not answer with the broker's token");
  } else if (p.refuse) {
    if (rc != -1 || !answer.empty()) fail("a refused prompt did not end the round");
  } else {
    std::string backwards(token.rbegin(), token.rend());
    if (rc != 0 || answer != backwards) fail("the answer is not the callback's reply");
  }
  if (p.handed != p.released) fail("a reply of the callback was not given back");
  in->methods->finalize(in);
  out->methods->finalize(out);
  at_free(in);
  at_free(out);
  auth_finalize(&auth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    auth_fuzz::TwoParts in = auth_fuzz::split(data + 1, size - 1);
    issued_chain(in.first, in.second);
  } else {
    token_round(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  }
  at_err_clear();
  return 0;
}
