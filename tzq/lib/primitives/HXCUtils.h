// Helpers shared by the daemon and the tools: where the product's directories are, how the
// key-value file "tzq.conf" is read, what the local system is called, how product versions are
// written and checked, the diagnostics directory of a module, whole-file locks, small list
// conversions, resource-limit logging, and the argument texts of log and response records.
//
// `HXCUtils` has no instances. Every function returning a new text allocates it with the array
// form of the global allocation; the caller releases it with delete[]. Returned lists belong to
// the caller. Nothing here keeps state, so every function is as thread-safe as the platform
// calls it makes (`create_diag_dirs` changes the process's working directory). Messages go to
// the process-wide loggers and are dropped while none is installed.
#pragma once

#include <cstdarg>

#include "lib/platform/HXCTypes.h"

class MsgStruct;
class NVList;
class VList;

class HXCUtils {
 public:
  HXCUtils() = delete;

  // ---- Character and number tests ---------------------------------------------------------

  // Codes 32 to 127.
  static bool is_ascii(int c);
  // Every character in 32..127; null and "" count as ASCII.
  static bool is_ascii_str(char* strp);
  // Digits with an optional leading '-'; "" and "-" count as numbers, null does not.
  static bool is_number(const char* strp);
  // `is_number` and a base-10 value that fits an int. The value, clamped to the int range,
  // goes to `*sinteger` (when given) whenever the text is a number.
  static bool is_signed_integer(const char* strp, int* sinteger);
  // Index of the first '=', or -1 (also for null).
  static int eq_loc(char* str);

  // ---- Product versions (one byte each: major in bits 24-31 ... patch in 0-7) -------------

  static constexpr int kProductVersion = 0x07000000;  // 7.0.0.0

  static int get_product_version();
  // "%d.%d.%0*d.%0*d" with widths 3 for the last two fields (0x06020105 gives 6.2.001.005),
  // within `len` bytes; returns `str_product_version` (null stays null).
  static char* get_product_version_string(char* str_product_version, int len, int prod_version);
  static char* get_product_version_string(char* str_product_version, int len);
  // `components` parts separated by '.' (an empty part counts, as 0), each a signed integer.
  static bool valid_version_string(const char* version_string, int components);
  // The packed version of a valid text of at most 4 parts (missing parts 0); false and 0
  // otherwise. A null text or version pointer, or more than 4 parts, stops the process.
  static bool get_product_version_from_string(const char* version_string, int* version,
                                              int components);
  // "%d" within `bufsize` bytes; returns `out_string`.
  static char* HXC_IToA(int in_int, char* out_string, int bufsize);

  // ---- Directories, configuration and names -----------------------------------------------

  // TZQ_HOME, TZQ_CONF, TZQ_LOG (an empty value is returned as it is), else "/opt/QLNStzq",
  // "/etc/QLNStzq", "/var/QLNStzq" (on Windows all three "\Program Files\TALIVEN\QLNStzq").
  // Paths below them are joined with '\' on Windows.
  static char* get_home();
  static char* get_conf();
  static char* get_log();
  // TZQ_SERVICE, else (also when empty) "tzqd".
  static char* get_service();
  // The configuration directory + "/tzq.conf" (or "/broker_setup.conf") when that file can be
  // opened for reading, else ""; always 0.
  static int get_clnt_conf_filepath(char* conf_filename, int buflen);
  static int get_brokersetup_conf_filepath(char* conf_filename, int buflen);
  // A KEY=VALUE file as a new case-insensitive list of texts: trailing white space is
  // removed; lines starting with '#', shorter than 2 characters or without a '=' before their
  // last character are skipped; the name runs to the first '=' (an empty name is skipped),
  // the value from its first non-blank character to the first '#', carriage return or line
  // feed; both lose trailing white space; the first line of a name wins. Lines longer than
  // 4095 characters keep their first 4095. Null when the file cannot be opened.
  static NVList* load_conf_file(const char* filename);
  // `load_conf_file` of "tzq.conf"; null when there is none.
  static NVList* load_pel_conf();
  // HXCONE_LOCAL_NAME (first 63 characters) when set; else the first word of LOCAL_NAME in
  // "tzq.conf" (null when that value holds no word); else the host name up to its first
  // character that is not a letter, digit, '-' or '_'.
  static char* get_system();
  // Prepares and enters <TZQ_DIAG or "/var/QLNStzq">/diag/<modname or "hxcone">/ (on Windows
  // <TZQ_DIAG or "\Program Files\TALIVEN\QLNStzq">\diag\<module>\): creates
  // what is missing, moves a used directory aside under a time stamp, changes into it, sets
  // mode 0700 and copies the path (with its trailing '/') into `working_dir` when given. On
  // failure logs message 11086 or 12038 (error, category 25) and returns -1; 0 on success.
  static int create_diag_dirs(const char* modname, char* working_dir, unsigned int size);

