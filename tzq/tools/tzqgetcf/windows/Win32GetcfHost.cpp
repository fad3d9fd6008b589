/*
 * Carries out the collectors' requests with Win32, C runtime, network and WMI calls and hands the
 * results back as plain strings, vectors and records. Most methods return 0 or a system error code
 * and leave it to the caller to report it. State kept between calls is small: the open log file,
 * and the WMI locator and services pointers that WmiConnect sets, WmiProducts uses and WmiRelease
 * drops. Keys, text files and event logs travel as opaque pointers that the caller must give back
 * to the matching close method. A number of system calls go through the table of HXCWinSeamCalls.
 */
#include "tools/tzqgetcf/windows/Win32GetcfHost.h"

#include <shlobj.h>
// After the header above, which brings the base types the network headers take.
#include <iphlpapi.h>
#include <lm.h>
#include <time.h>
#include <tlhelp32.h>
#include <wbemcli.h>

#include "lib/platform/windows/HXCWinSeam.h"
#include "tools/tzqgetcf/DSSState.h"

#include "tools/tzqgetcf/FileTree.h"
#include "tools/tzqgetcf/windows/MfcLite.h"

namespace tzqgetcf {

namespace {
// Turns a Win32 success flag into an error code. It must wrap the call directly, because any call
// in between could replace the thread's last error.
unsigned long result(BOOL ok) { return ok ? 0 : GetLastError(); }
}  // namespace

std::wstring Win32GetcfHost::Getenv(const std::wstring& name) {
  std::wstring value(256, L'\0');
  for (;;) {
    // On success the count excludes the final NUL; when the buffer is too small it is the needed
    // size including it. A value of 300 characters first returns 301, the buffer grows to 301, and
    // the next call returns 300. The loop also covers a value that grows between two calls. An
    // unset and an empty variable both give an empty text.
    DWORD n = GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return std::wstring();
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

LocalTime Win32GetcfHost::Now() {
  __time64_t now = _time64(nullptr);
  struct tm t {};
  _localtime64_s(&t, &now);
  // The C runtime counts years from 1900 and months from 0, so 115 and 5 become 2015 and 6.
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

// The low 16 bits of a locale identifier are the language; the bits above hold the sort order.
// 0x00010407 therefore gives 0x0407.
unsigned Win32GetcfHost::UserLanguage() { return GetUserDefaultLCID() & 0xFFFF; }

unsigned long Win32GetcfHost::LoadResourceLibrary(const std::wstring& name) {
  return mfc::ResourceModule::LoadFromProgramFolder(name);
}

std::wstring Win32GetcfHost::LoadText(unsigned id) {
  return mfc::ResourceModule::LoadText(id);
}

void Win32GetcfHost::Print(const std::wstring& text) {
  // Flushed at once, so that text without a line end is visible immediately and keeps its place
  // before whatever a started program prints.
  fputws(text.c_str(), stdout);
  fflush(stdout);
}

bool Win32GetcfHost::OpenLog(const std::wstring& path, bool overwrite) {
  // At most one log is open; a second call closes the first before it opens the new one, also when
  // the path is the same.
  CloseLog();
  if (_wfopen_s(&log_, path.c_str(), overwrite ? L"wt" : L"at") != 0) log_ = nullptr;
  return log_ != nullptr;
}

void Win32GetcfHost::WriteLog(const std::wstring& line) {
  // Lines written while no log is open are dropped silently. The flush after each line keeps the
  // log complete up to the last line if the program ends abnormally.
  if (log_ == nullptr) return;
  fputws(line.c_str(), log_);
  fflush(log_);
}

void Win32GetcfHost::CloseLog() {
  if (log_ != nullptr) fclose(log_);
  log_ = nullptr;
}

unsigned long Win32GetcfHost::OpenKey(const std::wstring& subkey, void** key) {
  HKEY k = nullptr;
  // Registry functions return their error directly and do not set the last error, so the code is
  // passed on from the return value. The key pointer is written only on success.
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ, &k);
  if (rc != ERROR_SUCCESS) return static_cast<unsigned long>(rc);
  *key = k;
  return 0;
}

unsigned long Win32GetcfHost::QueryValue(void* key, const std::wstring& name, unsigned long* type,
                                         std::vector<uint8_t>* data) {
  DWORD size = 0, t = 0;
  // Asks for the size only. The loop then allocates that much and reads, and it repeats when the
  // value has grown in between, since the failed read leaves the new size behind.
  LONG rc = RegQueryValueExW(static_cast<HKEY>(key), name.c_str(), nullptr, &t, nullptr, &size);
  for (int tries = 0; rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA; ++tries) {
    data->assign(size, 0);
    // An empty value has no buffer to point to, so null is passed; the call then succeeds with
    // size 0 and the data stay empty.
    rc = RegQueryValueExW(static_cast<HKEY>(key), name.c_str(), nullptr, &t,
                          size ? data->data() : nullptr, &size);
    if (rc == ERROR_SUCCESS) {
      // The value may have shrunk since its size was asked, so the vector is cut to what was
      // really read.
      data->resize(size);
      *type = t;
      return 0;
    }
    // The fifth failed read gives up and returns ERROR_MORE_DATA.
    if (tries == 4) break;  // a value that keeps growing under us
  }
  return static_cast<unsigned long>(rc);
}

void Win32GetcfHost::CloseKey(void* key) { RegCloseKey(static_cast<HKEY>(key)); }

unsigned long Win32GetcfHost::ChangeDirectory(const std::wstring& path) {
  return result(SetCurrentDirectoryW(path.c_str()));
}

std::wstring Win32GetcfHost::CurrentDirectory() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
  // A result of MAX_PATH or more is the size that would be needed, and the buffer then holds no
  // usable path, so this case gives an empty text like a failure.
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

unsigned long Win32GetcfHost::MakeDirectory(const std::wstring& path) {
  // Makes a single level: a missing parent is an error, and so is a folder that already exists.
  // MakeDirectoryTree is the one that creates the parents.
  return result(CreateDirectoryW(path.c_str(), nullptr));
}

unsigned long Win32GetcfHost::MakeDirectoryTree(const std::wstring& path) {
  // This shell function returns its error code itself instead of setting the last error, and it
  // expects a full path.
  return static_cast<unsigned long>(SHCreateDirectoryExW(nullptr, path.c_str(), nullptr));
}

unsigned long Win32GetcfHost::ListDirectory(const std::wstring& path, std::vector<DirEntry>* out) {
  out->clear();
  mfc::CFileFind find;
  DWORD err = 0;
  // The pattern also matches names without a dot. An error of the first search is returned as it
  // is, with the list empty.
  if (!find.FindFile(JoinPath(path, L"*.*"), &err)) return err;
  do {
    if (find.IsDots()) continue;
    // The reparse flag goes along with the directory flag, so that a caller walking a tree can
    // tell a link or junction from a real folder before it descends.
    out->push_back({find.GetFileName(), find.IsDirectory(), find.IsReparsePoint()});
  } while (find.FindNextFile());
  return 0;
}

unsigned long Win32GetcfHost::RemoveFile(const std::wstring& path) {
  return result(DeleteFileW(path.c_str()));
}

bool Win32GetcfHost::IsReparsePoint(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so it must be ruled out first, or a missing path
  // would count as a reparse point.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

unsigned long Win32GetcfHost::RemoveFolder(const std::wstring& path) {
  // Removes only an empty folder; the content has to be deleted before.
  return result(RemoveDirectoryW(path.c_str()));
}

unsigned long Win32GetcfHost::CopyOneFile(const std::wstring& from, const std::wstring& to) {
  DWORD a = GetFileAttributesW(to.c_str());
  // CopyFileW refuses to overwrite a read-only target, so that attribute is cleared first and the
  // others are kept. A target that does not exist yet skips this step.
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(to.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  }
  return result(CopyFileW(from.c_str(), to.c_str(), FALSE));
}

}  // namespace tzqgetcf

// The collectors' calls.

#include <io.h>
#include <winver.h>

#include <memory>

#include "lib/platform/HXCProcess.h"

namespace tzqgetcf {

namespace {

std::string to_utf8(const std::wstring& text) {
  // The conversion treats a length of 0 as an error, so empty text returns early. Since the length
  // is passed, the first call counts no final NUL and the result has exactly the needed size.
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                 out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring from_utf8(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                 out.data(), n);
  return out;
}

// The high half is widened before the shift; as a 32-bit value it could not be shifted by 32. High
// 1 and low 0 give 4294967296.
uint64_t join(DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; }

// A scripted event log: the records file read whole, and the read position.
struct ScriptedLog {
  std::wstring path;
  std::vector<uint8_t> records;
  size_t at = 0;
};

// Exactly one of the two is set once EventLogOpen has succeeded. The other event log methods look
// at `scripted` to choose their path.
struct EventLogHandle {
  HANDLE real = nullptr;
  std::unique_ptr<ScriptedLog> scripted;
};

// Reads a little-endian number: the bytes 2C 01 00 00 give 300. The caller must make sure that
// four bytes exist at `at`. The top byte is made unsigned before the shift, because 0x80 and above
// would not fit a signed int.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

}  // namespace

unsigned long Win32GetcfHost::FindFiles(const std::wstring& search, std::vector<FoundFile>* out) {
  out->clear();
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(search.c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  do {
    out->push_back({d.cFileName, d.dwFileAttributes,
                    join(d.ftLastWriteTime.dwHighDateTime, d.ftLastWriteTime.dwLowDateTime),
                    join(d.nFileSizeHigh, d.nFileSizeLow)});
  } while (FindNextFileW(h, &d));
  // Taken before FindClose can change it. A complete listing therefore ends with
  // ERROR_NO_MORE_FILES (18) and not with 0; any other code means the search broke off, and the
  // entries found so far stay in the list. The entries "." and ".." are included.
  const DWORD err = GetLastError();
  FindClose(h);
  return err;
}

unsigned long Win32GetcfHost::LastWriteTime(const std::wstring& path, uint64_t* filetime) {
  // Sharing for reading only means that a file another process holds open for writing gives a
  // sharing violation. A folder cannot be opened with these flags either.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  FILETIME w;
  // The error code is fixed before the handle is closed, and the caller's time is set only on
  // success.
  const unsigned long err = result(GetFileTime(h, nullptr, nullptr, &w));
  CloseHandle(h);
  if (err == 0) *filetime = join(w.dwHighDateTime, w.dwLowDateTime);
  return err;
}

bool Win32GetcfHost::ToLocalTime(uint64_t filetime, LocalTime* out) {
  FILETIME ft{static_cast<DWORD>(filetime), static_cast<DWORD>(filetime >> 32)};
  SYSTEMTIME utc, local;
  // The conversion uses the time-zone rules valid on the date itself, so a file written in June
  // keeps its summer time when it is read in January.
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return false;
  *out = {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
  return true;
}

unsigned long Win32GetcfHost::ReadVersionResource(const std::wstring& path, size_t size_limit,
                                                  std::vector<uint8_t>* block) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return GetLastError();
  // A limit of 0 means no limit, and a resource of exactly the limit is still read. The check
  // stands before the allocation, so a huge size costs no memory.
  if (size_limit != 0 && size > size_limit) return kErrorBadLength;
  block->assign(size, 0);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block->data())) return GetLastError();
  return 0;
}

void* Win32GetcfHost::OpenTextFile(const std::wstring& path, bool append) {
  FILE* f = nullptr;
  if (_wfopen_s(&f, path.c_str(), append ? L"at" : L"wt") != 0) return nullptr;
  return f;
}

void Win32GetcfHost::WriteText(void* file, const std::wstring& text) {
  // Texts may hold NULs from a message or a name; each piece goes out as far as it reaches.
  fputws(text.c_str(), static_cast<FILE*>(file));
}

void Win32GetcfHost::CloseTextFile(void* file) { fclose(static_cast<FILE*>(file)); }

unsigned long Win32GetcfHost::ReadTextFile(const std::wstring& path, std::wstring* out) {
  std::string bytes;
  if (unsigned long err = ReadFileBytes(path, &bytes); err != 0) return err;
  // The listing is in the ANSI code page, as the tools print it; line ends are CR LF.
  int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  out->assign(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()),
                                 out->data(), n);
  // Every CR is dropped, not only one before LF, so the text has plain LF line ends. An empty file
  // gives an empty text and success.
  std::wstring text;
  for (wchar_t c : *out) {
    if (c != L'\r') text.push_back(c);
  }
  *out = text;
  return 0;
}

unsigned long Win32GetcfHost::ReadFileBytes(const std::wstring& path, std::string* out) {
  // Sharing for writing as well lets this read a file that another process still has open for
  // output.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  out->clear();
  char buf[65536];
  DWORD n = 0;
  unsigned long err = 0;
  for (;;) {
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      err = GetLastError();
      break;
    }
    // A successful read of 0 bytes is the end of the file. After a read error the bytes read so
    // far stay in `out` beside the error code.
    if (n == 0) break;
    out->append(buf, n);
  }
  CloseHandle(h);
  return err;
}

bool Win32GetcfHost::FileExists(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  // A folder does not count as a file, and neither does a path whose attributes cannot be read.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring Win32GetcfHost::SystemFolder() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

unsigned long Win32GetcfHost::RunProgram(const std::wstring& program,
                                         const std::vector<std::wstring>& args,
                                         const std::wstring& out_path, bool append) {
  // The exit code is dropped, so a program that ran and failed still returns 0 here.
  // RunProgramStatus is the call for those who need the code.
  uint32_t exit_code = 0;
  return Start(program, args, out_path, append, &exit_code);
}

unsigned long Win32GetcfHost::RunProgramStatus(const std::wstring& program,
                                               const std::vector<std::wstring>& args,
                                               const std::wstring& out_path, uint32_t* exit_code) {
  return Start(program, args, out_path, false, exit_code);
}

// Runs one program with its standard output sent to a file and waits for it. The return value
// tells only whether the file could be opened and the process created; what the program itself
// reports goes to `exit_code`, which stays untouched if it never started.
unsigned long Win32GetcfHost::Start(const std::wstring& program,
                                    const std::vector<std::wstring>& args,
                                    const std::wstring& out_path, bool append,
                                    uint32_t* exit_code) {
  // The third member makes the file handle inheritable; without it the child could not write to
  // it.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                           append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return GetLastError();
  // OPEN_ALWAYS keeps an existing file but starts at its beginning, so the pointer is moved to the
  // end or the old text would be overwritten.
  if (append) SetFilePointer(out, 0, nullptr, FILE_END);
  unsigned long err = 0;
  // The command line is built as UTF-8 in one fixed buffer and widened at the end. The zero fill
  // makes it start as an empty string, and `fits` stays false after the first part that does not
  // go in.
  std::vector<char> line(32768, '\0');
  bool fits = !program.empty() && HXCQuoteWinArg(to_utf8(program).c_str(), line.data(), line.size());
  for (size_t i = 0; fits && i < args.size(); ++i) {
    // Leaves room for the blank and the final NUL: a length of 32766 still passes and then fills
    // the buffer exactly.
    fits = strlen(line.data()) + 1 < line.size();
    if (fits) strcat(line.data(), " ");
    fits = fits && HXCQuoteWinArg(to_utf8(args[i]).c_str(), line.data(), line.size());
  }
  // No program is started with a shortened command line. By now the output file has been created
  // or, without `append`, emptied.
  if (!fits) {
    CloseHandle(out);
    return program.empty() ? kErrorFileNotFound : ERROR_FILENAME_EXCED_RANGE;
  }
  // CreateProcessW may write into its command line, so it gets a buffer of its own and never a
  // constant.
  std::wstring wline = from_utf8(line.data());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  fflush(stdout);
  if (CreateProcessW(program.c_str(), wline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                     &si, &pi)) {
    // Waits without a time limit, so the output file is complete and the exit code final when the
    // method returns.
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    *exit_code = code;
    // The process and thread handles belong to the caller of CreateProcessW and must both be
    // closed, or each started program would leave two open.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    err = GetLastError();
  }
  CloseHandle(out);
  return err;
}

unsigned long Win32GetcfHost::EnumSubkey(void* key, uint32_t index, std::wstring* name) {
  // Key names have at most 255 characters, so the buffer suffices. The call takes the capacity in
  // `size` and returns the length without the NUL. Callers count the index up from 0 until the
  // code is no longer 0; ERROR_NO_MORE_ITEMS marks the normal end.
  std::wstring buffer(1024, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  const LONG err = RegEnumKeyExW(static_cast<HKEY>(key), index, buffer.data(), &size, nullptr,
                                 nullptr, nullptr, nullptr);
  if (err == 0) buffer.resize(size);
  *name = err == 0 ? buffer : std::wstring();
  return static_cast<unsigned long>(err);
}

unsigned long Win32GetcfHost::OpenRegKey(void* parent, bool classes, const std::wstring& subkey,
                                         bool view64, void** key) {
  // A given parent wins and `classes` is then ignored; without one, the flag chooses between the
  // two root keys.
  HKEY root = parent != nullptr ? static_cast<HKEY>(parent)
                                : (classes ? HKEY_CLASSES_ROOT : HKEY_LOCAL_MACHINE);
  HKEY k = nullptr;
  // The flag for the 64-bit view lets a 32-bit process reach keys that would otherwise be
  // redirected to its own view.
  const LONG rc = RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ | (view64 ? KEY_WOW64_64KEY : 0), &k);
  if (rc != ERROR_SUCCESS) return static_cast<unsigned long>(rc);
  *key = k;
  return 0;
}

unsigned long Win32GetcfHost::EnumValue(void* key, uint32_t index, std::wstring* name,
                                        unsigned long* type, std::vector<uint8_t>* data) {
  wchar_t buffer[260];
  // The sizes are fixed: 260 characters for the name with its NUL and 4096 bytes of data. A larger
  // value returns ERROR_MORE_DATA with no data, which a caller must tell from ERROR_NO_MORE_ITEMS
  // at the end of the list.
  DWORD name_size = 260, data_size = 4096, t = 0;
  data->assign(4096, 0);
  const LONG rc = RegEnumValueW(static_cast<HKEY>(key), index, buffer, &name_size, nullptr, &t,
                                data->data(), &data_size);
  if (rc != ERROR_SUCCESS) {
    data->clear();
    return static_cast<unsigned long>(rc);
  }
  name->assign(buffer, name_size);
  *type = t;
  data->resize(data_size);
  return 0;
}

unsigned long Win32GetcfHost::FileAttributes(const std::wstring& path, uint32_t* attributes) {
  // On failure the output still receives INVALID_FILE_ATTRIBUTES, so the return code has to be
  // checked before any bit is tested.
  const DWORD a = GetFileAttributesW(path.c_str());
  *attributes = a;
  return a == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
}

unsigned long Win32GetcfHost::EnumServices(uint32_t type, bool* opened,
                                           std::vector<ServiceEntry>* out) {
  out->clear();
  // `opened` lets the caller tell a refused service manager from an enumeration that failed later.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, 0xF0004);
  *opened = manager != nullptr;
  if (manager == nullptr) return GetLastError();
  DWORD needed = 0, count = 0, resume = 0;
  // Expected to fail: it only delivers the needed size. The resume value is set back to 0
  // afterwards, so that the real call starts with the first service.
  EnumServicesStatusW(manager, type, SERVICE_STATE_ALL, nullptr, 0, &needed, &count, &resume);
  std::vector<uint8_t> buffer(needed);
  resume = 0;
  unsigned long err = 0;
  if (needed == 0 ||
      !EnumServicesStatusW(manager, type, SERVICE_STATE_ALL,
                           reinterpret_cast<ENUM_SERVICE_STATUSW*>(buffer.data()), needed, &needed,
                           &count, &resume)) {
    err = needed == 0 ? ERROR_NO_MORE_ITEMS : GetLastError();
  } else {
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUSW*>(buffer.data());
    // The names point into `buffer`, so they are copied into strings before it goes away.
    for (DWORD i = 0; i < count; ++i) {
      out->push_back({entries[i].lpServiceName ? entries[i].lpServiceName : L"",
                      entries[i].lpDisplayName ? entries[i].lpDisplayName : L"",
                      entries[i].ServiceStatus.dwCurrentState});
    }
  }
  CloseServiceHandle(manager);
  return err;
}

unsigned long Win32GetcfHost::QueryService(const std::wstring& name, ServiceConfig* out, int* stage) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? HXCWinSeamCalls().OpenServiceW(manager, name.c_str(), SERVICE_QUERY_CONFIG) : nullptr;
  if (service == nullptr) {
    // Saved before the manager is closed, as that call could change it. A last error of 0 becomes
    // ERROR_INVALID_HANDLE, so this path never looks like success.
    const unsigned long err = GetLastError();
    if (manager) CloseServiceHandle(manager);
    *stage = 1;
    return err ? err : ERROR_INVALID_HANDLE;
  }
  DWORD needed = 0;
  // `stage` tells the caller which step failed: 1 for opening the manager or the service, 2 for
  // asking the size, 3 for reading the configuration. On success it is not written.
  QueryServiceConfigW(service, nullptr, 0, &needed);
  unsigned long err = 0;
  if (needed == 0) {
    *stage = 2;
    err = ERROR_NOT_ENOUGH_MEMORY;
  } else {
    std::vector<uint8_t> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service, config, needed, &needed)) {
      *stage = 3;
      err = GetLastError();
    } else {
      *out = {config->dwServiceType, config->dwStartType,
              config->lpServiceStartName ? config->lpServiceStartName : L""};
    }
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return err;
}

