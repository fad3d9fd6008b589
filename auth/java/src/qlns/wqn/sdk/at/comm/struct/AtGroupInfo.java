package qlns.wqn.sdk.at.comm.struct;

/** A group of a domain, for group validation. */
public class AtGroupInfo {
    private final AtDomainInfo domainInfo;
    private final String groupName;

    public AtGroupInfo(AtDomainInfo domainInfo, String groupName) {
        this.domainInfo = domainInfo;
        this.groupName = groupName;
    }

    public AtDomainInfo getDomainInfo() {
        return domainInfo;
    }

    public String getGroupName() {
        return groupName;
    }
}
