#define AT_ERR_SOURCE "at_utils"
/*
 * Shared utilities of the library: streams, listings, paths, base64, user names, owner and
 * permission checks, the certificate stores' file-name prefix.
 */
#include "client/utils/at_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "client/common/at_alloc.h"
#include "client/osd/at_os.h"
#include "qlnsat_log.h"

/* Stream failures are recorded as the credential manager's "at_bio" function 503. */
#define BIO_SOURCE "at_bio"
#define BIO_FUNC 503

static int bio_error(int reason, int line, const char *text)
{
    return at_err_put(AT_LIB_CREDMGR, BIO_FUNC, reason, BIO_SOURCE, line, text);
}

int create_BIO(at_string_t path, int flags, BIO **out)
{
    const char *stdio_mode;
    int oflags;
    int fd = -1;
    FILE *fp;
    BIO *bio;
    int rc;

    if (out == NULL)
        return bio_error(QLNSAT_ERR_INVALIDARG, __LINE__, "bp is NULL or invalid oflags");
    *out = NULL;
    if (flags & AT_BIO_MEM) {
        bio = BIO_new(BIO_s_mem());
        if (bio == NULL)
            return bio_error(QLNSAT_ERR_NOMEM, __LINE__, "Failed to create BIO object");
        *out = bio;
        return 0;
    }
    if (path.str == NULL)
        return bio_error(QLNSAT_ERR_INVALIDARG, __LINE__, "bp is NULL");

    if (flags & AT_BIO_WRITE) {
        oflags = O_WRONLY | O_CREAT | ((flags & AT_BIO_TRUNC) ? O_TRUNC : O_EXCL);
        stdio_mode = "w";
    } else if (flags & AT_BIO_APPEND) {
        /* A file appended to (the log, the audit log) may be named by a caller: a link that
         * someone else left at the name is refused, never followed to the file it points at. */
        oflags = O_WRONLY | O_APPEND | O_NOFOLLOW;
        stdio_mode = "a";
    } else if (flags & AT_BIO_APPEND_CREATE) {
        oflags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW;
        stdio_mode = "a";
    } else {
        oflags = O_RDONLY;
        stdio_mode = "r";
    }

    rc = at_os_open2_r(path.str, oflags, 0600, &fd);
    if (rc != 0) {
        if (rc == QLNSAT_ERR_NOTFOUND)
            return bio_error(QLNSAT_ERR_NOTFOUND, __LINE__, "No such file or directory");
        return bio_error(QLNSAT_ERR_FILEOPEN, __LINE__, "Unable to open file");
    }
    fp = fdopen(fd, stdio_mode);
    if (fp == NULL) {
        close(fd);
        return bio_error(QLNSAT_ERR_FILEOPEN, __LINE__, "Unable to open file");
    }
    bio = BIO_new_fp(fp, BIO_CLOSE);
    if (bio == NULL) {
        fclose(fp);
        return bio_error(QLNSAT_ERR_NOMEM, __LINE__, "Failed to create BIO object");
    }
    /* A file opened only for reading keeps its permissions: restricting it is for files this
     * library writes. */
    if (!(flags & (AT_BIO_READ | AT_BIO_NOACL)) && oflags != O_RDONLY)
        at_os_setacl(&path);
    *out = bio;
    return 0;
}

/* A listed file: the record from malloc (sk_qlnsat_string_t_free frees it with free()), its
 * text from at_alloc. */
static int push_listed(at_vector_t *v, const char *text)
{
    at_string_t *rec = malloc(sizeof *rec);

    if (rec == NULL)
        return QLNSAT_ERR_NOMEM;
    if (at_strinit(rec, text) != 0) {
        free(rec);
        return QLNSAT_ERR_NOMEM;
    }
    if (at_vector_push(v, rec) != 0) {
        at_strfini(rec);
        free(rec);
        return QLNSAT_ERR_NOMEM;
    }
    return 0;
}

