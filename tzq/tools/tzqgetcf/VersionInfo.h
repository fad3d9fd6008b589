// Version resources as tzqgetcf reads them, and the version rows of its inventories. The
// resource block (as the system's version reader gives it) is parsed here, every length checked
// against the block, so that a damaged resource gives empty texts and nothing outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/tzqgetcf/DSS.h"
#include "tools/tzqgetcf/GetcfHost.h"

namespace tzqgetcf {

struct Translation {
  uint16_t language = 0, code_page = 0;
};

// The file version of the fixed part as "%d.%d.%d.%d"; nullopt without a valid fixed part.
std::optional<std::wstring> FixedFileVersion(const std::vector<uint8_t>& block);
// The first translation whose language is U.S. English (0x0409), else the first one.
std::optional<Translation> GetTranslation(const std::vector<uint8_t>& block);
// "\StringFileInfo\<language><code page>\<name>"; empty when absent.
std::wstring QueryVersionString(const std::vector<uint8_t>& block, Translation t,
                                const std::wstring& name);

struct VersionStrings {
  std::wstring product_version, file_version, description;
};
// The three strings of `path`; 0, the system's code, or 111 for a resource over `buffer_size`.
unsigned long GetVersionStrings(GetcfHost& host, const std::wstring& path, size_t buffer_size,
                                VersionStrings* out);

// A UTC file time as calendar time, without a time-zone adjustment.
LocalTime UtcCalendar(uint64_t filetime);

// The two header lines of an inventory.
extern const wchar_t kVersionHeader[];
// One version row; hours 12 to 23 read "PM", the size is the whole 64-bit size.
std::wstring VersionRow(const std::wstring& name, const LocalTime& utc, uint64_t size,
                        const VersionStrings& v);

// The rows of `folder`'s entries that match `pattern`; an enumeration that stops with an
// error other than 0 or 18 writes "ERROR: %u scanning %s" under `collector` and sets the
// error flag. The system-state collector's "version.txt" uses it too.
void ListFileVersions(DSS& collector, void* file, const std::wstring& folder,
                      const std::wstring& pattern);
// The section of `folder` and, depth first, of its subfolders.
void ListVersionTree(DSS& collector, void* file, const std::wstring& folder,
                     const std::wstring& pattern);

// The product file version inventory (selection bit 0x4000).
class DSSHaver : public DSS {
 public:
  void InitComp(DApp* parent) override;
  void Collect() override;
  void Finish() override { WriteCompleted(); }

 private:
  void DumpHomeDirs(const std::wstring& home);
  void DumpVersions(const std::wstring& home, const wchar_t* file, bool whole_home);
};

}  // namespace tzqgetcf
