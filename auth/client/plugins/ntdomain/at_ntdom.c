/*
 * The NT-domain plug-in: package set-up, the object's life, credentials and both sides of the
 * SSPI exchange, and the identification of the client.
 */
#define AT_ERR_SOURCE "at_ntdom"

#include "at_ntdom.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/plugins/at_plugin_util.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

/* Token buffer of a round whose package size cannot be read: the largest token the packages
 * produce (Kerberos inside Negotiate), so that the round is not refused for its size alone. */
#define AT_NT_FALLBACK_TOKEN 48000
/* Length given to the name calls, terminator included. The buffers hold one character more, so
   writing a zero at this index stays in bounds. */
#define AT_NT_NAME_MAX 257

/* Shared by all objects of the plug-in: filled by initialize_plugin_lib and emptied by
   terminate_plugin_lib. The function table belongs to the loaded DLL, so table has to be dropped
   together with handle. */
at_nt_package_t at_nt_package;

/* Filled by position, so the entries must keep the field order of at_auth_methods_t; NULL marks a
   slot this plug-in does not fill. */
static const at_auth_methods_t nt_methods = {
    at_nt_initialize,
    at_nt_finalize,
    at_nt_get_max_token_size,
    at_nt_generate_client_context,
    at_nt_generate_server_context,
    at_nt_curr_proc_prpl_context,
    NULL,
    at_nt_get_groups,
    NULL,
    at_nt_get_supported_domains,
    NULL,
};

/* Undoes a half-finished set-up. Callers log GetLastError first, because freeing the library can
   change it. */
static void release_library(void)
{
    if (at_nt_package.handle != NULL)
        win_sec_api()->free_library(at_nt_package.handle);
    at_nt_package.handle = NULL;
    at_nt_package.table = NULL;
}

/* Chooses the DLL and the package from the Windows version, loads the DLL and fetches its SSPI
   function table. On failure it returns QLNSAT_ERR_SYSCALL with handle and table both null, which
   the other functions can test. */
QLNSAT_PLUGIN_API int initialize_plugin_lib(void *a, void *b, void *c)
{
    const win_sec_api_t *api = win_sec_api();
    OSVERSIONINFOA ver;
    INIT_SECURITY_INTERFACE_W init;

    (void)a;
    (void)b;
    (void)c;
    at_nt_package.package = L"NTLM";
    at_nt_package.nt4 = 0;
    memset(&ver, 0, sizeof ver);
    /* GetVersionExA fails unless the structure states its own size beforehand. */
    ver.dwOSVersionInfoSize = sizeof ver;
    /* If the version cannot be read, secur32.dll is used with the default NTLM package. Version
       5.0 on the NT platform gets secur32.dll with Negotiate, while NT 4.0 gets security.dll,
       keeps NTLM and sets nt4. */
    if (!api->GetVersionExA(&ver)) {
        at_nt_package.library = "secur32.dll";
    } else if (ver.dwPlatformId != VER_PLATFORM_WIN32_NT || ver.dwMajorVersion > 4) {
        at_nt_package.library = "secur32.dll";
        at_nt_package.package = L"Negotiate";
    } else {
        at_nt_package.library = "security.dll";
        at_nt_package.nt4 = 1;
    }

    at_nt_package.handle = api->load_library(at_nt_package.library);
    if (at_nt_package.handle == NULL) {
        kqrlog_msg(1, "Unable to load security DLL; Error %d", (int)GetLastError());
        return QLNSAT_ERR_SYSCALL;
    }
    /* The cast goes through a plain function pointer type because the looked-up address has a
       different signature from the one it is called with. */
    init = (INIT_SECURITY_INTERFACE_W)(void (*)(void))api->get_proc(at_nt_package.handle,
                                                                     "InitSecurityInterfaceW");
    if (init == NULL) {
        kqrlog_msg(1, "Unable to load entry point; error %d", (int)GetLastError());
        release_library();
        return QLNSAT_ERR_SYSCALL;
    }
    at_nt_package.table = init();
    if (at_nt_package.table == NULL) {
        kqrlog_msg(1, "Unable to initialize security package; error %d", (int)GetLastError());
        release_library();
        return QLNSAT_ERR_SYSCALL;
    }
    return 0;
}

/* Clears handle and table even when the unload fails, so a second call finds nothing to free and
   returns 0. Objects finalized afterwards see the null table and make no SSPI calls. */
