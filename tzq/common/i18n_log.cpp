/*
 * Adapts the catalog front end to the logger's table of function pointers. The logger holds an
 * opaque handle, made on opening and passed back to each later call until it is closed. Failures
 * come back as null or an error code.
 */
#include "common/i18n_log.h"

#include <cstring>

#include "common/i18n.h"
#include "lib/primitives/LogHooks.h"

namespace {

// What a log keeps: the front end's handle, which a change of language replaces.
struct LogCatalog {
  i18nHandle handle = nullptr;
};

void* open_catalog(const char* dir, const char* module, const char* language) {
  i18nHandle h = nullptr;
  // Nothing is allocated on failure, so null needs no closing.
  if (i18nOpen(&h, dir, module, language) != I18N_OK || h == nullptr) return nullptr;
  return new LogCatalog{h};
}

void close_catalog(void* handle) {
  auto* c = static_cast<LogCatalog*>(handle);
  if (c == nullptr) return;
  if (c->handle != nullptr) i18nClose(&c->handle);
  delete c;
}

// A language that cannot be opened leaves the handle on the previous one.
s32 change_lang(void* handle, const char* language) {
  auto* c = static_cast<LogCatalog*>(handle);
  if (c == nullptr || c->handle == nullptr || language == nullptr) return I18N_ENOHANDLE;
  return i18nChangeLang(&c->handle, language);
}

char* get_msg(void* handle, u32 category, u32 number, const char* const* args, int nargs,
              size_t* size) {
  *size = 0;
  auto* c = static_cast<LogCatalog*>(handle);
  // Six is the number of argument slots in the call below; slots not given stay null.
  if (c == nullptr || c->handle == nullptr || nargs < 0 || nargs > 6) return nullptr;
  const char* a[6] = {};
  for (int i = 0; i < nargs; ++i) a[i] = args[i];
  char* text = nullptr;
  size_t n = 0;
  if (i18nGetSafeMsg(&c->handle, category, number, &text, &n, a[0], a[1], a[2], a[3], a[4],
                     a[5]) != I18N_OK ||
      text == nullptr || n == 0) {
    return nullptr;
  }
  char* copy = new char[n];
  // n includes the NUL, so n - 1 bytes are copied and the terminator is written separately.
  std::memcpy(copy, text, n - 1);
  copy[n - 1] = '\0';
  *size = n;
  return copy;
}

const LogCatalogHook kHook{&open_catalog, &close_catalog, &change_lang, &get_msg};

}  // namespace

const LogCatalogHook* i18n_log_hook() { return &kHook; }
