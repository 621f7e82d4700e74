package com.quillix.zinq;

/** A fault-tolerance member: the natives call invoke with each action. */
public class ZinqFtMember {
    /** The native record of the member while it exists; written by the natives only. */
    byte[] _jniptr;

    public void invoke(int action) {
    }
}
