package com.quillix.zinq;

/**
 * The receiver of a ledger review: the native layer calls invokeReviewCallback with the
 * address of each summary message and stops when it answers false.
 */
public class ZinqCmReviewLedgerInfo {
    public boolean invokeReviewCallback(long summaryMessage) {
        return false;
    }
}
