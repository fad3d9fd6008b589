/*
 * Line reading from a descriptor (Solaris build). One byte per read, so that nothing past the
 * line is taken from the descriptor.
 */
#include "client/osd/Unix/SunOS/at_os_fdgets.h"

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

int my_fd_gets(int fd, char *buf, int size)
{
    int max, n = 0;

    if (buf == NULL || size <= 0)
        return -1;
    max = size - 1 < AT_OS_FDGETS_MAX ? size - 1 : AT_OS_FDGETS_MAX;
    while (n < max) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || c == '\n')
            break;
        buf[n++] = c;
    }
    buf[n] = '\0';
    return n > 0 ? n : -1;
}
