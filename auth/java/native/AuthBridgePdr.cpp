// The natives of a broker's private domain repositories (repositories, domains, principals and
// their passwords) and of its authentication plug-ins. Lists reach Java as handle objects of
// a library array with its count; the natives that take an (array, index) pair back check
// both against what the bridge handed out before the library sees the element.
#include <cstring>

#include "AuthBridge.h"
#include "CConverter.h"
#include "JavaConverter.h"
#include "natives.h"

using namespace authbridge;

namespace {

// The element of an (array, index) pair, or null after the native's line and 24578.
HeldElement ElementOrThrow(JNIEnv *env, jlong array, jint index, const char *line)
{
    // The result carries a lock beside the pointer. Callers keep it in a local variable until they
    // return, so that atFreePluginInfos, which takes the arrays' lock, cannot free the array while
    // the library works on the element.
    HeldElement e = ArrayElement(array, index);
    if (e.get() == nullptr) {
        Diag("%s", line);
        ThrowAtException(env, 24578);
    }
    return e;
}

// The element for the natives that tell a bad array from a bad index.
HeldElement ElementOrThrow2(JNIEnv *env, jlong array, jint index, bool input_ok,
                            const char *input_line, const char *index_line)
{
    // Bad input is reported before a bad index, and only one of the two lines is written: a null
    // name together with an index of -1 gives input_line alone. Both cases throw the same code, so
    // just the log tells them apart.
    HeldElement e = ArrayElement(array, index);
    if (!input_ok || !KnownArray(HandleFromJava(array))) {
        Diag("%s", input_line);
        ThrowAtException(env, 24578);
        // An empty lock and a null pointer: callers test the pointer and return at once, with the
        // exception pending.
        return HeldElement(std::unique_lock<std::recursive_mutex>(), nullptr);
    }
    // The array is known at this point, so a null element is put down to the index.
    if (e.get() == nullptr) {
        Diag("%s", index_line);
        ThrowAtException(env, 24578);
    }
    return e;
}

// A library array handed to Java as its handle object; the array is remembered with its count
// while Java holds it, and freed here when no object could be made.
jobject ArrayToJava(JNIEnv *env, void *array, int count,
                    jobject (*to_java)(JNIEnv *, void *, int))
{
    jobject o = to_java(env, array, count);
    if (o == nullptr) {
        // No Java object refers to the array, so nothing could free it later.
        if (array != nullptr)
            qlnsAtFree(array);
        return nullptr;
    }
    // Remembered only once the Java object exists. Doing it earlier would leave the address of a
    // freed array on record when the conversion fails, and a later (array, index) pair could match
    // it.
    RememberArray(array, count);
    return o;
}

// A list of the library: a failure is thrown (null), else the array goes to Java.
template <typename T>
jobject ListResult(JNIEnv *env, int rc, T **array, int count,
                   jobject (*to_java)(JNIEnv *, void *, int))
{
    // The library may have set the array even though it reports a failure, so it is freed before
    // the throw. On success the array is not freed here: ArrayToJava decides whether Java gets it.
    if (rc != 0) {
        if (array != nullptr)
            qlnsAtFree(array);
        ThrowAtException(env, rc);
        return nullptr;
    }
    return ArrayToJava(env, array, count, to_java);
}

// A library record made into its Java object and freed: a failure is thrown (null).
template <typename Rec>
jobject RecordResult(JNIEnv *env, int rc, Rec *rec, jobject (*to_java)(JNIEnv *, const Rec *))
{
    // Takes ownership before rc is looked at, so the record is freed on both paths. On success
    // that happens after to_java has returned, so the converter still reads a live record.
    LibPtr<Rec> owned(rec);
    if (rc != 0) {
        ThrowAtException(env, rc);
        return nullptr;
    }
    return to_java(env, rec);
}

// A handle result (domain, principal, plug-in): 0 after a thrown failure.
jlong HandleResult(JNIEnv *env, int rc, void *handle)
{
    // A handle that came with a failure is freed here, since Java receives 0 and could never give
    // it back. On success the handle passes to Java and is not freed.
    if (rc != 0) {
        if (handle != nullptr)
            qlnsAtFree(handle);
        ThrowAtException(env, rc);
        return 0;
    }
    return HandleToJava(handle);
}

// A plug-in's attributes as the library reads them: a failure is thrown (null, *rc its code).
qlnsat_plugin_attribs_t *ReadPluginAttribs(JNIEnv *env, qlnsat_plugininfo_t *info, int *rc)
{
    // On success the caller owns the record and must free it; both callers put it into a LibPtr at
    // once.
    qlnsat_plugin_attribs_t *a = nullptr;
    *rc = qlnsAtGetPluginAttribs(info, &a);
    // Success needs both a zero code and a record. A zero code without a record is turned into
    // 24578 below, so that the caller never returns 0 for a failure; a code such as 24598 is kept
    // as it is.
    if (*rc == 0 && a != nullptr)
        return a;
    if (a != nullptr)
        qlnsAtFree(a);
    *rc = *rc != 0 ? *rc : 24578;
    ThrowAtException(env, *rc);
    return nullptr;
}

// One plug-in's record of an (array, index) pair as its Java object.
template <typename Rec>
jobject PluginRecord(JNIEnv *env, jlong plugins, jint index, const char *line,
                     int (*get)(qlnsat_plugininfo_t *, Rec **),
                     jobject (*to_java)(JNIEnv *, const Rec *, int))
{
    // Held until the return, so the array's element stays valid through both get and to_java.
    HeldElement held_info = ElementOrThrow(env, plugins, index, line);
    auto *info = static_cast<qlnsat_plugininfo_t *>(held_info.get());
    if (info == nullptr)
        return nullptr;
    Rec *a = nullptr;
    int rc = get(info, &a);
    // Owned before the test of rc, so that a record delivered along with an error is freed too.
    LibPtr<Rec> owned(a);
    if (rc != 0) {
        ThrowAtException(env, rc);
        return nullptr;
    }
    // Unlike RecordResult, the converter also receives the index of the plug-in within its array.
    return to_java(env, a, index);
}

}  // namespace

