// Feeds arbitrary bytes to the property sets' unpacker: it must neither crash nor read past the
// block, must release what it built, and whatever it accepts must pack back to a block that
// unpacks to the same packed form (two rounds of unpack and pack give the same bytes again;
// copies of a repeated key swap places on each unpacking). The printers
// and the deep copy run over every accepted set too.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/ehttpd/kv.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  propertyset_t* ps = nullptr;
  // A copy of exactly `size` bytes, so that any read beyond the block is caught.
  u8* block = static_cast<u8*>(malloc(size ? size : 1));
  if (size) memcpy(block, data, size);
  const int rc = ps_unmarshal(block, static_cast<u32>(size), &ps);
  free(block);
  if (rc != 0) {
    fuzz_support::check(ps == nullptr, "a refused block left a set");
    return 0;
  }
  u32 n1 = 0;
  u8* packed = ps_marshal(ps, &n1);
  fuzz_support::check(n1 == ps_binary_pack_size(ps), "packed size differs from its measure");
  propertyset_t* again = nullptr;
  fuzz_support::check(ps_unmarshal(packed, n1, &again) == 0, "a packed set does not unpack");
  u32 n2 = 0;
  u8* repacked = ps_marshal(again, &n2);
  // Unpacking puts a repeated key's later copy first, so such copies (at any depth) swap
  // places on every round: the second round brings back the first packed form.
  {
    propertyset_t* third = nullptr;
    fuzz_support::check(ps_unmarshal(repacked, n2, &third) == 0, "a packed set does not unpack");
    fuzz_support::check(ps_binary_pack_size(third) == n2, "a round changed the packed size");
    free(repacked);
    repacked = ps_marshal(third, &n2);
    ps_free(third);
  }
  fuzz_support::check(n1 == n2 && memcmp(packed, repacked, n1) == 0, "pack, unpack, pack differs");
  propertyset_t* copy = ps_copy(again);
  fuzz_support::check(ps_compare(copy, again) == ps_compare(again, copy), "comparison not symmetric");
  qx_stream* s = new_qx_stream(0);
  ps_print(s, copy, 0);
  ps_printjson(s, copy, 0);
  qx_delete_stream(s);
  free(packed);
  free(repacked);
  ps_free(copy);
  ps_free(again);
  ps_free(ps);
  return 0;
}
