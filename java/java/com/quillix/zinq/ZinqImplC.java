package com.quillix.zinq;

/** The natives of the library, its dispatchers and timers; the object itself is not used. */
public class ZinqImplC {
    /** Opens the library for Java classes of the version; the layer's packed version. */
    public native int natOpenLib(int major, int minor, int update) throws ZinqException;

    public native void natCloseLib() throws ZinqException;

    /** On the dispatcher's own thread, which then dispatches the queue (or else the group). */
    public native void natCreateDisp(Object dispatcher, int queueHandle, int groupHandle);

    public native void natSignalDisp(Object dispatcher);

    public native void natDestroyDisp(Object dispatcher);

    public native void natCreateTimer(Object timer, int qHandle, double interval) throws ZinqException;

    public native void natDestroyTimer(Object timer) throws ZinqException;

    public native void natResetInterval(Object timer, double interval) throws ZinqException;

    public native String natGetFtVersion();

    public native String natGetCmVersion();
}
