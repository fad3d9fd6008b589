// msgcatmap -create <language> <module> [-path <BMC path>]: writes a module's catalog index.
#include "tools/msgcatio/msgcat_tool.h"
#include "tools/msgcatmap/catalog_index.h"

int main(int argc, char** argv) {
  return msgcat_tool_main(argc, argv, msgcatmap_run, msgcatmap_final_message, false);
}
