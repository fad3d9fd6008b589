package qlns.wqn.sdk.at.comm.struct;

/** The library's array of principals, with its count. */
public class AtPDPrincipalsHandle extends AtArrayHandle {
    public AtPDPrincipalsHandle(long handle, int count) {
        super(handle, count);
    }
}
