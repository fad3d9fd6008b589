// The file a binary log fuzz input stands for, shared by the targets that read such files: a
// whole file, or (with `sound_header`) records under a header from the format's own encoder
// whose record count and end offset the input chooses.
#pragma once

#include <string>

#include "lib/primitives/LdfFormat.h"
#include "support/FuzzSupport.h"

namespace fuzz_support {

inline std::string ldf_file_of(Input& in, bool sound_header, u32 header_flags = 0) {
  if (!sound_header) return in.rest();
  const u32 total = in.u32();
  const u32 end_delta = in.u32();
  const std::string records = in.rest();
  ldf_header_t h = {};
  h.signature = LDF_SIGNATURE;
  h.ver_major = LDF_VER_MAJOR;
  h.ver_minor = LDF_VER_MINOR;
  h.flags = header_flags;
  h.total_msgs = total;
  h.offset_end = static_cast<u32>(LDF_HEADER_SIZE + records.size()) + end_delta;
  unsigned char raw[LDF_HEADER_SIZE];
  ldf_encode_header(h, raw);
  return std::string(reinterpret_cast<const char*>(raw), sizeof raw) + records;
}

}  // namespace fuzz_support
