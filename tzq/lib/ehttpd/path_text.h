// The texts the Windows platform layer makes of what callers give it: a path as the wide file
// calls receive it, and the interpreter a script names on its "#!" line. Plain code, built in
// both trees, so that the Linux fuzz build reaches it.
#pragma once

#include <stddef.h>

#include <string>

// The longest path accepted, in bytes with its terminating zero.
constexpr size_t kWinPathMax = 260;

// Normalises the separators of `path` in place: every "/" becomes "\", a run of separators
// one backslash.
void fix_directory_separators(char* path);
// `path` with its separators normalised in `out`; for a status query (`for_stat`) trailing
// backslashes go as well, except one after a colon (the root of a drive keeps its backslash).
// False with errno EINVAL for a null path or ENAMETOOLONG for one of 260 bytes or more, which
// is refused, never cut into another file's name.
bool windows_path_text(const char* path, bool for_stat, char (&out)[kWinPathMax]);

// The interpreter named by the first line of a script (`line`, as read, its line feed
// included): what follows "#!", trailing white space removed; empty when the line does not
// start with "#!".
std::string script_interpreter_text(const char* line);
