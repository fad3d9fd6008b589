// The exclusion list of the kill handler's Windows form (see compat.h); plain text handling, so
// that every tree builds it and the fuzz build reaches it.
#include <stdlib.h>
#include <string.h>

#include "lib/ehttpd/compat.h"
#include "lib/ehttpd/qx_vector.h"

namespace {

// Whether the item starts with the name "exclude" (without regard to case) and "=".
bool is_exclude_item(const char* item) {
  // Eight characters without the NUL, the same 8 that kill_exclusions skips to reach the value. A
  // shorter item mismatches at its own NUL, so nothing past it is read.
  static const char kName[] = "exclude=";
  for (size_t i = 0; i < sizeof kName - 1; ++i) {
    char ch = item[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != kName[i]) return false;
  }
  return true;
}

}  // namespace

// The list starts with `own`, even for a null text, and the caller destroys it. Only the first
// "exclude" item counts: "exclude=1&exclude=2" with own 7 gives 7, 1.
qx_vector* kill_exclusions(const char* text, unsigned long own) {
  qx_vector* list = new_qx_vector(0, free);
  auto append = [&](unsigned long id) {
    u32* cell = static_cast<u32*>(malloc(sizeof(u32)));
    if (cell == nullptr) abort();
    *cell = static_cast<u32>(id);
    qx_vector_pushback(list, cell);
  };
  append(own);
  if (text == nullptr) return list;
  for (const char* item = text; item != nullptr;) {
    if (is_exclude_item(item)) {
      const char* value = item + 8;
      const char* end = value + strcspn(value, "&");
      // `<=` lets an empty last part through as id 0: "5|6x|" gives 5, 6, 0, and an empty value
      // gives a single 0. `end` is at "&" or the NUL, so stepping one past it stays a valid
      // pointer.
      for (const char* part = value; part <= end;) {
        const char* bar = static_cast<const char*>(memchr(part, '|', static_cast<size_t>(end - part)));
        const char* stop = bar != nullptr ? bar : end;
        unsigned long id = 0;
        for (const char* d = part; d < stop && *d >= '0' && *d <= '9'; ++d)
          id = id * 10 + static_cast<unsigned long>(*d - '0');
        append(id);
        part = stop + 1;
      }
      break;
    }
    const char* amp = strchr(item, '&');
    item = amp != nullptr ? amp + 1 : nullptr;
  }
  return list;
}

namespace {

bool excluded(qx_vector* exclude, unsigned long pid) {
  if (exclude == nullptr) return false;
  for (s32 i = 0; i < qx_vector_size(exclude); ++i) {
    const u32* id = static_cast<const u32*>(qx_vector_at(exclude, i));
    if (id != nullptr && *id == static_cast<u32>(pid)) return true;
  }
  return false;
}

}  // namespace

namespace {

// Appends the children of rows[parent] to `found`, then, for each in turn, theirs.
void collect_children(const std::vector<process_row>& rows, size_t parent, unsigned long root,
                      qx_vector* exclude, std::vector<bool>& taken, std::vector<size_t>& found) {
  const process_row& p = rows[parent];
  const size_t first = found.size();
  for (size_t i = 0; i < rows.size(); ++i) {
    const process_row& r = rows[i];
    // `taken` keeps a row from being added twice, which also ends the recursion when parent ids
    // form a loop.
    if (taken[i] || r.parent != p.pid || r.pid == root) continue;
    // Ids are reused, so a matching parent id is not enough: a row created at 90 cannot be the
    // child of a process created at 100. Equal times pass; 0 means unknown and fails.
    if (r.created == 0 || p.created == 0 || r.created < p.created) continue;
    // An excluded row is never added, so the walk does not descend into its children either.
    if (excluded(exclude, r.pid)) continue;
    taken[i] = true;
    found.push_back(i);
  }
  // The bounds are fixed first because the recursion appends to `found` as well. Indices stay
  // valid when the vector grows.
  const size_t last = found.size();
  for (size_t k = first; k < last; ++k) collect_children(rows, found[k], root, exclude, taken, found);
}

}  // namespace

// The results are positions in `rows`, not process ids, with a parent before its children. If no
// row has the id `root`, the result is empty.
std::vector<size_t> process_descendants(const std::vector<process_row>& rows, unsigned long root,
                                        qx_vector* exclude) {
  std::vector<size_t> found;
  std::vector<bool> taken(rows.size(), false);
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].pid == root) {
      taken[i] = true;  // never its own descendant
      collect_children(rows, i, root, exclude, taken, found);
      break;
    }
  return found;
}
