/* The device and file calls of the platform layer's Solaris unit, as the emulated layer
 * answers them: "/dev/poll" over epoll, paths below "/proc/" under the injected root, SIOCGARP
 * from the scripted table; anything else goes to the system. */
#ifndef SUNOS_IO_SEAM_H
#define SUNOS_IO_SEAM_H
#include <sys/types.h>
#ifdef __cplusplus
extern "C" {
#endif
int hxc_sunos_open(const char *path, int flags);
ssize_t hxc_sunos_write(int fd, const void *buf, size_t len);
int hxc_sunos_ioctl(int fd, int request, void *arg);
#ifdef __cplusplus
}
#endif
#endif
