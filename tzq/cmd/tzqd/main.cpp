// tzqd: the business-services daemon. On Unix the crash path is the signal handlers that MAIN
// installs; on Windows the program entry runs MAIN inside the crash guard.
#include "cmd/tzqd/tzqd.h"

#ifdef _WIN32
#include "cmd/tzqd/windows/CrashGuard.h"

int main(int argc, char** argv) { return tzqd::run_program_entry(argc, argv, &tzqd::MAIN); }
#else
int main(int argc, char** argv) { tzqd::MAIN(argc, argv); }
#endif
