// The natives of the credential store's details, the domain-to-broker maps, the lists of
// brokers and domains, the local authentication broker's attributes and tags, the root
// brokers and the library's log attributes.
#include "AuthBridge.h"
#include "CConverter.h"
#include "JavaConverter.h"
#include "natives.h"

using namespace authbridge;

namespace {

// A number getter of the library: the value, or the code after a thrown failure (with the
// native's line when it has one).
template <typename Fn> jint NumberResult(JNIEnv *env, Fn fn, const char *line)
{
    // The exception, not the returned number, tells Java of a failure. With rc 24578 the helper
    // throws that code and also returns 24578, which on its own could pass for a value read.
    int value = 0;
    int rc = fn(&value);
    if (rc != 0) {
        // A line passed in must be a format with one %d, which receives rc.
        if (line != nullptr)
            Diag(line, rc);
        ThrowAtException(env, rc);
        return rc;
    }
    return value;
}

using EntryFn = int (*)(void *, const qlnsat_domain_broker_entry_t *, int);

// Adding and deleting an entry differ only in fn, so both natives convert, call and clean up here.
// The map number goes to the library as Java gave it.
jint DomainEntry(JNIEnv *env, jlong handle, jobject entry, jint map, EntryFn fn)
{
    EnsureLibraryLoaded();
    LibPtr<qlnsat_domain_broker_entry_t> e(getDomainBrokerEntryFromWrapper(env, entry));
    // A failed conversion shows as a pending Java exception. The library is not called then, and
    // the -1 is only a filler, because Java sees the exception instead of the value.
    if (Pending(env))
        return -1;
    int rc = fn(HandleFromJava(handle), e.get(), map);
    // The entry is released as soon as the call is over, so a function passed as fn must not keep
    // the pointer.
    e.reset();
    return CodeResult(env, rc);
}

using SetTagFn = int (*)(void *, const char *);
using GetTagFn = int (*)(void *, int *, char **);

jint SetTag(JNIEnv *env, jlong handle, jstring tag, SetTagFn fn)
{
    // A null tag is a valid request and reaches the library as a null pointer. It is handled
    // before JText so that it cannot be mistaken for a string whose text could not be obtained,
    // which ends in -1 below.
    if (tag == nullptr)
        return CodeResult(env, fn(HandleFromJava(handle), nullptr));
    JText t(env, tag);
    if (!t.has()) {
        // If the string conversion already left an exception pending, this call does nothing and
        // Java receives that earlier exception.
        ThrowAtException(env, -1);
        return -1;
    }
    return CodeResult(env, fn(HandleFromJava(handle), t.get()));
}

// Three outcomes: a failure throws and gives null, a tag that is not set gives null without an
// exception, and a set tag gives its text.
jstring GetTag(JNIEnv *env, jlong handle, GetTagFn fn)
{
    int set = 0;
    char *tag = nullptr;
    int rc = fn(HandleFromJava(handle), &set, &tag);
    // Ownership is taken before rc is checked, so text the library handed out is released on the
    // failure path too.
    LibPtr<char> owned(tag);
    if (rc != 0) {
        ThrowAtException(env, rc);
        return nullptr;
    }
    // The set flag decides, not the pointer: with set 0 the result is null even if the library
    // returned text. The string is built while owned still holds the tag.
    return set != 0 ? Utf8ToJava(env, tag) : nullptr;
}

}  // namespace

AUTH_NATIVE(jobject, atGetStoreDetails)(JNIEnv *env, jobject, jlong handle)
{
    qlnsat_store_details_t *d = nullptr;
    int rc = qlnsAtGetStoreDetails(HandleFromJava(handle), &d);
    LibPtr<qlnsat_store_details_t> owned(d);
    if (rc != 0) {
        ThrowAtException(env, rc);
        return nullptr;
    }
    // The record is released when this native returns, so the Java object has to be complete by
    // then and must not refer to d.
    return getStoreDetailsFromLibrary(env, d);
}

