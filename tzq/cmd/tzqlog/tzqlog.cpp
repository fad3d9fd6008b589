/*
 * Turns the words of a command line into a request to the local daemon and gives back the result
 * of its answer. tzqlog_process_args scans the words and lets the first one choose between tags
 * and message, which check the values and then call through the tzqlog_ops table. A check that
 * fails in these two ends the call with 1 before the table is reached. The default functions in
 * the table pack the values into a request and pass the answer to finish_operation. Parameter
 * texts are shortened first and converted second, and their list changes owner on the way.
 */
#include "cmd/tzqlog/tzqlog.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/i18n.h"
#include "lib/cmdframe/ArgScan.h"
#include "lib/cmdframe/ToolFrame.h"
#include "lib/commoncmd/CommandClient.h"
#include "lib/primitives/ArgNames.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

// Operation bits of the mask.
constexpr u32 kAddtags = 0x1;
constexpr u32 kDeltags = 0x2;
constexpr u32 kAdd = 0x4;

// Only the three operations carry a mask bit. The others add 0, so a refusal shows the usage of
// the operations on the line and nothing for their options.
const ToolOption kOptions[] = {
    {ARG_ADDTAGS, kAddtags, true}, {ARG_DELTAGS, kDeltags, true}, {ARG_ADD, kAdd, true},
    {ARG_SEV, 0, true},            {ARG_TZQ, 0, true},            {ARG_MSGID, 0, true},
    {ARG_ENCODING, 0, true},       {ARG_PARAMETERS, 0, true},     {ARG_HELP, 0, true},
};

struct UsageLine {
  u32 bit;
  const char* format;
};
const UsageLine kUsage[] = {
    {kAddtags, "%s\t%s -addtags <tag1> [<tag2> <tag3> ...]\n"},
    {kDeltags, "%s\t%s -deltags <tag1> [<tag2> <tag3> ...]\n"},
    {kAdd,
     "%s\t%s -add quoted_string -sev <C|E|W|N|I> [-tzq <tzqname>]\n"
     "\t[-msgid <message-number> [-encoding <encoding>]\n"
     "\t[-parameters <parameter1> <parameter2> ...]]\n"},
};

// Severity letters in the order of their numbers (CRITICAL 0 .. INFO 4).
constexpr char kSevLetters[] = "CEWNI";

// The longest text of all parameters together that goes unshortened.
constexpr size_t kParamsRoom = 4095;
constexpr size_t kConvertRoom = 4096;

// The option that stands at `pos`; ARG_ERROR when the word there is none of the tool's.
argvalue_t option_at(const ArgScan& scan, int pos) {
  return scan.mark(pos) == ArgScan::kOption ? argvalue(scan.argv()[pos]) : ARG_ERROR;
}

// The position right after `arg` when a value stands there; 0 otherwise.
int value_after(const ArgScan& scan, argvalue_t arg) {
  // A value can stand at position 2 at the earliest, behind the program name and its option, which
  // leaves 0 free to mean that there is none.
  int pos = scan.position(arg);
  return pos > 0 && scan.is_value(pos + 1) ? pos + 1 : 0;
}

// "-addtags" / "-deltags" at position 1, then nothing but tag names.
int tags(const ArgScan& scan, argvalue_t op) {
  if (!scan.is_value(2)) {
    tool_warning(30600, "tag is not specified or is invalid");
    return tzqlog_cs_usage(scan.mask());
  }
  const argvalue_t sent = scan.given(ARG_ADDTAGS) ? ARG_ADDTAGS : ARG_DELTAGS;
  VList names;
  for (int i = 2; i < scan.argc(); ++i) {
    // The first bad word ends the call before the table is reached, so a line with one bad tag
    // switches none of the others.
    if (scan.check_value(i, "tags", argname(op)) != 0) return 1;
    names.append(scan.argv()[i], 1);
  }
  return tzqlog_ops.tags(argname(sent), &names);
}

