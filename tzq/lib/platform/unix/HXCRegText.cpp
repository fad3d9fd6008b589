// Registry string values into texts; see HXCRegText.h. Built on both systems.
#include "lib/platform/HXCRegText.h"

#include <cstring>

// Takes the registry data up to its first NUL, or all of it if there is none, and for the
// expandable type replaces %NAME% references that the lookup knows. Another type, or a result
// longer than max bytes, gives -1 and leaves *text as it was.
int HXCRegValueText(unsigned long type, const void* data, size_t size, size_t max,
                    const HXCEnvLookup& lookup, std::string* text) {
  if (type != HXC_REG_SZ && type != HXC_REG_EXPAND_SZ) return -1;
  const char* bytes = static_cast<const char*>(data);
  if (bytes == nullptr) size = 0;
  const void* nul = size > 0 ? memchr(bytes, '\0', size) : nullptr;
  const std::string raw(bytes, nul != nullptr ? static_cast<const char*>(nul) - bytes : size);
  std::string out;
  if (type == HXC_REG_SZ) {
    out = raw;
  } else {
    size_t at = 0;
    while (at < raw.size() && out.size() <= max) {
      const size_t open = raw.find('%', at);
      if (open == std::string::npos) {
        out.append(raw, at, std::string::npos);
        break;
      }
      out.append(raw, at, open - at);
      const size_t close = raw.find('%', open + 1);
      if (close == std::string::npos) {
        out.append(raw, open, std::string::npos);
        break;
      }
      const std::string name = raw.substr(open + 1, close - open - 1);
      std::string value;
      if (!name.empty() && lookup && lookup(name, &value)) {
        // A value is appended without being scanned again, so one that holds %A% stays %A%.
        out += value;
      } else {
        // An unknown name keeps both percent signs and the scan goes on after the second, so with
        // B unknown %B%A% comes out unchanged.
        out.append(raw, open, close - open + 1);
      }
      at = close + 1;
    }
  }
  if (out.size() > max) return -1;
  *text = std::move(out);
  return 0;
}
