package qlns.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import uuid.UUIDManager;

/**
 * The host UUID bridge in a private root (run_in_private_root.sh): no UUID is stored at first;
 * the host UUID tool then stores one.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class UuidBridgeTest {
    private static final UUIDManager UUID = new UUIDManager();

    @Test
    @Order(1)
    void runsInAPrivateRootWithoutAStoredUuid() {
        assertFalse(Files.exists(Path.of("/etc/.hostuuid")));
        assertFalse(Files.exists(Path.of("/.hostuuid")));
    }

    @Test
    @Order(2)
    void withoutAStoredUuidTheCodeIsPrintedAndNullReturned() throws Exception {
        String[] got = {"unset"};
        String out = BridgeTest.output(() -> got[0] = UUID.uuidGetHostUuidStrNative(0));
        assertNull(got[0]);
        assertTrue(out.matches("[1-9][0-9]* \n"), "printed: [" + out + "]");
    }

    @Test
    @Order(3)
    void initialisingAndTerminatingNeverFail() throws Exception {
        String out = BridgeTest.output(() -> {
            assertEquals(0L, UUID.uuidInitializeNative(null));
            assertEquals(0L, UUID.uuidInitializeNative("/opt/location"));
            assertEquals(0, UUID.uuidTerminateNative(0));
            assertEquals(0, UUID.uuidTerminateNative(0x7fffffffffffL));
        });
        assertEquals("", out);
    }

    @Test
    @Order(4)
    void aStoredUuidIsReturnedAsItsText() throws Exception {
        String tool = System.getenv("QLNS_HOSTUUID_TOOL");
        Process p = new ProcessBuilder(tool, "create").redirectErrorStream(true).start();
        String created = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor(), created);
        String stored = storedUuid();
        String[] got = {null};
        String out = BridgeTest.output(() -> got[0] = UUID.uuidGetHostUuidStrNative(0));
        assertEquals("", out);
        assertEquals(stored, got[0]);
        assertTrue(got[0].matches("\\{[0-9a-fA-F-]{36}\\}"), got[0]);
    }

    // The UUID as the host UUID tool lists it.
    private static String storedUuid() throws IOException, InterruptedException {
        Process p = new ProcessBuilder(System.getenv("QLNS_HOSTUUID_TOOL"), "list")
                        .redirectErrorStream(true).start();
        String listed = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor(), listed);
        java.util.regex.Matcher m =
            java.util.regex.Pattern.compile("\\{[0-9a-fA-F-]{36}\\}").matcher(listed);
        assertTrue(m.find(), listed);
        return m.group();
    }
}
