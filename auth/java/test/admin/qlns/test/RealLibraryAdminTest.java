package qlns.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import qlns.wqn.sdk.at.comm.struct.AtBrokerInfo;
import qlns.wqn.sdk.at.comm.struct.AtCredStoreInfo;
import qlns.wqn.sdk.at.comm.struct.AtDomainBrokerInfo;
import qlns.wqn.sdk.at.comm.struct.AtDomainInfo;
import qlns.wqn.sdk.at.comm.struct.AtPDDomainAttributes;
import qlns.wqn.sdk.at.comm.struct.AtPDPrincipalAttributes;
import qlns.wqn.sdk.at.comm.struct.AtPDRsHandle;
import qlns.wqn.sdk.at.comm.struct.AtPluginAttributes;
import qlns.wqn.sdk.at.comm.struct.AtPluginInfosHandle;
import qlns.wqn.sdk.at.comm.struct.AtPluginsAttributes;
import qlns.wqn.sdk.at.comm.struct.AtPrivateDomainAttributes;
import qlns.wqn.sdk.at.comm.struct.AtPrivateDomainsHandle;
import qlns.wqn.sdk.at.comm.struct.AtProfile;
import qlns.wqn.sdk.at.exception.QLNSAtException;
import qlns.wqn.sdk.at.lib.core.Authenticator;
import qlns.wqn.sdk.util.WQNRegHandler;
import qlns.wqn.sdk.util.WQNRegistryException;

