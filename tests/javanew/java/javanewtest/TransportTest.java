package javanewtest;

import com.quillix.zinq.Zinq;
import com.quillix.zinq.ZinqEvent;
import com.quillix.zinq.ZinqListener;
import com.quillix.zinq.ZinqMsg;
import com.quillix.zinq.ZinqQueue;
import com.quillix.zinq.ZinqTimer;
import com.quillix.zinq.ZinqTransport;
import com.quillix.zinq.ZinqVectorListener;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.atomic.AtomicReference;

/** Transports, listeners, timers and vector listeners on the intra-process transport. */
public final class TransportTest {
    static final ZinqMsg M = new ZinqMsg();
    static final int T = Local.PROCESS;

    public static void main(String[] args) {
        Check.loadNatives();
        Check.eq(0, Zinq.zinq_InitializeNative(), "start-up");
        Check.eq(0, Zinq.zinq_Open(), "open");
        new Cases()
            .add("listenerHandsOverItsMessage", () -> {
                int q = ZinqQueue.zinqQueue_Create();
                ZinqListener l = new ZinqListener();
                int id = Local.listen(l, q, T, "L.A");
                Local.send(T, "L.A", 1);
                Local.send(T, "L.A", 2);
                Check.eq(2, ZinqQueue.zinqQueue_GetCount(q), "two waiting");
                Check.that(ZinqQueue.zinqQueue_TimedDispatch(q, 10) == l, "the listener's own object");
                long m = ZinqListener.getDispatchedMsgHandle();
                Check.that(m > 0xFFFF_FFFFL, "a delivered message is its whole address: " + Long.toHexString(m));
                Check.eq(0L, ZinqListener.getDispatchedMsgHandle(), "collected once");
                Check.eq(1, Local.n(m), "its field");
                Check.eq("L.A", ZinqMsg.zinqMsg_GetSendSubjectUTF8(m, M), "its subject");
                Check.that(M.zinqMsg_GetEvent(m) == l, "its event is the listener object");
                ZinqMsg.zinqMsg_Destroy(m, M);
                long second = Local.next(q, l, 10);
                Check.eq(2, Local.n(second), "the second");
                ZinqMsg.zinqMsg_Destroy(second, M);
                ZinqEvent.zinqEvent_Destroy(id);
                ZinqQueue.zinqQueue_Destroy(q);
            })
            .add("eventOfAMessageWhoseListenerIsGone", () -> {
                int q = ZinqQueue.zinqQueue_Create();
                ZinqListener l = new ZinqListener();
                int id = Local.listen(l, q, T, "G.A");
                Local.send(T, "G.A", 1);
                long m = Local.next(q, l, 10);
                ZinqEvent.zinqEvent_Destroy(id);
                Check.status(60, () -> M.zinqMsg_GetEvent(m), "the listener was destroyed");
                ZinqMsg.zinqMsg_Destroy(m, M);
                ZinqQueue.zinqQueue_Destroy(q);
            })
            .add("listenerSubjects", () -> {
                int q = ZinqQueue.zinqQueue_Create();
                ZinqListener l = new ZinqListener();
                Check.status(20, () -> l.zinqEvent_CreateListener(q, T, null, 0), "no subject");
                byte[] longSubject = new byte[255];
                java.util.Arrays.fill(longSubject, (byte) 'a');
                Check.status(20, () -> l.zinqEvent_CreateListener(q, T, longSubject, 255), "255 bytes");
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> l.zinqEvent_CreateListener(q, T, Check.b("A"), 2), "length beyond the array");
                Check.status(2, () -> Local.listen(l, q, 999_999, "A"), "no such transport");
                ZinqQueue.zinqQueue_Destroy(q);
            })
            .add("vectorsOfUpTo128", () -> {
                int q = ZinqQueue.zinqQueue_Create();
                ZinqVectorListener v = new ZinqVectorListener();
                int id = Local.listen(v, q, T, "V.>", 1);
                Check.eq(0, ZinqVectorListener.getDispatchedMsgsHandle(new long[128]), "no vector yet");
                for (int i = 0; i < 200; i++) Local.send(T, "V.X", i);
                Check.that(ZinqQueue.zinqQueue_TimedDispatch(q, 10) == v, "the vector listener");
                long[] batch = new long[128];
                Check.eq(128, ZinqVectorListener.getDispatchedMsgsHandle(batch), "a full vector");
                Check.eq(0, ZinqVectorListener.getDispatchedMsgsHandle(batch), "handed out once");
                List<Long> all = new ArrayList<>();
                for (long h : batch) all.add(h);
                all.addAll(Local.collectVectors(q, 72, 10, null));
                Check.eq(200, all.size(), "every message");
                for (int i = 0; i < 200; i++) {
                    long h = all.get(i);
                    Check.that(h > 0xFFFF_FFFFL, "whole addresses");
                    Check.eq(i, Local.n(h), "in order");
                    Check.that(M.zinqMsg_GetEvent(h) == v, "each message's own listener");
                    ZinqMsg.zinqMsg_Destroy(h, M);
                }
                ZinqEvent.zinqEvent_Destroy(id);
                ZinqQueue.zinqQueue_Destroy(q);
            })
            .add("sameCallbackGroupJoinsListeners", () -> {
                int q = ZinqQueue.zinqQueue_Create();
                ZinqVectorListener a = new ZinqVectorListener(), b = new ZinqVectorListener(),
                        c = new ZinqVectorListener();
                int ia = Local.listen(a, q, T, "J.A", 7), ib = Local.listen(b, q, T, "J.B", 7),
                        ic = Local.listen(c, q, T, "J.C", 8);
                for (int i = 0; i < 4; i++) Local.send(T, i % 2 == 0 ? "J.A" : "J.B", i);
                Local.send(T, "J.C", 4);
                Check.that(ZinqQueue.zinqQueue_TimedDispatch(q, 10) == a, "the first message's listener");
                long[] batch = new long[128];
                Check.eq(4, ZinqVectorListener.getDispatchedMsgsHandle(batch), "A and B in one vector");
                for (int i = 0; i < 4; i++) {
                    Check.that(M.zinqMsg_GetEvent(batch[i]) == (i % 2 == 0 ? a : b), "message " + i + "'s listener");
                    ZinqMsg.zinqMsg_Destroy(batch[i], M);
                }
                Check.that(ZinqQueue.zinqQueue_TimedDispatch(q, 10) == c, "another group: a vector of its own");
                Check.eq(1, ZinqVectorListener.getDispatchedMsgsHandle(batch), "C alone");
                ZinqMsg.zinqMsg_Destroy(batch[0], M);
                for (int id : new int[] {ia, ib, ic}) ZinqEvent.zinqEvent_Destroy(id);
                ZinqQueue.zinqQueue_Destroy(q);
            })
            .add("sendvAndRequests", () -> {
                int q = ZinqQueue.zinqQueue_Create();
                ZinqListener l = new ZinqListener();
                int id = Local.listen(l, q, T, "S.*");
                long[] handles = {Local.message("S.A", 0), Local.message("S.B", 1), Local.message("S.C", 2)};
                ZinqTransport.zinqTransport_Sendv(T, handles, 3, null);
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> ZinqTransport.zinqTransport_Sendv(T, handles, 4, null), "count beyond the array");
                for (int i = 0; i < 3; i++) {
                    long m = Local.next(q, l, 10);
                    Check.eq(i, Local.n(m), "sent together, in order");
                    ZinqMsg.zinqMsg_Destroy(m, M);
                }
                for (long h : handles) ZinqMsg.zinqMsg_Destroy(h, M);
                ZinqEvent.zinqEvent_Destroy(id);

                long request = Local.message("NOBODY.THERE", 5);
                Check.eq(0L, ZinqTransport.zinqTransport_SendRequest(T, request, 0.2, null), "no responder");
                // A responder on a Java thread of its own.
                int rq = ZinqQueue.zinqQueue_Create();
                ZinqListener responder = new ZinqListener();
                int rid = Local.listen(responder, rq, T, "SVC.ECHO");
                AtomicReference<Throwable> failure = new AtomicReference<>();
                Thread t = new Thread(() -> {
                    try {
                        long in = Local.next(rq, responder, 30);
                        long reply = Local.message("ignored", Local.n(in) * 10);
                        ZinqTransport.zinqTransport_SendReply(T, reply, in, null, null);
                        ZinqMsg.zinqMsg_Destroy(reply, M);
                        ZinqMsg.zinqMsg_Destroy(in, M);
                    } catch (Throwable e) {
                        failure.set(e);
                    }
                });
                t.start();
                long asked = Local.message("SVC.ECHO", 7);
                long reply = ZinqTransport.zinqTransport_SendRequest(T, asked, 30, null);
                t.join();
                Check.eq(null, failure.get(), "the responder");
                Check.that(reply > 0xFFFF_FFFFL, "a reply: " + reply);
                Check.eq(70, Local.n(reply), "the reply's field");
                for (long x : new long[] {reply, asked, request}) ZinqMsg.zinqMsg_Destroy(x, M);
                ZinqEvent.zinqEvent_Destroy(rid);
                ZinqQueue.zinqQueue_Destroy(rq);
                ZinqQueue.zinqQueue_Destroy(q);
            })
            .add("transportSettings", () -> {
                Check.status(117, () -> ZinqTransport.zinqTransport_SetBatchSize(T, 1000), "batch size");
                byte[] inbox = new byte[300];
                java.util.Arrays.fill(inbox, (byte) 0x55);
                int n = ZinqTransport.zinqTransport_CreateInbox(T, inbox);
                Check.that(new String(inbox, 0, n).startsWith("_INBOX."), "an inbox: " + new String(inbox, 0, n));
                for (int i = n; i < 255; i++) Check.eq((byte) 0, inbox[i], "byte " + i + " after the inbox");
                Check.eq((byte) 0x55, inbox[255], "nothing past 255 bytes");
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> ZinqTransport.zinqTransport_CreateInbox(T, new byte[100]), "a short array");
            })
            .add("timers", () -> {
                int q = ZinqQueue.zinqQueue_Create();
                ZinqTimer timer = new ZinqTimer();
                int id = timer.zinqEvent_CreateTimer(q, 3600);
                Check.eq(3600.0, ZinqTimer.zinqEvent_GetInterval(id), "interval");
                ZinqTimer.zinqEvent_ResetTimerInterval(id, 0.01);
                Check.eq(0.01, ZinqTimer.zinqEvent_GetInterval(id), "reset");
                Check.that(ZinqQueue.zinqQueue_TimedDispatch(q, 30) == timer, "fires after the reset");
                ZinqListener l = new ZinqListener();
                int lid = Local.listen(l, q, T, "NOT.A.TIMER");
                Check.eq(0.0, ZinqTimer.zinqEvent_GetInterval(lid), "a listener's interval");
                Check.status(64, () -> ZinqTimer.zinqEvent_ResetTimerInterval(id, -1), "negative interval");
                ZinqEvent.zinqEvent_Destroy(id);
                ZinqEvent.zinqEvent_Destroy(lid);
                ZinqQueue.zinqQueue_Destroy(q);
            })
            .add("threadsNeverSeeEachOthersResults", () -> {
                final int perThread = 300;
                AtomicReference<Throwable> failure = new AtomicReference<>();
                List<Thread> threads = new ArrayList<>();
                for (String name : new String[] {"P", "Q"}) {
                    int q = ZinqQueue.zinqQueue_Create();
                    ZinqListener l = new ZinqListener();
                    ZinqVectorListener v = new ZinqVectorListener();
                    Local.listen(l, q, T, name + ".ONE");
                    Local.listen(v, q, T, name + ".MANY", 3);
                    threads.add(new Thread(() -> {
                        try {
                            Set<Integer> seen = new HashSet<>();
                            long[] batch = new long[128];
                            long deadline = System.nanoTime() + 60_000_000_000L;
                            while (seen.size() < 2 * perThread && System.nanoTime() < deadline) {
                                Object r = ZinqQueue.zinqQueue_TimedDispatch(q, 0.05);
                                if (r == l) {
                                    long m = ZinqListener.getDispatchedMsgHandle();
                                    Check.eq(name + ".ONE", ZinqMsg.zinqMsg_GetSendSubjectUTF8(m, M), "own subject");
                                    seen.add(Local.n(m));
                                    ZinqMsg.zinqMsg_Destroy(m, M);
                                } else if (r == v) {
                                    int n = ZinqVectorListener.getDispatchedMsgsHandle(batch);
                                    for (int i = 0; i < n; i++) {
                                        Check.eq(name + ".MANY", ZinqMsg.zinqMsg_GetSendSubjectUTF8(batch[i], M), "own vector");
                                        seen.add(Local.n(batch[i]));
                                        ZinqMsg.zinqMsg_Destroy(batch[i], M);
                                    }
                                } else if (r != null && r.getClass() != ZinqEvent.class) {
                                    throw new AssertionError(name + " got another thread's object " + r);
                                }
                            }
                            Check.eq(2 * perThread, seen.size(), name + ": every message once");
                        } catch (Throwable e) {
                            failure.compareAndSet(null, e);
                        }
                    }));
                }
                for (Thread t : threads) t.start();
                for (int i = 0; i < perThread; i++) {
                    Local.send(T, "P.ONE", i);
                    Local.send(T, "Q.ONE", i);
                    Local.send(T, "P.MANY", perThread + i);
                    Local.send(T, "Q.MANY", perThread + i);
                }
                for (Thread t : threads) t.join();
                Check.eq(null, failure.get(), "both threads");
            })
            .run(args);
    }
}
