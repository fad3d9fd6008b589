// The emulated Solaris layer over Linux (see include/sunos_emul.h). Compiled against the
// Linux headers only: the Solaris shapes are made here out of the glibc calls.
#include "sunos_emul.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sunos_io_seam.h"
#include "sys/devpoll.h"
#include "sys/systeminfo.h"
#include "zone.h"

// Answers Solaris calls from one scripted State and from Linux primitives: an epoll descriptor
// plays the poll device, and glibc's reentrant calls are reshaped to return a pointer or null. The
// setters change the State under lock(), and priocntl, gethrtime and the hxc_sunos_ calls consult
// it under the same lock. The status flags that sunos_emul_fcntl remembers live apart, in delays()
// with a mutex of its own, and sunos_emul_reset leaves them alone. Plain fcntl, gethostbyname_r
// and ttyname_r mean glibc's here, so the wrappers do not call themselves.
extern "C" long long gethrtime(void);
extern "C" char* sunos_emul_ttyname_r(int fildes, char* name, int namelen);
extern "C" int sunos_emul_fcntl(int fd, int cmd, ...);

namespace {

struct ClassEntry {
  int id;
  int limit;
};

// Made only for a write whose entries were all applied; bytes is the raw length the caller passed.
struct DevpollWrite {
  long bytes;
  std::vector<struct pollfd> entries;
};

// Reset works by assigning a fresh State(), so a new field needs an initializer that is its
// default.
struct State {
  std::map<std::string, ClassEntry> classes;
  // The last id handed out; ids start at 1 and are not reused until a reset.
  int next_id = 0;
  int getcid_error = 0;
  int setparms_error = 0;
  int setparms_count = 0;
  pcparms_t last_parms{};
  int zoneid = 0;
  long long hr_offset = 0;
  std::string proc_root;
  std::map<in_addr_t, std::vector<unsigned char>> arp;
  int arp_requests = 0;
  // Keeps a null domain, for which the call fails, apart from an empty one, which is answered with
  // size 1.
  bool has_domain = false;
  std::string domain;
  std::vector<DevpollWrite> writes;
  int write_error = 0;
};

// The mutex is not recursive: code that holds it must not call an entry point that takes it again,
// such as gethrtime.
std::mutex& lock() {
  static std::mutex m;
  return m;
}

// Changes ASCII letters only, whatever the locale; 'r' (114) becomes 'R' (82).
std::string upper(const char* s) {
  std::string out;
  for (; *s != '\0'; ++s) out += static_cast<char>(*s >= 'a' && *s <= 'z' ? *s - 32 : *s);
  return out;
}

void set_defaults(State& s) {
  s = State();
  const std::pair<const char*, int> defaults[] = {
      {"RT", 59}, {"TS", 60}, {"SHR", 60}, {"FSS", 60}, {"FX", 60}};
  // The increment comes first and next_id was just zeroed, so after every reset RT is 1, TS 2, SHR
  // 3, FSS 4 and FX 5.
  for (const auto& [name, limit] : defaults) s.classes[name] = ClassEntry{++s.next_id, limit};
}

// Does not lock by itself; callers hold lock() while they use the reference. The object is never
// deleted, so calls made during program exit still find it.
State& state() {
  static State* s = [] {
    auto* st = new State();
    set_defaults(*st);
    return st;
  }();
  return *s;
}

long long monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// An epoll descriptor is what "/dev/poll" opens to here; nothing else is one.
bool is_devpoll(int fd) {
  char link[64];
  char path[64];
  // Reads the real /proc, not the injected root, since the question is about this process's own
  // descriptor.
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(path, link, sizeof link - 1);
  if (n < 0) return false;
  link[n] = '\0';
  return strcmp(link, "anon_inode:[eventpoll]") == 0;
}

// The events the epoll set `epfd` watches for `fd`: 1 with *events, 0 when it is not in the
// set, -1 when the set cannot be read.
int watched_events(int epfd, int fd, unsigned* events) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", epfd);
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  char line[512];
  int found = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    int tfd;
    unsigned ev;
    // The kernel lists each watched descriptor as a "tfd:" line with its event mask in
    // hexadecimal.
    if (sscanf(line, "tfd: %d events: %x", &tfd, &ev) == 2 && tfd == fd) {
      *events = ev;
      found = 1;
      break;
    }
  }
  fclose(f);
  return found;
}