// The first step towards a domain: the array returned here is remembered, and Java passes it back
// with an index to natives such as atGetPDAttributes, atGetPDDomainsHandle and atFindPDDomain.
AUTH_NATIVE(jobject, atGetPDRs)(JNIEnv *env, jobject, jlong handle)
{
    pdr_handle_t **pdrs = nullptr;
    int count = 0;
    int rc = qlnsAtGetPDRs(HandleFromJava(handle), &pdrs, &count);
    return ListResult(env, rc, pdrs, count, getPDRsHandleFromLibrary);
}

AUTH_NATIVE(jobject, atGetPDAttributes)(JNIEnv *env, jobject, jlong pdrs, jint index)
{
    HeldElement held_pdr = ElementOrThrow(env, pdrs, index, "JNI_AtGetPDAttributes::Invalid PDR Handle");
    auto *pdr = static_cast<pdr_handle_t *>(held_pdr.get());
    if (pdr == nullptr)
        return nullptr;
    pd_attribs_t *a = nullptr;
    int rc = qlnsAtGetPDAttribs(pdr, &a);
    return RecordResult(env, rc, a, getPDAttribsFromLibrary);
}

AUTH_NATIVE(jint, atSetPDAttributes)(JNIEnv *env, jobject, jlong handle, jobject attributes)
{
    // Tested before the converter runs, so a missing object gets 24578, while a conversion that
    // fails without an exception gets -1.
    if (attributes == nullptr) {
        Diag("JNI_AtSetPDAttributes::Invalid input");
        ThrowAtException(env, 24578);
        return 24578;
    }
    // Comes ahead of the converter, as in each native here that builds a library record from a
    // Java object. Keep that order in new ones.
    EnsureLibraryLoaded();
    LibPtr<pd_attribs_t> rec(getPDAttributesFromWrapper(env, attributes));
    // An exception raised by the converter goes to Java unchanged; the -1 returned with it is not
    // seen, since Java discards the result of a native that throws.
    if (Pending(env))
        return -1;
    if (!rec) {
        ThrowAtException(env, -1);
        return -1;
    }
    // The library's code is kept in rc, so the record can be released before CodeResult deals with
    // a failure.
    int rc = qlnsAtSetPDAttribs(static_cast<pdr_handle_t *>(HandleFromJava(handle)), rec.get());
    rec.reset();
    return CodeResult(env, rc);
}

