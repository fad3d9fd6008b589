#include "lib/common/TZQOperation.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <cstring>
#include <vector>

#include "lib/primitives/HXCString.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/NameCompare.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

bool empty(const char* text) { return text == nullptr || *text == '\0'; }

constexpr s32 kPeerMajorVersion = 0x70000;

// The JSON type each key of the wire form has, as the data model holds it.
struct WireKey {
  const char* name;
  s8 kind;
  constexpr size_t length() const { return std::char_traits<char>::length(name); }
};
constexpr WireKey kWireKeys[] = {
    {"OperationType", VTYPE_STR},      {"ObjectType", VTYPE_STR},
    {"IsOperationList", VTYPE_S32},    {"OperationList", VTYPE_VLIST},
    {"CLIOperation", VTYPE_S32},       {"SourceCluster", VTYPE_STR},
    {"SourceSystem", VTYPE_STR},       {"SourceMajorVersion", VTYPE_S32},
    {"SourceMaintVersion", VTYPE_S32}, {"ObjectContext", VTYPE_STR},
    {"TaskContext", VTYPE_NVLIST},     {"ObjectNames", VTYPE_VLIST},
    {"Objects", VTYPE_VLIST},          {"OperationOptions", VTYPE_VLIST},
    {"OperationOptionsMap", VTYPE_NVLIST}, {"Snapshot", VTYPE_NVLIST},
};

// Every element of the list is an object.
bool all_objects(const VList* list) {
  for (VElem* v = list->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) return false;
  }
  return true;
}

constexpr size_t kKeyCount = sizeof kWireKeys / sizeof kWireKeys[0];
// The keys' lengths, compared before the names.
constexpr auto kKeyLengths = [] {
  std::array<size_t, kKeyCount> out{};
  for (size_t i = 0; i < kKeyCount; ++i) out[i] = kWireKeys[i].length();
  return out;
}();
// Places in the table of the keys read one by one.
constexpr size_t kOperationType = 0, kObjectType = 1, kOperationList = 3, kObjectNames = 11,
                 kObjects = 12, kSnapshot = 15;
// The order in which a received record's keys take their places: the keys of the header,
// then the names, objects or snapshot, then the list and the options.
constexpr size_t index_of(const char* name) {
  for (size_t i = 0; i < kKeyCount; ++i) {
    if (std::string_view(kWireKeys[i].name) == name) return i;
  }
  return kKeyCount;
}
constexpr size_t kMoveOrder[] = {
    index_of("OperationType"),      index_of("ObjectType"),         index_of("SourceCluster"),
    index_of("SourceSystem"),       index_of("SourceMajorVersion"), index_of("SourceMaintVersion"),
    index_of("CLIOperation"),       index_of("ObjectContext"),      index_of("TaskContext"),
    index_of("IsOperationList")};
constexpr size_t kMoveOrderLast[] = {index_of("OperationList"), index_of("OperationOptions"),
                                     index_of("OperationOptionsMap")};
static_assert([] {
  for (size_t i : kMoveOrder) if (i >= kKeyCount) return false;
  for (size_t i : kMoveOrderLast) if (i >= kKeyCount) return false;
  return true;
}());
static_assert(kWireKeys[kOperationList].kind == VTYPE_VLIST && kWireKeys[kObjects].kind == VTYPE_VLIST &&
              kWireKeys[kObjectNames].kind == VTYPE_VLIST && kWireKeys[kSnapshot].kind == VTYPE_NVLIST);

// The keys' places by their digests, in an open table of twice the keys' count and more: a
// member's look-up reads the slot of its digest (and the few after it), not every key, and
// reads a name only when the digests match.
struct KeyTable {
  static constexpr size_t kSlots = 64;
  static_assert(kSlots >= 2 * kKeyCount);
  u32 digest[kSlots];
  u8 place[kSlots];  // the key's place plus one; 0 for a free slot
  static size_t slot_of(u32 digest) { return (digest * 0x9E3779B1u) >> 26; }
};
const KeyTable& key_table() {
  static const KeyTable table = [] {
    KeyTable t{};
    for (size_t i = 0; i < kKeyCount; ++i) {
      const u32 digest = name_digest(kWireKeys[i].name);
      size_t slot = KeyTable::slot_of(digest);
      while (t.place[slot] != 0) slot = (slot + 1) % KeyTable::kSlots;
      t.digest[slot] = digest;
      t.place[slot] = static_cast<u8>(i + 1);
    }
    return t;
  }();
  return table;
}

