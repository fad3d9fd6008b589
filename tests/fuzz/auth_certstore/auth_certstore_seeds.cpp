// Writes the seed corpus of auth_certstore_fuzz: stores filled by their own writers (user and
// broker credentials, trusted roots, key pairs and session keys), packed file by file in the
// target's input layout.
//   auth_certstore_seeds DIR
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "auth_certstore_files.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/credmgr/cert_store.h"
#include "client/credmgr/key_store.h"
#include "pki/qlns_testpki.h"

namespace pki = qlns::testpki;

namespace {

// Runs as the nftw callback: remove() handles files and empty directories alike, and its non-zero
// result on failure ends the walk there.
int remove_entry(const char* p, const struct stat*, int, FTW*) { return remove(p); }

// A file that cannot be opened or is empty gives an empty string, so the caller cannot tell the
// two apart.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The regular files of dir/<place> in the input layout (lock files left out).
void pack_dir(const std::string& dir, int place, std::string& out) {
  // The place is an index into kPlaces. Entry names are later appended to sub with no separator,
  // so the place's text has to end in a slash.
  std::string sub = dir + "/" + auth_certstore::kPlaces[place];
  DIR* d = opendir(sub.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    struct stat st;
    // Besides lock files, the regular-file test drops "." and ".." and any subdirectory, so the
    // walk stays one level deep.
    if (stat((sub + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        name.find(".lock") != std::string::npos)
      continue;
    auth_certstore::pack({place, name, slurp(sub + name)}, out);
  }
  closedir(d);
}

// Each push hands the stack a reference of its own. The stack is therefore released with
// sk_X509_pop_free, while the Cert objects keep theirs. The order given is kept, and callers pass
// the leaf first.
STACK_OF(X509)* chain_of(const std::vector<const pki::Cert*>& certs) {
  STACK_OF(X509)* s = sk_X509_new_null();
  for (const pki::Cert* c : certs) sk_X509_push(s, c->up_ref());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: auth_certstore_seeds DIR\n");
    return 2;
  }
  char tmpl[] = "/tmp/auth_certstore_seeds.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  // mkdtemp rewrites the X's inside tmpl, so the copy has to come after it.
  const std::string dir = tmpl;
  // Gathered with &=, which does not short-circuit: later steps still run after a failure, and
  // cleanup and the error listing are reached.
  bool ok = true;

  pki::Cert root = pki::issue({pki::Name::common("Seed Root"), pki::Type::Root}, pki::shared_key(0),
                              nullptr);
  pki::Cert broker = pki::issue({pki::Name::common("broker.example.org"), pki::Type::Broker},
                                pki::shared_key(1), &root);
  pki::Spec user_spec{pki::Name::user("alice", "LDAP", "example.org"), pki::Type::Credential};
  user_spec.groups = "staff;ops";
  pki::Cert user = pki::issue(user_spec, pki::shared_key(2), &broker);

  // details borrows the character buffer of dir, so dir must stay alive and unchanged while either
  // store uses it.
  qlnsat_store_details_t details{0, const_cast<char*>(dir.c_str()), nullptr, 0};
  qlnsat_certstore_t* store = file_certstore_new(nullptr, &details, CERTSTORE_KIND_PROFILE, 0);
  if (store == nullptr) return 1;
  STACK_OF(X509)* user_chain = chain_of({&user, &broker, &root});
  STACK_OF(X509)* broker_chain = chain_of({&broker, &root});
  qlnsat_brokerinfo_t at_broker{const_cast<char*>("broker.example.org"), 3000};
  ok &= store->method->store_certificate_chain(store, user_chain, nullptr, nullptr, nullptr) == 0;
  // Same call as for the user, but with the chain starting at the broker and its host and port
  // passed in.
  ok &= store->method->store_certificate_chain(store, broker_chain, nullptr, &at_broker,
                                               nullptr) == 0;
  ok &= store->method->add_trustpoint(store, root.get(), nullptr) == 0;
  sk_X509_pop_free(user_chain, X509_free);
  sk_X509_pop_free(broker_chain, X509_free);
  store->method->finalize(store);
  at_free(store);

  qlnsat_keystore_t* ks = file_keystore_new(nullptr, &details);
  if (ks == nullptr) return 1;
  EVP_PKEY* key = nullptr;
  // The returned key is dropped at once; the call matters for what it leaves in the store's
  // directory. EVP_PKEY_free accepts null, so a failed call needs no branch.
  ok &= ks->method->get_pubkey(ks, &key) == 0;
  EVP_PKEY_free(key);
  unsigned char hmac[16], enc[16];
  ok &= ks->method->set_session_keys(ks, hmac, 16, enc, 16) == 0;
  ks->method->finalize(ks);
  at_free(ks);

  std::string creds, trusted, keys;
  // Packing waits until both stores are finalized. Each entry carries its own place number, so
  // joining the three strings below gives the same bytes as packing all places into one.
  pack_dir(dir, 0, creds);
  pack_dir(dir, 1, trusted);
  pack_dir(dir, 2, keys);
  const std::string out = argv[1];
  for (const auto& [name, text] : {std::pair<const char*, std::string>{"credentials.bin", creds},
                                   {"trusted.bin", trusted},
                                   {"keys.bin", keys},
                                   {"whole_profile.bin", creds + trusted + keys}}) {
    std::ofstream f(out + "/" + name, std::ios::binary);
    f << text;
    ok &= static_cast<bool>(f);
  }
  // FTW_DEPTH visits a directory after its contents, without which remove() would fail on a
  // non-empty directory; FTW_PHYS keeps the walk from following symbolic links.
  nftw(dir.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
  for (int i = 0; !ok && i < at_err_count(); i++)
    fprintf(stderr, "auth_certstore_seeds: %s\n", at_err_get(i)->text);
  return ok ? 0 : 1;
}
