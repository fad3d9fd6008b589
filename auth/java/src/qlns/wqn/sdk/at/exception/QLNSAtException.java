package qlns.wqn.sdk.at.exception;

/** A failure of the authentication API: its code, its text (the message) and a detail. */
public class QLNSAtException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    private final int code;
    private final transient Object detail;

    public QLNSAtException(int code, String message) {
        this(code, message, null);
    }

    public QLNSAtException(int code, String message, Object detail) {
        super(message);
        this.code = code;
        this.detail = detail;
    }

    public int getCode() {
        return code;
    }

    public Object getDetail() {
        return detail;
    }
}
