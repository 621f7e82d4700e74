package javanewtest;

import com.quillix.zinq.Zinq;
import com.quillix.zinq.ZinqMsg;
import com.quillix.zinq.ZinqMsgView;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;
import javatest.Cases;
import javatest.Check;

/** Message natives: a message as a whole. */
public final class MsgTest {
    static final ZinqMsg M = new ZinqMsg();

    static byte[] bytes(long m) {
        return ZinqMsg.zinqMsg_GetAsBytes(m, M);
    }

    static String text(long m) {
        return Check.s(ZinqMsg.zinqMsg_ConvertToString(m, M));
    }

    static long withFields() {
        long m = ZinqMsg.zinqMsg_Create();
        ZinqMsg.zinqMsg_AddI32(m, Check.b("a"), 1, 1, (short) 0, M);
        ZinqMsg.zinqMsg_AddString(m, Check.b("b"), 1, Check.b("two"), 3, (short) 9, M);
        ZinqMsg.zinqMsg_AddI32(m, Check.b("a"), 1, 3, (short) 0, M);
        ZinqMsg.zinqMsg_AddI32(m, null, 0, 4, (short) 0, M);
        return m;
    }

    // Resident bytes of this process.
    static long rss() throws Exception {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status")))
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", "")) * 1024;
        throw new AssertionError("no VmRSS");
    }

