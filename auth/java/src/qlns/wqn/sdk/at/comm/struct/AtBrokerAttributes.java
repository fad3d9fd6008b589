package qlns.wqn.sdk.at.comm.struct;

/** Attributes of an authentication broker. */
public class AtBrokerAttributes {
    private final String brokerVersion;
    private final String clusterName;
    private final int serviceMode;
    private final int currentPort;
    private final int updatedPort;
    private final int debugLevel;

    public AtBrokerAttributes(String brokerVersion, String clusterName, int serviceMode, int currentPort, int updatedPort, int debugLevel) {
        this.brokerVersion = brokerVersion;
        this.clusterName = clusterName;
        this.serviceMode = serviceMode;
        this.currentPort = currentPort;
        this.updatedPort = updatedPort;
        this.debugLevel = debugLevel;
    }

    public String getBrokerVersion() {
        return brokerVersion;
    }

    public String getClusterName() {
        return clusterName;
    }

    public int getServiceMode() {
        return serviceMode;
    }

    public int getCurrentPort() {
        return currentPort;
    }

    public int getUpdatedPort() {
        return updatedPort;
    }

    public int getDebugLevel() {
        return debugLevel;
    }
}
