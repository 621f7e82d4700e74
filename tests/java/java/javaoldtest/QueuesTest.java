package javaoldtest;

import static javaoldtest.Lib.C;
import static javaoldtest.Lib.G;
import static javaoldtest.Lib.Q;
import static javaoldtest.Lib.T;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import javatest.Cases;
import javatest.Check;

/** Queues, queue groups and Java dispatcher threads. */
public final class QueuesTest {
    static final int P = Lib.PROCESS;

    /** A Java dispatcher object: the natives keep its record in `_jniptr`. */
    static final class Dispatcher {
        byte[] _jniptr;
    }

    /**
     * A Java thread that registers a dispatcher for the queue (or group) and then blocks in
     * one dispatch without limit; `returned` counts down when that dispatch returns.
     */
    static final class Blocked {
        final Dispatcher dispatcher = new Dispatcher();
        final CountDownLatch registered = new CountDownLatch(1), returned = new CountDownLatch(1);
        final AtomicReference<Throwable> failure = new AtomicReference<>();
        final Thread thread;

        Blocked(int queue, int group, Check.Body afterReturn) {
            thread = new Thread(() -> {
                try {
                    C.natCreateDisp(dispatcher, queue, group);
                    registered.countDown();
                    if (queue != 0) Q.natDispatch(queue); else G.natDispatch(group);
                    returned.countDown();
                    afterReturn.run();
                } catch (Throwable t) {
                    failure.set(t);
                }
            });
            thread.start();
        }

        /** Signals the dispatcher from this thread until its dispatch, blocked or about to be, returns. */
        void wake() throws Exception {
            Check.that(registered.await(60, TimeUnit.SECONDS), "registered");
            Check.that(Check.waitFor(() -> {
                C.natSignalDisp(dispatcher);
                return returned.getCount() == 0;
            }, 60), "woken by the signal");
        }

        void awaitReturn() throws Exception {
            Check.that(returned.await(60, TimeUnit.SECONDS), "the dispatch returned");
            thread.join(60_000);
            Check.that(!thread.isAlive(), "the dispatcher thread ended");
            if (failure.get() != null) throw new AssertionError("in the dispatcher thread", failure.get());
        }
    }

