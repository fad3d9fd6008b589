// The shared services of every wqnat command: the option map of the command line and its
// consume operations, the usage line, the message printers and the administrator test.
//
// The option map is process-wide and filled once per run by populateCommandMap; a handler
// takes the options it knows out of it and then checks that nothing is left. Option errors
// travel as WqnCliException. All printers write to standard output through the C stream, in
// call order; a printed text is never used as a format. Single-threaded, as the tool is.
#ifndef WQNAT_WQNCLICOMMON_H
#define WQNAT_WQNCLICOMMON_H

#include <cstdint>
#include <cwchar>
#include <map>
#include <string>

#include "WqnCliException.h"

// Option token as typed ("-b", "--broker") to the token that followed it, or "" for none.
extern std::map<std::string, std::string> commandMap;

// The origin prefix of the unique message identifiers, "Q-18-".
extern const std::string PRODUCT_ID;

// The catalog file every look-up of the tool names.
constexpr const char *WQN_CATALOG_FILE = "atclimsg.txt";

// Builds commandMap from argv[2] onwards. 0, or -1 after printing error 7002 (a token that is
// no option and no option's value) or 7123 (an option given twice with a value each time).
int populateCommandMap(int argc, const char **argv);

// A mandatory option with a value: 0 with the value; throws "Missing option <name>\n" or
// "Value not specified for option <name>\n" (the entry is removed first).
int consumeCommandOption(const std::string &name, std::string &value);
// An optional option with a value: 1 when absent (value untouched), else 0 with the value;
// throws "Value not specified for option <name>\n" for an empty value.
int consumeOptionalCommandOption(const std::string &name, std::string &value);
// An option whose value may be left out: 2 absent, 1 present without value, 0 with a value.
int consumeOptCmdOptValue(const std::string &name, std::string &value);
// A flag: absent sets flag and the result to -1; present sets both to 0 and throws
// "Option <name> does not expect a value\n" when a value came with it.
int consumeBoolCommandOption(const std::string &name, int32_t &flag);
// 1 when "-h" or (only without "-h") "--help" was given, a value after it tolerated; else 0.
int checkForHelp();
// The number of options no consume operation took.
int allCommandsConsumed();
bool isValueNull(const std::string &text);
// "Usage: " + the tool's name + " " + synopsis.
std::string create_usage_string(const std::string &synopsis);

// Kind 1: "\n<program> <header> <ERROR word> Q-18-<number> <text>\n"; any other kind the plain
// line "\n<program> <header> <text>\n".
void PrintUMIString(int number, const std::string &header, const std::string &text, int kind);
// The error line with a catalog text, without the final newline.
void PrintUMIWideString(int number, const std::string &header, const wchar_t *text, int kind);
// The usual error report: catalog text or default as an error line, then one newline.
void PrintI18NSimpleStringUMIMessage(uint32_t key, int number, const std::string &header,
                                     const std::string &defaultText, int unused);
// As above, with a tab in place of the final newline, for a value that follows.
void PrintI18NFormattedStringUMIMessage(uint32_t key, int number, const std::string &header,
                                        const std::string &defaultText, int unused);
// Catalog text or default without identifier; ends the line when newline is not 0.
void PrintI18NSimpleStringMessage(uint32_t key, const std::string &defaultText, int newline);
// Catalog text or default followed by a tab: the label of a report line.
void PrintI18NFormattedStringMessage(uint32_t key, const std::string &defaultText);

// Non-zero when the process runs as an administrator (effective user 0).
int issu();

#endif  // WQNAT_WQNCLICOMMON_H
