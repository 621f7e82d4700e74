package javanewtest;

import com.quillix.zinq.ZinqEvent;
import com.quillix.zinq.ZinqListener;
import com.quillix.zinq.ZinqMsg;
import com.quillix.zinq.ZinqQueue;
import com.quillix.zinq.ZinqTransport;
import com.quillix.zinq.ZinqVectorListener;
import java.util.ArrayList;
import java.util.List;
import javatest.Check;

/** Helpers of the drivers that send on a transport and collect what their listeners got. */
public final class Local {
    public static final int PROCESS = 10; // the intra-process transport
    static final ZinqMsg M = new ZinqMsg();

    private Local() {
    }

    /** A message on the subject with an I32 field "n". */
    public static long message(String subject, int n) {
        long m = ZinqMsg.zinqMsg_Create();
        ZinqMsg.zinqMsg_SetSendStringSubject(m, subject, M);
        ZinqMsg.zinqMsg_AddI32UTF(m, "n", n, (short) 0, M);
        return m;
    }

    public static void send(int transport, String subject, int n) {
        long m = message(subject, n);
        ZinqTransport.zinqTransport_Send(transport, m, M);
        ZinqMsg.zinqMsg_Destroy(m, M);
    }

    /** A certified send of a message on the subject with "n". */
    public static void sendCertified(int cmTransport, String subject, int n) {
        long m = message(subject, n);
        try {
            com.quillix.zinq.ZinqCmTransport.zinqcmTransport_Send(cmTransport, m, M);
        } finally {
            ZinqMsg.zinqMsg_Destroy(m, M);
        }
    }

    public static int n(long m) {
        return ZinqMsg.zinqMsg_GetI32UTF(m, "n", (short) 0, M);
    }

    public static int listen(ZinqListener l, int queue, int transport, String subject) {
        byte[] s = Check.b(subject);
        return l.zinqEvent_CreateListener(queue, transport, s, s.length);
    }

    public static int listen(ZinqVectorListener l, int queue, int transport, String subject, int cb) {
        byte[] s = Check.b(subject);
        return l.zinqEvent_CreateVectorListener(queue, transport, s, s.length, cb);
    }

    /**
     * Waits until plain messages from `from` reach a listener made on `to`: the daemon has then
     * taken the subscriptions `to` made before, and what is sent now is not lost for want of one (a
     * certified sender would send it again only at its next review, minutes away).
     */
    public static void settled(int from, int to) {
        int q = ZinqQueue.zinqQueue_Create();
        ZinqListener probe = new ZinqListener();
        int id = Local.listen(probe, q, to, "JAVA.SETTLED");
        boolean seen = false;
        for (int i = 0; i < 600 && !seen; i++) {
            Local.send(from, "JAVA.SETTLED", i);
            if (ZinqQueue.zinqQueue_TimedDispatch(q, 0.1) == probe) {
                ZinqMsg.zinqMsg_Destroy(ZinqListener.getDispatchedMsgHandle(), M);
                seen = true;
            }
        }
        ZinqEvent.zinqEvent_Destroy(id);
        ZinqQueue.zinqQueue_Destroy(q);
        Check.that(seen, "the listener's subscription reached the daemon");
    }

    /** Dispatches until the listener's callback ran (at most the seconds); its message. */
    public static long next(int queue, Object listener, double seconds) {
        long deadline = System.nanoTime() + (long) (seconds * 1e9);
        while (System.nanoTime() < deadline) {
            Object r = ZinqQueue.zinqQueue_TimedDispatch(queue, 0.1);
            if (r == listener) return ZinqListener.getDispatchedMsgHandle();
        }
        throw new AssertionError("no message for the listener");
    }

    /** Dispatches until `count` messages of vector callbacks were collected. */
    public static List<Long> collectVectors(int queue, int count, double seconds, List<Object> events) {
        List<Long> got = new ArrayList<>();
        long[] batch = new long[128];
        long deadline = System.nanoTime() + (long) (seconds * 1e9);
        while (got.size() < count && System.nanoTime() < deadline) {
            Object r = ZinqQueue.zinqQueue_TimedDispatch(queue, 0.1);
            if (!(r instanceof ZinqVectorListener)) continue;
            if (events != null) events.add(r);
            int n = ZinqVectorListener.getDispatchedMsgsHandle(batch);
            for (int i = 0; i < n; i++) got.add(batch[i]);
        }
        return got;
    }
}
