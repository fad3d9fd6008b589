package qlns.test;

import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.api.Test;

/** A native that breaks a JNI rule: the run must fail on the check warning alone. */
class JniCheckTest {
    @Test
    void aNativeThatCallsWithAnExceptionPendingStillThrows() {
        assertThrows(IllegalStateException.class, BridgeTest::misbehave);
    }
}
