// A registry of binary log objects by name: the writers keep one, the readers another. It
// does not own what it holds. Every call takes the registry's lock, so logs may be opened
// and closed on any thread.
#pragma once

#include <mutex>

#include "lib/platform/HXCLock.h"
#include "lib/platform/HXCTypes.h"

class NVList;

class LdfRegistry {
 public:
  LdfRegistry() = default;
  LdfRegistry(const LdfRegistry&) = delete;
  LdfRegistry& operator=(const LdfRegistry&) = delete;

  // Makes the name list once; later calls do nothing.
  void create();
  // Frees the list; objects still registered are forgotten.
  void free();
  // LDF_OK when `obj` was registered under `name`, LDF_NOINIT without a list, LDF_NONAME for
  // a null name, LDF_EXISTS when the name is taken.
  s32 add(const char* name, void* obj);
  // The object of that name, or null.
  void* find(const char* name);
  // Unregisters `name` when it is registered to `obj` (a list made again meanwhile does not
  // hold it).
  void remove(const char* name, void* obj);

 private:
  std::mutex _lock;
  NVList* _ldf_nvlistp = nullptr;
};
