/*
 * Maps names to untyped object pointers in a list that exists only between create() and free();
 * outside that span add() refuses and find() returns null.
 */
#include "lib/primitives/LdfRegistry.h"

#include "lib/primitives/LdfFormat.h"
#include "lib/primitives/NVList.h"

void LdfRegistry::create() {
  std::lock_guard<std::mutex> g(_lock);
  if (_ldf_nvlistp == nullptr) _ldf_nvlistp = new NVList(true, false);
}

void LdfRegistry::free() {
  std::lock_guard<std::mutex> g(_lock);
  delete _ldf_nvlistp;
  _ldf_nvlistp = nullptr;
}

s32 LdfRegistry::add(const char* name, void* obj) {
  std::lock_guard<std::mutex> g(_lock);
  if (_ldf_nvlistp == nullptr) return LDF_NOINIT;
  if (name == nullptr) return LDF_NONAME;
  // Only a result of 2 from append means a taken name; any other value counts as success.
  if (_ldf_nvlistp->append(name, obj, static_cast<s8>(1), nullptr, true) == 2) return LDF_EXISTS;
  return LDF_OK;
}

void* LdfRegistry::find(const char* name) {
  if (name == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(_lock);
  if (_ldf_nvlistp == nullptr) return nullptr;
  NVElem* e = _ldf_nvlistp->inquire(name, true);
  return e != nullptr ? e->getptr() : nullptr;
}

void LdfRegistry::remove(const char* name, void* obj) {
  if (name == nullptr) return;
  std::lock_guard<std::mutex> g(_lock);
  if (_ldf_nvlistp == nullptr) return;
  NVElem* e = _ldf_nvlistp->inquire(name, true);
  // After free() and create(), another object may hold this name; comparing pointers keeps the
  // earlier holder's removal from dropping it.
  if (e != nullptr && e->getptr() == obj) _ldf_nvlistp->remove(name);
}
