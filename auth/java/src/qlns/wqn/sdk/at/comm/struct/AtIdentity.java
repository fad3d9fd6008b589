package qlns.wqn.sdk.at.comm.struct;

/** An identity of a user or a group: tag 1 with a number, tag 2 with a text. */
public abstract class AtIdentity {
    public static final int TAG_NUMBER = 1;
    public static final int TAG_TEXT = 2;

    private final int tag;
    private final int number;
    private final String text;

    protected AtIdentity(int tag, int number, String text) {
        this.tag = tag;
        this.number = number;
        this.text = text;
    }

    public int getTag() {
        return tag;
    }

    public int getNumber() {
        return number;
    }

    public String getText() {
        return text;
    }
}
