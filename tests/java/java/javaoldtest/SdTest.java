package javaoldtest;

import static javaoldtest.Lib.T;

import com.quillix.zinq.ZinqException;
import com.quillix.zinq.ZinqSdContext;
import java.nio.file.Files;
import java.nio.file.Path;
import javatest.Cases;
import javatest.Check;
import javatest.Daemon;
import javatest.Secure;

/** The secure-daemon natives (library zinqjsd), against certificates and a real qzsd. */
public final class SdTest {
    static final String PASSWORD = "Secr3t-Bob-11";

    // The status with which a transport to the daemon is made (0: made, and destroyed again).
    static int connect(byte[] service, byte[] daemon) {
        try {
            T.natDestroy(T.natCreate(service, null, daemon, new byte[0]));
            return 0;
        } catch (ZinqException e) {
            return e.getStatus();
        }
    }

    public static void main(String[] args) throws Exception {
        Lib.open();
        Path dir = Secure.openFolder("zinqj-sd");
        new Cases()
            .add("credentialStatuses", () -> {
                byte[] pw = Check.b("pw");
                Check.status(3, () -> ZinqSdContext.natSetUserNameWithPassword(new byte[0], pw), "an empty user name");
                byte[] junk = Check.b("-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
                Check.status(72, () -> ZinqSdContext.natSetDaemonCert(null, junk), "an unparsable daemon certificate");
                Check.status(72, () -> ZinqSdContext.natSetUserCertWithKey(junk, pw), "an unparsable user certificate");
                // Both of these are required.
                Check.raises(OutOfMemoryError.class, "Out of memory",
                        () -> ZinqSdContext.natSetUserNameWithPassword(Check.b("bob"), null), "no password");
                Check.raises(OutOfMemoryError.class, "Out of memory",
                        () -> ZinqSdContext.natSetUserCertWithKey(null, pw), "no certificate");
            })
            .add("pkcs12WithZeroBytesArrivesWhole", () -> {
                Secure.userCertificate(dir, "javaolduser", "p12-Pass");
                byte[] p12 = Files.readAllBytes(dir.resolve("user.p12"));
                boolean zero = false;
                for (byte x : p12) zero |= x == 0;
                Check.that(zero, "the DER bytes hold zero bytes");
                ZinqSdContext.natSetUserCertWithKeyBin(p12, Check.b("p12-Pass"));
                Check.status(72, () -> ZinqSdContext.natSetUserCertWithKeyBin(p12, Check.b("nope")), "a wrong pass phrase");
                // Cut at its first zero byte the same bytes are no PKCS#12.
                int firstZero = 0;
                while (p12[firstZero] != 0) firstZero++;
                byte[] cut = java.util.Arrays.copyOf(p12, firstZero);
                Check.status(72, () -> ZinqSdContext.natSetUserCertWithKeyBin(cut, Check.b("p12-Pass")), "the bytes before the zero");
                byte[] pem = Files.readAllBytes(dir.resolve("user.pem"));
                byte[] both = Secure.certificateWithKey(dir);
                ZinqSdContext.natSetUserCertWithKey(both, new byte[0]);
                ZinqSdContext.natSetDaemonCert(Check.b("ssl:h:1"), pem);
            })
            .add("loginThroughSslToQzsd", () -> {
                Path store = dir.resolve("secure.db");
                int service = Daemon.freePort();
                Secure.storeWithUser(dir, store, "bob", PASSWORD, service);
                try (Daemon d = new Daemon("qzsd", "-store", store.toString(), "-log-config",
                        dir.resolve("config.log").toString())) {
                    Check.that(d.waitReady(120), "qzsd started:\n" + d.log());
                    byte[] svc = Check.b(Integer.toString(service)), daemon = Check.b(d.daemonParameter("ssl:"));
                    // Any daemon certificate is taken: the daemon made its own at its first start.
                    ZinqSdContext.natSetDaemonCert(null, null);
                    ZinqSdContext.natSetUserNameWithPassword(Check.b("bob"), Check.b(PASSWORD));
                    Check.that(Check.waitFor(() -> connect(svc, daemon) == 0, 120), "bob logs in:\n" + d.log());
                    ZinqSdContext.natSetUserNameWithPassword(Check.b("bob"), Check.b("Wr0ng-Guess-4"));
                    Check.eq(27, connect(svc, daemon), "a wrong password is refused");
                    ZinqSdContext.natSetUserNameWithPassword(Check.b("bob"), Check.b(PASSWORD));
                    Check.eq(0, connect(svc, daemon), "the right one again");
                }
            })
            .run(args);
    }
}
