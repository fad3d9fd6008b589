#define AT_ERR_SOURCE "atconfig_file"
/*
 * The configuration file back end: the whole file is read into a tree, every read is answered
 * from the tree, and every change rewrites the whole file through the atomic file writer, under
 * a file lock that serialises every process using the file.
 *
 * Each operation that looks at sections or values takes the source lock for writing and first
 * reloads the file when another process changed it (a new file, or a new modification time), so
 * that a change never overwrites another process's change that reached the file first. A
 * commit forces the modification time forward when the clock did not move it, so that even a
 * file system that keeps whole seconds shows every commit to the other processes.
 *
 * Writers exclude each other whatever holds them: the file lock is an open-file-description lock
 * (other processes, and other stores of this process), and stores of one process on one lock
 * file also queue on a lock of the process's own, so that they wait for each other instead of
 * polling. The lock is never held on the configuration file itself, which every commit replaces:
 * a store whose lock name is its file locks the file's ".lock" sibling. Temporary files carry
 * the writer's process and a counter, and the first commit of a store removes what writers that
 * died left behind.
 */
#include "client/atconfig/atconfig_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <sys/utime.h>
#endif

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/osd/at_os.h"
#include "client/osd/at_os_pthread.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

#define RECORD(code, text) AT_ERR_PUT(AT_LIB_CONFIG, 0, (code), (text))

#define STORE(c) ((atconfig_file_store_t *)(c)->store)
#define ROOT(c) ((atconfig_file_section_t *)(c)->root)

/* The lock of one lock file among this process's stores: held by one store at a time, whichever
 * of its threads takes or gives it back. Entries live while a store uses them. */

typedef struct atcf_proc_lock_s {
    uint64_t dev;
    uint64_t ino;
    int users;
    const void *owner; /* the store holding it, or null */
    pthread_cond_t freed;
    struct atcf_proc_lock_s *next;
} atcf_proc_lock_t;

static pthread_mutex_t proc_locks_mutex = PTHREAD_MUTEX_INITIALIZER;
static atcf_proc_lock_t *proc_locks;

/* A child has only the thread that forked: no other thread of it holds a lock, and the mutex is
 * not left held by a thread that is gone. */
static void proc_locks_prepare(void)
{
    pthread_mutex_lock(&proc_locks_mutex);
}

static void proc_locks_parent(void)
{
    pthread_mutex_unlock(&proc_locks_mutex);
}

static void proc_locks_child(void)
{
    atcf_proc_lock_t *e;

    for (e = proc_locks; e != NULL; e = e->next) {
        e->owner = NULL;
        pthread_cond_init(&e->freed, NULL); /* its waiters were threads of the parent */
    }
    pthread_mutex_unlock(&proc_locks_mutex);
}

static void proc_locks_once(void)
{
    pthread_atfork(proc_locks_prepare, proc_locks_parent, proc_locks_child);
}

static atcf_proc_lock_t *proc_lock_get(const char *path, const struct stat *lock_file)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    atcf_proc_lock_t *e;
    uint64_t dev, ino;

    if (at_os_file_identity(path, lock_file, &dev, &ino) != 0)
        return NULL;
    pthread_once(&once, proc_locks_once);
    pthread_mutex_lock(&proc_locks_mutex);
    for (e = proc_locks; e != NULL; e = e->next)
        if (e->dev == dev && e->ino == ino)
            break;
    if (e == NULL && (e = at_calloc(sizeof *e, NULL)) != NULL) {
        e->dev = dev;
        e->ino = ino;
        pthread_cond_init(&e->freed, NULL);
        e->next = proc_locks;
        proc_locks = e;
    }
    if (e != NULL)
        e->users++;
    pthread_mutex_unlock(&proc_locks_mutex);
    return e;
}

static void proc_lock_put(atcf_proc_lock_t *e)
{
    atcf_proc_lock_t **p;

    if (e == NULL)
        return;
    pthread_mutex_lock(&proc_locks_mutex);
    if (--e->users == 0) {
        for (p = &proc_locks; *p != NULL; p = &(*p)->next) {
            if (*p == e) {
                *p = e->next;
                break;
            }
        }
        pthread_cond_destroy(&e->freed);
        at_free(e);
    }
    pthread_mutex_unlock(&proc_locks_mutex);
}

static void proc_lock_take(atcf_proc_lock_t *e, const void *owner)
{
    pthread_mutex_lock(&proc_locks_mutex);
    while (e->owner != NULL && e->owner != owner)
        pthread_cond_wait(&e->freed, &proc_locks_mutex);
    e->owner = owner;
    pthread_mutex_unlock(&proc_locks_mutex);
}

static void proc_lock_give(atcf_proc_lock_t *e)
{
    pthread_mutex_lock(&proc_locks_mutex);
    e->owner = NULL;
    pthread_cond_broadcast(&e->freed);
    pthread_mutex_unlock(&proc_locks_mutex);
}

/* The source lock, held by the process: nested holders share one file lock. */

static int source_lock(atconfig_file_store_t *st, int write)
{
    int rc = 0;

    pthread_mutex_lock(&st->hold_mutex);
    if (st->holds == 0)
        proc_lock_take(st->proc_lock, st);
    if (st->holds == 0 || (write && !st->hold_write)) {
        rc = write ? QLNSAT_WLOCK(st->flock) : QLNSAT_RLOCK(st->flock);
        if (rc == 0 && write)
            st->hold_write = 1;
    }
    if (rc == 0)
        st->holds++;
    else if (st->holds == 0)
        proc_lock_give(st->proc_lock);
    pthread_mutex_unlock(&st->hold_mutex);
    return rc != 0 ? RECORD(rc, "Failed to lock config file") : 0;
}

