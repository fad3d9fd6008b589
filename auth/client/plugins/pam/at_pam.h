/*
 * The PAM plug-in (pamcheck_t, pamcheck): checks a user name and password through PAM's
 * "login" service (authentication, then the account check) and on success names the user as
 * PAM does, with the primary group and this host as domain. Only the server side is provided.
 *
 * Each check runs its own PAM transaction with its own conversation data, so checks may run
 * on many threads at once; the terminal name is read once by initialize_plugin_lib. The
 * password is handed only to PAM's echo-off prompts and is never logged.
 */
#ifndef AT_PAM_H
#define AT_PAM_H

#include <security/pam_appl.h>

#include "client/plugins/at_plugin_util.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_PAM_PLUGIN_NAME "pam"
#define AT_PAM_SERVICE "login"
#define AT_PAM_SECURETTY "/etc/securetty"
#define AT_PAM_USER_PROMPT "Please enter user name: "
#define AT_PAM_USER_MAX 64

/* What the conversation works with; the strings are the check's own. */
typedef struct at_pam_conv_data_s {
    void *context;
    qlnsat_authinfo1_t *info;
    const at_string_t *user;
    const at_string_t *password;
} at_pam_conv_data_t;

int at_pam_generate_server_context(authenticate_t *auth, qlnsat_authinfo1_t *info,
                                   at_msgpacket_t *req, at_msgpacket_t *reply);
int at_pam_get_groups(authenticate_t *auth, at_string_t *groups);
int qlnsat_pam_callback(int n, const struct pam_message **msgs, struct pam_response **resp,
                        void *data);

/* The terminal name given to PAM (null: "console"), as initialisation read it. */
const char *at_pam_terminal(void);

QLNSAT_PLUGIN_API int initialize_plugin_lib(void *a, void *b, void *c);
QLNSAT_PLUGIN_API int terminate_plugin_lib(void);
QLNSAT_PLUGIN_API authenticate_t *get_authentication(void *context);

#ifdef __cplusplus
}
#endif

#endif /* AT_PAM_H */
