package qlns.wqn.sdk.at.comm.struct;

/** How a broker's root is to be trusted: the trust type and the expected root hashes. */
public class AtTrustInfo {
    private final int trustType;
    private final byte[][] rootHashes;

    public AtTrustInfo(int trustType, byte[][] rootHashes) {
        this.trustType = trustType;
        this.rootHashes = rootHashes != null ? rootHashes.clone() : new byte[0][];
    }

    public int getTrustType() {
        return trustType;
    }

    public int getCount() {
        return rootHashes.length;
    }

    public byte[] getRootHash(int index) {
        return index >= 0 && index < rootHashes.length ? rootHashes[index] : null;
    }
}
