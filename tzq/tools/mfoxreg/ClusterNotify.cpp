/*
 * Listens to group notifications and turns each into a log record. MfoxregMain opens the cluster,
 * collects the filters, creates the port and loops on its Wait until something other than an event
 * or a timeout comes back. Start, stop, failure and event records all pass through
 * RecordClusterEvent. Filters have to be added before Create, because adding one closes an open
 * port.
 */
#include "tools/mfoxreg/ClusterNotify.h"

#include <cstdio>

namespace mfoxreg {

namespace {

const char* MessageFormat(unsigned id) {
  switch (id) {
    case 31001: return "%s started listening";
    case 31002: return "%s failed to start listening to local cluster events. Exiting";
    case 31003: return "Object %s changed state";
    case 31004: return "Object %s had an attribute modified";
    case 31005: return "%s stopped listening";
  }
  // An unknown id still yields a format with one "%s", which Format relies on when it splits the
  // text there.
  return "%s";
}

// The parameter is spliced in by position instead of going through printf, so percent signs in a
// name stay literal.
std::string Format(unsigned id, const std::string& parameter) {
  const std::string f = MessageFormat(id);
  const size_t at = f.find("%s");
  std::string text = f.substr(0, at) + parameter + f.substr(at + 2);
  if (text.size() > 1023) text.resize(1023);
  return text;
}

}  // namespace

// The loop stops before the last character, so a trailing separator never counts: "C:\x\" gives
// "x\".
std::string BaseName(const std::string& path, char sep) {
  size_t start = 0;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (path[i] == sep) start = i + 1;
  }
  return path.substr(start);
}

// The key equals the combined mask. An open port was created with the old mask, so it is closed
// and Create has to be called again.
void ClusterNotifyPort::AddFilter(uint32_t flag) {
  mask_ |= flag;
  key_ = mask_;
  Close();
}

bool ClusterNotifyPort::Create() {
  if (open_ || mask_ == 0 || key_ == 0 || !cluster_.IsOpen()) return false;
  open_ = cluster_.Source().CreatePort(mask_, key_);
  return open_;
}

void ClusterNotifyPort::Close() {
  if (!open_) return;
  cluster_.Source().ClosePort();
  open_ = false;
}

// Room starts from name_length on each try. For a name of 300 units and room 256, the source
// reports 300, the record grows to 301 and the same notification is waited for again. A more-data
// answer with a smaller length counts as a failure, which prevents retrying without progress.
ClusterNotifyPort::WaitResult ClusterNotifyPort::Wait(uint32_t timeout_ms, ClusterEvent* event) {
  if (!open_) return kNoPort;
  for (;;) {
    uint32_t room = event->name_length;
    const uint32_t code =
        cluster_.Source().Wait(timeout_ms, &event->filter_type, &event->object_name, &room);
    if (code == kErrorMoreData && room >= event->name_length) {
      event->name_length = room + 1;  // the name and its NUL
      continue;
    }
    if (code == kWaitOk) event->name_length = room;
    if (code == kWaitOk) return kReceived;
    return code == kWaitTimeout ? kTimedOut : kFailed;
  }
}

std::string RecordCommandLine(const std::string& home, unsigned id, const std::string& text,
                              const std::string& parameter) {
  std::string line = "\"\"";
  if (!home.empty()) line += home + "\\bin\\";
  line += "tzqlog.exe\" -add \"" + text + "\" -sev I  -msgid " + std::to_string(id) +
          " -parameters \"" + parameter + "\" \"";
  return line;
}

std::vector<std::string> RecordArguments(const std::string& program, unsigned id,
                                         const std::string& text, const std::string& parameter) {
  return {program, "-add", text, "-sev", "I", "-msgid", std::to_string(id), "-parameters",
          parameter};
}

// The command line is printed before the tool is looked up, so it appears even when no tool is
// found and nothing runs.
void RecordClusterEvent(MfoxregHost& host, unsigned id, const std::string& parameter) {
  const std::string text = Format(id, parameter);
  const std::string home = host.Getenv("TZQ_HOME");
  host.Print(RecordCommandLine(home, id, text, parameter) + "\n");
  // The tool is run by its full path: from the product's home, else from the PATH (never the
  // current folder). A missing tool is not noticed, as a failing one is not.
  const std::string program =
      home.empty() ? host.FindOnPath("tzqlog.exe") : home + "\\bin\\tzqlog.exe";
  if (!program.empty()) host.Run(RecordArguments(program, id, text, parameter));
}

int MfoxregMain(ClusterEventSource& source, MfoxregHost& host, const std::string& argv0) {
  ClusterHandle cluster(source);
  if (!cluster.IsOpen()) return 1;
  const std::string name = BaseName(argv0);
  ClusterEvent event;
  ClusterNotifyPort port(cluster);
  port.AddFilter(kGroupState);
  port.AddFilter(kGroupAdded);
  port.AddFilter(kGroupDeleted);
  if (!port.Create()) {
    RecordClusterEvent(host, 31002, name);
    return 1;
  }
  RecordClusterEvent(host, 31001, name);
  for (;;) {
    const ClusterNotifyPort::WaitResult r = port.Wait(kWaitMs, &event);
    // A timeout only means an hour without events, so listening goes on.
    if (r == ClusterNotifyPort::kTimedOut) continue;
    if (r != ClusterNotifyPort::kReceived) break;
    if (event.filter_type == kGroupState) {
      host.Print("Object " + event.object_name + " changed state.\n");
      RecordClusterEvent(host, 31003, event.object_name);
      host.Flush();
    } else {
      RecordClusterEvent(host, 31004, event.object_name);
    }
    // A received event leaves its name's length in name_length; the reset restores the room of 256
    // for the next wait.
    event.Reset();
  }
  port.Close();
  // The stop record carries argv0 in full, unlike the start record, which carries the base name.
  RecordClusterEvent(host, 31005, argv0);
  return 0;
}

}  // namespace mfoxreg
