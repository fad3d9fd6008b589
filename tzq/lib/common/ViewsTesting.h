// Test support for the display views: an answer text read back as the tools read it, and the
// few looks into it the view tests make.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/config/JSONDataExtractor.h"
#include "lib/config/JSONParser.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace views_testing {

// An answer read back: the object itself, or the object inside the one-element array of an
// error record's response form. Empty when the text is not valid JSON.
class Answer {
 public:
  explicit Answer(char* text) : text_(text != nullptr ? text : "") {
    delete[] text;
    char* copy = new char[text_.size() + 1];
    memcpy(copy, text_.c_str(), text_.size() + 1);
    JSONParser parser(copy);
    JSONDataExtractor extractor;
    parser.set_event_handler(&extractor);
    ParseError pe;
    if (!parser.parse(pe)) return;
    data_.reset(extractor.extract_data());
    VElem* first = data_ != nullptr ? data_->head() : nullptr;
    if (first != nullptr && first->vtype() == VTYPE_VLIST && first->getvlist()->head() != nullptr) {
      first = first->getvlist()->head();
    }
    if (first != nullptr && first->vtype() == VTYPE_NVLIST) object_ = first->getnvlist();
  }
  bool ok() const { return object_ != nullptr; }
  const std::string& text() const { return text_; }
  NVList* object() const { return object_; }
  // Whether the member is present.
  bool has(const char* member) const { return object_ != nullptr && object_->inquire(member) != nullptr; }
  // The integer member, -1 when absent.
  int integer(const char* member) const {
    NVElem* e = object_ != nullptr ? object_->inquire(member) : nullptr;
    return e != nullptr && e->vtype() == VTYPE_S32 ? e->gets32() : -1;
  }
  int exit_code() const { return integer("ExitCode"); }
  // The array member (null when absent).
  VList* list(const char* member) const {
    NVElem* e = object_ != nullptr ? object_->inquire(member) : nullptr;
    return e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
  }
  size_t count(const char* member) const {
    VList* l = list(member);
    return l != nullptr ? static_cast<size_t>(l->count()) : 0;
  }
  // The "MessageId" of every error record, in order.
  std::vector<int> message_ids() const {
    std::vector<int> out;
    VList* l = list("ErrorMessages");
    for (VElem* v = l != nullptr ? l->head() : nullptr; v != nullptr; v = v->next()) {
      NVElem* id = v->vtype() == VTYPE_NVLIST ? v->getnvlist()->inquire("MessageId") : nullptr;
      out.push_back(id != nullptr ? id->gets32() : -1);
    }
    return out;
  }
  // The "Message" of the first record.
  std::string first_message() const {
    VList* l = list("ErrorMessages");
    NVElem* m = l != nullptr && l->head() != nullptr ? l->head()->getnvlist()->inquire("Message") : nullptr;
    return m != nullptr ? m->getstr() : "";
  }
  // The `i`-th object of an array member.
  NVList* entry(const char* member, int i) const {
    VList* l = list(member);
    VElem* v = l != nullptr ? l->head() : nullptr;
    for (; v != nullptr && i > 0; --i) v = v->next();
    return v != nullptr && v->vtype() == VTYPE_NVLIST ? v->getnvlist() : nullptr;
  }

 private:
  std::string text_;
  std::unique_ptr<VList> data_;
  NVList* object_ = nullptr;
};

// An "ObjectNames" key list, or an option list, of the words.
struct Names {
  explicit Names(const std::vector<std::string>& names) : list(false, true) {
    for (const std::string& n : names) list.append(n.c_str(), static_cast<s32>(0));
  }
  NVList list;
};
using Options = Names;

// The text member of a record, "(absent)" when it has none.
inline std::string str(const NVList* record, const char* member) {
  NVElem* e = record != nullptr ? record->inquire(member) : nullptr;
  return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : "(absent)";
}

// The texts of an array member of a record.
inline std::vector<std::string> texts(const NVList* record, const char* member) {
  std::vector<std::string> out;
  NVElem* e = record != nullptr ? record->inquire(member) : nullptr;
  if (e == nullptr || e->vtype() != VTYPE_VLIST) return out;
  for (VElem* v = e->getvlist()->head(); v != nullptr; v = v->next()) {
    out.push_back(v->vtype() == VTYPE_STR ? v->getstr() : "(not a text)");
  }
  return out;
}

// The member names of a record, in order.
inline std::vector<std::string> members(const NVList* record) {
  std::vector<std::string> out;
  for (NVElem* e = record != nullptr ? record->head() : nullptr; e != nullptr; e = e->next()) out.push_back(e->name());
  return out;
}

}  // namespace views_testing
