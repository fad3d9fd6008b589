/*
 * Sorts a tool's command line into options and values and answers questions about it afterwards.
 * scan runs first and fills the counts, positions, marks and option mask that the other queries
 * read. unknown_or_help then settles the cases that end the tool early, and the checking methods
 * report bad values through the short usage, which is given the mask of options seen.
 */
#include "lib/cmdframe/ArgScan.h"

#include "lib/cmdframe/ToolFrame.h"
#include "lib/primitives/HXCUtils.h"

ArgScan::ArgScan(const ToolOption* options, size_t count, ToolUsage usage,
                 ToolShortUsage short_usage)
    : options_(options), option_count_(count), usage_(usage), short_usage_(short_usage) {}

const ToolOption* ArgScan::find(argvalue_t arg) const {
  for (size_t i = 0; i < option_count_; ++i) {
    if (options_[i].arg == arg) return &options_[i];
  }
  return nullptr;
}

// To be called before scan, which passes these texts to tool_warning. limit_format receives one
// number.
void ArgScan::set_refusals(u32 limit_number, const char* limit_format, u32 ascii_number,
                           const char* ascii_text) {
  limit_number_ = limit_number;
  limit_format_ = limit_format;
  ascii_number_ = ascii_number;
  ascii_text_ = ascii_text;
}

int ArgScan::scan(int argc, char** argv) {
  argc_ = argc;
  argv_ = argv;
  if (argc > kMaxArgc) {
    // argc includes the program name, so the user may give one argument less than the limit.
    tool_warning(limit_number_, limit_format_, kMaxArgc - 1);
    usage_();
    return 1;
  }
  for (int i = 1; i < argc && unknown_ == 0; ++i) {
    if (!HXCUtils::is_ascii_str(argv[i])) {
      tool_warning(ascii_number_, "%s", ascii_text_);
      return short_usage_(mask_);
    }
    argvalue_t arg = argvalue(argv[i]);
    const ToolOption* option = arg != ARG_ERROR ? find(arg) : nullptr;
    if (option != nullptr) {
      ++counts_[arg];
      // A repeated option raises its count, but the last position wins.
      if (option->keeps_position) positions_[arg] = i;
      mask_ |= option->mask_bit;
      marks_[i] = kOption;
      continue;
    }
    if (argv[i][0] == '-') {
      // 0 can mean "none" because position 0 is the program name. Arguments after the unknown one
      // stay unclassified.
      unknown_ = i;
      break;
    }
    // A leading '%' lets a value begin with '-': "%-x" becomes the value "-x". The pointer in the
    // caller's argv moves too.
    if (argv[i][0] == '%') ++argv[i];
    marks_[i] = kValue;
  }
  return kGoOn;
}

int ArgScan::unknown_or_help() {
  if (unknown_ != 0) {
    tool_warning(30528, "Unknown option: %.255s", argv_[unknown_]);
    return short_usage_(mask_);
  }
  // Checked after the unknown option, which therefore wins over a request for help.
  if (given(ARG_HELP) || argc_ == 1) {
    usage_();
    return 0;
  }
  return kGoOn;
}

int ArgScan::count(argvalue_t arg) const { return arg >= 0 && arg < ARG_ERROR ? counts_[arg] : 0; }

int ArgScan::position(argvalue_t arg) const {
  return arg >= 0 && arg < ARG_ERROR ? positions_[arg] : 0;
}

ArgScan::Mark ArgScan::mark(int pos) const {
  return pos > 0 && pos < argc_ && pos < kMarkRoom ? static_cast<Mark>(marks_[pos]) : kUnclassified;
}

bool ArgScan::is_word(int pos) const { return is_value(pos) && !is_blank(argv_[pos]); }

int ArgScan::invalid_arguments() const {
  tool_warning(30015, "Invalid arguments");
  return short_usage_(mask_);
}

int ArgScan::invalid_value(const char* value, const char* kind, const char* op) const {
  tool_warning(30300, "Value '%s' for argument '%s' is not valid for '%s' option\n", value, kind,
               op);
  return short_usage_(mask_);
}

int ArgScan::check_value(int pos, const char* kind, const char* op) const {
  if (!is_value(pos)) return invalid_arguments();
  if (is_blank(argv_[pos])) return invalid_value(argv_[pos], kind, op);
  return 0;
}

int ArgScan::take_tag(int* argc, const char* op, char** tag) const {
  *tag = nullptr;
  if (!given(ARG_TAG)) return 0;
  // The tag must be the last pair: with *argc 5, the option stands at 3 and its value at 4, and
  // *argc becomes 3. This needs an option row that keeps its position.
  int at_tag = position(ARG_TAG);
  if (at_tag != *argc - 2 || !is_word(*argc - 1)) {
    const char* value = at_tag + 1 < *argc ? argv_[at_tag + 1] : "";
    return invalid_value(value, "tag", op);
  }
  *tag = argv_[*argc - 1];
  *argc -= 2;
  return 0;
}
