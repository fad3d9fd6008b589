/*
 * Plays a parsed script back as if it were the notification port of a cluster. Parse turns
 * directives into flags, which Open and CreatePort report, and into a list of events, which Wait
 * hands out in order. Parsing therefore has to come before opening the cluster. Utf16Length
 * measures names in the unit that Wait's room is counted in.
 */
#include "tools/mfoxreg/ClusterEventSource.h"

#include "tools/mfoxreg/ClusterNotify.h"

namespace mfoxreg {

// Counts the bytes that start a character. A lead byte from 0xF0 up begins a four-byte sequence,
// which takes a surrogate pair: C3 A9 gives 1, F0 9F 98 80 gives 2.
uint32_t Utf16Length(const std::string& utf8) {
  uint32_t n = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Directives before a bad line stay in effect, and a further call appends to the events already
// held.
bool ScriptedClusterEventSource::Parse(const std::string& script, size_t* bad_line) {
  size_t line_no = 0;
  for (size_t at = 0; at < script.size();) {
    size_t end = script.find('\n', at);
    if (end == std::string::npos) end = script.size();
    std::string line = script.substr(at, end - at);
    at = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.find(' ');
    const std::string word = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    bool ok = true;
    if (word == "cluster" && rest == "none") {
      cluster_ = false;
    } else if (word == "port" && rest == "none") {
      port_ = false;
    } else if ((word == "state" || word == "added" || word == "deleted") && !rest.empty()) {
      const uint32_t type = word == "state"   ? kGroupState
                            : word == "added" ? kGroupAdded
                                              : kGroupDeleted;
      events_.push_back({kWaitOk, type, rest});
    } else if (word == "timeout" && blank == std::string::npos) {
      events_.push_back({kWaitTimeout, 0, {}});
    } else if (word == "fail" && !rest.empty() && rest.size() <= 9 &&
               rest.find_first_not_of("0123456789") == std::string::npos) {
      // At most nine digits got here, so the value fits 32 bits and stoul cannot throw.
      const uint32_t code = static_cast<uint32_t>(std::stoul(rest));
      ok = code != kWaitOk && code != kWaitTimeout && code != kErrorMoreData;
      if (ok) events_.push_back({code, 0, {}});
    } else {
      ok = false;
    }
    if (!ok) {
      *bad_line = line_no;
      return false;
    }
  }
  return true;
}

bool ScriptedClusterEventSource::CreatePort(uint32_t filter, uintptr_t key) {
  if (!port_) return false;
  filter_ = filter;
  key_ = key;
  port_open_ = true;
  return true;
}

uint32_t ScriptedClusterEventSource::Wait(uint32_t, uint32_t* filter_type, std::string* name,
                                          uint32_t* room) {
  if (!port_open_) return 6;  // an invalid handle
  if (next_ == events_.size()) return kErrorHandleEof;
  const Event& e = events_[next_];
  if (e.code == kWaitOk) {
    const uint32_t needed = Utf16Length(e.name);
    // Equality is refused too, leaving a unit for the terminator: with room 256 a name of 255
    // units fits and one of 256 does not. Returning before next_ moves keeps the event queued for
    // the retry.
    if (needed >= *room) {
      *room = needed;
      return kErrorMoreData;
    }
    *filter_type = e.filter_type;
    *name = e.name;
    *room = needed;
  }
  ++next_;
  return e.code;
}

}  // namespace mfoxreg
