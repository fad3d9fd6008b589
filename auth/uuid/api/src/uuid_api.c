/*
 * The host UUID API; see os_uuid.h. Reading takes the primary copy, else the second copy, and
 * accepts it only when it matches the checksum file. Creating runs under the host lock, so
 * that concurrent creators on the host end with one UUID; it replaces an existing UUID only on
 * a reset, and never because a copy that exists could not be read or checked (a host's
 * identity must not change because a file was damaged).
 */
#include "uuid/api/include/os_uuid.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "client/osd/at_os.h"
#include "uuid/api/src/uuid_checksum.h"
#include "uuid/api/src/uuid_gen.h"
#include "uuid/api/src/uuid_hypervisor.h"
#include "uuid/api/src/uuid_lock.h"
#include "uuid/api/src/uuid_store.h"
#include "uuid/api/src/uuid_text.h"
#include "uuid/api/src/uuid_trace.h"

/* The text needs only 39 bytes (38 and the terminator); the size is the one the header promises to
   callers of os_uuid_to_string. */
#define UUID_TEXT_BUFFER_SIZE 1024

int uuid_initialize(const uuid_attr_t *attrs, int count, uuid_handle_t *handle)
{
    (void)attrs;
    (void)count;
    (void)handle;
    /* The settings are taken up before the first trace line, so that line already follows them. */
    uuid_trace_setup();
    uuid_trace(UUID_TRACE_PROGRESS, "\tuuid_initialize: done.\n");
    return 0;
}

int uuid_terminate(uuid_handle_t handle)
{
    (void)handle;
    return 0;
}

int uuid_free(uuid_handle_t handle, void *block)
{
    (void)handle;
    free(block);
    return 0;
}

/* The UUID text of the copy in dir. */
static int read_copy(const char *dir, char **text, size_t *len)
{
    /* The path is built in two steps, directory to handle and handle to file. Each step runs only
       while rc is 0, so the first failure is the one returned. */
    char handle[UUID_PATH_MAX + 1];
    char path[UUID_PATH_MAX + 1];
    int rc = reg_open_handle(dir, handle);

    if (rc == 0)
        rc = reg_key_path(handle, UUID_FILE_NAME, path);
    if (rc == 0)
        rc = reg_uuid_get_string_value(path, text, len);
    if (rc == 0)
        uuid_trace(UUID_TRACE_DETAIL, "\tget_os_uuid_str: %s holds %s.\n", path, *text);
    return rc;
}

/* 0 when the checksum file holds the text's checksum; 7 without the file; 11 otherwise. */
static int check_text(const char *text, size_t len)
{
    unsigned char want[UUID_CHECKSUM_LEN];
    unsigned char got[UUID_CHECKSUM_LEN];
    char path[UUID_PATH_MAX + 1];
    size_t have = 0;
    int fd = -1;
    int rc;

    if (uuid_checksum(text, len, want) != 0)
        return UUID_ERR_CHECKSUM_COMPUTE;
    rc = uuid_store_path(UUID_ETC_DIR, UUID_CHECKSUM_FILE_NAME, path);
    if (rc != 0)
        return rc;
    /* Every failure to open gives this code, not only a missing file. */
    if (open_cloexec(path, O_RDONLY | O_NOCTTY, 0, &fd) != 0)
        return UUID_ERR_OPEN;
    /* A short read is continued. End of file or an error leaves have below the checksum length,
       which ends as a mismatch; bytes after that length are not read, so a longer file can still
       match. */
    while (have < sizeof got) {
        ssize_t n = read(fd, got + have, sizeof got - have);
        if (n <= 0)
            break;
        have += (size_t)n;
    }
    close(fd);
    /* The length is tested before the comparison because got is filled only up to have. */
    return have == sizeof got && memcmp(got, want, sizeof got) == 0 ? 0 : UUID_ERR_CHECKSUM;
}

