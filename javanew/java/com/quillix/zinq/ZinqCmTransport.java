package com.quillix.zinq;

/** Certified transports: operations on the id of a certified transport. Declarations of the natives only. */
public class ZinqCmTransport {
    public static native int zinqcmTransport_Create(int transportId, byte[] cmNameBytes, int cmNameBytesLength, boolean requestOld, byte[] ledgerNameBytes, int ledgerNameBytesLength, boolean syncLedger, byte[] relayAgentBytes, int relayAgentBytesLength);
    public static native void zinqcmTransport_Destroy(int id);
    public static native void zinqcmTransport_DestroyEx(int id);
    public static native void zinqcmTransport_Send(int id, long handle, Object msg);
    public static native long zinqcmTransport_SendRequest(int id, long handle, double timeout, Object msg);
    public static native void zinqcmTransport_SendReply(int id, long replyHandle, long requestHandle, Object reply, Object request);
    public static native void zinqcmTransport_AllowListener(int id, byte[] cmNameBytes, int cmNameBytesLength);
    public static native void zinqcmTransport_DisallowListener(int id, byte[] cmNameBytes, int cmNameBytesLength);
    public static native void zinqcmTransport_AddListener(int id, byte[] cmNameBytes, int cmNameBytesLength, byte[] subjectBytes, int subjectBytesLength);
    public static native void zinqcmTransport_RemoveListener(int id, byte[] cmNameBytes, int cmNameBytesLength, byte[] subjectBytes, int subjectBytesLength);
    public static native void zinqcmTransport_RemoveSendState(int id, byte[] subjectBytes, int subjectBytesLength);
    public static native void zinqcmTransport_ExpireMessages(int id, byte[] subjectBytes, int subjectBytesLength, long sequenceNumber);
    public static native void zinqcmTransport_SyncLedger(int id);
    public static native void zinqcmTransport_ConnectToRelayAgent(int id);
    public static native void zinqcmTransport_DisconnectFromRelayAgent(int id);
    public static native void zinqcmTransport_SetDefaultCMTimeLimit(int id, double timeLimit);
    public static native void zinqcmTransport_ReviewLedger(int id, byte[] subjectBytes, int subjectBytesLength, Object ledgerInfo);
    public static native void zinqcmTransport_SetPublisherInactivityDiscardInterval(int id, int timeout);
}
