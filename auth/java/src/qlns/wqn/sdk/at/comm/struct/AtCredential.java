package qlns.wqn.sdk.at.comm.struct;

/** The details of one credential. */
public class AtCredential {
    private final AtUserInfo userInfo;
    private final String[] groups;
    private final String issuer;
    private final String subject;
    private final String expiry;
    private final int rootBroker;
    private final byte[] hash;
    private final String extra;
    private final int webCredential;
    private final int canProxy;
    private final int canAcceptProxy;

    public AtCredential(AtUserInfo userInfo, String[] groups, String issuer, String subject, String expiry, int rootBroker, byte[] hash, String extra, int webCredential, int canProxy, int canAcceptProxy) {
        this.userInfo = userInfo;
        this.groups = groups;
        this.issuer = issuer;
        this.subject = subject;
        this.expiry = expiry;
        this.rootBroker = rootBroker;
        this.hash = hash;
        this.extra = extra;
        this.webCredential = webCredential;
        this.canProxy = canProxy;
        this.canAcceptProxy = canAcceptProxy;
    }

    public AtUserInfo getUserInfo() {
        return userInfo;
    }

    public String[] getGroups() {
        return groups;
    }

    public String getIssuer() {
        return issuer;
    }

    public String getSubject() {
        return subject;
    }

    public String getExpiry() {
        return expiry;
    }

    public int getRootBroker() {
        return rootBroker;
    }

    public byte[] getHash() {
        return hash;
    }

    public String getExtra() {
        return extra;
    }

    public int getWebCredential() {
        return webCredential;
    }

    public int getCanProxy() {
        return canProxy;
    }

    public int getCanAcceptProxy() {
        return canAcceptProxy;
    }
}
