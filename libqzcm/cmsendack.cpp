// The sender side's confirmation, retransmission and review.
#include "libqzcm/cmsendack.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libqz/base/strings.h"
#include "libqzcm/cmledger.h"
#include "libqzcm/cmrelay.h"
#include "libqzcm/cmsendrelease.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/trace.h"
#include "libqz/runtime/evmgr.h"
#include "libqz/subject/subject.h"
#include "zinq/transport.h"

namespace {

// The last sequence number sent on a send subject.
zinq_u64 lastSent(_zinqcmSendSubject ss)
{
    return ss->seqno - 1;
}

// Resends message `seqno` to `inbox`, or declares it unavailable when it is no longer stored.
void resendOrUnavailable(_zinqcmSendSubject ss, zinq_u64 seqno, const char *inbox)
{
    if (_zinqcmSentMsg m = msgList_Get(ss, seqno); m != nullptr)
        (void)_zinqcmSentMsg_SendActivePTP(m, inbox, nullptr);
    else
        _zinqcm_SendUnavailable(ss, inbox, seqno, seqno);
}

void closeRange(_zinqcmSendListener sl)
{
    sl->nakSeqno = sl->hiNakSeqno = 0;
    sl->messagesAccepted = sl->bytesAccepted = sl->messagesSent = sl->bytesSent = 0;
}

// DELIVERY.CONFIRM for one stored message, built only for someone who listens (or the trace);
// false when it could not be made.
bool confirmAdvisory(_zinqcmSendSubject ss, const char *listener, zinq_u64 seqno,
                     zinqcm::DeliveryInterest &interest)
{
    _zinqcmTransport cm = ss->cm;
    if (!ZINQ_TRACE_ON(TRACE_ADV) && !interest.confirm()) return true;
    zinqMsg adv = nullptr;
    if (_zinqcm_NewAdvisory(ZINQCM_ADV_INFO, "DELIVERY", "CONFIRM", ss->subject, &adv) != ZINQ_OK)
        return false;
    (void)zinqMsg_AddStringEx(adv, "subject", ss->subject, 0);
    (void)zinqMsg_AddStringEx(adv, "listener", listener, 0);
    (void)zinqMsg_AddU64Ex(adv, "seqno", seqno, 0);
    (void)_zinqcm_DistributeAdvisory(cm, adv);
    return true;
}

// The remaining time limit of a stored message in whole seconds; 0 without one.
zinq_u32 remainingSeconds(_zinqcmSentMsg m)
{
    if (m->expiration.sec == 0) return 0;
    const zinq_i64 now = static_cast<zinq_i64>(floor(_zinqEvm_Now()));
    const zinq_i64 left = m->expiration.sec - now + 1;
    if (left < 1) return 1;
    return left > UINT32_MAX ? UINT32_MAX : static_cast<zinq_u32>(left);
}

// The review of one listener; true when it made no progress for a whole period while its peer
// can be reached or the review already counts it.
bool reviewListener(_zinqcmSendSubject ss, _zinqcmSendListener sl)
{
    bool stalled = false;
    if (sl->seqno == lastSent(ss)) {
        sl->notResponding = 0;
    } else if (sl->seqno != sl->lastReviewSeqno) {
        sl->notResponding = 1;
    } else if (sl->notResponding == 0) {
        sl->notResponding = 1; // one period of grace
    } else {
        if (sl->peer->inbox != nullptr && sl->notResponding < UINT32_MAX) ++sl->notResponding;
        stalled = true;
    }
    sl->lastReviewSeqno = sl->seqno;
    if (sl->needsWrite && (ss->cm->flags & ZINQCM_FLAG_LEDGER) != 0 &&
        _zinqcmSendListener_WriteRecord(sl, ss) == ZINQ_OK)
        sl->needsWrite = false;
    return stalled;
}

// A requester declared gone: the replies kept for its temporary inboxes are given up.
void releaseRepliesOf(_zinqcmTransport cm, const char *name)
{
    (void)zinqcm::eachSendSubject(cm, [name](_zinqcmSendSubject ss) {
        if (ss->tmpRequester == nullptr || strcmp(ss->tmpRequester, name) != 0) return;
        (void)_zinqcmSendSubject_ExpireUpTo(ss, ss->lastOutstanding);
        (void)_zinqcm_RemoveListenerByName(ss, name, true, false, false);
        (void)_zinqcmSendSubject_DropFinishedReply(ss);
    });
}

zinq_i32 byAddress(const void *a, const void *b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

// The peers the review of one send subject found stalled: reported, probed, and declared gone
// after too many periods. False when an advisory could not be made (the review ends).
bool reportStalled(_zinqcmTransport cm, _zinqDpa stalled)
{
    for (zinq_u32 i = 0; i < stalled->nU; ++i) {
        auto peer = static_cast<_zinqcmPeer>(stalled->a[i]);
        zinqMsg adv = nullptr;
        if (_zinqcm_NewAdvisory(ZINQCM_ADV_WARN, "DELIVERY", "NO_RESPONSE", peer->name, &adv) !=
            ZINQ_OK)
            return false;
        (void)zinqMsg_AddStringEx(adv, "listener", peer->name, 0);
        (void)_zinqcm_DistributeAdvisory(cm, adv);
        if (peer->inbox == nullptr) _zinqcmPeer_SendAreYouThere(peer);
        if (peer->maxNotResponding > ZINQCM_REVIEWS_BEFORE_GONE && peer->inbox != nullptr) {
            // Its address is forgotten and its inbox monitor stopped.
            _zinqcmPeer_Gone(peer);
            releaseRepliesOf(cm, peer->name);
        }
    }
    return true;
}

// The send listener of a name that confirms or asks for resends; one the sender does not know
// (or that was removed) is told with RUN, and NULL comes back.
_zinqcmSendListener registeredListener(_zinqcmSendSubject ss, const char *name, const char *reply)
{
    _zinqcmSendListener sl = _zinqcmSendSubject_FindSendListener(ss, name);
    if (sl != nullptr && !sl->removed) return sl;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (_zinqcmSendSubject_Wire(ss, wire)) _zinqcm_SendRegUnknown(ss->cm, reply, wire);
    return nullptr;
}

// The listeners that still owe a stored message, one "cmlst" each in the envelope (the copy is
// in its envelope view), for the relay agent that answers for them: those of an earlier resend
// go first. The agent itself and listeners marked removed owe nothing.
zinq_status appendForRelayAgent(_zinqcmSentMsg m, zinqMsg envelope)
{
    zinq_status s = ZINQ_OK;
    while ((s = zinqMsg_RemoveFieldEx(envelope, "cmlst", 0)) == ZINQ_OK) {
    }
    if (s != ZINQ_NOT_FOUND) return s;
    _zinqcmSendSubject ss = m->ss;
    for (zinq_u32 i = 0; i < ss->registeredSet->nU; ++i) {
        auto *sl = static_cast<_zinqcmSendListener>(ss->registeredSet->a[i]);
        if (sl == ss->raListener || sl->removed || sl->seqno >= m->seqno) continue;
        if (zinq_status a = zinqMsg_AddStringEx(envelope, "cmlst", sl->peer->name, 0); a != ZINQ_OK)
            return a;
    }
    return ZINQ_OK;
}

} // namespace

extern "C" void _zinqcm_HandleAck(_zinqcmSendSubject ss, const char *name, zinqMsg msg,
                                  const char *reply) noexcept
{
    _zinqcmTransport cm = ss->cm;
    _zinqcmSendListener sl = registeredListener(ss, name, reply);
    if (sl == nullptr) return;
    // The listener's instance may be absent, but not of another type.
    zinq_u32 lcrt = 0, linc = 0;
    if (_zinqcm_ReadOptionalU32(msg, "lcrt", &lcrt, nullptr) != ZINQ_OK ||
        _zinqcm_ReadOptionalU32(msg, "linc", &linc, nullptr) != ZINQ_OK ||
        !_zinqcmPeer_UpdateInstance(sl->peer, lcrt, linc))
        return;
    zinq_u64 seql = 0;
    if (_zinqcm_ReadSeqno(msg, "seql", &seql) != ZINQ_OK) return;
    // Nobody confirms what was never sent. On the relay agent's state subject, which starts
    // anew with each connection, such a number is a late confirmation of an earlier connection
    // (its DCN): it must not complete this one.
    if (seql > lastSent(ss) && ss == cm->raSendSubject) return;
    if (seql > lastSent(ss)) seql = lastSent(ss);
    if (sl->seqno >= seql) return;
    const zinq_u64 old = sl->seqno;
    sl->seqno = seql;
    if ((cm->flags & ZINQCM_FLAG_LEDGER) != 0 && sl != ss->raListener) {
        // A listener with a ledger of its own asks again after a crash of ours: its record
        // may lag behind, written by the review or the flush.
        if (sl->peer->hasLedger) {
            sl->needsWrite = true;
        } else if (_zinqcmSendListener_WriteRecord(sl, ss) != ZINQ_OK) {
            sl->seqno = old;
            return;
        }
    }
    sl->resuming = true;
    const bool fromRelay = cm->ra != nullptr && sl->peer == cm->ra;
    // The relay agent's listener, when this ACK leaves the agent the only one owing messages.
    _zinqcmSendListener agent = fromRelay ? nullptr : ss->raListener;
    const zinq_u64 agentBefore = agent != nullptr ? agent->seqno : 0;
    bool release = false;
    zinqcm::DeliveryInterest interest(ss);
    (void)msgList_Each(ss, old + 1, seql, [&](_zinqcmSentMsg m) {
        const zinq_u64 n = m->seqno;
        if (!fromRelay && !confirmAdvisory(ss, name, n, interest)) return false;
        if (m->acksPending != 0 && --m->acksPending == 0) release = true;
        if (m->acksPending == 1 && agent != nullptr && agent->seqno < n) {
            // Every ordinary listener has it: the agent need not deliver it any more.
            m->acksPending = 0;
            release = true;
            agent->seqno = n;
        }
        return true;
    });
    // The relay agent's listener is kept across the release pass by its send subject; a
    // confirmation of the agent's own completes its connection or its disconnection.
    const bool agentAdvanced = agent != nullptr && agent->seqno != agentBefore;
    const zinq_u64 agentNow = agentAdvanced ? agent->seqno : 0;
    if (release) _zinqcmSendSubject_UpdateActiveSet(ss);
    if (agentAdvanced && cm->ra != nullptr && cm->ra->inbox != nullptr)
        _zinqcm_SendUnavailable(ss, cm->ra->inbox, agentBefore + 1, agentNow);
    if (agentAdvanced && ss->raListener == agent && agent->hiNakSeqno != 0 &&
        agent->hiNakSeqno <= agentNow)
        closeRange(agent);
    if (fromRelay && ss == cm->raSendSubject) {
        if (old < 1 && seql >= 1) _zinqcm_HandleRaConnect(cm);
        if (cm->raDisconnectSeqno != 0 && old < cm->raDisconnectSeqno &&
            seql >= cm->raDisconnectSeqno)
            _zinqcm_GenRelayAdv(cm, cm->ra->name, "DISCONNECTED");
        // The connection handling may have sent on this subject; the listener stays.
        if (ss->raListener != sl) return;
    }
    // The resend range follows the confirmations.
    if (sl->hiNakSeqno == 0) return;
    if (sl->hiNakSeqno <= sl->seqno) {
        closeRange(sl);
        return;
    }
    if (sl->seqno < sl->nakSeqno) return;
    sl->nakSeqno = sl->seqno + 1;
    resendOrUnavailable(ss, sl->nakSeqno, reply);
}

extern "C" void _zinqcm_HandleNak(_zinqcmSendSubject ss, const char *name, zinqMsg msg,
                                  const char *reply) noexcept
{
    _zinqcmSendListener sl = registeredListener(ss, name, reply);
    if (sl == nullptr) return;
    zinq_u64 low = 0, high = 0;
    if (!_zinqcm_GetSeqLHFromMsg(msg, &low, &high) || low == 0 || low > high) return;
    // Only what was sent can be resent or declared gone.
    if (low > lastSent(ss)) return;
    if (high > lastSent(ss)) high = lastSent(ss);
    if (msgList_IsEmpty(ss) || low > ss->lastOutstanding) {
        const zinq_u64 from = msgList_IsEmpty(ss) ? low : ss->lastOutstanding + 1;
        _zinqcm_SendUnavailable(ss, reply, from, high);
        return;
    }
    if (low < ss->firstOutstanding) {
        _zinqcm_SendUnavailable(ss, reply, low, ss->firstOutstanding - 1);
        return;
    }
    // The search covers only stored numbers.
    const _zinqcmSentMsg first = msgList_FirstIn(ss, low, high);
    const zinq_u64 found = first != nullptr ? first->seqno : 0;
    if (found == 0) {
        _zinqcm_SendUnavailable(ss, reply, low, high);
        return;
    }
    if (found > low) {
        _zinqcm_SendUnavailable(ss, reply, low, found - 1);
        return;
    }
    if (low < high) {
        closeRange(sl);
        sl->nakSeqno = low;
        sl->hiNakSeqno = high;
    } else {
        closeRange(sl);
    }
    (void)_zinqcmSentMsg_SendActivePTP(msgList_Get(ss, low), reply, nullptr);
}

extern "C" void _zinqcm_HandleAcc(_zinqcmSendSubject ss, const char *name, zinqMsg msg,
                                  const char *reply) noexcept
{
    _zinqcmSendListener sl = _zinqcmSendSubject_FindSendListener(ss, name);
    if (sl == nullptr || sl->removed || sl->hiNakSeqno == 0) return;
    if (sl->hiNakSeqno <= sl->nakSeqno) {
        closeRange(sl);
        return;
    }
    zinq_u32 accepted = 0;
    const zinq_status s = _zinqcm_ReadU32(msg, "msgaccsize", &accepted);
    if (s == ZINQ_NOT_FOUND) {
        ++sl->nakSeqno;
        resendOrUnavailable(ss, sl->nakSeqno, reply);
        return;
    }
    if (s != ZINQ_OK) return;
    sl->bytesAccepted = sl->bytesSent = sl->messagesSent = 0;
    zinq_u32 sent = 0;
    while (sl->nakSeqno < sl->hiNakSeqno && sent < ZINQCM_RESENDS_PER_ACC) {
        ++sl->nakSeqno;
        _zinqcmSentMsg m = msgList_Get(ss, sl->nakSeqno);
        if (m == nullptr) {
            if (sent == 0) _zinqcm_SendUnavailable(ss, reply, sl->nakSeqno, sl->nakSeqno);
            break;
        }
        zinq_u32 size = 0;
        if (_zinqcmSentMsg_SendActivePTP(m, reply, &size) != ZINQ_OK) break;
        ++sent;
        sl->bytesSent += size;
    }
    sl->messagesSent += sent;
}

extern "C" zinq_status _zinqcmSentMsg_SendActivePTP(_zinqcmSentMsg m, const char *inbox,
                                                    zinq_u32 *msgSize) noexcept
{
    if (m == nullptr || m->ss == nullptr || m->ss->cm == nullptr || inbox == nullptr)
        return ZINQ_INVALID_ARG;
    _zinqcmTransport cm = m->ss->cm;
    // With a ledger the copy lives in the file: read back for this resend and freed after it.
    const bool loaded = m->msg == nullptr;
    if (loaded) {
        if (zinq_status s = _zinqcm_ReadData(cm->ledger, m); s != ZINQ_OK) return s;
    }
    zinqMsg copy = m->msg;
    if (_zinqMsg_ConvertDataToEnvelope(copy) != ZINQ_OK) {
        if (loaded) {
            zinqMsg_Destroy(m->msg);
            m->msg = nullptr;
        }
        return ZINQ_INVALID_MSG;
    }
    zinq_status s = ZINQ_OK;
    // Stored by an earlier run: the listener answers to the control inbox of this one, and
    // takes the message under this run's creation (a new one after a damaged ledger).
    if (loaded) {
        char stored[ZINQCM_SUBJECT_BUFFER];
        if (_zinqcm_ReadSubject(copy, "cmret", stored, sizeof stored) != ZINQ_OK ||
            strcmp(stored, cm->inbox) != 0)
            s = zinqMsg_UpdateStringAsSubjectEx(copy, "cmret", cm->inbox, 0);
        zinq_u32 creation = 0;
        if (s == ZINQ_OK && (_zinqcm_ReadU32(copy, "crt", &creation) != ZINQ_OK ||
                             creation != cm->creation))
            s = zinqMsg_UpdateU32Ex(copy, "crt", cm->creation, 0);
    }
    if (s == ZINQ_OK && cm->ra != nullptr) s = appendForRelayAgent(m, copy);
    if (s == ZINQ_OK) s = zinqMsg_UpdateU32Ex(copy, "cmttl", remainingSeconds(m), 0);
    if (s == ZINQ_OK) {
        _zinqMsg_ClearEnvelopeCheck(copy);
        s = _zinqcmSentMsg_SendPTP(cm->transport, copy, inbox, ZINQ_TRUE);
    } else {
        _zinqMsg_ConvertEnvelopeToData(copy);
    }
    if (msgSize != nullptr) (void)zinqMsg_GetByteSize(copy, msgSize);
    if (loaded) {
        zinqMsg_Destroy(m->msg);
        m->msg = nullptr;
    }
    return s;
}

extern "C" zinq_status _zinqcmSentMsg_SendPTP(zinqTransport transport, zinqMsg msg,
                                              const char *inbox, zinq_bool useDaemon) noexcept
{
    if (msg == nullptr) return ZINQ_INVALID_ARG;
    zinq_u8 inboxWire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (inbox == nullptr ||
        _zinqSubject_InitFromString(inboxWire, sizeof inboxWire, inbox) < 0)
        return ZINQ_INVALID_SUBJECT;
    if (_zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK) return ZINQ_INVALID_MSG;
    zinq_status s = ZINQ_OK;
    zinqMsgField f;
    const zinq_status has = zinqMsg_GetFieldEx(msg, "cmsub", &f, 0);
    if (has == ZINQ_NOT_FOUND) {
        // The subject it was published on travels with it, also through further resends.
        const zinq_u8 *published = nullptr;
        if (zinqMsg_GetSubjectEx(msg, "sub", &published, 0) != ZINQ_OK || published == nullptr) {
            s = ZINQ_INVALID_MSG;
        } else {
            zinq_u8 copy[ZINQ_SUBJECT_MAX_TOTAL + 1];
            const size_t n = (static_cast<size_t>(published[0]) << 8) | published[1];
            if (n > sizeof copy) {
                s = ZINQ_INVALID_MSG;
            } else {
                memcpy(copy, published, n);
                if (zinqMsg_AddSubjectEx(msg, "cmsub", copy, 0) != ZINQ_OK ||
                    zinqMsg_AddSubjectEx(msg, "cmssub", copy, 0) != ZINQ_OK)
                    s = ZINQ_NO_MEMORY;
            }
        }
    } else if (has != ZINQ_OK) {
        s = ZINQ_NO_MEMORY;
    }
    if (s == ZINQ_OK && zinqMsg_UpdateStringAsSubjectEx(msg, "sub", inbox, 0) != ZINQ_OK)
        s = ZINQ_NO_MEMORY;
    if (zinq_status b = _zinqMsg_ConvertEnvelopeToData(msg); s == ZINQ_OK) s = b;
    if (s != ZINQ_OK) return s;
    if (useDaemon) {
        _zinqMsg_ClearEnvelopeCheck(msg);
        return zinqTransport_Send(transport, msg);
    }
    _zinqMsg_Retain(msg);
    (void)zinqTransport_Distribute(transport, msg);
    return ZINQ_OK;
}

extern "C" void _zinqcm_SendUnavailable(_zinqcmSendSubject ss, const char *reply,
                                        zinq_u64 missingLow, zinq_u64 missingHi) noexcept
{
    _zinqcmTransport cm = ss->cm;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    zinqMsg msg = nullptr;
    if (reply == nullptr || !_zinqcmSendSubject_Wire(ss, wire) ||
        _zinqcm_BuildControlMessage(cm, pmtDataUnavailable, cm->cmName, reply, wire, cm->inbox,
                                    ZINQ_TRUE, &msg) != ZINQ_OK)
        return;
    if (_zinqcm_AddSeqno(msg, "seql", missingLow) == ZINQ_OK &&
        _zinqcm_AddSeqno(msg, "seqh", missingHi) == ZINQ_OK)
        (void)zinqTransport_Send(cm->transport, msg);
    zinqMsg_Destroy(msg);
}

extern "C" void _zinqcm_SendAckRequest(_zinqcmSendSubject ss, _zinqcmPeer peer) noexcept
{
    _zinqcmTransport cm = ss->cm;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    zinqMsg msg = nullptr;
    if (peer->inbox == nullptr || !_zinqcmSendSubject_Wire(ss, wire) ||
        _zinqcm_BuildControlMessage(cm, pmtReqACK, cm->cmName, peer->inbox, wire, cm->inbox,
                                    ZINQ_TRUE, &msg) != ZINQ_OK)
        return;
    if (_zinqcm_AddSeqno(msg, "seql", lastSent(ss)) == ZINQ_OK)
        (void)zinqTransport_Send(cm->transport, msg);
    zinqMsg_Destroy(msg);
}

extern "C" void _zinqcm_CheckSendSubjectsCB(zinqEvent, zinqMsg, void *closure) noexcept
{
    auto cm = static_cast<_zinqcmTransport>(closure);
    _zinqObjectId_Retain(cm);
    _zinqObjectId_Lock(cm);
    zinq::ObjectRef<__zinqcmTransport> held;
    held.adopt(cm, true);
    if (_zinqObjectId_IsInvalid(cm) || cm->peers == nullptr || cm->peers->nU == 0 ||
        cm->activeSndList == nullptr)
        return;
    _zinqDpa stalled = _zinqDpa_Create(cm->peers->nU);
    if (stalled == nullptr) return;
    // A requester declared gone takes its reply subjects with it: the walk keeps them until it
    // ends.
    bool ok = true;
    (void)zinqcm::eachSendSubject(cm, [&](_zinqcmSendSubject ss) {
        if (!ok || msgList_IsEmpty(ss) || ss->registeredSet->nU == 0) return;
        // Each send subject reports its own stalled listeners.
        stalled->nU = 0;
        for (zinq_u32 j = 0; j < ss->registeredSet->nU; ++j) {
            auto sl = static_cast<_zinqcmSendListener>(ss->registeredSet->a[j]);
            if (sl->removed || !reviewListener(ss, sl)) continue;
            _zinqcmPeer peer = sl->peer;
            if (_zinqDpa_FindOrdered(stalled, peer, byAddress) < 0) {
                peer->maxNotResponding = 0;
                _zinqDpa_AddOrdered(stalled, peer, byAddress);
            }
            const zinq_u8 counted =
                sl->notResponding > 255 ? 255 : static_cast<zinq_u8>(sl->notResponding);
            if (peer->maxNotResponding < counted) peer->maxNotResponding = counted;
            if (peer->inbox != nullptr && (cm->ra == nullptr || cm->raConnected))
                _zinqcm_SendAckRequest(ss, peer);
        }
        ok = reportStalled(cm, stalled);
    });
    _zinqDpa_Destroy(stalled);
}
