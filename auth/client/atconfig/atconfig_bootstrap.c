/* Picks the directory that holds a user's profile, builds the configuration directory below it and
   opens the local configuration there, filled up with defaults; it also opens the global
   configuration and shares it within the process. atconfig_get_profile_dir chooses and checks a
   path, which can then go to atconfig_create_local_config. That function makes the directories,
   recovers the file if need be, initialises the store and only then writes missing defaults. The
   global store is kept in the object manager. Profile selection reads settings from it, so opening
   the global store must not itself need a profile. */
#define _GNU_SOURCE 1 /* secure_getenv */
#define AT_ERR_SOURCE "atconfig_bootstrap"
/*
 * Profile directory, configuration directory, local configuration with its recovery and
 * defaults, and the process's global configuration.
 */
#include "client/atconfig/atconfig_bootstrap.h"
#include "client/atconfig/atconfig_file.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/osd/at_os.h"
#include "client/utils/at_object_manager.h"
#include "client/utils/at_utils.h"
#include "client/utils/qlnsat_lock.h"
#include "qlnsat_log.h"

/* Used as an expression whose value is the status, so an error path can leave a record and return
   or assign the code in one statement. */
#define RECORD(code, text) AT_ERR_PUT(AT_LIB_CONFIG, 0, (code), (text))
#define LOG(level, ...) kqrlog_msg((level), __VA_ARGS__)

#define CM_SECTION "Security\\Authentication\\Credential Manager"
#define CLIENT_SECTION "Security\\Authentication\\Client"

/* Rows are applied in order by atconfig_boot_strap until the one with a null section, which must
   stay last. Integer rows use the fourth column; string rows use the fifth, which must not be null
   because it goes straight to strchr and strcmp. A value is written only where the file has none,
   or still has the bare placeholder, so changing a default here does not alter profiles that
   already store it. */
const at_local_default_t at_local_defaults[] = {
    {CM_SECTION, "SecurityLevel", ATCONFIG_VALUE_INTEGER, 1, NULL},
    {CM_SECTION, "FirstBrokerDone", ATCONFIG_VALUE_INTEGER, 0, NULL},
    {CM_SECTION, "UseSystemDefaultTrustDir", ATCONFIG_VALUE_INTEGER, 1, NULL},
    {CM_SECTION, "CredentialStoreDirectory", ATCONFIG_VALUE_STRING, 0, "%StoreDir%"},
    {CM_SECTION, "SystemDefaultTrustDirectory", ATCONFIG_VALUE_STRING, 0, "%SysTrustDir%"},
    {CM_SECTION, "ValidAfterExpiry", ATCONFIG_VALUE_INTEGER, 0, NULL},
    {CM_SECTION "\\CredentialRenewalPolicy", "Default", ATCONFIG_VALUE_INTEGER, 0, NULL},
    {CM_SECTION "\\DomainMaps", "Default", ATCONFIG_VALUE_INTEGER, 0, NULL},
    {CLIENT_SECTION, "ConnectTimeout", ATCONFIG_VALUE_INTEGER, 30, NULL},
    {CLIENT_SECTION, "BlockOnConnect", ATCONFIG_VALUE_INTEGER, 0, NULL},
    {CLIENT_SECTION, "ProtocolTimeout", ATCONFIG_VALUE_INTEGER, 120, NULL},
    {CLIENT_SECTION, "SleepTime", ATCONFIG_VALUE_INTEGER, 10, NULL},
    {CLIENT_SECTION, "PortRangeMin", ATCONFIG_VALUE_INTEGER, 0, NULL},
    {CLIENT_SECTION, "PortRangeMax", ATCONFIG_VALUE_INTEGER, 0, NULL},
    {CLIENT_SECTION, "UseInterface", ATCONFIG_VALUE_STRING, 0, ""},
    {CLIENT_SECTION, "ClientAuthSequence", ATCONFIG_VALUE_STRING, 0, "pam localhost"},
    {CLIENT_SECTION, "FipsMode", ATCONFIG_VALUE_INTEGER, 0, NULL},
    {CLIENT_SECTION "\\SSL", "AllowV2", ATCONFIG_VALUE_INTEGER, 0, NULL},
    {NULL, NULL, 0, 0, NULL},
};

static const char *env(const char *name)
{
    /* secure_getenv gives null in a process running with raised privileges, such as a setuid
       program, so these variables cannot redirect its directories. A variable set to nothing
       counts as unset, and callers need only test for null. */
    const char *v = secure_getenv(name);
    return v != NULL && *v != '\0' ? v : NULL;
}

/* Replaces the content of s with a, then appends b and c where they are not null: "/srv", "/" and
   "ann" give "/srv/ann". It stops at the first failure, which can leave s partly built, so the
   caller still has to release it. */
static int str_join(at_string_t *s, const char *a, const char *b, const char *c)
{
    int rc = at_strassign(s, a);
    if (rc == 0 && b != NULL)
        rc = at_strcats(s, b);
    if (rc == 0 && c != NULL)
        rc = at_strcats(s, c);
    return rc;
}

/* Profile directory */

#ifdef _WIN32
/* The Windows profile directory. Protection is the directory's security descriptor, set for an
 * administrator's profile below; the owner and mode checks of the Unix form have no meaning. */
#include <windows.h>

#include <shlobj.h>

#define AT_WIN_SYSTEM_PROFILE "systemprofile"
#define AT_WIN_USER_PROFILE "TALIVEN\\WQN"
#define AT_WIN_INSTALL_SUFFIX "\\TALIVEN\\Security\\Authentication"

