package com.quillix.zinq;

/** A ZinqException without the (int) constructor that the native layer looks up. */
public class ZinqException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    public ZinqException() {
        super("no status");
    }
}
