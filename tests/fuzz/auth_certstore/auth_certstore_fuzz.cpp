// Feeds arbitrary files (names and contents, see auth_certstore_files.h) to the certificate
// store and the key store. Listing credentials, those of a broker and the trusted roots must
// return 0 or a code of the library's family, and no more chains than there are files; every
// chain listed, stored into a new store by its writer, must be listed again from there with the
// same certificates, and every root added to a new store likewise. Each file's leaf subject, read
// without decoding a key, is the subject of the certificate OpenSSL reads from its first item.
// Keys are read only where the input holds the public key file, so that no key pair is made.
#include <ftw.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "auth_certstore_files.h"
#include "auth_support/fuzz_support.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/credmgr/cert_store.h"
#include "client/credmgr/key_store.h"
#include "qlnsat_errors.h"

namespace {

std::string g_base;

using auth_fuzz::remove_tree;

void fail(const char* what, int rc = 0) {
  fprintf(stderr, "auth_certstore: %s (%#x)\n", what, rc);
  abort();
}

// 0 or a code of the library's family.
void check_code(const char* call, int rc) {
  if (rc != 0 && (rc < 0x6000 || rc > 0x60ff)) fail(call, rc);
}

bool usable_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

std::string der(X509* c) {
  unsigned char* p = nullptr;
  int n = i2d_X509(c, &p);
  std::string s = n > 0 ? std::string(reinterpret_cast<char*>(p), n) : std::string();
  OPENSSL_free(p);
  return s;
}

std::string chain_der(STACK_OF(X509)* chain) {
  std::string s;
  for (int i = 0; i < sk_X509_num(chain); i++) s += der(sk_X509_value(chain, i)) + "|";
  return s;
}

void free_chains(STACK_OF(STACK_OF_X509)* list) {
  if (list != nullptr) sk_STACK_OF_STACK_OF_X509_free(list);
}

qlnsat_certstore_t* open_store(const std::string& dir) {
  qlnsat_store_details_t d{0, const_cast<char*>(dir.c_str()), nullptr, 0};
  return file_certstore_new(nullptr, &d, CERTSTORE_KIND_PROFILE, 0);
}

void close_store(qlnsat_certstore_t* s) {
  if (s == nullptr) return;
  s->method->finalize(s);
  at_free(s);
}

// Lists the store's chains with the checks every listing gets.
STACK_OF(STACK_OF_X509)* list_chains(qlnsat_certstore_t* s, const qlnsat_brokerinfo_t* broker,
                                     size_t files) {
  STACK_OF(STACK_OF_X509)* list = nullptr;
  int rc = broker == nullptr ? s->method->get_all_cert_chains(s, &list)
                             : s->method->retrieve_cert_chains(s, nullptr, broker, &list);
  check_code("retrieve_cert_chains", rc);
  if (rc != 0) {
    if (list != nullptr) fail("a failed listing handed out chains");
    return nullptr;
  }
  if (list == nullptr) fail("a listing without its list");
  if (static_cast<size_t>(sk_STACK_OF_X509_num(list)) > files) fail("more chains than files");
  for (int i = 0; i < sk_STACK_OF_X509_num(list); i++) {
    STACK_OF(X509)* chain = sk_STACK_OF_X509_value(list, i);
    if (chain == nullptr || sk_X509_num(chain) < 1) fail("an empty chain listed");
  }
  return list;
}

// The leaf subject of each file read without its key: a code of the family, and where OpenSSL
// itself reads the file's first PEM item as a certificate, that certificate's subject.
void check_leaf_subject(const std::string& path, const std::string& content) {
  X509_NAME* name = nullptr;
  int rc = certstore_read_leaf_subject(path.c_str(), 0, &name);
  check_code("certstore_read_leaf_subject", rc);
  if ((rc == 0) != (name != nullptr)) fail("subject result and subject disagree", rc);
  X509* first = nullptr;
  BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  char *pem_name = nullptr, *header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (bio != nullptr && PEM_read_bio(bio, &pem_name, &header, &der, &len) &&
      strcmp(pem_name, PEM_STRING_X509) == 0) {
    const unsigned char* q = der;
    first = d2i_X509(nullptr, &q, len);
  }
  if (first != nullptr &&
      (name == nullptr || X509_NAME_cmp(name, X509_get_subject_name(first)) != 0))
    fail("the leaf subject is not the first certificate's");
  X509_free(first);
  OPENSSL_free(pem_name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  BIO_free(bio);
  X509_NAME_free(name);
}

void check_keys(const std::string& dir, const std::vector<auth_certstore::File>& files) {
  qlnsat_store_details_t d{0, const_cast<char*>(dir.c_str()), nullptr, 0};
  qlnsat_keystore_t* ks = file_keystore_new(nullptr, &d);
  if (ks == nullptr) return;
  auto has = [&](const char* name) {
    for (const auto& f : files)
      if (f.place == 2 && f.name == name) return true;
    return false;
  };
  using Get = int (*)(qlnsat_keystore_t*, EVP_PKEY**);
  const struct {
    const char* pub_file;
    Get pub, priv;
  } kinds[] = {{"PubKeyFile.pem", ks->method->get_pubkey, ks->method->get_privkey},
               {"ABPubKeyFile.pem", ks->method->get_AB_pubkey, ks->method->get_AB_privkey},
               {"RBPubKeyFile.pem", nullptr, ks->method->get_RB_privkey}};
  for (const auto& k : kinds) {
    if (!has(k.pub_file)) continue;  // otherwise a key pair would be made
    for (Get g : {k.pub, k.priv}) {
      if (g == nullptr) continue;
      EVP_PKEY* key = nullptr;
      int rc = g(ks, &key);
      check_code("get key", rc);
      if ((rc == 0) != (key != nullptr)) fail("key result and key disagree", rc);
      EVP_PKEY_free(key);
    }
  }
  unsigned char hmac[16], enc[16];
  check_code("get_session_keys", ks->method->get_session_keys(ks, hmac, 16, enc, 16));
  ks->method->finalize(ks);
  at_free(ks);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Host names from file names are looked up when a broker's credentials are sought: in a
  // network namespace of its own (where the target may make one) each lookup fails at once
  // instead of waiting on a name server.
  (void)unshare(CLONE_NEWNET);
  g_base = auth_fuzz::scratch_dir("auth_certstore_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = g_base + "/store", copy = g_base + "/copy";
  remove_tree(dir);
  remove_tree(copy);
  mkdir(dir.c_str(), 0700);
  mkdir((dir + "/trusted").c_str(), 0700);
  mkdir((dir + "/keystore").c_str(), 0700);
  std::vector<auth_certstore::File> files = auth_certstore::unpack(data, size, 12);
  size_t in_store = 0;
  for (const auto& f : files) {
    if (!usable_name(f.name)) continue;
    std::string path = dir + "/" + auth_certstore::kPlaces[f.place] + f.name;
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr) continue;
    fwrite(f.content.data(), 1, f.content.size(), out);
    fclose(out);
    if (f.place == 0) in_store++;
    check_leaf_subject(path, f.content);
  }

  qlnsat_certstore_t* store = open_store(dir);
  if (store == nullptr) fail("the store does not open");
  STACK_OF(STACK_OF_X509)* all = list_chains(store, nullptr, in_store);
  const int all_count = all != nullptr ? sk_STACK_OF_X509_num(all) : 0;
  const qlnsat_brokerinfo_t brokers[] = {{const_cast<char*>("broker.example.org"), 2821},
                                         {const_cast<char*>("broker.example.org"), 3000},
                                         {const_cast<char*>("127.0.0.1"), 2821},
                                         {const_cast<char*>("::1"), 2821}};
  for (const auto& b : brokers) {
    STACK_OF(STACK_OF_X509)* some = list_chains(store, &b, in_store);
    if (some != nullptr && sk_STACK_OF_X509_num(some) > all_count)
      fail("a broker's credentials outnumber all credentials");
    free_chains(some);
  }
  STACK_OF(X509)* roots = nullptr;
  int rc = store->method->get_all_trustpoints(store, &roots);
  check_code("get_all_trustpoints", rc);

  // What was listed is written into a new store and listed again from there, unchanged.
  qlnsat_certstore_t* second = open_store(copy);
  if (second == nullptr) fail("the second store does not open");
  for (int i = 0; all != nullptr && i < all_count && i < 3; i++) {
    STACK_OF(X509)* chain = sk_STACK_OF_X509_value(all, i);
    rc = second->method->store_certificate_chain(second, chain, nullptr, nullptr, nullptr);
    check_code("store_certificate_chain", rc);
    if (rc != 0) continue;
    STACK_OF(STACK_OF_X509)* again = list_chains(second, nullptr, 1u << 20);
    bool found = false;
    for (int j = 0; again != nullptr && j < sk_STACK_OF_X509_num(again); j++)
      found |= chain_der(sk_STACK_OF_X509_value(again, j)) == chain_der(chain);
    free_chains(again);
    if (!found) fail("a stored chain does not list again");
  }
  for (int i = 0; roots != nullptr && i < sk_X509_num(roots) && i < 3; i++) {
    X509* root = sk_X509_value(roots, i);
    if (root == nullptr) fail("a null root listed");
    rc = second->method->add_trustpoint(second, root, nullptr);
    check_code("add_trustpoint", rc);
    if (rc != 0) continue;
    STACK_OF(X509)* back = nullptr;
    if (second->method->get_all_trustpoints(second, &back) != 0) fail("added roots do not list");
    bool found = false;
    for (int j = 0; j < sk_X509_num(back); j++) found |= der(sk_X509_value(back, j)) == der(root);
    sk_X509_pop_free(back, X509_free);
    if (!found) fail("an added root does not list again");
  }
  close_store(second);
  sk_X509_pop_free(roots, X509_free);
  free_chains(all);

  int removed = 0;  // the store counts up from what it is given
  rc = store->method->delete_expired_credentials(store, nullptr, nullptr, &removed);
  check_code("delete_expired_credentials", rc);
  if (rc == 0 && (removed < 0 || static_cast<size_t>(removed) > in_store))
    fail("more credentials removed than files", removed);
  close_store(store);

  check_keys(dir, files);
  at_err_clear();
  ERR_clear_error();
  return 0;
}
