// The installable route from the platform layer to the process-wide logger.
#include "lib/platform/HXCLogHook.h"

#include <atomic>

namespace {

// The installed sink, or null when messages are dropped. It is only borrowed, so a sink must
// outlive its installation and any call that has already loaded it.
std::atomic<const HXCLogSink*> g_sink{nullptr};

}  // namespace

// Returns the previous sink so that a caller can put it back. The release half publishes the
// sink's fields to threads that load the pointer with acquire.
const HXCLogSink* HXCSetLogHook(const HXCLogSink* sink) {
  return g_sink.exchange(sink, std::memory_order_acq_rel);
}

const HXCLogSink* HXCGetLogHook() { return g_sink.load(std::memory_order_acquire); }

void HXCLogAppV(const char* function, const char* file, u32 line, u32 sev, u32 category,
                u32 msgnum, const char* format, va_list args) {
  // Loaded once, so a sink swapped meanwhile cannot change the pointer between the null test and
  // the call.
  const HXCLogSink* sink = HXCGetLogHook();
  if (sink == nullptr || sink->write_app == nullptr) return;
  sink->write_app(sev, function, file, line, category, msgnum, format, args);
}

void HXCLogApp(u32 sev, u32 category, u32 msgnum, const char* format, ...) {
  va_list args;
  va_start(args, format);
  HXCLogAppV(nullptr, nullptr, 0, sev, category, msgnum, format, args);
  va_end(args);
}

void HXCLogAppAt(const char* function, const char* file, u32 line, u32 sev, u32 category,
                 u32 msgnum, const char* format, ...) {
  va_list args;
  va_start(args, format);
  HXCLogAppV(function, file, line, sev, category, msgnum, format, args);
  va_end(args);
}

namespace {

void debug_v(const char* function, const char* file, u32 line, u32 tag, const char* format,
             va_list args) {
  const HXCLogSink* sink = HXCGetLogHook();
  if (sink == nullptr || sink->write_debug == nullptr) return;
  // A sink with no tag query wants all tags. Asking first spares the formatting of unwanted lines.
  if (sink->debug_enabled != nullptr && !sink->debug_enabled(tag)) return;
  sink->write_debug(tag, function, file, line, format, args);
}

}  // namespace

void HXCLogDebug(u32 tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  debug_v(nullptr, nullptr, 0, tag, format, args);
  va_end(args);
}

void HXCLogDebugAt(const char* function, const char* file, u32 line, u32 tag,
                   const char* format, ...) {
  va_list args;
  va_start(args, format);
  debug_v(function, file, line, tag, format, args);
  va_end(args);
}
