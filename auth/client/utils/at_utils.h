/*
 * Operations several modules of the library share: files and memory buffers as OpenSSL streams,
 * directory listings, directory paths, base64, the effective user's name, owner and permission
 * checks, and the file-name prefix of the certificate stores. The operating-system layer does the
 * system calls; these add the library's conventions on top. The error-queue report
 * (utils_report_sslerr1) lives with the error stack in client/common/at_error.h.
 *
 * All functions are thread-safe; none keeps state between calls.
 */
#ifndef AT_UTILS_H
#define AT_UTILS_H

#include <sys/types.h>

#include <openssl/bio.h>
#include <openssl/x509.h>

#include "client/common/at_error.h"
#include "client/common/at_string.h"
#include "client/common/at_vector.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stream flags of create_BIO. */
#define AT_BIO_READ 0x01        /* read (also when none of WRITE, APPEND, APPEND_CREATE is set) */
#define AT_BIO_WRITE 0x02       /* create a new file; fails when it exists (see AT_BIO_TRUNC) */
#define AT_BIO_APPEND 0x04      /* append to an existing file */
#define AT_BIO_MEM 0x08         /* a memory stream; every other bit is then without effect */
#define AT_BIO_APPEND_CREATE 0x10 /* append, creating the file when it is missing */
#define AT_BIO_NOACL 0x20       /* do not restrict the file to its owner */
#define AT_BIO_TRUNC 0x40       /* with AT_BIO_WRITE: create or truncate */

/* Opens path as a stream. New files get mode 0600; a file opened for writing is restricted to
 * its owner (at_os_setacl) unless AT_BIO_READ or AT_BIO_NOACL is given. The BIO closes the file
 * when freed. 0 with *out; 0x6002 null out or path; 0x6016 missing file; 0x601C cannot be
 * opened (an existing file with AT_BIO_WRITE alone); 0x6003. */
int create_BIO(at_string_t path, int flags, BIO **out);

/* Appends to v one string record per regular, non-empty file of dir whose name begins with the
 * filter's text (no filter: null or empty), in the order the system lists them: the bare name
 * with names_only, else "dir/name". Records come from malloc, their texts from at_alloc: free
 * such a vector with sk_qlnsat_string_t_free. 0; 0x6002; the open, read or stat failure (the
 * records appended before it stay); 0x6003. */
int at_os_list_files(const at_string_t *dir, const at_string_t *filter, at_vector_t *v,
                     int names_only);

/* Creates the missing directories of path ('/' separated, else '\'), parents first. The mode,
 * when not 0, is set on the last directory only and only when this call creates it. An existing
 * path is accepted as it is. 0; 0x6002; the mkdir, chmod or stat failure. */
int create_path_with_mode(at_string_t path, mode_t mode);
int create_path(at_string_t path);

/* Base64 (RFC 4648 alphabet, '=' padding, no line breaks). The output is a new at_alloc block,
 * NUL-terminated; *outlen excludes the NUL. 0; 0x6002 missing argument or length <= 0; 0x6003;
 * -1 for input the codec refuses (the output is then null). */
int b64_encode(const unsigned char *data, int len, char **out, int *outlen);
int b64_decode(const char *text, int len, unsigned char **out, int *outlen);

/* The effective user's name into buf (cleared first). 0; -1 null buffer or size <= 0; 0x8002 no
 * user record; 0x6061 the name and its NUL do not fit. */
int utils_get_effective_user_name(char *buf, int size);

/* at_os_check_owner(path, user); 0x6002 when any of the three is null (the third is not used
 * otherwise). */
int utils_check_owner(const at_string_t *path, const at_string_t *user, const at_string_t *unused);

/* at_os_set_file_perms; 0x6002 for a null path. */
int utils_set_file_perms(const at_string_t *path, int perms, int flags);

/* The certificate stores' file-name prefix of a subject name: 8 lower-case hexadecimal digits.
 * 0; 0x6002 null argument; 0x6003. out's earlier text is released. */
int utils_make_file_filter(const X509_NAME *name, at_string_t *out);

/* 1 for blank, tab, carriage return or line feed; else 0. */
int ISSPACE(int c);

/* Mixes the buffer in place with the process id, the effective user's name and the time. 0. */
int get_text(char *buf, int len);

#ifdef __cplusplus
}
#endif

#endif /* AT_UTILS_H */