/* A profile directory that exists must be a directory. */
static int check_own_dir(const char *path)
{
    struct stat st;
    /* A missing directory comes back as the plain not-found status without a record, so the caller
       can decide whether that matters. */
    int rc = at_os_stat_i(path, &st);

    if (rc != 0)
        return rc;
    if (!S_ISDIR(st.st_mode))
        return RECORD(QLNSAT_ERR_ACCESSDENIED, "Profile directory is not a directory");
    return 0;
}

/* A text value of the global configuration, or 0x6016. */
static int global_text(const char *section, const char *name, at_string_t *out)
{
    /* This may open and register the global store on first use. The pointer belongs to the
       registry and is not released here. */
    atconfig_t *g = atconfig_get_global_config();
    at_string_t sect = {NULL, 0}, n = {NULL, 0};
    int rc;

    if (g == NULL)
        return QLNSAT_ERR_NOTFOUND;
    rc = at_strinit(&sect, section);
    if (rc == 0)
        rc = at_strinit(&n, name);
    if (rc == 0)
        rc = atconfig_get_string_value_rec(g, NULL, &sect, &n, out);
    /* Every failure, and an empty value too, is folded into "not found" with the record cleared
       and out released. Callers can therefore move on to their next source, and have something to
       free only when the result is 0. */
    if (rc != 0 || out->len == 0) {
        at_err_clear();
        at_strfini(out);
        rc = QLNSAT_ERR_NOTFOUND;
    }
    at_strfini(&sect);
    at_strfini(&n);
    return rc;
}

/* Tries the sources in order: the environment, the configured ProfileDir, the configured
   InstallDir, the program files folder, then a fixed path. The first two name the profile
   directory itself and are returned as they stand; the others name an installation, and the system
   profile's folder is appended to them. */
static int admin_profile_dir(at_string_t *out)
{
    const char *lhc = env("KQR_LHC_DIR");
    char folder[MAX_PATH];
    at_string_t v = {NULL, 0};
    int rc;

    if (lhc != NULL)
        return at_strassign(out, lhc);
    if (global_text("Security\\Authentication\\Credential Manager\\Profiles\\SYSTEM", "ProfileDir",
                    &v) == 0) {
        rc = at_strassign(out, v.str);
        at_strfini(&v);
        return rc;
    }
    if (global_text("Security\\Authentication", "InstallDir", &v) == 0) {
        rc = at_strassign(out, v.str);
        at_strfini(&v);
    } else if (SHGetFolderPathA(NULL, CSIDL_PROGRAM_FILES, NULL, 0, folder) == S_OK) {
        rc = str_join(out, folder, AT_WIN_INSTALL_SUFFIX, NULL);
    } else {
        rc = at_strassign(out, "C:\\program files" AT_WIN_INSTALL_SUFFIX);
    }
    if (rc == 0 && (out->len == 0 || out->str[out->len - 1] != '\\'))
        rc = at_strcats(out, "\\");
    if (rc == 0)
        rc = at_strcats(out, AT_WIN_SYSTEM_PROFILE);
    return rc;
}

/* The data directory counts only for the system account, an administrator, or when
   KQR_DONOT_IGNORE_DATA_DIR is exactly "1". With C:\d, an administrator gets C:\d\systemprofile
   and an ordinary user ann with that switch gets C:\d\ann. Without the switch ann's data directory
   is ignored and the profile goes under her application data folder. */
static int choose_profile_dir_win(const char *data_dir, at_string_t *out)
{
    const char *keep = env("KQR_DONOT_IGNORE_DATA_DIR");
    char user[257], appdata[MAX_PATH];
    DWORD n = sizeof user;
    int system, admin, rc;

    if (!GetUserNameA(user, &n))
        return RECORD(QLNSAT_ERR_PROFILEUSER, "atconfig_get_profile_dir");
    system = _stricmp(user, "SYSTEM") == 0;
    admin = at_os_is_admin();
    LOG(QLNSAT_LOG_INFO, "(%s,%d)user_name=<%s>", AT_ERR_SOURCE, __LINE__, user);
    if ((system || admin || (keep != NULL && strcmp(keep, "1") == 0)) && data_dir != NULL &&
        *data_dir != '\0')
        return str_join(out, data_dir, "\\", system || admin ? AT_WIN_SYSTEM_PROFILE : user);
    if (system || admin) {
        rc = admin_profile_dir(out);
        if (rc == 0) {
            /* Made when missing, then kept to Administrators and the local system. */
            at_os_mkdir_i(out->str);
            at_os_setacl(out);
        }
        return rc;
    }
    /* CSIDL_FLAG_CREATE makes the application data folder if it is missing; the profile directory
       below it is not made here. */
    if (SHGetFolderPathA(NULL, CSIDL_APPDATA | CSIDL_FLAG_CREATE, NULL, 0, appdata) != S_OK) {
        LOG(QLNSAT_LOG_ERROR, "(%s,%d)Cannot get the profile path. Error=<%d>\n", AT_ERR_SOURCE,
            __LINE__, (int)GetLastError());
        return RECORD(QLNSAT_ERR_SYSCALL, "Fail to get application data path");
    }
    return str_join(out, appdata, "\\", AT_WIN_USER_PROFILE);
}

