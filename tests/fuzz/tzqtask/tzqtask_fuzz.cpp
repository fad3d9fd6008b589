// The input is split at NUL bytes into texts. The first is taken as the host UUID tool's
// answer: it may only be accepted as a task id when it is a UUID text. Every text then goes
// into a task's progress list only as an argument (stored unchanged, cut at 4095 characters),
// becomes a value of the tier script's options and a group name of the operator: each value
// must stay exactly one word of the command, and a name that reads as an option is refused.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/common/ScheduledDiscovery.h"
#include "lib/common/Task.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/CmdOperator.h"
#include "lib/primitives/TierOperation.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/TZQTaskScheduler.h"
#include "support/FuzzSupport.h"
#include "support/HostFuzzSupport.h"

using fuzz_support::check;

namespace {

bool looks_like_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

size_t count_of(const std::vector<std::string>& words, const std::string& w) {
  size_t n = 0;
  for (const std::string& x : words) n += x == w ? 1 : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A host configuration without a host UUID tool: every task makes its own id.
  fuzz_support::host_config("TIER_TYPE=HXC\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> texts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      texts.emplace_back();
    } else {
      texts.back().push_back(static_cast<char>(data[i]));
    }
  }
  check(HostConfig::is_uuid_text(texts[0].c_str()) == looks_like_uuid(texts[0]),
        "the task id check accepts what is no UUID text");

  std::unique_ptr<Task> task(Task::create("Tessarine", "shop", "Start", nullptr, 0));
  check(task != nullptr && HostConfig::is_uuid_text(task->get_task_id()), "a task without a UUID id");
  for (const std::string& t : texts) {
    task->add_progress_message("%s", t.c_str());
    check(task->get_progress_msgs().back() == t.substr(0, 4095), "a progress text was changed");
  }
  TZQTaskScheduler::remove_tasks("ScheduledDiscovery");

  for (const std::string& v : texts) {
    VList list;
    list.append(const_cast<char*>(v.c_str()), 1);
    TierOperation op;
    op.obj_name = v.c_str();
    op.action = "online";
    op.options = &list;
    std::vector<std::string> words;
    op.to_cmd_opts(words);
    if (!v.empty()) {
      check(words.size() == 6 && words[0] == "--object-name" && words[1] == v,
            "an object name did not stay one word");
      check(words[5] == v, "an options value was changed");
    }
    CmdOperator o("xugrp", "-online", v.c_str(), true);
    o.generate();
    const bool option_like = v.empty() || v[0] == '-';
    check(o.is_refused() == option_like, "an option-like group name was not refused");
    if (!option_like) {
      check(o.get_args() != nullptr && count_of(*o.get_args(), v) == 1 && o.get_args()->size() == 3,
            "a group name did not stay one word");
    }
  }
  return 0;
}
