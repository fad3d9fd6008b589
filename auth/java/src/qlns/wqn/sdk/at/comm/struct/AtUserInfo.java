package qlns.wqn.sdk.at.comm.struct;

/** A user of a domain, with a password when one is given. */
public class AtUserInfo {
    private final AtDomainInfo domainInfo;
    private final String userName;
    private final String password;

    public AtUserInfo(AtDomainInfo domainInfo, String userName, String password) {
        this.domainInfo = domainInfo;
        this.userName = userName;
        this.password = password;
    }

    public AtDomainInfo getDomainInfo() {
        return domainInfo;
    }

    public String getUserName() {
        return userName;
    }

    public String getPassword() {
        return password;
    }
}
