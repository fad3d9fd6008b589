// The platform layer's side of the shared atomic writer: the object form of its record, and
// the writer's log lines routed to the process logger.
#include "lib/platform/HXCAtomicFile.h"

#include <errno.h>

#include <cstdarg>

#include "client/osd/at_os.h"
#include "lib/platform/HXCLogHook.h"
#include "qlnsat_errors.h"

// The log function the writer is compiled with here (AT_OS_ATOMIC_LOG): its level 1 reports a
// failure, 2 a warning.
extern "C" int HXCAtomicLog(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  HXCLogAppV("at_os_atomic", nullptr, 0, level <= 1 ? SEV_ERR : SEV_WARN, HXC_MSG_CATEGORY, 0,
             format, args);
  va_end(args);
  return 0;
}

HXCAtomicFile::HXCAtomicFile() : af_(new at_os_atomic_file_t{-1, nullptr, nullptr, 0}) {}

HXCAtomicFile::~HXCAtomicFile() {
  at_os_atomic_abort(af_);
  delete af_;
}

int HXCAtomicFile::begin(const char* path, const char* suffix, mode_t mode) {
  at_os_atomic_abort(af_);
  return at_os_atomic_begin_i(af_, path, suffix, mode) == 0 ? 0 : -1;
}

int HXCAtomicFile::begin_keep(const char* path, const char* suffix, mode_t new_mode,
                              mode_t keep_mask, bool keep_owner) {
  at_os_atomic_abort(af_);
  return at_os_atomic_begin_keep_i(af_, path, suffix, new_mode, keep_mask, keep_owner ? 1 : 0) == 0
             ? 0
             : -1;
}

int HXCAtomicFile::write(const void* data, size_t len) {
  return at_os_atomic_write(af_, data, len) == 0 ? 0 : -1;
}

int HXCAtomicFile::fd() const { return af_->fd; }

int HXCAtomicFile::commit(bool must_be_new) {
  const int rc = must_be_new ? at_os_atomic_commit_new(af_) : at_os_atomic_commit(af_);
  return rc == 0 ? 0 : rc == QLNSAT_ERR_RENAME ? -2 : -1;
}

void HXCAtomicFile::abort() { at_os_atomic_abort(af_); }

int HXCAtomicFile::error() const { return af_->err; }

int HXCWriteFileAtomic(const char* path, const void* data, size_t len, mode_t mode, int* err) {
  HXCAtomicFile f;
  const int rc = f.begin(path, nullptr, mode) == 0 && f.write(data, len) == 0 && f.commit() == 0 ? 0 : -1;

  if (err != nullptr) *err = rc == 0 ? 0 : f.error();
  return rc;
}
