package javanewtest;

import com.quillix.zinq.Zinq;
import com.quillix.zinq.ZinqEvent;
import com.quillix.zinq.ZinqException;
import com.quillix.zinq.ZinqListener;
import com.quillix.zinq.ZinqMsg;
import com.quillix.zinq.ZinqQueue;
import com.quillix.zinq.ZinqTransport;
import com.quillix.zinq.ZinqVectorListener;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;

/** Event destroys racing dispatches, and results that Java never collects. */
public final class RaceTest {
    static final ZinqMsg M = new ZinqMsg();
    static final int T = Local.PROCESS;

    static long rss() throws Exception {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status")))
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", "")) * 1024;
        throw new AssertionError("no VmRSS");
    }

    static void sendBig(String subject, byte[] payload) {
        long m = ZinqMsg.zinqMsg_Create();
        ZinqMsg.zinqMsg_SetSendStringSubject(m, subject, M);
        ZinqMsg.zinqMsg_AddOpaqueUTF(m, "p", payload, payload.length, (short) 0, M);
        ZinqTransport.zinqTransport_Send(T, m, M);
        ZinqMsg.zinqMsg_Destroy(m, M);
    }

    public static void main(String[] args) {
        Check.loadNatives();
        Check.eq(0, Zinq.zinq_InitializeNative(), "start-up");
        Check.eq(0, Zinq.zinq_Open(), "open");
        new Cases()
            .add("destroyRacingDispatch", () -> {
                int q = ZinqQueue.zinqQueue_Create();
                AtomicBoolean stop = new AtomicBoolean();
                AtomicReference<Throwable> failure = new AtomicReference<>();
                long[] batch = new long[128];
                Thread dispatcher = new Thread(() -> {
                    try {
                        while (!stop.get()) {
                            Object r = ZinqQueue.zinqQueue_TimedDispatch(q, 0.01);
                            if (r instanceof ZinqListener) {
                                long m = ZinqListener.getDispatchedMsgHandle();
                                try {
                                    Check.that(M.zinqMsg_GetEvent(m) == r, "the message's event");
                                } catch (ZinqException e) {
                                    Check.eq(60, e.getStatus(), "a listener destroyed since");
                                }
                                ZinqMsg.zinqMsg_Destroy(m, M);
                            } else if (r instanceof ZinqVectorListener) {
                                int n = ZinqVectorListener.getDispatchedMsgsHandle(batch);
                                for (int i = 0; i < n; i++) ZinqMsg.zinqMsg_Destroy(batch[i], M);
                            } else if (r != null && r.getClass() != ZinqEvent.class) {
                                throw new AssertionError("a foreign object " + r);
                            }
                        }
                    } catch (Throwable e) {
                        failure.compareAndSet(null, e);
                    }
                });
                dispatcher.start();
                for (int i = 0; i < 3000 && failure.get() == null; i++) {
                    boolean vector = i % 2 == 1;
                    int id = vector ? Local.listen(new ZinqVectorListener(), q, T, "R.X", 4)
                                    : Local.listen(new ZinqListener(), q, T, "R.X");
                    for (int k = 0; k < 3; k++) Local.send(T, "R.X", k);
                    ZinqEvent.zinqEvent_Destroy(id);
                    if (i % 200 == 0) System.gc();
                }
                stop.set(true);
                dispatcher.join();
                Check.eq(null, failure.get(), "the dispatching thread");
                ZinqQueue.zinqQueue_Destroy(q);
            })
            .add("uncollectedResultsAreDestroyed", () -> {
                byte[] payload = new byte[10_000];
                int q = ZinqQueue.zinqQueue_Create();
                ZinqListener l = new ZinqListener();
                ZinqVectorListener v = new ZinqVectorListener();
                int lid = Local.listen(l, q, T, "U.ONE");
                int vid = Local.listen(v, q, T, "U.MANY", 5);
                for (int round = 0; round < 2; round++) {
                    long before = rss();
                    // 20000 single messages and 200 vectors of 100, never collected: about
                    // 200 MB each if they stayed.
                    for (int i = 0; i < 20_000; i++) {
                        sendBig("U.ONE", payload);
                        Check.that(ZinqQueue.zinqQueue_TimedDispatch(q, 10) == l, "listener");
                    }
                    for (int i = 0; i < 200; i++) {
                        for (int k = 0; k < 100; k++) sendBig("U.MANY", payload);
                        Check.that(ZinqQueue.zinqQueue_TimedDispatch(q, 10) == v, "vector");
                    }
                    long grown = rss() - before;
                    System.out.println("round " + round + ": resident size grew by " + grown);
                    if (round == 1) Check.that(grown < 48L << 20, "resident size grew by " + grown + " bytes");
                }
                // What the last callbacks left is still Java's to collect.
                long m = ZinqListener.getDispatchedMsgHandle();
                Check.that(m != 0, "the last message");
                ZinqMsg.zinqMsg_Destroy(m, M);
                long[] batch = new long[128];
                int n = ZinqVectorListener.getDispatchedMsgsHandle(batch);
                Check.eq(100, n, "the last vector");
                for (int i = 0; i < n; i++) ZinqMsg.zinqMsg_Destroy(batch[i], M);
                ZinqEvent.zinqEvent_Destroy(lid);
                ZinqEvent.zinqEvent_Destroy(vid);
                ZinqQueue.zinqQueue_Destroy(q);
            })
            .run(args);
    }
}