// Group lists are asked without a size limit, so that no group is left out.
unsigned long Win32GetcfHost::LocalGroups(const std::wstring& account,
                                          std::vector<std::wstring>* out) {
  out->clear();
  LOCALGROUP_USERS_INFO_0* groups = nullptr;
  DWORD read = 0, total = 0;
  const NET_API_STATUS status =
      NetUserGetLocalGroups(nullptr, account.c_str(), 0, LG_INCLUDE_INDIRECT,
                            reinterpret_cast<LPBYTE*>(&groups), MAX_PREFERRED_LENGTH, &read, &total);
  // Entries that came with ERROR_MORE_DATA are kept although the code is still returned; with any
  // other error the list stays empty. The array is allocated by the system and must be freed with
  // NetApiBufferFree.
  for (DWORD i = 0; groups != nullptr && (status == 0 || status == ERROR_MORE_DATA) && i < read; ++i)
    out->push_back(groups[i].lgrui0_name ? groups[i].lgrui0_name : L"");
  if (groups != nullptr) NetApiBufferFree(groups);
  return status;
}

unsigned long Win32GetcfHost::DomainController(std::wstring* dc) {
  dc->clear();
  LPWSTR name = nullptr;
  const NET_API_STATUS status = NetGetDCName(nullptr, nullptr, reinterpret_cast<LPBYTE*>(&name));
  // The name is copied only on success, and the system's buffer is released in either case.
  if (status == 0 && name != nullptr) *dc = name;
  if (name != nullptr) NetApiBufferFree(name);
  return status;
}

