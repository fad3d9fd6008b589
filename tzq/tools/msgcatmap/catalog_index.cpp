/*
 * Turns a folder of catalogs into one index. msgcatmap_run checks the command line and hands
 * folder, language and module to catalog_index_write, which fills a table through catalog_scan,
 * sorts it and checks it for shared categories, and goes on to the writer only when both steps
 * succeed. A catalog that catalog_read_header refuses is left out without ending the run, while an
 * empty table or a shared category ends it with no index written. The status then decides the
 * closing message.
 */
#include "tools/msgcatmap/catalog_index.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/bmc_format.h"
#include "common/i18n_lang.h"
#include "tools/msgcatio/i18nio.h"
#include "tools/msgcatio/msgcat_tool.h"
#include "tools/msgcatwriter/BmcHeader.h"

namespace {

constexpr int kMaxArguments = 255;
constexpr size_t kMaxIndexName = 511;

#ifdef _WIN32
const char kSeparator[] = "\\";
#else
const char kSeparator[] = "/";
#endif

void error(int category, int number, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void error(int category, int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  i18nioVprint(stdout, I18NIO_DEFAULT, nullptr, I18NIO_ERROR, 0, category, number, format, ap);
  va_end(ap);
}

// The 8 bytes of a name field against a name given, without regard to case: a name of 8 or
// more letters never matches a field that keeps 7.
bool same_name(const char field[BMC_NAME_FIELD], const std::string& given) {
  return strncasecmp(field, given.c_str(), BMC_NAME_FIELD) == 0;
}

}  // namespace

// `file` must have at least four characters, the suffix being the last four: they are cut off here
// unchecked, and catalog_scan makes sure of them. The table grows only after every test has
// passed.
int catalog_read_header(const std::string& folder, const std::string& file,
                        const std::string& language, const std::string& module,
                        std::vector<MsgcatmapEntry>* table) {
  const std::string name = file.substr(0, file.size() - 4);
  // The index names a catalog by its file name up to the first '.'; such a name, or one that
  // is no plain file name, could never be found again.
  if (name.find('.') != std::string::npos || !i18n_lang_is_plain_name(name.c_str())) {
    return MSGCATMAP_EFORM;
  }
  const std::string path = (folder.empty() ? std::string(".") : folder) + kSeparator + file;
  FILE* fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return MSGCATMAP_EOPEN;
  unsigned char bytes[BMC_HEADER_SIZE];
  const size_t n = std::fread(bytes, 1, sizeof bytes, fp);
  std::fclose(fp);
  BmcHeader h;
  if (!BmcHeader::decode(bytes, n, &h) || h.magic != BMC_MAGIC) return MSGCATMAP_EFORM;
  // The language is compared before the module, so a catalog that differs in both counts as a
  // language mismatch, which is reported, and not as another module, which is passed over
  // silently.
  if (!same_name(h.language, language)) return MSGCATMAP_ELANGUAGE;
  if (!same_name(h.module, module)) return MSGCATMAP_EMODULE;
  // Tested last, so that only catalogs that would be added count against the limit.
  if (table->size() >= MSGCATMAP_MAX_CATALOGS) return MSGCATMAP_EFULL;
  MsgcatmapEntry e;
  e.name = name;
  e.version = std::to_string(h.major) + "." + std::to_string(h.minor);
  e.category = h.category;
  e.first_id = h.min_id;
  e.last_id = h.max_id;
  table->push_back(std::move(e));
  return MSGCATMAP_ADDED;
}

// The names are gathered and sorted before a header is read, because the reading order also
// decides which catalogs get in below the limit. The result goes by the whole table, so pass it in
// empty.
int catalog_scan(const std::string& folder, const std::string& language, const std::string& module,
                 std::vector<MsgcatmapEntry>* table) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), ec);
  if (ec) return -1;
  std::vector<std::string> files;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return -1;
    std::string file = it->path().filename().string();
    // The size test comes first because size() - 4 would wrap round for a shorter name.
    if (file.size() < 4 || file.compare(file.size() - 4, 4, ".bmc") != 0) continue;
    // A separate code, so that an entry whose type cannot be read does not stop the scan; it
    // counts as no directory and is left to the header reader.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    files.push_back(std::move(file));
  }
  // A failed increment can also end the loop by itself, past the test inside it, so the code is
  // looked at once more before a partial list is used.
  if (ec) return -1;
  // In name order, as the file systems of the Windows build list them, whatever order the
  // directory keeps: equal categories and the messages come out the same on every system.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    switch (catalog_read_header(folder, file, language, module, table)) {
      case MSGCATMAP_ADDED:
      case MSGCATMAP_EMODULE: break;
      case MSGCATMAP_ELANGUAGE:
        error(1000, 10024, "BMC language and specified language do not match in file %s",
              file.c_str());
        break;
      case MSGCATMAP_EFULL:
        error(1000, 10026, "Number of BMCs have exceeded the maximum of %d", MSGCATMAP_MAX_CATALOGS);
        break;
      default: error(1000, 10002, "Unable to process file %s", file.c_str()); break;
    }
  }
  return table->empty() ? -1 : 0;
}

