// The Windows process-tree operations over real processes under wine: a tree started by the
// test, ended below its root by id, with the exclusions and the trace file.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "WinTesting.h"
#include "lib/ehttpd/compat.h"
#include "lib/ehttpd/qx_vector.h"
#include "lib/platform/windows/HXCWinSeam.h"
// After <windows.h>, which compat.h brings.
#include <tlhelp32.h>

namespace {

using wintest::TempDir;

std::string tree_program() {
  char full[MAX_PATH];
  GetModuleFileNameA(nullptr, full, sizeof full);
  std::string p = full;
  return p.substr(0, p.find_last_of('\\') + 1) + "ehttpd_wintree_child.exe";
}

// Every process now running, with its creator's id and its creation time (0 when it cannot be
// read).
std::vector<process_row> processes() {
  std::vector<process_row> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 pe{};
  pe.dwSize = sizeof pe;
  for (BOOL more = Process32First(snap, &pe); more; more = Process32Next(snap, &pe)) {
    unsigned long long created = 0;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID);
    FILETIME c, e, k, u;
    if (h != nullptr && GetProcessTimes(h, &c, &e, &k, &u))
      created = (static_cast<unsigned long long>(c.dwHighDateTime) << 32) | c.dwLowDateTime;
    if (h != nullptr) CloseHandle(h);
    out.push_back({pe.th32ProcessID, pe.th32ParentProcessID, created, pe.szExeFile});
  }
  CloseHandle(snap);
  return out;
}

// The processes below `root`, by the same rule as the kill handler's walk: ids are given again,
// so an orphan whose ended creator's id went to `root` (under wine, the system's own services
// started by the prefix's first program) is none of its descendants.
std::set<DWORD> descendants(DWORD root) {
  const std::vector<process_row> all = processes();
  std::set<DWORD> found;
  for (size_t i : process_descendants(all, root, nullptr)) found.insert(all[i].pid);
  return found;
}

// The direct children of `root`, by the same rule.
std::vector<DWORD> children(DWORD root) {
  const std::vector<process_row> all = processes();
  std::vector<DWORD> out;
  for (size_t i : process_descendants(all, root, nullptr))
    if (all[i].parent == root) out.push_back(all[i].pid);
  return out;
}

bool eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool running(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

// A tree of `depth` levels below its root, `width` children each, all alive; ended with
// everything still in it when the test is over.
struct Tree {
  PROCESS_INFORMATION root{};
  size_t expected = 0;
  Tree(int depth, int width) {
    std::string cmd = "\"" + tree_program() + "\" tree " + std::to_string(depth) + " " +
                      std::to_string(width);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &root))
      return;
    for (int level = 1, n = 1; level <= depth; ++level) expected += (n *= width);
  }
  ~Tree() {
    if (root.hProcess == nullptr) return;
    for (DWORD pid : descendants(root.dwProcessId)) {
      HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
      if (h != nullptr) {
        TerminateProcess(h, 9);
        WaitForSingleObject(h, 30000);
        CloseHandle(h);
      }
    }
    TerminateProcess(root.hProcess, 9);
    WaitForSingleObject(root.hProcess, 30000);
    CloseHandle(root.hProcess);
    CloseHandle(root.hThread);
  }
  // Every process of the tree is running and has started its children.
  bool started() {
    auto ready = [](DWORD pid) {
      std::string name = "ehttpd-tree-ready-" + std::to_string(pid);
      HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
      if (e == nullptr) return false;
      CloseHandle(e);
      return true;
    };
    return root.hProcess != nullptr && eventually([&] {
             std::set<DWORD> below = descendants(root.dwProcessId);
             if (below.size() != expected || !ready(root.dwProcessId)) return false;
             for (DWORD pid : below)
               if (!ready(pid)) return false;
             return true;
           });
  }
};

