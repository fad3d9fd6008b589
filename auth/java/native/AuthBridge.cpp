// The natives of the two Authenticator classes that open and close a library handle,
// authenticate, read, renew and delete credentials, validate principals and groups, and set up
// and remove trust. Each converts its Java arguments (CConverter), calls the library through
// the loader interface, converts what comes back (JavaConverter), frees every record, and
// throws a non-zero code as QLNSAtException.
#include "AuthBridge.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "CConverter.h"
#include "JavaConverter.h"
#include "client/api/sdk/api_forward.h"
#include "jni_text.h"
#include "natives.h"

using namespace authbridge;

namespace authbridge {

// The natives that build user, broker, group, authentication or trust records from Java objects
// call this before the conversion, so the library is loaded by the time those records are filled
// and later released through LibPtr.
void EnsureLibraryLoaded() { qlnsat_fwd_autoinit(nullptr); }

}  // namespace authbridge

namespace {

// The version record of a version object: 0, or 1 after the line was printed.
int ReadVersion(JNIEnv *env, jobject version, qlnsat_version_t *out, const char *line)
{
    Local<jclass> cls(env, ClassOf(env, version));
    jmethodID major = MethodOf(env, cls.get(), "getMajorCode", "()J");
    jmethodID minor = MethodOf(env, cls.get(), "getMinorCode", "()J");
    if (!cls || major == nullptr || minor == nullptr) {
        Diag("%s", line);
        return 1;
    }
    // Besides 0 and 1 there is a third result, -1: a getter threw, and its Java exception is still
    // pending. Callers must then return without throwing anything of their own, whereas after 1
    // they throw 24578 themselves.
    jlong ma = env->CallLongMethod(version, major);
    if (Pending(env))
        return -1;
    jlong mi = env->CallLongMethod(version, minor);
    if (Pending(env))
        return -1;
    // Java has no unsigned 32-bit type, so the getters return a long and only its low 32 bits are
    // kept: 4294967297 becomes 1, and -1 becomes 4294967295.
    out->major = (uint32_t)(uint64_t)ma;
    out->minor = (uint32_t)(uint64_t)mi;
    return 0;
}

// The profile's texts are released with free and not with qlnsAtFree, unlike the records held in a
// LibPtr; the two must not be mixed. Clearing the record afterwards leaves null pointers, so a
// second call on it does nothing.
void FreeProfile(qlnsat_profile_t *p)
{
    free(p->kqr_home_dir);
    free(p->kqr_data_dir);
    free(p->kqr_catalog_dir);
    free(p->kqr_use_libpath);
    memset(p, 0, sizeof *p);
}

// The credential array of qlnsAtGetCredentials and its relatives.
struct CredArray {
    // One qlnsAtFree on creds releases the array, and its elements are not freed one by one. An
    // element such as creds[0] may therefore be used only while this object is alive.
    qlnsat_credential_t *creds = nullptr;
    int count = 0;
    ~CredArray()
    {
        if (creds != nullptr)
            qlnsAtFree(creds);
    }
};

// Turns a credential lookup into its Java result. A pending exception is looked at first, because
// no further one may be raised over it; then a non-zero code is thrown. Success with a null array
// gives a null reference, not an empty Java array. The caller's CredArray still owns the block
// while it is being converted.
jobjectArray CredentialsResult(JNIEnv *env, int rc, CredArray &a)
{
    if (Pending(env))
        return nullptr;
    if (rc != 0) {
        ThrowAtException(env, rc);
        return nullptr;
    }
    if (a.creds == nullptr)
        return nullptr;
    return getCredentialsFromLibrary(env, a.creds, a.count);
}

}  // namespace

#define AUTH AUTH_NATIVE

