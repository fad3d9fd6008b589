/*
 * Builds message lines for the catalog tools and resolves their abbreviated options. Opening fills
 * a record of a fixed, process-wide table and tries to attach a catalog; printing reads that
 * record, and closing returns it to its cleared state. The variadic print calls all end in
 * i18nioVprint, which puts the line together as one string, asks the catalog for the text and
 * falls back to the caller's printf format. Printing also works on a record that was never opened.
 */
#include "tools/msgcatio/i18nio.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/i18n.h"
#include "common/i18n_format.h"
#include "common/i18n_platform.h"
#include "lib/primitives/MsgArgs.h"
#include "lib/primitives/MsgStruct.h"

namespace {

// The defaults are the cleared state itself, as clear() assigns a fresh record. A null `catalog`
// with `in_use` set is a normal state: the open got no catalog and the handle prints built-in
// texts.
struct Handle {
  bool in_use = false;
  int flags = 0;
  std::string home, module, program, origin;
  bool has_program = false;
  bool has_origin = false;
  i18nHandle catalog = nullptr;
};

// Every record starts cleared: a never-opened handle prints with "Q-???" and no program.
Handle g_default;
Handle g_handles[I18NIO_HANDLES];

Handle* handle_at(int index) {
  if (index == I18NIO_DEFAULT) return &g_default;
  if (index < 0 || index >= I18NIO_HANDLES) return nullptr;
  return &g_handles[index];
}

// Does not close the catalog, so i18nioClose has to do that first.
void clear(Handle* h) { *h = Handle(); }

// The argument texts of the built-in format, one per conversion, through the one place that
// takes a format's arguments apart.
std::vector<std::string> argument_texts(const char* format, va_list ap) {
  std::vector<std::string> out;
  MsgStruct* m = MsgArgs::to_msgstruct(format, ap, nullptr);
  if (m == nullptr) return out;
  for (const MsgElem* e = m->find(22); e != nullptr; e = e->next()) out.push_back(e->getstr());
  delete m;
  return out;
}

// The catalog's text of the message with the arguments put into its string conversions; false
// when the catalog has none.
bool catalog_text(Handle* h, int category, int number, const char* format, va_list ap,
                  std::string* out) {
  // Each false return comes before `ap` is read, so the caller can still format the built-in text
  // from the same `ap`.
  if (h->catalog == nullptr || category < 0 || number < 0) return false;
  char* raw = nullptr;
  size_t size = 0;
  if (i18nGetSimpleMsg(&h->catalog, static_cast<u32>(category), static_cast<u32>(number), &raw,
                       &size) != I18N_OK ||
      raw == nullptr) {
    return false;
  }
  const std::string text(raw, size > 0 ? size - 1 : 0);
  const std::vector<std::string> args = argument_texts(format, ap);
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  // A result that does not stay below the room may be cut short, so the text is formatted again in
  // twice the space. From 4096 bytes, eight doublings reach 1048576, where the loop ends in any
  // case.
  for (size_t room = 4096;; room *= 2) {
    std::vector<char> buf(room);
    const size_t n = i18n_format_args(buf.data(), buf.size(), text.c_str(), argv.data(),
                                      argv.size());
    if (n < room || room >= (1u << 20)) {
      out->assign(buf.data(), n > 0 ? n - 1 : 0);
      return true;
    }
  }
}

// Measures first, then writes, each pass on its own copy because vsnprintf uses up a va_list. An
// empty result, a formatting error or a null format appends nothing.
void append_vformat(std::string* out, const char* format, va_list ap) {
  if (format == nullptr) return;
  va_list aq;
  va_copy(aq, ap);
  const int n = std::vsnprintf(nullptr, 0, format, aq);
  va_end(aq);
  if (n <= 0) return;
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  va_copy(aq, ap);
  std::vsnprintf(buf.data(), buf.size(), format, aq);
  va_end(aq);
  out->append(buf.data(), static_cast<size_t>(n));
}

// The order must match the I18N_OPT_ values, since the position found is the option's index, and
// must stay sorted as strcmp sorts, since the lookup stops early.
const char* const kOptions[I18N_TOOL_OPTION_COUNT] = {
    "-ascii", "-cat",  "-create", "-encoding", "-help", "-info",   "-map",
    "-merge", "-path", "-perl",   "-start",    "-tags", "-verbose"};

}  // namespace

