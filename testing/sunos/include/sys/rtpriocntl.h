/* Real-time class information and parameters (emulated Solaris layer). */
#ifndef SUNOS_EMUL_SYS_RTPRIOCNTL_H
#define SUNOS_EMUL_SYS_RTPRIOCNTL_H
#include <sys/priocntl.h>
typedef struct rtinfo { pri_t rt_maxpri; } rtinfo_t;
typedef struct rtparms {
    pri_t rt_pri;
    unsigned int rt_tqsecs;
    int rt_tqnsecs;
} rtparms_t;
#define RT_TQINF (-2)
#define RT_TQDEF (-3)
#define RT_NOCHANGE (-1)
#endif
