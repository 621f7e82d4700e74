package javanewtest;

import java.util.LinkedHashMap;
import java.util.Map;

/**
 * The named cases of one driver, run in order (or only those named on the command line);
 * prints "ok NAME" or "FAIL NAME" with the reason, and ends the VM with 1 after a failure.
 */
public final class Cases {
    private final Map<String, Check.Body> cases = new LinkedHashMap<>();

    public Cases add(String name, Check.Body body) {
        cases.put(name, body);
        return this;
    }

    public void run(String[] args) {
        boolean failed = false;
        for (Map.Entry<String, Check.Body> c : cases.entrySet()) {
            if (args.length > 0 && !java.util.Arrays.asList(args).contains(c.getKey())) continue;
            try {
                c.getValue().run();
                System.out.println("ok " + c.getKey());
            } catch (Throwable t) {
                failed = true;
                System.out.println("FAIL " + c.getKey() + ": " + t);
                t.printStackTrace(System.out);
            }
        }
        System.out.flush();
        System.exit(failed ? 1 : 0);
    }
}
