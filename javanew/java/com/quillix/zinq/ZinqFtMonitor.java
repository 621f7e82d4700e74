package com.quillix.zinq;

/**
 * A monitor of a fault-tolerance group. A timed dispatch returns the object when the number of
 * active members changed; getActiveMembersCount then tells it.
 */
public class ZinqFtMonitor extends ZinqEvent {
    public native int zinqftMonitor_Create(int queueId, int transportId, byte[] groupNameBytes, int groupNameBytesLength, double lostInterval);
    public static native void zinqftMonitor_Destroy(int monitorId);
    public static native int getActiveMembersCount();
}
