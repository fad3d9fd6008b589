// The argument scan of the business-services operation tools: one mark per position of the
// argument vector (option of the tool, value, or not classified), one record per option the
// tool takes (occurrences and the position of the last one), and the operation mask that picks
// the usage lines printed after an argument error.
//
// A scan reads the vector once; the checks after it read the marks and records and print the
// shared argument messages followed by the tool's short usage. The scan borrows the vector
// and may move an entry past a leading '%' (the escape for values that begin with '-').
// One scan per process run, on one thread.
#pragma once

#include <cstddef>

#include "lib/platform/HXCTypes.h"
#include "lib/primitives/ArgNames.h"

// One option a tool takes: its table entry, its operation bit (0 for a modifier) and whether
// the position of its last occurrence is recorded.
struct ToolOption {
  argvalue_t arg;
  u32 mask_bit;
  bool keeps_position;
};

// What a tool's argument errors print after their message: its short usage for the mask
// (the full usage for a mask of 0). Returns 1.
typedef int (*ToolShortUsage)(u32 mask);
// The tool's full usage; returns 1.
typedef int (*ToolUsage)();

class ArgScan {
 public:
  enum Mark : u8 { kUnclassified = 0, kOption = 1, kValue = 2 };
  // More than 1024 arguments after the program name are refused.
  static constexpr int kMaxArgc = 1025;
  static constexpr int kMarkRoom = 2048;
  // Not a result: the caller goes on with its next check.
  static constexpr int kGoOn = -1;

  ArgScan(const ToolOption* options, size_t count, ToolUsage usage, ToolShortUsage short_usage);

  // The messages of the two refusals of `scan`, for a tool that numbers them itself:
  // `limit_format` takes the limit of 1024 arguments as its one integer.
  void set_refusals(u32 limit_number, const char* limit_format, u32 ascii_number,
                    const char* ascii_text);

  // The scan proper: the argument count limit (30304 and the full usage), each argument's
  // characters (30305 and the short usage), the marks and records, up to the first unknown
  // option. 1 after a message, else kGoOn.
  int scan(int argc, char** argv);
  // After `scan`: an unknown option gives 30528 and the short usage (1); "-help" anywhere or
  // no arguments give the full usage (0); else kGoOn.
  int unknown_or_help();

  bool given(argvalue_t arg) const { return count(arg) > 0; }
  int count(argvalue_t arg) const;
  // Position of the last occurrence; 0 when absent or not recorded.
  int position(argvalue_t arg) const;
  // Whether `arg` stands at `pos`.
  bool at(argvalue_t arg, int pos) const { return pos > 0 && position(arg) == pos; }
  Mark mark(int pos) const;
  bool is_value(int pos) const { return mark(pos) == kValue; }
  // A value that holds more than blanks.
  bool is_word(int pos) const;
  u32 mask() const { return mask_; }
  int argc() const { return argc_; }
  char** argv() const { return argv_; }

  // Message 30015 "Invalid arguments" and the short usage; 1.
  int invalid_arguments() const;
  // Message 30300 for `value` as the `kind` of the operation `op`, and the short usage; 1.
  int invalid_value(const char* value, const char* kind, const char* op) const;
  // The common value check of position `pos`: a value (else 30015), not blank (else 30300).
  // 0 when it passes, else 1 after the messages.
  int check_value(int pos, const char* kind, const char* op) const;
  // The trailing "-tag <tag>" of `op`: when "-tag" was given it must be the second-to-last
  // argument and followed by a word; the tag is then the last argument and `*argc` drops the
  // pair. 0 (tag or null in `*tag`), or 1 after 30300 with the value after "-tag".
  int take_tag(int* argc, const char* op, char** tag) const;

 private:
  const ToolOption* find(argvalue_t arg) const;

  const ToolOption* options_;
  size_t option_count_;
  ToolUsage usage_;
  ToolShortUsage short_usage_;
  int argc_ = 0;
  char** argv_ = nullptr;
  u8 marks_[kMarkRoom] = {};
  int counts_[ARG_ERROR] = {};
  int positions_[ARG_ERROR] = {};
  u32 mask_ = 0;
  int unknown_ = 0;  // position of the unknown option, 0 when none
  u32 limit_number_ = 30304;
  const char* limit_format_ = "Argument count limit exceeded";
  u32 ascii_number_ = 30305;
  const char* ascii_text_ =
      "Cannot complete the task because one or more arguments are invalid. "
      "Enter valid English arguments.";
};
