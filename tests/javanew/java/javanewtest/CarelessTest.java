package javanewtest;

import com.quillix.zinq.Zinq;
import com.quillix.zinq.ZinqCmListener;
import com.quillix.zinq.ZinqCmReviewLedgerInfo;
import com.quillix.zinq.ZinqCmTransport;
import com.quillix.zinq.ZinqEvent;
import com.quillix.zinq.ZinqFtMember;
import com.quillix.zinq.ZinqFtMonitor;
import com.quillix.zinq.ZinqListener;
import com.quillix.zinq.ZinqMsg;
import com.quillix.zinq.ZinqQueue;
import java.util.function.IntConsumer;
import javatest.Cases;
import javatest.Check;

/**
 * The natives against a careless caller, on the intra-process transport: an object of the wrong
 * class where a native calls into it, and ids of objects this layer did not make (a library's
 * own, or one destroyed already) given to the destroy natives. Each is refused with an
 * exception, and what was there goes on working.
 */
public final class CarelessTest {
    static final ZinqMsg M = new ZinqMsg();

    public static void main(String[] args) throws Exception {
        Check.loadNatives();
        Check.eq(0, Zinq.zinq_InitializeNative(), "start-up");
        Check.eq(0, Zinq.zinq_Open(), "open");
        new Cases()
            .add("objectsOfAnotherClassAreRefused", CarelessTest::objectsOfAnotherClassAreRefused)
            .add("onlyWhatTheLayerMadeIsDestroyed", CarelessTest::onlyWhatTheLayerMadeIsDestroyed)
            .run(args);
    }

    /** A review receiver that counts its items. */
    static final class Reviewer extends ZinqCmReviewLedgerInfo {
        int items;

        @Override
        public boolean invokeReviewCallback(long summary) {
            items++;
            return false;
        }
    }

    static void objectsOfAnotherClassAreRefused() {
        // A sender that keeps one message for a listener that never comes: a review finds it.
        byte[] name = Check.b("JAVA.CARELESS.S"), listener = Check.b("JAVA.CARELESS.L");
        byte[] subject = Check.b("CARELESS.KEPT");
        int cm = ZinqCmTransport.zinqcmTransport_Create(Local.PROCESS, name, name.length, false, null, 0,
                false, null, 0);
        ZinqCmTransport.zinqcmTransport_AddListener(cm, listener, listener.length, subject, subject.length);
        Local.sendCertified(cm, "CARELESS.KEPT", 1);
        Object[][] rows = {
            {"a plain object", new Object(), IllegalArgumentException.class},
            {"a listener", new ZinqListener(), IllegalArgumentException.class},
            {"no object", null, NullPointerException.class},
        };
        for (Object[] r : rows) {
            @SuppressWarnings("unchecked")
            Class<? extends Throwable> raised = (Class<? extends Throwable>) r[2];
            Check.raises(raised, null, () -> ZinqCmTransport.zinqcmTransport_ReviewLedger(cm, subject,
                    subject.length, r[1]), "review with " + r[0]);
        }
        Reviewer honest = new Reviewer();
        ZinqCmTransport.zinqcmTransport_ReviewLedger(cm, subject, subject.length, honest);
        Check.eq(1, honest.items, "the kept message, reviewed by a receiver of the class");
        ZinqCmTransport.zinqcmTransport_Destroy(cm);
    }

    /** Whether the member was told to activate, dispatching its queue for at most the seconds. */
    static boolean activated(int queue, double seconds) {
        return Check.waitFor(() -> {
            ZinqQueue.zinqQueue_TimedDispatch(queue, 0.02);
            int action = ZinqFtMember.getDispatchedAction();
            return action == 2 || action == 4;
        }, seconds);
    }

    static void onlyWhatTheLayerMadeIsDestroyed() {
        int q = ZinqQueue.zinqQueue_Create();
        // The ids between the two listeners name the member and the objects the fault-tolerance
        // library made for it (its heartbeat listener and timers, whose closure is its record).
        ZinqListener before = new ZinqListener(), after = new ZinqListener();
        int first = Local.listen(before, q, Local.PROCESS, "CARELESS.BEFORE");
        ZinqFtMember member = new ZinqFtMember();
        byte[] group = Check.b("CARELESS");
        int m = member.zinqftMember_Create(q, Local.PROCESS, group, group.length, 1, 1, 0.1, 0.2, 0.3);
        int last = Local.listen(after, q, Local.PROCESS, "CARELESS.AFTER");
        Check.that(last - first > 2, "the member made objects of its own: ids " + first + " to " + last);
        IntConsumer[] destroys = {
            ZinqEvent::zinqEvent_Destroy,
            id -> ZinqCmListener.zinqcmEvent_Destroy(id, false),
            ZinqFtMember::zinqftMember_Destroy,
            ZinqFtMonitor::zinqftMonitor_Destroy,
        };
        for (int id = first + 1; id < last; id++) {
            for (int d = 0; d < destroys.length; d++) {
                // The member's own destroy is the one thing here that may end it.
                if (id == m && d == 2) continue;
                final int target = id, which = d;
                Check.status(60, () -> destroys[which].accept(target), "destroy " + which + " of id " + id);
            }
        }
        for (int id : new int[] {0, -1, last + 1000}) {
            for (IntConsumer destroy : destroys)
                Check.status(60, () -> destroy.accept(id), "destroy of id " + id);
        }
        Check.status(60, () -> ZinqFtMember.zinqftMember_Destroy(first), "a listener as a member");
        // Nothing of the member was touched: it is told to activate as the only one of its group.
        Check.that(activated(q, 30), "the member activated");
        ZinqFtMember.zinqftMember_Destroy(m);
        Check.status(60, () -> ZinqFtMember.zinqftMember_Destroy(m), "the member destroyed twice");
        ZinqEvent.zinqEvent_Destroy(first);
        Check.status(60, () -> ZinqEvent.zinqEvent_Destroy(first), "the listener destroyed twice");
        ZinqEvent.zinqEvent_Destroy(last);
        ZinqQueue.zinqQueue_Destroy(q);
    }
}
