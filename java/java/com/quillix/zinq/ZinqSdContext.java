package com.quillix.zinq;

/** The credentials of the links to a secure daemon, for the whole process. */
public final class ZinqSdContext {
    private ZinqSdContext() {
    }

    public static native void natSetDaemonCert(byte[] jDaemonName, byte[] jDaemonCert) throws ZinqException;

    public static native void natSetUserCertWithKey(byte[] jUserCertWithKey, byte[] jPassword)
            throws ZinqException;

    public static native void natSetUserCertWithKeyBin(byte[] jUserCertWithKey, byte[] jPassword)
            throws ZinqException;

    public static native void natSetUserNameWithPassword(byte[] jUserName, byte[] jPassword)
            throws ZinqException;
}
