// The broker configuration step of a deployment package: a section "configab" or "configrb"
// configures the authentication broker installed on the target host as an authentication
// broker under a remote root broker, a root broker, or both. The step stops the broker service,
// runs the broker's own configuration program with arguments made from the section, records the
// port-exchange flag, starts the broker again when asked, and resets the password of the
// broker's administrator.
//
// The configuration program and the service script are run only when they are regular files
// owned by root and not writable by group or others, with an argument vector (no shell), and a
// package value that would stand as an option of its own (it begins with "-") is refused. The
// tool waits for a program in rounds of 5 seconds, 60 at most; one still running then is ended
// and reaped. Single-threaded; at most one program runs at a time.
#ifndef WQNAT_WQNAT_CONFIGBROKER_H
#define WQNAT_WQNAT_CONFIGBROKER_H

#include <sys/types.h>

#include <optional>
#include <string>

#include "wqnatpkg.h"

// The parameters of one broker configuration.
struct ab_params {
    std::optional<std::string> identity;     // "--identity"
    std::optional<std::string> password;     // "--password"
    std::optional<std::string> root_domain;  // "--root_domain": type:name, or a qx name
    std::optional<std::string> root_broker;  // "--root_broker": host[:port]
    bool start = false;                      // "--start_broker"
    bool znx = false;                        // "--enable_znx"
    int mode = 1;                            // 1 ab, 2 rb, 3 rab
};

// The kinds of installed file the install-path search knows.
enum RMMMethodPathType_t : int {
    RMM_PATH_LIBRARY = 0,
    RMM_PATH_EXECUTABLE = 3,  // the home directory is not searched
    RMM_PATH_LIBRARY_ALT = 4,
};

// The step for the package's broker section: 0, -1 (an option fault, reported here), 7005,
// 7038, or the code of a failed program run; failures after the options were read end with
// "Failed to configure the broker : " and the code.
int brokerConfigStep(const wqnatpkg::pkg_action *action);
// The configuration itself once the options are read: 0 or the step's failure code.
int configBroker(const ab_params &params);
// The broker service's script run with "start" / "stop": 0, or the run's failure.
int startBroker();
int stopBroker();

// Runs the program (path, the vector as its arguments, null-terminated after count) and waits
// for it: its wait status (0 when it exited with 0), or -1 when it could not be started or was
// still running after 60 rounds of 5 seconds (it is then ended and reaped).
int runCommand(const char *path, int count, const char **vector);
// The full path of the installed program (the install-path search, kind) in the buffer, or
// null when there is none or it may not be run (not a root-owned regular file that only its
// owner can write).
const char *prepareExePath(const char *name, char *buffer, int size, RMMMethodPathType_t kind);
// The install-path search for an installed file named as under "/opt/QLNSat/": 1 with the path
// in buf; 0 with *error 0x6002 (kind, arguments or path refused), 0x6003 (too long) or 0x6016
// (no install-location file).
int qlnsat_rmm_method_make_path(RMMMethodPathType_t kind, const char *path, int size, char *buf,
                                int *error);

// Test seam of runCommand's wait between two looks at the child (sleep by default).
using RunCommandWait = void (*)(unsigned seconds, pid_t child);
void setRunCommandWait(RunCommandWait wait);

#endif  // WQNAT_WQNAT_CONFIGBROKER_H
