/*
 * Compiles a message source into a binary catalog beside it and holds the command-line run around
 * that work. The run sorts its arguments, turns an -ascii source into a temporary UTF-16 copy, and
 * passes the file to compile_open, which reads the header and sends the source through the parser
 * twice. The first pass checks the ids and builds the layout the writer must have at creation; the
 * second feeds the writer the texts, so the reader is rewound in between. Faults in ids and texts
 * are printed by the passes themselves, while the returned status decides the closing line.
 */
#include "tools/msgcatgen/msgcatgen.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/charset/ConvertUTF.h"
#include "common/i18n_platform.h"
#include "common/i18n_utils.h"
#include "tools/msgcatgen/SmcParser.h"
#include "tools/msgcatio/i18nio.h"
#include "tools/msgcatio/msgcat_tool.h"
#include "tools/msgcatwriter/BmcFileWriter.h"

#ifndef O_BINARY
// Zero adds no bit to the flags of open(), so create_new compiles unchanged where the platform has
// no binary mode.
#define O_BINARY 0
#endif

namespace {

constexpr int kMaxArguments = 255;
// The first id refused: valid ids run from 0 to 65534.
constexpr unsigned kIdLimit = 65535;
constexpr int kMaxLine = 1023;  // bytes of a line of an -ascii source read at once

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments of each call against the format string.
void error(int category, int number, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void error(int category, int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  i18nioVprint(stdout, I18NIO_DEFAULT, nullptr, I18NIO_ERROR, 0, category, number, format, ap);
  va_end(ap);
}

// An id as it may be shown: UTF-8, control characters replaced.
std::string shown_id(const std::u16string& id) {
  std::string s;
  if (!smc_to_utf8(id, &s)) s = "?";
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return s;
}

// The value of an id of decimal digits, saturated above the id limit.
u32 id_value(const std::string& digits) {
  // v is at most 65535 before each step, so v * 10 + 9 stays below 655360 and cannot overflow,
  // however many digits follow. "70000" returns 65536. The caller must pass digits only, since
  // nothing is checked here.
  u32 v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<u32>(c - '0');
    if (v > kIdLimit) return kIdLimit + 1;
  }
  return v;
}

// First pass: every id checked and laid out; texts are not kept.
class LayoutPass : public SmcMessageSink {
 public:
  explicit LayoutPass(const std::string& shown) : shown_(shown) {}
  BmcLayout layout;

  // The order of the checks matters: id_value needs plain digits, and the layout is only given ids
  // that are strictly ascending and below the limit. The first fault prints its error and returns
  // false, which ends the parse with SMC_PARSE_STOPPED.
  bool on_id(const std::u16string& id, int line) override {
    const std::string text = shown_id(id);
    const char* file = shown_.c_str();
    if (!i18n_is_numeric(text.c_str())) {
      error(1000, 10033, "Message ID (%s) contains non-numeric characters (file: %s, line: %d)",
            text.c_str(), file, line);
      return false;
    }
    const u32 value = id_value(text);
    if (have_prev_ && value == prev_) {
      error(1000, 10020, "Message ID (%s) conflict found (file: %s, line: %d)", text.c_str(), file,
            line);
      return false;
    }
    if (have_prev_ && value < prev_) {
      error(1000, 10021, "Message ID %s is out of order (file: %s, line: %d)", text.c_str(), file,
            line);
      return false;
    }
    // Both 65535 itself and the saturated 65536 end up here. As no such value is ever stored in
    // prev_, two oversized ids cannot be mistaken for a conflict.
    if (value >= kIdLimit) {
      error(1000, 10036, "Message ID %s exceeds %u (file: %s, line: %d)", text.c_str(), kIdLimit,
            file, line);
      return false;
    }
    if (layout.add_id(value) != BMC_LAYOUT_OK) {
      error(1000, 10022,
            "Number of message ID gaps has exceeded the maximum of %d (file: %s, line: %d)",
            static_cast<int>(BMC_MAX_RANGES), file, line);
      return false;
    }
    have_prev_ = true;
    prev_ = value;
    return true;
  }
  // Text length and escapes are not judged in this pass, so such faults come up in the second one,
  // when the catalog has already been created.
  bool on_text(const std::u16string&, size_t, int) override { return true; }

