/*
 * Runs each log command through the same stages: options are taken from a shared option map,
 * leftovers are refused, the value is checked, and only then is the library called, so a rejected
 * command line changes no setting. The two rotation commands differ only in the names and texts
 * they pass to rotationCommand, while setloglevel and setbrokerlog spell the stages out
 * themselves. The handlers ignore their arguments and work on that map, so the leftover check must
 * follow the last option taken. Library calls go through the global at_handle, which no handler
 * here opens or closes.
 */
#include "wqnat_brokerlog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "WqnCliException.h"
#include "qlnsat_api.h"
#include "qlnsat_brokeradmin.h"
#include "qlnsat_log.h"
#include "qxmessage.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

void lclPrintI18NSimpleStringMessage(uint32_t id, const std::string &defaultText, FILE *stream)
{
    FILE *out = stream != nullptr ? stream : stdout;
    // The text is released with free, not delete, hence the custom deleter; a null result is never
    // passed to it.
    std::unique_ptr<wchar_t, decltype(&std::free)> text(MsgGetMessage(WQN_CATALOG_FILE, id),
                                                        &std::free);
    // An empty catalog text counts as none, so the caller's default is printed instead of a blank
    // line. %ls converts the wide text by the current locale and keeps the stream usable for the
    // plain fprintf calls around it.
    if (text != nullptr && text.get()[0] != L'\0')
        std::fprintf(out, "%ls\n", text.get());
    else
        std::fprintf(out, "%s\n", defaultText.c_str());
    std::fflush(out);
}

std::string CommandSynopsis::shortUsage() const
{
    return create_usage_string(synopsis);
}

std::string CommandSynopsis::longUsage() const
{
    // The parameter lines go through the same usage call as the synopsis, so the program prefix
    // appears once, in front of the whole block.
    return create_usage_string(synopsis + "\nParameters\n" + parameters);
}

bool CommandSynopsis::answeredHelp() const
{
    // Handlers must ask this before taking options: a lone -h lacks the mandatory option, and
    // taking that first would throw and print the short usage instead.
    if (checkForHelp() != 1)
        return false;
    std::printf("%s\n", longUsage().c_str());
    return true;
}

void CommandSynopsis::usageToStderr() const
{
    // Flushing the standard output first keeps the lines in order when both streams go to one
    // terminal or file.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", shortUsage().c_str());
    std::fflush(stderr);
}

int CommandSynopsis::leftovers() const
{
    // A result of 0 means that nothing is left, although the name suggests a yes or no the other
    // way round.
    if (allCommandsConsumed() == 0)
        return 0;
    std::fflush(stdout);
    lclPrintI18NSimpleStringMessage(0xc0000001, "Unrecognized tokens found.", stderr);
    usageToStderr();
    return 7002;
}

void takeLongThenShort(const std::string &longName, const std::string &shortName, bool mandatory,
                       std::string &value)
{
    // When the long form is found, the short one is not looked at. With both given, the short form
    // therefore stays in the map for leftovers() to report.
    if (consumeOptionalCommandOption(longName, value) != 1)
        return;
    // Only the short form is ever demanded, so an exception for a missing mandatory option means
    // that neither form was given.
    if (mandatory)
        consumeCommandOption(shortName, value);
    else
        consumeOptionalCommandOption(shortName, value);
}

