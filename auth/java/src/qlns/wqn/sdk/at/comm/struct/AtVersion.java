package qlns.wqn.sdk.at.comm.struct;

/** The version of the authentication API a program asks for. */
public class AtVersion {
    private final long majorCode;
    private final long minorCode;

    public AtVersion(long majorCode, long minorCode) {
        this.majorCode = majorCode;
        this.minorCode = minorCode;
    }

    public long getMajorCode() {
        return majorCode;
    }

    public long getMinorCode() {
        return minorCode;
    }
}
