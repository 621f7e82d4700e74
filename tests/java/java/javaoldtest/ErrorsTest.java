package javaoldtest;

import static javaoldtest.Lib.C;
import static javaoldtest.Lib.Q;
import static javaoldtest.Lib.T;

import com.quillix.zinq.ZinqEvent;
import com.quillix.zinq.ZinqException;
import java.util.Arrays;
import javatest.Cases;
import javatest.Check;

/** How the natives report: status texts with their statuses, and `_jniptr` that names nothing. */
public final class ErrorsTest {
    static final String WRONG_LENGTH = "Wrong length of byte array for jniptr ";

    interface Native {
        void call(ZinqEvent timer) throws Exception;
    }

    public static void main(String[] args) throws Exception {
        Lib.open();
        int q = Q.natCreateQueue(0);
        byte[] image = Image.of("a", "b");
        byte[] long258 = new byte[258], long257 = new byte[257];
        Arrays.fill(long258, (byte) 'x');
        Arrays.fill(long257, (byte) 'x');
        new Cases()
            .add("statusesCarryTheirTexts", () -> {
                // status, text, the call that fails with it
                Object[][] cases = {
                    {60, "Invalid event", (Check.Body) () -> C.natDestroyTimer(new ZinqEvent())},
                    {60, "Invalid event", (Check.Body) () -> C.natResetInterval(new ZinqEvent(), 1)},
                    {20, "Invalid subject", (Check.Body) () -> T.natSend(Lib.PROCESS, image, 0, long258, null)},
                    {20, "Invalid subject", (Check.Body) () -> T.natSend(Lib.PROCESS, image, 0, Check.b("A"), long258)},
                    {20, "Invalid subject", (Check.Body) () -> T.natCreateListener(Lib.PROCESS, new ZinqEvent(), q, long258)},
                    {20, "Invalid subject", (Check.Body) () -> T.natSend(Lib.PROCESS, image, 0, Check.b("A..B"), null)},
                    {45, "The contents of the message are corrupt", (Check.Body) () -> T.natSend(Lib.PROCESS, new byte[] {0, 0, 0, 9, 1}, 0, Check.b("A"), null)},
                    {62, "Invalid queue", (Check.Body) () -> Q.natGetCount(123456)},
                };
                for (Object[] c : cases) {
                    ZinqException e = Check.raises(ZinqException.class, (String) c[1], (Check.Body) c[2], "text of " + c[0]);
                    Check.eq(c[0], e.getStatus(), "status " + c[0]);
                }
                // 257 bytes fit the natives' buffer: the library judges the subject itself.
                Check.status(20, () -> T.natSend(Lib.PROCESS, image, 0, long257, null), "a subject too long for the library");
            })
            .add("jniptrOfTheWrongLengthIsRefused", () -> {
                // `_jniptr` holds an 8-byte address here: the 4 bytes of a 32-bit one are wrong.
                Object[][] cases = {
                    {new byte[4], WRONG_LENGTH},
                    {new byte[16], WRONG_LENGTH},
                    {new byte[0], "JNI failure: can not retrieve length of byte array for handle "},
                };
                Native[] natives = {C::natDestroyTimer, t -> C.natResetInterval(t, 1),
                                    t -> T.natDestroyListener(Lib.PROCESS, t, 0), C::natSignalDisp, C::natDestroyDisp};
                for (Object[] c : cases) {
                    for (Native n : natives) {
                        ZinqEvent timer = new ZinqEvent();
                        Lib.setJniptr(timer, (byte[]) c[0]);
                        Check.raises(RuntimeException.class, (String) c[1], () -> n.call(timer),
                                ((byte[]) c[0]).length + " bytes");
                    }
                }
            })
            .add("jniptrNamingNoRecordIsNoEvent", () -> {
                // An address nobody made, and one of another kind of record.
                ZinqEvent forged = new ZinqEvent();
                Lib.setJniptr(forged, new byte[] {8, 7, 6, 5, 4, 3, 2, 1});
                Check.status(60, () -> C.natDestroyTimer(forged), "a forged address");
                Check.status(60, () -> C.natResetInterval(forged, 1), "a forged address again");
                ZinqEvent listener = new ZinqEvent();
                T.natCreateListener(Lib.PROCESS, listener, q, Check.b("ERR.KIND"));
                ZinqEvent asTimer = new ZinqEvent();
                Lib.setJniptr(asTimer, Lib.jniptr(listener));
                Check.status(60, () -> C.natDestroyTimer(asTimer), "a listener's record as a timer's");
                T.natDestroyListener(Lib.PROCESS, listener, 0);
            })
            .add("destroyClearsJniptrSoASecondDestroyIsNoEvent", () -> {
                ZinqEvent timer = new ZinqEvent(), copy = new ZinqEvent();
                C.natCreateTimer(timer, q, 60);
                byte[] record = Lib.jniptr(timer);
                Check.eq(8, record.length, "an 8-byte address");
                Lib.setJniptr(copy, record);
                C.natDestroyTimer(timer);
                Check.status(60, () -> C.natDestroyTimer(timer), "a second destroy");
                Check.eq(null, Lib.jniptr(timer), "cleared at the first destroy");
                Check.status(60, () -> C.natDestroyTimer(copy), "the same record through a stale copy");
                Check.status(60, () -> C.natResetInterval(copy, 1), "a stale copy reset");
                ZinqEvent listener = new ZinqEvent();
                T.natCreateListener(Lib.PROCESS, listener, q, Check.b("ERR.TWICE"));
                T.natDestroyListener(Lib.PROCESS, listener, 0);
                Check.status(60, () -> T.natDestroyListener(Lib.PROCESS, listener, 0), "a listener destroyed twice");
            })
            .run(args);
    }
}