QLNSAT_PLUGIN_API int terminate_plugin_lib(void)
{
    int rc = 0;

    if (at_nt_package.handle != NULL && !win_sec_api()->free_library(at_nt_package.handle))
        rc = -1;
    at_nt_package.handle = NULL;
    at_nt_package.table = NULL;
    return rc;
}

QLNSAT_PLUGIN_API authenticate_t *get_authentication(void *context)
{
    authenticate_t *auth = at_plugin_new_object(context, &nt_methods, "nt");

    if (auth == NULL)
        AT_ERR_PUT(AT_PLUGIN_MOD_NTDOMAIN, 1, QLNSAT_ERR_NOMEM, "Unable to allocate nt auth");
    return auth;
}

/* Gives null both for a missing object and for one without private data, so callers need a single
   test. */
static ntdata_t *nt_of(authenticate_t *auth)
{
    return auth != NULL ? (ntdata_t *)auth->private_data : NULL;
}

/* Changes auth only after both allocations have succeeded, so a failed call leaves it as it was. A
   nonzero plugin_state marks the first round, in which SSPI has no earlier context to continue. */
int at_nt_initialize(authenticate_t *auth, void *arg)
{
    ntdata_t *nt;

    (void)arg;
    if (auth == NULL)
        return AT_ERR_PUT(AT_PLUGIN_MOD_NTDOMAIN, 4, QLNSAT_ERR_INVALIDARG, "auth is null");
    nt = calloc(1, sizeof *nt);
    if (nt == NULL)
        return AT_ERR_PUT(AT_PLUGIN_MOD_NTDOMAIN, 4, QLNSAT_ERR_NOMEM,
                          "Unable to allocate ntdata");
    if (at_vector_new(&nt->groups) != 0) {
        free(nt);
        return AT_ERR_PUT(AT_PLUGIN_MOD_NTDOMAIN, 4, QLNSAT_ERR_NOMEM,
                          "Unable to allocate ntdata");
    }
    auth->plugin_state = 1; /* first round */
    auth->complete = 0;
    auth->private_data = nt;
    return 0;
}

/* Frees the private data and clears the pointer, so a repeated call returns QLNSAT_ERR_INVALIDARG
   and does not free twice. */
int at_nt_finalize(authenticate_t *auth)
{
    ntdata_t *nt = nt_of(auth);

    if (nt == NULL)
        return AT_ERR_PUT(AT_PLUGIN_MOD_NTDOMAIN, 5, QLNSAT_ERR_INVALIDARG, "");
    at_nt_free_groups(nt->groups);
    nt->groups = NULL;
    /* The SSPI handles can be released only through the table, which is null once the library has
       been unloaded. */
    if (at_nt_package.table != NULL) {
        if (nt->credentials_acquired && at_nt_package.table->FreeCredentialsHandle != NULL)
            at_nt_package.table->FreeCredentialsHandle(&nt->credentials);
        if (auth->plugin_state == 0 && nt->context_valid &&
            at_nt_package.table->DeleteSecurityContext != NULL)
            at_nt_package.table->DeleteSecurityContext(&nt->context);
    }
    at_strfini(&auth->user_name);
    at_strfini(&auth->domain_name);
    free(nt);
    auth->private_data = NULL;
    return 0;
}

/* The package's largest token, or -1. */
static int query_max_token(void)
{
    PSecPkgInfoW info = NULL;
    SECURITY_STATUS st;
    int size;

    /* A missing table or entry becomes an SSPI status, so it is logged and refused on the same
       path as a failed query. */
    if (at_nt_package.table == NULL || at_nt_package.table->QuerySecurityPackageInfoW == NULL)
        st = SEC_E_SECPKG_NOT_FOUND;
    else
        st = at_nt_package.table->QuerySecurityPackageInfoW((SEC_WCHAR *)at_nt_package.package,
                                                            &info);
    if (st != SEC_E_OK || info == NULL) {
        kqrlog_msg(1,
                   "Unable to determine maximum token size. QuerySecurityPackageInfoW failed "
                   "with %d",
                   (int)st);
        return -1;
    }
    /* The size is copied out first because info is the package's own allocation and is gone after
       FreeContextBuffer. */
    size = (int)info->cbMaxToken;
    at_nt_package.table->FreeContextBuffer(info);
    kqrlog_msg(3, "max token size %d", size);
    return size;
}

