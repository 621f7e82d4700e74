package com.quillix.zinq;

/** A fault-tolerance monitor: the natives call invoke with the number of active members. */
public class ZinqFtMonitor {
    /** The native record of the monitor while it exists; written by the natives only. */
    byte[] _jniptr;

    public void invoke(int activeMembers) {
    }

    public native void natCreate(int tportc, int queuec, byte[] jGroupName, double jLostInterval)
            throws ZinqException;

    public native void natDestroy() throws ZinqException;
}
