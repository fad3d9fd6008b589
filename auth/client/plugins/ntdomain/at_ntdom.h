/*
 * The NT-domain plug-in (ntdomcheck): authentication through SSPI, with the client side
 * producing the tokens of the request's user and the server side accepting them and, once the
 * exchange is complete, identifying the client by impersonating it; then the user's groups,
 * this host's trusted domains and the calling process's principal.
 *
 * The package state is process-wide, written by initialize_plugin_lib and
 * terminate_plugin_lib only. An object and its ntdata belong to one thread at a time; the
 * plug-in takes no lock. Every system call goes through the win_sec_api seam.
 */
#ifndef AT_NTDOM_H
#define AT_NTDOM_H

#include "client/common/at_string.h"
#include "client/common/at_vector.h"
#include "qlnsat_plugin.h"
#include "win_sec_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Packet types of the exchange. */
#define AT_NT_PACKET_TOKEN 14
#define AT_NT_PACKET_RENEW 15

typedef struct ntdata_s {
    at_vector_t *groups;     /* qualified names (domain\group) from the client's token */
    CtxtHandle context;      /* the security context */
    CredHandle credentials;  /* this side's credentials */
    int credentials_acquired;
    int context_valid;       /* an exchange has completed */
    int identity_pending;    /* server: last token still to go; then the identification's result */
} ntdata_t;

/* The process-wide package state. */
typedef struct at_nt_package_s {
    const wchar_t *package;         /* L"Negotiate" or L"NTLM" */
    const char *library;            /* "secur32.dll" or "security.dll" */
    HMODULE handle;                 /* the security library while loaded */
    PSecurityFunctionTableW table;  /* from InitSecurityInterfaceW */
    int nt4;                        /* the older library and NTLM were chosen */
} at_nt_package_t;

extern at_nt_package_t at_nt_package;

QLNSAT_PLUGIN_API int initialize_plugin_lib(void *a, void *b, void *c);
QLNSAT_PLUGIN_API authenticate_t *get_authentication(void *context);
QLNSAT_PLUGIN_API int terminate_plugin_lib(void);

int at_nt_initialize(authenticate_t *auth, void *arg);
int at_nt_finalize(authenticate_t *auth);
int at_nt_get_max_token_size(authenticate_t *auth, int *size);
int at_nt_generate_client_context(authenticate_t *auth, at_msgpacket_t *in, at_msgpacket_t *out);
int at_nt_generate_server_context(authenticate_t *auth, qlnsat_authinfo1_t *info,
                                  at_msgpacket_t *in, at_msgpacket_t *out);
int AuthNTDomain(ntdata_t *nt, at_msgpacket_t *request, ULONG credential_use,
                 int domain_required);
int at_nt_identify(authenticate_t *auth, int from_process, int collect_groups);

/* Groups, domains and the process principal. */
int at_nt_curr_proc_prpl_context(authenticate_t *auth, at_string_t *user, at_string_t *domain);
int at_nt_get_groups(authenticate_t *auth, at_string_t *groups);
int at_nt_get_supported_domains(authenticate_t *auth, at_string_t *domains);
int at_nt_get_token_groups(ntdata_t *nt, HANDLE token);
void GetLocalGroups(authenticate_t *auth, at_vector_t *set, const wchar_t *server,
                    const char *user);
void GetGlobalGroups(authenticate_t *auth, at_vector_t *set, const wchar_t *server,
                     const char *user);
void at_nt_builtin_domain_name(wchar_t name[16]);
int at_nt_lsa_trusted_domains(at_string_t *out);
int at_nt_ds_trusted_domains(at_string_t *out);
int at_nt_wide_to_string(const wchar_t *wide, at_string_t *out);
/* Adds a copy of text unless the set holds it (a null text is ignored): 0 or 0x6003. */
int at_nt_add_group(at_vector_t *set, const char *text);
/* Frees the set with its texts. */
void at_nt_free_groups(at_vector_t *set);

/* The UTF-16 form of a UTF-8 text (free with free()), or null. */
wchar_t *at_nt_to_wide(const char *text, int len);

#ifdef __cplusplus
}
#endif

#endif /* AT_NTDOM_H */