int message(const ArgScan& scan) {
  char** argv = scan.argv();
  const int argc = scan.argc();
  auto refuse = [&](u32 number, const char* text) {
    tool_warning(number, "%s", text);
    return tzqlog_cs_usage(scan.mask());
  };
  if (!scan.is_value(2)) return refuse(30601, "Invalid message specified");

  const int sev_at = value_after(scan, ARG_SEV);
  // The length test turns down words such as "info" before their first letter is looked up. The
  // cast keeps toupper defined for bytes above 127. "w" becomes "W", found at offset 2, and that
  // offset is the severity sent.
  const char* letter = sev_at > 0 && std::strlen(argv[sev_at]) == 1
                           ? std::strchr(kSevLetters, std::toupper(static_cast<unsigned char>(argv[sev_at][0])))
                           : nullptr;
  if (letter == nullptr || *letter == '\0') return refuse(30603, "Invalid severity specified");
  const int sev = static_cast<int>(letter - kSevLetters);

  char* tzq = nullptr;
  if (int at = value_after(scan, ARG_TZQ); at > 0) {
    if (is_blank(argv[at])) return refuse(30602, "Invalid tessarine specified");
    tzq = argv[at];
  }

  int msgid = 0;
  if (int at = value_after(scan, ARG_MSGID); at > 0) {
    if (is_blank(argv[at])) return refuse(30604, "Invalid message ID specified");
    // Text that is not a number reads as 0; a number past any limit stays out of range.
    const long long number = std::strtoll(argv[at], nullptr, 10);
    // The range is tested while the number is still a long long, so the cast to int loses nothing:
    // 65534 passes and 65535 is refused.
    if (number < 0 || number > 65534) return refuse(30605, "Message ID must be under 65535");
    msgid = static_cast<int>(number);
  }

  const int encoding_at = value_after(scan, ARG_ENCODING);
  if (encoding_at > 0 && is_blank(argv[encoding_at])) {
    return refuse(30606, "Invalid encoding specified");
  }

  std::unique_ptr<VList> params;
  if (scan.given(ARG_PARAMETERS)) {
    const int first = value_after(scan, ARG_PARAMETERS);
    if (first == 0) return refuse(30607, "Invalid parameters specified");
    params = std::make_unique<VList>();
    // The parameters run to the end of the line, options included: after "-parameters a b -tzq t1"
    // the list holds four texts, and -tzq has also been read as an option above.
    trim_log_param(argv, first, argc, params.get());
    if (scan.given(ARG_ENCODING)) {
      // "-encoding" as the last word names no code set to convert from.
      const int from = scan.position(ARG_ENCODING) + 1;
      if (from >= argc) return refuse(30606, "Invalid encoding specified");
      auto converted = std::make_unique<VList>();
      convert_log_param(argv[from], params.get(), converted.get());
      params = std::move(converted);
    }
  }
  // release() gives the list away together with borrowed = false, so whatever function stands in
  // the table has to free it or pass it on.
  return tzqlog_ops.add(argv[2], sev, tzq, msgid, params.release(), false);
}

}  // namespace

// The defaults have to stand above tzqlog_ops, which is initialised from them: objects of one
// source file are initialised in the order of their definitions.
const TzqlogOperations tzqlog_default_ops = {handle_tags, add_log_message};
TzqlogOperations tzqlog_ops = tzqlog_default_ops;

int usage() { return tzqlog_cs_usage(kAddtags | kDeltags | kAdd); }

int tzqlog_cs_usage(u32 mask) {
  // usage() comes back here with all three bits set, so this call cannot go round in circles.
  if (mask == 0) return usage();
  UsageText text;
  for (const UsageLine& line : kUsage) {
    if (mask & line.bit) text.add(line.format);
  }
  text.add_help();
  text.print();
  return 1;
}

int tzqlog_process_args(int argc, char** argv, const char* file, int line) {
  (void)file;
  (void)line;
  ArgScan scan(kOptions, sizeof kOptions / sizeof kOptions[0], usage, tzqlog_cs_usage);
  int result = scan.scan(argc, argv);
  if (result != ArgScan::kGoOn) return result;
  result = scan.unknown_or_help();
  if (result != ArgScan::kGoOn) return result;

  const argvalue_t first = option_at(scan, 1);
  if (first == ARG_ADDTAGS || first == ARG_DELTAGS) return tags(scan, first);
  // Five words are the least that can work: program, -add, text, -sev and letter. A shorter line
  // gets the general refusal instead of one that names the missing part.
  if (first == ARG_ADD && argc > 4) return message(scan);
  return scan.invalid_arguments();
}

