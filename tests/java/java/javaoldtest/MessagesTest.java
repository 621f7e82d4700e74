package javaoldtest;

import static javaoldtest.Lib.Q;
import static javaoldtest.Lib.T;

import com.quillix.zinq.ZinqEvent;
import com.quillix.zinq.ZinqMsg;
import java.util.Arrays;
import java.util.List;
import javatest.Cases;
import javatest.Check;

/** Messages as four byte arrays, both ways, on the intra-process transport. */
public final class MessagesTest {
    static final int P = Lib.PROCESS;

    /** The one message the listener gets for one send, dispatched on this thread. */
    static ZinqMsg roundTrip(int q, Recorder listener, byte[] image, String subject, String reply) throws Exception {
        T.natSend(P, image, image.length, Check.b(subject), reply == null ? null : Check.b(reply));
        Check.that(Lib.dispatchUntil(q, () -> !listener.calls.isEmpty(), 30), "delivered: " + subject);
        return listener.calls.poll().msg;
    }

    static byte[] sizeWord(byte[] image, int size) {
        byte[] copy = image.clone();
        copy[0] = (byte) (size >>> 24);
        copy[1] = (byte) (size >>> 16);
        copy[2] = (byte) (size >>> 8);
        copy[3] = (byte) size;
        return copy;
    }

    public static void main(String[] args) throws Exception {
        Lib.open();
        int q = Q.natCreateQueue(0);
        Recorder listener = new Recorder();
        T.natCreateListener(P, listener, q, Check.b("MSG.>"));
        new Cases()
            .add("receivedAsFourArrays", () -> {
                byte[] image = Image.of("name", "alice", "city", "Lyon");
                ZinqMsg m = roundTrip(q, listener, image, "MSG.ONE", "MSG.REPLY.TO");
                Check.eq(image, m.data, "the data image as sent");
                Check.eq("MSG.ONE", Check.s(m.sendSubject), "send subject");
                Check.eq("MSG.REPLY.TO", Check.s(m.replySubject), "reply subject");
                Check.that(m.envelope != null, "a listener's message carries its envelope");
                // The routing fields that cross apart never stand in the envelope.
                List<String> names = Image.names(m.envelope);
                for (String apart : new String[] {"data", "sub", "mtype", "return"})
                    Check.that(!names.contains(apart), apart + " in the envelope " + names);
                ZinqMsg noReply = roundTrip(q, listener, image, "MSG.TWO", null);
                Check.eq(null, noReply.replySubject, "no reply subject");
            })
            .add("emptyDataAndEmptyImage", () -> {
                ZinqMsg m = roundTrip(q, listener, Image.of(), "MSG.EMPTY", null);
                Check.eq(8, m.data.length, "an image of no fields");
                T.natSend(P, null, 0, Check.b("MSG.NULL"), null);
                Check.that(Lib.dispatchUntil(q, () -> !listener.calls.isEmpty(), 30), "a message of no data");
                Check.eq(8, listener.calls.poll().msg.data.length, "no data is an empty message");
            })
            .add("imagesAreTakenOnlyWithinTheirArray", () -> {
                byte[] image = Image.of("k", "v");
                // size word, array: refused with 45 before the library reads a byte
                Object[][] refused = {
                    {sizeWord(image, image.length + 1), "a size word past the array"},
                    {sizeWord(image, 7), "a size word below the header"},
                    {sizeWord(image, 0x7fffffff), "a huge size word"},
                    {Arrays.copyOf(image, 7), "fewer bytes than a header"},
                    {new byte[0], "no bytes"},
                };
                for (Object[] r : refused)
                    Check.status(45, () -> T.natSend(P, (byte[]) r[0], 0, Check.b("MSG.BAD"), null), (String) r[1]);
                // Bytes behind the image are not read: the image alone crosses.
                byte[] padded = Arrays.copyOf(image, image.length + 100);
                ZinqMsg m = roundTrip(q, listener, padded, "MSG.PADDED", null);
                Check.eq(image, m.data, "the image within a longer array");
                Check.eq(0, Q.natGetCount(q), "nothing else was sent");
            })
            .add("subjectsOfTheirLength", () -> {
                byte[] longest = new byte[257];
                Arrays.fill(longest, (byte) 'y');
                byte[] tooLong = Arrays.copyOf(longest, 258);
                Check.status(20, () -> T.natSend(P, Image.of(), 0, tooLong, null), "a send subject of 258 bytes");
                Check.status(20, () -> T.natSend(P, Image.of(), 0, Check.b("MSG.R"), tooLong), "a reply subject of 258 bytes");
                Check.status(20, () -> T.natSend(P, Image.of(), 0, new byte[0], null), "an empty send subject");
            })
            .add("initIdsReplaceTheCachedOnes", () -> {
                for (int i = 0; i < 3; i++) {
                    ZinqMsg.initMsgIDs();
                    ZinqEvent.initIDs();
                    ZinqMsg m = roundTrip(q, listener, Image.of("i", Integer.toString(i)), "MSG.IDS", null);
                    Check.eq(Integer.toString(i), Image.text(m.data, "i"), "delivered after init " + i);
                }
            })
            .run(args);
    }
}
