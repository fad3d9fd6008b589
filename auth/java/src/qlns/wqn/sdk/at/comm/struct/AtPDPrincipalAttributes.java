package qlns.wqn.sdk.at.comm.struct;

/** Attributes of a private-domain principal: given to the library and as it reports them. */
public class AtPDPrincipalAttributes {
    private final String principalName;
    private final int principalType;
    private final int expiryInterval;
    private final int canProxyFlag;
    private final int canAcceptProxyFlag;

    public AtPDPrincipalAttributes(String principalName, int principalType, int expiryInterval, int canProxyFlag, int canAcceptProxyFlag) {
        this.principalName = principalName;
        this.principalType = principalType;
        this.expiryInterval = expiryInterval;
        this.canProxyFlag = canProxyFlag;
        this.canAcceptProxyFlag = canAcceptProxyFlag;
    }

    public String getPrincipalName() {
        return principalName;
    }

    public int getPrincipalType() {
        return principalType;
    }

    public int getExpiryInterval() {
        return expiryInterval;
    }

    public int getCanProxyFlag() {
        return canProxyFlag;
    }

    public int getCanAcceptProxyFlag() {
        return canAcceptProxyFlag;
    }
}
