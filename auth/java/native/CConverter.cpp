/*
 * Turns Java objects into the C records that the qlnsat authentication library takes, and carries
 * that library's prompts back to Java. A record converter gets the object's class, takes the
 * getter ids from a cache shared by all calls, allocates a zeroed root record and copies the
 * getter results into it, chaining texts and sub-blocks to that root. Null means failure, and by
 * then the partly built record has been freed; on success the caller owns the root. Composite
 * converters call the simpler ones and move their results under the parent. The two handle readers
 * and the profile reader build no such record: they return a pointer held in a Java long, or fill
 * a struct of the caller with strdup copies. authInfoCallback runs the other way, calling Java and
 * keeping the replies in the context it is given.
 */
#include "CConverter.h"

#include <cstdlib>
#include <cstring>

#include "AuthBridge.h"
#include "jni_cache.h"
#include "jni_text.h"

namespace authbridge {

namespace {

// JNI descriptors for getters without arguments. JNI matches the whole text, so moving a Java
// class to another package or changing a return type needs the same change here, or the id is not
// found and the converter returns null.
const char kDomainInfoSig[] = "()Lqlns/wqn/sdk/at/comm/struct/AtDomainInfo;";
const char kBrokerInfoSig[] = "()Lqlns/wqn/sdk/at/comm/struct/AtBrokerInfo;";
const char kUserInfoSig[] = "()Lqlns/wqn/sdk/at/comm/struct/AtUserInfo;";
const char kStringSig[] = "()Ljava/lang/String;";

// The getters each converter calls, looked up once per class (jni_cache.h).
const MethodSpec kDomainInfoGetters[] = {{"getDomainName", kStringSig},
                                         {"getDomainType", kStringSig}};
// The position of an entry is its index in the id array that Get fills: here m[0] is getUserName,
// m[1] getPassword and m[2] getDomainInfo. Adding or moving an entry means changing the array size
// and the indexes in the converter that uses the table.
const MethodSpec kUserInfoGetters[] = {{"getUserName", kStringSig},
                                       {"getPassword", kStringSig},
                                       {"getDomainInfo", kDomainInfoSig}};
// The port is a Java long ("()J"), so it has to be called through CallLong; calling an id with the
// wrong CallXxxMethod is undefined in JNI.
const MethodSpec kBrokerInfoGetters[] = {{"getBrokerName", kStringSig}, {"getPort", "()J"}};
const MethodSpec kDomainBrokerGetters[] = {{"getDomainInfo", kDomainInfoSig},
                                           {"getBrokerInfo", kBrokerInfoSig}};
const MethodSpec kAuthInfoGetters[] = {{"getUserInfo", kUserInfoSig},
                                       {"getBrokerInfo", kBrokerInfoSig}};
const MethodSpec kGroupInfoGetters[] = {{"getDomainInfo", kDomainInfoSig},
                                        {"getGroupName", kStringSig}};
const MethodSpec kPrincipalGetters[] = {{"getPrincipalName", kStringSig},
                                        {"getPrincipalType", "()I"},
                                        {"getExpiryInterval", "()I"},
                                        {"getCanProxyFlag", "()I"},
                                        {"getCanAcceptProxyFlag", "()I"}};
const MethodSpec kPDDomainGetters[] = {{"getDomainName", kStringSig},
                                       {"getExpiryInterval", "()I"}};
const MethodSpec kPDGetters[] = {{"getFileName", kStringSig},
                                 {"isRootBrokerPDR", "()I"},
                                 {"getPDRType", "()I"}};
const MethodSpec kBrokerAttribGetters[] = {{"getClusterName", kStringSig},
                                           {"getBrokerVersion", kStringSig},
                                           {"getServiceMode", "()I"},
                                           {"getCurrentPort", "()I"},
                                           {"getUpdatedPort", "()I"},
                                           {"getDebugLevel", "()I"}};
const MethodSpec kStoreGetters[] = {{"getDirectoryName", kStringSig},
                                    {"isObfuscated", "()I"},
                                    {"getStoreType", "()I"}};
const MethodSpec kPluginGetters[] = {{"getPluginName", kStringSig}};
// getRootHash takes an int index and returns a byte array; it is called once for each index below
// getCount.
const MethodSpec kTrustGetters[] = {{"getTrustType", "()I"},
                                    {"getCount", "()I"},
                                    {"getRootHash", "(I)[B"}};
// getCacheInUse returns a Java boolean, unlike the flags of other classes here that come as ints,
// so its converter calls CallBooleanMethod directly.
const MethodSpec kCacheGetters[] = {{"getCacheName", kStringSig},
                                    {"getCacheMaxSize", "()I"},
                                    {"getCacheStorage", "()I"},
                                    {"getCacheInUse", "()Z"}};
const MethodSpec kAttribGetters[] = {{"getAttributeName", kStringSig},
                                     {"getAttributeType", "()I"}};
// The value getter of an attribute by its type; each is looked up only for a type met.
const MethodSpec kAttribValueGetters[3][1] = {{{"getStringValue", kStringSig}},
                                              {{"getIntValue", "()I"}},
                                              {{"getLongValue", "()J"}}};
const MethodSpec kConnHandleGetter[] = {{"getConnectionHandle", "()J"}};
const MethodSpec kPluginInfosGetters[] = {{"getHandle", "()J"}, {"getCount", "()I"}};
const MethodSpec kProfileGetters[] = {{"getKqrHomeDir", kStringSig},
                                      {"getKqrDataDir", kStringSig},
                                      {"getKqrCatalogDir", kStringSig},
                                      {"getKqrUseLibPath", kStringSig}};

MethodCache gDomainInfo{kDomainInfoGetters};
MethodCache gUserDomainInfo{kDomainInfoGetters};  // the domain inside a user
MethodCache gUserInfo{kUserInfoGetters};
MethodCache gBrokerInfo{kBrokerInfoGetters};
MethodCache gDomainBroker{kDomainBrokerGetters};
MethodCache gAuthInfo{kAuthInfoGetters};
MethodCache gGroupInfo{kGroupInfoGetters};
MethodCache gPrincipal{kPrincipalGetters};
MethodCache gPDDomain{kPDDomainGetters};
MethodCache gPD{kPDGetters};
MethodCache gBrokerAttribs{kBrokerAttribGetters};
MethodCache gStore{kStoreGetters};
MethodCache gPlugin{kPluginGetters};
MethodCache gTrust{kTrustGetters};
MethodCache gCache{kCacheGetters};
MethodCache gAttrib{kAttribGetters};
// Indexed by the attribute type, 0 for string, 1 for int and 2 for long. getAttributesFromWrapper
// checks the range of the type before it indexes this array.
MethodCache<1> gAttribValue[3] = {MethodCache<1>{kAttribValueGetters[0]},
                                  MethodCache<1>{kAttribValueGetters[1]},
                                  MethodCache<1>{kAttribValueGetters[2]}};
MethodCache gConnHandle{kConnHandleGetter};
MethodCache gPluginInfos{kPluginInfosGetters};
MethodCache gProfile{kProfileGetters};
// This one is found by class name instead of from an object's class, and it yields both the class
// and the method id. authInfoCallback uses it.
NamedMethodCache gAuthCallBack{"qlns/wqn/sdk/at/comm/struct/AtAuthInfo", "authCallBack",
                               "(Ljava/lang/String;)Ljava/lang/String;"};

// A record under construction in library memory: every block is chained to its root, so one
// qlnsAtFree of the root releases all of it.
template <typename T> T *NewRecord()
{
    T *r = static_cast<T *>(qlnsAtAlloc((int)sizeof(T)));
    if (r == nullptr) {
        Diag("alloc failed for size %d", (int)sizeof(T));
        return nullptr;
    }
    // Converters rely on the zeroes: a field whose getter gave null, or that was not reached,
    // reads as null or 0 without being set.
    memset(r, 0, sizeof(T));
    return r;
}

// Gives a zeroed block that belongs to root. The caller does not free it by itself; on a later
// error, freeing the root takes it along.
void *ChainBlock(void *root, int size)
{
    void *b = qlnsAtChainAlloc(root, size);
    if (b == nullptr) {
        Diag("alloc failed for size %d", size);
        return nullptr;
    }
    memset(b, 0, (size_t)size);
    return b;
}

// Outcome of reading one string getter into a block chained to root.
enum class TextRead { kSet, kAbsent, kFailed };

// Calls the getter and copies the text (UTF-8) behind root. A null string, or the literal
// "NULL" when null_is_absent, leaves *field null. kFailed: allocation failed, the getter
// threw, or the text cannot be carried whole (then QLNSAtException 24578 is pending).
TextRead ChainText(JNIEnv *env, jobject obj, jmethodID m, void *root, char **field,
                   bool null_is_absent = false)
{
    *field = nullptr;
    // The field is cleared before the call, so it is null on every path except kSet.
    Local<jstring> s(env, static_cast<jstring>(env->CallObjectMethod(obj, m)));
    // Most JNI calls are not allowed while an exception is pending, so the string is not read once
    // the getter has thrown.
    if (Pending(env))
        return TextRead::kFailed;
    std::string text;
    switch (ReadJavaText(env, s.get(), text)) {
    case JavaText::kText:
        break;
    case JavaText::kRefused:
        ThrowAtException(env, 24578);
        return TextRead::kFailed;
    default:
        return TextRead::kAbsent;
    }
    // The comparison is exact: "NULL" counts as absent, while "null" is kept as ordinary text.
    if (null_is_absent && text == "NULL")
        return TextRead::kAbsent;
    // One byte more than the text holds the terminator, so a text of 3 bytes takes a block of 4.
    // The size counts UTF-8 bytes, which can be more than the number of Java characters.
    char *b = static_cast<char *>(qlnsAtChainAlloc(root, (int)text.size() + 1));
    if (b == nullptr) {
        Diag("alloc failed for size %d", (int)text.size());
        return TextRead::kFailed;
    }
    memcpy(b, text.c_str(), text.size() + 1);
    *field = b;
    return TextRead::kSet;
}

// ok is only ever turned to false, so one flag can serve a whole series of calls. The caller sets
// it to true at the start and tests it before the next JNI call; the returned value means nothing
// once ok is false.
jint CallInt(JNIEnv *env, jobject obj, jmethodID m, bool &ok)
{
    jint v = env->CallIntMethod(obj, m);
    if (Pending(env))
        ok = false;
    return v;
}

jlong CallLong(JNIEnv *env, jobject obj, jmethodID m, bool &ok)
{
    jlong v = env->CallLongMethod(obj, m);
    if (Pending(env))
        ok = false;
    return v;
}

// Null with ok still true means that the getter returned null; null with ok false means that it
// threw. Callers need both, since a null object is allowed in some records and an error in others.
jobject CallObject(JNIEnv *env, jobject obj, jmethodID m, bool &ok)
{
    jobject v = env->CallObjectMethod(obj, m);
    if (Pending(env)) {
        ok = false;
        return nullptr;
    }
    return v;
}

// The common steps 1 and 2: a null object or one without a class.
jclass ClassOrDiag(JNIEnv *env, jobject obj)
{
    // The null test comes first because JNI's GetObjectClass must not be given a null object.
    if (obj == nullptr) {
        Diag("Invalid Java object.");
        return nullptr;
    }
    jclass c = ClassOf(env, obj);
    if (c == nullptr)
        Diag("Failed to get class info for jcls ");
    return c;
}

// Frees the root with everything chained to it and returns a null of the record's type, so that an
// error path can be written as one return statement. A null record is accepted, which the callers
// that pass on a sub-converter's result need.
template <typename T> T *Fail(T *rec)
{
    if (rec != nullptr)
        qlnsAtFree(rec);
    return nullptr;
}

}  // namespace

qlnsat_domaininfo_t *getDomainInfoFromWrapper(JNIEnv *env, jobject obj)
{
    Local<jclass> cls(env, ClassOrDiag(env, obj));
    if (!cls)
        return nullptr;
    // The array size has to equal the number of entries in the getter table behind the cache.
    jmethodID m[2];
    if (!gDomainInfo.Get(env, cls.get(), m)) {
        Diag("getDomainInfoFromWrapper: Failed to find method ids");
        return nullptr;
    }
    jmethodID name = m[0], type = m[1];
    auto *r = NewRecord<qlnsat_domaininfo_t>();
    if (r == nullptr)
        return nullptr;
    // The text "NULL" counts as absent for the name only; for the type it is copied as it stands.
    // An absent text is no failure: its field stays null and the record is still returned.
    if (ChainText(env, obj, name, r, &r->domainname, true) == TextRead::kFailed ||
        ChainText(env, obj, type, r, &r->domaintype) == TextRead::kFailed)
        return Fail(r);
    return r;
}

qlnsat_userinfo_t *getUserInfoFromWrapper(JNIEnv *env, jobject obj)
{
    Local<jclass> cls(env, ClassOrDiag(env, obj));
    if (!cls)
        return nullptr;
    jmethodID m[3];
    if (!gUserInfo.Get(env, cls.get(), m)) {
        Diag("getUserInfoFromWrapper: NULL method id(s)");
        return nullptr;
    }
    jmethodID user = m[0], pass = m[1], dom = m[2];
    auto *r = NewRecord<qlnsat_userinfo_t>();
    if (r == nullptr)
        return nullptr;
    if (ChainText(env, obj, user, r, &r->name, true) == TextRead::kFailed ||
        ChainText(env, obj, pass, r, &r->password, true) == TextRead::kFailed)
        return Fail(r);
    // The domain is a struct inside the user record and not a record of its own, so its getters
    // are read here directly and its texts are chained to the user root. getDomainInfoFromWrapper
    // would give a separate root instead.
    bool ok = true;
    Local<jobject> d(env, CallObject(env, obj, dom, ok));
    if (!ok)
        return Fail(r);
    // A user without a domain object fails the whole conversion, whereas getGroupInfoFromWrapper
    // accepts a group without one.
    if (!d) {
        Diag("getUserInfoFromWrapper: failed to get DomainInfo object");
        return Fail(r);
    }
    // The ids must come from the class of the domain object; those in m belong to the user's
    // class.
    Local<jclass> dcls(env, ClassOf(env, d.get()));
    if (!dcls) {
        Diag("getUserInfoFromWrapper: can't find DomainInfo class");
        return Fail(r);
    }
    jmethodID dm[2];
    if (!gUserDomainInfo.Get(env, dcls.get(), dm)) {
        Diag("getUserInfoFromWrapper: can't find DomainInfo mids");
        return Fail(r);
    }
    jmethodID dname = dm[0], dtype = dm[1];
    // The same rule as in getDomainInfoFromWrapper: "NULL" is absent for the name but plain text
    // for the type.
    if (ChainText(env, d.get(), dname, r, &r->domain.domainname, true) == TextRead::kFailed ||
        ChainText(env, d.get(), dtype, r, &r->domain.domaintype) == TextRead::kFailed)
        return Fail(r);
    return r;
}

qlnsat_brokerinfo_t *getBrokerInfoFromWrapper(JNIEnv *env, jobject obj)
{
    Local<jclass> cls(env, ClassOrDiag(env, obj));
    if (!cls)
        return nullptr;
    jmethodID m[2];
    if (!gBrokerInfo.Get(env, cls.get(), m)) {
        Diag("getBrokerInfoFromWrapper: failed to get get method ids");
        return nullptr;
    }
    jmethodID name = m[0], port = m[1];
    auto *r = NewRecord<qlnsat_brokerinfo_t>();
    if (r == nullptr)
        return nullptr;
    // No null_is_absent here, so a broker named "NULL" keeps that text as its host. A null name
    // leaves host null and is not an error.
    if (ChainText(env, obj, name, r, &r->host) == TextRead::kFailed)
        return Fail(r);
    bool ok = true;
    jlong p = CallLong(env, obj, port, ok);
    if (!ok)
        return Fail(r);
    // Going through the unsigned types drops the upper half in a defined way: 4294968296, which is
    // 2^32 + 1000, becomes 1000.
    r->port = (int)(uint32_t)(uint64_t)p;  // the low 32 bits
    return r;
}

namespace {

// Moves a record built as a root of its own under parent; the field keeps it.
template <typename T> void LinkUnder(void *parent, T *child, T **field)
{
    *field = nullptr;
    if (child == nullptr)
        return;
    // Once linked, the child is released with the parent and must not be freed by itself. If
    // linking fails it is still a root of its own, so it is freed here, and the field stays null.
    if (qlnsAtLinkMemory(parent, child) != 0) {
        qlnsAtFree(child);
        return;
    }
    *field = child;
}

// Reads the object that getter returns and, when there is one, converts it and moves it under
// parent into field; false when the call or the conversion failed (nothing is linked then).
template <typename T>
bool TakeSubRecord(JNIEnv *env, jobject obj, jmethodID getter, T *(*convert)(JNIEnv *, jobject),
                   void *parent, T **field)
{
    bool ok = true;
    // The object may be null without an error: the field then keeps the null that NewRecord gave
    // it and the result is true.
    Local<jobject> v(env, CallObject(env, obj, getter, ok));
    if (!ok)
        return false;
    if (v) {
        T *sub = convert(env, v.get());
        // Only a pending exception makes the parent fail. If convert returned null without one,
        // for instance after a failed allocation, LinkUnder leaves the field null and the parent
        // record goes on without that part.
        if (Pending(env)) {
            Fail(sub);
            return false;
        }
        LinkUnder(parent, sub, field);
    }
    return true;
}

}  // namespace

qlnsat_domain_broker_entry_t *getDomainBrokerEntryFromWrapper(JNIEnv *env, jobject obj)
{
    Local<jclass> cls(env, ClassOrDiag(env, obj));
    if (!cls)
        return nullptr;
    jmethodID m[2];
    if (!gDomainBroker.Get(env, cls.get(), m)) {
        Diag("getDomainBrokerEntryFromWrapper:: can't find method ids");
        return nullptr;
    }
    jmethodID dom = m[0], brk = m[1];
    auto *r = NewRecord<qlnsat_domain_broker_entry_t>();
    if (r == nullptr)
        return nullptr;
    // Once the domain is linked under r, a failure while reading the broker releases it too,
    // because Fail frees the whole chain.
    if (!TakeSubRecord(env, obj, dom, getDomainInfoFromWrapper, r, &r->domain))
        return Fail(r);
    if (!TakeSubRecord(env, obj, brk, getBrokerInfoFromWrapper, r, &r->broker))
        return Fail(r);
    return r;
}

qlnsat_authinfo1_t *getAuthInfoFromWrapper(JNIEnv *env, jobject obj)
{
    Local<jclass> cls(env, ClassOrDiag(env, obj));
    if (!cls)
        return nullptr;
    jmethodID m[2];
    if (!gAuthInfo.Get(env, cls.get(), m)) {
        Diag("getAuthInfoFromWrapper: Failed to find method ids");
        return nullptr;
    }
    jmethodID usr = m[0], brk = m[1];
    auto *r = NewRecord<qlnsat_authinfo1_t>();
    if (r == nullptr)
        return nullptr;
    // Both parts are optional: a null user or broker object leaves its pointer null in the record.
    if (!TakeSubRecord(env, obj, usr, getUserInfoFromWrapper, r, &r->userinfo))
        return Fail(r);
    if (!TakeSubRecord(env, obj, brk, getBrokerInfoFromWrapper, r, &r->brokerinfo))
        return Fail(r);
    r->cb_data = nullptr;    // set by the native
    r->release_cb = nullptr; // the replies live until the authentication call returns
    // The library calls this with cb_data as the context, which authInfoCallback treats as an
    // AuthCallbackContext. As long as cb_data is null, the callback answers -1 to any prompt.
    r->prompt_cb = authInfoCallback;
    return r;
}

qlnsat_groupinfo_t *getGroupInfoFromWrapper(JNIEnv *env, jobject obj)
{
    Local<jclass> cls(env, ClassOrDiag(env, obj));
    if (!cls)
        return nullptr;
    jmethodID m[2];
    if (!gGroupInfo.Get(env, cls.get(), m)) {
        Diag("AtDomainInfo: failed to find method ids");
        return nullptr;
    }
    jmethodID dom = m[0], grp = m[1];
    auto *r = NewRecord<qlnsat_groupinfo_t>();
    if (r == nullptr)
        return nullptr;
    // The group name is read before the domain, so a bad name ends the conversion before a second
    // record exists.
    if (ChainText(env, obj, grp, r, &r->groupname) == TextRead::kFailed)
        return Fail(r);
    bool ok = true;
    Local<jobject> d(env, CallObject(env, obj, dom, ok));
    if (!ok)
        return Fail(r);
    // A group without a domain object is valid; its two domain fields stay null.
    if (!d)
        return r;
    qlnsat_domaininfo_t *di = getDomainInfoFromWrapper(env, d.get());
    // An exception from the conversion fails the group as well. A null result without an exception
    // is accepted below and gives a group without domain texts.
    if (Pending(env)) {
        Fail(di);
        return Fail(r);
    }
    if (di == nullptr)
        return r;
    // The domain record's two texts are taken over: unlinked from it, chained to the group.
    char *texts[2] = {di->domaintype, di->domainname};
    // The order must match texts: index 0 is the type and index 1 the name.
    char **fields[2] = {&r->domaintype, &r->domainname};
    for (int i = 0; i < 2; i++) {
        // A text has to leave the domain record before that record is freed, or the group would
        // point to released memory. If unlinking fails, the text stays with di, is freed with it,
        // and the group's field stays null.
        if (texts[i] != nullptr && qlnsAtUnlinkMemory(texts[i]) == 0) {
            // After unlinking, the text belongs to no root, so it must either be linked to the
            // group or be freed at once.
            if (qlnsAtLinkMemory(r, texts[i]) == 0)
                *fields[i] = texts[i];
            else
                qlnsAtFree(texts[i]);
        }
    }
    // Done after the loop: this releases the domain record and any text that was not taken over.
    qlnsAtFree(di);
    return r;
}

pd_prpl_attribs_t *getPrincipalAttributesFromWrapper(JNIEnv *env, jobject obj)
{
    Local<jclass> cls(env, ClassOrDiag(env, obj));
    if (!cls)
        return nullptr;
    jmethodID m[5];
    if (!gPrincipal.Get(env, cls.get(), m)) {
        Diag("getPrincipalAttributesFromWrapper: NULL method id");
        return nullptr;
    }
    jmethodID name = m[0], type = m[1], exp = m[2], cp = m[3], cap = m[4];
    auto *r = NewRecord<pd_prpl_attribs_t>();
    if (r == nullptr)
        return nullptr;
    // expiry is a pointer to an int, so the int needs a block of its own, and that must exist
    // before the getter's value is stored through it below.
    r->expiry = static_cast<int *>(ChainBlock(r, (int)sizeof(int)));
    if (r->expiry == nullptr || ChainText(env, obj, name, r, &r->name) == TextRead::kFailed)
        return Fail(r);
    bool ok = true;
    r->prpl_type = CallInt(env, obj, type, ok);
    // Each getter runs only if the ones before it returned normally, since Java must not be called
    // with an exception pending. A throw at any step leaves ok false and the record is freed at
    // the end.
    if (ok)
        *r->expiry = CallInt(env, obj, exp, ok);
    if (ok)
        r->can_proxy = CallInt(env, obj, cp, ok);
    if (ok)
        r->can_accept_proxy = CallInt(env, obj, cap, ok);
    return ok ? r : Fail(r);
}

pd_domain_attribs_t *getPDDomainAttributesFromWrapper(JNIEnv *env, jobject obj)
{
    Local<jclass> cls(env, ClassOrDiag(env, obj));
    if (!cls)
        return nullptr;
    jmethodID m[2];
    if (!gPDDomain.Get(env, cls.get(), m)) {
        Diag("getPDDomainAttributesFromWrapper: can't find method ids");
        return nullptr;
    }
    jmethodID name = m[0], exp = m[1];
    auto *r = NewRecord<pd_domain_attribs_t>();
    if (r == nullptr)
        return nullptr;
    // As in the principal record, the expiry value lives in its own chained int, allocated before
    // it is written.
    r->expiry = static_cast<int *>(ChainBlock(r, (int)sizeof(int)));
    if (r->expiry == nullptr || ChainText(env, obj, name, r, &r->name) == TextRead::kFailed)
        return Fail(r);
    bool ok = true;
    *r->expiry = CallInt(env, obj, exp, ok);
    return ok ? r : Fail(r);
}

pd_attribs_t *getPDAttributesFromWrapper(JNIEnv *env, jobject obj)
{
    Local<jclass> cls(env, ClassOrDiag(env, obj));
    if (!cls)
        return nullptr;
    jmethodID m[3];
    if (!gPD.Get(env, cls.get(), m)) {
        Diag("getPDAttributesFromWrapper: failed to get method ids");
        return nullptr;
    }
    jmethodID file = m[0], root = m[1], type = m[2];
    auto *r = NewRecord<pd_attribs_t>();
    if (r == nullptr)
        return nullptr;
    // The nested details are chained to r, so they go away with it and are not freed separately.
    r->pd_store_details =
        static_cast<qlnsat_store_details_t *>(ChainBlock(r, (int)sizeof(qlnsat_store_details_t)));
    if (r->pd_store_details == nullptr)
        return Fail(r);
    r->pd_store_details->store_type = 0;
    // The file name goes into the directory-name field of the nested details. It is chained to r
    // and not to the nested block, which keeps everything under one root.
    if (ChainText(env, obj, file, r, &r->pd_store_details->utf8_dir_name) == TextRead::kFailed)
        return Fail(r);
    bool ok = true;
    r->is_root = CallInt(env, obj, root, ok);
    if (ok)
        r->type = CallInt(env, obj, type, ok);
    return ok ? r : Fail(r);
}

broker_attribs_t *getAuthBrokerAttributesFromWrapper(JNIEnv *env, jobject obj)
{
    Local<jclass> cls(env, ClassOrDiag(env, obj));
    if (!cls)
        return nullptr;
    jmethodID m[6];
    if (!gBrokerAttribs.Get(env, cls.get(), m)) {
        Diag("getAuthBrokerAttributesFromWrapper: Failed to find method ids");
        return nullptr;
    }
    jmethodID cluster = m[0], version = m[1], mode = m[2], cur = m[3], upd = m[4], dbg = m[5];
    auto *r = NewRecord<broker_attribs_t>();
    if (r == nullptr)
        return nullptr;
    // The texts are read in another order than the table lists them. This is harmless because each
    // id was given a name above; only the m[] indexes have to follow the table.
    if (ChainText(env, obj, version, r, &r->version) == TextRead::kFailed ||
        ChainText(env, obj, cluster, r, &r->cluster_name) == TextRead::kFailed)
        return Fail(r);
    bool ok = true;
    r->mode = CallInt(env, obj, mode, ok);
    if (ok)
        r->current_port = CallInt(env, obj, cur, ok);
    if (ok)
        r->updated_port = CallInt(env, obj, upd, ok);
    if (ok)
        r->debug_level = CallInt(env, obj, dbg, ok);
    return ok ? r : Fail(r);
}

qlnsat_store_details_t *getStoreDetailsFromWrapper(JNIEnv *env, jobject obj)
{
    Local<jclass> cls(env, ClassOrDiag(env, obj));
    if (!cls)
        return nullptr;
    jmethodID m[3];
    if (!gStore.Get(env, cls.get(), m)) {
        Diag("getStoreDetailsFromWrapper: Failed to get method ids");
        return nullptr;
    }
    jmethodID dir = m[0], obf = m[1], type = m[2];
    auto *r = NewRecord<qlnsat_store_details_t>();
    if (r == nullptr)
        return nullptr;
    if (ChainText(env, obj, dir, r, &r->utf8_dir_name) == TextRead::kFailed)
        return Fail(r);
    bool ok = true;
    // The getter returns an int and the value is stored unchanged, not reduced to 0 or 1.
    r->obfuscated = CallInt(env, obj, obf, ok);
    if (ok)
        r->store_type = CallInt(env, obj, type, ok);
    return ok ? r : Fail(r);
}

qlnsat_plugin_attribs_t *getPluginAttributesFromWrapper(JNIEnv *env, jobject obj)
{
    Local<jclass> cls(env, ClassOrDiag(env, obj));
    if (!cls)
        return nullptr;
    jmethodID m[1];
    if (!gPlugin.Get(env, cls.get(), m)) {
        Diag("getPluginAttributesFromWrapper: Failed to get method id");
        return nullptr;
    }
    jmethodID name = m[0];
    auto *r = NewRecord<qlnsat_plugin_attribs_t>();
    if (r == nullptr)
        return nullptr;
    // A null plugin name still gives a record, with plugin_name null; only a failed read returns
    // null.
    if (ChainText(env, obj, name, r, &r->plugin_name) == TextRead::kFailed)
        return Fail(r);
    return r;
}

qlnsat_trust_handling_t *getTrustInfoFromWrapper(JNIEnv *env, jobject obj)
{
    Local<jclass> cls(env, ClassOrDiag(env, obj));
    if (!cls)
        return nullptr;
    jmethodID m[3];
    if (!gTrust.Get(env, cls.get(), m)) {
        Diag("getTrustInfoFromWrapper: Failed to get method ids");
        return nullptr;
    }
    jmethodID type = m[0], count = m[1], hash = m[2];
    auto *r = NewRecord<qlnsat_trust_handling_t>();
    if (r == nullptr)
        return nullptr;
    bool ok = true;
    r->mode = CallInt(env, obj, type, ok);
    // The count is asked for only when the type getter did not throw; the 0 is just a filler, as
    // the next test leaves the method in that case.
    jint n = ok ? CallInt(env, obj, count, ok) : 0;
    if (!ok)
        return Fail(r);
    r->count = n;
    // With a count of zero or below there are no hashes to fetch: the record is returned with
    // digests null and the count as Java gave it.
    if (n < 1)
        return r;
    // An array of n pointers, followed by one block for each digest, all chained to r. For n = 3
    // that makes four blocks besides the root.
    r->digests = static_cast<unsigned char **>(ChainBlock(r, (int)(sizeof(unsigned char *) * n)));
    if (r->digests == nullptr)
        return Fail(r);
    for (jint i = 0; i < n; i++) {
        Local<jbyteArray> a(env, static_cast<jbyteArray>(env->CallObjectMethod(obj, hash, i)));
        if (Pending(env))
            return Fail(r);
        // A missing hash fails the whole record, so a returned record has a digest at each index
        // below count.
        if (!a) {
            Diag("Root Hash is NULL at index %d", (int)i);
            return Fail(r);
        }
        jsize len = env->GetArrayLength(a.get());
        // The length must match exactly: the block below has this fixed size and the copy takes
        // len bytes, so a longer array would run past it and a shorter one would leave part of the
        // digest zero.
        if (len != QLNSAT_SHA1_DIGEST_SIZE) {
            Diag("Invalid root hash length %d at index %d", (int)len, (int)i);
            return Fail(r);
        }
        auto *d = static_cast<unsigned char *>(ChainBlock(r, QLNSAT_SHA1_DIGEST_SIZE));
        if (d == nullptr)
            return Fail(r);
        env->GetByteArrayRegion(a.get(), 0, len, reinterpret_cast<jbyte *>(d));
        if (Pending(env))
            return Fail(r);
        // The pointer is stored only once the digest has been copied completely.
        r->digests[i] = d;
    }
    return r;
}

qlnsat_scache_params_t *getSessionCacheParamsFromWrapper(JNIEnv *env, jobject obj)
{
    Local<jclass> cls(env, ClassOrDiag(env, obj));
    if (!cls)
        return nullptr;
    jmethodID m[4];
    if (!gCache.Get(env, cls.get(), m)) {
        DiagNoNewline("getSessionCacheParamsFromWrapper: Unable get method ID.");
        return nullptr;
    }
    jmethodID name = m[0], max = m[1], storage = m[2], inuse = m[3];
    auto *r = NewRecord<qlnsat_scache_params_t>();
    if (r == nullptr)
        return nullptr;
    if (ChainText(env, obj, name, r, &r->cache_name) == TextRead::kFailed)
        return Fail(r);
    bool ok = true;
    // There is no helper for booleans, so the exception is tested directly instead of through ok.
    jboolean used = env->CallBooleanMethod(obj, inuse);
    if (Pending(env))
        return Fail(r);
    r->in_use = used ? 1 : 0;
    r->max_size = CallInt(env, obj, max, ok);
    if (ok)
        r->storage = CallInt(env, obj, storage, ok);
    return ok ? r : Fail(r);
}

qlnsat_log_attrib_t *getAttributesFromWrapper(JNIEnv *env, jobjectArray attrs)
{
    jsize n = attrs != nullptr ? env->GetArrayLength(attrs) : 0;
    // A null or empty array still gives one zeroed element, so that a null result can only mean
    // failure. The number of attributes is not returned; the caller has to take it from the Java
    // array.
    auto *block = static_cast<qlnsat_log_attrib_t *>(
        qlnsAtAlloc((int)(sizeof(qlnsat_log_attrib_t) * (n > 0 ? n : 1))));
    if (block == nullptr) {
        Diag("Unable to allocate mememory.");
        return nullptr;
    }
    memset(block, 0, sizeof(qlnsat_log_attrib_t) * (n > 0 ? n : 1));
    for (jsize i = 0; i < n; i++) {
        Local<jobject> e(env, env->GetObjectArrayElement(attrs, i));
        if (Pending(env))
            return Fail(block);
        // A null element is an error and is not skipped, so block[i] corresponds to attrs[i].
        if (!e) {
            Diag("Unable to access Object array : attribute_objs.");
            return Fail(block);
        }
        Local<jclass> cls(env, ClassOf(env, e.get()));
        if (!cls) {
            Diag("Unable to get Java Object attrib_class");
            return Fail(block);
        }
        // The ids are looked up from the class of each element, as an object array may hold
        // objects of different classes.
        jmethodID m[2];
        if (!gAttrib.Get(env, cls.get(), m)) {
            Diag("Unable to get Java method from attrib_class");
            return Fail(block);
        }
        jmethodID name = m[0], type = m[1];
        bool ok = true;
        jint t = CallInt(env, e.get(), type, ok);
        if (!ok)
            return Fail(block);
        // This must come before the lookup below, which uses t as an index into the three entries
        // of gAttribValue.
        if (t < 0 || t > 2) {
            Diag("Unknow attribute type");
            return Fail(block);
        }
        jmethodID vm[1];
        if (!gAttribValue[t].Get(env, cls.get(), vm)) {
            Diag("Unable to get Java method from attrib_class");
            return Fail(block);
        }
        jmethodID value = vm[0];
        qlnsat_log_attrib_t *a = &block[i];
        a->type = t;
        // The elements are parts of one allocation, so the texts are chained to the start of the
        // block and not to the single element. One free of the block releases them all.
        if (ChainText(env, e.get(), name, block, &a->name, true) == TextRead::kFailed)
            return Fail(block);
        // The type stored in the element tells a reader which member of value was set: text for 0,
        // number for 1 and 2. For names and string values alike, "NULL" is treated as absent.
        if (t == 0) {
            if (ChainText(env, e.get(), value, block, &a->value.text, true) == TextRead::kFailed)
                return Fail(block);
        } else if (t == 1) {
            a->value.number = CallInt(env, e.get(), value, ok);
        } else {
            a->value.number = (intptr_t)CallLong(env, e.get(), value, ok);
        }
        // Covers both number branches. The text branch leaves ok true and has handled its own
        // failure.
        if (!ok)
            return Fail(block);
    }
    return block;
}

void *getConnectionhandleFromWrapper(JNIEnv *env, jobject obj)
{
    Local<jclass> cls(env, ClassOf(env, obj));
    if (!cls) {
        DiagNoNewline("AtConnectionInfo Class is Null");
        return nullptr;
    }
    jmethodID m[1];
    if (!gConnHandle.Get(env, cls.get(), m)) {
        DiagNoNewline("Unable to find accessor for connection handle");
        return nullptr;
    }
    bool ok = true;
    jlong h = CallLong(env, obj, m[0], ok);
    // Nothing is allocated here, so there is nothing to free on failure; the pointer value comes
    // from the Java object.
    return ok ? HandleFromJava(h) : nullptr;
}

void *getPluginInfosFromWrapper(JNIEnv *env, jobject obj, int *count)
{
    Local<jclass> cls(env, ClassOf(env, obj));
    if (!cls) {
        Diag("Unable to get Java Object AtPluginInfosHadle");
        return nullptr;
    }
    jmethodID m[2];
    if (!gPluginInfos.Get(env, cls.get(), m)) {
        Diag("Unable to get method ID in getPluginInfosFromWrapper()");
        return nullptr;
    }
    jmethodID h = m[0], c = m[1];
    bool ok = true;
    jlong handle = CallLong(env, obj, h, ok);
    jint n = ok ? CallInt(env, obj, c, ok) : 0;
    if (!ok)
        return nullptr;
    // The count is written only after both getters have succeeded, so on failure the caller's
    // variable keeps its old value. A caller that does not need the count may pass null.
    if (count != nullptr)
        *count = n;
    return HandleFromJava(handle);
}

int getAtProfileFromWrapper(JNIEnv *env, jobject profile, qlnsat_profile_t *out)
{
    // This method reports by number instead of by pointer: 0 for success, 24578 for a null profile
    // or a text that was refused, and -1 for the other failures.
    if (profile == nullptr) {
        DiagNoNewline("getAtProfileFromWrapper:: profile is NULL");
        return 24578;
    }
    Local<jclass> cls(env, ClassOf(env, profile));
    if (!cls) {
        DiagNoNewline("getAtProfileFromWrapper:: GetObjectClass returns NULL");
        return -1;
    }
    // failures, fields and the ids in m share one index with kProfileGetters: index 2, for
    // example, is the catalog directory in all four.
    static const char *const failures[4] = {
        "getAtProfileFromWrapper:: strdup failed home_dir.",
        "getAtProfileFromWrapper:: strdup failed for data_dir.",
        "getAtProfileFromWrapper:: strdup failed for catalog_dir.",
        "getAtProfileFromWrapper:: strdup failed for use_lib_path."};
    jmethodID m[4];
    if (!gProfile.Get(env, cls.get(), m)) {
        DiagNoNewline("getAtProfileFromWrapper:: GetMethodID returns NULL");
        return -1;
    }
    char **fields[4] = {&out->kqr_home_dir, &out->kqr_data_dir, &out->kqr_catalog_dir,
                        &out->kqr_use_libpath};
    // All four are cleared before the first read, so a getter that returns null leaves a null
    // field. The returns above this point leave *out untouched.
    for (int i = 0; i < 4; i++)
        *fields[i] = nullptr;
    // Frees the fields before upto and sets them to null again, so a failed call leaves no strings
    // behind. An error at i = 2 frees fields 0 and 1; a skipped field is null, which free accepts.
    auto undo = [&](int upto) {
        for (int j = 0; j < upto; j++) {
            free(*fields[j]);
            *fields[j] = nullptr;
        }
    };
    for (int i = 0; i < 4; i++) {
        Local<jstring> s(env, static_cast<jstring>(env->CallObjectMethod(profile, m[i])));
        if (Pending(env)) {
            undo(i);
            return -1;
        }
        std::string text;
        const JavaText r = ReadJavaText(env, s.get(), text);
        if (r == JavaText::kRefused) {
            // The strings are released before the exception is raised, and the caller gets the
            // code as well as the exception.
            undo(i);
            ThrowAtException(env, 24578);
            return 24578;
        }
        // A null string is not an error; the field stays null and the loop goes on. The others are
        // strdup copies, which are released with free and not with qlnsAtFree.
        if (r != JavaText::kText)
            continue;
        *fields[i] = strdup(text.c_str());
        if (*fields[i] == nullptr) {
            DiagNoNewline("%s", failures[i]);
            undo(i);
            return -1;
        }
    }
    return 0;
}

extern "C" int authInfoCallback(void *context, const char *prompt, int prompt_len,
                                char **reply, int *reply_len)
{
    auto *ctx = static_cast<AuthCallbackContext *>(context);
    if (ctx == nullptr || reply == nullptr || reply_len == nullptr)
        return -1;
    JNIEnv *env = ctx->env;
    // The library may ask several times during one call. If an earlier step left an exception
    // pending, Java must not be called again, so the prompt is refused.
    if (Pending(env))
        return -1;
    // A negative prompt_len means that the prompt ends at its terminator. "PIN" with -1 gives 3
    // through strlen; with a length of 4 that includes the terminator, the loop below cuts it to 3
    // as well.
    size_t plen = prompt == nullptr ? 0
                  : prompt_len >= 0 ? (size_t)prompt_len
                                    : strlen(prompt);
    // A prompt may end with its terminator inside the length; the Java text does not.
    while (plen > 0 && prompt[plen - 1] == '\0')
        plen--;
    // A null prompt ends in the same -1 as a failed conversion, without asking Java. An empty
    // prompt is different: it is passed on for conversion with length 0.
    Local<jstring> p(env, prompt != nullptr ? Utf8ToJavaN(env, prompt, plen) : nullptr);
    if (!p)
        return -1;
    jclass cls = nullptr;
    jmethodID m = nullptr;
    if (gAuthCallBack.Get(env, &cls, &m) != NamedMethodCache::kFound)
        return -1;
    // A null reply from Java counts as a refusal and gives -1, just like an exception.
    Local<jstring> r(env, static_cast<jstring>(env->CallObjectMethod(ctx->auth_info, m, p.get())));
    if (Pending(env) || !r)
        return -1;
    std::string text;
    if (!JavaToUtf8(env, r.get(), text))
        return -1;
    // The library gets a pointer into the context's own copy and not a block to free. The pointer
    // holds only while the context lives and its string stays in place, so replies must not be
    // cleared, nor its elements moved, while the library may still read them. The length leaves
    // out the terminator.
    ctx->replies.push_back(std::move(text));
    *reply = ctx->replies.back().data();
    *reply_len = (int)ctx->replies.back().size();
    return 0;
}

}  // namespace authbridge