unsigned long Win32GetcfHost::GlobalGroups(const std::wstring& dc, const std::wstring& user,
                                           std::vector<std::wstring>* out) {
  out->clear();
  GROUP_USERS_INFO_0* groups = nullptr;
  DWORD read = 0, total = 0;
  const NET_API_STATUS status =
      NetUserGetGroups(dc.empty() ? nullptr : dc.c_str(), user.c_str(), 0,
                       reinterpret_cast<LPBYTE*>(&groups), MAX_PREFERRED_LENGTH, &read, &total);
  for (DWORD i = 0; groups != nullptr && (status == 0 || status == ERROR_MORE_DATA) && i < read; ++i)
    out->push_back(groups[i].grui0_name ? groups[i].grui0_name : L"");
  if (groups != nullptr) NetApiBufferFree(groups);
  return status;
}

unsigned long Win32GetcfHost::TokenPrivileges(std::vector<Privilege>* out, int* stage) {
  out->clear();
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    *stage = 1;
    return GetLastError();
  }
  DWORD size = 0;
  unsigned long err = 0;
  // The size query should fail with the needed size, so a success or a size of 0 is the error here
  // (stage 2). The leading :: is needed because inside this method the plain name means the method
  // itself and not the system's enumerator.
  if (GetTokenInformation(token, ::TokenPrivileges, nullptr, 0, &size) || size == 0) {
    *stage = 2;
    err = GetLastError() ? GetLastError() : ERROR_INVALID_DATA;
  } else {
    std::vector<uint8_t> buffer(size);
    if (!GetTokenInformation(token, ::TokenPrivileges, buffer.data(), size, &size)) {
      *stage = 3;
      err = GetLastError();
    } else {
      const auto* list = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
      for (DWORD i = 0; i < list->PrivilegeCount; ++i) {
        LUID luid = list->Privileges[i].Luid;
        wchar_t name[256] = {}, display[256] = {};
        DWORD name_size = 256, display_size = 256, language = 0;
        // One record per privilege, also when a lookup fails. Without a name only the error is
        // set; with a name but no display name, the record holds the name and the error.
        Privilege p;
        if (!LookupPrivilegeNameW(nullptr, &luid, name, &name_size)) {
          p.error = GetLastError();
        } else {
          p.name = name;
          if (!LookupPrivilegeDisplayNameW(nullptr, name, display, &display_size, &language))
            p.error = GetLastError();
          else
            p.display_name = display;
        }
        out->push_back(p);
      }
    }
  }
  CloseHandle(token);
  return err;
}

