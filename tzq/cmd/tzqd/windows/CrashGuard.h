// The daemon's program entry on Windows and its crash path. The whole daemon runs inside a
// structured-exception guard unless the local machine's "DisableTzqdExceptionHandling" says
// otherwise; when an exception escapes the guarded thread, the filter writes the main thread's
// first-failure capture, has Dr. Watson dump the process on systems older than 6.0, and lets
// the exception go on so that the process ends as a crashed program does. Main thread only.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace tzqd {

using MainFunction = void (*)(int argc, char** argv);

// The key of the switch and of the product's other values, and the switch itself.
constexpr const char* kBaseKey = "Software\\TALIVEN\\QLNStzq\\Base";
constexpr const char* kGuardSwitch = "DisableTzqdExceptionHandling";
// Dr. Watson's settings, which the dump step sets for its run and puts back.
constexpr const char* kDrWatsonKey = "SOFTWARE\\Microsoft\\DrWatson";

// Whether the guard is used: a switch that is missing, unreadable, not a DWORD or 0 keeps it.
bool use_exception_guard();
// Reads the switch and runs `main` with the arguments, guarded or not; `main` does not return
// (its return ends the process with 0).
int run_program_entry(int argc, char** argv, MainFunction main);
// The filter of the guard: the crash steps, then 0 (EXCEPTION_CONTINUE_SEARCH).
LONG WINAPI tzqd_exception_filter(EXCEPTION_POINTERS* info);
// The dump step of systems older than 6.0; -1.
int WakeupDoctorWatson();

}  // namespace tzqd
