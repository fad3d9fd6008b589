package qlns.wqn.sdk.at.comm.struct;

/** The library's array of private domain repositories, with its count. */
public class AtPDRsHandle extends AtArrayHandle {
    public AtPDRsHandle(long handle, int count) {
        super(handle, count);
    }
}
