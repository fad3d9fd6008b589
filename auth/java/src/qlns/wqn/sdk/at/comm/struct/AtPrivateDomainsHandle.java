package qlns.wqn.sdk.at.comm.struct;

/** The library's array of private domains, with its count. */
public class AtPrivateDomainsHandle extends AtArrayHandle {
    public AtPrivateDomainsHandle(long handle, int count) {
        super(handle, count);
    }
}
