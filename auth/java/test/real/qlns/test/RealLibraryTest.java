package qlns.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import qlns.wqn.sdk.at.comm.struct.AtAuthInfo;
import qlns.wqn.sdk.at.comm.struct.AtBrokerInfo;
import qlns.wqn.sdk.at.comm.struct.AtConnectionInfo;
import qlns.wqn.sdk.at.comm.struct.AtCredential;
import qlns.wqn.sdk.at.comm.struct.AtDomainInfo;
import qlns.wqn.sdk.at.comm.struct.AtProfile;
import qlns.wqn.sdk.at.comm.struct.AtUserInfo;
import qlns.wqn.sdk.at.exception.QLNSAtException;
import qlns.wqn.sdk.at.lib.core.AtObject;
import qlns.wqn.sdk.at.lib.core.Authenticator;

/**
 * The bridge with the real authentication library, loaded by the loader interface from a
 * staged library directory, against the test broker (java_test_broker runs this virtual
 * machine beside it, with a temporary data directory that trusts the test authorities).
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class RealLibraryTest {
    private static final Authenticator AT = new Authenticator();

    private static AtBrokerInfo broker() {
        return new AtBrokerInfo(System.getenv("QLNS_TEST_BROKER_HOST"),
                                Integer.parseInt(System.getenv("QLNS_TEST_BROKER_PORT")));
    }

    private static AtUserInfo alice() {
        return new AtUserInfo(new AtDomainInfo("dom", "unixpwd"), "alice", "secret");
    }

    private static long open() {
        long h = AT.atInitEx(null, new AtProfile(null, System.getenv("KQR_DATA_DIR"), null, null));
        assertNotEquals(0L, h);
        return h;
    }

    @Test
    @Order(1)
    void aNativeCalledBeforeInitLoadsTheLibrary() {
        // The library itself refuses the missing handle; the loader alone would answer 24598.
        QLNSAtException e = assertThrows(QLNSAtException.class,
            () -> AT.atGetCredentials(0, alice(), null, 1));
        assertEquals(24578, e.getCode());
    }

    @Test
    @Order(2)
    void initWithoutAVersionAndTerminate() {
        long h = AT.atInit(null);
        assertNotEquals(0L, h);
        assertEquals(0L, AT.atTerminate(h));
    }

    @Test
    @Order(3)
    void deletingWithoutStoredCredentialsIsItsOwnFailure() {
        long h = open();
        try {
            QLNSAtException e = assertThrows(QLNSAtException.class,
                () -> AT.atDeleteCredentialFromStore(h, alice(), null, 1));
            assertEquals(24688, e.getCode());
            assertEquals("Credential you are trying to delete does not exist", e.getMessage());
        } finally {
            AT.atTerminate(h);
        }
    }

    @Test
    @Order(4)
    void interactiveAuthenticationAsksTheCallbackAndGivesACredential() {
        assertNull(AT.atAuthenticateEx(0, new AtAuthInfo(alice(), broker()), 0));
        long h = open();
        try {
            List<String> prompts = new ArrayList<>();
            AtAuthInfo info = new AtAuthInfo(alice(), broker()) {
                @Override
                public String authCallBack(String prompt) {
                    prompts.add(prompt);
                    return "secret";
                }
            };
            String cred = AT.atAuthenticateEx(h, info, 0);
            assertNotNull(cred);
            assertTrue(cred.contains("BEGIN CERTIFICATE"), cred);
            assertEquals(List.of("more"), prompts);

            AtObject o = AT.atExtractCredentialInfo(h, cred);
            AtCredential details = (AtCredential) o.getObject();
            assertEquals("alice", details.getUserInfo().getUserName());
            assertEquals(0, details.getRootBroker());

            String[] stored = AT.atGetCredentials(h, alice(), null, 1);
            assertEquals(1, stored.length);
            // Only a user's credential is stored: no root broker credential.
            assertNull(AT.atGetRootBrokerCredential(h));
            // A look-up names the user without a password.
            AtUserInfo named = new AtUserInfo(new AtDomainInfo("dom", "unixpwd"), "alice", null);
            assertEquals(0, AT.atDeleteCredentialFromStore(h, named, broker(), 0));
            String[] left = AT.atGetCredentials(h, alice(), null, 1);
            assertTrue(left == null || left.length == 0);
        } finally {
            AT.atTerminate(h);
        }
    }

    @Test
    @Order(5)
    void aRefusedPasswordIsThrown() {
        long h = open();
        try {
            AtUserInfo wrong = new AtUserInfo(new AtDomainInfo("dom", "unixpwd"), "alice", "other");
            QLNSAtException e = assertThrows(QLNSAtException.class,
                () -> AT.atAuthenticate(h, wrong, broker()));
            assertEquals(0x600B, e.getCode());
            assertEquals("Authentication Failed", e.getMessage());
        } finally {
            AT.atTerminate(h);
        }
    }

    @Test
    @Order(7)
    void aTerminatedHandleIsRefusedEveryTime() {
        long h = open();
        assertEquals(0L, AT.atTerminate(h));
        for (int i = 0; i < 2; i++) {
            assertEquals(24578, assertThrows(QLNSAtException.class, () -> AT.atTerminate(h)).getCode());
            assertEquals(24578, assertThrows(QLNSAtException.class,
                () -> AT.atGetCredentials(h, alice(), null, 1)).getCode());
        }
        long again = open();
        assertEquals(0L, AT.atTerminate(again));
    }

    @Test
    @Order(6)
    void aSecureConnectionOverJavaSocketsCarriesSixteenKibibytes() throws Exception {
        long h = open();
        try {
            String cred = AT.atAuthenticate(h, alice(), broker());
            InetAddress lo = InetAddress.getLoopbackAddress();
            try (ServerSocket server = new ServerSocket(0, 1, lo);
                 Socket client = new Socket(lo, server.getLocalPort());
                 Socket accepted = server.accept()) {
                int sfd = AT.getFileDescriptor(accepted);
                int cfd = AT.getFileDescriptor(client);
                assertTrue(sfd > 2, "accepted socket's descriptor " + sfd);
                assertTrue(cfd > 2, "client socket's descriptor " + cfd);
                assertNotEquals(sfd, cfd);

                CompletableFuture<AtConnectionInfo> accepting = CompletableFuture.supplyAsync(
                    () -> AT.atSecConnAcceptEx(h, sfd, cred, 0, null));
                AtConnectionInfo c = AT.atSecConnConnectEx(h, cfd, cred, 0, null, null);
                AtConnectionInfo s = accepting.get(60, TimeUnit.SECONDS);
                for (AtConnectionInfo side : new AtConnectionInfo[] {c, s}) {
                    assertTrue(side.isConnected());
                    assertNotEquals(0L, side.getConnectionHandle());
                    assertTrue(side.getPeerCredential().contains("BEGIN CERTIFICATE"),
                               side.getPeerCredential());
                    assertFalse(side.m_readRetryFlag || side.m_writeRetryFlag);
                }

                byte[] data = new byte[16 * 1024];
                for (int i = 0; i < data.length; i++) {
                    data[i] = (byte) (i * 31 + 7);
                }
                CompletableFuture<Integer> writing = CompletableFuture.supplyAsync(
                    () -> AT.atSecConnWrite(c.getConnectionHandle(), data, data.length));
                ByteArrayOutputStream got = new ByteArrayOutputStream();
                while (got.size() < data.length) {
                    byte[] part = AT.atSecConnRead(s.getConnectionHandle(), data.length - got.size());
                    assertTrue(part.length > 0, "a blocking read ends with bytes");
                    got.write(part);
                }
                assertEquals(data.length, writing.get(60, TimeUnit.SECONDS));
                assertArrayEquals(data, got.toByteArray());
                assertEquals(0, AT.atDataPending(s.getConnectionHandle()));

                // Both ends close at once: each waits for the other's closing message.
                long old = c.getConnectionHandle();
                CompletableFuture<Integer> closing = CompletableFuture.supplyAsync(
                    () -> AT.atSecConnClose(s.getConnectionHandle()));
                assertEquals(0, AT.atSecConnClose(old));
                assertEquals(0, closing.get(60, TimeUnit.SECONDS));
                assertEquals(old, c.getConnectionHandle());
                // Closed connections are refused from now on, never handed to the library.
                for (long closed : new long[] {old, s.getConnectionHandle()}) {
                    assertEquals(24578, assertThrows(QLNSAtException.class,
                        () -> AT.atSecConnRead(closed, 16)).getCode());
                    assertEquals(24578, assertThrows(QLNSAtException.class,
                        () -> AT.atSecConnWrite(closed, data, 16)).getCode());
                    assertEquals(24578, assertThrows(QLNSAtException.class,
                        () -> AT.atSecConnClose(closed)).getCode());
                }
            }
        } finally {
            AT.atTerminate(h);
        }
    }
}
