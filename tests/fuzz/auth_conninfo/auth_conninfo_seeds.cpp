// Writes the seed corpus of auth_conninfo_fuzz: records of both modes whose read direction
// continues their write direction (so each reads back what it wrote), their documents as the
// module writes them, and packets their writer put on a socket.
//   auth_conninfo_seeds DIR
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "auth_support/fuzz_support.h"
#include "client/common/at_alloc.h"
#include "client/conninfo/conninfo.h"

namespace {

// Both allocations are made against ci, and callers release nothing but ci itself. iv must hold 16
// bytes whatever the cipher, since that many are copied twice.
conninfo_cipher_ctx_t* cbc_state(qlnsat_conn_info_t* ci, const EVP_CIPHER* cipher,
                                 const unsigned char* key, const unsigned char* iv, int encrypt) {
  auto* x = static_cast<conninfo_cipher_ctx_t*>(at_calloc(sizeof(conninfo_cipher_ctx_t), ci));
  x->cipher = cipher;
  x->encrypt = encrypt;
  x->key_len = EVP_CIPHER_get_key_length(cipher);
  // Block sizes are powers of two, so size minus one works as a mask: 15 for AES with 16-byte
  // blocks, 7 for triple DES with 8-byte ones.
  x->block_mask = EVP_CIPHER_get_block_size(cipher) - 1;
  x->cipher_data = static_cast<unsigned char*>(at_calloc(x->key_len, ci));
  // Only the cipher's own key length is taken from the caller's buffer: 16 bytes for AES-128, 24
  // for triple DES, all 32 for AES-256.
  memcpy(x->cipher_data, key, x->key_len);
  x->cipher_data_len = x->key_len;
  memcpy(x->iv, iv, 16);
  memcpy(x->oiv, iv, 16);
  return x;
}

// A record whose two directions hold the same state.
qlnsat_conn_info_t* looped_record(unsigned int mode, const EVP_CIPHER* cipher, const EVP_MD* md,
                                  const std::string& pending) {
  qlnsat_conn_info_t* ci = nullptr;
  if (conninfo_new(&ci) != 0 || conninfo_set_mode(ci, mode) != 0) return nullptr;
  unsigned char key[32], iv[16], mac[CONNINFO_MAC_SECRET];
  RAND_bytes(key, sizeof key);
  RAND_bytes(iv, sizeof iv);
  RAND_bytes(mac, sizeof mac);
  if (cipher != nullptr) {
    ci->encrypt = 1;
    // The two directions get separate contexts with equal key and IV, differing only in the
    // encrypt flag, so advancing one leaves the other at the starting state.
    ci->read_ctx = cbc_state(ci, cipher, key, iv, 0);
    ci->write_ctx = cbc_state(ci, cipher, key, iv, 1);
  }
  if (md != nullptr) {
    ci->mac = 1;
    ci->read_md = ci->write_md = md;
    memcpy(ci->read_mac_secret, mac, sizeof mac);
    memcpy(ci->write_mac_secret, mac, sizeof mac);
  }
  // Both counters must start equal: the fuzz target compares them and skips its read-back check
  // when they differ.
  ci->read_seq[7] = ci->write_seq[7] = 3;
  // These bytes count as already received but not yet delivered, so a reader returns them ahead of
  // anything from the socket. They must fit in read_buffer.
  memcpy(ci->read_buffer, pending.data(), pending.size());
  ci->read_buffer_len = static_cast<int>(pending.size());
  return ci;
}

// The serialized length includes the terminator, which is cut off here. A failure gives an empty
// string, which seed() reports as a failed seed.
std::string document(qlnsat_conn_info_t* ci) {
  char* text = nullptr;
  int len = 0;
  if (conninfo_serialize(ci, &text, &len) != 0) return "";
  std::string s(text, len > 0 ? len - 1 : 0);
  at_free(text);
  return s;
}

// What the record's writer puts on the socket for each of the messages.
std::string packets(qlnsat_conn_info_t* ci, std::initializer_list<std::string> messages) {
  // Everything is sent before anything is read, in a single thread, so the packets together must
  // fit in the socket's buffer or the send would block. The largest seed sends about 1000 bytes of
  // text.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "";
  ci->socket = sv[0];
  std::string wire;
  for (const std::string& m : messages) {
    int err = 0;
    if (conninfo_send(ci, m.data(), static_cast<int>(m.size()), 0, &err) != static_cast<int>(m.size()))
      fprintf(stderr, "auth_conninfo_seeds: send failed (%#x)\n", err);
  }
  // Ends the stream for the other side. Without it the read loop below would block once the
  // packets are drained instead of seeing end of file.
  shutdown(sv[0], SHUT_WR);
  char buf[4096];
  ssize_t n;
  while ((n = read(sv[1], buf, sizeof buf)) > 0) wire.append(buf, size_t(n));
  close(sv[0]);
  close(sv[1]);
  // The descriptor is closed, so the record must not go on holding its number.
  ci->socket = -1;
  return wire;
}

bool seed(const std::string& dir, const char* name, unsigned int mode, const EVP_CIPHER* cipher,
          const EVP_MD* md, const std::string& pending,
          std::initializer_list<std::string> messages) {
  qlnsat_conn_info_t* ci = looped_record(mode, cipher, md, pending);
  if (ci == nullptr) return false;
  // The document first: sending moves the write direction on.
  std::string doc = document(ci);
  std::string wire = packets(ci, messages);
  at_free(ci);
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f << auth_fuzz::join(doc, wire);
  // Only an empty document or a failed stream fails the seed; a failed send is merely printed, and
  // the file is still written with whatever reached the socket.
  return !doc.empty() && static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: auth_conninfo_seeds DIR\n");
    return 2;
  }
  const std::string d = argv[1];
  bool ok = true;
  // Two messages make the reader continue its cipher state and sequence number from one packet to
  // the next.
  ok &= seed(d, "tls_aes128_sha1.bin", STATELESS_SSL, EVP_aes_128_cbc(), EVP_sha1(), "",
             {"GET / HTTP/1.0\r\n\r\n", std::string(300, 'r')});
  ok &= seed(d, "tls_aes256_sha256_pending.bin", STATELESS_SSL, EVP_aes_256_cbc(), EVP_sha256(),
             "left over", {"x"});
  // With neither cipher nor digest, encrypt and mac are not switched on and no contexts are built.
  ok &= seed(d, "tls_plain.bin", STATELESS_SSL, nullptr, nullptr, "", {"in the clear"});
  ok &= seed(d, "atpacket_aes128_sha1.bin", STATELESS_SSL_WITH_XML_ENCRYPTION, EVP_aes_128_cbc(),
             EVP_sha1(), "", {"hello", std::string(1000, 'a')});
  // Covers the 8-byte block size together with bytes left pending from an earlier read.
  ok &= seed(d, "atpacket_des3_md5.bin", STATELESS_SSL_WITH_XML_ENCRYPTION, EVP_des_ede3_cbc(),
             EVP_md5(), "pending", {"z"});
  // A digest without a cipher sets mac but not encrypt, so this packet is authenticated yet
  // readable.
  ok &= seed(d, "atpacket_mac_only.bin", STATELESS_SSL_WITH_XML_ENCRYPTION, nullptr, EVP_sha1(),
             "", {"only a MAC"});
  return ok ? 0 : 1;
}
