// The Windows forms of the utilities that stand on this layer, under wine: the LockFileEx file
// lock against another process, the select poll and the host connection over Winsock, the
// domain suffix from the adapters' registry keys, and OpenSSL built for this tree.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "client/common/at_alloc.h"
#include "client/common/at_log_capture.h"
#include "client/common/at_userinfo.h"
#include "client/crypto/at_crypt.h"
#include "client/osd/Windows_NT/at_os_security.h"
#include "client/logging/at_log_format.h"
#include "client/utils/at_hostname.h"
#include "client/utils/at_sock.h"
#include "client/utils/qlnsat_lock.h"
#include "client/utils/qlnsat_lock_holder.h"
#include "lib/platform/windows/WinTesting.h"

namespace {

using wintest::TempDir;

// Each successful WSAStartup needs its own WSACleanup. A test declares this object before it uses
// any socket, so the library stays up until the test body ends.
struct Winsock {
  Winsock() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~Winsock() { WSACleanup(); }
};

using at_test::LockHolder;

// The same text serves as both arguments of flock_new. The caller ends the lock in two steps: fini
// through the method table, then at_free for the object itself.
qlnsat_lock_t *file_lock(const std::string &path) {
  at_string_t p{const_cast<char *>(path.c_str()), static_cast<int>(path.size())};
  return flock_new(&p, &p);
}

TEST(AtWinFileLock, TryWlockWhileAnotherProcessHoldsTheLockIsBusy) {
  TempDir dir;
  std::string path = dir.file("lock file");
  qlnsat_lock_t *lock = file_lock(path);
  ASSERT_NE(lock, nullptr);
  {
    // The inner block sets the holder's lifetime: its destructor at the closing brace frees the
    // lock, so the try_wlock after it can succeed.
    LockHolder holder(path, true);
    ASSERT_TRUE(holder.ok());
    EXPECT_EQ(lock->method->try_wlock(lock), 0x6302);
    // A shared lock would let a reader in, so the busy result here shows that the other process
    // holds the file exclusively.
    EXPECT_EQ(lock->method->try_rlock(lock), 0x6302);
  }  // the holder lets go and ends
  EXPECT_EQ(lock->method->try_wlock(lock), 0);
  EXPECT_EQ(lock->method->release(lock), 0);
  EXPECT_EQ(lock->method->fini(lock), 0);
  at_free(lock);
}

TEST(AtWinFileLock, ReadOnlyLockFileIsUsedAsItIs) {
  TempDir dir;
  std::string path = dir.file("ro.lock");
  wintest::write_file(path, "keep");
  // The attribute is set only after the contents are written, since a read-only file can't be
  // opened for writing. LockFileEx is content with a handle opened for reading, so even an
  // exclusive lock is possible on such a file.
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
  qlnsat_lock_t *lock = file_lock(path);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->method->wlock(lock), 0);
  EXPECT_EQ(lock->method->release(lock), 0);
  EXPECT_EQ(lock->method->fini(lock), 0);
  at_free(lock);
  EXPECT_EQ(wintest::read_file(path), "keep");
  // Windows refuses to delete a read-only file, so the attribute is taken off before the temporary
  // directory goes out of scope.
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A connected loopback pair of the family; false when the family has no loopback here.
bool loopback_pair(int family, SOCKET *listener, SOCKET *client, SOCKET *server, int *port) {
  sockaddr_storage ss{};
  int len;
  *listener = socket(family, SOCK_STREAM, 0);
  if (*listener == INVALID_SOCKET) return false;
  if (family == AF_INET6) {
    DWORD on = 1;
    // The listener takes IPv6 connections only, so an IPv4 client can't reach it through a mapped
    // address.
    setsockopt(*listener, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char *>(&on), sizeof on);
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  // The port in ss is still 0, which lets the system pick a free one. getsockname() then reads the
  // real port back into ss, and the same structure is used to connect.
  if (bind(*listener, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(*listener, 4) != 0)
    return false;
  getsockname(*listener, reinterpret_cast<sockaddr *>(&ss), &len);
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  // A caller that passes no client wants just the listener and its port; server isn't touched then
  // and may be null too.
  if (client == nullptr) return true;
  *client = socket(family, SOCK_STREAM, 0);
  // Connecting before accepting works on one thread, because the system completes the connection
  // into the listener's backlog.
  if (connect(*client, reinterpret_cast<sockaddr *>(&ss), len) != 0) return false;
  *server = accept(*listener, nullptr, nullptr);
  return *server != INVALID_SOCKET;
}

TEST(AtWinSock, PollTimesOutWithNothingToReadAndSeesReadableData) {
  Winsock ws;
  SOCKET l, c, s;
  int port;
  ASSERT_TRUE(loopback_pair(AF_INET, &l, &c, &s, &port));
  at_test::clear_log();
  // The second argument chooses the direction, 1 for reading and 2 for writing; the start time and
  // the limit after it give the deadline. A result of 1 means the time ran out, 0 that the socket
  // is ready.
  EXPECT_EQ(at_os_sock_poll(static_cast<int>(c), 1, time(nullptr), 1, 0), 1);
  EXPECT_NE(at_test::log_text().find("select timedout on socket " +
                                     std::to_string(static_cast<int>(c)) + "\n"),
            std::string::npos);
  ASSERT_EQ(send(s, "x", 1, 0), 1);
  // The byte is never received, so it is still waiting at the last poll below. With a start 10
  // seconds back and a limit of 1, the deadline passed 9 seconds ago, and that decides the result
  // although data is there.
  EXPECT_EQ(at_os_sock_poll(static_cast<int>(c), 1, time(nullptr), 30, 0), 0);
  EXPECT_EQ(at_os_sock_poll(static_cast<int>(c), 2, time(nullptr), 30, 0), 0);  // writable
  // A deadline already behind gives 1 without waiting.
  EXPECT_EQ(at_os_sock_poll(static_cast<int>(c), 1, time(nullptr) - 10, 1, 0), 1);
  closesocket(c);
  closesocket(s);
  closesocket(l);
}

// The scripted resolver: "two.test" names 127.0.0.2 first, where nothing listens on the port,
// then 127.0.0.1.
int WSAAPI two_addresses(const char *host, const char *, const addrinfo *, addrinfo **out) {
  if (std::strcmp(host, "two.test") != 0) return WSAHOST_NOT_FOUND;
  addrinfo *head = nullptr;
  for (const char *ip : {"127.0.0.1", "127.0.0.2"}) {
    auto *ai = new addrinfo{};
    auto *sa = new sockaddr_in{};
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa->sin_addr);
    ai->ai_family = AF_INET;
    ai->ai_socktype = SOCK_STREAM;
    ai->ai_addrlen = sizeof *sa;
    ai->ai_addr = reinterpret_cast<sockaddr *>(sa);
    ai->ai_next = head;
    head = ai;
  }
  *out = head;
  return 0;
}

// The entries come from new, so they need this function and not the system's freeaddrinfo; the two
// are installed as a pair. The next pointer is read before its entry is deleted.
void WSAAPI free_addresses(addrinfo *list) {
  while (list != nullptr) {
    addrinfo *next = list->ai_next;
    delete reinterpret_cast<sockaddr_in *>(list->ai_addr);
    delete list;
    list = next;
  }
}

TEST(AtWinSock, ConnectSkipsARefusedAddressAndTakesTheNext) {
  Winsock ws;
  at_sock_set_resolver(reinterpret_cast<void *>(two_addresses),
                       reinterpret_cast<void *>(free_addresses));
  for (int block : {1, 0}) {
    SCOPED_TRACE(block ? "blocking" : "non-blocking with poll");
    SOCKET l;
    int port;
    ASSERT_TRUE(loopback_pair(AF_INET, &l, nullptr, nullptr, &port));
    qlnsat_sockopts_t o{};
    o.connect_timeout = 30;
    o.block_on_connect = block;
    o.sleep_time = 10;
    o.reuse_addr = 1;
    qlnsat_sockaddr_t addr;
    // The negative start value shows whether the call really stored a socket.
    int sock = -5;
    at_test::clear_log();
    ASSERT_EQ(at_sockaddr_connect_hostname("two.test", port, &o, &addr, &sock), 0);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(addr.family, AF_INET);
    EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&addr.addr)->sin_addr.s_addr, htonl(0x7f000001));
    EXPECT_NE(at_test::log_text().find("connect host <two.test:" + std::to_string(port) +
                                       "> failed; err "),
              std::string::npos);
    // Accepting the connection proves that it reached this listener.
    SOCKET peer = accept(l, nullptr, nullptr);
    EXPECT_NE(peer, INVALID_SOCKET);
    closesocket(peer);
    closesocket(static_cast<SOCKET>(sock));
    closesocket(l);
  }
  // The resolver was set for the whole process; null takes the scripted one out again so that
  // later tests don't use it.
  at_sock_set_resolver(nullptr, nullptr);
}