AUTH_NATIVE(jint, atSetStoreDetails)(JNIEnv *env, jobject, jlong handle, jobject store)
{
    EnsureLibraryLoaded();
    LibPtr<qlnsat_store_details_t> s(getStoreDetailsFromWrapper(env, store));
    if (Pending(env))
        return -1;
    int rc = qlnsAtSetStoreDetails(HandleFromJava(handle), s.get());
    s.reset();
    return CodeResult(env, rc);
}

AUTH_NATIVE(jint, atAddDomainInfoEntry)(JNIEnv *env, jobject, jlong handle, jobject entry, jint map)
{
    return DomainEntry(env, handle, entry, map, qlnsAtAddDomainInfoEntry);
}

AUTH_NATIVE(jint, atDeleteDomainInfoEntry)(JNIEnv *env, jobject, jlong handle, jobject entry,
                                           jint map)
{
    return DomainEntry(env, handle, entry, map, qlnsAtDeleteDomainInfoEntry);
}

AUTH_NATIVE(jobjectArray, atGetDomainBrokerEntries)(JNIEnv *env, jobject, jlong handle, jint map)
{
    qlnsat_domain_broker_entry_t *entries = nullptr;
    int count = 0;
    int rc = qlnsAtGetDomainBrokerEntries(HandleFromJava(handle), &entries, &count, map);
    LibPtr<qlnsat_domain_broker_entry_t> owned(entries);
    // A failure code and a missing list both come back as null, and this native raises no
    // exception for either. The caller cannot tell the two apart.
    if (rc != 0 || entries == nullptr)
        return nullptr;
    return getDomainBrokerEntriesFromLibrary(env, entries, count);
}

AUTH_NATIVE(jobject, atGetBrokerInfos)(JNIEnv *env, jobject, jlong handle, jobject domain)
{
    EnsureLibraryLoaded();
    LibPtr<qlnsat_domaininfo_t> d(getDomainInfoFromWrapper(env, domain));
    // Unlike the broker of atGetDomainInfos, the domain is required: when the conversion yields no
    // record, the native returns null without asking the library.
    if (Pending(env) || !d)
        return nullptr;
    qlnsat_brokerinfo_t *brokers = nullptr;
    int count = 0;
    int rc = qlnsAtGetBrokerInfos(HandleFromJava(handle), d.get(), &brokers, &count);
    d.reset();
    LibPtr<qlnsat_brokerinfo_t> owned(brokers);
    if (rc != 0) {
        ThrowAtException(env, rc);
        return nullptr;
    }
    Local<jobjectArray> arr(env, getBrokerObjectsFromLibrary(env, brokers, count));
    // No array means the conversion failed; the owners release the library's list on the way out.
    if (!arr)
        return nullptr;
    // The Java array is complete at this point, so the library's list can go before the array is
    // wrapped in the result object.
    owned.reset();
    return getAtObjectsFromLibrary(env, arr.get(), 0);
}

AUTH_NATIVE(jobject, atGetDomainInfos)(JNIEnv *env, jobject, jlong handle, jobject broker)
{
    EnsureLibraryLoaded();
    // Stays empty when Java passes no broker, and the library then receives a null pointer in its
    // place.
    LibPtr<qlnsat_brokerinfo_t> b;
    if (broker != nullptr) {
        b.reset(getBrokerInfoFromWrapper(env, broker));
        if (Pending(env))
            return nullptr;
        // A broker was given but produced no record. Going on would send null to the library and
        // turn the request into the one without a broker, so it fails with -1 instead.
        if (!b) {
            ThrowAtException(env, -1);
            return nullptr;
        }
    }
    qlnsat_domaininfo_t *domains = nullptr;
    int count = 0;
    int rc = qlnsAtGetDomainInfos(HandleFromJava(handle), b.get(), &domains, &count);
    b.reset();
    LibPtr<qlnsat_domaininfo_t> owned(domains);
    if (rc != 0) {
        ThrowAtException(env, rc);
        return nullptr;
    }
    Local<jobjectArray> arr(env, getDomainObjectsFromLibrary(env, domains, count));
    if (!arr)
        return nullptr;
    owned.reset();
    return getAtObjectsFromLibrary(env, arr.get(), 0);
}

