package javanewtest;

import com.quillix.zinq.Zinq;
import com.quillix.zinq.ZinqMsg;
import java.util.Arrays;
import javatest.Cases;
import javatest.Check;

/** Array field natives over every kind and both name forms. */
public final class ArraysTest {
    static final ZinqMsg M = new ZinqMsg();
    static final byte[] F = Check.b("f");
    static final short ID = 0;

    interface Set {
        void run(long m, boolean update, boolean utf);
    }

    interface Get {
        Object read(long m, int index, int count);
    }

    /** One numeric kind: the Java array it is given and what its getter must fill in. */
    static final class Kind {
        final String name;
        final Set set;
        final Get get;
        final Object expected;
        final boolean updateUtf;

        Kind(String name, Set set, Get get, Object expected, boolean updateUtf) {
            this.name = name;
            this.set = set;
            this.get = get;
            this.expected = expected;
            this.updateUtf = updateUtf;
        }
    }

    static final byte[] I8 = {-1, 0, 127};
    static final short[] U8 = {256, 255, -1};
    static final short[] I16 = {-300, 0, 300};
    static final int[] U16 = {65536, 65535, -1};
    static final int[] I32 = {-70000, 0, 70000};
    static final long[] U32 = {1L << 32, 4294967295L, -1};
    static final long[] I64 = {Long.MIN_VALUE, 0, Long.MAX_VALUE};
    static final long[] U64 = {-1, 0, 1};
    static final float[] F32 = {1.5f, -0f, 3e30f};
    static final double[] F64 = {-2.25, 0, 1e300};

    static final Kind[] KINDS = {
        new Kind("I8", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateI8ArrayUTF(m, "f", I8, 3, ID, M); else ZinqMsg.zinqMsg_AddI8ArrayUTF(m, "f", I8, 3, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateI8Array(m, F, 1, I8, 3, ID, M); else ZinqMsg.zinqMsg_AddI8Array(m, F, 1, I8, 3, ID, M);
        }, (m, i, n) -> { byte[] a = new byte[n]; ZinqMsg.zinqMsg_GetI8Array(m, i, a, M); return a; }, I8, true),
        new Kind("U8", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateU8ArrayUTF(m, "f", U8, 3, ID, M); else ZinqMsg.zinqMsg_AddU8ArrayUTF(m, "f", U8, 3, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateU8Array(m, F, 1, U8, 3, ID, M); else ZinqMsg.zinqMsg_AddU8Array(m, F, 1, U8, 3, ID, M);
        }, (m, i, n) -> { short[] a = new short[n]; ZinqMsg.zinqMsg_GetU8Array(m, i, a, M); return a; },
           new short[] {0, 255, 255}, true),
        new Kind("I16", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateI16ArrayUTF(m, "f", I16, 3, ID, M); else ZinqMsg.zinqMsg_AddI16ArrayUTF(m, "f", I16, 3, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateI16Array(m, F, 1, I16, 3, ID, M); else ZinqMsg.zinqMsg_AddI16Array(m, F, 1, I16, 3, ID, M);
        }, (m, i, n) -> { short[] a = new short[n]; ZinqMsg.zinqMsg_GetI16Array(m, i, a, M); return a; }, I16, true),
        new Kind("U16", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateU16ArrayUTF(m, "f", U16, 3, ID, M); else ZinqMsg.zinqMsg_AddU16ArrayUTF(m, "f", U16, 3, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateU16Array(m, F, 1, U16, 3, ID, M); else ZinqMsg.zinqMsg_AddU16Array(m, F, 1, U16, 3, ID, M);
        }, (m, i, n) -> { int[] a = new int[n]; ZinqMsg.zinqMsg_GetU16Array(m, i, a, M); return a; },
           new int[] {0, 65535, 65535}, true),
        new Kind("I32", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateI32ArrayUTF(m, "f", I32, 3, ID, M); else ZinqMsg.zinqMsg_AddI32ArrayUTF(m, "f", I32, 3, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateI32Array(m, F, 1, I32, 3, ID, M); else ZinqMsg.zinqMsg_AddI32Array(m, F, 1, I32, 3, ID, M);
        }, (m, i, n) -> { int[] a = new int[n]; ZinqMsg.zinqMsg_GetI32Array(m, i, a, M); return a; }, I32, true),
        new Kind("U32", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateU32ArrayUTF(m, "f", U32, 3, ID, M); else ZinqMsg.zinqMsg_AddU32ArrayUTF(m, "f", U32, 3, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateU32Array(m, F, 1, U32, 3, ID, M); else ZinqMsg.zinqMsg_AddU32Array(m, F, 1, U32, 3, ID, M);
        }, (m, i, n) -> { long[] a = new long[n]; ZinqMsg.zinqMsg_GetU32Array(m, i, a, M); return a; },
           new long[] {0, 4294967295L, 4294967295L}, true),
        new Kind("I64", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateI64ArrayUTF(m, "f", I64, 3, ID, M); else ZinqMsg.zinqMsg_AddI64ArrayUTF(m, "f", I64, 3, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateI64Array(m, F, 1, I64, 3, ID, M); else ZinqMsg.zinqMsg_AddI64Array(m, F, 1, I64, 3, ID, M);
        }, (m, i, n) -> { long[] a = new long[n]; ZinqMsg.zinqMsg_GetI64Array(m, i, a, M); return a; }, I64, true),
        // No String-name update exists for U64 arrays: the byte-name one stands in for it.
        new Kind("U64", (m, u, t) -> {
            if (t && !u) ZinqMsg.zinqMsg_AddU64ArrayUTF(m, "f", U64, 3, ID, M);
            else if (u) ZinqMsg.zinqMsg_UpdateU64Array(m, F, 1, U64, 3, ID, M); else ZinqMsg.zinqMsg_AddU64Array(m, F, 1, U64, 3, ID, M);
        }, (m, i, n) -> { long[] a = new long[n]; ZinqMsg.zinqMsg_GetU64Array(m, i, a, M); return a; }, U64, false),
        new Kind("F32", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateF32ArrayUTF(m, "f", F32, 3, ID, M); else ZinqMsg.zinqMsg_AddF32ArrayUTF(m, "f", F32, 3, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateF32Array(m, F, 1, F32, 3, ID, M); else ZinqMsg.zinqMsg_AddF32Array(m, F, 1, F32, 3, ID, M);
        }, (m, i, n) -> { float[] a = new float[n]; ZinqMsg.zinqMsg_GetF32Array(m, i, a, M); return a; }, F32, true),
        new Kind("F64", (m, u, t) -> {
            if (t) { if (u) ZinqMsg.zinqMsg_UpdateF64ArrayUTF(m, "f", F64, 3, ID, M); else ZinqMsg.zinqMsg_AddF64ArrayUTF(m, "f", F64, 3, ID, M); }
            else if (u) ZinqMsg.zinqMsg_UpdateF64Array(m, F, 1, F64, 3, ID, M); else ZinqMsg.zinqMsg_AddF64Array(m, F, 1, F64, 3, ID, M);
        }, (m, i, n) -> { double[] a = new double[n]; ZinqMsg.zinqMsg_GetF64Array(m, i, a, M); return a; }, F64, true),
    };