unsigned long Win32GetcfHost::GetServerInfo(ServerInfo* out) {
  SERVER_INFO_102* info = nullptr;
  const NET_API_STATUS status =
      HXCWinSeamCalls().NetServerGetInfo(nullptr, 102, reinterpret_cast<LPBYTE*>(&info));
  if (status == NERR_Success && info != nullptr) {
    *out = {info->sv102_platform_id, info->sv102_name ? info->sv102_name : L"",
            info->sv102_version_major, info->sv102_version_minor, info->sv102_type,
            info->sv102_users, static_cast<int32_t>(info->sv102_disc),
            info->sv102_userpath ? info->sv102_userpath : L""};
  }
  if (info != nullptr) HXCWinSeamCalls().NetApiBufferFree(info);
  return status;
}

unsigned long Win32GetcfHost::EnumShares(uint32_t* resume, std::vector<ShareInfo>* page,
                                         uint32_t* total) {
  page->clear();
  // Level 502: level 2's fields and the security descriptor.
  SHARE_INFO_502* shares = nullptr;
  // Each call reads one page of about 65536 bytes. The caller starts with 0 in `resume` and passes
  // it back unchanged to go on after the last share.
  DWORD read = 0, all = 0, handle = *resume;
  const NET_API_STATUS status = HXCWinSeamCalls().NetShareEnum(
      nullptr, 502, reinterpret_cast<LPBYTE*>(&shares), 65536, &read, &all, &handle);
  if (status == NERR_Success || status == ERROR_MORE_DATA) {
    for (DWORD i = 0; shares != nullptr && i < read; ++i) {
      const SHARE_INFO_502& s = shares[i];
      page->push_back({s.shi502_netname ? s.shi502_netname : L"", s.shi502_type,
                       s.shi502_path ? s.shi502_path : L"", s.shi502_remark ? s.shi502_remark : L"",
                       s.shi502_max_uses, s.shi502_current_uses,
                       s.shi502_security_descriptor != nullptr &&
                           IsValidSecurityDescriptor(s.shi502_security_descriptor) != 0});
    }
  }
  if (shares != nullptr) HXCWinSeamCalls().NetApiBufferFree(shares);
  *resume = handle;
  *total = all;
  // More pages to come is no error for the caller, so that code becomes 0. `total` and `resume`
  // are set on every path.
  return status == ERROR_MORE_DATA ? 0 : status;
}

