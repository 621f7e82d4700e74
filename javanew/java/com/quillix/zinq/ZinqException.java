package com.quillix.zinq;

/** A library status other than 0, raised by the natives. */
public class ZinqException extends RuntimeException {
    private static final long serialVersionUID = 1L;
    private final int status;

    public ZinqException(int status) {
        super("zinq status " + status);
        this.status = status;
    }

    public int getStatus() {
        return status;
    }
}
