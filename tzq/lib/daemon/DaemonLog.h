// How the daemon's parts report: administrative messages (to the system log) that also
// appear in the normal log, so that an operator reading either sees why the daemon stopped.
#pragma once

#include "lib/platform/HXCTypes.h"

namespace tzqd {

// An administrative message of category 25 with the formatted text, written to the system
// log and to the normal log.
void admin_message(u32 sev, u32 number, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace tzqd
