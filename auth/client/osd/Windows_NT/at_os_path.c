/*
 * The install directories on Windows, from the product's registry key, and the install-path
 * search over them.
 */
#include <windows.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "client/osd/Windows_NT/at_os_path_win.h"
#include "client/osd/at_os.h"
#include "client/osd/at_os_install_key.h"
#include "client/common/at_alloc.h"
#include "qlnsat_errors.h"

/* Keeps a table of install directories and turns a kind plus a relative path into a full file
   name. fill builds the table once, until a reset, from a handed-in home directory, the registry
   key and a default for the bin folder; qlnsat_rmm_method_make_path_ex triggers it on first need
   and then reads the table. A library path, when given, bypasses the table. fill_lock covers the
   filling, the reset and handed_home, through which the home directory reaches the InitOnce
   callback. Slot 0 is the home, slot 2 the data directory, slots 4 and 5 the bin folder. */
#define AT_OS_INSTALL_SLOTS 6
#define AT_OS_SLOT_LEN 4096
#define AT_OS_VALUE_LEN 1024
#define AT_OS_NAME_LEN 64

static const char default_install_dir[] = "%ProgramFiles%\\TALIVEN\\Security\\Authentication";
static char install_key[AT_OS_SLOT_LEN] = "SOFTWARE/Taliven/Security/Authentication";

static struct {
    char path[AT_OS_SLOT_LEN];
    int len;
} slots[AT_OS_INSTALL_SLOTS];
static INIT_ONCE filled = INIT_ONCE_STATIC_INIT;
static SRWLOCK fill_lock = SRWLOCK_INIT;
static const char *handed_home; /* for the first fill only, under fill_lock */

/* Stores a directory without its trailing backslash, so "C:\App\" is kept as the 6 characters
   "C:\App" and a path that begins with a separator can be appended. A value of 4096 characters or
   more leaves the slot as it was. */
static void set_slot(int i, const char *value)
{
    size_t n = strlen(value);

    if (n > 0 && value[n - 1] == '\\')
        n--;
    if (n >= AT_OS_SLOT_LEN)
        return;
    memcpy(slots[i].path, value, n);
    slots[i].path[n] = '\0';
    slots[i].len = (int)n;
}

static int is_dir(const char *path)
{
    struct stat st;
    return at_os_stat_i(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* The value itself, or its "\shared" folder when that holds an "\objdb" folder. */
static void set_data_slot(const char *value)
{
    char shared[AT_OS_VALUE_LEN + 16], objdb[AT_OS_VALUE_LEN + 32];

    snprintf(shared, sizeof shared, "%s\\shared", value);
    snprintf(objdb, sizeof objdb, "%s\\objdb", shared);
    if (is_dir(shared) && is_dir(objdb))
        set_slot(2, shared);
    else
        set_slot(2, value);
}

static BOOL CALLBACK fill(PINIT_ONCE once, PVOID param, PVOID *ctx)
{
    char key[AT_OS_SLOT_LEN], install[AT_OS_VALUE_LEN] = "", bin[AT_OS_SLOT_LEN + 8];
    const char *home = handed_home;
    int share_seen = 0;
    HKEY h;
    char *p;

    (void)once;
    (void)param;
    (void)ctx;
    if (home != NULL && *home != '\0')
        set_slot(0, home);
    strcpy(key, install_key);
    for (p = key; *p != '\0'; p++)
        if (*p == '/')
            *p = '\\';
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) == ERROR_SUCCESS) {
        DWORD i;
        for (i = 0;; i++) {
            char name[AT_OS_NAME_LEN + 1], text[AT_OS_VALUE_LEN], expanded[AT_OS_VALUE_LEN];
            unsigned char data[AT_OS_VALUE_LEN];
            DWORD name_len = sizeof name, data_len = sizeof data, type;
            const char *value = text;
            int kind, expand = 0;
            LONG rc = RegEnumValueA(h, i, name, &name_len, NULL, &type, data, &data_len);

            if (rc == ERROR_NO_MORE_ITEMS)
                break;
            if (rc != ERROR_SUCCESS)
                continue;
            kind = at_os_install_key_value(name, type, data, data_len, text, sizeof text, &expand);
            if (kind == AT_OS_IKEY_NONE)
                continue;
            if (expand) {
                DWORD n = ExpandEnvironmentStringsA(text, expanded, sizeof expanded);
                if (n == 0 || n > sizeof expanded)
                    continue; /* does not fit */
                value = expanded;
            }
            /* Either value may fill slot 0, the later one in the enumeration winning, but just the
               install directory is remembered for the bin folder. A handed-in home outranks both. */
            if (kind == AT_OS_IKEY_INSTALL_DIR || kind == AT_OS_IKEY_RUNTIME_PATH) {
                if (kind == AT_OS_IKEY_INSTALL_DIR)
                    snprintf(install, sizeof install, "%s", value);
                if (home == NULL || *home == '\0')
                    set_slot(0, value);
            } else if (kind == AT_OS_IKEY_SHARE_PATH) {
                /* The share path wins whatever the order of the values: it overwrites a data
                   directory seen earlier, and share_seen keeps a later one out. */
                set_slot(2, value);
                share_seen = 1;
            } else if (!share_seen) { /* DataDir, DataPath */
                set_data_slot(value);
            }
        }
        RegCloseKey(h);
    }
    if (home != NULL && *home != '\0') {
        snprintf(bin, sizeof bin, "%s", home);
    } else if (install[0] != '\0') {
        snprintf(bin, sizeof bin, "%s", install);
    } else {
        DWORD n = ExpandEnvironmentStringsA(default_install_dir, bin, sizeof bin);
        if (n == 0 || n > sizeof bin)
            bin[0] = '\0';
    }
    if (bin[0] != '\0') {
        size_t n = strlen(bin);
        /* A home of "C:\App" or "C:\App\" gives "C:\App\bin\" either way. */
        snprintf(bin + n, sizeof bin - n, "%sbin\\", bin[n - 1] == '\\' ? "" : "\\");
        /* The bin folder keeps its trailing separator. */
        n = strlen(bin);
        if (n < AT_OS_SLOT_LEN) {
            memcpy(slots[4].path, bin, n + 1);
            memcpy(slots[5].path, bin, n + 1);
            slots[4].len = slots[5].len = (int)n;
        }
    }
    /* TRUE marks the fill as done even when the key could not be opened, so it is not tried again
       before a reset. */
    return TRUE;
}