// Applies one written entry to the epoll set: POLLREMOVE deletes, anything else adds, and a
// descriptor already present has its events merged.
int devpoll_entry(int epfd, const struct pollfd& e) {
  struct epoll_event ev {};
  ev.data.fd = e.fd;
  if (e.events & POLLREMOVE) {
    // Removing a descriptor that is not in the set counts as success.
    if (epoll_ctl(epfd, EPOLL_CTL_DEL, e.fd, &ev) != 0 && errno != ENOENT) return -1;
    return 0;
  }
  // Going through unsigned short stops a negative events value from spreading its sign into
  // epoll's high control bits.
  ev.events = static_cast<unsigned short>(e.events);
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, e.fd, &ev) == 0) return 0;
  if (errno != EEXIST) return -1;
  // The device adds the new events to those already asked for.
  unsigned old = 0;
  if (watched_events(epfd, e.fd, &old) != 1) return -1;
  // EPOLL_CTL_MOD replaces the mask, so the old bits must be put back in: a watched 0x19 (POLLIN
  // with the error and hang-up bits the kernel adds) and a new POLLOUT (0x4) give 0x1d.
  ev.events |= old;
  return epoll_ctl(epfd, EPOLL_CTL_MOD, e.fd, &ev);
}

}  // namespace

extern "C" {

void sunos_emul_reset(void) {
  std::lock_guard<std::mutex> g(lock());
  set_defaults(state());
}

// Changing the limit of a known class keeps its id. Removing and setting it again gives a new one:
// RT goes from 1 to 6 if it is the first class added after a reset.
void sunos_emul_set_class(const char* name, int limit) {
  std::lock_guard<std::mutex> g(lock());
  State& s = state();
  std::string key = upper(name);
  if (limit < 0) {
    s.classes.erase(key);
  } else {
    auto it = s.classes.find(key);
    if (it == s.classes.end()) {
      s.classes[key] = ClassEntry{++s.next_id, limit};
    } else {
      it->second.limit = limit;
    }
  }
}

void sunos_emul_fail_getcid(int err) {
  std::lock_guard<std::mutex> g(lock());
  state().getcid_error = err;
}

void sunos_emul_refuse_setparms(int err) {
  std::lock_guard<std::mutex> g(lock());
  state().setparms_error = err;
}

// *out is left untouched while no call has been accepted.
int sunos_emul_setparms_count(pcparms_t* out) {
  std::lock_guard<std::mutex> g(lock());
  if (out != nullptr && state().setparms_count > 0) *out = state().last_parms;
  return state().setparms_count;
}

int sunos_emul_class_id(const char* name) {
  std::lock_guard<std::mutex> g(lock());
  auto it = state().classes.find(upper(name));
  return it == state().classes.end() ? -1 : it->second.id;
}

long priocntl(idtype_t idtype, id_t id, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  // Read as a pointer before cmd is looked at, so every caller must pass a pointer argument,
  // whatever the command.
  void* arg = va_arg(ap, void*);
  va_end(ap);
  std::lock_guard<std::mutex> g(lock());
  State& s = state();
  if (cmd == PC_GETCID) {
    auto* info = static_cast<pcinfo_t*>(arg);
    if (info == nullptr) {
      errno = EFAULT;
      return -1;
    }
    if (s.getcid_error != 0) {
      errno = s.getcid_error;
      return -1;
    }
    // One byte longer than the field, because a class name that fills all 16 bytes carries no
    // terminator.
    char name[PC_CLNMSZ + 1];
    memcpy(name, info->pc_clname, PC_CLNMSZ);
    name[PC_CLNMSZ] = '\0';
    // Class names are matched exactly by the system; callers pass them in upper case.
    auto it = s.classes.find(name);
    if (it == s.classes.end()) {
      errno = EINVAL;
      return -1;
    }
    info->pc_cid = it->second.id;
    memset(info->pc_clinfo, 0, sizeof info->pc_clinfo);
    // Stored as a pri_t, the first member of each class's information structure; the rest of the
    // area was zeroed above.
    const pri_t limit = static_cast<pri_t>(it->second.limit);
    memcpy(info->pc_clinfo, &limit, sizeof limit);  // every class's information starts so
    return it->second.id;
  }
  if (cmd == PC_SETPARMS) {
    auto* parms = static_cast<pcparms_t*>(arg);
    if (parms == nullptr) {
      errno = EFAULT;
      return -1;
    }
    // Only the calling process can be addressed, by P_MYID or by its own pid. This is checked
    // before the scripted refusal, so another target gives ESRCH either way.
    if (idtype != P_PID || (id != static_cast<id_t>(P_MYID) && id != static_cast<id_t>(getpid()))) {
      errno = ESRCH;
      return -1;
    }
    if (s.setparms_error != 0) {
      errno = s.setparms_error;
      return -1;
    }
    // Reached only by accepted calls, so refused ones change neither the count nor the last
    // parameters.
    s.last_parms = *parms;
    ++s.setparms_count;
    return 0;
  }
  errno = EINVAL;
  return -1;
}

zoneid_t getzoneid(void) {
  std::lock_guard<std::mutex> g(lock());
  return state().zoneid;
}

void sunos_emul_set_zoneid(int id) {
  std::lock_guard<std::mutex> g(lock());
  state().zoneid = id;
}

long long gethrtime(void) {
  long long offset;
  {
    std::lock_guard<std::mutex> g(lock());
    offset = state().hr_offset;
  }
  return monotonic_ns() + offset;
}

void sunos_emul_set_hrtime(long long ns) {
  std::lock_guard<std::mutex> g(lock());
  // Only the offset is stored, so time keeps running: setting 5 s when the monotonic clock is at
  // 100 s stores -95 s, and two seconds later gethrtime gives 7 s.
  state().hr_offset = ns - monotonic_ns();
}

void sunos_emul_set_proc_root(const char* dir) {
  std::lock_guard<std::mutex> g(lock());
  state().proc_root = dir != nullptr ? dir : "";
}

void sunos_emul_arp_add(const char* ipv4, const unsigned char hw[6]) {
  struct in_addr a;
  // A malformed address ends the test program at once instead of leaving the table without the
  // entry.
  if (inet_pton(AF_INET, ipv4, &a) != 1) abort();
  std::lock_guard<std::mutex> g(lock());
  // The key stays in network byte order, the form in which SIOCGARP requests carry the address.
  state().arp[a.s_addr] = std::vector<unsigned char>(hw, hw + 6);
}

void sunos_emul_arp_clear(void) {
  std::lock_guard<std::mutex> g(lock());
  state().arp.clear();
}

int sunos_emul_arp_requests(void) {
  std::lock_guard<std::mutex> g(lock());
  return state().arp_requests;
}

void sunos_emul_set_srpc_domain(const char* domain) {
  std::lock_guard<std::mutex> g(lock());
  state().has_domain = domain != nullptr;
  state().domain = domain != nullptr ? domain : "";
}

long sunos_emul_sysinfo(int command, char* buf, long count) {
  std::lock_guard<std::mutex> g(lock());
  if (command != SI_SRPC_DOMAIN || !state().has_domain || count < 0 ||
      (count > 0 && buf == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  const std::string& d = state().domain;
  if (count > 0) {
    // Leaves room for the terminator: "abcdef" with count 4 stores "abc" and returns 7, and a
    // result above count tells the caller that the text was cut. A count of 0 only asks for the
    // size.
    size_t n = std::min(d.size(), static_cast<size_t>(count) - 1);
    memcpy(buf, d.data(), n);
    buf[n] = '\0';
  }
  return static_cast<long>(d.size() + 1);
}

int sunos_emul_devpoll_writes(void) {
  std::lock_guard<std::mutex> g(lock());
  return static_cast<int>(state().writes.size());
}

// Returns the byte count even when max is smaller than the number of entries, so a caller can see
// that it got only some of them.
long sunos_emul_devpoll_write(int i, struct pollfd* entries, int max) {
  std::lock_guard<std::mutex> g(lock());
  const auto& w = state().writes;
  if (i < 0 || static_cast<size_t>(i) >= w.size()) return -1;
  for (int k = 0; k < max && static_cast<size_t>(k) < w[i].entries.size(); ++k)
    entries[k] = w[i].entries[k];
  return w[i].bytes;
}

// ---- the unit's device and file calls ------------------------------------------------------

int hxc_sunos_open(const char* path, int flags) {
  if (path != nullptr && strcmp(path, "/dev/poll") == 0) {
    if ((flags & O_ACCMODE) != O_RDWR) {
      errno = EACCES;
      return -1;
    }
    // The epoll descriptor is the device itself: later writes and ioctls recognise it by its kind,
    // and the caller closes it like any other.
    return epoll_create1((flags & O_CLOEXEC) ? EPOLL_CLOEXEC : 0);
  }
  std::string real = path != nullptr ? path : "";
  {
    std::lock_guard<std::mutex> g(lock());
    // The root is put in front of the whole path: "/tmp/r" turns "/proc/12/psinfo" into
    // "/tmp/r/proc/12/psinfo".
    if (!state().proc_root.empty() && real.rfind("/proc/", 0) == 0)
      real = state().proc_root + real;
  }
  return open(real.c_str(), flags);
}

void sunos_emul_fail_devpoll_writes(int err) {
  std::lock_guard<std::mutex> g(lock());
  state().write_error = err;
}

ssize_t hxc_sunos_write(int fd, const void* buf, size_t len) {
  if (!is_devpoll(fd)) return write(fd, buf, len);
  {
    std::lock_guard<std::mutex> g(lock());
    // The scripted failure comes before the set is touched, so a refused write changes nothing.
    if (state().write_error != 0) {
      errno = state().write_error;
      return -1;
    }
  }
  if (len % sizeof(struct pollfd) != 0) {
    errno = EINVAL;
    return -1;
  }
  std::vector<struct pollfd> entries(len / sizeof(struct pollfd));
  memcpy(entries.data(), buf, len);
  // Entries take effect in order. If one fails, those before it stay applied, but the write is not
  // recorded.
  for (const auto& e : entries) {
    if (devpoll_entry(fd, e) != 0) return -1;
  }
  std::lock_guard<std::mutex> g(lock());
  state().writes.push_back(DevpollWrite{static_cast<long>(len), entries});
  return static_cast<ssize_t>(len);
}

int hxc_sunos_ioctl(int fd, int request, void* arg) {
  if (request == DP_ISPOLLED || request == DP_POLL) {
    if (!is_devpoll(fd)) {
      errno = EINVAL;
      return -1;
    }
    if (arg == nullptr) {
      errno = EFAULT;
      return -1;
    }
    if (request == DP_ISPOLLED) {
      auto* q = static_cast<struct pollfd*>(arg);
      unsigned events = 0;
      // The answer is passed on as it is: 1 when watched, 0 when not, -1 when the set cannot be
      // read. revents changes only for 1.
      int rc = watched_events(fd, q->fd, &events);
      if (rc == 1) q->revents = static_cast<short>(events & 0xFFFF);
      return rc;
    }
    auto* dvp = static_cast<struct dvpoll*>(arg);
    if (dvp->dp_nfds < 1 || dvp->dp_fds == nullptr) {
      errno = EINVAL;
      return -1;
    }
    std::vector<struct epoll_event> evs(static_cast<size_t>(dvp->dp_nfds));
    // Runs without the lock, as it may block for dp_timeout milliseconds, or without end for -1. A
    // result of 0 or -1 skips the loop and is returned unchanged.
    int n = epoll_wait(fd, evs.data(), dvp->dp_nfds, dvp->dp_timeout);
    for (int i = 0; i < n; ++i) {
      dvp->dp_fds[i].fd = evs[i].data.fd;
      dvp->dp_fds[i].events = 0;
      // The low 16 bits hold the readiness flags, which have the same values for poll and epoll on
      // Linux.
      dvp->dp_fds[i].revents = static_cast<short>(evs[i].events & 0xFFFF);
    }
    return n;
  }
  if (request == static_cast<int>(SIOCGARP)) {
    auto* req = static_cast<struct arpreq*>(arg);
    // A closed descriptor fails here with EBADF and is not counted as a request.
    if (fcntl(fd, F_GETFD) < 0) return -1;
    if (req == nullptr) {
      errno = EFAULT;
      return -1;
    }
    std::lock_guard<std::mutex> g(lock());
    ++state().arp_requests;
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&req->arp_pa);
    // Another address family is treated like an address that is not in the table: the request is
    // counted and fails with ENXIO.
    auto it = sin->sin_family == AF_INET ? state().arp.find(sin->sin_addr.s_addr)
                                         : state().arp.end();
    if (it == state().arp.end()) {
      errno = ENXIO;
      return -1;
    }
    memset(&req->arp_ha, 0, sizeof req->arp_ha);
    memcpy(req->arp_ha.sa_data, it->second.data(), 6);
    req->arp_flags = ATF_COM;
    return 0;
  }
  return ioctl(fd, static_cast<unsigned long>(request), arg);
}

// ---- the reentrant look-ups in their Solaris shapes ----------------------------------------

struct hostent* sunos_emul_gethostbyname_r(const char* name, struct hostent* result,
                                           char* buffer, int buflen, int* h_errnop) {
  struct hostent* found = nullptr;
  int h = 0;
  // Without this a negative length would become a huge size_t and glibc could write past the
  // buffer.
  if (buflen < 0) buflen = 0;
  int rc = gethostbyname_r(name, result, buffer, static_cast<size_t>(buflen), &found, &h);
  // The Solaris shape has no return code, so a buffer that is too small is reported through errno.
  if (rc == ERANGE) errno = ERANGE;
  if (h_errnop != nullptr) *h_errnop = found != nullptr ? 0 : h;
  return found;
}

struct hostent* sunos_emul_gethostbyaddr_r(const char* addr, int length, int type,
                                           struct hostent* result, char* buffer, int buflen,
                                           int* h_errnop) {
  struct hostent* found = nullptr;
  int h = 0;
  if (buflen < 0) buflen = 0;
  gethostbyaddr_r(addr, static_cast<socklen_t>(length), type, result, buffer,
                  static_cast<size_t>(buflen), &found, &h);
  if (h_errnop != nullptr) *h_errnop = found != nullptr ? 0 : h;
  return found;
}

struct servent* sunos_emul_getservbyname_r(const char* name, const char* proto,
                                           struct servent* result, char* buffer, int buflen) {
  struct servent* found = nullptr;
  if (buflen < 0) buflen = 0;
  getservbyname_r(name, proto, result, buffer, static_cast<size_t>(buflen), &found);
  return found;
}

struct protoent* sunos_emul_getprotobyname_r(const char* name, struct protoent* result,
                                             char* buffer, int buflen) {
  struct protoent* found = nullptr;
  if (buflen < 0) buflen = 0;
  getprotobyname_r(name, result, buffer, static_cast<size_t>(buflen), &found);
  return found;
}

}  // extern "C"

namespace {

// Solaris's O_NDELAY (include-libc/fcntl.h), which Linux does not have apart from O_NONBLOCK.
constexpr int kSolarisNdelay = 0x04;

// The status flags a descriptor was given that Linux cannot tell apart, for the file it
// was given them on (a number closed and used again starts afresh).
struct Delay {
  // Device and inode identify the file, so a record left by a closed descriptor is ignored once
  // its number refers to another file.
  dev_t dev = 0;
  ino_t ino = 0;
  bool ndelay = false;
  bool nonblock = false;
};

// Guards delays() only and is never held together with lock().
std::mutex g_delay_mu;
std::map<int, Delay>& delays() {
  static std::map<int, Delay> m;
  return m;
}

bool identity(int fd, dev_t* dev, ino_t* ino) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

}  // namespace

extern "C" {

// The commands are sorted by the kind of their third argument, because va_arg must read the type
// that was passed, and must not be used when nothing was passed.
int sunos_emul_fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  int rc;
  switch (cmd) {
    case F_GETFD:
    case F_GETOWN:
    case F_GETSIG:
    case F_GETLEASE:
    case F_GETPIPE_SZ:
      rc = fcntl(fd, cmd);
      break;
    case F_GETFL: {
      rc = fcntl(fd, cmd);
      dev_t dev;
      ino_t ino;
      // With no matching record the flags stay as Linux reports them.
      if (rc >= 0 && identity(fd, &dev, &ino)) {
        std::lock_guard<std::mutex> g(g_delay_mu);
        auto it = delays().find(fd);
        if (it != delays().end() && it->second.dev == dev && it->second.ino == ino)
          rc = (rc & ~O_NONBLOCK) | (it->second.nonblock ? O_NONBLOCK : 0) |
               (it->second.ndelay ? kSolarisNdelay : 0);
      }
      break;
    }
    case F_SETFL: {
      int flags = va_arg(ap, int);
      Delay d;
      d.ndelay = (flags & kSolarisNdelay) != 0;
      d.nonblock = (flags & O_NONBLOCK) != 0;
      // Linux never sees the Solaris bit; either flag makes the descriptor non-blocking. Setting
      // O_NDELAY alone hands O_NONBLOCK to the kernel and records ndelay only, so F_GETFL later
      // answers 0x04 without O_NONBLOCK.
      rc = fcntl(fd, cmd, (flags & ~kSolarisNdelay) | (d.ndelay ? O_NONBLOCK : 0));
      if (rc == 0 && identity(fd, &d.dev, &d.ino)) {
        std::lock_guard<std::mutex> g(g_delay_mu);
        // Recorded only after the kernel accepted the flags; setting neither flag replaces an
        // earlier record.
        delays()[fd] = d;
      }
      break;
    }
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
    case F_OFD_GETLK:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
    case F_GETOWN_EX:
    case F_SETOWN_EX:
      rc = fcntl(fd, cmd, va_arg(ap, void*));
      break;
    // Commands not listed above must come with an int argument, as F_SETFD and F_DUPFD do.
    default:
      rc = fcntl(fd, cmd, va_arg(ap, int));
      break;
  }
  va_end(ap);
  return rc;
}

char* sunos_emul_ttyname_r(int fildes, char* name, int namelen) {
  if (namelen <= 0) {
    errno = ERANGE;
    return nullptr;
  }
  int rc = ttyname_r(fildes, name, static_cast<size_t>(namelen));
  if (rc != 0) {
    // glibc returns the error number, while callers of the Solaris shape look for it in errno.
    errno = rc;
    return nullptr;
  }
  return name;
}

}  // extern "C"
