package qlns.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import qlns.wqn.sdk.at.comm.struct.AtConnectionInfo;
import qlns.wqn.sdk.at.comm.struct.AtGenericAttribute;
import qlns.wqn.sdk.at.comm.struct.AtPDRsHandle;
import qlns.wqn.sdk.at.comm.struct.AtPluginInfosHandle;
import qlns.wqn.sdk.at.comm.struct.AtReadRetry;
import qlns.wqn.sdk.at.comm.struct.AtWriteRetry;
import qlns.wqn.sdk.at.exception.QLNSAtException;
import qlns.wqn.sdk.at.lib.core.Authenticator;
import qlns.wqn.sdk.util.WQNRegHandler;
import qlns.wqn.sdk.util.WQNRegistryException;

/**
 * The natives of secure connections, private-domain and plug-in arrays, broker attributes and
 * the registry against the stand-in library: the answers the real library gives only under
 * load or failure (retry codes, would-block, a reset connection) and the bridge's own checks.
 */
class StandInNativesTest {
    private static final Authenticator AT = new Authenticator();
    private static final long H = 0x1234L;
    private static final long C = 0x4000L;

    @BeforeAll
    static void installHook() {
        assertTrue(BridgeTest.install(), "the stand-in library takes the test's hook");
    }

    @BeforeEach
    void resetScript() {
        BridgeTest.reset();
    }

    private static QLNSAtException thrown(BridgeTest.Action a) {
        return assertThrows(QLNSAtException.class, a::run);
    }

    /** The code thrown by the action and what the bridge printed meanwhile. */
    private static String failure(int code, BridgeTest.Action a) throws Exception {
        String out = BridgeTest.output(() -> assertEquals(code, thrown(a).getCode()));
        return out;
    }

    @Test
    void readExRetryCodesSetTheHoldersFlagAndGiveAnEmptyArray() {
        int[][] rows = {{28690, 0, 1}, {28689, 1, 0}};
        for (int[] row : rows) {
            BridgeTest.answer("qlnsAtSecConnReadEx", row[0]);
            AtReadRetry r = new AtReadRetry();
            byte[] got = AT.atSecConnReadEx(C, 16, 0, r);
            assertEquals(0, got.length, "code " + row[0]);
            assertEquals(row[1], r.readRetryFlag, "readRetryFlag for " + row[0]);
            assertEquals(row[2], r.writeRetryFlag, "writeRetryFlag for " + row[0]);
        }
        // A holder without the fields is left alone.
        assertEquals(0, AT.atSecConnReadEx(C, 16, 0, null).length);
        BridgeTest.answer("qlnsAtSecConnReadEx", 0);
        BridgeTest.bytesOut("qlnsAtSecConnReadEx", 1, "abc".getBytes(StandardCharsets.US_ASCII));
        BridgeTest.intOut("qlnsAtSecConnReadEx", 4, 3);
        assertArrayEquals("abc".getBytes(StandardCharsets.US_ASCII),
                          AT.atSecConnReadEx(C, 16, 0, new AtReadRetry()));
        BridgeTest.answer("qlnsAtSecConnReadEx", 28674);
        assertEquals(28674, thrown(() -> AT.atSecConnReadEx(C, 16, 0, new AtReadRetry())).getCode());
    }

