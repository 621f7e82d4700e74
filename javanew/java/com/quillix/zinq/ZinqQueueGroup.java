package com.quillix.zinq;

/** Queue groups. Declarations of the natives only. */
public class ZinqQueueGroup {
    public static native int zinqQueueGroup_Create();
    public static native boolean zinqQueueGroup_Destroy(int id);
    public static native void zinqQueueGroup_Add(int groupId, int queueId);
    public static native void zinqQueueGroup_Remove(int groupId, int queueId);
    public static native Object zinqQueueGroup_TimedDispatch(int id, double timeout);
}
