package javanewtest;

import com.quillix.zinq.Zinq;
import com.quillix.zinq.ZinqEvent;
import com.quillix.zinq.ZinqFtMember;
import com.quillix.zinq.ZinqFtMonitor;
import com.quillix.zinq.ZinqListener;
import com.quillix.zinq.ZinqMsg;
import com.quillix.zinq.ZinqQueue;
import com.quillix.zinq.ZinqQzdTransport;
import com.quillix.zinq.ZinqTimer;
import com.quillix.zinq.ZinqTransport;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.List;
import javatest.Cases;
import javatest.Check;
import javatest.Daemon;

/**
 * Fault-tolerance members and monitors through a daemon on loopback, each on a transport and a
 * queue of its own, each queue dispatched by a thread of its own (results are collected on the
 * thread that dispatched them).
 */
public final class FtTest {
    static final ZinqMsg M = new ZinqMsg();
    static Daemon daemon;
    // A machine under load can delay heartbeats past the preparation interval: a standby member
    // may then be told to prepare (never to activate) while another is active. The activation
    // interval leaves a newcomer seconds to hear the active member's heartbeats even when the
    // whole suite shares two cores.
    static final double HB = 0.5, PREP = 1.5, ACT = 3.0;

    /** Dispatches one queue; collects what its member or monitor got unless told to hold. */
    static final class Pump extends Thread {
        final int queue = ZinqQueue.zinqQueue_Create();
        final boolean monitor;
        final List<Integer> results = new ArrayList<>(); // guarded by itself
        volatile boolean hold, stop, collectNow;
        volatile boolean emptyAfterCollect = true;

        Pump(boolean monitor) {
            this.monitor = monitor;
            setDaemon(true);
        }

        int take() {
            return monitor ? ZinqFtMonitor.getActiveMembersCount() : ZinqFtMember.getDispatchedAction();
        }

        @Override
        public void run() {
            if (take() != 0) emptyAfterCollect = false;
            while (!stop) {
                Object r = ZinqQueue.zinqQueue_TimedDispatch(queue, 0.02);
                boolean mine = r instanceof ZinqFtMember || r instanceof ZinqFtMonitor;
                r = null;
                // A collection asked for runs after the dispatch under way has returned.
                if (hold || !(mine || collectNow)) continue;
                collectNow = false;
                int v = take();
                synchronized (results) {
                    results.add(v);
                }
                if (take() != 0) emptyAfterCollect = false;
            }
        }

        List<Integer> results() {
            synchronized (results) {
                return new ArrayList<>(results);
            }
        }

        int last() {
            List<Integer> r = results();
            return r.isEmpty() ? -1 : r.get(r.size() - 1);
        }

        boolean active() {
            return last() == 2 || last() == 4;
        }
    }

    /**
     * What the members announce on the group when they take or give up the role
     * ("_QZFT.ACTIVE_START.<group>", "_QZFT.ACTIVE_STOP.<group>"), each as "START <weight>" or
     * "STOP <weight>"; a member sends it in the dispatch that then calls its application. Read
     * on the main thread only.
     */
    static final class RoleWatch {
        final int queue = ZinqQueue.zinqQueue_Create();
        final ZinqListener start = new ZinqListener(), stop = new ZinqListener();
        final int startId, stopId;
        final List<String> heard = new ArrayList<>();

        RoleWatch(int transport, String group) {
            startId = Local.listen(start, queue, transport, "_QZFT.ACTIVE_START." + group);
            stopId = Local.listen(stop, queue, transport, "_QZFT.ACTIVE_STOP." + group);
        }

        /** Whether `what` was announced, after taking what has arrived. */
        boolean heard(String what) {
            take();
            return heard.contains(what);
        }

        /**
         * Everything announced so far, after taking what has arrived: what a failure shows, as
         * the conditions read the watch only once the other member's role is as expected.
         */
        List<String> all() {
            take();
            return heard;
        }

        private void take() {
            while (ZinqQueue.zinqQueue_GetCount(queue) > 0) {
                Object r = ZinqQueue.zinqQueue_TimedDispatch(queue, 0.01);
                if (r != start && r != stop) continue;
                long m = ZinqListener.getDispatchedMsgHandle();
                long weight = ZinqMsg.zinqMsg_GetU32(m, (int) ZinqMsg.zinqMsg_GetFieldTypeAndIndexUTF(m, "WEIGHT", (short) 0, M), M);
                heard.add((r == start ? "START " : "STOP ") + weight);
                ZinqMsg.zinqMsg_Destroy(m, M);
            }
        }

