// The Windows layer's path and script-line texts; see path_text.h.
#include "lib/ehttpd/path_text.h"

#include <errno.h>
#include <string.h>

void fix_directory_separators(char* path) {
  char* out = path;
  for (const char* in = path; *in != '\0'; ++in) {
    char ch = *in == '/' ? '\\' : *in;
    if (ch == '\\' && out > path && out[-1] == '\\') continue;
    *out++ = ch;
  }
  *out = '\0';
}

bool windows_path_text(const char* path, bool for_stat, char (&out)[kWinPathMax]) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  const size_t n = strnlen(path, kWinPathMax);
  if (n >= kWinPathMax) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(out, path, n + 1);
  fix_directory_separators(out);
  if (for_stat) {
    // Neither byte occurs inside a UTF-8 sequence, so the text is cut between characters.
    size_t len = strlen(out);
    while (len > 1 && out[len - 1] == '\\' && out[len - 2] != ':') out[--len] = '\0';
  }
  return true;
}

std::string script_interpreter_text(const char* line) {
  if (line == nullptr || strncmp(line, "#!", 2) != 0) return "";
  std::string interp = line + 2;
  while (!interp.empty() && strchr(" \t\r\n\f\v", interp.back()) != nullptr) interp.pop_back();
  return interp;
}
