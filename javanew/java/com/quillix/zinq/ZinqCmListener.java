package com.quillix.zinq;

/**
 * A certified listener: Java confirms each certified message and completes each task of a
 * distributed queue itself. Its messages are collected with ZinqListener.getDispatchedMsgHandle.
 */
public class ZinqCmListener extends ZinqEvent {
    public native int zinqcmEvent_CreateListener(int queueId, int transportId, byte[] subjectBytes, int subjectBytesLength);
    public static native void zinqcmEvent_Destroy(int eventId, boolean cancelAgreements);
    public static native void zinqcmEvent_SetExplicitConfirm(int eventId);
    public static native void zinqcmEvent_ConfirmMsg(int eventId, long handle, Object msg);
    public static native void zinqcmEvent_CompleteNonCertifiedMsg(int transportId, long handle);
}