// Swaps neighbours until a pass changes nothing; the strict comparison keeps equal categories in
// name order. From a=5, b=5, c=2 the first pass gives a, c, b and the second c, a, b. Equal
// categories then stand side by side, so one walk over neighbours finds them, and the first pair,
// a and b, is reported.
int catalog_sort_by_category(std::vector<MsgcatmapEntry>* table) {
  std::vector<MsgcatmapEntry>& t = *table;
  for (bool swapped = true; swapped;) {
    swapped = false;
    for (size_t i = 1; i < t.size(); ++i) {
      if (t[i - 1].category > t[i].category) {
        std::swap(t[i - 1], t[i]);
        swapped = true;
      }
    }
  }
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i - 1].category == t[i].category) {
      error(1000, 10032, "Duplicate category IDs found for %s and %s", t[i - 1].name.c_str(),
            t[i].name.c_str());
      return MSGCATMAP_EDUPLICATE;
    }
  }
  return 0;
}

int catalog_index_write(const std::string& folder, const std::string& language,
                        const std::string& module) {
  std::vector<MsgcatmapEntry> table;
  if (catalog_scan(folder, language, module, &table) != 0) return -1;
  if (catalog_sort_by_category(&table) != 0) return MSGCATMAP_EDUPLICATE;
  const std::string index = module + ".msgcatmap";
  // The suffix takes 10 characters, so a module name may have up to 501.
  if (index.size() > kMaxIndexName) return -1;
  std::string why;
  return msgcatmap_write_index(index, language, module, table, &why) ? 0 : -1;
}

namespace msgcatmap_tool {

int print_usage(int category, int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  i18nio_print_usage("\tmsgcatmap -create <language> <module> [-path <BMC path>]\n",
                     "\tmsgcatmap [-help]\n", category, number, format, ap);
  va_end(ap);
  return 0;
}

}  // namespace msgcatmap_tool

int msgcatmap_run(int argc, char** argv) {
  using msgcatmap_tool::print_usage;
  const int count = argc - 1;
  if (count > kMaxArguments) {
    print_usage(1000, 10011, "Argument count limit (%d) exceeded.", kMaxArguments);
    return MSGCAT_USAGE_STATUS;
  }
  int create = 0, help = 0, path = 0;  // positions, 0 when not given
  // Both vectors are indexed by argument position, which lets the checks below ask whether a given
  // position holds a value or an option.
  std::vector<bool> is_value(static_cast<size_t>(argc) + 1, false);
  std::vector<std::string> words(static_cast<size_t>(argc) + 1);
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    switch (i18n_tool_option_index(arg)) {
      // An option given twice keeps its last position: a second -create at the end moves `create`
      // away from 1 and the command line is refused below.
      case I18N_OPT_CREATE: create = i; continue;
      case I18N_OPT_HELP: help = i; continue;
      case I18N_OPT_PATH: path = i; continue;
      default: break;
    }
    // Reached also by options the table knows but this tool does not take, such as -verbose, and
    // by ambiguous short forms such as -c.
    if (arg[0] == '-') {
      print_usage(1000, 10006, "Unknown option: %s", arg);
      return MSGCAT_USAGE_STATUS;
    }
    is_value[static_cast<size_t>(i)] = true;
    words[static_cast<size_t>(i)] = arg[0] == '%' ? arg + 1 : arg;
  }
  if (help != 0 || count == 0) {
    print_usage(1000, 10004, nullptr);
    return MSGCAT_USAGE_STATUS;
  }
  // Passing this test means at least two arguments, so position 2 exists for the language check
  // that follows.
  if (create != 1 || count < 2) {
    print_usage(1000, 10010, "invalid arguments");
    return MSGCAT_USAGE_STATUS;
  }
  if (!is_value[2]) {
    print_usage(1000, 10007, "Incorrect language specified");
    return MSGCAT_USAGE_STATUS;
  }
  if (count < 3 || !is_value[3]) {
    print_usage(1000, 10008, "Incorrect module specified");
    return MSGCAT_USAGE_STATUS;
  }
  std::string folder;
  if (path != 0) {
    // The folder must directly follow -path. Since positions 2 and 3 are values by now, -path
    // stands at 4 or later and cannot take the language or module as its folder.
    if (path + 1 > count || !is_value[static_cast<size_t>(path + 1)]) {
      print_usage(1000, 10009, "Incorrect path specified");
      return MSGCAT_USAGE_STATUS;
    }
    folder = words[static_cast<size_t>(path + 1)];
  }
  return catalog_index_write(folder, words[2], words[3]);
}

// The usage status gets no message here, because print_usage has already answered.
void msgcatmap_final_message(int status) {
  if (status == 0) {
    i18nioPrint(I18NIO_DEFAULT, I18NIO_INFO, 0, 1000, 10005, "BMC map created");
  } else if (status != MSGCAT_USAGE_STATUS) {
    i18nioPrint(I18NIO_DEFAULT, I18NIO_ERROR, 0, 1000, 10001, "Unable to create BMC map");
  }
}
