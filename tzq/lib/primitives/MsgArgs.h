// The argument texts of a log message: every conversion of a printf format, formatted by
// itself with its own argument, as one text each. Log records keep these beside the formatted
// text so that catalogs can place the arguments into a translated text.
//
// This is the one place that takes a format's arguments apart; everything that turns log
// arguments into texts calls it. It reads the format with the shared `FormatScanner` and takes
// exactly the argument each conversion consumes (flags, '*' width and precision, length
// modifiers and "N$" positions included), so the texts never fall out of step with the
// arguments. Reentrant.
#pragma once

#include <cstdarg>

class MsgStruct;

class MsgArgs {
 public:
  // Most bytes of one argument text, terminator included.
  static constexpr int kArgTextSize = 4096;

  // Appends the texts of `frmtp`'s conversions, in the order they appear in the format, to
  // `msgp` as vector elements of ID 22, or to a new message (`mk_ipm_msg` (0)) when `msgp` is
  // null; returns the message. '%%' and '%m' take no argument and give no text; '%n' takes
  // its pointer and never writes through it; a text that forms no conversion is skipped. In a
  // format with "N$" positions, conversions without a position give no text.
  static MsgStruct* to_msgstruct(const char* frmtp, va_list inarg_ptr, MsgStruct* msgp);
#ifdef _WIN32
  // The same for a UTF-16 format read as Windows' wide printf reads it: 's' and 'c' take
  // UTF-16 texts and characters ("%hs" and "%hc" narrow ones, taken as UTF-8), 'h' with an
  // integer conversion a 16-bit value. Each text is formatted into at most 8192 UTF-16 units
  // and kept as UTF-8.
  static MsgStruct* to_msgstruct(const wchar_t* frmtp, va_list inarg_ptr, MsgStruct* msgp);
#endif

  // The formatted text (what vsnprintf writes into `text_size` bytes) as element ID 21 of
  // `msgp`, followed by the argument texts as `to_msgstruct` appends them, from one reading of
  // the arguments. False, with `msgp` unchanged, for a format this cannot render exactly as
  // the C library would (positions, '%n', '%m', a broken conversion, a conversion the library
  // refuses, a long argument text): the caller then formats the text itself.
  static bool to_text_and_msgstruct(const char* frmtp, va_list inarg_ptr, MsgStruct* msgp,
                                    int text_size);
};