namespace {

// kBadValue is what the handlers return for a rejected value; kNotABroker is a library result that
// setbrokerlog tells apart to print its own text.
constexpr int kBadValue = 0x6002;
constexpr int kNotABroker = 0x6049;
constexpr const char *kInvalidLevel = "Invalid log level, valid values are 0|1|2|3|4";

const CommandSynopsis kSetLogLevel{"setloglevel -l <0-4> [-f <Log File Name>]",
                                   "-l,--loglevel\n-f,--filename File Name\n"};
const CommandSynopsis kSetMaxLogFiles{"setmaxlogfiles -n <Number of files(int)>",
                                      "-n,--numfiles Number of files\n"};
const CommandSynopsis kSetMaxLogFileSize{"setmaxlogfilesize -s <file size in bytes>",
                                         "-s,--size File size in bytes\n"};
const CommandSynopsis kSetBrokerLog{"setbrokerlog -l <0-4>", "-l,--loglevel\n"};

// The level of a level text: 0 with the level, 1 for a text that is no single digit, 2 for a
// digit above 4.
int readLevel(const std::string &text, int &level)
{
    // "" and "12" both give 1 here, while "5" passes and gives 2 below. The level is left
    // untouched for 1 but already holds the digit for 2.
    if (text.size() != 1 || text[0] < '0' || text[0] > '9')
        return 1;
    level = text[0] - '0';
    return level > 4 ? 2 : 0;
}

// A text of decimal digits only, as a number that fits a long value.
bool readCount(const std::string &text, intptr_t &number)
{
    // The digit check comes first because strtoll would skip blanks, accept a sign and stop
    // quietly at a letter: "10a" would become 10. Zero and leading zeros pass.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    // The second test matters only where intptr_t is narrower than long long.
    if (errno == ERANGE || v > static_cast<long long>(INTPTR_MAX))
        return false;
    number = static_cast<intptr_t>(v);
    return true;
}

// The one-setting call of the rotation commands.
int setLongSetting(const char *name, intptr_t number)
{
    qlnsat_log_attrib_t setting{};
    setting.name = const_cast<char *>(name);
    setting.type = QLNSAT_LOG_ATTR_LONG;
    setting.value.number = number;
    return qlnsAtSetLogAttribs(at_handle, &setting, 1, nullptr);
}

// Help, the one mandatory option (long form first) and the leftovers of a rotation command:
// -1 to go on with the value, else the handler's result.
int takeSingleValue(const CommandSynopsis &s, const char *longName, const char *shortName,
                    std::string &value)
{
    if (s.answeredHelp())
        return 0;
    try {
        takeLongThenShort(longName, shortName, true, value);
    } catch (const WqnCliException &) {
        s.usageToStderr();
        // -1 already means "go on", so a missing option needs a code of its own; rotationCommand
        // turns it into the handler's -1.
        return -2;
    }
    int rest = s.leftovers();
    return rest != 0 ? rest : -1;
}

// The value of a rotation command: a count of digits, else the error line first and then the
// short usage; true to go on.
bool acceptedCount(const CommandSynopsis &s, const std::string &text, uint32_t id,
                   const std::string &header, const std::string &invalid, intptr_t &number)
{
    if (readCount(text, number))
        return true;
    PrintI18NSimpleStringUMIMessage(id, 7174, header, invalid, 1);
    s.usageToStderr();
    return false;
}

// The rotation commands: one setting, then the outcome followed by a tab; the library's code.
int rotationCommand(const CommandSynopsis &s, const char *longName, const char *shortName,
                    const char *setting, const std::string &header, const std::string &invalid,
                    uint32_t failedId, const std::string &failed, uint32_t doneId,
                    const std::string &done)
{
    std::string text;
    int early = takeSingleValue(s, longName, shortName, text);
    if (early == -2)
        return -1;
    if (early != -1)
        return early;
    intptr_t number = 0;
    if (!acceptedCount(s, text, failedId, header, invalid, number))
        return kBadValue;
    int rc = setLongSetting(setting, number);
    if (rc != 0)
        PrintI18NFormattedStringMessage(failedId, failed);
    else
        PrintI18NFormattedStringMessage(doneId, done);
    return rc;
}

}  // namespace

