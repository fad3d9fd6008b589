// Assertions on Windows: standard error only (the event log is the logger's business), then the
// same segmentation fault as on Unix so that the crash path runs.
#include "lib/platform/HXCAssert.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

void HXCAssert(const char* expr, const char* file, unsigned int line, const char* reason) {
  if (reason != nullptr) fprintf(stderr, "%s\n", reason);
  char text[4096];
  snprintf(text, sizeof text, "ASSERTION FAILED: file %s, line %u, expression (%s)\n",
           file != nullptr ? file : "", line, expr != nullptr ? expr : "");
  fputs(text, stderr);
  fflush(stderr);
  raise(SIGSEGV);
  abort();
}
