package qlns.wqn.sdk.at.comm.struct;

/** A secure connection: the library's connection handle, the peer's credential, its state. */
public class AtConnectionInfo {
    private long connectionHandle;
    private String peerCredential;
    private boolean connected;
    /** Set by a non-blocking accept or connect: the TLS layer must read before it goes on. */
    public boolean m_readRetryFlag;
    /** Set by a non-blocking accept or connect: the TLS layer must write before it goes on. */
    public boolean m_writeRetryFlag;

    public AtConnectionInfo(long connectionHandle, String peerCredential, boolean connected) {
        this.connectionHandle = connectionHandle;
        this.peerCredential = peerCredential;
        this.connected = connected;
    }

    public long getConnectionHandle() {
        return connectionHandle;
    }

    public void setConnectionHandle(long connectionHandle) {
        this.connectionHandle = connectionHandle;
    }

    public String getPeerCredential() {
        return peerCredential;
    }

    public void setPeerCredential(String peerCredential) {
        this.peerCredential = peerCredential;
    }

    public boolean isConnected() {
        return connected;
    }

    public void setConnected(boolean connected) {
        this.connected = connected;
    }
}
