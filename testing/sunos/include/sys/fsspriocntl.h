/* Fair-share class information and parameters (emulated Solaris layer). */
#ifndef SUNOS_EMUL_SYS_FSSPRIOCNTL_H
#define SUNOS_EMUL_SYS_FSSPRIOCNTL_H
#include <sys/priocntl.h>
typedef struct fssinfo { pri_t fss_maxupri; } fssinfo_t;
typedef struct fssparms {
    pri_t fss_uprilim;
    pri_t fss_upri;
} fssparms_t;
#endif
