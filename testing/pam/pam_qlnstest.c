/*
 * A PAM module that plays the parts of real modules the PAM plug-in meets, as its arguments in
 * the service file say:
 *
 *   auth    ask_user          asks "Please enter user name: " (echo on); PAM_USER becomes the
 *                             answer
 *   auth    ask_env=VAR       asks the text of the environment variable VAR (echo on); the
 *                             answer must equal the variable VAR_ANSWER
 *   auth    rename=NAME       PAM_USER becomes NAME
 *   auth    echo_password=PW  asks "Password: " with echo on; the answer must be PW
 *   auth    tty=NAME          fails (PAM_AUTH_ERR) unless PAM_TTY is NAME
 *   account code=NAME         the account check answers new_authtok_reqd, authtok_expired,
 *                             acct_expired, perm_denied or success
 *
 * Any other argument is an error (PAM_SERVICE_ERR), so a mistyped test fails loudly.
 */
#define _GNU_SOURCE 1

#include <security/pam_modules.h>
#include <stdlib.h>
#include <string.h>

static int ask(pam_handle_t *ph, const char *prompt, char **answer)
{
    const struct pam_conv *conv = NULL;
    struct pam_message m = {PAM_PROMPT_ECHO_ON, prompt};
    const struct pam_message *mp = &m;
    struct pam_response *r = NULL;
    int rc;

    *answer = NULL;
    rc = pam_get_item(ph, PAM_CONV, (const void **)&conv);
    if (rc != PAM_SUCCESS || conv == NULL || conv->conv == NULL)
        return PAM_CONV_ERR;
    rc = conv->conv(1, &mp, &r, conv->appdata_ptr);
    if (rc != PAM_SUCCESS)
        return rc;
    if (r == NULL || r[0].resp == NULL) {
        free(r);
        return PAM_CONV_ERR;
    }
    *answer = r[0].resp;
    free(r);
    return PAM_SUCCESS;
}

static int asked_equals(pam_handle_t *ph, const char *prompt, const char *expected)
{
    char *answer = NULL;
    int rc = ask(ph, prompt, &answer);

    if (rc == PAM_SUCCESS && (expected == NULL || strcmp(answer, expected) != 0))
        rc = PAM_AUTH_ERR;
    free(answer);
    return rc;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t *ph, int flags, int argc, const char **argv)
{
    (void)flags;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        int rc = PAM_SUCCESS;
        if (strcmp(a, "ask_user") == 0) {
            char *answer = NULL;
            rc = ask(ph, "Please enter user name: ", &answer);
            if (rc == PAM_SUCCESS)
                rc = pam_set_item(ph, PAM_USER, answer);
            free(answer);
        } else if (strncmp(a, "ask_env=", 8) == 0) {
            const char *prompt = getenv(a + 8);
            char name[128];
            size_t n = strlen(a + 8);
            if (prompt == NULL || n + sizeof "_ANSWER" > sizeof name)
                return PAM_SERVICE_ERR;
            memcpy(name, a + 8, n);
            memcpy(name + n, "_ANSWER", sizeof "_ANSWER");
            rc = asked_equals(ph, prompt, getenv(name));
        } else if (strncmp(a, "rename=", 7) == 0) {
            rc = pam_set_item(ph, PAM_USER, a + 7);
        } else if (strncmp(a, "echo_password=", 14) == 0) {
            rc = asked_equals(ph, "Password: ", a + 14);
        } else if (strncmp(a, "tty=", 4) == 0) {
            const void *tty = NULL;
            if (pam_get_item(ph, PAM_TTY, &tty) != PAM_SUCCESS || tty == NULL ||
                strcmp((const char *)tty, a + 4) != 0)
                rc = PAM_AUTH_ERR;
        } else {
            return PAM_SERVICE_ERR;
        }
        if (rc != PAM_SUCCESS)
            return rc;
    }
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t *ph, int flags, int argc, const char **argv)
{
    (void)ph;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t *ph, int flags, int argc, const char **argv)
{
    static const struct {
        const char *name;
        int code;
    } codes[] = {{"success", PAM_SUCCESS},
                 {"new_authtok_reqd", PAM_NEW_AUTHTOK_REQD},
                 {"authtok_expired", PAM_AUTHTOK_EXPIRED},
                 {"acct_expired", PAM_ACCT_EXPIRED},
                 {"perm_denied", PAM_PERM_DENIED}};
    (void)ph;
    (void)flags;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "code=", 5) != 0)
            return PAM_SERVICE_ERR;
        for (size_t k = 0; k < sizeof codes / sizeof codes[0]; k++)
            if (strcmp(argv[i] + 5, codes[k].name) == 0)
                return codes[k].code;
        return PAM_SERVICE_ERR;
    }
    return PAM_SUCCESS;
}
