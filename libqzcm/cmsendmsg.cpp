// Certified sending: each message numbered per send subject, stamped with the certified fields,
// stored for the listeners it waits for (with a ledger, written before anyone hears of it), and
// transmitted on its subject or to the relay agent.
#include "libqzcm/cmsendmsg.h"

#include <cstdlib>
#include <cstring>

#include "libqz/msg/envelope.h"
#include "libqz/msg/trace.h"
#include "libqzcm/cmledger.h"
#include "libqzcm/cmsendack.h"
#include "libqzcm/cmsendrelease.h"
#include "zinq/transport.h"

namespace {

using CmRef = zinq::ObjectRef<__zinqcmTransport>;

// Stamps the certified fields into a message in its envelope view.
zinq_status stampEnvelope(_zinqcmTransport cm, zinqMsg msg, zinq_u64 seqno, zinq_u32 ttl)
{
    zinq_status s = zinqMsg_UpdateStringEx(msg, "cmtyp", "DAT", 0);
    if (s == ZINQ_OK) s = zinqMsg_UpdateStringEx(msg, "cmnam", cm->cmName, 0);
    if (s == ZINQ_OK) s = zinqMsg_UpdateStringAsSubjectEx(msg, "cmret", cm->inbox, 0);
    if (s == ZINQ_OK) s = _zinqcm_UpdateSeqno(msg, "seql", seqno);
    if (s == ZINQ_OK) s = zinqMsg_UpdateU32Ex(msg, "cmttl", ttl, 0);
    if (s == ZINQ_OK) s = zinqMsg_UpdateU32Ex(msg, "crt", cm->creation, 0);
    return s;
}

zinq_status removeIfThere(zinqMsg msg, const char *name)
{
    zinq_status s = zinqMsg_RemoveFieldEx(msg, name, 0);
    return s == ZINQ_NOT_FOUND ? ZINQ_OK : s;
}

// The stored copy of a stamped message (in its data view).
zinq_status makeStoredCopy(_zinqcmTransport cm, zinqMsg msg, zinq_u64 seqno, zinq_u32 ttl,
                           zinqMsg *out)
{
    zinqMsg copy = nullptr;
    if (_zinqMsg_EnvelopeAnybodyElse(msg, ZINQMSG_ENVELOPE_QZCM) == 0) {
        // Only our own fields around it: the copy shares the message's encoded buffer.
        if (zinq_status s = _zinqMsg_CopyShell(&copy, msg); s != ZINQ_OK) return s;
        _zinqMsg_ClearEnvelopeCheck(copy);
        *out = copy;
        return ZINQ_OK;
    }
    // Another layer's routing fields must not travel: a full copy with ours only.
    if (zinq_status s = zinqMsg_CreateCopy(msg, &copy); s != ZINQ_OK) return s;
    const char *send = nullptr, *reply = nullptr;
    zinq_status s = zinqMsg_GetSendSubject(msg, &send);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(copy, send);
    if (s == ZINQ_OK && zinqMsg_GetReplySubject(msg, &reply) == ZINQ_OK && reply != nullptr)
        s = zinqMsg_SetReplySubject(copy, reply);
    if (s == ZINQ_OK) s = _zinqMsg_ConvertDataToEnvelope(copy);
    if (s == ZINQ_OK) s = stampEnvelope(cm, copy, seqno, ttl);
    if (zinq_status b = _zinqMsg_ConvertEnvelopeToData(copy); s == ZINQ_OK) s = b;
    if (s != ZINQ_OK) {
        zinqMsg_Destroy(copy);
        return s;
    }
    _zinqMsg_ClearEnvelopeCheck(copy);
    *out = copy;
    return ZINQ_OK;
}

} // namespace

