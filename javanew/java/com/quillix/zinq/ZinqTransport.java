package com.quillix.zinq;

/** Operations of every transport. Declarations of the natives only. */
public class ZinqTransport {
    public static native void zinqTransport_SetDescription(int transportId, byte[] descriptionBytes, int descriptionLength);
    public static native void zinqTransport_RequestReliability(int transportId, double reliability);
    public static native int zinqTransport_CreateInbox(int transportId, byte[] subjectBytes);
    public static native void zinqTransport_Send(int transportId, long messagePointer, Object msg);
    public static native void zinqTransport_Sendv(int transportId, long[] handleArray, int handleArrayLength, Object[] msgArray);
    public static native long zinqTransport_SendRequest(int transportId, long requestPointer, double timeout, Object request);
    public static native void zinqTransport_SendReply(int transportId, long replyPointer, long requestPointer, Object reply, Object request);
    public static native void zinqTransport_Destroy(int transportId);
    public static native void zinqTransport_SetBatchSize(int transportId, int numBytes);
}
