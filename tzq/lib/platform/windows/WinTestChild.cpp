// The program the Windows process tests start, doing one thing each run:
//   exit N            ends with exit code N
//   args FILE ...     writes each further argument and a line feed into FILE
//   stderr N          writes N bytes to standard error only, then ends with code 5
//   lock FILE         locks the first byte of FILE, prints "locked", and holds the lock until
//                     its standard input reaches its end
//   env NAME          prints the variable's value
//   event NAME N      waits (at most 60 s) for the named event, then ends with code N
//   wait              waits (at most 60 s) until its standard input reaches its end
//   stdout N          writes N bytes "x" to standard output
// Run with HXC_WINTEST_RECORD naming a file (as the command doubles of other tests are), it
// instead appends every argument, argv[0] first, each ended by a zero byte, and one line feed
// to that file, then sets the event HXC_WINTEST_DONE names (when set) and ends with code 0.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void drain_stdin() {
  char buf[64];
  DWORD n = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* record = getenv("HXC_WINTEST_RECORD")) {
    FILE* f = fopen(record, "ab");
    if (f == nullptr) return 106;
    for (int i = 0; i < argc; ++i) fwrite(argv[i], 1, strlen(argv[i]) + 1, f);
    fputc('\n', f);
    fclose(f);
    const char* done = getenv("HXC_WINTEST_DONE");
    HANDLE event = done != nullptr ? OpenEventA(EVENT_MODIFY_STATE, FALSE, done) : nullptr;
    if (event != nullptr) {
      SetEvent(event);
      CloseHandle(event);
    }
    return 0;
  }
  if (argc < 2) return 100;
  std::string mode = argv[1];
  if (mode == "exit" && argc == 3) return atoi(argv[2]);
  if (mode == "args" && argc >= 3) {
    FILE* f = fopen(argv[2], "wb");
    if (f == nullptr) return 101;
    for (int i = 3; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
    fclose(f);
    return 0;
  }
  if (mode == "stderr" && argc == 3) {
    std::string block(static_cast<size_t>(atoi(argv[2])), 'e');
    DWORD put = 0;
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    for (size_t at = 0; at < block.size(); at += put) {
      if (!WriteFile(err, block.data() + at, static_cast<DWORD>(block.size() - at), &put,
                     nullptr))
        return 102;
    }
    return 5;
  }
  if (mode == "stdout" && argc == 3) {
    std::string block(static_cast<size_t>(atoll(argv[2])), 'x');
    DWORD put = 0;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    for (size_t at = 0; at < block.size(); at += put) {
      if (!WriteFile(out, block.data() + at, static_cast<DWORD>(block.size() - at), &put, nullptr))
        return 102;
    }
    return 0;
  }
  if (mode == "lock" && argc == 3) {
    HANDLE f = CreateFileA(argv[2], GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED at{};
    if (f == INVALID_HANDLE_VALUE || !LockFileEx(f, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at))
      return 103;
    printf("locked\n");
    fflush(stdout);
    drain_stdin();
    UnlockFileEx(f, 0, 1, 0, &at);
    CloseHandle(f);
    return 0;
  }
  if (mode == "env" && argc == 3) {
    const char* v = getenv(argv[2]);
    printf("%s", v != nullptr ? v : "(unset)");
    return 0;
  }
  if (mode == "event" && argc == 4) {
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, argv[2]);
    if (go == nullptr) return 105;
    WaitForSingleObject(go, 60000);
    return atoi(argv[3]);
  }
  if (mode == "wait") {
    // Ended by the test (terminated or its input closed); the bound keeps a lost one from
    // staying behind.
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    WaitForSingleObject(in, 60000);
    Sleep(60000);
    return 0;
  }
  return 104;
}
