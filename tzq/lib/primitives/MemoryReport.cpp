// The allocator's figures as a named-value list.

#include "lib/primitives/HXCString.h"
#include "lib/primitives/Memory.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"

// The list is created before a figure is read, so the report counts its own blocks too.
NVList* Memory::dist(s8 show_all) {
  NVList* report = new NVList;
  report->append("_total_bytes", total_bytes());
  report->append("_overage", overage());
  report->append("_total_bytes_high", total_bytes_high());
  report->append("_overage_high", overage_high());
  report->append("_blocks", blocks());
  for (s32 type = 0; type < MEMORY_MAX_TYPES; ++type) {
    const s32 live = count(type);
    if (live == 0 && !show_all) continue;
    const s32 bytes = type_bytes(type);
    // Whole division drops the remainder, and a type without live blocks gets 0 instead of a
    // division by zero.
    const s32 average = live != 0 ? bytes / live : 0;
    char line[255];
    hxcsnprintf(line, sizeof line, "%8d\t%8d\t%8d", live, average, bytes);
    // `line` is gone after this pass, so the entry gets a copy.
    report->append(Mem_names[type], text_dup(line), 0);
  }
  return report;
}

NVList* Mem_dist(s8 show_all) { return tzq_mem.dist(show_all); }
