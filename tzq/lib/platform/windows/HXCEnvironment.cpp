// The process environment on Windows. The product's directories come from the environment,
// else from the registry values the installer wrote, else from defaults below the system drive;
// whatever is found is put into the environment, so every later reader and every child sees
// the same value.
#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCRegText.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kBaseKey = "Software\\Taliven\\QLNStzq\\Base";
constexpr const char* kRootKey = "Software\\Taliven\\HXC\\Base";
// The longest value a variable takes here (HXCPutenv's limit).
constexpr size_t kValueMax = 4095;

bool named(const char* a, const char* b) { return _stricmp(a, b) == 0; }

bool env(const char* name, std::string* value) {
  char buf[4096];
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  if (n >= sizeof buf) return false;
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
  value->assign(buf, n);
  return true;
}

// Both the C runtime's copy and the process's own block, which children inherit.
bool put(const char* name, const char* value) {
  if (value[0] == '\0') {
    // The runtime removes a variable set to nothing; the process block keeps it empty.
    _putenv_s(name, "");
    return SetEnvironmentVariableA(name, "") != 0;
  }
  return _putenv_s(name, value) == 0;
}

void copy_out(const std::string& value, char* buf, size_t size) {
  if (buf != nullptr && size > 0) snprintf(buf, size, "%s", value.c_str());
}

// The registry value names that answer `name`, in order, and their key; false for others.
bool registry_names(const char* name, const char** key, const char* names[2]) {
  names[0] = names[1] = nullptr;
  *key = kBaseKey;
  if (named(name, "TZQ_HOME")) {
    names[0] = "HomeDirectory";
  } else if (named(name, "TZQ_CONF")) {
    names[0] = "ConfDirectory";
    names[1] = "HomeDirectory";
  } else if (named(name, "TZQ_LOG") || named(name, "TZQ_DIAG")) {
    names[0] = "LogDirectory";
    names[1] = "HomeDirectory";
  } else if (named(name, "TZQ_LDF")) {
    names[0] = "LdfDirectory";
    names[1] = "HomeDirectory";
  } else if (named(name, "TZQ_MESSAGES_DIR")) {
    *key = kRootKey;
    names[0] = "RootDirectory";
  } else {
    return false;
  }
  return true;
}

std::string system_drive() {
  std::string drive;
  return env("SystemDrive", &drive) ? drive : std::string("C:");
}

bool default_for(const char* name, std::string* value) {
  if (named(name, "TZQ_HOME")) {
    *value = system_drive() + "\\Program Files\\TALIVEN\\Meridane One";
  } else if (named(name, "TZQ_CONF") || named(name, "TZQ_LOG") || named(name, "TZQ_LDF") ||
             named(name, "TZQ_DIAG")) {
    if (!env("TZQ_HOME", value)) *value = system_drive() + "\\Program Files\\TALIVEN\\QLNStzq";
  } else if (named(name, "HXCONE_KMB_LIB")) {
    std::string windir;
    *value = env("windir", &windir) ? windir + "\\System32\\"
                                    : system_drive() + "\\WINNT\\System32\\";
  } else {
    return false;
  }
  return true;
}

}  // namespace

static_assert(HXC_REG_SZ == REG_SZ && HXC_REG_EXPAND_SZ == REG_EXPAND_SZ, "registry types");

int HXCRegValueText(unsigned long type, const void* data, size_t size, size_t max,
                    std::string* text) {
  return HXCRegValueText(type, data, size, max,
                         [](const std::string& name, std::string* value) {
                           return env(name.c_str(), value);
                         },
                         text);
}

s32 HXCGetenv(const char* name, char* buf, size_t size) {
  if (name == nullptr) return -1;
  std::string value;
  if (env(name, &value)) {
    copy_out(value, buf, size);
    return 0;
  }

  const char* key = nullptr;
  const char* names[2];
  if (registry_names(name, &key, names)) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) == ERROR_SUCCESS) {
      for (const char* v : names) {
        if (v == nullptr) break;
        char data[255];
        DWORD type = 0, len = sizeof data;
        std::string text;
        if (RegQueryValueExA(k, v, nullptr, &type, reinterpret_cast<BYTE*>(data), &len) !=
                ERROR_SUCCESS ||
            HXCRegValueText(type, data, len, kValueMax, &text) != 0)
          continue;
        copy_out(text, buf, size);
        bool stored = put(name, text.c_str());
        bool closed = RegCloseKey(k) == ERROR_SUCCESS;
        return stored && closed ? 0 : -1;
      }
      RegCloseKey(k);
    }
  }

  if (!default_for(name, &value)) return -1;
  copy_out(value, buf, size);
  return put(name, value.c_str()) ? 0 : -1;
}

s32 HXCPutenv(char* text) {
  if (text == nullptr) return -1;
  char copy[4096];
  snprintf(copy, sizeof copy, "%s", text);
  char* eq = strchr(copy, '=');
  if (eq == nullptr || eq == copy) return -1;
  *eq = '\0';
  return put(copy, eq + 1) ? 0 : -1;
}

int HXCDefaultHxcHome(char* buf, size_t size) {
  const std::string value = system_drive() + "\\Program Files\\TALIVEN\\Marovel";
  copy_out(value, buf, size);
  return put("HXC_HOME", value.c_str()) ? 0 : -1;
}