    @Test
    void writeExRetryCodesSetTheOppositePairingAndReturnTheCount() {
        int[][] rows = {{28689, 1, 0}, {28690, 0, 1}};
        for (int[] row : rows) {
            BridgeTest.reset();
            BridgeTest.answer("qlnsAtSecConnWriteEx", row[0]);
            BridgeTest.intOut("qlnsAtSecConnWriteEx", 3, 0);
            AtWriteRetry w = new AtWriteRetry();
            assertEquals(0, AT.atSecConnWriteEx(C, new byte[4], 4, w), "code " + row[0]);
            assertEquals(row[1], w.m_writeRetryFlag, "m_writeRetryFlag for " + row[0]);
            assertEquals(row[2], w.m_readRetryFlag, "m_readRetryFlag for " + row[0]);
        }
        BridgeTest.reset();
        BridgeTest.answer("qlnsAtSecConnWriteEx", 0);
        BridgeTest.intOut("qlnsAtSecConnWriteEx", 3, 4);
        assertEquals(4, AT.atSecConnWriteEx(C, new byte[4], 4, new AtWriteRetry()));
        BridgeTest.answer("qlnsAtSecConnWriteEx", 28674);
        assertEquals(28674, thrown(() -> AT.atSecConnWriteEx(C, new byte[4], 4, null)).getCode());
    }

    @Test
    void aConnectThatMustReadIsNotConnectedAndResumesWithTheSameObject() {
        BridgeTest.answer("qlnsAtSecConnConnectEx", 28689);
        BridgeTest.wordOut("qlnsAtSecConnConnectEx", 6, 0x5000L);
        AtConnectionInfo c = AT.atSecConnConnectEx(H, 7, "cred", 0, null, null);
        assertFalse(c.isConnected());
        assertEquals(0x5000L, c.getConnectionHandle());
        assertTrue(c.m_readRetryFlag);
        assertFalse(c.m_writeRetryFlag);

        BridgeTest.reset();
        BridgeTest.answer("qlnsAtSecConnConnectEx", 0);
        BridgeTest.textOut("qlnsAtSecConnConnectEx", 7, "peer-cred");
        AtConnectionInfo again = AT.atSecConnConnectEx(H, 7, "cred", 0, "target", c);
        assertSame(c, again);
        assertTrue(c.isConnected());
        assertEquals("peer-cred", c.getPeerCredential());
        assertEquals(0x5000L, c.getConnectionHandle());

        // A failure clears the handle of the object given and is thrown.
        BridgeTest.reset();
        BridgeTest.answer("qlnsAtSecConnAcceptEx", 28674);
        assertEquals(28674, thrown(() -> AT.atSecConnAcceptEx(H, 7, null, 0, c)).getCode());
        assertEquals(0L, c.getConnectionHandle());
    }

    @Test
    void plainAcceptThatWouldBlockIsAResultAndAnyOtherFailureIsThrown() {
        BridgeTest.answer("qlnsAtSecConnAccept", -1);
        BridgeTest.errnoOut("qlnsAtSecConnAccept", 11);
        BridgeTest.wordOut("qlnsAtSecConnAccept", 3, 0x6000L);
        AtConnectionInfo c = AT.atSecConnAccept(7, "cred", 0, null);
        assertFalse(c.isConnected());
        assertEquals(0x6000L, c.getConnectionHandle());
        BridgeTest.reset();
        BridgeTest.answer("qlnsAtSecConnAccept", -1);
        BridgeTest.errnoOut("qlnsAtSecConnAccept", 32);
        assertEquals(-1, thrown(() -> AT.atSecConnAccept(7, "cred", 0, c)).getCode());
        assertEquals(0L, c.getConnectionHandle());
    }

    @Test
    void closeExReturnsTheRetryCodesWithoutAnException() {
        for (int code : new int[] {0, 28675, 28689, 28690}) {
            BridgeTest.answer("qlnsAtSecConnCloseEx", code);
            assertEquals(code, AT.atSecConnCloseEx(C, 0), "code " + code);
        }
        BridgeTest.answer("qlnsAtSecConnCloseEx", 28674);
        assertEquals(28674, thrown(() -> AT.atSecConnCloseEx(C, 0)).getCode());
        // The plain close throws unless the socket would block.
        BridgeTest.answer("qlnsAtSecConnClose", -1);
        BridgeTest.errnoOut("qlnsAtSecConnClose", 11);
        assertEquals(-1, AT.atSecConnClose(C));
        BridgeTest.reset();
        BridgeTest.answer("qlnsAtSecConnClose", -1);
        BridgeTest.errnoOut("qlnsAtSecConnClose", 104);
        assertEquals(-1, thrown(() -> AT.atSecConnClose(C)).getCode());
    }

