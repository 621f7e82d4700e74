package com.quillix.zinq;

/** The natives of the classes' own threads. */
public class ZinqImplThread {
    public native void natRun(byte[] jniptr, int threadId);
}
