package javaoldtest;

import com.quillix.zinq.ZinqEvent;
import com.quillix.zinq.ZinqMsg;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/** A listener or timer that keeps each invoke: the message (null for a timer) and the thread. */
class Recorder extends ZinqEvent {
    static final class Call {
        final ZinqMsg msg;
        final Thread thread;

        Call(ZinqMsg msg, Thread thread) {
            this.msg = msg;
            this.thread = thread;
        }
    }

    final LinkedBlockingQueue<Call> calls = new LinkedBlockingQueue<>();
    /** Thrown by the next invoke, once. */
    volatile RuntimeException toThrow;

    @Override
    public void invoke(ZinqMsg msg) {
        calls.add(new Call(msg, Thread.currentThread()));
        RuntimeException t = toThrow;
        if (t != null) {
            toThrow = null;
            throw t;
        }
    }

    /** The next call, waiting at most the seconds; null if none came. */
    Call next(double seconds) throws InterruptedException {
        return calls.poll((long) (seconds * 1000), TimeUnit.MILLISECONDS);
    }
}