    @Test
    void readsOfNothingOrThatWouldBlockAreEmptyAndAResetIsThrownAsItsErrorNumber() {
        BridgeTest.answer("qlnsAtSecConnRead", 0);
        assertEquals(0, AT.atSecConnRead(C, 8).length);
        BridgeTest.answer("qlnsAtSecConnRead", -1);
        BridgeTest.errnoOut("qlnsAtSecConnRead", 11);
        assertEquals(0, AT.atSecConnRead(C, 8).length);
        BridgeTest.reset();
        BridgeTest.answer("qlnsAtSecConnRead", -1);
        BridgeTest.errnoOut("qlnsAtSecConnRead", 104);
        QLNSAtException e = thrown(() -> AT.atSecConnRead(C, 8));
        assertEquals(104, e.getCode());
        assertEquals(AT.atGetEConnReset(), e.getCode());
        assertEquals("", e.getMessage());
        BridgeTest.reset();
        BridgeTest.answer("qlnsAtSecConnRead", 5);
        BridgeTest.bytesOut("qlnsAtSecConnRead", 1, "hello".getBytes(StandardCharsets.US_ASCII));
        assertArrayEquals("hello".getBytes(StandardCharsets.US_ASCII), AT.atSecConnRead(C, 8));
    }

    @Test
    void writesAndReadsOfBadLengthsNeverReachTheLibrary() throws Exception {
        int writes = BridgeTest.calls("qlnsAtSecConnWrite");
        int writesEx = BridgeTest.calls("qlnsAtSecConnWriteEx");
        int reads = BridgeTest.calls("qlnsAtSecConnRead");
        String text = "JNI_AtSecConnWrite::Invalid length or data\n";
        assertEquals(text, failure(24578, () -> AT.atSecConnWrite(C, null, 5)));
        assertEquals(text, failure(24578, () -> AT.atSecConnWrite(C, new byte[8], 0)));
        assertEquals(text, failure(24578, () -> AT.atSecConnWrite(C, new byte[8], 10)));
        assertEquals(text, failure(24578, () -> AT.atSecConnWriteEx(C, new byte[8], 10, null)));
        assertEquals(text, failure(24578, () -> AT.atSecConnWriteEx(C, null, 1, null)));
        failure(24578, () -> AT.atSecConnRead(C, 0));
        failure(24578, () -> AT.atSecConnReadEx(C, -1, 0, null));
        assertEquals(writes, BridgeTest.calls("qlnsAtSecConnWrite"));
        assertEquals(writesEx, BridgeTest.calls("qlnsAtSecConnWriteEx"));
        assertEquals(reads, BridgeTest.calls("qlnsAtSecConnRead"));

        BridgeTest.answer("qlnsAtSecConnWrite", 8);
        assertEquals(8, AT.atSecConnWrite(C, new byte[8], 8));
        assertEquals("length=8", BridgeTest.describe("qlnsAtSecConnWrite"));
        BridgeTest.answer("qlnsAtSecConnWrite", -1);
        BridgeTest.errnoOut("qlnsAtSecConnWrite", 11);
        assertEquals(0, AT.atSecConnWrite(C, new byte[8], 3));
        BridgeTest.reset();
        BridgeTest.answer("qlnsAtSecConnWrite", -1);
        BridgeTest.errnoOut("qlnsAtSecConnWrite", 32);
        assertEquals("JNI_AtSecConnWrite::Write Failed",
                     failure(32, () -> AT.atSecConnWrite(C, new byte[8], 3)));
    }

    @Test
    void aNullSocketHasNoDescriptor() throws Exception {
        assertEquals("JNI_GetFileDescriptor::Failed to get SocketImpl class\n",
                     failure(24578, () -> AT.getFileDescriptor(null)));
    }

