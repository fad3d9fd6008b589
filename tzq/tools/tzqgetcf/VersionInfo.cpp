/*
 * Writes an inventory of a home folder: a directory listing and tables with the date, size and
 * version of its DLL and EXE files. DSSHaver::Collect checks the selection and the home, then
 * starts one listing and two version reports. Each report walks folders with ListVersionTree,
 * whose rows come from ListFileVersions. The version strings are found by parsing the raw resource
 * block into a tree of nodes and looking up the translation first, because its numbers name the
 * string table.
 */
#include "tools/tzqgetcf/VersionInfo.h"

#include <cwctype>

#include "tools/tzqgetcf/DApp.h"
#include "tools/tzqgetcf/DSSConf.h"

namespace tzqgetcf {

namespace {

constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr size_t kPathLimit = 260;
constexpr unsigned long kResourceTypeNotFound = 1813;

// Holds offsets into the block, not copies of the value, so a node is of use only together with
// the block it was parsed from.
struct Node {
  std::wstring key;
  size_t value_at = 0, value_bytes = 0;
  std::vector<Node> children;
};

// Low byte first. There is no bounds check: the caller must know that both bytes lie in the block.
uint16_t u16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return u16(b, at) | (static_cast<uint32_t>(u16(b, at + 2)) << 16);
}
// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8. Offsets count from the start of the
// block, which is what the alignment refers to.
size_t align4(size_t at) { return (at + 3) & ~static_cast<size_t>(3); }

// The UTF-16 text from `at` up to its NUL or `end`.
std::wstring text(const std::vector<uint8_t>& b, size_t at, size_t end, size_t* after) {
  std::vector<uint8_t> units;
  size_t i = at;
  for (; i + 1 < end && (b[i] != 0 || b[i + 1] != 0); i += 2) {
    units.push_back(b[i]);
    units.push_back(b[i + 1]);
  }
  // Skips the NUL. When the text ran into `end` without one, this can point past `end`, so parse
  // checks the value offset derived from it.
  if (after) *after = i + 2;
  units.insert(units.end(), {0, 0});
  std::wstring out;
  DecodeRegistryString(kRegSz, units, units.size() / 2, &out);
  return out;
}

// One node of the resource: length, value length, type, key, value, children, each inside
// its parent's length.
bool parse(const std::vector<uint8_t>& b, size_t at, size_t limit, int depth, Node* n) {
  // The depth limit bounds the recursion on nested data; the six bytes are the three header fields
  // read next.
  if (depth > 4 || at + 6 > limit) return false;
  const size_t length = u16(b, at);
  // A node must hold its own header and stay inside its parent. The subtraction cannot wrap, as
  // the test above put `at` below `limit`.
  if (length < 6 || length > limit - at) return false;
  const size_t end = at + length;
  const size_t value_length = u16(b, at + 2);
  const uint16_t type = u16(b, at + 4);
  size_t after = 0;
  n->key = text(b, at + 6, end, &after);
  n->value_at = align4(after);
  // Text values give their length in 16-bit characters, so it is doubled; other values give it in
  // bytes.
  n->value_bytes = type == 1 ? value_length * 2 : value_length;
  // A value that does not fit is treated as empty and placed at the end, which also leaves no room
  // for children. The node itself still counts as parsed.
  if (n->value_at > end || n->value_bytes > end - n->value_at) {
    n->value_at = end;
    n->value_bytes = 0;
  }
  for (size_t c = align4(n->value_at + n->value_bytes); c + 6 <= end;) {
    Node child;
    // A malformed child ends the list, but the children read before it are kept.
    if (!parse(b, c, end, depth + 1, &child)) break;
    const size_t child_length = u16(b, c);
    n->children.push_back(std::move(child));
    // A parsed child is at least 6 bytes long, so the offset moves forward on each pass.
    c = align4(c + child_length);
  }
  return true;
}

std::optional<Node> root(const std::vector<uint8_t>& block) {
  Node n;
  if (!parse(block, 0, block.size(), 0, &n)) return std::nullopt;
  return n;
}

// Case is ignored because the lookup key is formatted with lower-case hex digits, while a file may
// hold "040904B0".
bool same_key(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

// The pointer leads into the tree of `n` and is valid only as long as that tree lives. The first
// of equal keys wins.
const Node* child(const Node& n, const std::wstring& key) {
  for (const Node& c : n.children) {
    if (same_key(c.key, key)) return &c;
  }
  return nullptr;
}

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

}  // namespace

std::optional<std::wstring> FixedFileVersion(const std::vector<uint8_t>& block) {
  std::optional<Node> r = root(block);
  // The size is tested before the signature is read, so the reads below stay within a value that
  // parse found to fit the block.
  if (!r || r->value_bytes < 52 || u32(block, r->value_at) != kFixedSignature) return std::nullopt;
  // Each 32-bit half holds two parts, the upper 16 bits first: 0x000A0003 becomes "10.3".
  const uint32_t ms = u32(block, r->value_at + 8), ls = u32(block, r->value_at + 12);
  return FormatText(L"%d.%d.%d.%d", static_cast<int>(ms >> 16), static_cast<int>(ms & 0xFFFF),
                    static_cast<int>(ls >> 16), static_cast<int>(ls & 0xFFFF));
}

std::optional<Translation> GetTranslation(const std::vector<uint8_t>& block) {
  std::optional<Node> r = root(block);
  if (!r) return std::nullopt;
  const Node* var = child(*r, L"VarFileInfo");
  const Node* table = var ? child(*var, L"Translation") : nullptr;
  if (!table || table->value_bytes < 4) return std::nullopt;
  std::optional<Translation> first;
  // Returns the US English entry wherever it stands in the table, else the first entry. A
  // remainder shorter than 4 bytes is not read.
  for (size_t at = table->value_at; at + 4 <= table->value_at + table->value_bytes; at += 4) {
    Translation t{u16(block, at), u16(block, at + 2)};
    if (t.language == 0x0409) return t;
    if (!first) first = t;
  }
  return first;
}

std::wstring QueryVersionString(const std::vector<uint8_t>& block, Translation t,
                                const std::wstring& name) {
  std::optional<Node> r = root(block);
  if (!r) return std::wstring();
  const Node* info = child(*r, L"StringFileInfo");
  // The table is named by language and code page in four hex digits each: 0x0409 and 0x04B0 give
  // "040904b0".
  const Node* table =
      info ? child(*info, FormatText(L"%04x%04x", t.language, t.code_page)) : nullptr;
  const Node* value = table ? child(*table, name) : nullptr;
  if (!value) return std::wstring();
  return text(block, value->value_at, value->value_at + value->value_bytes, nullptr);
}

// Clears `out` before anything can fail, so after an error the strings are empty and not those of
// another file. A string absent from the table is left empty and is not an error.
unsigned long GetVersionStrings(GetcfHost& host, const std::wstring& path, size_t buffer_size,
                                VersionStrings* out) {
  *out = VersionStrings();
  std::vector<uint8_t> block;
  if (unsigned long err = host.ReadVersionResource(path, buffer_size, &block); err != 0) return err;
  std::optional<Translation> t = GetTranslation(block);
  if (!t) return kResourceTypeNotFound;
  out->product_version = QueryVersionString(block, *t, L"ProductVersion");
  out->file_version = QueryVersionString(block, *t, L"FileVersion");
  out->description = QueryVersionString(block, *t, L"FileDescription");
  return 0;
}

LocalTime UtcCalendar(uint64_t filetime) {
  // A file time counts units of 100 nanoseconds, ten million to the second; the fraction is
  // dropped.
  const uint64_t seconds = filetime / 10000000ull;
  const int64_t days = static_cast<int64_t>(seconds / 86400) - 134774;  // days 1601 to 1970
  const uint64_t rest = seconds % 86400;
  // Civil date from days since 1970 (proleptic Gregorian).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  LocalTime t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // `mp` counts months from March: 0 to 9 are March to December, 10 and 11 are January and
  // February, which belong to the next calendar year.
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

// The dashes match the widths in VersionRow: 29 for the name, 22 for date and time, 7 for the size
// and 14 for each version. Change both together.
const wchar_t kVersionHeader[] =
    L"File name                      Modify Date & Time     Size    Product Ver    File Ver       "
    L"Description\n"
    L"----------------------------- ---------------------- ------- -------------- -------------- "
    L"--------------------\n";

std::wstring VersionRow(const std::wstring& name, const LocalTime& t, uint64_t size,
                        const VersionStrings& v) {
  // Hour 0 is shown as 12 AM, 12 as 12 PM and 13 as 1 PM. A name longer than its column is not cut
  // but pushes the rest of the row to the right.
  int hour12 = t.hour % 12;
  if (hour12 == 0) hour12 = 12;
  return FormatText(L"%-29ls %2d/%02d/%04d %2d:%02d:%02d %ls %7llu %-14ls %-14ls %ls\n",
                    lower(name).c_str(), t.month, t.day, t.year, hour12, t.minute, t.second,
                    t.hour < 12 ? L"AM" : L"PM", static_cast<unsigned long long>(size),
                    v.product_version.c_str(), v.file_version.c_str(), v.description.c_str());
}

namespace {
// Adds a backslash only when the folder has none at its end, so "C:\" gives "C:\*.dll".
std::wstring search_path(const std::wstring& folder, const std::wstring& pattern) {
  if (!folder.empty() && folder.back() == L'\\') return folder + pattern;
  return folder + L"\\" + pattern;
}
}  // namespace

void ListFileVersions(DSS& collector, void* file, const std::wstring& folder,
                      const std::wstring& pattern) {
  if (folder.size() + pattern.size() >= kPathLimit) return;
  GetcfHost& host = collector.GetParent()->Host();
  std::vector<FoundFile> entries;
  const unsigned long err = host.FindFiles(search_path(folder, pattern), &entries);
  // A search without a match writes nothing and is not reported, whatever code it returned.
  if (entries.empty()) return;
  std::wstring last;
  for (const FoundFile& e : entries) {
    if (e.name == L"." || e.name == L"..") continue;
    last = folder + L"\\" + e.name;
    VersionStrings v;
    // The result is not needed: a file without version data still gets its row, with the version
    // columns blank.
    GetVersionStrings(host, last, 8192, &v);
    host.WriteText(file, VersionRow(e.name, UtcCalendar(e.write_time), e.size, v));
  }
  // Running out of files is the normal end. Another code means the list broke off, so the rows
  // found are kept, `last` tells the log how far it got, and the run is marked as failed.
  if (err != 0 && err != kErrorNoMoreFiles) {
    collector.GetParent()->GetLogFile().Write(
        FormatText(L"ERROR: %u scanning %ls", static_cast<unsigned>(err), last.c_str()),
        collector.GetName(), true);
    collector.GetParent()->SetErrorFlag();
  }
}

// `pattern` selects the entries searched for subfolders; the files listed are DLL and EXE files in
// any case. A folder's own tables come before those of its subfolders, and paths at the length
// limit are left out with all below them.
void ListVersionTree(DSS& collector, void* file, const std::wstring& folder,
                     const std::wstring& pattern) {
  if (folder.size() + pattern.size() >= kPathLimit) return;
  GetcfHost& host = collector.GetParent()->Host();
  host.WriteText(file, L"\nAll files in " + folder + L"\\\n\n");
  ListFileVersions(collector, file, folder, L"*.dll");
  ListFileVersions(collector, file, folder, L"*.exe");
  std::vector<FoundFile> entries;
  host.FindFiles(search_path(folder, pattern), &entries);
  for (const FoundFile& e : entries) {
    // 0x10 is the Windows directory attribute. The two dot entries must be skipped, or the walk
    // would return to the same folder or its parent.
    if ((e.attributes & 0x10) == 0 || e.name == L"." || e.name == L"..") continue;
    if (e.attributes & 0x400) continue;  // a junction or link is not walked into
    ListVersionTree(collector, file, folder + L"\\" + e.name, L"*.*");
  }
}

void DSSHaver::InitComp(DApp* p) { InitCollector(p, L"DSS Haver ", 20, {1, 0, 1}, L"\\haver"); }

void DSSHaver::Collect() {
  if ((App().GetSelection() & 0x4000) == 0) return;
  enabled_ = true;
  Log(L"Executing");
  // Comes before the dumps, which open their reports in this folder.
  App().Host().MakeDirectory(output_folder_);
  const std::wstring home = App().Host().Getenv(L"TZQ_HOME");
  if (home.empty()) {
    // An empty home would walk the current drive from its root.
    Fail(L"TZQ_HOME is not set. Skipping version inventory.");
    return;
  }
  DumpHomeDirs(home);
  DumpVersions(home, L"commsversion.txt", false);
  DumpVersions(home, L"tzq_homeversion.txt", true);
}

void DSSHaver::DumpHomeDirs(const std::wstring& home) {
  GetcfHost& host = App().Host();
  Log(L"Dumping dir /s %TZQ_HOME% information");
  const std::wstring report = output_folder_ + L"\\TZQdirs.txt";
  void* file = host.OpenTextFile(report, false);
  if (file == nullptr) return;
  host.WriteText(file, L"dir /s \"" + home + L"\" \n");
  // Closed before the command starts, because that is given the same report path.
  host.CloseTextFile(file);
  // The listing runs in the command processor, which reads its command line as a shell
  // line; a home holding one of its special characters is not handed to it.
  if (home.find_first_of(L"\"%^&|<>!\r\n") != std::wstring::npos) {
    Fail(L"TZQ_HOME holds a character the command processor would interpret. Skipping dir "
         L"listing.");
    return;
  }
  // /d skips AutoRun commands, /v:off turns delayed expansion off, and /c makes the processor end
  // after the listing.
  host.RunProgram(host.SystemFolder() + L"\\cmd.exe", {L"/d", L"/v:off", L"/c", L"dir", L"/s", home},
                  report, true);
}

// Writes the table for the whole home or for its "comms" folder only. The flag also decides how a
// failed open is announced: from the string resources or as fixed text.
void DSSHaver::DumpVersions(const std::wstring& home, const wchar_t* name, bool whole_home) {
  GetcfHost& host = App().Host();
  Log(L"Dumping version information");
  void* file = host.OpenTextFile(output_folder_ + L"\\" + name, false);
  if (file == nullptr) {
    if (whole_home) {
      App().PrintString(7, std::wstring(L"version.txt"));
    } else {
      host.Print(L"Could not open version.txt for write operation. Aborting...\n");
    }
    App().GetLogFile().Write(L"ERROR: Could not open server.txt for write operation.", L"", true);
    App().GetLogFile().Write(L"Aborting.", L"", true);
    App().SetErrorFlag();
    // The code below uses `file` without another test, so this call has to end the run.
    App().Exit();
  }
  host.WriteText(file, kVersionHeader);
  if (whole_home) {
    host.WriteText(file, L"All files in " + home + L"\n\n");
    ListVersionTree(*this, file, home, L"*.*");
  } else {
    ListVersionTree(*this, file, home + L"\\comms", L"*.*");
  }
  host.WriteText(file, L"\n\n");
  host.CloseTextFile(file);
}

}  // namespace tzqgetcf
