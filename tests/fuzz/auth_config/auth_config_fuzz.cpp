// Feeds arbitrary text to the configuration file reader: it must return 0 or one of its
// documented codes (0x6002, 0x6003), release every section and value, and the tree it builds
// must come back through the writer unchanged: read, write, read, write gives the same text
// twice, and the second tree holds the same sections and values as the first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/atconfig/atconfig.h"
#include "client/atconfig/atconfig_file.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "qlnsat_errors.h"

namespace {

void fail(const char* what, const std::string& a = "", const std::string& b = "") {
  fprintf(stderr, "auth_config: %s\n%s\n----\n%s\n", what, a.c_str(), b.c_str());
  abort();
}

// Every section and value of the tree, in order, as one text that the format need not carry.
void describe(const atconfig_file_section_t* s, std::string& out) {
  out.append("[").append(s->path.str, s->path.len).append("]\n");
  for (const atconfig_file_key_t* v = s->values; v != nullptr; v = v->next) {
    out.append(std::to_string(v->type)).append(":").append(v->named.name.str, v->named.name.len);
    if (v->type == ATCONFIG_VALUE_STRING) out.append("=").append(v->text.str, v->text.len);
    if (v->type == ATCONFIG_VALUE_INTEGER) out.append("=").append(std::to_string(v->dword));
    if (v->type == ATCONFIG_VALUE_BINARY)
      out.append("=").append(reinterpret_cast<const char*>(v->bytes), v->len);
    out.append("\n");
  }
  for (const atconfig_file_section_t* c = s->subsections; c != nullptr; c = c->next)
    describe(c, out);
}

// Reads text into a new tree; the tree or null, with rc the reader's result.
atconfig_file_section_t* read_tree(const char* text, size_t len, int& rc) {
  atconfig_file_section_t* root = atcf_root_new();
  if (root == nullptr) fail("no root");
  rc = atcf_parse(root, text, len);
  if (rc != 0 && rc != QLNSAT_ERR_INVALIDARG && rc != QLNSAT_ERR_NOMEM)
    fail("undocumented result of the reader");
  return root;
}

std::string write_tree(const atconfig_file_section_t* root) {
  char* text = nullptr;
  size_t len = 0;
  if (atcf_format(root, &text, &len) != 0) fail("the writer failed");
  if (text[len] != '\0') fail("written text without its terminator");
  std::string s(text, len);
  at_free(text);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int rc = 0;
  atconfig_file_section_t* first = read_tree(reinterpret_cast<const char*>(data), size, rc);
  if (rc != 0) {
    atcf_tree_free(first);
    at_err_clear();
    return 0;
  }
  std::string tree1;
  describe(first, tree1);
  const std::string text1 = write_tree(first);
  atcf_tree_free(first);

  atconfig_file_section_t* second = read_tree(text1.data(), text1.size(), rc);
  if (rc != 0) fail("the reader refused the writer's text", text1);
  std::string tree2;
  describe(second, tree2);
  const std::string text2 = write_tree(second);
  atcf_tree_free(second);
  if (text1 != text2) fail("round trip changed the text", text1, text2);
  if (tree1 != tree2) fail("round trip changed the tree", tree1, tree2);
  at_err_clear();
  return 0;
}
