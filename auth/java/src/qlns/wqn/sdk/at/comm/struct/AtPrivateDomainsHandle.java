package qlns.wqn.sdk.at.comm.struct;

/** The library's array of private domains, with its count. */
public class AtPrivateDomainsHandle {
    private final long handle;
    private final int count;

    public AtPrivateDomainsHandle(long handle, int count) {
        this.handle = handle;
        this.count = count;
    }

    public long getHandle() {
        return handle;
    }

    public int getCount() {
        return count;
    }
}
