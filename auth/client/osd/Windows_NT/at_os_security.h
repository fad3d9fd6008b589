/*
 * The one narrow seam of the Windows layer's security calls: what the test machine cannot give
 * for real (an administrator and a non-administrator token, a domain, security descriptors read
 * back as they were set, owners of other accounts) goes through these functions, and a test
 * installs a scripted double in their place. Internal to the library.
 */
#ifndef AT_OS_SECURITY_H
#define AT_OS_SECURITY_H

#include <windows.h>

#include <aclapi.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct at_os_security_seam_s {
    /* AccessCheck of the duplicated token against the Administrators descriptor: 1 granted,
     * 0 refused, -1 a call failed. */
    int (*admin_access_check)(HANDLE token, PSECURITY_DESCRIPTOR sd, PGENERIC_MAPPING map);
    /* The primary domain's SID (LocalAlloc), or null outside a domain. */
    PSID (*domain_sid)(void);
    /* SetNamedSecurityInfoA: a Windows error code. */
    DWORD (*set_named_security)(const char *path, SECURITY_INFORMATION what, PSID owner,
                                PSID group, PACL dacl);
    /* The owner of a path as account and domain names, sizes in characters: a Windows error
     * code; which lookup failed in *step (0 security info, 1 sizes, 2 names). */
    DWORD (*owner_names)(const wchar_t *path, wchar_t *user, DWORD *user_len, wchar_t *domain,
                         DWORD *domain_len, int *step);
    /* GetNamedSecurityInfoA of owner and DACL (released with LocalFree of *sd): a Windows
     * error code. */
    DWORD (*get_security)(const char *path, PSID *owner, PACL *dacl, PSECURITY_DESCRIPTOR *sd);
} at_os_security_seam_t;

/* Replaces the seam (null restores the system's calls); gives the previous one. */
const at_os_security_seam_t *at_os_set_security_seam(const at_os_security_seam_t *seam);

#ifdef __cplusplus
}
#endif

#endif /* AT_OS_SECURITY_H */
