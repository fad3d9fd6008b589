// Test support for scripted daemons: the embedded server's "/TZQ" handlers of the command
// client's and the tools' tests gather a POST body over the handler's calls with this before
// they answer it.
#pragma once

#include <string>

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

}  // namespace cmd_testing
