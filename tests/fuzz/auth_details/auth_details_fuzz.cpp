// Feeds arbitrary texts to the readers of the broker's answers about principals, groups, its
// clock and its UUID, the steps the validation, clock and UUID operations run on what their
// exchange brought. The first byte chooses the reader (modulo 4), the rest up to its first NUL
// is the answer:
//   0 principal details, 1 group details: 0 or a documented code, and on success a record
//     whose texts, id and groups are all there; an answer whose values the format can carry
//     (no double quote, no key text inside a value) is written again by the test broker's own
//     answer writer and read back to the same record.
//   2 the clock answer: 0 with a time the calendar can hold, or 0x6064; the time written as
//     the broker writes it reads back equal.
//   3 the UUID answer: the text as it came.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "broker/handlers_details.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_string.h"
#include "client/protocol/at_protocol_details.h"
#include "qlnsat_errors.h"

namespace {

using qlns::testbroker::Directory;

void fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "auth_details: %s\n%s\n", what, detail.c_str());
  abort();
}

bool parse_code(int rc) { return rc == 0 || rc == QLNSAT_ERR_INVALIDARG || rc == QLNSAT_ERR_NOMEM; }

// A value the key-value form carries as it stands: no quote ends it early and no key inside it
// is taken for the key itself.
bool carried(const std::string& v) {
  if (v.find('"') != std::string::npos) return false;
  for (const char* key : {"qlnsatcommand=", "qlnsatfullname=", "qlnsatcomment=", "qlnsatlocked=",
                          "qlnsatidtype=", "qlnsatid=", "qlnsatgroups="})
    if (v.find(key) != std::string::npos) return false;
  return true;
}

struct Details {
  std::string fullname, comment;
  int id_type = 0;
  int number = 0;
  std::string text;
  int locked = 0;
  std::vector<std::string> groups;
  bool operator==(const Details& o) const {
    return fullname == o.fullname && comment == o.comment && id_type == o.id_type &&
           (id_type == QLNSAT_ID_TYPE_TEXT ? text == o.text : number == o.number) &&
           locked == o.locked && groups == o.groups;
  }
};

// The read's result, and the texts and the id both kinds of details have (name: the
// principal's full name or the group's name).
template <class D>
bool read_common(int rc, D* d, const char* name, Details* out) {
  if (!parse_code(rc)) fail("undocumented result of a details reader");
  if (rc != 0) {
    if (d != nullptr) fail("a failed read handed out details");
    return false;
  }
  if (d == nullptr || name == nullptr || d->comment == nullptr) fail("details without their texts");
  if (d->id_type != QLNSAT_ID_TYPE_NUMBER && d->id_type != QLNSAT_ID_TYPE_TEXT)
    fail("an id of no documented type");
  if (d->id_type == QLNSAT_ID_TYPE_TEXT && d->id.text == nullptr)
    fail("a text id without its text");
  out->fullname = name;
  out->comment = d->comment;
  out->id_type = d->id_type;
  if (d->id_type == QLNSAT_ID_TYPE_TEXT)
    out->text = d->id.text;
  else
    out->number = d->id.number;
  return true;
}

bool read_prpl(const std::string& answer, Details* out) {
  qlnsat_prpl_details_t* d = nullptr;
  int rc = parse_validate_prpl(answer.c_str(), &d);
  if (!read_common(rc, d, d != nullptr ? d->fullname : nullptr, out)) return false;
  if (d->locked != 0 && d->locked != 1) fail("locked is neither 0 nor 1");
  if (d->num_groups < 0 || (d->num_groups > 0) != (d->groups != nullptr))
    fail("groups and their count disagree");
  out->locked = d->locked;
  for (int i = 0; i < d->num_groups; i++) {
    if (d->groups[i] == nullptr) fail("a group without its name");
    if (strchr(d->groups[i], ',') != nullptr) fail("a group holds the separator");
    out->groups.push_back(d->groups[i]);
  }
  at_free(d);
  return true;
}

bool read_group(const std::string& answer, Details* out) {
  qlnsat_group_details_t* d = nullptr;
  int rc = parse_validate_group(answer.c_str(), &d);
  if (!read_common(rc, d, d != nullptr ? d->name : nullptr, out)) return false;
  at_free(d);
  return true;
}

// The answer the test broker writes for the details, to a request for user u in domain dom.
std::string written(uint32_t type, const Details& d) {
  Directory::Entry e;
  e.fullname = d.fullname;
  e.comment = d.comment;
  e.idtype = d.id_type == QLNSAT_ID_TYPE_TEXT ? "text" : "number";
  e.id = d.id_type == QLNSAT_ID_TYPE_TEXT ? d.text : std::to_string(d.number);
  for (size_t i = 0; i < d.groups.size(); i++) e.groups += (i > 0 ? "," : "") + d.groups[i];
  e.locked = d.locked ? "true" : "false";
  Directory dir;
  if (type == 17)
    dir.add_principal("dom", "u", e);
  else
    dir.add_group("dom", "u", e);
  auto answer = dir.answer_validate(
      type, type == 17 ? "<command=\"ValidatePrpl\" username=\"u\" domain=\"dom\">"
                       : "<command=\"ValidateGroup\" username=\"u\" domain=\"dom\">");
  if (!answer) fail("the test broker wrote no answer");
  return *answer;
}

void details(bool prpl, const std::string& answer) {
  Details first;
  if (!(prpl ? read_prpl(answer, &first) : read_group(answer, &first))) return;
  std::vector<std::string> values = {first.fullname, first.comment, first.text};
  values.insert(values.end(), first.groups.begin(), first.groups.end());
  // One empty group is what no groups value writes back as.
  if (first.groups.size() == 1 && first.groups[0].empty()) return;
  for (const std::string& v : values)
    if (!carried(v)) return;
  const std::string again = written(prpl ? 17 : 19, first);
  Details second;
  if (!(prpl ? read_prpl(again, &second) : read_group(again, &second)))
    fail("the written answer does not read", again);
  if (!(second == first)) fail("the written answer reads to other details", answer + "\n" + again);
}

void clock(const std::string& answer) {
  long long t = 12345;
  int rc = read_clock_answer(answer.c_str(), &t);
  if (rc != 0) {
    if (rc != QLNSAT_ERR_SERVERRESPONSE) fail("undocumented result of the clock reader");
    if (t != 12345) fail("a failed clock read changed the time");
    return;
  }
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (static_cast<long long>(tt) != t || gmtime_r(&tt, &tm) == nullptr)
    fail("a time no calendar holds was accepted", answer);
  long long back = 0;
  if (read_clock_answer(std::to_string(t).c_str(), &back) != 0 || back != t)
    fail("the written time does not read back", answer);
}

void uuid(const std::string& answer) {
  at_string_t u{nullptr, 0};
  int rc = read_uuid_answer(answer.c_str(), &u);
  if (rc != 0 && rc != QLNSAT_ERR_NOMEM) fail("undocumented result of the UUID reader");
  if (rc == 0 && answer != (u.str != nullptr ? std::string(u.str, u.len) : std::string()))
    fail("the UUID is not the answer's text", answer);
  at_strfini(&u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  answer = answer.substr(0, answer.find('\0'));
  switch (data[0] % 4) {
    case 0:
      details(true, answer);
      break;
    case 1:
      details(false, answer);
      break;
    case 2:
      clock(answer);
      break;
    default:
      uuid(answer);
      break;
  }
  at_err_clear();
  return 0;
}
