// The file version listing of the system-state collector: "fileversions.txt" with every file
// below the cluster product's program folder and its sibling communications folder (programs,
// drivers and libraries with their file version, other files with their local last-write
// time), then the four fixed files of the cluster product in the system folder.
#pragma once

#include <string>
#include <vector>

#include "tools/tzqgetcf/DSS.h"
#include "tools/tzqgetcf/GetcfHost.h"

namespace tzqgetcf {

// "FileName : <path>\nVersion : <version>\n\n"; the version empty when unreadable.
std::wstring FileVersionEntry(GetcfHost& host, const std::wstring& path);
// "FileName : <path>\nTimeStamp : %02d/%02d/%d  %02d:%02d\n\n" in local time; empty when unreadable.
std::wstring TimeStampEntry(GetcfHost& host, const std::wstring& path);
// The entries of `folder` and, depth first, of its plain subfolders (attributes exactly 16).
void ListFiles(GetcfHost& host, const std::wstring& folder, std::vector<std::wstring>* entries);

// Writes the report into `output_folder` for the collector `source` (its log lines name it);
// a report that cannot be created ends the run.
void DumpFileVersions(DApp& app, const std::wstring& source, const std::wstring& output_folder);

}  // namespace tzqgetcf