unsigned long Win32GetcfHost::GetVolume(const std::wstring& root, VolumeInfo* out) {
  wchar_t fs[MAX_PATH + 1] = {};
  DWORD max_component = 0, flags = 0;
  if (!HXCWinSeamCalls().GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, &max_component,
                                               &flags, fs, MAX_PATH + 1))
    return GetLastError();
  *out = {fs, flags, max_component};
  return 0;
}

unsigned long Win32GetcfHost::GetDiskFree(const std::wstring& root, DiskFreeSpace* out) {
  // The factors are handed over unmultiplied. 8 sectors of 512 bytes and 2000000 clusters already
  // make 8192000000 bytes, which needs 64 bits.
  DWORD spc = 0, bps = 0, free_clusters = 0, total = 0;
  if (!HXCWinSeamCalls().GetDiskFreeSpaceW(root.c_str(), &spc, &bps, &free_clusters, &total))
    return GetLastError();
  *out = {spc, bps, free_clusters, total};
  return 0;
}

MemoryFigures Win32GetcfHost::GetMemory() {
  MEMORYSTATUS m{};
  m.dwLength = sizeof m;
  HXCWinSeamCalls().GlobalMemoryStatus(&m);
  return {m.dwTotalPhys, m.dwAvailPhys, m.dwTotalPageFile, m.dwAvailPageFile, m.dwTotalVirtual,
          m.dwAvailVirtual};
}