 private:
  const std::string& shown_;
  bool have_prev_ = false;
  u32 prev_ = 0;
};

// Second pass: each text converted, its escapes resolved, and written with its slot.
class MessagePass : public SmcMessageSink {
 public:
  MessagePass(const std::string& shown, BmcFileWriter* writer) : shown_(shown), writer_(writer) {}
  bool write_failed = false;

  // The first pass has already checked every id of the same source, so the value is taken without
  // further tests and kept for the text that follows.
  bool on_id(const std::u16string& id, int) override {
    id_ = id_value(shown_id(id));
    return true;
  }
  bool on_text(const std::u16string& raw, size_t units, int line) override {
    const char* file = shown_.c_str();
    // raw holds no more than the first 2048 units of a text, so the full length is tested before
    // raw is used. At 2046 units or fewer raw is the whole text.
    if (units > SMC_TEXT_MAX_UNITS) {
      error(1000, 10027, "Message %d exceeds the maximum character limit of %d (file: %s, line: %d)",
            static_cast<int>(id_), static_cast<int>(SMC_TOKEN_UNITS), file, line);
      return false;
    }
    std::string utf8;
    I18NIO_ASSERT(smc_to_utf8(raw, &utf8));
    // One byte more than the unresolved text, for the closing NUL.
    std::vector<char> resolved(utf8.size() + 1);
    const size_t n = i18n_insert_esc_chars(resolved.data(), resolved.size(), utf8.c_str());
    // The count includes the closing NUL, so an empty text gives 1 and 0 is left to mean a bad
    // escape. The writer gets the length without the NUL: for a\"b, four bytes in the source, n is
    // 4 and 3 is passed.
    if (n == 0) {
      error(1000, 10027, "Invalid escape sequence found in message ID %d (file: %s, line: %d)",
            static_cast<int>(id_), file, line);
      return false;
    }
    if (writer_->add_message(id_, resolved.data(), n - 1) != 0) {
      write_failed = true;
      return false;
    }
    return true;
  }

 private:
  const std::string& shown_;
  BmcFileWriter* writer_;
  u32 id_ = 0;
};

// Closes the file on every way out of the owning scope; a null pointer is allowed.
struct FileCloser {
  FILE* fp;
  ~FileCloser() {
    if (fp != nullptr) std::fclose(fp);
  }
};

// The creation time as the local date text "Thu Jun 11 10:30:01 2015".
std::string date_text(time_t t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const struct tm* tm = std::localtime(&t);
  if (tm == nullptr) return "?";
  char buf[64];
  // The day is padded with a blank, not a zero, so the first of June reads "Jun  1". The
  // remainders keep the table indexes within bounds.
  std::snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d %d", days[tm->tm_wday % 7],
                months[tm->tm_mon % 12], tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec,
                tm->tm_year + 1900);
  return buf;
}

// Names come from the parsed header and appear at full length, even where the catalog stores them
// cut. The message count is the number of slots, holes included: ids 3 and 5 in one range give 3.
void print_attributes(const SmcHeader& h, const BmcLayout& layout, time_t created) {
  std::printf("\n#Attribute      Value\n");
  std::printf("version         %u.%u\n", h.major, h.minor);
  std::printf("create date     %s\n", date_text(created).c_str());
  std::printf("language        %s\n", h.language.c_str());
  std::printf("module          %s\n", h.module.c_str());
  std::printf("category ID     %u\n", h.category);
  std::printf("message count   %u\n", layout.slot_count());
  std::printf("minimum ID      %u\n", layout.min_id());
  std::printf("maximum ID      %u\n\n", layout.max_id());
  std::fflush(stdout);
}

