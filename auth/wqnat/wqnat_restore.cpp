#include "wqnat_restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

char *get_absolute_path(const char *path)
{
    if (path == nullptr || *path == '\0')
        return nullptr;
    const size_t length = std::strlen(path);
    char *out = static_cast<char *>(std::calloc(4096 + length + 1, 1));
    if (out == nullptr)
        return nullptr;
    if (path[0] == '/') {
        std::memcpy(out, path, length);
        return out;
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        std::free(out);
        return nullptr;
    }
    std::snprintf(out, 4096 + length + 1, "%s/%s", cwd, path);
    return out;
}

bool fileOrDirExist(const char *path, bool regular, int mode)
{
    if (path == nullptr)
        return false;
    if (mode == 1) {
        DIR *d = opendir(path);
        if (d == nullptr)
            return false;
        closedir(d);
        return true;
    }
    if (mode == 0) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        close(fd);
        return true;
    }
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    return regular ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
}
