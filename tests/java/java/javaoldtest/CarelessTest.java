package javaoldtest;

import static javaoldtest.Lib.C;
import static javaoldtest.Lib.Q;
import static javaoldtest.Lib.T;

import com.quillix.zinq.ZinqCmTransport;
import com.quillix.zinq.ZinqFtMember;
import com.quillix.zinq.ZinqFtMonitor;
import com.quillix.zinq.ZinqImplCmTPortC;
import com.quillix.zinq.ZinqMsg;
import javatest.Cases;
import javatest.Check;

/**
 * The natives against a careless caller, on the intra-process transport: objects of the wrong
 * class where a native will call into the object are refused with an exception, and the VM goes
 * on. Each refusal is followed by what would have reached the object: a dispatch, a review.
 */
public final class CarelessTest {
    static final ZinqImplCmTPortC CM = new ZinqImplCmTPortC();
    static final int P = Lib.PROCESS;

    /** One careless call and the exception it must raise. */
    interface Call {
        void run(int queue, int cm) throws Exception;
    }

    static final class Row {
        final String what;
        final Class<? extends Throwable> raised;
        final Call call;

        Row(String what, Class<? extends Throwable> raised, Call call) {
            this.what = what;
            this.raised = raised;
            this.call = call;
        }
    }

    /** A review receiver that counts its items. */
    static final class Reviewer extends ZinqCmTransport {
        int items;

        @Override
        public boolean invokeReview(Object callback, byte[] subject, ZinqMsg msg, Object closure) {
            items++;
            return false;
        }
    }

    public static void main(String[] args) throws Exception {
        Lib.open();
        new Cases()
            .add("objectsOfAnotherClassAreRefused", CarelessTest::objectsOfAnotherClassAreRefused)
            .run(args);
    }

    static void objectsOfAnotherClassAreRefused() throws Exception {
        int q = Q.natCreateQueue(0);
        // A sender that keeps one message for a listener that never comes: a review finds it.
        int cm = CM.natCreate(P, Check.b("JAVA.CARELESS.S"), false, null, false, null);
        CM.natAddListener(cm, Check.b("JAVA.CARELESS.L"), Check.b("CARELESS.KEPT"));
        byte[] image = Image.of("n", "1");
        CM.natSend(cm, image, image.length, null, 0, Check.b("CARELESS.KEPT"), null);
        Reviewer honest = new Reviewer();
        CM.natReviewLedger(cm, honest, honest, Check.b("CARELESS.KEPT"), null);
        Check.eq(1, honest.items, "the kept message under review");

        Reviewer callback = new Reviewer();
        Row[] rows = {
            new Row("a member as a timer", IllegalArgumentException.class,
                    (queue, c) -> C.natCreateTimer(new ZinqFtMember(), queue, 0.01)),
            new Row("a plain object as a timer", IllegalArgumentException.class,
                    (queue, c) -> C.natCreateTimer(new Object(), queue, 0.01)),
            new Row("no timer", NullPointerException.class,
                    (queue, c) -> C.natCreateTimer(null, queue, 0.01)),
            new Row("a monitor as a listener", IllegalArgumentException.class,
                    (queue, c) -> T.natCreateListener(P, new ZinqFtMonitor(), queue, Check.b("CARELESS.PLAIN"))),
            new Row("a member as a certified listener", IllegalArgumentException.class,
                    (queue, c) -> CM.natCreateListener(c, new ZinqFtMember(), queue, Check.b("CARELESS.CM"))),
            new Row("a plain object as the reviewed transport", IllegalArgumentException.class,
                    (queue, c) -> CM.natReviewLedger(c, new Object(), callback, Check.b("CARELESS.KEPT"), null)),
            new Row("no reviewed transport", NullPointerException.class,
                    (queue, c) -> CM.natReviewLedger(c, null, callback, Check.b("CARELESS.KEPT"), null)),
        };
        for (Row r : rows) Check.raises(r.raised, null, () -> r.call.run(q, cm), r.what);
        // What the refused objects would have been called for: timers due, messages on their
        // subjects. Nothing of it reaches Java, and the VM is still here.
        Lib.send(P, "CARELESS.PLAIN", null, "n", "1");
        CM.natSend(cm, image, image.length, null, 0, Check.b("CARELESS.CM"), null);
        long end = System.nanoTime() + 300_000_000L;
        while (System.nanoTime() < end) Q.natTimedDispatch(q, 0.02);
        Check.eq(0, callback.items, "no review item reached the refused receiver");
        CM.natDestroy(cm, 0);
        Q.natDestroyQueue(q);
    }
}
