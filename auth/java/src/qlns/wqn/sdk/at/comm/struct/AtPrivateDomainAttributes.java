package qlns.wqn.sdk.at.comm.struct;

/** Attributes of a private domain repository. */
public class AtPrivateDomainAttributes {
    private final String fileName;
    private final int rootBrokerPDR;
    private final int pdrType;

    public AtPrivateDomainAttributes(String fileName, int rootBrokerPDR, int pdrType) {
        this.fileName = fileName;
        this.rootBrokerPDR = rootBrokerPDR;
        this.pdrType = pdrType;
    }

    public String getFileName() {
        return fileName;
    }

    public int isRootBrokerPDR() {
        return rootBrokerPDR;
    }

    public int getPDRType() {
        return pdrType;
    }
}
