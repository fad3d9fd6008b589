// Feeds arbitrary command lines to tzqsvc (the input split at NUL bytes into arguments): the
// scan, the checks and the dispatch must neither crash nor read past the vector, and an
// operation is reached only with words the line holds. The operations only record that they
// were reached; the logs write to /dev/null.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/tzqsvc/tzqsvc.h"
#include "lib/primitives/VList.h"
#include "support/FuzzSupport.h"
#include "support/ToolFuzzSupport.h"

namespace {

std::vector<std::string>* g_words;

bool on_line(const char* text) { return fuzz_support::word_on_line(*g_words, text); }

void check_names(VList* names) {
  if (names == nullptr) return;
  fuzz_support::check(names->count() > 0, "an empty name list");
  for (VElem* v = names->head(); v != nullptr; v = v->next()) {
    fuzz_support::check(on_line(v->getstr()), "a name that is not on the line");
  }
}

int names_only(VList* names) {
  check_names(names);
  return 0;
}
int names_option(VList* names, int) {
  check_names(names);
  return 0;
}
int one(char* name, int) {
  fuzz_support::check(on_line(name), "a Tessarine that is not on the line");
  return 0;
}
int send(char* text, const char*) {
  fuzz_support::check(on_line(text), "a request text that is not on the line");
  return 0;
}
int probe(char* addresses) {
  fuzz_support::check(on_line(addresses), "addresses that are not on the line");
  return 0;
}
int start_stop(char* name, int, int, int prompt, char* tag) {
  fuzz_support::check(on_line(name) && prompt >= 0, "a start or stop off the line");
  fuzz_support::check(tag == nullptr || on_line(tag), "a tag that is not on the line");
  return 0;
}
int flush(char* name, int, int) {
  fuzz_support::check(on_line(name), "a flush off the line");
  return 0;
}

void set_up_once() {
  fuzz_support::tool_logs_to_null("tzqsvc");
  tzqsvc_ops = {names_option, names_only, names_only, names_option, names_option, one,
                one,          names_only, send,       probe,        start_stop,   flush};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up_once();
  std::vector<std::string> words = fuzz_support::split_words("tzqsvc", data, size);
  std::vector<std::string> kept = words;
  g_words = &kept;
  std::vector<char*> argv = fuzz_support::argv_of(words);
  (void)tzqsvc_process_args(static_cast<int>(words.size()), argv.data(), nullptr, 0);
  return 0;
}
