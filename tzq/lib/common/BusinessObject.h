// The root of the object model: every model object and the operation record keep their data
// as named attributes in one list, write themselves as JSON, add run-time attributes to a
// dump, and carry the stale flag with which a snapshot finds the objects it no longer names.
//
// The attribute list belongs to the object; attribute names are looked up without regard to
// case. A value or name stored as borrowed stays the caller's, everything else is freed with
// its attribute. A value of type OBJECT that owns its object destroys it through the virtual
// destructor, and the JSON writer asks the object for its own text. Instances come from the
// typed pools; each class declares its own allocation type. Used by one thread (the daemon's
// main loop or a tool's only thread); nothing is locked.
#pragma once

#include <cstring>

#include "lib/platform/HXCTypes.h"
#include "lib/primitives/Memory.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

class NVElem;
class NVList;
class VList;

class BusinessObject {
 public:
  TZQ_MEM_OPERATORS(MEM_BUSINESS_OBJECT)

  // An empty attribute list (names without case, unsorted, names and values owned, hashed:
  // the attributes are looked up by name all the time); stale.
  BusinessObject() : attribute_list(new NVList()) { attribute_list->set_hashed(true); }
  BusinessObject(const BusinessObject&) = delete;
  BusinessObject& operator=(const BusinessObject&) = delete;
  // Frees the attribute list with all it owns; subclasses free their own parts first.
  // The class has no out-of-line virtual operation besides the two JSON writers, which every
  // class overrides: programs that only hold business objects in values (the containers, the
  // JSON writer) then need nothing of this library, not even its type information.
  virtual ~BusinessObject() { delete attribute_list; }

  // The attribute list as one JSON object: a new[] text the caller frees. Null, with an ERROR
  // naming the object, when the text would pass the string builder's ceiling: a cut text is
  // never handed out. Every class overrides it; one with nothing to add returns the root's.
  virtual char* to_JSON() const = 0;
  // The same with "RuntimeAttributes" as its last member when `collect_rt_attrs` added some;
  // the attribute list holds no such member afterwards. Null as for `to_JSON`. Overridden as
  // `to_JSON` is.
  virtual char* get_dump_JSON() const = 0;
  // Receives the run-time attributes one by one, in their order.
  class RtAttrs {
   public:
    virtual void add(const char* name, s32 value) = 0;
    // A text (the receiver copies what it keeps); null gives the null value.
    virtual void add(const char* name, const char* text) = 0;
    // A list that stays the object's; null gives an empty one.
    virtual void add(const char* name, NVList* list) = 0;
    virtual void add(const char* name, VList* list) = 0;

   protected:
    ~RtAttrs() = default;
  };
  // Hands the run-time attributes to `rt`: 0 when the object has them (even none), 1 when it
  // has none to give (the root).
  virtual s32 visit_rt_attrs(RtAttrs&) const { return 1; }
  // Adds the run-time attributes to `rt_attrs`: 0 when it added some, 1 when it added nothing
  // (the root adds nothing). By default what `visit_rt_attrs` gives, texts copied, lists
  // borrowed.
  virtual s32 collect_rt_attrs(NVList* rt_attrs) const {
    if (rt_attrs == nullptr) return 1;
    struct Into final : RtAttrs {
      NVList& list;
      explicit Into(NVList& l) : list(l) {}
      void add(const char* name, s32 value) override { list.append(name, value); }
      void add(const char* name, const char* text) override {
        if (text == nullptr) {
          list.append(name);
        } else {
          const size_t n = strlen(text) + 1;
          char* copy = new char[n];
          memcpy(copy, text, n);
          list.append(name, copy, 0);
        }
      }
      void add(const char* name, NVList* l) override {
        if (l != nullptr) {
          list.append(name, l, 1);
        } else {
          list.append(name, new NVList(), 0);
        }
      }
      void add(const char* name, VList* l) override {
        if (l != nullptr) {
          list.append(name, l, 1);
        } else {
          list.append(name, new VList(), 0);
        }
      }
    } into(*rt_attrs);
    return visit_rt_attrs(into);
  }
  // A new deep copy of the attribute list (the caller's), null when there is none.
  virtual NVList* copy_attribute_list() const {
    return attribute_list != nullptr ? attribute_list->deep_dup() : nullptr;
  }
  // True when the object's texts are exactly its attribute list as the JSON writer writes it,
  // without the member `hidden_attribute` names (and, for the dump, with the run-time
  // attributes of `collect_rt_attrs` in place of a "RuntimeAttributes" member, as
  // `get_dump_JSON` gives them). A writer may then write the object in place instead of
  // asking for its text. False for the root: a class says so only for the texts it writes.
  virtual bool writes_attribute_list() const { return false; }
  // The attribute the object's texts leave out (looked up as attribute names are), or null.
  virtual const char* hidden_attribute() const { return nullptr; }
  // A short label of the object's kind for messages ("cluster", "vm"); empty for the root.
  virtual const char* object_label() const { return ""; }