int get_os_uuid_str(uuid_handle_t handle, char **text, int *len)
{
    char *t = NULL;
    size_t n = 0;
    int rc;

    (void)handle;
    if (text == NULL)
        return UUID_ERR_INTERNAL;
    *text = NULL;
    /* Both results are cleared before anything can fail, so a caller sees null and 0 after an
       error. */
    if (len != NULL)
        *len = 0;
    uuid_trace(UUID_TRACE_PROGRESS, "\tget_os_uuid_str: entry.\n");
    rc = read_copy(UUID_ETC_DIR, &t, &n);
    if (rc != 0) {
        uuid_trace(UUID_TRACE_PROGRESS, "\tget_os_uuid_str_red : primary copy failed with %d.\n",
                   rc);
        /* The second copy's result replaces the first one's: a primary without an entry (13) and a
           missing second copy (7) give 7. */
        rc = read_copy(UUID_ROOT_DIR, &t, &n);
    }
    /* The check comes after the choice of copy. A primary that can be read but does not match
       gives 11 at once, even if the second copy is intact. */
    if (rc == 0)
        rc = check_text(t, n);
    if (rc != 0) {
        /* After a mismatch t holds the rejected text, which must not reach the caller; free also
           accepts the null left when nothing was read. */
        free(t);
        uuid_trace(UUID_TRACE_PROGRESS, "\tget_os_uuid_str: failed with %d.\n", rc);
        return rc;
    }
    *text = t;
    if (len != NULL)
        *len = (int)n;
    return 0;
}

int get_os_uuid(uuid_handle_t handle, os_uuid **uuid)
{
    char *text = NULL;
    int len = 0;
    int rc;

    if (uuid == NULL)
        return UUID_ERR_INTERNAL;
    *uuid = NULL;
    /* Reading, fallback and checksum are all left to get_os_uuid_str, so a record comes only from
       a text that passed the check. */
    rc = get_os_uuid_str(handle, &text, &len);
    if (rc != 0)
        return rc;
    *uuid = malloc(sizeof **uuid);
    if (*uuid == NULL) {
        uuid_trace(UUID_TRACE_ERROR, "\tos_string_to_uuid: error in malloc.\n");
        free(text);
        return UUID_ERR_NO_MEMORY;
    }
    uuid_text_parse(text, (size_t)len, *uuid);
    free(text);
    return 0;
}

/* The new host UUID: the Xen control domain's, else (without an inventory) the VMware BIOS
 * UUID, else a generated one. The caller holds the host lock. */
static int new_host_uuid(char text[OS_UUID_TEXT_LEN + 1], os_uuid *uuid)
{
    int rc = uuid_xen_control_domain(text);

    /* Running out of memory says nothing about the host, so it ends the attempt instead of leading
       to a generated UUID. */
    if (rc == UUID_ERR_NO_MEMORY)
        return rc;
    /* The VMware probe runs only when there is no Xen inventory. An inventory without a usable
       entry goes straight to generation. */
    if (rc == UUID_XEN_FOUND || (rc == UUID_XEN_NO_INVENTORY && uuid_vmware_probe(text) == 0)) {
        uuid_trace(UUID_TRACE_PROGRESS, "\tcreate_os_uuid: hypervisor gives %s.\n", text);
        /* Here the text comes first and the record is parsed from it, so the stored text keeps the
           hypervisor's letter case; below, the text is formatted from the record. */
        uuid_text_parse(text, OS_UUID_TEXT_LEN, uuid);
        return 0;
    }
    if (uuid_generate_v1_locked(uuid) != 0)
        return UUID_ERR_GENERATE;
    uuid_text_format(uuid, text);
    return 0;
}

/* Indexes into both path and af, and also the order of replacement. The checksum must stay at 0,
   because the loop over the copies starts at 1. */
enum { FILE_CHECKSUM, FILE_PRIMARY, FILE_SECOND, FILE_COUNT };

/* Stores the text and its checksum. All three files are written out before any of them
 * replaces its predecessor, so a failure while writing changes nothing; the checksum goes in
 * first, so that a crash during the first creation leaves no copy behind and the next creator
 * starts afresh. */
