/* Time-sharing class information and parameters (emulated Solaris layer). */
#ifndef SUNOS_EMUL_SYS_TSPRIOCNTL_H
#define SUNOS_EMUL_SYS_TSPRIOCNTL_H
#include <sys/priocntl.h>
typedef struct tsinfo { pri_t ts_maxupri; } tsinfo_t;
typedef struct tsparms {
    pri_t ts_uprilim;
    pri_t ts_upri;
} tsparms_t;
#define TS_NOCHANGE (-32768)
#endif
