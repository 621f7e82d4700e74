package javanewtest;

import com.quillix.zinq.Zinq;
import com.quillix.zinq.ZinqListener;
import com.quillix.zinq.ZinqMsg;
import com.quillix.zinq.ZinqQueue;
import com.quillix.zinq.ZinqQzdTransport;
import com.quillix.zinq.ZinqTransport;
import com.quillix.zinq.ZinqVcTransport;

/**
 * The second VM of the daemon test: answers requests on "JAVA.ECHO" with ten times their "n",
 * connects to the circuit it is given and sends "n" 99 on it, and ends at "JAVA.STOP".
 *
 *   DaemonPeer SERVICE DAEMON CONNECT-SUBJECT
 */
public final class DaemonPeer {
    static final ZinqMsg M = new ZinqMsg();

    public static void main(String[] args) throws Exception {
        Check.loadNatives();
        Check.eq(0, Zinq.zinq_InitializeNative(), "start-up");
        Check.eq(0, Zinq.zinq_Open(), "open");
        byte[] service = Check.b(args[0]), daemon = Check.b(args[1]), connect = Check.b(args[2]);
        int t = ZinqQzdTransport.zinqTransport_Create(service, service.length, null, 0, daemon, daemon.length);
        int q = ZinqQueue.zinqQueue_Create();
        ZinqListener echo = new ZinqListener(), stop = new ZinqListener();
        Local.listen(echo, q, t, "JAVA.ECHO");
        Local.listen(stop, q, t, "JAVA.STOP");
        int vc = ZinqVcTransport.zinqTransport_CreateConnectVc(t, connect, connect.length);
        ZinqVcTransport.zinqTransport_WaitForVcConnection(vc, 60);
        Local.send(vc, "VC.DATA", 99);
        System.out.println("ready");
        long deadline = System.nanoTime() + 120_000_000_000L;
        while (System.nanoTime() < deadline) {
            Object r = ZinqQueue.zinqQueue_TimedDispatch(q, 0.1);
            if (r == stop) {
                ZinqMsg.zinqMsg_Destroy(ZinqListener.getDispatchedMsgHandle(), M);
                break;
            }
            if (r != echo) continue;
            long in = ZinqListener.getDispatchedMsgHandle();
            long reply = Local.message("ignored", Local.n(in) * 10);
            ZinqTransport.zinqTransport_SendReply(t, reply, in, null, null);
            ZinqMsg.zinqMsg_Destroy(reply, M);
            ZinqMsg.zinqMsg_Destroy(in, M);
            System.out.println("answered");
        }
        ZinqTransport.zinqTransport_Destroy(vc);
        ZinqTransport.zinqTransport_Destroy(t);
        Check.eq(0, Zinq.zinq_Close(), "close");
        System.out.println("done");
    }
}
