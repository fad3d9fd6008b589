/*
 * Formats a message once and reports the same text twice, first as an administrative record and
 * then in the normal log.
 */
#include "lib/daemon/DaemonLog.h"

#include <cstdarg>
#include <cstdio>

#include "lib/primitives/Log.h"

namespace tzqd {

void admin_message(u32 sev, u32 number, const char* fmt, ...) {
  char text[4096];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  // Passing the finished text through "%s" keeps a percent sign in it from being read as a
  // conversion again.
  MsgStruct* record = Log::mk_log_msg_msgstruct(HXC_MSG_CATEGORY, number, "%s", text);
  if (record != nullptr)
    Log::admin_msg(sev, __func__, __FILE__, static_cast<u32>(__LINE__), HXC_MSG_CATEGORY, number,
                   record);
  Log::log_app(_unified_log_function__, sev, __func__, __FILE__, static_cast<u32>(__LINE__),
               HXC_MSG_CATEGORY, number, "%s", text);
}

}  // namespace tzqd
