#include "tools/msgcatwriter/MsgcatmapWriter.h"

#include <cerrno>
#include <cstring>

#include "common/i18n_lang.h"
#include "lib/platform/HXCAtomicFile.h"

namespace {

// Before the 4th, 7th, 10th ... catalog name the module entry is continued.
constexpr size_t kNamesPerLine = 3;
const char kContinuation[] = "\\\n    ";

bool plain(const std::string& s) { return i18n_lang_is_plain_name(s.c_str()) != 0; }

bool plain_number_text(const std::string& s) {
  // "major.minor" as the index carries it; no separator, blank or line end may slip in.
  return !s.empty() && s.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

bool msgcatmap_format_index(const std::string& language, const std::string& module,
                            const std::vector<MsgcatmapEntry>& entries, std::string* text,
                            std::string* error) {
  std::string ignored;
  std::string& err = error ? *error : ignored;
  if (!plain(language)) {
    err = "language is not a plain name";
    return false;
  }
  if (!plain(module)) {
    err = "module is not a plain name";
    return false;
  }
  if (entries.empty()) {
    err = "no catalog";
    return false;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const MsgcatmapEntry& e = entries[i];
    if (!plain(e.name) || e.name.find('.') != std::string::npos) {
      err = "catalog name '" + e.name + "' is not a plain name without '.'";
      return false;
    }
    if (!plain_number_text(e.version)) {
      err = "catalog " + e.name + " has no plain version";
      return false;
    }
    if (i > 0 && e.category <= entries[i - 1].category) {
      err = "catalogs not in ascending order of category at " + e.name;
      return false;
    }
  }

  std::string out = "# This is a program generated file, please do not edit.\n\n";
  out += "Language=" + language + "\n\n";
  out += module + "=";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && i % kNamesPerLine == 0) out += kContinuation;
    out += entries[i].name + " ";
  }
  out += "\n\n";
  for (const MsgcatmapEntry& e : entries) {
    out += e.name + ".version=" + e.version + "\n";
    out += e.name + ".category=" + std::to_string(e.category) + "\n";
    out += e.name + ".IDstart=" + std::to_string(e.first_id) + "\n";
    out += e.name + ".IDend=" + std::to_string(e.last_id) + "\n\n";
  }
  *text = std::move(out);
  return true;
}

bool msgcatmap_write_index(const std::string& path, const std::string& language,
                           const std::string& module, const std::vector<MsgcatmapEntry>& entries,
                           std::string* error) {
  std::string ignored;
  std::string& err = error ? *error : ignored;
  std::string text;
  if (!msgcatmap_format_index(language, module, entries, &text, &err)) return false;
#ifdef _WIN32
  // A text file of the system: every line end CR LF, as the reader also takes it.
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  text.swap(crlf);
#endif
  // Through the atomic writer: a link at the path is replaced, never written through, and a
  // failed write leaves what stood there.
  int errnum = 0;
  if (HXCWriteFileAtomic(path.c_str(), text.data(), text.size(), 0644, &errnum) != 0) {
    err = "cannot write " + path + ": " + std::strerror(errnum);
    return false;
  }
  return true;
}
