package com.quillix.zinq;

/**
 * An event of the library. A timed dispatch that waited in vain returns a new instance that
 * is none of the registered events.
 */
public class ZinqEvent {
    public ZinqEvent() {
    }

    public static native void zinqEvent_Destroy(int id);
}