unsigned Win32GetcfHost::OsMajorVersion() {
  OSVERSIONINFOW v{};
  // The system checks this size field to learn which structure it got. A failed call gives 0 as
  // the version.
  v.dwOSVersionInfoSize = sizeof v;
  if (!HXCWinSeamCalls().GetVersionExW(&v)) return 0;
  return v.dwMajorVersion;
}

bool Win32GetcfHost::EnvironmentStrings(std::vector<std::wstring>* out) {
  out->clear();
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return false;
  // The block holds texts one after another with an empty one at the end: A=1, NUL, B=2, NUL, NUL
  // gives two entries. Each step skips the text and its NUL.
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) out->emplace_back(p);
  FreeEnvironmentStringsW(block);
  return true;
}

unsigned long Win32GetcfHost::WmiConnect() {
  // Drops an earlier connection first, so that connecting again leaks nothing and a failure below
  // leaves both pointers null.
  WmiRelease();
  // A thread already initialized for COM in the same mode passes, since S_FALSE is no failure; one
  // in another mode fails. The returned 1 is no system code, while later steps return their
  // HRESULT where there is one.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  IWbemLocator* locator = nullptr;
  HRESULT hr = HXCWinSeamCalls().CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                                  IID_IWbemLocator,
                                                  reinterpret_cast<void**>(&locator));
  if (FAILED(hr) || locator == nullptr) return FAILED(hr) ? static_cast<unsigned long>(hr) : 1;
  IWbemServices* services = nullptr;
  BSTR path = SysAllocString(L"\\\\.\\root\\CIMV2");
  hr = locator->ConnectServer(path, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
  SysFreeString(path);
  if (FAILED(hr) || services == nullptr) {
    locator->Release();
    return FAILED(hr) ? static_cast<unsigned long>(hr) : 1;
  }
  // WMI does its work in another process under the caller's identity, so the proxy must allow
  // impersonation before the first query.
  hr = CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                         RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    services->Release();
    locator->Release();
    return static_cast<unsigned long>(hr);
  }
  // Both pointers are stored only after every step has succeeded, and from here on WmiRelease owns
  // them.
  wmi_locator_ = locator;
  wmi_services_ = services;
  return 0;
}

namespace {

// A property's value as text: empty without a value, "Error" for one of error type or one
// that cannot be made text.
std::wstring variant_text(VARIANT* v) {
  if (v->vt == VT_EMPTY || v->vt == VT_NULL) return std::wstring();
  if (v->vt == VT_ERROR) return L"Error";
  // Numbers and other types are converted in place, so the new string belongs to the same variant
  // and is freed by the caller's VariantClear. The length is taken from the string itself, which
  // may contain NULs.
  if (v->vt != VT_BSTR && FAILED(VariantChangeType(v, v, 0, VT_BSTR))) return L"Error";
  return v->bstrVal ? std::wstring(v->bstrVal, SysStringLen(v->bstrVal)) : std::wstring();
}

}  // namespace

void Win32GetcfHost::WmiProducts(std::vector<ProductRecord>* out) {
  out->clear();
  auto* services = static_cast<IWbemServices*>(wmi_services_);
  // Without a successful WmiConnect the list is simply empty; no error is reported.
  if (services == nullptr) return;
  IEnumWbemClassObject* products = nullptr;
  BSTR product_class = SysAllocString(L"Win32_Product");
  // With these flags the call returns before the products are gathered, and the waiting happens in
  // Next. The enumerator can be walked once and only forward.
  const HRESULT hr = services->CreateInstanceEnum(
      product_class, WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr, &products);
  SysFreeString(product_class);
  if (FAILED(hr) || products == nullptr) return;
  // Each object gives all six properties, so that a record never mixes products.
  for (;;) {
    IWbemClassObject* product = nullptr;
    ULONG returned = 0;
    if (products->Next(WBEM_INFINITE, 1, &product, &returned) != WBEM_S_NO_ERROR || returned == 0 ||
        product == nullptr)
      break;
    ProductRecord record;
    for (int p = 0; p < 6; ++p) {
      VARIANT v;
      VariantInit(&v);
      if (FAILED(product->Get(kProductProperties[p], 0, &v, nullptr, nullptr))) {
        // Marks a property that could not be read, which is different from one that was read and
        // has no value.
        record.read[p] = false;
      } else {
        record.values[p] = variant_text(&v);
      }
      VariantClear(&v);
    }
    product->Release();
    out->push_back(record);
  }
  products->Release();
}

void Win32GetcfHost::WmiRelease() {
  // The pointers are set to null afterwards, so calling this twice, or without a connection, does
  // nothing.
  if (wmi_services_ != nullptr) static_cast<IWbemServices*>(wmi_services_)->Release();
  if (wmi_locator_ != nullptr) static_cast<IWbemLocator*>(wmi_locator_)->Release();
  wmi_services_ = wmi_locator_ = nullptr;
}

