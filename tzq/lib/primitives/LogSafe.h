// The one way a text that a peer or a file chose (a user name, a path, a header value, a
// principal or cluster name) enters a log line: every control byte is written \xHH, a double
// quote and a backslash get a backslash, so no such text ends a line, opens a forged one or
// closes the field it sits in; and the text is cut to a bound, so no peer fills the log.
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The bound of `log_safe` unless a caller gives its own: input bytes kept before the cut.
constexpr size_t kLogSafeMax = 256;
// What follows a text that was cut.
constexpr std::string_view kLogSafeCut = "...";

// `text` escaped for a log line; cut after `max_len` of its bytes (never inside an escape or
// a UTF-8 sequence) with "..." after it. A null text reads as "". Where the text stands in no
// quoted field (a JSON message shown whole), `quotes` false keeps its double quotes as they
// are; a backslash is then kept too, so that the text reads as it came.
std::string log_safe(std::string_view text, size_t max_len = kLogSafeMax, bool quotes = true);
inline std::string log_safe(const char* text, size_t max_len = kLogSafeMax, bool quotes = true) {
  return log_safe(text != nullptr ? std::string_view(text) : std::string_view(), max_len, quotes);
}
