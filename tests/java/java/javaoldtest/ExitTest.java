package javaoldtest;

import static javaoldtest.Lib.C;
import static javaoldtest.Lib.T;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import javatest.Check;

/**
 * Library threads that call Java and the end of the VM. Each case runs in a VM of its own and
 * ends by returning from main, so that the VM waits for every thread that is not a daemon: the
 * test runs it with a time limit.
 *
 *   ExitTest CASE
 */
public final class ExitTest {
    static final int P = Lib.PROCESS;

    /** A listener and a timer on the work queue, each called once on a library thread. */
    static Thread[] callbacksOnLibraryThreads(Recorder listener, Recorder timer) throws Exception {
        T.natCreateListener(P, listener, Lib.WORK_QUEUE, Check.b("EXIT.WORK"));
        C.natCreateTimer(timer, Lib.WORK_QUEUE, 0.01);
        Lib.send(P, "EXIT.WORK", null, "a", "b");
        Recorder.Call fromListener = listener.next(60), fromTimer = timer.next(60);
        Check.that(fromListener != null && fromTimer != null, "both called");
        for (Recorder.Call c : new Recorder.Call[] {fromListener, fromTimer})
            Check.that(c.thread != Thread.currentThread() && c.thread.isDaemon(), "a daemon library thread: " + c.thread);
        return new Thread[] {fromListener.thread, fromTimer.thread};
    }

    public static void main(String[] args) throws Exception {
        Lib.open();
        switch (args[0]) {
        case "attachedThreadsDoNotHoldTheExit": {
            // The library stays open: its threads are attached and still running when main ends.
            callbacksOnLibraryThreads(new Recorder(), new Recorder());
            break;
        }
        case "attachedThreadsAreDetachedWhenTheyEnd": {
            Recorder listener = new Recorder(), timer = new Recorder();
            Thread[] threads = callbacksOnLibraryThreads(listener, timer);
            C.natDestroyTimer(timer);
            T.natDestroyListener(P, listener, 0);
            // The library's threads end with its close; a detached thread is no longer alive.
            C.natCloseLib();
            for (Thread t : threads)
                Check.that(Check.waitFor(() -> !t.isAlive(), 60), "detached at its end: " + t);
            break;
        }
        case "failedLookUpOnALibraryThreadIsPrintedAndCleared": {
            // The class tree's ZinqEvent has no invoke: every call's look-up fails.
            ByteArrayOutputStream err = new ByteArrayOutputStream();
            PrintStream original = System.err;
            System.setErr(new PrintStream(err, true, StandardCharsets.UTF_8));
            Recorder timer = new Recorder(), listener = new Recorder();
            C.natCreateTimer(timer, Lib.WORK_QUEUE, 0.01);
            T.natCreateListener(P, listener, Lib.WORK_QUEUE, Check.b("EXIT.LOOKUP"));
            for (int i = 0; i < 3; i++) Lib.send(P, "EXIT.LOOKUP", null);
            String marker = "java.lang.NoSuchMethodError";
            // Each failure is printed and cleared, so that the next callback reaches the VM again.
            boolean repeated = Check.waitFor(() -> {
                String text = err.toString(StandardCharsets.UTF_8);
                return text.split(marker, -1).length > 5;
            }, 60);
            System.setErr(original);
            System.out.print(err.toString(StandardCharsets.UTF_8));
            Check.that(repeated, "repeated look-up failures, each printed");
            Check.eq(0, timer.calls.size() + listener.calls.size(), "no invoke reached");
            break;
        }
        default:
            throw new AssertionError("no case " + args[0]);
        }
        System.out.println("ok " + args[0]);
    }
}
