/*
 * The host lock, which serialises whoever creates the host UUID or generates a UUID: the
 * threads of a process through a mutex, the processes of the host through an exclusive flock on
 * the lock file "/etc/.lockhostuuid". The lock file belongs to root (or the effective user) and
 * is open to no one else, so an unprivileged process can neither hold up the privileged ones
 * nor take part; it goes on with the mutex alone, which is enough for what it may do (read the
 * host UUID, and nothing that writes the UUID files).
 */
#ifndef UUID_LOCK_H
#define UUID_LOCK_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct uuid_host_lock_s {
    int fd; /* the locked lock file; -1 when the process holds only the mutex */
} uuid_host_lock_t;

/* How long a process waits for another one to release the lock file. */
#define UUID_LOCK_TIMEOUT_MS 30000

/* Takes the lock: 0 when held; 5 when another process held the lock file past the time-out
 * (nothing is then held). A lock file that cannot be opened or is not trustworthy leaves the
 * process with the mutex alone. */
int uuid_host_lock(uuid_host_lock_t *lock);
void uuid_host_unlock(uuid_host_lock_t *lock);

/* Test seam: the time-out in milliseconds (UUID_LOCK_TIMEOUT_MS when never set). */
void uuid_host_lock_set_timeout_ms(long ms);

#ifdef __cplusplus
}
#endif

#endif /* UUID_LOCK_H */
