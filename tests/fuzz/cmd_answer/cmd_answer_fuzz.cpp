// Feeds arbitrary bytes to the command client as a daemon's answer: the answer reader, the
// exit code, the state texts and the redirection readers (whose further requests fail at
// once, as no credential is configured) must neither crash nor hang and must release what
// they built.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "lib/commoncmd/CommandClient.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"

namespace {

void set_up_once() {
  static bool done = false;
  if (done) return;
  done = true;
  // No configuration and no credential: every redirected request fails before it is sent.
  setenv("TZQ_CONF", "/nonexistent-tzq-fuzz", 1);
  HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
  HostConfig::instance()->set_local_cluster_name("fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up_once();
  char* text = new char[size + 1];
  memcpy(text, data, size);
  text[size] = '\0';
  TZQMsgStruct msg(text, false);
  NVList* answer = msg_to_nvlist(&msg);
  (void)get_exit_code(answer);
  if (answer == nullptr) return 0;
  interpret_vm_states(answer);
  interpret_subtask_states(answer);
  interpret_task_states(answer);
  interpret_tzq_states(answer);
  interpret_sg_states(answer);
  redirect_to_controller(answer, "-state", "ServiceGroup", "ServiceGroups", true);
  redirect_to_global_cluster(answer, "-state", "Tessarine", "Tessarines");
  fetch_ctrl_attr_values(answer, "ServiceGroup", "ServiceGroups", "Name", nullptr);
  (void)get_exit_code(answer);
  delete answer;
  return 0;
}
