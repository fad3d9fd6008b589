// Writes the seed corpus of the intake target with the operation record's own writer:
// tzqd_intake_seeds <corpus directory>.
#include <cstdio>
#include <string>

#include "lib/common/TZQOperation.h"
#include "lib/primitives/NVList.h"

namespace {

// Takes over op and destroys it, even when the file cannot be opened, so callers must not touch it
// afterwards. With wrap the record becomes the one element of a JSON array; an operation that
// yields no JSON gives an empty text, or "[]" when wrapped.
void save(const std::string& dir, const char* name, TZQOperation* op, bool wrap) {
  char* json = op->to_JSON();
  std::string text = json != nullptr ? json : "";
  delete[] json;
  TZQOperation::destroy_and_delete(op);
  if (wrap) text = "[" + text + "]";
  FILE* f = fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  TZQOperation* tags = TZQOperation::create("-addtags", "Daemon");
  tags->set_cli_operation(true);
  tags->add_object_name("DBG_MSG");
  tags->add_object_name("bogus");
  save(dir, "addtags.json", tags, true);

  TZQOperation* add = TZQOperation::create("-add", "Daemon");
  add->set_cli_operation(true);
  // The map stays owned here after add_oper_options_map and is deleted before the operation is
  // written.
  NVList* map = new NVList();
  map->append("-add", const_cast<char*>("disk %s full"), 1);
  map->append("-sev", static_cast<s32>(2));
  map->append("-msgid", static_cast<s32>(65534));
  add->add_oper_options_map(map);
  delete map;
  save(dir, "add.json", add, false);

  TZQOperation* stop = TZQOperation::create("-stop", "Daemon");
  // B is the name under which the fuzz target registers its peer cluster.
  stop->set_source_cluster("B");
  stop->set_source_version();
  save(dir, "stop.json", stop, false);

  TZQOperation* list = TZQOperation::create_list("-batch", "Daemon");
  list->set_source_cluster("B");
  // Two tag operations and one unknown name share a batch. Each is destroyed here after it is
  // added, so the list must not rely on the original.
  for (const char* op : {"-addtags", "-deltags", "-bogus"}) {
    TZQOperation* each = TZQOperation::create(op, "Daemon");
    each->set_source_cluster("B");
    each->add_object_name("DBG_2");
    list->add_operation_to_list(each, false);
    TZQOperation::destroy_and_delete(each);
  }
  save(dir, "list.json", list, false);
  return 0;
}
