package javanewtest;

import com.quillix.zinq.ZinqMsg;

/**
 * The four ways a field is set (add or update, with a byte-form or a String name): each runs
 * on a fresh message that already holds one field ("other", index 0), so the field under test
 * is at index 1; the message is destroyed afterwards.
 */
public final class Forms {
    private Forms() {
    }

    public interface Body {
        void run(long m, boolean update, boolean utf, String what) throws Exception;
    }

    public static void each(String kind, Body body) throws Exception {
        ZinqMsg msg = new ZinqMsg();
        for (int form = 0; form < 4; form++) {
            boolean update = (form & 1) != 0, utf = (form & 2) != 0;
            String what = kind + (update ? " update" : " add") + (utf ? " String name" : " byte name");
            long m = ZinqMsg.zinqMsg_Create();
            ZinqMsg.zinqMsg_AddI32(m, Check.b("other"), 5, 0, (short) 0, msg);
            try {
                body.run(m, update, utf, what);
            } finally {
                ZinqMsg.zinqMsg_Destroy(m, msg);
            }
        }
    }
}
