// System information on Windows: the product and edition from the version record, the
// processor type from the system's information record.
#include "lib/ehttpd/windows/sysinfo.h"

#include <stdio.h>
#include <string.h>

#include "lib/ehttpd/compat.h"
#include "lib/platform/windows/HXCWinSeam.h"

namespace {

constexpr const char* kUnknown = "UNKNOWN";

// The array reference gives the field's size to snprintf, so text that is too long is cut and
// still terminated. Passing it through "%s" keeps a percent sign in the text from acting as a
// format.
template <size_t N>
void set(char (&field)[N], const char* text) {
  snprintf(field, N, "%s", text);
}

bool is_server(BYTE product_type) {
  return product_type == VER_NT_SERVER || product_type == VER_NT_DOMAIN_CONTROLLER;
}

// The rows run from exact versions to the catch-all for major 4 and below; a pair without a row,
// such as 6.2, gives "UNKNOWN".
const char* product_name(const OSVERSIONINFOEXA& v, bool extended) {
  // Without the extended record the product type is not known: neither row of 6.0 applies.
  BYTE type = extended ? v.wProductType : 0;
  DWORD major = v.dwMajorVersion, minor = v.dwMinorVersion;
  if (major == 6 && minor == 0) {
    if (is_server(type)) return "Microsoft Windows Server 2008";
    if (type == VER_NT_WORKSTATION) return "Microsoft Windows Vista";
    return kUnknown;
  }
  if (major == 6 && minor == 1) return "Microsoft Windows Server 2008 R2";
  if (major == 5 && minor == 2) return "Microsoft Windows Server 2003";
  if (major == 5 && minor == 1) return "Microsoft Windows XP";
  if (major == 5 && minor == 0) return "Microsoft Windows 2000";
  if (major <= 4) return "Microsoft Windows NT";
  return kUnknown;
}

// nullptr: the edition stays as it is.
const char* edition_name(const OSVERSIONINFOEXA& v) {
  DWORD major = v.dwMajorVersion, minor = v.dwMinorVersion;
  WORD suite = v.wSuiteMask;
  if (v.wProductType == VER_NT_WORKSTATION) {
    if (major == 4) return "Workstation 4.0";
    if (major == 5) return (suite & VER_SUITE_PERSONAL) ? "Home Edition" : "Professional";
    if (major == 6 && (suite & VER_SUITE_PERSONAL)) return "Home";
    // A 6.x workstation without the personal bit ends here, so the caller's "UNKNOWN" remains as
    // the edition.
    return nullptr;
  }
  if (!is_server(v.wProductType)) return nullptr;
  // Unlike nullptr, the empty text replaces "UNKNOWN", and win_os_release then leaves out the
  // hyphen.
  if (major == 6 && minor == 1) return "";
  if (major == 6 && minor == 0) {
    // Datacenter is tested first, so a mask with both bits set reports Datacenter and not
    // Enterprise.
    if (suite & VER_SUITE_DATACENTER) return "Datacenter Edition";
    if (suite & VER_SUITE_ENTERPRISE) return "Enterprise Edition";
    return "Standard Edition";
  }
  if (major == 5 && minor == 2) {
    if (suite & VER_SUITE_DATACENTER) return "Datacenter Edition";
    if (suite & VER_SUITE_ENTERPRISE) return "Enterprise Edition";
    // This compares the whole mask: 0x400 gives "Web Edition", while 0x410 has a further bit and
    // falls through to "Standard Edition".
    if (suite == VER_SUITE_BLADE) return "Web Edition";
    return "Standard Edition";
  }
  if (major == 5 && minor == 0) {
    if (suite & VER_SUITE_DATACENTER) return "Datacenter Server";
    if (suite & VER_SUITE_ENTERPRISE) return "Advanced Server";
    return "Server";
  }
  return (suite & VER_SUITE_ENTERPRISE) ? "Server 4.0 Enterprise Edition" : "Server 4.0";
}

}  // namespace

void win_product_and_edition(char (&product)[kProductMax], char (&edition)[kEditionMax]) {
  set(product, kUnknown);
  set(edition, kUnknown);
  OSVERSIONINFOEXA v{};
  // The size field tells GetVersionExA which record the caller has room for, so it must be set
  // before the call.
  v.dwOSVersionInfoSize = sizeof v;
  bool extended = HXCWinSeamCalls().GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&v)) != 0;
  bool plain = false;
  if (!extended) {
    // The record is cleared again before the retry with the smaller size, so the fields the plain
    // query does not fill are zero.
    v = OSVERSIONINFOEXA{};
    v.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    plain = HXCWinSeamCalls().GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&v)) != 0;
  }
  if ((!extended && !plain) || v.dwPlatformId != VER_PLATFORM_WIN32_NT) {
    set(product, "Windows");
    set(edition, "");
    return;
  }
  set(product, product_name(v, extended));
  // The plain record has no product type or suite, so the edition stays "UNKNOWN", as in
  // "Microsoft Windows XP-UNKNOWN".
  if (!extended) return;
  if (const char* e = edition_name(v)) set(edition, e);
}

void win_os_release(char* out, size_t size) {
  char product[kProductMax], edition[kEditionMax];
  win_product_and_edition(product, edition);
  if (edition[0] != '\0')
    snprintf(out, size, "%s-%s", product, edition);
  else
    snprintf(out, size, "%s", product);
}

const char* win_cpu_type(unsigned architecture) {
  switch (architecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_IA64:
      return "IA64";
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x64";
    default:
      return kUnknown;
  }
}

int get_qxsysinfo(qxsysinfo* info) {
  struct Cache {
    // Room for the longest result: 63 characters, a hyphen, 63 characters and the terminator make
    // 128 of the 129 bytes.
    char release[kProductMax + kEditionMax + 1];
    char cpu[16];
  };
  // A static local is initialised once, even when several threads arrive together; later calls
  // copy the stored texts and make no new version query.
  static const Cache cache = [] {
    Cache c{};
    win_os_release(c.release, sizeof c.release);
    SYSTEM_INFO si{};
    // The native call reports the machine's real architecture even to a 32-bit process running on
    // 64-bit Windows.
    GetNativeSystemInfo(&si);
    set(c.cpu, win_cpu_type(si.wProcessorArchitecture));
    return c;
  }();
  set(info->osname, "Windows");
  set(info->osrelease, cache.release);
  set(info->cputype, cache.cpu);
  return 0;
}
