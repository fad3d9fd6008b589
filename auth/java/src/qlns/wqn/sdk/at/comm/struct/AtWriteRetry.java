package qlns.wqn.sdk.at.comm.struct;

/** Set by a non-blocking secure write: the TLS layer must write, or read, before it goes on. */
public class AtWriteRetry {
    public int m_writeRetryFlag;
    public int m_readRetryFlag;
}