    @Test
    void anArrayIndexIsCheckedAgainstTheCountThatCameWithTheArray() throws Exception {
        BridgeTest.answer("qlnsAtGetPDRs", 0);
        BridgeTest.textsOut("qlnsAtGetPDRs", 1, 2, new String[] {"r0", "r1", "r2"});
        int before = BridgeTest.liveBlocks();
        AtPDRsHandle pdrs = AT.atGetPDRs(H);
        assertEquals(3, pdrs.getCount());
        int calls = BridgeTest.calls("qlnsAtGetPDAttribs");
        String text = "JNI_AtGetPDAttributes::Invalid PDR Handle\n";
        long h = pdrs.getHandle();
        assertEquals(text, failure(24578, () -> AT.atGetPDAttributes(h, 3)));
        assertEquals(text, failure(24578, () -> AT.atGetPDAttributes(h, -1)));
        assertEquals(text, failure(24578, () -> AT.atGetPDAttributes(h + 8, 0)));
        assertEquals(text, failure(24578, () -> AT.atGetPDAttributes(0, 0)));
        assertEquals(calls, BridgeTest.calls("qlnsAtGetPDAttribs"));
        BridgeTest.answer("qlnsAtGetPDAttribs", 24593);
        assertEquals(24593, thrown(() -> AT.atGetPDAttributes(h, 2)).getCode());
        assertEquals(calls + 1, BridgeTest.calls("qlnsAtGetPDAttribs"));
        assertEquals("JNI_AtCreatePDDomain::Invalid index\n",
                     failure(24578, () -> AT.atCreatePDDomain(h, 3, "d", null)));
        assertEquals("JNI_AtDeletePDDomain::Invalid input\n",
                     failure(24578, () -> AT.atDeletePDDomain(h, 0, null)));
        // Once Java has given the array back, its handle is no longer taken.
        AT.qlnsAtFree(h);
        assertEquals(before, BridgeTest.liveBlocks());
        assertEquals(text, failure(24578, () -> AT.atGetPDAttributes(h, 0)));
        assertEquals(calls + 1, BridgeTest.calls("qlnsAtGetPDAttribs"));
    }

    @Test
    void anArrayIsNotFreedWhileAnElementOfItIsInUse() {
        BridgeTest.answer("qlnsAtGetPDRs", 0);
        BridgeTest.textsOut("qlnsAtGetPDRs", 1, 2, new String[] {"r0", "r1"});
        int before = BridgeTest.liveBlocks();
        AtPDRsHandle pdrs = AT.atGetPDRs(H);
        long h = pdrs.getHandle();
        BridgeTest.answer("qlnsAtGetPDAttribs", 24593);
        BridgeTest.freeDuring("qlnsAtGetPDAttribs", h);
        assertEquals(24593, thrown(() -> AT.atGetPDAttributes(h, 1)).getCode());
        assertEquals("waited", BridgeTest.freeOutcome());
        assertEquals(before, BridgeTest.liveBlocks());
    }

    private static AtPluginInfosHandle onePlugin(boolean cells) {
        BridgeTest.answer("qlnsAtGetPluginInfos", 0);
        BridgeTest.textsOut("qlnsAtGetPluginInfos", 1, 2, new String[] {"p0"});
        BridgeTest.answer("qlnsAtGetPluginAttribs", 0);
        BridgeTest.pluginAttribsOut("qlnsAtGetPluginAttribs", 1, "qx", cells);
        BridgeTest.answer("qlnsAtSetPluginAttribs", 0);
        BridgeTest.answer("qlnsAtFreePluginInfos", 0);
        return AT.atGetPluginInfosHandle(H);
    }

