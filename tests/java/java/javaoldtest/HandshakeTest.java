package javaoldtest;

import static javaoldtest.Lib.C;
import static javaoldtest.Lib.Q;

import com.quillix.zinq.ZinqException;
import com.quillix.zinq.ZinqImplThread;
import javatest.Cases;
import javatest.Check;

/** The version handshake, open and close, in a VM whose library starts closed. */
public final class HandshakeTest {
    static final String JAR_MISMATCH =
            "Version mismatch: zinqj shared library version 8.4 does not match version of .JAR file ";

    public static void main(String[] args) {
        Lib.start();
        new Cases()
            .add("mismatchesAreRefusedAndLeaveTheLibraryClosed", () -> {
                int[][] versions = {{8, 5}, {8, 3}, {7, 4}, {9, 4}, {8, 104}};
                for (int[] v : versions) {
                    ZinqException e = Check.raises(ZinqException.class, JAR_MISMATCH + v[0] + "." + v[1],
                            () -> C.natOpenLib(v[0], v[1], 0), "classes of " + v[0] + "." + v[1]);
                    Check.eq(22, e.getStatus(), "the status of " + v[0] + "." + v[1]);
                }
                // Nothing was opened: the library refuses to make a queue.
                Check.status(4, () -> Q.natCreateQueue(0), "a queue of a closed library");
            })
            .add("openReturnsTheLayersVersionAndCloseCloses", () -> {
                // The update is not compared.
                Check.eq(0x080405, C.natOpenLib(8, 4, 0), "the packed version");
                Check.eq(0x080405, C.natOpenLib(8, 4, 77), "a second open");
                int q = Q.natCreateQueue(0);
                Check.that(q > 1000, "a queue of the open library: " + q);
                Q.natDestroyQueue(q);
                C.natCloseLib();
                Check.that(Q.natCreateQueue(0) > 1000, "still open after one of two closes");
                C.natCloseLib();
                Check.status(4, () -> Q.natCreateQueue(0), "a queue after the last close");
            })
            .add("threadRunDoesNothing", () -> new ZinqImplThread().natRun(new byte[] {1, 2, 3}, 7))
            .add("addOnVersions", () -> {
                Check.eq("8.4.5", C.natGetFtVersion(), "fault tolerance");
                Check.eq("8.4.5", C.natGetCmVersion(), "certified messaging");
            })
            .run(args);
    }
}
