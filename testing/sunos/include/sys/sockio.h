/* Socket requests of the emulated Solaris layer: SIOCGARP, answered from the scripted
 * address-resolution table when it goes through the Solaris unit's ioctl. */
#ifndef SUNOS_EMUL_SYS_SOCKIO_H
#define SUNOS_EMUL_SYS_SOCKIO_H
#include <sys/ioctl.h>
#endif