// The place in the table of the key `e` names, kKeyCount for none.
size_t key_place(const KeyTable& table, const NVElem* e) {
  const u32 digest = e->digest();
  for (size_t slot = KeyTable::slot_of(digest); table.place[slot] != 0;
       slot = (slot + 1) % KeyTable::kSlots) {
    if (table.digest[slot] != digest) continue;
    const size_t i = table.place[slot] - 1u;
    // Senders write the keys as the record names them: the exact comparison settles most.
    if (strcmp(e->name(), kWireKeys[i].name) == 0 || name_casecmp(e->name(), kWireKeys[i].name) == 0) {
      return i;
    }
  }
  return kKeyCount;
}

// The wire keys present in `data`, by their place in the table (the first of a name, as a
// look-up finds it), in one pass over the object. False when one has another JSON type than
// the table gives ("Objects" and "OperationList" hold objects only).
bool wire_keys_of(const NVList* data, NVElem* (&found)[kKeyCount]) {
  const KeyTable& table = key_table();
  for (NVElem*& f : found) f = nullptr;
  for (NVElem* e = data->head(); e != nullptr; e = e->next()) {
    const size_t i = key_place(table, e);
    if (i == kKeyCount || found[i] != nullptr) continue;
    if (e->vtype() != kWireKeys[i].kind) return false;
    if ((i == kOperationList || i == kObjects) && !all_objects(e->getvlist())) return false;
    found[i] = e;
  }
  return true;
}

// A key list of the non-empty texts of `names`, each once (compared without case), in their
// order, or null when none qualifies. The texts the list owns move to the key list; the
// others (lent, or kept in their value element's block, as the JSON reader makes them) are
// copied with their key elements into a pool of the key list's own that holds them and the
// list (one chunk for a usual record), so that a received list of names costs one allocation where an
// element of its own per name cost one each. Repeats are found first, through a table of the
// names taken so far by their digests, so that a long list costs no more than its length and
// the pool's chunk is made for what the key list will hold.
NVList* move_names(VList* names) {
  const size_t n = static_cast<size_t>(names->count());
  size_t cap = 16;
  while (cap < 2 * n) cap *= 2;
  struct Seen {
    const char* text;
    size_t len;
    u32 digest;
    VElem* from;
  };
  // Small lists (the usual case) keep their tables on the stack. The names taken lie in
  // their order; the table's slots hold their places plus one (0 for a free slot), so that
  // clearing it is a few wide stores.
  constexpr size_t kOnStack = 64;
  u32 slots_on_stack[kOnStack];
  Seen taken_on_stack[kOnStack / 2];
  std::vector<u32> slots_on_heap;
  std::vector<Seen> taken_on_heap;
  u32* slots = slots_on_stack;
  Seen* taken = taken_on_stack;
  if (cap > kOnStack) {
    slots_on_heap.resize(cap);
    taken_on_heap.resize(n);
    slots = slots_on_heap.data();
    taken = taken_on_heap.data();
  }
  std::memset(slots, 0, cap * sizeof *slots);
  size_t count = 0;
  size_t bytes = 0;
  for (VElem* v = names->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_STR || v->getstr() == nullptr || *v->getstr() == '\0') continue;
    const char* text = v->getstr();
    const size_t len = strlen(text);
    const u32 digest = name_digest(text, len);
    size_t slot = (digest * 0x9E3779B1u >> 8) & (cap - 1);
    bool repeat = false;
    while (slots[slot] != 0) {
      const Seen& s = taken[slots[slot] - 1];
      if ((repeat = s.digest == digest && name_casecmp(s.text, text) == 0)) break;
      slot = (slot + 1) & (cap - 1);
    }
    if (repeat) continue;
    taken[count] = Seen{text, len, digest, v};
    slots[slot] = static_cast<u32>(++count);
    if (v->ref() != 0 || v->str_inline()) bytes += (sizeof(NVElem) + len + 1 + 7) & ~static_cast<size_t>(7);
  }
  if (count == 0) return nullptr;
  // The pieces outlive the pool: each gives its room back when the record frees it. The key
  // list lies in the chunk with its elements.
  ElemPool pool(MEM_NVELEM);
  pool.expect_exactly(bytes + sizeof(NVList));
  NVList* keys = NVList::make(&pool);
  keys->set_key_list(true);
  keys->set_name_ref(true);
  for (size_t i = 0; i < count; ++i) {
    const Seen& t = taken[i];
    if (t.from->ref() == 0 && !t.from->str_inline()) {
      NVElem* e = nullptr;
      keys->append(t.text, static_cast<s32>(0), &e, false);
      e->set_name_ref(0);
      t.from->set_ref(1);
    } else {
      // Repeats were dropped above and the list is new: no look-up.
      keys->append_absent_key(t.text, t.len, t.digest, &pool);
    }
  }
  keys->set_name_ref(false);
  return keys;
}

