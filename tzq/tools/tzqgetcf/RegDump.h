// The registry dump writer of the system-state collector: a key line, its values one line
// each (strings, lists of strings under one another, numbers in hex, short binary values in
// brackets and longer ones as hex lines, other types by number), then its subkeys depth first.
// The values of window layouts are named but never written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tzqgetcf/GetcfHost.h"

namespace tzqgetcf {

// The hex lines of a block: 16 bytes a line, 79 characters and a line feed each.
std::wstring HexBlockText(const uint8_t* data, size_t length);
// The lines of one value with the prefix width `width`.
std::wstring RegValueText(const std::wstring& name, unsigned long type,
                          const std::vector<uint8_t>& data, unsigned width);
// Dumps `subkey` below `parent` (nullptr: the root, HKEY_CLASSES_ROOT when `classes`) at
// `depth` into the open report; a key that does not open leaves nothing.
void DumpRegKey(GetcfHost& host, void* report, void* parent, bool classes,
                const std::wstring& subkey, unsigned depth, bool view64);
// The value lines of an open key, until the first value that cannot be read.
void DumpRegValues(GetcfHost& host, void* report, void* key, unsigned width);

}  // namespace tzqgetcf