// Steps from one repository of the atGetPDRs array to an array of its domains. The new array is
// remembered in its turn and serves as the first half of the pair for atGetPDDomainAttributes and
// atGetPDPrincipalsHandle.
AUTH_NATIVE(jobject, atGetPDDomainsHandle)(JNIEnv *env, jobject, jlong pdrs, jint index)
{
    HeldElement held_pdr = ElementOrThrow(env, pdrs, index, "JNI_AtGetPDDomainsHandle::Invalid Library handle");
    auto *pdr = static_cast<pdr_handle_t *>(held_pdr.get());
    if (pdr == nullptr)
        return nullptr;
    pd_domain_t **domains = nullptr;
    int count = 0;
    int rc = qlnsAtGetPDDomains(pdr, &domains, &count);
    return ListResult(env, rc, domains, count, getPDDomainsFromLibrary);
}

AUTH_NATIVE(jobject, atGetPDDomainAttributes)(JNIEnv *env, jobject, jlong domains, jint index)
{
    HeldElement held_d = ElementOrThrow(
        env, domains, index, "JNI_AtGetPDDomainAttributes::Invalid PD Domain handle");
    auto *d = static_cast<pd_domain_t *>(held_d.get());
    if (d == nullptr)
        return nullptr;
    pd_domain_attribs_t *a = nullptr;
    int rc = qlnsAtGetPDDomainAttribs(d, &a);
    return RecordResult(env, rc, a, getPDDomainAttributesFromLibrary);
}

AUTH_NATIVE(jint, atSetPDDomainAttributes)(JNIEnv *env, jobject, jlong domain, jobject attributes)
{
    EnsureLibraryLoaded();
    LibPtr<pd_domain_attribs_t> rec(getPDDomainAttributesFromWrapper(env, attributes));
    // Nothing is sent to the library once the conversion has raised an exception, so the domain
    // keeps its present attributes.
    if (Pending(env))
        return -1;
    int rc = qlnsAtSetPDDomainAttribs(static_cast<pd_domain_t *>(HandleFromJava(domain)), rec.get());
    rec.reset();
    return CodeResult(env, rc);
}

AUTH_NATIVE(jlong, atFindPDDomain)(JNIEnv *env, jobject, jlong pdrs, jint index, jstring name)
{
    const char *line = "JNI_AtFindPDDomain::Invalid Library handle or Domain";
    // The name is checked before the pair, and both failures share one line and one code, so the
    // log does not tell which of them was wrong.
    if (name == nullptr) {
        Diag("%s", line);
        ThrowAtException(env, 24578);
        return 0;
    }
    HeldElement held_pdr = ElementOrThrow(env, pdrs, index, line);
    auto *pdr = static_cast<pdr_handle_t *>(held_pdr.get());
    if (pdr == nullptr)
        return 0;
    JText n(env, name);
    // The name is known not to be null here, so a missing text means that it could not be
    // converted. If the conversion left an exception pending, Throw keeps that one and the -1 is
    // dropped.
    if (!n.has()) {
        ThrowAtException(env, -1);
        return 0;
    }
    pd_domain_t *d = nullptr;
    int rc = qlnsAtFindPDDomain(pdr, n.get(), &d);
    // Java gets a handle to this single domain, not an (array, index) pair;
    // atSetPDDomainAttributes and atCreatePDPrincipal take a domain in that form.
    return HandleResult(env, rc, d);
}

AUTH_NATIVE(jlong, atCreatePDDomain)(JNIEnv *env, jobject, jlong pdrs, jint index, jstring name,
                                     jobject attributes)
{
    // The null test of the name is passed in as input_ok, so a missing name is reported with the
    // same line as an unknown array. After this call the name is not null.
    HeldElement held_pdr = ElementOrThrow2(env, pdrs, index, name != nullptr, "JNI_AtCreatePDDomain::Invalid input",
                        "JNI_AtCreatePDDomain::Invalid index");
    auto *pdr = static_cast<pdr_handle_t *>(held_pdr.get());
    if (pdr == nullptr)
        return 0;
    JText n(env, name);
    if (!n.has()) {
        ThrowAtException(env, -1);
        return 0;
    }
    EnsureLibraryLoaded();
    // Attributes are optional: for a Java null the converter is not called and the library
    // receives a null record.
    LibPtr<pd_domain_attribs_t> rec(
        attributes != nullptr ? getPDDomainAttributesFromWrapper(env, attributes) : nullptr);
    if (Pending(env))
        return 0;
    pd_domain_t *d = nullptr;
    int rc = qlnsAtCreatePDDomain(pdr, n.get(), rec.get(), &d);
    rec.reset();
    return HandleResult(env, rc, d);
}

