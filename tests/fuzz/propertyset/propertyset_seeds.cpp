// Writes the seed corpus of the property set fuzz target with the packer itself:
//   propertyset_seeds <corpus directory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/ehttpd/kv.h"
#include "support/FuzzSupport.h"

namespace {

// Packs the set as it stands and writes exactly the n bytes ps_marshal reports; the packed block
// is this function's to free.
void put(const std::string& dir, const char* name, const propertyset_t* ps) {
  u32 n = 0;
  u8* b = ps_marshal(ps, &n);
  fuzz_support::write_file(dir + "/" + name, b, n);
  free(b);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: propertyset_seeds <corpus directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  fuzz_support::make_dirs(dir);
  propertyset_t* ps = new_ps(0);
  s32 five = 5;
  ps_add(ps, new_kv("a", 0, PS_INT32, 4, &five));
  // Packed while the set holds one entry. The same set grows below, so scalars.bin carries this
  // entry too, nine in all.
  put(dir, "int32.bin", ps);
  ps_add(ps, new_kv("s", 3, PS_STRING, 3, "ab"));
  u8 yes = 1;
  ps_add(ps, new_kv("b", 0, PS_BOOLEAN, 1, &yes));
  u64 big = 0x0102030405060708ULL;
  ps_add(ps, new_kv("t", 0, PS_TIME, 8, &big));
  ps_add(ps, new_kv("u", 0, PS_UINT64, 8, &big));
  // 0xD83D and 0xDE00 form a surrogate pair, one character in two units. sizeof counts the closing
  // zero as well, so the value is 8 bytes long.
  const u16 w[] = {'h', 0xD83D, 0xDE00, 0};
  ps_add(ps, new_kv("w", 0, PS_WSTRING, sizeof w, w));
  ps_add(ps, new_kv("bin", 0, PS_BINARY, 4, "\x00\x01\xfe\xff"));
  qx_guid g = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  ps_add(ps, new_kv("g", 0, PS_GUID, 16, &g));
  ps_add(ps, new_kv("o", 0, PS_OBJID, 16, &g));
  put(dir, "scalars.bin", ps);
  value_array_t* arr = new_val_array(0, PS_STRING);
  for (const char* t : {"x", "yz", ""}) {
    // The length includes the terminator: 2 for "x", 3 for "yz", 1 for the empty text.
    key_value_t* e = new_kv("", 0, PS_STRING, static_cast<u32>(strlen(t) + 1), t);
    qx_vector_pushback(arr->val_array, e->data);
    // The array now points to this data block, so the entry must let go of it before kv_free.
    e->data = nullptr;
    kv_free(e);
  }
  propertyset_t* outer = new_ps(0);
  ps_add(outer, new_kv("arr", 0, PS_ARRAY_FLAG | PS_STRING, 0, arr));
  // The scalar set goes in twice, under two types, so both nested forms carry the same nine
  // entries.
  ps_add(outer, new_kv("nest", 0, PS_PROPERTY_SET, 0, ps));
  ps_add(outer, new_kv("obj", 0, PS_OBJECT, 0, ps));
  put(dir, "nested.bin", outer);
  propertyset_t* empty = new_ps(0);
  put(dir, "empty.bin", empty);
  val_array_free(arr);
  ps_free(empty);
  ps_free(outer);
  ps_free(ps);
  return 0;
}