qx_vector* exclusions(std::vector<DWORD> pids) {
  qx_vector* v = new_qx_vector(0, free);
  for (DWORD p : pids) {
    u32* id = static_cast<u32*>(malloc(sizeof(u32)));
    *id = p;
    qx_vector_pushback(v, id);
  }
  return v;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

TEST(WinProcessTree, KillZeroEndsTheDescendantsAndLeavesTheRootRunning) {
  TempDir tmp;
  wintest::EnvGuard env;
  std::string trace = tmp.file("killpid.log");
  env.set("KILLPID_LOG_FILE", trace.c_str());
  Tree tree(2, 2);
  ASSERT_TRUE(tree.started());
  std::set<DWORD> before = descendants(tree.root.dwProcessId);
  ASSERT_EQ(before.size(), 6u);
  EXPECT_EQ(getparentprocessid(*before.begin()) != 0, true);

  EXPECT_EQ(killprocesstree(tree.root.dwProcessId, nullptr, 0), 0);
  for (DWORD pid : before) EXPECT_FALSE(running(pid)) << pid;
  EXPECT_TRUE(running(tree.root.dwProcessId)) << "the root was ended";
  EXPECT_TRUE(descendants(tree.root.dwProcessId).empty());

  // Each descendant is named when collected, then reported ended; each line ends with an
  // added line feed.
  std::vector<std::string> got = lines(wintest::read_file(trace));
  int collected = 0, ended = 0;
  for (const std::string& l : got) {
    if (l.find("ehttpd_wintree_child.exe to be killed having PID ") == 8) ++collected;
    if (l.rfind("killed process of PID ", 0) == 0 && l.find(" successfully") != std::string::npos)
      ++ended;
  }
  EXPECT_EQ(collected, 6) << wintest::read_file(trace);
  EXPECT_EQ(ended, 6) << wintest::read_file(trace);
  EXPECT_EQ(got.size(), 24u) << "every traced line is followed by an empty one";
}

TEST(WinProcessTree, ExcludedProcessesAndTheirDescendantsStay) {
  Tree tree(2, 2);
  ASSERT_TRUE(tree.started());
  DWORD root = tree.root.dwProcessId;
  std::vector<DWORD> children = ::children(root);
  ASSERT_EQ(children.size(), 2u);
  std::vector<DWORD> kept_below = ::children(children[0]);
  ASSERT_EQ(kept_below.size(), 2u);

  qx_vector* exclude = exclusions({children[0]});
  EXPECT_EQ(killprocesstree(root, exclude, 0), 0);
  qx_vector_destroy(exclude);
  EXPECT_TRUE(running(children[0]));
  for (DWORD pid : kept_below) EXPECT_TRUE(running(pid));
  EXPECT_FALSE(running(children[1]));
  EXPECT_EQ(descendants(root).size(), 3u);
}

TEST(WinProcessTree, WithoutDescendantsNothingIsDoneAndNothingWrittenWithoutTheTraceFile) {
  TempDir tmp;
  wintest::EnvGuard env;
  env.unset("KILLPID_LOG_FILE");
  wchar_t before[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, before);
  ASSERT_TRUE(SetCurrentDirectoryA(tmp.path().c_str()));
  Tree tree(0, 0);
  bool started = tree.started();
  int rc = killprocesstree(tree.root.dwProcessId, nullptr, 0);
  Tree two(1, 1);
  bool two_started = two.started();
  int rc_two = killprocesstree(two.root.dwProcessId, nullptr, 0);
  SetCurrentDirectoryW(before);
  ASSERT_TRUE(started);
  ASSERT_TRUE(two_started);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(running(tree.root.dwProcessId));
  EXPECT_EQ(rc_two, 0);
  EXPECT_TRUE(descendants(two.root.dwProcessId).empty());
  // Nothing was written: the directory the test ran in is as empty as it was made.
  WIN32_FIND_DATAA found;
  HANDLE list = FindFirstFileA((tmp.path() + "\\*").c_str(), &found);
  int entries = 0;
  if (list != INVALID_HANDLE_VALUE) {
    do {
      if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0) ++entries;
    } while (FindNextFileA(list, &found));
    FindClose(list);
  }
  EXPECT_EQ(entries, 0);
}

