package javaoldtest;

import com.quillix.zinq.ZinqCmTransport;
import com.quillix.zinq.ZinqEvent;
import com.quillix.zinq.ZinqFtMember;
import com.quillix.zinq.ZinqFtMonitor;
import com.quillix.zinq.ZinqMsg;

/** Java objects that the C++ test of the utilities calls and reads (tests/java/qzjni_test.cpp). */
public final class Probe {
    private Probe() {
    }

    /** An exception of each constructor shape, telling which one made it. */
    public static final class Shapes extends RuntimeException {
        private static final long serialVersionUID = 1L;
        public final String shape;
        public final int code;

        public Shapes(String message, int code) {
            super(message);
            this.shape = "(String,int)";
            this.code = code;
        }

        public Shapes(String message) {
            super(message);
            this.shape = "(String)";
            this.code = -1;
        }

        public Shapes(int code) {
            this.shape = "(int)";
            this.code = code;
        }

        public Shapes() {
            this.shape = "()";
            this.code = -1;
        }
    }

    /** An event that keeps its last call; throws from it when asked. */
    public static final class Event extends ZinqEvent {
        public volatile ZinqMsg msg;
        public volatile Thread thread;
        public volatile int calls;
        public volatile boolean throwNext;

        @Override
        public void invoke(ZinqMsg m) {
            msg = m;
            thread = Thread.currentThread();
            calls++;
            if (throwNext) {
                throwNext = false;
                throw new IllegalStateException("thrown by the probe");
            }
        }
    }

    public static final class Member extends ZinqFtMember {
        public volatile int action = -1;

        @Override
        public void invoke(int a) {
            action = a;
            if (a < 0) throw new IllegalStateException("a negative action");
        }
    }

    public static final class Monitor extends ZinqFtMonitor {
        public volatile int active = -1;

        @Override
        public void invoke(int n) {
            active = n;
        }
    }

    /** A certified transport whose review answers false (0), true (1) or throws (2). */
    public static final class Transport extends ZinqCmTransport {
        public volatile int answer;
        public volatile Object callback, closure;
        public volatile byte[] subject;
        public volatile ZinqMsg msg;

        @Override
        public boolean invokeReview(Object callback, byte[] subject, ZinqMsg msg, Object closure) {
            this.callback = callback;
            this.subject = subject;
            this.msg = msg;
            this.closure = closure;
            if (answer == 2) throw new IllegalStateException("the review failed");
            return answer == 1;
        }
    }

    /** Whether the thread is a daemon and its name, as Java sees it. */
    public static String describe(Thread t) {
        return (t.isDaemon() ? "daemon " : "") + t.getName() + (t.isAlive() ? " alive" : " ended");
    }
}
