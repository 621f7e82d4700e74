package com.quillix.zinq;

/** The start of the native layer. */
public final class Zinq {
    private Zinq() {
    }

    /** Prepares the natives' calls into Java; once, after the library is loaded. */
    public static native void initLib();
}
