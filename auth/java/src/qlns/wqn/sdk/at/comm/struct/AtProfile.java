package qlns.wqn.sdk.at.comm.struct;

/** Where the library finds its files; each member may be null (the default). */
public class AtProfile {
    private final String kqrHomeDir;
    private final String kqrDataDir;
    private final String kqrCatalogDir;
    private final String kqrUseLibPath;

    public AtProfile(String kqrHomeDir, String kqrDataDir, String kqrCatalogDir,
                     String kqrUseLibPath) {
        this.kqrHomeDir = kqrHomeDir;
        this.kqrDataDir = kqrDataDir;
        this.kqrCatalogDir = kqrCatalogDir;
        this.kqrUseLibPath = kqrUseLibPath;
    }

    public String getKqrHomeDir() {
        return kqrHomeDir;
    }

    public String getKqrDataDir() {
        return kqrDataDir;
    }

    public String getKqrCatalogDir() {
        return kqrCatalogDir;
    }

    public String getKqrUseLibPath() {
        return kqrUseLibPath;
    }
}
