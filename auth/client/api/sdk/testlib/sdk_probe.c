/*
 * Initialises the authentication library through the loader interface alone and prints
 * "init <code>" (then "term <code>" after terminating). Tests use it to see what a program that
 * links only the loader interface depends on, and which environment a set-user-id one trusts.
 */
#include <stdio.h>

#include "qlnsat_init.h"

/* A set-user-id process cannot be examined for leaks at exit; the sanitizer build would fail. */
const char *__asan_default_options(void);
const char *__asan_default_options(void)
{
    return "detect_leaks=0";
}

int main(void)
{
    void *handle = NULL;
    int rc = qlnsAtInit(NULL, &handle);

    printf("init %d\n", rc);
    if (rc == 0)
        printf("term %d\n", qlnsAtTerminate(handle));
    return 0;
}
