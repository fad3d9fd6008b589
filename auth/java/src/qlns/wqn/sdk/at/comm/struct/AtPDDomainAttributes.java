package qlns.wqn.sdk.at.comm.struct;

/** Attributes of a private domain: its name and credential expiry interval in seconds. */
public class AtPDDomainAttributes {
    private final String domainName;
    private final int expiryInterval;

    public AtPDDomainAttributes(String domainName, int expiryInterval) {
        this.domainName = domainName;
        this.expiryInterval = expiryInterval;
    }

    public String getDomainName() {
        return domainName;
    }

    public int getExpiryInterval() {
        return expiryInterval;
    }
}
