package javanewtest;

import com.quillix.zinq.Zinq;
import com.quillix.zinq.ZinqCmListener;
import com.quillix.zinq.ZinqCmMsg;
import com.quillix.zinq.ZinqCmQueueTransport;
import com.quillix.zinq.ZinqCmReviewLedgerInfo;
import com.quillix.zinq.ZinqCmTransport;
import com.quillix.zinq.ZinqEvent;
import com.quillix.zinq.ZinqListener;
import com.quillix.zinq.ZinqMsg;
import com.quillix.zinq.ZinqQueue;
import com.quillix.zinq.ZinqQzdTransport;
import com.quillix.zinq.ZinqTransport;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import javatest.Cases;
import javatest.Check;
import javatest.Daemon;

/**
 * Certified transports and listeners, the ledger review, destroys with completion and the
 * distributed queue, through a daemon on loopback with several transports in this VM.
 */
public final class CmTest {
    static final ZinqMsg M = new ZinqMsg();
    static final int DEFAULT_QUEUE = 1;
    static Daemon daemon;

    public static void main(String[] args) throws Exception {
        Check.loadNatives();
        Check.eq(0, Zinq.zinq_InitializeNative(), "start-up");
        Check.eq(0, Zinq.zinq_Open(), "open");
        daemon = new Daemon("qzd");
        // The cases end the VM with System.exit: the daemon goes in a shutdown hook.
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            try {
                daemon.close();
            } catch (java.io.IOException e) {
                System.out.println("the daemon did not stop: " + e);
            }
        }));
        Check.that(daemon.waitReady(60), "the daemon started:\n" + daemon.log());
        // The libraries' own events (elections, timers) run on the default queue.
        Thread pump = new Thread(() -> {
            while (true) ZinqQueue.zinqQueue_TimedDispatch(DEFAULT_QUEUE, 0.05);
        });
        pump.setDaemon(true);
        pump.start();
        new Cases()
            .add("certifiedDelivery", CmTest::certifiedDelivery)
            .add("requests", CmTest::requests)
            .add("listenerDestroys", CmTest::listenerDestroys)
            .add("thinCalls", CmTest::thinCalls)
            .add("review", CmTest::review)
            .add("destroyExWaitsForTheCompletion", CmTest::destroyEx)
            .add("distributedQueue", CmTest::distributedQueue)
            .add("relayAgent", CmTest::relayAgent)
            .add("relayAgentConnects", CmTest::relayAgentConnects)
            .run(args);
    }

    static int transport() {
        byte[] service = Check.b(Integer.toString(daemon.service));
        byte[] d = Check.b(daemon.daemonParameter("tcp:"));
        return ZinqQzdTransport.zinqTransport_Create(service, service.length, null, 0, d, d.length);
    }

    static int cm(int transport, String name, boolean requestOld, String ledger, boolean sync) {
        byte[] n = name == null ? null : Check.b(name);
        byte[] l = ledger == null ? null : Check.b(ledger);
        return ZinqCmTransport.zinqcmTransport_Create(transport, n, n == null ? 0 : n.length,
                requestOld, l, l == null ? 0 : l.length, sync, null, 0);
    }

    static int listen(ZinqCmListener l, int queue, int cm, String subject) {
        byte[] s = Check.b(subject);
        return l.zinqcmEvent_CreateListener(queue, cm, s, s.length);
    }

    /** Messages stored for the send subject, from the sender's review. */
    static long stored(int cm, String subject) {
        long[] total = {-1};
        byte[] s = Check.b(subject);
        ZinqCmTransport.zinqcmTransport_ReviewLedger(cm, s, s.length, new ZinqCmReviewLedgerInfo() {
            @Override
            public boolean invokeReviewCallback(long summary) {
                total[0] = ZinqMsg.zinqMsg_GetU32(summary, (int) ZinqMsg.zinqMsg_GetFieldTypeAndIndexUTF(summary, "total_msgs", (short) 0, M), M);
                return false;
            }
        });
        return total[0];
    }

    static String sender(long m) {
        byte[] buf = new byte[255];
        int n = ZinqCmMsg.zinqMsg_GetCMSender(m, buf, M);
        return n < 0 ? null : new String(buf, 0, n);
    }

    static void certifiedDelivery() throws Exception {
        Path dir = Files.createTempDirectory("zinq-cm");
        int ta = transport(), tb = transport();
        int s = cm(ta, "JAVA.CM.S", false, dir.resolve("s.ledger").toString(), true);
        int l = cm(tb, "JAVA.CM.L", true, null, false);
        Check.that(s > 0 && l > 0, "two certified transports");
        byte[] ln = Check.b("JAVA.CM.L"), sub = Check.b("CM.DATA");
        ZinqCmTransport.zinqcmTransport_AddListener(s, ln, ln.length, sub, sub.length);
        int q = ZinqQueue.zinqQueue_Create();
        ZinqCmListener lsn = new ZinqCmListener();
        int id = listen(lsn, q, l, "CM.DATA");
        Local.settled(ta, tb);
        for (int i = 1; i <= 3; i++) {
            long m = Local.message("CM.DATA", i);
            if (i == 1) ZinqCmMsg.zinqMsg_SetCMTimeLimit(m, 10, M);
            ZinqCmTransport.zinqcmTransport_Send(s, m, M);
            ZinqMsg.zinqMsg_Destroy(m, M);
        }
        List<Long> got = new ArrayList<>();
        for (int i = 1; i <= 3; i++) {
            long m = Local.next(q, lsn, 60);
            got.add(m);
            Check.eq(i, Local.n(m), "in order");
            Check.eq((long) i, ZinqCmMsg.zinqMsg_GetCMSequence(m, M), "sequence " + i);
            Check.eq("JAVA.CM.S", sender(m), "the sender's name");
            Check.that(M.zinqMsg_GetEvent(m) == lsn, "its event is the certified listener object");
        }
        Check.eq(10.0, ZinqCmMsg.zinqMsg_GetCMTimeLimit(got.get(0), M), "the message's own limit");
        Check.eq(3L, stored(s, "CM.DATA"), "kept until confirmed");
        ZinqCmListener.zinqcmEvent_ConfirmMsg(id, got.get(0), M);
        // Confirmation is Java's: a second one is refused, where an automatic listener ignores it.
        Check.status(27, () -> ZinqCmListener.zinqcmEvent_ConfirmMsg(id, got.get(0), M), "confirmed twice");
        ZinqCmListener.zinqcmEvent_ConfirmMsg(id, got.get(1), M);
        ZinqCmListener.zinqcmEvent_ConfirmMsg(id, got.get(2), M);
        Check.that(Check.waitFor(() -> stored(s, "CM.DATA") == 0, 60), "the sender let its copies go");
        for (long m : got.subList(0, 2)) ZinqMsg.zinqMsg_Destroy(m, M);

        long plain = Local.message("CM.PLAIN", 0);
        Check.eq(-1, ZinqCmMsg.zinqMsg_GetCMSender(plain, new byte[8], M), "no sender");
        Check.eq(0L, ZinqCmMsg.zinqMsg_GetCMSequence(plain, M), "no sequence");
        Check.eq(0.0, ZinqCmMsg.zinqMsg_GetCMTimeLimit(plain, M), "no time limit");
        ZinqMsg.zinqMsg_Destroy(plain, M);

        ZinqCmListener.zinqcmEvent_Destroy(id, false);
        Check.status(60, () -> M.zinqMsg_GetEvent(got.get(2)), "its listener was destroyed");
        ZinqMsg.zinqMsg_Destroy(got.get(2), M);
        ZinqCmTransport.zinqcmTransport_Destroy(s);
        ZinqCmTransport.zinqcmTransport_Destroy(l);
        ZinqTransport.zinqTransport_Destroy(ta);
        ZinqTransport.zinqTransport_Destroy(tb);
        ZinqQueue.zinqQueue_Destroy(q);
    }

    static void requests() throws Exception {
        int ta = transport(), tb = transport();
        int s = cm(ta, "JAVA.RQ.S", false, null, false);
        int r = cm(tb, "JAVA.RQ.R", false, null, false);
        long nobody = Local.message("RQ.NOBODY", 1);
        Check.eq(0L, ZinqCmTransport.zinqcmTransport_SendRequest(s, nobody, 0.3, M), "a request nobody answers");
        ZinqMsg.zinqMsg_Destroy(nobody, M);

        int q = ZinqQueue.zinqQueue_Create();
        ZinqCmListener echo = new ZinqCmListener();
        int id = listen(echo, q, r, "RQ.ECHO");
        Thread responder = new Thread(() -> {
            long request = Local.next(q, echo, 60);
            long reply = Local.message("RQ.REPLY", Local.n(request) * 10);
            ZinqCmTransport.zinqcmTransport_SendReply(r, reply, request, M, M);
            ZinqMsg.zinqMsg_Destroy(reply, M);
            ZinqMsg.zinqMsg_Destroy(request, M);
        });
        responder.start();
        long request = Local.message("RQ.ECHO", 7);
        long reply = 0;
        for (int i = 0; i < 60 && reply == 0; i++) reply = ZinqCmTransport.zinqcmTransport_SendRequest(s, request, 1, M);
        Check.that(reply != 0, "a reply");
        Check.eq(70, Local.n(reply), "the answer");
        Check.eq("JAVA.RQ.R", sender(reply), "a certified reply");
        responder.join();
        ZinqMsg.zinqMsg_Destroy(reply, M);
        ZinqMsg.zinqMsg_Destroy(request, M);
        ZinqCmListener.zinqcmEvent_Destroy(id, true);
        ZinqCmTransport.zinqcmTransport_Destroy(s);
        ZinqCmTransport.zinqcmTransport_Destroy(r);
        ZinqTransport.zinqTransport_Destroy(ta);
        ZinqTransport.zinqTransport_Destroy(tb);
        ZinqQueue.zinqQueue_Destroy(q);
    }

    // Without cancelling, the publisher keeps the listener's messages for a listener made later
    // on the subject; with cancelling, it forgets the listener and its stored copies go.
    static void listenerDestroys() throws Exception {
        int ta = transport(), tb = transport();
        int s = cm(ta, "JAVA.LD.S", false, null, false);
        int l = cm(tb, "JAVA.LD.L", true, null, false);
        byte[] ln = Check.b("JAVA.LD.L"), sub = Check.b("LD.DATA");
        ZinqCmTransport.zinqcmTransport_AddListener(s, ln, ln.length, sub, sub.length);
        int q = ZinqQueue.zinqQueue_Create();
        ZinqCmListener first = new ZinqCmListener();
        int id = listen(first, q, l, "LD.DATA");
        Local.settled(ta, tb);
        Local.sendCertified(s, "LD.DATA", 1);
        ZinqMsg.zinqMsg_Destroy(Local.next(q, first, 60), M);
        ZinqCmListener.zinqcmEvent_Destroy(id, false);
        Local.sendCertified(s, "LD.DATA", 2);
        ZinqCmListener second = new ZinqCmListener();
        int id2 = listen(second, q, l, "LD.DATA");
        // The first message was never confirmed: it may come again before the second.
        long m;
        while (Local.n(m = Local.next(q, second, 60)) != 2) ZinqMsg.zinqMsg_Destroy(m, M);
        Check.eq(2L, ZinqCmMsg.zinqMsg_GetCMSequence(m, M), "the message sent meanwhile");
        ZinqMsg.zinqMsg_Destroy(m, M);
        ZinqCmListener.zinqcmEvent_Destroy(id2, true);
        Check.that(Check.waitFor(() -> stored(s, "LD.DATA") == 0, 60), "the cancelled listener's copy went");
        ZinqCmTransport.zinqcmTransport_Destroy(s);
        ZinqCmTransport.zinqcmTransport_Destroy(l);
        ZinqTransport.zinqTransport_Destroy(ta);
        ZinqTransport.zinqTransport_Destroy(tb);
        ZinqQueue.zinqQueue_Destroy(q);
    }

    interface Call {
        void on(int cm) throws Exception;
    }

    static final class Row {
        final String what;
        final int status; // 0: none raised
        final Call call;

        Row(String what, int status, Call call) {
            this.what = what;
            this.status = status;
            this.call = call;
        }
    }

    static byte[] bytes(String s) {
        return Check.b(s);
    }

    // Each native reaches its library call: a status only the call gives, or an effect.
    static void thinCalls() throws Exception {
        Path dir = Files.createTempDirectory("zinq-cm");
        int t = transport();
        int s = cm(t, "JAVA.TC.S", false, dir.resolve("tc.ledger").toString(), false);
        int bare = cm(t, "JAVA.TC.BARE", false, null, false);
        byte[] name = bytes("JAVA.TC.L"), sub = bytes("TC.DATA");
        ZinqCmTransport.zinqcmTransport_AddListener(s, name, name.length, sub, sub.length);
        for (int i = 1; i <= 3; i++) Local.sendCertified(s, "TC.DATA", i);
        Row[] rows = {
            new Row("allow", 0, c -> ZinqCmTransport.zinqcmTransport_AllowListener(c, name, name.length)),
            new Row("allow a name outside the rules", 3, c -> ZinqCmTransport.zinqcmTransport_AllowListener(c, bytes("_QZCM.X"), 7)),
            new Row("disallow a name outside the rules", 3, c -> ZinqCmTransport.zinqcmTransport_DisallowListener(c, bytes("_QZCM.X"), 7)),
            new Row("add on a wildcard", 20, c -> ZinqCmTransport.zinqcmTransport_AddListener(c, name, name.length, bytes("TC.*"), 4)),
            new Row("remove one never registered", 3, c -> ZinqCmTransport.zinqcmTransport_RemoveListener(c, bytes("JAVA.TC.NONE"), 12, sub, sub.length)),
            new Row("send state of a subject never sent on", 35, c -> ZinqCmTransport.zinqcmTransport_RemoveSendState(c, bytes("TC.NEVER"), 8)),
            new Row("expire up to 0", 3, c -> ZinqCmTransport.zinqcmTransport_ExpireMessages(c, sub, sub.length, 0)),
            // 2^32 would be 0 if cut to 32 bits.
            new Row("expire up to 2^32", 0, c -> {
                ZinqCmTransport.zinqcmTransport_ExpireMessages(c, sub, sub.length, 1L << 32);
                Check.eq(0L, stored(c, "TC.DATA"), "every stored message expired");
            }),
            new Row("sync the ledger", 0, c -> ZinqCmTransport.zinqcmTransport_SyncLedger(c)),
            new Row("sync without a ledger", 3, c -> ZinqCmTransport.zinqcmTransport_SyncLedger(bare)),
            new Row("negative default time limit", 3, c -> ZinqCmTransport.zinqcmTransport_SetDefaultCMTimeLimit(c, -1)),
            new Row("default time limit", 0, c -> {
                ZinqCmTransport.zinqcmTransport_SetDefaultCMTimeLimit(c, 7);
                long m = Local.message("TC.DATA", 4);
                ZinqCmTransport.zinqcmTransport_Send(c, m, M);
                Check.eq(7.0, ZinqCmMsg.zinqMsg_GetCMTimeLimit(m, M), "sent with the default");
                ZinqMsg.zinqMsg_Destroy(m, M);
            }),
            new Row("negative inactivity interval", 3, c -> ZinqCmTransport.zinqcmTransport_SetPublisherInactivityDiscardInterval(c, -1)),
            new Row("inactivity interval", 0, c -> ZinqCmTransport.zinqcmTransport_SetPublisherInactivityDiscardInterval(c, 30)),
            new Row("disallow", 0, c -> ZinqCmTransport.zinqcmTransport_DisallowListener(c, name, name.length)),
            new Row("remove send state", 0, c -> {
                ZinqCmTransport.zinqcmTransport_RemoveSendState(c, sub, sub.length);
                Check.status(35, () -> ZinqCmTransport.zinqcmTransport_RemoveSendState(c, sub, sub.length), "gone");
            }),
            new Row("a name longer than a subject", 20, c -> ZinqCmTransport.zinqcmTransport_AllowListener(c, new byte[300], 300)),
            new Row("destroy", 0, c -> {
                ZinqCmTransport.zinqcmTransport_Destroy(bare);
                Check.status(2, () -> Local.sendCertified(bare, "TC.DATA", 1), "sent on a destroyed transport");
            }),
        };
        for (Row r : rows) {
            if (r.status == 0)
                r.call.on(s);
            else
                Check.status(r.status, () -> r.call.on(s), r.what);
        }
        Check.raises(ArrayIndexOutOfBoundsException.class, null,
                () -> ZinqCmTransport.zinqcmTransport_AllowListener(s, name, name.length + 1), "a length past the array");
        Check.raises(ArrayIndexOutOfBoundsException.class, null,
                () -> cm(t, "JAVA.TC.X", false, null, false, -1), "a negative name length");
        ZinqCmTransport.zinqcmTransport_Destroy(s);
        ZinqTransport.zinqTransport_Destroy(t);
    }

    static int cm(int transport, String name, boolean requestOld, String ledger, boolean sync, int nameLength) {
        byte[] n = Check.b(name);
        return ZinqCmTransport.zinqcmTransport_Create(transport, n, nameLength, requestOld, null, 0, sync, null, 0);
    }

    static final class Counting extends ZinqCmReviewLedgerInfo {
        final boolean stop;
        final boolean raise;
        final List<String> subjects = new ArrayList<>();

        Counting(boolean stop, boolean raise) {
            this.stop = stop;
            this.raise = raise;
        }

        @Override
        public boolean invokeReviewCallback(long summary) {
            subjects.add(ZinqMsg.zinqMsg_GetStringUTF8(summary, (int) ZinqMsg.zinqMsg_GetFieldTypeAndIndexUTF(summary, "subject", (short) 0, M), M));
            if (raise) throw new IllegalStateException("receiver failed");
            return stop;
        }
    }

    static void review() throws Exception {
        int t = transport();
        int s = cm(t, "JAVA.RV.S", false, null, false);
        Local.sendCertified(s, "RV.A", 1);
        Local.sendCertified(s, "RV.B", 2);
        byte[] all = Check.b("RV.>");
        Counting goOn = new Counting(false, false);
        ZinqCmTransport.zinqcmTransport_ReviewLedger(s, all, all.length, goOn);
        Check.eq(Set.of("RV.A", "RV.B"), new HashSet<>(goOn.subjects), "one call per send subject");
        Counting stop = new Counting(true, false);
        ZinqCmTransport.zinqcmTransport_ReviewLedger(s, all, all.length, stop);
        Check.eq(1, stop.subjects.size(), "true stops after one call");
        Counting raise = new Counting(false, true);
        Check.raises(IllegalStateException.class, "receiver failed",
                () -> ZinqCmTransport.zinqcmTransport_ReviewLedger(s, all, all.length, raise), "the receiver's exception");
        Check.eq(1, raise.subjects.size(), "an exception stops the review");
        Check.status(20, () -> ZinqCmTransport.zinqcmTransport_ReviewLedger(s, Check.b("RV..A"), 5, goOn), "a subject that does not parse");
        ZinqCmTransport.zinqcmTransport_Destroy(s);
        ZinqTransport.zinqTransport_Destroy(t);
    }

    // The library may complete a plain transport's destroy inside the call, before the native
    // waits: the native must return all the same. (A queue member's: distributedQueue.)
    static void destroyEx() throws Exception {
        int t = transport();
        int s = cm(t, "JAVA.DX.S", false, null, false);
        Local.sendCertified(s, "DX.DATA", 1);
        ZinqCmTransport.zinqcmTransport_DestroyEx(s);
        Check.status(2, () -> Local.sendCertified(s, "DX.DATA", 2), "gone when the destroy returned");
        Check.status(3, () -> ZinqCmTransport.zinqcmTransport_DestroyEx(s), "destroyed twice");
        ZinqTransport.zinqTransport_Destroy(t);
    }

    static void distributedQueue() throws Exception {
        int tp = transport(), t1 = transport(), t2 = transport();
        byte[] name = Check.b("JAVA.DQ");
        int w1 = ZinqCmQueueTransport.zinqcmTransport_CreateDistributedQueueEx(t1, name, name.length, 1, 1, (short) 2, 0.1, 0.5);
        // Each limit once, before the election decided: the two natives set two limits.
        ZinqCmQueueTransport.zinqcmTransport_SetTaskBacklogLimitInMessages(w1, 1000);
        ZinqCmQueueTransport.zinqcmTransport_SetTaskBacklogLimitInBytes(w1, 1 << 20);
        Check.status(27, () -> ZinqCmQueueTransport.zinqcmTransport_SetTaskBacklogLimitInMessages(w1, 10), "the message limit twice");
        int w2 = ZinqCmQueueTransport.zinqcmTransport_CreateDistributedQueueEx(t2, name, name.length, 1, 1, (short) 1, 0.1, 0.5);
        Check.that(w1 > 0 && w2 > 0, "two members");
        ZinqCmQueueTransport.zinqcmTransport_SetCompleteTime(w1, 0);
        Check.status(3, () -> ZinqCmQueueTransport.zinqcmTransport_SetCompleteTime(w1, -1), "a negative complete time");
        ZinqCmQueueTransport.zinqcmTransport_SetWorkerWeight(w2, 2);
        ZinqCmQueueTransport.zinqcmTransport_SetWorkerTasks(w2, 1);
        int plain = cm(tp, "JAVA.DQ.PLAIN", false, null, false);
        Check.status(2, () -> ZinqCmQueueTransport.zinqcmTransport_SetWorkerWeight(plain, 1), "no member");
        Check.status(2, () -> ZinqCmQueueTransport.zinqcmTransport_GetUnassignedMessageCount(plain), "no scheduler");

        int q1 = ZinqQueue.zinqQueue_Create(), q2 = ZinqQueue.zinqQueue_Create();
        ZinqCmListener l1 = new ZinqCmListener(), l2 = new ZinqCmListener();
        int lid1 = listen(l1, q1, w1, "DQ.TASK");
        int lid2 = listen(l2, q2, w2, "DQ.TASK");
        // The scheduler listens once elected; until then plain messages go nowhere. A task of
        // one slot per worker: only completed tasks make room for the next.
        int[] workers = {w1, w2};
        int[] queues = {q1, q2};
        Object[] listeners = {l1, l2};
        List<Integer> seen = new ArrayList<>();
        boolean working = false, sent = false;
        long deadline = System.nanoTime() + 120_000_000_000L;
        for (int probe = 1000; seen.size() < 6 && System.nanoTime() < deadline; ) {
            if (!working) Local.send(tp, "DQ.TASK", probe++);
            if (working && !sent) {
                for (int n = 1; n <= 6; n++) Local.send(tp, "DQ.TASK", n);
                sent = true;
            }
            for (int w = 0; w < 2; w++) {
                if (ZinqQueue.zinqQueue_TimedDispatch(queues[w], 0.02) != listeners[w]) continue;
                long m = ZinqListener.getDispatchedMsgHandle();
                int n = Local.n(m);
                ZinqCmListener.zinqcmEvent_CompleteNonCertifiedMsg(workers[w], m);
                ZinqMsg.zinqMsg_Destroy(m, M);
                if (n >= 1000)
                    working = true; // a probe: the scheduler is elected and hands out tasks
                else
                    seen.add(n);
            }
        }
        Check.eq(6, seen.size(), "six tasks: " + seen);
        Check.eq(Set.of(1, 2, 3, 4, 5, 6), new HashSet<>(seen), "each task once: " + seen);
        Check.that(Check.waitFor(() -> ZinqCmQueueTransport.zinqcmTransport_GetUnassignedMessageCount(w1) == 0, 30),
                "nothing left unassigned");
        long m = Local.message("DQ.TASK", 0);
        ZinqCmListener.zinqcmEvent_CompleteNonCertifiedMsg(987654, m);
        ZinqCmListener.zinqcmEvent_CompleteNonCertifiedMsg(plain, m);
        ZinqMsg.zinqMsg_Destroy(m, M);
        // A member's listeners go first: each holds its transport, whose record (and thread)
        // would otherwise outlive the VM.
        ZinqCmListener.zinqcmEvent_Destroy(lid2, false);
        ZinqCmListener.zinqcmEvent_Destroy(lid1, false);
        // A worker's destroy with completion returns once the scheduler acknowledged its exit.
        ZinqCmTransport.zinqcmTransport_DestroyEx(w2);
        Check.status(2, () -> ZinqCmQueueTransport.zinqcmTransport_SetWorkerTasks(w2, 1), "the member left");
        // The scheduler, left alone, has nobody to acknowledge its own worker's exit: with
        // completion its destroy would wait out every attempt (over a minute). The plain destroy
        // ends it at once and joins its thread.
        ZinqCmTransport.zinqcmTransport_Destroy(w1);
        Check.status(2, () -> ZinqCmQueueTransport.zinqcmTransport_SetWorkerTasks(w1, 1), "the last member is gone");
        ZinqCmTransport.zinqcmTransport_Destroy(plain);
        for (int t : new int[] {tp, t1, t2}) ZinqTransport.zinqTransport_Destroy(t);
        ZinqQueue.zinqQueue_Destroy(q1);
        ZinqQueue.zinqQueue_Destroy(q2);
    }

    // The agent is away, so the transport is never connected: each connect asks for the agent
    // anew on "_QZCM.SEARCH.<agent>", a disconnect is sent all the same, and the statuses of
    // the library's own checks reach Java.
    static void relayAgent() throws Exception {
        int ta = transport(), tb = transport();
        byte[] name = Check.b("JAVA.RL.S"), agent = Check.b("JAVA.RL.AGENT");
        int s = ZinqCmTransport.zinqcmTransport_Create(ta, name, name.length, false, null, 0, false, agent, agent.length);
        int bare = cm(ta, "JAVA.RL.BARE", false, null, false);
        Check.that(s > 0 && bare > 0, "two certified transports");
        int q = ZinqQueue.zinqQueue_Create();
        ZinqListener search = new ZinqListener();
        int id = Local.listen(search, q, tb, "_QZCM.SEARCH.JAVA.RL.AGENT");
        Local.settled(ta, tb);
        for (int round = 1; round <= 2; round++) {
            ZinqCmTransport.zinqcmTransport_ConnectToRelayAgent(s);
            long m = Local.next(q, search, 60);
            Check.eq("JAVA.RL.AGENT", ZinqMsg.zinqMsg_GetStringUTF8(m, (int) ZinqMsg.zinqMsg_GetFieldTypeAndIndexUTF(m, "cmdes", (short) 0, M), M),
                    "connect " + round + " asks for the agent");
            ZinqMsg.zinqMsg_Destroy(m, M);
            ZinqCmTransport.zinqcmTransport_DisconnectFromRelayAgent(s);
        }
        Row[] rows = {
            new Row("connect without an agent", 3, c -> ZinqCmTransport.zinqcmTransport_ConnectToRelayAgent(bare)),
            new Row("disconnect without an agent", 3, c -> ZinqCmTransport.zinqcmTransport_DisconnectFromRelayAgent(bare)),
            new Row("connect on no certified transport", 2, c -> ZinqCmTransport.zinqcmTransport_ConnectToRelayAgent(987654)),
            new Row("disconnect on no certified transport", 2, c -> ZinqCmTransport.zinqcmTransport_DisconnectFromRelayAgent(987654)),
            new Row("connect on a plain transport's id", 2, c -> ZinqCmTransport.zinqcmTransport_ConnectToRelayAgent(ta)),
        };
        for (Row r : rows) Check.status(r.status, () -> r.call.on(s), r.what);
        ZinqEvent.zinqEvent_Destroy(id);
        ZinqCmTransport.zinqcmTransport_Destroy(s);
        Check.status(2, () -> ZinqCmTransport.zinqcmTransport_ConnectToRelayAgent(s), "connect after the destroy");
        ZinqCmTransport.zinqcmTransport_Destroy(bare);
        ZinqTransport.zinqTransport_Destroy(ta);
        ZinqTransport.zinqTransport_Destroy(tb);
        ZinqQueue.zinqQueue_Destroy(q);
    }

    // Against the relay agent double (a program of its own, -Dzinq.relay): creation connects
    // and the agent's confirmation raises RELAY.CONNECTED; a disconnect is confirmed
    // (RELAY.DISCONNECTED) and a connect completes again.
    static void relayAgentConnects() throws Exception {
        String program = System.getProperty("zinq.relay");
        Check.that(program != null, "-Dzinq.relay names the relay agent double");
        Process agent = new ProcessBuilder(program, daemon.daemonParameter("tcp:"),
                Integer.toString(daemon.service), "JAVA.RA").redirectError(ProcessBuilder.Redirect.INHERIT).start();
        try {
            BufferedReader out = new BufferedReader(new InputStreamReader(agent.getInputStream()));
            Check.eq("ready", out.readLine(), "the agent listens");
            int t = transport();
            int q = ZinqQueue.zinqQueue_Create();
            // The library's advisories reach listeners of this process at once.
            ZinqListener connected = new ZinqListener(), disconnected = new ZinqListener();
            int c = Local.listen(connected, q, t, "_QZ.INFO.QZCM.RELAY.CONNECTED.JAVA.RA");
            int d = Local.listen(disconnected, q, t, "_QZ.INFO.QZCM.RELAY.DISCONNECTED.JAVA.RA");
            byte[] name = Check.b("JAVA.RA.S"), ra = Check.b("JAVA.RA");
            int s = ZinqCmTransport.zinqcmTransport_Create(t, name, name.length, false, null, 0, false, ra, ra.length);
            ZinqMsg.zinqMsg_Destroy(Local.next(q, connected, 60), M);
            ZinqCmTransport.zinqcmTransport_DisconnectFromRelayAgent(s);
            ZinqMsg.zinqMsg_Destroy(Local.next(q, disconnected, 60), M);
            ZinqCmTransport.zinqcmTransport_ConnectToRelayAgent(s);
            ZinqMsg.zinqMsg_Destroy(Local.next(q, connected, 60), M);
            ZinqCmTransport.zinqcmTransport_Destroy(s);
            ZinqEvent.zinqEvent_Destroy(c);
            ZinqEvent.zinqEvent_Destroy(d);
            ZinqTransport.zinqTransport_Destroy(t);
            ZinqQueue.zinqQueue_Destroy(q);
        } finally {
            agent.getOutputStream().close();
            if (!agent.waitFor(60, TimeUnit.SECONDS)) agent.destroyForcibly();
        }
    }
}
