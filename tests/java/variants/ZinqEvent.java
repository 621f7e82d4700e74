package com.quillix.zinq;

/** ZinqEvent without invoke: every look-up of it by the natives fails. */
public class ZinqEvent {
    byte[] _jniptr;

    public static native void initIDs();
}