const char* text_of(const NVList* list, const char* key) {
  if (list == nullptr) return nullptr;
  NVElem* e = list->inquire(key);
  return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

// A key list of the texts of `list`, each once.
NVList* keys_of(const VList* list) {
  NVList* keys = new NVList(false, true);
  for (VElem* v = list->head(); v != nullptr; v = v->next()) {
    if (v->vtype() == VTYPE_STR && v->getstr() != nullptr) {
      keys->append(v->getstr(), static_cast<s32>(0), nullptr, true);
    }
  }
  return keys;
}

}  // namespace

TZQOperation::~TZQOperation() = default;

TZQOperation* TZQOperation::create(const char* op_type, const char* obj_type) {
  if (empty(op_type) || empty(obj_type)) return nullptr;
  TZQOperation* op = new TZQOperation();
  op->set_text("OperationType", op_type);
  op->set_text("ObjectType", obj_type);
  op->set_attribute("IsOperationList", static_cast<s32>(0));
  return op;
}

TZQOperation* TZQOperation::create_list(const char* op_type, const char* obj_type) {
  TZQOperation* op = create(op_type, obj_type);
  if (op != nullptr) op->set_attribute("IsOperationList", static_cast<s32>(1));
  return op;
}

TZQOperation* TZQOperation::create_from_JSON_data(NVList* data) {
  NVElem* found[kKeyCount];
  if (data == nullptr || !wire_keys_of(data, found) || found[kOperationType] == nullptr ||
      found[kObjectType] == nullptr) {
    return nullptr;
  }
  TZQOperation* op = new TZQOperation();
  NVList* attrs = op->attribute_list;
  // Moves the element found for the key at place `i` of the table to the end of the record.
  auto move = [&](size_t i) {
    NVElem* e = found[i];
    if (e == nullptr) return;
    e->unlink();
    // The record's keys are distinct: each goes to the end without a look-up.
    if (NVElem* last = attrs->tail(); last != nullptr) {
      last->append(e);
    } else {
      attrs->attach_nvelem(e, e->ref(), e->name_ref());
    }
    found[i] = nullptr;
  };
  for (size_t i : kMoveOrder) move(i);
  // Names, objects or a snapshot: the first of them present, the others stay behind. The
  // names' texts move to the record's key list (repeats and empty names fall away).
  if (NVElem* names = found[kObjectNames]; names != nullptr) {
    NVList* keys = move_names(names->getvlist());
    if (keys != nullptr && strcmp(names->name(), "ObjectNames") == 0) {
      // The received element, named as the record names it, carries the key list in place of
      // the names it held (their texts moved to the key list), like the header's elements.
      names->set(keys, 0);
      move(kObjectNames);
    } else if (keys != nullptr) {
      attrs->append("ObjectNames", keys, 0);
    }
  } else if (found[kObjects] != nullptr) {
    move(kObjects);
  } else if (found[kSnapshot] != nullptr) {
    move(kSnapshot);
  }
  for (size_t i : kMoveOrderLast) move(i);
  return op;
}

