package javanewtest;

import com.quillix.zinq.Zinq;
import com.quillix.zinq.ZinqListener;
import com.quillix.zinq.ZinqMsg;
import com.quillix.zinq.ZinqQueue;
import com.quillix.zinq.ZinqQzdTransport;
import com.quillix.zinq.ZinqTransport;
import com.quillix.zinq.ZinqVcTransport;

/** Two VMs through a daemon on loopback: transports, requests, inboxes and circuits. */
public final class DaemonTest {
    static final ZinqMsg M = new ZinqMsg();

    public static void main(String[] args) {
        Check.loadNatives();
        Check.eq(0, Zinq.zinq_InitializeNative(), "start-up");
        Check.eq(0, Zinq.zinq_Open(), "open");
        new Cases()
            .add("twoVmsThroughTheDaemon", () -> {
                try (Daemon d = new Daemon("qzd")) {
                    Check.that(d.waitReady(60), "the daemon started:\n" + d.log());
                    byte[] service = Check.b(Integer.toString(d.service));
                    byte[] daemon = Check.b(d.daemonParameter("tcp:"));
                    int t = ZinqQzdTransport.zinqTransport_Create(service, service.length, null, 0,
                            daemon, daemon.length);
                    Check.that(t > 0, "a daemon transport: " + t);
                    ZinqTransport.zinqTransport_SetDescription(t, Check.b("java driver"), 11);
                    ZinqTransport.zinqTransport_RequestReliability(t, 5);
                    ZinqQzdTransport.zinqTransport_SetBatchMode(t, 1);
                    byte[] inbox = new byte[255];
                    int n = ZinqTransport.zinqTransport_CreateInbox(t, inbox);
                    Check.that(new String(inbox, 0, n).startsWith("_INBOX."), "an inbox");

                    // The accepting end of a circuit; its subject is the second VM's to connect.
                    byte[] subject = new byte[255];
                    long accepted = ZinqVcTransport.zinqTransport_CreateAcceptVc(t, subject);
                    int vc = (int) (accepted >>> 32), length = (int) accepted;
                    Check.that(vc > 0 && length > 0 && subject[length - 1] != 0 && subject[length] == 0,
                            "id above, subject length below: " + Long.toHexString(accepted));
                    int q = ZinqQueue.zinqQueue_Create();
                    ZinqListener onCircuit = new ZinqListener();
                    Local.listen(onCircuit, q, vc, "VC.DATA");

                    try (Jvm peer = new Jvm("javanewtest.DaemonPeer", Integer.toString(d.service),
                            d.daemonParameter("tcp:"), new String(subject, 0, length))) {
                        ZinqVcTransport.zinqTransport_WaitForVcConnection(vc, 60);
                        Check.that(peer.awaitLine("ready", 120) != null, "the peer is ready:\n" + peer.output());
                        long fromPeer = Local.next(q, onCircuit, 60);
                        Check.eq(99, Local.n(fromPeer), "over the circuit");
                        ZinqMsg.zinqMsg_Destroy(fromPeer, M);

                        for (int i = 1; i <= 3; i++) {
                            long request = Local.message("JAVA.ECHO", i);
                            long reply = ZinqTransport.zinqTransport_SendRequest(t, request, 30, null);
                            Check.that(reply != 0, "a reply to request " + i);
                            Check.eq(i * 10, Local.n(reply), "the peer's answer");
                            ZinqMsg.zinqMsg_Destroy(reply, M);
                            ZinqMsg.zinqMsg_Destroy(request, M);
                        }
                        Local.send(t, "JAVA.STOP", 0);
                        Check.eq(0, peer.finish(120), "the peer ended well:\n" + peer.output());
                    }
                    // A circuit nobody connects to.
                    long lonely = ZinqVcTransport.zinqTransport_CreateAcceptVc(t, subject);
                    Check.status(50, () -> ZinqVcTransport.zinqTransport_WaitForVcConnection((int) (lonely >>> 32), 0.2),
                            "waiting in vain");
                    ZinqTransport.zinqTransport_Destroy((int) (lonely >>> 32));
                    ZinqTransport.zinqTransport_Destroy(vc);
                    ZinqTransport.zinqTransport_Destroy(t);
                    ZinqQueue.zinqQueue_Destroy(q);
                }
            })
            .run(args);
    }
}
