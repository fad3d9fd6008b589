// Start-up and dispatch of wqnat, its command table and its usage screen.
//
// One process runs one command: wqnatMain prepares the arguments, initialises the library
// through the loader interface, fills the tables, answers help and category requests, builds
// the option map, runs the command's handler, terminates the library and turns the handler's
// result into the exit status. The process-wide state below is set by wqnatMain before any
// handler runs and only read afterwards.
#ifndef WQNAT_WQNATMAIN_H
#define WQNAT_WQNATMAIN_H

#include <map>
#include <string>
#include <vector>

// A command handler: the whole argument vector (program path, command, its options from
// position 2; the options themselves are read from commandMap). 0, or the number of the
// message printed for the failure, or where a command says so the library's own code.
typedef int (*WqnCommandHandler)(int argc, const char **argv);

// The tool's name: KQR_CLI_NAME when set and not empty, else "wqnat".
extern const char *g_at_cli_name;
// The same name; the first word of every message line.
extern std::string PROGRAM_NAME;
// The library handle; null until initialisation succeeds.
extern void *at_handle;
// Whether the caller is an administrator and whether this host runs a broker: together they
// decide whether the administration commands are listed.
extern bool IS_ROOT;
extern bool IS_BROKER;

// Public and hidden commands by exact name.
extern std::map<std::string, WqnCommandHandler> wqnAtCommands;
extern std::map<std::string, WqnCommandHandler> wqnAtHiddenCommands;

// The category keywords with their numbers; the commands of one category; the six heading
// lists of the all-commands screen and, as list 6, the keywords the screen offers.
extern std::map<std::string, int> wqnAtCategory;
extern std::map<std::string, WqnCommandHandler> wqnAtUsage;
extern std::vector<std::string> wqnCategories[7];
extern const char cat_names[6][30];

// The whole run; returns the exit status.
int wqnatMain(int argc, char **argv);
// Flushes standard output at the end of the process: a report that could not be written out
// (a full disk, a closed pipe) makes a run that succeeded fail with status 1, after a line on
// standard error; other statuses are returned as they are.
int wqnatFinishOutput(int status);
// 0 when the library is initialised, -1 (after printing error 7115) when not.
int initAtHandle(unsigned int flags = 0);
// Whether the library reports a broker type other than 0 for this host.
bool isBrokerInstalled();
// The exit status of a handler's result: 7001..7255 give 1..255, others their low eight bits,
// except that a failure whose low eight bits are 0 gives 255.
int wqnatExitStatus(int result);

// Fills wqnAtCommands and wqnAtHiddenCommands from the command table.
int init();
// The handler of a command of the table (public or hidden), null for a name without a row.
WqnCommandHandler wqnatFindHandler(const std::string &name);

void init_category();
void init_usage(int category);
void usage(int category);

int fnshowversion(int argc, const char **argv);
void printHeader(const std::string &title);
void printFooter();

#endif  // WQNAT_WQNATMAIN_H