AUTH_NATIVE(jstring, atGetFullyQualifiedHostName)(JNIEnv *env, jobject, jlong handle)
{
    char *name = nullptr;
    int rc = qlnsAtGetFullyQualifiedHostName(HandleFromJava(handle), &name);
    return TextResult(env, rc, name);
}

AUTH_NATIVE(jstring, atGetLocalConfigFileName)(JNIEnv *env, jobject, jlong handle)
{
    char *name = nullptr;
    int rc = qlnsAtGetLocalConfigFileName(HandleFromJava(handle), &name);
    return TextResult(env, rc, name);
}

AUTH_NATIVE(jobject, atGetAuthBrokerAttribs)(JNIEnv *env, jobject, jlong handle)
{
    broker_attribs_t *a = nullptr;
    int rc = qlnsAtGetAuthBrokerAttribs(HandleFromJava(handle), &a);
    LibPtr<broker_attribs_t> owned(a);
    if (rc != 0) {
        ThrowAtException(env, rc);
        return nullptr;
    }
    return getAuthBrokerAttributesFromLibrary(env, a);
}

AUTH_NATIVE(jint, atSetAuthBrokerAttribs)(JNIEnv *env, jobject, jlong handle, jobject attributes)
{
    // Null is refused before the library is loaded or anything is converted. The code is both
    // thrown and returned.
    if (attributes == nullptr) {
        Diag("JNI_AtSetAuthBrokerAttribs: Authentication Broker Attribute is NULL");
        ThrowAtException(env, 24578);
        return 24578;
    }
    EnsureLibraryLoaded();
    LibPtr<broker_attribs_t> a(getAuthBrokerAttributesFromWrapper(env, attributes));
    if (Pending(env))
        return -1;
    int rc = qlnsAtSetAuthBrokerAttribs(HandleFromJava(handle), a.get());
    a.reset();
    return CodeResult(env, rc);
}

AUTH_NATIVE(jint, atGetAttribIsZNXExchangeInstalled)(JNIEnv *env, jobject, jlong handle)
{
    void *h = HandleFromJava(handle);
    // The lambda binds the handle, so NumberResult needs to know only about the int the library
    // fills in. The null line means a failure prints nothing here.
    return NumberResult(env, [h](int *v) { return qlnsAtGetAttribIsZNXExchangeInstalled(h, v); },
                        nullptr);
}

AUTH_NATIVE(jint, atSetAttribIsZNXExchangeInstalled)(JNIEnv *env, jobject, jlong handle, jint flag)
{
    return CodeResult(env, qlnsAtSetAttribIsZNXExchangeInstalled(HandleFromJava(handle), flag));
}

AUTH_NATIVE(jstring, atQuiesce)(JNIEnv *env, jobject, jlong handle, jobject broker,
                                jstring directory)
{
    EnsureLibraryLoaded();
    LibPtr<qlnsat_brokerinfo_t> b(OptionalBroker(env, broker));
    if (Pending(env))
        return nullptr;
    JText dir(env, directory);
    // This check comes before the library call, so a refused directory string stops the request
    // before it has any effect; b is released by its owner.
    if (dir.refused)
        return nullptr;
    char *text = nullptr;
    int rc = qlnsAtQuiesce(HandleFromJava(handle), b.get(), dir.get(), &text);
    b.reset();
    return TextResult(env, rc, text);
}

AUTH_NATIVE(jint, atSetClockSkewTolerance)(JNIEnv *env, jobject, jlong handle, jint seconds)
{
    // No range is checked or clamped here: a negative or very large number reaches the library
    // unchanged, and its code decides the outcome.
    return CodeResult(env, qlnsAtSetClockSkewTolerance(HandleFromJava(handle), seconds));
}