/* Reports a failed query as -1, whereas round_token_size falls back to a fixed size. A null size
   pointer is accepted and still gives 0 when the query works. */
int at_nt_get_max_token_size(authenticate_t *auth, int *size)
{
    int n;

    (void)auth;
    n = query_max_token();
    if (n < 0)
        return -1;
    if (size != NULL)
        *size = n;
    return 0;
}

static int round_token_size(void)
{
    int n = query_max_token();
    return n > 0 ? n : AT_NT_FALLBACK_TOKEN;
}

/* Converts len bytes of UTF-8 to a new wide string that the caller frees. NULL means null text,
   malformed UTF-8 or no memory. The zeroed extra element ends the string: the two bytes of "é"
   give n = 1 and a buffer of two elements, the second staying zero. */
wchar_t *at_nt_to_wide(const char *text, int len)
{
    wchar_t *out;
    int n;

    if (text == NULL)
        return NULL;
    /* MultiByteToWideChar fails for a length of zero, so empty text is handled here; otherwise an
       empty password would look like a conversion error. */
    if (len == 0) {
        out = calloc(1, sizeof *out);
        return out;
    }
    /* With no output buffer the call just counts the characters needed. MB_ERR_INVALID_CHARS makes
       bad bytes fail the call instead of being replaced, which would silently alter a name or
       password. */
    n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, len, NULL, 0);
    if (n <= 0)
        return NULL;
    out = calloc((size_t)n + 1, sizeof *out);
    if (out == NULL)
        return NULL;
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, len, out, n) != n) {
        free(out);
        return NULL;
    }
    return out;
}

/* SecureZeroMemory is used because a plain memset just before free may be optimized away. */
static void free_wide_secret(wchar_t *w)
{
    if (w != NULL) {
        SecureZeroMemory(w, wcslen(w) * sizeof *w);
        free(w);
    }
}

/* The account named by the domain and the user must exist; the SID found is not kept. */
static int account_exists(const wchar_t *domain, const wchar_t *user)
{
    const win_sec_api_t *api = win_sec_api();
    /* Room for the user, the domain with its backslash, and the terminator: "CORP" and "ann" give
       3 + 5 + 1 = 9, the 8 characters of CORP\ann plus the final zero. */
    size_t n = wcslen(user) + (domain != NULL ? wcslen(domain) + 1 : 0) + 1;
    wchar_t *name = calloc(n, sizeof *name);
    DWORD sid_len = 0, dom_len = 0;
    SID_NAME_USE use;
    PSID sid = NULL;
    wchar_t *dom = NULL;
    int ok = 0;

    if (name == NULL)
        return 0;
    if (domain != NULL) {
        wcscpy(name, domain);
        wcscat(name, L"\\");
    }
    wcscat(name, user);
    /* Called without buffers to learn the sizes, so its failure is expected and ignored. If
       sid_len is still 0, the name did not resolve and the second call is skipped. */
    api->LookupAccountNameW(NULL, name, NULL, &sid_len, NULL, &dom_len, &use);
    if (sid_len > 0) {
        sid = calloc(1, sid_len);
        dom = calloc((size_t)dom_len + 1, sizeof *dom);
        if (sid != NULL && dom != NULL &&
            api->LookupAccountNameW(NULL, name, sid, &sid_len, dom, &dom_len, &use) &&
            sid_len > 0)
            ok = 1;
    }
    if (!ok)
        kqrlog_msg(1, "LookupAccountName failed; error %d", (int)GetLastError());
    free(sid);
    free(dom);
    free(name);
    return ok;
}

/* Acquires the SSPI credentials handle once per object. A client request naming a user supplies an
   explicit identity; without a request, without a user, or on the server side, the identity stays
   null and the current logon is used. QLNSAT_ERR_CONTINUE reports a missing domain or an unknown
   account; the other errors cover parsing, conversion and acquisition. */
