package com.quillix.zinq;

/** The natives of transports, named by their handles; messages cross as byte arrays. */
public class ZinqImplTPortC {
    /** A transport to a daemon, or the intra-process transport (10) for the extra "proc". */
    public native int natCreate(byte[] jservice, byte[] jnetwork, byte[] jdaemon, byte[] jextra)
            throws ZinqException;

    public native void natDestroy(int handle) throws ZinqException;

    public native byte[] natCreateInbox(int handle) throws ZinqException;

    public native void natCreateListener(int handle, Object listener, int qHandle, byte[] jsubject)
            throws ZinqException;

    public native void natDestroyListener(int handle, Object listener, int extra) throws ZinqException;

    public native void natSend(int handle, byte[] jMsgBytes, int jMsgBytesLen, byte[] jSendSubject,
            byte[] jReplySubject) throws ZinqException;

    /** The reply as a ZinqMsg, or null when none came within the timeout. */
    public native Object natSendRequest(int handle, byte[] jMsgBytes, int jMsgBytesLen,
            byte[] jSendSubject, double jTimeout) throws ZinqException;

    public native void natSetDescription(int handle, byte[] jDescription) throws ZinqException;

    public native void natRequestReliability(int handle, double jReliability) throws ZinqException;

    public native void natSetBatchMode(int handle, int jMode) throws ZinqException;

    public native int natCreateConnectVc(byte[] jConnectSubject, int handle) throws ZinqException;

    /** The new circuit's id (4 bytes, big-endian) followed by its connect subject. */
    public native byte[] natCreateAcceptVc(int handle) throws ZinqException;

    public native void natWaitForVcConnection(int handle, double jTimeout) throws ZinqException;
}
