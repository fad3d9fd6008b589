// The lock-file and log-file collectors of tzqgetcf. Every copy runs in process through the
// host (no command processor): the lock folder; the text logs, the daemon's binary logs, the
// diagnostics folder and the authentication files (never a file that holds a private key);
// the install logs of the managed-host package; the English message catalogs.
#pragma once

#include <string>

#include "tools/tzqgetcf/DSS.h"

namespace tzqgetcf {

// Whether the bytes hold a PEM private-key block ("-----BEGIN ... PRIVATE KEY-----").
bool HoldsPrivateKey(const std::string& content);
// A file-name match of the system's wildcard kind ("*" and "?"), without regard to case.
bool WildcardMatch(const std::wstring& pattern, const std::wstring& name);

class DSSLock : public DSS {
 public:
  void InitComp(DApp* parent) override;
  void Collect() override;
  void Finish() override { WriteCompleted(); }
};

class DSSLog : public DSS {
 public:
  void InitComp(DApp* parent) override;
  void Collect() override;
  void Finish() override { WriteCompleted(); }

 private:
  void CopyProductLogs();
  void CopyInstallLogs();
  void CopyMessageCatalogs();
  // The registry string `value` of `key` (260 characters at most); its "ERROR" line on failure.
  bool ReadValue(void* key, const wchar_t* key_path, const wchar_t* value, std::wstring* out);
  bool OpenKey(const wchar_t* key_path, void** key);
  // Enters `source` as the current folder; its "ERROR" line on failure.
  bool EnterSource(const std::wstring& source);
};

}  // namespace tzqgetcf