int AuthNTDomain(ntdata_t *nt, at_msgpacket_t *request, ULONG credential_use,
                 int domain_required)
{
    at_string_t command = {NULL, 0}, user = {NULL, 0}, password = {NULL, 0}, domain = {NULL, 0};
    SEC_WINNT_AUTH_IDENTITY_W identity;
    SEC_WINNT_AUTH_IDENTITY_W *pid = NULL;
    wchar_t *wuser = NULL, *wpass = NULL, *wdomain = NULL;
    TimeStamp expiry;
    SECURITY_STATUS st;
    int rc = 0;

    /* Must come before the parsing: in later client rounds the request holds the server's token,
       not a credentials message. */
    if (nt->credentials_acquired)
        return 0;
    if (request == NULL || request->methods->get_size(request) <= 0 ||
        request->methods->get_data(request) == NULL || credential_use != SECPKG_CRED_OUTBOUND) {
        kqrlog_msg(3, "AuthNTDomain: NULL Credentials");
        goto acquire;
    }
    if (parse_input_stream(request, &command, &user, &password, &domain) != 0 ||
        command.str == NULL || strcmp(command.str, "Authenticate") != 0) {
        kqrlog_msg(1, "Unable to acquire credentials");
        rc = QLNSAT_ERR_REPLYPARSE;
        goto done;
    }
    /* domain_required is cleared by the client side for the localhost domain type, where a bare
       user name is accepted. */
    if (domain_required && user.len > 0 && domain.len == 0) {
        kqrlog_msg(1, "username without domainname");
        rc = QLNSAT_ERR_CONTINUE;
        goto done;
    }
    if (user.len == 0)
        goto acquire;

    kqrlog_msg(3, "User %s", user.str);
    if (domain.len > 0) {
        kqrlog_msg(3, "Domain %s", domain.str);
        wdomain = at_nt_to_wide(domain.str, domain.len);
        if (wdomain == NULL) {
            kqrlog_msg(1, "Cannot convert domainname to wide char");
            rc = QLNSAT_ERR_CHARCONV;
            goto done;
        }
    }
    wuser = at_nt_to_wide(user.str, user.len);
    /* at_nt_to_wide returns NULL for null text, so an absent password is passed as an empty string
       to keep it from failing as a conversion error. */
    wpass = at_nt_to_wide(password.str != NULL ? password.str : "", password.len);
    if (wuser == NULL || wpass == NULL) {
        kqrlog_msg(1, "Cannot convert username or password");
        rc = QLNSAT_ERR_CHARCONV;
        goto done;
    }
    memset(&identity, 0, sizeof identity);
    /* The identity borrows these wide strings, so they must stay allocated until
       AcquireCredentialsHandleW returns; they are freed under done. The lengths count characters,
       not bytes, and leave out the terminator. */
    identity.User = (unsigned short *)wuser;
    identity.UserLength = (unsigned long)wcslen(wuser);
    identity.Domain = (unsigned short *)wdomain;
    identity.DomainLength = wdomain != NULL ? (unsigned long)wcslen(wdomain) : 0;
    identity.Password = (unsigned short *)wpass;
    identity.PasswordLength = (unsigned long)wcslen(wpass);
    identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    pid = &identity;
    /* Looked up before acquiring, since getting a credentials handle does not by itself prove that
       the account exists. */
    if (!account_exists(wdomain, wuser)) {
        rc = QLNSAT_ERR_CONTINUE;
        goto done;
    }

acquire:
    if (at_nt_package.table == NULL || at_nt_package.table->AcquireCredentialsHandleW == NULL)
        st = SEC_E_SECPKG_NOT_FOUND;
    else
        st = at_nt_package.table->AcquireCredentialsHandleW(
            NULL, (SEC_WCHAR *)at_nt_package.package, credential_use, NULL, pid, NULL, NULL,
            &nt->credentials, &expiry);
    if (st != SEC_E_OK) {
        kqrlog_msg(1, "Unable to acquire credentials");
        rc = QLNSAT_ERR_AUTHFAILED;
    } else {
        /* Lets later rounds return early and tells at_nt_finalize that there is a handle to free. */
        nt->credentials_acquired = 1;
    }
done:
    /* Every exit after the early return passes here, with pointers that started as null, so a jump
       from any step frees just what exists. The password is wiped in both its narrow and wide
       forms before its memory is released. */
    if (password.str != NULL)
        SecureZeroMemory(password.str, (size_t)password.len);
    at_strfini(&command);
    at_strfini(&user);
    at_strfini(&password);
    at_strfini(&domain);
    free(wuser);
    free(wdomain);
    free_wide_secret(wpass);
    return rc;
}

/* Sizes the output for a token; returns the buffer's size or -1. */
static int prepare_output(at_msgpacket_t *out)
{
    int size = round_token_size();

    if (out->methods->set_size(out, size) != 0 || out->methods->get_data(out) == NULL)
        return -1;
    return size;
}

