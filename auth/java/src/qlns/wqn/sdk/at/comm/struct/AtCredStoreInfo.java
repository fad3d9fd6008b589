package qlns.wqn.sdk.at.comm.struct;

/** Where and how credentials are stored (type 0: a file store in a directory). */
public class AtCredStoreInfo {
    private final int storeType;
    private final String directoryName;
    private final int obfuscated;

    public AtCredStoreInfo(int storeType, String directoryName, int obfuscated) {
        this.storeType = storeType;
        this.directoryName = directoryName;
        this.obfuscated = obfuscated;
    }

    public int getStoreType() {
        return storeType;
    }

    public String getDirectoryName() {
        return directoryName;
    }

    public int isObfuscated() {
        return obfuscated;
    }
}