int at_os_list_files(const at_string_t *dir, const at_string_t *filter, at_vector_t *v,
                     int names_only)
{
    const char *prefix = NULL;
    size_t prefix_len = 0;
    struct dirent entry, *found = NULL;
    DIR *d = NULL;
    char *full = NULL;
    size_t full_size = 0;
    int rc;

    if (dir == NULL || dir->str == NULL || dir->len == 0 || v == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (filter != NULL && filter->str != NULL && filter->len > 0) {
        prefix = filter->str;
        prefix_len = (size_t)filter->len;
    }
    rc = at_os_opendir_i(dir->str, &d);
    if (rc != 0)
        return rc;
    for (;;) {
        struct stat st;
        size_t need;

        rc = at_os_readdir_i(d, &entry, &found);
        if (rc != 0 || found == NULL)
            break;
        if (prefix != NULL && strncmp(entry.d_name, prefix, prefix_len) != 0)
            continue;
        need = (size_t)dir->len + 1 + strlen(entry.d_name) + 1;
        if (need > full_size) {
            char *bigger = realloc(full, need);
            if (bigger == NULL) {
                rc = QLNSAT_ERR_NOMEM;
                break;
            }
            full = bigger;
            full_size = need;
        }
        snprintf(full, full_size, "%s/%s", dir->str, entry.d_name);
        rc = at_os_stat_i(full, &st);
        if (rc != 0)
            break;
        if (S_ISDIR(st.st_mode) || st.st_size == 0)
            continue;
        rc = push_listed(v, names_only ? entry.d_name : full);
        if (rc != 0)
            break;
    }
    free(full);
    at_os_closedir_i(&d);
    return rc;
}

/* Position of the last separator: '/', or '\' when the path has no '/'; -1 for none. */
static int last_separator(const at_string_t *path)
{
    int i;

    for (i = path->len - 1; i >= 0; i--)
        if (path->str[i] == '/')
            return i;
    for (i = path->len - 1; i >= 0; i--)
        if (path->str[i] == '\\')
            return i;
    return -1;
}

int create_path_with_mode(at_string_t path, mode_t mode)
{
    struct stat st;
    int sep;
    int rc;

    if (path.str == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "path is NULL");
    sep = last_separator(&path);
    if (sep > 0) {
        at_string_t parent = {NULL, 0};
        if (at_strninit(&parent, path.str, sep) != 0)
            return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOMEM, "Unable to alloc path");
        rc = create_path_with_mode(parent, 0);
        at_strfini(&parent);
        if (rc != 0)
            return rc;
    }
    rc = at_os_stat_i(path.str, &st);
    if (rc == 0)
        return 0;
    if (rc != QLNSAT_ERR_NOTFOUND) {
        kqrlog_msg(1, "stat of %s failed in %s(%d). Errno : %d\n", path.str, AT_ERR_SOURCE,
                   __LINE__, errno);
        return AT_ERR_PUT(AT_LIB_UTILS, 0, rc, "Access problem");
    }
    rc = at_os_mkdir(&path);
    if (rc != 0)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, rc, "Unable to create directory");
    if (mode != 0) {
        rc = at_os_chmod(&path, mode);
        if (rc != 0)
            return AT_ERR_PUT(AT_LIB_UTILS, 0, rc, "Unable to set directory mode");
    }
    return 0;
}

int create_path(at_string_t path)
{
    return create_path_with_mode(path, 0);
}

