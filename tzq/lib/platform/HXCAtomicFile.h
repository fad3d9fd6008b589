// Atomic replacement of a file that holds state, through the tree's one atomic writer (the
// authentication library's, compiled into this layer): the content goes into a temporary file
// in the same directory, made exclusively without following a link, which is flushed, renamed
// over the file, and the directory flushed. A reader, or a writer that dies half-way, sees the
// old file or the whole new one.
//
// A writer with a fixed temporary suffix must serialise the writers of its path (a second one
// removes the first one's temporary file); a unique temporary name needs no serialisation.
// One object per replacement; not shared between threads.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct at_os_atomic_file_s;

class HXCAtomicFile {
 public:
  HXCAtomicFile();
  ~HXCAtomicFile();  // an uncommitted temporary file is removed
  HXCAtomicFile(const HXCAtomicFile&) = delete;
  HXCAtomicFile& operator=(const HXCAtomicFile&) = delete;

  // Starts the replacement of `path` through path + `suffix` (a unique name when null),
  // created with exactly `mode`. 0, or -1 with error().
  int begin(const char* path, const char* suffix, mode_t mode);
  // As begin for a file that keeps what it was: an existing file's permission bits within
  // `keep_mask` and, with `keep_owner`, its owner and group; `new_mode` for a new file.
  int begin_keep(const char* path, const char* suffix, mode_t new_mode, mode_t keep_mask,
                 bool keep_owner);
  // Appends all of the bytes. 0, or -1 with error().
  int write(const void* data, size_t len);
  // The temporary file's descriptor (for its times or owner), -1 when none is open.
  int fd() const;
  // Flushes, renames over the path (refusing an existing one with `must_be_new`, EEXIST) and
  // flushes the directory. 0; -1 the flush failed, -2 the rename failed, each with error();
  // the temporary file is gone either way.
  int commit(bool must_be_new = false);
  // Removes the temporary file; the path stays as it was.
  void abort();
  // The system error number of the last failure, 0 before any.
  int error() const;

 private:
  at_os_atomic_file_s* af_;
};

// begin, write and commit of a whole content: 0, or -1 with the error number in *err (may be
// null).
int HXCWriteFileAtomic(const char* path, const void* data, size_t len, mode_t mode, int* err);
