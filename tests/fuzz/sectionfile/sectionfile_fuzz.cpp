// Feeds arbitrary bytes to the section-file reader: it must neither crash nor hang and must
// release what it built. A store it accepts is written with the store's own writer and read
// again; when every name, key and value has a written form that reads back (no ";", "[",
// "]", apostrophe, double quote, line feed or NUL; names and keys without blanks and not "="),
// the second reading holds exactly the same sections, keys and values.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/ehttpd/kv.h"
#include "lib/ehttpd/sectionfile.h"
#include "support/FuzzSupport.h"

namespace {

bool writable(const char* s, bool name) {
  if (name && (*s == '\0' || strcmp(s, "=") == 0)) return false;
  if (!name && strcmp(s, "=") == 0) return false;
  for (; *s; ++s) {
    if (strchr(";[]'\"\n", *s)) return false;
    if (name && *s == ' ') return false;
  }
  return true;
}

struct Dump {
  std::string text;
  bool writable = true;
};

void dump_section(void* item, void* ctx) {
  const qx_pair* pair = static_cast<const qx_pair*>(item);
  Dump* d = static_cast<Dump*>(ctx);
  const char* name = static_cast<const char*>(pair->key);
  d->writable = d->writable && writable(name, true);
  d->text += std::string("[") + name + "]";
  const propertyset_t* ps = static_cast<const propertyset_t*>(pair->value);
  for (s32 i = 0; i < ps_getcount(ps); ++i) {
    const key_value_t* kv = ps_at(ps, i);
    const char* v = static_cast<const char*>(kv->data->data);
    d->writable = d->writable && writable(kv->key, true) && writable(v, false);
    d->text += std::string(kv->key) + '\x01' + v + '\x02';
  }
}

Dump dump(parser* p) {
  Dump d;
  qx_map_foreach(p->sections, dump_section, &d);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A token of more than 8,191 bytes ends the process by design; such inputs are not run.
  if (size >= 8192) return 0;
  parser* p = nullptr;
  if (conf_parse_buffer("fuzz.conf", reinterpret_cast<const char*>(data), size, &p) != 0) {
    fuzz_support::check(p == nullptr, "a refused file left a store");
    return 0;
  }
  const Dump first = dump(p);
  const std::string path = fuzz_support::scratch().sub("f.conf");
  free(p->filename);
  p->filename = strdup(path.c_str());
  fuzz_support::check(p_write(p) == 0, "the store cannot be written");
  parse_close(p);
  parser* q = nullptr;
  const int rc = parse_open(path.c_str(), nullptr, &q);
  if (first.writable) {
    fuzz_support::check(rc == 0, "a written store does not read back");
    fuzz_support::check(dump(q).text == first.text, "write and read changed the store");
  }
  parse_close(q);
  return 0;
}
