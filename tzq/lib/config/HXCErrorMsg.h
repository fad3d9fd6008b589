// The result record that goes back to a caller of the business-services side: a severity, the
// formatted message text with its catalog identity, an optional system error number, the
// message's arguments as texts and an exit code accumulated over an operation's messages.
// Handlers fill it from a catalog format; the answer is its JSON form (`to_response_JSON`),
// which the tools read back (`update_from_JSON_data`).
//
// It lives beside the JSON writer because its texts are written through the shared JSON
// string escaper, so a message holding quotes or control characters still makes valid JSON.
// The record owns its text and its argument list. Not thread-safe.
#pragma once

#include <cstdarg>

#include "lib/platform/HXCTypes.h"

class NVList;
class VList;

// Also the JSON value of "Severity".
enum severity_t { sev_success = 0, sev_error = 1, sev_warning = 2 };

class HXCErrorMsg {
 public:
  // Bytes of the message text, terminator included.
  static constexpr int max_msg_size = 4096;

  // No text, all numbers 0, severity success, no arguments.
  HXCErrorMsg();
  ~HXCErrorMsg();

  HXCErrorMsg(const HXCErrorMsg&) = delete;
  HXCErrorMsg& operator=(const HXCErrorMsg&) = delete;

  int format_success_msg(int catid, int msgid, const char* fmtp, ...)
      __attribute__((format(printf, 4, 5)));
  int format_err_msg(int catid, int msgid, const char* fmtp, ...)
      __attribute__((format(printf, 4, 5)));
  int format_err_msg_with_errno(int errornum, int catid, int msgid, const char* fmtp, ...)
      __attribute__((format(printf, 5, 6)));
  // Replaces text and arguments: the text is `fmtp` formatted (at most 4095 characters), the
  // arguments the text of each conversion. A severity other than success ORs 1 into the exit
  // code. Returns vsnprintf's result (0 with an empty text for a null format).
  int format_msg(int errornum, severity_t severity, int catid, int msgid, const char* fmtp,
                 va_list arg_ptr);

  // ORs bits into the exit code; nothing clears them.
  void set_exit_code(int exit_code) { _exit_code |= exit_code; }

  bool is_success() const { return _severity == sev_success; }
  bool is_error() const { return _severity == sev_error; }
  bool is_warning() const { return _severity == sev_warning; }
  int get_errno() const { return _errno; }
  int get_msg_id() const { return _msg_id; }
  int get_cat_id() const { return _cat_id; }
  // Null while the record holds no text.
  const char* get_msg() const { return _msg; }
  int get_exit_code() const { return _exit_code; }
  severity_t get_severity() const { return static_cast<severity_t>(_severity); }
  // The argument texts (owned by the record), or null.
  const VList* get_args() const { return _args; }

  // A new list "Severity", "Message", "Errno", "MessageId", "CategoryId" and, with arguments,
  // "Arguments" (a copy); null while the record holds no text.
  NVList* attribute_list() const;
  // Takes the members present in one parsed record; "Severity" only when it is 0, 1 or 2.
  // The exit code is not read. Nothing for null.
  void update_from_JSON_data(NVList* json_data);
  // The answer text (new[], the caller releases it): an array holding one object whose
  // "ErrorMessages" holds this record and, when asked, "ExitCode" (0 for a success record).
  char* to_response_JSON(bool include_exit_code) const;

 private:
  void release_text();

  s32 _errno = 0;
  char* _msg = nullptr;
  s32 _msg_id = 0;
  s32 _cat_id = 0;
  s32 _exit_code = 0;
  unsigned char _severity = sev_success;
  VList* _args = nullptr;
};