int atconfig_get_profile_dir(const char *data_dir, at_string_t *out)
{
    int rc;

    if (out == NULL) {
        rc = RECORD(QLNSAT_ERR_INVALIDARG, "Invalid input parameter");
        goto failed;
    }
    LOG(QLNSAT_LOG_INFO, "(%s,%d)data_dir=<%s>", AT_ERR_SOURCE, __LINE__, data_dir);
    rc = choose_profile_dir_win(data_dir, out);
    if (rc != 0) {
        /* The choice may have failed halfway through building the path, so out is released and the
           caller never sees a partial name. */
        at_strfini(out);
        goto failed;
    }
    LOG(QLNSAT_LOG_INFO, "(%s,%d)profile_dir=<%s>\n", AT_ERR_SOURCE, __LINE__, out->str);
    return 0;
failed:
    LOG(QLNSAT_LOG_ERROR, "(%s,%d)Failed to get profile_dir from data directory <%s>",
        AT_ERR_SOURCE, __LINE__, data_dir);
    return rc;
}
#else
/* Whether a directory that exists may hold the effective user's profile: a directory itself
 * (not a link to one), owned by the effective user, writable by no one else. 0, 0x6016 when it
 * does not exist, 0x6059 refused, another status failure. */
static int check_own_dir(const char *path)
{
    struct stat st;

    /* lstat looks at the path itself, so a link to a perfectly good directory is still refused.
       Only ENOENT means "not there"; a parent that cannot be searched, for example, is reported as
       a status failure instead. */
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? QLNSAT_ERR_NOTFOUND : QLNSAT_ERR_STAT;
    /* Only write permission for group and others matters: mode 0755 passes, 0775 is refused for
       its group write bit. Ownership is compared with the effective user, the same identity used
       to choose the profile. */
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        LOG(QLNSAT_LOG_ERROR,
            "(%s,%d)Profile directory <%s> refused: not a directory of uid %d writable by its "
            "owner alone\n",
            AT_ERR_SOURCE, __LINE__, path, (int)geteuid());
        return RECORD(QLNSAT_ERR_ACCESSDENIED,
                      "Profile directory is not the user's own or is writable by others");
    }
    return 0;
}

/* The directories the library keeps below a profile must be the profile's own: a symbolic link
 * there would put the user's configuration and credentials wherever it points. 0, or 0x8002
 * with a record and a log line naming the link. */
static int check_no_linked_subdir(const char *profile)
{
    static const char *const subdirs[] = {"/.QLNSat", "/" ATCONFIG_PROFILE_SUBDIR};
    char path[ATCONFIG_DIR_MAX + 1];
    char text[AT_ERR_TEXT_MAX];
    struct stat st;
    size_t i;

    for (i = 0; i < sizeof subdirs / sizeof subdirs[0]; i++) {
        /* snprintf returns the length it wanted, so a result at or above the buffer size means the
           path was cut. Testing a cut path would look at some other name, hence the refusal. */
        if ((size_t)snprintf(path, sizeof path, "%s%s", profile, subdirs[i]) >= sizeof path)
            return RECORD(QLNSAT_ERR_PROFILEUSER, "Profile directory path too long");
        /* A subdirectory that cannot be examined, normally because it has not been made yet, is
           passed over: the only thing looked for here is a link. */
        if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        LOG(QLNSAT_LOG_ERROR, "(%s,%d)Profile directory refused: <%s> is a symbolic link\n",
            AT_ERR_SOURCE, __LINE__, path);
        snprintf(text, sizeof text, "Profile directory refused: %.200s is a symbolic link", path);
        return RECORD(QLNSAT_ERR_PROFILEUSER, text);
    }
    return 0;
}

/* Tells through usable whether the home grants read, write and search together by way of its
   owner, group or other bits. A missing or unnamed home is an answer, not an error: the result is
   0 with usable at 0. Mode 0700 owned by the user qualifies; 0755 owned by a stranger does not,
   since neither group nor others may write. A home of mode 0777 qualifies here but is later
   refused by check_own_dir. */
static int home_usable(const char *home, int *usable)
{
    struct stat st;
    int rc;

    *usable = 0;
    if (home == NULL || *home == '\0')
        return 0;
    rc = at_os_stat_i(home, &st);
    if (rc == QLNSAT_ERR_NOTFOUND)
        return 0;
    if (rc != 0)
        return rc;
    *usable = (st.st_uid == getuid() && (st.st_mode & S_IRWXU) == S_IRWXU) ||
              (st.st_gid == getgid() && (st.st_mode & S_IRWXG) == S_IRWXG) ||
              (st.st_mode & S_IRWXO) == S_IRWXO;
    return 0;
}