    static long[] msgs(long parent, int index) {
        long[] handles = new long[(int) ZinqMsg.zinqMsg_GetFieldCount(parent, index, M)];
        ZinqMsg.zinqMsg_GetMsgArray(parent, index, handles, M);
        return handles;
    }

    public static void main(String[] args) {
        Check.loadNatives();
        Check.eq(0, Zinq.zinq_InitializeNative(), "start-up");
        new Cases()
            .add("numericInEveryForm", () -> {
                for (Kind k : KINDS) {
                    Forms.each(k.name, (m, update, utf, what) -> {
                        k.set.run(m, update, utf);
                        Check.eq(3L, ZinqMsg.zinqMsg_GetFieldCount(m, 1, M), what + ", count");
                        Check.eq(k.expected, k.get.read(m, 1, 3), what);
                        k.set.run(m, true, utf);
                        Check.eq(2, ZinqMsg.zinqMsg_GetNumFields(m, M), what + ", after an update");
                    });
                }
            })
            .add("noStringNameUpdateOfU64Arrays", () -> {
                for (java.lang.reflect.Method method : ZinqMsg.class.getDeclaredMethods())
                    Check.that(!method.getName().equals("zinqMsg_UpdateU64ArrayUTF"), "declared");
            })
            .add("unsignedBytesOnTheWire", () -> {
                long m = ZinqMsg.zinqMsg_Create();
                ZinqMsg.zinqMsg_AddU8Array(m, F, 1, new short[] {256, 255, -1}, 3, ID, M);
                byte[] image = ZinqMsg.zinqMsg_GetAsBytes(m, M);
                Check.eq("00 FF FF", Check.hex(Arrays.copyOfRange(image, image.length - 3, image.length)), "U8 elements");
                ZinqMsg.zinqMsg_Destroy(m, M);
            })
            .add("countsFromJava", () -> {
                long m = ZinqMsg.zinqMsg_Create();
                ZinqMsg.zinqMsg_AddI32Array(m, F, 1, new int[] {1, 2, 3, 4, 5}, 2, ID, M);
                Check.eq(2L, ZinqMsg.zinqMsg_GetFieldCount(m, 0, M), "the Java count, not the array's");
                Check.status(33, () -> ZinqMsg.zinqMsg_AddI32Array(m, F, 1, new int[] {1}, 0, ID, M), "count 0");
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> ZinqMsg.zinqMsg_AddI32Array(m, F, 1, new int[] {1, 2}, 3, ID, M), "count beyond the array");
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> ZinqMsg.zinqMsg_AddU16Array(m, F, 1, new int[] {1, 2}, -1, ID, M), "negative count");
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> ZinqMsg.zinqMsg_GetI32Array(m, 0, new int[1], M), "getter into a short array");
                Check.status(31, () -> ZinqMsg.zinqMsg_GetF64Array(m, 0, new double[2], M), "F64 elements of an I32 array");
                Check.eq(1, ZinqMsg.zinqMsg_GetNumFields(m, M), "nothing else added");
                ZinqMsg.zinqMsg_Destroy(m, M);
            })
            .add("stringArrays", () -> {
                long m = ZinqMsg.zinqMsg_Create();
                ZinqMsg.zinqMsg_AddStringArray(m, F, 1, new Object[] {Check.b("ab"), new byte[0]}, 2, ID, M);
                Object[] got = ZinqMsg.zinqMsg_GetStringArray(m, 0, M);
                Check.eq(2, got.length, "two strings");
                Check.eq("ab", Check.s((byte[]) got[0]), "first");
                Check.eq(0, ((byte[]) got[1]).length, "the empty one");
                ZinqMsg.zinqMsg_UpdateStringArrayUTF(m, "f", new Object[] {Check.b("x")}, 1, ID, M);
                Check.eq(1, ZinqMsg.zinqMsg_GetStringArray(m, 0, M).length, "updated");
                Object[][] refused = {
                    {new Object[] {Check.b("a")}, 0, "count 0"},
                    {new Object[] {Check.b("a"), null}, 2, "a null element"},
                    {new Object[] {Check.b("a"), "not bytes"}, 2, "an element that is no byte[]"},
                };
                for (Object[] r : refused) {
                    Check.status(3, () -> ZinqMsg.zinqMsg_AddStringArray(m, Check.b("g"), 1, (Object[]) r[0], (Integer) r[1], ID, M), (String) r[2]);
                    Check.status(3, () -> ZinqMsg.zinqMsg_AddStringArrayUTF(m, "g", (Object[]) r[0], (Integer) r[1], ID, M), (String) r[2]);
                }
                Check.eq(1, ZinqMsg.zinqMsg_GetNumFields(m, M), "nothing added by the refused ones");
                Check.status(31, () -> ZinqMsg.zinqMsg_GetMsgArray(m, 0, new long[1], M), "messages of a string array");
                ZinqMsg.zinqMsg_Destroy(m, M);
            })
            .add("messageArrays", () -> {
                long a = ZinqMsg.zinqMsg_Create(), b = ZinqMsg.zinqMsg_Create();
                ZinqMsg.zinqMsg_AddI32(a, Check.b("n"), 1, 1, ID, M);
                ZinqMsg.zinqMsg_AddI32(b, Check.b("n"), 1, 2, ID, M);
                long m = ZinqMsg.zinqMsg_Create();
                ZinqMsg.zinqMsg_AddMsgArray(m, F, 1, new long[] {a, b}, 2, ID, M);
                ZinqMsg.zinqMsg_UpdateMsgArrayUTF(m, "g", new long[] {b}, 1, ID, M);
                long[] handles = msgs(m, 0);
                Check.eq(2, handles.length, "two messages");
                for (long h : handles) {
                    Check.that(h > 0xFFFF_FFFFL, "whole addresses: " + Long.toHexString(h));
                    ZinqMsg.zinqMsg_Destroy(h, M); // the parent's: refused
                }
                Check.eq(1, ZinqMsg.zinqMsg_GetI32(handles[0], 0, M), "first, after a destroy");
                Check.eq(2, ZinqMsg.zinqMsg_GetI32(handles[1], 0, M), "second, after a destroy");
                Check.eq(1, msgs(m, 1).length, "the update added g");
                Check.status(3, () -> ZinqMsg.zinqMsg_AddMsgArray(m, Check.b("h"), 1, new long[] {a}, 0, ID, M), "count 0");
                Check.status(3, () -> ZinqMsg.zinqMsg_AddMsgArrayUTF(m, "h", new long[] {a}, 0, ID, M), "count 0");
                Check.raises(ArrayIndexOutOfBoundsException.class, null,
                        () -> ZinqMsg.zinqMsg_AddMsgArray(m, Check.b("h"), 1, new long[] {a}, 2, ID, M), "count beyond the array");
                // A 0 handle among good ones names no message: refused whole, in every form.
                Check.status(3, () -> ZinqMsg.zinqMsg_AddMsgArray(m, Check.b("h"), 1, new long[] {a, 0}, 2, ID, M), "0 handle, add");
                Check.status(3, () -> ZinqMsg.zinqMsg_AddMsgArrayUTF(m, "h", new long[] {0, a}, 2, ID, M), "0 handle, add UTF");
                Check.status(3, () -> ZinqMsg.zinqMsg_UpdateMsgArray(m, Check.b("h"), 1, new long[] {0}, 1, ID, M), "0 handle, update");
                Check.status(3, () -> ZinqMsg.zinqMsg_UpdateMsgArrayUTF(m, "g", new long[] {a, 0}, 2, ID, M), "0 handle, update UTF");
                Check.eq(2, ZinqMsg.zinqMsg_GetNumFields(m, M), "nothing added by the refused ones");
                Check.eq(1, msgs(m, 1).length, "g unchanged by the refused update");
                for (long x : new long[] {m, a, b}) ZinqMsg.zinqMsg_Destroy(x, M);
            })
            .run(args);
    }
}
