// Feeds arbitrary command lines to tzqlog (the input split at NUL bytes into arguments): the
// scan, the checks, the shortening and code-set conversion of the parameters and the dispatch
// must neither crash nor read past the vector. An operation is reached only with a message and
// a Tessarine the line holds, a severity of 0 to 4, a number under 65535 and no more
// parameters than words; tags only with words of the line. The operations only record that
// they were reached; the logs write to /dev/null.
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/tzqlog/tzqlog.h"
#include "lib/primitives/VList.h"
#include "support/FuzzSupport.h"
#include "support/ToolFuzzSupport.h"

namespace {

std::vector<std::string>* g_words;

bool on_line(const char* text) { return fuzz_support::word_on_line(*g_words, text); }

int tags_only(const char* op, VList* tags) {
  fuzz_support::check(op != nullptr, "no operation word");
  fuzz_support::check(tags != nullptr && tags->count() > 0, "an empty tag list");
  for (VElem* v = tags->head(); v != nullptr; v = v->next()) {
    fuzz_support::check(on_line(v->getstr()), "a tag that is not on the line");
  }
  return 0;
}

int add_only(char* text, int sev, char* tzq, int msgid, VList* params, bool borrowed) {
  fuzz_support::check(text != nullptr && on_line(text), "a message that is not on the line");
  fuzz_support::check(sev >= 0 && sev <= 4, "a severity out of range");
  fuzz_support::check(tzq == nullptr || on_line(tzq), "a Tessarine that is not on the line");
  fuzz_support::check(msgid >= 0 && msgid < 65535, "a message number out of range");
  if (params != nullptr) {
    fuzz_support::check(params->count() < static_cast<int>(g_words->size()), "more parameters than words");
    for (VElem* v = params->head(); v != nullptr; v = v->next()) {
      fuzz_support::check(v->getstr() != nullptr, "a parameter without text");
    }
  }
  if (!borrowed) delete params;
  return 0;
}

void set_up_once() {
  fuzz_support::tool_logs_to_null("tzqlog");
  tzqlog_ops = {tags_only, add_only};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up_once();
  std::vector<std::string> words = fuzz_support::split_words("tzqlog", data, size);
  std::vector<std::string> kept = words;
  g_words = &kept;
  std::vector<char*> argv = fuzz_support::argv_of(words);
  (void)tzqlog_process_args(static_cast<int>(words.size()), argv.data(), nullptr, 0);
  return 0;
}
