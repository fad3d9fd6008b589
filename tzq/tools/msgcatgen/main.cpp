// msgcatgen [-verbose] [-ascii] <SMC file>: compiles a message source into a binary catalog.
#include "tools/msgcatgen/msgcatgen.h"
#include "tools/msgcatio/msgcat_tool.h"

int main(int argc, char** argv) {
  return msgcat_tool_main(argc, argv, msgcatgen_run, msgcatgen_final_message, true);
}
