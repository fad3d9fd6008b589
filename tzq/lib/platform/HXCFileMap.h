// Read-only views of open files, for the readers that walk large files in place, and the
// guard that lets such a walk notice a file cut under its view.
//
// Views are shared with the file: what another process writes shows. Offsets of a view are
// multiples of `HXCMapGranularity`. Thread-safe; the cut guard is per thread.
#pragma once

#include <setjmp.h>

#include <cstddef>

#include "lib/platform/HXCTypes.h"

// The unit view offsets are aligned to (the page size on Unix, the allocation granularity on
// Windows).
size_t HXCMapGranularity();
// A view of `*len` bytes of descriptor `fd` from `offset`, all its pages read in at once when
// `populate`. Null when it cannot be made. On Windows a view ends at the file's end: `*len`
// becomes what the view holds (on Unix the pages past the end fault; see the cut guard).
const unsigned char* HXCMapFile(int fd, u64 offset, size_t* len, bool populate);
void HXCUnmapFile(const unsigned char* view, size_t len);
// Hints: the pages are about to be read / are not needed again for a while.
void HXCMapWillNeed(const unsigned char* view, size_t len);
void HXCMapDrop(const unsigned char* view, size_t len);

// A walk over a view: `if (HXC_CUT_GUARD_SET(jump) != 0) { cut }`, then HXCCutGuardArm(&jump)
// before the walk and HXCCutGuardLeave after it. Control comes back to the test, non-zero,
// when the file was cut under the view during the walk; a fault anywhere else goes to the
// action that was there before. HXCCutGuardInstall (once per process, idempotent) sets this
// up. Windows never shortens a file while a view of it is open: there the walk is never cut.
#ifdef _WIN32
typedef jmp_buf HXCCutJump;
#define HXC_CUT_GUARD_SET(jump) 0
#else
typedef sigjmp_buf HXCCutJump;
#define HXC_CUT_GUARD_SET(jump) sigsetjmp(jump, 0)
#endif
void HXCCutGuardInstall();
void HXCCutGuardArm(HXCCutJump* jump);
void HXCCutGuardLeave();
