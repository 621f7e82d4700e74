package com.quillix.zinq;

/** A listener: one message per callback, collected on the dispatching thread. */
public class ZinqListener extends ZinqEvent {
    public native int zinqEvent_CreateListener(int queueId, int transportId, byte[] subjectBytes, int subjectBytesLength);
    public static native long getDispatchedMsgHandle();
}
