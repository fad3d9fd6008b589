// What the Solaris build of the platform layer adds to the common interface: the salt
// characters, and the runner through which `HXCPanicSystem` starts its command (so that a
// test can see the command without rebooting anything). Everything else of the Solaris unit
// implements the common headers (HXCProcess.h, HXCPollSet.h, HXCSocket.h, HXCSystem.h).
#pragma once

#include <ctime>

// Stores two characters of the salt alphabet taken from the current time in seconds t (the
// one at t mod 64, then the one at t AND 23) and a terminator into `buf` (at least 3 bytes).
// 0, or -1 for a null buffer or when the clock cannot be read.
int HXCGenerateRandomChars(char* buf);
// The same for a given time.
int HXCGenerateRandomCharsAt(char* buf, time_t t);

// Runs a command line; 0 when it could be started, else -1.
typedef int (*HXCCommandRunner)(const char* cmdline);
// Installs the runner `HXCPanicSystem` uses (null: the standard one, which runs the line
// through `HXCCreateProcess` without waiting) and returns the one before.
HXCCommandRunner HXCSetPanicRunner(HXCCommandRunner runner);
