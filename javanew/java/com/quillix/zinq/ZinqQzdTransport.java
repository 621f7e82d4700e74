package com.quillix.zinq;

/** A transport connected to a daemon. Declarations of the natives only. */
public class ZinqQzdTransport extends ZinqTransport {
    public static native int zinqTransport_Create(byte[] serviceBytes, int serviceLength, byte[] networkBytes, int networkLength, byte[] daemonBytes, int daemonLength);
    public static native void zinqTransport_SetBatchMode(int transportId, int mode);
}
