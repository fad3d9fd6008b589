// Generated principal passwords and the pairing of the package's principal and authentication
// actions that need one.
#include "wqnat_genpass.h"

#include <pwd.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "qlnsat_errors.h"
#include "qlnsat_memory.h"
#include "wqnatpkg.h"

namespace {

constexpr int kPasswordLength = 16;

// The last value of the named option that has a value, or null.
const char *lastValue(const wqnatpkg::pkg_action *a, const char *name)
{
    const char *value = nullptr;
    for (unsigned i = 0; i < a->count; i++)
        if (a->options[i].value != nullptr && std::strcmp(a->options[i].name, name) == 0)
            value = a->options[i].value;
    return value;
}

// Whether the authentication action B authenticates as principal in domain and has no password
// of its own. A domain of type qx stands for the private domain of that name.
bool matches(const wqnatpkg::pkg_action *b, const std::string &principal, const std::string &domain)
{
    // Each --prplname or --domain with a value overwrites its result, so the last one counts, as
    // in lastValue. The loop has to run to the end because a password may follow the names.
    bool samePrincipal = false, sameDomain = false;
    for (unsigned i = 0; i < b->count; i++) {
        const char *name = b->options[i].name, *value = b->options[i].value;
        if (std::strcmp(name, "--password") == 0 && value != nullptr && *value != '\0')
            return false;
        if (value == nullptr)
            continue;
        if (std::strcmp(name, "--prplname") == 0) {
            samePrincipal = principal == value;
        } else if (std::strcmp(name, "--domain") == 0) {
            const char *colon = std::strchr(value, ':');
            // "qx:sales" is compared as "sales", while "unixpwd:sales" rules the action out. Only
            // this side loses its type: a principal whose own domain is "qx:sales" does not pair
            // with "sales".
            if (colon != nullptr && std::string(value, colon) != "qx")
                return false;
            sameDomain = domain == (colon != nullptr ? colon + 1 : value);
        }
    }
    return samePrincipal && sameDomain;
}

// Appends "--password" with a copy of the password; false (after allocMem's message) without
// memory.
bool addPassword(wqnatpkg::pkg_action *a, const char *password, int length)
{
    // The action gets its own copies, so the caller can wipe and release the generated text
    // afterwards. The caller must also have checked that the action has room for one more option.
    char *name = static_cast<char *>(allocMem(sizeof "--password"));
    char *value = static_cast<char *>(allocMem(static_cast<size_t>(length) + 1));
    if (name == nullptr || value == nullptr) {
        std::free(name);
        std::free(value);
        return false;
    }
    std::memcpy(name, "--password", sizeof "--password");
    std::memcpy(value, password, static_cast<size_t>(length) + 1);
    a->options[a->count].name = name;
    a->options[a->count].value = value;
    a->count++;
    return true;
}

// Wipes the text before the library takes it back; explicit_bzero is not optimised away as a plain
// memset could be. Null is accepted, for the time before a first password exists.
void releasePassword(char *text, int length)
{
    if (text == nullptr)
        return;
    explicit_bzero(text, static_cast<size_t>(length));
    qlnsAtFree(text);
}

}  // namespace

// Looks the user up with getpwuid_r, whose texts point into a separate buffer, then links that
// buffer to the record so that one qlnsAtFree releases both.
int at_get_os_userinfo(unsigned uid, at_osusr_t **record)
{
    *record = nullptr;
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit; that, like a suggestion of 1 MiB or more,
    // falls back to 4096 bytes.
    int size = suggested > 0 && suggested < 1 << 20 ? static_cast<int>(suggested) : 4096;
    char *buffer = static_cast<char *>(qlnsAtAlloc(size));
    if (buffer == nullptr)
        return ENOMEM;
    passwd entry{};
    passwd *found = nullptr;
    int rc = getpwuid_r(uid, &entry, buffer, static_cast<size_t>(size), &found);
    if (rc == EFAULT || rc == ERANGE) {
        qlnsAtFree(buffer);
        size = 8192;
        buffer = static_cast<char *>(qlnsAtAlloc(size));
        if (buffer == nullptr)
            return ENOMEM;
        found = nullptr;
        rc = getpwuid_r(uid, &entry, buffer, static_cast<size_t>(size), &found);
    }
    // getpwuid_r reports a missing user as success with a null result, so this case needs a code
    // of its own.
    if (rc == 0 && found == nullptr)
        rc = -1;
    at_osusr_t *r = rc == 0 ? static_cast<at_osusr_t *>(qlnsAtAlloc(sizeof(at_osusr_t))) : nullptr;
    if (rc == 0 && r == nullptr)
        rc = ENOMEM;
    // The texts stay in the entry buffer, which goes with the record.
    if (rc == 0 && qlnsAtLinkMemory(r, buffer) != 0)
        rc = ENOMEM;
    // Linking is the last step that can fail, so the record and the buffer are still separate here
    // and are released one by one.
    if (rc != 0) {
        qlnsAtFree(r);
        qlnsAtFree(buffer);
        switch (rc) {
        case EINTR:
            return -5;
        case EFAULT:
            return -2;
        case EINVAL:
            return -3;
        case ERANGE:
            return -4;
        default:
            return rc;
        }
    }
    r->uid = static_cast<unsigned>(entry.pw_uid);
    r->gid = static_cast<unsigned>(entry.pw_gid);
    r->name = entry.pw_name;
    r->home = entry.pw_dir;
    *record = r;
    return 0;
}

