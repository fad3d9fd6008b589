// Feeds arbitrary command lines to tzqgrp (the input split at NUL bytes into arguments): the
// scan, the checks and the dispatch must neither crash nor read past the vector, and an
// operation is reached only with words the line holds. The operations only record that they
// were reached; the logs write to /dev/null.
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/tzqgrp/tzqgrp.h"
#include "lib/primitives/VList.h"
#include "support/FuzzSupport.h"
#include "support/ToolFuzzSupport.h"

namespace {

std::vector<std::string>* g_words;

bool on_line(const char* text) { return fuzz_support::word_on_line(*g_words, text); }

int names_only(VList* names) {
  if (names == nullptr) return 0;
  fuzz_support::check(names->count() > 0, "an empty name list");
  for (VElem* v = names->head(); v != nullptr; v = v->next()) {
    fuzz_support::check(on_line(v->getstr()), "a name that is not on the line");
  }
  return 0;
}

void set_up_once() {
  fuzz_support::tool_logs_to_null("tzqgrp");
  tzqgrp_ops = {names_only, names_only};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up_once();
  std::vector<std::string> words = fuzz_support::split_words("tzqgrp", data, size);
  std::vector<std::string> kept = words;
  g_words = &kept;
  std::vector<char*> argv = fuzz_support::argv_of(words);
  (void)tzqgrp_process_args(static_cast<int>(words.size()), argv.data(), nullptr, 0);
  return 0;
}
