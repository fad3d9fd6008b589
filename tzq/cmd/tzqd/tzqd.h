// tzqd, the business-services daemon: its environment, command line, the stop command and
// the start-up and shut-down around the main loop. Main thread only.
#pragma once

#include "lib/platform/HXCTypes.h"

namespace tzqd {

// Mode bit of "-foreground".
constexpr u32 kForeground = 0x80;

// Closes inherited descriptors above 2 and sets the environment defaults, the loggers, the
// log and lock directories (0700) and the diagnostics directory.
void setEnv();
void setProductEnv();
void setLogEnv();
void setDiagEnv();
void setFFDCEnv();
// Checks and classifies the arguments; "-help", "-version", "-stop" and every usage error end
// the process. The mode flags.
u32 tzqd_process_args(int argc, char** argv);
[[noreturn]] void tzqd_usage(u32 sev, u32 number, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void tzqd_version();
[[noreturn]] void stop_tzqd();
void initLogging(u32 mode);
void pm_block_func(s32 block_time);
// The whole daemon; never returns.
[[noreturn]] void MAIN(int argc, char** argv);

}  // namespace tzqd
