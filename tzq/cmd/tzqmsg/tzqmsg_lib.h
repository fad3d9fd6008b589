// tzqmsg, the viewer of the daemon's binary log files on this host: the summary of a file's
// header, its last records, the records that pass filters (severity, object type, object
// names, category, message number), or the list of the log files of the log directory. It
// sends nothing; every record is shown by the log's record display, on the process's normal
// log, and the viewer's messages go to its error log.
//
// A run is one scan of the command line, at most one file opened and read to its end, and
// output. One thread; the loggers and the reader registry are set up by `tzqmsg_main`.
#pragma once

#include "lib/platform/HXCTypes.h"

class HashTable;

// Start-up (the "ldfread" loggers as the process's two logs, the reader registry), the
// argument function, tear-down; the exit status.
int tzqmsg_main(int argc, char** argv);

// The scan, the checks in their order and the dispatch; the tool's result: 0, 1 for an
// argument error, else the reader's code (5, 7, 8, 10).
int tzqmsg_process_args(int argc, char** argv, const char* file, int line);
// "Usage:" and the five usage lines, on the error log; 1.
int usage();

// The four modes; `path` is the "-path" directory or null, `name` the log name. Filters are -1
// when not given; `names` is null without "-oname"; `flags` the reader's and display's bits
// (1 any-of, 2 trace, 4 source locations, 0x10 name parts).
int display_info(const char* path, const char* name);
int display_tail(const char* path, const char* name, long count, u32 flags);
int display_ldf(const char* path, const char* name, s32 sev, s32 obj_type, HashTable* names,
                s32 category, s32 number, u32 flags);
int list_ldfs(const char* dir);

// The log name of a file argument: its last path component up to its last '.'. Lives in one
// buffer that the next call overwrites; null when the name does not fit in it.
char* discard_ext(const char* file);
