// Version and processor tests, the host name, short-path rewriting of command lines, the SNMP
// trap command and the machine-bound text scrambling, on Windows.
#include "lib/platform/HXCSystem.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCWinText.h"
#include "lib/platform/windows/HXCWinSeam.h"

namespace {

// Returns -1 and leaves the three outputs untouched when the query fails, so callers must test the
// result before using them.
int system_version(unsigned long* major, unsigned long* minor, unsigned short* sp_major) {
  OSVERSIONINFOEXA v{};
  // The size tells the system that this is the extended structure; without it the call fails or
  // leaves out the service pack numbers.
  v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!HXCWinSeamCalls().GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&v))) return -1;
#pragma GCC diagnostic pop
  *major = v.dwMajorVersion;
  *minor = v.dwMinorVersion;
  *sp_major = v.wServicePackMajor;
  return 0;
}

// The kept answer of HXCIsOSVersion6OrLater (bit 0) with the seam's generation it was computed
// under above it; -1 until computed. Computing it twice gives the same answer, so no lock.
std::atomic<long long> g_version6{-1};

void set_err(int* err, DWORD code) {
  if (err != nullptr) *err = static_cast<int>(code);
}

}  // namespace

// Generation and answer share one atomic value, so a reader never pairs an answer with the wrong
// generation. Generation 3 with answer 1 is stored as 3 << 1 | 1 = 7; reading gives 7 >> 1 = 3 and
// 7 & 1 = 1.
int HXCIsOSVersion6OrLater() {
  const long long generation = HXCWinSeamGeneration();
  const long long known = g_version6.load();
  if (known >= 0 && known >> 1 == generation) return static_cast<int>(known & 1);
  unsigned long major = 0, minor = 0;
  unsigned short sp = 0;
  // At least 6.0 with service pack 0: each part compared as greater or equal.
  const int answer = system_version(&major, &minor, &sp) == 0 && major >= 6 ? 1 : 0;
  // A failed version query is kept as 0 as well, and is asked again only once the generation
  // changes.
  g_version6.store(generation << 1 | answer);
  return answer;
}

// Matches 5.0 exactly, so 5.1 gives 0, as does a failed query.
int HXCIsWindows2000() {
  unsigned long major = 0, minor = 0;
  unsigned short sp = 0;
  return system_version(&major, &minor, &sp) == 0 && major == 5 && minor == 0 ? 1 : 0;
}

int HXCGetNumProcessors() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return static_cast<int>(si.dwNumberOfProcessors);
}

// Counts the set bits of the processor count, not the processors: 8 processors (binary 1000) give
// 1, 6 (binary 110) give 2.
int HXCCountProcessorBits() { return __builtin_popcount(static_cast<unsigned>(HXCGetNumProcessors())); }

// Starts and cleans up Winsock itself, so it works before HXCSocketInit; Winsock counts the
// starts, so a running user is not disturbed. On failure the result is an empty string, never
// null, and the caller releases it with delete[].
char* HXCGetHostName() {
  char name[257] = {};
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(1, 1), &wsa) == 0) {
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    WSACleanup();
  }
  char* copy = new char[strlen(name) + 1];
  strcpy(copy, name);
  return copy;
}

namespace {
// GetShortPathNameA returns 0 on failure and the needed size when the buffer is too small. Both
// cases keep the path as it was, so a path that does not exist passes through unchanged.
std::string short_form(const std::string& path) {
  char shortp[MAX_PATH];
  const DWORD n = GetShortPathNameA(path.c_str(), shortp, sizeof shortp);
  return n > 0 && n < sizeof shortp ? std::string(shortp, n) : path;
}
}  // namespace

// Null in gives null out; any other result is a new[] copy the caller must delete[].
char* HXCShortenQuotedPaths(const char* cmdline) {
  if (cmdline == nullptr) return nullptr;
  const std::string out = HXCRewriteQuotedPaths(cmdline, short_form);
  char* copy = new char[out.size() + 1];
  memcpy(copy, out.c_str(), out.size() + 1);
  return copy;
}