        void close() {
            ZinqEvent.zinqEvent_Destroy(startId);
            ZinqEvent.zinqEvent_Destroy(stopId);
            ZinqQueue.zinqQueue_Destroy(queue);
        }
    }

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
        new Cases()
            .add("nothingPendingGivesZero", () -> {
                Check.eq(0, ZinqFtMember.getDispatchedAction(), "no action");
                Check.eq(0, ZinqFtMonitor.getActiveMembersCount(), "no count");
            })
            .add("membersAndMonitor", FtTest::membersAndMonitor)
            .add("destroyLetsTheObjectGo", FtTest::destroyLetsTheObjectGo)
            .add("createStatuses", FtTest::createStatuses)
            .run(args);
    }

    static int transport() {
        byte[] service = Check.b(Integer.toString(daemon.service));
        byte[] d = Check.b(daemon.daemonParameter("tcp:"));
        return ZinqQzdTransport.zinqTransport_Create(service, service.length, null, 0, d, d.length);
    }

    static int member(ZinqFtMember m, Pump p, int transport, String group, int weight) {
        byte[] g = Check.b(group);
        return m.zinqftMember_Create(p.queue, transport, g, g.length, weight, 1, HB, PREP, ACT);
    }

    static void await(java.util.function.BooleanSupplier condition, String what) {
        Check.that(Check.waitFor(condition, 60), what);
    }

    /** As await, with what is shown on failure read after the wait. */
    static void await(java.util.function.BooleanSupplier condition, java.util.function.Supplier<String> what) {
        if (!Check.waitFor(condition, 60)) throw new AssertionError(what.get());
    }

    static void membersAndMonitor() throws Exception {
        String group = "JAVA.FT.G";
        int ta = transport(), tb = transport(), tc = transport(), tm = transport(), tw = transport();
        // b's own announcements say when it changed role: c's role alone does not, as b may
        // hear c's heartbeats late (both are active meanwhile).
        RoleWatch roles = new RoleWatch(tw, group);
        Local.settled(ta, tw);
        Pump pa = new Pump(false), pb = new Pump(false), pc = new Pump(false), pm = new Pump(true);
        Pump[] pumps = {pa, pb, pc, pm};
        for (Pump p : pumps) p.start();
        ZinqFtMonitor monitor = new ZinqFtMonitor();
        byte[] g = Check.b(group);
        int mon = monitor.zinqftMonitor_Create(pm.queue, tm, g, g.length, 1.0);
        ZinqFtMember a = new ZinqFtMember(), b = new ZinqFtMember(), c = new ZinqFtMember();
        int ida = member(a, pa, ta, group, 30);
        await(pa::active, () -> "the lone member activated: " + pa.results());
        await(() -> pm.last() == 1, () -> "the monitor counts it: " + pm.results());
        int idb = member(b, pb, tb, group, 20);
        // Past the newcomer's starting wait, with a second to spare: it stands by.
        long until = System.nanoTime() + (long) ((ACT + 1.0) * 1e9);
        await(() -> System.nanoTime() > until, "a wait");
        Check.that(!pb.results().contains(2) && !pb.results().contains(4), "the lighter member stands by: " + pb.results());
        int before = pb.results().size();

        // The active one leaves: the other is told to prepare and activate in one step.
        ZinqFtMember.zinqftMember_Destroy(ida);
        await(() -> pb.results().size() > before, () -> "the standby member took over: " + pb.results());
        Check.eq(4, pb.results().get(before), "prepare and activate as one action");

        // b deactivates, activates and deactivates again before Java collects: the
        // deactivate alone is left. Each of b's moves shows in c's role.
        int idc = member(c, pc, tc, group, 10);
        long past = System.nanoTime() + (long) ((ACT + 1.0) * 1e9);
        await(() -> System.nanoTime() > past, "a wait");
        pb.hold = true;
        ZinqFtMember.zinqftMember_SetWeight(idb, 5);
        await(() -> pc.active() && roles.heard("STOP 5"), () -> "c took over: " + pc.results() + " " + roles.all());
        ZinqFtMember.zinqftMember_SetWeight(idb, 50);
        await(() -> pc.last() == 3 && roles.heard("START 50"), () -> "b took the role back: " + pc.results() + " " + roles.all());
        ZinqFtMember.zinqftMember_SetWeight(idb, 1);
        await(() -> pc.active() && roles.heard("STOP 1"), () -> "c took over again: " + pc.results() + " " + roles.all());
        pb.hold = false;
        pb.collectNow = true;
        await(() -> pb.results().size() > before + 1, () -> "b collected: " + pb.results());
        Check.eq(3, pb.results().get(before + 1), "a deactivate after an activate is only the deactivate");

        // Members leaving: the count follows them down.
        ZinqFtMember.zinqftMember_Destroy(idb);
        ZinqFtMember.zinqftMember_Destroy(idc);
        await(() -> pm.last() == 0, () -> "the monitor counts none: " + pm.results());
        Check.that(pm.results().contains(1), "it counted one: " + pm.results());
        ZinqFtMonitor.zinqftMonitor_Destroy(mon);
        for (Pump p : pumps) {
            p.stop = true;
            p.join();
            Check.that(p.emptyAfterCollect, "nothing pending after a collection");
            ZinqQueue.zinqQueue_Destroy(p.queue);
        }
        roles.close();
        for (int t : new int[] {ta, tb, tc, tm, tw}) ZinqTransport.zinqTransport_Destroy(t);
    }

    static WeakReference<Object> created(int queue, int transport, boolean monitor, int[] id) {
        byte[] g = Check.b("JAVA.FT.GONE");
        if (monitor) {
            ZinqFtMonitor o = new ZinqFtMonitor();
            id[0] = o.zinqftMonitor_Create(queue, transport, g, g.length, 1.0);
            return new WeakReference<>(o);
        }
        ZinqFtMember o = new ZinqFtMember();
        id[0] = o.zinqftMember_Create(queue, transport, g, g.length, 10, 1, HB, PREP, ACT);
        return new WeakReference<>(o);
    }

    // The destroy's completion deletes the global reference: the object can be collected.
    static void destroyLetsTheObjectGo() throws Exception {
        int t = transport();
        int q = ZinqQueue.zinqQueue_Create();
        for (boolean monitor : new boolean[] {false, true}) {
            int[] id = {0};
            WeakReference<Object> ref = created(q, t, monitor, id);
            System.gc();
            Check.that(ref.get() != null, "held while it lives");
            if (monitor)
                ZinqFtMonitor.zinqftMonitor_Destroy(id[0]);
            else
                ZinqFtMember.zinqftMember_Destroy(id[0]);
            await(() -> {
                // A completion on a library thread leaves its deletion to the next native.
                ZinqTimer timer = new ZinqTimer();
                ZinqTimer.zinqEvent_Destroy(timer.zinqEvent_CreateTimer(q, 10));
                ZinqQueue.zinqQueue_TimedDispatch(q, 0.01);
                System.gc();
                return ref.get() == null;
            }, "the destroyed " + (monitor ? "monitor" : "member") + " was let go");
        }
        ZinqQueue.zinqQueue_Destroy(q);
        ZinqTransport.zinqTransport_Destroy(t);
    }

    static void createStatuses() throws Exception {
        int t = transport();
        int q = ZinqQueue.zinqQueue_Create();
        byte[] g = Check.b("JAVA.FT.S");
        ZinqFtMember m = new ZinqFtMember();
        Check.status(3, () -> m.zinqftMember_Create(q, t, g, g.length, 1, 1, ACT, PREP, HB), "heartbeat above activation");
        Check.status(62, () -> m.zinqftMember_Create(0, t, g, g.length, 1, 1, HB, PREP, ACT), "no queue");
        Check.status(20, () -> m.zinqftMember_Create(q, t, new byte[300], 300, 1, 1, HB, PREP, ACT), "a group name too long");
        Check.raises(ArrayIndexOutOfBoundsException.class, null,
                () -> m.zinqftMember_Create(q, t, g, g.length + 1, 1, 1, HB, PREP, ACT), "a length past the array");
        ZinqFtMonitor mon = new ZinqFtMonitor();
        Check.status(3, () -> mon.zinqftMonitor_Create(q, t, g, g.length, -1), "a negative lost interval");
        Check.status(3, () -> ZinqFtMember.zinqftMember_SetWeight(987654, 1), "no member");
        ZinqQueue.zinqQueue_Destroy(q);
        ZinqTransport.zinqTransport_Destroy(t);
    }
}
