// The program the process-tree tests start: "tree DEPTH WIDTH" starts WIDTH copies of itself
// as "tree DEPTH-1 WIDTH" (none at depth 0), makes the event "ehttpd-tree-ready-<its id>" once
// they are started, then lives until it is ended, or 60 s at most, so that nothing outlives a
// failed test for long. "echo SCRIPT" (the interpreter of the spawn
// tests) reads its standard input to the end, then writes "in=<input> script=<SCRIPT>" to its
// standard output.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "tree") {
    int depth = atoi(argv[2]);
    int width = atoi(argv[3]);
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    for (int i = 0; depth > 0 && i < width; ++i) {
      std::string cmd = "\"" + std::string(self) + "\" tree " + std::to_string(depth - 1) + " " +
                        std::to_string(width);
      STARTUPINFOA si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          &pi))
        return 2;
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    std::string ready = "ehttpd-tree-ready-" + std::to_string(GetCurrentProcessId());
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, ready.c_str());
    Sleep(60000);
    if (event != nullptr) CloseHandle(event);
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "echo") {
    std::string in;
    char buf[512];
    DWORD n = 0;
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) in.append(buf, n);
    printf("in=%s script=%s", in.c_str(), argv[2]);
    return 0;
  }
  return 100;
}
