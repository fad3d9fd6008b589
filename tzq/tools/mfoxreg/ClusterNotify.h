// mfoxreg, the failover-cluster event registrar: it listens to the group notifications of the
// local cluster and records each one, and its own start and stop, as a message of the
// business-services log by running "tzqlog -add". The log tool is started with an argument
// vector (never a command line built from names); the command line that the tool's callers
// know is printed before each run.
//
// One thread; the host and the event source outlive the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/mfoxreg/ClusterEventSource.h"

namespace mfoxreg {

// Cluster change flags registered, in this order.
constexpr uint32_t kGroupState = 0x1000;
constexpr uint32_t kGroupAdded = 0x4000;
constexpr uint32_t kGroupDeleted = 0x2000;
constexpr uint32_t kWaitMs = 3600000;

// What mfoxreg takes from the machine. Texts are UTF-8.
class MfoxregHost {
 public:
  virtual ~MfoxregHost() = default;
  virtual std::string Getenv(const std::string& name) = 0;  // empty when unset
  // The full path of `file` in a folder of PATH; empty when there is none.
  virtual std::string FindOnPath(const std::string& file) = 0;
  virtual void Print(const std::string& text) = 0;  // standard output
  virtual void Flush() = 0;
  // Runs argv[0] with the arguments and waits for it; its result is not used.
  virtual void Run(const std::vector<std::string>& argv) = 0;
};

// The tail of `path` after its last `sep` that has a character after it.
std::string BaseName(const std::string& path, char sep = '\\');

struct ClusterEvent {
  uint32_t filter_type = 0;
  std::string object_name;
  uint32_t name_length = 256;  // in: room of the name buffer; out: the name's length
  void Reset() { *this = ClusterEvent(); }
};

class ClusterHandle {
 public:
  explicit ClusterHandle(ClusterEventSource& source) : source_(source), open_(source.Open()) {}
  bool IsOpen() const { return open_; }
  ClusterEventSource& Source() const { return source_; }

 private:
  ClusterEventSource& source_;
  bool open_;
};

class ClusterNotifyPort {
 public:
  enum WaitResult { kReceived = 0, kFailed = 1, kTimedOut = 2, kNoPort = 3 };

  explicit ClusterNotifyPort(ClusterHandle& cluster) : cluster_(cluster) {}
  ~ClusterNotifyPort() { Close(); }
  void AddFilter(uint32_t flag);
  bool Create();
  void Close();
  // A name that does not fit the record grows its buffer and is waited for again.
  WaitResult Wait(uint32_t timeout_ms, ClusterEvent* event);

 private:
  ClusterHandle& cluster_;
  bool open_ = false;
  uint32_t mask_ = 0;
  uintptr_t key_ = 0;
};

// The command line of one record as its readers know it (without the line feed).
std::string RecordCommandLine(const std::string& home, unsigned id, const std::string& text,
                              const std::string& parameter);
// The argument vector that runs `program` with the same record.
std::vector<std::string> RecordArguments(const std::string& program, unsigned id,
                                         const std::string& text, const std::string& parameter);

// Formats message `id` with `parameter`, prints its command line and runs the log tool.
void RecordClusterEvent(MfoxregHost& host, unsigned id, const std::string& parameter);

// The whole program: 0 after listening ended, 1 when it did not start.
int MfoxregMain(ClusterEventSource& source, MfoxregHost& host, const std::string& argv0);

}  // namespace mfoxreg