/* Does nothing unless the status asks for completion, so both sides can call it after each
   successful round. The level and text let each side log the failure its own way: level 3 for the
   client, 1 for the server. */
static int run_completion(ntdata_t *nt, SECURITY_STATUS st, SecBufferDesc *outdesc,
                          int failed_level, const char *failed_text)
{
    SECURITY_STATUS cst;

    if (st != SEC_I_COMPLETE_NEEDED && st != SEC_I_COMPLETE_AND_CONTINUE)
        return 0;
    if (at_nt_package.table->CompleteAuthToken == NULL) {
        kqrlog_msg(1, "Complete is not a supported operation");
        return QLNSAT_ERR_AUTHFAILED;
    }
    cst = at_nt_package.table->CompleteAuthToken(&nt->context, outdesc);
    /* SECURITY_STATUS errors are negative; informational codes such as SEC_I_CONTINUE_NEEDED are
       not, so the sign alone separates failure from progress. */
    if (cst < 0) {
        kqrlog_msg(failed_level, failed_text);
        return QLNSAT_ERR_AUTHFAILED;
    }
    return 0;
}

/* Runs one client round. In the first, in carries the credentials message for AuthNTDomain; in
   later ones it carries the server's token for SSPI. The resulting token goes to out, and
   auth->complete tells the caller when to stop. */
int at_nt_generate_client_context(authenticate_t *auth, at_msgpacket_t *in, at_msgpacket_t *out)
{
    ntdata_t *nt = nt_of(auth);
    const qlnsat_userinfo_t *ui;
    int domain_required = 1;
    SecBuffer inbuf, outbuf;
    SecBufferDesc indesc, outdesc;
    ULONG attrs = 0;
    TimeStamp expiry;
    SECURITY_STATUS st;
    int rc, size, first;

    if (nt == NULL)
        return AT_ERR_PUT(AT_PLUGIN_MOD_NTDOMAIN, 0, QLNSAT_ERR_INVALIDARG, "");
    if (out == NULL || out->methods->get_type(out) == AT_NT_PACKET_RENEW)
        return 0;
    ui = auth->authinfo != NULL ? auth->authinfo->userinfo : NULL;
    if (ui != NULL && ui->domain.domaintype != NULL &&
        strcmp(ui->domain.domaintype, "localhost") == 0)
        domain_required = 0;

    rc = AuthNTDomain(nt, in, SECPKG_CRED_OUTBOUND, domain_required);
    /* Ends the exchange. When a domain was required, the request is copied to out and the code is
       passed on; for localhost, QLNSAT_ERR_CONTINUE turns into QLNSAT_ERR_AUTHFAILED. */
    if (rc != 0) {
        auth->complete = 1;
        if (rc == QLNSAT_ERR_CONTINUE && !domain_required)
            return QLNSAT_ERR_AUTHFAILED;
        if (in != NULL)
            out->methods->copy(out, in);
        return rc;
    }
    size = prepare_output(out);
    if (size < 0)
        return QLNSAT_ERR_NOMEM;

    /* Read once here because plugin_state is cleared further down, and it decides both the context
       and the input arguments. */
    first = auth->plugin_state != 0;
    outbuf.BufferType = SECBUFFER_TOKEN;
    outbuf.cbBuffer = (unsigned long)size;
    outbuf.pvBuffer = out->methods->get_data(out);
    outdesc.ulVersion = SECBUFFER_VERSION;
    outdesc.cBuffers = 1;
    outdesc.pBuffers = &outbuf;
    /* The first round passes no input to SSPI, since in then holds the credentials text and not a
       token. */
    if (!first) {
        inbuf.BufferType = SECBUFFER_TOKEN;
        inbuf.cbBuffer = in != NULL ? (unsigned long)in->methods->get_size(in) : 0;
        inbuf.pvBuffer = in != NULL ? in->methods->get_data(in) : NULL;
        indesc.ulVersion = SECBUFFER_VERSION;
        indesc.cBuffers = 1;
        indesc.pBuffers = &inbuf;
    }
    st = at_nt_package.table->InitializeSecurityContextW(
        &nt->credentials, first ? NULL : &nt->context, NULL, 0, 0, SECURITY_NATIVE_DREP,
        first ? NULL : &indesc, 0, &nt->context, &outdesc, &attrs, &expiry);
    if (st < 0) {
        kqrlog_msg(1, "Unable to initialize security context; err %d", (int)st);
        return QLNSAT_ERR_SYSCALL;
    }
    /* Cleared only after SSPI has accepted the call; after a failed first round, the next attempt
       again starts without a context. */
    auth->plugin_state = 0;
    if ((rc = run_completion(nt, st, &outdesc, 3,
                             "Unable to complete initialize security context")) != 0)
        return rc;
    /* Cuts the packet from the full buffer to the bytes SSPI wrote: a 48000-byte buffer holding a
       120-byte token becomes 120 bytes. */
    out->methods->set_size(out, (int)outbuf.cbBuffer);
    if (st == SEC_E_OK) {
        auth->complete = 1;
        nt->context_valid = 1;
    }
    out->methods->set_type(out, AT_NT_PACKET_TOKEN);
    return 0;
}