int handle_tags(const char* op, VList* tags) {
  tzq_cli_init();
  bool built = false;
  TZQMsgStruct* answer =
      request_operation(op, "Daemon", tags, nullptr, nullptr, nullptr, &built);
  return finish_operation(answer, built);
}

int add_log_message(char* text, int sev, char* tzq, int msgid, VList* params, bool borrowed) {
  // Ownership is taken before the test for a null text, so a list that was handed over is freed on
  // that early return too.
  std::unique_ptr<VList> owned(borrowed ? nullptr : params);
  if (text == nullptr) return 1;
  NVList map;
  map.append(argname(ARG_ADD), text, 1);
  map.append(argname(ARG_SEV), static_cast<s32>(sev));
  map.append(argname(ARG_MSGID), static_cast<s32>(msgid));
  if (tzq != nullptr) map.append(argname(ARG_TZQ), tzq, 1);
  if (params != nullptr) {
    // The map gets a list of its own either way. A borrowed one is duplicated and stays with the
    // caller, an owned one is released so that it is not freed here as well.
    map.append(argname(ARG_PARAMETERS), borrowed ? params->deep_dup() : owned.release(), 0);
  }
  tzq_cli_init();
  bool built = false;
  TZQMsgStruct* answer =
      request_operation(argname(ARG_ADD), "Daemon", nullptr, nullptr, &map, nullptr, &built);
  return finish_operation(answer, built);
}

void trim_log_param(char** argv, int first, int end, VList* list) {
  if (first >= end) return;
  const size_t n = static_cast<size_t>(end - first);
  size_t total = 0;
  for (int i = first; i < end; ++i) total += std::strlen(argv[i]);
  if (total <= kParamsRoom) {
    for (int i = first; i < end; ++i) list->append(argv[i], 1);
    return;
  }
  const long n_signed = static_cast<long>(n);
  // Signed arithmetic matters with many parameters: 2048 of them give (4096 - 6144) / 2048 = -1,
  // which as an unsigned value would be huge and let every text through uncut.
  const long limit = (static_cast<long>(kParamsRoom) + 1 - 3 * n_signed) / n_signed;
  for (int i = first; i < end; ++i) {
    const size_t len = std::strlen(argv[i]);
    if (limit >= 0 && len <= static_cast<size_t>(limit)) {
      list->append(argv[i], 1);
      continue;
    }
    // With a limit of 1 or less nothing but the dots is left. Otherwise keep is below the length
    // of the text, so the copy stays inside it; the 4 extra bytes hold the dots and the closing
    // NUL.
    const size_t keep = limit > 1 ? static_cast<size_t>(limit - 1) : 0;
    char* cut = new char[keep + 4];
    std::memcpy(cut, argv[i], keep);
    std::memcpy(cut + keep, "...", 4);
    list->append(cut, 0);
  }
}

void convert_log_param(const char* codeset, VList* list, VList* result) {
  for (VElem* e = list->head(); e != nullptr; e = e->next()) {
    const char* text = e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
    char buffer[kConvertRoom];
    size_t size = sizeof buffer;
    s32 rc = text != nullptr ? i18nConvertMsg(codeset, "utf8", text, buffer, &size) : -1;
    if (rc == I18N_ESAMECODESET) {
      // Already UTF-8: the text as it stands.
      size = hxcstrlcpy(buffer, text, sizeof buffer) + 1;
      // hxcstrlcpy gives the full length of the text, so a size above the buffer means that it was
      // cut, and a cut text counts as failed.
      rc = size <= sizeof buffer ? 0 : -1;
    }
    const bool got = rc == 0 && size > 1 && buffer[0] != '\0';
    result->append(text_dup(got ? buffer : "???"), 0);
  }
}
