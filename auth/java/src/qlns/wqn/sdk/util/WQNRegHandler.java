package qlns.wqn.sdk.util;

/**
 * The authentication library's configuration store. {@link #Registry} names the configuration
 * that openRegistry_Native opens ("DEFAULT": the global one); failures are thrown as
 * {@link WQNRegistryException}. Registry and key handles are the library's, held in a long.
 */
public class WQNRegHandler {
    static {
        System.loadLibrary("AuthBridge");
    }

    public static String Registry = "DEFAULT";

    public WQNRegHandler() {
    }

    public static native long openRegistry_Native();

    public native void closeRegistry_Native(long registry);

    public native long getKeyHandle_Native(long registry, long key, String path);

    public native long createKey_Native(long registry, long key, String path);

    public native void deleteKey_Native(long registry, long key, String path, boolean recursive);

    public native void closeKey_Native(long registry, long key);

    public native String getStringValue_Native(long registry, long key, String name);

    public native int getIntValue_Native(long registry, long key, String name);

    public native void setStringValue_Native(long registry, long key, String name, String value);

    public native void setIntValue_Native(long registry, long key, String name, int value);

    public native void deleteValue_Native(long registry, long key, String name);
}
