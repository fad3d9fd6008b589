package qlns.wqn.sdk.at.comm.struct;

/** The broker-wide default expiry intervals of credentials (seconds). */
public class AtPluginsAttributes {
    private final long credentialExpiry;
    private final long serviceExpiry;
    private final long userExpiry;

    public AtPluginsAttributes(long credentialExpiry, long serviceExpiry, long userExpiry) {
        this.credentialExpiry = credentialExpiry;
        this.serviceExpiry = serviceExpiry;
        this.userExpiry = userExpiry;
    }

    public long getCredentialExpiry() {
        return credentialExpiry;
    }

    public long getServiceExpiry() {
        return serviceExpiry;
    }

    public long getUserExpiry() {
        return userExpiry;
    }
}
