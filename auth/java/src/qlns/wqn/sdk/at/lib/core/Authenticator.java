package qlns.wqn.sdk.at.lib.core;

import java.net.Socket;
import qlns.wqn.sdk.at.comm.struct.AtAuthInfo;
import qlns.wqn.sdk.at.comm.struct.AtBrokerAttributes;
import qlns.wqn.sdk.at.comm.struct.AtBrokerInfo;
import qlns.wqn.sdk.at.comm.struct.AtConnectionInfo;
import qlns.wqn.sdk.at.comm.struct.AtCredStoreInfo;
import qlns.wqn.sdk.at.comm.struct.AtCredential;
import qlns.wqn.sdk.at.comm.struct.AtDomainBrokerInfo;
import qlns.wqn.sdk.at.comm.struct.AtDomainInfo;
import qlns.wqn.sdk.at.comm.struct.AtGenericAttribute;
import qlns.wqn.sdk.at.comm.struct.AtGroupDetails;
import qlns.wqn.sdk.at.comm.struct.AtGroupInfo;
import qlns.wqn.sdk.at.comm.struct.AtPDDomainAttributes;
import qlns.wqn.sdk.at.comm.struct.AtPDPrincipalAttributes;
import qlns.wqn.sdk.at.comm.struct.AtPDPrincipalsHandle;
import qlns.wqn.sdk.at.comm.struct.AtPDRsHandle;
import qlns.wqn.sdk.at.comm.struct.AtPluginAttributes;
import qlns.wqn.sdk.at.comm.struct.AtPluginAttributesEx;
import qlns.wqn.sdk.at.comm.struct.AtPluginInfosHandle;
import qlns.wqn.sdk.at.comm.struct.AtPluginsAttributes;
import qlns.wqn.sdk.at.comm.struct.AtPrincipalDetails;
import qlns.wqn.sdk.at.comm.struct.AtPrivateDomainAttributes;
import qlns.wqn.sdk.at.comm.struct.AtPrivateDomainsHandle;
import qlns.wqn.sdk.at.comm.struct.AtProfile;
import qlns.wqn.sdk.at.comm.struct.AtReadRetry;
import qlns.wqn.sdk.at.comm.struct.AtSessionCacheParams;
import qlns.wqn.sdk.at.comm.struct.AtTrustInfo;
import qlns.wqn.sdk.at.comm.struct.AtUserInfo;
import qlns.wqn.sdk.at.comm.struct.AtVersion;
import qlns.wqn.sdk.at.comm.struct.AtWriteRetry;

/**
 * The authentication API. Handles are the library's pointers held in a long; failures are
 * thrown as {@link qlns.wqn.sdk.at.exception.QLNSAtException}.
 */
public class Authenticator {
    static {
        System.loadLibrary("AuthBridge");
    }

    public Authenticator() {
    }

    /**
     * Opens a library handle. The version is read through its getMajorCode() and
     * getMinorCode() methods (an {@link AtVersion}, or null for the library's own).
     */
    public native long atInit(Object version);

    /** As {@link #atInit}, with the directories of the profile. */
    public native long atInitEx(Object version, AtProfile profile);

    public native long atTerminate(long handle);

    public native void qlnsAtFree(long block);

    public native String atAuthenticate(long handle, AtUserInfo user, AtBrokerInfo broker);

    public native String atWebAuthenticate(long handle, AtUserInfo user, AtBrokerInfo broker);

    public native String atAuthenticateEx(long handle, AtAuthInfo input, int mode);

    public native int atWebCredentialVerify(long handle, String webCredential, String second);

    public native AtObject atExtractCredentialInfo(long handle, String credential);

    public native String[] atGetCredentials(long handle, AtUserInfo user, AtBrokerInfo broker,
                                            int localOnly);

    public native String[] atGetMyCredentials(long handle);

    public native String[] atGetTrustedRootCredentials(long handle);

    public native int atDeleteCredentialFromStore(long handle, AtUserInfo user,
                                                  AtBrokerInfo broker, int localOnly);

    public native int atDeleteExpiredCredentialsFromStore(long handle);

    public native String atCredentialRenew(long handle, AtUserInfo user, AtBrokerInfo broker);

    public native AtCredential atGetRootBrokerCredential(long handle);

    public native int atIsAtCredential(long handle, String credential);

    public native AtPrincipalDetails atValidatePrincipal(long handle, AtUserInfo user,
                                                         AtBrokerInfo broker);

    public native AtGroupDetails atValidateGroup(long handle, AtGroupInfo group,
                                                 AtBrokerInfo broker);

    public native String atGetDisplayName(long handle, AtUserInfo user, String exportedName);

    public native String atGetExportedName(long handle, String credential);

    public native String atExtractIssuerUuid(long handle, String credential);

    public native String atGetBrokerUuid(long handle, AtBrokerInfo broker);

    public native int atSetupTrust(long handle, AtBrokerInfo broker, int securityLevel,
                                   AtTrustInfo trust);

    public native int atRemoveTrust(long handle, String brokerHost, String rootPrincipal);

    public native int atAddTrust();

    public native String atGetSystemDefaultTrustDirectory(long handle);

    public native int atGetSecurityLevel(long handle);

    public native int atSetSecurityLevel(long handle, int level);

    // Secure connections and the session cache. A connection is the library's connection
    // handle; an array is the handle of a library array, its element chosen by an index.

    public native long atConnectionLibraryInit();

    public native long atConnLibraryShutdown(long connLibrary);

    public native int getFileDescriptor(Socket socket);

