package qlns.wqn.sdk.at.comm.struct;

/** The library's array of plug-in infos, with its count. */
public class AtPluginInfosHandle {
    private final long handle;
    private final int count;

    public AtPluginInfosHandle(long handle, int count) {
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
