/*
 * Where the host UUID code keeps its files, and the file operations it uses: a directory
 * ("handle") that must exist, a file ("key") in it, the named value "OS_UUID" in that file, and
 * whole-file reads and atomic replacements. Every write replaces its file atomically (a
 * temporary file beside it, flushed and renamed), so a reader or a crash sees the old content
 * or the new one; writers of one file must be serialised (the host lock of uuid_lock.h).
 *
 * On Solaris a non-empty PKG_INSTALL_ROOT is put in front of every directory. Results are
 * codes of os_uuid.h.
 */
#ifndef UUID_STORE_H
#define UUID_STORE_H

#include <stddef.h>

#include "client/osd/at_os.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UUID_PATH_MAX 1023

#define UUID_ETC_DIR "/etc"
#define UUID_ROOT_DIR "/"
#define UUID_FILE_NAME ".hostuuid"
#define UUID_CHECKSUM_FILE_NAME ".hashhostuuid"
#define UUID_STATE_FILE_NAME ".statehostuuid"
#define UUID_LOCK_FILE_NAME ".lockhostuuid"
#define UUID_VALUE_NAME "OS_UUID"
#define UUID_FILE_MODE 0644

/* Set by the test suite to the identities ("device:inode", separated by commas) of the
 * machine's own directories that the host UUID files live in ("/" and "/etc"): no file is
 * then written in any of them, only in a directory a test has put in their place. */
#define UUID_TEST_GUARD_VARIABLE "QLNS_UNDER_TEST"

/* 1 when the guard above forbids writing path (and says so on standard error), else 0. */
int uuid_store_machine_path(const char *path);

/* The directory (install root in front where that applies) into handle; it must exist as a
 * directory. 0; 1 too long; 23 missing. */
int reg_open_handle(const char *dir, char handle[UUID_PATH_MAX + 1]);
/* handle + "/" + name into path: 0, or 1 when longer than UUID_PATH_MAX. */
int reg_key_path(const char *handle, const char *name, char path[UUID_PATH_MAX + 1]);
/* dir + "/" + name with the install root in front, without checking the directory. 0 or 1. */
int uuid_store_path(const char *dir, const char *name, char path[UUID_PATH_MAX + 1]);

/* The whole file in a new malloc block with a NUL after the data. 0; 7 cannot be opened;
 * 12 size unknown; 13 empty; 9 read error; 3 no memory. */
int uuid_store_read_file(const char *path, char **data, size_t *len);
/* Replaces the file with the bytes, mode 0644. 0; 7 cannot be created; 8 write failed; 3 no
 * memory. */
int uuid_store_write_file(const char *path, const void *data, size_t len);

/* The two halves of uuid_store_write_file, so that several files can be made ready before any
 * of them replaces its predecessor. Begin writes head and then body into a new temporary file
 * (mode 0644) beside path: 0 with *af open, or 7, 8 or 3 with nothing left behind. Commit puts
 * it in place of the file: 0, or 8 with the old file kept. at_os_atomic_abort drops a begun
 * file. */
int uuid_store_begin(at_os_atomic_file_t *af, const char *path, const void *head, size_t head_len,
                     const void *body, size_t body_len);
int uuid_store_commit(at_os_atomic_file_t *af);

/* The value of "OS_UUID" in the file: everything after the first "OS_UUID:" to the end of the
 * file, in a new malloc block with a NUL after it. The codes of uuid_store_read_file, and 13
 * when there is no "OS_UUID:". */
int reg_uuid_get_string_value(const char *path, char **value, size_t *len);
/* uuid_store_begin of the file content "OS_UUID:" + the value (no line end). */
int reg_uuid_set_string_value(at_os_atomic_file_t *af, const char *path, const char *value,
                              size_t len);

/* 1 when something exists at the path (anything, even what cannot be read), else 0. */
int uuid_store_exists(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* UUID_STORE_H */
