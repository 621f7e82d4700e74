import com.quillix.zinq.Zinq;
import com.quillix.zinq.ZinqListener;
import com.quillix.zinq.ZinqMsg;
import com.quillix.zinq.ZinqQueue;
import com.quillix.zinq.ZinqQzdTransport;
import com.quillix.zinq.ZinqTransport;
import com.quillix.zinq.ZinqVectorListener;

/**
 * Messages of 128 bytes of payload into a Java listener or vector listener, the Java half of
 * bench_javanew: windows of 1000 sent, then dispatched until all arrived; prints "rate R" in
 * messages per second.
 *
 *   JavaBench listener|vector COUNT [SERVICE DAEMON]   (no daemon: the intra-process transport)
 */
public final class JavaBench {
    static final ZinqMsg M = new ZinqMsg();

    static int transport(String service, String daemon) {
        byte[] s = service.getBytes(), d = daemon.getBytes();
        return ZinqQzdTransport.zinqTransport_Create(s, s.length, null, 0, d, d.length);
    }

    public static void main(String[] args) {
        System.loadLibrary("zinqnative");
        Zinq.zinq_InitializeNative();
        Zinq.zinq_Open();
        boolean vector = args[0].equals("vector");
        int count = Integer.parseInt(args[1]);
        int pub = 10, sub = 10;
        if (args.length > 3) {
            pub = transport(args[2], args[3]);
            sub = transport(args[2], args[3]);
        }
        int q = ZinqQueue.zinqQueue_Create();
        ZinqListener l = new ZinqListener();
        ZinqVectorListener v = new ZinqVectorListener();
        byte[] subject = "BENCH.JAVA".getBytes();
        if (vector) v.zinqEvent_CreateVectorListener(q, sub, subject, subject.length, 1);
        else l.zinqEvent_CreateListener(q, sub, subject, subject.length);
        long m = ZinqMsg.zinqMsg_Create();
        ZinqMsg.zinqMsg_SetSendStringSubject(m, "BENCH.JAVA", M);
        ZinqMsg.zinqMsg_AddOpaqueUTF(m, "p", new byte[128], 128, (short) 0, M);
        // Until the daemon knows the subscription, messages find nobody.
        if (sub != 10) {
            boolean heard = false;
            for (int i = 0; i < 200 && !heard; i++) {
                ZinqTransport.zinqTransport_Send(pub, m, M);
                Object r = ZinqQueue.zinqQueue_TimedDispatch(q, 0.05);
                heard = r == l || r == v;
            }
            while (ZinqQueue.zinqQueue_TimedDispatch(q, 0.2) != null && ZinqQueue.zinqQueue_GetCount(q) > 0) {
                // drain what the probes left
            }
        }
        long[] batch = new long[128];
        // A first round warms the pools, caches and the compiler; the second is measured.
        long start = 0;
        for (int round = 0; round < 2; round++) {
            int total = round == 0 ? count / 10 : count;
            start = System.nanoTime();
            int received = 0;
            for (int sent = 0; sent < total; ) {
                for (int i = 0; i < 1000 && sent < total; i++, sent++) ZinqTransport.zinqTransport_Send(pub, m, M);
                while (received < sent) {
                    Object r = ZinqQueue.zinqQueue_TimedDispatch(q, 5);
                    if (r == l) {
                        ZinqMsg.zinqMsg_Destroy(ZinqListener.getDispatchedMsgHandle(), M);
                        received++;
                    } else if (r == v) {
                        int n = ZinqVectorListener.getDispatchedMsgsHandle(batch);
                        for (int i = 0; i < n; i++) ZinqMsg.zinqMsg_Destroy(batch[i], M);
                        received += n;
                    } else if (r != null && r.getClass() != ZinqListener.class) {
                        System.out.println("stalled at " + received);
                        System.exit(1);
                    }
                }
            }
        }
        double seconds = (System.nanoTime() - start) / 1e9;
        System.out.println("rate " + (long) (count / seconds));
    }
}
