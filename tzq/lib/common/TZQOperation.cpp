#include "lib/common/TZQOperation.h"

#include <cstring>

#include "lib/config/JSONGenerator.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

bool empty(const char* text) { return text == nullptr || *text == '\0'; }

// Sets `key` to an owned copy of `text`, replacing what was there.
void set_text(NVList* list, const char* key, const char* text) {
  list->remove(key);
  list->append(key, text_dup(text), 0);
}

}  // namespace

TZQOperation::TZQOperation() : attributes(new NVList()) {}

TZQOperation::~TZQOperation() { delete attributes; }

TZQOperation* TZQOperation::create(const char* op_type, const char* obj_type) {
  if (empty(op_type) || empty(obj_type)) return nullptr;
  TZQOperation* op = new TZQOperation();
  set_text(op->attributes, "OperationType", op_type);
  set_text(op->attributes, "ObjectType", obj_type);
  op->attributes->append("IsOperationList", static_cast<s32>(0));
  return op;
}

void TZQOperation::set_cli_operation(bool cli_op) {
  attributes->remove("CLIOperation");
  attributes->append("CLIOperation", static_cast<s32>(cli_op ? 1 : 0));
}

NVList* TZQOperation::key_list(const char* key) {
  NVElem* elem = attributes->inquire(key);
  if (elem == nullptr) {
    NVList* list = new NVList(true, true);
    attributes->append(key, list, 0);
    return list;
  }
  return elem->vtype() == VTYPE_NVLIST ? elem->getnvlist() : nullptr;
}

bool TZQOperation::add_object_names(VList* names) {
  if (names == nullptr || attributes->inquire("Objects") != nullptr) return false;
  NVList* list = key_list("ObjectNames");
  if (list == nullptr) return false;
  for (VElem* v = names->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_STR || empty(v->getstr())) continue;
    list->append(v->getstr(), static_cast<NVElem**>(nullptr), true);
  }
  return true;
}

bool TZQOperation::add_oper_options(VList* options) {
  if (options == nullptr) return false;
  NVList* list = key_list("OperationOptions");
  if (list == nullptr) return false;
  for (VElem* v = options->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_STR || empty(v->getstr())) continue;
    if (list->inquire(v->getstr(), true) != nullptr) continue;
    list->append(v->getstr());
  }
  return true;
}

bool TZQOperation::add_oper_options_map(NVList* options) {
  if (options == nullptr) return false;
  NVElem* elem = attributes->inquire("OperationOptionsMap");
  NVList* map = nullptr;
  if (elem != nullptr && elem->vtype() == VTYPE_NVLIST) {
    map = elem->getnvlist();
  } else {
    attributes->remove("OperationOptionsMap");
    map = new NVList();
    attributes->append("OperationOptionsMap", map, 0);
  }
  for (NVElem* e = options->head(); e != nullptr; e = e->next()) {
    map->remove(e->name());
    map->append(e->name(), e->value());
  }
  return true;
}

void TZQOperation::set_task_tag(const char* tag) {
  if (empty(tag)) return;
  NVList* context = new NVList();
  context->append("Tag", text_dup(tag), 0);
  set_task_context(context);
}

void TZQOperation::set_task_context(NVList* context) {
  if (context == nullptr) return;
  attributes->remove("TaskContext");
  attributes->append("TaskContext", context, 0);
}

bool TZQOperation::set_source_cluster(const char* name) {
  if (empty(name)) return false;
  set_text(attributes, "SourceCluster", name);
  return true;
}

bool TZQOperation::add_object(const char* name) {
  if (empty(name) || attributes->inquire("ObjectNames") != nullptr) return false;
  NVElem* elem = attributes->inquire("Objects");
  if (elem == nullptr) {
    attributes->append("Objects", new VList(), 0, &elem);
  }
  if (elem->vtype() != VTYPE_VLIST) return false;
  NVList* object = new NVList();
  object->append("ObjectName", text_dup(name), 0);
  elem->getvlist()->append(object, 0);
  return true;
}

NVList* TZQOperation::find_object(const char* name) const {
  NVElem* elem = attributes->inquire("Objects");
  if (name == nullptr || elem == nullptr || elem->vtype() != VTYPE_VLIST) return nullptr;
  for (VElem* v = elem->getvlist()->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) continue;
    NVElem* n = v->getnvlist()->inquire("ObjectName");
    if (n != nullptr && n->vtype() == VTYPE_STR && strcasecmp(n->getstr(), name) == 0) {
      return v->getnvlist();
    }
  }
  return nullptr;
}

bool TZQOperation::add_object_attribute_names(const char* obj_name, VList* names) {
  NVList* object = find_object(obj_name);
  if (object == nullptr || names == nullptr || object->inquire("Attributes") != nullptr) {
    return false;
  }
  NVElem* elem = object->inquire("AttributeNames");
  if (elem == nullptr) object->append("AttributeNames", new NVList(true, true), 0, &elem);
  if (elem->vtype() != VTYPE_NVLIST) return false;
  for (VElem* v = names->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_STR || empty(v->getstr())) continue;
    elem->getnvlist()->append(v->getstr(), static_cast<NVElem**>(nullptr), true);
  }
  return true;
}

char* TZQOperation::to_JSON() const {
  HXCStrBuffer out(1024);
  if (!JSONGenerator::convert(out, attributes, 0)) return nullptr;
  return out.detach();
}