/* Where a user without a usable home keeps the profile (before the user name is appended). */
static int homeless_base(const qlnsat_os_userinfo_t *info, at_string_t *out)
{
    atconfig_t *g = atconfig_get_global_config();
    at_string_t sect = {NULL, 0}, name = {NULL, 0}, alt = {NULL, 0};
    /* Sources in order of precedence: this variable, the configured alternate directory,
       KQR_LHC_DIR, then the built-in root profile directory. Because the variable is looked at
       first, it also takes effect where AllowHomelessUsers is 0. */
    const char *base = env("KQR_PROFILE_BASE_DIR");
    const char *lhc;
    int32_t allow = 1;
    int rc;

    if (base != NULL) {
        LOG(QLNSAT_LOG_INFO, "(%s,%d)kqr_profile_dir=<%s>\n", AT_ERR_SOURCE, __LINE__, base);
        return at_strassign(out, base);
    }
    (void)info;
    if (g != NULL) {
        rc = at_strinit(&sect, ATCONFIG_USERS_SECTION);
        if (rc == 0)
            rc = at_strinit(&name, "AllowHomelessUsers");
        if (rc == 0 && atconfig_get_integer_value_rec(g, NULL, &sect, &name, &allow) != 0) {
            allow = 1; /* a setting that cannot be read allows, as an absent one does */
            at_err_clear();
        }
        /* An explicit 0 ends the search with an error, even if an alternate directory is
           configured, because this test comes before that lookup. */
        if (rc == 0 && allow == 0) {
            at_strfini(&sect);
            at_strfini(&name);
            return RECORD(QLNSAT_ERR_NOTSUPPORTED,
                          "User home directory do not exist, neither home-less setting is "
                          "defined, failed toget user profile directory");
        }
        /* The same string object is reused for the second key; the section stays as it is. */
        if (rc == 0)
            rc = at_strassign(&name, "AlternateUserProfileDir");
        /* The lookup's status is deliberately not kept in rc. An absent, unreadable or empty
           alternate directory just leads on to the next source, and rc still holds only failures
           to build the key strings. */
        if (rc == 0 &&
            atconfig_get_string_value_rec(g, NULL, &sect, &name, &alt) == 0 && alt.len > 0) {
            rc = at_strassign(out, alt.str);
            at_strfini(&alt);
            at_strfini(&sect);
            at_strfini(&name);
            return rc;
        }
        /* Clears whatever the unsuccessful lookup recorded, so that a fallback which then succeeds
           does not leave an error behind. */
        at_err_clear();
        at_strfini(&alt);
        at_strfini(&sect);
        at_strfini(&name);
        if (rc != 0)
            return rc;
    }
    lhc = env("KQR_LHC_DIR");
    if (lhc != NULL)
        return str_join(out, lhc, "/", ATCONFIG_HOMELESS_SUBDIR);
    return at_strassign(out, ATCONFIG_ROOT_PROFILE_DIR "/" ATCONFIG_HOMELESS_SUBDIR);
}

/* Root, or a user with KQR_DONOT_IGNORE_DATA_DIR set to "1", gets a directory named after the user
   below data_dir: "/srv/db" and ann give "/srv/db/ann". Root without a data_dir gets KQR_LHC_DIR
   or the built-in directory. Everyone else, including a user with the switch but no data_dir, gets
   the home if it is usable and otherwise a named directory below homeless_base. An ordinary user's
   data_dir is ignored without the switch. */
static int choose_profile_dir(const char *data_dir, const qlnsat_os_userinfo_t *info,
                              at_string_t *out)
{
    const char *lhc = env("KQR_LHC_DIR");
    const char *keep = env("KQR_DONOT_IGNORE_DATA_DIR");
    int usable = 0;
    int rc;

    if (geteuid() == 0 || (keep != NULL && strcmp(keep, "1") == 0)) {
        if (data_dir != NULL && *data_dir != '\0')
            return str_join(out, data_dir, "/", info->name);
        /* Tested again because the outer condition also lets in ordinary users who set the switch;
           without a data_dir they must go on to their home, not to root's directory. */
        if (geteuid() == 0)
            return at_strassign(out, lhc != NULL ? lhc : ATCONFIG_ROOT_PROFILE_DIR);
    }
    LOG(QLNSAT_LOG_INFO, "(%s,%d)User <%s>, Working directory <%s>\n", AT_ERR_SOURCE, __LINE__,
        info->name, info->home);
    /* A home that is missing leads to the homeless rules, but one whose status cannot be read
       stops here, so a passing fault does not quietly move the user to a different profile. */
    rc = home_usable(info->home, &usable);
    if (rc != 0)
        return RECORD(rc, "Unable to get status of the home directory");
    if (usable)
        return at_strassign(out, info->home);
    rc = homeless_base(info, out);
    if (rc == 0)
        rc = str_join(out, out->str, "/", info->name);
    return rc;
}

/* Chooses the path, then checks it, and on Unix creates nothing. On success out holds the path and
   belongs to the caller. A refused path is released, so it cannot be used by mistake. */
int atconfig_get_profile_dir(const char *data_dir, at_string_t *out)
{
    qlnsat_os_userinfo_t *info = NULL;
    int rc;

    if (out == NULL) {
        rc = RECORD(QLNSAT_ERR_INVALIDARG, "Invalid input parameter");
        goto failed;
    }
    rc = at_get_os_userinfo((int)geteuid(), &info);
    if (rc != 0) {
        RECORD(rc, "at_get_os_userinfo failed");
        goto failed;
    }
    LOG(QLNSAT_LOG_INFO, "(%s,%d)data_dir=<%s>", AT_ERR_SOURCE, __LINE__, data_dir);
    LOG(QLNSAT_LOG_INFO, "(%s,%d)user_name=<%s>", AT_ERR_SOURCE, __LINE__, info->name);
    rc = choose_profile_dir(data_dir, info, out);
    /* The user information must live until the choice is made, because its name and home go into
       the path. */
    at_free(info);
    if (rc != 0)
        goto failed;
    /* One that is not there yet is made owner-only when the configuration is created. */
    rc = check_own_dir(out->str);
    /* A profile that does not exist yet is acceptable, and the link check below then finds nothing
       to object to. atconfig_create_dir applies check_own_dir again once the directory is there. */
    if (rc == QLNSAT_ERR_NOTFOUND)
        rc = 0;
    if (rc == 0)
        rc = check_no_linked_subdir(out->str);
    if (rc != 0) {
        at_strfini(out);
        goto failed;
    }
    LOG(QLNSAT_LOG_INFO, "(%s,%d)profile_dir=<%s>\n", AT_ERR_SOURCE, __LINE__, out->str);
    return 0;
failed:
    LOG(QLNSAT_LOG_ERROR, "(%s,%d)Failed to get profile_dir from data directory <%s>",
        AT_ERR_SOURCE, __LINE__, data_dir);
    return rc;
}