// Does the work on an open source; the caller keeps ownership of fp. The reader stands at the
// start again after the header, so both passes meet the header lines once more, skip them as #
// comments, and count lines from the top of the file.
int compile_open(FILE* fp, const std::string& catalog, const std::string& shown, bool verbose) {
  SmcReader reader(fp);
  SmcHeader header;
  int line = 1;
  if (smc_read_header(&reader, &header, &line) != 0) {
    error(1000, 10028, "Invalid SMC header encountered (file: %s, line: %d)", shown.c_str(), line);
    return MSGCATGEN_EBADHEADER;
  }
  // A refusal here comes before the remover exists, so a catalog left by an earlier run stays in
  // place. A category too long for 32 bits arrives saturated and is caught too.
  if (header.category >= BMC_CATEGORY_LIMIT) {
    error(1000, 10038, "Category must be under %u (file: %s)", BMC_CATEGORY_LIMIT, shown.c_str());
    return MSGCATGEN_EBADHEADER;
  }
  // From here on a failed run leaves no catalog at the path.
  struct Remover {
    const std::string& path;
    // Set only after the writer has finished. The remover is declared before the writer and
    // therefore destroyed after it, so the deletion comes once the writer is gone.
    bool keep = false;
    ~Remover() {
      if (!keep) i18n_delete_file(path.c_str(), nullptr);
    }
  } remover{catalog};

  LayoutPass first(shown);
  switch (smc_parse_messages(&reader, &first, &line)) {
    case SMC_PARSE_OK: break;
    case SMC_PARSE_SYNTAX:
      error(1000, 10018, "Invalid syntax found (file: %s, line: %d)", shown.c_str(), line);
      return MSGCATGEN_EFAIL;
    // When the sink stopped the parse it has already printed the reason, so no second error is
    // added here.
    default: return MSGCATGEN_EFAIL;
  }
  // No error is printed here; msgcatgen_run turns this status into its message. The remover still
  // deletes an older catalog.
  if (first.layout.empty()) return MSGCATGEN_EEMPTY;

  BmcHeader bh;
  bh.major = header.major;
  bh.minor = header.minor;
  // Read once, so the date shown by -verbose is the one stored in the catalog.
  const time_t now = std::time(nullptr);
  bh.created = static_cast<u32>(now);
  bh.set_language(header.language.c_str());
  bh.set_module(header.module.c_str());
  bh.category = header.category;
  BmcFileWriter writer;
  if (writer.create(catalog, bh, first.layout) != 0) {
    if (writer.open_failed()) {
      error(1000, 10023, "Couldn't open file '%s'", catalog.c_str());
    } else {
      error(1000, 10040, "An unexpected error has ocurred while writing BMC header (file: %s)",
            shown.c_str());
    }
    return MSGCATGEN_EFAIL;
  }
  if (verbose) print_attributes(header, first.layout, now);

  if (!reader.rewind()) return MSGCATGEN_EFAIL;
  MessagePass second(shown, &writer);
  switch (smc_parse_messages(&reader, &second, &line)) {
    case SMC_PARSE_OK: break;
    case SMC_PARSE_SYNTAX:
      error(1000, 10018, "Invalid syntax found (file: %s, line: %d)", shown.c_str(), line);
      return MSGCATGEN_EFAIL;
    default: return MSGCATGEN_EFAIL;
  }
  // Must succeed before keep is set, or a catalog whose completion failed would stay at the path.
  if (writer.finish() != 0) return MSGCATGEN_EFAIL;
  remover.keep = true;
  return 0;
}

bool has_smc_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".smc") == 0;
}

// A new file of that name only; a name in use is never opened.
FILE* create_new(const std::string& path) {
  // O_EXCL makes the existence test and the creation one step, and a name in use fails with
  // EEXIST, which the caller's loop looks for. Mode 0600 limits the copy to its owner.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY, 0600);
  if (fd < 0) return nullptr;
  FILE* fp = fdopen(fd, "wb");
  if (fp == nullptr) close(fd);
  return fp;
}

