package com.quillix.zinq;

/** A fault-tolerance member: the natives call invoke with each action. */
public class ZinqFtMember {
    /** The native record of the member while it exists; written by the natives only. */
    byte[] _jniptr;

    public void invoke(int action) {
    }

    public native void natCreate(int tportc, int queuec, byte[] jGroupName, int jWeight, int jActiveGoal,
            double jHeartbeat, double jPreparation, double jActivation) throws ZinqException;

    public native void natDestroy() throws ZinqException;

    public native void natSetWeight(int jWeight) throws ZinqException;
}
