package com.quillix.zinq;

/**
 * A Java thread that dispatches in a loop registers a wake-up cell, through which another
 * thread can make its wait end. Declarations of the natives only.
 */
public class ZinqDispatcher {
    public static native long zinqDispatchable_SetThreadKey();
    public static native void zinqDispatchable_Signal(int id, long threadKeyHandle);
    public static native void zinqDispatchable_ClearThreadKey(long handle);
}