// Writes the low byte first whatever the byte order of the machine: 0xFEFF goes out as FF FE. ok
// is only ever set to false, so one flag can gather the result of many calls.
void put_units(const UTF16* units, size_t n, FILE* out, bool* ok) {
  std::vector<unsigned char> bytes(n * 2);
  for (size_t i = 0; i < n; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
  }
  if (n > 0 && std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) *ok = false;
}

}  // namespace

int smc_compile(const std::string& source, const std::string& catalog, const std::string& shown,
                bool verbose) {
  FILE* fp = std::fopen(source.c_str(), "rb");
  if (fp == nullptr) {
    error(1000, 10023, "Couldn't open file '%s'", shown.c_str());
    return MSGCATGEN_EFAIL;
  }
  FileCloser closer{fp};
  return compile_open(fp, catalog, shown, verbose);
}

int smc_ascii_to_utf16(const std::string& source, const std::string& base,
                       const std::string& stamp, std::string* copy) {
  FILE* in = std::fopen(source.c_str(), "r");
  if (in == nullptr) {
    error(1000, 10023, "Couldn't open file '%s'", source.c_str());
    return -1;
  }
  FileCloser in_closer{in};
  std::string name = base + stamp + ".tmp";
  FILE* out = create_new(name);
  // Only a name in use is worth another try; any other error ends the loop at once. The counter
  // runs from 1 to 999, giving names such as x1700000000-1.tmp for base x.
  for (int n = 1; out == nullptr && errno == EEXIST && n < 1000; ++n) {
    name = base + stamp + "-" + std::to_string(n) + ".tmp";
    out = create_new(name);
  }
  if (out == nullptr) {
    error(1000, 10023, "Couldn't open file '%s'", name.c_str());
    return -1;
  }
  *copy = name;
  bool ok = true;
  bool converted = true;
  const UTF16 mark = 0xFEFF;
  const UTF16 line_end[2] = {u'\r', u'\n'};
  put_units(&mark, 1, out, &ok);
  char line[kMaxLine + 1];
  // fgets takes at most 1023 bytes, so a longer line arrives in pieces and each piece is written
  // with its own CR LF. A last line without a line end gets one as well.
  while (std::fgets(line, sizeof line, in) != nullptr) {
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') {
      --n;
      // Read in text mode, so a line ends in LF alone on every system.
      if (n > 0 && line[n - 1] == '\r') --n;
    }
    // UTF-8 never needs more UTF-16 units than it has bytes (four bytes make two units at most),
    // so a buffer of the line's size is enough.
    UTF16 units[kMaxLine + 1];
    const UTF8* src = reinterpret_cast<const UTF8*>(line);
    UTF16* dst = units;
    size_t bytes = 0;
    // A failure is remembered but does not end the loop: the units converted so far are written
    // and the next line follows.
    if (ConvertUTF8toUTF16(&src, src + n, &dst, units + kMaxLine + 1, &bytes) != CVT_SOK) {
      converted = false;
    }
    put_units(units, static_cast<size_t>(dst - units), out, &ok);
    put_units(line_end, 2, out, &ok);
  }
  if (std::ferror(in)) converted = false;
  // Buffered bytes may reach the disk only now, so the result of closing counts as a write result.
  // That is why out has no FileCloser.
  if (std::fclose(out) != 0) ok = false;
  return ok && converted ? 0 : -1;
}

namespace msgcatgen {

int print_usage(int category, int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  i18nio_print_usage("\tmsgcatgen [-verbose] [-ascii] <SMC file>\n", "\tmsgcatgen [-help]\n",
                     category, number, format, ap);
  va_end(ap);
  return 0;
}

}  // namespace msgcatgen

