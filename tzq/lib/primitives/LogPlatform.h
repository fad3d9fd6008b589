// What the logger needs of the operating system: the local system's name and description
// for the file header, the creation time text, the system-log identity and the forwarding of
// severe messages as events. Kept behind these few calls so that the logger has one place
// that touches the system for them. Reentrant, except `log_init_event_log`, which is called
// once per process before other threads log.
#pragma once

#include <cstddef>

#include "lib/platform/HXCTypes.h"

class MsgStruct;

// A new[] copy of the node name, or of "localhost" when it cannot be read.
char* log_system_name();
// "Linux:<node>,<version>,<release>,<machine>" within `size`, or "?,?,?".
void log_sys_info(char* buf, size_t size);
// The local time as "%Y/%m/%d %H:%M:%S " (buf of at least 128 bytes); 0, or -1.
int log_time_text(char* buf, size_t size);
// Opens the system log under `module` (null keeps the program's name), with the process id
// in every line, the console as fall-back and the daemon facility.
void log_init_event_log(const char* module);
// Forwards a critical or error message (logical severity 0, 1 or 41) of `record`'s text to
// the system log as an administrative message with `number`; other severities are ignored.
void log_report_event(u32 logical_sev, u32 number, MsgStruct* record);
