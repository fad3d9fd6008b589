/*
 * Fills, reads back and writes out one result message. Each formatting call ends in format_msg,
 * which drops the previous text and arguments, stores the numbers, then walks the same variadic
 * arguments twice: once for the argument texts, once for the message. A null text pointer marks an
 * empty record, and both output methods test it first. The exit code stands apart, since a new
 * message only ORs into it and so keeps what earlier ones left.
 */
#include "lib/config/HXCErrorMsg.h"

#include <cstdio>
#include <cstring>

#include "lib/config/JSONEscape.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/HXCUtils.h"
#include "lib/primitives/MsgStruct.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

constexpr const char kEmptyResponse[] = "[\n{\n\"ErrorMessages\" : [ ]\n}\n]\n";

// An empty list counts as no arguments, so a copied empty array adds no "Arguments" member to
// either output.
bool has_args(const VList* args) { return args != nullptr && args->count() > 0; }

}  // namespace

HXCErrorMsg::HXCErrorMsg() = default;

HXCErrorMsg::~HXCErrorMsg() { release_text(); }

void HXCErrorMsg::release_text() {
  delete[] _msg;
  _msg = nullptr;
  delete _args;
  _args = nullptr;
}

int HXCErrorMsg::format_success_msg(int catid, int msgid, const char* fmtp, ...) {
  va_list ap;
  va_start(ap, fmtp);
  const int n = format_msg(0, sev_success, catid, msgid, fmtp, ap);
  va_end(ap);
  return n;
}

int HXCErrorMsg::format_err_msg(int catid, int msgid, const char* fmtp, ...) {
  va_list ap;
  va_start(ap, fmtp);
  const int n = format_msg(0, sev_error, catid, msgid, fmtp, ap);
  va_end(ap);
  return n;
}

int HXCErrorMsg::format_err_msg_with_errno(int errornum, int catid, int msgid, const char* fmtp,
                                           ...) {
  va_list ap;
  va_start(ap, fmtp);
  const int n = format_msg(errornum, sev_error, catid, msgid, fmtp, ap);
  va_end(ap);
  return n;
}

int HXCErrorMsg::format_msg(int errornum, severity_t severity, int catid, int msgid,
                            const char* fmtp, va_list arg_ptr) {
  // The old text and list go before the new ones are formatted, so no argument may point into this
  // record's own text or arguments.
  release_text();
  _msg = new char[max_msg_size];
  _msg[0] = '\0';
  _errno = errornum;
  _cat_id = catid;
  _msg_id = msgid;
  _severity = static_cast<unsigned char>(severity);
  // Warnings count as well as errors. After set_exit_code(4) an error gives 4 | 1 = 5; a later
  // success leaves the 5 stored.
  if (severity != sev_success) _exit_code |= 1;
  if (fmtp == nullptr) return 0;

  // The arguments exactly as each was formatted into the text.
  va_list ap;
  // Reading a va_list uses it up, so each of the two passes works on its own copy of arg_ptr.
  va_copy(ap, arg_ptr);
  MsgStruct* texts = HXCUtils::msgargs_to_msgstruct(fmtp, ap, nullptr);
  va_end(ap);
  _args = HXCUtils::args_msgstruct_to_vlist(texts);
  delete texts;
  // A format without conversions leaves a null list, so get_args() tells "no arguments" by null
  // alone.
  if (!has_args(_args)) {
    delete _args;
    _args = nullptr;
  }

  va_copy(ap, arg_ptr);
  const int n = vsnprintf(_msg, max_msg_size, fmtp, ap);
  va_end(ap);
  // After a failed vsnprintf the buffer's content can't be relied on, so the text becomes empty
  // but not null: the record still counts as filled.
  if (n < 0) _msg[0] = '\0';
  return n;
}

NVList* HXCErrorMsg::attribute_list() const {
  if (_msg == nullptr) return nullptr;
  NVList* list = new NVList();
  list->append("Severity", static_cast<s32>(_severity));
  list->append("Message", text_dup(_msg), 0);
  list->append("Errno", _errno);
  list->append("MessageId", _msg_id);
  list->append("CategoryId", _cat_id);
  if (has_args(_args)) list->append("Arguments", _args->deep_dup(), 0);
  return list;
}

void HXCErrorMsg::update_from_JSON_data(NVList* json_data) {
  if (json_data == nullptr) return;
  const NVElem* e = json_data->inquire("Message");
  // A member of the wrong type is skipped like a missing one, and the field keeps its earlier
  // value.
  if (e != nullptr && e->vtype() == VTYPE_STR && e->getstr() != nullptr) {
    char* text = new char[max_msg_size];
    hxcstrlcpy(text, e->getstr(), max_msg_size);
    delete[] _msg;
    _msg = text;
  }
  if ((e = json_data->inquire("Errno")) != nullptr && e->vtype() == VTYPE_S32)
    _errno = e->gets32();
  if ((e = json_data->inquire("MessageId")) != nullptr && e->vtype() == VTYPE_S32)
    _msg_id = e->gets32();
  if ((e = json_data->inquire("CategoryId")) != nullptr && e->vtype() == VTYPE_S32)
    _cat_id = e->gets32();
  if ((e = json_data->inquire("Arguments")) != nullptr && e->vtype() == VTYPE_VLIST &&
      e->getvlist() != nullptr) {
    VList* copy = e->getvlist()->deep_dup();
    delete _args;
    _args = copy;
  }
  if ((e = json_data->inquire("Severity")) != nullptr && e->vtype() == VTYPE_S32) {
    const s32 sev = e->gets32();
    // The range is checked before the cast to unsigned char, which would turn 256 into 0, a
    // success.
    if (sev == sev_success || sev == sev_error || sev == sev_warning)
      _severity = static_cast<unsigned char>(sev);
  }
}

char* HXCErrorMsg::to_response_JSON(bool include_exit_code) const {
  if (_msg == nullptr) return text_dup(kEmptyResponse, sizeof kEmptyResponse - 1);

  HXCStrBuffer out(strlen(_msg) + 120);
  out << "[\n{\n\"ErrorMessages\" : [\n{\n";
  out << "\"Severity\" :" << static_cast<int>(_severity);
  out << ", \"Message\": ";
  json_quote_append(out, _msg);
  out << ", \"Errno\": " << static_cast<int>(_errno);
  out << ", \"MessageId\": " << static_cast<int>(_msg_id);
  out << ", \"CategoryId\": " << static_cast<int>(_cat_id);
  if (has_args(_args)) {
    out << ", \"Arguments\": [\n";
    // Separators go between the texts written, so values that are not texts leave no
    // dangling comma behind.
    bool first = true;
    for (const VElem* e = _args->head(); e != nullptr; e = e->next()) {
      if (e->vtype() != VTYPE_STR) continue;
      if (!first) out << ",\n";
      json_quote_append(out, e->getstr());
      first = false;
    }
    out << "\n]";
  }
  out << "}\n]";
  // A success record reports 0 even when bits are stored; the bits themselves stay for a later
  // error or warning.
  if (include_exit_code)
    out << ",\n\"ExitCode\" : " << static_cast<int>(is_success() ? 0 : _exit_code);
  out << "\n}\n]\n";
  return out.detach();
}
