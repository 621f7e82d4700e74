package com.quillix.zinq;

/**
 * A member of a fault-tolerance group. A timed dispatch returns the object when its callback
 * ran; getDispatchedAction then tells the action (4: a prepare and an activate together).
 */
public class ZinqFtMember extends ZinqEvent {
    public native int zinqftMember_Create(int queueId, int transportId, byte[] groupNameBytes, int groupNameBytesLength, int weight, int activeGoal, double heartbeatInterval, double preparationInterval, double activationInterval);
    public static native void zinqftMember_Destroy(int memberId);
    public static native void zinqftMember_SetWeight(int memberId, int weight);
    public static native int getDispatchedAction();
}
