package com.quillix.zinq;

/** A failure of the library: its text and its status. */
public class ZinqException extends Exception {
    private static final long serialVersionUID = 1L;
    private final int status;

    public ZinqException(String message, int status) {
        super(message);
        this.status = status;
    }

    public int getStatus() {
        return status;
    }
}
