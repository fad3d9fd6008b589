// The event-log collector of tzqgetcf: the Application, HardwareEvents, Security and System
// logs, each as a text file (one block per event, newest first, with the message texts of its
// source's message files) and as the system's backup file. The records are read as the system
// gives them and checked here before anything of them is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tzqgetcf/DSS.h"
#include "tools/tzqgetcf/GetcfHost.h"

namespace tzqgetcf {

struct EventRecord {
  uint32_t length = 0;
  uint32_t time_written = 0;  // seconds since 1970, UTC
  uint32_t event_id = 0;
  uint16_t event_type = 0;
  std::wstring source;
  std::vector<std::wstring> strings;  // as many as the record holds within itself
};

// The records of one read buffer, in buffer order. A record whose length is below its fixed
// part, past the buffer's end or not a multiple of 4 ends the list (and the dump).
std::vector<EventRecord> ParseEventRecords(const std::vector<uint8_t>& buffer);

const wchar_t* EventTypeName(uint16_t type);
// The record's time in local time: "%m/%d/%Y\t%I:%M:%S %p".
std::wstring EventTimeText(const LocalTime& t);
// The two header lines of a record.
std::wstring EventHeader(const EventRecord& r, const LocalTime& written);
// Every piece between the ";"s, empty and untrimmed pieces included.
std::vector<std::wstring> SplitMessageFiles(const std::wstring& value);
// The argument array of a message: the record's first 16 strings, then empty texts up to 99
// entries, so that an insertion the record lacks gives an empty text.
std::vector<std::wstring> EventInserts(const EventRecord& r);
// A registry key path joined with a name, one separator between them.
std::wstring JoinKey(const std::wstring& key, const std::wstring& name);

class DSSEvt : public DSS {
 public:
  void InitComp(DApp* parent) override;
  void Collect() override;
  void Finish() override { WriteCompleted(); }

 private:
  void DumpEventLog(void* log, void* file, const std::wstring& key_name);
  void WriteEventMessage(void* file, const EventRecord& r, const std::wstring& key);
};

}  // namespace tzqgetcf
