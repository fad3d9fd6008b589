package qlns.test;

import qlns.wqn.sdk.at.comm.struct.AtProfile;
import qlns.wqn.sdk.at.exception.QLNSAtException;
import qlns.wqn.sdk.at.lib.core.Authenticator;

/**
 * Run by RealLibraryAdminTest as the unprivileged user: lists the repositories of the broker
 * profile below the data directory given and prints "code message" of the refusal (or "listed").
 */
public final class NotAdministrator {
    private NotAdministrator() {
    }

    public static void main(String[] args) {
        Authenticator at = new Authenticator();
        long h = at.atInitEx(null, new AtProfile(null, args[0], null, null));
        try {
            at.atGetPDRs(h);
            System.out.println("listed");
        } catch (QLNSAtException e) {
            System.out.println("refused " + e.getCode() + " " + e.getMessage());
        } finally {
            at.atTerminate(h);
        }
    }
}
