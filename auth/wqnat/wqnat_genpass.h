// Generated principal passwords of a deployment package: a package that creates a principal
// and authenticates as it without giving a password gets one made up while it is carried out,
// the same for both actions. The generator starts from random bytes, mixes in the process, the
// effective user and the time, and keeps 16 base64 characters. A generated password is never
// printed or written anywhere but into the two actions.
//
// The results come from the library's allocator (released with qlnsAtFree), so the library must
// be loaded. Not thread-safe beyond the reentrant password-database look-up.
#ifndef WQNAT_WQNAT_GENPASS_H
#define WQNAT_WQNAT_GENPASS_H

// One operating-system user; the record and its texts are one library allocation (one
// qlnsAtFree).
struct at_osusr_t {
    unsigned uid;
    unsigned gid;
    char *name;
    char *home;
};

// 0 with a new 16-character password (*length 16); -1 for an absent out parameter or no random
// bytes; otherwise the code of get_text or b64_encode.
int genPass(char **text, int *length);
// Mixes the process id, the effective user's name and the time into the n bytes in place. 0.
int get_text(unsigned char *buffer, int n);
// Base64 text of the data, NUL-terminated, in a library allocation of (n + 2) / 3 * 4 + 1 bytes
// (*length that size): 0; 0x6002 absent arguments; 0x6003 no memory.
int b64_encode(const unsigned char *data, int n, char **text, int *length);
// 0 with the effective user's name in the buffer (cleared first), -1 otherwise.
int utils_get_effective_user_name(char *buffer, int size);
// 0 with a new record of the user's password-database entry; otherwise -5 EINTR, -2 EFAULT,
// -3 EINVAL, -4 ERANGE, the error number of another failure, -1 for a user without entry.
int at_get_os_userinfo(unsigned uid, at_osusr_t **record);

#endif  // WQNAT_WQNAT_GENPASS_H
