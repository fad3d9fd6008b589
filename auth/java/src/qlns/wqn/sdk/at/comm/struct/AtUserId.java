package qlns.wqn.sdk.at.comm.struct;

/** The identity of a user. */
public class AtUserId extends AtIdentity {
    public AtUserId(int tag, int number) {
        super(tag, number, null);
    }

    public AtUserId(int tag, String text) {
        super(tag, 0, text);
    }
}