int msgcatgen_run(int argc, char** argv) {
  using msgcatgen::print_usage;
  const int count = argc - 1;
  if (count > kMaxArguments) {
    print_usage(1000, 10011, "Argument count limit (%d) exceeded.", kMaxArguments);
    return MSGCAT_USAGE_STATUS;
  }
  bool ascii = false, help = false, verbose = false;
  int last_option = 0;  // position of the last option, 0 for none
  std::vector<bool> is_file(static_cast<size_t>(argc), false);
  std::vector<std::string> words(static_cast<size_t>(argc));
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const int option = i18n_tool_option_index(arg);
    // Only this tool's options are taken. An option that belongs to another tool falls through to
    // the test for a dash and is reported as unknown.
    if (option == I18N_OPT_ASCII || option == I18N_OPT_HELP || option == I18N_OPT_VERBOSE) {
      ascii |= option == I18N_OPT_ASCII;
      help |= option == I18N_OPT_HELP;
      verbose |= option == I18N_OPT_VERBOSE;
      last_option = i;
      continue;
    }
    if (arg[0] == '-') {
      print_usage(1000, 10006, "Unknown option: %s", arg);
      return MSGCAT_USAGE_STATUS;
    }
    is_file[static_cast<size_t>(i)] = true;
    // One leading percent sign is dropped, so "%x.smc" names x.smc.
    words[static_cast<size_t>(i)] = arg[0] == '%' ? arg + 1 : arg;
  }
  // Tested after the loop, so an unknown option anywhere on the line is reported even when -help
  // is given.
  if (help || count == 0) {
    print_usage(1000, 10004, nullptr);
    return MSGCAT_USAGE_STATUS;
  }
  // The source is the last argument and follows the options directly; anything before the
  // first option is passed over.
  const bool misplaced = last_option > 0 ? !is_file[static_cast<size_t>(count)] ||
                                               count != last_option + 1
                                         : count > 1;
  // With "whatever -v x.smc" the last option is 2 and the count 3, which passes. "x.smc -v" ends
  // in an option and "-v a.smc x.smc" has a word in between, so both are refused. Without options
  // exactly one word is allowed.
  if (misplaced) {
    print_usage(1000, 10034, "Invalid number of arguments");
    return MSGCAT_USAGE_STATUS;
  }
  const std::string& source = words[static_cast<size_t>(count)];
  if (!has_smc_extension(source)) {
    error(1000, 10017, "Unknown file extension for file '%s'", source.c_str());
    return MSGCATGEN_EFAIL;
  }
  // The extension test has made sure that the name holds at least these four characters.
  const std::string base = source.substr(0, source.size() - 4);
  const std::string catalog = base + ".bmc";
  int status = 0;
  if (!ascii) {
    status = smc_compile(source, catalog, source, verbose);
  } else {
    std::string copy;
    const int rc = smc_ascii_to_utf16(source, base, std::to_string(std::time(nullptr)), &copy);
    if (rc != 0) {
      error(1000, 10030, "A conversion error has occurred while processing '%s'", source.c_str());
      status = MSGCATGEN_EFAIL;
    } else {
      // The copy is compiled, but the catalog path and the name in messages come from the source
      // the user gave.
      status = smc_compile(copy, catalog, source, verbose);
    }
    // The name is filled in only once the copy exists, so this also removes the copy of a failed
    // conversion and does nothing if none was made.
    if (!copy.empty()) i18n_delete_file(copy.c_str(), nullptr);
  }
  if (status == MSGCATGEN_EEMPTY) {
    error(1000, 10036, "'%s' is an empty SMC file", source.c_str());
  }
  return status;
}

// The usage status gets no closing line, because the usage block has already been printed.
void msgcatgen_final_message(int status) {
  if (status == 0) {
    i18nioPrint(I18NIO_DEFAULT, I18NIO_INFO, 0, 1000, 10014, "BMC file created");
  } else if (status != MSGCAT_USAGE_STATUS) {
    i18nioPrint(I18NIO_DEFAULT, I18NIO_ERROR, 0, 1000, 10013, "Unable to create BMC file [ret = %d]",
                status);
  }
}
