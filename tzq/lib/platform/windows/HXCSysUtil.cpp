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
#include "lib/platform/windows/HXCWinSeam.h"

namespace {

int system_version(unsigned long* major, unsigned long* minor, unsigned short* sp_major) {
  OSVERSIONINFOEXA v{};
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

// The product's own alphabet of the scrambled texts' half bytes.
constexpr char kAlphabet[] = "KQWDZMRTHBXPNGVL";
static_assert(sizeof kAlphabet == 17);

int half_of(char c) {
  const char* p = strchr(kAlphabet, c);
  return c != '\0' && p != nullptr ? static_cast<int>(p - kAlphabet) : -1;
}

void set_err(int* err, DWORD code) {
  if (err != nullptr) *err = static_cast<int>(code);
}

}  // namespace

int HXCIsOSVersion6OrLater() {
  const long long generation = HXCWinSeamGeneration();
  const long long known = g_version6.load();
  if (known >= 0 && known >> 1 == generation) return static_cast<int>(known & 1);
  unsigned long major = 0, minor = 0;
  unsigned short sp = 0;
  // At least 6.0 with service pack 0: each part compared as greater or equal.
  const int answer = system_version(&major, &minor, &sp) == 0 && major >= 6 ? 1 : 0;
  g_version6.store(generation << 1 | answer);
  return answer;
}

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

int HXCCountProcessorBits() { return __builtin_popcount(static_cast<unsigned>(HXCGetNumProcessors())); }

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

char* HXCShortenQuotedPaths(const char* cmdline) {
  if (cmdline == nullptr) return nullptr;
  std::string out;
  bool inside = false;
  const char* piece = cmdline;
  for (;;) {
    const char* end = strchr(piece, '\'');
    const std::string part(piece, end != nullptr ? static_cast<size_t>(end - piece) : strlen(piece));
    if (!inside) {
      out += part;
    } else {
      size_t start = 0;
      while (start < part.size() && isspace(static_cast<unsigned char>(part[start]))) ++start;
      const std::string path = part.substr(start);
      if (!path.empty()) {
        char shortp[MAX_PATH];
        const DWORD n = GetShortPathNameA(path.c_str(), shortp, sizeof shortp);
        out += n > 0 && n < sizeof shortp ? std::string(shortp, n) : path;
      }
    }
    if (end == nullptr) break;
    inside = !inside;
    piece = end + 1;
  }
  char* copy = new char[out.size() + 1];
  memcpy(copy, out.c_str(), out.size() + 1);
  return copy;
}

void HXCCreateSnmpCommand(char** command, const char* program, int port, const char* address,
                          int trap, const char* text, const char* community) {
  if (command == nullptr) return;
  const char* t = text != nullptr ? text : "";
  const size_t size = strlen(t) * 2 + 4097;  // every character of the text may need escaping
  char* line = new char[size];
  line[0] = '\0';
  auto put = [&](const char* s) {
    const size_t n = strlen(line);
    snprintf(line + n, size - n, "%s", s);
  };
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

int HXCEncrypt(char* buf, size_t size, const char* key, int* err) {
  if (buf == nullptr || key == nullptr || strlen(key) < 2) {
    set_err(err, ERROR_INVALID_PARAMETER);
    return -1;
  }
  const char k[3] = {key[0], key[1], '\0'};
  DATA_BLOB plain{static_cast<DWORD>(strlen(buf)), reinterpret_cast<BYTE*>(buf)};
  DATA_BLOB entropy{2, reinterpret_cast<BYTE*>(const_cast<char*>(k))};
  DATA_BLOB sealed{};
  if (!CryptProtectData(&plain, nullptr, &entropy, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &sealed)) {
    set_err(err, GetLastError());
    return -1;
  }
  const size_t need = 2 + static_cast<size_t>(sealed.cbData) * 2 + 1;
  if (need > size) {
    LocalFree(sealed.pbData);
    set_err(err, ERROR_INSUFFICIENT_BUFFER);
    return -1;
  }
  buf[0] = k[0];
  buf[1] = k[1];
  for (DWORD i = 0; i < sealed.cbData; ++i) {
    buf[2 + 2 * i] = kAlphabet[sealed.pbData[i] >> 4];
    buf[3 + 2 * i] = kAlphabet[sealed.pbData[i] & 0xF];
  }
  buf[need - 1] = '\0';
  LocalFree(sealed.pbData);
  set_err(err, 0);
  return 0;
}

int HXCDecrypt(char* buf, size_t size, int* err) {
  const size_t len = buf != nullptr ? strnlen(buf, size) : 0;
  if (buf == nullptr || len < 2 || len == size || (len - 2) % 2 != 0) {
    set_err(err, ERROR_INVALID_DATA);
    return -1;
  }
  if (len == 2) {  // nothing encoded: an empty text
    buf[0] = '\0';
    set_err(err, 0);
    return 0;
  }
  std::vector<BYTE> bytes((len - 2) / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = half_of(buf[2 + 2 * i]);
    const int lo = half_of(buf[3 + 2 * i]);
    if (hi < 0 || lo < 0) {
      set_err(err, ERROR_INVALID_DATA);
      return -1;
    }
    bytes[i] = static_cast<BYTE>(hi << 4 | lo);
  }
  const char k[3] = {buf[0], buf[1], '\0'};
  DATA_BLOB sealed{static_cast<DWORD>(bytes.size()), bytes.data()};
  DATA_BLOB entropy{2, reinterpret_cast<BYTE*>(const_cast<char*>(k))};
  DATA_BLOB plain{};
  if (!CryptUnprotectData(&sealed, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &plain)) {
    set_err(err, GetLastError());
    return -1;
  }
  if (plain.cbData >= size) {
    SecureZeroMemory(plain.pbData, plain.cbData);
    LocalFree(plain.pbData);
    set_err(err, ERROR_INSUFFICIENT_BUFFER);
    return -1;
  }
  memcpy(buf, plain.pbData, plain.cbData);
  buf[plain.cbData] = '\0';
  SecureZeroMemory(plain.pbData, plain.cbData);
  LocalFree(plain.pbData);
  set_err(err, 0);
  return 0;
}