AUTH(jlong, atInit)(JNIEnv *env, jobject, jobject version)
{
    qlnsat_version_t v{};
    if (version != nullptr) {
        // A negative result means the version's getter has already thrown, so only the positive
        // one raises 24578 (0x6002 in the headers' notation). The 0 returned in both cases is not
        // seen by Java, since the exception takes its place.
        int r = ReadVersion(env, version, &v, "JNI_AtInit: Failed to get AtVersion class");
        if (r < 0)
            return 0;
        if (r > 0) {
            ThrowAtException(env, 24578);
            return 0;
        }
    }
    void *handle = nullptr;
    // A null version object is passed on as a null pointer and not as a zeroed record, so the
    // library can tell "no version given" from version 0.0.
    int rc = qlnsAtInit(version != nullptr ? &v : nullptr, &handle);
    if (rc != 0) {
        ThrowAtException(env, rc);
        return 0;
    }
    return HandleToJava(handle);
}

AUTH(jlong, atInitEx)(JNIEnv *env, jobject, jobject version, jobject profile)
{
    qlnsat_profile_t p{};
    int r = getAtProfileFromWrapper(env, profile, &p);
    if (Pending(env))
        return 0;
    if (r != 0) {
        Diag("JNI_AtInitEx: getAtProfileFromWrapper returns error.");
        ThrowAtException(env, r);
        return 0;
    }
    qlnsat_version_t v{};
    if (version != nullptr) {
        r = ReadVersion(env, version, &v, "JNI_AtInitEx: Failed to get AtVersion class");
        // The profile has been converted by now, so its texts must be released before leaving on
        // either failure. With -1 the getter's own exception stays in place; with 1 the exception
        // is raised here.
        if (r != 0) {
            FreeProfile(&p);
            if (r > 0)
                ThrowAtException(env, 24578);
            return 0;
        }
    }
    void *handle = nullptr;
    int rc = qlnsAtInitEx(version != nullptr ? &v : nullptr, &handle, &p, 0, 0, 0);
    // Released before rc is looked at, so the success and the failure path both leave nothing
    // behind.
    FreeProfile(&p);
    if (rc != 0) {
        ThrowAtException(env, rc);
        return 0;
    }
    return HandleToJava(handle);
}

AUTH(jlong, atTerminate)(JNIEnv *env, jobject, jlong handle)
{
    // The handle is gone whatever the library answers; a later call with it is refused (the
    // loader would answer 0 for the null a closed handle becomes).
    void *h = TakeHandleForClose(handle);
    // Only a non-zero handle that yields null is refused, for instance the second termination with
    // the same value. A handle of 0 passes this test and still reaches qlnsAtTerminate.
    if (handle != 0 && h == nullptr)
        return CodeResult(env, 24578);
    return CodeResult(env, qlnsAtTerminate(h));
}

AUTH(void, qlnsAtFree)(JNIEnv *, jobject, jlong block)
{
    if (block == 0)
        return;
    // An array of repositories, domains or principals goes back with its block, while none of
    // its elements is in use.
    void *b = HandleFromJava(block);
    auto lock = LockArrays();
    // Forgotten before it is freed, because the allocator may give the same address to another
    // block at once, which would then be taken for the old array. The lock is held until the
    // function returns, so no other holder sees the state between the two steps.
    ForgetArray(b);
    qlnsAtFree(b);
}

namespace {

using AuthFn = int (*)(void *, const qlnsat_userinfo_t *, const qlnsat_brokerinfo_t *,
                       qlnsat_credential_t *);

// The common path of the plain and the web authentication, which differ only in fn. Each
// conversion is followed by a check for a pending exception, since the next JNI calls must not run
// with one outstanding. The user and broker records are released by their LibPtr on every return,
// while the credential goes to TextResult together with the code.
jstring Authenticate(JNIEnv *env, jlong handle, jobject user, jobject broker, AuthFn fn)
{
    EnsureLibraryLoaded();
    LibPtr<qlnsat_userinfo_t> u(getUserInfoFromWrapper(env, user));
    if (Pending(env))
        return nullptr;
    LibPtr<qlnsat_brokerinfo_t> b(OptionalBroker(env, broker));
    if (Pending(env))
        return nullptr;
    qlnsat_credential_t cred = nullptr;
    int rc = fn(HandleFromJava(handle), u.get(), b.get(), &cred);
    return TextResult(env, rc, cred);
}

}  // namespace

AUTH(jstring, atAuthenticate)(JNIEnv *env, jobject, jlong handle, jobject user, jobject broker)
{
    return Authenticate(env, handle, user, broker, qlnsAtAuthenticate);
}

