package javatest;

import java.nio.file.Files;
import java.nio.file.Path;

/**
 * A driver that ends as a crashed one does, without its shutdown hooks, after starting a daemon
 * and making a folder in its temporary folder: what the runner must clean up. Writes the
 * daemon's process id and the folder to the file named by its argument first.
 */
public final class Abandon {
    private Abandon() {
    }

    public static void main(String[] args) throws Exception {
        Daemon daemon = new Daemon("qzd");
        Check.that(daemon.waitReady(60), "the daemon started:\n" + daemon.log());
        Path ledger = Files.createTempDirectory("zinq-cm");
        Files.write(ledger.resolve("s.ledger"), new byte[] {1});
        Files.write(Path.of(args[0]), (daemon.pid() + " " + ledger + "\n").getBytes());
        Runtime.getRuntime().halt(134);
    }
}
