package com.quillix.zinq;

/** A virtual circuit over a parent transport. Declarations of the natives only. */
public class ZinqVcTransport extends ZinqTransport {
    public static native long zinqTransport_CreateAcceptVc(int parentTransport, byte[] subjectBytes);
    public static native int zinqTransport_CreateConnectVc(int parentTransport, byte[] subjectBytes, int subjectBytesLength);
    public static native void zinqTransport_WaitForVcConnection(int id, double timeout);
}
