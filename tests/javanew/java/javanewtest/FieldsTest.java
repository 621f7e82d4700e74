package javanewtest;

import com.quillix.zinq.Zinq;
import com.quillix.zinq.ZinqMsg;
import java.util.Arrays;

/** Field value natives over every kind and both name forms. */
public final class FieldsTest {
    static final ZinqMsg M = new ZinqMsg();
    static final byte[] F = Check.b("f");

    interface Set {
        void run(long m, boolean update, boolean utf);
    }

    interface Read {
        Object at(long m, int index);
    }

    interface ByName {
        Object get(long m, boolean utf);
    }

    /** One scalar kind: how to set the test value, and what each getter must answer. */
    static final class Kind {
        final String name;
        final Set set;
        final Read at;
        final ByName byName; // null: the kind has no getter by name
        final Object expected;

        Kind(String name, Set set, Read at, ByName byName, Object expected) {
            this.name = name;
            this.set = set;
            this.at = at;
            this.byName = byName;
            this.expected = expected;
        }
    }

    static final short ID = 0;

    static final Kind[] KINDS = {
        new Kind("Bool", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateBoolUTF(m, "f", true, ID, M); else ZinqMsg.zinqMsg_AddBoolUTF(m, "f", true, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateBool(m, F, 1, true, ID, M); else ZinqMsg.zinqMsg_AddBool(m, F, 1, true, ID, M);
        }, (m, i) -> ZinqMsg.zinqMsg_GetBool(m, i, M),
           (m, t) -> t ? ZinqMsg.zinqMsg_GetBoolUTF(m, "f", ID, M) : ZinqMsg.zinqMsg_GetBool(m, F, 1, ID, M), true),
        new Kind("I8", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateI8UTF(m, "f", (byte) -5, ID, M); else ZinqMsg.zinqMsg_AddI8UTF(m, "f", (byte) -5, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateI8(m, F, 1, (byte) -5, ID, M); else ZinqMsg.zinqMsg_AddI8(m, F, 1, (byte) -5, ID, M);
        }, (m, i) -> ZinqMsg.zinqMsg_GetI8(m, i, M),
           (m, t) -> t ? ZinqMsg.zinqMsg_GetI8UTF(m, "f", ID, M) : ZinqMsg.zinqMsg_GetI8(m, F, 1, ID, M), (byte) -5),
        new Kind("U8", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateU8UTF(m, "f", (byte) -1, ID, M); else ZinqMsg.zinqMsg_AddU8UTF(m, "f", (byte) -1, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateU8(m, F, 1, (byte) -1, ID, M); else ZinqMsg.zinqMsg_AddU8(m, F, 1, (byte) -1, ID, M);
        }, (m, i) -> ZinqMsg.zinqMsg_GetU8(m, i, M), null, (short) 255),
        new Kind("I16", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateI16UTF(m, "f", (short) -300, ID, M); else ZinqMsg.zinqMsg_AddI16UTF(m, "f", (short) -300, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateI16(m, F, 1, (short) -300, ID, M); else ZinqMsg.zinqMsg_AddI16(m, F, 1, (short) -300, ID, M);
        }, (m, i) -> ZinqMsg.zinqMsg_GetI16(m, i, M),
           (m, t) -> t ? ZinqMsg.zinqMsg_GetI16UTF(m, "f", ID, M) : ZinqMsg.zinqMsg_GetI16(m, F, 1, ID, M), (short) -300),
        new Kind("U16", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateU16UTF(m, "f", (short) -1, ID, M); else ZinqMsg.zinqMsg_AddU16UTF(m, "f", (short) -1, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateU16(m, F, 1, (short) -1, ID, M); else ZinqMsg.zinqMsg_AddU16(m, F, 1, (short) -1, ID, M);
        }, (m, i) -> ZinqMsg.zinqMsg_GetU16(m, i, M), null, 65535),
        new Kind("I32", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateI32UTF(m, "f", -70000, ID, M); else ZinqMsg.zinqMsg_AddI32UTF(m, "f", -70000, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateI32(m, F, 1, -70000, ID, M); else ZinqMsg.zinqMsg_AddI32(m, F, 1, -70000, ID, M);
        }, (m, i) -> ZinqMsg.zinqMsg_GetI32(m, i, M),
           (m, t) -> t ? ZinqMsg.zinqMsg_GetI32UTF(m, "f", ID, M) : ZinqMsg.zinqMsg_GetI32(m, F, 1, ID, M), -70000),
        new Kind("U32", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateU32UTF(m, "f", -1, ID, M); else ZinqMsg.zinqMsg_AddU32UTF(m, "f", -1, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateU32(m, F, 1, -1, ID, M); else ZinqMsg.zinqMsg_AddU32(m, F, 1, -1, ID, M);
        }, (m, i) -> ZinqMsg.zinqMsg_GetU32(m, i, M), null, 4294967295L),
        new Kind("I64", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateI64UTF(m, "f", Long.MIN_VALUE, ID, M); else ZinqMsg.zinqMsg_AddI64UTF(m, "f", Long.MIN_VALUE, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateI64(m, F, 1, Long.MIN_VALUE, ID, M); else ZinqMsg.zinqMsg_AddI64(m, F, 1, Long.MIN_VALUE, ID, M);
        }, (m, i) -> ZinqMsg.zinqMsg_GetI64(m, i, M),
           (m, t) -> t ? ZinqMsg.zinqMsg_GetI64UTF(m, "f", ID, M) : ZinqMsg.zinqMsg_GetI64(m, F, 1, ID, M), Long.MIN_VALUE),
        new Kind("U64", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateU64UTF(m, "f", -1L, ID, M); else ZinqMsg.zinqMsg_AddU64UTF(m, "f", -1L, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateU64(m, F, 1, -1L, ID, M); else ZinqMsg.zinqMsg_AddU64(m, F, 1, -1L, ID, M);
        }, (m, i) -> ZinqMsg.zinqMsg_GetU64(m, i, M), null, -1L),
        new Kind("F32", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateF32UTF(m, "f", 1.5f, ID, M); else ZinqMsg.zinqMsg_AddF32UTF(m, "f", 1.5f, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateF32(m, F, 1, 1.5f, ID, M); else ZinqMsg.zinqMsg_AddF32(m, F, 1, 1.5f, ID, M);
        }, (m, i) -> ZinqMsg.zinqMsg_GetF32(m, i, M),
           (m, t) -> t ? ZinqMsg.zinqMsg_GetF32UTF(m, "f", ID, M) : ZinqMsg.zinqMsg_GetF32(m, F, 1, ID, M), 1.5f),
        new Kind("F64", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateF64UTF(m, "f", -2.25, ID, M); else ZinqMsg.zinqMsg_AddF64UTF(m, "f", -2.25, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateF64(m, F, 1, -2.25, ID, M); else ZinqMsg.zinqMsg_AddF64(m, F, 1, -2.25, ID, M);
        }, (m, i) -> ZinqMsg.zinqMsg_GetF64(m, i, M),
           (m, t) -> t ? ZinqMsg.zinqMsg_GetF64UTF(m, "f", ID, M) : ZinqMsg.zinqMsg_GetF64(m, F, 1, ID, M), -2.25),
        new Kind("IPPort16", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateIPPort16UTF(m, "f", (short) 7500, ID, M); else ZinqMsg.zinqMsg_AddIPPort16UTF(m, "f", (short) 7500, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateIPPort16(m, F, 1, (short) 7500, ID, M); else ZinqMsg.zinqMsg_AddIPPort16(m, F, 1, (short) 7500, ID, M);
        }, (m, i) -> ZinqMsg.zinqMsg_GetIPPort16(m, i, M), null, (short) 7500),
        new Kind("IPAddr32", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateIPAddr32UTF(m, "f", 0x0A000001, ID, M); else ZinqMsg.zinqMsg_AddIPAddr32UTF(m, "f", 0x0A000001, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateIPAddr32(m, F, 1, 0x0A000001, ID, M); else ZinqMsg.zinqMsg_AddIPAddr32(m, F, 1, 0x0A000001, ID, M);
        }, (m, i) -> ZinqMsg.zinqMsg_GetIPAddr32(m, i, M), null, 0x0A000001),
    };

