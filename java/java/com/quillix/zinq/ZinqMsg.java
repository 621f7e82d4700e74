package com.quillix.zinq;

/**
 * A message as it crosses the natives: the image of its data, its send and reply subjects
 * (null when it has none) and the image of its other envelope fields (null when not asked).
 */
public class ZinqMsg {
    public final byte[] data;
    public final byte[] sendSubject;
    public final byte[] replySubject;
    public final byte[] envelope;

    public ZinqMsg(byte[] data, byte[] sendSubject, byte[] replySubject, byte[] envelope) {
        this.data = data;
        this.sendSubject = sendSubject;
        this.replySubject = replySubject;
        this.envelope = envelope;
    }

    /** Caches this class's constructor for the natives. */
    public static native void initMsgIDs();
}