// The library deletes a domain by its handle, so the name is looked up first. If the lookup fails
// with, say, 24598, the delete is skipped and that same code goes to CodeResult.
AUTH_NATIVE(jint, atDeletePDDomain)(JNIEnv *env, jobject, jlong pdrs, jint index, jstring name)
{
    HeldElement held_pdr = ElementOrThrow2(env, pdrs, index, name != nullptr, "JNI_AtDeletePDDomain::Invalid input",
                        "JNI_AtDeletePDDomain::Invalid index");
    auto *pdr = static_cast<pdr_handle_t *>(held_pdr.get());
    if (pdr == nullptr)
        return 24578;
    JText n(env, name);
    if (!n.has()) {
        ThrowAtException(env, -1);
        return -1;
    }
    pd_domain_t *d = nullptr;
    int rc = qlnsAtFindPDDomain(pdr, n.get(), &d);
    if (rc == 0)
        rc = qlnsAtDeletePDDomain(d);
    // The handle came from the lookup above and is not shown to Java, so it is freed here, whether
    // or not the delete succeeded.
    if (d != nullptr)
        qlnsAtFree(d);
    return CodeResult(env, rc);
}

// The last step down the lists: a domain of the atGetPDDomainsHandle array gives an array of
// principals, whose elements atGetPDPrincipals reads.
AUTH_NATIVE(jobject, atGetPDPrincipalsHandle)(JNIEnv *env, jobject, jlong domains, jint index)
{
    HeldElement held_d = ElementOrThrow(
        env, domains, index, "JNI_AtGetPDPrincipalsHandle::Invalid Library handle");
    auto *d = static_cast<pd_domain_t *>(held_d.get());
    if (d == nullptr)
        return nullptr;
    pd_prpl_t **prpls = nullptr;
    int count = 0;
    int rc = qlnsAtGetPDPrincipals(d, &prpls, &count);
    return ListResult(env, rc, prpls, count, getPDPrinicipalsFromLibrary);
}

// Returns the attributes of one principal, the element at index, and not a list as the plural
// might suggest.
AUTH_NATIVE(jobject, atGetPDPrincipals)(JNIEnv *env, jobject, jlong principals, jint index)
{
    HeldElement held_p = ElementOrThrow(env, principals, index, "JNI_AtGetPDPrincipals::Invalid Library handle");
    auto *p = static_cast<pd_prpl_t *>(held_p.get());
    if (p == nullptr)
        return nullptr;
    pd_prpl_attribs_t *a = nullptr;
    int rc = qlnsAtGetPDPrincipalAttribs(p, &a);
    return RecordResult(env, rc, a, getPDPrinicipalAttribsFromLibrary);
}

// Reads the same attributes as atGetPDPrincipals, but for a single handle such as
// atFindPDPrincipal returns, so no array is looked up.
AUTH_NATIVE(jobject, atGetPDPrincipal)(JNIEnv *env, jobject, jlong principal)
{
    pd_prpl_attribs_t *a = nullptr;
    int rc = qlnsAtGetPDPrincipalAttribs(static_cast<pd_prpl_t *>(HandleFromJava(principal)), &a);
    return RecordResult(env, rc, a, getPDPrinicipalAttribsFromLibrary);
}

AUTH_NATIVE(jint, atSetPDPrincipal)(JNIEnv *env, jobject, jlong principal, jobject attributes)
{
    EnsureLibraryLoaded();
    LibPtr<pd_prpl_attribs_t> rec(getPrincipalAttributesFromWrapper(env, attributes));
    if (Pending(env))
        return -1;
    // Reached only when the converter returned no record and raised nothing; without the throw,
    // Java would get -1 with no exception.
    if (!rec) {
        ThrowAtException(env, -1);
        return -1;
    }
    int rc = qlnsAtSetPDPrincipalAttribs(static_cast<pd_prpl_t *>(HandleFromJava(principal)),
                                         rec.get());
    rec.reset();
    return CodeResult(env, rc);
}

