// The atomic writer of the Windows build: the content goes into a new temporary file beside
// the path (created exclusively, so no one else's file is ever written), which is flushed to
// the disk and moved over the path with write-through. A reader sees the old file or the new
// one; a failed write leaves what stood there.
#include "lib/platform/HXCAtomicFile.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "lib/platform/windows/HXCWinErrno.h"

struct at_os_atomic_file_s {
  int fd = -1;
  std::string path;
  std::string tmp;
  int err = 0;
};

namespace {

// Records the failure and removes the temporary file.
void drop(at_os_atomic_file_s* af, int err) {
  if (af->fd >= 0) _close(af->fd);
  af->fd = -1;
  if (!af->tmp.empty()) _unlink(af->tmp.c_str());
  af->tmp.clear();
  if (err != 0) af->err = err;
}

}  // namespace

int HXCErrnoOfWin32Error(unsigned long code) {
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND: return ENOENT;
    case ERROR_DISK_FULL: return ENOSPC;
    case ERROR_BAD_EXE_FORMAT: return ENOEXEC;
    case ERROR_INVALID_PARAMETER: return EINVAL;
    default: return EIO;
  }
}

HXCAtomicFile::HXCAtomicFile() : af_(new at_os_atomic_file_s) {}

HXCAtomicFile::~HXCAtomicFile() {
  abort();
  delete af_;
}

int HXCAtomicFile::begin(const char* path, const char* suffix, mode_t mode) {
  abort();
  if (path == nullptr || path[0] == '\0') {
    af_->err = EINVAL;
    return -1;
  }
  const int pmode = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = path;
    if (suffix != nullptr) {
      tmp += suffix;
      _unlink(tmp.c_str());  // a fixed name's leftover from a writer that died
    } else {
      tmp += ".tmp" + std::to_string(GetCurrentProcessId()) + "." + std::to_string(counter++);
    }
    const int fd = _open(tmp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, pmode);
    if (fd >= 0) {
      af_->fd = fd;
      af_->path = path;
      af_->tmp = tmp;
      af_->err = 0;
      return 0;
    }
    if (errno != EEXIST || suffix != nullptr) {
      af_->err = errno;
      return -1;
    }
  }
  af_->err = EEXIST;
  return -1;
}

int HXCAtomicFile::begin_keep(const char* path, const char* suffix, mode_t new_mode, mode_t,
                              bool) {
  // Windows keeps no owner or Unix permission bits to carry over.
  return begin(path, suffix, new_mode);
}

int HXCAtomicFile::write(const void* data, size_t len) {
  if (af_->fd < 0) {
    af_->err = EBADF;
    return -1;
  }
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const unsigned chunk = len > (1u << 30) ? (1u << 30) : static_cast<unsigned>(len);
    const int n = _write(af_->fd, p, chunk);
    if (n <= 0) {
      af_->err = n < 0 ? errno : ENOSPC;
      return -1;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int HXCAtomicFile::fd() const { return af_->fd; }

int HXCAtomicFile::commit(bool must_be_new) {
  if (af_->fd < 0) {
    af_->err = EBADF;
    return -1;
  }
  const bool flushed = _commit(af_->fd) == 0;
  const int flush_err = errno;
  const bool closed = _close(af_->fd) == 0;
  af_->fd = -1;
  if (!flushed || !closed) {
    drop(af_, flushed ? errno : flush_err);
    return -1;
  }
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (must_be_new ? 0 : MOVEFILE_REPLACE_EXISTING);
  if (!MoveFileExA(af_->tmp.c_str(), af_->path.c_str(), flags)) {
    drop(af_, HXCErrnoOfWin32Error(GetLastError()));
    return -2;
  }
  af_->tmp.clear();
  return 0;
}

void HXCAtomicFile::abort() { drop(af_, 0); }

int HXCAtomicFile::error() const { return af_->err; }

int HXCWriteFileAtomic(const char* path, const void* data, size_t len, mode_t mode, int* err) {
  HXCAtomicFile f;
  const int rc = f.begin(path, nullptr, mode) == 0 && f.write(data, len) == 0 && f.commit() == 0 ? 0 : -1;
  if (err != nullptr) *err = rc == 0 ? 0 : f.error();
  return rc;
}
