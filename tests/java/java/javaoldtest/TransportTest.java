package javaoldtest;

import static javaoldtest.Lib.Q;
import static javaoldtest.Lib.T;

import com.quillix.zinq.ZinqException;
import com.quillix.zinq.ZinqMsg;
import javatest.Cases;
import javatest.Check;

/** The intra-process transport: listeners, sends, and requests answered by a Java listener. */
public final class TransportTest {
    static final int P = Lib.PROCESS;

    /** Answers each request on its reply subject with its "n" doubled, from a library thread. */
    static final class Doubler extends Recorder {
        @Override
        public void invoke(ZinqMsg msg) {
            super.invoke(msg);
            try {
                int n = Integer.parseInt(Image.text(msg.data, "n"));
                byte[] reply = Image.of("n", Integer.toString(2 * n));
                T.natSend(P, reply, reply.length, msg.replySubject, null);
            } catch (ZinqException e) {
                throw new IllegalStateException(e);
            }
        }
    }

    public static void main(String[] args) throws Exception {
        Lib.open();
        new Cases()
            .add("procIsTheIntraProcessTransport", () -> {
                byte[] proc = Check.b("proc");
                Check.eq(10, T.natCreate(null, null, null, proc), "extra \"proc\"");
                Check.eq(10, T.natCreate(Check.b("7500"), null, null, proc), "whatever the service");
                T.natDestroy(10);
                int q = Q.natCreateQueue(0);
                Recorder listener = new Recorder();
                T.natCreateListener(P, listener, q, Check.b("TP.STILL"));
                Lib.send(P, "TP.STILL", null);
                Check.that(Lib.dispatchUntil(q, () -> listener.calls.size() == 1, 30), "still carries messages");
                T.natDestroyListener(P, listener, 0);
                Q.natDestroyQueue(q);
            })
            .add("noExtraIsRefused", () -> Check.raises(OutOfMemoryError.class, "Out of memory",
                    () -> T.natCreate(null, null, null, null), "no extra array"))
            .add("requestAnsweredFromALibraryThread", () -> {
                Doubler doubler = new Doubler();
                T.natCreateListener(P, doubler, Lib.WORK_QUEUE, Check.b("TP.DOUBLE"));
                for (int n = 1; n <= 5; n++) {
                    byte[] request = Image.of("n", Integer.toString(n));
                    Object reply = T.natSendRequest(P, request, request.length, Check.b("TP.DOUBLE"), 30);
                    Check.that(reply instanceof ZinqMsg, "a reply to " + n + ": " + reply);
                    ZinqMsg m = (ZinqMsg) reply;
                    Check.eq(Integer.toString(2 * n), Image.text(m.data, "n"), "the answer");
                    Check.eq(null, m.envelope, "a reply comes without its envelope");
                    Check.that(Check.s(m.sendSubject).startsWith("_INBOX."), "sent to the request's inbox");
                }
                Check.that(doubler.calls.peek().thread.isDaemon(), "answered on an attached daemon thread");
                T.natDestroyListener(P, doubler, 0);
            })
            .add("requestWithoutAnswerTimesOut", () -> {
                byte[] request = Image.of("n", "1");
                Check.eq(null, T.natSendRequest(P, request, request.length, Check.b("TP.NOBODY"), 0.1),
                        "no reply within the time");
                Check.status(20, () -> T.natSendRequest(P, request, 0, new byte[300], 0.1), "a subject too long");
            })
            .add("inboxOfTheIntraProcessTransport", () -> {
                byte[] inbox = T.natCreateInbox(P);
                Check.that(Check.s(inbox).startsWith("_INBOX."), "an inbox: " + Check.s(inbox));
                Check.that(inbox[inbox.length - 1] != 0, "without its NUL");
            })
            .run(args);
    }
}
