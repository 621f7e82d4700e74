package com.quillix.zinq;

/**
 * Process-wide credentials for links to a secure daemon ("ssl:" daemons); only the library
 * zinqnativesd has these natives.
 */
public class ZinqSdContext {
    public static native void zinqSecureDaemon_SetDaemonCert(byte[] daemonNameBytes, int daemonNameBytesLength, byte[] daemonCertBytes, int daemonCertBytesLength);
    public static native void zinqSecureDaemon_SetUserCertWithKey(byte[] userCertWithKeyBytes, int userCertWithKeyBytesLength, byte[] passwordBytes, int passwordBytesLength);
    public static native void zinqSecureDaemon_SetUserCertWithKeyBin(byte[] userCertWithKeyBytes, int userCertWithKeyBytesLength, byte[] passwordBytes, int passwordBytesLength);
    public static native void zinqSecureDaemon_SetUserNameWithPassword(byte[] userNameBytes, int userNameBytesLength, byte[] passwordBytes, int passwordBytesLength);
}