AUTH_NATIVE(jint, atGetClockSkewTolerance)(JNIEnv *env, jobject, jlong handle)
{
    void *h = HandleFromJava(handle);
    return NumberResult(env, [h](int *v) { return qlnsAtGetClockSkewTolerance(h, v); }, nullptr);
}

AUTH_NATIVE(jint, atSetAuthBrokerTag)(JNIEnv *env, jobject, jlong handle, jstring tag)
{
    return SetTag(env, handle, tag, qlnsAtSetAuthBrokerTag);
}

AUTH_NATIVE(jstring, atGetAuthBrokerTag)(JNIEnv *env, jobject, jlong handle)
{
    return GetTag(env, handle, qlnsAtGetAuthBrokerTag);
}

AUTH_NATIVE(jint, atSetRootBrokerTag)(JNIEnv *env, jobject, jlong handle, jstring tag)
{
    return SetTag(env, handle, tag, qlnsAtSetRootBrokerTag);
}

AUTH_NATIVE(jstring, atGetRootBrokerTag)(JNIEnv *env, jobject, jlong handle)
{
    return GetTag(env, handle, qlnsAtGetRootBrokerTag);
}

AUTH_NATIVE(jint, atSetDomainDiscoveryInterval)(JNIEnv *env, jobject, jlong handle, jint interval)
{
    int rc = qlnsAtSetDomainDiscoveryInterval(HandleFromJava(handle), interval);
    // Only this setter and the matching getter print a line of their own for a failure; the other
    // numeric settings in these natives leave it to the shared helpers.
    if (rc != 0)
        Diag("JNI_atSetDomainDiscoveryInterval:: err %d", rc);
    return CodeResult(env, rc);
}

AUTH_NATIVE(jint, atGetDomainDiscoveryInterval)(JNIEnv *env, jobject, jlong handle)
{
    void *h = HandleFromJava(handle);
    return NumberResult(env, [h](int *v) { return qlnsAtGetDomainDiscoveryInterval(h, v); },
                        "JNI_atGetDomainDiscoveryInterval:: err %d");
}

AUTH_NATIVE(jobjectArray, atGetRootBroker)(JNIEnv *env, jobject, jlong handle)
{
    char **names = nullptr;
    int count = 0;
    int rc = qlnsAtGetRootBroker(HandleFromJava(handle), &names, &count);
    LibPtr<char *> owned(names);
    if (rc != 0) {
        Diag("JNI_atGetRootBroker:: err %d", rc);
        ThrowAtException(env, rc);
        return nullptr;
    }
    // Success without a list is not an error: Java gets null and no exception, so callers have to
    // expect null.
    if (names == nullptr)
        return nullptr;
    jobjectArray arr = getRootBrokerFromLibrary(env, names, count);
    // Here a list did exist, so a null array is a failure. If the converter left no exception of
    // its own, 24579 is thrown, the code the read natives use for a failed allocation; a pending
    // exception is kept as it is.
    if (arr == nullptr && !Pending(env))
        ThrowAtException(env, 24579);
    return arr;
}

AUTH_NATIVE(jint, atSetLogAttribs)(JNIEnv *env, jobject, jlong handle, jobjectArray attributes)
{
    EnsureLibraryLoaded();
    LibPtr<qlnsat_log_attrib_t> recs(getAttributesFromWrapper(env, attributes));
    if (Pending(env))
        return -1;
    // This covers a conversion that yields no records yet leaves no exception pending; without the
    // throw, Java would see a bare -1.
    if (!recs) {
        ThrowAtException(env, -1);
        return -1;
    }
    // The count is taken from the Java array, not from the converter, so recs must hold one record
    // for each element: an array of 3 is announced to the library as 3 records. A null array
    // counts as 0.
    jsize n = attributes != nullptr ? env->GetArrayLength(attributes) : 0;
    int rc = qlnsAtSetLogAttribs(HandleFromJava(handle), recs.get(), n, nullptr);
    recs.reset();
    return CodeResult(env, rc);
}