bool TZQOperation::set_text(const char* key, const char* text) {
  if (empty(text)) return false;
  return set_attribute(key, text_dup(text), false);
}

bool TZQOperation::set_operation_type(const char* type) { return set_text("OperationType", type); }
bool TZQOperation::set_object_type(const char* type) { return set_text("ObjectType", type); }
bool TZQOperation::set_source_cluster(const char* name) { return set_text("SourceCluster", name); }
bool TZQOperation::set_source_system(const char* name) { return set_text("SourceSystem", name); }
bool TZQOperation::set_object_context(const char* name) { return set_text("ObjectContext", name); }

void TZQOperation::set_source_version() {
  set_attribute("SourceMajorVersion", kPeerMajorVersion);
  set_attribute("SourceMaintVersion", static_cast<s32>(0));
}

void TZQOperation::set_cli_operation(bool cli_op) {
  set_attribute("CLIOperation", static_cast<s32>(cli_op ? 1 : 0));
}

void TZQOperation::set_task_context(const char* task_id, s32 subtask_id) {
  if (empty(task_id) || subtask_id == 0) return;
  NVList* context = new NVList();
  context->append("TaskId", text_dup(task_id), 0);
  context->append("SubtaskId", subtask_id);
  set_task_context(context);
}

void TZQOperation::set_task_tag(const char* tag) {
  if (empty(tag)) return;
  NVList* context = new NVList();
  context->append("Tag", text_dup(tag), 0);
  set_task_context(context);
}

void TZQOperation::set_task_context(NVList* context) {
  if (context != nullptr) set_attribute("TaskContext", context, false);
}

bool TZQOperation::set_snapshot(NVList* snapshot) {
  return snapshot != nullptr && set_attribute("Snapshot", snapshot, false);
}

NVList* TZQOperation::key_list(const char* key) {
  NVElem* elem = get_attribute(key);
  if (elem == nullptr) {
    NVList* list = new NVList(false, true);
    attribute_list->append(key, list, 0);
    return list;
  }
  return elem->vtype() == VTYPE_NVLIST ? elem->getnvlist() : nullptr;
}

bool TZQOperation::add_object_name(const char* name) {
  if (empty(name) || get_attribute("Objects") != nullptr) return false;
  NVList* list = key_list("ObjectNames");
  if (list == nullptr) return false;
  list->append(name, static_cast<s32>(0), nullptr, true);
  return true;
}

bool TZQOperation::add_object_names(VList* names) {
  if (names == nullptr) return false;
  for (VElem* v = names->head(); v != nullptr; v = v->next()) {
    if (v->vtype() == VTYPE_STR) add_object_name(v->getstr());
  }
  return true;
}

bool TZQOperation::add_object(const char* name) { return add_object_record(name) != nullptr; }

NVList* TZQOperation::add_object_record(const char* name) {
  if (empty(name) || get_attribute("ObjectNames") != nullptr) return nullptr;
  NVList* object = new NVList();
  object->append("ObjectName", text_dup(name), 0);
  if (!add_object_to_list("Objects", object, false)) {
    delete object;
    return nullptr;
  }
  return object;
}

NVList* TZQOperation::get_object(const char* name) const {
  VList* objects = get_objects();
  if (name == nullptr || objects == nullptr) return nullptr;
  for (VElem* v = objects->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) continue;
    const char* n = text_of(v->getnvlist(), "ObjectName");
    if (n != nullptr && strcasecmp(n, name) == 0) return v->getnvlist();
  }
  return nullptr;
}

bool TZQOperation::add_attribute_record(const char* obj_name, NVList* record) {
  return add_attribute_record(get_object(obj_name), record);
}

bool TZQOperation::add_attribute_record(NVList* object, NVList* record) {
  NVElem* attrs = object != nullptr ? object->inquire("Attributes") : nullptr;
  if (object == nullptr || object->inquire("AttributeNames") != nullptr ||
      (attrs != nullptr && attrs->vtype() != VTYPE_VLIST)) {
    delete record;
    return false;
  }
  if (attrs == nullptr) object->append("Attributes", new VList(), 0, &attrs);
  attrs->getvlist()->append(record, 0);
  return true;
}

