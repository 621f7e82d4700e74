package javaoldtest;

import com.quillix.zinq.Zinq;
import com.quillix.zinq.ZinqEvent;
import com.quillix.zinq.ZinqException;
import com.quillix.zinq.ZinqImplC;
import com.quillix.zinq.ZinqImplQGroupC;
import com.quillix.zinq.ZinqImplQueueC;
import com.quillix.zinq.ZinqImplTPortC;
import java.lang.reflect.Field;
import java.util.function.BooleanSupplier;
import javatest.Check;

/** What the drivers of the older layer share: the natives' objects, start-up and dispatch. */
final class Lib {
    static final ZinqImplC C = new ZinqImplC();
    static final ZinqImplQueueC Q = new ZinqImplQueueC();
    static final ZinqImplQGroupC G = new ZinqImplQGroupC();
    static final ZinqImplTPortC T = new ZinqImplTPortC();
    static final int DEFAULT_QUEUE = 1;
    static final int WORK_QUEUE = 4;
    static final int PROCESS = 10;
    static final int VERSION = 0x080405;

    private Lib() {
    }

    /** The natives loaded and prepared for calls into Java. */
    static void start() {
        Check.loadNatives();
        Zinq.initLib();
    }

    /** Started, and the library opened for classes of this layer's version. */
    static void open() throws ZinqException {
        start();
        Check.eq(VERSION, C.natOpenLib(8, 4, 5), "open");
    }

    /** Dispatches the queue on this thread until the condition holds or the seconds pass. */
    static boolean dispatchUntil(int queue, BooleanSupplier condition, double seconds) throws ZinqException {
        long deadline = System.nanoTime() + (long) (seconds * 1e9);
        while (!condition.getAsBoolean()) {
            if (System.nanoTime() > deadline) return condition.getAsBoolean();
            Q.natTimedDispatch(queue, 0.02);
        }
        return true;
    }

    /** Sends string fields (name, value pairs) on the subject. */
    static void send(int transport, String subject, String reply, String... fields) throws ZinqException {
        byte[] image = Image.of(fields);
        T.natSend(transport, image, image.length, Check.b(subject), reply == null ? null : Check.b(reply));
    }

    private static Field field(Class<?> cls) throws NoSuchFieldException {
        Field f = cls.getDeclaredField("_jniptr");
        f.setAccessible(true);
        return f;
    }

    /** What an event object's `_jniptr` holds. */
    static byte[] jniptr(ZinqEvent event) throws ReflectiveOperationException {
        return (byte[]) field(ZinqEvent.class).get(event);
    }

    static void setJniptr(ZinqEvent event, byte[] value) throws ReflectiveOperationException {
        field(ZinqEvent.class).set(event, value);
    }
}