// Adapters' keys of the test's own, removed again.
class Adapters {
 public:
  Adapters() {
    root_ = "SOFTWARE\\QlnsTest\\net-" + std::to_string(GetCurrentProcessId());
    at_hostname_set_adapter_keys((root_ + "\\Adapters").c_str(), (root_ + "\\Services").c_str());
  }
  ~Adapters() {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, root_.c_str());
    // The key paths are process-wide too, so the destructor points the look-up back at the
    // system's own keys after deleting the test's.
    at_hostname_set_adapter_keys("SYSTEM\\CurrentControlSet\\Services\\TcpIp\\Parameters\\Adapters",
                                 "SYSTEM\\CurrentControlSet\\Services");
  }
  // An adapter is spread over two keys. For "{1}" the key Adapters\{1} gets IpConfig =
  // "Tcpip_{1}", and Services\Tcpip_{1} gets the Domain; the look-up has to follow the first to
  // reach the second.
  void add(const std::string &id, const std::string &domain) {
    std::string config = "Tcpip_" + id;
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, (root_ + "\\Adapters\\" + id).c_str(), "IpConfig", REG_SZ,
                    config.c_str(), static_cast<DWORD>(config.size() + 1));
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, (root_ + "\\Services\\" + config).c_str(), "Domain",
                    REG_SZ, domain.c_str(), static_cast<DWORD>(domain.size() + 1));
  }

 private:
  std::string root_;
};