void i18nio_assert_failed(const char* file, int line) {
  std::fprintf(stderr, "ASSERTION FAILED: file: %s line %d\n", file, line);
  std::fflush(stderr);
  std::abort();
}

const char* i18nio_severity_word(int severity) {
  switch (severity) {
    case I18NIO_CRITICAL: return "CRITICAL";
    case I18NIO_ERROR: return "ERROR";
    case I18NIO_WARNING: return "WARNING";
    case I18NIO_NOTICE: return "NOTICE";
    case I18NIO_INFO: return "INFO";
    default: return "";
  }
}

int i18nioOpen(int* index, const char* home, const char* origin, const char* module,
               const char* program, int flags) {
  Handle* h = nullptr;
  int slot = I18NIO_DEFAULT;
  if (index == nullptr) {
    h = &g_default;
  } else {
    for (int i = 0; i < I18NIO_HANDLES && h == nullptr; ++i) {
      if (!g_handles[i].in_use) {
        h = &g_handles[i];
        slot = i;
      }
    }
    if (h == nullptr) return I18NIO_ENOHANDLE;
  }
  // Refused before anything is changed: `*index` keeps its value, the slot found stays free and an
  // open default handle stays open.
  if (home == nullptr || module == nullptr || origin == nullptr) return I18NIO_EINVAL;
  // Applies just to the default handle, as a numbered slot was chosen for being free. Reopening
  // closes the previous catalog first.
  if (h->in_use) i18nioClose(slot);
  clear(h);
  h->flags = flags;
  h->home = home;
  h->module = module;
  h->origin = origin;
  h->has_origin = true;
  if (program != nullptr) {
    h->program = program;
    h->has_program = true;
  }
  // Marked in use before the catalog is opened: without a catalog it prints built-in texts.
  h->in_use = true;
  // Set even when the catalog open below fails, because the slot is taken then too and the caller
  // needs the index to close it.
  if (index != nullptr) *index = slot;
  std::setlocale(LC_ALL, "");
  i18nHandle catalog = nullptr;
  const s32 rc = i18nOpen(&catalog, home, module, nullptr);
  if (rc == I18N_OK) h->catalog = catalog;
  return rc;
}

// A handle that was never opened closes with 0. The record is cleared even when the catalog close
// reports an error, so the slot is free again either way.
int i18nioClose(int index) {
  Handle* h = handle_at(index);
  if (h == nullptr) return I18NIO_EINVAL;
  int rc = 0;
  if (h->catalog != nullptr) rc = i18nClose(&h->catalog);
  clear(h);
  return rc;
}

int i18nioVprint(FILE* stream, int index, const char* module, int severity, int flags,
                 int category, int number, const char* format, va_list ap) {
  Handle* h = handle_at(index);
  if (stream == nullptr || h == nullptr) return I18NIO_EINVAL;
  // A handle whose own flags are 0 too, such as a never-opened one, leaves no part out.
  if (flags == 0) flags = h->flags;
  std::string line;
  if (!(flags & I18NIO_NO_TIME)) {
    char stamp[64];
    if (i18n_gettime(stamp, sizeof stamp) == 0) line += stamp;
  }
  if (!(flags & I18NIO_NO_MODULE)) {
    if (module != nullptr) {
      line += module;
      line += ' ';
    } else if (h->in_use) {
      line += h->module + ' ';
    }
  }
  if (!(flags & I18NIO_NO_PROGRAM) && h->has_program) line += h->program + ' ';
  if (!(flags & I18NIO_NO_SEVERITY)) {
    line += i18nio_severity_word(severity);
    line += ' ';
  }
  if (!(flags & I18NIO_NO_MSGID)) {
    line += h->has_origin ? h->origin : std::string("Q-???");
    line += "-" + std::to_string(category) + "-" + std::to_string(number) + " ";
  }
  int rc = I18N_OK;
  std::string text;
  if (catalog_text(h, category, number, format, ap, &text)) {
    line += text;
  } else {
    append_vformat(&line, format, ap);
    rc = I18NIO_BUILTIN;
  }
  if (!(flags & I18NIO_NO_NEWLINE)) line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
  return rc;
}