AUTH_NATIVE(jlong, atFindPDPrincipal)(JNIEnv *env, jobject, jlong pdrs, jint index, jstring domain,
                                      jstring principal)
{
    const char *line = "JNI_AtFindPDPrincipal::Invalid input";
    JText d(env, domain), p(env, principal);
    // A domain or principal without a usable text is refused here with 24578, before the pair is
    // looked up. An exception already left by a refused text stays the one Java sees, as Throw
    // does not replace it.
    if (!d.has() || !p.has()) {
        Diag("%s", line);
        ThrowAtException(env, 24578);
        return 0;
    }
    HeldElement held_pdr = ElementOrThrow(env, pdrs, index, line);
    auto *pdr = static_cast<pdr_handle_t *>(held_pdr.get());
    if (pdr == nullptr)
        return 0;
    pd_prpl_t *prpl = nullptr;
    int rc = qlnsAtFindPDPrincipal(pdr, d.get(), p.get(), &prpl);
    return HandleResult(env, rc, prpl);
}

AUTH_NATIVE(jlong, atCreatePDPrincipal)(JNIEnv *env, jobject, jlong domain, jstring principal,
                                        jstring password, jobject attributes)
{
    JText name(env, principal), pw(env, password);
    // Both texts are required, whereas the attributes may be null. This comes first, so nothing
    // has been converted or created when it fails.
    if (!name.has() || !pw.has()) {
        Diag("JNI_AtCreatePDPrincipal::Invalid input");
        ThrowAtException(env, 24578);
        return 0;
    }
    EnsureLibraryLoaded();
    LibPtr<pd_prpl_attribs_t> rec(
        attributes != nullptr ? getPrincipalAttributesFromWrapper(env, attributes) : nullptr);
    // Covers the attribute conversion; the principal is not created when its attributes could not
    // be read.
    if (Pending(env))
        return 0;
    pd_prpl_t *prpl = nullptr;
    // All the arguments are the bridge's own copies, so they have to live until this call returns;
    // the record is released and the password overwritten only after it.
    int rc = qlnsAtCreatePDPrincipal(static_cast<pd_domain_t *>(HandleFromJava(domain)), name.get(),
                                     pw.get(), rec.get(), &prpl);
    rec.reset();
    // The password leaves the bridge's memory as soon as the library has it.
    std::fill(pw.text.begin(), pw.text.end(), '\0');
    return HandleResult(env, rc, prpl);
}

AUTH_NATIVE(jint, atDeletePDPrincipal)(JNIEnv *env, jobject, jlong principal)
{
    return CodeResult(env, qlnsAtDeletePDPrincipal(static_cast<pd_prpl_t *>(HandleFromJava(principal))));
}

AUTH_NATIVE(jint, atChangePassword)(JNIEnv *env, jobject, jlong principal, jstring old_password,
                                    jstring new_password, jstring again)
{
    JText o(env, old_password), n(env, new_password), a(env, again);
    if (!o.has() || !n.has() || !a.has()) {
        Diag("JNI_AtChangePassword::Invalid input");
        ThrowAtException(env, 24578);
        return 24578;
    }
    // The bridge does not compare the new password with its repetition. Both go to the library,
    // whose code is the result.
    int rc = qlnsAtChangePassword(static_cast<pd_prpl_t *>(HandleFromJava(principal)), o.get(),
                                  n.get(), a.get());
    // Overwrites all three texts once the library has returned, whether the change succeeded or
    // not. It must not move above the call, which reads them, and it comes before CodeResult so
    // that a failure does not skip it.
    for (JText *t : {&o, &n, &a})
        std::fill(t->text.begin(), t->text.end(), '\0');
    return CodeResult(env, rc);
}

// Does by hand what ListResult does for the other lists, because an array of plug-ins is released
// with qlnsAtFreePluginInfos and its count, not with qlnsAtFree.
AUTH_NATIVE(jobject, atGetPluginInfosHandle)(JNIEnv *env, jobject, jlong handle)
{
    qlnsat_plugininfo_t **infos = nullptr;
    int count = 0;
    int rc = qlnsAtGetPluginInfos(HandleFromJava(handle), &infos, &count);
    if (rc != 0) {
        ThrowAtException(env, rc);
        return nullptr;
    }
    jobject o = getPluginInfoFromLibrary(env, infos, count);
    if (o == nullptr) {
        if (infos != nullptr)
            qlnsAtFreePluginInfos(&infos, count);
        return nullptr;
    }
    // The count stored here is the one atFreePluginInfos later frees the array with.
    RememberArray(infos, count);
    return o;
}

