/* The operating-system layer's functions that are the same on every system: the C library's
 * stream close and seek with the layer's error codes, and the directory maker's checked entry. */
#include <errno.h>
#include <stdio.h>

#include "client/osd/at_os.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

int at_os_fclose_i(FILE *fp)
{
    if (fp == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* fclose releases the stream whatever it reports, so it is never called twice; after an
     * interruption the descriptor is closed as well. */
    if (fclose(fp) == 0)
        return 0;
    switch (errno) {
    case EINTR:
        return 0;
    case ENOENT:
        return QLNSAT_ERR_NOTFOUND;
    case ENOSPC:
        return QLNSAT_ERR_NOSPACE;
    default:
        return QLNSAT_ERR_CLOSE;
    }
}

int at_os_fseek_i(FILE *fp, long offset, int whence)
{
    return fseek(fp, offset, whence);
}

int at_os_mkdir(const at_string_t *path)
{
    int rc;

    if (at_verify_string(path) != 0)
        return QLNSAT_ERR_INVALIDARG;
    rc = at_os_mkdir_i(path->str);
    if (rc != 0)
        kqrlog_msg(1, "Failed to create dir (%s); err %d \n", path->str, errno);
    return rc;
}
