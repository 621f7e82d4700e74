package com.quillix.zinq;

/** A listener or timer: the natives call invoke for each message (null for a timer). */
public class ZinqEvent {
    /** The native record of the event while it exists; written by the natives only. */
    byte[] _jniptr;

    public void invoke(ZinqMsg msg) {
    }

    /** Caches invoke for the natives. */
    public static native void initIDs();
}