AUTH_NATIVE(jint, atFreePluginInfos)(JNIEnv *env, jobject, jobject plugins)
{
    // Filled from the Java object, but replaced below by the remembered count when there is an
    // array: if Java says 5 and the bridge handed out 3, the library is told 3.
    int count = 0;
    auto *copy = static_cast<qlnsat_plugininfo_t **>(getPluginInfosFromWrapper(env, plugins, &count));
    if (Pending(env))
        return -1;
    // Held until the native returns, so looking up the count, forgetting the array and freeing it
    // form one step for other threads. Two calls with the same array cannot both pass the check.
    auto lock = LockArrays();  // no element of the array is in use meanwhile
    if (copy != nullptr) {
        // Only an array the bridge handed out is freed, once, with the count it came with.
        count = ArrayCount(copy);
        // A negative count means that the array is not on record, as on a second call with an
        // array already freed. Zero is accepted, since an empty array can have been handed out.
        if (count < 0) {
            Diag("JNI_AtFreePluginInfos::Invalid Library handle");
            ThrowAtException(env, 24578);
            return 24578;
        }
        // From here on a pair with this array is no longer recognised, even if the library then
        // reports a failure to free it.
        ForgetArray(copy);
    }
    return CodeResult(env, qlnsAtFreePluginInfos(&copy, count));
}

// The record type is deduced from the getter and the converter together, so the two must be
// written for the same type. The next native differs only in using the Ex pair.
AUTH_NATIVE(jobject, atGetPluginAttribs)(JNIEnv *env, jobject, jlong plugins, jint index)
{
    return PluginRecord(env, plugins, index, "JNIGetPluginAttribs::Invalid Library handle",
                        qlnsAtGetPluginAttribs, getPluginAttribsFromLibrary);
}

AUTH_NATIVE(jobject, atGetPluginAttribsEx)(JNIEnv *env, jobject, jlong plugins, jint index)
{
    return PluginRecord(env, plugins, index, "JNIGetPluginAttribsEx::Invalid Library handle",
                        qlnsAtGetPluginAttribsEx, getPluginAttribsExFromLibrary);
}

// Reads the plug-in's whole record, replaces one field and writes the record back, so the other
// attributes keep the values just read. The element is held throughout, which keeps the plug-in
// valid from the read to the write.
AUTH_NATIVE(jint, atSetPluginAttribs)(JNIEnv *env, jobject, jlong plugins, jint index,
                                      jstring source, jint which)
{
    HeldElement held_info = ElementOrThrow(env, plugins, index, "JNI_AtSetPluginAttribs::Invalid Library handle");
    auto *info = static_cast<qlnsat_plugininfo_t *>(held_info.get());
    if (info == nullptr)
        return 24578;
    int rc = 0;
    LibPtr<qlnsat_plugin_attribs_t> owned(ReadPluginAttribs(env, info, &rc));
    // ReadPluginAttribs has already thrown; rc is its code and is never 0 here.
    if (!owned)
        return rc;
    qlnsat_plugin_attribs_t *a = owned.get();
    JText s(env, source);
    // Returns without a throw of its own, because a refused text has left its exception pending.
    if (s.refused)
        return 24578;
    // The text stays the bridge's; the record's own block for the old source is freed with it.
    char *text = const_cast<char *>(s.get());
    // Zero selects ab_auth_source; any other value, 1 or -1 alike, selects rb_auth_source.
    if (which != 0)
        a->rb_auth_source = text;
    else
        a->ab_auth_source = text;
    rc = qlnsAtSetPluginAttribs(info, a);
    // The record still points at the text of s. As s is declared later, it would be destroyed
    // first at the end of the native; the explicit reset releases the record while that text is
    // still there.
    owned.reset();
    return CodeResult(env, rc);
}

