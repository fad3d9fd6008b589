/*
 * Prints the default local-host-credential directory as the store works it out. Tests run it
 * set-user-id to see whether it trusts KQR_LHC_DIR.
 */
#include <stdio.h>

#include "client/credmgr/cert_store.h"

/* A set-user-id process cannot be examined for leaks at exit; the sanitizer build would fail. */
const char *__asan_default_options(void);
const char *__asan_default_options(void)
{
    return "detect_leaks=0";
}

int main(void)
{
    at_string_t dir = {NULL, 0};
    int rc = get_common_folder_path(&dir);

    if (rc != 0) {
        printf("error %d\n", rc);
        return 1;
    }
    printf("%s\n", dir.str);
    at_strfini(&dir);
    return 0;
}
