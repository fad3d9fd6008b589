// Writes the seed corpus of the section-file fuzz target with the store's own writer:
//   sectionfile_seeds <corpus directory>
#include <cstdio>
#include <string>

#include "lib/ehttpd/sectionfile.h"
#include "support/FuzzSupport.h"

namespace {

struct Put {
  const char* section;
  const char* key;
  const char* value;
};

// Builds a store in the scratch directory by applying the puts in order, then copies its file into
// the corpus. The store is closed before the file is read, so the seed is taken from a finished
// file.
void seed(const std::string& dir, const char* name, std::initializer_list<Put> puts) {
  const std::string path = fuzz_support::scratch().sub(name);
  parser* p = nullptr;
  fuzz_support::check(parse_open(path.c_str(), nullptr, &p) == 0, "cannot open a seed store");
  for (const Put& e : puts) fuzz_support::check(parse_put(p, e.section, e.key, e.value) == 0, "put failed");
  parse_close(p);
  fuzz_support::write_file(dir + "/" + name, fuzz_support::read_file(path));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: sectionfile_seeds <corpus directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  fuzz_support::make_dirs(dir);
  seed(dir, "resolv.conf",
       {{"domains", "one", "x"},
        {"one", "primary", "true"},
        {"one", "primary_broker", "qxss://b1:4711/u/one/qx"},
        {"two", "primary", "false"}});
  // Edge cases of the written form: a blank inside a value, an empty value, "=" inside a key, a
  // tab in a value, and "#" opening both a section name and a key.
  seed(dir, "quoted.conf", {{"s", "q", "a b"}, {"s", "empty", ""}, {"s", "a=b", "c\td"}, {"#t", "#k", "v"}});
  // Here the section name holds "@", and the value has ":" and "/".
  seed(dir, "tzq.conf", {{"tzq_domain@host", "credential", "qxss:///id/tzq_domain@host/qx"}});
  return 0;
}
