// The authentication library's records to Java objects. Each converter only reads the record
// (the native frees it afterwards) and returns a new local reference, or null after printing a
// diagnostic; it never throws. An exception raised by the virtual machine while building is
// left pending (Pending()).
#pragma once

#include <jni.h>

#include "qlnsat_api.h"

namespace authbridge {

jobject getDomainInfoFromLibrary(JNIEnv *env, const qlnsat_domaininfo_t *d);
jobject getBrokerInfoFromLibrary(JNIEnv *env, const qlnsat_brokerinfo_t *b);
jobject getUserInfoFromLibrary(JNIEnv *env, const qlnsat_userinfo_t *u);
jobject getUserIdFromLibrary(JNIEnv *env, int tag, int number, const char *text);
jobject getGroupIdFromLibrary(JNIEnv *env, int tag, int number, const char *text);
jobject getPrincipalDetailsFromLibrary(JNIEnv *env, const qlnsat_prpl_details_t *p);
jobject getGroupDetailsFromLibrary(JNIEnv *env, const qlnsat_group_details_t *g);
jobject getCredentialDetailsFromLibrary(JNIEnv *env, const qlnsat_credential_detials_t *c);
jobject getAuthBrokerAttributesFromLibrary(JNIEnv *env, const broker_attribs_t *a);
jobject getStoreDetailsFromLibrary(JNIEnv *env, const qlnsat_store_details_t *s);
jobject getPDAttribsFromLibrary(JNIEnv *env, const pd_attribs_t *a);
jobject getPDDomainAttributesFromLibrary(JNIEnv *env, const pd_domain_attribs_t *a);
jobject getPDPrinicipalAttribsFromLibrary(JNIEnv *env, const pd_prpl_attribs_t *a);
jobject getPluginAttribsFromLibrary(JNIEnv *env, const qlnsat_plugin_attribs_t *a, int index);
jobject getPluginAttribsExFromLibrary(JNIEnv *env, const qlnsat_plugin_attribs_ex_t *a,
                                      int index);
jobject getPluginsAttribsFromLibrary(JNIEnv *env, const qlnsat_plugins_attribs_t *a);
jobject getConnectionFromLibrary(JNIEnv *env, void *handle, const char *peer_cred,
                                 int connected, jobject existing);
// Sets the connection handle of the object to 0: 0, or -1 when that cannot be done.
int setConnHandleFromLibrary(JNIEnv *env, jobject conn);

jobjectArray getCredentialsFromLibrary(JNIEnv *env, char *const *creds, int count);
jobjectArray getRootBrokerFromLibrary(JNIEnv *env, char *const *brokers, int count);
jobjectArray getGroupsInfoFromLibrary(JNIEnv *env, char *const *groups, int count);
jobjectArray getDomainObjectsFromLibrary(JNIEnv *env, const qlnsat_domaininfo_t *d, int count);
jobjectArray getBrokerObjectsFromLibrary(JNIEnv *env, const qlnsat_brokerinfo_t *b, int count);
jobjectArray getDomainBrokerEntriesFromLibrary(JNIEnv *env,
                                               const qlnsat_domain_broker_entry_t *e,
                                               int count);
jobjectArray getGenericAttributeObjectsFromLibrary(JNIEnv *env, const qlnsat_plugin_attrib_t *a,
                                                   int count);
jobject getAtObjectsFromLibrary(JNIEnv *env, jobjectArray objs, jlong value);
jobject getAtObjectFromLibrary(JNIEnv *env, jobject obj, jlong value);

jobject getPDRsHandleFromLibrary(JNIEnv *env, void *handle, int count);
jobject getPDDomainsFromLibrary(JNIEnv *env, void *handle, int count);
jobject getPDPrinicipalsFromLibrary(JNIEnv *env, void *handle, int count);
jobject getPluginInfoFromLibrary(JNIEnv *env, void *handle, int count);

}  // namespace authbridge
