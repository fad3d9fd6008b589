/*
 * Reads the host's description through uname and formats the local time for the logger. It also
 * sets the process-wide syslog identity and passes on severe records. The functions share no state
 * of their own: each uname caller has its own buffer and fallback.
 */
#include "lib/primitives/LogPlatform.h"

#include <sys/utsname.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/primitives/HXCString.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/MsgElem.h"
#include "lib/primitives/MsgHeaders.h"
#include "lib/primitives/MsgStruct.h"

char* log_system_name() {
  struct utsname u;
  // `name` may point into `u`, which ends with this call, so the result is a heap copy that the
  // caller releases with delete[].
  const char* name = uname(&u) == 0 ? u.nodename : "localhost";
  const size_t n = std::strlen(name);
  char* copy = new char[n + 1];
  std::memcpy(copy, name, n + 1);
  return copy;
}

void log_sys_info(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  struct utsname u;
  if (uname(&u) != 0) {
    hxcstrlcpy(buf, "?,?,?", static_cast<unsigned>(size));
    return;
  }
  snprintf(buf, size, "Linux:%s,%s,%s,%s", u.nodename, u.version, u.release, u.machine);
}

int log_time_text(char* buf, size_t size) {
  time_t now = time(nullptr);
  struct tm tm;
  if (now == static_cast<time_t>(-1) || localtime_r(&now, &tm) == nullptr) return -1;
  // With a four-digit year the text takes 20 characters and a terminator; strftime returns 0 when
  // that does not fit, which becomes -1.
  if (strftime(buf, size, "%Y/%m/%d %H:%M:%S ", &tm) == 0) return -1;
  return 0;
}

void log_init_event_log(const char* module) {
  // openlog keeps the pointer, so the identity lives in storage of its own.
  static char ident[256];
  if (module != nullptr) hxcstrlcpy(ident, module, sizeof ident);
  openlog(module != nullptr ? ident : nullptr, LOG_PID | LOG_CONS, LOG_DAEMON);
}

void log_report_event(u32 logical_sev, u32 number, MsgStruct* record) {
  if (logical_sev != SEV_CRIT && logical_sev != SEV_ERR && logical_sev != 41) return;
  const MsgElem* e = record != nullptr ? record->find(MSGID_TEXT) : nullptr;
  if (e == nullptr || e->gettype() != 'F') return;
  // A text whose escaped form exceeds the system log's buffer is not reported at all.
  char escaped[Log::kTextSize];
  if (hxcescfmt(escaped, e->getstr(), sizeof escaped) != 0) return;
  // Of the record's elements only the text is copied into the new message that both calls below
  // receive.
  MsgStruct* report = mk_ipm_msg(0);
  report->add_elem(MSGID_TEXT, static_cast<const char*>(e->getstr()), 0);
  Log::write_ffdc(logical_sev, "HXCReportEvent", __FILE__, __LINE__, 0, HXC_MSG_CATEGORY, number,
                  report);
  Log::admin_msg(logical_sev, "HXCReportEvent", __FILE__, __LINE__, HXC_MSG_CATEGORY, number,
                 report);
}