#endif

/* Configuration directory */

/* Makes one component that the status says is missing, owner-only whatever the umask. */
static int make_component(const char *path)
{
    struct stat st;
    int rc;

    LOG(QLNSAT_LOG_INFO, "(%s,%d)atconfig_create_dir dirp=<%s>", AT_ERR_SOURCE, __LINE__, path);
    rc = at_os_mkdir_i(path);
    /* Losing the race to another process that makes the same directory counts as success. Whether
       the winner's directory is acceptable is settled by check_own_dir in the caller, for the
       components where that matters. */
    if (rc == QLNSAT_ERR_EXISTS)
        rc = 0;
    if (rc != 0)
        return RECORD(rc, "Fail to create profile directory");
#ifdef _WIN32
    /* Protection comes from the folder's security descriptor. */
    (void)st;
#else
    /* Another process may have made it meanwhile: only a directory of our own is set. */
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        at_os_chmod_i(path, 0700) != 0)
        return RECORD(QLNSAT_ERR_SYSCALL, "Fail to create profile directory");
#endif
    return 0;
}

/* Appends the configuration subdirectory to dir in place and makes each missing component on the
   way, so after success dir names the configuration directory and no longer the profile. The
   change to dir remains when a later step fails; a caller that still needs the profile path must
   pass a copy. */
