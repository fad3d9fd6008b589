// Collects a run program's output for HXCReadCommandArgv. Platform-neutral; the Windows tree
// compiles it from here.
#include "lib/platform/unix/HXCReadOutput.h"

#include <cstring>

#include "lib/platform/HXCProcess.h"

void HXCReadOutput::keep(const char* piece, size_t got) {
  // A program that prints without end must not take the caller's memory with it.
  const size_t room = HXC_READ_OUTPUT_LIMIT - out_.size();
  const size_t n = got < room ? got : room;
  out_.append(piece, n);
  if (n < got && cut_ != nullptr) *cut_ = 1;
}

void HXCReadOutput::hand_over(char** output) const {
  if (output == nullptr) return;
  char* text = new char[out_.size() + 1];
  memcpy(text, out_.data(), out_.size());
  text[out_.size()] = '\0';
  *output = text;
}
