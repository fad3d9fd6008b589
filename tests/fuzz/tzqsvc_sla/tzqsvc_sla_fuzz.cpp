// Feeds arbitrary bytes to tzqsvc as a service-level answer: the effective values (which cut
// start-up times in place), the exit code and the filled SLAINFO table must neither crash nor
// read past a text, and must release what they built. The logs write to /dev/null.
#include <cstdint>
#include <cstring>

#include "cmd/tzqsvc/tzqsvc.h"
#include "lib/commoncmd/CommandClient.h"
#include "lib/commoncmd/PrintFormatter.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "support/ToolFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::tool_logs_to_null("tzqsvc");
  char* text = new char[size + 1];
  memcpy(text, data, size);
  text[size] = '\0';
  TZQMsgStruct msg(text, false);
  NVList* answer = msg_to_nvlist(&msg);
  if (answer == nullptr) return 0;
  svc_get_effective_sla("shop", answer);
  (void)answer_exit_code(answer);
  PrintFormatter formatter(answer, "ServiceGroups", "ErrorMessages", nullptr);
  formatter.add_filler_columns("SLAINFO");
  formatter.display_object("SLAINFO");
  delete answer;
  return 0;
}