int fnsetloglevel(int, const char **)
{
    const CommandSynopsis &s = kSetLogLevel;
    if (s.answeredHelp())
        return 0;
    std::string levelText, fileName;
    try {
        takeLongThenShort("--loglevel", "-l", true, levelText);
        takeLongThenShort("--filename", "-f", false, fileName);
    } catch (const WqnCliException &) {
        s.usageToStderr();
        return -1;
    }
    // Without this stop, a mistyped option would be ignored and the level stored all the same.
    if (int rest = s.leftovers())
        return rest;
    int level = 0;
    int bad = readLevel(levelText, level);
    if (bad != 0) {
        s.usageToStderr();
        PrintI18NSimpleStringUMIMessage(bad == 2 ? 0x4000012d : 0x40000167, 7174, "SetLogLevel",
                                        kInvalidLevel, 1);
        return kBadValue;
    }
    // Level and file travel in one call so that the library can take or refuse them together. The
    // text entry points into fileName, which must live until the call returns.
    qlnsat_log_attrib_t settings[2]{};
    settings[0].name = const_cast<char *>("LogLevel");
    settings[0].type = QLNSAT_LOG_ATTR_INT;
    settings[0].value.number = level;
    int count = 1;
    // An empty name counts as no file: count stays 1 and LogFileName is not sent, which leaves a
    // stored name alone.
    if (!fileName.empty()) {
        settings[1].name = const_cast<char *>("LogFileName");
        settings[1].type = QLNSAT_LOG_ATTR_TEXT;
        settings[1].value.text = fileName.data();
        count = 2;
    }
    int rc = qlnsAtSetLogAttribs(at_handle, settings, count, nullptr);
    printHeader("Setloglevel");
    if (rc != 0)
        PrintI18NFormattedStringMessage(0x40000167, "Setloglevel Failed");
    else
        PrintI18NFormattedStringMessage(0x40000166, "Setloglevel Succeeded");
    printFooter();
    return rc;
}

int fnsetmaxlogfiles(int, const char **)
{
    return rotationCommand(kSetMaxLogFiles, "--numfiles", "-n", "MaxLogFiles", "setmaxlogfiles",
                           "Invalid log number of files, valid is an int", 0x4000012b,
                           "setmaxlogfiles failed!", 0x4000012c, "setmaxlogfiles succeeded! ");
}

// The size is checked as the count is: a text that is no number would otherwise be sent as 0.
int fnsetmaxlogfilesize(int, const char **)
{
    return rotationCommand(kSetMaxLogFileSize, "--size", "-s", "MaxLogFileSize",
                           "setmaxlogfilesize", "Invalid log file size, valid is an int",
                           0x40000129, "setmaxlogfilesize failed!", 0x4000012a,
                           "setmaxlogfilesize succeeded! ");
}

int fnsetbrokerlog(int, const char **)
{
    const CommandSynopsis &s = kSetBrokerLog;
    // The administrator check precedes even help, so other users get 7140 for -h too.
    if (issu() == 0) {
        PrintI18NSimpleStringUMIMessage(0xc00000cd, 7140, "setbrokerlog",
                                        "Only administrators could run this command", 1);
        return 7140;
    }
    if (s.answeredHelp())
        return 0;
    // A missing level ends here as well, so this command returns kBadValue where setloglevel
    // returns -1.
    auto invalid = [&s]() {
        s.usageToStderr();
        PrintI18NSimpleStringUMIMessage(0x40000171, 7174, "SetBrokerLog", kInvalidLevel, 1);
        return kBadValue;
    };
    std::string levelText;
    try {
        takeLongThenShort("--loglevel", "-l", true, levelText);
    } catch (const WqnCliException &) {
        return invalid();
    }
    if (int rest = s.leftovers())
        return rest;
    int level = 0;
    if (readLevel(levelText, level) != 0)
        return invalid();
    // The broker takes one bit per level: 1 gives 1, 3 gives 4, 4 gives 8. Level 0 is handled
    // apart because it would shift by -1, which is undefined.
    const int mask = level == 0 ? 0 : 1 << (level - 1);
    int rc = qlnsAtSetBrokerDebugLevel(at_handle, mask);
    printHeader("SetBrokerLogLevel");
    if (rc == 0)
        PrintI18NFormattedStringMessage(0x40000170, "SetBrokerLog Succeeded.");
    else if (rc == kNotABroker)
        PrintI18NFormattedStringMessage(0x40000171,
                                        "SetBrokerLog Failed : Not a Broker Configuration");
    else
        PrintI18NFormattedStringMessage(0x40000170, "SetBrokerLog Failed.");
    printFooter();
    return rc;
}