int i18nioPrint(int index, int severity, int flags, int category, int number,
                const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int rc = i18nioVprint(stdout, index, nullptr, severity, flags, category, number, format, ap);
  va_end(ap);
  return rc;
}

int i18nioFprint(FILE* stream, int index, int severity, int flags, int category, int number,
                 const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int rc = i18nioVprint(stream, index, nullptr, severity, flags, category, number, format, ap);
  va_end(ap);
  return rc;
}

int i18nioPrintModule(int index, const char* module, int severity, int flags, int category,
                      int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int rc = i18nioVprint(stdout, index, module, severity, flags, category, number, format, ap);
  va_end(ap);
  return rc;
}

int i18nioFprintModule(FILE* stream, int index, const char* module, int severity, int flags,
                       int category, int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int rc = i18nioVprint(stream, index, module, severity, flags, category, number, format, ap);
  va_end(ap);
  return rc;
}

const char* i18nioGetMsg(int index, int category, int number) {
  // Checked before the handle, so a negative number aborts even where no catalog is open; the cast
  // to u32 below relies on it.
  I18NIO_ASSERT(number >= 0);
  Handle* h = handle_at(index);
  if (h == nullptr || h->catalog == nullptr || category < 0) return nullptr;
  char* text = nullptr;
  size_t size = 0;
  if (i18nGetSimpleMsg(&h->catalog, static_cast<u32>(category), static_cast<u32>(number), &text,
                       &size) != I18N_OK) {
    return nullptr;
  }
  return text;
}

// Compares over the argument's length, so an entry matches when the argument is a prefix of it.
// "-p" matches "-path" and "-perl" and gives 13; "-pa" matches one entry and gives 8. An empty
// argument matches all thirteen and gives 13 too.
int i18n_tool_option_index(const char* argument) {
  if (argument == nullptr) return I18N_OPT_NONE;
  const size_t n = std::strlen(argument);
  int matches = 0;
  int found = I18N_OPT_NONE;
  for (int i = 0; i < I18N_TOOL_OPTION_COUNT; ++i) {
    const int cmp = std::strncmp(argument, kOptions[i], n);
    // The table is sorted, so no later entry can match either.
    if (cmp < 0) break;
    if (cmp == 0) {
      ++matches;
      found = i;
      if (std::strlen(kOptions[i]) == n) return i;
    }
  }
  return matches == 1 ? found : I18N_OPT_NONE;
}

const char* i18n_tool_option_name(int index) {
  if (index < 0 || index >= I18N_TOOL_OPTION_COUNT) return "unknown argument";
  return kOptions[index];
}

int i18nio_print_usage(const char* line1, const char* line2, int category, int number,
                       const char* format, va_list ap) {
  if (format != nullptr) {
    i18nioVprint(stdout, I18NIO_DEFAULT, nullptr, I18NIO_ERROR, 0, category, number, format, ap);
  }
  // 0x1F drops time, severity, id, program and module but keeps the line end. The word itself can
  // still come from the catalog.
  i18nioPrint(I18NIO_DEFAULT, I18NIO_ERROR, 0x1F, 1000, 10004, "Usage:");
  // Written as they stand, so both lines must be non-null and bring their own line ends.
  std::fputs(line1, stdout);
  std::fputs(line2, stdout);
  std::fflush(stdout);
  return 0;
}
