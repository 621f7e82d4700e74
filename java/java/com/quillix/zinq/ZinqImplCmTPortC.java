package com.quillix.zinq;

/**
 * The natives of certified transports and distributed queue members, named by their handles.
 * Certified messages carry their envelope both ways: the sender name, sequence number and
 * time limit travel there.
 */
public class ZinqImplCmTPortC {
    public native int natCreate(int handle, byte[] jcmname, boolean jrequestOld, byte[] jledgerName,
            boolean jsyncLedger, byte[] jrelayAgent) throws ZinqException;

    public native void natDestroy(int handle, int jType) throws ZinqException;

    /** Returns once the library is done with the transport (a queue member: has left the queue). */
    public native void natDestroyEx(int handle, int jType) throws ZinqException;

    /** Confirmation stays automatic until natSetExplConfirm. */
    public native void natCreateListener(int handle, Object listener, int qHandle, byte[] jsubject)
            throws ZinqException;

    public native void natDestroyListener(int handle, Object listener, int jextra) throws ZinqException;

    public native void natSetExplConfirm(Object listener) throws ZinqException;

    public native void natConfirmMsg(Object jlistener, byte[] jEnvBytes, int jArrayLen,
            byte[] jSendSubjectBytes, byte[] jReplySubjectBytes) throws ZinqException;

    public native void natAllowListener(int handle, byte[] jcmName) throws ZinqException;

    public native void natDisallowListener(int handle, byte[] jname) throws ZinqException;

    public native void natAddListener(int handle, byte[] jcmName, byte[] jsubject) throws ZinqException;

    public native void natRemoveListener(int handle, byte[] jname, byte[] jsubject) throws ZinqException;

    public native void natRemovePubState(int handle, byte[] jsubject) throws ZinqException;

    public native void natExpireMessages(int handle, byte[] jsubject, long sequenceNumber)
            throws ZinqException;

    /** The connection completes when the agent confirms it (RELAY.CONNECTED). */
    public native void natConnRelayAgent(int handle) throws ZinqException;

    public native void natDisconnRelayAgent(int handle) throws ZinqException;

    public native void natSyncLedger(int handle) throws ZinqException;

    public native void natSetDefTimeLimit(int handle, double jTimeLimit) throws ZinqException;

    public native double natGetDefTimeLimit(int handle) throws ZinqException;

    public native void natSetPublisherInactivityDiscardInterval(int handle, int timeout)
            throws ZinqException;

    /** Calls jcmtport.invokeReview(jcallback, subject, summary, jclosure) per item until true. */
    public native void natReviewLedger(int handle, Object jcmtport, Object jcallback, byte[] jsubject,
            Object jclosure) throws ZinqException;

    /** The message's envelope after the send, with the certified fields the send added. */
    public native byte[] natSend(int handle, byte[] jMsgBytes, int jMsgBytesLen, byte[] jEnvBytes,
            int jEnvBytesLen, byte[] jSendSubject, byte[] jReplySubject) throws ZinqException;

    /** {the reply as a ZinqMsg with envelope or null, the request's envelope after the call}. */
    public native Object natSendRequest(int handle, byte[] jMsgBytes, int jMsgBytesLen, byte[] jEnvBytes,
            int jEnvBytesLen, byte[] jSendSubject, double jTimeout) throws ZinqException;

    public native int natCmdCreate(int handle, byte[] jCmName, int workerWeight, int workerTasks,
            int schedulerWeight, double schedulerHeartbeat, double schedulerActivation) throws ZinqException;

    public native void natCmdSetCompleteTime(int handle, double completeTime) throws ZinqException;

    public native void natCmdSetWorkerTasks(int handle, int workerTasks) throws ZinqException;

    public native void natCmdSetWorkerWeight(int handle, int workerWeight) throws ZinqException;

    public native void natCmdSetTaskBacklogLimitInBytes(int handle, int byteLimit) throws ZinqException;

    public native void natCmdSetTaskBacklogLimitInMessages(int handle, int msgLimit) throws ZinqException;

    public native int natCmdGetUnassignedMessageCount(int handle) throws ZinqException;
}
