package qlns.wqn.sdk.at.comm.struct;

/** The library's array of private domain repositories, with its count. */
public class AtPDRsHandle {
    private final long handle;
    private final int count;

    public AtPDRsHandle(long handle, int count) {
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
