package qlns.wqn.sdk.at.comm.struct;

/** The identity of a group: tag 1 with a number, tag 2 with a text. */
public class AtGroupId {
    public static final int TAG_NUMBER = 1;
    public static final int TAG_TEXT = 2;

    private final int tag;
    private final int number;
    private final String text;

    public AtGroupId(int tag, int number) {
        this.tag = tag;
        this.number = number;
        this.text = null;
    }

    public AtGroupId(int tag, String text) {
        this.tag = tag;
        this.number = 0;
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
