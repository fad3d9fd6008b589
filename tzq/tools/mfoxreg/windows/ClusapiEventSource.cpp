/*
 * Feeds mfoxreg with the events of the local failover cluster through functions looked up in
 * clusapi.dll. Open has to succeed first, since it fills the function pointers and cluster_;
 * CreatePort then sets port_, and Wait takes one event at a time from it. A step whose pointers
 * are still null returns failure, so calls made out of order are refused. The two converters size
 * their result with a first system call and fill it with a second.
 */
#include "tools/mfoxreg/windows/ClusapiEventSource.h"

#include <vector>

namespace mfoxreg {

std::string ToUtf8(const wchar_t* text, size_t length) {
  if (length == 0) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr,
                              nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n,
                                 nullptr, nullptr);
  return out;
}

std::wstring FromUtf8(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                 out.data(), n);
  return out;
}

ClusapiEventSource::~ClusapiEventSource() { ClosePort(); }

bool ClusapiEventSource::Open() {
  wchar_t computer[16];
  DWORD size = 16;
  if (!GetComputerNameW(computer, &size)) return false;
  // From the system folder only, never through the search order.
  api_ = LoadLibraryExW(L"clusapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (api_ == nullptr) return false;
  auto open = reinterpret_cast<OpenClusterFn>(
      reinterpret_cast<void*>(GetProcAddress(api_, "OpenCluster")));
  create_port_ = reinterpret_cast<CreatePortFn>(
      reinterpret_cast<void*>(GetProcAddress(api_, "CreateClusterNotifyPort")));
  get_notify_ = reinterpret_cast<GetNotifyFn>(
      reinterpret_cast<void*>(GetProcAddress(api_, "GetClusterNotify")));
  close_port_ = reinterpret_cast<ClosePortFn>(
      reinterpret_cast<void*>(GetProcAddress(api_, "CloseClusterNotifyPort")));
  // A missing OpenCluster fails here, while the other three pointers may stay null until
  // CreatePort and ClosePort test them.
  if (open == nullptr) return false;
  cluster_ = open(computer);
  return cluster_ != nullptr;
}

bool ClusapiEventSource::CreatePort(uint32_t filter, uintptr_t key) {
  if (cluster_ == nullptr || create_port_ == nullptr || get_notify_ == nullptr) return false;
  void* port = create_port_(INVALID_HANDLE_VALUE, cluster_, filter, key);
  if (port == nullptr || port == INVALID_HANDLE_VALUE) return false;
  port_ = port;
  return true;
}

void ClusapiEventSource::ClosePort() {
  if (port_ != nullptr && close_port_ != nullptr) close_port_(port_);
  port_ = nullptr;
}

uint32_t ClusapiEventSource::Wait(uint32_t timeout_ms, uint32_t* filter_type, std::string* name,
                                  uint32_t* room) {
  if (port_ == nullptr) return ERROR_INVALID_HANDLE;
  // One unit more than the call is told about, so data() points at real storage even when *room is
  // 0.
  std::vector<wchar_t> buf(*room + 1, L'\0');
  DWORD_PTR key = 0;
  DWORD type = 0, length = *room;
  DWORD code = get_notify_(port_, &key, &type, buf.data(), &length, timeout_ms);
  if (code == ERROR_SUCCESS) {
    // Keeps ToUtf8 within the units that were offered, whatever length came back.
    if (length > *room) length = *room;
    *filter_type = type;
    *name = ToUtf8(buf.data(), length);
  }
  // With ERROR_MORE_DATA the reported length still reaches the caller, uncapped; other codes, a
  // timeout among them, leave room unchanged.
  if (code == ERROR_SUCCESS || code == ERROR_MORE_DATA) *room = length;
  return code;
}

}  // namespace mfoxreg