// Builds the whole command line in one new[] buffer that passes to the caller through command.
// Null strings are tolerated: the community falls back to the default, the others become empty
// arguments.
void HXCCreateSnmpCommand(char** command, const char* program, int port, const char* address,
                          int trap, const char* text, const char* community) {
  if (command == nullptr) return;
  const char* t = text != nullptr ? text : "";
  // Doubling covers a text made of quotes only, and the rest is for the fixed parts and the other
  // arguments: a text of 10 characters gets 10 * 2 + 4097 = 4117 bytes.
  const size_t size = strlen(t) * 2 + 4097;  // every character of the text may need escaping
  char* line = new char[size];
  line[0] = '\0';
  auto put = [&](const char* s) {
    const size_t n = strlen(line);
    snprintf(line + n, size - n, "%s", s);
  };
  // When quoting fails, an empty quoted argument takes the place, so the options after it keep
  // their positions.
  auto arg = [&](const char* s) {
    if (!HXCQuoteWinArg(s != nullptr ? s : "", line + strlen(line), size - strlen(line))) put("\"\"");
  };
  char num[32];
  arg(program);
  put(" -p ");
  snprintf(num, sizeof num, "%d", port);
  put(num);
  put(" -c ");
  arg(community != nullptr ? community : HXC_SNMP_DEFAULT_COMMUNITY);
  put(" -d ");
  arg(address);
  put(" -g 6 -s ");
  snprintf(num, sizeof num, "%d", trap);
  put(num);
  put(" -t \"\" -e 1.3.6.1.4.1  1.3.6.1.4.1 octetstring ");
  // Always quoted: the trap text is one argument whatever it holds.
  if (*t != '\0' && strpbrk(t, " \t\n\v\"") == nullptr) {
    put("\"");
    put(t);
    put("\"");
  } else {
    arg(t);
  }
  *command = line;
}

// Works in place: buf holds the zero-terminated plain text on entry and the encoded text on
// success. size limits only the result, and on failure buf keeps the plain text.
int HXCEncrypt(char* buf, size_t size, const char* key, int* err) {
  if (buf == nullptr || key == nullptr || strlen(key) < 2) {
    set_err(err, ERROR_INVALID_PARAMETER);
    return -1;
  }
  // Only the first two characters of key count. They serve as the entropy and also go into the
  // encoding, from which HXCDecrypt takes them back; that is why it has no key parameter.
  const char k[3] = {key[0], key[1], '\0'};
  DATA_BLOB plain{static_cast<DWORD>(strlen(buf)), reinterpret_cast<BYTE*>(buf)};
  DATA_BLOB entropy{2, reinterpret_cast<BYTE*>(const_cast<char*>(k))};
  DATA_BLOB sealed{};
  // The machine flag lets any account on this computer unseal the text, but no other computer.
  // With UI forbidden the call fails instead of showing a prompt, as a service has nobody to
  // answer one.
  if (!CryptProtectData(&plain, nullptr, &entropy, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &sealed)) {
    set_err(err, GetLastError());
    return -1;
  }
  const std::string text = HXCEncodeScrambled(k, sealed.pbData, sealed.cbData);
  LocalFree(sealed.pbData);
  // The extra byte is for the terminating zero: 64 encoded characters need a size of 65. The test
  // comes before the copy, so buf is not half overwritten.
  if (text.size() + 1 > size) {
    set_err(err, ERROR_INSUFFICIENT_BUFFER);
    return -1;
  }
  memcpy(buf, text.c_str(), text.size() + 1);
  set_err(err, 0);
  return 0;
}

int HXCDecrypt(char* buf, size_t size, int* err) {
  char k[3];
  std::vector<BYTE> bytes;
  if (!HXCDecodeScrambled(buf, size, k, &bytes)) {
    set_err(err, ERROR_INVALID_DATA);
    return -1;
  }
  if (bytes.empty()) {  // nothing encoded: an empty text
    buf[0] = '\0';
    set_err(err, 0);
    return 0;
  }
  DATA_BLOB sealed{static_cast<DWORD>(bytes.size()), bytes.data()};
  // Must be the same two bytes HXCEncrypt sealed with, or the unsealing fails.
  DATA_BLOB entropy{2, reinterpret_cast<BYTE*>(const_cast<char*>(k))};
  DATA_BLOB plain{};
  if (!CryptUnprotectData(&sealed, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &plain)) {
    set_err(err, GetLastError());
    return -1;
  }
  // Equal sizes are refused too, because the terminating zero needs a byte: 16 bytes of text need
  // a size of 17.
  if (plain.cbData >= size) {
    SecureZeroMemory(plain.pbData, plain.cbData);
    LocalFree(plain.pbData);
    set_err(err, ERROR_INSUFFICIENT_BUFFER);
    return -1;
  }
  memcpy(buf, plain.pbData, plain.cbData);
  buf[plain.cbData] = '\0';
  // Wiped before it is released, as LocalFree does not clear the memory and the plain text would
  // stay in the heap.
  SecureZeroMemory(plain.pbData, plain.cbData);
  LocalFree(plain.pbData);
  set_err(err, 0);
  return 0;
}
