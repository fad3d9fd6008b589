package qlns.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import qlns.wqn.sdk.at.comm.struct.AtAuthInfo;
import qlns.wqn.sdk.at.comm.struct.AtBrokerInfo;
import qlns.wqn.sdk.at.comm.struct.AtCredStoreInfo;
import qlns.wqn.sdk.at.comm.struct.AtCredential;
import qlns.wqn.sdk.at.comm.struct.AtDomainInfo;
import qlns.wqn.sdk.at.comm.struct.AtGroupDetails;
import qlns.wqn.sdk.at.comm.struct.AtGroupInfo;
import qlns.wqn.sdk.at.comm.struct.AtPDPrincipalAttributes;
import qlns.wqn.sdk.at.comm.struct.AtPluginInfosHandle;
import qlns.wqn.sdk.at.comm.struct.AtPluginsAttributes;
import qlns.wqn.sdk.at.comm.struct.AtProfile;
import qlns.wqn.sdk.at.comm.struct.AtTrustInfo;
import qlns.wqn.sdk.at.comm.struct.AtUserInfo;
import qlns.wqn.sdk.at.comm.struct.AtVersion;
import qlns.wqn.sdk.at.exception.QLNSAtException;
import qlns.wqn.sdk.at.lib.core.AtObject;
import qlns.wqn.sdk.at.lib.core.Authenticator;

