// The host configuration's platform part: the environment a Windows host keeps in its registry
// and the managed-host package's directory. See HostConfig.h.
#include "lib/commoncmd/HostConfig.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "lib/platform/HXCProcess.h"
#include "lib/primitives/CmdOperator.h"
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "lib/platform/HXCRegText.h"
#include "lib/platform/HXCSystem.h"
#endif

namespace {

constexpr const char* kMhHome = CmdOperator::kMhHome;

#ifdef _WIN32
constexpr const char* kEnvironmentKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr unsigned long kValueMax = 4096;

// A text value of HKEY_LOCAL_MACHINE, expanded when it is expandable; empty when it is
// missing, empty, not a text or too long.
std::string registry_text(const char* key, const char* name) {
  char buf[kValueMax];
  unsigned long size = sizeof buf, type = 0;
  int err = 0;
  std::string text;
  if (HXCRegQueryHKLMValue(key, name, &type, buf, &size, &err) != 0 ||
      HXCRegValueText(type, buf, size, kValueMax - 1, &text) != 0)
    return "";
  return text;
}

// NAME=value into the process environment, which keeps the text: it stays allocated.
void put_env(const char* name, const std::string& value) {
  std::string text = std::string(name) + "=" + value;
  if (text.size() > 4095) return;
  char* kept = new char[text.size() + 1];
  memcpy(kept, text.c_str(), text.size() + 1);
  if (HXCPutenv(kept) != 0) delete[] kept;
}
#endif

}  // namespace

void HostConfig::init_env_vars() {
#ifdef _WIN32
  for (const char* name : {"TZQ_HOME", "TZQ_CONF", "TZQ_LOG"}) {
    std::string value = registry_text(kEnvironmentKey, name);
    if (value.empty()) continue;
    put_env(name, value);
    if (strcmp(name, "TZQ_LOG") == 0) {
      put_env("TZQ_DIAG", value);
      put_env("TZQ_LDF", value);
    }
  }
#endif
}

void HostConfig::get_mh_home_dir(char* buffer) {
  if (buffer != nullptr) memcpy(buffer, kMhHome, strlen(kMhHome) + 1);
}

std::string HostConfig::get_mh_package_dir() { return CmdOperator::mh_package_dir(); }
