// Read-only file views over file-mapping objects. Windows refuses to shorten a file while a
// view of it is open, so a walk over a view is never cut and the guard has nothing to catch.
#include "lib/platform/HXCFileMap.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

size_t HXCMapGranularity() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return si.dwAllocationGranularity;
}

const unsigned char* HXCMapFile(int fd, u64 offset, size_t* lenp, bool populate) {
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  LARGE_INTEGER size{};
  if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size) ||
      offset >= static_cast<u64>(size.QuadPart)) {
    return nullptr;
  }
  // A view cannot reach past the file's end.
  const u64 left = static_cast<u64>(size.QuadPart) - offset;
  const size_t len = *lenp < left ? *lenp : static_cast<size_t>(left);
  if (len == 0) return nullptr;
  // The view keeps the mapping object alive; the handle is not needed after it is made.
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return nullptr;
  void* p = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(offset >> 32),
                          static_cast<DWORD>(offset & 0xFFFFFFFFu), len);
  CloseHandle(mapping);
  if (p == nullptr) return nullptr;
  *lenp = len;
  (void)populate;  // the system reads a view's pages in as they are touched
  return static_cast<const unsigned char*>(p);
}

void HXCUnmapFile(const unsigned char* view, size_t) {
  if (view != nullptr) UnmapViewOfFile(view);
}

// The system reads a view's pages as they are touched and drops them as memory is needed:
// nothing to ask for.
void HXCMapWillNeed(const unsigned char*, size_t) {}
void HXCMapDrop(const unsigned char*, size_t) {}

void HXCCutGuardInstall() {}
void HXCCutGuardArm(HXCCutJump*) {}
void HXCCutGuardLeave() {}
