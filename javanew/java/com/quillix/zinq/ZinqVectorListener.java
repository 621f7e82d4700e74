package com.quillix.zinq;

/** A vector listener: up to 128 messages per callback, collected on the dispatching thread. */
public class ZinqVectorListener extends ZinqEvent {
    public native int zinqEvent_CreateVectorListener(int queueId, int transportId, byte[] subjectBytes, int subjectBytesLength, int cb);
    public static native int getDispatchedMsgsHandle(long[] msgArray);
}
