package qlns.lib.core;

/** The older interface's two natives: whether the system's default trust directory is used. */
public class Authenticator {
    static {
        System.loadLibrary("AuthBridge");
    }

    public Authenticator() {
    }

    public native int qlnsAtGetIsUsingSystemDefaultTrustDir(long handle);

    public native int qlnsAtSetIsUsingSystemDefaultTrustDir(long handle, int flag);
}
