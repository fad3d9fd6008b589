package qlns.wqn.sdk.at.comm.struct;

/** Set by a non-blocking secure read: the TLS layer must read, or write, before it goes on. */
public class AtReadRetry {
    public int readRetryFlag;
    public int writeRetryFlag;
}