uint32_t Win32GetcfHost::CurrentProcessId() { return GetCurrentProcessId(); }

unsigned long Win32GetcfHost::Processes(std::vector<ProcessEntry>* out) {
  out->clear();
  HANDLE snap = HXCWinSeamCalls().CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return GetLastError();
  PROCESSENTRY32W e{};
  // The system refuses the first step unless the structure carries its own size. The same holds
  // for the thread and module entries below.
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    out->push_back({e.th32ProcessID, e.th32ParentProcessID, e.cntThreads,
                    static_cast<int32_t>(e.pcPriClassBase),
                    std::wstring(e.szExeFile, wcsnlen(e.szExeFile, MAX_PATH))});
  }
  CloseHandle(snap);
  return 0;
}

unsigned long Win32GetcfHost::Threads(std::vector<ThreadEntry>* out) {
  out->clear();
  HANDLE snap = HXCWinSeamCalls().CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return GetLastError();
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    out->push_back({e.th32ThreadID, e.th32OwnerProcessID, e.cntUsage,
                    static_cast<int32_t>(e.tpBasePri), static_cast<int32_t>(e.tpDeltaPri)});
  }
  CloseHandle(snap);
  return 0;
}

unsigned long Win32GetcfHost::Modules(uint32_t pid, std::vector<ModuleEntry>* out) {
  out->clear();
  // A process id of 0 means the calling process. Opening the snapshot can fail for a single
  // process, so the error belongs to this `pid` alone.
  HANDLE snap = HXCWinSeamCalls().CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
  if (snap == INVALID_HANDLE_VALUE) return GetLastError();
  MODULEENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Module32FirstW(snap, &e); ok; ok = Module32NextW(snap, &e)) {
    out->push_back({reinterpret_cast<uint64_t>(e.modBaseAddr),
                    std::wstring(e.szExePath, wcsnlen(e.szExePath, MAX_PATH))});
  }
  CloseHandle(snap);
  return 0;
}

namespace {

// An ANSI text of a fixed field, widened in the system's code page.
std::wstring widen(const char* text, size_t field) {
  // The text ends at the first NUL or at the end of the field, so a field filled to the last byte
  // is not read past its end.
  const int n = static_cast<int>(strnlen(text, field));
  if (n == 0) return std::wstring();
  std::wstring out(MultiByteToWideChar(CP_ACP, 0, text, n, nullptr, 0), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, n, out.data(), static_cast<int>(out.size()));
  return out;
}

std::vector<std::wstring> address_texts(const IP_ADDR_STRING* a) {
  std::vector<std::wstring> out;
  // The system links the entries; a bound keeps a damaged list from looping.
  for (int n = 0; a != nullptr && n < 4096; a = a->Next, ++n) {
    out.push_back(widen(a->IpAddress.String, sizeof a->IpAddress.String));
  }
  return out;
}

}  // namespace

unsigned long Win32GetcfHost::Adapters(std::vector<AdapterEntry>* out, unsigned long* listed) {
  out->clear();
  ULONG length = 0;
  const DWORD first = GetAdaptersInfo(nullptr, &length);
  // The call without a buffer should report that it is too small. Anything else, such as no
  // adapters at all, is returned at once, and `listed` is then not written.
  if (first != ERROR_BUFFER_OVERFLOW) return first;
  std::vector<uint8_t> buffer(std::max<ULONG>(length, sizeof(IP_ADAPTER_INFO)), 0);
  auto* list = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
  *listed = GetAdaptersInfo(list, &length);
  // The two codes stay apart: the return value is that of the size query, ERROR_BUFFER_OVERFLOW in
  // the normal case, and `listed` tells whether the adapters were really read.
  if (*listed != 0) return first;
  for (const IP_ADAPTER_INFO* a = list; a != nullptr; a = a->Next) {
    AdapterEntry e;
    e.name = widen(a->AdapterName, sizeof a->AdapterName);
    e.description = widen(a->Description, sizeof a->Description);
    e.address_length = a->AddressLength;
    // Copies the whole field; only the first `address_length` bytes count, which is 6 for
    // Ethernet.
    std::copy(a->Address, a->Address + 8, e.address);
    e.index = a->Index;
    e.type = a->Type;
    e.dhcp_enabled = a->DhcpEnabled != 0;
    e.have_wins = a->HaveWins != 0;
    e.addresses = address_texts(&a->IpAddressList);
    e.has_current = a->CurrentIpAddress != nullptr;
    if (e.has_current) {
      e.current = widen(a->CurrentIpAddress->IpAddress.String,
                        sizeof a->CurrentIpAddress->IpAddress.String);
    }
    e.dhcp_servers = address_texts(&a->DhcpServer);
    e.gateways = address_texts(&a->GatewayList);
    e.primary_wins = address_texts(&a->PrimaryWinsServer);
    e.secondary_wins = address_texts(&a->SecondaryWinsServer);
    out->push_back(std::move(e));
  }
  return first;
}

unsigned long Win32GetcfHost::InterfaceEntry(uint32_t index, InterfaceRow* out) {
  MIB_IFROW row{};
  // The index is the input that selects the interface; the call fills in the rest of the row.
  row.dwIndex = index;
  if (DWORD err = GetIfEntry(&row); err != NO_ERROR) return err;
  *out = {row.dwSpeed,         row.dwMtu,           row.dwAdminStatus,
          static_cast<uint32_t>(row.dwOperStatus), row.dwLastChange,
          row.dwInOctets,      row.dwInUcastPkts,   row.dwInNUcastPkts,
          row.dwInDiscards,    row.dwInErrors,      row.dwInUnknownProtos,
          row.dwOutOctets,     row.dwOutUcastPkts,  row.dwOutNUcastPkts,
          row.dwOutDiscards,   row.dwOutErrors,     row.dwOutQLen};
  return 0;
}

