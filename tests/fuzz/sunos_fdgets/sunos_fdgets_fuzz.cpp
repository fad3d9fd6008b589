// Feeds arbitrary bytes through a descriptor to my_fd_gets: it must neither crash nor overrun
// its buffer, and the lines it returns must be the input's lines, cut at line feeds and at
// 2047 characters, up to the first empty one.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/osd/Unix/SunOS/at_os_fdgets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("fdgets", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    // The expected lines, made independently of the reader.
    const std::string in(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    char buf[AT_OS_FDGETS_MAX + 1];
    for (;;) {
        std::string want;
        while (pos < in.size() && want.size() < AT_OS_FDGETS_MAX) {
            char c = in[pos++];
            if (c == '\n')
                break;
            want += c;
        }
        int n = my_fd_gets(fd, buf, sizeof buf);
        if (want.empty()) {
            // An empty line or the end: nothing stored, and the reading ends here.
            if (n != -1 || buf[0] != '\0')
                abort();
            break;
        }
        if (n < 0 || static_cast<size_t>(n) != want.size() ||
            memcmp(buf, want.data(), want.size()) != 0 || buf[n] != '\0')
            abort();
    }
    close(fd);
    return 0;
}
