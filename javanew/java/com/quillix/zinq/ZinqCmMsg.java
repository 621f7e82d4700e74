package com.quillix.zinq;

/** The certified fields of a received message. */
public class ZinqCmMsg {
    public static native int zinqMsg_GetCMSender(long handle, byte[] senderBytes, Object msg);
    public static native long zinqMsg_GetCMSequence(long handle, Object msg);
    public static native double zinqMsg_GetCMTimeLimit(long handle, Object msg);
    public static native void zinqMsg_SetCMTimeLimit(long handle, double timeLimit, Object msg);
}
