// The output that `HXCReadCommandArgv` collects from the program it runs, on both platforms:
// at most `HXC_READ_OUTPUT_LIMIT` bytes are kept, the rest is dropped and marked as cut, and the
// caller gets what was kept as a text of its own. Platform-neutral; the Windows tree compiles
// it from here. One object per run, used by one thread.
#pragma once

#include <cstddef>
#include <string>

class HXCReadOutput {
 public:
  // `cut` (may be null) becomes 1 once a piece did not fit.
  explicit HXCReadOutput(int* cut) : cut_(cut) {}

  // Appends `piece[0..got)` as far as the limit allows.
  void keep(const char* piece, size_t got);
  // A copy of what was kept, ended by a NUL, into `*output` (may be null), to be released
  // with delete[].
  void hand_over(char** output) const;

 private:
  std::string out_;
  int* cut_;
};