/* Runs one server round and identifies the client once SSPI reports SEC_E_OK. If that round also
   yields a token, the client still has to receive it, so identification waits for the client's
   next, empty packet. */
int at_nt_generate_server_context(authenticate_t *auth, qlnsat_authinfo1_t *info,
                                  at_msgpacket_t *in, at_msgpacket_t *out)
{
    ntdata_t *nt = nt_of(auth);
    SecBuffer inbuf, outbuf;
    SecBufferDesc indesc, outdesc;
    ULONG attrs = 0;
    TimeStamp expiry;
    SECURITY_STATUS st;
    int rc, size, first;

    (void)info;
    if (nt == NULL || in == NULL || out == NULL)
        return AT_ERR_PUT(AT_PLUGIN_MOD_NTDOMAIN, 0, QLNSAT_ERR_INVALIDARG, "");
    if (in->methods->get_type(in) != AT_NT_PACKET_TOKEN)
        return QLNSAT_ERR_INVALIDARG;

    /* The empty packet answers the last server token. identity_pending is then reused for the
       outcome of at_nt_identify, so it remains set after a successful identification. */
    if (in->methods->get_size(in) <= 0 && nt->identity_pending) {
        nt->identity_pending = at_nt_identify(auth, 0, 1);
        auth->complete = 1;
        return nt->identity_pending ? 0 : QLNSAT_ERR_AUTHFAILED;
    }
    /* With no request and inbound use, this takes the credentials of the server's own logon. */
    if (AuthNTDomain(nt, NULL, SECPKG_CRED_INBOUND, 0) != 0)
        return QLNSAT_ERR_AUTHFAILED;
    size = prepare_output(out);
    if (size < 0)
        return QLNSAT_ERR_NOMEM;

    first = auth->plugin_state != 0;
    inbuf.BufferType = SECBUFFER_TOKEN;
    /* A negative size is raised to zero first; cast directly, -1 would become 4294967295. */
    inbuf.cbBuffer = (unsigned long)(in->methods->get_size(in) > 0 ? in->methods->get_size(in) : 0);
    inbuf.pvBuffer = in->methods->get_data(in);
    indesc.ulVersion = SECBUFFER_VERSION;
    indesc.cBuffers = 1;
    indesc.pBuffers = &inbuf;
    outbuf.BufferType = SECBUFFER_TOKEN;
    outbuf.cbBuffer = (unsigned long)size;
    outbuf.pvBuffer = out->methods->get_data(out);
    outdesc.ulVersion = SECBUFFER_VERSION;
    outdesc.cBuffers = 1;
    outdesc.pBuffers = &outbuf;
    st = at_nt_package.table->AcceptSecurityContext(&nt->credentials, first ? NULL : &nt->context,
                                                    &indesc, 0, SECURITY_NATIVE_DREP,
                                                    &nt->context, &outdesc, &attrs, &expiry);
    /* A failed round leaves an empty packet, so the unused full-size buffer is not taken for a
       token. */
    out->methods->set_size(out, st < 0 ? 0 : (int)outbuf.cbBuffer);
    out->methods->set_type(out, AT_NT_PACKET_TOKEN);
    if (st < 0) {
        kqrlog_msg(1, "Unable to accept security context; err %d", (int)st);
        return QLNSAT_ERR_CREDENTIAL;
    }
    auth->plugin_state = 0;
    if ((rc = run_completion(nt, st, &outdesc, 1,
                             "Unable to complete initialize security context")) != 0)
        return rc;
    if (st != SEC_E_OK)
        return 0;
    /* auth->complete stays unset here, so the caller keeps the exchange going until the empty
       packet arrives. */
    if (outbuf.cbBuffer > 0) {
        nt->identity_pending = 1;
        nt->context_valid = 1;
        return 0;
    }
    auth->complete = 1;
    nt->identity_pending = at_nt_identify(auth, 0, 1);
    nt->context_valid = 1;
    return nt->identity_pending ? 0 : QLNSAT_ERR_AUTHFAILED;
}

