// Command forming, scheduling classes and the command runner on Solaris. A command runs in
// its class through the process-control program written in front of it; the class limits come
// from the process-control call. In a non-global zone only the time-sharing class is used.
#include <errno.h>
#include <strings.h>
#include <sys/fsspriocntl.h>
#include <sys/fxpriocntl.h>
#include <sys/priocntl.h>
#include <sys/rtpriocntl.h>
#include <sys/tspriocntl.h>
#include <zone.h>

#include <cstdio>
#include <cstring>

#include "lib/platform/HXCProcess.h"
#include "lib/platform/unix/HXCMsgRecord.h"
#include "lib/platform/unix/HXCSpawn.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/MsgStruct.h"

namespace {

// Turns a scheduling class name and a priority into either a command line prefix or a direct
// change to the running process. A name is mapped to an enum, the system is asked for that class's
// id and limit, and the limit yields the allowed range and the default. Validation and the direct
// change share that range, while command forming uses the query only to learn whether the class is
// available and writes the priority as given. Failures of the direct change are handed back as
// message records.
enum class SchedClass { kRT, kTS, kSHR, kFSS, kFX, kOther };

// A null or empty class is time sharing.
const char* class_or_ts(const char* sched_class) {
  return sched_class == nullptr || sched_class[0] == '\0' ? "TS" : sched_class;
}

SchedClass class_of(const char* name) {
  static const struct {
    const char* name;
    SchedClass cls;
  } kClasses[] = {{"RT", SchedClass::kRT},   {"TS", SchedClass::kTS}, {"SHR", SchedClass::kSHR},
                  {"FSS", SchedClass::kFSS}, {"FX", SchedClass::kFX}};
  // The match ignores case, so "fss" and "FSS" give the same class; command forming still prints
  // the caller's spelling.
  for (const auto& c : kClasses)
    if (strcasecmp(name, c.name) == 0) return c.cls;
  return SchedClass::kOther;
}

const char* system_name(SchedClass cls) {
  switch (cls) {
    case SchedClass::kRT: return "RT";
    case SchedClass::kTS: return "TS";
    case SchedClass::kSHR: return "SHR";
    case SchedClass::kFSS: return "FSS";
    case SchedClass::kFX: return "FX";
    default: return "";
  }
}

bool in_local_zone() { return getzoneid() != GLOBAL_ZONEID; }

// The class id and limit of one of the five classes (the RT maximum priority, the user-priority
// limit of TS, SHR and FSS, the FX maximum user priority); false with errno when the system
// does not give them.
bool class_info(SchedClass cls, id_t* cid, int* limit) {
  pcinfo_t info;
  memset(&info, 0, sizeof info);
  snprintf(info.pc_clname, sizeof info.pc_clname, "%s", system_name(cls));
  // One PC_GETCID call, keyed by the class name, returns both the class id and the class's
  // information record.
  if (priocntl(P_PID, P_MYID, PC_GETCID, &info) == -1) return false;
  *cid = info.pc_cid;
  // Every class's information record begins with its limit.
  static_assert(sizeof(rtinfo_t) == sizeof(pri_t) && sizeof(tsinfo_t) == sizeof(pri_t) &&
                sizeof(fssinfo_t) == sizeof(pri_t) && sizeof(fxinfo_t) == sizeof(pri_t));
  pri_t value = 0;
  switch (cls) {
    case SchedClass::kRT: {
      rtinfo_t rt;
      // pc_clinfo is a raw buffer, so the record is copied out rather than read through a cast
      // pointer.
      memcpy(&rt, info.pc_clinfo, sizeof rt);
      value = rt.rt_maxpri;
      break;
    }
    // SHR is read with the TS record, so its limit is ts_maxupri as well.
    case SchedClass::kTS:
    case SchedClass::kSHR: {
      tsinfo_t ts;
      memcpy(&ts, info.pc_clinfo, sizeof ts);
      value = ts.ts_maxupri;
      break;
    }
    case SchedClass::kFSS: {
      fssinfo_t fss;
      memcpy(&fss, info.pc_clinfo, sizeof fss);
      value = fss.fss_maxupri;
      break;
    }
    case SchedClass::kFX: {
      fxinfo_t fx;
      memcpy(&fx, info.pc_clinfo, sizeof fx);
      value = fx.fx_maxupri;
      break;
    }
    default: return false;
  }
  *limit = value;
  return true;
}

// RT and FX priorities run from 0 to the limit; the other ranges are symmetric, so a TS limit of
// 60 gives -60 to 60.
int low_of(SchedClass cls, int limit) {
  return cls == SchedClass::kRT || cls == SchedClass::kFX ? 0 : -limit;
}

// With an RT limit of 59 the default is 57; for the other classes it is the limit itself.
int default_of(SchedClass cls, int limit) { return cls == SchedClass::kRT ? limit - 2 : limit; }

int clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

// A record for a message with two arguments: the error number and the class.
MsgStruct* error_record(u32 msgnum, const char* text, int err, const char* cls) {
  char num[32];
  snprintf(num, sizeof num, "%d", err);
  MsgStruct* m = HXCMakeMsgRecord(msgnum, text, num);
  // A record that cannot take its second argument is freed, so the caller gets either a complete
  // record or null.
  if (m != nullptr && m->append_elem(MSGID_ARGS, cls, 0) != MSG_SOK) {
    delete m;
    m = nullptr;
  }
  return m;
}

}  // namespace

