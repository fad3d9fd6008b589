package qlns.wqn.sdk.at.comm.struct;

/** The library's array of principals, with its count. */
public class AtPDPrincipalsHandle {
    private final long handle;
    private final int count;

    public AtPDPrincipalsHandle(long handle, int count) {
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