// Changes one expiry interval by reading the record, writing through its pointer and storing the
// record again. The jlong is cut to its low 32 bits: 4294967301 is stored as 5, and -1 stays -1.
AUTH_NATIVE(jint, atSetPluginExpiry)(JNIEnv *env, jobject, jlong plugins, jint index, jint type,
                                     jlong interval)
{
    HeldElement held_info = ElementOrThrow(env, plugins, index, "JNI_AtSetPluginExpiry::Invalid Library handle");
    auto *info = static_cast<qlnsat_plugininfo_t *>(held_info.get());
    if (info == nullptr)
        return 24578;
    // Must come before cells is indexed, as the array has exactly four entries, 0 to 3.
    if (type < 0 || type > 3) {
        Diag("JNI_AtSetPluginExpiry::Invalid Expiry type");
        ThrowAtException(env, 24578);
        return 24578;
    }
    int rc = 0;
    LibPtr<qlnsat_plugin_attribs_t> owned(ReadPluginAttribs(env, info, &rc));
    if (!owned)
        return rc;
    qlnsat_plugin_attribs_t *a = owned.get();
    // The order defines the numbers Java uses: 0 is cred_expiry, 1 user_cred_expiry, 2
    // service_cred_expiry and 3 web_cred_expiry. The entries are pointers taken from the record,
    // so writing through one changes the value that the record refers to.
    int *cells[4] = {a->cred_expiry, a->user_cred_expiry, a->service_cred_expiry,
                     a->web_cred_expiry};
    // A record may lack an interval of the wanted type. That is an error here: no cell is
    // allocated for it, and nothing is written back.
    if (cells[type] == nullptr) {
        Diag("JNI_AtSetPluginExpiry::No expiry interval of type %d", (int)type);
        ThrowAtException(env, 24578);
        return 24578;
    }
    *cells[type] = (int)(uint32_t)(uint64_t)interval;
    rc = qlnsAtSetPluginAttribs(info, a);
    owned.reset();
    return CodeResult(env, rc);
}

// Takes the library handle rather than a pair: the record describes the plug-ins as a set, not one
// of them.
AUTH_NATIVE(jobject, atGetPluginsAttribs)(JNIEnv *env, jobject, jlong handle)
{
    qlnsat_plugins_attribs_t *a = nullptr;
    int rc = qlnsAtGetPluginsAttribs(HandleFromJava(handle), &a);
    return RecordResult(env, rc, a, getPluginsAttribsFromLibrary);
}

AUTH_NATIVE(jlong, atAddPlugin)(JNIEnv *env, jobject, jlong handle, jstring library,
                                jobject attributes)
{
    if (library == nullptr) {
        Diag("JNI_AtAddPlugin::Invalid input");
        ThrowAtException(env, 24578);
        return 0;
    }
    EnsureLibraryLoaded();
    LibPtr<qlnsat_plugin_attribs_t> rec(getPluginAttributesFromWrapper(env, attributes));
    if (Pending(env))
        return 0;
    // The library adds plug-ins by a plug-in of its own, which Java cannot name: it is given none.
    int rc = qlnsAtAddPluginInfo(HandleFromJava(handle), nullptr);
    rec.reset();
    if (rc != 0) {
        Diag("JNI_AtAddPlugin::Failed to Add Plugin Info %d", rc);
        ThrowAtException(env, rc);
        return 0;
    }
    return 0;
}

AUTH_NATIVE(jlong, atFindPluginInfo)(JNIEnv *env, jobject, jlong handle, jstring name)
{
    if (name == nullptr) {
        Diag("JNI_AtFindPluginInfo::Invalid input");
        ThrowAtException(env, 24578);
        return 0;
    }
    JText n(env, name);
    if (!n.has()) {
        ThrowAtException(env, -1);
        return 0;
    }
    qlnsat_plugininfo_t *info = nullptr;
    int rc = qlnsAtFindPluginInfo(HandleFromJava(handle), n.get(), &info);
    // On failure the handle is not passed to qlnsAtFree, as HandleResult would do; this file
    // releases plug-in infos with a call of their own.
    if (rc != 0) {
        ThrowAtException(env, rc);
        return 0;
    }
    return HandleToJava(info);
}

AUTH_NATIVE(jlong, atFindPluginInfo1)(JNIEnv *env, jobject, jlong handle, jobject domain)
{
    EnsureLibraryLoaded();
    LibPtr<qlnsat_domaininfo_t> d(getDomainInfoFromWrapper(env, domain));
    if (Pending(env))
        return 0;
    // The record is read through d below, so a null one has to be stopped here.
    if (!d) {
        ThrowAtException(env, -1);
        return 0;
    }
    // The library looks a plug-in up by the name of a domain it serves.
    qlnsat_plugininfo_t *info = nullptr;
    int rc = qlnsAtFindPluginInfo1(HandleFromJava(handle), d->domainname, &info);
    // The name passed to the library lies in this record, so the record may go only after the
    // lookup has returned.
    d.reset();
    if (rc != 0) {
        ThrowAtException(env, rc);
        return 0;
    }
    return HandleToJava(info);
}
