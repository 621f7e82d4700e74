package com.quillix.zinq;

import java.nio.ByteBuffer;

/** A message's wire bytes seen in place, without a copy. */
public class ZinqMsgView {
    public static native ByteBuffer zinqMsg_GetByteBuffer(long handle, Object view);
}
