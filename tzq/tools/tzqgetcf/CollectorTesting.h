// The memory host of tzqgetcf grown by what the collectors of logs, commands and versions
// take: wildcard searches with attributes, times and sizes, version resources, text reports,
// programs with scripted output, a scripted event log and message files. The record and
// version-resource builders lay their bytes out as the system does, for the tests and the
// fuzz seeds.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/tzqgetcf/DSSLog.h"
#include "tools/tzqgetcf/GetcfTesting.h"
#include "tools/tzqgetcf/VersionInfo.h"

namespace tzqgetcf::testing {

// Stores the low byte first whatever the byte order of the machine running the tests: 0x1234
// becomes 34 12. Put32 builds on this, so it writes the low half first as well.
inline void Put16(std::vector<uint8_t>* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(std::vector<uint8_t>* b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}
// Keeps the low 16 bits of each character and ends with a 16-bit zero, so even an empty string
// adds two bytes.
inline void PutText(std::vector<uint8_t>* b, const std::wstring& s) {
  for (wchar_t c : s) Put16(b, static_cast<uint16_t>(c));
  Put16(b, 0);
}
// Pads relative to the start of `b`, not to an address. A block built in its own vector keeps its
// inner alignment only if it is later inserted at a multiple of four.
inline void Pad4(std::vector<uint8_t>* b) {
  while (b->size() % 4) b->push_back(0);
}
// Overwrites bytes that are already there and does not grow the vector, so `at + 1` must lie
// inside it. Callers first write a placeholder with Put16 or Put32, then set it once the real
// value is known.
inline void Set16(std::vector<uint8_t>* b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Set32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  Set16(b, at, static_cast<uint16_t>(v));
  Set16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// An event log record: fixed part, source, computer, strings, data of `extra` bytes, length.
inline std::vector<uint8_t> EventRecordBytes(uint16_t type, uint32_t id, uint32_t time,
                                             const std::wstring& source,
                                             const std::vector<std::wstring>& strings,
                                             size_t extra = 0) {
  // The fixed part is 56 bytes, and the offsets patched below count from the start of the record.
  // Any field added or removed before them would shift positions 36 and 52.
  std::vector<uint8_t> b;
  Put32(&b, 0);           // length, set below
  Put32(&b, 0x654c664c);  // "LfLe"
  Put32(&b, 1);
  Put32(&b, time);  // generated
  Put32(&b, time);  // written
  Put32(&b, id);
  Put16(&b, type);
  // The count is stored in 16 bits and must equal the number of terminated strings written below,
  // since nothing else marks where the strings end.
  Put16(&b, static_cast<uint16_t>(strings.size()));
  Put16(&b, 0);
  Put16(&b, 0);
  Put32(&b, 0);
  Put32(&b, 0);  // string offset, set below
  Put32(&b, 0);
  Put32(&b, 0);
  Put32(&b, static_cast<uint32_t>(extra));
  Put32(&b, 0);  // data offset, set below
  PutText(&b, source);
  PutText(&b, L"HOST");
  Pad4(&b);
  // Position 36 holds the string offset. With source "A" the two names end at 56 + 4 + 10 = 70,
  // Pad4 brings that to 72, and 72 is stored.
  Set32(&b, 36, static_cast<uint32_t>(b.size()));
  for (const std::wstring& s : strings) PutText(&b, s);
  // Position 52 holds the data offset. It is taken straight after the last string, without
  // padding, so the data may start at an offset that is not a multiple of four.
  Set32(&b, 52, static_cast<uint32_t>(b.size()));
  b.insert(b.end(), extra, 0x5A);
  Pad4(&b);
  // The closing length is appended before the size is taken, so both copies count it. With source
  // "A", no strings and no data, the record is 72 + 4 = 76 bytes, and 76 stands at both ends.
  Put32(&b, 0);  // the length again, as the record ends
  Set32(&b, 0, static_cast<uint32_t>(b.size()));
  Set32(&b, b.size() - 4, static_cast<uint32_t>(b.size()));
  return b;
}

// A version resource as the resource compiler lays it out.
struct VersionSpec {
  uint32_t file_ms = 0x00060001, file_ls = 0x0000007B;  // 6.1.0.123
  // These pairs feed only the Translation value. The string tables get their keys from `strings`,
  // so a test can list a translation that has no table, or a table that is not listed.
  std::vector<Translation> translations{{0x0407, 0x04b0}, {0x0409, 0x04b0}};
  // Per translation: name and value.
  std::map<std::pair<uint16_t, uint16_t>, std::vector<std::pair<std::wstring, std::wstring>>>
      strings;
};

// Builds one node: total length, value length, type, key, padding, value, then the children. The
// value length is a parameter because its unit depends on the value: VersionBlock passes
// characters for text and bytes for binary data.
inline std::vector<uint8_t> VersionNode(const std::wstring& key, uint16_t type,
                                        const std::vector<uint8_t>& value, uint16_t value_length,
                                        const std::vector<std::vector<uint8_t>>& children) {
  std::vector<uint8_t> b;
  Put16(&b, 0);
  Put16(&b, value_length);
  Put16(&b, type);
  PutText(&b, key);
  Pad4(&b);
  b.insert(b.end(), value.begin(), value.end());
  for (const auto& c : children) {
    // Each child was padded relative to its own start, so it must be placed at a multiple of four
    // here. The filler counts in this node's length but not in the child's, so a reader has to
    // round up after each child to find the next one.
    Pad4(&b);
    b.insert(b.end(), c.begin(), c.end());
  }
  // The length is known only after the children are in. It is cut to 16 bits, so a node above
  // 65535 bytes would store a wrapped length.
  Set16(&b, 0, static_cast<uint16_t>(b.size()));
  return b;
}

// Builds from the leaves up, because each node needs its finished children to know its length:
// strings, then tables, then the two info nodes, then the root with the fixed part as its value.
inline std::vector<uint8_t> VersionBlock(const VersionSpec& spec) {
  std::vector<uint8_t> fixed;
  Put32(&fixed, 0xFEEF04BD);
  Put32(&fixed, 0x00010000);
  Put32(&fixed, spec.file_ms);
  Put32(&fixed, spec.file_ls);
  // The product version repeats the file version, so a test cannot tell the two apart through this
  // builder.
  Put32(&fixed, spec.file_ms);
  Put32(&fixed, spec.file_ls);
  // Seven zero fields bring the fixed part to 13 * 4 = 52 bytes, which is also the value length
  // given to the root.
  for (int i = 0; i < 7; ++i) Put32(&fixed, 0);
  std::vector<std::vector<uint8_t>> tables;
  for (const auto& [t, values] : spec.strings) {
    std::vector<std::vector<uint8_t>> strings;
    for (const auto& [name, value] : values) {
      std::vector<uint8_t> v;
      PutText(&v, value);
      // A text length counts characters with the terminator: "1.0" gives 4 although it takes 8
      // bytes.
      strings.push_back(VersionNode(name, 1, v, static_cast<uint16_t>(value.size() + 1), {}));
    }
    // Eight hex digits and the terminator. Language 0x0407 with code page 0x04b0 gives "040704b0";
    // the zero padding keeps the key at a fixed width.
    wchar_t key[9];
    swprintf(key, 9, L"%04x%04x", t.first, t.second);
    tables.push_back(VersionNode(key, 1, {}, 0, strings));
  }
  std::vector<uint8_t> translation;
  for (const Translation& t : spec.translations) {
    Put16(&translation, t.language);
    Put16(&translation, t.code_page);
  }
  std::vector<std::vector<uint8_t>> top;
  top.push_back(VersionNode(L"StringFileInfo", 1, {}, 0, tables));
  // Translation is binary, so its length is in bytes: the two default pairs give 8.
  top.push_back(VersionNode(
      L"VarFileInfo", 1, {}, 0,
      {VersionNode(L"Translation", 0, translation, static_cast<uint16_t>(translation.size()), {})}));
  return VersionNode(L"VS_VERSION_INFO", 0, fixed, static_cast<uint16_t>(fixed.size()), top);
}

// 100 ns units since 1601 of a UTC calendar time.
inline uint64_t FileTimeOf(int year, int month, int day, int hour, int minute, int second) {
  // Days from civil (proleptic Gregorian), then the 1601 epoch.
  year -= month <= 2;
  // Rounds down for negative years too, so that `yoe` stays within 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  // Counts days from 1 March, which puts the leap day at the end of the year; this is why January
  // and February were moved to the year before. 1 January gives (153 * 10 + 2) / 5 = 306.
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The first constant moves the count to 1970, the second from 1970 back to 1601. For 1 January
  // 1601 the year is 1600 after the shift, so era is 4 and doe 306: 584388 + 306 - 719468 + 134774
  // = 0.
  const int64_t days = era * 146097 + doe - 719468 + 134774;
  // A time before 1601 makes the sum negative, and the cast then wraps it to a huge value.
  return static_cast<uint64_t>((days * 86400 + hour * 3600 + minute * 60 + second)) * 10000000ull;
}

// Tests fill the public fields and the overrides answer from them, recording calls where a test
// may want to check them. Maps looked up through Norm need keys in the form Norm returns; message
// files, volume roots, services and event logs are looked up by the exact text passed in.
class CollectorHost : public FakeHost {
 public:
  struct Run {
    std::wstring program;
    std::vector<std::wstring> args;
    std::wstring out;
  };

  // FindFiles and FileAttributes share this map. FileAttributes answers from it even when no such
  // file exists, while FindFiles uses it only for entries the folder lists.
  std::map<std::wstring, uint32_t> attributes;  // by path; else 16 for folders, 32 for files
  std::map<std::wstring, uint64_t> write_times;
  // Overrides the content length that FindFiles would report, so a test can have a huge file
  // without its bytes.
  std::map<std::wstring, uint64_t> sizes;
  // The key is the whole search, pattern included. The count covers the matches already returned,
  // dot entries among them, and the error comes only when one more match follows: with three
  // matches, {2, 5} returns two and error 5, while {3, 5} has no effect.
  std::map<std::wstring, std::pair<size_t, unsigned long>> find_breaks;  // after n entries
  std::map<std::wstring, std::vector<uint8_t>> versions;
  // Added to UTC, so 60 is one hour ahead and -300 five hours behind.
  int utc_offset_minutes = 0;
  std::map<std::wstring, std::wstring> texts;  // report files written through the text calls
  std::set<std::wstring> unwritable;
  std::vector<Run> runs;
  std::function<std::wstring(const Run&)> program_output = [](const Run&) { return L""; };
  unsigned os_major = 6;
  std::map<std::wstring, std::vector<std::vector<uint8_t>>> event_logs;  // newest first
  std::map<std::wstring, std::wstring> backups;                          // path -> log
  // By path exactly as FormatEventMessage receives it, then by message id.
  std::map<std::wstring, std::map<uint32_t, std::wstring>> message_files;
  std::vector<std::wstring> formatted;  // message files asked, in order
  size_t read_calls = 0;
  std::vector<std::wstring> keys;  // every key asked for, in order

  // Counts attempts, not successes: OpenKey records the key before looking it up. The spelling
  // must match exactly.
  size_t Opened(const std::wstring& key) const { return std::count(keys.begin(), keys.end(), key); }
  unsigned long OpenKey(const std::wstring& subkey, void** key) override {
    keys.push_back(subkey);
    return FakeHost::OpenKey(subkey, key);
  }

  // The marker separates a report that was never opened from one that was opened and left empty.
  std::wstring Text(const std::wstring& p) const {
    auto it = texts.find(Norm(p));
    return it == texts.end() ? L"<missing>" : it->second;
  }

  // Does not return 0: a complete search ends with kErrorNoMoreFiles, one without matches with
  // kErrorFileNotFound, an unlistable folder with 3. A scripted break returns its own error and
  // leaves the matches found so far in `out`.
  unsigned long FindFiles(const std::wstring& search, std::vector<FoundFile>* out) override {
    out->clear();
    const std::wstring folder = Parent(search);
    // Without a backslash find_last_of gives npos, and adding 1 wraps to 0, so the whole search
    // becomes the pattern.
    const std::wstring pattern = search.substr(search.find_last_of(L'\\') + 1);
    std::vector<DirEntry> entries;
    if (ListDirectory(folder, &entries) != 0) return 3;
    std::vector<FoundFile> all{{L".", 16, 0, 0}, {L"..", 16, 0, 0}};
    for (const DirEntry& e : entries) {
      const std::wstring path = Norm(folder + L"\\" + e.name);
      FoundFile f{e.name, e.directory ? 16u : 32u, 0, 0};
      if (auto a = attributes.find(path); a != attributes.end()) f.attributes = a->second;
      if (auto t = write_times.find(path); t != write_times.end()) f.write_time = t->second;
      auto s = sizes.find(path);
      f.size = s != sizes.end() ? s->second : Content(path).size();
      all.push_back(f);
    }
    for (const FoundFile& f : all) {
      // On Windows "*.*" also matches names without a dot, such as "README", hence the extra case.
      if (WildcardMatch(pattern, f.name) || (pattern == L"*.*" && f.name.find(L'.') == std::wstring::npos)) {
        // Checked before the entry is added, so exactly the scripted number of entries is in `out`
        // when the error is returned.
        if (auto b = find_breaks.find(Norm(search)); b != find_breaks.end() && out->size() == b->second.first)
          return b->second.second;
        out->push_back(f);
      }
    }
    return out->empty() ? kErrorFileNotFound : kErrorNoMoreFiles;
  }
  // The file must exist in `files`; an entry in `write_times` alone is not enough. A file without
  // a set time succeeds with 0.
  unsigned long LastWriteTime(const std::wstring& path, uint64_t* filetime) override {
    auto it = files.find(Norm(path));
    if (it == files.end()) return kErrorFileNotFound;
    if (it->second.directory) return 5;  // a folder does not open as a file
    auto t = write_times.find(Norm(path));
    *filetime = t == write_times.end() ? 0 : t->second;
    return 0;
  }
  // One minute is 600000000 units of 100 ns. A negative offset turns into a large unsigned number,
  // and the wrapping addition then subtracts as intended.
  bool ToLocalTime(uint64_t filetime, LocalTime* out) override {
    *out = UtcCalendar(filetime + static_cast<int64_t>(utc_offset_minutes) * 600000000ll);
    return true;
  }
  // A path that exists but has no entry in `versions` gives 1813, the system's code for a missing
  // resource type; otherwise the file is not found. A limit of 0 means no limit, and a block of
  // exactly `limit` bytes still passes.
  unsigned long ReadVersionResource(const std::wstring& path, size_t limit,
                                    std::vector<uint8_t>* block) override {
    auto it = versions.find(Norm(path));
    if (it == versions.end()) return Has(path) ? 1813 : kErrorFileNotFound;
    if (limit != 0 && it->second.size() > limit) return kErrorBadLength;
    *block = it->second;
    return 0;
  }
  void* OpenTextFile(const std::wstring& path, bool append) override {
    const std::wstring p = Resolve(path);
    // The parent is checked with Has first because `files.at` throws for a path that is not there.
    if (unwritable.count(p) || !Has(Parent(p)) || !files.at(Parent(p)).directory) return nullptr;
    // Without `append` the old text goes. With it the text is kept, and a report not yet known
    // starts empty.
    if (!append || !texts.count(p)) texts[p].clear();
    // Makes the report visible to FindFiles and FileExists. The text itself stays in `texts`, so
    // ReadFileBytes does not return what WriteText adds.
    if (!Has(p)) MakeFile(p, "");
    open_texts.push_back(p);
    // The handle is the position in `open_texts` counted from 1, so the first one is not null and
    // cannot be taken for a failure.
    return reinterpret_cast<void*>(open_texts.size());
  }
  // Writes go to the text by path, so two handles on one path append to the same string. A null
  // handle wraps to a huge index, and `at` throws.
  void WriteText(void* file, const std::wstring& text) override {
    texts[open_texts.at(reinterpret_cast<size_t>(file) - 1)] += text;
  }
  // Nothing to free: the handle is an index, and `open_texts` keeps its entry so that later
  // handles do not change meaning.
  void CloseTextFile(void*) override {}
  // Sees only what is in `texts`; a file made with MakeFile alone is not found here.
  unsigned long ReadTextFile(const std::wstring& path, std::wstring* out) override {
    auto it = texts.find(Resolve(path));
    if (it == texts.end()) return kErrorFileNotFound;
    *out = it->second;
    return 0;
  }
  unsigned long ReadFileBytes(const std::wstring& path, std::string* out) override {
    auto it = files.find(Resolve(path));
    if (it == files.end() || it->second.directory) return kErrorFileNotFound;
    *out = it->second.content;
    return 0;
  }
  bool FileExists(const std::wstring& path) override {
    auto it = files.find(Norm(path));
    return it != files.end() && !it->second.directory;
  }
  std::wstring SystemFolder() override { return L"C:\\windows\\system32"; }
  // The order matters to what a test sees: the run is recorded first, then the output is opened,
  // then the program is looked for. A missing program therefore still leaves a run and an output
  // file, emptied unless `append` is set.
  unsigned long RunProgram(const std::wstring& program, const std::vector<std::wstring>& args,
                           const std::wstring& out, bool append) override {
    runs.push_back({program, args, out});
    void* f = OpenTextFile(out, append);
    if (f == nullptr) return 3;
    if (program.empty() || !FileExists(program)) return kErrorFileNotFound;
    WriteText(f, program_output(runs.back()));
    return 0;
  }
  unsigned OsMajorVersion() override { return os_major; }
  // An unknown name keeps its percent signs, and its closing sign may open the next name: with X
  // unset, "%X%TEMP%" becomes "%X" followed by the value of TEMP.
  unsigned long ExpandEnvironment(const std::wstring& text, size_t max_chars,
                                  std::wstring* out) override {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
      size_t end = text[i] == L'%' ? text.find(L'%', i + 1) : std::wstring::npos;
      if (end != std::wstring::npos && env.count(text.substr(i + 1, end - i - 1))) {
        *out += env[text.substr(i + 1, end - i - 1)];
        // Stops on the closing percent sign; the loop's increment then steps past it.
        i = end;
      } else {
        out->push_back(text[i]);
      }
    }
    // The limit includes the terminator, so four characters need a `max_chars` of 5. The expanded
    // text is in `out` even when the call fails.
    return out->size() + 1 > max_chars ? kErrorInsufficientBuffer : 0;
  }
  // On success the handle owns a heap pair of log name and next record index. Each one needs
  // exactly one EventLogClose, and none when this fails with 1722.
  unsigned long EventLogOpen(const std::wstring&, const std::wstring& log, void** handle) override {
    auto it = event_logs.find(log);
    if (it == event_logs.end()) return 1722;
    *handle = new std::pair<std::wstring, size_t>(log, 0);
    return 0;
  }
  // Packs as many whole records as fit and moves the position past them. Records of 100, 60 and 80
  // bytes with a buffer of 200 give 160 bytes, then 80, then error 38.
  unsigned long EventLogRead(void* handle, size_t buffer_size, std::vector<uint8_t>* out,
                             size_t* needed) override {
    ++read_calls;
    auto* h = static_cast<std::pair<std::wstring, size_t>*>(handle);
    const auto& records = event_logs[h->first];
    out->clear();
    if (h->second >= records.size()) return 38;  // the end of the log
    // The position stays where it is, so a retry with a buffer of `needed` bytes gets this same
    // record.
    if (records[h->second].size() > buffer_size) {
      *needed = records[h->second].size();
      return kErrorInsufficientBuffer;
    }
    while (h->second < records.size() && out->size() + records[h->second].size() <= buffer_size) {
      out->insert(out->end(), records[h->second].begin(), records[h->second].end());
      ++h->second;
    }
    return 0;
  }
  // Leaves a file at the path and notes which log went there; the records themselves are not
  // written.
  unsigned long EventLogBackup(void* handle, const std::wstring& path) override {
    if (!Has(Parent(path))) return 3;
    MakeFile(path, "backup");
    backups[Norm(path)] = static_cast<std::pair<std::wstring, size_t>*>(handle)->first;
    return 0;
  }
  void EventLogClose(void* handle) override {
    delete static_cast<std::pair<std::wstring, size_t>*>(handle);
  }
  // "%n" (1 to 99) takes the n-th insertion, "%%" a percent sign, as the system's formatter.
  bool FormatEventMessage(const std::wstring& path, uint32_t id,
                          const std::vector<std::wstring>& inserts, std::wstring* out) override {
    // Recorded before the lookup, so files that are missing or lack the id are listed too.
    formatted.push_back(path);
    auto file = message_files.find(path);
    if (file == message_files.end()) return false;
    auto msg = file->second.find(id);
    if (msg == file->second.end()) return false;
    out->clear();
    const std::wstring& f = msg->second;
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] == L'%' && i + 1 < f.size() && iswdigit(f[i + 1])) {
        size_t n = f[++i] - L'0';
        // Takes at most two digits: "%12" is insertion 12, and "%100" is insertion 10 followed by
        // a "0".
        if (i + 1 < f.size() && iswdigit(f[i + 1])) n = n * 10 + (f[++i] - L'0');
        // One number without an insertion fails the whole message and leaves the part already
        // built in `out`.
        if (n == 0 || n > inserts.size()) return false;
        *out += inserts[n - 1];
      } else if (f[i] == L'%' && i + 1 < f.size() && f[i + 1] == L'%') {
        out->push_back(L'%');
        ++i;
      } else {
        // A percent sign followed by neither a digit nor another percent sign is copied as it is.
        out->push_back(f[i]);
      }
    }
    return true;
  }

  // The system-state collector's answers: server, shares page by page, volumes, memory.
  unsigned long server_status = 0;
  ServerInfo server;
  std::vector<ShareInfo> shares;
  // Must be above zero, or EnumShares returns empty pages with success and `resume` does not
  // advance.
  size_t page_size = 2;
  unsigned long share_status = 0;
  std::map<std::wstring, unsigned long> volume_errors;  // by root
  MemoryFigures memory;
  std::vector<std::wstring> roots;

  // A key handle is the address of its value map inside `registry`, so the key's path is found by
  // comparing addresses. Returns 259 after the last subkey and 6 for a handle that matches no key.
  unsigned long EnumSubkey(void* key, uint32_t index, std::wstring* name) override {
    for (const auto& [path, values] : registry) {
      if (&values != key) continue;
      uint32_t n = 0;
      for (const auto& [sub, v] : registry) {
        // Keeps direct children only: the path, a backslash, at least one character and no further
        // backslash. A key present only through a deeper one is not listed: "A\B\C" alone does not
        // make B a subkey of A.
        if (sub.size() <= path.size() + 1 || sub.compare(0, path.size() + 1, path + L"\\") != 0 ||
            sub.find(L'\\', path.size() + 1) != std::wstring::npos)
          continue;
        if (n++ == index) {
          *name = sub.substr(path.size() + 1);
          return 0;
        }
      }
      return 259;
    }
    return 6;
  }
  // Keys below HKEY_CLASSES_ROOT are kept under "HKCR\"; the 64-bit view is the one view.
  std::vector<bool> views;  // the view of each key opened through OpenRegKey, in order
  // Rebuilds the full path from the parent's handle, since `registry` is flat, so `keys` records
  // full paths. `classes` counts only when there is no parent.
  unsigned long OpenRegKey(void* parent, bool classes, const std::wstring& subkey, bool view64,
                           void** key) override {
    views.push_back(view64);
    std::wstring path = classes && parent == nullptr ? L"HKCR\\" + subkey : subkey;
    if (parent != nullptr) {
      for (const auto& [p, values] : registry) {
        if (&values == parent) path = p + L"\\" + subkey;
      }
    }
    return OpenKey(path, key);
  }
  unsigned long EnumValue(void* key, uint32_t index, std::wstring* name, unsigned long* type,
                          std::vector<uint8_t>* data) override {
    const auto& values = *static_cast<std::map<std::wstring, Value>*>(key);
    if (index >= values.size()) return 259;
    auto it = std::next(values.begin(), index);
    // A name or data too large for the assumed buffers fails without touching the outputs; the
    // index stays usable, so a caller can go on to the next value.
    if (it->first.size() > 259 || it->second.data.size() > 4096) return kErrorMoreData;
    *name = it->first;
    *type = it->second.type;
    *data = it->second.data;
    return 0;
  }
  // The service manager: services by type, configurations by name; a name in
  // `service_errors` fails at its stage with its error.
  bool service_manager = true;
  // The key is the exact type number asked for, not a mask: entries under 0x10 are not found by
  // asking for 0x30.
  std::map<uint32_t, std::vector<ServiceEntry>> services;
  std::map<std::wstring, ServiceConfig> service_configs;
  // The stage reported through `stage`, then the error returned.
  std::map<std::wstring, std::pair<int, unsigned long>> service_errors;
  // Returns 0 and fills the list even when `service_manager` is false; `opened` alone tells the
  // caller that the manager was not reached. An unknown type gives an empty list.
  unsigned long EnumServices(uint32_t type, bool* opened, std::vector<ServiceEntry>* out) override {
    *opened = service_manager;
    *out = services[type];
    return 0;
  }
  // A name without a configuration succeeds with a default one. `stage` is written only on
  // failure.
  unsigned long QueryService(const std::wstring& name, ServiceConfig* out, int* stage) override {
    if (auto e = service_errors.find(name); e != service_errors.end()) {
      *stage = e->second.first;
      return e->second.second;
    }
    *out = service_configs[name];
    return 0;
  }
  // The account: local groups, the domain controller's answer, global groups, privileges.
  std::vector<std::wstring> local_groups{L"Administrators", L"Users"};
  // Returned together with the filled list, as after a partial answer, so the list alone does not
  // show success.
  unsigned long local_groups_error = 0;
  unsigned long dc_status = 0;
  std::wstring dc_name = L"\\\\DC1";
  std::vector<std::wstring> global_groups{L"Domain Users"};
  std::vector<Privilege> privileges{{L"SeBackupPrivilege", L"Back up files and directories", 0}};
  // Stage and error; an error of 0 means success and hands out `privileges`.
  std::pair<int, unsigned long> token_error{0, 0};
  std::vector<std::wstring> group_calls;
  unsigned long LocalGroups(const std::wstring& account, std::vector<std::wstring>* out) override {
    group_calls.push_back(L"local " + account);
    *out = local_groups;
    return local_groups_error;
  }
  unsigned long DomainController(std::wstring* dc) override {
    *dc = dc_name;
    return dc_status;
  }
  unsigned long GlobalGroups(const std::wstring& dc, const std::wstring& user,
                             std::vector<std::wstring>* out) override {
    group_calls.push_back(L"global " + dc + L" " + user);
    *out = global_groups;
    return 0;
  }
  unsigned long TokenPrivileges(std::vector<Privilege>* out, int* stage) override {
    *stage = token_error.first;
    *out = token_error.second ? std::vector<Privilege>() : privileges;
    return token_error.second;
  }
  // A missing path sets all bits, the system's value for invalid attributes, besides returning the
  // error.
  unsigned long FileAttributes(const std::wstring& path, uint32_t* a) override {
    auto it = attributes.find(Norm(path));
    if (it != attributes.end()) {
      *a = it->second;
      return 0;
    }
    auto f = files.find(Norm(path));
    if (f == files.end()) {
      *a = 0xFFFFFFFFu;
      return kErrorFileNotFound;
    }
    *a = f->second.directory ? 0x10 : 0x20;
    return 0;
  }
  unsigned long GetServerInfo(ServerInfo* out) override {
    *out = server;
    return server_status;
  }
  // `resume` is the caller's position and must start at 0; `total` is the count of all shares, not
  // of this page. Four shares with a page size of 2 move `resume` to 2, then 4, and the last page
  // returns 0 like the others.
  unsigned long EnumShares(uint32_t* resume, std::vector<ShareInfo>* page, uint32_t* total) override {
    page->clear();
    *total = static_cast<uint32_t>(shares.size());
    if (share_status != 0) return share_status;
    for (; *resume < shares.size() && page->size() < page_size; ++*resume) page->push_back(shares[*resume]);
    return 0;
  }
  unsigned long GetVolume(const std::wstring& root, VolumeInfo* out) override {
    // Noted before the error lookup, so failing roots are listed too.
    roots.push_back(root);
    if (auto e = volume_errors.find(root); e != volume_errors.end()) return e->second;
    *out = {L"NTFS", 0x2f, 255};
    return 0;
  }
  unsigned long GetDiskFree(const std::wstring&, DiskFreeSpace* out) override {
    *out = {8, 512, 1000, 4096000};
    return 0;
  }
  MemoryFigures GetMemory() override { return memory; }
  // The environment block (none when `has_environment` is false), the management service,
  // the snapshots and the adapters of the state collector's later steps.
  bool has_environment = true;
  // Separate from `env`, which ExpandEnvironment reads: a variable set in one does not appear in
  // the other.
  std::vector<std::wstring> environment{L"=C:=C:\\", L"Path=C:\\windows"};
  bool EnvironmentStrings(std::vector<std::wstring>* out) override {
    *out = has_environment ? environment : std::vector<std::wstring>();
    return has_environment;
  }
  unsigned long wmi_status = 0;
  std::vector<ProductRecord> products;
  // Goes up only for a successful connect and down for each release, so 0 at the end means they
  // were balanced, and a negative value means a release without a connect.
  int wmi_connections = 0;  // connected and not released
  unsigned long WmiConnect() override {
    if (wmi_status == 0) ++wmi_connections;
    return wmi_status;
  }
  void WmiProducts(std::vector<ProductRecord>* out) override { *out = products; }
  void WmiRelease() override { --wmi_connections; }
  uint32_t self_pid = 40;
  unsigned long process_status = 0;
  std::vector<ProcessEntry> processes;
  std::vector<ThreadEntry> threads;
  std::map<uint32_t, std::vector<ModuleEntry>> modules;  // a process missing here fails with 5
  uint32_t CurrentProcessId() override { return self_pid; }
  unsigned long Processes(std::vector<ProcessEntry>* out) override {
    *out = process_status ? std::vector<ProcessEntry>() : processes;
    return process_status;
  }
  unsigned long Threads(std::vector<ThreadEntry>* out) override {
    *out = threads;
    return 0;
  }
  unsigned long Modules(uint32_t pid, std::vector<ModuleEntry>* out) override {
    out->clear();
    auto it = modules.find(pid);
    if (it == modules.end()) return 5;
    *out = it->second;
    return 0;
  }
  // 111 is the system's answer to a sizing call with too small a buffer, so it is the normal first
  // result here. The outcome of the actual listing is `adapters_listed`.
  unsigned long adapters_first = 111, adapters_listed = 0;
  std::vector<AdapterEntry> adapters;
  std::map<uint32_t, InterfaceRow> interfaces;  // by index; a missing one fails
  // Returns 111 on the good path too, so the caller must then look at `listed`. Any other first
  // result ends the call with an empty list and `listed` untouched.
  unsigned long Adapters(std::vector<AdapterEntry>* out, unsigned long* listed) override {
    out->clear();
    if (adapters_first != 111) return adapters_first;
    *listed = adapters_listed;
    if (adapters_listed == 0) *out = adapters;
    return adapters_first;
  }
  unsigned long InterfaceEntry(uint32_t index, InterfaceRow* out) override {
    auto it = interfaces.find(index);
    if (it == interfaces.end()) return 1168;
    *out = it->second;
    return 0;
  }
  // Runs as `RunProgram`; the exit code from `program_status`. "NUL" takes the output away.
  std::function<uint32_t(const Run&)> program_status = [](const Run&) { return 0u; };
  // With "NUL" no report is opened and `program_output` is not called. Both branches record the
  // run exactly once, so `runs.back()` is this run when the status is asked for. On failure
  // `status` is not written.
  unsigned long RunProgramStatus(const std::wstring& program, const std::vector<std::wstring>& args,
                                 const std::wstring& out, uint32_t* status) override {
    if (out == L"NUL") {
      runs.push_back({program, args, out});
      if (!FileExists(program)) return kErrorFileNotFound;
    } else if (unsigned long err = RunProgram(program, args, out, false); err != 0) {
      return err;
    }
    *status = program_status(runs.back());
    return 0;
  }
 private:
  // Paths by handle, and it only grows: removing an entry would make later handles point at other
  // reports.
  std::vector<std::wstring> open_texts;
};