AUTH(jstring, atWebAuthenticate)(JNIEnv *env, jobject, jlong handle, jobject user,
                                 jobject broker)
{
    return Authenticate(env, handle, user, broker, qlnsAtWebAuthenticate);
}

AUTH(jstring, atAuthenticateEx)(JNIEnv *env, jobject, jlong handle, jobject input, jint mode)
{
    // A handle of 0 ends here with null and no exception, whereas atAuthenticate hands it on to
    // the library.
    if (handle == 0)
        return nullptr;
    EnsureLibraryLoaded();
    LibPtr<qlnsat_authinfo1_t> rec(getAuthInfoFromWrapper(env, input));
    if (Pending(env) || !rec)
        return nullptr;
    // The context lives on this stack frame and holds env, which is valid on the current thread
    // only. The prompt and release callbacks may therefore use it only on this thread and before
    // qlnsAtAuthenticateEx returns.
    AuthCallbackContext ctx{env, input, {}};
    rec->cb_data = &ctx;
    qlnsat_credential_t cred = nullptr;
    int rc = qlnsAtAuthenticateEx(HandleFromJava(handle), mode, rec.get(), &cred);
    // The record, whose cb_data points at the local context, is given up before the result is
    // converted.
    rec.reset();
    return TextResult(env, rc, cred);
}

AUTH(jint, atWebCredentialVerify)(JNIEnv *env, jobject, jlong handle, jstring web,
                                  jstring second)
{
    JText w(env, web), s(env, second);
    // Both texts are required. The code is thrown as well as returned, but Java sees only the
    // exception.
    if (!w.has() || !s.has()) {
        Diag("JNI_AtWebCredentialVerify::Invalid input");
        ThrowAtException(env, 24578);
        return 24578;
    }
    return CodeResult(env, qlnsAtWebCredentialVerify(HandleFromJava(handle), w.get(), s.get()));
}

AUTH(jobject, atExtractCredentialInfo)(JNIEnv *env, jobject, jlong handle, jstring credential)
{
    JText c(env, credential);
    if (!c.has()) {
        Diag("JNI_AtExtractCredentialInfo::Invalid input");
        ThrowAtException(env, 24578);
        return nullptr;
    }
    qlnsat_credential_detials_t *details = nullptr;
    int rc = qlnsAtExtractInfo(HandleFromJava(handle), const_cast<char *>(c.get()), &details);
    // Takes ownership before rc is tested, so a record delivered along with an error code is
    // released too.
    LibPtr<qlnsat_credential_detials_t> owned(details);
    if (rc != 0) {
        ThrowAtException(env, rc);
        return nullptr;
    }
    jobject cred = getCredentialDetailsFromLibrary(env, details);
    // The Java object has been built by now, so the library record can go before the pending check
    // and the second conversion.
    owned.reset();
    if (Pending(env))
        return nullptr;
    jobject result = getAtObjectFromLibrary(env, cred, 0);
    // Only the wrapping object is returned; the local reference to the inner one is dropped as
    // soon as it has been wrapped.
    if (cred != nullptr)
        env->DeleteLocalRef(cred);
    return result;
}

AUTH(jobjectArray, atGetCredentials)(JNIEnv *env, jobject, jlong handle, jobject user,
                                     jobject broker, jint local_only)
{
    EnsureLibraryLoaded();
    LibPtr<qlnsat_userinfo_t> u(getUserInfoFromWrapper(env, user));
    if (Pending(env))
        return nullptr;
    // With local_only non-zero the Java broker object is not even read, and the library gets a
    // null broker.
    LibPtr<qlnsat_brokerinfo_t> b(local_only == 0 ? getBrokerInfoFromWrapper(env, broker)
                                                  : nullptr);
    if (Pending(env))
        return nullptr;
    CredArray a;
    int rc = qlnsAtGetCredentials(HandleFromJava(handle), u.get(), b.get(), &a.creds, &a.count);
    return CredentialsResult(env, rc, a);
}

