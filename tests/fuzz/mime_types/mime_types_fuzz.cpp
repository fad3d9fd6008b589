// Feeds arbitrary bytes to the embedded server's MIME types file reader as the file's text. Every
// mapping it keeps must be a non-empty word for both extension and type; the type of a name
// ending in a kept extension must be the first kept mapping that matches it, as an independent
// walk of the list finds it (the built-in table is consulted only when none does); releasing the
// list leaves it empty (the leak check sees the rest).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "lib/ehttpd/defs.h"
#include "lib/ehttpd/mime_type.h"
#include "lib/ehttpd/shttpd.h"

namespace {

bool is_word(const char* s, int len) {
  if (s == nullptr || len <= 0 || static_cast<int>(strlen(s)) != len) return false;
  for (int i = 0; i < len; ++i)
    if (strchr(" \t\r\n\v\f", s[i]) != nullptr) return false;
  return true;
}

// The first kept mapping whose extension ends name after a dot, or none.
const char* first_match(shttpd_ctx* ctx, const std::string& name) {
  for (llhead* l = ctx->mime_types.next; l != &ctx->mime_types; l = l->next) {
    const mime_type_link* m = LL_ENTRY(l, mime_type_link, link);
    const size_t n = static_cast<size_t>(m->ext_len);
    if (name.size() > n && name[name.size() - n - 1] == '.' &&
        strncasecmp(name.c_str() + name.size() - n, m->ext, n) == 0)
      return m->mime;
  }
  return nullptr;
}

std::string g_dir, g_path;

void remove_scratch() {
  unlink(g_path.c_str());
  rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/dev/shm/mime_types_fuzz.XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  g_dir = dir;
  g_path = g_dir + "/mime.types";
  atexit(remove_scratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(g_path.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);

  static shttpd_ctx* ctx = shttpd_new_context();
  set_mime_types(ctx, g_path.c_str());
  for (llhead* l = ctx->mime_types.next; l != &ctx->mime_types; l = l->next) {
    const mime_type_link* m = LL_ENTRY(l, mime_type_link, link);
    if (!is_word(m->ext, m->ext_len) || m->mime == nullptr ||
        !is_word(m->mime, static_cast<int>(strlen(m->mime))))
      abort();
    const std::string name = std::string("n.") + m->ext;
    const char* want = first_match(ctx, name);
    const char* got = get_mime_type(ctx, name.c_str(), static_cast<int>(name.size()));
    if (want == nullptr || got == nullptr || strcmp(want, got) != 0) abort();
  }
  free_mime_types(ctx);
  if (ctx->mime_types.next != &ctx->mime_types) abort();
  return 0;
}