unsigned long Win32GetcfHost::ExpandEnvironment(const std::wstring& text, size_t max_chars,
                                                std::wstring* out) {
  std::vector<wchar_t> buf(max_chars);
  DWORD n = ExpandEnvironmentStringsW(text.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) return GetLastError();
  // The count includes the final NUL and is the needed size when the buffer is too small.
  // "%windir%" giving C:\windows needs 11, so a limit of 10 returns ERROR_INSUFFICIENT_BUFFER.
  if (n > buf.size()) return ERROR_INSUFFICIENT_BUFFER;
  out->assign(buf.data());
  return 0;
}

unsigned long Win32GetcfHost::EventLogOpen(const std::wstring& computer, const std::wstring& log,
                                           void** handle) {
  auto h = std::make_unique<EventLogHandle>();
  // When this variable names a folder, logs come from files in it: the log "System" is read from
  // System.records, and the computer name plays no part. A file that cannot be read looks like a
  // computer that does not answer.
  const std::wstring scripted = Getenv(L"QLNS_TEST_EVENT_LOGS");
  if (!scripted.empty()) {
    h->scripted = std::make_unique<ScriptedLog>();
    h->scripted->path = JoinPath(scripted, log + L".records");
    std::string bytes;
    if (ReadFileBytes(h->scripted->path, &bytes) != 0) return RPC_S_SERVER_UNAVAILABLE;
    h->scripted->records.assign(bytes.begin(), bytes.end());
  } else {
    h->real = OpenEventLogW(computer.empty() ? nullptr : computer.c_str(), log.c_str());
    if (h->real == nullptr) return GetLastError();
  }
  *handle = h.release();
  return 0;
}

unsigned long Win32GetcfHost::EventLogRead(void* handle, size_t buffer_size,
                                           std::vector<uint8_t>* out, size_t* needed) {
  auto* h = static_cast<EventLogHandle*>(handle);
  out->clear();
  if (h->scripted) {
    // Whole records as the system hands them out, as many as fit.
    ScriptedLog& s = *h->scripted;
    // Fewer than four bytes left cannot hold a record length, so this counts as the end of the
    // log.
    if (s.at + 4 > s.records.size()) return ERROR_HANDLE_EOF;
    size_t end = s.at;
    while (end + 4 <= s.records.size()) {
      const size_t length = u32(s.records, end);
      // The length includes its own four bytes. Smaller values stop the loop, since 0 would never
      // move on, and so does a record that reaches past the data.
      if (length < 4 || length > s.records.size() - end) break;
      // With records of 100 bytes and a buffer of 150, the first call returns one record and the
      // next call the second.
      if (end + length - s.at > buffer_size) break;
      end += length;
    }
    // Not even one record fitted. If it is whole but larger than the buffer, the caller gets the
    // needed size and the position stays, so that a repeat with a larger buffer reads the same
    // record.
    if (end == s.at) {
      const size_t length = u32(s.records, s.at);
      if (length <= s.records.size() - s.at && length > buffer_size) {
        *needed = length;
        return ERROR_INSUFFICIENT_BUFFER;
      }
      return ERROR_HANDLE_EOF;
    }
    out->assign(s.records.begin() + s.at, s.records.begin() + end);
    s.at = end;
    return 0;
  }
  out->assign(buffer_size, 0);
  DWORD read = 0, need = 0;
  // Goes on from the previous read and runs from the newest record to the oldest. When one record
  // is larger than the buffer, `needed` receives the size to try again with.
  if (!ReadEventLogW(h->real, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, out->data(),
                     static_cast<DWORD>(buffer_size), &read, &need)) {
    const DWORD err = GetLastError();
    out->clear();
    *needed = need;
    return err;
  }
  out->resize(read);
  return 0;
}

unsigned long Win32GetcfHost::EventLogBackup(void* handle, const std::wstring& path) {
  auto* h = static_cast<EventLogHandle*>(handle);
  // TRUE makes the copy fail instead of replacing a file that already exists at the target.
  if (h->scripted) return result(CopyFileW(h->scripted->path.c_str(), path.c_str(), TRUE));
  return result(BackupEventLogW(h->real, path.c_str()));
}

void Win32GetcfHost::EventLogClose(void* handle) {
  auto* h = static_cast<EventLogHandle*>(handle);
  // Only a real log has a system handle to close; deleting the object frees the scripted records.
  if (h->real != nullptr) ::CloseEventLog(h->real);
  delete h;
}

bool Win32GetcfHost::FormatEventMessage(const std::wstring& path, uint32_t id,
                                        const std::vector<std::wstring>& inserts,
                                        std::wstring* out) {
  // Loaded as data only, so no code of the message file runs and the file need not match this
  // program's processor type.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return false;
  std::vector<DWORD_PTR> args;
  // Holds pointers into the caller's strings, which must stay unchanged until the formatting is
  // done.
  for (const std::wstring& s : inserts) args.push_back(reinterpret_cast<DWORD_PTR>(s.c_str()));
  std::vector<wchar_t> buf(4096);
  // The argument array flag makes the last parameter a plain array of pointers, hence the cast.
  // Language 0 lets the system search its usual order of languages. A text that does not fit into
  // 4096 characters fails and gives false, just like an unknown id.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module,
                                 id, 0, buf.data(), static_cast<DWORD>(buf.size()),
                                 reinterpret_cast<va_list*>(args.data()));
  FreeLibrary(module);
  if (n == 0) return false;
  out->assign(buf.data(), n);
  return true;
}

}  // namespace tzqgetcf
