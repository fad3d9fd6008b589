package uuid;

/** The host's persistent UUID. */
public class UUIDManager {
    static {
        System.loadLibrary("UuidBridge");
    }

    public UUIDManager() {
    }

    public native long uuidInitializeNative(String location);

    public native String uuidGetHostUuidStrNative(long handle);

    public native int uuidTerminateNative(long handle);
}
