/*
 * The host lock; see uuid_lock.h.
 */
#include "uuid/api/src/uuid_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "client/osd/at_os.h"
#include "uuid/api/include/os_uuid.h"
#include "uuid/api/src/uuid_store.h"
#include "uuid/api/src/uuid_trace.h"

/* Serialises callers in two layers: a process-wide mutex taken first, then an exclusive flock on a
   file, polled until a deadline. The mutex stays held from a successful uuid_host_lock to the
   matching uuid_host_unlock, even when no lock file could be used and fd is -1. Only the time-out
   path gives the mutex back itself, so unlock must not follow a failed lock. */
#define UUID_LOCK_POLL_MS 1

static pthread_mutex_t host_mutex = PTHREAD_MUTEX_INITIALIZER;
static long timeout_ms = UUID_LOCK_TIMEOUT_MS;

/* With 0, a lock file held elsewhere fails at the first attempt, without a sleep. */
void uuid_host_lock_set_timeout_ms(long ms)
{
    timeout_ms = ms;
}

/* The lock file, or -1 when this process cannot or must not use one. */
static int open_lock_file(void)
{
    char path[UUID_PATH_MAX + 1];
    struct stat st;
    int fd = -1;

    if (uuid_store_path(UUID_ETC_DIR, UUID_LOCK_FILE_NAME, path) != 0 ||
        uuid_store_machine_path(path) ||
        open_cloexec(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY, 0600, &fd) != 0)
        return -1;
    /* Checks the open descriptor, not the path, so the file judged is the one that gets locked.
       Mode 0600 passes; 0644 leaves 044 under the mask and is refused. */
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 077) != 0) {
        uuid_trace(UUID_TRACE_PROGRESS, "\tuuid_host_lock: lock file %s not used.\n", path);
        close(fd);
        return -1;
    }
    return fd;
}

static long now_ms(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    /* For example, 2 s and 345678901 ns give 2345. */
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int uuid_host_lock(uuid_host_lock_t *lock)
{
    long deadline;
    int fd;

    pthread_mutex_lock(&host_mutex);
    lock->fd = -1;
    fd = open_lock_file();
    if (fd < 0)
        return 0;
    deadline = now_ms() + timeout_ms;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            /* A file system without flock: no worse off than without a lock file. */
            close(fd);
            return 0;
        }
        if (now_ms() >= deadline) {
            uuid_trace(UUID_TRACE_ERROR, "\tuuid_host_lock: the host UUID lock is held by "
                                         "another process.\n");
            close(fd);
            pthread_mutex_unlock(&host_mutex);
            return UUID_ERR_GENERATE;
        }
        at_os_sleep_i(UUID_LOCK_POLL_MS * 1000L);
    }
    lock->fd = fd;
    return 0;
}

void uuid_host_unlock(uuid_host_lock_t *lock)
{
    /* The file lock goes first, while the mutex still protects it; otherwise the next thread could
       find the file still locked by this one. */
    if (lock->fd >= 0) {
        flock(lock->fd, LOCK_UN);
        close(lock->fd);
        lock->fd = -1;
    }
    pthread_mutex_unlock(&host_mutex);
}
