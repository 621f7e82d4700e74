package com.quillix.zinq;

/** Event queues. Declarations of the natives only. */
public class ZinqQueue {
    public static native int zinqQueue_Create();
    public static native void zinqQueue_Destroy(int id);
    public static native void zinqQueue_SetName(int id, byte[] nameBytes, int nameBytesLength);
    public static native byte[] zinqQueue_GetName(int id);
    public static native int zinqQueue_GetCount(int id);
    public static native Object zinqQueue_TimedDispatch(int id, double timeout);
    public static native void zinqQueue_SetPriority(int id, int priority);
    public static native int zinqQueue_GetPriority(int id);
    public static native void zinqQueue_SetLimitPolicy(int id, int limitPolicy, int maxEvents, int discardAmount);
    public static native int zinqQueue_GetLimitPolicy(int id);
    public static native int zinqQueue_GetMaxEvents(int id);
    public static native int zinqQueue_GetDiscardAmount(int id);
}