int atconfig_create_dir(at_string_t *dir)
{
    char work[ATCONFIG_DIR_MAX + 1];
    struct stat st;
    int profile_len, len, i, rc;

    if (dir == NULL || at_strlen(dir) == 0 || dir->str == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid input parameter");
    /* Length of the profile part without trailing slashes, taken before the append: "/home/ann/"
       gives 9. It marks where the ownership checks start. The loop stops at 1 so that "/" alone
       keeps its slash. */
    profile_len = dir->len;
    while (profile_len > 1 && dir->str[profile_len - 1] == '/')
        profile_len--;
    rc = at_strcats(dir, "/" ATCONFIG_PROFILE_SUBDIR);
    if (rc != 0)
        return RECORD(rc, "Fail to create directory");
    len = dir->len;
    /* Has to come before the copy: work has room for ATCONFIG_DIR_MAX characters and the
       terminator, and no more. */
    if (len > ATCONFIG_DIR_MAX)
        return RECORD(QLNSAT_ERR_NAMETOOLONG, "Profile directory path too long");
    memcpy(work, dir->str, (size_t)len + 1);
    /* Starts at 1 so that the leading slash is not taken for an empty component, and runs up to
       len itself so that the last component, which has no slash after it, is handled too. */
    for (i = 1; i <= len; i++) {
        if (i < len && work[i] != '/')
            continue;
        if (i < len && work[i - 1] == '/')
            continue; /* a doubled separator names no new component */
        /* Cuts the path here for the moment, so that work names just the components up to this
           point. */
        work[i] = '\0';
        rc = at_os_stat_i(work, &st);
        if (rc == QLNSAT_ERR_NOTFOUND)
            rc = make_component(work);
        else if (rc != 0)
            rc = RECORD(rc, "Fail to create directory");
        /* Parents only have to exist, since directories such as "/home" normally belong to root.
           From the profile directory down, each component must pass check_own_dir, whether it was
           found or just made. For "/home/ann" the check is skipped at length 5 and applied from
           length 9 on. */
        if (rc == 0 && i >= profile_len)
            rc = check_own_dir(work);
        /* Puts the separator back so the next round sees the longer path. At the very end the
           terminator was already there and stays. */
        if (i < len)
            work[i] = '/';
        if (rc != 0)
            return rc;
    }
    return 0;
}

/* Local configuration */

/* Copies the recovery copy over the missing or empty configuration file, under the file's lock
 * so that processes recovering at once do not interleave; the copy arrives whole or not at all. */
static int recover_config(const at_string_t *file, const at_string_t *copy,
                          const at_string_t *lock_name)
{
    at_tflock_t lock;
    char *data = NULL;
    int len = 0;
    int rc;

    memset(&lock, 0, sizeof lock);
    rc = at_tflock_t_initialize(0, &lock, lock_name, lock_name);
    if (rc != 0)
        return RECORD(rc, "create_config_from_lastknowngoodcopy");
    /* From here on the lock object exists, so a failure to acquire it still has to finalise it,
       though there is nothing to release. */
    rc = QLNSAT_WLOCK(&lock);
    if (rc != 0) {
        at_tflock_t_finalize(0, &lock);
        return RECORD(rc, "create_config_from_lastknowngoodcopy");
    }
    rc = at_os_read_file(copy, &data, &len);
    if (rc != 0) {
        RECORD(rc, "Unable to read the last known good copy");
    } else {
        /* Mode 0600 keeps the recovered file private to its owner, like the directories around it. */
        rc = at_os_write_file_atomic_i(file->str, data, (size_t)len, 0600);
        if (rc != 0)
            RECORD(QLNSAT_ERR_FILEWRITE, rc == QLNSAT_ERR_FILEWRITE ? "Failed to write to conf file"
                                                                 : "Failed to export configuration");
        /* Callers see one status for any failed write; the record made just before tells a write
           failure from other causes. */
        if (rc != 0)
            rc = QLNSAT_ERR_FILEWRITE;
    }
    at_free(data);
    /* Reached after success and failure alike. The lock is released before its object is
       finalised, and only once the new file is in place. */
    QLNSAT_RELEASE(&lock);
    at_tflock_t_finalize(0, &lock);
    return rc;
}

/* Makes sure the configuration file holds something when it can: an existing non-empty file must
 * be readable; a missing or empty one is recovered from the copy when that has content. */
static int prepare_file(const at_string_t *file, const at_string_t *lock_name)
{
    at_string_t copy = {NULL, 0};
    struct stat st;
    BIO *bio = NULL;
    int rc;

    rc = at_os_stat_i(file->str, &st);
    if (rc == 0 && st.st_size > 0) {
        /* Opened only to prove that the file can be read; nothing is parsed here. An existing file
           with content that cannot be read is an error and is not replaced by the recovery copy,
           which could discard newer settings. */
        rc = create_BIO(*file, AT_BIO_READ, &bio);
        if (rc != 0) {
            LOG(QLNSAT_LOG_ERROR, "(%s,%d)Failed to read config file <%s>. Error=<%d>\n",
                AT_ERR_SOURCE, __LINE__, file->str, rc);
            return RECORD(rc, "Unable to read config file");
        }
        BIO_free(bio);
        return 0;
    }
    /* Only a missing or empty file goes on to recovery. Any other status failure leaves the file's
       state unknown, so nothing is overwritten. */
    if (rc != 0 && rc != QLNSAT_ERR_NOTFOUND)
        return RECORD(rc, "Unable to get status of config file");
    rc = str_join(&copy, file->str, ATCONFIG_RECOVERY_SUFFIX, NULL);
    if (rc != 0)
        return RECORD(rc, "Unable to alloc config file name");
    rc = at_os_stat_i(copy.str, &st);
    /* No copy, or an empty one, is normal for a new profile. The result is success with the file
       left as it was, and the caller then lets the defaults fill it. */
    if (rc == QLNSAT_ERR_NOTFOUND || (rc == 0 && st.st_size == 0)) {
        at_strfini(&copy);
        return 0;
    }
    if (rc == 0)
        rc = recover_config(file, &copy, lock_name);
    else
        RECORD(rc, "Unable to get status of the last known good copy");
    if (rc != 0)
        LOG(QLNSAT_LOG_ERROR, "(%s,%d)Failed to recover conf file from <%s>. Error=<%d>\n",
            AT_ERR_SOURCE, __LINE__, copy.str, rc);
    at_strfini(&copy);
    return rc;
}

/* Returns a ready store that the caller owns and gives back through atconfig_localconfig_cleanup,
   or null with an error recorded. The strings and c start out empty, so every failure can jump to
   the one exit whatever has been built so far. */
atconfig_t *atconfig_create_local_config(const at_string_t *profile_dir)
{
    at_string_t dir = {NULL, 0}, file = {NULL, 0}, lock_name = {NULL, 0};
    atconfig_t *c = NULL;
    int rc;

    /* Works on a copy because atconfig_create_dir extends its argument, while profile_dir is
       constant and is still needed for the log. */
    rc = at_strcpy(&dir, profile_dir);
    if (rc == 0)
        rc = atconfig_create_dir(&dir);
    if (rc != 0) {
        RECORD(rc, "get_conf_src_and_lock_name");
        goto failed;
    }
    /* The lock name is the full file name plus a suffix, so each profile's file has its own lock.
       prepare_file and the store are given the same name and so exclude each other. */
    if (str_join(&file, dir.str, "/", ATCONFIG_LOCAL_FILE) != 0 ||
        str_join(&lock_name, file.str, ATCONFIG_LOCK_SUFFIX, NULL) != 0 || file.len == 0 ||
        lock_name.len == 0) {
        RECORD(QLNSAT_ERR_INVALIDARG, "profile_dir, source_name, lock_name or config invalid");
        goto failed;
    }
    /* Must precede atconfig_initialize, so that recovered content is already in place when the
       store loads the file. */
    if (prepare_file(&file, &lock_name) != 0)
        goto failed;
    /* Zeroed memory matters: if initialisation fails partway, atconfig_finalize is still called on
       the store. */
    c = at_calloc(sizeof *c, NULL);
    if (c == NULL) {
        RECORD(QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_lock_t");
        goto failed;
    }
    rc = atconfig_initialize(c, &file, &lock_name, ATCONFIG_TYPE_FILE);
    if (rc == QLNSAT_ERR_NOTFOUND || rc == QLNSAT_ERR_CONFIGLOAD) {
        at_err_clear(); /* no file yet, or nothing readable in it: the defaults make one */
        rc = 0;
    }
    /* Every commit from now on leaves a whole copy to recover from. */
    if (rc == 0)
        rc = atconfig_file_keep_recovery_copy(c, ATCONFIG_RECOVERY_SUFFIX);
    if (rc != 0) {
        RECORD(rc, "Failed to initialize local configuration");
        goto failed;
    }
    /* Only the back end's slots are used while the defaults go in. */
    c->state = ATCONFIG_STATE_INITIALIZING;
    /* Gets the configuration directory, not the profile, so the placeholder defaults name
       directories beside the configuration file. */
    rc = atconfig_boot_strap(c, &dir);
    if (rc != 0) {
        RECORD(rc, "create_config_ctx");
        goto failed;
    }
    /* Set only when all defaults are in, so a store handed to a caller is never still in the
       initialising state. */
    c->state = ATCONFIG_STATE_READY;
    LOG(QLNSAT_LOG_INFO, "(%s,%d)Created local config from profile <%s>", AT_ERR_SOURCE, __LINE__,
        profile_dir != NULL ? profile_dir->str : NULL);
    at_strfini(&dir);
    at_strfini(&file);
    at_strfini(&lock_name);
    return c;
failed:
    if (c != NULL) {
        atconfig_finalize(c);
        at_free(c);
    }
    RECORD(QLNSAT_ERR_LOCALCONFIGINIT, "get_local_config");
    LOG(QLNSAT_LOG_ERROR, "(%s,%d)Failed to create local config from data directory <%s>",
        AT_ERR_SOURCE, __LINE__, profile_dir != NULL ? profile_dir->str : NULL);
    at_strfini(&dir);
    at_strfini(&file);
    at_strfini(&lock_name);
    return NULL;
}

/* Defaults */

static int expand_default(const at_local_default_t *row, const at_string_t *config_dir,
                          at_string_t *out)
{
    /* Stays null for ordinary text, which is then copied unchanged. With the configuration
       directory "/home/ann/cfg", "%StoreDir%" becomes "/home/ann/cfg/certstore". */
    const char *leaf = NULL;

    if (strcmp(row->text_default, "%TrustDir%") == 0)
        leaf = "trusted";
    else if (strcmp(row->text_default, "%StoreDir%") == 0)
        leaf = "certstore";
    else if (strcmp(row->text_default, "%SysTrustDir%") == 0)
        leaf = "systruststore";
    if (leaf == NULL)
        return at_strassign(out, row->text_default);
    return str_join(out, config_dir != NULL ? config_dir->str : "", "/", leaf);
}

/* Fills in one default if its value is missing. It goes through the store's own method slots and
   not through the atconfig_* readers used elsewhere here, because the store is not yet in the
   ready state. */
static int boot_strap_row(atconfig_t *c, const at_local_default_t *row,
                          const at_string_t *config_dir)
{
    at_string_t sect = {NULL, 0}, name = {NULL, 0}, text = {NULL, 0}, value = {NULL, 0};
    int32_t number = 0;
    int rc;

    rc = at_strinit(&sect, row->section);
    if (rc == 0)
        rc = at_strinit(&name, row->name);
    if (rc != 0)
        goto out;
    if (row->type == ATCONFIG_VALUE_INTEGER) {
        rc = c->methods.get_integer_value_rec(c, NULL, &sect, &name, &number);
        /* Only "not found" leads to a write. A value that is present is kept, even if it differs
           from the default, and any other error is passed up. Unlike a text default, an integer
           that cannot be written fails the whole start. */
        if (rc == QLNSAT_ERR_NOTFOUND) {
            at_err_clear();
            LOG(QLNSAT_LOG_INFO, "atconfig_boot_strap: %s, key name %s, value %d\n", row->section,
                row->name, row->int_default);
            rc = c->methods.set_integer_value_rec(c, NULL, &sect, &name, row->int_default);
        }
        goto out;
    }
    rc = c->methods.get_string_value_rec(c, NULL, &sect, &name, &text);
    if (rc == 0) {
        /* A placeholder still unexpanded is expanded now; any other text is the user's. */
        if (strchr(row->text_default, '%') == NULL || text.str == NULL ||
            strcmp(text.str, row->text_default) != 0)
            goto out;
    } else if (rc == QLNSAT_ERR_NOTFOUND) {
        at_err_clear();
    } else {
        goto out;
    }
    /* rc takes only the expansion's status, so running out of memory while building the text is
       still a failure, whereas a failed write is logged and leaves rc at 0. */
    rc = expand_default(row, config_dir, &value);
    if (rc == 0 && c->methods.set_string_value_rec(c, NULL, &sect, &name, &value) != 0) {
        /* The text defaults are conveniences the readers also cope without. */
        LOG(QLNSAT_LOG_ERROR, "atconfig_boot_strap: cannot write %s, key name %s\n", row->section,
            row->name);
        at_err_clear();
    }
out:
    at_strfini(&sect);
    at_strfini(&name);
    at_strfini(&text);
    at_strfini(&value);
    return rc;
}

/* Can be run again on a configuration already filled, since present values are kept. It stops at
   the first row that fails, and rows before it may already have been written. */
int atconfig_boot_strap(atconfig_t *c, const at_string_t *config_dir)
{
    const at_local_default_t *row;
    int rc;

    /* An empty method slot shows that no back end has been initialised for this store; calling
       through it would crash. */
    if (c == NULL || c->methods.get_integer_value_rec == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid configuration");
    for (row = at_local_defaults; row->section != NULL; row++) {
        rc = boot_strap_row(c, row, config_dir);
        if (rc != 0)
            return RECORD(rc, "localconfig boot strap failed");
    }
    return 0;
}

/* Finalises before freeing, since the back end's resources hang off the structure. Null is
   accepted, which lets callers pass a store they may never have opened. */
int atconfig_localconfig_cleanup(atconfig_t *c)
{
    if (c != NULL) {
        atconfig_finalize(c);
        at_free(c);
    }
    return 0;
}

int atconfig_globalconfig_cleanup(atconfig_t *c)
{
    return atconfig_localconfig_cleanup(c);
}

/* Fits the clean-up function to the callback form the object manager expects; data is the store
   that was registered. */
static void global_config_cleanup_cb(void *data, void *user_data)
{
    (void)user_data;
    atconfig_globalconfig_cleanup(data);
}

/* Global configuration */

static int global_key(at_string_t *key)
{
    return at_strinit(key, GLOBAL_CONFIG_OBJ_KEY);
}

/* Looks the global store up without opening one. The pointer is borrowed from the registry and
   must not be cleaned up by the caller. record says whether absence is an error to be recorded or
   an ordinary answer. */
static atconfig_t *registered_global(int record)
{
    at_string_t key = {NULL, 0};
    void *data = NULL;
    int rc;

    if (global_key(&key) != 0)
        return NULL;
    rc = object_manager_search(&key, &data);
    /* The key is needed only for the search, so it is released before the result is examined and
       no path can leak it. */
    at_strfini(&key);
    if (rc != 0) {
        if (record)
            RECORD(rc, "get_global_config_singleton");
        else
            at_err_clear(); /* none registered (yet) is an answer here */
        return NULL;
    }
    return data;
}

/* For callers to whom a missing global store is an error: it records one and never opens the store
   itself. */
atconfig_t *get_global_config_singleton(void)
{
    return registered_global(1);
}

/* A store on the global file, not registered; null when the file is absent or unusable. */
static atconfig_t *open_global(void)
{
    at_string_t path = {NULL, 0};
    struct stat st;
    atconfig_t *c;

#ifdef _WIN32
    /* The global configuration of Windows is the machine's registry key. */
    const char *source = "Software\\TALIVEN";
    const int type = ATCONFIG_TYPE_REGISTRY;
    (void)st;
#else
    const char *source = ATCONFIG_GLOBAL_FILE;
    const int type = ATCONFIG_TYPE_FILE;

    /* A machine without a global file is an ordinary case, so this returns null without making a
       record, unlike the failures further down. */
    if (at_os_stat_i(ATCONFIG_GLOBAL_FILE, &st) != 0)
        return NULL;
#endif
    c = at_calloc(sizeof *c, NULL);
    if (c == NULL) {
        RECORD(QLNSAT_ERR_NOMEM, "Unable to alloc global config");
        return NULL;
    }
    /* The same string serves as both the source and the lock name; the global store adds no lock
       suffix as the local one does. */
    if (at_strinit(&path, source) != 0 || atconfig_initialize(c, &path, &path, type) != 0) {
        RECORD(QLNSAT_ERR_GLOBALCONFIG, "Unable to initialize global config");
        atconfig_finalize(c);
        at_free(c);
        at_strfini(&path);
        return NULL;
    }
    at_strfini(&path);
    return c;
}

/* Returns the registered store, opening and registering it on first use. Two threads may both find
   nothing and both open a store; registration decides which one stays, and the loser drops its own
   and returns the winner's. Callers must not free the result. */
atconfig_t *atconfig_get_global_config(void)
{
    at_object_cleanup_data *cleanup;
    at_string_t key = {NULL, 0};
    atconfig_t *c, *won;
    int rc;

    c = registered_global(0);
    if (c != NULL)
        return c;
    c = open_global();
    if (c == NULL)
        return NULL;
    cleanup = at_calloc(sizeof *cleanup, NULL);
    if (cleanup == NULL || global_key(&key) != 0) {
        RECORD(QLNSAT_ERR_NOMEM, "Unable to alloc at_object_cleanup_data");
        at_free(cleanup);
        atconfig_globalconfig_cleanup(c);
        return NULL;
    }
    cleanup->callback = global_config_cleanup_cb;
    /* On success the registry holds the store together with its clean-up record. On failure both
       are still ours and are freed below before the status is looked at. */
    rc = object_manager_register(&key, c, cleanup);
    at_strfini(&key);
    if (rc == 0)
        return c;
    at_free(cleanup);
    atconfig_globalconfig_cleanup(c);
    if (rc == QLNSAT_ERR_STATE)
        at_err_clear(); /* no registry: the library is not initialised */
    if (rc != QLNSAT_ERR_EXISTS)
        return NULL;
    /* Another thread registered its copy first: that one is the process's. */
    at_err_clear();
    /* Searched again because the local store is already gone. The entry could have been removed in
       the meantime, so null is still possible and is recorded. */
    won = registered_global(0);
    if (won == NULL)
        RECORD(QLNSAT_ERR_STATE, "Unable to return the global config");
    return won;
}

/* Reads one binary value without registering anything, so it also works when the object manager
   has not been initialised. With no global store, or no such value, it returns "not found" and
   leaves no error record; other failures keep theirs. */
int atconfig_get_global_binary(const char *section, const char *name, unsigned char **data,
                               int *len)
{
    at_string_t sect = {NULL, 0}, key = {NULL, 0};
    atconfig_t *c, *own = NULL;
    int rc;

    if (section == NULL || name == NULL || data == NULL || len == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid input parameter");
    *data = NULL;
    *len = 0;
    c = registered_global(0);
    if (c == NULL) {
        /* A store opened here serves this one call. own remembers it separately from c, so that
           the clean-up below cannot touch a store belonging to the registry. */
        own = open_global();
        c = own;
    }
    if (c == NULL) {
        at_err_clear();
        return QLNSAT_ERR_NOTFOUND;
    }
    rc = at_strinit(&sect, section);
    if (rc == 0)
        rc = at_strinit(&key, name);
    if (rc == 0)
        rc = atconfig_get_binary_value_rec(c, NULL, &sect, &key, data, len);
    if (rc == QLNSAT_ERR_NOTFOUND)
        at_err_clear();
    at_strfini(&sect);
    at_strfini(&key);
    /* own is null when the registered store was used, and the clean-up then does nothing. */
    atconfig_globalconfig_cleanup(own);
    return rc;
}