extern "C" _zinqcmSentMsg _zinqcmSentMsg_Create(_zinqcmSendSubject ss, zinqMsg msg,
                                                zinq_u64 seqno) noexcept
{
    if (ss == nullptr || ss->cm == nullptr) return nullptr;
    _zinqcmTransport cm = ss->cm;
    zinq_u32 ttl = cm->defaultSendTTL;
    auto *m = static_cast<_zinqcmSentMsg>(calloc(1, sizeof(__zinqcmSentMsg)));
    if (m == nullptr) return nullptr;
    m->ss = ss;
    if (seqno == 0) {
        m->acksPending = ss->numActiveListeners;
        m->seqno = ss->seqno;
    } else {
        m->seqno = seqno;
    }
    if (_zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK) {
        free(m);
        return nullptr;
    }
    bool added = false;
    zinq_status s = removeIfThere(msg, "cmsub");
    if (s == ZINQ_OK) s = removeIfThere(msg, "cmssub");
    zinqMsgField uttl;
    if (s == ZINQ_OK && zinqMsg_GetFieldEx(msg, "uttl", &uttl, 0) == ZINQ_OK) {
        zinq_f64 own = 0;
        if (zinqMsg_GetF64Ex(msg, "uttl", &own, 0) == ZINQ_OK) ttl = zinqcmSeconds(own);
    }
    if (s == ZINQ_OK && seqno == 0) {
        m->expiration = {ttl, 0};
        if (ttl != 0) {
            const _zinqcmExpiration at = zinqcm::timersNow();
            m->expiration.sec = at.sec + ttl;
            m->expiration.nsec = at.nsec;
        }
        if (ss->expireTimerId == 0 && ttl != 0)
            zinqEvent_CreateTimer(&ss->expireTimerId, cm->cmQueue, _zinqcm_ExpireTimerCB,
                                  static_cast<zinq_f64>(ttl), ss);
    }
    if (s == ZINQ_OK) {
        s = msgList_Set(ss, m);
        added = s == ZINQ_OK;
    }
    if (s == ZINQ_OK) s = stampEnvelope(cm, msg, m->seqno, ttl);
    if (s == ZINQ_OK) {
        zinq_u32 size = 0;
        if (zinqMsg_GetByteSize(msg, &size) == ZINQ_OK) {
            m->msgSize = size;
            ss->activeBytes += size;
        }
    }
    if (zinq_status b = _zinqMsg_ConvertEnvelopeToData(msg); s == ZINQ_OK) s = b;
    if (s == ZINQ_OK) s = makeStoredCopy(cm, msg, m->seqno, ttl, &m->msg);
    if (s != ZINQ_OK) {
        if (added && msgList_Remove(ss, m->seqno)) ss->activeBytes -= m->msgSize;
        zinqcm::freeSentMsg(m);
        return nullptr;
    }
    return m;
}

extern "C" zinq_status zinqcmTransport_Send(zinqcmTransport cmTransport, zinqMsg msg) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_Send(%u, %p)", cmTransport, static_cast<void *>(msg));
    if (msg == nullptr) return ZINQ_INVALID_MSG;
    CmRef cm;
    if (cm.get(cmTransport, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    return _zinqcm_SendCertified(cm.get(), msg);
}

extern "C" zinq_status _zinqcm_SendCertified(_zinqcmTransport cm, zinqMsg msg) noexcept
{
    if ((cm->flags & ZINQCM_FLAG_QUEUE) != 0) return ZINQ_INVALID_TRANSPORT;
    const char *text = nullptr;
    if (zinq_status s = zinqMsg_GetSendSubject(msg, &text); s != ZINQ_OK) return s;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (!zinqcm::toWire(text, wire) || _zinqSubject_HasWildCards(wire)) return ZINQ_INVALID_SUBJECT;
    _zinqcmSendSubject ss = nullptr;
    if (zinq_status s = _zinqcm_GetSendSubject(cm, wire, ZINQ_TRUE, &ss); s != ZINQ_OK)
        return s;
    _zinqcmSentMsg m = _zinqcmSentMsg_Create(ss, msg, 0);
    if (m == nullptr) return ZINQ_NO_MEMORY;
    ss->seqno = m->seqno + 1;
    if (zinqcm::writesLedger(ss)) {
        // Written before it is transmitted: nobody hears of a message the file does not hold.
        // Without listeners only the subject's next number changes.
        const zinq_status w = m->acksPending == 0 ? _zinqcmSendSubject_WriteRecord(ss)
                                                  : _zinqcmSentMsg_WriteData(m);
        if (w != ZINQ_OK) {
            // Undone: the next message gets this number again; no advisory.
            ss->seqno = m->seqno;
            m->acksPending = 0;
            if (msgList_Remove(ss, m->seqno)) ss->activeBytes -= m->msgSize;
            zinqcm::freeSentMsg(m);
            zinqcm::armExpiryTimer(ss, true);
            return w;
        }
    }
    // With a relay agent it goes to the agent alone, point to point with the listeners that
    // still owe it; while the agent is away nothing goes out (the agent asks for it on its
    // return).
    zinq_status sent = ZINQ_OK;
    if (cm->ra != nullptr) {
        if (cm->raConnected && cm->ra->inbox != nullptr)
            (void)_zinqcmSentMsg_SendActivePTP(m, cm->ra->inbox, nullptr);
    } else {
        sent = zinqTransport_Send(cm->transport, m->msg);
    }
    // With a ledger the copy lives in the file only; a resend reads it back.
    if (zinqcm::writesLedger(ss) && m->ledgerId != 0) {
        zinqMsg_Destroy(m->msg);
        m->msg = nullptr;
    }
    if (sent == ZINQ_INVALID_SUBJECT) {
        // The subject itself is refused: nobody will confirm the message.
        m->acksPending = 0;
        _zinqcmSendSubject_UpdateActiveSet(ss);
        return ZINQ_INVALID_SUBJECT;
    }
    // Refused by the transport: the message stays stored for a later retransmission. Any
    // other failure is left to retransmission as well.
    if (sent == ZINQ_INVALID_TRANSPORT) return ZINQ_INVALID_TRANSPORT;
    if (m->acksPending == 0) _zinqcmSendSubject_UpdateActiveSet(ss);
    return ZINQ_OK;
}
