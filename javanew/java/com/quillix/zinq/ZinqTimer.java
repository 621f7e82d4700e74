package com.quillix.zinq;

/** A repeating timer. */
public class ZinqTimer extends ZinqEvent {
    public native int zinqEvent_CreateTimer(int queueId, double interval);
    public static native double zinqEvent_GetInterval(int timerId);
    public static native void zinqEvent_ResetTimerInterval(int timerId, double interval);
}