    public native AtConnectionInfo atSecConnAccept(int socket, String name, int service,
                                                   AtConnectionInfo conn);

    public native AtConnectionInfo atSecConnConnect(int socket, String name, int service,
                                                    AtConnectionInfo conn);

    public native AtConnectionInfo atSecConnAcceptEx(long handle, int socket, String name,
                                                     int service, AtConnectionInfo conn);

    public native AtConnectionInfo atSecConnConnectEx(long handle, int socket, String name,
                                                      int service, String target,
                                                      AtConnectionInfo conn);

    public native byte[] atSecConnRead(long conn, int length);

    public native byte[] atSecConnReadEx(long conn, int length, int reserved, AtReadRetry retry);

    public native int atSecConnWrite(long conn, byte[] data, int length);

    public native int atSecConnWriteEx(long conn, byte[] data, int length, AtWriteRetry retry);

    public native int atSecConnClose(long conn);

    public native int atSecConnCloseEx(long conn, int mode);

    public native int atSecConnUnidirClose(long conn);

    public native int atDataPending(long conn);

    public native int atSessionCacheInit(long handle, AtSessionCacheParams params, int flag);

    public native int atSessionCacheRemove(long handle, String cacheName, int flag);

    public native int atSessionFreeCacheHandle(long handle, long cache);

    public native int atGetEConnReset();

    // Private domain repositories, domains, principals and plug-ins.

    public native AtPDRsHandle atGetPDRs(long handle);

    public native AtPrivateDomainAttributes atGetPDAttributes(long pdrs, int index);

    public native int atSetPDAttributes(long handle, AtPrivateDomainAttributes attributes);

    public native AtPrivateDomainsHandle atGetPDDomainsHandle(long pdrs, int index);

    public native AtPDDomainAttributes atGetPDDomainAttributes(long domains, int index);

    public native int atSetPDDomainAttributes(long domain, AtPDDomainAttributes attributes);

    public native long atFindPDDomain(long pdrs, int index, String domain);

    public native long atCreatePDDomain(long pdrs, int index, String domain,
                                        AtPDDomainAttributes attributes);

    public native int atDeletePDDomain(long pdrs, int index, String domain);

    public native AtPDPrincipalsHandle atGetPDPrincipalsHandle(long domains, int index);

    public native AtPDPrincipalAttributes atGetPDPrincipals(long principals, int index);

    public native AtPDPrincipalAttributes atGetPDPrincipal(long principal);

    public native int atSetPDPrincipal(long principal, AtPDPrincipalAttributes attributes);

    public native long atFindPDPrincipal(long pdrs, int index, String domain, String principal);

    public native long atCreatePDPrincipal(long domain, String principal, String password,
                                           AtPDPrincipalAttributes attributes);

    public native int atDeletePDPrincipal(long principal);

    public native int atChangePassword(long principal, String oldPassword, String newPassword,
                                       String newPasswordAgain);

    public native AtPluginInfosHandle atGetPluginInfosHandle(long handle);

    public native int atFreePluginInfos(AtPluginInfosHandle plugins);

    public native AtPluginAttributes atGetPluginAttribs(long plugins, int index);

    public native AtPluginAttributesEx atGetPluginAttribsEx(long plugins, int index);

    public native int atSetPluginAttribs(long plugins, int index, String source, int which);

    public native int atSetPluginExpiry(long plugins, int index, int type, long interval);

    public native AtPluginsAttributes atGetPluginsAttribs(long handle);

    public native long atAddPlugin(long handle, String sharedLibrary, AtPluginAttributes attributes);

    public native long atFindPluginInfo(long handle, String pluginName);

    public native long atFindPluginInfo1(long handle, AtDomainInfo domain);

    // Stores, domain maps and broker attributes.

    public native AtCredStoreInfo atGetStoreDetails(long handle);

    public native int atSetStoreDetails(long handle, AtCredStoreInfo store);

    public native int atAddDomainInfoEntry(long handle, AtDomainBrokerInfo entry, int map);

    public native int atDeleteDomainInfoEntry(long handle, AtDomainBrokerInfo entry, int map);

    public native AtDomainBrokerInfo[] atGetDomainBrokerEntries(long handle, int map);

    public native AtObject atGetBrokerInfos(long handle, AtDomainInfo domain);

    public native AtObject atGetDomainInfos(long handle, AtBrokerInfo broker);

    public native String atGetFullyQualifiedHostName(long handle);

    public native String atGetLocalConfigFileName(long handle);

    public native AtBrokerAttributes atGetAuthBrokerAttribs(long handle);

    public native int atSetAuthBrokerAttribs(long handle, AtBrokerAttributes attributes);

    public native int atGetAttribIsZNXExchangeInstalled(long handle);

    public native int atSetAttribIsZNXExchangeInstalled(long handle, int flag);

    public native String atQuiesce(long handle, AtBrokerInfo broker, String directory);

    public native int atSetClockSkewTolerance(long handle, int seconds);

    public native int atGetClockSkewTolerance(long handle);

    public native int atSetAuthBrokerTag(long handle, String tag);

    public native String atGetAuthBrokerTag(long handle);

    public native int atSetRootBrokerTag(long handle, String tag);

    public native String atGetRootBrokerTag(long handle);

    public native int atSetDomainDiscoveryInterval(long handle, int interval);

    public native int atGetDomainDiscoveryInterval(long handle);

    public native String[] atGetRootBroker(long handle);

    public native int atSetLogAttribs(long handle, AtGenericAttribute[] attributes);
}
