// Formatting of catalog texts with their arguments.
//
// Catalog texts come from files, so they are never handed to printf as formats. Only string
// conversions are carried out: "%s" and the positional "%N$s", with the '-' flag, a width and
// a precision; "%%" gives one '%'. Every other conversion, and a string conversion whose
// argument is missing, is copied to the result as it stands. Thread-safe.
#pragma once

#include <cstdarg>
#include <cstddef>

// Most arguments a text formatted from an argument list may refer to.
constexpr int I18N_MAX_FORMAT_ARGS = 10;

// Formats `format` with `args[0..nargs)` into `buffer` (always terminated when size > 0).
// A conversion whose argument is not there takes `missing` when given, else stays literal.
// Result: bytes written including the NUL (0 when size is 0).
size_t i18n_format_args(char* buffer, size_t size, const char* format, const char* const* args,
                        size_t nargs, const char* missing = nullptr);

// The arguments the string conversions of `format` refer to: bit i stands for argument i + 1,
// for the first I18N_MAX_FORMAT_ARGS arguments; `*beyond` (when given) tells whether some
// conversion refers to an argument past them. "%%" and other conversions take none.
unsigned i18n_format_arg_mask(const char* format, bool* beyond);

// The same with the arguments of a list; every argument a conversion refers to must be a
// text (a null one prints "(null)"), and at most I18N_MAX_FORMAT_ARGS are taken.
size_t i18n_format_msgv(char* buffer, size_t size, const char* format, va_list ap);
size_t i18n_format_msg(char* buffer, size_t size, const char* format, ...);
