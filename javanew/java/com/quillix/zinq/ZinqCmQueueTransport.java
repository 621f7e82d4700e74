package com.quillix.zinq;

/** A member of a distributed queue, on the id of its certified transport. */
public class ZinqCmQueueTransport extends ZinqCmTransport {
    public static native int zinqcmTransport_CreateDistributedQueueEx(int transportId, byte[] cmNameBytes, int cmNameBytesLength, int workerWeight, int workerTasks, short schedulerWeight, double schedulerHeartbeat, double schedulerActivation);
    public static native void zinqcmTransport_SetCompleteTime(int id, double completeTime);
    public static native void zinqcmTransport_SetTaskBacklogLimitInBytes(int id, int limitInBytes);
    public static native void zinqcmTransport_SetTaskBacklogLimitInMessages(int id, int limitInMessages);
    public static native void zinqcmTransport_SetWorkerWeight(int id, int workerWeight);
    public static native void zinqcmTransport_SetWorkerTasks(int id, int workerTasks);
    public static native int zinqcmTransport_GetUnassignedMessageCount(int id);
}
