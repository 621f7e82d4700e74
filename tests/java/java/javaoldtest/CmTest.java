package javaoldtest;

import static javaoldtest.Lib.Q;
import static javaoldtest.Lib.T;

import com.quillix.zinq.ZinqCmTransport;
import com.quillix.zinq.ZinqException;
import com.quillix.zinq.ZinqFtMember;
import com.quillix.zinq.ZinqFtMonitor;
import com.quillix.zinq.ZinqImplCmTPortC;
import com.quillix.zinq.ZinqMsg;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.reflect.Field;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import javatest.Cases;
import javatest.Check;
import javatest.Daemon;

/**
 * Certified transports, distributed queue members and fault tolerance through the older layer,
 * with a daemon on loopback and several transports in this VM.
 */
public final class CmTest {
    static final ZinqImplCmTPortC CM = new ZinqImplCmTPortC();
    static Daemon daemon;

    public static void main(String[] args) throws Exception {
        Lib.open();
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
            try {
                while (true) Q.natTimedDispatch(Lib.DEFAULT_QUEUE, 0.05);
            } catch (ZinqException e) {
                System.out.println("the default queue's dispatch failed: " + e);
            }
        });
        pump.setDaemon(true);
        pump.start();
        new Cases()
            .add("sendsAndConfirms", CmTest::sendsAndConfirms)
            .add("requests", CmTest::requests)
            .add("review", CmTest::review)
            .add("thinCalls", CmTest::thinCalls)
            .add("queueMembers", CmTest::queueMembers)
            .add("faultTolerance", CmTest::faultTolerance)
            .add("objectsWithoutRecord", CmTest::objectsWithoutRecord)
            .add("relayAgent", CmTest::relayAgent)
            .add("relayAgentConnects", CmTest::relayAgentConnects)
            .run(args);
    }

    static int transport() throws ZinqException {
        return T.natCreate(Check.b(Integer.toString(daemon.service)), null,
                Check.b(daemon.daemonParameter("tcp:")), new byte[0]);
    }

    static byte[] send(int cm, String subject, String n) throws ZinqException {
        byte[] image = Image.of("n", n);
        return CM.natSend(cm, image, image.length, null, 0, Check.b(subject), null);
    }

    /** Messages stored for the send subject, from the sender's review. */
    static int stored(int cm, String subject) throws ZinqException {
        Reviewer r = new Reviewer(false, false);
        CM.natReviewLedger(cm, r, r, Check.b(subject), null);
        return r.totals.isEmpty() ? -1 : r.totals.get(0);
    }

    /** A review receiver: invokeReview keeps each summary's subject and total. */
    static final class Reviewer extends ZinqCmTransport {
        final boolean stop, raise;
        final List<String> subjects = new ArrayList<>();
        final List<Integer> totals = new ArrayList<>();
        final List<Object> callbacks = new ArrayList<>(), closures = new ArrayList<>();

        Reviewer(boolean stop, boolean raise) {
            this.stop = stop;
            this.raise = raise;
        }

        @Override
        public boolean invokeReview(Object callback, byte[] subject, ZinqMsg msg, Object closure) {
            subjects.add(Check.s(subject));
            totals.add(Image.u32(Image.fields(msg.data).get("total_msgs"), 0));
            callbacks.add(callback);
            closures.add(closure);
            if (raise) throw new IllegalStateException("receiver failed");
            return stop;
        }
    }

    /**
     * Waits until plain messages from `from` reach a listener made on `to`: the daemon has then
     * taken the subscriptions `to` made before, and a certified message sent now is not lost
     * for want of one (the sender would send it again only at its next review, minutes away).
     */
    static void settled(int from, int to) throws Exception {
        int q = Q.natCreateQueue(0);
        Recorder probe = new Recorder();
        T.natCreateListener(to, probe, q, Check.b("JAVA.SETTLED"));
        boolean seen = false;
        for (int i = 0; i < 600 && !seen; i++) {
            Lib.send(from, "JAVA.SETTLED", null, "n", Integer.toString(i));
            seen = Lib.dispatchUntil(q, () -> !probe.calls.isEmpty(), 0.1);
        }
        T.natDestroyListener(to, probe, 0);
        Q.natDestroyQueue(q);
        Check.that(seen, "the listener's subscription reached the daemon");
    }

    static void sendsAndConfirms() throws Exception {
        int ta = transport(), tb = transport();
        int s = CM.natCreate(ta, Check.b("JAVA.OCM.S"), false, null, false, null);
        int l = CM.natCreate(tb, Check.b("JAVA.OCM.L"), true, null, false, null);
        CM.natAddListener(s, Check.b("JAVA.OCM.L"), Check.b("OCM.DATA"));
        int q = Q.natCreateQueue(0);
        Recorder rec = new Recorder();
        CM.natCreateListener(l, rec, q, Check.b("OCM.DATA"));
        settled(ta, tb);

        byte[] sent = send(s, "OCM.DATA", "1");
        Map<String, byte[]> fields = Image.fields(sent);
        Check.eq("JAVA.OCM.S", Image.text(sent, "cmnam"), "the sender's name in the envelope");
        Check.that(fields.containsKey("seql"), "the sequence number in the envelope: " + fields.keySet());
        Check.that(Lib.dispatchUntil(q, () -> !rec.calls.isEmpty(), 60), "delivered");
        ZinqMsg got = rec.calls.poll().msg;
        Check.eq("1", Image.text(got.data, "n"), "the data");
        Check.eq("JAVA.OCM.S", Image.text(got.envelope, "cmnam"), "invoke gets the envelope");
        // Confirmed by itself.
        Check.that(Check.waitFor(() -> storedQuietly(s, "OCM.DATA") == 0, 60), "confirmed automatically");

        CM.natSetExplConfirm(rec);
        send(s, "OCM.DATA", "2");
        Check.that(Lib.dispatchUntil(q, () -> !rec.calls.isEmpty(), 60), "delivered");
        ZinqMsg second = rec.calls.poll().msg;
        Check.eq(1, stored(s, "OCM.DATA"), "kept until Java confirms");
        CM.natConfirmMsg(rec, second.envelope, second.envelope.length, second.sendSubject, second.replySubject);
        Check.status(27, () -> CM.natConfirmMsg(rec, second.envelope, second.envelope.length,
                second.sendSubject, second.replySubject), "confirmed twice");
        byte[] bare = Image.of("x", "y");
        Check.status(27, () -> CM.natConfirmMsg(rec, bare, bare.length, second.sendSubject, null),
                "an envelope without the certified fields");
        Check.that(Check.waitFor(() -> storedQuietly(s, "OCM.DATA") == 0, 60), "confirmed by Java");

        CM.natDestroyListener(l, rec, 1);
        Check.eq(null, Lib.jniptr(rec), "the record left the object");
        Check.status(60, () -> CM.natDestroyListener(l, rec, 0), "destroyed twice");
        CM.natDestroy(s, 0);
        CM.natDestroy(l, 0);
        T.natDestroy(ta);
        T.natDestroy(tb);
        Q.natDestroyQueue(q);
    }

    static int storedQuietly(int cm, String subject) {
        try {
            return stored(cm, subject);
        } catch (ZinqException e) {
            throw new AssertionError(e);
        }
    }

    static void requests() throws Exception {
        int ta = transport(), tb = transport();
        int s = CM.natCreate(ta, Check.b("JAVA.ORQ.S"), false, null, false, null);
        byte[] image = Image.of("n", "7");
        Object[] none = (Object[]) CM.natSendRequest(s, image, image.length, null, 0, Check.b("ORQ.NOBODY"), 0.3);
        Check.eq(null, none[0], "no reply");
        Check.eq("JAVA.ORQ.S", Image.text((byte[]) none[1], "cmnam"), "the request's envelope");

        int q = Q.natCreateQueue(0);
        Recorder echo = new Recorder();
        T.natCreateListener(tb, echo, q, Check.b("ORQ.ECHO"));
        Thread responder = new Thread(() -> {
            try {
                Lib.dispatchUntil(q, () -> !echo.calls.isEmpty(), 60);
                ZinqMsg request = echo.calls.poll().msg;
                byte[] answer = Image.of("n", Image.text(request.data, "n") + "0");
                T.natSend(tb, answer, answer.length, request.replySubject, null);
            } catch (Exception e) {
                System.out.println("the responder failed: " + e);
            }
        });
        responder.start();
        Object[] answered = null;
        for (int i = 0; i < 60 && (answered == null || answered[0] == null); i++)
            answered = (Object[]) CM.natSendRequest(s, image, image.length, null, 0, Check.b("ORQ.ECHO"), 1);
        responder.join();
        Check.that(answered != null && answered[0] != null, "a reply");
        ZinqMsg reply = (ZinqMsg) answered[0];
        Check.eq("70", Image.text(reply.data, "n"), "the answer");
        Check.that(reply.envelope != null, "the reply with its envelope");
        Check.that(Image.names((byte[]) answered[1]).contains("cmnam"), "the request's envelope");
        CM.natDestroy(s, 0);
        T.natDestroy(ta);
        T.natDestroy(tb);
        Q.natDestroyQueue(q);
    }

    static void review() throws Exception {
        int t = transport();
        int s = CM.natCreate(t, Check.b("JAVA.ORV.S"), false, null, false, null);
        send(s, "ORV.A", "1");
        send(s, "ORV.B", "2");
        Object callback = new Object(), closure = new Object();
        Reviewer all = new Reviewer(false, false);
        CM.natReviewLedger(s, all, callback, Check.b("ORV.>"), closure);
        Check.eq(2, all.subjects.size(), "one call per send subject: " + all.subjects);
        Check.that(all.callbacks.get(0) == callback && all.closures.get(1) == closure, "Java's own objects");
        Reviewer stop = new Reviewer(true, false);
        CM.natReviewLedger(s, stop, callback, Check.b("ORV.>"), null);
        Check.eq(1, stop.subjects.size(), "true stops after one call");
        Reviewer raise = new Reviewer(false, true);
        Check.raises(IllegalStateException.class, "receiver failed",
                () -> CM.natReviewLedger(s, raise, callback, Check.b("ORV.>"), null), "the receiver's exception");
        Check.eq(1, raise.subjects.size(), "an exception stops the review");
        Reviewer none = new Reviewer(false, false);
        Check.status(3, () -> CM.natReviewLedger(s, none, callback, null, null), "no subject");
        Check.status(3, () -> CM.natReviewLedger(987654, none, null, Check.b("ORV.>"), null), "no callback");
        Check.eq(0, none.subjects.size(), "the library was not called");
        CM.natDestroy(s, 0);
        T.natDestroy(t);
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

    static void thinCalls() throws Exception {
        int t = transport();
        int s = CM.natCreate(t, Check.b("JAVA.OTC.S"), false, null, false, null);
        byte[] name = Check.b("JAVA.OTC.L"), sub = Check.b("OTC.DATA");
        CM.natAddListener(s, name, sub);
        for (int i = 1; i <= 2; i++) send(s, "OTC.DATA", Integer.toString(i));
        Row[] rows = {
            new Row("allow", 0, c -> CM.natAllowListener(c, name)),
            new Row("allow a name outside the rules", 3, c -> CM.natAllowListener(c, Check.b("_QZCM.X"))),
            new Row("disallow a name outside the rules", 3, c -> CM.natDisallowListener(c, Check.b("_QZCM.X"))),
            new Row("add on a wildcard", 20, c -> CM.natAddListener(c, name, Check.b("OTC.*"))),
            new Row("remove one never registered", 3, c -> CM.natRemoveListener(c, Check.b("JAVA.OTC.NONE"), sub)),
            new Row("send state of a subject never sent on", 35, c -> CM.natRemovePubState(c, Check.b("OTC.NEVER"))),
            new Row("expire up to 0", 3, c -> CM.natExpireMessages(c, sub, 0)),
            // 2^32 would be 0 if cut to 32 bits.
            new Row("expire up to 2^32", 0, c -> {
                CM.natExpireMessages(c, sub, 1L << 32);
                Check.eq(0, stored(c, "OTC.DATA"), "every stored message expired");
            }),
            new Row("sync without a ledger", 3, c -> CM.natSyncLedger(c)),
            new Row("negative default time limit", 3, c -> CM.natSetDefTimeLimit(c, -1)),
            new Row("default time limit", 0, c -> {
                CM.natSetDefTimeLimit(c, 7);
                Check.eq(7.0, CM.natGetDefTimeLimit(c), "read back");
            }),
            new Row("default time limit of no transport", 2, c -> CM.natGetDefTimeLimit(987654)),
            new Row("negative inactivity interval", 3, c -> CM.natSetPublisherInactivityDiscardInterval(c, -1)),
            new Row("inactivity interval", 0, c -> CM.natSetPublisherInactivityDiscardInterval(c, 30)),
            new Row("disallow", 0, c -> CM.natDisallowListener(c, name)),
            new Row("remove send state", 0, c -> {
                CM.natRemovePubState(c, sub);
                Check.status(35, () -> CM.natRemovePubState(c, sub), "gone");
            }),
            // A plain destroy returns at once; one with completion once the transport is gone.
            new Row("destroy with completion", 0, c -> {
                CM.natDestroyEx(c, 0);
                Check.status(2, () -> send(c, "OTC.DATA", "3"), "sent on a destroyed transport");
                Check.status(3, () -> CM.natDestroy(c, 0), "destroyed twice");
            }),
        };
        for (Row r : rows) {
            if (r.status == 0)
                r.call.on(s);
            else
                Check.status(r.status, () -> r.call.on(s), r.what);
        }
        T.natDestroy(t);
    }

    static void queueMembers() throws Exception {
        int t1 = transport(), t2 = transport();
        byte[] name = Check.b("JAVA.ODQ");
        int w1 = CM.natCmdCreate(t1, name, 1, 1, 2, 0.1, 0.5);
        CM.natCmdSetTaskBacklogLimitInMessages(w1, 1000);
        CM.natCmdSetTaskBacklogLimitInBytes(w1, 1 << 20);
        Check.status(27, () -> CM.natCmdSetTaskBacklogLimitInBytes(w1, 10), "the byte limit twice");
        int w2 = CM.natCmdCreate(t2, name, 1, 1, 1, 0.1, 0.5);
        Check.that(w1 > 0 && w2 > 0, "two members");
        CM.natCmdSetCompleteTime(w1, 5);
        Check.status(3, () -> CM.natCmdSetCompleteTime(w1, -1), "a negative complete time");
        CM.natCmdSetWorkerTasks(w2, 2);
        CM.natCmdSetWorkerWeight(w2, 3);
        Check.eq(0, CM.natCmdGetUnassignedMessageCount(w1), "nothing waits");
        Check.status(2, () -> CM.natCmdGetUnassignedMessageCount(987654), "no member");
        // The worker leaves once the scheduler acknowledged its exit. The scheduler, left alone,
        // has nobody to acknowledge its own worker's exit: with completion its destroy would
        // wait out every attempt (over a minute); the plain destroy ends it at once and joins
        // its thread. The scheduler is elected through a fault-tolerance group named like the
        // queue.
        Monitor scheduler = new Monitor();
        scheduler.natCreate(t1, Lib.DEFAULT_QUEUE, name, 0);
        Check.that(Check.waitFor(() -> scheduler.last() == 1, 60), "a scheduler is active");
        scheduler.natDestroy();
        CM.natDestroyEx(w2, 0);
        Check.status(2, () -> CM.natCmdSetWorkerTasks(w2, 1), "the member left");
        CM.natDestroy(w1, 0);
        Check.status(2, () -> CM.natCmdSetWorkerTasks(w1, 1), "the last member is gone");
        T.natDestroy(t1);
        T.natDestroy(t2);
    }

    static final class Member extends ZinqFtMember {
        final List<Integer> actions = new ArrayList<>(); // guarded by itself

        @Override
        public void invoke(int action) {
            synchronized (actions) {
                actions.add(action);
            }
        }

        List<Integer> actions() {
            synchronized (actions) {
                return new ArrayList<>(actions);
            }
        }
    }

    static final class Monitor extends ZinqFtMonitor {
        final List<Integer> counts = new ArrayList<>(); // guarded by itself

        @Override
        public void invoke(int activeMembers) {
            synchronized (counts) {
                counts.add(activeMembers);
            }
        }

        int last() {
            synchronized (counts) {
                return counts.isEmpty() ? -1 : counts.get(counts.size() - 1);
            }
        }
    }

    static byte[] jniptr(Object o) throws ReflectiveOperationException {
        Field f = o.getClass().getSuperclass().getDeclaredField("_jniptr");
        f.setAccessible(true);
        return (byte[]) f.get(o);
    }

    // Heartbeat, preparation and activation intervals that leave members seconds to hear each
    // other when the whole suite shares two cores.
    static final double HB = 0.5, PREP = 1.5, ACT = 3.0;

    // The member's queue and the monitor's are dispatched by one thread of their own.
    static void faultTolerance() throws Exception {
        int ta = transport(), tb = transport(), tm = transport();
        int q = Q.natCreateQueue(0);
        volatileStop = false;
        Thread dispatcher = new Thread(() -> {
            try {
                while (!volatileStop) Q.natTimedDispatch(q, 0.02);
            } catch (ZinqException e) {
                System.out.println("dispatch failed: " + e);
            }
        });
        dispatcher.start();
        byte[] g = Check.b("JAVA.OFT.G");
        Monitor mon = new Monitor();
        mon.natCreate(tm, q, g, 1.0);
        Member a = new Member(), b = new Member();
        a.natCreate(ta, q, g, 30, 1, HB, PREP, ACT);
        Check.that(Check.waitFor(() -> a.actions().contains(2), 60), "a activated: " + a.actions());
        Check.that(Check.waitFor(() -> mon.last() == 1, 60), "the monitor counts one");
        b.natCreate(tb, q, g, 20, 1, HB, PREP, ACT);
        b.natSetWeight(40);
        Check.that(Check.waitFor(() -> b.actions().contains(2), 60), "the heavier b took over: " + b.actions());
        Check.that(Check.waitFor(() -> a.actions().contains(3), 60), "a deactivated: " + a.actions());
        int before = a.actions().size();
        b.natDestroy();
        Check.eq(null, jniptr(b), "the record left the object");
        Check.status(60, b::natDestroy, "destroyed twice");
        // The standby member takes over in one step: still two calls.
        Check.that(Check.waitFor(() -> a.actions().size() >= before + 2, 60), "a took over again: " + a.actions());
        List<Integer> last = a.actions().subList(before, before + 2);
        Check.eq(List.of(1, 2), last, "a prepare and an activate as two calls: " + a.actions());
        a.natDestroy();
        Check.that(Check.waitFor(() -> mon.last() == 0, 60), "the monitor counts none");
        mon.natDestroy();
        Check.eq(null, jniptr(mon), "the monitor's record left the object");
        volatileStop = true;
        dispatcher.join();
        for (int t : new int[] {ta, tb, tm}) T.natDestroy(t);
        Q.natDestroyQueue(q);
    }

    static volatile boolean volatileStop;

    static void objectsWithoutRecord() throws Exception {
        Recorder listener = new Recorder();
        byte[] env = Image.of("x", "y");
        Check.status(60, () -> CM.natSetExplConfirm(listener), "explicit confirmation");
        Check.status(60, () -> CM.natConfirmMsg(listener, env, env.length, Check.b("A"), null), "confirmation");
        Check.status(60, () -> CM.natDestroyListener(0, listener, 0), "listener destroy");
        Check.status(60, () -> new Member().natSetWeight(1), "member weight");
        Check.status(60, () -> new Member().natDestroy(), "member destroy");
        Check.status(60, () -> new Monitor().natDestroy(), "monitor destroy");
    }

    // The agent is away, so the transport is never connected: each connect asks for the agent
    // anew on "_QZCM.SEARCH.<agent>", a disconnect is sent all the same, and the statuses of
    // the library's own checks reach Java.
    static void relayAgent() throws Exception {
        int ta = transport(), tb = transport();
        int s = CM.natCreate(ta, Check.b("JAVA.ORL.S"), false, null, false, Check.b("JAVA.ORL.AGENT"));
        int bare = CM.natCreate(ta, Check.b("JAVA.ORL.BARE"), false, null, false, null);
        Check.that(s > 0 && bare > 0, "two certified transports");
        int q = Q.natCreateQueue(0);
        Recorder search = new Recorder();
        T.natCreateListener(tb, search, q, Check.b("_QZCM.SEARCH.JAVA.ORL.AGENT"));
        settled(ta, tb);
        for (int round = 1; round <= 2; round++) {
            CM.natConnRelayAgent(s);
            Check.that(Lib.dispatchUntil(q, () -> !search.calls.isEmpty(), 60), "connect " + round + " asks for the agent");
            Check.eq("JAVA.ORL.AGENT", Image.text(search.calls.poll().msg.data, "cmdes"), "the agent's name");
            CM.natDisconnRelayAgent(s);
        }
        Row[] rows = {
            new Row("connect without an agent", 3, c -> CM.natConnRelayAgent(bare)),
            new Row("disconnect without an agent", 3, c -> CM.natDisconnRelayAgent(bare)),
            new Row("connect on no certified transport", 2, c -> CM.natConnRelayAgent(987654)),
            new Row("disconnect on no certified transport", 2, c -> CM.natDisconnRelayAgent(987654)),
            new Row("connect on a plain transport's handle", 2, c -> CM.natConnRelayAgent(ta)),
        };
        for (Row r : rows) Check.status(r.status, () -> r.call.on(s), r.what);
        T.natDestroyListener(tb, search, 0);
        CM.natDestroy(s, 0);
        Check.status(2, () -> CM.natConnRelayAgent(s), "connect after the destroy");
        CM.natDestroy(bare, 0);
        T.natDestroy(ta);
        T.natDestroy(tb);
        Q.natDestroyQueue(q);
    }

    // Against the relay agent double (a program of its own, -Dzinq.relay): creation connects
    // and the agent's confirmation raises RELAY.CONNECTED; a disconnect is confirmed
    // (RELAY.DISCONNECTED) and a connect completes again.
    static void relayAgentConnects() throws Exception {
        String program = System.getProperty("zinq.relay");
        Check.that(program != null, "-Dzinq.relay names the relay agent double");
        Process agent = new ProcessBuilder(program, daemon.daemonParameter("tcp:"),
                Integer.toString(daemon.service), "JAVA.ORA").redirectError(ProcessBuilder.Redirect.INHERIT).start();
        try {
            BufferedReader out = new BufferedReader(new InputStreamReader(agent.getInputStream()));
            Check.eq("ready", out.readLine(), "the agent listens");
            int t = transport();
            int q = Q.natCreateQueue(0);
            // The library's advisories reach listeners of this process at once.
            Recorder connected = new Recorder(), disconnected = new Recorder();
            T.natCreateListener(t, connected, q, Check.b("_QZ.INFO.QZCM.RELAY.CONNECTED.JAVA.ORA"));
            T.natCreateListener(t, disconnected, q, Check.b("_QZ.INFO.QZCM.RELAY.DISCONNECTED.JAVA.ORA"));
            int s = CM.natCreate(t, Check.b("JAVA.ORA.S"), false, null, false, Check.b("JAVA.ORA"));
            Check.that(Lib.dispatchUntil(q, () -> connected.calls.poll() != null, 60), "connected at creation");
            CM.natDisconnRelayAgent(s);
            Check.that(Lib.dispatchUntil(q, () -> disconnected.calls.poll() != null, 60), "the disconnect confirmed");
            CM.natConnRelayAgent(s);
            Check.that(Lib.dispatchUntil(q, () -> connected.calls.poll() != null, 60), "connected again");
            CM.natDestroy(s, 0);
            T.natDestroyListener(t, connected, 0);
            T.natDestroyListener(t, disconnected, 0);
            T.natDestroy(t);
            Q.natDestroyQueue(q);
        } finally {
            agent.getOutputStream().close();
            if (!agent.waitFor(60, TimeUnit.SECONDS)) agent.destroyForcibly();
        }
    }
}