void at_os_init_install_dirs(const char *home)
{
    AcquireSRWLockExclusive(&fill_lock);
    /* fill copies the string, so the pointer is needed only during this call and is cleared
       afterwards; qlnsat_rmm_method_make_path_ex frees its own copy right after. */
    handed_home = home;
    InitOnceExecuteOnce(&filled, fill, NULL, NULL);
    handed_home = NULL;
    ReleaseSRWLockExclusive(&fill_lock);
}

void at_os_reset_install_dirs(const char *key)
{
    AcquireSRWLockExclusive(&fill_lock);
    memset(slots, 0, sizeof slots);
    InitOnceInitialize(&filled);
    if (key != NULL)
        snprintf(install_key, sizeof install_key, "%s", key);
    ReleaseSRWLockExclusive(&fill_lock);
}

static int fail(int *code, int rc)
{
    if (code != NULL)
        *code = rc;
    return 0;
}

/* Returns 1 with the name in buf, or 0 with the reason in *code when code is given. An empty path
   also returns 1, and buf is then not written. */
int qlnsat_rmm_method_make_path_ex(RMMMethodPathType_t kind, const char *path,
                                   const at_dirs_t *dirs, int size, char *buf, int *code)
{
    char conv[AT_OS_SLOT_LEN];
    const char *libpath, *home, *dir;
    char *env_lib = NULL, *env_home = NULL;
    size_t n;
    int slot;
    char *p;

    if (code != NULL)
        *code = 0;
    if (path == NULL || buf == NULL || size <= 0)
        return fail(code, QLNSAT_ERR_INVALIDARG);
    if (*path == '\0')
        return 1;
    libpath = dirs != NULL ? dirs->lib_path : NULL;
    if (libpath == NULL)
        libpath = env_lib = at_os_getenv("KQR_USE_LIBPATH");
    if (libpath != NULL && *libpath != '\0') {
        /* Only the last component survives here, cut at whichever separator comes last: library
           path "D:\lib" and "/a/b.dll" give "D:\lib\b.dll". */
        const char *bs = strrchr(path, '\\'), *fs = strrchr(path, '/');
        const char *name = bs > fs ? bs + 1 : fs != NULL ? fs + 1 : path;
        snprintf(buf, (size_t)size, "%s\\%s", libpath, name);
        at_free(env_lib);
        return 1;
    }
    at_free(env_lib);
    home = dirs != NULL ? dirs->home_dir : NULL;
    if (home == NULL)
        home = env_home = at_os_getenv("KQR_HOME_DIR");
    at_os_init_install_dirs(home);
    at_free(env_home);
    if ((int)kind > 5 || (int)kind < 0)
        return fail(code, QLNSAT_ERR_NOTFOUND);
    /* Kinds 1 and 3 share the home slot; slots 1 and 3 are not filled by this code. */
    slot = (kind == 1 || kind == 3) ? 0 : (int)kind;
    dir = slots[slot].path;
    /* The data slot already stands for that folder, so "/data/x" becomes "/x". */
    if (kind == 2 && strncmp(path, "/data", 5) == 0)
        path += 5;
    if (strlen(path) >= sizeof conv)
        return fail(code, QLNSAT_ERR_NOMEM);
    strcpy(conv, path);
    for (p = conv; *p != '\0'; p++)
        if (*p == '/')
            *p = '\\';
    /* A path that already contains the directory is taken as complete and not prefixed again. */
    if (*dir != '\0' && strstr(conv, dir) != NULL) {
        if (strlen(conv) + 1 > (size_t)size)
            return fail(code, QLNSAT_ERR_NOMEM);
        strcpy(buf, conv);
        return 1;
    }
    n = strlen(dir);
    /* No separator is added: "C:\App" and "\a\b" need 6 + 4 + 1 = 11 bytes. */
    if (n + strlen(conv) + 1 > (size_t)size)
        return fail(code, QLNSAT_ERR_NOMEM);
    memcpy(buf, dir, n);
    strcpy(buf + n, conv);
    return 1;
}

int qlnsat_rmm_method_make_path(RMMMethodPathType_t kind, const char *path, int size, char *buf,
                                int *code)
{
    return qlnsat_rmm_method_make_path_ex(kind, path, NULL, size, buf, code);
}
