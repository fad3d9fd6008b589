// Feeds arbitrary bytes to the daemon as the output of the service-level script: the entry it
// makes must neither crash nor leak, its recovery point holds no "=" and its lag lines are
// non-empty single lines, and the JSON the view writes of it reads back (write, read, write
// gives the same text twice; an ASCII output comes back byte for byte).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/common/ServiceGroup.h"
#include "lib/config/JSONDataExtractor.h"
#include "lib/config/JSONGenerator.h"
#include "lib/config/JSONParser.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"
#include "support/FuzzSupport.h"

using fuzz_support::check;

namespace {

VList* read_json(const char* text) {
  const size_t n = strlen(text);
  char* copy = new char[n + 1];
  memcpy(copy, text, n + 1);
  JSONParser parser(copy);
  JSONDataExtractor extractor;
  parser.set_event_handler(&extractor);
  ParseError pe;
  if (!parser.parse(pe)) return nullptr;
  return extractor.extract_data();
}

// The one SLAINFO record of an entry.
NVList* info_of(NVList* entry) {
  NVElem* e = entry != nullptr ? entry->inquire("SLAINFO") : nullptr;
  check(e != nullptr && e->vtype() == VTYPE_VLIST && e->getvlist()->count() == 1, "one SLAINFO record");
  VElem* v = e->getvlist()->head();
  check(v->vtype() == VTYPE_NVLIST, "SLAINFO holds an object");
  return v->getnvlist();
}

const char* text_of(NVList* record, const char* name) {
  NVElem* e = record->inquire(name);
  check(e != nullptr && e->vtype() == VTYPE_STR, name);
  return e->getstr();
}

VList* lags_of(NVList* record) {
  NVElem* e = record->inquire("ReplicationLagInfo");
  check(e != nullptr && e->vtype() == VTYPE_VLIST, "lag lines");
  return e->getvlist();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader hands the output on as a C text: it ends at the first NUL.
  std::string output(reinterpret_cast<const char*>(data), size);
  output.resize(strlen(output.c_str()));
  bool ascii = true;
  for (unsigned char c : output) ascii = ascii && c < 0x80;

  NVList* entry = ServiceGroup::sla_entry("cluster:group", 12, output.c_str());
  NVList* info = info_of(entry);
  const std::string point = text_of(info, "AppRecoveryPoint");
  check(point == "N/A" || (point.find('=') == std::string::npos && !point.empty()), "recovery point is one piece");
  for (VElem* v = lags_of(info)->head(); v != nullptr; v = v->next()) {
    check(v->vtype() == VTYPE_STR && v->getstr()[0] != '\0' && strchr(v->getstr(), '\n') == nullptr,
          "lag lines are non-empty single lines");
  }

  NVList doc;
  VList* groups = new VList();
  groups->append(entry, 0);
  doc.append("ServiceGroups", groups, 0);
  HXCStrBuffer text1(256);
  if (!JSONGenerator::convert(text1, &doc, 0)) return 0;  // past the writer's ceiling: refused, not cut

  VList* back = read_json(text1.str());
  if (back == nullptr || back->head() == nullptr || back->head()->vtype() != VTYPE_NVLIST) {
    fprintf(stderr, "the view's text does not read back:\n%s\n", text1.str());
    abort();
  }
  NVList* read_doc = back->head()->getnvlist();
  NVElem* read_groups = read_doc->inquire("ServiceGroups");
  check(read_groups != nullptr && read_groups->vtype() == VTYPE_VLIST && read_groups->getvlist()->count() == 1,
        "one entry read back");
  NVList* read_info = info_of(read_groups->getvlist()->head()->getnvlist());
  if (ascii) {
    check(point == text_of(read_info, "AppRecoveryPoint"), "recovery point read back unchanged");
    VElem* a = lags_of(info)->head();
    VElem* b = lags_of(read_info)->head();
    for (; a != nullptr && b != nullptr; a = a->next(), b = b->next()) {
      check(b->vtype() == VTYPE_STR && strcmp(a->getstr(), b->getstr()) == 0, "lag line read back unchanged");
    }
    check(a == nullptr && b == nullptr, "as many lag lines read back");
  }
  HXCStrBuffer text2(256);
  check(JSONGenerator::convert(text2, read_doc, 0), "the read-back text is written again");
  if (strcmp(text1.str(), text2.str()) != 0) {
    fprintf(stderr, "round trip changed the text:\n%s\n----\n%s\n", text1.str(), text2.str());
    abort();
  }
  delete back;
  return 0;
}