int utils_get_effective_user_name(char *buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return -1;
    std::memset(buffer, 0, static_cast<size_t>(size));
    at_osusr_t *user = nullptr;
    if (at_get_os_userinfo(static_cast<unsigned>(geteuid()), &user) != 0)
        return -1;
    int rc = -1;
    // The strict comparison leaves room for the terminator: "root" needs a size of at least 5.
    if (user->name != nullptr && std::strlen(user->name) < static_cast<size_t>(size)) {
        std::strcpy(buffer, user->name);
        rc = 0;
    }
    qlnsAtFree(user);
    return rc;
}

int get_text(unsigned char *buffer, int n)
{
    char name[256];
    std::memset(name, 0, sizeof name);
    // The result is not needed: on failure the name stays empty and the loop below leaves the name
    // out.
    utils_get_effective_user_name(name, 255);
    const unsigned long t = static_cast<unsigned long>(std::time(nullptr));
    const unsigned long p = static_cast<unsigned long>(getpid());
    if (n <= 0)
        return 0;
    // The characters are folded into one byte; for "root" the two o's cancel and 'r' ^ 't' leaves
    // 0x06.
    unsigned char nameMix = 0;
    for (const char *c = name; *c != '\0'; c++)
        nameMix ^= static_cast<unsigned char>(*c);
    for (int i = 0; i < n; i++) {
        // The low four bytes of the process id are used in turn. An id of 0x1234 changes bytes 0
        // and 4 by 0x34, bytes 1 and 5 by 0x12, and bytes 2 and 3 not at all.
        buffer[i] ^= static_cast<unsigned char>(p >> (8 * (i % 4)));
        if (name[0] != '\0')
            buffer[i] ^= nameMix;
        // Only the low byte of the time is used, the same for the whole buffer. XOR with values
        // independent of the random bytes leaves these as unpredictable as before.
        buffer[i] ^= static_cast<unsigned char>(t);
    }
    return 0;
}

int b64_encode(const unsigned char *data, int n, char **text, int *length)
{
    // The upper limit of 2^28 bytes keeps the size computed below within an int.
    if (data == nullptr || n <= 0 || text == nullptr || length == nullptr || n > (1 << 28))
        return QLNSAT_ERR_INVALIDARG;
    // Every started group of three bytes takes four characters, plus the terminator: 16 bytes give
    // 6 * 4 + 1 = 25, 2 bytes give 5.
    const int size = (n + 2) / 3 * 4 + 1;
    char *out = static_cast<char *>(qlnsAtAlloc(size));
    if (out == nullptr)
        return QLNSAT_ERR_NOMEM;
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), data, n);
    out[size - 1] = '\0';
    *text = out;
    *length = size;
    return 0;
}

int genPass(char **text, int *length)
{
    if (text == nullptr || length == nullptr)
        return -1;
    unsigned char mix[kPasswordLength];
    if (RAND_bytes(mix, sizeof mix) != 1)
        return -1;
    int rc = get_text(mix, kPasswordLength);
    char *encoded = nullptr;
    int encodedLength = 0;
    if (rc == 0)
        rc = b64_encode(mix, kPasswordLength, &encoded, &encodedLength);
    // The raw bytes are wiped before the result is looked at, so a failure leaves none on the
    // stack either.
    explicit_bzero(mix, sizeof mix);
    if (rc != 0)
        return rc;
    // The 16 bytes encode to 24 characters ending in "==". Cutting at 16 drops the padding and
    // keeps the characters that stand for the first 12 bytes.
    encoded[kPasswordLength] = '\0';
    // Clears the cut-off characters too: 25 - 16 - 1 = 8 bytes, from index 17 to the old
    // terminator.
    explicit_bzero(encoded + kPasswordLength + 1, static_cast<size_t>(encodedLength - kPasswordLength - 1));
    *text = encoded;
    *length = kPasswordLength;
    return 0;
}

// Gives each principal without a password the first authentication that matches it. The password
// added to that authentication makes matches refuse it afterwards, so it serves one principal
// only. Finding no pair is not an error.
int wqnatpkg::checkAndGenPass()
{
    if (principals_.empty() || auths_.empty())
        return 0;
    char *password = nullptr;
    int length = 0;
    for (pkg_action *a : principals_) {
        bool hasPassword = false;
        for (unsigned i = 0; i < a->count; i++)
            hasPassword = hasPassword || (a->options[i].value != nullptr &&
                                          std::strcmp(a->options[i].name, "--password") == 0);
        const char *principal = lastValue(a, "--prplname");
        const char *domain = lastValue(a, "--domain");
        if (hasPassword || principal == nullptr || domain == nullptr)
            continue;
        pkg_action *b = nullptr;
        for (pkg_action *candidate : auths_)
            if (matches(candidate, principal, domain)) {
                b = candidate;
                break;
            }
        if (b == nullptr)
            continue;
        // Room is checked in both actions before either is changed, so a full one does not leave
        // its partner with a password alone.
        if (a->count >= kMaxOptions || b->count >= kMaxOptions) {
            releasePassword(password, length);
            return -1;
        }
        // The previous pair holds copies, so its text can go. The pointer is cleared because
        // genPass leaves it untouched when it fails.
        releasePassword(password, length);
        password = nullptr;
        int rc = genPass(&password, &length);
        if (rc != 0)
            return rc;
        if (!addPassword(a, password, length) || !addPassword(b, password, length)) {
            releasePassword(password, length);
            return 7038;
        }
    }
    releasePassword(password, length);
    return 0;
}