AUTH(jobjectArray, atGetMyCredentials)(JNIEnv *env, jobject, jlong handle)
{
    CredArray a;
    int rc = qlnsAtGetMyCredentials(HandleFromJava(handle), &a.creds, &a.count);
    return CredentialsResult(env, rc, a);
}

AUTH(jobjectArray, atGetTrustedRootCredentials)(JNIEnv *env, jobject, jlong handle)
{
    CredArray a;
    int rc = qlnsAtGetTrustedRootCredentials(HandleFromJava(handle), &a.creds, &a.count);
    if (rc != 0) {
        Diag("JNI_AtGetTrustedRootCredentials:: Failed to Get Trusted Credentials %d", rc);
        ThrowAtException(env, rc);
        return nullptr;
    }
    // A null array is passed on with a count of 0, whatever count the library left, so the
    // converter has no element to read. CredentialsResult returns null in that case instead.
    return getCredentialsFromLibrary(env, a.creds, a.creds != nullptr ? a.count : 0);
}

AUTH(jint, atDeleteCredentialFromStore)(JNIEnv *env, jobject, jlong handle, jobject user,
                                        jobject broker, jint local_only)
{
    EnsureLibraryLoaded();
    // Unlike atGetCredentials, this accepts a null user and a null broker, which reach the library
    // as null pointers. The broker is also dropped when local_only is non-zero.
    LibPtr<qlnsat_userinfo_t> u(user != nullptr ? getUserInfoFromWrapper(env, user) : nullptr);
    if (Pending(env))
        return -1;
    LibPtr<qlnsat_brokerinfo_t> b(broker != nullptr && local_only == 0
                                      ? getBrokerInfoFromWrapper(env, broker)
                                      : nullptr);
    if (Pending(env))
        return -1;
    CredArray a;
    void *h = HandleFromJava(handle);
    int rc = qlnsAtGetCredentials(h, u.get(), b.get(), &a.creds, &a.count);
    // The lookup serves only to learn whether anything matches. If it fails, its own code is
    // reported; if it succeeds with a count of 0, the result is 24688 and nothing is deleted;
    // otherwise the result of the deletion is reported. The array is released when the function
    // returns.
    if (rc == 0)
        rc = a.count == 0 ? 24688 : qlnsAtDeleteCredentialsFromStore(h, u.get(), b.get());
    return CodeResult(env, rc);
}

AUTH(jint, atDeleteExpiredCredentialsFromStore)(JNIEnv *env, jobject, jlong handle)
{
    return CodeResult(env, qlnsAtDeleteExpiredCredentialsFromStore(HandleFromJava(handle)));
}

AUTH(jstring, atCredentialRenew)(JNIEnv *env, jobject, jlong handle, jobject user,
                                 jobject broker)
{
    EnsureLibraryLoaded();
    LibPtr<qlnsat_brokerinfo_t> b(OptionalBroker(env, broker));
    if (Pending(env))
        return nullptr;
    LibPtr<qlnsat_userinfo_t> u(getUserInfoFromWrapper(env, user));
    if (Pending(env))
        return nullptr;
    CredArray a;
    void *h = HandleFromJava(handle);
    int rc = qlnsAtGetCredentials(h, u.get(), b.get(), &a.creds, &a.count);
    if (rc != 0) {
        ThrowAtException(env, rc);
        return nullptr;
    }
    // Finding no credential is not an error here: Java gets null without an exception.
    if (a.count == 0 || a.creds == nullptr)
        return nullptr;
    qlnsat_credential_t renewed = nullptr;
    // Only the first credential found is renewed, even when several match. It belongs to the array
    // in a, which stays alive until after the call.
    rc = qlnsAtCredentialRenew(h, a.creds[0], b.get(), &renewed);
    return TextResult(env, rc, renewed);
}

