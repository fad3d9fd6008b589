// The application log of tzqgetcf ("log.txt" in the work folder): one line per `Write`, in one
// of four forms (stamped or not, with or without a source), flushed after every line so that
// the log is complete on disk whenever the run ends. Writes are skipped while it is not open.
#pragma once

#include <string>

#include "tools/tzqgetcf/DComp.h"
#include "tools/tzqgetcf/GetcfHost.h"

namespace tzqgetcf {

// The line `Write` produces for a time stamp, source and message, without the line feed.
std::wstring LogLine(const LocalTime& at, const std::wstring& message, const std::wstring& source,
                     bool stamped);

class DLogFile : public DComp {
 public:
  void InitComp(DApp* parent) override;
  void Open(const std::wstring& path, bool overwrite);
  void Write(const std::wstring& message, const std::wstring& source, bool stamped);
  void Close();
  bool IsOpen() const { return open_; }

 private:
  GetcfHost* host_ = nullptr;
  bool open_ = false;
};

}  // namespace tzqgetcf
