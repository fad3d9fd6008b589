// Command forming, scheduling classes and the command runner on Linux. The child applies the
// class and priority itself, so the command text carries neither.
#include <errno.h>
#include <sched.h>
#include <strings.h>

#include <cstdio>

#include "lib/platform/HXCProcess.h"
#include "lib/platform/unix/HXCMsgRecord.h"
#include "lib/platform/unix/HXCSpawn.h"
#include "lib/primitives/HXCString.h"

namespace {

// Ignores case, and a null class matches no name.
bool is_class(const char* sched_class, const char* name) {
  return sched_class != nullptr && strcasecmp(sched_class, name) == 0;
}

int clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

}  // namespace

// Returns the priority to use and also stores it when a pointer is given; an unknown class gives 0
// and leaves *priority alone. On Linux the RT range is 1 to 99, so 150 becomes 99, and the TS
// range is 0 to 0.
int HXCValidatePriorityValue(const char* sched_class, int* priority) {
  int policy;
  if (is_class(sched_class, "RT")) {
    policy = SCHED_RR;
  } else if (is_class(sched_class, "TS")) {
    policy = SCHED_OTHER;
  } else {
    return 0;
  }
  int low = sched_get_priority_min(policy);
  int high = sched_get_priority_max(policy);
  // No priority given: the default is two below the top for RT, 97 on Linux, as in
  // HXCChangeClassAndPriority.
  if (priority == nullptr) return policy == SCHED_RR ? high - 2 : high;
  *priority = clamp(*priority, low, high);
  return *priority;
}

int HXCFormCmd(char* buf, size_t size, const char* /*sched_class*/, int /*priority*/,
               const char* cmd, const char* args) {
  // The result is taken here, before args are appended.
  int n = hxcsnprintf(buf, static_cast<unsigned>(size), "%s ", cmd != nullptr ? cmd : "");
  if (args != nullptr) hxcstrlcat(buf, args, static_cast<unsigned>(size));
  return n;
}

int HXCsystem(const char* cmd, const char* sched_class, int priority, const sigset_t* mask) {
  HXCSpawnSpec spec;
  spec.sigmask = mask;
  // Any class but RT, null included, runs as SCHED_OTHER; the priority is handed on without
  // clamping.
  spec.sched_policy = is_class(sched_class, "RT") ? SCHED_RR : SCHED_OTHER;
  spec.sched_priority = priority;
  spec.unlock_memory = true;
  return HXCSpawnShellAndWait(cmd, spec);
}

// Acts on the caller itself (pid 0). *msg is written for an unknown class or a failed call, and
// left as it was on success.
void HXCChangeClassAndPriority(const char* sched_class, int priority, int use_default,
                               MsgStruct** msg) {
  int policy;
  u32 msgnum;
  const char* name;
  if (is_class(sched_class, "RT")) {
    policy = SCHED_RR;
    msgnum = 16002;
    name = "RT";
  } else if (is_class(sched_class, "TS")) {
    policy = SCHED_OTHER;
    msgnum = 16010;
    name = "TS";
  } else {
    HXCLogClassNotSupported(msg, sched_class);
    return;
  }
  int low = sched_get_priority_min(policy);
  int high = sched_get_priority_max(policy);
  if (use_default) priority = policy == SCHED_RR ? high - 2 : high;
  struct sched_param sp {};
  sp.sched_priority = clamp(priority, low, high);
  if (sched_setscheduler(0, policy, &sp) != 0 && msg != nullptr) {
    // Saved at once, because the formatting calls below may change errno.
    int e = errno;
    char text[256];
    char arg[32];
    snprintf(text, sizeof text, "sched_setscheduler failed with error(%d) for %s class", e, name);
    snprintf(arg, sizeof arg, "%d", e);
    *msg = HXCMakeMsgRecord(msgnum, text, arg);
  }
}