static int source_unlock(atconfig_file_store_t *st)
{
    int rc = 0;

    pthread_mutex_lock(&st->hold_mutex);
    if (st->holds == 0) {
        pthread_mutex_unlock(&st->hold_mutex);
        return RECORD(QLNSAT_ERR_LOCKNOTOWNER, "Config file not locked");
    }
    if (--st->holds == 0) {
        rc = QLNSAT_RELEASE(st->flock);
        st->hold_write = 0;
        proc_lock_give(st->proc_lock);
    }
    pthread_mutex_unlock(&st->hold_mutex);
    return rc != 0 ? RECORD(rc, "Failed to unlock config file") : 0;
}

/* Reading the file */

static int read_whole(const char *path, char **buf, size_t *len)
{
    int fd = -1;
    int err = EINTR;
    size_t cap = 0, got = 0;
    char *data = NULL;
    struct stat st;
    int i;

    *buf = NULL;
    *len = 0;
    for (i = 0; i < AT_OS_EINTR_RETRIES && err == EINTR; i++)
        err = at_os_open_nr(path, O_RDONLY, &fd);
    if (err == ENOENT)
        return QLNSAT_ERR_NOTFOUND;
    if (err != 0)
        return QLNSAT_ERR_FILEOPEN;
    cap = fstat(fd, &st) == 0 && st.st_size > 0 ? (size_t)st.st_size + 1 : 4096;
    for (;;) {
        ssize_t n;
        if (got + 1 >= cap || data == NULL) {
            char *grown;
            if (data != NULL)
                cap *= 2;
            if (cap > 0x7fffffff || (grown = at_realloc(data, (int)cap)) == NULL) {
                close(fd);
                at_free(data);
                return QLNSAT_ERR_NOMEM;
            }
            data = grown;
        }
        n = read(fd, data + got, cap - got - 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            /* Part of a file is not the file: a commit from it would lose the rest. */
            kqrlog_msg(QLNSAT_LOG_ERROR, "Failed to read config file (%s); err %d\n", path, errno);
            close(fd);
            at_free(data);
            return QLNSAT_ERR_READ;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    data[got] = '\0';
    *buf = data;
    *len = got;
    return 0;
}

/* Loads the file into the tree. The first load reads straight into it; a reload reads into a
 * tree of its own and merges, so that the nodes callers hold stay the same nodes. */
static int load_config(atconfig_t *c, int take_lock, int reload)
{
    atconfig_file_store_t *st = STORE(c);
    atconfig_file_section_t *root = ROOT(c), *read_root = NULL;
    char *text = NULL;
    size_t len = 0;
    int rc;

    atcf_section_ref(root);
    if (reload) {
        read_root = atcf_root_new();
        if (read_root == NULL) {
            atcf_section_unref(root);
            return RECORD(QLNSAT_ERR_NOMEM, "Unable to create config section");
        }
    }
    rc = take_lock ? source_lock(st, 0) : 0;
    if (rc == 0) {
        rc = read_whole(st->source.str, &text, &len);
        if (take_lock)
            source_unlock(st);
        if (rc == QLNSAT_ERR_NOMEM || rc == QLNSAT_ERR_READ)
            RECORD(rc, "Unable to read config file");
        /* Until the file is read whole again, the tree may lack what another process wrote. */
        st->unread = rc == QLNSAT_ERR_READ;
    }
    if (rc == 0) {
        rc = atcf_parse(reload ? read_root : root, text, len);
        if (reload)
            atcf_merge(root, read_root, rc == 0);
    }
    at_free(text);
    atcf_tree_free(read_root);
    atcf_section_unref(root);
    return rc;
}

/* Status of the file; *exists tells whether it is there (0 is returned when it is not). */
static int file_status(atconfig_file_store_t *st, struct stat *sb, int *exists)
{
    int rc = at_os_stat_i(st->source.str, sb);

    *exists = rc == 0;
    return rc == QLNSAT_ERR_NOTFOUND ? 0 : rc;
}

/* A file whose identity cannot be read counts as a new one each time. */
static void identity_of(atconfig_file_store_t *st, const struct stat *sb, uint64_t *dev,
                        uint64_t *ino)
{
    if (at_os_file_identity(st->source.str, sb, dev, ino) != 0) {
        *dev = UINT64_MAX;
        *ino = UINT64_MAX;
    }
}

static void remember(atconfig_file_store_t *st, const struct stat *sb)
{
    st->mtime_sec = (int64_t)AT_OS_ST_MTIME_SEC(sb);
    st->mtime_nsec = (int32_t)AT_OS_ST_MTIME_NSEC(sb);
    identity_of(st, sb, &st->dev, &st->ino);
}

/* Slot 2: reloads when the file changed since it was last seen. A new modification time in
 * seconds, a new one in nanoseconds that is not 0 (a commit below resets them to 0), or a new
 * file (every commit makes one) is a change. A missing file keeps the tree. */
static int file_refresh(atconfig_t *c)
{
    atconfig_file_store_t *st = STORE(c);
    struct stat sb;
    uint64_t dev, ino;
    int exists, rc;

    if (st == NULL || c->root == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "invalid config");
    rc = file_status(st, &sb, &exists);
    if (rc != 0)
        return RECORD(rc, "conf file stat failed");
    if (!exists)
        return 0;
    identity_of(st, &sb, &dev, &ino);
    if ((int64_t)AT_OS_ST_MTIME_SEC(&sb) == st->mtime_sec &&
        ((int32_t)AT_OS_ST_MTIME_NSEC(&sb) == st->mtime_nsec || AT_OS_ST_MTIME_NSEC(&sb) == 0) &&
        ino == st->ino && dev == st->dev && ino != UINT64_MAX)
        return 0;
    remember(st, &sb);
    rc = load_config(c, 0, 1);
    if (rc == QLNSAT_ERR_NOTFOUND)
        return 0; /* removed since the status was read: as a missing file, the tree stays */
    if (st->unread) {
        /* The file is read again at the next operation, not taken as seen. */
        st->mtime_sec = 0;
        st->mtime_nsec = 0;
        st->ino = 0;
        st->dev = 0;
    }
    return rc != 0 ? RECORD(rc, "load_config") : 0;
}

/* The suffix of a temporary file of this process: ".tmp.<process>.<counter>". */
static void temp_suffix(char *buf, size_t size)
{
    static unsigned long counter;
    unsigned long n = __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);

    snprintf(buf, size, ".tmp.%ld.%lu", (long)getpid(), n);
}

/* Whether a directory entry is a temporary file of the writers of base: "<base>.tmp" (the
 * fixed name of earlier writers) or "<base>.tmp.<anything>". */
static int is_temp_of(const char *entry, const char *base, size_t base_len)
{
    return strncmp(entry, base, base_len) == 0 && strncmp(entry + base_len, ".tmp", 4) == 0 &&
           (entry[base_len + 4] == '\0' || entry[base_len + 4] == '.');
}

/* Removes the temporary files of the file and of its recovery copy that writers which died
 * left behind. Called with the source lock held for writing, so no live writer has one. */
static void sweep_temp_files(const atconfig_file_store_t *st)
{
    const char *slash = strrchr(st->source.str, '/');
    const char *base = slash != NULL ? slash + 1 : st->source.str;
    const char *rbase = NULL;
    char dir[4096];
    struct dirent *e;
    DIR *d;
    int fd;

    if (slash == NULL)
        snprintf(dir, sizeof dir, ".");
    else if ((size_t)(slash - st->source.str) >= sizeof dir)
        return;
    else
        snprintf(dir, sizeof dir, "%.*s", slash == st->source.str ? 1 : (int)(slash - st->source.str),
                 st->source.str);
    if (st->recovery != NULL) {
        const char *rs = strrchr(st->recovery, '/');
        rbase = rs != NULL ? rs + 1 : st->recovery;
    }
#ifdef _WIN32
    (void)fd;
    if (at_os_opendir_i(dir, &d) != 0)
        return;
#else
    if (at_os_open_nr(dir, O_RDONLY | O_DIRECTORY, &fd) != 0)
        return;
    d = fdopendir(fd);
    if (d == NULL) {
        close(fd);
        return;
    }
#endif
    while ((e = readdir(d)) != NULL) {
        if (is_temp_of(e->d_name, base, strlen(base)) ||
            (rbase != NULL && is_temp_of(e->d_name, rbase, strlen(rbase)))) {
#ifdef _WIN32
            char entry[4096 + 260];
            snprintf(entry, sizeof entry, "%s/%s", dir, e->d_name);
            if (remove(entry) != 0 && errno != ENOENT)
#else
            if (unlinkat(dirfd(d), e->d_name, 0) != 0 && errno != ENOENT)
#endif
                kqrlog_msg(QLNSAT_LOG_WARNING, "Failed to remove leftover file (%s/%s); err %d\n",
                           dir, e->d_name, errno);
        }
    }
    closedir(d);
}

/* The recovery copy after a commit: the text just written, with the file's mode. A copy that
 * cannot be written is logged; the commit stands. */
static void refresh_recovery_copy(const atconfig_file_store_t *st, const char *text, size_t len,
                                  mode_t mode)
{
    at_os_atomic_file_t af;
    char suffix[64];
    int rc;

    temp_suffix(suffix, sizeof suffix);
    rc = at_os_atomic_begin_i(&af, st->recovery, suffix, mode);
    if (rc == 0) {
        rc = at_os_atomic_write(&af, text, len);
        if (rc != 0)
            at_os_atomic_abort(&af);
        else
            rc = at_os_atomic_commit(&af);
    }
    if (rc != 0)
        kqrlog_msg(QLNSAT_LOG_ERROR, "Failed to refresh the last known good copy (%s); err %d\n",
                   st->recovery, rc);
}

int atconfig_file_keep_recovery_copy(atconfig_t *c, const char *suffix)
{
    atconfig_file_store_t *st;
    size_t a, b;

    if (c == NULL || c->store == NULL || c->methods.commit_changes == NULL ||
        suffix == NULL || *suffix == '\0')
        return RECORD(QLNSAT_ERR_INVALIDARG, "invalid config");
    st = STORE(c);
    a = (size_t)st->source.len;
    b = strlen(suffix);
    at_free(st->recovery);
    st->recovery = at_alloc((int)(a + b + 1));
    if (st->recovery == NULL)
        return RECORD(QLNSAT_ERR_NOMEM, "Unable to alloc recovery copy name");
    memcpy(st->recovery, st->source.str, a);
    memcpy(st->recovery + a, suffix, b + 1);
    return 0;
}

/* Slot 3: writes the whole tree to a temporary file that replaces the configuration file. */
static int file_commit(atconfig_t *c, int take_lock)
{
    atconfig_file_store_t *st = STORE(c);
    at_os_atomic_file_t af;
    struct stat old, now;
    char suffix[64];
    int existed = 0, have_now;
    char *text = NULL;
    size_t len = 0;
    int rc;

    if (st == NULL || c->root == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "invalid config");
    rc = take_lock ? source_lock(st, 1) : 0;
    if (rc != 0)
        return rc;
    if (st->unread) {
        rc = RECORD(QLNSAT_ERR_READ, "config file could not be read, not written");
        goto out;
    }
    if (!st->swept) {
        sweep_temp_files(st);
        st->swept = 1;
    }
    rc = file_status(st, &old, &existed);
    if (rc != 0) {
        RECORD(rc, "stat of conf file failed");
        goto out;
    }
    rc = atcf_format(ROOT(c), &text, &len);
    if (rc != 0) {
        RECORD(rc, "Unable to allocate memory for configuration");
        goto out;
    }
    temp_suffix(suffix, sizeof suffix);
    rc = at_os_atomic_begin_i(&af, st->source.str, suffix, 0600);
    if (rc != 0) {
        RECORD(rc, rc == QLNSAT_ERR_FILEDELETE ? "Unable to delete config backup file"
                                               : "Fail to create tmp file");
        goto out;
    }
    rc = at_os_atomic_write(&af, text, len);
    if (rc != 0) {
        at_os_atomic_abort(&af);
        RECORD(QLNSAT_ERR_FILEWRITE, "Failed to write to conf file");
        goto out;
    }
    /* The clock may not have moved on since the last commit: the time goes one second past
     * the old file's, with whole seconds, so that every other process sees a change. The
     * times are set before the rename, so the file never shows up with the unforced ones. */
    have_now = fstat(af.fd, &now) == 0;
    if (have_now && existed && AT_OS_ST_MTIME_SEC(&now) <= AT_OS_ST_MTIME_SEC(&old)) {
#ifdef _WIN32
        struct __utimbuf64 times = {old.st_atime, old.st_mtime + 1};
        if (_futime64(af.fd, &times) == 0)
            have_now = fstat(af.fd, &now) == 0;
#else
        struct timespec times[2];
        times[0] = old.st_atim;
        times[1].tv_sec = old.st_mtim.tv_sec + 1;
        times[1].tv_nsec = 0;
        if (futimens(af.fd, times) == 0)
            have_now = fstat(af.fd, &now) == 0;
#endif
    }
    rc = at_os_atomic_commit(&af);
    if (rc != 0) {
        RECORD(rc, rc == QLNSAT_ERR_FILEWRITE ? "Failed to export configuration"
                                              : "Failed to rename tmp file");
        goto out;
    }
    if (!have_now) {
        rc = at_os_stat_i(st->source.str, &now);
        if (rc != 0) {
            RECORD(rc, "stat of conf file failed");
            goto out;
        }
    }
    /* The time the file carries now, so that this store's own write causes no reload. */
    remember(st, &now);
    if (st->recovery != NULL)
        refresh_recovery_copy(st, text, len, now.st_mode & 07777);
out:
    at_free(text);
    if (take_lock)
        source_unlock(st);
    return rc;
}

/* Locked operations: source lock for writing, then a reload of a changed file. */
static int lock_and_refresh(atconfig_t *c, int reload_failure_stops)
{
    atconfig_file_store_t *st = STORE(c);
    int rc;

    if (st == NULL || c->root == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "invalid config");
    rc = source_lock(st, 1);
    if (rc != 0)
        return rc;
    rc = file_refresh(c);
    if (rc != 0 && reload_failure_stops) {
        source_unlock(st);
        return rc;
    }
    return 0;
}

static void unlock_source(atconfig_t *c)
{
    source_unlock(STORE(c));
}

/* The section a handle refers to, checked against the tree: a section removed since gives
 * 0x6016, one removed and made again moves the handle to the new node. A null address means
 * the root when null_is_root. */
static int section_of(atconfig_t *c, atconfig_section_t *h, int null_is_root,
                      atconfig_file_section_t **out)
{
    atconfig_file_section_t *s, *now;
    int rc;

    *out = NULL;
    if (h == NULL && null_is_root) {
        *out = ROOT(c);
        return 0;
    }
    if (h == NULL || *h == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "config or section NULL");
    s = *h;
    if (s == ROOT(c)) {
        *out = s;
        return 0;
    }
    rc = atcf_resolve(ROOT(c), s->path.str, s->path.len, 0, &now, NULL);
    if (rc != 0 || now == NULL)
        return RECORD(QLNSAT_ERR_NOTFOUND, "Section not found");
    if (now != s) {
        atcf_section_ref(now);
        *h = now;
        atcf_section_unref(s);
    }
    *out = now;
    return 0;
}

static int check_name_arg(const at_string_t *name)
{
    return name == NULL || at_verify_string(name) != 0;
}

/* Slot 0 */
static int file_initialize(atconfig_t *c, const at_string_t *source, const at_string_t *lock_name)
{
    atconfig_file_store_t *st;
    at_string_t empty = {NULL, 0}, sibling = {NULL, 0};
    struct stat sb;
    int rc;

    if (c == NULL || check_name_arg(source) || check_name_arg(lock_name))
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid input parameters");
    /* A directory cannot be read as a file: refused before a lock file is made beside it. */
    if (source->len > 0 && stat(source->str, &sb) == 0 && S_ISDIR(sb.st_mode))
        return RECORD(QLNSAT_ERR_READ, "Configuration source is a directory");
    st = at_calloc(sizeof *st, NULL);
    if (st == NULL)
        return RECORD(QLNSAT_ERR_NOMEM, "Unable to allocate memory for store info");
    pthread_mutex_init(&st->hold_mutex, NULL);
    if (at_strcpy(&st->source, source) != 0) {
        pthread_mutex_destroy(&st->hold_mutex);
        at_free(st);
        return RECORD(QLNSAT_ERR_NOMEM, "Unable to allocate memory for store info");
    }
    /* Every commit replaces the file: a lock on it would be left behind on the old one. A
     * process that may not make the sibling (a user reading the global configuration) cannot
     * write the directory either, and so never commits: it locks the file itself as before. */
    if (lock_name->len == source->len && memcmp(lock_name->str, source->str, source->len) == 0) {
        int fd = -1;
        if (at_strinit(&sibling, source->str) != 0 || at_strcats(&sibling, ".lock") != 0) {
            at_strfini(&sibling);
            rc = RECORD(QLNSAT_ERR_NOMEM, "Unable to alloc config flock");
            goto fail;
        }
        if (at_os_open2_nr(sibling.str, O_RDWR | O_CREAT, 0644, &fd) == 0) {
            close(fd);
            lock_name = &sibling;
        }
    }
    st->flock = flock_new(&empty, lock_name);
    if (st->flock == NULL || stat(lock_name->str, &sb) != 0 ||
        (st->proc_lock = proc_lock_get(lock_name->str, &sb)) == NULL) {
        at_strfini(&sibling);
        rc = RECORD(QLNSAT_ERR_NOMEM, "Unable to alloc config flock");
        goto fail;
    }
    at_strfini(&sibling);
    c->store = st;
    c->root = atcf_root_new();
    if (c->root == NULL) {
        rc = RECORD(QLNSAT_ERR_CONFIGCREATE, "Fail to create root section, initialization failed");
        goto fail;
    }
    rc = load_config(c, 1, 0);
    if (rc == 0)
        return 0;
    if (rc == QLNSAT_ERR_FILEOPEN || rc == QLNSAT_ERR_NOTFOUND)
        return RECORD(QLNSAT_ERR_CONFIGLOAD, "Failed to load config data");
    RECORD(rc, "load_config");
fail:
    /* Nothing of a store that cannot be used is kept. */
    atcf_tree_free(ROOT(c));
    c->root = NULL;
    c->store = NULL;
    if (st->flock != NULL) {
        QLNSAT_LOCK_FINI(st->flock);
        at_free(st->flock);
    }
    proc_lock_put(st->proc_lock);
    at_strfini(&st->source);
    pthread_mutex_destroy(&st->hold_mutex);
    at_free(st);
    return rc;
}

/* Slot 1 */
static int file_finalize(atconfig_t *c)
{
    atconfig_file_store_t *st = STORE(c);

    if (st != NULL) {
        at_strfini(&st->source);
        if (st->flock != NULL) {
            QLNSAT_LOCK_FINI(st->flock);
            at_free(st->flock);
        }
        proc_lock_put(st->proc_lock);
        at_free(st->recovery);
        pthread_mutex_destroy(&st->hold_mutex);
        at_free(st);
    }
    atcf_tree_free(ROOT(c));
    c->store = NULL;
    c->root = NULL;
    return 0;
}

/* Slot 4 */
static int file_merge_configs(atconfig_t *c)
{
    (void)c;
    return 0;
}

/* Slot 5 */
static int file_is_recursive_keyname(atconfig_t *c, const at_string_t *name)
{
    (void)c;
    if (check_name_arg(name))
        return 1;
    return name->len > 0 && name->str[0] == '\\';
}

/* Slot 6 */
static int file_get_rootsection(atconfig_t *c, atconfig_section_t *out)
{
    if (out == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid section buffer");
    if (c->root == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid root section");
    atcf_section_ref(ROOT(c));
    *out = c->root;
    return 0;
}

/* The named subsection (a path) below the base; quiet leaves a missing one unrecorded. */
static int get_section(atconfig_t *c, atconfig_section_t *base, const at_string_t *name,
                       int create, atconfig_section_t *out, int quiet)
{
    atconfig_file_section_t *b, *s;
    int created = 0;
    int rc;

    if (check_name_arg(name) || out == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid input parameters");
    *out = NULL;
    if (create) {
        rc = atcf_check_section_name(name->str, name->len);
        if (rc != 0)
            return rc;
    }
    rc = lock_and_refresh(c, 0);
    if (rc != 0)
        return rc;
    rc = section_of(c, base, 1, &b);
    if (rc == 0) {
        rc = atcf_resolve(b, name->str, name->len, create, &s, &created);
        if (rc == QLNSAT_ERR_INVALIDARG)
            RECORD(rc, ATCF_ERR_LEADING_BACKSLASH);
        else if (rc == QLNSAT_ERR_NOMEM)
            RECORD(rc, "Unable to alloc config section");
        else if (rc == QLNSAT_ERR_NOTFOUND && !quiet)
            RECORD(rc, "Section not found");
        else if (rc == 0 && s == NULL)
            rc = RECORD(QLNSAT_ERR_INVALIDARG, "Section not found");
    }
    if (rc == 0) {
        atcf_section_ref(s);
        *out = s;
        if (created) {
            rc = file_commit(c, 0);
            if (rc != 0) {
                RECORD(rc, "commit_changes");
                *out = NULL;
                atcf_section_unref(s);
            }
        }
    }
    unlock_source(c);
    return rc;
}

/* Slot 7 */
static int file_get_section(atconfig_t *c, atconfig_section_t *base, const at_string_t *name,
                            int create, atconfig_section_t *out)
{
    return get_section(c, base, name, create, out, 0);
}

/* Slot 8 */
static int file_release_section(atconfig_t *c, atconfig_section_t *section)
{
    atconfig_file_section_t *s;

    (void)c;
    if (section == NULL || *section == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Section to remove is NULL");
    s = *section;
    *section = NULL;
    atcf_section_unref(s);
    return 0;
}

/* Slot 9 */
static int file_remove_section(atconfig_t *c, atconfig_section_t *base, const at_string_t *name,
                               int recursive)
{
    atconfig_file_section_t *b, *s = NULL;
    int rc;

    if (check_name_arg(name))
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid arguments, bad section name");
    rc = lock_and_refresh(c, 0);
    if (rc != 0)
        return rc;
    rc = section_of(c, base, 1, &b);
    if (rc == 0) {
        s = atcf_find_child(b, name->str, name->len);
        if (s == NULL)
            rc = RECORD(QLNSAT_ERR_NOTFOUND, "Section not found");
        else if (!recursive && s->subsections != NULL)
            rc = RECORD(QLNSAT_ERR_INVALIDARG, "Section has subsections, can't be removed");
    }
    if (rc == 0) {
        atcf_section_remove(s);
        rc = file_commit(c, 0);
        if (rc != 0)
            RECORD(rc, "commit_changes");
    }
    unlock_source(c);
    return rc;
}

/* Slot 10 */
static int file_remove_value(atconfig_t *c, atconfig_section_t *section, const at_string_t *name)
{
    atconfig_file_section_t *s;
    atconfig_file_key_t *v = NULL;
    int rc;

    if (check_name_arg(name))
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid key name");
    if (section == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "config or section NULL");
    rc = lock_and_refresh(c, 1);
    if (rc != 0)
        return rc;
    rc = section_of(c, section, 0, &s);
    if (rc == 0) {
        v = atcf_find_value(s, name->str, name->len);
        if (v == NULL)
            rc = RECORD(QLNSAT_ERR_NOTFOUND, "Value not found");
    }
    if (rc == 0) {
        atcf_remove_value(s, v);
        rc = file_commit(c, 0);
        if (rc != 0)
            RECORD(rc, "commit_changes");
    }
    unlock_source(c);
    return rc;
}

/* Slot 11 */
static int file_enumerate_sections(atconfig_t *c, atconfig_section_t *section, int index,
                                   at_string_t *name)
{
    atconfig_file_section_t *s;
    int rc;

    if (name == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid input parameters, secname NULL");
    if (section == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "config or section NULL");
    rc = lock_and_refresh(c, 1);
    if (rc != 0)
        return rc;
    rc = section_of(c, section, 0, &s);
    if (rc == 0) {
        if (index == 0)
            s->sub_cursor = s->subsections;
        if (s->sub_cursor == NULL) {
            rc = QLNSAT_ERR_ENDOFDATA;
        } else {
            rc = at_strcpy(name, &s->sub_cursor->named.name);
            if (rc != 0)
                RECORD(rc, "Unable to copy section name");
            else
                s->sub_cursor = s->sub_cursor->next;
        }
    }
    unlock_source(c);
    return rc;
}

/* Slot 24 */
static int file_enumerate_values(atconfig_t *c, atconfig_section_t *section, int index,
                                 at_string_t *name, int *type)
{
    atconfig_file_section_t *s;
    int rc;

    if (name == NULL || type == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid input parameters");
    if (section == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "config or section NULL");
    rc = lock_and_refresh(c, 1);
    if (rc != 0)
        return rc;
    rc = section_of(c, section, 0, &s);
    if (rc == 0) {
        if (index == 0)
            s->value_cursor = s->values;
        if (s->value_cursor == NULL) {
            rc = QLNSAT_ERR_ENDOFDATA;
        } else {
            rc = at_strcpy(name, &s->value_cursor->named.name);
            if (rc != 0) {
                RECORD(rc, "Unable to copy value name");
            } else {
                *type = s->value_cursor->type;
                s->value_cursor = s->value_cursor->next;
            }
        }
    }
    unlock_source(c);
    return rc;
}

/* Reads and writes of values, plain and below a sub-path. */

typedef struct {
    int type;
    at_string_t *text;
    int32_t *dword;
    unsigned char **bytes;
    int *len;
} value_out_t;

typedef struct {
    int type;
    const at_string_t *text;
    int32_t dword;
    const unsigned char *bytes;
    int len;
} value_in_t;

/* The section to read in or write to: the handle's, or the one at the sub-path below it. */
static int target_section(atconfig_t *c, atconfig_section_t *section, const at_string_t *subpath,
                          int create, atconfig_file_section_t **out, int *created)
{
    atconfig_file_section_t *b;
    int rc = section_of(c, section, 1, &b);

    *created = 0;
    if (rc != 0 || subpath == NULL) {
        *out = b;
        return rc;
    }
    rc = atcf_resolve(b, subpath->str, subpath->len, create, out, created);
    if (rc == QLNSAT_ERR_INVALIDARG)
        return RECORD(rc, ATCF_ERR_LEADING_BACKSLASH);
    if (rc == 0 && *out == NULL)
        rc = QLNSAT_ERR_INVALIDARG;
    return rc != 0 ? RECORD(rc, "find_section_rec") : 0;
}

static int copy_out(const atconfig_file_key_t *v, const value_out_t *o)
{
    if (v->type != o->type)
        return RECORD(QLNSAT_ERR_REGTYPE, "Invalid key type");
    switch (o->type) {
    case ATCONFIG_VALUE_STRING:
        return at_strcpy(o->text, &v->text) != 0 ? RECORD(QLNSAT_ERR_NOMEM, "Unable to copy text")
                                                 : 0;
    case ATCONFIG_VALUE_INTEGER:
        *o->dword = (int32_t)v->dword;
        return 0;
    default:
        *o->bytes = at_calloc(v->len + 1, NULL);
        if (*o->bytes == NULL)
            return RECORD(QLNSAT_ERR_NOMEM, "Unable to alloc data");
        if (v->len > 0)
            memcpy(*o->bytes, v->bytes, (size_t)v->len);
        *o->len = v->len;
        return 0;
    }
}

static int bad_outputs(const value_out_t *o)
{
    switch (o->type) {
    case ATCONFIG_VALUE_STRING:
        return o->text == NULL;
    case ATCONFIG_VALUE_INTEGER:
        return o->dword == NULL;
    default:
        return o->bytes == NULL || o->len == NULL;
    }
}

static int bad_inputs(const value_in_t *in)
{
    switch (in->type) {
    case ATCONFIG_VALUE_STRING:
        return in->text == NULL || in->text->len < 0 ||
               (in->text->str == NULL && in->text->len != 0);
    case ATCONFIG_VALUE_INTEGER:
        return 0;
    default:
        return in->bytes == NULL || in->len <= 0;
    }
}

static int get_value(atconfig_t *c, atconfig_section_t *section, int rec,
                     const at_string_t *subpath, const at_string_t *name, const value_out_t *o,
                     const char *op)
{
    atconfig_file_section_t *s;
    atconfig_file_key_t *v;
    int created;
    int rc;

    if ((rec && check_name_arg(subpath)) || check_name_arg(name) || bad_outputs(o))
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid input parameters");
    rc = lock_and_refresh(c, 1);
    if (rc != 0)
        return rc;
    rc = target_section(c, section, subpath, 0, &s, &created);
    if (rc == 0) {
        v = atcf_find_value(s, name->str, name->len);
        rc = v == NULL ? QLNSAT_ERR_NOTFOUND : copy_out(v, o);
    }
    unlock_source(c);
    return rc != 0 ? RECORD(rc, op) : 0;
}

static int set_value(atconfig_t *c, atconfig_section_t *section, int rec,
                     const at_string_t *subpath, const at_string_t *name, const value_in_t *in,
                     const char *op)
{
    atconfig_file_section_t *s;
    atconfig_file_key_t fresh, *v;
    int created;
    int rc;

    if ((rec && check_name_arg(subpath)) || check_name_arg(name) || bad_inputs(in))
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid input parameters");
    /* What the format cannot carry is refused before anything changes. */
    rc = atcf_check_value_name(name->str, name->len);
    if (rc == 0 && subpath != NULL)
        rc = atcf_check_section_name(subpath->str, subpath->len);
    if (rc == 0 && in->type == ATCONFIG_VALUE_STRING)
        rc = atcf_check_text(in->text->str, in->text->len);
    if (rc != 0)
        return RECORD(rc, op);

    /* The new data first, so that a lack of memory changes nothing. */
    memset(&fresh, 0, sizeof fresh);
    fresh.type = in->type;
    if (in->type == ATCONFIG_VALUE_STRING) {
        rc = atcf_string_set(&fresh.text, in->text->len > 0 ? in->text->str : "", in->text->len);
    } else if (in->type == ATCONFIG_VALUE_INTEGER) {
        fresh.dword = (uint32_t)in->dword;
    } else {
        fresh.bytes = at_alloc(in->len);
        if (fresh.bytes == NULL) {
            rc = QLNSAT_ERR_NOMEM;
        } else {
            memcpy(fresh.bytes, in->bytes, (size_t)in->len);
            fresh.len = in->len;
        }
    }
    if (rc != 0) {
        atcf_value_clear(&fresh);
        return RECORD(rc, in->type == ATCONFIG_VALUE_BINARY ? "Unable to alloc char array"
                                                            : "Unable to alloc text");
    }

    rc = lock_and_refresh(c, 1);
    if (rc != 0) {
        atcf_value_clear(&fresh);
        return RECORD(rc, op);
    }
    rc = target_section(c, section, subpath, 1, &s, &created);
    /* The root's values are never written: a value there would be lost without a word. */
    if (rc == 0 && s == ROOT(c))
        rc = RECORD(QLNSAT_ERR_INVALIDARG, "Values cannot be kept in the root section");
    if (rc == 0)
        rc = atcf_find_or_add_value(s, name->str, name->len, &v);
    if (rc == 0) {
        atcf_value_take(v, &fresh);
        rc = file_commit(c, 0);
        if (rc != 0)
            RECORD(rc, "commit_changes");
    } else if (created) {
        /* Sections made for the value are part of the tree: write them all the same. */
        file_commit(c, 0);
    }
    unlock_source(c);
    atcf_value_clear(&fresh);
    return rc != 0 ? RECORD(rc, op) : 0;
}

/* Slots 12 to 23: each names the type, its outputs or inputs, whether it takes a sub-path,
 * and the name its failures are recorded under. */

#define REC 1
#define PLAIN 0

static int file_get_string_value(atconfig_t *c, atconfig_section_t *section,
                                 const at_string_t *name, at_string_t *out)
{
    value_out_t o = {ATCONFIG_VALUE_STRING, out, NULL, NULL, NULL};
    return get_value(c, section, PLAIN, NULL, name, &o, "get_string_value");
}

static int file_get_string_value_rec(atconfig_t *c, atconfig_section_t *section,
                                     const at_string_t *subpath, const at_string_t *name,
                                     at_string_t *out)
{
    value_out_t o = {ATCONFIG_VALUE_STRING, out, NULL, NULL, NULL};
    return get_value(c, section, REC, subpath, name, &o, "get_string_value_rec");
}

static int file_get_integer_value(atconfig_t *c, atconfig_section_t *section,
                                  const at_string_t *name, int32_t *out)
{
    value_out_t o = {ATCONFIG_VALUE_INTEGER, NULL, out, NULL, NULL};
    return get_value(c, section, PLAIN, NULL, name, &o, "get_integer_value");
}

static int file_get_integer_value_rec(atconfig_t *c, atconfig_section_t *section,
                                      const at_string_t *subpath, const at_string_t *name,
                                      int32_t *out)
{
    value_out_t o = {ATCONFIG_VALUE_INTEGER, NULL, out, NULL, NULL};
    return get_value(c, section, REC, subpath, name, &o, "get_integer_value_rec");
}

static int file_get_binary_value(atconfig_t *c, atconfig_section_t *section,
                                 const at_string_t *name, unsigned char **data, int *len)
{
    value_out_t o = {ATCONFIG_VALUE_BINARY, NULL, NULL, data, len};
    return get_value(c, section, PLAIN, NULL, name, &o, "get_binary_value");
}

static int file_get_binary_value_rec(atconfig_t *c, atconfig_section_t *section,
                                     const at_string_t *subpath, const at_string_t *name,
                                     unsigned char **data, int *len)
{
    value_out_t o = {ATCONFIG_VALUE_BINARY, NULL, NULL, data, len};
    return get_value(c, section, REC, subpath, name, &o, "get_binary_value_rec");
}

static int file_set_string_value(atconfig_t *c, atconfig_section_t *section,
                                 const at_string_t *name, const at_string_t *text)
{
    value_in_t in = {ATCONFIG_VALUE_STRING, text, 0, NULL, 0};
    return set_value(c, section, PLAIN, NULL, name, &in, "set_string_value");
}

static int file_set_string_value_rec(atconfig_t *c, atconfig_section_t *section,
                                     const at_string_t *subpath, const at_string_t *name,
                                     const at_string_t *text)
{
    value_in_t in = {ATCONFIG_VALUE_STRING, text, 0, NULL, 0};
    return set_value(c, section, REC, subpath, name, &in, "set_string_value_rec");
}

static int file_set_integer_value(atconfig_t *c, atconfig_section_t *section,
                                  const at_string_t *name, int32_t value)
{
    value_in_t in = {ATCONFIG_VALUE_INTEGER, NULL, value, NULL, 0};
    return set_value(c, section, PLAIN, NULL, name, &in, "set_integer_value");
}

static int file_set_integer_value_rec(atconfig_t *c, atconfig_section_t *section,
                                      const at_string_t *subpath, const at_string_t *name,
                                      int32_t value)
{
    value_in_t in = {ATCONFIG_VALUE_INTEGER, NULL, value, NULL, 0};
    return set_value(c, section, REC, subpath, name, &in, "set_integer_value_rec");
}

static int file_set_binary_value(atconfig_t *c, atconfig_section_t *section,
                                 const at_string_t *name, const unsigned char *data, int len)
{
    value_in_t in = {ATCONFIG_VALUE_BINARY, NULL, 0, data, len};
    return set_value(c, section, PLAIN, NULL, name, &in, "set_binary_value");
}

static int file_set_binary_value_rec(atconfig_t *c, atconfig_section_t *section,
                                     const at_string_t *subpath, const at_string_t *name,
                                     const unsigned char *data, int len)
{
    value_in_t in = {ATCONFIG_VALUE_BINARY, NULL, 0, data, len};
    return set_value(c, section, REC, subpath, name, &in, "set_binary_value_rec");
}

/* Slot 25 */
static int file_is_section_key_exists(atconfig_t *c, atconfig_section_t *section,
                                      const at_string_t *name)
{
    atconfig_section_t found = NULL;
    int rc = get_section(c, section, name, 0, &found, 1);

    if (rc == QLNSAT_ERR_NOTFOUND)
        return 1;
    if (rc != 0)
        return rc;
    atcf_section_unref(found);
    return 0;
}

/* Slot 27 */
static int file_get_source_name(atconfig_t *c, at_string_t *out)
{
    atconfig_file_store_t *st = STORE(c);

    if (st == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid store data");
    if (out == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid input parameters");
    return at_strcpy(out, &st->source) != 0 ? RECORD(QLNSAT_ERR_NOMEM, "Unable to copy name") : 0;
}

/* Slots 28 and 29 */
static int file_lock_config(atconfig_t *c)
{
    if (STORE(c) == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "invalid config");
    return source_lock(STORE(c), 1);
}

static int file_unlock_config(atconfig_t *c)
{
    if (STORE(c) == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "invalid config");
    return source_unlock(STORE(c));
}

/* Slot 30 */
static int file_take_snapshot(atconfig_t *c)
{
    (void)c;
    return 0;
}

int atconfig_get_file_methods(atconfig_methods_t *m)
{
    if (m == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid method table");
    m->initialize = file_initialize;
    m->finalize = file_finalize;
    m->refresh = file_refresh;
    m->commit_changes = file_commit;
    m->merge_configs = file_merge_configs;
    m->is_recursive_keyname = file_is_recursive_keyname;
    m->get_rootsection = file_get_rootsection;
    m->get_section = file_get_section;
    m->release_section = file_release_section;
    m->remove_section = file_remove_section;
    m->remove_value = file_remove_value;
    m->enumerate_sections = file_enumerate_sections;
    m->get_string_value = file_get_string_value;
    m->get_string_value_rec = file_get_string_value_rec;
    m->get_integer_value = file_get_integer_value;
    m->get_integer_value_rec = file_get_integer_value_rec;
    m->get_binary_value = file_get_binary_value;
    m->get_binary_value_rec = file_get_binary_value_rec;
    m->set_string_value = file_set_string_value;
    m->set_string_value_rec = file_set_string_value_rec;
    m->set_integer_value = file_set_integer_value;
    m->set_integer_value_rec = file_set_integer_value_rec;
    m->set_binary_value = file_set_binary_value;
    m->set_binary_value_rec = file_set_binary_value_rec;
    m->enumerate_values = file_enumerate_values;
    m->is_section_key_exists = file_is_section_key_exists;
    m->traverse_sections = file_get_section;
    m->get_source_name = file_get_source_name;
    m->lock_config = file_lock_config;
    m->unlock_config = file_unlock_config;
    m->take_snapshot = file_take_snapshot;
    return 0;
}
