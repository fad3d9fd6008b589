package qlns.wqn.sdk.at.comm.struct;

/** The library's array of plug-in infos, with its count. */
public class AtPluginInfosHandle extends AtArrayHandle {
    public AtPluginInfosHandle(long handle, int count) {
        super(handle, count);
    }
}
