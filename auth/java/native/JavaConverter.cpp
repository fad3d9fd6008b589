/*
 * Turns the authentication library's records into Java objects of the struct package. A typical
 * converter checks its record, makes the Java strings, stops if a Java exception is pending and
 * hands the parts to Construct, which calls a constructor found through the caches declared at the
 * top. Records that hold others are built from the inside out: a principal needs its user id and
 * group array first, a plug-in its domain array. A null result has two forms, one with a Java
 * exception pending and one with only a printed diagnostic, and callers tell them apart with
 * Pending. Some outer converters stop only on the first form and carry on with a null part after
 * the second.
 */
#include "JavaConverter.h"

#include <cstdarg>

#include "jni_cache.h"
#include "jni_text.h"

namespace authbridge {

namespace {

// Works by joining adjacent string literals, so the argument must itself be a literal:
// STRUCT_CLASS("AtUserId") gives "qlns/wqn/sdk/at/comm/struct/AtUserId".
#define STRUCT_CLASS(simple) "qlns/wqn/sdk/at/comm/struct/" simple

// Each class with its constructor, looked up once (jni_cache.h).
#define CTOR(var, simple, sig) NamedMethodCache var{STRUCT_CLASS(simple), "<init>", sig}
// The signatures from here on fix the number, order and width of the arguments the converters
// pass. Construct takes them as C varargs, which the compiler does not check against the text, so
// a signature and its call sites have to change together.
const char kDomainCtor[] = "(Ljava/lang/String;Ljava/lang/String;)V";
CTOR(gDomainInfo, "AtDomainInfo", kDomainCtor);
CTOR(gBrokerInfo, "AtBrokerInfo", "(Ljava/lang/String;I)V");
CTOR(gUserInfo, "AtUserInfo",
     "(Lqlns/wqn/sdk/at/comm/struct/AtDomainInfo;Ljava/lang/String;Ljava/lang/String;)V");
// The id classes have two constructors each, one for a number and one for a text. The leading int
// is the tag in both; IdFromLibrary picks the constructor by that tag.
CTOR(gUserIdNumber, "AtUserId", "(II)V");
CTOR(gUserIdText, "AtUserId", "(ILjava/lang/String;)V");
CTOR(gGroupIdNumber, "AtGroupId", "(II)V");
CTOR(gGroupIdText, "AtGroupId", "(ILjava/lang/String;)V");
CTOR(gPrincipalDetails, "AtPrincipalDetails",
     "(Ljava/lang/String;Ljava/lang/String;Lqlns/wqn/sdk/at/comm/struct/AtUserId;"
     "I[Ljava/lang/String;)V");
CTOR(gGroupDetails, "AtGroupDetails",
     "(Ljava/lang/String;Ljava/lang/String;Lqlns/wqn/sdk/at/comm/struct/AtGroupId;)V");
// After the user and the group names come issuer, subject and expiry, the root broker flag, the
// hash bytes, one more text and three int flags. The flags share a type, so a swapped pair would
// still match this signature.
CTOR(gCredential, "AtCredential",
     "(Lqlns/wqn/sdk/at/comm/struct/AtUserInfo;[Ljava/lang/String;"
     "Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I[BLjava/lang/String;III)V");
CTOR(gBrokerAttributes, "AtBrokerAttributes", "(Ljava/lang/String;Ljava/lang/String;IIII)V");
CTOR(gCredStoreInfo, "AtCredStoreInfo", "(ILjava/lang/String;I)V");
CTOR(gPDAttributes, "AtPrivateDomainAttributes", "(Ljava/lang/String;II)V");
CTOR(gPDDomainAttributes, "AtPDDomainAttributes", "(Ljava/lang/String;I)V");
CTOR(gPDPrincipalAttributes, "AtPDPrincipalAttributes", "(Ljava/lang/String;IIII)V");
// The four J parameters are 64-bit, so the call must pass jlong values there. A plain int in one
// of these places would make the varargs be read wrongly.
CTOR(gPluginAttributes, "AtPluginAttributes",
     "(Ljava/lang/String;Ljava/lang/String;ILjava/lang/String;Ljava/lang/String;"
     "JJJJ[Lqlns/wqn/sdk/at/comm/struct/AtDomainInfo;I)V");
CTOR(gPluginAttributesEx, "AtPluginAttributesEx",
     "(Ljava/lang/String;Ljava/lang/String;[Lqlns/wqn/sdk/at/comm/struct/"
     "AtDomainInfo;[Lqlns/wqn/sdk/at/comm/struct/AtGenericAttribute;)V");
CTOR(gPluginsAttributes, "AtPluginsAttributes", "(JJJ)V");
CTOR(gDomainBrokerInfo, "AtDomainBrokerInfo",
     "(Lqlns/wqn/sdk/at/comm/struct/AtDomainInfo;Lqlns/wqn/sdk/at/comm/struct/AtBrokerInfo;)V");
CTOR(gGenericAttribute, "AtGenericAttribute", "(Ljava/lang/String;Ljava/lang/String;I)V");
CTOR(gPDRsHandle, "AtPDRsHandle", "(JI)V");
CTOR(gPrivateDomainsHandle, "AtPrivateDomainsHandle", "(JI)V");
CTOR(gPDPrincipalsHandle, "AtPDPrincipalsHandle", "(JI)V");
CTOR(gPluginInfosHandle, "AtPluginInfosHandle", "(JI)V");
CTOR(gConnectionInfo, "AtConnectionInfo", "(JLjava/lang/String;Z)V");
#undef CTOR
// AtObject has two constructors that differ only in their first parameter, an object array here
// and a single object in the next cache. Each wrapper near the end of the code uses one of them.
NamedMethodCache gAtObjects{"qlns/wqn/sdk/at/lib/core/AtObject", "<init>",
                            "([Ljava/lang/Object;J)V"};
NamedMethodCache gAtObject{"qlns/wqn/sdk/at/lib/core/AtObject", "<init>",
                           "(Ljava/lang/Object;J)V"};
// The three setters from here on serve getConnectionFromLibrary when it updates an
// AtConnectionInfo the caller already has instead of making a new one.
NamedMethodCache gSetConnectionHandle{STRUCT_CLASS("AtConnectionInfo"), "setConnectionHandle",
                                      "(J)V"};
NamedMethodCache gSetPeerCredential{STRUCT_CLASS("AtConnectionInfo"), "setPeerCredential",
                                    "(Ljava/lang/String;)V"};
NamedMethodCache gSetConnected{STRUCT_CLASS("AtConnectionInfo"), "setConnected", "(Z)V"};
// setConnHandleFromLibrary's, on the class of the object it is given.
const MethodSpec kSetConnectionHandle[] = {{"setConnectionHandle", "(J)V"}};
// Unlike the named caches, this one is asked with a class at each call, so the method is looked up
// on the runtime class of the object and not on a fixed class name.
MethodCache gConnHandleSetter{kSetConnectionHandle};
// Element classes of the arrays made here.
NamedMethodCache gStringClass{"java/lang/String"};
NamedMethodCache gDomainInfoClass{STRUCT_CLASS("AtDomainInfo")};
NamedMethodCache gBrokerInfoClass{STRUCT_CLASS("AtBrokerInfo")};
NamedMethodCache gDomainBrokerInfoClass{STRUCT_CLASS("AtDomainBrokerInfo")};
NamedMethodCache gGenericAttributeClass{STRUCT_CLASS("AtGenericAttribute")};
NamedMethodCache gConnectionInfoClass{STRUCT_CLASS("AtConnectionInfo")};

// Builds an object through one constructor; a missing class or constructor prints a line
// naming the converter and gives null.
jobject Construct(JNIEnv *env, const char *who, NamedMethodCache *ctor_cache, ...)
{
    jclass cls = nullptr;
    jmethodID ctor = nullptr;
    // cls and ctor are used only after kFound; the other two outcomes return before the varargs
    // are touched.
    switch (ctor_cache->Get(env, &cls, &ctor)) {
    case NamedMethodCache::kNoClass:
        Diag("%s: Failed to find class %s", who, ctor_cache->class_name());
        return nullptr;
    case NamedMethodCache::kNoMethod:
        Diag("%s: Failed to find constructor %s", who, ctor_cache->sig());
        return nullptr;
    case NamedMethodCache::kFound:
        break;
    }
    va_list ap;
    // The arguments go on to NewObjectV just as they came, so each must already have its JNI type.
    // That is why call sites cast with (jint) and pass jlong values for J.
    va_start(ap, ctor_cache);
    jobject o = env->NewObjectV(cls, ctor, ap);
    va_end(ap);
    // A constructor that threw leaves its exception pending for the caller to find; the result is
    // then null and no line is printed.
    if (Pending(env))
        return nullptr;
    return o;
}

}  // namespace

// The domain type is required, but the domain name is not checked and goes to Utf8ToJava even when
// it is null.
jobject getDomainInfoFromLibrary(JNIEnv *env, const qlnsat_domaininfo_t *d)
{
    if (d == nullptr) {
        Diag("getDomainInfoFromLibrary: NULL dmnInfo");
        return nullptr;
    }
    if (d->domaintype == nullptr) {
        Diag("getDomainInfoFromLibrary: NULL Domain Type");
        return nullptr;
    }
    Local<jstring> name(env, Utf8ToJava(env, d->domainname));
    Local<jstring> type(env, Utf8ToJava(env, d->domaintype));
    // One check covers both strings. It has to come before Construct, because JNI does not allow
    // an object to be created while an exception is pending.
    if (Pending(env))
        return nullptr;
    return Construct(env, "getDomainInfoFromLibrary", &gDomainInfo, name.get(),
                     type.get());
}

jobject getBrokerInfoFromLibrary(JNIEnv *env, const qlnsat_brokerinfo_t *b)
{
    if (b == nullptr || b->host == nullptr) {
        Diag("getBrokerInfoFromLibrary: NULL brkInfo");
        return nullptr;
    }
    Local<jstring> host(env, Utf8ToJava(env, b->host));
    if (Pending(env))
        return nullptr;
    return Construct(env, "getBrokerInfoFromLibrary", &gBrokerInfo,
                     host.get(), (jint)b->port);
}

jobject getUserInfoFromLibrary(JNIEnv *env, const qlnsat_userinfo_t *u)
{
    // The domain is embedded in the user record, so there is no domain pointer to test; its type
    // is tested instead. Name and password are not checked here.
    if (u == nullptr || u->domain.domaintype == nullptr) {
        Diag("getUserInfoFromLibrary: NULL userInfo");
        return nullptr;
    }
    Local<jstring> dname(env, Utf8ToJava(env, u->domain.domainname));
    Local<jstring> dtype(env, Utf8ToJava(env, u->domain.domaintype));
    Local<jstring> name(env, Utf8ToJava(env, u->name));
    Local<jstring> pass(env, Utf8ToJava(env, u->password));
    if (Pending(env))
        return nullptr;
    // Built directly from the two strings, so a failure is reported under this converter's name.
    // Testing the object and not only Pending also stops the case where the class or constructor
    // was not found, so AtUserInfo is not constructed with a null domain.
    Local<jobject> dom(env, Construct(env, "getUserInfoFromLibrary", &gDomainInfo,
                                      dname.get(), dtype.get()));
    if (!dom)
        return nullptr;
    return Construct(env, "getUserInfoFromLibrary", &gUserInfo, dom.get(), name.get(), pass.get());
}

namespace {

// Chooses the constructor by tag. Tag 1 with number 500 gives the object (1, 500) and ignores the
// text; tag 2 with "staff" gives (2, "staff") and ignores the number. Another tag, such as 3,
// prints the line in bad and returns null without raising an exception, so a caller that checks
// only Pending goes on with a null id.
jobject IdFromLibrary(JNIEnv *env, const char *cls, NamedMethodCache *by_number,
                      NamedMethodCache *by_text, const char *bad, int tag, int number,
                      const char *text)
{
    if (tag == 1)
        return Construct(env, cls, by_number, (jint)1, (jint)number);
    if (tag != 2) {
        Diag("%s", bad);
        return nullptr;
    }
    // A null string ends the conversion whether or not an exception is pending, so a text id is
    // not built without its text.
    Local<jstring> s(env, Utf8ToJava(env, text));
    if (!s)
        return nullptr;
    return Construct(env, cls, by_text, (jint)2, s.get());
}

}  // namespace

// Adds the user id constructors and message to IdFromLibrary. The first string, "AtUserId", is
// only the name shown in Construct's diagnostics.
jobject getUserIdFromLibrary(JNIEnv *env, int tag, int number, const char *text)
{
    return IdFromLibrary(env, "AtUserId", &gUserIdNumber, &gUserIdText, "Invalid UserId Tag", tag,
                         number, text);
}

jobject getGroupIdFromLibrary(JNIEnv *env, int tag, int number, const char *text)
{
    return IdFromLibrary(env, "AtGroupId", &gGroupIdNumber, &gGroupIdText, "Invalid GroupId Tag ",
                         tag, number, text);
}

jobject getPrincipalDetailsFromLibrary(JNIEnv *env, const qlnsat_prpl_details_t *p)
{
    if (p == nullptr) {
        Diag("getPrincipalDetailsFromLibrary: prplDetails is NULL");
        return nullptr;
    }
    Local<jstring> full(env, Utf8ToJava(env, p->fullname));
    Local<jstring> comment(env, Utf8ToJava(env, p->comment));
    if (Pending(env))
        return nullptr;
    // The text member is read only under tag 2. For another tag null is passed in its place, which
    // IdFromLibrary does not look at.
    Local<jobject> id(env, getUserIdFromLibrary(env, p->id_type, p->id.number,
                                                p->id_type == 2 ? p->id.text : nullptr));
    // Only an exception stops the conversion here. An id with an unknown tag has printed its line
    // and come back null, and the details object is still built with that null id.
    if (Pending(env))
        return nullptr;
    // No groups gives an empty array, since a count of 0 is accepted even with a null list. A null
    // list with a count of 1 or more prints a line and gives null, which then goes into the
    // object.
    Local<jobjectArray> groups(env, getGroupsInfoFromLibrary(env, p->groups, p->num_groups));
    if (Pending(env))
        return nullptr;
    return Construct(env, "getPrincipalDetailsFromLibrary", &gPrincipalDetails, full.get(),
                     comment.get(), id.get(), (jint)p->locked, groups.get());
}

jobject getGroupDetailsFromLibrary(JNIEnv *env, const qlnsat_group_details_t *g)
{
    if (g == nullptr) {
        Diag("getGroupDetailsFromLibrary: groupDetails is NULL");
        return nullptr;
    }
    Local<jstring> full(env, Utf8ToJava(env, g->name));
    Local<jstring> comment(env, Utf8ToJava(env, g->comment));
    if (Pending(env))
        return nullptr;
    // Follows the same rule as the principal's id: the text is read only under tag 2, and an
    // unknown tag leaves a null id in an object that is still built.
    Local<jobject> id(env, getGroupIdFromLibrary(env, g->id_type, g->id.number,
                                                 g->id_type == 2 ? g->id.text : nullptr));
    if (Pending(env))
        return nullptr;
    return Construct(env, "getGroupDetailsFromLibrary", &gGroupDetails, full.get(), comment.get(),
                     id.get());
}

jobject getCredentialDetailsFromLibrary(JNIEnv *env, const qlnsat_credential_detials_t *c)
{
    // The credential must have a user record. If that record lacks its domain type,
    // getUserInfoFromLibrary prints a line and returns null without an exception, and the
    // credential is built with a null user.
    if (c == nullptr || c->userinfo == nullptr) {
        Diag("getCredentialDetailsFromLibrary: Invalid credDetails ");
        return nullptr;
    }
    Local<jobject> user(env, getUserInfoFromLibrary(env, c->userinfo));
    if (Pending(env))
        return nullptr;
    // With no groups the object gets null, not an empty array as in
    // getPrincipalDetailsFromLibrary, so Java code reading these groups has to allow for null.
    Local<jobjectArray> groups(env, c->num_groups >= 1
                                        ? getGroupsInfoFromLibrary(env, c->groups, c->num_groups)
                                        : nullptr);
    if (Pending(env))
        return nullptr;
    Local<jstring> issuer(env, Utf8ToJava(env, c->issuer));
    Local<jstring> subject(env, Utf8ToJava(env, c->subject));
    Local<jstring> expiry(env, Utf8ToJava(env, c->expiry));
    Local<jstring> extra(env, Utf8ToJava(env, c->reserved_text));
    if (Pending(env))
        return nullptr;
    // The hash has a fixed length of 20 bytes with no length field read from the record, so
    // c->hash must have 20 readable bytes. The array is a copy and does not refer to the record
    // afterwards.
    Local<jbyteArray> hash(env, env->NewByteArray(20));
    if (!hash || Pending(env))
        return nullptr;
    env->SetByteArrayRegion(hash.get(), 0, 20, reinterpret_cast<const jbyte *>(c->hash));
    if (Pending(env))
        return nullptr;
    // The argument order must follow gCredential's signature exactly: the root broker flag stands
    // before the hash, and the web, proxy and accept-proxy flags come last.
    return Construct(env, "getCredentialDetailsFromLibrary", &gCredential, user.get(), groups.get(),
                     issuer.get(), subject.get(), expiry.get(), (jint)c->is_root_broker, hash.get(),
                     extra.get(), (jint)c->is_web_credential, (jint)c->can_proxy,
                     (jint)c->can_accept_proxy);
}

jobject getAuthBrokerAttributesFromLibrary(JNIEnv *env, const broker_attribs_t *a)
{
    if (a == nullptr) {
        Diag("getAuthBrokerAttributesFromLibrary: NULL brokerAttribs");
        return nullptr;
    }
    Local<jstring> version(env, Utf8ToJava(env, a->version));
    Local<jstring> cluster(env, Utf8ToJava(env, a->cluster_name));
    if (Pending(env))
        return nullptr;
    // The last four arguments are all jint, so the compiler and the signature would accept them in
    // a different order; the order mode, current port, updated port, debug level has to be kept by
    // hand.
    return Construct(env, "getAuthBrokerAttributesFromLibrary", &gBrokerAttributes, version.get(),
                     cluster.get(), (jint)a->mode, (jint)a->current_port, (jint)a->updated_port,
                     (jint)a->debug_level);
}

jobject getStoreDetailsFromLibrary(JNIEnv *env, const qlnsat_store_details_t *s)
{
    if (s == nullptr) {
        Diag("getStoreDetailsFromLibrary: store_details is NULL");
        return nullptr;
    }
    // Store type 0 is the only one converted. A record of type 1, for example, prints its number
    // and gives null, so the type passed to the constructor below is 0.
    if (s->store_type != 0) {
        Diag("StoreDetails: Invalid Store Type: %d", s->store_type);
        return nullptr;
    }
    if (s->utf8_dir_name == nullptr) {
        Diag("StoreDetails: NULL DirName");
        return nullptr;
    }
    Local<jstring> dir(env, Utf8ToJava(env, s->utf8_dir_name));
    if (Pending(env))
        return nullptr;
    return Construct(env, "getStoreDetailsFromLibrary", &gCredStoreInfo, (jint)s->store_type,
                     dir.get(), (jint)s->obfuscated);
}

jobject getPDAttribsFromLibrary(JNIEnv *env, const pd_attribs_t *a)
{
    if (a == nullptr) {
        Diag("getPDAttribsFromLibrary: pdAttribs is NULL");
        return nullptr;
    }
    // Missing store details are not an error here: a null name goes to Utf8ToJava and the
    // conversion continues with whatever string that gives.
    Local<jstring> file(env, Utf8ToJava(env, a->pd_store_details != nullptr
                                                 ? a->pd_store_details->utf8_dir_name
                                                 : nullptr));
    if (Pending(env))
        return nullptr;
    return Construct(env, "getPDAttribsFromLibrary", &gPDAttributes, file.get(), (jint)a->is_root,
                     (jint)a->type);
}

jobject getPDDomainAttributesFromLibrary(JNIEnv *env, const pd_domain_attribs_t *a)
{
    if (a == nullptr || a->name == nullptr) {
        Diag("getPDDomainAttributesFromLibrary:pdDomainAttribs is NULL");
        return nullptr;
    }
    Local<jstring> name(env, Utf8ToJava(env, a->name));
    if (Pending(env))
        return nullptr;
    // The expiry is optional and held by pointer. A missing one becomes 0, so the Java object
    // cannot show the difference between no expiry and an expiry of 0.
    return Construct(env, "getPDDomainAttributesFromLibrary", &gPDDomainAttributes, name.get(),
                     (jint)(a->expiry != nullptr ? *a->expiry : 0));
}

jobject getPDPrinicipalAttribsFromLibrary(JNIEnv *env, const pd_prpl_attribs_t *a)
{
    if (a == nullptr || a->name == nullptr) {
        Diag("getPDPrinicipalAttribsFromLibrary: pdPrpl is NULL");
        return nullptr;
    }
    Local<jstring> name(env, Utf8ToJava(env, a->name));
    if (Pending(env))
        return nullptr;
    // Types 1 and 2 pass unchanged and other values fold to 0; a record with type 7 therefore
    // reaches Java as type 0.
    jint type = a->prpl_type == 1 || a->prpl_type == 2 ? a->prpl_type : 0;
    return Construct(env, "getPDPrinicipalAttribsFromLibrary", &gPDPrincipalAttributes, name.get(),
                     type, (jint)(a->expiry != nullptr ? *a->expiry : 0), (jint)a->can_proxy,
                     (jint)a->can_accept_proxy);
}

namespace {

// Widens by way of uint32_t so that the top bit is not taken as a sign: a cell holding -1 gives
// 4294967295, where a direct cast to jlong would give -1. A null cell gives 0.
jlong Unsigned32(const int *cell) { return cell != nullptr ? (jlong)(uint32_t)*cell : 0; }

}  // namespace

jobject getPluginAttribsFromLibrary(JNIEnv *env, const qlnsat_plugin_attribs_t *a, int index)
{
    // The plug-in name is required and a negative index is refused with the same line. The library
    // path and the two authentication sources are not checked.
    if (a == nullptr || a->plugin_name == nullptr || index < 0) {
        Diag("getPluginAttribsFromLibrary: Invalid Input");
        return nullptr;
    }
    Local<jstring> lib(env, Utf8ToJava(env, a->shared_lib));
    Local<jstring> name(env, Utf8ToJava(env, a->plugin_name));
    Local<jstring> ab(env, Utf8ToJava(env, a->ab_auth_source));
    Local<jstring> rb(env, Utf8ToJava(env, a->rb_auth_source));
    if (Pending(env))
        return nullptr;
    // A null domain list with a count of 1 or more has printed its line and left no exception, so
    // the object is still built, with a null array beside the record's count.
    Local<jobjectArray> doms(env,
                             getDomainObjectsFromLibrary(env, a->domain_infos, a->num_domain_infos));
    if (Pending(env))
        return nullptr;
    // The expiry values go in the order general, user, service, web. getPluginsAttribsFromLibrary
    // puts service before user, so the two argument lists must not be copied from one to the
    // other.
    return Construct(env, "getPluginAttribsFromLibrary", &gPluginAttributes, lib.get(), name.get(),
                     (jint)a->enabled, ab.get(), rb.get(), Unsigned32(a->cred_expiry),
                     Unsigned32(a->user_cred_expiry), Unsigned32(a->service_cred_expiry),
                     Unsigned32(a->web_cred_expiry), doms.get(), (jint)a->num_domain_infos);
}

// The extended form carries no expiry values or count; it takes two arrays, domains and generic
// attributes. A null array left by a printed failure is passed on, while a pending exception ends
// the conversion.
jobject getPluginAttribsExFromLibrary(JNIEnv *env, const qlnsat_plugin_attribs_ex_t *a,
                                      int index)
{
    if (a == nullptr || a->plugin_name == nullptr || index < 0) {
        Diag("getPluginAttribsExFromLibrary: Invalid Input");
        return nullptr;
    }
    Local<jstring> lib(env, Utf8ToJava(env, a->shared_lib));
    Local<jstring> name(env, Utf8ToJava(env, a->plugin_name));
    if (Pending(env))
        return nullptr;
    Local<jobjectArray> doms(env,
                             getDomainObjectsFromLibrary(env, a->domain_infos, a->num_domain_infos));
    if (Pending(env))
        return nullptr;
    Local<jobjectArray> attrs(env,
                              getGenericAttributeObjectsFromLibrary(env, a->attribs, a->num_attribs));
    if (Pending(env))
        return nullptr;
    return Construct(env, "getPluginAttribsExFromLibrary", &gPluginAttributesEx, lib.get(),
                     name.get(), doms.get(), attrs.get());
}

jobject getPluginsAttribsFromLibrary(JNIEnv *env, const qlnsat_plugins_attribs_t *a)
{
    if (a == nullptr) {
        Diag("getPluginsAttribsFromLibrary: plugin_attribs is NULL");
        return nullptr;
    }
    // Service comes before user in this list. All three are jlong, so a swap would go unnoticed by
    // the signature.
    return Construct(env, "getPluginsAttribsFromLibrary", &gPluginsAttributes,
                     Unsigned32(a->cred_expiry), Unsigned32(a->service_cred_expiry),
                     Unsigned32(a->user_cred_expiry));
}

// Works in two ways. Without an existing object it constructs a new AtConnectionInfo from all
// three values. With one, it calls a setter only for each value that is present, so a null handle,
// a null peer or connected 0 leaves the object's own value as it was. A call needs a handle or a
// peer credential; the connected flag alone is refused.
jobject getConnectionFromLibrary(JNIEnv *env, void *handle, const char *peer_cred,
                                 int connected, jobject existing)
{
    if (peer_cred == nullptr && handle == nullptr) {
        Diag("getConnectionFromLibrary: no session and peer credential");
        return nullptr;
    }
    Local<jstring> peer(env, Utf8ToJava(env, peer_cred));
    if (Pending(env))
        return nullptr;
    // Checked in both cases, so a missing class is reported before a constructor or setter is
    // looked up.
    if (gConnectionInfoClass.Class(env) == nullptr) {
        Diag("Could not get AtConnectionInfo class");
        return nullptr;
    }
    jclass cls = nullptr;
    jmethodID m = nullptr;
    if (existing == nullptr) {
        if (gConnectionInfo.Get(env, &cls, &m) != NamedMethodCache::kFound) {
            Diag("getConnectionFromLibrary: Failed to find constructor (JLjava/lang/String;Z)V");
            return nullptr;
        }
        // The arguments follow the signature (JLjava/lang/String;Z)V: the handle as a long, the
        // peer text and the flag. The flag is reduced to JNI_TRUE or JNI_FALSE, so a connected
        // value of 2 counts as true.
        jobject o = env->NewObject(cls, m, HandleToJava(handle), peer.get(),
                                   (jboolean)(connected ? JNI_TRUE : JNI_FALSE));
        return Pending(env) ? nullptr : o;
    }
    if (handle != nullptr) {
        if (gSetConnectionHandle.Get(env, &cls, &m) != NamedMethodCache::kFound) {
            Diag("Could not get setConnectionHandle method id !!!");
            return nullptr;
        }
        // The setters run one after another with nothing undone on failure. If setPeerCredential
        // throws after this call, the function returns null but the object keeps its new handle.
        env->CallVoidMethod(existing, m, HandleToJava(handle));
        if (Pending(env))
            return nullptr;
    }
    // Tests the Java string and not peer_cred, so the setter is called only when there is a string
    // to store.
    if (peer) {
        if (gSetPeerCredential.Get(env, &cls, &m) != NamedMethodCache::kFound) {
            Diag("Could not get setPeerCredential method id !!!");
            return nullptr;
        }
        env->CallVoidMethod(existing, m, peer.get());
        if (Pending(env))
            return nullptr;
    }
    if (connected) {
        if (gSetConnected.Get(env, &cls, &m) != NamedMethodCache::kFound) {
            Diag("Could not get setConnected method id !!!");
            return nullptr;
        }
        env->CallVoidMethod(existing, m, (jboolean)JNI_TRUE);
        if (Pending(env))
            return nullptr;
    }
    // A new local reference gives the caller a result to delete without affecting the reference it
    // passed in, just as with a newly built object.
    return env->NewLocalRef(existing);
}

// Clears the connection handle by calling setConnectionHandle(0) on the object. It returns 0 when
// done and -1 on failure; if the setter threw, its exception is still pending.
int setConnHandleFromLibrary(JNIEnv *env, jobject conn)
{
    Local<jclass> cls(env, ClassOf(env, conn));
    if (!cls) {
        Diag("setConnHandleFromLibrary: Could not get AtConnectionInfo class");
        return -1;
    }
    jmethodID m[1];
    if (!gConnHandleSetter.Get(env, cls.get(), m)) {
        Diag("setConnHandleFromLibrary: Could not get setConnectionHandle method id");
        return -1;
    }
    env->CallVoidMethod(conn, m[0], (jlong)0);
    return Pending(env) ? -1 : 0;
}

namespace {

// A string array of count texts; the first text that cannot be made ends the filling.
jobjectArray StringArray(JNIEnv *env, char *const *texts, int count, const char *null_line,
                         const char *make_fail, const char *null_text, bool null_text_index)
{
    // The element class is needed even for an empty array, so a failed lookup gives null for a
    // count of 0 too.
    jclass scls = gStringClass.Class(env);
    if (scls == nullptr)
        return nullptr;
    jobjectArray arr = env->NewObjectArray(count, scls, nullptr);
    if (arr == nullptr || Pending(env)) {
        // null_line is itself the format string, so each caller's text must contain exactly one %d
        // for the size.
        Diag(null_line, count);
        return nullptr;
    }
    for (int i = 0; i < count; i++) {
        // A null text ends the filling, but the array keeps its full length: for "a", null, "c"
        // the result has three elements, "a", null and null. Readers in Java must therefore expect
        // null at the tail.
        if (texts[i] == nullptr) {
            // The flag says how null_text is to be read: as a format with one %d for the index, or
            // as plain text printed as it is. It has to agree with the text the caller passes.
            if (null_text_index)
                Diag(null_text, i);
            else
                Diag("%s", null_text);
            break;
        }
        Local<jstring> s(env, Utf8ToJava(env, texts[i]));
        // An exception discards the whole array, while a string that fails without one only ends
        // the filling and keeps the earlier elements. arr is a plain reference, so it is released
        // by hand here.
        if (Pending(env)) {
            env->DeleteLocalRef(arr);
            return nullptr;
        }
        if (!s) {
            Diag("%s", make_fail);
            break;
        }
        env->SetObjectArrayElement(arr, i, s.get());
        if (Pending(env)) {
            env->DeleteLocalRef(arr);
            return nullptr;
        }
    }
    return arr;
}

}  // namespace

// A null list is accepted when the count is below 1, and a negative count is taken as 0, so no
// credentials gives an empty array and not null.
jobjectArray getCredentialsFromLibrary(JNIEnv *env, char *const *creds, int count)
{
    if (creds == nullptr && count >= 1) {
        Diag("getCredentialsHandleFromLibrary: NULL credentials");
        return nullptr;
    }
    return StringArray(env, creds, count < 0 ? 0 : count, "failed to construct string array; size %d",
                       "failed to create credential string", "NULL credential at index %d", true);
}

jobjectArray getRootBrokerFromLibrary(JNIEnv *env, char *const *brokers, int count)
{
    // Here an empty list counts as a failure: a count of 0 prints a line and gives null, where the
    // credential and group converters return an empty array.
    if (brokers == nullptr || count < 1) {
        Diag("getRootBrokerFromLibrary: No Root Brokers");
        return nullptr;
    }
    return StringArray(env, brokers, count, "Failed to array; size %d",
                       "Failed to create Java string", "Bad input array", false);
}

// Treats null lists and negative counts as getCredentialsFromLibrary does, but reports a null name
// without its index. The principal and credential converters use it for their group arrays.
jobjectArray getGroupsInfoFromLibrary(JNIEnv *env, char *const *groups, int count)
{
    if (groups == nullptr && count >= 1) {
        Diag("getGroupsInfoFromLibrary: NULL grps");
        return nullptr;
    }
    return StringArray(env, groups, count < 0 ? 0 : count, "Failed to construct group array; size %d",
                       "Failed to create Java string", "Bad input array", false);
}

namespace {

// An empty object array of the struct class, or null after the line (size).
jobjectArray ObjectArray(JNIEnv *env, NamedMethodCache *element, int count, const char *line,
                         bool newline = true)
{
    jclass cls = element->Class(env);
    jobjectArray arr = cls ? env->NewObjectArray(count, cls, nullptr) : nullptr;
    // With an exception pending the result is null and no line is printed; the size is reported
    // only for a failure that raised none. As in StringArray, line must be a format with one %d.
    if (arr == nullptr || Pending(env)) {
        if (Pending(env))
            return nullptr;
        if (newline)
            Diag(line, count);
        else
            DiagNoNewline(line, count);
        return nullptr;
    }
    return arr;
}

// Stores the element; false (and the array dropped) when the virtual machine failed.
bool Put(JNIEnv *env, jobjectArray &arr, int i, jobject o)
{
    env->SetObjectArrayElement(arr, i, o);
    // Once stored, the array keeps the element alive, so the local reference is dropped at once
    // and a long array does not pile up one per element. This comes before the check because JNI
    // permits DeleteLocalRef with an exception pending. The caller must not use o after Put.
    env->DeleteLocalRef(o);
    if (Pending(env)) {
        env->DeleteLocalRef(arr);
        arr = nullptr;
        return false;
    }
    return true;
}

}  // namespace

// Converts a contiguous array of records. A null pointer is accepted when the count is below 1 and
// then gives an empty array.
jobjectArray getDomainObjectsFromLibrary(JNIEnv *env, const qlnsat_domaininfo_t *d, int count)
{
    if (d == nullptr && count >= 1) {
        Diag("getDomainObjectsFromLibrary: NULL domainInfo");
        return nullptr;
    }
    if (count < 0)
        count = 0;
    jobjectArray arr = ObjectArray(env, &gDomainInfoClass, count,
                                   "Failed to create at object array; size %d");
    // The arr test also handles a failed ObjectArray: the loop is skipped and the null is returned
    // below.
    for (int i = 0; arr != nullptr && i < count; i++) {
        // Neither text is checked here, so a record without a domain type is still converted,
        // whereas getDomainInfoFromLibrary refuses it.
        Local<jstring> name(env, Utf8ToJava(env, d[i].domainname));
        Local<jstring> type(env, Utf8ToJava(env, d[i].domaintype));
        if (Pending(env))
            return nullptr;
        jobject o = Construct(env, "getDomainObjectsFromLibrary", &gDomainInfo,
                              name.get(), type.get());
        if (Pending(env))
            return nullptr;
        // A failure without an exception ends the filling but keeps the array. With a count of 4
        // and a failure at index 2, elements 0 and 1 are set and 2 and 3 stay null.
        if (o == nullptr) {
            Diag("Failed to create DomainInfo");
            break;
        }
        if (!Put(env, arr, i, o))
            return nullptr;
    }
    return arr;
}

jobjectArray getBrokerObjectsFromLibrary(JNIEnv *env, const qlnsat_brokerinfo_t *b, int count)
{
    if (b == nullptr && count >= 1) {
        Diag("getBrokerObjectsFromLibrary: NULL brokerInfo");
        return nullptr;
    }
    if (count < 0)
        count = 0;
    // The final false selects DiagNoNewline for the failure line.
    jobjectArray arr = ObjectArray(env, &gBrokerInfoClass, count,
                                   "Could not create AtBrokerInfo array; size %d", false);
    for (int i = 0; arr != nullptr && i < count; i++) {
        // A broker without a host ends the filling at its index; the brokers before it stay in the
        // array and the later places remain null.
        if (b[i].host == nullptr) {
            Diag("getBrokerObjectsFromLibrary::Internal Error: NULL Broker host");
            break;
        }
        Local<jstring> host(env, Utf8ToJava(env, b[i].host));
        if (Pending(env))
            return nullptr;
        jobject o = Construct(env, "getBrokerObjectsFromLibrary", &gBrokerInfo, host.get(),
                              (jint)b[i].port);
        if (Pending(env))
            return nullptr;
        if (o == nullptr) {
            Diag("Failed to create AtBrokerInfo object");
            break;
        }
        if (!Put(env, arr, i, o))
            return nullptr;
    }
    return arr;
}

jobjectArray getDomainBrokerEntriesFromLibrary(JNIEnv *env,
                                               const qlnsat_domain_broker_entry_t *e, int count)
{
    if (e == nullptr && count >= 1) {
        Diag("getDomainBrokerEntriesFromLibrary: NULL dmnBrokerInfo");
        return nullptr;
    }
    if (count < 0)
        count = 0;
    jobjectArray arr = ObjectArray(env, &gDomainBrokerInfoClass, count,
                                   "Failed to create AtDomainBrokerInfo; size %d");
    for (int i = 0; arr != nullptr && i < count; i++) {
        // Each entry points to its domain and broker records, and the single-record converters
        // accept null pointers, so a missing half comes back as null after their own diagnostic.
        Local<jobject> d(env, getDomainInfoFromLibrary(env, e[i].domain));
        if (Pending(env))
            return nullptr;
        Local<jobject> b(env, getBrokerInfoFromLibrary(env, e[i].broker));
        if (Pending(env))
            return nullptr;
        // Both halves must exist before the pair is built. If a broker has no host,
        // getBrokerInfoFromLibrary prints its line, this one follows, and the array is returned
        // with nulls from this index on.
        if (!d || !b) {
            Diag("getDomainBrokerEntriesFromLibrary: NULL DomainInfo/BrokerInfo");
            break;
        }
        jobject o = Construct(env, "getDomainBrokerEntriesFromLibrary", &gDomainBrokerInfo, d.get(),
                              b.get());
        if (Pending(env))
            return nullptr;
        if (o == nullptr) {
            Diag("Failed to construct AtDomainBrokerInfo");
            break;
        }
        if (!Put(env, arr, i, o))
            return nullptr;
    }
    return arr;
}

jobjectArray getGenericAttributeObjectsFromLibrary(JNIEnv *env, const qlnsat_plugin_attrib_t *a,
                                                   int count)
{
    if (a == nullptr && count >= 1) {
        Diag("getGenericAttributeObjectsFromLibrary: NULL genericAttribute");
        return nullptr;
    }
    if (count < 0)
        count = 0;
    jobjectArray arr = ObjectArray(env, &gGenericAttributeClass, count,
                                   "Failed to create at object array; size %d");
    for (int i = 0; arr != nullptr && i < count; i++) {
        // Name and value are passed on without a null check of their own. The attribute's type
        // number goes to the constructor unchanged.
        Local<jstring> name(env, Utf8ToJava(env, a[i].name));
        Local<jstring> value(env, Utf8ToJava(env, a[i].value));
        if (Pending(env))
            return nullptr;
        jobject o = Construct(env, "getGenericAttributeObjectsFromLibrary", &gGenericAttribute,
                              name.get(), value.get(), (jint)a[i].type);
        if (Pending(env))
            return nullptr;
        if (o == nullptr) {
            Diag("Failed to create AtGenericAttribute");
            break;
        }
        if (!Put(env, arr, i, o))
            return nullptr;
    }
    return arr;
}

// Wraps an object array and a long in an AtObject. Neither argument is checked, so a null array
// from a converter that failed reaches the constructor as null.
jobject getAtObjectsFromLibrary(JNIEnv *env, jobjectArray objs, jlong value)
{
    return Construct(env, "getAtObjectsFromLibrary", &gAtObjects, objs, value);
}

jobject getAtObjectFromLibrary(JNIEnv *env, jobject obj, jlong value)
{
    // Same as above for a single object. The cache must be gAtObject: gAtObjects expects an array
    // as the first argument, and the varargs call would not catch the mix-up.
    return Construct(env, "getAtObjectFromLibrary", &gAtObject, obj, value);
}

namespace {

// Serves the four handle classes, whose constructors all have the signature (JI)V. The Java object
// receives the handle as a number along with a count; the library's array is neither copied nor
// freed here.
jobject HandleObject(JNIEnv *env, const char *who, NamedMethodCache *cls, void *handle,
                     int count)
{
    return Construct(env, who, cls, HandleToJava(handle), (jint)count);
}

}  // namespace

jobject getPDRsHandleFromLibrary(JNIEnv *env, void *handle, int count)
{
    // Stricter than the three converters that follow: both a handle and a count of at least 1 are
    // needed, so an empty result gives null and not an object with count 0.
    if (handle == nullptr || count <= 0) {
        Diag("getPDRsHandleFromLibrary: NULL pdrHandle");
        return nullptr;
    }
    return HandleObject(env, "getPDRsHandleFromLibrary", &gPDRsHandle, handle, count);
}

jobject getPDDomainsFromLibrary(JNIEnv *env, void *handle, int count)
{
    // A null handle is an error only when the count claims elements. With a count of 0 an object
    // holding a null handle is returned, so Java can tell an empty result from a failure.
    if (handle == nullptr && count >= 1) {
        Diag("getPDDomainsFromLibrary: pdDomains is NULL");
        return nullptr;
    }
    return HandleObject(env, "getPDDomainsFromLibrary", &gPrivateDomainsHandle, handle, count);
}

jobject getPDPrinicipalsFromLibrary(JNIEnv *env, void *handle, int count)
{
    if (handle == nullptr && count >= 1) {
        Diag("getPDPrinicipalsFromLibrary: NULL pdPrplHandle");
        return nullptr;
    }
    return HandleObject(env, "getPDPrinicipalsFromLibrary", &gPDPrincipalsHandle, handle, count);
}

// The object made here carries the handle and count that getPluginInfosFromWrapper reads back when
// Java passes it to the library again, so both must go in unchanged.
jobject getPluginInfoFromLibrary(JNIEnv *env, void *handle, int count)
{
    if (handle == nullptr && count >= 1) {
        Diag("getPluginInfoFromLibrary: plgInfos is NULL");
        return nullptr;
    }
    return HandleObject(env, "getPluginInfoFromLibrary", &gPluginInfosHandle, handle, count);
}

}  // namespace authbridge
