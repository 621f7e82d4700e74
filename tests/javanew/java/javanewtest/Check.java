package javanewtest;

import com.quillix.zinq.ZinqException;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.function.BooleanSupplier;

/** Assertions and waits of the Java drivers. A failed check throws AssertionError. */
public final class Check {
    private Check() {
    }

    public interface Body {
        void run() throws Exception;
    }

    /** The natives of the library named by -Dzinq.native (zinqnative unless said). */
    public static void loadNatives() {
        System.loadLibrary(System.getProperty("zinq.native", "zinqnative"));
    }

    public static byte[] b(String s) {
        return s.getBytes(StandardCharsets.UTF_8);
    }

    public static String s(byte[] bytes) {
        return bytes == null ? null : new String(bytes, StandardCharsets.UTF_8);
    }

    public static void that(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }

    public static void eq(Object expected, Object actual, String what) {
        boolean same = expected == null ? actual == null
                : expected.getClass().isArray() && actual != null && actual.getClass().isArray()
                        ? Arrays.deepEquals(new Object[] {expected}, new Object[] {actual})
                        : expected.equals(actual);
        if (!same)
            throw new AssertionError(what + ": expected " + show(expected) + ", got " + show(actual));
    }

    static String show(Object o) {
        if (o == null) return "null";
        if (o.getClass().isArray()) return Arrays.deepToString(new Object[] {o});
        return o.toString();
    }

    /** The body must raise ZinqException with the status. */
    public static void status(int expected, Body body, String what) {
        try {
            body.run();
        } catch (ZinqException e) {
            if (e.getStatus() != expected)
                throw new AssertionError(what + ": status " + e.getStatus() + ", expected " + expected);
            return;
        } catch (Exception e) {
            throw new AssertionError(what + ": raised " + e, e);
        }
        throw new AssertionError(what + ": raised nothing, expected status " + expected);
    }

    /** The body must raise an exception of the class (and the text, when not null). */
    public static <T extends Throwable> T raises(Class<T> type, String text, Body body, String what) {
        try {
            body.run();
        } catch (Throwable t) {
            if (!type.isInstance(t)) throw new AssertionError(what + ": raised " + t, t);
            if (text != null && !text.equals(t.getMessage()))
                throw new AssertionError(what + ": text \"" + t.getMessage() + "\", expected \"" + text + "\"");
            return type.cast(t);
        }
        throw new AssertionError(what + ": raised nothing, expected " + type.getName());
    }

    /** Waits for the condition, polling, for at most the seconds; its last answer. */
    public static boolean waitFor(BooleanSupplier condition, double seconds) {
        long deadline = System.nanoTime() + (long) (seconds * 1e9);
        while (!condition.getAsBoolean()) {
            if (System.nanoTime() > deadline) return condition.getAsBoolean();
            try {
                Thread.sleep(2);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return condition.getAsBoolean();
            }
        }
        return true;
    }

    public static String hex(byte[] bytes) {
        StringBuilder sb = new StringBuilder();
        for (byte x : bytes) sb.append(String.format("%02X ", x & 0xff));
        return sb.toString().trim();
    }
}
