package javanewtest;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * A second VM running a class of the drivers, with the same checks, library path, class path
 * and properties as this one; its output is read line by line and checked for the VM's JNI
 * warnings at the end.
 */
public final class Jvm implements AutoCloseable {
    private final Process process;
    private final LinkedBlockingQueue<String> lines = new LinkedBlockingQueue<>();
    private final StringBuilder all = new StringBuilder();
    private final Thread reader;

    public Jvm(String mainClass, String... args) throws IOException {
        List<String> cmd = new ArrayList<>(Arrays.asList(
                System.getProperty("java.home") + "/bin/java", "-Xcheck:jni",
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-Dzinq.native=" + System.getProperty("zinq.native", "zinqnative"),
                "-cp", System.getProperty("java.class.path"), mainClass));
        cmd.addAll(Arrays.asList(args));
        process = new ProcessBuilder(cmd).redirectErrorStream(true).start();
        reader = new Thread(() -> {
            try (BufferedReader r = new BufferedReader(new InputStreamReader(process.getInputStream()))) {
                for (String line; (line = r.readLine()) != null; ) {
                    synchronized (all) {
                        all.append(line).append('\n');
                    }
                    lines.add(line);
                }
            } catch (IOException ended) {
                // the VM is gone
            }
        });
        reader.setDaemon(true);
        reader.start();
    }

    /** The next line that starts with the prefix, waiting at most the seconds; null if none. */
    public String awaitLine(String prefix, double seconds) throws InterruptedException {
        long deadline = System.nanoTime() + (long) (seconds * 1e9);
        for (long left; (left = deadline - System.nanoTime()) > 0; ) {
            String line = lines.poll(left, TimeUnit.NANOSECONDS);
            if (line != null && line.startsWith(prefix)) return line;
        }
        return null;
    }

    /** Waits for the VM to end: its exit status, after checking its output. */
    public int finish(double seconds) throws Exception {
        if (!process.waitFor((long) (seconds * 1000), TimeUnit.MILLISECONDS)) {
            process.destroyForcibly().waitFor();
            throw new AssertionError("the second VM did not end:\n" + output());
        }
        reader.join(10_000); // its output ends with the VM
        String out = output();
        if (out.contains("WARNING in native method") || out.contains("Warning: Calling other JNI functions"))
            throw new AssertionError("JNI warnings in the second VM:\n" + out);
        return process.exitValue();
    }

    public String output() {
        synchronized (all) {
            return all.toString();
        }
    }

    @Override
    public void close() {
        if (process.isAlive()) process.destroyForcibly();
    }
}
