/*
 * Walks folders through the host, with one ListDirectory call per level, and builds child paths
 * with JoinPath. Removal works bottom-up, because RemoveFolder takes only an empty directory or a
 * link; copying works top-down, because a folder must exist before files go into it. Removal drops
 * the host's error codes, while copying turns them into a count.
 */
#include "tools/tzqgetcf/FileTree.h"

#include <vector>

namespace tzqgetcf {

std::wstring JoinPath(const std::wstring& dir, const std::wstring& name) {
  if (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) return dir + name;
  return dir + L"\\" + name;
}

namespace {

void remove_contents(GetcfHost& host, const std::wstring& folder) {
  std::vector<DirEntry> entries;
  if (host.ListDirectory(folder, &entries) != 0) return;
  for (const DirEntry& e : entries) {
    const std::wstring path = JoinPath(folder, e.name);
    if (e.directory && !e.reparse_point) {
      remove_contents(host, path);
      host.RemoveFolder(path);
    } else if (e.directory) {
      // A junction or directory link goes without being listed, since descending would delete the
      // files of its target.
      host.RemoveFolder(path);
    } else {
      host.RemoveFile(path);
    }
  }
}

}  // namespace

void RemoveTree(GetcfHost& host, const std::wstring& folder) {
  if (folder.empty()) return;
  if (!host.IsReparsePoint(folder)) remove_contents(host, folder);
  host.RemoveFolder(folder);
}

int CopyFolderFiles(GetcfHost& host, const std::wstring& from, const std::wstring& to) {
  std::vector<DirEntry> entries;
  if (host.ListDirectory(from, &entries) != 0) return 1;
  int failed = 0;
  for (const DirEntry& e : entries) {
    if (e.directory) continue;
    if (host.CopyOneFile(JoinPath(from, e.name), JoinPath(to, e.name)) != 0) ++failed;
  }
  return failed;
}

int CopyTree(GetcfHost& host, const std::wstring& from, const std::wstring& to) {
  // The result is not looked at, because the target may already exist.
  host.MakeDirectory(to);
  std::vector<DirEntry> entries;
  if (host.ListDirectory(from, &entries) != 0) return 1;
  int failed = 0;
  for (const DirEntry& e : entries) {
    if (e.directory && e.reparse_point) continue;
    const std::wstring src = JoinPath(from, e.name), dst = JoinPath(to, e.name);
    if (e.directory) {
      // A subfolder adds its own count: two failed files there and one here return 3.
      failed += CopyTree(host, src, dst);
    } else if (host.CopyOneFile(src, dst) != 0) {
      ++failed;
    }
  }
  return failed;
}

}  // namespace tzqgetcf
