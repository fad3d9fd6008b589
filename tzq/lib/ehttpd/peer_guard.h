// What the server keeps per peer address, so that one address cannot starve the others: the
// key that names an address (an IPv4 peer on an IPv6 socket is the same peer as on an IPv4
// one), and the back-off of password logins after failed ones.
//
// Used from the server's loop thread only.
#pragma once

#include <stddef.h>
#include <time.h>

#include <string>
#include <unordered_map>

#include "lib/ehttpd/defs.h"

// The peer's address without its port, as 16 bytes (IPv4 as its IPv6-mapped form); "" for a
// peer of another family (a local socket), which has no address to hold apart.
std::string peer_key(const usa& sa);
// The same 16 bytes into `out`, without a string: false for a peer of another family.
bool peer_address(const usa& sa, unsigned char out[16]);

// After a failed login, further logins from the same address are held back, 1 s after the
// first failure and twice as long after each further one up to 30 s; a right login clears
// the address. Other addresses are never held. The table holds at most `capacity` addresses:
// a new one replaces the one whose hold ended (or ends) first, so that no number of addresses
// grows it.
class LoginBackoff {
 public:
  static constexpr int kFirstDelay = 1;
  static constexpr int kMaxDelay = 30;
  static constexpr size_t kDefaultCapacity = 4096;

  explicit LoginBackoff(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Seconds until a login from `key` may be tried again; 0: now.
  int held_for(const std::string& key, time_t now) const;
  // A failed login from `key` at `now`: the next one waits for the doubled delay.
  void failed(const std::string& key, time_t now);
  // A right login from `key`: its failures are forgotten.
  void succeeded(const std::string& key);
  size_t size() const { return table_.size(); }

 private:
  struct Entry {
    int failures = 0;
    time_t until = 0;
  };
  size_t capacity_;
  std::unordered_map<std::string, Entry> table_;
};
