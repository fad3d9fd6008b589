package qlns.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import qlns.wqn.sdk.at.comm.struct.AtAuthInfo;
import qlns.wqn.sdk.at.comm.struct.AtBrokerInfo;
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
}
