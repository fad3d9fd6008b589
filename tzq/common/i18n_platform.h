// The operating-system calls of the catalog front end (Unix).
#pragma once

#include <cstddef>

#include "lib/platform/HXCTypes.h"

s32 i18n_checkdir(const char* path);  // 0 for an existing directory, else -1
// 0 with the value copied (at most size - 1 characters); -1 when unset (buffer emptied) or
// without a buffer.
s32 i18n_getenv(const char* name, char* buffer, size_t size);
// 0 (also for a null path), or -1 with the system error number in `*err` (when given).
s32 i18n_delete_file(const char* path, int* err);
// The local time as "%Y/%m/%d %T " (a blank at the end). 0, or -1.
s32 i18n_gettime(char* buffer, size_t size);
