// The event handler that builds the data model from the JSON parser's events: every object
// becomes an NVList, every array a VList, strings STR values (escape sequences decoded),
// integers S32, true and false S8 1 and 0, null an empty STR. Numbers with a fraction or an
// exponent are not held by the model and are dropped with their member.
//
// Result shapes: a top-level object gives a VList holding one NVLIST element, a top-level array
// its own VList. `extract_data` hands the result over; until then the extractor owns it and
// everything it is building. A repeated member name keeps its first value. Use the result only
// after `JSONParser::parse` succeeded. Not thread-safe.
//
// The elements of one document are carved from large chunks (ElemPool) rather than each being
// a block of its own; they are freed, detached and moved as any other element, in any order
// and by any thread, before or after the extractor and the rest of the tree are gone.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/config/ParseEventHandler.h"
#include "lib/platform/HXCTypes.h"
#include "lib/primitives/ValueElem.h"

class NVList;
class VList;

struct obj_name_index_t;

// An object being built and its pending member name (`has_name`): `name` and `name_len`, in
// the text being read, or in `attr_name` when it was decoded. While the object is small,
// `seen` holds each member's name digest and name, so that the repeated-name check reads one
// array instead of walking the object's links; past that, `names` indexes the names
// (`indexed`) so that the check stays constant-time. The entry is kept, with its index's
// room, for the next objects.
struct obj_entry_t {
  // Objects up to this many members are checked by a scan of `seen`; wider ones through the
  // index, so that a hostile text of many members costs linear time.
  static constexpr size_t kIndexFrom = 32;
  struct seen_name {
    u32 digest;
    const char* name;
  };

  NVList* object;
  std::string attr_name;
  const char* name;
  size_t name_len;
  u32 name_hash;  // of the pending name in the index, 0 when not known
  bool has_name;
  bool indexed;
  obj_name_index_t* names;
  size_t seen_count;
  seen_name seen[kIndexFrom];
};

class JSONDataExtractor : public ParseEventHandler {
 public:
  JSONDataExtractor();
  ~JSONDataExtractor() override;

  JSONDataExtractor(const JSONDataExtractor&) = delete;
  JSONDataExtractor& operator=(const JSONDataExtractor&) = delete;

  // The result, handed to the caller (who releases it); null when no top-level value was
  // completed.
  VList* extract_data();
  // Releases the result (unless handed out) and all work in progress; starts empty.
  void reset();

  void object_start(const char* input, token_string_t* token) override;
  void object_end(const char* input, token_string_t* token, bool top_level) override;
  void attribute_separator(const char* input, token_string_t* token) override;
  void array_start(const char* input, token_string_t* token) override;
  void array_end(const char* input, token_string_t* token) override;
  void array_elem_separator(const char* input, token_string_t* token) override;
  void new_attribute(const char* input, token_string_t* token) override;
  void new_value(const char* input, token_string_t* token) override;

  // Slots visited and names compared by the repeated-name checks of wide objects since the
  // extractor was made: the work a text of many members costs, for tests of hostile texts.
  u64 name_probes_made() const { return name_probes; }
  // The hash a wide object's index first files a name of `len` bytes under (without case),
  // for tests that choose names to collide.
  static u32 name_slot_hash(const char* name, size_t len);

 private:
  // One open container: an object (with its pending name) or an array.
  struct open_entry {
    obj_entry_t* objentry;  // null for an array
    VList* array;
  };

  // A finished value on its way into its container.
  struct pending_value {
    enum kind_t { S8, S32, STR, VLIST, NVLIST } kind;
    s32 number;
    void* payload;  // the list, owned until placed; or the text, which the container copies
    size_t length;  // of the text
  };

  void release_work();
  // The pools let go of their chunks: the tree is the caller's, or gone.
  void drop_pools();
  // Into the innermost open container: appended to an array, or added to an object under its
  // pending name. The container takes the payload over; one that cannot be stored (no
  // container, no name, a repeated name) is released.
  void place(const pending_value& value);
  static void release(const pending_value& value);
  // current_objentry and current_array from the open containers.
  void refresh_current();
  // Adds to an object under its pending name unless the name is present; 1 when added.
  s32 add_member(obj_entry_t* entry, const pending_value& value, ElemPool* pool);
  // What the repeated-name checks of wide objects have cost (see name_probes_made).
  u64 name_probes = 0;
  void release_entry(obj_entry_t* entry);
  obj_entry_t* new_entry(NVList* object);

  VList* obj_list;
  void* current_object;  // not used
  obj_entry_t* current_objentry;
  char* attribute_name;  // not used
  VList* current_array;
  std::vector<open_entry> obj_stack;
  // Entries of closed objects, kept for the next objects of the text.
  std::vector<obj_entry_t*> spare_entries;
  bool ref;
  bool complete;  // a top-level value was completed
  // The members, array elements, objects and arrays of the document are carved from one
  // pool (its chunks are counted as member blocks); it lets go of its chunk when the result
  // is handed over or dropped.
  ElemPool pool{MEM_NVELEM};
  // Sizes the pool's next chunk for the document that starts at `text`.
  void expect_document(const char* text);
};
