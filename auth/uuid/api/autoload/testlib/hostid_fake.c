/*
 * A stand-in host UUID library for the host UUID loader's tests: it appends "+" to the file
 * named by HOSTID_FAKE_EVENTS when it is loaded and "-" when it is unloaded, so a test sees how
 * often the loader opened and closed it. Built with uuid_terminate (the mark of the host UUID
 * library) and, with HOSTID_FAKE_NO_TERMINATE, without it.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

static void note(const char *what)
{
    const char *file = getenv("HOSTID_FAKE_EVENTS");
    int fd;

    if (file == NULL)
        return;
    fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, what, 1) != 1) {
        /* the test sees the missing event */
    }
    close(fd);
}

__attribute__((constructor)) static void loaded(void)
{
    note("+");
}

__attribute__((destructor)) static void unloaded(void)
{
    note("-");
}

#ifndef HOSTID_FAKE_NO_TERMINATE
__attribute__((visibility("default"))) int uuid_terminate(void *handle)
{
    (void)handle;
    return 0;
}
#endif

__attribute__((visibility("default"))) int uuid_free(void *handle, void *block)
{
    (void)handle;
    free(block);
    return 0;
}
