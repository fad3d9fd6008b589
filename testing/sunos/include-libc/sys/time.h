/* The system header plus the high-resolution clock (nanoseconds, monotonic). */
#ifndef SUNOS_EMUL_SYS_TIME_H
#define SUNOS_EMUL_SYS_TIME_H
#include_next <sys/time.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef long long hrtime_t;
hrtime_t gethrtime(void);
#ifdef __cplusplus
}
#endif
#endif
