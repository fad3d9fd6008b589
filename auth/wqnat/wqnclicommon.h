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
#include "qlnsat_records.h"
#include "qlnsat_memory.h"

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

// The result of the broker parser for an argument it cannot use.
constexpr int WQN_BROKER_PARSE_ERROR = static_cast<int>(0xc000002e);

// A broker argument host[{:port|:ZNXPort:ZNXServiceID}] ("[" and "]" around a host with ":").
// record (may be null) receives a record built by makeBrokerInfoStruct; the four texts (each
// may be null) receive the parts. 0, or WQN_BROKER_PARSE_ERROR for "]" without "[" (nothing
// changed) or when the record cannot be built (the record pointer is then null).
int parseAndAssignBrokerInfo(const std::string &argument, qlnsat_brokerinfo_t **record,
                             std::string *host, std::string *port, std::string *znxPort,
                             std::string *serviceId);
// A broker record whose host text carries the exchange data behind "!"; record and text are one
// chain of the library's memory (one qlnsAtFree). Null for an empty host or without memory.
qlnsat_brokerinfo_t *makeBrokerInfoStruct(const std::string &host, const std::string &port,
                                          const std::string &znxPort,
                                          const std::string &serviceId);
// Splits a host text of the "!" form; a host with ":" comes back in square brackets. An empty
// text changes nothing, and a part that is not there leaves its output as it was. 0.
int parseBrokerInfoHost(const std::string &hostText, std::string &host, std::string &znxPort,
                        std::string &serviceId);
// DomainType:DomainName into record (texts kept until the process ends; an empty argument is
// "unixpwd"). Without any type prints error 7114 and leaves record unchanged.
void parseAndAssignDomain(qlnsat_domaininfo_t *record, const std::string &argument);
// Field index (0 name, 1 password, 2 domain) of name[/password]@domain; 0, or throws
// "incorrect input format" for a text of another form and "invalid option" for an empty field.
int parseUserInfo(const std::string &argument, std::string &field, int index);

// An option with a long and a short form: the long one when given, otherwise the short one,
// mandatory or optional. Throws WqnCliException as the consume operations do.
void takeOption(const std::string &longName, const std::string &shortName, bool mandatory,
                std::string &value);

// A record or text of the library, released with qlnsAtFree when it goes.
template <typename T>
class LibraryMemory {
public:
    LibraryMemory() = default;
    ~LibraryMemory() { qlnsAtFree(p_); }
    LibraryMemory(const LibraryMemory &) = delete;
    LibraryMemory &operator=(const LibraryMemory &) = delete;
    T **out() { return &p_; }
    T *get() const { return p_; }
    T *operator->() const { return p_; }

private:
    T *p_ = nullptr;
};

#endif  // WQNAT_WQNCLICOMMON_H
