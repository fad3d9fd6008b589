// The device and process-file calls of the Solaris unit: the system's own open, write and
// ioctl, unless the build supplies replacements (HXC_SUNOS_IO_SEAM), as the emulated Solaris
// layer on which the unit is tested does.
#pragma once

#if defined(HXC_SUNOS_IO_SEAM)
#include <sunos_io_seam.h>
#else
#include <fcntl.h>
#include <stropts.h>
#include <unistd.h>
inline int hxc_sunos_open(const char* path, int flags) { return open(path, flags); }
inline ssize_t hxc_sunos_write(int fd, const void* buf, size_t len) { return write(fd, buf, len); }
inline int hxc_sunos_ioctl(int fd, int request, void* arg) { return ioctl(fd, request, arg); }
#endif
