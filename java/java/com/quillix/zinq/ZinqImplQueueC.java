package com.quillix.zinq;

/** The natives of queues, named by their handles. */
public class ZinqImplQueueC {
    /** The default queue (1) when asked, else a new queue. */
    public native int natCreateQueue(int defaultQueue) throws ZinqException;

    public native void natDestroyQueue(int handle) throws ZinqException;

    /** Dispatches one event, waiting as long as it takes. */
    public native void natDispatch(int handle) throws ZinqException;

    /** Dispatches one event; false when none came within the timeout. */
    public native boolean natTimedDispatch(int handle, double timeout) throws ZinqException;

    public native int natGetCount(int handle) throws ZinqException;

    public native int natGetPriority(int handle) throws ZinqException;

    public native void natSetPriority(int handle, int priority) throws ZinqException;

    public native int natGetLimitPolicy(int handle) throws ZinqException;

    public native int natGetMaxEvents(int handle) throws ZinqException;

    public native int natGetDiscardAmount(int handle) throws ZinqException;

    public native void natSetLimitPolicy(int handle, int policy, int maxEvents, int discardAmount)
            throws ZinqException;

    public native void natSetName(int handle, byte[] jname) throws ZinqException;
}
