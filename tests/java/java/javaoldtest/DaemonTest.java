package javaoldtest;

import static javaoldtest.Lib.Q;
import static javaoldtest.Lib.T;

import com.quillix.zinq.ZinqMsg;
import java.util.Arrays;
import java.util.List;
import javatest.Cases;
import javatest.Check;
import javatest.Daemon;
import javatest.Jvm;

/** Two VMs through a daemon on loopback: transports, inboxes, requests and circuits. */
public final class DaemonTest {
    /** The id of a circuit at the head of natCreateAcceptVc's array, big-endian. */
    static int circuitId(byte[] accepted) {
        return Image.u32(accepted, 0);
    }

    public static void main(String[] args) throws Exception {
        Lib.open();
        new Cases()
            .add("twoVmsThroughTheDaemon", () -> {
                try (Daemon d = new Daemon("qzd")) {
                    Check.that(d.waitReady(60), "the daemon started:\n" + d.log());
                    byte[] service = Check.b(Integer.toString(d.service));
                    byte[] daemon = Check.b(d.daemonParameter("tcp:"));
                    int t = T.natCreate(service, null, daemon, new byte[0]);
                    Check.that(t > 1000, "a daemon transport: " + t);
                    T.natSetDescription(t, Check.b("older java driver"));
                    T.natSetDescription(t, null);
                    T.natRequestReliability(t, 5);
                    T.natSetBatchMode(t, 0);
                    T.natSetBatchMode(t, 1);
                    Check.status(27, () -> T.natSetBatchMode(t, 0), "no way back from the timer batch mode");
                    Check.that(Check.s(T.natCreateInbox(t)).startsWith("_INBOX."), "an inbox");

                    byte[] accepted = T.natCreateAcceptVc(t);
                    int vc = circuitId(accepted);
                    String connect = new String(accepted, 4, accepted.length - 4);
                    Check.that(vc > 1000 && !connect.isEmpty() && connect.indexOf('\0') < 0,
                            "the id, then the subject: " + Check.hex(accepted));
                    int q = Q.natCreateQueue(0);
                    Recorder onCircuit = new Recorder();
                    T.natCreateListener(vc, onCircuit, q, Check.b("VC.DATA"));

                    try (Jvm peer = new Jvm("javaoldtest.DaemonPeer", Integer.toString(d.service),
                            d.daemonParameter("tcp:"), connect)) {
                        T.natWaitForVcConnection(vc, 60);
                        Check.that(peer.awaitLine("ready", 120) != null, "the peer is ready:\n" + peer.output());
                        Check.that(Lib.dispatchUntil(q, () -> !onCircuit.calls.isEmpty(), 60), "over the circuit");
                        ZinqMsg m = onCircuit.calls.poll().msg;
                        Check.eq("99", Image.text(m.data, "n"), "the peer's message");
                        List<String> names = Image.names(m.envelope);
                        for (String apart : Arrays.asList("data", "sub", "mtype", "return"))
                            Check.that(!names.contains(apart), apart + " in the envelope " + names);

                        for (int i = 1; i <= 3; i++) {
                            byte[] request = Image.of("n", Integer.toString(i));
                            Object reply = T.natSendRequest(t, request, request.length, Check.b("JAVA.ECHO"), 30);
                            Check.that(reply instanceof ZinqMsg, "a reply to request " + i);
                            Check.eq(Integer.toString(i * 10), Image.text(((ZinqMsg) reply).data, "n"), "the peer's answer");
                        }
                        Lib.send(t, "JAVA.STOP", null);
                        Check.eq(0, peer.finish(120), "the peer ended well:\n" + peer.output());
                    }
                    // A circuit nobody connects to.
                    int lonely = circuitId(T.natCreateAcceptVc(t));
                    Check.status(50, () -> T.natWaitForVcConnection(lonely, 0.2), "waiting in vain");
                    T.natDestroyListener(vc, onCircuit, 0);
                    T.natDestroy(lonely);
                    T.natDestroy(vc);
                    T.natDestroy(t);
                    Q.natDestroyQueue(q);
                }
            })
            .run(args);
    }
}
