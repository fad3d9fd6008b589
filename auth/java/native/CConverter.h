// Java objects to the authentication library's records. Each converter reads the object only
// through its public getters and builds one record in library memory that a single qlnsAtFree
// releases; it prints a diagnostic and returns null when it cannot. A converter throws only
// QLNSAtException 24578 for a text that cannot be carried whole to the library;
// an exception raised by a getter is left pending for the native to see (Pending()).
#pragma once

#include <jni.h>

#include <list>
#include <string>

#include "qlnsat_api.h"

namespace authbridge {

// The two words the authentication callback is given: this call's environment and the
// AtAuthInfo object whose authCallBack answers the library's prompts.
struct AuthCallbackContext {
    JNIEnv *env;
    jobject auth_info;
    std::list<std::string> replies; // what the callback handed out, alive until the call ends
};

qlnsat_userinfo_t *getUserInfoFromWrapper(JNIEnv *env, jobject obj);
qlnsat_domaininfo_t *getDomainInfoFromWrapper(JNIEnv *env, jobject obj);
qlnsat_brokerinfo_t *getBrokerInfoFromWrapper(JNIEnv *env, jobject obj);
qlnsat_domain_broker_entry_t *getDomainBrokerEntryFromWrapper(JNIEnv *env, jobject obj);
qlnsat_authinfo1_t *getAuthInfoFromWrapper(JNIEnv *env, jobject obj);
qlnsat_groupinfo_t *getGroupInfoFromWrapper(JNIEnv *env, jobject obj);
pd_prpl_attribs_t *getPrincipalAttributesFromWrapper(JNIEnv *env, jobject obj);
pd_domain_attribs_t *getPDDomainAttributesFromWrapper(JNIEnv *env, jobject obj);
pd_attribs_t *getPDAttributesFromWrapper(JNIEnv *env, jobject obj);
broker_attribs_t *getAuthBrokerAttributesFromWrapper(JNIEnv *env, jobject obj);
qlnsat_store_details_t *getStoreDetailsFromWrapper(JNIEnv *env, jobject obj);
qlnsat_plugin_attribs_t *getPluginAttributesFromWrapper(JNIEnv *env, jobject obj);
qlnsat_trust_handling_t *getTrustInfoFromWrapper(JNIEnv *env, jobject obj);
qlnsat_scache_params_t *getSessionCacheParamsFromWrapper(JNIEnv *env, jobject obj);
// One record per element of the Java array (its length is the caller's to read).
qlnsat_log_attrib_t *getAttributesFromWrapper(JNIEnv *env, jobjectArray attrs);

// The connection handle of an AtConnectionInfo, or 0.
void *getConnectionhandleFromWrapper(JNIEnv *env, jobject obj);
// The plug-in info array handle of an AtPluginInfosHandle and its count (left as it was on a
// failure), or 0.
void *getPluginInfosFromWrapper(JNIEnv *env, jobject obj, int *count);

// Fills the four texts of the profile with heap copies (strdup; the caller frees them): 0,
// 24578 for a null profile or a text that cannot be carried whole (thrown), -1 when the
// object cannot be read.
int getAtProfileFromWrapper(JNIEnv *env, jobject profile, qlnsat_profile_t *out);

// The library's prompt callback: asks authCallBack of the context's AtAuthInfo. The reply is
// kept in the context's reply list until the authentication call returns.
extern "C" int authInfoCallback(void *context, const char *prompt, int prompt_len,
                                char **reply, int *reply_len);

}  // namespace authbridge
