/*
 * The host UUID tool's command line; see hostuuid.h.
 */
#include "uuid/client/cli/hostuuid.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "uuid/api/include/os_uuid.h"

enum { CMD_CREATE = 1, CMD_LIST = 2 };

/* The range test guards the index into hostuuid_err_msgs. A negative code, or one from
   UUID_ERR_LAST up, prints nothing, and the caller still returns it as the result. */
void PrintError(int code)
{
    if (code == UUID_SUCCESS)
        printf("Operation completed successfully.\n");
    else if (code > 0 && code < UUID_ERR_LAST)
        printf("Error %2d: %s\n", code, hostuuid_err_msgs[code]);
}

void PrintUsage(void)
{
    printf("%s\n", "\nusage: hostuuid create [--loc] | create --reset [--loc] | list [--loc] "
                   "[--new] | help");
    printf("%s\n", "\tcreate - create the hostuuid if not already present, do not create if "
                   "hostuuid exists already");
    printf("%s\n", "\tcreate --reset - reset the hostuuid, would only be performed by the admin");
    printf("%s\n", "\tlist - prints the hostuuid, --new generates and prints a new uuid\n");
    printf("%s\n", "\thelp - this message\n");
}

static int usage_error(void)
{
    PrintError(UUID_ERR_USAGE);
    PrintUsage();
    return UUID_ERR_USAGE;
}

int hostuuid_main(int argc, char **argv)
{
    const char *location = NULL;
    uuid_attr_t attr;
    uuid_handle_t handle = NULL;
    os_uuid *record = NULL;
    int reset = 0;
    int fresh = 0;
    int command;
    int rc;
    int i;

    /* Wrong command lines and help return before uuid_initialize, so they never touch the stored
       UUID. */
    if (argc < 2 || argv[1] == NULL)
        return usage_error();
    if (strcmp(argv[1], "create") == 0) {
        command = CMD_CREATE;
    } else if (strcmp(argv[1], "list") == 0) {
        command = CMD_LIST;
    } else if (strcmp(argv[1], "help") == 0 || strcmp(argv[1], "--help") == 0 ||
               strcmp(argv[1], "-h") == 0) {
        PrintUsage();
        return 0;
    } else {
        return usage_error();
    }

    /* The value after "--loc" is looked at as an option in its own turn as well. */
    for (i = 2; i < argc && argv[i] != NULL; i++) {
        /* A "--loc" at the end leaves location null, as if it had not been given. Unknown words
           and options of the other command are skipped without an error: "create --new" is a plain
           create. */
        if (strcmp(argv[i], "--loc") == 0)
            location = i + 1 < argc ? argv[i + 1] : NULL;
        else if (strcmp(argv[i], "--reset") == 0 && command == CMD_CREATE)
            reset = 1;
        else if (strcmp(argv[i], "--new") == 0 && command == CMD_LIST)
            fresh = 1;
    }

    attr.name = "_location_lib";
    attr.type = 0;
    attr.value = location;
    /* Without a location the core gets no attribute at all, rather than one with a null value. */
    rc = uuid_initialize(location != NULL ? &attr : NULL, location != NULL ? 1 : 0, &handle);
    if (rc != 0) {
        PrintError(rc);
    } else if (command == CMD_CREATE) {
        rc = create_os_uuid(handle, &record, reset);
        PrintError(rc);
    } else {
        char *text = NULL;
        int len = 0;

        /* text is handed back to uuid_free only after a success; on an error just the code is
           printed. */
        rc = fresh ? get_os_uuid_str_new(handle, &text, &len) : get_os_uuid_str(handle, &text, &len);
        if (rc != 0) {
            PrintError(rc);
        } else {
            printf("%s\n", text != NULL ? text : "");
            uuid_free(handle, text);
        }
    }
    /* Decided by the pointer and not by rc, because create_os_uuid can return UUID_ERR_EXISTS and
       still hand out a record. */
    if (record != NULL)
        uuid_free(handle, record);
    /* Comes after the uuid_free calls, which need the handle, and runs even when uuid_initialize
       failed. Its own result is dropped, so rc stays the code of the step that decided the
       outcome. */
    uuid_terminate(handle);
    return rc;
}