    public static void main(String[] args) {
        Check.loadNatives();
        Check.eq(0, Zinq.zinq_InitializeNative(), "start-up");
        Check.eq(0, Zinq.zinq_Open(), "open");
        new Cases()
            .add("emptyMessage", () -> {
                long m = ZinqMsg.zinqMsg_Create();
                Check.that(m > 0xFFFF_FFFFL, "a message is its whole address: " + Long.toHexString(m));
                Check.eq("00 00 00 08 99 55 EE AA", Check.hex(bytes(m)), "image");
                Check.eq(8, ZinqMsg.zinqMsg_GetByteSize(m, M), "size");
                Check.eq("{}", text(m), "text");
                Check.eq(0, ZinqMsg.zinqMsg_GetNumFields(m, M), "fields");
                ByteBuffer view = ZinqMsgView.zinqMsg_GetByteBuffer(m, null);
                Check.that(view.isDirect() && view.capacity() == 8, "a direct view of 8 bytes");
                byte[] seen = new byte[8];
                view.get(seen);
                Check.eq(bytes(m), seen, "the view shows the image");
                ZinqMsg.zinqMsg_Destroy(m, M);
                Check.eq(0, ZinqMsg.zinqMsg_GetNumFields(m, M), "a destroyed handle reads 0");
                Check.eq(0, ZinqMsg.zinqMsg_GetNumFields(0, M), "no message reads 0");
            })
            .add("bytesRoundTrip", () -> {
                long m = withFields();
                byte[] image = bytes(m);
                ByteBuffer view = ZinqMsgView.zinqMsg_GetByteBuffer(m, null);
                byte[] seen = new byte[view.capacity()];
                view.get(seen);
                Check.eq(image, seen, "the view equals the copied bytes");
                long copy = ZinqMsg.zinqMsg_CreateFromBytes(image, image.length);
                Check.eq(text(m), text(copy), "from its own bytes");
                long copy2 = ZinqMsg.zinqMsg_CreateCopy(m, M);
                Check.eq(text(m), text(copy2), "a copy");
                ZinqMsg.zinqMsg_Reset(copy2, M);
                Check.eq("{}", text(copy2), "reset");
                for (long x : new long[] {m, copy, copy2}) ZinqMsg.zinqMsg_Destroy(x, M);
            })
            .add("bytesFromJavaAreChecked", () -> {
                long m = withFields();
                byte[] image = bytes(m);
                ZinqMsg.zinqMsg_Destroy(m, M);
                byte[] badMagic = image.clone();
                badMagic[5] ^= 0x11;
                Check.status(42, () -> ZinqMsg.zinqMsg_CreateFromBytes(badMagic, badMagic.length), "bad magic");
                // The size word against what Java gave: never a read past the array.
                byte[] longer = image.clone();
                longer[3] = (byte) (longer[3] + 16);
                Check.status(45, () -> ZinqMsg.zinqMsg_CreateFromBytes(longer, longer.length), "size word beyond the bytes");
                Check.status(45, () -> ZinqMsg.zinqMsg_CreateFromBytes(image, image.length - 1), "length below the size word");
                byte[] tiny = {0, 0, 0, 4, (byte) 0x99, 0x55, (byte) 0xEE, (byte) 0xAA};
                Check.status(45, () -> ZinqMsg.zinqMsg_CreateFromBytes(tiny, 8), "size word below 8");
                Check.status(45, () -> ZinqMsg.zinqMsg_CreateFromBytes(image, 4), "fewer than 8 bytes");
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> ZinqMsg.zinqMsg_CreateFromBytes(image, image.length + 1), "length beyond the array");
                long ok = ZinqMsg.zinqMsg_CreateFromBytes(Arrays.copyOf(image, image.length + 5), image.length + 5);
                Check.eq(4, ZinqMsg.zinqMsg_GetNumFields(ok, M), "trailing bytes beyond the size word are ignored");
                ZinqMsg.zinqMsg_Destroy(ok, M);
            })
            .add("subjects", () -> {
                long m = ZinqMsg.zinqMsg_Create();
                byte[] out = new byte[300];
                Arrays.fill(out, (byte) 7);
                Check.eq(0, ZinqMsg.zinqMsg_GetSendSubject(m, out, M), "no send subject");
                Check.eq((byte) 7, out[0], "the array untouched");
                Check.eq(null, ZinqMsg.zinqMsg_GetSendSubjectUTF8(m, M), "no send subject as text");
                Check.eq(null, ZinqMsg.zinqMsg_GetReplySubjectUTF8(m, M), "no reply subject as text");
                ZinqMsg.zinqMsg_SetSendSubject(m, Check.b("ORDERS.NY.IBMxx"), 12, M);
                Check.eq(12, ZinqMsg.zinqMsg_GetSendSubject(m, out, M), "send subject length");
                Check.eq("ORDERS.NY.IB", new String(out, 0, 12), "send subject");
                ZinqMsg.zinqMsg_SetReplyStringSubject(m, "_INBOX.R.1", M);
                Check.eq("_INBOX.R.1", ZinqMsg.zinqMsg_GetReplySubjectUTF8(m, M), "reply subject");
                Check.eq(10, ZinqMsg.zinqMsg_GetReplySubject(m, out, M), "reply subject length");
                ZinqMsg.zinqMsg_SetSendStringSubject(m, "A.B", M);
                Check.eq("A.B", ZinqMsg.zinqMsg_GetSendSubjectUTF8(m, M), "string send subject");
                ZinqMsg.zinqMsg_SetSendSubject(m, null, -1, M);
                Check.eq(null, ZinqMsg.zinqMsg_GetSendSubjectUTF8(m, M), "-1 removes the send subject");
                ZinqMsg.zinqMsg_SetReplySubject(m, null, -1, M);
                Check.eq(0, ZinqMsg.zinqMsg_GetReplySubject(m, out, M), "-1 removes the reply subject");
                Check.status(20, () -> ZinqMsg.zinqMsg_SetSendSubject(m, Check.b("A..B"), 4, M), "invalid subject");
                byte[] long255 = new byte[255];
                Arrays.fill(long255, (byte) 'x');
                Check.status(20, () -> ZinqMsg.zinqMsg_SetSendSubject(m, long255, 255, M), "255 bytes");
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> ZinqMsg.zinqMsg_SetSendSubject(m, Check.b("A.B"), 4, M), "length beyond the array");
                ZinqMsg.zinqMsg_SetSendSubject(m, Check.b("A.B"), 3, M);
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> ZinqMsg.zinqMsg_GetSendSubject(m, new byte[2], M), "array shorter than the subject");
                long envelope = ZinqMsg.zinqMsg_GetEnvelope(m, M);
                Check.that(text(envelope).contains("A.B"), "the envelope carries the subject: " + text(envelope));
                ZinqMsg.zinqMsg_Destroy(envelope, M);
                ZinqMsg.zinqMsg_Destroy(m, M);
            })
            .add("fieldDirectory", () -> {
                long m = withFields();
                Check.eq((8L << 32) | 1, ZinqMsg.zinqMsg_GetFieldTypeAndIndex(m, Check.b("b"), 1, (short) 0, M), "b");
                Check.eq((8L << 32) | 1, ZinqMsg.zinqMsg_GetFieldTypeAndIndex(m, null, 0, (short) 9, M), "b by id");
                Check.eq((18L << 32) | 0, ZinqMsg.zinqMsg_GetFieldTypeAndIndexUTF(m, "a", (short) 0, M), "a");
                Check.eq(0L, ZinqMsg.zinqMsg_GetFieldTypeAndIndex(m, Check.b("zz"), 2, (short) 0, M), "missing");
                Check.eq(0L, ZinqMsg.zinqMsg_GetFieldTypeAndIndexUTF(m, "zz", (short) 0, M), "missing");
                Check.eq((18L << 32) | 2, ZinqMsg.zinqMsg_GetFieldInstanceTypeAndIndex(m, 2, Check.b("a"), 1, M), "2nd a");
                Check.eq((18L << 32) | 2, ZinqMsg.zinqMsg_GetFieldInstanceTypeAndIndexUTF(m, 2, "a", M), "2nd a");
                Check.status(35, () -> ZinqMsg.zinqMsg_GetFieldInstanceTypeAndIndex(m, 3, Check.b("a"), 1, M), "3rd a");
                Check.status(44, () -> ZinqMsg.zinqMsg_GetFieldInstanceTypeAndIndexUTF(m, 0, "a", M), "instance 0");
                Check.eq(4L, ZinqMsg.zinqMsg_GetFieldSize(m, 0, M), "size");
                Check.eq(4L, ZinqMsg.zinqMsg_GetFieldSize(m, 1, M), "string size with its NUL");
                Check.eq(1L, ZinqMsg.zinqMsg_GetFieldCount(m, 0, M), "count");
                Check.eq((short) 8, ZinqMsg.zinqMsg_GetFieldType(m, 1, M), "type");
                Check.eq(9, ZinqMsg.zinqMsg_GetFieldId(m, 1, M), "id");
                Check.eq("b", Check.s(ZinqMsg.zinqMsg_GetFieldName(m, 1, M)), "name");
                Check.eq(null, ZinqMsg.zinqMsg_GetFieldName(m, 3, M), "an unnamed field");
                Check.eq(0L, ZinqMsg.zinqMsg_GetFieldSize(m, 4, M), "size past the last field");
                Check.eq(0L, ZinqMsg.zinqMsg_GetFieldCount(m, 4, M), "count past the last field");
                Check.eq((short) 0, ZinqMsg.zinqMsg_GetFieldType(m, 4, M), "type past the last field");
                Check.status(35, () -> ZinqMsg.zinqMsg_GetFieldId(m, 4, M), "id past the last field");
                Check.status(35, () -> ZinqMsg.zinqMsg_GetFieldName(m, 4, M), "name past the last field");
                Check.eq(false, ZinqMsg.zinqMsg_RemoveFieldEx(m, Check.b("zz"), 2, (short) 0, M), "remove missing");
                Check.eq(false, ZinqMsg.zinqMsg_RemoveFieldInstance(m, Check.b("a"), 1, 0, M), "remove instance 0");
                Check.eq(true, ZinqMsg.zinqMsg_RemoveFieldInstance(m, Check.b("a"), 1, 2, M), "remove the 2nd a");
                Check.eq(true, ZinqMsg.zinqMsg_RemoveFieldEx(m, Check.b("b"), 1, (short) 0, M), "remove b");
                Check.eq(2, ZinqMsg.zinqMsg_GetNumFields(m, M), "left");
                ZinqMsg.zinqMsg_Destroy(m, M);
            })
            .add("namesFromJavaAreChecked", () -> {
                long m = ZinqMsg.zinqMsg_Create();
                byte[] name = new byte[200];
                Arrays.fill(name, (byte) 'n');
                ZinqMsg.zinqMsg_AddI32(m, name, 126, 1, (short) 0, M);
                Check.status(30, () -> ZinqMsg.zinqMsg_AddI32(m, name, 127, 1, (short) 0, M), "127 bytes");
                Check.status(30, () -> ZinqMsg.zinqMsg_GetFieldTypeAndIndex(m, name, 200, (short) 0, M), "200 bytes");
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> ZinqMsg.zinqMsg_AddI32(m, name, 201, 1, (short) 0, M), "beyond the array");
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> ZinqMsg.zinqMsg_AddI32(m, name, -1, 1, (short) 0, M), "negative");
                Check.eq(1, ZinqMsg.zinqMsg_GetNumFields(m, M), "only the good one added");
                ZinqMsg.zinqMsg_Destroy(m, M);
            })
            .add("nullStringsAreRefused", () -> {
                long m = ZinqMsg.zinqMsg_Create(), sub = ZinqMsg.zinqMsg_Create();
                Check.Body[] calls = {
                    () -> ZinqMsg.zinqMsg_AddI32UTF(m, null, 1, (short) 0, M),
                    () -> ZinqMsg.zinqMsg_GetI32UTF(m, null, (short) 0, M),
                    () -> ZinqMsg.zinqMsg_AddStringUTF(m, null, "v", (short) 0, M),
                    () -> ZinqMsg.zinqMsg_AddStringUTF(m, "s", null, (short) 0, M),
                    () -> ZinqMsg.zinqMsg_SetSendStringSubject(m, null, M),
                    () -> ZinqMsg.zinqMsg_GetFieldTypeAndIndexUTF(m, null, (short) 0, M),
                    () -> ZinqMsg.zinqMsg_AddI32ArrayUTF(m, null, new int[] {1}, 1, (short) 0, M),
                    () -> ZinqMsg.zinqMsg_AddStringArrayUTF(m, null, new Object[] {Check.b("a")}, 1, (short) 0, M),
                    () -> ZinqMsg.zinqMsg_AddMsgArrayUTF(m, null, new long[] {sub}, 1, (short) 0, M),
                };
                for (int i = 0; i < calls.length; i++)
                    Check.raises(NullPointerException.class, null, calls[i], "call " + i + " with a null string");
                Check.eq(0, ZinqMsg.zinqMsg_GetNumFields(m, M), "nothing added");
                ZinqMsg.zinqMsg_Destroy(sub, M);
                ZinqMsg.zinqMsg_Destroy(m, M);
            })
            .add("applicationTypesAndEvents", () -> {
                Check.status(39, () -> ZinqMsg.zinqMsg_SetOpaqueHandlers((short) 300), "300 is type 44");
                ZinqMsg.zinqMsg_SetOpaqueHandlers((short) 200);
                long m = ZinqMsg.zinqMsg_Create();
                Check.status(42, () -> M.zinqMsg_GetEvent(m), "a created message has no event");
                ZinqMsg.zinqMsg_Destroy(m, M);
            })
            .add("textMemoryStaysFlat", () -> {
                long m = ZinqMsg.zinqMsg_Create();
                byte[] value = new byte[1000];
                Arrays.fill(value, (byte) 'v');
                ZinqMsg.zinqMsg_AddString(m, Check.b("s"), 1, value, value.length, (short) 0, M);
                for (int i = 0; i < 10_000; i++) ZinqMsg.zinqMsg_ConvertToString(m, M);
                long before = rss();
                for (int i = 0; i < 100_000; i++) ZinqMsg.zinqMsg_ConvertToString(m, M);
                long grown = rss() - before;
                // Each text is about 1 KiB: kept texts would be some 100 MiB.
                Check.that(grown < 16L << 20, "resident size grew by " + grown + " bytes");
                ZinqMsg.zinqMsg_Destroy(m, M);
            })
            .run(args);
    }
}