    static String tail(long m, int n) {
        byte[] image = ZinqMsg.zinqMsg_GetAsBytes(m, M);
        return Check.hex(Arrays.copyOfRange(image, image.length - n, image.length));
    }

    public static void main(String[] args) {
        Check.loadNatives();
        Check.eq(0, Zinq.zinq_InitializeNative(), "start-up");
        new Cases()
            .add("scalarsInEveryForm", () -> {
                for (Kind k : KINDS) {
                    Forms.each(k.name, (m, update, utf, what) -> {
                        k.set.run(m, update, utf);
                        Check.eq(k.expected, k.at.at(m, 1), what + ", by index");
                        if (k.byName != null) {
                            Check.eq(k.expected, k.byName.get(m, false), what + ", by byte name");
                            Check.eq(k.expected, k.byName.get(m, true), what + ", by String name");
                        }
                        // An update of an existing field replaces it in place.
                        k.set.run(m, true, utf);
                        Check.eq(2, ZinqMsg.zinqMsg_GetNumFields(m, M), what + ", after an update");
                    });
                }
            })
            .add("wireForms", () -> {
                Object[][] cases = {
                    {"U8 -1", (Set) (m, u, t) -> ZinqMsg.zinqMsg_AddU8(m, F, 1, (byte) -1, ID, M), "FF"},
                    {"IPPort16 add", (Set) (m, u, t) -> ZinqMsg.zinqMsg_AddIPPort16(m, F, 1, (short) 7500, ID, M), "1D 4C"},
                    {"IPPort16 update", (Set) (m, u, t) -> ZinqMsg.zinqMsg_UpdateIPPort16(m, F, 1, (short) 7500, ID, M), "1D 4C"},
                    {"IPAddr32", (Set) (m, u, t) -> ZinqMsg.zinqMsg_AddIPAddr32UTF(m, "f", (10 << 24) | 1, ID, M), "0A 00 00 01"},
                };
                for (Object[] c : cases) {
                    long m = ZinqMsg.zinqMsg_Create();
                    ((Set) c[1]).run(m, false, false);
                    String expected = (String) c[2];
                    Check.eq(expected, tail(m, (expected.length() + 1) / 3), (String) c[0]);
                    ZinqMsg.zinqMsg_Destroy(m, M);
                }
            })
            .add("textBytesAndDates", () -> {
                long m = ZinqMsg.zinqMsg_Create();
                ZinqMsg.zinqMsg_AddString(m, F, 1, Check.b("hello!"), 5, ID, M);
                ZinqMsg.zinqMsg_AddString(m, Check.b("empty"), 5, new byte[0], 0, ID, M);
                ZinqMsg.zinqMsg_AddStringUTF(m, "u", "h\u00e9", ID, M);
                ZinqMsg.zinqMsg_AddOpaque(m, Check.b("o"), 1, new byte[] {1, 2, 0, 3, 9}, 4, ID, M);
                ZinqMsg.zinqMsg_AddOpaqueUTF(m, "o0", new byte[0], 0, ID, M);
                ZinqMsg.zinqMsg_AddXml(m, Check.b("x"), 1, Check.b("<a>zinq</a>"), 11, ID, M);
                ZinqMsg.zinqMsg_AddDateTime(m, Check.b("d"), 1, 1_700_000_000L, 123_000, ID, M);
                byte[] out = new byte[16];
                ZinqMsg.zinqMsg_GetString(m, 0, out, M);
                Check.eq("hello", new String(out, 0, 5), "string");
                Check.eq(6L, ZinqMsg.zinqMsg_GetFieldSize(m, 0, M), "string size with its NUL");
                Check.eq("hello", ZinqMsg.zinqMsg_GetStringUTF8(m, 0, M), "string as text");
                Check.eq(1L, ZinqMsg.zinqMsg_GetFieldSize(m, 1, M), "the empty string");
                byte[] untouched = {7};
                ZinqMsg.zinqMsg_GetString(m, 1, untouched, M);
                Check.eq((byte) 7, untouched[0], "the empty string copies nothing");
                Check.eq("h\u00e9", ZinqMsg.zinqMsg_GetStringUTF8(m, 2, M), "a String value");
                byte[] opaque = new byte[4];
                ZinqMsg.zinqMsg_GetOpaque(m, 3, opaque, M);
                Check.eq(new byte[] {1, 2, 0, 3}, opaque, "opaque");
                Check.eq(0L, ZinqMsg.zinqMsg_GetFieldSize(m, 4, M), "an empty opaque");
                byte[] xml = new byte[(int) ZinqMsg.zinqMsg_GetFieldSize(m, 5, M)];
                ZinqMsg.zinqMsg_GetXml(m, 5, xml, M);
                Check.eq("<a>zinq</a>", Check.s(xml), "XML");
                Check.eq(1_700_000_000L, ZinqMsg.zinqMsg_GetDateSec(m, 6, M), "seconds");
                Check.eq(123_000, ZinqMsg.zinqMsg_GetDateNSec(m, 6, M), "nanoseconds");
                Check.status(32, () -> ZinqMsg.zinqMsg_AddXml(m, Check.b("x0"), 2, new byte[0], 0, ID, M), "empty XML");
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> ZinqMsg.zinqMsg_AddOpaque(m, F, 1, new byte[3], 4, ID, M), "opaque length beyond the array");
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> ZinqMsg.zinqMsg_GetOpaque(m, 3, new byte[3], M), "opaque into a short array");
                ZinqMsg.zinqMsg_Destroy(m, M);
            })
            .add("nestedMessages", () -> {
                long sub = ZinqMsg.zinqMsg_Create();
                ZinqMsg.zinqMsg_AddI32(sub, Check.b("n"), 1, 42, ID, M);
                long m = ZinqMsg.zinqMsg_Create();
                ZinqMsg.zinqMsg_AddMsg(m, Check.b("s"), 1, sub, ID, M, M);
                ZinqMsg.zinqMsg_UpdateMsgUTF(m, "t", sub, ID, M, M);
                long one = ZinqMsg.zinqMsg_GetMsg(m, 0, M), two = ZinqMsg.zinqMsg_GetMsg(m, 0, M);
                Check.that(one != 0 && two != 0, "two handles");
                ZinqMsg.zinqMsg_Destroy(one, M); // the parent's: refused, nothing raised
                Check.eq(42, ZinqMsg.zinqMsg_GetI32(one, 0, M), "first handle still alive");
                Check.eq(42, ZinqMsg.zinqMsg_GetI32(two, 0, M), "second handle");
                Check.eq(2, ZinqMsg.zinqMsg_GetNumFields(m, M), "update added t");
                ZinqMsg.zinqMsg_Destroy(m, M);
                ZinqMsg.zinqMsg_Destroy(sub, M);
            })
            .add("applicationTypes", () -> {
                ZinqMsg.zinqMsg_SetOpaqueHandlers((short) 200);
                long m = ZinqMsg.zinqMsg_Create();
                ZinqMsg.zinqMsg_AddUserType(m, (short) 456, F, 1, new byte[] {5, 6, 7}, 3, ID, M);
                Check.eq((short) 200, ZinqMsg.zinqMsg_GetFieldType(m, 0, M), "456 reaches the library as 200");
                byte[] out = new byte[3];
                ZinqMsg.zinqMsg_GetUserType(m, 0, out, M);
                Check.eq(new byte[] {5, 6, 7}, out, "value");
                ZinqMsg.zinqMsg_UpdateUserTypeUTF(m, (short) 200, "f", new byte[] {8}, 1, ID, M);
                Check.eq(1L, ZinqMsg.zinqMsg_GetFieldSize(m, 0, M), "updated");
                Check.status(31, () -> ZinqMsg.zinqMsg_AddUserType(m, (short) 201, F, 1, new byte[] {1}, 1, ID, M), "unregistered");
                Check.status(32, () -> ZinqMsg.zinqMsg_AddUserType(m, (short) 200, F, 1, new byte[0], 0, ID, M), "no bytes");
                ZinqMsg.zinqMsg_Destroy(m, M);
            })
            .add("statusesAndConversions", () -> {
                long m = ZinqMsg.zinqMsg_Create();
                Check.status(27, () -> ZinqMsg.zinqMsg_AddI32(m, null, 0, 1, (short) 5, M), "unnamed with an id");
                ZinqMsg.zinqMsg_AddI32(m, null, 0, 11, (short) 0, M);
                Check.eq(11, ZinqMsg.zinqMsg_GetI32(m, 0, M), "unnamed field");
                ZinqMsg.zinqMsg_AddI16(m, Check.b("small"), 5, (short) -5, ID, M);
                Check.eq(-5, ZinqMsg.zinqMsg_GetI32(m, Check.b("small"), 5, ID, M), "I16 read as I32");
                ZinqMsg.zinqMsg_AddString(m, Check.b("word"), 4, Check.b("abc"), 3, ID, M);
                Check.status(38, () -> ZinqMsg.zinqMsg_GetI32UTF(m, "word", ID, M), "text as I32");
                Check.status(35, () -> ZinqMsg.zinqMsg_GetI32(m, Check.b("none"), 4, ID, M), "missing name");
                ZinqMsg.zinqMsg_UpdateI32(m, Check.b("fresh"), 5, 9, ID, M);
                Check.eq(9, ZinqMsg.zinqMsg_GetI32UTF(m, "fresh", ID, M), "update adds");
                ZinqMsg.zinqMsg_AddF64(m, Check.b("d"), 1, 1.0, ID, M);
                ZinqMsg.zinqMsg_UpdateF64(m, Check.b("d"), 1, 2.0, ID, M);
                Check.eq(2.0, ZinqMsg.zinqMsg_GetF64UTF(m, "d", ID, M), "update in place");
                Check.eq(5, ZinqMsg.zinqMsg_GetNumFields(m, M), "fields");
                Check.eq(11, ZinqMsg.zinqMsg_GetI32(m, 65536, M), "index 65536 reads index 0");
                ZinqMsg.zinqMsg_Destroy(m, M);
            })
            .add("pointerGettersCheckTheType", () -> {
                long m = ZinqMsg.zinqMsg_Create();
                ZinqMsg.zinqMsg_AddI32(m, F, 1, 0x1000, ID, M);
                byte[] out = new byte[64];
                Check.status(31, () -> ZinqMsg.zinqMsg_GetString(m, 0, out, M), "string of an I32");
                Check.status(31, () -> ZinqMsg.zinqMsg_GetStringUTF8(m, 0, M), "text of an I32");
                Check.status(31, () -> ZinqMsg.zinqMsg_GetOpaque(m, 0, out, M), "opaque of an I32");
                Check.status(31, () -> ZinqMsg.zinqMsg_GetXml(m, 0, out, M), "XML of an I32");
                Check.status(31, () -> ZinqMsg.zinqMsg_GetUserType(m, 0, out, M), "user type of an I32");
                Check.status(31, () -> ZinqMsg.zinqMsg_GetMsg(m, 0, M), "message of an I32");
                ZinqMsg.zinqMsg_Destroy(m, M);
            })
            .run(args);
    }
}