  // ---- Files and locks ----------------------------------------------------------------------

  // Read-write, created or truncated with mode 0600; after EAGAIN read-write as it is.
  // True with `*errp` 0, or false with the error number.
  static bool open_file(char* name, HXCHandle* fd, int* errp);
  // Read-write, created with mode 0600 when missing, never truncated (EAGAIN: read-write as
  // it is). The descriptor, or -1.
  static HXCHandle open_file(char* name);
  // Exclusive lock of the whole file, waiting / failing at once (-1 with the error when
  // another process holds a lock). 0 on success.
  static int lock_file(HXCHandle tfd, int* errp);
  static int lock_file_nowait(HXCHandle tfd, int* errp);
  // -1 when another process holds a lock that an exclusive lock would wait for, else 0. The
  // caller's own locks on the file are left as they are.
  static int try_lock(HXCHandle tfd);

  // ---- Lists --------------------------------------------------------------------------------

  // Appends every value of `source_nvlist` to `target_vlist`: integers copied; texts, blocks,
  // lists, messages and objects borrowed; other types skipped.
  static void nvlist_values_to_vlist(NVList* source_nvlist, VList* target_vlist);
  // A new list with a copy of every attribute not named in `hidden` (of all of them when
  // `all` or without `hidden`); null without `attribute_list`.
  static NVList* get_display_attributes(NVList* attribute_list, NVList* hidden, bool all);
  // The names joined by ',' (at most 4095 characters, up to the first unnamed element); null
  // for a null or empty list or an empty result.
  static char* nvlist_to_str(NVList* list);
  // The words of `str` (first 4095 characters, split at runs of commas and blanks) as a new
  // list of name = text copies, each word once; null without words.
  static NVList* str_to_nvlist(const char* str);

  // ---- Logging and time ---------------------------------------------------------------------

  // Raises the soft open-file limit to the hard one, so that a server holds as many
  // connections as the system lets it: true when the soft limit is the hard one afterwards.
  static bool raise_descriptor_limit();
  // Logs the core-file, CPU-time, file-size, stack and open-file limits (informational,
  // message 0 of category 25, and to first-failure capture when that is on).
  static void log_limits();
  // "<limitname> current = (<soft>) max = (<hard>) " (or "(infinite)"); nothing when the limit
  // cannot be read.
  static void log_limit(const char* limitname, int resource);
  // The local time in the form "%c" of the environment's locale: of `*t`, or of now when `t`
  // is null. Returns `time_buf`; null for a null buffer or a `len` of 0.
  static char* i18n_localtime(long* t, char* time_buf, int len);

  // ---- Message arguments --------------------------------------------------------------------

  // The text each conversion of `frmtp` makes of its argument, appended in order under ID 22
  // to `msgp`, or to a new message (`mk_ipm_msg` (0)) when it is null; returns the message.
  // The one argument scanner of the tree does the work (MsgArgs.h).
  static MsgStruct* msgargs_to_msgstruct(const char* frmtp, va_list inarg_ptr, MsgStruct* msgp);
  // `msgp` unchanged for a null text; otherwise `msgp` or a new message with ID 21 the text,
  // ID 23 cat_id << 16 | msg_id and an ID 22 element for every text value of `args`.
  static MsgStruct* msg_to_msgstruct(const char* msg_str, int cat_id, int msg_id, VList* args,
                                     MsgStruct* msgp);
  // A new list of copies of the ID 22 texts, in order; null for a null message.
  static VList* args_msgstruct_to_vlist(MsgStruct* msgp);
  // Converts every argument from the locale's code set to "utf8" into new texts in
  // `new_argv`; false when all were converted, true at the first failure (whose slot is left
  // null). Lives in the catalog library (tzq_i18n), which programs using it link.
  static bool argv_to_utf8(int argc, char** argv, char** new_argv);
#ifdef _WIN32
  // A new[] UTF-16 text of the first `len` bytes of UTF-8 `text` (-1: up to its NUL); null for
  // null or when nothing converts. A conversion that stops early logs warning 13357 and gives
  // what was converted.
  static wchar_t* utf8_to_wchar(const char* text, int len);
  // The reverse: a new[] UTF-8 text; warning 13358 for a conversion that stops early.
  static char* wchar_to_utf8(const wchar_t* text, int len);
  // `msgargs_to_msgstruct` for a UTF-16 format (MsgArgs.h): the texts are kept as UTF-8.
  static MsgStruct* wmsgargs_to_msgstruct(const wchar_t* frmtp, va_list inarg_ptr,
                                          MsgStruct* msgp);
#endif

  // Splits "addr", "addr:port", "addr:port:src" ("[v6]" for either address, brackets
  // removed) of at most 63 characters; missing parts are empty and port 0. Always true.
  static bool separate_address_port(char* inaddr, char* addr, int addrlen, char* src_addr,
                                    int src_addr_len, int* port);
};
