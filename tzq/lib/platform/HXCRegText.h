// Registry string values as the registry hands them over (RegQueryValueEx: the value's type and
// its bytes), read into texts the same way on every system, so that the reader the Windows
// layer uses is also built, tested and fuzzed on Linux. Only fetching the bytes is Windows code.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// The registry's type numbers of the two text types.
constexpr unsigned long HXC_REG_SZ = 1;
constexpr unsigned long HXC_REG_EXPAND_SZ = 2;

// The value of environment variable `name`: true with `*value` when it is set.
using HXCEnvLookup = std::function<bool(const std::string& name, std::string* value)>;

// The text of a value of `type` whose `size` bytes are `data`: the bytes before the first zero
// byte, or all of them for a value written without its terminator. An expandable value
// (REG_EXPAND_SZ) has every "%NAME%" whose NAME `lookup` knows replaced by that variable's
// value, once (what a value brings in is not expanded again). A name it does not know, an
// empty one ("%%") and a "%" without a closing one stay as written, and the reading goes on
// after the closing "%", as the system's own expansion does. 0 with the text in `*text`; -1,
// with `*text` unchanged, when the type is not a text type or the text would be longer than
// `max` bytes.
int HXCRegValueText(unsigned long type, const void* data, size_t size, size_t max,
                    const HXCEnvLookup& lookup, std::string* text);

#ifdef _WIN32
// The same with the process environment as the lookup.
int HXCRegValueText(unsigned long type, const void* data, size_t size, size_t max,
                    std::string* text);
#endif
