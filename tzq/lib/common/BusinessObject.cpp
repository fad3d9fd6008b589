#include "lib/common/BusinessObject.h"

#include <cstring>

#include "lib/config/JSONGenerator.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/LogSafe.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

bool BusinessObject::destroy_objects = false;

namespace {

bool empty(const char* text) { return text == nullptr || *text == '\0'; }

// The names of the attributes that the model's lasting objects keep (groups, Tessarines,
// dependencies, clusters, hosts, machines), in byte order. An attribute of one of these names
// borrows the copy here instead of keeping one of its own: a model of thousands of groups
// would otherwise hold thousands of copies of each, every one a block of the pools. Only an
// exact match shares, so every attribute keeps its name as it was given.
constexpr const char* kSharedNames[] = {
    "ActionFlag", "AdminURL", "AvailabilityStatus", "BusinessServiceList", "ChildAction",
    "ChildActionPassword", "ChildActionUser", "ChildActionUserDomain", "ChildFaultScript",
    "ChildRecoveryScript", "ChildSG", "ClusterAddresses", "ClusterName", "ClusterType",
    "ClusterUUID", "ControllerCluster", "ControllerClusterList", "Description",
    "DisableControllerResiliency", "Enabled", "FaultPolicy", "FaultPolicyFlag", "FaultedFlag",
    "FaultedNodeList", "Frozen", "GlobalFlag", "GlobalGroupAuthority", "GroupName", "HostID", "ID",
    "IPAddresses", "IState", "Id", "IntendedOperationsState", "Lstate", "Name", "NewFault",
    "NodeName", "OnlineSGCount", "OperationInProgress", "ParentSG", "Platform", "RemoteClusterName",
    "RemoteClusterSgState", "RemoteClusterState", "RequestStateUpdate", "ServiceGroupIDList",
    "ServiceGroupList", "Sgscope", "State", "TcpPort", "Username", "VMName", "VMStart", "VMState",
    "VMStop", "VirtualMachineID",
};

constexpr int byte_compare(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

constexpr bool in_byte_order() {
  for (size_t i = 1; i < sizeof kSharedNames / sizeof kSharedNames[0]; ++i) {
    if (byte_compare(kSharedNames[i - 1], kSharedNames[i]) >= 0) return false;
  }
  return true;
}
static_assert(in_byte_order(), "the binary search needs the names in byte order");

// The shared copy of `name`, or null.
const char* shared_name(const char* name) {
  size_t low = 0;
  size_t high = sizeof kSharedNames / sizeof kSharedNames[0];
  while (low < high) {
    const size_t mid = (low + high) / 2;
    const int c = std::strcmp(name, kSharedNames[mid]);
    if (c == 0) return kSharedNames[mid];
    if (c < 0) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return nullptr;
}

// A free element about to become an attribute takes the shared copy of its name.
void share_name(NVElem* e) {
  if (const char* shared = shared_name(e->name())) e->borrow_name(shared);
}

// A new attribute `name` with a null value at the end of the list, which has none of that name.
NVElem* new_attribute(NVList* list, const char* name) {
  if (const char* shared = shared_name(name)) return list->attach_nvelem(new NVElem(shared, 1), 0, 1);
  NVElem* e = nullptr;
  list->append(name, &e);
  return e;
}

// The attribute's element, appended with a null value when absent.
NVElem* element_for(NVList* list, const char* name) {
  NVElem* e = list->inquire(name);
  if (e == nullptr) e = new_attribute(list, name);
  return e;
}

}  // namespace

// Stores a pointer payload under `name`; without a name an owned payload is freed (`release`).
template <class P, class Release>
bool BusinessObject::set_payload(const char* name, P* value, bool borrowed, Release release) {
  if (empty(name)) {
    if (!borrowed) release(value);
    return false;
  }
  element_for(attribute_list, name)->set(value, borrowed ? 1 : 0);
  return true;
}

char* BusinessObject::write_JSON(unsigned int rt_attrs_flag) const {
  HXCStrBuffer out(256);
  if (!JSONGenerator::convert(out, attribute_list, rt_attrs_flag)) {
    char buf[256];
    const char* name = message_name();
    TZQ_LOG_APP(SEV_ERR, 40129, "JSON text of %s [%s] exceeds the size limit and is not written",
                object_label(), printable(name != nullptr ? name : "", buf, sizeof buf));
    return nullptr;
  }
  return out.detach();
}

char* BusinessObject::to_JSON() const { return write_JSON(0); }

char* BusinessObject::get_dump_JSON() const {
  NVList* rt = new NVList();
  bool added = collect_rt_attrs(rt) == 0;
  if (added) {
    attribute_list->remove("RuntimeAttributes");
    attribute_list->append("RuntimeAttributes", rt, 1);
  }
  char* text = to_JSON();
  if (added) attribute_list->remove("RuntimeAttributes");  // borrowed: the list stays
  delete rt;
  return text;
}

NVElem* BusinessObject::get_attribute(const char* name) const {
  return name != nullptr ? attribute_list->inquire(name) : nullptr;
}

NVList* BusinessObject::get_attribute_keylist(const char* name) const {
  NVElem* e = get_attribute(name);
  return e != nullptr && e->vtype() == VTYPE_NVLIST ? e->getnvlist() : nullptr;
}

const char* BusinessObject::get_attribute_str(const char* name) const {
  NVElem* e = get_attribute(name);
  return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

bool BusinessObject::set_attribute(const char* name, s32 value) {
  if (empty(name)) return false;
  NVElem* e = element_for(attribute_list, name);
  e->set();
  e->set_ref(0);
  e->set(value);
  return true;
}

bool BusinessObject::set_attribute(const char* name, char* value, bool borrowed) {
  return set_payload(name, value, borrowed, [](char* p) { delete[] p; });
}

bool BusinessObject::set_attribute(const char* name, NVList* value, bool borrowed) {
  return set_payload(name, value, borrowed, [](NVList* p) { delete p; });
}

bool BusinessObject::set_attribute(const char* name, VList* value, bool borrowed) {
  return set_payload(name, value, borrowed, [](VList* p) { delete p; });
}

bool BusinessObject::set_attribute(const char* name, void* value, bool borrowed) {
  if (empty(name)) return false;
  // An owned pointer payload is a raw block of the value's size: only borrowed pointers are
  // meaningful for attributes.
  element_for(attribute_list, name)->set(value, borrowed ? 1 : 0);
  return true;
}

bool BusinessObject::remove_attribute(const char* name) {
  if (empty(name)) return false;
  return attribute_list->remove(name) == 1;
}

bool BusinessObject::add_attribute_key(const char* name, char* key, bool borrowed) {
  if (empty(name) || key == nullptr) {
    if (!borrowed) delete[] key;
    return false;
  }
  NVList* keys = get_attribute_keylist(name);
  if (keys == nullptr) {
    keys = new NVList(false, true);
    attribute_list->remove(name);
    new_attribute(attribute_list, name)->set(keys, 0);
  }
  if (keys->inquire(key) != nullptr) {
    if (!borrowed) delete[] key;
    return true;
  }
  NVElem* e = new NVElem(key, 1);
  e->set(static_cast<s32>(0));
  keys->attach_nvelem(e, 0, borrowed ? 1 : 0);
  return true;
}

bool BusinessObject::add_attribute_keys(const char* name, VList* keys, bool borrowed) {
  if (empty(name) || keys == nullptr) return false;
  NVElem* attr = get_attribute(name);
  if (attr != nullptr && attr->vtype() != VTYPE_NVLIST) return false;
  NVList* list = attr != nullptr ? attr->getnvlist() : nullptr;
  if (list == nullptr) {
    list = new NVList(false, true);
    if (attr != nullptr) {
      attr->set(list, 0);
    } else {
      new_attribute(attribute_list, name)->set(list, 0);
    }
  }
  for (VElem* v = keys->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_STR || v->getstr() == nullptr) continue;
    if (list->inquire(v->getstr()) != nullptr) continue;
    // The text can move only when the value list owns it on an array of its own (a text kept
    // in the element's block is copied).
    bool take = !borrowed && v->ref() == 0 && !v->str_inline();
    // Borrowed and moved texts are linked as they are; a text the list only lends is copied.
    NVElem* e = new NVElem(v->getstr(), borrowed || take ? 1 : 0);
    e->set(static_cast<s32>(0));
    list->attach_nvelem(e, 0, borrowed ? 1 : 0);
    if (take) v->set_ref(1);
  }
  return true;
}

bool BusinessObject::add_attribute_map(const char* name, NVList* map, bool key_borrowed,
                                       bool value_borrowed) {
  if (empty(name) || map == nullptr) return false;
  NVElem* attr = get_attribute(name);
  if (attr != nullptr && attr->vtype() != VTYPE_NVLIST) return false;
  NVList* target = attr != nullptr ? attr->getnvlist() : nullptr;
  if (target == nullptr) {
    target = new NVList();
    if (attr != nullptr) {
      attr->set(target, 0);
    } else {
      new_attribute(attribute_list, name)->set(target, 0);
    }
  }
  for (NVElem* m = map->head(); m != nullptr; m = m->next()) {
    const s8 kind = m->vtype();
    if (kind != VTYPE_STR && kind != VTYPE_VLIST && kind != VTYPE_S32) continue;
    if (target->inquire(m->name()) != nullptr) continue;
    // A name or payload moves only when the map owns it; what the map lends, and what lies in
    // the map element's own block, is copied.
    const bool move_name = !key_borrowed && m->name_ref() == 0 && !m->name_inline();
    NVElem* e = new NVElem(m->name(), key_borrowed || move_name ? 1 : 0);
    if (kind == VTYPE_S32) {
      e->set(m->gets32());
    } else if (!value_borrowed && m->ref() == 0) {
      if (kind == VTYPE_STR) {
        e->set(m->value()->take_str(), 0);
      } else {
        e->set(m->getvlist(), 0);
        m->set_ref(1);
      }
    } else if (value_borrowed) {
      if (kind == VTYPE_STR) e->set(m->getstr(), 1); else e->set(m->getvlist(), 1);
    } else {
      e->set(m->value());  // a lent payload is copied, and the copy is the attribute's
      e->set_ref(0);
    }
    target->attach_nvelem(e, e->ref(), key_borrowed ? 1 : 0);
    if (move_name) m->set_name_ref(1);
  }
  return true;
}

bool BusinessObject::remove_attribute_key(const char* name, const char* key) {
  NVList* keys = get_attribute_keylist(name);
  if (keys == nullptr || key == nullptr) return false;
  bool removed = keys->remove(key) == 1;
  if (keys->count() == 0) attribute_list->remove(name);
  return removed;
}

bool BusinessObject::remove_attribute_keys(const char* name) {
  if (!empty(name)) attribute_list->remove(name);
  return true;
}

bool BusinessObject::add_object_to_list(const char* name, NVList* object, bool borrowed) {
  if (empty(name) || object == nullptr) return false;
  NVElem* attr = get_attribute(name);
  if (attr == nullptr) {
    attr = new_attribute(attribute_list, name);
    attr->set(new VList(), 0);
  }
  if (attr->vtype() != VTYPE_VLIST) return false;
  attr->getvlist()->append(object, borrowed ? 1 : 0);
  return true;
}

bool BusinessObject::acquire_attribute(NVList* source, const char* name, s8 kind,
                                       bool (*validator)(const char*), bool key_list) {
  if (source == nullptr || empty(name)) return false;
  if (kind == VTYPE_NULL) {
    NVElem* e = source->detach_nvelem(name);
    if (e == nullptr) return false;
    share_name(e);
    attribute_list->attach_nvelem(e, e->ref(), e->name_ref());
    return true;
  }
  NVElem* member = source->inquire(name);
  if (member == nullptr) return false;
  if (kind == VTYPE_NVLIST && member->vtype() == VTYPE_VLIST && key_list) {
    NVList* keys = member->getvlist()->convertToNVList(false, validator);
    if (keys == nullptr) return false;
    keys->set_key_list(true);
    attribute_list->remove(name);
    new_attribute(attribute_list, name)->set(keys, 0);
    return true;
  }
  if (member->vtype() != kind) return false;
  NVElem* e = source->detach_nvelem(name);
  share_name(e);
  attribute_list->attach_nvelem(e, e->ref(), e->name_ref());
  if (kind == VTYPE_NVLIST && validator != nullptr && e->getnvlist() != nullptr) {
    NVList* list = e->getnvlist();
    for (NVElem* m = list->head(); m != nullptr;) {
      NVElem* next = m->next();
      if (!validator(m->name())) delete m;
      m = next;
    }
  }
  return true;
}

void BusinessObject::log_wrong_kind(const char* member, const char* section) {
  TZQ_LOG_APP(SEV_ERR, 40137, "Skipped [%s] in section [%s] of the snapshot: not of the expected kind",
              member, section);
}

void BusinessObject::log_invalid_name(const char* section, const char* name) {
  char buf[256];
  TZQ_LOG_APP(SEV_ERR, 40136, "Skipping a record of [%s] with the invalid name [%s]", section,
              printable(name, buf, sizeof buf));
}

const char* BusinessObject::record_sender = nullptr;

void BusinessObject::log_invalid_uuid(const char* section, const char* uuid) {
  TZQ_LOG_APP(SEV_ERR, 40141, "Skipping a record of [%s] with the invalid cluster UUID [%s] from [%s]",
              section, log_safe(uuid).c_str(), log_safe(record_sender).c_str());
}

bool BusinessObject::is_valid_object_name(const char* name) {
  if (empty(name) || name[0] == '-') return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    if (*p == ':' || *p == '>' || *p < 0x20 || *p == 0x7F) return false;
  }
  return true;
}

const char* BusinessObject::printable(const char* name, char* buffer, unsigned size) {
  return hxcprintable(name, buffer, size);
}
