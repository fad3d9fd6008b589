/*
 * Helpers for number and version texts, configuration, diagnostic directories, file locks, lists
 * and message arguments. Configuration is found in layers: an environment variable or a default
 * gives the directory, conf_file_path joins and probes a file name, load_conf_file turns the lines
 * into a list, and get_system picks its value from that list before it falls back to the host
 * name. The texts from the environment getters and get_system are new ones that the caller
 * releases with delete[]. Most functions keep no state, but create_diag_dirs changes the working
 * directory of the whole process.
 */
#include "lib/primitives/HXCUtils.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/platform/HXCAssert.h"
#include "lib/platform/HXCFile.h"
#include "lib/platform/HXCLogHook.h"
#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCSystem.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/MsgArgs.h"
#include "lib/primitives/MsgHeaders.h"
#include "lib/primitives/MsgStruct.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

// Environment values are read into buffers of this size.
constexpr size_t kEnvSize = 4096;
// Lines of "tzq.conf" and the texts of the list helpers are bounded by this size.
constexpr size_t kLineSize = 4096;
constexpr size_t kPathSize = 4096;

// Paths: joined with a backslash on Windows, where the three directories and the diagnostics base
// default to the product's folder below the program-files directory.
#ifdef _WIN32
constexpr const char* kSep = "\\";
constexpr const char* kProductDir = "\\Program Files\\TALIVEN\\QLNStzq";
constexpr const char* kDefaultHome = kProductDir;
constexpr const char* kDefaultConf = kProductDir;
constexpr const char* kDefaultLog = kProductDir;
constexpr const char* kDefaultDiag = kProductDir;
#else
constexpr const char* kSep = "/";
constexpr const char* kDefaultHome = "/opt/QLNStzq";
constexpr const char* kDefaultConf = "/etc/QLNStzq";
constexpr const char* kDefaultLog = "/var/QLNStzq";
constexpr const char* kDefaultDiag = "/var/QLNStzq";
#endif

// The messages of create_diag_dirs.
constexpr u32 kMsgDirCreate = 11086;
constexpr u32 kMsgChdir = 12038;

// A new text with the variable's value, or `dflt` when it is unset (or empty, when
// `empty_is_unset`).
char* env_or_default(const char* name, const char* dflt, bool empty_is_unset) {
  char value[kEnvSize];
  // A result of 0 counts as found. Without empty_is_unset an empty value is returned as an empty
  // text rather than replaced by the default.
  if (HXCGetenv(name, value, sizeof value) == 0 && !(empty_is_unset && value[0] == '\0'))
    return text_dup(value);
  return text_dup(dflt);
}