  bool set_stale(bool stale) { return stale_flag = stale; }
  bool is_stale() const { return stale_flag; }

  // The list itself (the object's).
  NVList* get_attributes() const { return attribute_list; }
  // The attribute's element, or null (also for a null name).
  NVElem* get_attribute(const char* name) const;
  // The attribute's value when it is a named-value list (normally a key list), else null.
  NVList* get_attribute_keylist(const char* name) const;
  // The attribute's text when it holds one, else null.
  const char* get_attribute_str(const char* name) const;

  // Replace the value of the attribute `name` (whatever its kind; the old payload is freed
  // unless borrowed) or append a new attribute. False only for a null or empty name (an owned
  // payload handed in is then freed, so that nothing leaks).
  bool set_attribute(const char* name, s32 value);
  bool set_attribute(const char* name, char* value, bool borrowed);
  bool set_attribute(const char* name, NVList* value, bool borrowed);
  bool set_attribute(const char* name, VList* value, bool borrowed);
  bool set_attribute(const char* name, void* value, bool borrowed);
  // False for a null or empty name or when there is no such attribute; the attribute is freed
  // with what it owns.
  bool remove_attribute(const char* name);

  // Adds `key` to the key list of attribute `name`, making one (in place of an attribute of
  // another kind) when there is none; a present key changes nothing. Without `borrowed` the
  // key list takes over the caller's new[] text (freed at once when the key was present).
  // Always true (false only for a null name or key, whose text is then freed).
  bool add_attribute_key(const char* name, char* key, bool borrowed);
  // Adds each text of `keys` (value 0) to the key list of `name`, making it when absent;
  // present keys are not added twice. Without `borrowed` each added text moves from `keys`
  // to the key list (the list's element becomes a borrower). False for a null name or list or
  // when the attribute holds something other than a named-value list.
  bool add_attribute_keys(const char* name, VList* keys, bool borrowed);
  // Merges `map` into the named-value list of `name` (made, owned, when absent): texts and
  // value lists go in with `value_borrowed`, integers are copied, other kinds skipped, present
  // names keep their value. Without `value_borrowed` each text or list moves from `map` to the
  // attribute, without `key_borrowed` each member's name likewise. False for a null name or
  // map or when the attribute holds something other than a named-value list.
  bool add_attribute_map(const char* name, NVList* map, bool key_borrowed, bool value_borrowed);
  // Removes `key` from the key list of `name`, and the attribute when the list is then empty;
  // whether a key was removed (false when the attribute is no named-value list).
  bool remove_attribute_key(const char* name, const char* key);
  // Removes the attribute `name` whatever it holds; always true.
  bool remove_attribute_keys(const char* name);
  // Appends `object` (borrowed when `borrowed`) to the value list of `name`, made (owned) when
  // absent; false for a null name or object or when the attribute is not a value list.
  bool add_object_to_list(const char* name, NVList* object, bool borrowed);

  // Moves the member `name` of `source` into the attributes, replacing one of that name.
  // `kind` VTYPE_NULL: any kind. A VLIST asked for as an NVLIST with `key_list` becomes a key
  // list of the texts `validator` accepts (the source keeps its member); false when none
  // qualifies. Otherwise the member's kind must be `kind`; a moved named-value list loses the
  // members whose names `validator` refuses. False when the member is absent or of another
  // kind (the source then keeps it).
  bool acquire_attribute(NVList* source, const char* name, s8 kind,
                         bool (*validator)(const char*), bool key_list);

  // Whether `name` may name an object (a cluster, group or Tessarine): not null or empty, no
  // ":" or ">" (they join names into registry keys), no control character, not beginning
  // with "-" (option words).
  static bool is_valid_object_name(const char* name);
  // `name` made fit for one log line: control characters shown as "?", at most 255
  // characters, into `buffer` of `size` bytes; returns `buffer`.
  static const char* printable(const char* name, char* buffer, unsigned size);

  // The ERROR for a snapshot record's member of another kind than its class keeps (40137)
  // and the one for a record whose name cannot name an object (40136).
  static void log_wrong_kind(const char* member, const char* section);
  static void log_invalid_name(const char* section, const char* name);
  // The ERROR for a record whose "ClusterUUID" is not a UUID (40141), naming `record_sender`.
  static void log_invalid_uuid(const char* section, const char* uuid);

  // Who sent the records being taken in (a cluster's name, a file's path), for the refusals;
  // set by the intake while it takes a snapshot in, null otherwise.
  static const char* record_sender;

  // Set by the daemon's shut-down before it destroys the registries: objects then removed
  // write no messages about it.
  static bool destroy_objects;

 protected:
  template <class P, class Release>
  bool set_payload(const char* name, P* value, bool borrowed, Release release);
  // The text of the attribute list, or null (with the ERROR) at the ceiling.
  char* write_JSON(unsigned int rt_attrs_flag) const;

  // A name for messages: the object's label and, when it has one, its key attribute.
  virtual const char* message_name() const { return nullptr; }

  NVList* attribute_list;
  bool stale_flag = true;
};