TEST(WinProcessTree, KillOneEndsTheRootAsWellAndTracesIt) {
  TempDir tmp;
  wintest::EnvGuard env;
  std::string trace = tmp.file("trace.txt");
  env.set("KILLPID_LOG_FILE", trace.c_str());
  Tree tree(1, 2);
  ASSERT_TRUE(tree.started());
  DWORD root = tree.root.dwProcessId;
  EXPECT_EQ(killprocesstree(root, nullptr, 1), 0);
  EXPECT_EQ(WaitForSingleObject(tree.root.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(tree.root.hProcess, &code);
  EXPECT_EQ(code, 1u);
  std::string text = wintest::read_file(trace);
  EXPECT_NE(text.find("process to be killed having PID " + std::to_string(root) + " \n\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("killed process of PID " + std::to_string(root) + " successfully\n\n"),
            std::string::npos)
      << text;
}

// Wine follows a Unix link to its target and shows no reparse point, so the link is scripted
// through the seam: the file at KILLPID_LOG_FILE is reported as one, and the trace is not
// written through it while the tree is still ended.
BOOL WINAPI info_of_a_link(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  if (!GetFileInformationByHandle(file, info)) return FALSE;
  info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return TRUE;
}

TEST(WinProcessTree, TheTraceIsNotWrittenThroughALinkAndTheTreeIsStillEnded) {
  TempDir tmp;
  wintest::EnvGuard env;
  std::string trace = tmp.file("trace.txt");
  env.set("KILLPID_LOG_FILE", trace.c_str());
  Tree tree(1, 2);
  ASSERT_TRUE(tree.started());
  std::set<DWORD> before = descendants(tree.root.dwProcessId);
  ASSERT_EQ(before.size(), 2u);
  {
    HXCWinSeam calls{};
    calls.GetFileInformationByHandle = info_of_a_link;
    HXCWinSeamScope scope(calls);
    EXPECT_EQ(killprocesstree(tree.root.dwProcessId, nullptr, 0), 0);
  }
  for (DWORD pid : before) EXPECT_FALSE(running(pid)) << pid;
  EXPECT_EQ("", wintest::read_file(trace));
  // The same file, shown as what it is, takes the lines.
  EXPECT_EQ(killprocesstree(tree.root.dwProcessId, nullptr, 1), 0);
  EXPECT_NE(std::string::npos, wintest::read_file(trace).find("killed process of PID "));
}

TEST(WinProcessTree, ProcessIdsByNameAndParent) {
  Tree tree(1, 1);
  ASSERT_TRUE(tree.started());
  DWORD child = *descendants(tree.root.dwProcessId).begin();
  EXPECT_EQ(getparentprocessid(child), tree.root.dwProcessId);
  EXPECT_EQ(getparentprocessid(0xFFFFFFF0u), 0u);
  unsigned long found = getprocessid("ehttpd_wintree_child.exe", 14);
  EXPECT_NE(found, 0u);
  EXPECT_EQ(getprocessid("no-such-program-here.exe", 24), 0u);
}

TEST(WinKillHandler, EndsTheDaemonsDescendantsByIdLessTheExclusions) {
  // This test program is the daemon: its own children are what the handler ends.
  Tree ended(1, 1), kept(1, 1);
  ASSERT_TRUE(ended.started());
  ASSERT_TRUE(kept.started());
  DWORD ended_child = *descendants(ended.root.dwProcessId).begin();
  end_server_children(nullptr);
  EXPECT_TRUE(running(ended.root.dwProcessId)) << "without a text nothing is ended";
  std::string text = "op=kill&exclude=" + std::to_string(kept.root.dwProcessId);
  end_server_children(text.c_str());
  EXPECT_FALSE(running(ended.root.dwProcessId));
  EXPECT_FALSE(running(ended_child));
  EXPECT_TRUE(running(kept.root.dwProcessId)) << "an excluded child was ended";
  EXPECT_EQ(descendants(kept.root.dwProcessId).size(), 1u) << "below an excluded child";
}

}  // namespace
