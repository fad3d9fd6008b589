// Text that a peer, a request or a file chose, made fit for one log line: every refusal that
// names such a value shows it through this one function, so that the rule for showing
// outside text (no control bytes, a bounded length) lives in one place.
#pragma once

#include <string>

// `text` (null: "(null)") with control characters shown as "?", at most 255 characters.
std::string loggable_text(const char* text);