    public static void main(String[] args) throws Exception {
        Lib.open();
        new Cases()
            .add("defaultQueueIsTheLibrarys", () -> {
                Check.eq(1, Q.natCreateQueue(1), "non-zero asks for the default queue");
                Check.eq(1, Q.natCreateQueue(-3), "any non-zero");
                Q.natDestroyQueue(1);
                Check.eq(false, Q.natTimedDispatch(1, 0), "the default queue is still there, empty");
            })
            .add("queueProperties", () -> {
                int q = Q.natCreateQueue(0);
                Check.that(q > 1000, "a new queue: " + q);
                Check.eq(false, Q.natTimedDispatch(q, 0), "an empty queue with timeout 0");
                Check.eq(false, Q.natTimedDispatch(q, 0.05), "an empty queue with a short timeout");
                Check.eq(0, Q.natGetCount(q), "count");
                Q.natSetPriority(q, 7);
                Check.eq(7, Q.natGetPriority(q), "priority");
                Q.natSetLimitPolicy(q, 2, 100, 10);
                Check.eq(2, Q.natGetLimitPolicy(q), "limit policy");
                Check.eq(100, Q.natGetMaxEvents(q), "maximum events");
                Check.eq(10, Q.natGetDiscardAmount(q), "discard amount");
                Q.natSetName(q, Check.b("java queue"));
                Recorder listener = new Recorder();
                T.natCreateListener(P, listener, q, Check.b("Q.COUNT"));
                for (int i = 0; i < 3; i++) Lib.send(P, "Q.COUNT", null);
                Check.eq(3, Q.natGetCount(q), "three waiting");
                Check.eq(true, Q.natTimedDispatch(q, 0), "one dispatched");
                Check.eq(2, Q.natGetCount(q), "two left");
                T.natDestroyListener(P, listener, 0);
                Q.natDestroyQueue(q);
                Check.status(62, () -> Q.natGetCount(q), "a destroyed queue");
                Check.status(62, () -> Q.natTimedDispatch(q, 0), "dispatch of a destroyed queue");
            })
            .add("groups", () -> {
                int a = Q.natCreateQueue(0), b = Q.natCreateQueue(0), g = G.natCreate();
                G.natAdd(g, a);
                G.natAdd(g, b);
                Check.eq(false, G.natTimedDispatch(g, 0.05), "an empty group");
                Recorder onA = new Recorder(), onB = new Recorder();
                T.natCreateListener(P, onA, a, Check.b("G.A"));
                T.natCreateListener(P, onB, b, Check.b("G.B"));
                Lib.send(P, "G.A", null);
                Lib.send(P, "G.B", null);
                Check.eq(true, G.natTimedDispatch(g, 5), "one of the group's");
                Check.eq(true, G.natTimedDispatch(g, 5), "the other");
                Check.eq(2, onA.calls.size() + onB.calls.size(), "both called");
                G.natRemove(g, b);
                Lib.send(P, "G.B", null);
                Check.eq(false, G.natTimedDispatch(g, 0.05), "b no longer in the group");
                Check.eq(1, Q.natGetCount(b), "b keeps its event");
                Check.status(63, () -> G.natAdd(123456, a), "an unknown group");
                T.natDestroyListener(P, onA, 0);
                T.natDestroyListener(P, onB, 0);
                G.natDestroy(g);
                Q.natDestroyQueue(a);
                Q.natDestroyQueue(b);
            })
            .add("signalWakesABlockedDispatcher", () -> {
                int q = Q.natCreateQueue(0);
                Blocked d = new Blocked(q, 0, () -> {});
                d.wake();
                d.awaitReturn();
                C.natDestroyDisp(d.dispatcher);
                Q.natDestroyQueue(q);
            })
            .add("signalWakesAGroupDispatcher", () -> {
                int q = Q.natCreateQueue(0), g = G.natCreate();
                G.natAdd(g, q);
                Blocked d = new Blocked(0, g, () -> {});
                d.wake();
                d.awaitReturn();
                C.natDestroyDisp(d.dispatcher);
                G.natDestroy(g);
                Q.natDestroyQueue(q);
            })
            .add("destroyOnTheDispatchersThreadClearsItsKey", () -> {
                int q = Q.natCreateQueue(0);
                AtomicReference<Blocked> self = new AtomicReference<>();
                // After its own destroy the thread dispatches again: it must wait on a key that
                // names nothing freed, and time out as a thread without dispatcher does.
                Blocked d = new Blocked(q, 0, () -> {
                    C.natDestroyDisp(self.get().dispatcher);
                    Check.eq(null, self.get().dispatcher._jniptr, "cleared");
                    Check.eq(false, Q.natTimedDispatch(q, 0.05), "a plain timed dispatch");
                    C.natSignalDisp(self.get().dispatcher);
                });
                self.set(d);
                d.wake();
                d.awaitReturn();
                Q.natDestroyQueue(q);
            })
            .add("destroyFromAnotherThreadKeepsTheCellUntilTheDispatcherEnds", () -> {
                int q = Q.natCreateQueue(0);
                CountDownLatch destroyed = new CountDownLatch(1);
                // Destroyed here while its thread still has the cell as its key; the thread then
                // dispatches and signals itself through the stale object.
                Blocked d = new Blocked(q, 0, () -> {
                    Check.that(destroyed.await(60, TimeUnit.SECONDS), "destroyed meanwhile");
                    for (int i = 0; i < 3; i++) Q.natTimedDispatch(q, 0.01);
                });
                d.wake();
                Dispatcher stale = new Dispatcher();
                stale._jniptr = d.dispatcher._jniptr;
                C.natDestroyDisp(d.dispatcher);
                C.natSignalDisp(stale);
                C.natDestroyDisp(stale);
                destroyed.countDown();
                d.awaitReturn();
                // A new dispatcher on a new thread after the old one's end.
                Blocked next = new Blocked(q, 0, () -> {});
                next.wake();
                next.awaitReturn();
                C.natDestroyDisp(next.dispatcher);
                Q.natDestroyQueue(q);
            })
            .run(args);
    }
}
