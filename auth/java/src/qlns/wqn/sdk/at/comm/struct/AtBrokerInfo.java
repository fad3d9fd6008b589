package qlns.wqn.sdk.at.comm.struct;

/** A broker: its host name and port (the library keeps the port's low 32 bits). */
public class AtBrokerInfo {
    private final String brokerName;
    private final long port;

    public AtBrokerInfo(String brokerName, int port) {
        this.brokerName = brokerName;
        this.port = port;
    }

    public AtBrokerInfo(String brokerName, long port) {
        this.brokerName = brokerName;
        this.port = port;
    }

    public String getBrokerName() {
        return brokerName;
    }

    public long getPort() {
        return port;
    }
}
