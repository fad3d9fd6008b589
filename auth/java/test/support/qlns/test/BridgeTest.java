package qlns.test;

import java.nio.charset.StandardCharsets;

/** Control of the stand-in library and probes of the converters, for the bridges' tests. */
public final class BridgeTest {
    static {
        System.loadLibrary("BridgeTest");
    }

    private BridgeTest() {
    }

    public static native boolean install();

    /** Calls into the virtual machine with an exception pending (for the harness's check). */
    public static native void misbehave();

    public static native void reset();

    public static native void answer(String function, int code);

    public static native void textOut(String function, int arg, String text);

    public static native void intOut(String function, int arg, int value);

    public static native void textsOut(String function, int arg, int countArg, String[] texts);

    /** Writes a pointer-sized value through the call's out pointer arg. */
    public static native void wordOut(String function, int arg, long value);

    /** Copies the bytes into the call's buffer arg. */
    public static native void bytesOut(String function, int arg, byte[] data);

    /** The socket layer's error the call leaves behind. */
    public static native void errnoOut(String function, int value);

    /** Plug-in attributes (name, sources "rb-old" / "ab-old", cells 100 to 400 or none). */
    public static native void pluginAttribsOut(String function, int arg, String name,
                                               boolean cells);

    public static native Object domainInfosWithForeignBroker(Object authenticator, long handle,
                                                             Object broker);

    /** The library's own qlnsAtFindPDPrincipal on element index of a repository array. */
    public static native int libraryFindsPrincipal(long pdrs, int index, String domain,
                                                   String principal);

    /** A string value of a configuration file as the library's registry functions read it. */
    public static native String libraryReadsString(String file, String section, String name);

    public static native void credentialDetails(String credential, String subject, int root);

    public static native void prompt(String text);

    private static native byte[] described(String function);

    public static native int calls(String function);

    public static native int liveBlocks();

    private static native byte[] initSeenBytes();

    /** What the stand-in's last initialisation was given. */
    public static String initSeen() {
        byte[] b = initSeenBytes();
        return b == null ? null : new String(b, StandardCharsets.UTF_8);
    }

    private static native void startCapture();

    private static native byte[] stopCapture();

    public static native Object storeDetails(int type, String dir);

    public static native Object principalAttributes(String name, int type, int expiry);

    public static native Object pluginsAttributes(int cred, int user, int service, int web);

    public static native Object groupDetails(String name, String comment, int id);

    public static native Object pluginInfos(long handle, int count);

    public static native Object pdrs(long handle, int count);

    /** Has the next call of the function give the array back from another thread meanwhile. */
    public static native void freeDuring(String function, long array);

    /** Whether that thread "waited" for the call or "freed during the call" (it joins it). */
    public static native String freeOutcome();

    /** What the stand-in saw of the records of the last call of the function. */
    public static String describe(String function) {
        byte[] b = described(function);
        return b == null ? null : new String(b, StandardCharsets.UTF_8);
    }

    /** Something run while the process's standard output is captured. */
    public interface Action {
        void run() throws Exception;
    }

    /** The bridge's standard output while the action runs. */
    public static String output(Action action) throws Exception {
        startCapture();
        try {
            action.run();
        } finally {
            byte[] b = stopCapture();
            LAST.set(new String(b, StandardCharsets.UTF_8));
        }
        return LAST.get();
    }

    private static final ThreadLocal<String> LAST = new ThreadLocal<>();

    /** The output of the last output() call, also when its action threw. */
    public static String lastOutput() {
        return LAST.get();
    }
}