    @Test
    void pluginExpiryAndSourcesChangeOnlyTheirOwnField() throws Exception {
        AtPluginInfosHandle p = onePlugin(true);
        int before = BridgeTest.liveBlocks();
        long h = p.getHandle();
        assertEquals(0, AT.atSetPluginExpiry(h, 0, 1, (1L << 32) + 60));
        assertEquals("attribs{cred=100 user=60 rb=\"rb-old\" ab=\"ab-old\"}",
                     BridgeTest.describe("qlnsAtSetPluginAttribs"));
        assertEquals(0, AT.atSetPluginAttribs(h, 0, "rb-new", 1));
        assertEquals("attribs{cred=100 user=200 rb=\"rb-new\" ab=\"ab-old\"}",
                     BridgeTest.describe("qlnsAtSetPluginAttribs"));
        assertEquals(0, AT.atSetPluginAttribs(h, 0, "ab-new", 0));
        assertEquals("attribs{cred=100 user=200 rb=\"rb-old\" ab=\"ab-new\"}",
                     BridgeTest.describe("qlnsAtSetPluginAttribs"));

        int reads = BridgeTest.calls("qlnsAtGetPluginAttribs");
        assertEquals("JNI_AtSetPluginExpiry::Invalid Expiry type\n",
                     failure(24578, () -> AT.atSetPluginExpiry(h, 0, 4, 60)));
        assertEquals("JNI_AtSetPluginExpiry::Invalid Library handle\n",
                     failure(24578, () -> AT.atSetPluginExpiry(h, 1, 0, 60)));
        assertEquals(reads, BridgeTest.calls("qlnsAtGetPluginAttribs"));
        assertEquals(0, AT.atFreePluginInfos(p));
        // The array is gone: a second free, or a use, is refused before the library.
        int frees = BridgeTest.calls("qlnsAtFreePluginInfos");
        failure(24578, () -> AT.atFreePluginInfos(p));
        failure(24578, () -> AT.atGetPluginAttribs(h, 0));
        assertEquals(frees, BridgeTest.calls("qlnsAtFreePluginInfos"));
        // Every attribute record read was given back (the stand-in's free keeps the array).
        assertEquals(before, BridgeTest.liveBlocks());
    }

    @Test
    void aMissingExpiryCellIsNeverWritten() throws Exception {
        AtPluginInfosHandle p = onePlugin(false);
        int sets = BridgeTest.calls("qlnsAtSetPluginAttribs");
        failure(24578, () -> AT.atSetPluginExpiry(p.getHandle(), 0, 2, 60));
        assertEquals(sets, BridgeTest.calls("qlnsAtSetPluginAttribs"));
        assertEquals(0, AT.atFreePluginInfos(p));
    }

    @Test
    void aBrokerObjectThatCannotBeConvertedIsThrownAsMinusOne() {
        int calls = BridgeTest.calls("qlnsAtGetDomainInfos");
        QLNSAtException e = assertThrows(QLNSAtException.class,
            () -> BridgeTest.domainInfosWithForeignBroker(AT, H, new Object()));
        assertEquals(-1, e.getCode());
        assertEquals("Operation Failed", e.getMessage());
        assertEquals(calls, BridgeTest.calls("qlnsAtGetDomainInfos"));
        // A domain object that cannot be converted gives null, without an exception.
        assertNull(AT.atGetBrokerInfos(H, null));
    }

    @Test
    void aNullTagReachesTheLibraryAsNull() {
        BridgeTest.answer("qlnsAtSetAuthBrokerTag", 0);
        assertEquals(0, AT.atSetAuthBrokerTag(H, null));
        assertEquals("tag=null", BridgeTest.describe("qlnsAtSetAuthBrokerTag"));
        BridgeTest.answer("qlnsAtSetRootBrokerTag", 0);
        assertEquals(0, AT.atSetRootBrokerTag(H, "rb"));
        assertEquals("tag=\"rb\"", BridgeTest.describe("qlnsAtSetRootBrokerTag"));
    }

    /** A log attribute of a type no record has. */
    static class TypeThree extends AtGenericAttribute {
        TypeThree() {
            super("LogLevel", 1);
        }