bool TZQOperation::add_object_attribute(const char* obj_name, const char* attr_name,
                                        const char* value) {
  if (empty(attr_name) || value == nullptr) return false;
  return add_object_attribute(get_object(obj_name), attr_name, value);
}

bool TZQOperation::add_object_attribute(const char* obj_name, const char* attr_name, s32 value) {
  if (empty(attr_name)) return false;
  return add_object_attribute(get_object(obj_name), attr_name, value);
}

bool TZQOperation::add_object_attribute(const char* obj_name, const char* attr_name,
                                        VList* value) {
  if (empty(attr_name) || value == nullptr) return false;
  return add_object_attribute(get_object(obj_name), attr_name, value);
}

bool TZQOperation::add_object_attribute(NVList* object, const char* attr_name, const char* value) {
  if (empty(attr_name) || value == nullptr) return false;
  NVList* record = new NVList();
  record->append("AttributeName", text_dup(attr_name), 0);
  record->append("Value", text_dup(value), 0);
  return add_attribute_record(object, record);
}

bool TZQOperation::add_object_attribute(NVList* object, const char* attr_name, s32 value) {
  if (empty(attr_name)) return false;
  NVList* record = new NVList();
  record->append("AttributeName", text_dup(attr_name), 0);
  record->append("Value", value);
  return add_attribute_record(object, record);
}

bool TZQOperation::add_object_attribute(NVList* object, const char* attr_name, VList* value) {
  if (empty(attr_name) || value == nullptr) return false;
  NVList* record = new NVList();
  record->append("AttributeName", text_dup(attr_name), 0);
  record->append("Value", keys_of(value), 0);
  return add_attribute_record(object, record);
}

bool TZQOperation::add_object_attribute_name(const char* obj_name, const char* attr_name) {
  NVList* object = get_object(obj_name);
  if (empty(attr_name) || object == nullptr || object->inquire("Attributes") != nullptr) {
    return false;
  }
  NVElem* elem = object->inquire("AttributeNames");
  if (elem == nullptr) object->append("AttributeNames", new NVList(false, true), 0, &elem);
  if (elem->vtype() != VTYPE_NVLIST) return false;
  elem->getnvlist()->append(attr_name, static_cast<s32>(0), nullptr, true);
  return true;
}

bool TZQOperation::add_object_attribute_names(const char* obj_name, VList* names) {
  NVList* object = get_object(obj_name);
  if (names == nullptr || object == nullptr || object->inquire("Attributes") != nullptr) {
    return false;
  }
  for (VElem* v = names->head(); v != nullptr; v = v->next()) {
    if (v->vtype() == VTYPE_STR) add_object_attribute_name(obj_name, v->getstr());
  }
  return true;
}

bool TZQOperation::add_oper_option(const char* option) {
  if (empty(option)) return false;
  NVList* list = get_operation_option();
  if (list == nullptr) {
    attribute_list->remove("OperationOptions");  // an empty received array
    list = key_list("OperationOptions");
  }
  list->append(option, static_cast<s32>(0), nullptr, true);
  return true;
}

bool TZQOperation::add_oper_options(VList* options) {
  if (options == nullptr) return false;
  for (VElem* v = options->head(); v != nullptr; v = v->next()) {
    if (v->vtype() == VTYPE_STR) add_oper_option(v->getstr());
  }
  return true;
}

bool TZQOperation::add_oper_options_map(NVList* options) {
  return options != nullptr && add_attribute_map("OperationOptionsMap", options, false, false);
}

bool TZQOperation::add_operation_to_list(TZQOperation* op, bool borrowed) {
  if (op == nullptr || op == this) return false;
  if (borrowed) return add_object_to_list("OperationList", op->attribute_list, true);
  NVList* taken = op->attribute_list;
  if (!add_object_to_list("OperationList", taken, false)) return false;
  op->attribute_list = new NVList();
  return true;
}

