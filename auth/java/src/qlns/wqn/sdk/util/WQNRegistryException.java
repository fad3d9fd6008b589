package qlns.wqn.sdk.util;

/** A failure of the configuration registry; its text is the message. */
public class WQNRegistryException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    public WQNRegistryException(String message) {
        super(message);
    }
}