AUTH(jobject, atGetRootBrokerCredential)(JNIEnv *env, jobject, jlong handle)
{
    void *h = HandleFromJava(handle);
    char *host_raw = nullptr;
    int rc = qlnsAtGetFullyQualifiedHostName(h, &host_raw);
    LibPtr<char> host(host_raw);
    if (rc != 0) {
        ThrowAtException(env, rc);
        return nullptr;
    }
    size_t hlen = host_raw != nullptr ? strlen(host_raw) : 0;
    // The 6 extra bytes are the five characters of "root@" and the terminating zero. Host "node1"
    // needs 5 + 6 = 11 bytes for "root@node1"; a null host gives just "root@" in 6 bytes.
    LibPtr<char> domain(static_cast<char *>(qlnsAtAlloc((int)(hlen + 6))));
    if (!domain) {
        ThrowAtException(env, 24579);
        return nullptr;
    }
    snprintf(domain.get(), hlen + 6, "root@%s", host_raw != nullptr ? host_raw : "");
    // This record only borrows its texts: two are literals and the domain name belongs to the
    // LibPtr above, so it must never be handed to a function that frees records.
    qlnsat_userinfo_t user{};
    user.domain.domaintype = const_cast<char *>("qx");
    user.domain.domainname = domain.get();
    user.name = const_cast<char *>("root");
    user.password = nullptr;
    CredArray a;
    rc = qlnsAtGetCredentials(h, &user, nullptr, &a.creds, &a.count);
    if (rc != 0) {
        ThrowAtException(env, rc);
        return nullptr;
    }
    // The first credential marked as a root broker's is converted and returned. A credential that
    // cannot be read ends the search with an exception instead of being skipped, and a search
    // without a match gives null and no exception.
    for (int i = 0; a.creds != nullptr && i < a.count; i++) {
        qlnsat_credential_detials_t *d = nullptr;
        rc = qlnsAtExtractInfo(h, a.creds[i], &d);
        LibPtr<qlnsat_credential_detials_t> details(d);
        if (rc != 0) {
            ThrowAtException(env, rc);
            return nullptr;
        }
        // The Java object is built before the LibPtr of this round releases the details, so d is
        // still valid during the conversion.
        if (d != nullptr && d->is_root_broker == 1)
            return getCredentialDetailsFromLibrary(env, d);
    }
    return nullptr;
}

AUTH(jint, atIsAtCredential)(JNIEnv *env, jobject, jlong handle, jstring credential)
{
    JText c(env, credential);
    // Only a refused text stops here. A text for which has() is merely false goes on to the
    // library, unlike in atExtractCredentialInfo, which throws 24578 for it.
    if (c.refused)
        return 24578;
    return CodeResult(env,
                      qlnsAtIsAtCredential(HandleFromJava(handle), const_cast<char *>(c.get())));
}

namespace {

// Validation of a principal or a group: the input and the broker converted, the library's
// details turned into their Java object and freed.
template <typename In, typename Details>
jobject Validate(JNIEnv *env, jlong handle, jobject input, jobject broker,
                 In *(*convert)(JNIEnv *, jobject),
                 int (*validate)(void *, const In *, const qlnsat_brokerinfo_t *, Details **),
                 jobject (*to_java)(JNIEnv *, const Details *))
{
    EnsureLibraryLoaded();
    // The record types follow from the functions passed in: with getUserInfoFromWrapper, In is
    // qlnsat_userinfo_t, and validate and to_java have to agree with it and with each other on
    // Details.
    LibPtr<In> in(convert(env, input));
    if (Pending(env))
        return nullptr;
    LibPtr<qlnsat_brokerinfo_t> b(OptionalBroker(env, broker));
    if (Pending(env))
        return nullptr;
    Details *d = nullptr;
    int rc = validate(HandleFromJava(handle), in.get(), b.get(), &d);
    // Owned from here on, so the details are released after a failure as well as after to_java has
    // read them.
    LibPtr<Details> details(d);
    if (rc != 0) {
        ThrowAtException(env, rc);
        return nullptr;
    }
    return to_java(env, d);
}

}  // namespace

AUTH(jobject, atValidatePrincipal)(JNIEnv *env, jobject, jlong handle, jobject user,
                                   jobject broker)
{
    return Validate(env, handle, user, broker, getUserInfoFromWrapper, qlnsAtValidatePrpl,
                    getPrincipalDetailsFromLibrary);
}