bool TZQOperation::set_list_attribute(const char* name, VList* list, bool borrowed) {
  return list != nullptr && set_attribute(name, list, borrowed);
}

bool TZQOperation::add_attribute_obj_list(const char* name, NVList* object, bool borrowed) {
  return add_object_to_list(name, object, borrowed);
}

s32 TZQOperation::get_source_major_min_version() const {
  NVElem* e = get_attribute("SourceMajorVersion");
  return e != nullptr && e->vtype() == VTYPE_S32 ? e->gets32() : -1;
}

s32 TZQOperation::get_source_maint_ppatch_version() const {
  NVElem* e = get_attribute("SourceMaintVersion");
  return e != nullptr && e->vtype() == VTYPE_S32 ? e->gets32() : -1;
}

void TZQOperation::get_source_version_str(char* buffer, u32 size) const {
  NVElem* major = get_attribute("SourceMajorVersion");
  NVElem* maint = get_attribute("SourceMaintVersion");
  if (buffer == nullptr || size == 0 || major == nullptr || maint == nullptr ||
      major->vtype() != VTYPE_S32 || maint->vtype() != VTYPE_S32) {
    return;
  }
  const u32 a = static_cast<u32>(major->gets32());
  const u32 b = static_cast<u32>(maint->gets32());
  hxcsnprintf(buffer, size, "%d.%d.%d.%d", static_cast<int>(a >> 16),
              static_cast<int>(a & 0xFFFF), static_cast<int>(b >> 16), static_cast<int>(b & 0xFFFF));
}

bool TZQOperation::is_cli_operation() const {
  NVElem* e = get_attribute("CLIOperation");
  return e != nullptr && e->vtype() == VTYPE_S32 && e->gets32() != 0;
}

bool TZQOperation::is_operation_list() const {
  NVElem* e = get_attribute("IsOperationList");
  return e != nullptr && e->vtype() == VTYPE_S32 && e->gets32() != 0;
}

VList* TZQOperation::get_attribute_list(const char* name) const {
  NVElem* e = get_attribute(name);
  return e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
}

const char* TZQOperation::get_task_id() const { return text_of(get_task_context(), "TaskId"); }

const char* TZQOperation::get_task_tag() const { return text_of(get_task_context(), "Tag"); }

s32 TZQOperation::get_subtask_id() const {
  NVList* context = get_task_context();
  NVElem* e = context != nullptr ? context->inquire("SubtaskId") : nullptr;
  return e != nullptr && e->vtype() == VTYPE_S32 ? e->gets32() : 0;
}

const char* TZQOperation::get_first_object_name() const {
  NVList* names = get_object_names();
  return names != nullptr && names->head() != nullptr ? names->head()->name() : nullptr;
}

NVList* TZQOperation::get_operation_option() {
  NVElem* e = get_attribute("OperationOptions");
  if (e == nullptr) return nullptr;
  if (e->vtype() == VTYPE_NVLIST) return e->getnvlist();
  if (e->vtype() != VTYPE_VLIST || e->getvlist()->count() == 0) return nullptr;
  NVList* keys = keys_of(e->getvlist());
  e->set(keys, 0);
  return keys;
}

VList* TZQOperation::get_object_attributes(const char* name) const {
  NVList* object = get_object(name);
  NVElem* e = object != nullptr ? object->inquire("Attributes") : nullptr;
  return e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
}

NVList* TZQOperation::get_object_attribute(const char* obj_name, const char* attr_name) const {
  VList* attrs = get_object_attributes(obj_name);
  if (attrs == nullptr || attr_name == nullptr) return nullptr;
  for (VElem* v = attrs->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) continue;
    const char* n = text_of(v->getnvlist(), "AttributeName");
    if (n != nullptr && strcasecmp(n, attr_name) == 0) return v->getnvlist();
  }
  return nullptr;
}

NVList* TZQOperation::get_object_attribute_names(const char* name) const {
  NVList* object = get_object(name);
  NVElem* e = object != nullptr ? object->inquire("AttributeNames") : nullptr;
  return e != nullptr && e->vtype() == VTYPE_NVLIST ? e->getnvlist() : nullptr;
}
