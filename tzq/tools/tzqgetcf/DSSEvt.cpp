/*
 * Dumps the selected Windows event logs, each as readable text and as a backup file. `Collect`
 * opens a log and passes it to `DumpEventLog`, which reads raw blocks, cuts them with
 * `ParseEventRecords` and writes a header for each record. `WriteEventMessage` then looks up the
 * source's message files in the registry and adds the message text they yield. A log that cannot
 * be opened sets the error flag; a record without a message just keeps its header.
 */
#include "tools/tzqgetcf/DSSEvt.h"

#include "tools/tzqgetcf/DApp.h"
#include "tools/tzqgetcf/DSSConf.h"

namespace tzqgetcf {

namespace {

constexpr size_t kFixedPart = 56;  // the record's fields before its source name
constexpr size_t kReadBuffer = 0x20000;
constexpr size_t kMaxInserts = 16;
constexpr size_t kInsertArray = 99;
// Halved where it is used, this allows 260 characters with the NUL.
constexpr size_t kMessageFileBytes = 521;
constexpr size_t kExpandChars = 260;
constexpr uint64_t kEpochDifference = 11644473600ull;  // seconds from 1601 to 1970

struct LogKind {
  uint32_t bit;
  const wchar_t* name;
  const wchar_t* progress;
  const wchar_t* failure;
  const wchar_t* text_file;
  const wchar_t* backup_file;
  const wchar_t* key_name;
};

// Logs are dumped in this order. Each key name ends in a backslash, which `JoinKey` takes into
// account.
constexpr LogKind kLogs[] = {
    {0x1, L"Application", L"Dumping Application Log",
     L"Could not open application log. Skipping application log.", L"\\Application.txt",
     L"\\Application.Evt", L"application\\"},
    {0x200000, L"HardwareEvents", L"Dumping Hardware Event Log",
     L"Could not open Hardware Event log. Skipping Hardware Event log.", L"\\HardwareEvents.txt",
     L"\\HardwareEvents.Evt", L"HardwareEvents\\"},
    {0x2, L"Security", L"Dumping Security Log",
     L"Could not open security log. Skipping security log.", L"\\Security.txt",
     L"\\Security.Evt", L"security\\"},
    {0x4, L"System", L"Dumping System Log", L"Could not open system log. Skipping system log.",
     L"\\System.txt", L"\\System.Evt", L"system\\"},
};

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  // The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int. The
  // caller must make sure that four bytes are there.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// The UTF-16 text at `at`, up to its NUL or `end`; `next` gets the offset after the NUL.
std::wstring text_at(const std::vector<uint8_t>& b, size_t at, size_t end, size_t* next) {
  std::vector<uint8_t> units;
  size_t i = at;
  // Only whole units before `end` are read. Without a NUL, `next` lands beyond `end`, which stops
  // the caller's loop over the strings.
  for (; i + 1 < end; i += 2) {
    if (b[i] == 0 && b[i + 1] == 0) break;
    units.push_back(b[i]);
    units.push_back(b[i + 1]);
  }
  *next = i + 2;
  // The decoder refuses text without a final NUL, so one is added.
  units.insert(units.end(), {0, 0});
  std::wstring out;
  DecodeRegistryString(kRegSz, units, units.size() / 2, &out);
  return out;
}

}  // namespace

std::vector<EventRecord> ParseEventRecords(const std::vector<uint8_t>& b) {
  std::vector<EventRecord> out;
  for (size_t at = 0; at + kFixedPart <= b.size();) {
    EventRecord r;
    r.length = u32(b, at);
    // The minimum length keeps the field reads inside the record and makes the loop advance. A
    // record that fails a check ends the parse, but those before it are kept: of 200 bytes holding
    // records of 96 and 104, a bad second length still leaves the first.
    if (r.length < kFixedPart || r.length % 4 != 0 || r.length > b.size() - at) break;
    const size_t end = at + r.length;
    r.time_written = u32(b, at + 16);
    r.event_id = u32(b, at + 20);
    r.event_type = u16(b, at + 24);
    const uint16_t num_strings = u16(b, at + 26);
    const uint32_t string_offset = u32(b, at + 36);
    size_t next = 0;
    r.source = text_at(b, at + kFixedPart, end, &next);
    // The offset counts from the start of the record. If it is out of range, the record is kept
    // without strings.
    if (string_offset >= kFixedPart && string_offset < r.length) {
      size_t s = at + string_offset;
      // The record's end limits the loop even when the stated number of strings is larger.
      for (uint16_t i = 0; i < num_strings && s < end; ++i) r.strings.push_back(text_at(b, s, end, &s));
    }
    out.push_back(std::move(r));
    at = end;
  }
  return out;
}

// The type is compared as a whole value and not bit by bit, so 3 gives "NONE", as 0 does.
const wchar_t* EventTypeName(uint16_t type) {
  switch (type) {
    case 1: return L"ERROR";
    case 2: return L"WARNING";
    case 4: return L"INFORMATION";
    case 8: return L"AUDIT SUCCESS";
    case 16: return L"AUDIT FAILURE";
    default: return L"NONE";
  }
}

std::wstring EventTimeText(const LocalTime& t) {
  // Hour 0 becomes 12 AM, 12 stays 12 PM and 21 becomes 09 PM.
  int hour12 = t.hour % 12;
  if (hour12 == 0) hour12 = 12;
  return FormatText(L"%02d/%02d/%04d\t%02d:%02d:%02d %ls", t.month, t.day, t.year, hour12,
                    t.minute, t.second, t.hour < 12 ? L"AM" : L"PM");
}

std::wstring EventHeader(const EventRecord& r, const LocalTime& written) {
  // The source name is data: it goes in as an argument, never into the format.
  return FormatText(L"\n--------------------------------%ls------------------------------------",
                    EventTypeName(r.event_type)) +
         FormatText(L"\n%ls\t%d (0x%08x)\t%ls\n", EventTimeText(written).c_str(),
                    static_cast<int>(r.event_id & 0xFFFF), r.event_id, r.source.c_str());
}

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and an empty value gives one empty piece.
// The caller skips them.
std::vector<std::wstring> SplitMessageFiles(const std::wstring& value) {
  std::vector<std::wstring> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = value.find(L';', start);
    pieces.push_back(value.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start));
    if (at == std::wstring::npos) return pieces;
    start = at + 1;
  }
}

