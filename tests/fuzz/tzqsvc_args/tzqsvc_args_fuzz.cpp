// Feeds arbitrary command lines to tzqsvc (the input split at NUL bytes into arguments): the
// scan, the checks and the dispatch must neither crash nor read past the vector, and an
// operation is reached only with words the line holds. The operations only record that they
// were reached; the logs write to /dev/null.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/tzqsvc/tzqsvc.h"
#include "lib/cmdframe/ToolFrame.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/VList.h"
#include "support/FuzzSupport.h"

namespace {

std::vector<std::string>* g_words;

// Whether `text` is one of the line's arguments (after a leading '%' is dropped).
bool on_line(const char* text) {
  for (const std::string& w : *g_words) {
    if (w == text || (w[0] == '%' && w.compare(1, std::string::npos, text) == 0)) return true;
  }
  return false;
}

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
  static bool done = false;
  if (done) return;
  done = true;
  FILE* null_out = fopen("/dev/null", "w");
  FILE* null_err = fopen("/dev/null", "w");
  Log::init("HXC", "Q-16", "tzqsvc");
  Log* out = new Log();
  Log* err = new Log();
  out->open("tzqsvc", null_out, 18, nullptr);
  err->open("tzqsvc-err", null_err, 131090, nullptr);
  _unified_log_function__ = out;
  _unified_logerr_function__ = err;
  static char name[] = "tzqsvc";
  cmdname = name;
  tzqsvc_ops = {names_option, names_only, names_only, names_option, names_option, one,
                one,          names_only, send,       probe,        start_stop,   flush};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up_once();
  std::vector<std::string> words{"tzqsvc"};
  std::string current;
  for (size_t i = 0; i < size && words.size() < 1100; ++i) {
    if (data[i] == '\0') {
      words.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty()) words.push_back(current);
  std::vector<std::string> kept = words;
  g_words = &kept;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  (void)tzqsvc_process_args(static_cast<int>(words.size()), argv.data(), nullptr, 0);
  return 0;
}
