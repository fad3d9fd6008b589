// Where mfoxreg's cluster notifications come from: the local failover cluster (the Win32 shell
// resolves the cluster API at run time) or, for tests, a script of events read from a file.
// Names are UTF-8; name lengths count UTF-16 units, as the cluster API does.
//
// One thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mfoxreg {

// System codes of a wait.
constexpr uint32_t kWaitOk = 0;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorHandleEof = 38;

class ClusterEventSource {
 public:
  virtual ~ClusterEventSource() = default;
  // Opens the local cluster by the computer name; false when either cannot be had.
  virtual bool Open() = 0;
  // A new notification port for `filter` with notification key `key`; false when none.
  virtual bool CreatePort(uint32_t filter, uintptr_t key) = 0;
  virtual void ClosePort() = 0;
  // The next notification: its filter type and object name, when the name needs fewer than
  // `*room` units; else kErrorMoreData with the name's length in `*room`, the notification
  // staying queued. kWaitTimeout after `timeout_ms`, or another code when the wait failed.
  virtual uint32_t Wait(uint32_t timeout_ms, uint32_t* filter_type, std::string* name,
                        uint32_t* room) = 0;
};

// The number of UTF-16 units of a UTF-8 text (malformed bytes count one each).
uint32_t Utf16Length(const std::string& utf8);

// A scripted cluster, one directive a line ('#' starts a comment line):
//   cluster none      the cluster cannot be opened
//   port none         no notification port can be created
//   state NAME        group NAME changed state (0x1000)
//   added NAME        group NAME was added (0x4000)
//   deleted NAME      group NAME was deleted (0x2000)
//   timeout           the wait times out
//   fail CODE         the wait fails with CODE (decimal, not 0, 234 or 258)
// NAME is the rest of the line after one blank. After the last event a wait fails with
// kErrorHandleEof.
class ScriptedClusterEventSource : public ClusterEventSource {
 public:
  // False with the number of the first bad line in `*bad_line`.
  bool Parse(const std::string& script, size_t* bad_line);

  bool Open() override { return cluster_; }
  bool CreatePort(uint32_t filter, uintptr_t key) override;
  void ClosePort() override { port_open_ = false; }
  uint32_t Wait(uint32_t timeout_ms, uint32_t* filter_type, std::string* name,
                uint32_t* room) override;

  // The filter and key the port was created with (0 when none was).
  uint32_t port_filter() const { return filter_; }
  uintptr_t port_key() const { return key_; }

 private:
  struct Event {
    uint32_t code;  // kWaitOk, kWaitTimeout or a failure
    uint32_t filter_type;
    std::string name;
  };
  bool cluster_ = true, port_ = true, port_open_ = false;
  uint32_t filter_ = 0;
  uintptr_t key_ = 0;
  std::vector<Event> events_;
  size_t next_ = 0;
};

}  // namespace mfoxreg
