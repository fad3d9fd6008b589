/*
 * Prints the install-path search's answer for one installed library path: "1 <path>" or
 * "0 <code>". Tests run it set-user-id to see which environment it trusts.
 */
#include <stdio.h>

#include "client/osd/at_os.h"

/* A set-user-id process cannot be examined for leaks at exit; the sanitizer build would fail. */
const char *__asan_default_options(void);
const char *__asan_default_options(void)
{
    return "detect_leaks=0";
}

int main(int argc, char **argv)
{
    char buf[4096];
    int code = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: %s installed-path\n", argv[0]);
        return 2;
    }
    if (qlnsat_rmm_method_make_path(RMM_PATH_LIBRARY, argv[1], sizeof buf, buf, &code))
        printf("1 %s\n", buf);
    else
        printf("0 %d\n", code);
    return 0;
}
