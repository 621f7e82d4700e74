package javanewtest;

import com.quillix.zinq.Zinq;
import com.quillix.zinq.ZinqQzdTransport;
import com.quillix.zinq.ZinqSdContext;
import com.quillix.zinq.ZinqTransport;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.concurrent.TimeUnit;

/** The secure-daemon context (library zinqnativesd), against certificates and a real qzsd. */
public final class SdTest {
    static final String PASSWORD = "Secr3t-Alice-7";

    static void run(Path dir, String... cmd) throws Exception {
        Process p = new ProcessBuilder(cmd).directory(dir.toFile()).redirectErrorStream(true)
                .redirectOutput(dir.resolve("cmd.out").toFile()).start();
        Check.that(p.waitFor(120, TimeUnit.SECONDS) && p.exitValue() == 0,
                String.join(" ", cmd) + " failed: " + new String(Files.readAllBytes(dir.resolve("cmd.out"))));
    }

    static void setUser(String user, String password) {
        byte[] u = Check.b(user), p = Check.b(password);
        ZinqSdContext.zinqSecureDaemon_SetUserNameWithPassword(u, u.length, p, p.length);
    }

    // The status with which a transport to the daemon is made (0: made, and destroyed again).
    static int connect(byte[] service, byte[] daemon) {
        try {
            int t = ZinqQzdTransport.zinqTransport_Create(service, service.length, null, 0, daemon, daemon.length);
            ZinqTransport.zinqTransport_Destroy(t);
            return 0;
        } catch (com.quillix.zinq.ZinqException e) {
            return e.getStatus();
        }
    }

    public static void main(String[] args) throws Exception {
        Check.loadNatives();
        Check.eq(0, Zinq.zinq_InitializeNative(), "start-up");
        Path dir = Files.createTempDirectory("javanew-sd");
        Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxrwxrwx"));
        new Cases()
            .add("credentialStatuses", () -> {
                byte[] pw = Check.b("pw");
                Check.status(3, () -> ZinqSdContext.zinqSecureDaemon_SetUserNameWithPassword(new byte[0], 0, pw, 2), "empty user name");
                byte[] junk = Check.b("-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
                Check.status(72, () -> ZinqSdContext.zinqSecureDaemon_SetDaemonCert(null, 0, junk, junk.length), "unparsable daemon certificate");
                Check.status(72, () -> ZinqSdContext.zinqSecureDaemon_SetUserCertWithKey(junk, junk.length, null, 0), "unparsable user certificate");
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> ZinqSdContext.zinqSecureDaemon_SetUserNameWithPassword(Check.b("a"), 2, pw, 2), "length beyond the array");
            })
            .add("pkcs12WithZeroBytesArrivesWhole", () -> {
                run(dir, "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
                        "-subj", "/CN=javauser", "-keyout", "user.key", "-out", "user.pem");
                run(dir, "openssl", "pkcs12", "-export", "-inkey", "user.key", "-in", "user.pem",
                        "-passout", "pass:p12-Pass", "-out", "user.p12");
                run(dir, "openssl", "pkcs12", "-export", "-inkey", "user.key", "-in", "user.pem",
                        "-passout", "pass:", "-out", "open.p12");
                byte[] p12 = Files.readAllBytes(dir.resolve("user.p12"));
                boolean zero = false;
                for (byte x : p12) zero |= x == 0;
                Check.that(zero, "the DER bytes hold zero bytes");
                byte[] pass = Check.b("p12-Pass");
                ZinqSdContext.zinqSecureDaemon_SetUserCertWithKeyBin(p12, p12.length, pass, pass.length);
                byte[] wrong = Check.b("nope");
                Check.status(72, () -> ZinqSdContext.zinqSecureDaemon_SetUserCertWithKeyBin(p12, p12.length, wrong, wrong.length), "wrong pass phrase");
                byte[] open = Files.readAllBytes(dir.resolve("open.p12"));
                // A password array of length 0 is the empty pass phrase.
                ZinqSdContext.zinqSecureDaemon_SetUserCertWithKeyBin(open, open.length, new byte[0], 0);
                byte[] pem = Files.readAllBytes(dir.resolve("user.pem"));
                byte[] key = Files.readAllBytes(dir.resolve("user.key"));
                byte[] both = new byte[pem.length + key.length];
                System.arraycopy(pem, 0, both, 0, pem.length);
                System.arraycopy(key, 0, both, pem.length, key.length);
                ZinqSdContext.zinqSecureDaemon_SetUserCertWithKey(both, both.length, null, 0);
                ZinqSdContext.zinqSecureDaemon_SetDaemonCert(Check.b("ssl:h:1"), 7, pem, pem.length);
            })
            .add("loginThroughSslToQzsd", () -> {
                Check.eq(0, Zinq.zinq_Open(), "open");
                Path store = dir.resolve("secure.db");
                int service = Daemon.freePort();
                run(dir, System.getProperty("zinq.storetool"), store.toString(), "adduser", "alice", PASSWORD,
                        "--", "default", ";", Integer.toString(service));
                Files.setAttribute(store, "unix:uid", 65534);
                Files.setAttribute(store, "unix:gid", 65534);
                try (Daemon d = new Daemon("qzsd", "-store", store.toString(), "-log-config",
                        dir.resolve("config.log").toString())) {
                    Check.that(d.waitReady(120), "qzsd started:\n" + d.log());
                    byte[] svc = Check.b(Integer.toString(service)), daemon = Check.b(d.daemonParameter("ssl:"));
                    // Any daemon certificate is taken: the daemon made its own at its first start.
                    ZinqSdContext.zinqSecureDaemon_SetDaemonCert(null, 0, null, 0);
                    setUser("alice", PASSWORD);
                    Check.that(Check.waitFor(() -> connect(svc, daemon) == 0, 120), "alice logs in:\n" + d.log());
                    setUser("alice", "Wr0ng-Guess-9");
                    Check.eq(27, connect(svc, daemon), "a wrong password is refused");
                    setUser("alice", PASSWORD);
                    Check.eq(0, connect(svc, daemon), "the right one again");
                }
            })
            .run(args);
    }
}
