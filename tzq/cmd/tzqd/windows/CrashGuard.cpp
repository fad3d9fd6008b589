#include "cmd/tzqd/windows/CrashGuard.h"

#include <cstdio>
#include <cstring>

#include "lib/platform/HXCSystem.h"
#include "lib/primitives/FFDC.h"
#include "lib/primitives/Log.h"

namespace tzqd {

namespace {

// The thread whose escaping exceptions the guard takes; 0 while nothing is guarded.
DWORD g_guarded_thread = 0;

constexpr DWORD kWaitMs = 3000;
constexpr u32 kMsgCritical = 30030;
constexpr const char* kCriticalText =
    "Exiting: tzqd has encountered a critical error. Please check tzqd logs";

// One Dr. Watson value: what it held before the step (when it existed) and whether the step
// wrote it, so that exactly what was written is put back.
struct SavedValue {
  const char* name;
  DWORD type = REG_NONE;
  BYTE old[260] = {};
  DWORD old_size = 0;
  bool had_old = false;  // the old value was read
  bool written = false;  // the new value was written
};

void set_value(SavedValue& v, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDrWatsonKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) !=
      ERROR_SUCCESS)
    return;  // left alone; the restore skips it
  v.old_size = sizeof v.old;
  v.had_old = RegQueryValueExA(key, v.name, nullptr, &v.type, v.old, &v.old_size) == ERROR_SUCCESS;
  v.written = RegSetValueExA(key, v.name, 0, type, static_cast<const BYTE*>(data), size) ==
              ERROR_SUCCESS;
  RegCloseKey(key);
}

void restore_value(const SavedValue& v) {
  if (!v.written) return;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDrWatsonKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    return;
  if (v.had_old) {
    RegSetValueExA(key, v.name, 0, v.type, v.old, v.old_size);
  } else {
    RegDeleteValueA(key, v.name);
  }
  RegCloseKey(key);
}

void report_critical() {
  MsgStruct* record = Log::mk_log_msg_msgstruct(HXC_MSG_CATEGORY, kMsgCritical, "%s", kCriticalText);
  if (record == nullptr) return;
  Log::write_ffdc(SEV_CRIT, __func__, __FILE__, static_cast<u32>(__LINE__), 0, HXC_MSG_CATEGORY,
                  kMsgCritical, record);
  // The administrative message takes the record.
  Log::admin_msg(SEV_CRIT, __func__, __FILE__, static_cast<u32>(__LINE__), HXC_MSG_CATEGORY,
                 kMsgCritical, record);
}

}  // namespace

bool use_exception_guard() {
  DWORD value = 0;
  unsigned long type = 0;
  unsigned long size = sizeof value;
  int err = 0;
  if (HXCRegQueryHKLMValue(kBaseKey, kGuardSwitch, &type, &value, &size, &err) != 0) return true;
  return type != REG_DWORD || size != sizeof value || value == 0;
}

int WakeupDoctorWatson() {
  char cwd[261] = "";
  if (GetCurrentDirectoryA(sizeof cwd - 1, cwd) >= sizeof cwd - 1) cwd[0] = '\0';
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE event = CreateEventA(&inherit, FALSE, FALSE, nullptr);
  char command[512];
  snprintf(command, sizeof command, "drwtsn32 -p %ld -e %llu -g",
           static_cast<long>(GetCurrentProcessId()),
           static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(event)));

  SavedValue values[3] = {{"VisualNotification"}, {"LogFilePath"}, {"CrashDumpFile"}};
  const DWORD zero = 0;
  set_value(values[0], REG_DWORD, &zero, sizeof zero);
  set_value(values[1], REG_SZ, cwd, static_cast<DWORD>(strlen(cwd) + 1));
  char dump[300];
  snprintf(dump, sizeof dump, "%s\\user.dmp", cwd);
  set_value(values[2], REG_SZ, dump, static_cast<DWORD>(strlen(dump) + 1));

  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS, nullptr,
                     nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (event != nullptr) {
      WaitForSingleObject(event, kWaitMs);
    } else {
      Sleep(kWaitMs);
    }
  }
  for (const SavedValue& v : values) restore_value(v);
  if (event != nullptr) CloseHandle(event);
  report_critical();
  return -1;
}

LONG WINAPI tzqd_exception_filter(EXCEPTION_POINTERS* /*info*/) {
  // Only what escapes the guarded thread is the guard's, as a frame around it would see.
  if (GetCurrentThreadId() != g_guarded_thread) return EXCEPTION_CONTINUE_SEARCH;
  Log::dump_ffdc(FFDC_ROLE_PEL, 1);
  if (!HXCIsOSVersion6OrLater()) {
    WakeupDoctorWatson();
    // The process ends right after this filter: the step's record reaches the dump only when
    // the capture is written out again.
    Log::dump_ffdc(FFDC_ROLE_PEL, 1);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

int run_program_entry(int argc, char** argv, MainFunction main) {
  if (use_exception_guard()) {
    g_guarded_thread = GetCurrentThreadId();
    SetUnhandledExceptionFilter(&tzqd_exception_filter);
  }
  main(argc, argv);
  return 0;
}

}  // namespace tzqd
