// Test support for scripted daemons: the embedded server's "/TZQ" handlers of the command
// client's and the tools' tests gather a POST body over the handler's calls with this before
// they answer it, or answer it by rules on its text.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "lib/ehttpd/embedded.h"

namespace cmd_testing {

// Takes in what arrived of the body; once the whole body is in, returns it (the caller's) and
// leaves the handler's state empty. Null while more is to come and after a connection error.
inline std::string* take_post_body(shttpd_arg* arg) {
  auto* got = static_cast<std::string*>(arg->state);
  if (got == nullptr) arg->state = got = new std::string;
  if (arg->flags & SHTTPD_CONNECTION_ERROR) {
    delete got;
    arg->state = nullptr;
    return nullptr;
  }
  got->append(arg->in.buf, static_cast<size_t>(arg->in.len));
  arg->in.num_bytes = arg->in.len;
  if (arg->flags & SHTTPD_MORE_POST_DATA) return nullptr;
  arg->state = nullptr;
  return got;
}

// Answers a whole body by rules: the first rule whose key occurs in it gives the whole answer
// (status line, headers, body), else `fallback`. With a `record_path` each body is appended
// to that file on a line of its own first.
inline void answer_by_rules(shttpd_arg* arg,
                            const std::vector<std::pair<std::string, std::string>>& rules,
                            const std::string& fallback, const std::string& record_path = "") {
  std::string* got = take_post_body(arg);
  if (got == nullptr) return;
  if (!record_path.empty()) {
    if (FILE* fp = fopen(record_path.c_str(), "a")) {
      fprintf(fp, "%s\n", got->c_str());
      fclose(fp);
    }
  }
  const std::string* answer = &fallback;
  for (const auto& rule : rules) {
    if (got->find(rule.first) != std::string::npos) {
      answer = &rule.second;
      break;
    }
  }
  shttpd_printf(arg, "%s", answer->c_str());
  arg->flags |= SHTTPD_END_OF_OUTPUT;
  delete got;
}

}  // namespace cmd_testing