static int store_host_uuid(const char *text, size_t len)
{
    unsigned char sum[UUID_CHECKSUM_LEN];
    char etc[UUID_PATH_MAX + 1];
    char root[UUID_PATH_MAX + 1];
    char path[FILE_COUNT][UUID_PATH_MAX + 1];
    at_os_atomic_file_t af[FILE_COUNT];
    int begun = 0;
    int rc;
    int i;

    if (uuid_checksum(text, len, sum) != 0) {
        uuid_trace(UUID_TRACE_ERROR, "\tcreate_os_uuid: error in hmac-sha1.\n");
        return UUID_ERR_CHECKSUM_COMPUTE;
    }
    /* All three paths are made before any file is begun, so a failure up to here has nothing to
       undo. */
    rc = reg_open_handle(UUID_ETC_DIR, etc);
    if (rc == 0)
        rc = reg_key_path(etc, UUID_CHECKSUM_FILE_NAME, path[FILE_CHECKSUM]);
    if (rc == 0)
        rc = reg_key_path(etc, UUID_FILE_NAME, path[FILE_PRIMARY]);
    if (rc != 0) {
        uuid_trace(UUID_TRACE_ERROR, "\tcreate_os_uuid: error in reg_open_handle.\n");
        return rc;
    }
    rc = reg_open_handle(UUID_ROOT_DIR, root);
    if (rc == 0)
        rc = reg_key_path(root, UUID_FILE_NAME, path[FILE_SECOND]);
    if (rc != 0) {
        uuid_trace(UUID_TRACE_ERROR, "\tcreate_os_uuid: error in create_os_uuid_red for handle.\n");
        return rc;
    }

    /* The checksum is stored as raw bytes, without the entry name that stands before the text in
       the two copies. */
    rc = uuid_store_begin(&af[FILE_CHECKSUM], path[FILE_CHECKSUM], "", 0, sum, sizeof sum);
    if (rc == UUID_ERR_OPEN)
        uuid_trace(UUID_TRACE_ERROR, "\twriteHashToFile: Error in fopen %s\n", path[FILE_CHECKSUM]);
    else if (rc == UUID_ERR_WRITE)
        uuid_trace(UUID_TRACE_ERROR, "\twriteToFile: error in fwrite.\n");
    if (rc != 0)
        uuid_trace(UUID_TRACE_ERROR, "\tcreate_os_uuid: error in writeHashToFile.\n");
    /* begun counts the files written out. The break skips the increment, so when the second copy
       (index 2) fails, begun stays 2 and the loop below aborts indexes 0 and 1; when the checksum
       fails it is 0. */
    for (begun = rc == 0 ? 1 : 0; rc == 0 && begun < FILE_COUNT; begun++) {
        rc = reg_uuid_set_string_value(&af[begun], path[begun], text, len);
        if (rc == UUID_ERR_OPEN) {
            uuid_trace(UUID_TRACE_ERROR, "\tcreateFile: Error in fopen %s.\n", path[begun]);
            uuid_trace(UUID_TRACE_ERROR, "\tcreate_os_uuid: error in reg_create_key %s.\n",
                       path[begun]);
        } else if (rc != 0) {
            uuid_trace(UUID_TRACE_ERROR, "\twriteToFile: Error in fwrite.\n");
            uuid_trace(UUID_TRACE_ERROR, "\tcreate_os_uuid: error in reg_uuid_set_string_value %s:%s\n",
                       UUID_VALUE_NAME, text);
        }
        if (rc != 0)
            break;
    }
    /* Commits in index order, or aborts, depending on rc. If the primary's commit fails at 1, the
       second copy is aborted at 2, while the checksum committed at 0 stays in place. */
    for (i = 0; i < begun; i++) {
        if (rc != 0) {
            at_os_atomic_abort(&af[i]);
            continue;
        }
        rc = uuid_store_commit(&af[i]);
        if (rc != 0)
            uuid_trace(UUID_TRACE_ERROR, "\twriteToFile: Error in fwrite.\n");
    }
    return rc;
}

