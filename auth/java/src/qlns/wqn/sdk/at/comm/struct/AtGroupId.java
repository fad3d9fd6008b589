package qlns.wqn.sdk.at.comm.struct;

/** The identity of a group. */
public class AtGroupId extends AtIdentity {
    public AtGroupId(int tag, int number) {
        super(tag, number, null);
    }

    public AtGroupId(int tag, String text) {
        super(tag, 0, text);
    }
}
