// Processes, pipes, commands and the process environment.
//
// Environment calls are as thread-safe as the C library's getenv/putenv: reading is safe
// while no thread changes the environment.
#pragma once

#include <cstddef>

#include "lib/platform/HXCTypes.h"

// Copies the value of `name` into `buf` (at most size - 1 characters, always terminated when
// size > 0); an unset variable leaves an empty text. 0 when it is set, -1 when it is not.
s32 HXCGetenv(const char* name, char* buf, size_t size);

// Adds `text`, of the form name=value, to the environment. The text itself becomes part of
// the environment, so the caller keeps it alive and unchanged. 0, or -1 for a text that is
// not of that form or when the environment cannot grow.
s32 HXCPutenv(char* text);
