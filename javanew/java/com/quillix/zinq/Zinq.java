package com.quillix.zinq;

/**
 * The library as a whole: open and close, object checks and the native layer's start-up.
 * Declarations of the natives only; zinq_InitializeNative runs once before any other native.
 */
public class Zinq {
    public static native int zinq_Open();
    public static native int zinq_Close();
    public static native boolean zinq_IsOpen();
    public static native boolean zinq_IsValid(int id, int type);
    public static native int zinq_InitializeNative();
    public static native void zinq_DisableQZDMReadyCheck();
    public static native int zinq_SetQZParameters(String[] array, int arrayLength);
    public static native int zinq_OpenEx(byte[] pathnameBytes, int pathnameLength);
    public static native boolean zinq_IsIPM();
    public static native String getCmVersion();
    public static native String getFtVersion();
}