        @Override
        public int getAttributeType() {
            return 3;
        }
    }

    @Test
    void aLogAttributeOfAnUnknownTypeIsThrownAsMinusOne() throws Exception {
        int calls = BridgeTest.calls("qlnsAtSetLogAttribs");
        String out = failure(-1, () -> AT.atSetLogAttribs(
            H, new AtGenericAttribute[] {new AtGenericAttribute("LogLevel", 4), new TypeThree()}));
        assertTrue(out.contains("Unknow attribute type\n"), out);
        assertEquals(calls, BridgeTest.calls("qlnsAtSetLogAttribs"));
    }

    @Test
    void registryFailuresNameTheCallAndItsArgument() {
        BridgeTest.answer("_WQNRegOpen", 0);
        BridgeTest.wordOut("_WQNRegOpen", 2, 0x7700L);
        WQNRegHandler.Registry = "DEFAULT";
        long reg = WQNRegHandler.openRegistry_Native();
        assertEquals(0x7700L, reg);
        WQNRegHandler r = new WQNRegHandler();
        BridgeTest.answer("_WQNRegOpenKey", 24598);
        WQNRegistryException e = assertThrows(WQNRegistryException.class,
            () -> r.getKeyHandle_Native(reg, -1, "X\\Y"));
        assertEquals("_WQNRegOpenKeyX\\Y", e.getMessage());
        BridgeTest.answer("_WQNRegClose", 1);
        e = assertThrows(WQNRegistryException.class, () -> r.closeRegistry_Native(reg));
        assertEquals("_WQNRegClose", e.getMessage());
        BridgeTest.answer("_WQNRegOpen", 2);
        WQNRegHandler.Registry = "some/other.conf";
        e = assertThrows(WQNRegistryException.class, WQNRegHandler::openRegistry_Native);
        assertEquals("_WQNRegOpen/etc/qx/wqn/QLNSat.conf", e.getMessage());
        WQNRegHandler.Registry = "DEFAULT";
    }

    @Test
    void registryTextsThatCannotCrossWholeAreNeverStored() {
        BridgeTest.answer("_WQNRegOpen", 0);
        BridgeTest.wordOut("_WQNRegOpen", 2, 0x7700L);
        WQNRegHandler.Registry = "DEFAULT";
        long reg = WQNRegHandler.openRegistry_Native();
        WQNRegHandler r = new WQNRegHandler();
        int sets = BridgeTest.calls("_WQNRegSetStringValue");
        for (String[] nv : new String[][] {{"Name", "a\u0000b"}, {"Name", "\uD800"}, {"N\u0000x", "v"}}) {
            WQNRegistryException e = assertThrows(WQNRegistryException.class,
                () -> r.setStringValue_Native(reg, -1, nv[0], nv[1]));
            assertEquals("_WQNRegSetStringValueInvalid Arg Error", e.getMessage());
        }
        assertEquals(sets, BridgeTest.calls("_WQNRegSetStringValue"));
        int keys = BridgeTest.calls("_WQNRegCreateKey");
        assertThrows(WQNRegistryException.class, () -> r.createKey_Native(reg, -1, "X\uDC00"));
        assertEquals(keys, BridgeTest.calls("_WQNRegCreateKey"));
    }

    @Test
    void unsupportedAddAndFindOfPluginsAreThrown() throws Exception {
        BridgeTest.answer("qlnsAtAddPluginInfo", 24577);
        String out = failure(24577, () -> AT.atAddPlugin(H, "libx.so", null));
        assertTrue(out.contains("JNI_AtAddPlugin::Failed to Add Plugin Info 24577\n"), out);
        assertEquals("JNI_AtAddPlugin::Invalid input\n",
                     failure(24578, () -> AT.atAddPlugin(H, null, null)));
        assertEquals("JNI_AtFindPluginInfo::Invalid input\n",
                     failure(24578, () -> AT.atFindPluginInfo(H, null)));
    }
}