/** The bridge against the loader tests' stand-in library, scripted per function. */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class StandInLibraryTest {
    private static final Authenticator AT = new Authenticator();
    private static final qlns.lib.core.Authenticator OLD = new qlns.lib.core.Authenticator();
    private static final long H = 0x1234L;

    @BeforeAll
    static void installHook() {
        assertTrue(BridgeTest.install(), "the stand-in library takes the test's hook");
    }

    @BeforeEach
    void resetScript() {
        BridgeTest.reset();
    }

    private static AtUserInfo user(String name) {
        return new AtUserInfo(new AtDomainInfo("dom", "qx"), name, "pw");
    }

    private static QLNSAtException thrown(BridgeTest.Action a) {
        return assertThrows(QLNSAtException.class, a::run);
    }

    @Test
    @Order(1)
    void aNativeCalledBeforeInitWorks() {
        BridgeTest.textsOut("qlnsAtGetMyCredentials", 1, 2, new String[] {"c1", "c2"});
        assertArrayEquals(new String[] {"c1", "c2"}, AT.atGetMyCredentials(H));
        assertTrue(BridgeTest.initSeen().startsWith("calls=1 "), BridgeTest.initSeen());
    }

    @Test
    void failuresThrowTheCodeWithItsText() {
        Object[][] rows = {
            {24663, ""},
            {-1, "Operation Failed"},
            {28672, "ERROR"},
            {24578, "Invalid Arg Error"},
            {24626, "Broker error code. A web credential request received by RB. RB doesn't "
                        + "issue a web credential. \nAlso, if a web server type principal "
                        + "requests a web credential"},
            {24618, "PD principal's name is too short. Should be atleast 5 characters. "},
            {24688, "Credential you are trying to delete does not exist"},
            {12345, ""},
        };
        for (Object[] row : rows) {
            int code = (Integer) row[0];
            BridgeTest.answer("qlnsAtIsAtCredential", code);
            QLNSAtException e = thrown(() -> AT.atIsAtCredential(H, "c"));
            assertEquals(code, e.getCode(), "code " + code);
            assertEquals(row[1], e.getMessage(), "text of " + code);
            assertNull(e.getDetail());
        }
        BridgeTest.answer("qlnsAtIsAtCredential", 0);
        assertEquals(0, AT.atIsAtCredential(H, "c"));
    }

    @Test
    void everyNativeGivesBackTheLibraryBlocksItWasHanded() throws Exception {
        List<BridgeTest.Action> natives = new ArrayList<>();
        AtBrokerInfo broker = new AtBrokerInfo("bh", 14149);
        natives.add(() -> AT.atAuthenticate(H, user("u"), broker));
        natives.add(() -> AT.atWebAuthenticate(H, user("u"), null));
        natives.add(() -> AT.atAuthenticateEx(H, new AtAuthInfo(user("u"), broker), 0));
        natives.add(() -> AT.atGetCredentials(H, user("u"), broker, 0));
        natives.add(() -> AT.atGetMyCredentials(H));
        natives.add(() -> AT.atGetTrustedRootCredentials(H));
        natives.add(() -> AT.atDeleteCredentialFromStore(H, user("u"), broker, 0));
        natives.add(() -> AT.atCredentialRenew(H, user("u"), broker));
        natives.add(() -> AT.atGetRootBrokerCredential(H));
        natives.add(() -> AT.atExtractCredentialInfo(H, "c1"));
        natives.add(() -> AT.atValidatePrincipal(H, user("u"), broker));
        natives.add(() -> AT.atValidateGroup(H, new AtGroupInfo(new AtDomainInfo("d", "qx"), "g"),
                                             broker));
        natives.add(() -> AT.atGetDisplayName(H, user("u"), "exported"));
        natives.add(() -> AT.atGetBrokerUuid(H, broker));
        natives.add(() -> AT.atSetupTrust(H, broker, 1,
                                          new AtTrustInfo(3, new byte[][] {new byte[20]})));
        natives.add(() -> AT.atRemoveTrust(H, "bh", null));
        String[] creds = {"c1", "c2"};
        for (int failure : new int[] {0, 24587}) {
            for (int i = 0; i < natives.size(); i++) {
                BridgeTest.reset();
                for (String fn : new String[] {"qlnsAtGetCredentials"}) {
                    BridgeTest.textsOut(fn, 3, 4, creds);
                }
                BridgeTest.textsOut("qlnsAtGetMyCredentials", 1, 2, creds);
                BridgeTest.textsOut("qlnsAtGetTrustedRootCredentials", 1, 2, creds);
                BridgeTest.textOut("qlnsAtGetFullyQualifiedHostName", 1, "bh");
                BridgeTest.credentialDetails("c1", "/CN=root/OU=root@bh/O=qx", 1);
                BridgeTest.credentialDetails("c2", "/CN=x/OU=root@bh/O=qx", 0);
                for (String fn : new String[] {"qlnsAtAuthenticate", "qlnsAtWebAuthenticate",
                                               "qlnsAtAuthenticateEx", "qlnsAtCredentialRenew"}) {
                    BridgeTest.textOut(fn, 3, "cred");
                }
                BridgeTest.textOut("qlnsAtGetDisplayName", 3, "display");
                BridgeTest.textOut("qlnsAtGetBrokerUuid", 2, "uuid");
                if (failure != 0) {
                    for (String fn : new String[] {"qlnsAtAuthenticate", "qlnsAtWebAuthenticate",
                                                   "qlnsAtAuthenticateEx", "qlnsAtGetCredentials",
                                                   "qlnsAtGetMyCredentials",
                                                   "qlnsAtGetTrustedRootCredentials",
                                                   "qlnsAtExtractInfo", "qlnsAtValidatePrpl",
                                                   "qlnsAtValidateGroup", "qlnsAtGetDisplayName",
                                                   "qlnsAtGetBrokerUuid", "qlnsAtSetupTrust",
                                                   "qlnsAtGetFullyQualifiedHostName"}) {
                        BridgeTest.answer(fn, failure);
                    }
                }
                int before = BridgeTest.liveBlocks();
                assertTrue(before >= 0, "the stand-in counts its blocks");
                try {
                    natives.get(i).run();
                } catch (QLNSAtException e) {
                    assertNotEquals(0, e.getCode());
                }
                assertEquals(before, BridgeTest.liveBlocks(),
                             "blocks left by native " + i + " with answer " + failure);
            }
        }
    }

    @Test
    void theTextNullMeansAbsentForNamesButNotForTheDomainType() {
        BridgeTest.textOut("qlnsAtAuthenticate", 3, "cred");
        AT.atAuthenticate(H, new AtUserInfo(new AtDomainInfo("NULL", "NULL"), "NULL", "pw"), null);
        assertEquals("user{type=\"NULL\" domain=null name=null password=\"pw\"} broker=null",
                     BridgeTest.describe("qlnsAtAuthenticate"));
    }

    @Test
    void aPortBeyondAnIntArrivesCutToItsLow32Bits() {
        BridgeTest.textOut("qlnsAtAuthenticate", 3, "cred");
        AT.atAuthenticate(H, user("u"), new AtBrokerInfo("bh", (1L << 32) + 5));
        assertTrue(BridgeTest.describe("qlnsAtAuthenticate").endsWith("broker{host=\"bh\" port=5}"),
                   BridgeTest.describe("qlnsAtAuthenticate"));
    }

    @Test
    void textsBeyondTheBasicPlaneCrossWholeBothWays() {
        String smile = "\uD83D\uDE00";
        BridgeTest.textOut("qlnsAtAuthenticate", 3, smile + "-cred");
        assertEquals(smile + "-cred", AT.atAuthenticate(H, user(smile), null));
        assertTrue(BridgeTest.describe("qlnsAtAuthenticate").contains("name=\"" + smile + "\""),
                   BridgeTest.describe("qlnsAtAuthenticate"));
    }

    @Test
    void textsThatCannotCrossWholeAreRefusedBeforeTheLibrary() {
        // A NUL would end the library's text; a lone surrogate has no UTF-8 form.
        String[] refused = {"a\u0000b", "\u0000", "\uD800", "x\uDC00y", "\uD800\uD800", "\uDE00\uD83D"};
        int checks = BridgeTest.calls("qlnsAtIsAtCredential");
        int authentications = BridgeTest.calls("qlnsAtAuthenticate");
        int inits = BridgeTest.calls("qlnsAtInitEx");
        for (String t : refused) {
            String shown = t.chars().mapToObj(c -> String.format("\\u%04X", c)).reduce("", String::concat);
            assertEquals(24578, thrown(() -> AT.atIsAtCredential(H, t)).getCode(), shown);
            assertEquals(24578, thrown(() -> AT.atAuthenticate(H, user(t), null)).getCode(), shown);
            assertEquals(24578, thrown(() -> AT.atInitEx(null, new AtProfile("/h" + t, "/d", null, "/l")))
                                    .getCode(), shown);
        }
        assertEquals(checks, BridgeTest.calls("qlnsAtIsAtCredential"));
        assertEquals(authentications, BridgeTest.calls("qlnsAtAuthenticate"));
        assertEquals(inits, BridgeTest.calls("qlnsAtInitEx"));
        // A whole pair still crosses.
        BridgeTest.answer("qlnsAtIsAtCredential", 0);
        assertEquals(0, AT.atIsAtCredential(H, "\uD83D\uDE00"));
        assertEquals(checks + 1, BridgeTest.calls("qlnsAtIsAtCredential"));
    }

    @Test
    void aTrustObjectWithAShortHashGivesNoRecord() throws Exception {
        BridgeTest.answer("qlnsAtSetupTrust", 24578);
        BridgeTest.textOut("qlnsAtSetupTrust", 4, "root-cred");
        AtTrustInfo trust = new AtTrustInfo(3, new byte[][] {new byte[20], new byte[19]});
        String out = BridgeTest.output(() -> {
            QLNSAtException e = thrown(() -> AT.atSetupTrust(H, new AtBrokerInfo("bh", 1), 2,
                                                             trust));
            assertEquals(24578, e.getCode());
            assertEquals("root-cred", e.getDetail());
        });
        assertTrue(out.contains("Invalid root hash length 19 at index 1\n"), out);
        assertTrue(BridgeTest.describe("qlnsAtSetupTrust").endsWith("level=2 trust=null"),
                   BridgeTest.describe("qlnsAtSetupTrust"));
    }

    @Test
    void setupTrustPassesTheHashesAndReturnsZeroOnSuccess() {
        byte[] hash = new byte[20];
        hash[0] = (byte) 0xab;
        hash[19] = 1;
        BridgeTest.answer("qlnsAtSetupTrust", 0);
        assertEquals(0, AT.atSetupTrust(H, new AtBrokerInfo("bh", 1), 1,
                                        new AtTrustInfo(3, new byte[][] {hash})));
        assertTrue(BridgeTest.describe("qlnsAtSetupTrust")
                       .endsWith("trust{mode=3 count=1 ab00000000000000000000000000000000000001}"),
                   BridgeTest.describe("qlnsAtSetupTrust"));
    }

    @Test
    void aCredentialArrayEndsAtItsFirstMissingText() throws Exception {
        BridgeTest.textsOut("qlnsAtGetMyCredentials", 1, 2, new String[] {"a", null, "c"});
        String[][] got = new String[1][];
        String out = BridgeTest.output(() -> got[0] = AT.atGetMyCredentials(H));
        assertEquals(3, got[0].length);
        assertEquals("a", got[0][0]);
        assertNull(got[0][1]);
        assertNull(got[0][2]);
        assertTrue(out.contains("NULL credential at index 1\n"), out);
    }

    @Test
    void libraryRecordsBecomeTheirJavaObjects() throws Exception {
        String out = BridgeTest.output(() -> assertNull(BridgeTest.storeDetails(2, "/d")));
        assertTrue(out.contains("StoreDetails: Invalid Store Type: 2\n"), out);
        AtCredStoreInfo store = (AtCredStoreInfo) BridgeTest.storeDetails(0, "/var/store");
        assertEquals("/var/store", store.getDirectoryName());
        assertEquals(1, store.isObfuscated());

        int[][] types = {{7, 0}, {1, 1}, {2, 2}, {0, 0}, {-1, 0}};
        for (int[] t : types) {
            AtPDPrincipalAttributes a =
                (AtPDPrincipalAttributes) BridgeTest.principalAttributes("p", t[0], 60);
            assertEquals(t[1], a.getPrincipalType(), "type " + t[0]);
            assertEquals(60, a.getExpiryInterval());
        }

        AtGroupDetails g = (AtGroupDetails) BridgeTest.groupDetails("a", "b", 42);
        assertEquals("a", g.getFullName());
        assertEquals("b", g.getComment());
        assertEquals(42, g.getGroupId().getNumber());

        AtPluginsAttributes p = (AtPluginsAttributes) BridgeTest.pluginsAttributes(3600, 7200,
                                                                                  86400, 1);
        assertEquals(3600L, p.getCredentialExpiry());
        assertEquals(86400L, p.getServiceExpiry());
        assertEquals(7200L, p.getUserExpiry());
        AtPluginsAttributes big = (AtPluginsAttributes) BridgeTest.pluginsAttributes(-1, 0, 0, 0);
        assertEquals(4294967295L, big.getCredentialExpiry());

        AtPluginInfosHandle none = (AtPluginInfosHandle) BridgeTest.pluginInfos(0, 0);
        assertEquals(0L, none.getHandle());
        assertEquals(0, none.getCount());
        out = BridgeTest.output(() -> assertNull(BridgeTest.pdrs(0, 0)));
        assertTrue(out.contains("getPDRsHandleFromLibrary: NULL pdrHandle\n"), out);
    }

    /** A version object without getMinorCode. */
    public static class MajorOnly {
        public long getMajorCode() {
            return 4;
        }
    }

    @Test
    void initWithAnIncompleteVersionObjectNeverCallsTheLibrary() throws Exception {
        int before = BridgeTest.calls("qlnsAtInit");
        String out = BridgeTest.output(() -> {
            QLNSAtException e = thrown(() -> AT.atInit(new MajorOnly()));
            assertEquals(24578, e.getCode());
        });
        assertTrue(out.contains("JNI_AtInit: Failed to get AtVersion class\n"), out);
        assertEquals(before, BridgeTest.calls("qlnsAtInit"));
    }

    @Test
    void initPassesTheVersionAndTerminateEndsTheHandle() {
        long h = AT.atInit(new AtVersion(4, (1L << 32) + 1));
        assertNotEquals(0L, h);
        // The handle is the library's whole pointer.
        assertTrue(BridgeTest.initSeen().endsWith(" context=" + h), BridgeTest.initSeen());
        assertTrue(BridgeTest.initSeen().contains("version=1:4.1 "), BridgeTest.initSeen());
        assertEquals(0L, AT.atTerminate(h));
    }

    @Test
    void initExWithAProfileOfNullGettersGivesFourNullTexts() {
        long h = AT.atInitEx(null, new AtProfile(null, null, null, null));
        assertNotEquals(0L, h);
        assertTrue(BridgeTest.initSeen().contains(
                       "profile=1 home=(null) data=(null) catalog=(null) libpath=(null) "),
                   BridgeTest.initSeen());
        assertEquals(0L, AT.atTerminate(h));
        String smile = "\uD83D\uDE00";
        h = AT.atInitEx(new AtVersion(6, 0), new AtProfile("/h" + smile, "/d", null, "/l"));
        assertTrue(BridgeTest.initSeen().contains(
                       "home=/h" + smile + " data=/d catalog=(null) libpath=/l "),
                   BridgeTest.initSeen());
        assertEquals(0L, AT.atTerminate(h));
        QLNSAtException e = thrown(() -> AT.atInitEx(null, null));
        assertEquals(24578, e.getCode());
    }

    @Test
    void removeTrustChecksItsInputAndMatchesTheWholeSubject() throws Exception {
        String out = BridgeTest.output(() -> {
            QLNSAtException e = thrown(() -> AT.atRemoveTrust(H, null, null));
            assertEquals(24578, e.getCode());
        });
        assertTrue(out.contains("JNI_AtRemoveTrust::Invalid Library Handle or Broker Name\n"), out);

        BridgeTest.textsOut("qlnsAtGetTrustedRootCredentials", 1, 2, new String[] {"c1", "c2"});
        BridgeTest.credentialDetails("c1", "/CN=ab/OU=root@bh/O=qx", 0);
        BridgeTest.credentialDetails("c2", "/CN=root/OU=root@bh/O=qx", 0);
        BridgeTest.answer("qlnsAtRemoveTrust", 0);
        assertEquals(0, AT.atRemoveTrust(H, "bh", null));
        assertEquals("credential=\"c2\"", BridgeTest.describe("qlnsAtRemoveTrust"));
        assertEquals(0, AT.atRemoveTrust(H, "bh", "ab"));
        assertEquals("credential=\"c1\"", BridgeTest.describe("qlnsAtRemoveTrust"));
        int removals = BridgeTest.calls("qlnsAtRemoveTrust");
        assertEquals(24598, AT.atRemoveTrust(H, "other", null));
        assertEquals(24598, AT.atRemoveTrust(H, "bh", "a"));
        assertEquals(removals, BridgeTest.calls("qlnsAtRemoveTrust"));
        BridgeTest.answer("qlnsAtRemoveTrust", 24603);
        assertEquals(24603, AT.atRemoveTrust(H, "bh", null));
        assertEquals(24578, AT.atAddTrust());
    }

    @Test
    void deletingForAUserWithoutCredentialsIsItsOwnFailure() {
        BridgeTest.textsOut("qlnsAtGetCredentials", 3, 4, new String[0]);
        int deletes = BridgeTest.calls("qlnsAtDeleteCredentialsFromStore");
        QLNSAtException e = thrown(() -> AT.atDeleteCredentialFromStore(H, user("u"), null, 0));
        assertEquals(24688, e.getCode());
        assertEquals("Credential you are trying to delete does not exist", e.getMessage());
        assertEquals(deletes, BridgeTest.calls("qlnsAtDeleteCredentialsFromStore"));

        BridgeTest.textsOut("qlnsAtGetCredentials", 3, 4, new String[] {"c"});
        BridgeTest.answer("qlnsAtDeleteCredentialsFromStore", 0);
        assertEquals(0, AT.atDeleteCredentialFromStore(H, user("u"), new AtBrokerInfo("bh", 1), 1));
        assertTrue(BridgeTest.describe("qlnsAtDeleteCredentialsFromStore").endsWith("broker=null"));
    }

    @Test
    void theRootBrokerCredentialIsTheOneWithTheRootFlag() {
        BridgeTest.textOut("qlnsAtGetFullyQualifiedHostName", 1, "bh");
        BridgeTest.textsOut("qlnsAtGetCredentials", 3, 4, new String[] {"c1", "c2"});
        BridgeTest.credentialDetails("c1", "/CN=a/OU=root@bh/O=qx", 0);
        BridgeTest.credentialDetails("c2", "/CN=b/OU=root@bh/O=qx", 2);
        assertNull(AT.atGetRootBrokerCredential(H));
        assertEquals("user{type=\"qx\" domain=\"root@bh\" name=\"root\" password=null} broker=null",
                     BridgeTest.describe("qlnsAtGetCredentials"));
        BridgeTest.credentialDetails("c2", "/CN=root/OU=root@bh/O=qx", 1);
        AtCredential c = AT.atGetRootBrokerCredential(H);
        assertEquals("/CN=root/OU=root@bh/O=qx", c.getSubject());
        assertEquals(1, c.getRootBroker());
        assertEquals("root", c.getUserInfo().getUserName());
    }

    @Test
    void extractCredentialInfoWrapsTheCredential() {
        BridgeTest.credentialDetails("c1", "/CN=u/OU=d/O=qx", 0);
        AtObject o = AT.atExtractCredentialInfo(H, "c1");
        assertEquals(0L, o.getValue());
        assertEquals("/CN=u/OU=d/O=qx", ((AtCredential) o.getObject()).getSubject());
        assertEquals(20, ((AtCredential) o.getObject()).getHash().length);
        assertEquals(24578, thrown(() -> AT.atExtractCredentialInfo(H, null)).getCode());
    }

    @Test
    void renewalRenewsOnlyTheFirstListedCredential() {
        BridgeTest.textsOut("qlnsAtGetCredentials", 3, 4, new String[] {"first", "second"});
        BridgeTest.textOut("qlnsAtCredentialRenew", 3, "renewed");
        int renewals = BridgeTest.calls("qlnsAtCredentialRenew");
        assertEquals("renewed", AT.atCredentialRenew(H, user("u"), null));
        assertEquals(renewals + 1, BridgeTest.calls("qlnsAtCredentialRenew"));
        assertEquals("credential=\"first\" broker=null", BridgeTest.describe("qlnsAtCredentialRenew"));
        BridgeTest.reset();
        BridgeTest.textsOut("qlnsAtGetCredentials", 3, 4, new String[0]);
        assertNull(AT.atCredentialRenew(H, user("u"), null));
    }

    @Test
    void interactiveAuthenticationAsksTheCallback() {
        assertNull(AT.atAuthenticateEx(0, new AtAuthInfo(user("u"), null), 0));
        String smile = "\uD83D\uDE00";
        List<String> prompts = new ArrayList<>();
        AtAuthInfo info = new AtAuthInfo(user("u"), new AtBrokerInfo("bh", 7)) {
            @Override
            public String authCallBack(String prompt) {
                prompts.add(prompt);
                return "secret" + smile;
            }
        };
        BridgeTest.prompt("Password " + smile + ": ");
        BridgeTest.textOut("qlnsAtAuthenticateEx", 3, "cred");
        assertEquals("cred", AT.atAuthenticateEx(H, info, 2));
        assertEquals(List.of("Password " + smile + ": "), prompts);
        assertTrue(BridgeTest.describe("qlnsAtAuthenticateEx")
                       .endsWith("callback=0 reply=\"secret" + smile + "\""),
                   BridgeTest.describe("qlnsAtAuthenticateEx"));
    }

    @Test
    void gettersOfNumbersReturnTheValueOrThrow() {
        BridgeTest.intOut("qlnsAtGetSecurityLevel", 1, 3);
        assertEquals(3, AT.atGetSecurityLevel(H));
        BridgeTest.answer("qlnsAtGetSecurityLevel", 24589);
        assertEquals(24589, thrown(() -> AT.atGetSecurityLevel(H)).getCode());
        BridgeTest.intOut("qlnsAtGetIsUsingSystemDefaultTrustDir", 1, 1);
        assertEquals(1, OLD.qlnsAtGetIsUsingSystemDefaultTrustDir(H));
        BridgeTest.answer("qlnsAtSetIsUsingSystemDefaultTrustDir", 24578);
        assertEquals(24578, OLD.qlnsAtSetIsUsingSystemDefaultTrustDir(H, 1));
        BridgeTest.answer("qlnsAtSetSecurityLevel", 24589);
        assertEquals(24589, thrown(() -> AT.atSetSecurityLevel(H, 9)).getCode());
    }

    @Test
    void groupValidationTakesTheDomainOverIntoTheGroupRecord() {
        BridgeTest.answer("qlnsAtValidateGroup", 24635);
        QLNSAtException e = thrown(() -> AT.atValidateGroup(
            H, new AtGroupInfo(new AtDomainInfo("d", "qx"), "g"), null));
        assertEquals(24635, e.getCode());
        assertEquals("group{type=\"qx\" domain=\"d\" name=\"g\"}",
                     BridgeTest.describe("qlnsAtValidateGroup"));
        thrown(() -> AT.atValidateGroup(H, new AtGroupInfo(null, "g"), null));
        assertEquals("group{type=null domain=null name=\"g\"}",
                     BridgeTest.describe("qlnsAtValidateGroup"));
    }

    @Test
    void anExceptionOfAGetterReachesJavaAndTheLibraryIsNotCalled() {
        AtUserInfo failing = new AtUserInfo(new AtDomainInfo("d", "qx"), "u", "pw") {
            @Override
            public String getPassword() {
                throw new IllegalArgumentException("from the getter");
            }
        };
        int calls = BridgeTest.calls("qlnsAtAuthenticate");
        int before = BridgeTest.liveBlocks();
        IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
            () -> AT.atAuthenticate(H, failing, null));
        assertEquals("from the getter", e.getMessage());
        assertEquals(calls, BridgeTest.calls("qlnsAtAuthenticate"));
        assertEquals(before, BridgeTest.liveBlocks());
    }
}
