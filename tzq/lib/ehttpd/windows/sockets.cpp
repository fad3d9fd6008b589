// The server's socket calls over Winsock, with the socket library's error codes turned into
// errno's, so that the server's one source reads the same reasons on both systems.
#include <errno.h>

#include <mutex>

#include "lib/ehttpd/compat.h"
#include "lib/platform/HXCSocket.h"

namespace {

int errno_of(int wsa) {
  switch (wsa) {
    case WSAEINTR: return EINTR;
    case WSAEWOULDBLOCK: return EAGAIN;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEALREADY: return EALREADY;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEACCES: return EACCES;
    case WSAEFAULT: return EFAULT;
    case WSAEINVAL: return EINVAL;
    case WSAENOTSOCK: return ENOTSOCK;
    case WSAEMSGSIZE: return EMSGSIZE;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAENETDOWN: return ENETDOWN;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAEISCONN: return EISCONN;
    case WSAENOTCONN: return ENOTCONN;
    case WSAESHUTDOWN: return EPIPE;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    default: return EIO;
  }
}

// -1 with errno set from the socket library's last error.
int failed() {
  errno = errno_of(WSAGetLastError());
  return -1;
}

SOCKET handle(int sock) { return static_cast<SOCKET>(static_cast<unsigned int>(sock)); }
int as_int(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

}  // namespace

int sock_startup() {
  static int rc = -1;
  static std::once_flag once;
  std::call_once(once, [] { rc = HXCSocketInit(); });
  return rc;
}

int sock_close(int sock) { return closesocket(handle(sock)) == 0 ? 0 : failed(); }
int sock_shutdown(int sock) { return shutdown(handle(sock), SD_BOTH) == 0 ? 0 : failed(); }

int sock_accept(int lsock, struct sockaddr* sa, socklen_t* len) {
  const int s = as_int(accept(handle(lsock), sa, len));
  if (s < 0) return failed();
  if (set_non_blocking_mode(s) != 0) {
    const int e = errno_of(WSAGetLastError());
    closesocket(handle(s));
    errno = e;
    return -1;
  }
  set_close_on_exec(s);
  return s;
}

int sock_connect(int sock, const struct sockaddr* sa, socklen_t len) {
  if (connect(handle(sock), sa, len) == 0) return 0;
  const int wsa = WSAGetLastError();
  // A non-blocking connect under way is WSAEWOULDBLOCK here, EINPROGRESS in POSIX.
  errno = wsa == WSAEWOULDBLOCK ? EINPROGRESS : errno_of(wsa);
  return -1;
}

int sock_recv(int sock, void* buf, size_t len) {
  const int n = recv(handle(sock), static_cast<char*>(buf), static_cast<int>(len), 0);
  return n == SOCKET_ERROR ? failed() : n;
}

// Winsock raises no signal for a closed peer.
int sock_send(int sock, const void* buf, size_t len) {
  const int n = send(handle(sock), static_cast<const char*>(buf), static_cast<int>(len), 0);
  return n == SOCKET_ERROR ? failed() : n;
}

int sock_poll(struct pollfd* fds, unsigned long count, int milliseconds) {
  // WSAPoll refuses an empty set, which poll() takes as a plain wait.
  if (count == 0) {
    Sleep(milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds));
    return 0;
  }
  const int n = WSAPoll(fds, count, milliseconds);
  return n == SOCKET_ERROR ? failed() : n;
}

int sock_reuse_address(int sock) {
  // Windows rebinds a port whose connections wait out their close without any option.
  const BOOL on = TRUE;
  return setsockopt(handle(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                    sizeof on) == 0
             ? 0
             : failed();
}

int sock_errno() {
  errno = errno_of(WSAGetLastError());
  return errno;
}

int open_spare_descriptor() { return -1; }