int b64_encode(const unsigned char *data, int len, char **out, int *outlen)
{
    char *buf;
    int n;

    if (out != NULL)
        *out = NULL;
    if (outlen != NULL)
        *outlen = 0;
    if (data == NULL || len <= 0 || out == NULL || outlen == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (len > (int)((unsigned)0x7FFFFFFF / 4 * 3) - 3)
        return QLNSAT_ERR_INVALIDARG;
    buf = at_alloc((len + 2) / 3 * 4 + 1);
    if (buf == NULL)
        return QLNSAT_ERR_NOMEM;
    n = EVP_EncodeBlock((unsigned char *)buf, data, len);
    if (n < 0) {
        at_free(buf);
        return -1;
    }
    buf[n] = '\0';
    *out = buf;
    *outlen = n;
    return 0;
}

int b64_decode(const char *text, int len, unsigned char **out, int *outlen)
{
    unsigned char *buf;
    int end = len;
    int n;

    if (out != NULL)
        *out = NULL;
    if (outlen != NULL)
        *outlen = 0;
    if (text == NULL || len <= 0 || out == NULL || outlen == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (len == 0x7FFFFFFF)
        return QLNSAT_ERR_INVALIDARG;
    buf = at_alloc(len + 1);
    if (buf == NULL)
        return QLNSAT_ERR_NOMEM;
    n = EVP_DecodeBlock(buf, (const unsigned char *)text, len);
    if (n < 0) {
        at_free(buf);
        return -1;
    }
    /* The block decoder counts the padding as zero bytes; the '=' it accepted stand at the end
     * of the text before any trailing blanks, which it skips. */
    while (end > 0 && ISSPACE((unsigned char)text[end - 1]))
        end--;
    while (end > 0 && text[end - 1] == '=' && n > 0) {
        n--;
        end--;
    }
    buf[n] = '\0';
    *out = buf;
    *outlen = n;
    return 0;
}

int utils_get_effective_user_name(char *buf, int size)
{
    qlnsat_os_userinfo_t *info = NULL;
    size_t len;

    if (buf == NULL || size <= 0)
        return -1;
    memset(buf, 0, (size_t)size);
#ifdef _WIN32
    /* Windows has no numeric user ids: the information is the calling account's. */
    if (at_get_os_userinfo(0, &info) != 0 || info == NULL || info->name == NULL) {
#else
    if (at_get_os_userinfo((int)geteuid(), &info) != 0 || info == NULL || info->name == NULL) {
#endif
        at_free(info);
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_PROFILEUSER, "failed to get userid");
    }
    len = strlen(info->name);
    if (len + 1 > (size_t)size) {
        at_free(info);
        kqrlog_msg(1, "Insufficient buffer len (%d) for username\n", size);
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_BUFFERSMALL, "Insufficient buffer");
    }
    memcpy(buf, info->name, len + 1);
    at_free(info);
    return 0;
}

int utils_check_owner(const at_string_t *path, const at_string_t *user, const at_string_t *unused)
{
    if (path == NULL || user == NULL || unused == NULL)
        return QLNSAT_ERR_INVALIDARG;
#ifdef _WIN32
    return at_os_check_owner(path, user, unused); /* the owner's domain on Windows */
#else
    return at_os_check_owner(path, user);
#endif
}

int utils_set_file_perms(const at_string_t *path, int perms, int flags)
{
    if (path == NULL)
        return QLNSAT_ERR_INVALIDARG;
    return at_os_set_file_perms(path, perms, flags);
}

int utils_make_file_filter(const X509_NAME *name, at_string_t *out)
{
    char hex[9];

    if (name == NULL || out == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* The stores name their files after the subject hash of the releases that wrote them: the
     * MD5-based hash that OpenSSL 1.0 renamed X509_NAME_hash_old. OpenSSL 3's X509_NAME_hash is
     * a different (SHA-1 based) value, so using it would leave every existing store file
     * unfound. */
    snprintf(hex, sizeof hex, "%08lx", X509_NAME_hash_old(name) & 0xFFFFFFFFUL);
    if (at_strassign(out, hex) != 0)
        return QLNSAT_ERR_NOMEM;
    return 0;
}

int ISSPACE(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int get_text(char *buf, int len)
{
    char user[256];
    unsigned char user_mix = 0;
    time_t now = time(NULL);
    int pid = at_sys_get_current_pid();
    const unsigned char *pid_bytes = (const unsigned char *)&pid;
    size_t ulen;
    int i;

    if (utils_get_effective_user_name(user, (int)sizeof user) != 0)
        user[0] = '\0';
    if (buf == NULL || len <= 0)
        return 0;
    ulen = strlen(user);
    for (i = 0; (size_t)i < ulen; i++)
        user_mix ^= (unsigned char)user[i];
    for (i = 0; i < len; i++) {
        unsigned char b = (unsigned char)buf[i];
        b ^= pid_bytes[i % 4];
        if (ulen > 0)
            b ^= user_mix;
        b ^= (unsigned char)(now & 0xFF);
        buf[i] = (char)b;
    }
    return 0;
}