// The product's home as the configuration collector's home too.
inline void ConfInstalled(CollectorHost& h) { h.env[L"TZQ_CONF"] = L"C:\\QLNStzq"; }

// A machine with the product installed, so that the collectors a test does not look at run
// without failures: its bin folder on the path, the Perl folder, the home with its lock, log,
// ldf, diag, conf and web folders, the managed-host package's key and var folder, the message root.
inline void ProductInstalled(CollectorHost& h) {
  // Replaces any path set before, so a test should make its own changes after calling this
  // function.
  h.env[L"path"] = L"C:\\windows\\system32;C:\\QLNStzq\\bin";
  h.env[L"QLNS_PERL_BIN"] = L"C:\\perl\\bin";
  h.env[L"TZQ_HOME"] = L"C:\\QLNStzq";
  h.env[L"TZQ_MESSAGES_DIR"] = L"C:\\HXC";
  for (const wchar_t* d : {L"C:\\perl\\bin", L"C:\\QLNStzq\\lock", L"C:\\QLNStzq\\log",
                           L"C:\\QLNStzq\\ldf", L"C:\\QLNStzq\\diag",
                           L"C:\\QLNStzq\\conf", L"C:\\QLNStzq\\web", L"C:\\Korvane\\var",
                           L"C:\\HXC\\messages\\en"})
    h.MakeDir(d);
  h.registry[L"SOFTWARE\\Korvane\\FXQH\\dremx\\config"][L"var_dir"] = {
      kRegSz, CollectorHost::Utf16(L"C:\\Korvane\\var")};
  // The state collector's view: the drive tools' folder on the path, version and processor
  // keys, a server, its shares and memory.
  const std::wstring version = L"Software\\Microsoft\\Windows NT\\CurrentVersion";
  const std::wstring cpu = L"Hardware\\Description\\System\\CentralProcessor";
  const std::wstring tools = L"C:\\Marovel\\Bin";
  // Appends to the path assigned above, so it must stay after that assignment.
  h.env[L"path"] += L";" + tools;
  h.env[L"computername"] = L"NODE1";
  h.env[L"systemroot"] = L"C:\\windows";
  h.env[L"SystemRoot"] = L"C:\\windows";
  h.MakeDir(L"C:\\windows\\system32\\drivers\\etc");
  h.MakeFile(tools + L"\\volprobe.exe", "");
  h.MakeFile(tools + L"\\vmvolprobe.exe", "");
  h.registry[version][L"CurrentBuildNumber"] = {kRegSz, CollectorHost::Utf16(L"7601")};
  h.registry[version][L"CSDVersion"] = {kRegSz, CollectorHost::Utf16(L"Service Pack 1")};
  // Creates the parent key without values. EnumSubkey needs the parent itself in `registry` to
  // list "0" and "1" below it.
  h.registry[cpu];
  h.registry[cpu + L"\\0"][L"Identifier"] = {kRegSz, CollectorHost::Utf16(L"x86 Family 6")};
  h.registry[cpu + L"\\1"][L"Identifier"] = {kRegSz, CollectorHost::Utf16(L"x86 Family 7")};
  h.server = {500, L"NODE1", 6, 1, 0x1 | 0x1000 | 0x8000, 10, -1, L"c:\\"};
  // "X$" ends in a dollar sign but lacks the high type bit of "C$" and "IPC$", and "data" has
  // percent signs in its path and remark, so a report that treats either carelessly shows it. The
  // default page size spreads the four over two pages.
  h.shares = {{L"C$", 0x80000000u, L"C:\\", L"Default share", 0xFFFFFFFFu, 0, false},
              {L"IPC$", 0x80000003u, L"", L"Remote IPC", 0xFFFFFFFFu, 1, false},
              {L"X$", 0, L"D:\\x", L"", 0xFFFFFFFFu, 0, false},
              {L"data", 0, L"D:\\data %TEMP%", L"100% data", 10, 2, true}};
  // The first figure is 16 GiB, which does not fit in 32 bits.
  h.memory = {17179869184ull, 1, 2, 3, 4, 5};
  h.services[0x0B] = {{L"disk", L"Disk Driver", 4}};
  h.services[0x30] = {{L"Spooler", L"Print Spooler", 1}};
  // The names must match those in `services`, or QueryService answers with a default
  // configuration.
  h.service_configs[L"disk"] = {1, 0, L""};
  h.service_configs[L"Spooler"] = {0x10, 2, L"NT AUTHORITY\\LocalService"};
}

}  // namespace tzqgetcf::testing
