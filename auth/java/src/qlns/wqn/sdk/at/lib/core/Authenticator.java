package qlns.wqn.sdk.at.lib.core;

import qlns.wqn.sdk.at.comm.struct.AtAuthInfo;
import qlns.wqn.sdk.at.comm.struct.AtBrokerInfo;
import qlns.wqn.sdk.at.comm.struct.AtCredential;
import qlns.wqn.sdk.at.comm.struct.AtGroupDetails;
import qlns.wqn.sdk.at.comm.struct.AtGroupInfo;
import qlns.wqn.sdk.at.comm.struct.AtPrincipalDetails;
import qlns.wqn.sdk.at.comm.struct.AtProfile;
import qlns.wqn.sdk.at.comm.struct.AtTrustInfo;
import qlns.wqn.sdk.at.comm.struct.AtUserInfo;
import qlns.wqn.sdk.at.comm.struct.AtVersion;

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
}