AUTH(jobject, atValidateGroup)(JNIEnv *env, jobject, jlong handle, jobject group,
                               jobject broker)
{
    return Validate(env, handle, group, broker, getGroupInfoFromWrapper, qlnsAtValidateGroup,
                    getGroupDetailsFromLibrary);
}

AUTH(jstring, atGetDisplayName)(JNIEnv *env, jobject, jlong handle, jobject user,
                                jstring exported)
{
    EnsureLibraryLoaded();
    LibPtr<qlnsat_userinfo_t> u(getUserInfoFromWrapper(env, user));
    if (Pending(env))
        return nullptr;
    JText e(env, exported);
    // The user record converted above is released by its LibPtr on this early return too.
    if (e.refused)
        return nullptr;
    char *name = nullptr;
    int rc = qlnsAtGetDisplayName(HandleFromJava(handle), u.get(), e.get(), &name);
    return TextResult(env, rc, name);
}

AUTH(jstring, atGetExportedName)(JNIEnv *env, jobject, jlong handle, jstring credential)
{
    JText c(env, credential);
    if (c.refused)
        return nullptr;
    char *name = nullptr;
    int rc = qlnsAtGetExportedName(HandleFromJava(handle), c.get(), &name);
    return TextResult(env, rc, name);
}

AUTH(jstring, atExtractIssuerUuid)(JNIEnv *env, jobject, jlong handle, jstring credential)
{
    JText c(env, credential);
    if (c.refused)
        return nullptr;
    char *uuid = nullptr;
    int rc = qlnsAtExtractIssuerUuid(HandleFromJava(handle), const_cast<char *>(c.get()), &uuid);
    return TextResult(env, rc, uuid);
}

AUTH(jstring, atGetBrokerUuid)(JNIEnv *env, jobject, jlong handle, jobject broker)
{
    EnsureLibraryLoaded();
    LibPtr<qlnsat_brokerinfo_t> b(OptionalBroker(env, broker));
    if (Pending(env))
        return nullptr;
    char *uuid = nullptr;
    int rc = qlnsAtGetBrokerUuid(HandleFromJava(handle), b.get(), &uuid);
    return TextResult(env, rc, uuid);
}

AUTH(jint, atSetupTrust)(JNIEnv *env, jobject, jlong handle, jobject broker, jint level,
                         jobject trust)
{
    EnsureLibraryLoaded();
    LibPtr<qlnsat_brokerinfo_t> b(getBrokerInfoFromWrapper(env, broker));
    if (Pending(env))
        return -1;
    LibPtr<qlnsat_trust_handling_t> t(getTrustInfoFromWrapper(env, trust));
    if (Pending(env))
        return -1;
    // The library takes the level by address, so it gets a local copy; the value left there after
    // the call is not passed back to Java.
    int sec = level;
    qlnsat_credential_t root = nullptr;
    int rc = qlnsAtSetupTrust(HandleFromJava(handle), b.get(), &sec, t.get(), &root);
    // On success the root credential is simply released on return. On failure it becomes the
    // detail of the exception, so it has to stay alive until it has been turned into a Java
    // string.
    LibPtr<char> owned(root);
    b.reset();
    t.reset();
    if (rc == 0)
        return 0;
    Local<jstring> detail(env, Utf8ToJava(env, root));
    // If converting the detail has itself raised an exception, that one is left in place and the
    // library's code is not thrown over it.
    if (!Pending(env))
        ThrowAtExceptionAndReturnObject(env, rc, detail.get());
    return rc;
}

