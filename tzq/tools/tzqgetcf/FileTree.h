// Folder work of tzqgetcf, done in process through the host: removing the old work folder,
// copying a folder's files, and copying a folder with all its subfolders. None of them follows
// a junction or link: one inside a folder being removed is removed itself, never what it
// points to, and a copy does not descend into one.
#pragma once

#include <string>

#include "tools/tzqgetcf/GetcfHost.h"

namespace tzqgetcf {

// `dir` + "\" + `name`, without doubling a trailing backslash of `dir`.
std::wstring JoinPath(const std::wstring& dir, const std::wstring& name);

// Removes `folder` with everything in it; failures are passed over. A folder that is itself a
// reparse point is only unlinked.
void RemoveTree(GetcfHost& host, const std::wstring& folder);

// The files (not the subfolders) of `from` into the existing folder `to`, replacing files
// there; goes on after a failed file. The number of files that failed.
int CopyFolderFiles(GetcfHost& host, const std::wstring& from, const std::wstring& to);

// `from` with every subfolder (empty ones too) into `to`, made as needed; goes on after
// errors and replaces read-only files. The number of entries that failed.
int CopyTree(GetcfHost& host, const std::wstring& from, const std::wstring& to);

}  // namespace tzqgetcf
