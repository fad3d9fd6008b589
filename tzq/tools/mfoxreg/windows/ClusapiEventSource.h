// The local failover cluster as mfoxreg's event source. The cluster API is resolved from the
// system's clusapi.dll at run time (a machine without it, or without one of the functions,
// has no cluster or no port); its few prototypes are declared here.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "tools/mfoxreg/ClusterEventSource.h"

namespace mfoxreg {

class ClusapiEventSource : public ClusterEventSource {
 public:
  ~ClusapiEventSource() override;
  bool Open() override;
  bool CreatePort(uint32_t filter, uintptr_t key) override;
  void ClosePort() override;
  uint32_t Wait(uint32_t timeout_ms, uint32_t* filter_type, std::string* name,
                uint32_t* room) override;

 private:
  using OpenClusterFn = void*(WINAPI*)(LPCWSTR);
  using CreatePortFn = void*(WINAPI*)(void*, void*, DWORD, DWORD_PTR);
  using GetNotifyFn = DWORD(WINAPI*)(void*, DWORD_PTR*, DWORD*, LPWSTR, LPDWORD, DWORD);
  using ClosePortFn = BOOL(WINAPI*)(void*);

  HMODULE api_ = nullptr;
  void* cluster_ = nullptr;  // stays open until the process ends
  void* port_ = nullptr;
  CreatePortFn create_port_ = nullptr;
  GetNotifyFn get_notify_ = nullptr;
  ClosePortFn close_port_ = nullptr;
};

// UTF-8 and the system's UTF-16.
std::string ToUtf8(const wchar_t* text, size_t length);
std::wstring FromUtf8(const std::string& text);

}  // namespace mfoxreg