// Outside the global zone the stored value becomes 0. For an unknown class, or one the system
// cannot describe, 0 is returned and the caller's value stays as it was. A null pointer asks for
// the class default.
int HXCValidatePriorityValue(const char* sched_class, int* priority) {
  if (in_local_zone()) {
    if (priority != nullptr) *priority = 0;
    return 0;
  }
  const SchedClass cls = class_of(class_or_ts(sched_class));
  if (cls == SchedClass::kOther) return 0;
  id_t cid;
  int limit;
  if (!class_info(cls, &cid, &limit)) return 0;
  if (priority == nullptr) return default_of(cls, limit);
  *priority = clamp(*priority, low_of(cls, limit), limit);
  return *priority;
}

// Returns the count from formatting the prefix; text appended from args is not included in it.
int HXCFormCmd(char* buf, size_t size, const char* sched_class, int priority, const char* cmd,
               const char* args) {
  const unsigned n = static_cast<unsigned>(size);
  const char* command = cmd != nullptr ? cmd : "";
  const char* name = class_or_ts(sched_class);
  const SchedClass cls = class_of(name);
  id_t cid;
  int limit;
  int rc;
  // The class query runs only in the global zone and for a known class. Its id and limit are not
  // used here: a failure just selects TS without a priority.
  if (in_local_zone() || (cls != SchedClass::kOther && !class_info(cls, &cid, &limit))) {
    rc = hxcsnprintf(buf, n, "//usr//bin//priocntl -e -c TS %s ", command);
  } else if (cls == SchedClass::kRT) {
    rc = hxcsnprintf(buf, n, "//usr//bin//priocntl -e -c RT -p %d %s ", priority, command);
  } else if (cls != SchedClass::kOther) {
    // -p is the user priority and -m its limit, so the same number is given for both.
    rc = hxcsnprintf(buf, n, "//usr//bin//priocntl -e -c %s -p %d -m %d %s ", name, priority,
                     priority, command);
  } else {
    rc = hxcsnprintf(buf, n, "//usr//bin//priocntl -e %s ", command);
  }
  if (args != nullptr) hxcstrlcat(buf, args, n);
  return rc;
}

int HXCsystem(const char* cmd, const char* /*sched_class*/, int /*priority*/,
              const sigset_t* mask) {
  // The command text already carries the class and priority.
  HXCSpawnSpec spec;
  spec.sigmask = mask;
  return HXCSpawnShellAndWait(cmd, spec);
}

void HXCChangeClassAndPriority(const char* sched_class, int priority, int use_default,
                               MsgStruct** msg) {
  const char* name = class_or_ts(sched_class);
  const SchedClass cls = class_of(name);
  if (cls == SchedClass::kOther) {
    HXCLogClassNotSupported(msg, name);
    return;
  }
  id_t cid;
  int limit;
  if (!class_info(cls, &cid, &limit)) {
    // errno is saved first, because the formatting calls below may change it.
    const int e = errno;
    if (msg != nullptr) {
      char text[256];
      snprintf(text, sizeof text,
               "priocntl with PC_GETCID failed with error(%d). Class (%s) is not supported.", e,
               name);
      *msg = error_record(16004, text, e, name);
    }
    return;
  }
  if (use_default) priority = default_of(cls, limit);
  // Clamping comes after the default is chosen, so either kind of priority ends inside the range:
  // -75 for TS with a limit of 60 becomes -60.
  const pri_t p = static_cast<pri_t>(clamp(priority, low_of(cls, limit), limit));
  pcparms_t parms;
  memset(&parms, 0, sizeof parms);
  parms.pc_cid = cid;
  switch (cls) {
    case SchedClass::kRT: {
      rtparms_t rt{};
      rt.rt_pri = p;
      rt.rt_tqsecs = 0;
      rt.rt_tqnsecs = RT_TQDEF;
      memcpy(parms.pc_clparms, &rt, sizeof rt);
      break;
    }
    case SchedClass::kTS:
    case SchedClass::kSHR: {
      tsparms_t ts{};
      ts.ts_upri = p;
      // The user-priority limit is set to the priority itself, as the -m option does in a formed
      // command.
      ts.ts_uprilim = p;
      memcpy(parms.pc_clparms, &ts, sizeof ts);
      break;
    }
    case SchedClass::kFSS: {
      fssparms_t fss{};
      fss.fss_upri = p;
      fss.fss_uprilim = p;
      memcpy(parms.pc_clparms, &fss, sizeof fss);
      break;
    }
    case SchedClass::kFX: {
      fxparms_t fx{};
      fx.fx_upri = p;
      fx.fx_uprilim = p;
      fx.fx_tqsecs = 0;
      fx.fx_tqnsecs = FX_TQDEF;
      memcpy(parms.pc_clparms, &fx, sizeof fx);
      break;
    }
    default: break;
  }
  // The change is attempted whether or not a message is wanted; msg only decides whether a failure
  // is reported.
  if (priocntl(P_PID, P_MYID, PC_SETPARMS, &parms) == -1 && msg != nullptr) {
    const int e = errno;
    char text[256];
    snprintf(text, sizeof text, "priocntl with PC_SETPARMS failed with error(%d) for (%s) class",
             e, name);
    *msg = error_record(16005, text, e, name);
  }
}
