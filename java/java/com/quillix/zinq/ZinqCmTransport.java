package com.quillix.zinq;

/** A certified transport: a ledger review calls invokeReview for each item, until true. */
public class ZinqCmTransport {
    public boolean invokeReview(Object callback, byte[] subject, ZinqMsg msg, Object closure) {
        return false;
    }
}
