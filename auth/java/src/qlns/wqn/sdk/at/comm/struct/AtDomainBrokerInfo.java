package qlns.wqn.sdk.at.comm.struct;

/** One entry of a domain-to-broker map. */
public class AtDomainBrokerInfo {
    private final AtDomainInfo domainInfo;
    private final AtBrokerInfo brokerInfo;

    public AtDomainBrokerInfo(AtDomainInfo domainInfo, AtBrokerInfo brokerInfo) {
        this.domainInfo = domainInfo;
        this.brokerInfo = brokerInfo;
    }

    public AtDomainInfo getDomainInfo() {
        return domainInfo;
    }

    public AtBrokerInfo getBrokerInfo() {
        return brokerInfo;
    }
}
