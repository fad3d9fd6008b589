// Bounded C-string helpers and the checked allocation of the business-services side.
//
// Every function here leaves its destination NUL-terminated whenever it writes at all, so a
// result can be used as a C string even when it was cut. Functions that return a new text
// (`hxcstrtoupper`, `eat_escape_character`) allocate it with new[]; the caller releases it with
// delete[]. Memory from `hxcmalloc` is released with free(). All functions are reentrant.
#pragma once

#include <cstddef>

// Copies at most size - 1 characters of `src` and terminates `dst` when size > 0. Returns the
// length of `src`; a result >= size means the copy was cut.
size_t hxcstrlcpy(char* dst, const char* src, unsigned int size);
// `text` (null: empty) made fit for one log line: control characters shown as "?", at most 255
// characters, into `buffer` of `size` bytes; returns `buffer` ("" for no buffer).
const char* hxcprintable(const char* text, char* buffer, unsigned size);

// Appends `src` to the text in `dst` so that the whole stays within size - 1 characters, always
// terminated. Returns the length of the text found in `dst` within `size` plus the length of
// `src`. When `dst` holds no terminator within `size` bytes nothing is written and the result
// is size + strlen(src).
size_t hxcstrlcat(char* dst, const char* src, unsigned int size);

// Splits off the next token of `*stringp`: the text up to the first character of `delim` is
// returned with that delimiter overwritten by NUL, and `*stringp` moves past it (null once the
// text has ended). Empty tokens are returned; a null `*stringp` yields null.
char* hxcstrtok(char** stringp, const char* delim);

// Copies `srcp` into `destp` doubling every '%', so the copy can serve as a format printing
// `srcp` literally. A '%' is never split: when its pair and the terminator no longer fit, the
// copy stops before it. Returns 1 for a null pointer or destsize 0, 0 when complete (or stopped
// before a '%'), -1 when the destination filled up (terminated at its last byte).
int hxcescfmt(char* destp, const char* srcp, unsigned int destsize);

// vsnprintf into `buffer`, with a terminator always written at its last byte. Returns what
// vsnprintf returned. `buffer` must not be one of the arguments.
int hxcsnprintf2(char* buffer, unsigned int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Formats through a temporary of `size` bytes and copies the result into `buffer`, so `buffer`
// may itself be one of the arguments. Returns what vsnprintf returned.
int hxcsnprintf(char* buffer, unsigned int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A new[] copy with 'a' to 'z' turned into capitals and every other byte kept; null for null.
char* hxcstrtoupper(const char* str);

// A new[] copy without each '^' that is directly followed by "@{" while a '}' occurs somewhere
// from that '^' on; null for null.
char* eat_escape_character(const char* str_val);

// malloc(size) that never returns null: when memory is exhausted it reports the caller's file
// and line to the system log and standard error and ends the process leaving a core image.
void* hxcmalloc(unsigned int size, const char* file, unsigned int line);