int create_os_uuid(uuid_handle_t handle, os_uuid **uuid, int reset)
{
    char text[OS_UUID_TEXT_LEN + 1];
    char path[UUID_PATH_MAX + 1];
    uuid_host_lock_t lock;
    os_uuid *made;
    int rc;

    if (uuid == NULL)
        return UUID_ERR_INTERNAL;
    *uuid = NULL;
    uuid_trace(UUID_TRACE_PROGRESS, "\tcreate_os_uuid: entry, reset %d.\n", reset);
    /* Taken before looking for an existing UUID, so that the look and the store are one step for
       other creators: one that had to wait finds the finished UUID and answers 4. Each return from
       here on must unlock first. */
    rc = uuid_host_lock(&lock);
    if (rc != 0)
        return rc;
    if (!reset) {
        /* Fills *uuid on success, so the caller owns a record to free although the answer is
           UUID_ERR_EXISTS. */
        rc = get_os_uuid(handle, uuid);
        if (rc == 0) {
            uuid_host_unlock(&lock);
            return UUID_ERR_EXISTS;
        }
        /* A path that cannot be built counts as an existing copy, so doubt leads to refusal.
           Creation goes on only when both copies are known to be absent; otherwise the read's own
           code is returned. */
        if ((uuid_store_path(UUID_ETC_DIR, UUID_FILE_NAME, path) != 0 || uuid_store_exists(path)) ||
            (uuid_store_path(UUID_ROOT_DIR, UUID_FILE_NAME, path) != 0 || uuid_store_exists(path))) {
            uuid_trace(UUID_TRACE_PROGRESS,
                       "\tcreate_os_uuid: stored host UUID unusable (%d); not replaced without "
                       "reset.\n", rc);
            uuid_host_unlock(&lock);
            return rc;
        }
    }
    /* Allocated before anything is stored, so a lack of memory here cannot leave the caller with
       an error after the host's UUID has changed. */
    made = malloc(sizeof *made);
    if (made == NULL) {
        uuid_trace(UUID_TRACE_ERROR, "\tcreate_os_uuid: error in malloc.\n");
        uuid_host_unlock(&lock);
        return UUID_ERR_NO_MEMORY;
    }
    rc = new_host_uuid(text, made);
    if (rc == 0)
        rc = store_host_uuid(text, strlen(text));
    /* The files are settled by now; what follows touches only this call's own memory. */
    uuid_host_unlock(&lock);
    if (rc != 0) {
        free(made);
        return rc;
    }
    uuid_trace(UUID_TRACE_PROGRESS, "\tcreate_os_uuid: stored %s.\n", text);
    *uuid = made;
    return 0;
}

int get_os_uuid_str_new(uuid_handle_t handle, char **text, int *len)
{
    os_uuid u;

    (void)handle;
    if (text == NULL)
        return UUID_ERR_INTERNAL;
    *text = NULL;
    if (len != NULL)
        *len = 0;
    /* Generated before the buffer is allocated, so a failure here has nothing to free and leaves
       *text null. */
    if (os_uuid_generate(&u) != 0)
        return UUID_ERR_GENERATE;
    *text = malloc(UUID_TEXT_BUFFER_SIZE);
    if (*text == NULL) {
        uuid_trace(UUID_TRACE_ERROR, "\tget_os_uuid_str_new: error in malloc.\n");
        return UUID_ERR_NO_MEMORY;
    }
    uuid_text_format(&u, *text);
    if (len != NULL)
        *len = OS_UUID_TEXT_LEN;
    return 0;
}

int os_uuid_to_string(uuid_handle_t handle, const os_uuid *uuid, char **text, int *len)
{
    (void)handle;
    if (uuid == NULL || text == NULL)
        return UUID_ERR_INTERNAL;
    *text = malloc(UUID_TEXT_BUFFER_SIZE);
    if (*text == NULL) {
        uuid_trace(UUID_TRACE_ERROR, "\tos_uuid_to_string: error in malloc.\n");
        return UUID_ERR_NO_MEMORY;
    }
    uuid_text_format(uuid, *text);
    /* Set only on success and always 38, not the size of the buffer. */
    if (len != NULL)
        *len = OS_UUID_TEXT_LEN;
    return 0;
}

/* Writes nothing through uuid, so a caller that looks at its pointer after the 0 must have set it
   beforehand. */
int create_host_uuid(uuid_handle_t handle, os_uuid **uuid, int reset)
{
    (void)handle;
    (void)uuid;
    (void)reset;
    return 0;
}

/* Leaves *text and *len as the caller had them, in spite of the success code. */
int get_host_uuid_str(uuid_handle_t handle, char **text, int *len)
{
    (void)handle;
    (void)text;
    (void)len;
    return 0;
}
