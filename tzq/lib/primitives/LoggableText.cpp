/*
 * Builds the printable form in a stack buffer, returning an owning string.
 */
#include "lib/primitives/LoggableText.h"

#include "lib/primitives/HXCString.h"

std::string loggable_text(const char* text) {
  char buffer[256];
  return hxcprintable(text != nullptr ? text : "(null)", buffer, sizeof buffer);
}
