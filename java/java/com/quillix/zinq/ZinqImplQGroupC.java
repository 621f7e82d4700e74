package com.quillix.zinq;

/** The natives of queue groups, named by their handles. */
public class ZinqImplQGroupC {
    public native int natCreate() throws ZinqException;

    public native void natDestroy(int handle) throws ZinqException;

    public native void natAdd(int handle, int queueHandle) throws ZinqException;

    public native void natRemove(int handle, int queueHandle) throws ZinqException;

    public native void natDispatch(int handle) throws ZinqException;

    public native boolean natTimedDispatch(int handle, double timeout) throws ZinqException;
}
