// Signals, crash handling, event reporting, terminal input, time and system information,
// and memory.
#pragma once

#include <cstddef>

#include "lib/platform/HXCTypes.h"

// `size` bytes aligned to `alignment` (a power of two), released with free(); null when the
// alignment is not a power of two or memory is exhausted.
void* HXCMemAlign(size_t alignment, size_t size);