/**
 * The bridge with the real library as root in a private root of its own (run_in_private_root:
 * "/etc/qx/wqn" and the working directory are the run's own), on a broker profile made here in
 * a temporary data directory: its private domain repositories, plug-ins, store, domain map,
 * broker tags and the configuration registry; the unprivileged user's refusal in a virtual
 * machine of its own run as uid 65534.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class RealLibraryAdminTest {
    private static final Authenticator AT = new Authenticator();
    private static final String BROKER = "Security\\Authentication\\Authentication Broker";
    private static Path data;
    private static long h;

    private static Path profileDir(String user) {
        return data.resolve(user).resolve(".QLNSat").resolve("profile");
    }

    private static String dword(String name, int v) {
        return String.format("\"%s\"=dword:%08x%n", name, v);
    }

    /** A broker profile of both roles whose "qx" plug-in names a root and a broker repository. */
    private static void brokerProfile(String user, int uid) throws IOException {
        Path dir = profileDir(user);
        Files.createDirectories(dir);
        for (Path p = dir; !p.equals(data); p = p.getParent()) {
            Files.setPosixFilePermissions(p, PosixFilePermissions.fromString("rwx------"));
            Files.setAttribute(p, "unix:uid", uid);
            Files.setAttribute(p, "unix:gid", uid);
        }
        String text = "[" + BROKER + "]\n\"Version\"=\"6.0\"\n" + dword("Mode", 3)
                      + dword("CurrentBrokerPort", 2821) + dword("UpdatedBrokerPort", 2821)
                      + "\"AuditStore\"=\"filelog\"\n\"AuditLogDest\"=\"" + dir + "/audit.log\"\n"
                      + "[" + BROKER + "\\AtPlugins\\CA]\n" + dword("ExpiryInterval", 3600)
                      + dword("UserExpiryInterval", 7200) + dword("ServiceExpiryInterval", 86400)
                      + dword("WebExpiryInterval", 60)
                      + "[" + BROKER + "\\AtPlugins\\qx]\n"
                      + "\"PluginSharedLibFileName\"=\"/opt/QLNSat/lib/libqx.so\"\n"
                      + "\"RBAuthSourceLocation\"=\"" + dir + "/rb.conf\"\n"
                      + "\"ABAuthSourceLocation\"=\"" + dir + "/ab.conf\"\n"
                      + "[" + BROKER + "\\AtPlugins\\qx\\CA]\n" + dword("ExpiryInterval", 1000)
                      + dword("UserExpiryInterval", 2000) + dword("ServiceExpiryInterval", 3000)
                      + dword("WebExpiryInterval", 500);
        for (String f : new String[] {"rb.conf", "ab.conf", "QLNSatlocal.conf"}) {
            Path p = dir.resolve(f);
            Files.writeString(p, f.equals("QLNSatlocal.conf") ? text : "");
            Files.setPosixFilePermissions(p, PosixFilePermissions.fromString("rw-------"));
            Files.setAttribute(p, "unix:uid", uid);
            Files.setAttribute(p, "unix:gid", uid);
        }
    }

    @BeforeAll
    static void makeProfiles() throws IOException {
        data = Files.createTempDirectory("qlns_admin_");
        Files.setPosixFilePermissions(data, PosixFilePermissions.fromString("rwxr-xr-x"));
        brokerProfile("root", 0);
        brokerProfile("nobody", 65534);
        h = AT.atInitEx(null, new AtProfile(null, data.toString(), null, null));
        assertNotEquals(0L, h);
    }

    @AfterAll
    static void removeProfiles() throws IOException {
        if (h != 0) {
            AT.atTerminate(h);
        }
        try (Stream<Path> all = Files.walk(data)) {
            all.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
        }
    }

    private static QLNSAtException thrown(BridgeTest.Action a) {
        return assertThrows(QLNSAtException.class, a::run);
    }

    private static String failure(int code, BridgeTest.Action a) throws Exception {
        return BridgeTest.output(() -> assertEquals(code, thrown(a).getCode()));
    }

    @Test
    @Order(1)
    void aBrokerWithoutTagsOrRootBrokersGivesNullsWithoutExceptions() {
        assertNull(AT.atGetAuthBrokerTag(h));
        assertNull(AT.atGetRootBroker(h));
        assertEquals(0, AT.atSetAuthBrokerTag(h, "abtag"));
        assertEquals("abtag", AT.atGetAuthBrokerTag(h));
    }

    @Test
    @Order(2)
    void storeDetailsDomainMapAndBrokerWideExpiry() throws Exception {
        AtCredStoreInfo store = AT.atGetStoreDetails(h);
        assertEquals(0, store.getStoreType());
        assertTrue(store.getDirectoryName().startsWith(profileDir("root").toString()),
                   store.getDirectoryName());
        assertEquals(profileDir("root").resolve("QLNSatlocal.conf").toString(),
                     AT.atGetLocalConfigFileName(h));

        AtDomainBrokerInfo entry = new AtDomainBrokerInfo(new AtDomainInfo("mapped", "unixpwd"),
                                                          new AtBrokerInfo("bh.example", 2821));
        assertEquals(0, AT.atAddDomainInfoEntry(h, entry, 0));
        AtDomainBrokerInfo[] listed = AT.atGetDomainBrokerEntries(h, 0);
        assertNotNull(listed);
        List<String> names = new ArrayList<>();
        for (AtDomainBrokerInfo e : listed) {
            names.add(e.getDomainInfo().getDomainName() + "/" + e.getDomainInfo().getDomainType()
                      + "@" + e.getBrokerInfo().getBrokerName() + ":" + e.getBrokerInfo().getPort());
        }
        assertTrue(names.contains("mapped/unixpwd@bh.example:2821"), names.toString());
        assertEquals(0, AT.atDeleteDomainInfoEntry(h, entry, 0));
        AtDomainBrokerInfo[] left = AT.atGetDomainBrokerEntries(h, 0);
        for (AtDomainBrokerInfo e : left == null ? new AtDomainBrokerInfo[0] : left) {
            assertNotEquals("mapped", e.getDomainInfo().getDomainName());
        }

        AtPluginsAttributes all = AT.atGetPluginsAttribs(h);
        assertEquals(3600L, all.getCredentialExpiry());
        assertEquals(86400L, all.getServiceExpiry());
        assertEquals(7200L, all.getUserExpiry());
    }

    private static int repository(long pdrs, int count, int type) {
        for (int i = 0; i < count; i++) {
            if (AT.atGetPDAttributes(pdrs, i).getPDRType() == type) {
                return i;
            }
        }
        throw new AssertionError("no repository of type " + type);
    }

    private static int domainCount(long pdrs, int ab) {
        AtPrivateDomainsHandle d = AT.atGetPDDomainsHandle(pdrs, ab);
        AT.qlnsAtFree(d.getHandle());
        return d.getCount();
    }

    @Test
    @Order(3)
    void domainsAndPrincipalsMadeThroughJavaAreTheLibrarysOwn() throws Exception {
        AtPDRsHandle pdrs = AT.atGetPDRs(h);
        assertNotNull(pdrs);
        long r = pdrs.getHandle();
        int n = pdrs.getCount();
        assertEquals(2, n);
        try {
            AtPrivateDomainAttributes rb = AT.atGetPDAttributes(r, repository(r, n, 0));
            assertEquals(profileDir("root").resolve("rb.conf").toString(), rb.getFileName());
            assertEquals(1, rb.isRootBrokerPDR());
            String text = "JNI_AtGetPDAttributes::Invalid PDR Handle\n";
            assertEquals(text, failure(24578, () -> AT.atGetPDAttributes(r, 3)));
            assertEquals(text, failure(24578, () -> AT.atGetPDAttributes(r, n)));

            int ab = repository(r, n, 1);
            long d = AT.atCreatePDDomain(r, ab, "jdom", new AtPDDomainAttributes("jdom", 600));
            assertNotEquals(0L, d);
            long p = AT.atCreatePDPrincipal(d, "jprin", "jsecret1",
                                            new AtPDPrincipalAttributes("jprin", 1, 300, 1, 0));
            assertNotEquals(0L, p);
            AtPDPrincipalAttributes a = AT.atGetPDPrincipal(p);
            assertEquals("jprin", a.getPrincipalName());
            assertEquals(1, a.getPrincipalType());
            assertEquals(300, a.getExpiryInterval());
            assertEquals(1, a.getCanProxyFlag());
            assertEquals(0, a.getCanAcceptProxyFlag());
            assertEquals(0, AT.atChangePassword(p, "jsecret1", "jsecret2", "jsecret2"));
            assertEquals(24597, thrown(() -> AT.atChangePassword(p, "wrong-pw", "jsecret3",
                                                                 "jsecret3")).getCode());

            long found = AT.atFindPDPrincipal(r, ab, "jdom", "jprin");
            assertNotEquals(0L, found);
            AT.qlnsAtFree(found);
            assertEquals(0, BridgeTest.libraryFindsPrincipal(r, ab, "jdom", "jprin"));
            assertEquals(24598, BridgeTest.libraryFindsPrincipal(r, ab, "jdom", "nobody-here"));

            // Deleting a domain the repository does not hold deletes nothing.
            int domains = domainCount(r, ab);
            assertEquals(24598, thrown(() -> AT.atDeletePDDomain(r, ab, "nosuch")).getCode());
            assertEquals(domains, domainCount(r, ab));
            AT.qlnsAtFree(p);
            AT.qlnsAtFree(d);
            assertEquals(0, AT.atDeletePDDomain(r, ab, "jdom"));
            assertEquals(domains - 1, domainCount(r, ab));
            assertEquals(24598, BridgeTest.libraryFindsPrincipal(r, ab, "jdom", "jprin"));
        } finally {
            AT.qlnsAtFree(r);
        }
    }

    @Test
    @Order(4)
    void theUnsupportedCallsAreThrownAsNotSupported() {
        BridgeTest.Action[] calls = {
            () -> AT.atSetPDAttributes(h, new AtPrivateDomainAttributes("f", 0, 1)),
            () -> AT.atAddPlugin(h, "libx.so", null),
            () -> AT.atFindPluginInfo(h, "qx"),
            () -> AT.atFindPluginInfo1(h, new AtDomainInfo("d", "qx")),
        };
        for (BridgeTest.Action call : calls) {
            QLNSAtException e = thrown(call);
            assertEquals(24577, e.getCode());
            assertEquals("API Not Supported", e.getMessage());
        }
    }

    @Test
    @Order(5)
    void pluginSourcesAndExpiryChangeOneValueEach() throws Exception {
        AtPluginInfosHandle plugins = AT.atGetPluginInfosHandle(h);
        long pl = plugins.getHandle();
        int qx = -1;
        for (int i = 0; i < plugins.getCount(); i++) {
            if ("qx".equals(AT.atGetPluginAttribs(pl, i).getPluginName())) {
                qx = i;
            }
        }
        assertTrue(qx >= 0, "the qx plug-in is listed");
        int q = qx;
        try {
            AtPluginAttributes before = AT.atGetPluginAttribs(pl, q);
            String rbFile = profileDir("root").resolve("rb2.conf").toString();
            assertEquals(0, AT.atSetPluginAttribs(pl, q, rbFile, 1));
            AtPluginAttributes after = AT.atGetPluginAttribs(pl, q);
            assertEquals(rbFile, after.getRbAuthSource());
            assertEquals(before.getAbAuthSource(), after.getAbAuthSource());
            assertEquals(0, AT.atSetPluginAttribs(pl, q, before.getRbAuthSource(), 1));

            assertEquals("JNI_AtSetPluginExpiry::Invalid Expiry type\n",
                         failure(24578, () -> AT.atSetPluginExpiry(pl, q, 4, 60)));
            assertEquals(0, AT.atSetPluginExpiry(pl, q, 1, 4000));
            AtPluginAttributes expiry = AT.atGetPluginAttribs(pl, q);
            assertEquals(4000L, expiry.getUserExpiry());
            assertEquals(before.getCredentialExpiry(), expiry.getCredentialExpiry());
            assertEquals(before.getServiceExpiry(), expiry.getServiceExpiry());
        } finally {
            assertEquals(0, AT.atFreePluginInfos(plugins));
        }
    }

    private static String classPathOf(Class<?>... classes) throws Exception {
        List<String> parts = new ArrayList<>();
        for (Class<?> c : classes) {
            parts.add(Paths.get(c.getProtectionDomain().getCodeSource().getLocation().toURI())
                          .toString());
        }
        return String.join(File.pathSeparator, parts);
    }

    @Test
    @Order(6)
    void anUnprivilegedUserIsRefused() throws Exception {
        String java = Paths.get(System.getProperty("java.home"), "bin", "java").toString();
        ProcessBuilder pb = new ProcessBuilder(
            "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", java,
            "-Djava.library.path=" + System.getProperty("java.library.path"),
            "-cp", classPathOf(NotAdministrator.class, Authenticator.class),
            "qlns.test.NotAdministrator",
            data.toString());
        pb.environment().put("KQR_DONOT_IGNORE_DATA_DIR", "1");
        pb.redirectErrorStream(true);
        Process child = pb.start();
        child.getOutputStream().close();
        String out = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(child.waitFor(60, TimeUnit.SECONDS));
        assertEquals(0, child.exitValue(), out);
        assertTrue(out.contains("refused 24636 Superuser permission needed to do this operation"),
                   out);
    }

    @Test
    @Order(7)
    void theRegistryNamesAndItsFiles() throws Exception {
        Path global = Paths.get("/etc/qx/wqn/QLNSat.conf");
        Files.createDirectories(global.getParent());
        Files.writeString(global, "[Where]\n\"name\"=\"global\"\n");
        Path local = Paths.get("default").toAbsolutePath();
        Files.writeString(local, "[Where]\n\"name\"=\"working directory\"\n");
        WQNRegHandler r = new WQNRegHandler();
        try {
            String[][] rows = {{"DEFAULT", "global"}, {"default", "working directory"}};
            for (String[] row : rows) {
                WQNRegHandler.Registry = row[0];
                long reg = WQNRegHandler.openRegistry_Native();
                assertNotEquals(0L, reg, row[0]);
                long key = r.getKeyHandle_Native(reg, -1, "Where");
                assertEquals(row[1], r.getStringValue_Native(reg, key, "name"), row[0]);
                r.closeKey_Native(reg, key);
                r.closeRegistry_Native(reg);
            }

            WQNRegHandler.Registry = "default";
            long reg = WQNRegHandler.openRegistry_Native();
            long key = r.createKey_Native(reg, -1, "A\\B");
            r.setStringValue_Native(reg, key, "n", "t");
            r.setIntValue_Native(reg, key, "i", 42);
            assertEquals(42, r.getIntValue_Native(reg, key, "i"));
            r.deleteValue_Native(reg, key, "i");
            r.closeKey_Native(reg, key);
            List<String> lines = Files.readAllLines(local);
            int at = lines.indexOf("[A\\B]");
            assertTrue(at >= 0, lines.toString());
            assertTrue(lines.subList(at, lines.size()).contains("\"n\"=\"t\""), lines.toString());
            assertEquals("t", BridgeTest.libraryReadsString(local.toString(), "A\\B", "n"));

            WQNRegistryException e = assertThrows(WQNRegistryException.class,
                () -> r.getKeyHandle_Native(reg, -1, "X\\Y"));
            assertEquals("_WQNRegOpenKeyX\\Y", e.getMessage());
            e = assertThrows(WQNRegistryException.class,
                () -> r.getIntValue_Native(reg, -1, "missing"));
            assertEquals("_WQNRegGetIntegerValuemissing", e.getMessage());
            r.deleteKey_Native(reg, -1, "A", true);
            r.closeRegistry_Native(reg);
            assertTrue(!Files.readString(local).contains("[A\\B]"));
        } finally {
            WQNRegHandler.Registry = "DEFAULT";
            Files.deleteIfExists(local);
            Files.deleteIfExists(Paths.get(local + ".lock"));
        }
    }
}