TEST(AtWinHostname, OneDomainOfAllAdaptersIsTheSuffix) {
  Adapters a;
  // The two spellings differ only in case and count as one domain; the suffix keeps the spelling
  // of the first. If "other" from the loopback entry were counted, there would be two domains and
  // no suffix.
  a.add("{1}", "Example.COM");
  a.add("{2}", "example.com");
  a.add("{3}", "");            // names none
  a.add("loopback", "other");  // not an adapter's key
  char buf[256] = "host";
  EXPECT_EQ(resolve_domainname("host", nullptr, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "host.Example.COM");
}

TEST(AtWinHostname, TwoDomainsLeaveThePlainName) {
  Adapters a;
  a.add("{1}", "example.com");
  a.add("{2}", "example.org");
  char buf[256] = "host";
  at_test::clear_log();
  EXPECT_EQ(resolve_domainname("host", nullptr, buf, sizeof buf), -1);
  // On failure the buffer must still hold the plain name it was given, with nothing appended.
  EXPECT_STREQ(buf, "host");
  bool logged = false;
  for (const auto &line : at_test::log_lines())
    logged |= line.level == 3 && line.text.find("Unable to resolve the domain name suffix\n") !=
                                     std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(AtWinOpenSsl, DigestAndRandomBytesWork) {
  unsigned char md[32];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, md, &n, EVP_sha256(), nullptr), 1);
  ASSERT_EQ(n, 32u);
  // These are the first four bytes of the well-known SHA-256 digest of "abc".
  const unsigned char want[4] = {0xba, 0x78, 0x16, 0xbf};
  EXPECT_EQ(std::memcmp(md, want, 4), 0);
  unsigned char a[32] = {0}, b[32] = {0};
  ASSERT_EQ(RAND_bytes(a, sizeof a), 1);
  ASSERT_EQ(RAND_bytes(b, sizeof b), 1);
  // Two runs of 32 random bytes are equal with a chance of 1 in 2^256, so equality means the
  // generator gave no fresh bytes.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

// Only the administrators' access check is scripted (wine's token is always an administrator).
bool is_admin_now;
const at_os_security_seam_t admin_only = {
    [](HANDLE, PSECURITY_DESCRIPTOR, PGENERIC_MAPPING) { return is_admin_now ? 1 : 0; },
    []() -> PSID { return nullptr; },
    [](const char *, SECURITY_INFORMATION, PSID, PSID, PACL) -> DWORD { return ERROR_SUCCESS; },
    [](const wchar_t *, wchar_t *, DWORD *, wchar_t *, DWORD *, int *step) -> DWORD {
      *step = 0;
      return ERROR_ACCESS_DENIED;
    },
    [](const char *, PSID *, PACL *, PSECURITY_DESCRIPTOR *) -> DWORD {
      return ERROR_ACCESS_DENIED;
    },
};

// Installs the scripted check for one scope. The destructor sets the seam to null and doesn't
// bring back an earlier one, so two of these must not overlap: the end of the inner would take the
// script from the outer.
struct AdminScript {
  explicit AdminScript(bool admin) {
    is_admin_now = admin;
    at_os_set_security_seam(&admin_only);
  }
  ~AdminScript() { at_os_set_security_seam(nullptr); }
};

TEST(AtWinRecords, NtAndLocalhostRecordsFollowTheWindowsRules) {
  struct Case {
    const char *type, *name, *password;
    int valid;
    const char *line;  // logged when refused
  } cases[] = {
      {"nt", nullptr, nullptr, 1, nullptr},
      {"nt", "bob", "pw", 1, nullptr},
      {"nt", "bob", nullptr, 0,
       "NT<--->NT all username/password/domainname need to be present or all NULL"},
      {"localhost", nullptr, nullptr, 1, nullptr},
      {"localhost", nullptr, "pw", 0,
       "For LocalHost domaintype, both the username and password need to be NULL or neither of "
       "them should be NULL"},
      {"ldapplugin", "bob", "pw", 1, nullptr},
      {"ldapplugin", "bob", nullptr, 0,
       "NT<--->UNIX username/password need to be present and domainname is optional"},
  };
  for (const Case &c : cases) {
    // A null name or password is shown as "-", because a std::string can't be built from a null
    // pointer.
    SCOPED_TRACE(std::string(c.type) + " " + (c.name ? c.name : "-") + " " +
                 (c.password ? c.password : "-"));
    // The record starts zeroed and its domain name is never set, so the cases differ only in type,
    // name and password.
    qlnsat_userinfo_t rec{};
    rec.domain.domaintype = const_cast<char *>(c.type);
    rec.name = const_cast<char *>(c.name);
    rec.password = const_cast<char *>(c.password);
    at_test::clear_log();
    EXPECT_EQ(is_userinfo_valid(&rec), c.valid);
    if (c.line != nullptr) {
      EXPECT_NE(at_test::log_text().find(c.line), std::string::npos);
    }
  }
}

TEST(AtWinRecords, LocalhostCredentialLookUpNeedsAnAdministrator) {
  qlnsat_userinfo_t rec{};
  rec.domain.domaintype = const_cast<char *>("localhost");
  {
    AdminScript admin(true);
    EXPECT_EQ(is_userinfo_valid_for_get_cred(&rec), 1);
  }
  // The first script ended with its block above, so this one is installed alone and lasts to the
  // end of the test. The record is the same both times; only the answer about the administrator
  // changes.
  AdminScript user(false);
  EXPECT_EQ(is_userinfo_valid_for_get_cred(&rec), 0);
}

TEST(AtWinCrypt, SuperuserScramblingNeedsAnAdministrator) {
  const unsigned char secret[] = "secret";
  unsigned char *out = nullptr, *back = nullptr;
  int out_len = 0, back_len = 0;
  {
    AdminScript user(false);
    // The length 6 leaves out the NUL of the literal. A refused call must leave the output pointer
    // null, so there is nothing to free before out is used again below.
    EXPECT_EQ(encsu(secret, 6, &out, &out_len), 0x6041);
    EXPECT_EQ(out, nullptr);
  }
  AdminScript admin(true);
  ASSERT_EQ(encsu(secret, 6, &out, &out_len), 0);
  ASSERT_EQ(decsu(out, out_len, &back, &back_len), 0);
  // The text is built from pointer and length, so the check doesn't depend on a terminating NUL
  // after the recovered bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(back), back_len), "secret");
  at_free(out);
  at_free(back);
}

}  // namespace

namespace {

// Turns a variable argument list into the va_list the formatter takes. A failure, or a missing
// result, comes back as the code in angle brackets, so it can't pass for the expected text.
std::string message(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *out = nullptr;
  int len = 0;
  int rc = at_log_make_message(format, ap, &out, &len);
  va_end(ap);
  std::string s = rc == 0 && out != nullptr ? std::string(out, len) : "<" + std::to_string(rc) + ">";
  at_free(out);
  return s;
}

// A wide character reaches the log's formatter promoted to int on Windows.
TEST(AtWinLogFormat, WideCharactersArePrinted) {
  // Both spellings of a wide character, %lc and %C, must work in one format. If the first took the
  // wrong size from the argument list, the second would come out wrong as well.
  EXPECT_EQ(message("[%lc][%C]", static_cast<wint_t>(L'x'), static_cast<wint_t>(L'y')), "[x][y]");
}

}  // namespace
