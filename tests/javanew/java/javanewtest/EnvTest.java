package javanewtest;

import com.quillix.zinq.Zinq;
import com.quillix.zinq.ZinqDispatcher;
import com.quillix.zinq.ZinqEvent;
import com.quillix.zinq.ZinqQueue;
import com.quillix.zinq.ZinqQueueGroup;
import com.quillix.zinq.ZinqTimer;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import javatest.Cases;
import javatest.Check;

/** The environment, queues, queue groups, dispatch and dispatch cells. */
public final class EnvTest {
    static final int QUEUE = 2, GROUP = 3; // object types

    public static void main(String[] args) {
        Check.loadNatives();
        Check.eq(0, Zinq.zinq_InitializeNative(), "start-up");
        new Cases()
            .add("openAndClose", () -> {
                Check.eq(false, Zinq.zinq_IsOpen(), "before the first open");
                Check.eq(0, Zinq.zinq_Open(), "open");
                Check.eq(true, Zinq.zinq_IsOpen(), "open");
                Check.eq(0, Zinq.zinq_Close(), "close");
                Check.eq(false, Zinq.zinq_IsOpen(), "after the last close");
                Check.eq(0, Zinq.zinq_Open(), "open again for the other cases");
            })
            .add("idsAndTypes", () -> {
                int q = ZinqQueue.zinqQueue_Create();
                Check.eq(true, Zinq.zinq_IsValid(1, QUEUE), "the default queue");
                Check.eq(true, Zinq.zinq_IsValid(q, QUEUE), "a new queue");
                Check.eq(false, Zinq.zinq_IsValid(q, GROUP), "a queue is no group");
                ZinqQueue.zinqQueue_Destroy(q);
                Check.eq(false, Zinq.zinq_IsValid(q, QUEUE), "a destroyed queue");
            })
            .add("inProcessDaemonCallsAnswer117", () -> {
                Zinq.zinq_DisableQZDMReadyCheck();
                Check.eq(117, Zinq.zinq_SetQZParameters(new String[0], 0), "no parameters");
                Check.eq(117, Zinq.zinq_SetQZParameters(new String[] {"-listen", "7500"}, 2), "two");
                Check.eq(3, Zinq.zinq_SetQZParameters(new String[] {"-listen", null}, 2), "a null one");
                // More strings than the local references a native may hold at once.
                String[] hundred = new String[100];
                for (int i = 0; i < hundred.length; i++) hundred[i] = i % 2 == 0 ? "-listen" : Integer.toString(7500 + i);
                Check.eq(117, Zinq.zinq_SetQZParameters(hundred, hundred.length), "a hundred");
                Check.eq(117, Zinq.zinq_OpenEx(Check.b("/tmp/ipm"), 8), "OpenEx");
                Check.eq(false, Zinq.zinq_IsIPM(), "IsIPM");
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> Zinq.zinq_SetQZParameters(new String[] {"a"}, 2), "count beyond the array");
            })
            .add("queueSettings", () -> {
                int q = ZinqQueue.zinqQueue_Create();
                ZinqQueue.zinqQueue_SetName(q, Check.b("orders"), 6);
                Check.eq("orders", Check.s(ZinqQueue.zinqQueue_GetName(q)), "name");
                ZinqQueue.zinqQueue_SetName(q, new byte[0], 0);
                Check.eq(null, ZinqQueue.zinqQueue_GetName(q), "an empty name reads as none");
                Check.eq(0, ZinqQueue.zinqQueue_GetCount(q), "count of a new queue");
                ZinqQueue.zinqQueue_SetPriority(q, 7);
                Check.eq(7, ZinqQueue.zinqQueue_GetPriority(q), "priority");
                int[][] policies = {{1, 10, 1}, {2, 10, 3}, {3, 20, 5}, {0, 0, 0}};
                for (int[] p : policies) {
                    ZinqQueue.zinqQueue_SetLimitPolicy(q, p[0], p[1], p[2]);
                    Check.eq(p[0], ZinqQueue.zinqQueue_GetLimitPolicy(q), "policy " + p[0]);
                    Check.eq(p[1], ZinqQueue.zinqQueue_GetMaxEvents(q), "maximum of policy " + p[0]);
                    Check.eq(p[2], ZinqQueue.zinqQueue_GetDiscardAmount(q), "discard of policy " + p[0]);
                }
                Check.status(5, () -> ZinqQueue.zinqQueue_SetLimitPolicy(q, 1, 0, 0), "conflicting policy");
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> ZinqQueue.zinqQueue_SetName(q, new byte[2], 3), "name length beyond the array");
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> ZinqQueue.zinqQueue_SetName(q, new byte[2], -1), "negative name length");
                ZinqQueue.zinqQueue_Destroy(q);
            })
            .add("timedDispatchResults", () -> {
                int q = ZinqQueue.zinqQueue_Create();
                Object r = ZinqQueue.zinqQueue_TimedDispatch(q, 0);
                Check.that(r != null && r.getClass() == ZinqEvent.class, "an empty queue gives a new ZinqEvent: " + r);
                Check.that(r != ZinqQueue.zinqQueue_TimedDispatch(q, 0), "a new one each time");
                ZinqQueue.zinqQueue_Destroy(q);
                Check.status(62, () -> ZinqQueue.zinqQueue_TimedDispatch(q, 0), "destroyed queue");
                int g = ZinqQueueGroup.zinqQueueGroup_Create();
                Object gr = ZinqQueueGroup.zinqQueueGroup_TimedDispatch(g, 0);
                Check.that(gr != null && gr.getClass() == ZinqEvent.class, "an empty group");
                Check.eq(true, ZinqQueueGroup.zinqQueueGroup_Destroy(g), "group destroy");
                Check.status(63, () -> ZinqQueueGroup.zinqQueueGroup_TimedDispatch(g, 0), "destroyed group");
                int q2 = ZinqQueue.zinqQueue_Create();
                Check.eq(false, ZinqQueueGroup.zinqQueueGroup_Destroy(q2), "a queue is no group");
                Check.eq(false, ZinqQueueGroup.zinqQueueGroup_Destroy(999_999), "no such id");
                ZinqQueue.zinqQueue_Destroy(q2);
            })
            .add("timerObjectComesBackOnce", () -> {
                int q = ZinqQueue.zinqQueue_Create();
                ZinqTimer timer = new ZinqTimer();
                int t = timer.zinqEvent_CreateTimer(q, 0.01);
                Object first = ZinqQueue.zinqQueue_TimedDispatch(q, 10);
                Check.that(first == timer, "the timer's own object: " + first);
                // Ticks that came due before the destroy are still queued (the pause makes sure
                // of one): their dispatch runs no callback of this layer and gives null. After
                // them the wait runs out; the timer is never handed out again.
                Thread.sleep(50);
                ZinqEvent.zinqEvent_Destroy(t);
                Object next = null;
                for (int stale = 0; stale < 20 && next == null; stale++) {
                    next = ZinqQueue.zinqQueue_TimedDispatch(q, 0.05);
                    Check.that(next != timer, "after its destroy the timer is not handed out again");
                }
                Check.that(next != null && next.getClass() == ZinqEvent.class,
                        "after the ticks queued before the destroy the wait runs out: " + next);
                ZinqQueue.zinqQueue_Destroy(q);
            })
            .add("groupDispatchesItsQueues", () -> {
                int g = ZinqQueueGroup.zinqQueueGroup_Create();
                int q = ZinqQueue.zinqQueue_Create();
                ZinqQueueGroup.zinqQueueGroup_Add(g, q);
                ZinqTimer timer = new ZinqTimer();
                int t = timer.zinqEvent_CreateTimer(q, 0.01);
                Check.that(ZinqQueueGroup.zinqQueueGroup_TimedDispatch(g, 10) == timer, "through the group");
                ZinqQueueGroup.zinqQueueGroup_Remove(g, q);
                ZinqEvent.zinqEvent_Destroy(t);
                ZinqQueueGroup.zinqQueueGroup_Destroy(g);
                ZinqQueue.zinqQueue_Destroy(q);
            })
            .add("signalledDispatcherReturnsNull", () -> {
                int q = ZinqQueue.zinqQueue_Create();
                AtomicLong cell = new AtomicLong();
                AtomicReference<Object> result = new AtomicReference<>("not yet");
                Thread dispatcher = new Thread(() -> {
                    long c = ZinqDispatcher.zinqDispatchable_SetThreadKey();
                    cell.set(c);
                    result.set(ZinqQueue.zinqQueue_TimedDispatch(q, -1));
                    ZinqDispatcher.zinqDispatchable_ClearThreadKey(c);
                });
                dispatcher.start();
                Check.that(Check.waitFor(() -> cell.get() != 0, 20), "the dispatcher's cell");
                ZinqDispatcher.zinqDispatchable_Signal(q, cell.get());
                dispatcher.join(60_000);
                Check.that(!dispatcher.isAlive(), "the dispatcher left its wait");
                Check.eq(null, result.get(), "a signalled dispatch gives null");
                ZinqQueue.zinqQueue_Destroy(q);
            })
            .add("staleAndForgedCellsDoNothing", () -> {
                int q = ZinqQueue.zinqQueue_Create();
                // Forged handles: never written through, never freed.
                ZinqDispatcher.zinqDispatchable_Signal(q, 0x7fff_0000_1000L);
                ZinqDispatcher.zinqDispatchable_ClearThreadKey(0x7fff_0000_1000L);
                long mine = ZinqDispatcher.zinqDispatchable_SetThreadKey();
                Check.that(mine > 0xFFFF_FFFFL, "a cell's handle is its whole address: " + Long.toHexString(mine));
                // A cell of this thread cannot be cleared by another.
                Thread other = new Thread(() -> ZinqDispatcher.zinqDispatchable_ClearThreadKey(mine));
                other.start();
                other.join();
                ZinqDispatcher.zinqDispatchable_Signal(q, mine);
                Check.eq(null, ZinqQueue.zinqQueue_TimedDispatch(q, -1), "still this thread's cell");
                ZinqDispatcher.zinqDispatchable_ClearThreadKey(mine);
                // Stale: signals with a cleared cell are ignored while other threads make and
                // clear cells of their own (a write through a freed cell is caught by the
                // address checks of a sanitized build).
                AtomicBoolean stop = new AtomicBoolean();
                AtomicLong latest = new AtomicLong();
                Thread churn = new Thread(() -> {
                    while (!stop.get()) {
                        long c = ZinqDispatcher.zinqDispatchable_SetThreadKey();
                        latest.set(c);
                        ZinqDispatcher.zinqDispatchable_ClearThreadKey(c);
                    }
                });
                churn.start();
                for (int i = 0; i < 20_000; i++) ZinqDispatcher.zinqDispatchable_Signal(q, latest.get());
                ZinqDispatcher.zinqDispatchable_Signal(q, mine);
                stop.set(true);
                churn.join();
                Object r = ZinqQueue.zinqQueue_TimedDispatch(q, 0);
                Check.that(r != null && r.getClass() == ZinqEvent.class, "no cell of this thread: a plain time-out");
                ZinqQueue.zinqQueue_Destroy(q);
            })
            .run(args);
    }
}
