// The message output of the catalog tools: output handles that each name a program, a module,
// an origin prefix and a catalog home, and print one line per message with its unique id
// (origin-category-number), taking the text from the user's catalog when it has one and from
// the caller's built-in format otherwise. Also the option table the catalog tools share.
//
// There is one default handle (index I18NIO_DEFAULT) and I18NIO_HANDLES numbered ones. The
// table is process-wide and unguarded: the tools are single-threaded.
#pragma once

#include <cstdarg>
#include <cstdio>

constexpr int I18NIO_DEFAULT = -1;  // the default handle, in place of a handle index
constexpr int I18NIO_HANDLES = 16;

// Results besides 0 and the catalog's own.
enum : int {
  I18NIO_BUILTIN = 14,   // printed with the built-in format
  I18NIO_EINVAL = 25,    // no stream, an index outside the table, or a missing text
  I18NIO_ENOHANDLE = 27  // every numbered handle in use
};

// Print flags; 0 takes the handle's default flags.
enum : int {
  I18NIO_NO_TIME = 0x01,
  I18NIO_NO_SEVERITY = 0x02,
  I18NIO_NO_MSGID = 0x04,
  I18NIO_NO_PROGRAM = 0x08,
  I18NIO_NO_MODULE = 0x10,
  I18NIO_NO_NEWLINE = 0x20
};

enum i18nio_severity : int {
  I18NIO_CRITICAL = 0,
  I18NIO_ERROR = 1,
  I18NIO_WARNING = 2,
  I18NIO_NOTICE = 3,
  I18NIO_INFO = 4
};

// Opens the default handle (`index` null) or the first free numbered one (its index into
// `*index`), then the catalog of `module` below `home`. 0; 27 no free handle; 25 without home,
// module or origin; otherwise the catalog open's result, with the handle still usable (it
// prints built-in texts). Also sets the whole locale to the user's default.
int i18nioOpen(int* index, const char* home, const char* origin, const char* module,
               const char* program, int flags);
// Frees the handle's texts, closes its catalog and clears it. 25 for an index outside the
// table; else the catalog close's result (0 without one).
int i18nioClose(int index);

// One message line to standard output or `stream`; `module` (when given) replaces the
// handle's module in this line. `format` is the caller's built-in text: it is used as a printf
// format only when the catalog has no text; a catalog text is never a format, its string
// conversions take the arguments rendered as texts. 0; 14 built-in text printed; 25 nothing
// printed (no stream, bad index).
int i18nioPrint(int index, int severity, int flags, int category, int number,
                const char* format, ...) __attribute__((format(printf, 6, 7)));
int i18nioFprint(FILE* stream, int index, int severity, int flags, int category, int number,
                 const char* format, ...) __attribute__((format(printf, 7, 8)));
int i18nioPrintModule(int index, const char* module, int severity, int flags, int category,
                      int number, const char* format, ...) __attribute__((format(printf, 7, 8)));
int i18nioFprintModule(FILE* stream, int index, const char* module, int severity, int flags,
                       int category, int number, const char* format, ...)
    __attribute__((format(printf, 8, 9)));
int i18nioVprint(FILE* stream, int index, const char* module, int severity, int flags,
                 int category, int number, const char* format, va_list ap);

// The catalog's unformatted text of the message, valid until the next call on the handle;
// null without a catalog or text. A negative number stops the program (caller's error).
const char* i18nioGetMsg(int index, int category, int number);

// The word a severity prints ("" for an unknown one).
const char* i18nio_severity_word(int severity);

// The option table of the catalog tools, sorted by text.
constexpr int I18N_TOOL_OPTION_COUNT = 13;  // also the index of "no option"
enum : int {
  I18N_OPT_ASCII = 0,
  I18N_OPT_CAT,
  I18N_OPT_CREATE,
  I18N_OPT_ENCODING,
  I18N_OPT_HELP,
  I18N_OPT_INFO,
  I18N_OPT_MAP,
  I18N_OPT_MERGE,
  I18N_OPT_PATH,
  I18N_OPT_PERL,
  I18N_OPT_START,
  I18N_OPT_TAGS,
  I18N_OPT_VERBOSE,
  I18N_OPT_NONE = I18N_TOOL_OPTION_COUNT
};
// The option an argument names: an exact option, or a prefix of exactly one; else 13.
int i18n_tool_option_index(const char* argument);
// The option's text, or "unknown argument" outside 0 to 12.
const char* i18n_tool_option_name(int index);

// The usage block of a tool: `format` (when given) as an ERROR line with `category` and
// `number`, then "Usage:" (10004) as bare text and the tool's two lines. 0.
int i18nio_print_usage(const char* line1, const char* line2, int category, int number,
                       const char* format, va_list ap);

[[noreturn]] void i18nio_assert_failed(const char* file, int line);
#define I18NIO_ASSERT(expr) ((expr) ? (void)0 : i18nio_assert_failed(__FILE__, __LINE__))
