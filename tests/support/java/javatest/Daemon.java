package javatest;

import java.io.File;
import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * A built daemon program run by a driver: its own folder (log, local sockets), a listen port
 * and a service port nobody uses, stopped when closed. The programs' folder is -Dzinq.qzd.dir.
 */
public final class Daemon implements AutoCloseable {
    public final int port;
    public final int service;
    public final Path dir;
    private final Process process;

    public Daemon(String program, String... extra) throws IOException {
        dir = Files.createTempDirectory("zinq-daemon");
        // Started as root, the daemon runs as another user: its folder must be open to it.
        Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxrwxrwx"));
        port = freePort();
        service = freePort();
        List<String> cmd = new ArrayList<>(Arrays.asList(
                System.getProperty("zinq.qzd.dir") + "/" + program, "-foreground",
                "-logfile", dir.resolve("daemon.log").toString(), "-listen", Integer.toString(port)));
        cmd.addAll(Arrays.asList(extra));
        ProcessBuilder pb = new ProcessBuilder(cmd);
        pb.environment().put("ZINQ_IPC_DIR", dir.toString());
        pb.environment().remove("LD_PRELOAD");
        pb.redirectErrorStream(true).redirectOutput(dir.resolve("output").toFile());
        process = pb.start();
    }

    /** A port free for TCP and UDP right now. */
    public static int freePort() throws IOException {
        for (int attempt = 0; attempt < 100; attempt++) {
            int p;
            try (ServerSocket s = new ServerSocket(0)) {
                p = s.getLocalPort();
            }
            try {
                new java.net.DatagramSocket(p).close();
                return p;
            } catch (IOException busy) {
                // the UDP side is taken: another
            }
        }
        throw new IOException("no free port");
    }

    /** Waits until the daemon takes TCP connections on its listen port. */
    public boolean waitReady(double seconds) {
        return Check.waitFor(() -> {
            if (!process.isAlive()) return false;
            try (Socket s = new Socket()) {
                s.connect(new InetSocketAddress("127.0.0.1", port), 200);
                return true;
            } catch (IOException notYet) {
                return false;
            }
        }, seconds);
    }

    /** The daemon's process id. */
    public long pid() {
        return process.pid();
    }

    public String daemonParameter(String scheme) {
        return scheme + "127.0.0.1:" + port;
    }

    public String log() {
        try {
            return new String(Files.readAllBytes(dir.resolve("daemon.log"))) + "\n"
                    + new String(Files.readAllBytes(dir.resolve("output")));
        } catch (IOException e) {
            return "";
        }
    }

    @Override
    public void close() throws IOException {
        process.destroy();
        try {
            if (!process.waitFor(30, java.util.concurrent.TimeUnit.SECONDS)) process.destroyForcibly().waitFor();
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
        }
        for (File f : dir.toFile().listFiles()) f.delete();
        dir.toFile().delete();
    }
}
