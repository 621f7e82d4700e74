package javatest;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.concurrent.TimeUnit;

/** Certificates and a secure daemon's store for the drivers of the secure-daemon natives. */
public final class Secure {
    private Secure() {
    }

    /** Runs a command in the folder; a failure's text holds its output. */
    public static void run(Path dir, String... cmd) throws Exception {
        Process p = new ProcessBuilder(cmd).directory(dir.toFile()).redirectErrorStream(true)
                .redirectOutput(dir.resolve("cmd.out").toFile()).start();
        Check.that(p.waitFor(120, TimeUnit.SECONDS) && p.exitValue() == 0,
                String.join(" ", cmd) + " failed: " + new String(Files.readAllBytes(dir.resolve("cmd.out"))));
    }

    /** A new folder every user may use: a daemon started as root runs as another user. */
    public static Path openFolder(String prefix) throws Exception {
        Path dir = Files.createTempDirectory(prefix);
        Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxrwxrwx"));
        return dir;
    }

    /** user.key and user.pem (self-signed for the common name) and user.p12 with the pass phrase. */
    public static void userCertificate(Path dir, String commonName, String p12Pass) throws Exception {
        run(dir, "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
                "-subj", "/CN=" + commonName, "-keyout", "user.key", "-out", "user.pem");
        run(dir, "openssl", "pkcs12", "-export", "-inkey", "user.key", "-in", "user.pem",
                "-passout", "pass:" + p12Pass, "-out", "user.p12");
    }

    /** The certificate and its key of userCertificate, one after the other as one PEM text. */
    public static byte[] certificateWithKey(Path dir) throws Exception {
        byte[] pem = Files.readAllBytes(dir.resolve("user.pem"));
        byte[] key = Files.readAllBytes(dir.resolve("user.key"));
        byte[] both = new byte[pem.length + key.length];
        System.arraycopy(pem, 0, both, 0, pem.length);
        System.arraycopy(key, 0, both, pem.length, key.length);
        return both;
    }

    /**
     * A secure daemon's store file holding the user and the default pair (any network, the
     * service), owned by the user the daemon runs as (-Dzinq.storetool makes it).
     */
    public static void storeWithUser(Path dir, Path store, String user, String password, int service)
            throws Exception {
        run(dir, System.getProperty("zinq.storetool"), store.toString(), "adduser", user, password,
                "--", "default", ";", Integer.toString(service));
        Files.setAttribute(store, "unix:uid", 65534);
        Files.setAttribute(store, "unix:gid", 65534);
    }
}