/* Changes a to z alone, independent of locale: "josé" becomes "JOSé". */
static void upper_wide(wchar_t *s)
{
    for (; *s != 0; s++)
        if (*s >= L'a' && *s <= L'z')
            *s = (wchar_t)(*s - L'a' + L'A');
}

/* Finds the user and domain names, and the groups if asked, either of the client by impersonating
   its context or, with from_process set, of the current thread or process. Returns 1 only if the
   name, the token's user and its domain were all found and any impersonation was reverted. */
int at_nt_identify(authenticate_t *auth, int from_process, int collect_groups)
{
    const win_sec_api_t *api = win_sec_api();
    ntdata_t *nt = nt_of(auth);
    wchar_t name[AT_NT_NAME_MAX + 1];
    wchar_t account[AT_NT_NAME_MAX + 1];
    /* Fits a NetBIOS domain name of 15 characters and the terminator. */
    wchar_t domain[16];
    DWORD name_len = AT_NT_NAME_MAX, account_len, domain_len, needed = 0;
    /* The SID that TOKEN_USER points to is written into the same buffer behind the structure, so
       the union adds room for it while keeping the alignment. */
    union {
        TOKEN_USER user;
        unsigned char bytes[256];
    } tu;
    SID_NAME_USE use;
    HANDLE token = NULL;
    int found_user = 0, found_domain = 0;

    /* Emptied before anything can fail, so an unsuccessful call does not leave the names of an
       earlier one. */
    at_strfini(&auth->user_name);
    at_strfini(&auth->domain_name);
    if (nt == NULL)
        return 0;
    /* From here until the revert the thread acts as the client, so GetUserNameW and the thread
       token describe the client and not the server. */
    if (!from_process) {
        if (at_nt_package.table == NULL || at_nt_package.table->ImpersonateSecurityContext == NULL ||
            at_nt_package.table->ImpersonateSecurityContext(&nt->context) != SEC_E_OK) {
            kqrlog_msg(1, "Unable to impersonate requested security context");
            return 0;
        }
    }
    name[0] = 0;
    if (api->GetUserNameW(name, &name_len)) {
        name[AT_NT_NAME_MAX] = 0;
        upper_wide(name);
    } else {
        name[0] = 0;
    }
    /* TRUE checks access against the process's own identity instead of the impersonated client,
       which may lack the right to open the token. A thread that is not impersonating has no token
       (ERROR_NO_TOKEN), and just that case falls back to the process token. */
    if (!api->OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        token = NULL;
        if (GetLastError() == ERROR_NO_TOKEN &&
            !api->OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            token = NULL;
    }
    domain[0] = 0;
    if (token != NULL &&
        api->GetTokenInformation(token, TokenUser, &tu, sizeof tu, &needed)) {
        found_user = 1;
        account_len = AT_NT_NAME_MAX;
        domain_len = 16;
        if (api->LookupAccountSidW(NULL, tu.user.User.Sid, account, &account_len, domain,
                                   &domain_len, &use) &&
            domain[0] != 0) {
            domain[15] = 0;
            upper_wide(domain);
            found_domain = 1;
        } else {
            domain[0] = 0;
        }
    }
    if (name[0] != 0)
        at_nt_wide_to_string(name, &auth->user_name);
    if (domain[0] != 0)
        at_nt_wide_to_string(domain, &auth->domain_name);
    /* Has to run while the token is still open. */
    if (collect_groups && token != NULL)
        at_nt_get_token_groups(nt, token);
    if (token != NULL)
        api->CloseHandle(token);
    /* A failed revert makes the result 0 even when the names were found and stored. */
    if (!from_process) {
        if (at_nt_package.table->RevertSecurityContext == NULL ||
            at_nt_package.table->RevertSecurityContext(&nt->context) != SEC_E_OK) {
            kqrlog_msg(1, "Unable to revert to original security context");
            return 0;
        }
    }
    return found_user && found_domain && name[0] != 0;
}
