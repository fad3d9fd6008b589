// The scripted security services (see at_ntdom_double.h).
#include "at_ntdom_double.h"

#include <cstring>

namespace ntdom_test {

namespace {

// Answers every call of the win_sec_api seam and of the SSPI function table from one shared
// Script, and writes what the caller passed back into it. A test fills the script through
// ScopedDouble, runs the plug-in, then reads the recorded inputs, counters and queries. The
// impersonating flag ties the parts together: d_impersonate sets it, d_revert clears it, and
// d_user_name and d_thread_token choose their answer by it. Being a single global without a lock,
// the script serves one test at a time.
Script g_script;

// Tokens: 1 is the impersonated client's, 2 the process's. A SID of the double is
// S-1-5-21-<token>-<index>, index 0 the user and 1.. the groups; the token's built-in
// administrators are the real S-1-5-32-544.
HANDLE const kClientToken = reinterpret_cast<HANDLE>(0x1001);
// The handle values are mere markers. token_number compares them, and nothing dereferences them or
// hands them to the system.
HANDLE const kProcessToken = reinterpret_cast<HANDLE>(0x1002);

// Has the memory layout of a SID with two sub-authorities, so a pointer to it can pass as a PSID
// and d_account_sid can read SIDs the plug-in builds itself in the same layout.
struct FakeSid {
    BYTE revision = SID_REVISION, count = 2;
    SID_IDENTIFIER_AUTHORITY authority = {SECURITY_NT_AUTHORITY};
    DWORD sub[2] = {0, 0};
};

// Encodes the owner and position so that d_account_sid can undo it: token 1, index 2 gives
// sub-authorities 0x10001 and 2, which resolves to the client's second group.
FakeSid make_sid(DWORD token, DWORD index)
{
    FakeSid s;
    s.sub[0] = 0x10000 + token;  // kept apart from the real domain RIDs
    s.sub[1] = index;
    return s;
}

// Numbers other than 1 and 2 give null, which callers turn into an invalid handle or an unmapped
// account.
const Identity *identity_of(DWORD token)
{
    return token == 1 ? &g_script.client_id : token == 2 ? &g_script.process_id : nullptr;
}

// Follows the Windows length convention: a failure reports the size needed with the terminating
// zero, a success the length without it. For "bob" a probe returns 4 and the copy returns 3.
BOOL give(const std::wstring &text, LPWSTR buf, LPDWORD len)
{
    if (buf == nullptr || *len < text.size() + 1) {
        *len = static_cast<DWORD>(text.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buf, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    *len = static_cast<DWORD>(text.size());
    return TRUE;
}

// Fills in just the platform and version numbers; the remaining members of the caller's structure
// stay as they were.
BOOL WINAPI d_version(LPOSVERSIONINFOA v)
{
    if (!g_script.version_ok)
        return FALSE;
    v->dwPlatformId = g_script.platform;
    v->dwMajorVersion = g_script.major;
    v->dwMinorVersion = 0;
    return TRUE;
}

HMODULE d_load(const char *name)
{
    // Recorded before the outcome is decided, so a test also sees the names of libraries whose
    // load was scripted to fail.
    g_script.loaded.push_back(name);
    if (!g_script.load_ok) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // The count already includes this load, so the handle is never null and differs from load to
    // load: 0x2001 for the first, 0x2002 for the second.
    return reinterpret_cast<HMODULE>(0x2000 + g_script.loaded.size());
}

// Filled by the ScopedDouble constructor; d_init_interface hands out its address, so a later
// change such as drop_complete is seen by a caller that already holds the table.
SecurityFunctionTableW g_table;

PSecurityFunctionTableW WINAPI d_init_interface()
{
    return g_script.init_gives_table ? &g_table : nullptr;
}

// The array comes from calloc because the caller releases it through NetApiBufferFree, which is
// d_buffer_free here. The names point into the script, so the trusts must not be altered while a
// caller still holds the result.
DWORD WINAPI d_ds_trusts(LPWSTR server, ULONG flags, PDS_DOMAIN_TRUSTSW *out, PULONG count)
{
    (void)server;
    g_script.ds_flags = flags;
    if (g_script.ds_status != ERROR_SUCCESS)
        return g_script.ds_status;
    // One element more than needed keeps the allocation non-empty when no trusts are scripted.
    auto *t = static_cast<DS_DOMAIN_TRUSTSW *>(
        std::calloc(g_script.trusts.size() + 1, sizeof(DS_DOMAIN_TRUSTSW)));
    for (size_t i = 0; i < g_script.trusts.size(); i++)
        t[i].NetbiosDomainName = const_cast<LPWSTR>(g_script.trusts[i].c_str());
    *out = t;
    *count = static_cast<ULONG>(g_script.trusts.size());
    return ERROR_SUCCESS;
}

// Resolves just the two names the double implements, and those only while the script allows it;
// anything else fails as a missing export would. The pointer passes through a generic function
// type, and the caller must convert it back to the real signature before calling.
FARPROC d_proc(HMODULE, const char *name)
{
    g_script.looked_up.push_back(name);
    if (std::strcmp(name, "InitSecurityInterfaceW") == 0 && g_script.has_init)
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(d_init_interface));
    if (std::strcmp(name, "DsEnumerateDomainTrustsW") == 0 && g_script.ds_available)
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(d_ds_trusts));
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL d_free(HMODULE)
{
    g_script.freed++;
    return TRUE;
}

// The block is the caller's to release with FreeContextBuffer, which leads to d_free_buffer;
// members other than the token size stay zero.
SECURITY_STATUS SEC_ENTRY d_query(SEC_WCHAR *, PSecPkgInfoW *info)
{
    auto *p = static_cast<SecPkgInfoW *>(std::calloc(1, sizeof(SecPkgInfoW)));
    p->cbMaxToken = g_script.max_token;
    *info = p;
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY d_free_buffer(PVOID p)
{
    std::free(p);
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY d_acquire(SEC_WCHAR *, SEC_WCHAR *, ULONG use, PVOID, PVOID auth,
                                    SEC_GET_KEY_FN, PVOID, PCredHandle cred, PTimeStamp)
{
    // The attempt is counted and its identity kept before acquire_ok is looked at, so refused
    // calls leave the same trace as granted ones.
    g_script.acquired++;
    g_script.last_use = use;
    g_script.identity_given.push_back(auth != nullptr);
    if (auth != nullptr) {
        // The identity's texts are counted, not necessarily terminated, so they are copied by
        // length. The copies also outlive the caller's buffers, which a test could not inspect
        // after the call.
        auto *id = static_cast<SEC_WINNT_AUTH_IDENTITY_W *>(auth);
        g_script.identity_user.assign(reinterpret_cast<wchar_t *>(id->User), id->UserLength);
        g_script.identity_domain =
            id->Domain != nullptr
                ? std::wstring(reinterpret_cast<wchar_t *>(id->Domain), id->DomainLength)
                : L"";
        g_script.identity_password.assign(reinterpret_cast<wchar_t *>(id->Password),
                                          id->PasswordLength);
    }
    if (!g_script.acquire_ok)
        return SEC_E_NO_CREDENTIALS;
    // A fixed non-zero handle value; no function of the double reads it back.
    cred->dwLower = 0x77;
    cred->dwUpper = 0x78;
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY d_free_cred(PCredHandle)
{
    g_script.freed_credentials++;
    return SEC_E_OK;
}

// Plays the next scripted round for either side. The buffer's size is the capacity on entry and
// the written length on return: a 3-byte token put into a 2048-byte buffer leaves cbBuffer at 3.
SECURITY_STATUS answer(std::deque<Round> &rounds, PSecBufferDesc out)
{
    // An exchange that runs longer than its script gets an error instead of repeating the last
    // round.
    if (rounds.empty())
        return SEC_E_INTERNAL_ERROR;
    Round r = rounds.front();
    // The round is used up here, even if its token then turns out not to fit.
    rounds.pop_front();
    SecBuffer &b = out->pBuffers[0];
    if (r.token.size() > b.cbBuffer)
        return SEC_E_BUFFER_TOO_SMALL;
    std::memcpy(b.pvBuffer, r.token.data(), r.token.size());
    b.cbBuffer = static_cast<unsigned long>(r.token.size());
    return r.status;
}

// The marker keeps a call without an input buffer apart from one with an empty token, which yields
// an empty string.
std::string input_of(PSecBufferDesc in)
{
    if (in == nullptr || in->cBuffers < 1 || in->pBuffers[0].pvBuffer == nullptr)
        return "<none>";
    return std::string(static_cast<const char *>(in->pBuffers[0].pvBuffer),
                       in->pBuffers[0].cbBuffer);
}

SECURITY_STATUS SEC_ENTRY d_initialize(PCredHandle, PCtxtHandle ctx, SEC_WCHAR *, ULONG, ULONG,
                                       ULONG, PSecBufferDesc in, ULONG, PCtxtHandle newctx,
                                       PSecBufferDesc out, PULONG, PTimeStamp)
{
    // The first call of an exchange comes with no context, later ones with the one handed out
    // before; the recorded flags let a test check that the caller carried it along.
    g_script.client_had_context.push_back(ctx != nullptr);
    g_script.client_inputs.push_back(input_of(in));
    // The context is set before the round is played, so the caller receives a handle value even
    // when the round reports a failure.
    newctx->dwLower = 0x11;
    newctx->dwUpper = 0x12;
    return answer(g_script.client, out);
}

SECURITY_STATUS SEC_ENTRY d_accept(PCredHandle, PCtxtHandle ctx, PSecBufferDesc in, ULONG, ULONG,
                                   PCtxtHandle newctx, PSecBufferDesc out, PULONG, PTimeStamp)
{
    // Kept in vectors of its own, so one test can run client and server against each other and
    // still tell their inputs apart.
    g_script.server_had_context.push_back(ctx != nullptr);
    g_script.server_inputs.push_back(input_of(in));
    newctx->dwLower = 0x21;
    newctx->dwUpper = 0x22;
    return answer(g_script.server, out);
}

SECURITY_STATUS SEC_ENTRY d_complete(PCtxtHandle, PSecBufferDesc)
{
    // Counts the call whatever status is scripted, so a test can check both that completion
    // happened and how its failure is handled.
    g_script.completed++;
    return g_script.complete_status;
}

SECURITY_STATUS SEC_ENTRY d_delete(PCtxtHandle)
{
    g_script.deleted++;
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY d_impersonate(PCtxtHandle)
{
    // A refused impersonation leaves the flag alone, so names and tokens go on being the
    // process's.
    if (!g_script.impersonate_ok)
        return SEC_E_NO_IMPERSONATION;
    g_script.impersonating = true;
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY d_revert(PCtxtHandle)
{
    // Cleared before the status is chosen: after a scripted failure the caller sees an error, yet
    // user name and thread token already answer for the process again.
    g_script.impersonating = false;
    return g_script.revert_ok ? SEC_E_OK : SEC_E_INTERNAL_ERROR;
}

BOOL WINAPI d_user_name(LPWSTR buf, LPDWORD len)
{
    const Identity &id = g_script.impersonating ? g_script.client_id : g_script.process_id;
    if (!give(id.user, buf, len))
        return FALSE;
    (*len)++;  // GetUserNameW counts the terminating zero
    return TRUE;
}

BOOL WINAPI d_thread_token(HANDLE, DWORD, BOOL, PHANDLE token)
{
    // A thread that impersonates nobody has no token of its own, and Windows reports that with
    // ERROR_NO_TOKEN; callers can fall back to the process token on it.
    if (!g_script.impersonating) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    *token = kClientToken;
    return TRUE;
}

BOOL WINAPI d_process_token(HANDLE, DWORD, PHANDLE token)
{
    *token = kProcessToken;
    return TRUE;
}

// Zero stands for an unknown handle; identity_of has no identity for it, and d_close refuses it.
DWORD token_number(HANDLE h)
{
    return h == kClientToken ? 1 : h == kProcessToken ? 2 : 0;
}

// Carries the real alias RIDs, so it equals the SID that at_nt_builtin_domain_name builds. It
// cannot collide with make_sid, whose first sub-authority starts above 0x10000.
FakeSid g_admins = [] {
    FakeSid s;
    s.sub[0] = SECURITY_BUILTIN_DOMAIN_RID;
    s.sub[1] = DOMAIN_ALIAS_RID_ADMINS;
    return s;
}();

// Serves the usual two-step use: a call with too small a buffer fails but reports the size, and a
// second call fills it. The SIDs lie in the same buffer behind the structure, so they live exactly
// as long as the caller's block.
BOOL WINAPI d_token_info(HANDLE h, TOKEN_INFORMATION_CLASS cls, LPVOID buf, DWORD len,
                         PDWORD needed)
{
    DWORD t = token_number(h);
    const Identity *id = identity_of(t);
    if (id == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (cls == TokenUser) {
        DWORD want = sizeof(TOKEN_USER) + sizeof(FakeSid);
        *needed = want;
        if (len < want) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        auto *tu = static_cast<TOKEN_USER *>(buf);
        // The SID sits directly behind the TOKEN_USER, in the space the size above added for it.
        auto *sid = reinterpret_cast<FakeSid *>(tu + 1);
        *sid = make_sid(t, 0);
        tu->User.Sid = sid;
        tu->User.Attributes = 0;
        return TRUE;
    }
    if (cls == TokenGroups) {
        size_t n = id->groups.size();
        // Room for the header, n entries and n SIDs. TOKEN_GROUPS already contains one entry, so
        // the sum has one entry to spare and is non-zero even without groups.
        DWORD want = static_cast<DWORD>(sizeof(TOKEN_GROUPS) + n * sizeof(SID_AND_ATTRIBUTES) +
                                        n * sizeof(FakeSid));
        *needed = want;
        if (buf == nullptr || len < want) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        auto *tg = static_cast<TOKEN_GROUPS *>(buf);
        tg->GroupCount = static_cast<DWORD>(n);
        // Skips the header and all n entries, so writing the entries cannot overrun the SIDs.
        auto *sids = reinterpret_cast<FakeSid *>(reinterpret_cast<char *>(buf) +
                                                 sizeof(TOKEN_GROUPS) +
                                                 n * sizeof(SID_AND_ATTRIBUTES));
        for (size_t i = 0; i < n; i++) {
            // Index 0 is the user, hence i + 1: the first group of the client's token becomes
            // sub-authorities 0x10001 and 1.
            sids[i] = id->groups[i].builtin_admins ? g_admins
                                                   : make_sid(t, static_cast<DWORD>(i + 1));
            tg->Groups[i].Sid = &sids[i];
            tg->Groups[i].Attributes = SE_GROUP_ENABLED;
        }
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL WINAPI d_close(HANDLE h)
{
    return token_number(h) != 0;
}

// Knows exactly the names listed in accounts, compared with case. A probe with small or null
// buffers gets the sizes, where 2 is the one-letter domain plus its zero.
BOOL WINAPI d_account_name(LPCWSTR, LPCWSTR name, PSID sid, LPDWORD sid_len, LPWSTR domain,
                           LPDWORD domain_len, PSID_NAME_USE use)
{
    for (const auto &a : g_script.accounts) {
        if (a != name)
            continue;
        if (sid == nullptr || *sid_len < sizeof(FakeSid) || domain == nullptr || *domain_len < 2) {
            *sid_len = sizeof(FakeSid);
            *domain_len = 2;
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        *reinterpret_cast<FakeSid *>(sid) = make_sid(3, 0);
        domain[0] = L'D';
        domain[1] = 0;
        *use = SidTypeUser;
        return TRUE;
    }
    *sid_len = 0;
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
}

// Turns a SID back into names in the reverse of make_sid, and returns both needed lengths when
// either buffer is too small.
BOOL WINAPI d_account_sid(LPCWSTR, PSID psid, LPWSTR name, LPDWORD name_len, LPWSTR domain,
                          LPDWORD domain_len, PSID_NAME_USE use)
{
    const auto *s = static_cast<const FakeSid *>(psid);
    std::wstring n, d;
    // Tested first because the administrators alias belongs to no token; its domain is scripted,
    // so tests can give the built-in domain another name.
    if (s->count == 2 && s->sub[0] == SECURITY_BUILTIN_DOMAIN_RID &&
        s->sub[1] == DOMAIN_ALIAS_RID_ADMINS) {
        n = L"Administrators";
        d = g_script.builtin_domain;
    } else {
        // A sub-authority below 0x10000 wraps to a huge unsigned number, for which identity_of
        // returns null, so foreign SIDs end up as unmapped.
        const Identity *id = s->count == 2 ? identity_of(s->sub[0] - 0x10000) : nullptr;
        // The index may equal the number of groups since groups count from 1; index 0 is the user,
        // who can be scripted as unresolvable.
        if (id == nullptr || s->sub[1] > id->groups.size() || (s->sub[1] == 0 && !id->resolvable)) {
            SetLastError(ERROR_NONE_MAPPED);
            return FALSE;
        }
        if (s->sub[1] == 0) {
            n = id->user;
            d = id->domain;
        } else {
            n = id->groups[s->sub[1] - 1].name;
            d = id->groups[s->sub[1] - 1].domain;
        }
    }
    DWORD nl = *name_len, dl = *domain_len;
    // Both sizes are checked before anything is written, so the two copies below cannot fail
    // halfway.
    if (name == nullptr || domain == nullptr || nl < n.size() + 1 || dl < d.size() + 1) {
        *name_len = static_cast<DWORD>(n.size() + 1);
        *domain_len = static_cast<DWORD>(d.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    give(n, name, name_len);
    give(d, domain, domain_len);
    *use = SidTypeGroup;
    return TRUE;
}

// Builds the whole answer in one block, because the caller frees it with a single
// NetApiBufferFree. With 8-byte entries and 2-byte characters, "A" and "BC" take 16 + 4 + 6 = 26
// bytes.
NET_API_STATUS give_groups(const std::vector<std::wstring> &names, size_t entry, LPBYTE *buf,
                           LPDWORD read, LPDWORD total)
{
    // Both entry kinds are one name pointer; the texts follow the array in the block.
    size_t bytes = names.size() * entry;
    for (const auto &n : names)
        bytes += (n.size() + 1) * sizeof(wchar_t);
    // The extra byte keeps the allocation non-empty for an empty list, so the caller still gets a
    // buffer to free.
    auto *block = static_cast<LPBYTE>(std::calloc(1, bytes + 1));
    auto *text = reinterpret_cast<wchar_t *>(block + names.size() * entry);
    for (size_t i = 0; i < names.size(); i++) {
        std::memcpy(text, names[i].c_str(), (names[i].size() + 1) * sizeof(wchar_t));
        *reinterpret_cast<wchar_t **>(block + i * entry) = text;
        text += names[i].size() + 1;
    }
    *buf = block;
    *read = *total = static_cast<DWORD>(names.size());
    return NERR_Success;
}

NET_API_STATUS WINAPI d_local_groups(LPCWSTR server, LPCWSTR user, DWORD, DWORD, LPBYTE *buf,
                                     DWORD, LPDWORD read, LPDWORD total)
{
    std::wstring s = server != nullptr ? server : L"";
    // Logged before the status is applied, so failing queries show up too; a null server leaves
    // the part before the first bar empty.
    g_script.group_queries.push_back(s + L"|" + user + L"|local");
    if (g_script.local_status != NERR_Success)
        return g_script.local_status;
    // An unscripted server yields an empty list, which is success with no entries rather than an
    // error.
    return give_groups(g_script.local_groups[s], sizeof(LOCALGROUP_USERS_INFO_0), buf, read,
                       total);
}

NET_API_STATUS WINAPI d_global_groups(LPCWSTR server, LPCWSTR user, DWORD, LPBYTE *buf, DWORD,
                                      LPDWORD read, LPDWORD total)
{
    std::wstring s = server != nullptr ? server : L"";
    g_script.group_queries.push_back(s + L"|" + user + L"|global");
    if (g_script.global_status != NERR_Success)
        return g_script.global_status;
    // Uses the entry size of the global structure, though both kinds hold just a name pointer.
    return give_groups(g_script.global_groups[s], sizeof(GROUP_USERS_INFO_0), buf, read, total);
}

NET_API_STATUS WINAPI d_dc_name(LPCWSTR, LPCWSTR, LPBYTE *buf)
{
    if (g_script.dc.empty())
        return NERR_DCNotFound;
    // calloc supplies the terminating zero that the copy below leaves out.
    auto *w = static_cast<wchar_t *>(std::calloc(g_script.dc.size() + 1, sizeof(wchar_t)));
    std::memcpy(w, g_script.dc.c_str(), g_script.dc.size() * sizeof(wchar_t));
    *buf = reinterpret_cast<LPBYTE>(w);
    return NERR_Success;
}

NET_API_STATUS WINAPI d_server_info(LPWSTR, DWORD level, LPBYTE *buf)
{
    // Level 101 is the one level supported, since the block returned is laid out as
    // SERVER_INFO_101.
    if (!g_script.server_info_ok || level != 101)
        return ERROR_ACCESS_DENIED;
    auto *info = static_cast<SERVER_INFO_101 *>(std::calloc(1, sizeof(SERVER_INFO_101)));
    info->sv101_type = g_script.server_type;
    *buf = reinterpret_cast<LPBYTE>(info);
    return NERR_Success;
}

NET_API_STATUS WINAPI d_buffer_free(LPVOID p)
{
    std::free(p);
    return NERR_Success;
}

NTSTATUS WINAPI d_lsa_open(PLSA_UNICODE_STRING, PLSA_OBJECT_ATTRIBUTES, ACCESS_MASK,
                           PLSA_HANDLE policy)
{
    if (!g_script.lsa_open_ok)
        return static_cast<NTSTATUS>(0xC0000022L);
    *policy = reinterpret_cast<LSA_HANDLE>(0x3000);
    return 0;
}

// The enumeration handle is the index of the next batch, so a caller must start at 0 and pass it
// back unchanged. With three batches the statuses are more entries, more entries, 0; with none the
// first call already reports no more entries.
NTSTATUS WINAPI d_lsa_enum(LSA_HANDLE, PLSA_ENUMERATION_HANDLE ctx, PVOID *buf, ULONG maxlen,
                           PULONG count)
{
    g_script.lsa_calls++;
    g_script.lsa_sizes.push_back(maxlen);
    size_t i = *ctx;
    if (i >= g_script.lsa_batches.size())
        return static_cast<NTSTATUS>(0x8000001AL);  // STATUS_NO_MORE_ENTRIES
    const auto &batch = g_script.lsa_batches[i];
    auto *t = static_cast<LSA_TRUST_INFORMATION *>(
        std::calloc(batch.size() + 1, sizeof(LSA_TRUST_INFORMATION)));
    for (size_t k = 0; k < batch.size(); k++) {
        // Counted, not terminated, as the LSA gives its names.
        t[k].Name.Buffer = const_cast<PWSTR>(batch[k].data());
        // Length counts bytes, not characters. The buffer belongs to the script, and d_lsa_free
        // releases the array alone.
        t[k].Name.Length = static_cast<USHORT>(batch[k].size() * sizeof(wchar_t));
        t[k].Name.MaximumLength = t[k].Name.Length;
    }
    *buf = t;
    *count = static_cast<ULONG>(batch.size());
    *ctx = static_cast<LSA_ENUMERATION_HANDLE>(i + 1);
    return i + 1 < g_script.lsa_batches.size() ? static_cast<NTSTATUS>(0x00000105L) : 0;
}

NTSTATUS WINAPI d_lsa_free(PVOID p)
{
    std::free(p);
    return 0;
}

NTSTATUS WINAPI d_lsa_close(LSA_HANDLE)
{
    return 0;
}

// Initialised by position, so the order must match the members of win_sec_api_t; a change there
// has to be repeated here.
const win_sec_api_t kDouble = {
    d_version,      d_load,          d_proc,         d_free,          d_user_name,
    d_thread_token, d_process_token, d_token_info,   d_close,         d_account_name,
    d_account_sid,  d_local_groups,  d_global_groups, d_dc_name,      d_server_info,
    d_buffer_free,  d_lsa_open,      d_lsa_enum,     d_lsa_free,      d_lsa_close,
};

}  // namespace

Script &script()
{
    return g_script;
}

// Resets script and table before the seam is switched, so no setting of an earlier test carries
// over. Table entries not assigned here stay null. A second double created while one is alive
// wipes the script they share.
ScopedDouble::ScopedDouble()
{
    g_script = Script();
    std::memset(&g_table, 0, sizeof g_table);
    g_table.AcquireCredentialsHandleW = d_acquire;
    g_table.FreeCredentialsHandle = d_free_cred;
    g_table.InitializeSecurityContextW = d_initialize;
    g_table.AcceptSecurityContext = d_accept;
    g_table.DeleteSecurityContext = d_delete;
    g_table.ImpersonateSecurityContext = d_impersonate;
    g_table.RevertSecurityContext = d_revert;
    g_table.QuerySecurityPackageInfoW = d_query;
    g_table.FreeContextBuffer = d_free_buffer;
    g_table.CompleteAuthToken = d_complete;
    old_ = win_sec_api_set(&kDouble);
}

// Puts back the table that was active before; the script keeps its contents until the next double
// is constructed.
ScopedDouble::~ScopedDouble()
{
    win_sec_api_set(old_);
}

// Called by a test that scripts a package without CompleteAuthToken.
void drop_complete()
{
    g_table.CompleteAuthToken = nullptr;
}

// Asks the system itself, as the plug-in does for its prefixes, so expected group names can be
// built on whatever machine runs the test.
std::string computer_name()
{
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = sizeof name;
    return GetComputerNameA(name, &n) ? std::string(name) : std::string();
}

}  // namespace ntdom_test
