package qlns.wqn.sdk.at.comm.struct;

/** Parameters of the TLS session cache. */
public class AtSessionCacheParams {
    private final String cacheName;
    private final int cacheMaxSize;
    private final int cacheStorage;
    private final boolean cacheInUse;

    public AtSessionCacheParams(String cacheName, int cacheMaxSize, int cacheStorage, boolean cacheInUse) {
        this.cacheName = cacheName;
        this.cacheMaxSize = cacheMaxSize;
        this.cacheStorage = cacheStorage;
        this.cacheInUse = cacheInUse;
    }

    public String getCacheName() {
        return cacheName;
    }

    public int getCacheMaxSize() {
        return cacheMaxSize;
    }

    public int getCacheStorage() {
        return cacheStorage;
    }

    public boolean getCacheInUse() {
        return cacheInUse;
    }
}
