/*
 * Reduces a socket address to 16 bytes that serve as a key, and keeps for each key a failure count
 * and the time until which its logins are held.
 */
#include "lib/ehttpd/peer_guard.h"

#include <string.h>

#include <algorithm>

bool peer_address(const usa& sa, unsigned char out[16]) {
  memset(out, 0, 16);
  if (sa.u.sa.sa_family == AF_INET) {
    out[10] = out[11] = 0xFF;
    memcpy(out + 12, &sa.u.sin.sin_addr, 4);
  } else if (sa.u.sa.sa_family == AF_INET6) {
    memcpy(out, &sa.u.sin6.sin6_addr, 16);
  } else {
    return false;
  }
  return true;
}

std::string peer_key(const usa& sa) {
  unsigned char bytes[16];
  if (!peer_address(sa, bytes)) return "";
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

int LoginBackoff::held_for(const std::string& key, time_t now) const {
  auto it = table_.find(key);
  if (it == table_.end() || it->second.until <= now) return 0;
  return static_cast<int>(it->second.until - now);
}

void LoginBackoff::failed(const std::string& key, time_t now) {
  auto it = table_.find(key);
  if (it == table_.end()) {
    if (capacity_ == 0) return;
    // Room is made just for a new key, by a scan of the whole table; a known key is updated in
    // place.
    if (table_.size() >= capacity_) {
      auto oldest = std::min_element(table_.begin(), table_.end(), [](const auto& a, const auto& b) {
        return a.second.until < b.second.until;
      });
      table_.erase(oldest);
    }
    it = table_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  // The count stops at 16, well past the point where the delay has reached its limit.
  if (e.failures < 16) ++e.failures;
  int delay = kFirstDelay;
  // Six failures double 1 five times to 32, which is then cut to 30.
  for (int i = 1; i < e.failures && delay < kMaxDelay; ++i) delay *= 2;
  e.until = now + std::min(delay, kMaxDelay);
}

void LoginBackoff::succeeded(const std::string& key) { table_.erase(key); }
