/* Fixed-priority class information and parameters (emulated Solaris layer). */
#ifndef SUNOS_EMUL_SYS_FXPRIOCNTL_H
#define SUNOS_EMUL_SYS_FXPRIOCNTL_H
#include <sys/priocntl.h>
typedef struct fxinfo { pri_t fx_maxupri; } fxinfo_t;
typedef struct fxparms {
    pri_t fx_upri;
    pri_t fx_uprilim;
    unsigned int fx_tqsecs;
    int fx_tqnsecs;
} fxparms_t;
#define FX_TQINF (-2)
#define FX_TQDEF (-3)
#define FX_NOCHANGE (-32768)
#endif
