/*
 * The loader interface's core in the Windows tree, where its dynamic-loading layer (finding
 * the library's DLL by the install path and binding its table) is not built yet: nothing is
 * ever loaded, so every call answers as the Unix core does when no library can be found
 * (QLNSAT_ERR_NOTFOUND), and the generated forwarders, whose look-ups find nothing, answer the
 * same. Programs that link the interface build and run; they only see no library installed.
 */
#include <stddef.h>

#include "client/api/sdk/api_forward.h"
#include "qlnsat_api_fn.h"
#include "qlnsat_errors.h"

int qlnsAtInitEx(qlnsat_version_t *version, void **handle, const qlnsat_profile_t *profile,
                 unsigned int flags, unsigned int reserved1, unsigned int reserved2)
{
    (void)version;
    (void)profile;
    (void)flags;
    (void)reserved1;
    (void)reserved2;
    if (handle != NULL)
        *handle = NULL;
    return QLNSAT_ERR_NOTFOUND;
}

int qlnsAtInit(qlnsat_version_t *version, void **handle)
{
    return qlnsAtInitEx(version, handle, NULL, 0, 0, 0);
}

/* As on Unix: a null context is ended at once; any other was never made by this core. */
int qlnsAtTerminate(void *handle)
{
    return handle == NULL ? 0 : QLNSAT_ERR_NOTFOUND;
}

void qlnsat_fwd_autoinit(void **own)
{
    (void)own;
}

void *qlnsat_fwd_lookup(unsigned number, const char *name)
{
    (void)number;
    (void)name;
    return NULL;
}

void qlnsat_fwd_trace_call(const char *text)
{
    (void)text;
}

int qlnsat_fwd_regopen(unsigned number, const char *name, void **fn)
{
    (void)number;
    (void)name;
    *fn = NULL;
    return QLNSAT_ERR_NOTFOUND;
}

int qlnsat_fwd_regclose_begin(unsigned number, const char *name, void **fn)
{
    (void)number;
    (void)name;
    *fn = NULL;
    return QLNSAT_ERR_NOTFOUND;
}

void qlnsat_fwd_regclose_end(void)
{
}
