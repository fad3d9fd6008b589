/* The system header with Solaris's O_NDELAY: a file status flag of its own beside O_NONBLOCK
 * (on Linux the two are one bit), kept by the emulation for each descriptor and answered by
 * fcntl, so that code which sets or clears one of them and not the other behaves here as it
 * does on Solaris. A descriptor with either flag does not block. */
#ifndef SUNOS_EMUL_FCNTL_H
#define SUNOS_EMUL_FCNTL_H
#include_next <fcntl.h>
#undef O_NDELAY
#define O_NDELAY 0x04 /* Solaris's value; no open or status flag of Linux */
#ifdef __cplusplus
extern "C" {
#endif
int sunos_emul_fcntl(int fd, int cmd, ...);
#ifdef __cplusplus
}
#endif
#define fcntl(...) sunos_emul_fcntl(__VA_ARGS__)
#endif
