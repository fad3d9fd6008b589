// The log settings commands of wqnat (the library's log level, log file, rotation count and
// size; the local broker's debug level) and the command frame they share with the broker
// attribute and snapshot commands: the usage texts, help, the options taken long form first,
// and the report of options left over.
#ifndef WQNAT_WQNAT_BROKERLOG_H
#define WQNAT_WQNAT_BROKERLOG_H

#include <cstdint>
#include <cstdio>
#include <string>

int fnsetloglevel(int argc, const char **argv);
int fnsetmaxlogfiles(int argc, const char **argv);
int fnsetmaxlogfilesize(int argc, const char **argv);
int fnsetbrokerlog(int argc, const char **argv);

// The catalog text of id, or defaultText when the catalog has none, and a line end, on stream
// (the standard output when stream is null).
void lclPrintI18NSimpleStringMessage(uint32_t id, const std::string &defaultText, FILE *stream);

// One command's synopsis and parameter lines (each line without its "\n").
struct CommandSynopsis {
    std::string synopsis;
    std::string parameters;  // the lines, each ended by "\n"

    // "Usage: <program> <synopsis>".
    std::string shortUsage() const;
    // The short usage, "\nParameters\n" and the parameter lines.
    std::string longUsage() const;
    // Help asked for: the long usage and a line end on the standard output; true.
    bool answeredHelp() const;
    // The short usage and a line end on the standard error.
    void usageToStderr() const;
    // Options left in the map: "Unrecognized tokens found." and the short usage on the
    // standard error, 7002; 0 when none is left.
    int leftovers() const;
};

// An option with a long and a short form: the long one when given, otherwise the short one,
// mandatory or optional. Throws WqnCliException as the consume operations do.
void takeLongThenShort(const std::string &longName, const std::string &shortName, bool mandatory,
                       std::string &value);

#endif  // WQNAT_WQNAT_BROKERLOG_H
