package qlns.wqn.sdk.at.comm.struct;

/** A library array that Java keeps between calls: its handle and the count beside it. */
public abstract class AtArrayHandle {
    private final long handle;
    private final int count;

    protected AtArrayHandle(long handle, int count) {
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