AUTH(jint, atRemoveTrust)(JNIEnv *env, jobject, jlong handle, jstring broker_host,
                          jstring root_name)
{
    JText host(env, broker_host);
    if (!host.has()) {
        Diag("JNI_AtRemoveTrust::Invalid Library Handle or Broker Name");
        ThrowAtException(env, 24578);
        return 24578;
    }
    JText name(env, root_name);
    if (name.refused)
        return 24578;
    // Without a name the root's common name is taken to be "root". With host "node1" the subject
    // looked for is then "/CN=root/OU=root@node1/O=qx".
    const char *n = name.has() ? name.get() : "root";
    std::string subject;
    // Building the text can throw, and a C++ exception must not leave a native method and run into
    // the virtual machine, so it is turned into a Java one here.
    try {
        subject = std::string("/CN=") + n + "/OU=root@" + host.text + "/O=qx";
    } catch (const std::bad_alloc &) {
        ThrowAtException(env, 24579);
        return 24579;
    }
    void *h = HandleFromJava(handle);
    CredArray a;
    int rc = qlnsAtGetTrustedRootCredentials(h, &a.creds, &a.count);
    if (rc != 0) {
        ThrowAtException(env, rc);
        return rc;
    }
    // The library removes trust by credential and not by name, so each root is opened until one
    // has the wanted subject. As in atGetRootBrokerCredential, one that cannot be read ends the
    // search with an exception.
    for (int i = 0; a.creds != nullptr && i < a.count; i++) {
        qlnsat_credential_detials_t *d = nullptr;
        rc = qlnsAtExtractInfo(h, a.creds[i], &d);
        LibPtr<qlnsat_credential_detials_t> details(d);
        if (rc != 0) {
            ThrowAtException(env, rc);
            return rc;
        }
        // The whole subject must match byte for byte, including case and the order of its parts.
        // Only the first match is removed, and the library's code is returned as it is, without an
        // exception.
        if (d != nullptr && d->subject != nullptr && subject == d->subject)
            return qlnsAtRemoveTrust(h, a.creds[i]);
    }
    // No root has this subject. 24598 (0x6016) comes back as a plain result, so the Java caller
    // has to check the return value as well as catch exceptions.
    return 24598;
}

AUTH(jint, atAddTrust)(JNIEnv *, jobject) { return 24578; }

AUTH(jstring, atGetSystemDefaultTrustDirectory)(JNIEnv *env, jobject, jlong handle)
{
    char *dir = nullptr;
    int rc = qlnsAtGetSystemDefaultTrustDir(HandleFromJava(handle), &dir);
    return TextResult(env, rc, dir);
}

AUTH(jint, atGetSecurityLevel)(JNIEnv *env, jobject, jlong handle)
{
    int level = 0;
    int rc = qlnsAtGetSecurityLevel(HandleFromJava(handle), &level);
    if (rc != 0) {
        Diag("JNI_AtGetSecurityLevel:: err %d", rc);
        ThrowAtException(env, rc);
        return rc;
    }
    // The return value is the level on success; an error code in its place is always accompanied
    // by the exception thrown above, so the two cannot be confused in Java.
    return level;
}

AUTH(jint, atSetSecurityLevel)(JNIEnv *env, jobject, jlong handle, jint level)
{
    int rc = qlnsAtSetSecurityLevel(HandleFromJava(handle), level);
    if (rc != 0)
        Diag("JNI_AtSetSecurityLevel::err %d", rc);
    return CodeResult(env, rc);
}

// The virtual machine finds a native by its exported symbol, so the name must spell package, class
// and method exactly and must not be C++-mangled. OLD(jint, x) declares
// Java_qlns_lib_core_Authenticator_x, the method x of qlns.lib.core.Authenticator.
#define OLD(ret, name) extern "C" JNIEXPORT ret JNICALL Java_qlns_lib_core_Authenticator_##name

OLD(jint, qlnsAtGetIsUsingSystemDefaultTrustDir)(JNIEnv *env, jobject, jlong handle)
{
    // Starts at -1, so a successful call that left the flag untouched would show up as -1 and not
    // as 0.
    int flag = -1;
    int rc = qlnsAtGetIsUsingSystemDefaultTrustDir(HandleFromJava(handle), &flag);
    if (rc != 0) {
        Diag("JNI_AtGetIsUsingSystemDefaultTrustDir:: err %d", rc);
        ThrowAtException(env, rc);
        return rc;
    }
    return flag;
}

OLD(jint, qlnsAtSetIsUsingSystemDefaultTrustDir)(JNIEnv *, jobject, jlong handle, jint flag)
{
    // The code is only returned, never thrown, unlike in the getter above; the Java caller has to
    // test it.
    return qlnsAtSetIsUsingSystemDefaultTrustDir(HandleFromJava(handle), flag);
}
