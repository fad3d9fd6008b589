package qlns.wqn.sdk.at.comm.struct;

/** A domain: its name and type. */
public class AtDomainInfo {
    private final String domainName;
    private final String domainType;

    public AtDomainInfo(String domainName, String domainType) {
        this.domainName = domainName;
        this.domainType = domainType;
    }

    public String getDomainName() {
        return domainName;
    }

    public String getDomainType() {
        return domainType;
    }
}