// Only space and tab count, so a scan that skips blanks stops at a line end or terminator.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Copies the `n` characters at `src` into `dst` of `size` bytes, cut and always terminated.
void copy_part(char* dst, int size, const char* src, size_t n) {
  // A null or zero-sized destination is passed over, so callers can leave out results they do not
  // want. The check also has to come before the size is cast to unsigned.
  if (dst == nullptr || size <= 0) return;
  const size_t room = static_cast<size_t>(size) - 1;
  if (n > room) n = room;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// atoi without its undefined behaviour on overflow.
int to_int(const char* text) {
  // strtol stops at its own limits on overflow, and the clamps below bring a wider long into int
  // range. Text without leading digits gives 0.
  long v = strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The configuration directory joined with `name` when that file can be read, else "".
int conf_file_path(const char* name, char* conf_filename, int buflen) {
  // The result is 0 on every path, so callers must look at whether conf_filename is empty to learn
  // if the file was found.
  if (conf_filename == nullptr || buflen <= 0) return 0;
  char* conf = HXCUtils::get_conf();
  char path[kPathSize];
  hxcsnprintf(path, sizeof path, "%s%s%s", conf, kSep, name);
  delete[] conf;
  // Emptied before the probe, so a file that cannot be opened leaves "".
  conf_filename[0] = '\0';
  HXCHandle fd = HXC_NO_HANDLE;
  HXCOpenFile(path, 0, 1, 0, 0, 0, 0, 0, &fd, nullptr);
  if (fd != HXC_NO_HANDLE) {
    // The file was opened only to prove that it can be read; callers open it again by path.
    HXCCloseFile(fd);
    hxcstrlcpy(conf_filename, path, static_cast<unsigned int>(buflen));
  }
  return 0;
}

// Removes trailing white space in place; returns the new length.
size_t rtrim(char* text, size_t len) {
  while (len > 0 && isspace(static_cast<unsigned char>(text[len - 1]))) text[--len] = '\0';
  return len;
}

// One line of a configuration file into `list`.
void parse_conf_line(char* line, NVList* list) {
  // Trimming first removes the line end, so the length tests below see only real content and a
  // blank line has length 0.
  size_t len = rtrim(line, strlen(line));
  const char* start = line;
  while (is_blank(*start)) ++start;
  if (*start == '#' || len < 2) return;
  char* eq = strchr(line, '=');
  // A '=' that is the line's last character leaves no value: the line is skipped.
  if (eq == nullptr || static_cast<size_t>(eq - line) >= len - 1) return;
  // No bounds check is needed for the copies below as long as the line comes from a buffer of
  // kLineSize, as it does in load_conf_file.
  char name[kLineSize];
  // Never negative: only blanks were skipped to reach start, so the '=' cannot lie before it.
  size_t name_len = static_cast<size_t>(eq - start);
  memcpy(name, start, name_len);
  name[name_len] = '\0';
  name_len = rtrim(name, name_len);
  if (name_len == 0) return;

  const char* value = eq + 1;
  while (is_blank(*value)) ++value;
  // A '#' after the value starts a comment. "A = b c # note" gives the name "A" and, after
  // trimming, the value "b c"; "A=#x" gives an empty value.
  const size_t value_len = strcspn(value, "\n\r#");
  char text[kLineSize];
  memcpy(text, value, value_len);
  text[value_len] = '\0';
  rtrim(text, value_len);
  if (list->inquire(name) != nullptr) return;  // the first line of a name counts
  list->append(name, text_dup(text), 0);
}

// The administrative error of create_diag_dirs, with the directory as its argument.
void diag_error(const char* function, u32 line, u32 number, const char* format, const char* dir,
                bool capture) {
  MsgStruct* record = Log::mk_log_msg_msgstruct(HXC_MSG_CATEGORY, number, format, dir);
  // The capture is written only when the caller asks for it and it is enabled: a failed directory
  // change asks for it, a failed creation does not. The same record then goes into the
  // administrative message.
  if (capture && Log::is_ffdc_enabled())
    Log::write_ffdc(SEV_ERR, function, __FILE__, line, 0, HXC_MSG_CATEGORY, number, record);
  Log::admin_msg(SEV_ERR, function, __FILE__, line, HXC_MSG_CATEGORY, number, record);
}

// Creates `dir` unless it is there; false (after logging 11086) when that fails.
bool make_dir(const char* dir) {
  if (HXCCheckDir(dir) || HXCMakeDir(dir) == 0) return true;
  diag_error(__func__, static_cast<u32>(__LINE__), kMsgDirCreate,
             "Exiting because the %s directory cannot be created.", dir, false);
  return false;
}

}  // namespace

// ---- Character and number tests ---------------------------------------------------------

bool HXCUtils::is_ascii(int c) { return c >= 32 && c <= 127; }

bool HXCUtils::is_ascii_str(char* strp) {
  if (strp == nullptr) return true;
  // Read as unsigned, bytes from 0x80 up become 128 to 255 and fail the range test. Tabs and line
  // ends fail as well, being below 32.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(strp); *p; ++p)
    if (!is_ascii(*p)) return false;
  return true;
}

bool HXCUtils::is_number(const char* strp) {
  if (strp == nullptr) return false;
  // One leading '-' is accepted; a '+', blanks or a decimal point make the text fail.
  if (*strp == '-') ++strp;
  for (; *strp; ++strp)
    if (!isdigit(static_cast<unsigned char>(*strp))) return false;
  return true;
}

bool HXCUtils::is_signed_integer(const char* strp, int* sinteger) {
  // This check guarantees that strtol below consumes the whole text.
  if (!is_number(strp)) return false;
  // strtol sets errno only on overflow and never clears it, so an old ERANGE would be taken for a
  // new one.
  errno = 0;
  long v = strtol(strp, nullptr, 10);
  bool in_range = errno != ERANGE;
  // Where long is wider than int, "3000000000" raises no ERANGE, so the int range is tested
  // separately. The output then receives INT_MAX although the result is false.
  if (v > INT_MAX) {
    v = INT_MAX;
    in_range = false;
  } else if (v < INT_MIN) {
    v = INT_MIN;
    in_range = false;
  }
  if (sinteger != nullptr) *sinteger = static_cast<int>(v);
  return in_range;
}

int HXCUtils::eq_loc(char* str) {
  if (str == nullptr) return -1;
  const char* eq = strchr(str, '=');
  // The index counts from 0, so "ab=c" gives 2.
  return eq == nullptr ? -1 : static_cast<int>(eq - str);
}

// ---- Product versions ---------------------------------------------------------------------

int HXCUtils::get_product_version() { return kProductVersion; }

char* HXCUtils::get_product_version_string(char* str_product_version, int len,
                                           int prod_version) {
  if (str_product_version == nullptr || len <= 0) return str_product_version;
  memset(str_product_version, 0, static_cast<size_t>(len));
  const u32 v = static_cast<u32>(prod_version);
  hxcsnprintf(str_product_version, static_cast<unsigned int>(len), "%d.%d.%0*d.%0*d",
              static_cast<int>(v >> 24 & 0xFF), static_cast<int>(v >> 16 & 0xFF), 3,
              static_cast<int>(v >> 8 & 0xFF), 3, static_cast<int>(v & 0xFF));
  return str_product_version;
}

char* HXCUtils::get_product_version_string(char* str_product_version, int len) {
  return get_product_version_string(str_product_version, len, get_product_version());
}

bool HXCUtils::valid_version_string(const char* version_string, int components) {
  if (version_string == nullptr) return false;
  char copy[kLineSize];
  // A text too long for the copy is rejected, as otherwise only its first part would be judged.
  if (hxcstrlcpy(copy, version_string, sizeof copy) >= sizeof copy) return false;
  char* rest = copy;
  int parts = 0;
  while (char* part = hxcstrtok(&rest, ".")) {
    // With components 2, "9.1.0" fails at its third part; "9" passes here but fails the count
    // after the loop.
    if (++parts > components || !is_signed_integer(part, nullptr)) return false;
  }
  return parts == components;
}

bool HXCUtils::get_product_version_from_string(const char* version_string, int* version,
                                               int components) {
  // The limit matches the four slots of `fields`, which the loop below fills by index.
  HXC_ASSERT(components <= 4);
  HXC_ASSERT(version_string != nullptr);
  HXC_ASSERT(version != nullptr);
  *version = 0;
  if (!valid_version_string(version_string, components)) return false;
  // Parts that are not asked for stay 0: "9.1" with components 2 becomes 0x09010000.
  int fields[4] = {0, 0, 0, 0};
  char copy[kLineSize];
  // A fresh copy is needed because hxcstrtok cuts up the text it works on.
  hxcstrlcpy(copy, version_string, sizeof copy);
  char* rest = copy;
  // The results can go unchecked because valid_version_string has already found exactly this many
  // acceptable parts.
  for (int i = 0; i < components; ++i) is_signed_integer(hxcstrtok(&rest, "."), &fields[i]);
  *version = static_cast<int>(static_cast<u32>(fields[0]) << 24 |
                              (static_cast<u32>(fields[1]) & 0xFF) << 16 |
                              (static_cast<u32>(fields[2]) & 0xFF) << 8 |
                              (static_cast<u32>(fields[3]) & 0xFF));
  return true;
}

char* HXCUtils::HXC_IToA(int in_int, char* out_string, int bufsize) {
  if (out_string != nullptr && bufsize > 0)
    hxcsnprintf(out_string, static_cast<unsigned int>(bufsize), "%d", in_int);
  return out_string;
}

// ---- Directories, configuration and names -----------------------------------------------

char* HXCUtils::get_home() { return env_or_default("TZQ_HOME", kDefaultHome, false); }
char* HXCUtils::get_conf() { return env_or_default("TZQ_CONF", kDefaultConf, false); }
char* HXCUtils::get_log() { return env_or_default("TZQ_LOG", kDefaultLog, false); }
// Unlike the directory getters above, an empty variable counts as unset here and gives "tzqd".
char* HXCUtils::get_service() { return env_or_default("TZQ_SERVICE", "tzqd", true); }

int HXCUtils::get_clnt_conf_filepath(char* conf_filename, int buflen) {
  return conf_file_path("tzq.conf", conf_filename, buflen);
}

int HXCUtils::get_brokersetup_conf_filepath(char* conf_filename, int buflen) {
  return conf_file_path("broker_setup.conf", conf_filename, buflen);
}

NVList* HXCUtils::load_conf_file(const char* filename) {
  if (filename == nullptr) return nullptr;
  // The "e" closes the descriptor on exec, so a program started meanwhile does not inherit it.
  FILE* fp = fopen(filename, "re");
  if (fp == nullptr) return nullptr;
  // A readable file without settings gives an empty list; null is kept for a file that could not
  // be opened. The caller owns the list.
  NVList* list = new NVList();
  char line[kLineSize];
  bool continuation = false;
  while (fgets(line, sizeof line, fp) != nullptr) {
    const size_t n = strlen(line);
    // fgets stops after 4095 characters, so a missing line end means either an over-long line or
    // the last line of the file, which is still parsed.
    const bool complete = n > 0 && line[n - 1] == '\n';
    // A line counts by its first 4095 characters: a '=' among them gives a setting cut
    // there, otherwise the line is skipped. The rest of an over-long line is never a line
    // of its own: it could otherwise be read as a setting nobody wrote.
    if (!continuation) parse_conf_line(line, list);
    // Set after parsing so that it applies to the next piece. A line of 5000 characters has its
    // first 4095 parsed and the rest skipped; the line end in that rest clears the flag again.
    continuation = !complete;
  }
  fclose(fp);
  return list;
}

NVList* HXCUtils::load_pel_conf() {
  char path[kPathSize];
  get_clnt_conf_filepath(path, sizeof path);
  // An empty path is how the lookup reports that no readable file exists.
  if (path[0] == '\0') return nullptr;
  return load_conf_file(path);
}

char* HXCUtils::get_system() {
  char name[64];
  // The environment wins over the configuration file, and its value is taken whole, without
  // trimming.
  if (HXCGetenv("HXCONE_LOCAL_NAME", name, sizeof name) == 0) return text_dup(name);

  if (NVList* conf = load_pel_conf()) {
    const NVElem* e = conf->inquire("LOCAL_NAME");
    if (e != nullptr && e->vtype() == VTYPE_STR) {
      const char* word = e->getstr();
      while (is_blank(*word)) ++word;
      size_t n = strcspn(word, " \t");
      // The word points into the list, so it must be copied before the list is deleted. A blank
      // setting gives null here and the host name is not consulted.
      char* result = n > 0 ? text_dup(word, n) : nullptr;
      delete conf;
      return result;
    }
    delete conf;
  }

  char host[kEnvSize];
  HXCGetSystemName(host, sizeof host);
  size_t n = 0;
  // The name ends at the first character that is not a letter, digit, '-' or '_', so "node-1.lan"
  // gives "node-1".
  while (host[n] != '\0' &&
         (isalnum(static_cast<unsigned char>(host[n])) || host[n] == '-' || host[n] == '_'))
    ++n;
  return text_dup(host, n);
}

int HXCUtils::create_diag_dirs(const char* modname, char* working_dir, unsigned int size) {
  char module[256];
  hxcstrlcpy(module, modname != nullptr ? modname : "hxcone", sizeof module);

  // An empty TZQ_DIAG would put the directories at the file system's root.
  char diag[kEnvSize];
  if (HXCGetenv("TZQ_DIAG", diag, sizeof diag) != 0 || diag[0] == '\0')
    hxcstrlcpy(diag, kDefaultDiag, sizeof diag);
  char base[kPathSize];
  hxcsnprintf(base, sizeof base, "%s%sdiag", diag, kSep);
  if (!HXCCheckFile(base) && !make_dir(base)) return -1;

  char dir[kPathSize];
  // The path keeps its trailing separator, and in this form it is also returned in working_dir.
  hxcsnprintf(dir, sizeof dir, "%s%s%s%s", base, kSep, module, kSep);
  // Done before make_dir, which accepts a directory that is already there and would otherwise go
  // on using the old one.
  if (HXCCheckFile(dir)) HXCMoveDirTs(dir);
  if (!make_dir(dir)) return -1;

  // This moves the whole process, so relative paths used by any thread resolve against the new
  // directory from here on.
  if (chdir(dir) != 0) {
    diag_error(__func__, static_cast<u32>(__LINE__), kMsgChdir,
               "Cannot change directory to '%s'. Exiting.", dir, true);
    return -1;
  }
  // Filled only after the change succeeded; on failure the caller's buffer keeps its content.
  if (working_dir != nullptr && size > 0) hxcstrlcpy(working_dir, dir, size);
  chmod(dir, 0700);
  return 0;
}

// ---- Files and locks ----------------------------------------------------------------------

bool HXCUtils::open_file(char* name, HXCHandle* fd, int* errp) {
  HXCHandle d = HXC_NO_HANDLE;
  int err = 0;
  HXCOpenFile(name, 1, 0, 0, 1, 1, 0, 0600, &d, &err);
  // EAGAIN: the file is under a mandatory lock, so it is opened as it stands.
  if (d == HXC_NO_HANDLE && err == EAGAIN) HXCOpenFile(name, 0, 0, 0, 1, 0, 0, 0, &d, &err);
  if (fd != nullptr) *fd = d;
  // The error reported is that of the last attempt, and 0 when the second one succeeded after an
  // EAGAIN.
  if (errp != nullptr) *errp = d == HXC_NO_HANDLE ? err : 0;
  return d != HXC_NO_HANDLE;
}

HXCHandle HXCUtils::open_file(char* name) {
  HXCHandle d = HXC_NO_HANDLE;
  int err = 0;
  // Same two attempts as the overload above, but without an error result and with a different
  // sixth argument in the first.
  HXCOpenFile(name, 1, 0, 0, 1, 0, 0, 0600, &d, &err);
  if (d == HXC_NO_HANDLE && err == EAGAIN) HXCOpenFile(name, 0, 0, 0, 1, 0, 0, 0, &d, &err);
  return d;
}

int HXCUtils::lock_file(HXCHandle tfd, int* errp) { return HXCLockFile(tfd, HXC_LOCK_EX, errp); }

int HXCUtils::lock_file_nowait(HXCHandle tfd, int* errp) {
  return HXCLockFile(tfd, HXC_LOCK_EX_NB, errp);
}

// Makes no HXCLockFile call, unlike the two functions above; it hands on the answer of
// HXCFileLockedByOther.
int HXCUtils::try_lock(HXCHandle tfd) { return HXCFileLockedByOther(tfd); }

// ---- Lists --------------------------------------------------------------------------------

void HXCUtils::nvlist_values_to_vlist(NVList* source_nvlist, VList* target_vlist) {
  if (source_nvlist == nullptr || target_vlist == nullptr) return;
  for (NVElem* e = source_nvlist->head(); e != nullptr; e = e->next()) {
    // The type decides which getter is valid. Names are dropped, and an element of a type not
    // listed is skipped, so the target can gain fewer entries than the source has.
    switch (e->vtype()) {
      case VTYPE_S8: target_vlist->append(e->gets8()); break;
      case VTYPE_S16: target_vlist->append(e->gets16()); break;
      case VTYPE_S32: target_vlist->append(e->gets32()); break;
      case VTYPE_STR: target_vlist->append(e->getstr(), 1); break;
      // A bare pointer does not tell its length, so the size is carried over to the new element.
      case VTYPE_PTR: target_vlist->append(e->getptr(), 1)->set_size(e->size()); break;
      case VTYPE_VLIST: target_vlist->append(e->getvlist(), 1); break;
      case VTYPE_NVLIST: target_vlist->append(e->getnvlist(), 1); break;
      case VTYPE_MSG: target_vlist->append(e->getmsg(), 1); break;
      case VTYPE_OBJECT: target_vlist->append(e->getobject(), 1); break;
      default: break;
    }
  }
}

NVList* HXCUtils::get_display_attributes(NVList* attribute_list, NVList* hidden, bool all) {
  if (attribute_list == nullptr) return nullptr;
  NVList* out = new NVList();
  for (const NVElem* e = attribute_list->head(); e != nullptr; e = e->next()) {
    // Hidden entries are matched by name alone; `all` or a missing hidden list lets everything
    // through.
    if (!all && hidden != nullptr && hidden->inquire(e->name()) != nullptr) continue;
    out->append(e->name(), e->value());
  }
  return out;
}

char* HXCUtils::nvlist_to_str(NVList* list) {
  if (list == nullptr || list->count() == 0) return nullptr;
  char text[kLineSize];
  text[0] = '\0';
  for (const NVElem* e = list->head(); e != nullptr; e = e->next()) {
    // An element without a name ends the text instead of being skipped; if it comes first, the
    // result is null.
    if (e->name() == nullptr || e->name()[0] == '\0') break;
    // The comma goes before every name but the first, so none trails: A and B give "A,B". Both
    // appends stop at the buffer's end, so a long list is cut.
    if (e != list->head()) hxcstrlcat(text, ",", sizeof text);
    hxcstrlcat(text, e->name(), sizeof text);
  }
  return text[0] == '\0' ? nullptr : text_dup(text);
}

NVList* HXCUtils::str_to_nvlist(const char* str) {
  if (str == nullptr) return nullptr;
  char copy[kLineSize];
  hxcstrlcpy(copy, str, sizeof copy);
  // Created only with the first name, so a text of nothing but separators gives null rather than
  // an empty list.
  NVList* list = nullptr;
  char* p = copy;
  while (*p != '\0') {
    p += strspn(p, ", ");
    size_t n = strcspn(p, ", ");
    if (n == 0) break;
    // The step past the new terminator is taken only if a separator stood there. At the end of the
    // text p then lands on the final terminator, which ends the loop.
    if (p[n] != '\0') p[n++] = '\0';
    if (list == nullptr) list = new NVList();
    // Each name is also its own value, and repeats are dropped: "A, B,A" gives A and B.
    if (list->inquire(p) == nullptr) list->append(p, text_dup(p), 0);
    p += n;
  }
  return list;
}

// ---- Logging and time ---------------------------------------------------------------------

bool HXCUtils::raise_descriptor_limit() { return HXCRaiseLimitToMax(HXC_LIMIT_NOFILE) == 0; }

void HXCUtils::log_limits() {
  log_limit("LIMIT : Core file size limit : ", HXC_LIMIT_CORE);
  log_limit("LIMIT : CPU usage limit : ", HXC_LIMIT_CPU);
  log_limit("LIMIT : File size limit : ", HXC_LIMIT_FSIZE);
  log_limit("LIMIT : Stack size limit : ", HXC_LIMIT_STACK);
  log_limit("LIMIT : File descriptors limit : ", HXC_LIMIT_NOFILE);
}

void HXCUtils::log_limit(const char* limitname, int resource) {
  HXCLimitValue rl{};
  // A limit that cannot be read is left out of the log without a message.
  if (limitname == nullptr || HXCGetLimit(static_cast<HXCLimit>(resource), &rl) != 0) return;
  // Large enough for the longest case: 20 digits with the surrounding text take 33 characters.
  char cur[48];
  char max[48];
  // The full value: a limit above the int range is printed as it is, not wrapped.
  if (rl.rlim_cur == HXC_LIMIT_INFINITY)
    hxcstrlcpy(cur, "current = (infinite) ", sizeof cur);
  else
    hxcsnprintf(cur, sizeof cur, "current = (%llu) ", static_cast<unsigned long long>(rl.rlim_cur));
  if (rl.rlim_max == HXC_LIMIT_INFINITY)
    hxcstrlcpy(max, "max = (infinite)", sizeof max);
  else
    hxcsnprintf(max, sizeof max, "max = (%llu) ", static_cast<unsigned long long>(rl.rlim_max));
  char line[1024];
  hxcsnprintf(line, sizeof line, "%s %s%s", limitname, cur, max);
  TZQ_LOG_APP(SEV_INFO, 0, "%s", line);
}

char* HXCUtils::i18n_localtime(long* t, char* time_buf, int len) {
  if (time_buf == nullptr || len <= 0) return nullptr;
  // Emptied at once, so a failed time conversion returns "" and null is left to mean a missing
  // buffer.
  time_buf[0] = '\0';
  const time_t when = t != nullptr ? static_cast<time_t>(*t) : time(nullptr);
  struct tm tm {};
  if (HXCLocalTime(&when, &tm) == nullptr) return time_buf;
  // The environment's time format without changing the process's locale under other threads.
  if (HXCStrftimeEnvLocale(time_buf, static_cast<size_t>(len), "%c", &tm) == 0) time_buf[0] = '\0';
  return time_buf;
}

// ---- Message arguments --------------------------------------------------------------------

MsgStruct* HXCUtils::msgargs_to_msgstruct(const char* frmtp, va_list inarg_ptr,
                                          MsgStruct* msgp) {
  return MsgArgs::to_msgstruct(frmtp, inarg_ptr, msgp);
}

MsgStruct* HXCUtils::msg_to_msgstruct(const char* msg_str, int cat_id, int msg_id, VList* args,
                                      MsgStruct* msgp) {
  if (msg_str == nullptr) return msgp;
  // A message is created when none is passed in, so callers must go on with the returned pointer.
  if (msgp == nullptr) msgp = mk_ipm_msg(0);
  // An existing text is replaced rather than joined by a second one, which lets a message be used
  // again; the catalog id below is handled the same way.
  if (msgp->find(MSGID_TEXT) != nullptr)
    msgp->set(MSGID_TEXT, msg_str, 0);
  else
    msgp->add_elem(MSGID_TEXT, msg_str, 0);
  // The category fills the upper 16 bits and the message number the lower: category 2 with 12038
  // gives 131072 + 12038 = 143110. A number above 65535 would run into the category bits.
  const s32 id = static_cast<s32>(static_cast<u32>(msg_id) | static_cast<u32>(cat_id) << 16);
  if (msgp->find(MSGID_CATALOG_ID) != nullptr)
    msgp->set(MSGID_CATALOG_ID, id);
  else
    msgp->add_elem(MSGID_CATALOG_ID, id);
  if (args != nullptr) {
    for (const VElem* e = args->head(); e != nullptr; e = e->next()) {
      // Only non-null strings are taken over; other arguments are skipped, so later ones move up.
      if (e->vtype() == VTYPE_STR && e->getstr() != nullptr)
        msgp->append_elem(MSGID_ARGS, static_cast<const char*>(e->getstr()), 0);
    }
  }
  return msgp;
}

VList* HXCUtils::args_msgstruct_to_vlist(MsgStruct* msgp) {
  if (msgp == nullptr) return nullptr;
  // A message without arguments gives an empty list; only a null message gives null.
  VList* list = new VList();
  for (const MsgElem* e = msgp->find(MSGID_ARGS); e != nullptr; e = e->next()) {
    if (e->gettype() == VTYPE_STR) list->append(text_dup(e->getstr()), 0);
  }
  return list;
}

bool HXCUtils::separate_address_port(char* inaddr, char* addr, int addrlen, char* src_addr,
                                     int src_addr_len, int* port) {
  // All outputs are reset first, so each early return below leaves defined values. The result is
  // true on every path, so malformed input shows only as empty texts or port 0.
  copy_part(addr, addrlen, "", 0);
  copy_part(src_addr, src_addr_len, "", 0);
  if (port != nullptr) *port = 0;
  if (inaddr == nullptr) return true;
  char text[64];
  // At most 63 characters are looked at; the rest of a longer input is ignored.
  hxcstrlcpy(text, inaddr, sizeof text);

  const char* rest;
  // Brackets protect colons inside the address: "[a:b]:1414:c" gives the address "a:b", port 1414
  // and source "c".
  if (text[0] == '[') {
    const char* close = strchr(text, ']');
    if (close == nullptr) return true;
    copy_part(addr, addrlen, text + 1, static_cast<size_t>(close - text - 1));
    const char* colon = strchr(close + 1, ':');
    if (colon == nullptr) return true;
    rest = colon + 1;
  } else {
    // Without brackets the first colon ends the address, so an address containing colons must be
    // bracketed.
    const char* colon = strchr(text, ':');
    if (colon == nullptr) {
      copy_part(addr, addrlen, text, strlen(text));
      return true;
    }
    copy_part(addr, addrlen, text, static_cast<size_t>(colon - text));
    rest = colon + 1;
  }

  const char* colon = strchr(rest, ':');
  if (colon == nullptr) {
    if (port != nullptr) *port = to_int(rest);
    return true;
  }
  char number[64];
  copy_part(number, sizeof number, rest, static_cast<size_t>(colon - rest));
  if (port != nullptr) *port = to_int(number);
  const char* src = colon + 1;
  if (*src == '[') {
    const char* close = strchr(src, ']');
    // If the closing bracket is missing, the source address stays empty while the address and port
    // already found are kept.
    if (close != nullptr) copy_part(src_addr, src_addr_len, src + 1, static_cast<size_t>(close - src - 1));
  } else {
    // Everything after the second colon is taken, further colons included.
    copy_part(src_addr, src_addr_len, src, strlen(src));
  }
  return true;
}
