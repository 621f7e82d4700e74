package javaoldtest;

import static javaoldtest.Lib.C;
import static javaoldtest.Lib.Q;
import static javaoldtest.Lib.T;

import javatest.Cases;
import javatest.Check;

/** Timers and listeners calling Java: on the Java thread that dispatches, and on a library thread. */
public final class CallbacksTest {
    static final int P = Lib.PROCESS;

    public static void main(String[] args) throws Exception {
        Lib.open();
        int q = Q.natCreateQueue(0);
        new Cases()
            .add("timerInvokesWithNullAtEachInterval", () -> {
                Recorder timer = new Recorder();
                C.natCreateTimer(timer, q, 0.01);
                Check.that(Lib.dispatchUntil(q, () -> timer.calls.size() >= 3, 30), "three intervals");
                for (Recorder.Call c : timer.calls) {
                    Check.eq(null, c.msg, "a timer's invoke gets null");
                    Check.eq(Thread.currentThread(), c.thread, "on the dispatching thread");
                }
                // A longer interval: the timer is still the same one and still fires.
                C.natResetInterval(timer, 0.02);
                timer.calls.clear();
                Check.that(Lib.dispatchUntil(q, () -> timer.calls.size() >= 2, 30), "after the reset");
                C.natDestroyTimer(timer);
                Check.status(60, () -> C.natResetInterval(timer, 1), "the reset of a destroyed timer");
                while (Q.natTimedDispatch(q, 0.05)) {
                    // what the timer posted before its destroy
                }
                timer.calls.clear();
                Check.eq(false, Q.natTimedDispatch(q, 0.1), "no more intervals");
                Check.eq(0, timer.calls.size(), "no calls after the destroy");
            })
            .add("neverCreatedTimer", () -> {
                Check.status(60, () -> C.natDestroyTimer(new Recorder()), "destroy");
                Check.status(60, () -> C.natResetInterval(new Recorder(), 1), "reset");
            })
            .add("aThrowingListenerGetsTheNextMessage", () -> {
                Recorder listener = new Recorder();
                T.natCreateListener(P, listener, q, Check.b("CB.THROW"));
                listener.toThrow = new IllegalStateException("thrown by invoke");
                Lib.send(P, "CB.THROW", null, "n", "1");
                Lib.send(P, "CB.THROW", null, "n", "2");
                // The exception is printed and cleared: the dispatch returns normally.
                Check.that(Lib.dispatchUntil(q, () -> listener.calls.size() >= 2, 30), "both messages");
                Check.eq("1", Image.text(listener.calls.poll().msg.data, "n"), "the one whose invoke threw");
                Check.eq("2", Image.text(listener.calls.poll().msg.data, "n"), "the next");
                T.natDestroyListener(P, listener, 0);
            })
            .add("aDestroyedListenerIsCalledNoMore", () -> {
                Recorder listener = new Recorder();
                T.natCreateListener(P, listener, q, Check.b("CB.GONE"));
                Lib.send(P, "CB.GONE", null);
                Check.that(Lib.dispatchUntil(q, () -> listener.calls.size() == 1, 30), "before the destroy");
                T.natDestroyListener(P, listener, 0);
                Lib.send(P, "CB.GONE", null);
                Check.eq(false, Q.natTimedDispatch(q, 0.1), "nothing to dispatch");
                Check.eq(1, listener.calls.size(), "no call after the destroy");
            })
            .add("aListenerOnTheWorkQueueRunsOnAnAttachedLibraryThread", () -> {
                Recorder listener = new Recorder();
                T.natCreateListener(P, listener, Lib.WORK_QUEUE, Check.b("CB.WORK"));
                for (int i = 0; i < 20; i++) Lib.send(P, "CB.WORK", null, "i", Integer.toString(i));
                for (int i = 0; i < 20; i++) {
                    Recorder.Call c = listener.next(30);
                    Check.that(c != null, "message " + i + " on the work queue");
                    Check.eq(Integer.toString(i), Image.text(c.msg.data, "i"), "in order");
                    Check.that(c.thread != Thread.currentThread(), "not this thread");
                    Check.that(c.thread.isDaemon(), "attached as a daemon thread: " + c.thread);
                    Check.eq("zinq callback thread", c.thread.getName(), "the attached thread's name");
                }
                T.natDestroyListener(P, listener, 0);
            })
            .run(args);
    }
}
