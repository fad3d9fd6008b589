// The registry that every registered class of the object model keeps: a named hash table of
// its objects by key (values borrowed) and a list of all of them in creation order (values
// borrowed), with the stale sweep that follows a snapshot.
//
// `T` derives from BusinessObject and provides `const char* registry_key() const` (the key it
// is registered under, unchanged while it is registered) and `VElem*& registry_entry()` (its
// own element of the list, so that it can be unlinked in one step). The registry never frees
// an object by itself: `remove` and the sweep do, through the deleting destructor. A table
// name can be registered only once in the process (the global table registry refuses a
// second one), so every class's registry has a name of its own. Used by one thread.
#pragma once

#include "lib/platform/HXCTypes.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

template <class T>
class ObjectRegistry {
 public:
  constexpr ObjectRegistry(const char* table_name, s32 buckets)
      : name_(table_name), buckets_(buckets) {}
  ObjectRegistry(const ObjectRegistry&) = delete;
  ObjectRegistry& operator=(const ObjectRegistry&) = delete;

  // Creates the table and the list once (and the global table registry when it is missing).
  // False when the table's name is taken: the registry then stays uncreated, so that every
  // look-up finds nothing and nothing can be registered.
  bool init() {
    if (table_ != nullptr) return true;
    HashTable::init();
    HashTable* table = new HashTable();
    if (table->init(name_, buckets_, ht_func) != 0) {
      delete table;
      return false;
    }
    table_ = table;
    list_ = new VList();
    return true;
  }
  bool ready() const { return table_ != nullptr; }

  // Frees the table (which leaves the global registry) and the list; the caller has removed
  // the objects first. Objects still registered are removed here, so none is left behind.
  void destroy() {
    if (table_ == nullptr) return;
    while (list_->head() != nullptr) {
      T* obj = static_cast<T*>(list_->head()->getobject());
      remove(obj);
    }
    delete table_;
    delete list_;
    table_ = nullptr;
    list_ = nullptr;
  }

  // The object registered under `key`, or null (null key, no registry, no match).
  T* find(const char* key) const {
    if (key == nullptr || table_ == nullptr) return nullptr;
    NVElem* e = table_->inquire(key);
    return e != nullptr && e->vtype() == VTYPE_OBJECT ? static_cast<T*>(e->getobject()) : nullptr;
  }

  // Registers a new object under its key at the end of the list. False (the object stays the
  // caller's) without a registry or when the key is taken.
  bool add(T* obj) {
    if (obj == nullptr || table_ == nullptr || obj->registry_key() == nullptr) return false;
    if (table_->append(obj->registry_key(), static_cast<BusinessObject*>(obj), 1) != 0) {
      return false;
    }
    obj->registry_entry() = list_->append(static_cast<BusinessObject*>(obj), 1);
    return true;
  }

  // Unregisters and destroys the object; `obj` becomes null. False for null.
  bool remove(T*& obj) {
    if (obj == nullptr) return false;
    if (table_ != nullptr) {
      NVElem* e = table_->inquire(obj->registry_key());
      if (e != nullptr && e->getobject() == obj) table_->remove(obj->registry_key());
    }
    VElem*& entry = obj->registry_entry();
    delete entry;  // borrowed: the object is not freed by the element
    entry = nullptr;
    delete obj;
    obj = nullptr;
    return true;
  }

  // After a snapshot: an object still stale (the snapshot did not name it) is removed, every
  // other one is marked stale for the next snapshot.
  void remove_stale() {
    remove_stale([this](T*& obj) { remove(obj); });
  }
  // The same with the class's own removal (which unlinks what the object is part of).
  template <class Remove>
  void remove_stale(Remove remove_one) {
    if (list_ == nullptr) return;
    for (VElem* v = list_->head(); v != nullptr;) {
      VElem* next = v->next();
      T* obj = static_cast<T*>(v->getobject());
      if (obj->is_stale()) {
        remove_one(obj);
      } else {
        obj->set_stale(true);
      }
      v = next;
    }
  }

  // Every object in creation order (elements hold borrowed objects); null before `init`.
  VList* list() const { return list_; }
  s32 count() const { return list_ != nullptr ? list_->count() : 0; }

 private:
  const char* name_;
  s32 buckets_;
  HashTable* table_ = nullptr;
  VList* list_ = nullptr;
};
