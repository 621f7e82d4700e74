package javaoldtest;

import static javaoldtest.Lib.C;
import static javaoldtest.Lib.Q;
import static javaoldtest.Lib.T;

import com.quillix.zinq.ZinqException;
import com.quillix.zinq.ZinqMsg;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import javatest.Check;

/**
 * The second VM of the daemon test: answers requests on "JAVA.ECHO" with ten times their "n"
 * from the library's work queue, connects to the circuit it is given and sends "n" 99 on it,
 * and ends at "JAVA.STOP".
 *
 *   DaemonPeer SERVICE DAEMON CONNECT-SUBJECT
 */
public final class DaemonPeer {
    public static void main(String[] args) throws Exception {
        Lib.open();
        byte[] service = Check.b(args[0]), daemon = Check.b(args[1]);
        int t = T.natCreate(service, null, daemon, new byte[0]);
        CountDownLatch stop = new CountDownLatch(1);
        Recorder echo = new Recorder() {
            @Override
            public void invoke(ZinqMsg msg) {
                try {
                    int n = Integer.parseInt(Image.text(msg.data, "n"));
                    byte[] reply = Image.of("n", Integer.toString(n * 10));
                    T.natSend(t, reply, reply.length, msg.replySubject, null);
                    System.out.println("answered");
                } catch (ZinqException e) {
                    throw new IllegalStateException(e);
                }
            }
        };
        Recorder stopper = new Recorder() {
            @Override
            public void invoke(ZinqMsg msg) {
                stop.countDown();
            }
        };
        T.natCreateListener(t, echo, Lib.WORK_QUEUE, Check.b("JAVA.ECHO"));
        T.natCreateListener(t, stopper, Lib.WORK_QUEUE, Check.b("JAVA.STOP"));
        int vc = T.natCreateConnectVc(Check.b(args[2]), t);
        T.natWaitForVcConnection(vc, 60);
        Lib.send(vc, "VC.DATA", null, "n", "99");
        System.out.println("ready");
        Check.that(stop.await(120, TimeUnit.SECONDS), "told to stop");
        T.natDestroyListener(t, echo, 0);
        T.natDestroyListener(t, stopper, 0);
        T.natDestroy(vc);
        T.natDestroy(t);
        C.natCloseLib();
        Check.eq(4, statusOfQueueCreate(), "closed");
        System.out.println("done");
    }

    static int statusOfQueueCreate() {
        try {
            Q.natCreateQueue(0);
            return 0;
        } catch (ZinqException e) {
            return e.getStatus();
        }
    }
}