std::vector<std::wstring> EventInserts(const EventRecord& r) {
  std::vector<std::wstring> inserts(kInsertArray);
  // Strings after the sixteenth are dropped; the array keeps its 99 entries, with the unused ones
  // empty.
  for (size_t i = 0; i < r.strings.size() && i < kMaxInserts; ++i) inserts[i] = r.strings[i];
  return inserts;
}

void DSSEvt::InitComp(DApp* p) { InitCollector(p, L"DSS Evt   ", 6, {1, 0, 1}, L"\\evt"); }

void DSSEvt::Collect() {
  if ((App().GetSelection() & (0x1 | 0x2 | 0x4 | 0x200000)) == 0) return;
  enabled_ = true;
  GetcfHost& host = App().Host();
  Log(L"Executing");
  host.MakeDirectory(output_folder_);
  for (const LogKind& kind : kLogs) {
    if ((App().GetSelection() & kind.bit) == 0) continue;
    // An older system is no failure: the skip is logged, but the error flag stays as it was.
    if (kind.bit == 0x200000 && host.OsMajorVersion() < 6) {
      Log(L"Not Windows 2008 platform...Skipping Hardware Event log. ");
      continue;
    }
    Log(kind.progress);
    void* log = nullptr;
    if (host.EventLogOpen(App().GetComputerName(), kind.name, &log) != 0) {
      Fail(kind.failure);
      continue;
    }
    if (void* file = host.OpenTextFile(output_folder_ + kind.text_file, false)) {
      DumpEventLog(log, file, kind.key_name);
      host.CloseTextFile(file);
    }
    // Needs the open handle, so it comes before the close; it is done even if the text file could
    // not be opened.
    host.EventLogBackup(log, output_folder_ + kind.backup_file);
    host.EventLogClose(log);
  }
}

void DSSEvt::DumpEventLog(void* log, void* file, const std::wstring& key_name) {
  GetcfHost& host = App().Host();
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\" + key_name;
  size_t buffer_size = kReadBuffer;
  std::vector<uint8_t> buffer;
  for (;;) {
    size_t needed = 0;
    unsigned long err = host.EventLogRead(log, buffer_size, &buffer, &needed);
    // Retrying only when more room is asked for makes the buffer grow each time, so the loop
    // cannot repeat the same read forever. The larger size is kept for later reads.
    if (err == kErrorInsufficientBuffer && needed > buffer_size) {
      // One record larger than the buffer: read it with the room the system asks for.
      buffer_size = needed;
      continue;
    }
    if (err != 0) return;  // the end of the log
    std::vector<EventRecord> records = ParseEventRecords(buffer);
    if (records.empty()) return;
    for (const EventRecord& r : records) {
      LocalTime written;
      // Converts seconds since 1970 to 100-nanosecond units since 1601: 0 becomes
      // 116444736000000000. The largest 32-bit time still fits in 64 bits.
      host.ToLocalTime((r.time_written + kEpochDifference) * 10000000ull, &written);
      host.WriteText(file, EventHeader(r, written));
      WriteEventMessage(file, r, key);
    }
  }
}

void DSSEvt::WriteEventMessage(void* file, const EventRecord& r, const std::wstring& key) {
  GetcfHost& host = App().Host();
  void* k = nullptr;
  if (host.OpenKey(JoinKey(key, r.source), &k) != 0) return;
  unsigned long type = 0;
  std::vector<uint8_t> data;
  std::wstring value;
  unsigned long err = host.QueryValue(k, L"EventMessageFile", &type, &data);
  // Closed before the checks, so that no early return below leaves the key open.
  host.CloseKey(k);
  if (err != 0 || DecodeRegistryString(type, data, kMessageFileBytes / 2, &value) != 0) return;
  std::wstring expanded;
  if (host.ExpandEnvironment(value, kExpandChars, &expanded) != 0) return;
  const std::vector<std::wstring> inserts = EventInserts(r);
  for (const std::wstring& path : SplitMessageFiles(expanded)) {
    if (path.empty()) continue;
    std::wstring text;
    // The lookup takes the full 32-bit id, unlike the short number in the header. The loop does
    // not stop at the first hit: each file that yields a text adds it.
    if (host.FormatEventMessage(path, r.event_id, inserts, &text)) host.WriteText(file, text);
  }
}

// Avoids a doubled backslash: "system\" and "Disk" give "system\Disk", and so do "system" and
// "Disk".
std::wstring JoinKey(const std::wstring& key, const std::wstring& name) {
  if (!key.empty() && key.back() == L'\\') return key + name;
  return key + L"\\" + name;
}

}  // namespace tzqgetcf
