// Certified sending: each message numbered per send subject, stamped with the certified fields,
// stored for the listeners it waits for (with a ledger, written before anyone hears of it), and
// transmitted on its subject or to the relay agent.
#include "libqzcm/cmsendmsg.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "libqz/base/byteorder.h"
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

// The certified fields stamped above, in their order, with the types they are stamped with
// (the sequence number as a U32, the only width a run carries).
constexpr std::string_view kRunNames[] = {"cmtyp", "cmnam", "cmret", "seql", "cmttl", "crt"};
constexpr zinq_u8 kRunTypes[] = {ZINQMSG_STRING, ZINQMSG_STRING, ZINQMSG_SUBJECT,
                                 ZINQMSG_U32,    ZINQMSG_U32,    ZINQMSG_U32};
constexpr zinq_u32 kRunFields = sizeof kRunTypes;
// Envelope fields that a send removes or reads by name; an envelope holding one is stamped by
// name.
constexpr std::string_view kByName[] = {"cmsub", "cmssub", "uttl", "data"};
// The most routing fields the one-run stamp takes on; more go by name.
constexpr zinq_u32 kRunRoutingMax = 24;
// Where "seql", "cmttl" and "crt" stand in the run.
constexpr zinq_u32 kSeqField = 3, kTtlField = 4, kCrtField = 5;

} // namespace

// The run of certified fields of a transport's data messages, made by stampEnvelope on an
// empty message (so byte for byte what stamping by name writes) and reused with the three
// numbers rewritten in place.
struct __zinqcmStampRun {
    char *inbox; // the control inbox the run's "cmret" names
    _zinqMsgRoutingRun fields;
};

void zinqcm::freeStampRun(__zinqcmStampRun *run) noexcept
{
    if (run == nullptr) return;
    free(run->inbox);
    _zinqMsgRoutingRun_Destroy(run->fields);
    free(run);
}

namespace {

std::string_view fieldName(const zinq_u8 *image, const _zinqMsgFieldExtent &f)
{
    return {reinterpret_cast<const char *>(image + f.name_index),
            f.name_len != 0 ? f.name_len - 1 : 0};
}

// Encodes the run for the transport's name and current inbox; NULL when it cannot.
__zinqcmStampRun *makeStampRun(_zinqcmTransport cm)
{
    zinqMsg scratch = nullptr;
    if (cm->inbox == nullptr || zinqMsg_Create(&scratch) != ZINQ_OK) return nullptr;
    auto *run = static_cast<__zinqcmStampRun *>(calloc(1, sizeof(__zinqcmStampRun)));
    const bool made = run != nullptr && (run->inbox = strdup(cm->inbox)) != nullptr &&
                      stampEnvelope(cm, scratch, 0, 0) == ZINQ_OK &&
                      _zinqMsgRoutingRun_Create(&run->fields, scratch) == ZINQ_OK;
    zinqMsg_Destroy(scratch);
    if (!made) {
        zinqcm::freeStampRun(run);
        return nullptr;
    }
    return run;
}

// The transport's run, made again when the control inbox changed; NULL when it cannot be made.
__zinqcmStampRun *stampRun(_zinqcmTransport cm)
{
    __zinqcmStampRun *run = cm->stampRun;
    if (run != nullptr && cm->inbox != nullptr && strcmp(run->inbox, cm->inbox) == 0) return run;
    zinqcm::freeStampRun(run);
    cm->stampRun = makeStampRun(cm);
    return cm->stampRun;
}

// Whether the fields are the six certified fields in their order, names and types, as a stamp
// leaves them (then stamping them by name rewrites each in place).
bool isStampedRun(const zinq_u8 *image, const _zinqMsgFieldExtent *f)
{
    for (zinq_u32 i = 0; i < kRunFields; ++i)
        if (fieldName(image, f[i]) != kRunNames[i] || f[i].id != 0 ||
            f[i].name_skip != f[i].name_len ||
            _zinqMsgData_ReportedType(image + f[i].name_index + f[i].name_skip) != kRunTypes[i])
            return false;
    return true;
}

// Where the certified run goes in a message in its data view, found in one pass over its
// routing fields: in place of the six when they end the routing fields as a stamp leaves them,
// in front of "data" when none of them stands there. False, for a stamp by name, for anything
// else: one of them elsewhere or twice, a field a send removes or reads.
bool findRunPlace(zinqMsg msg, zinq_u32 *at, zinq_u32 *end)
{
    _zinqMsgFieldExtent f[kRunRoutingMax];
    zinq_u32 n = 0;
    if (msg->data_off == 0 ||
        _zinqMsg_GetRoutingFields(msg, f, kRunRoutingMax, &n, end) != ZINQ_OK)
        return false;
    const zinq_u8 *image = zinq::msgImage(msg);
    const bool stamped = n >= kRunFields && isStampedRun(image, f + n - kRunFields);
    const zinq_u32 others = stamped ? n - kRunFields : n;
    for (zinq_u32 i = 0; i < others; ++i) {
        const std::string_view name = fieldName(image, f[i]);
        for (const std::string_view own : kRunNames)
            if (name == own) return false;
        for (const std::string_view other : kByName)
            if (name == other) return false;
    }
    *at = stamped ? f[others].name_index - 1 : *end;
    return true;
}

// Writes the transport's run with this message's numbers at the place found; *size is the
// envelope's size afterwards.
zinq_status putRun(const __zinqcmStampRun *run, _zinqcmTransport cm, zinqMsg msg, zinq_u32 at,
                   zinq_u32 end, zinq_u32 seqno, zinq_u32 ttl, zinq_u32 *size)
{
    zinq_status s = _zinqMsgRoutingRun_SetU32(run->fields, kSeqField, seqno);
    if (s == ZINQ_OK) s = _zinqMsgRoutingRun_SetU32(run->fields, kTtlField, ttl);
    if (s == ZINQ_OK) s = _zinqMsgRoutingRun_SetU32(run->fields, kCrtField, cm->creation);
    return s == ZINQ_OK ? _zinqMsg_PutRoutingRun(msg, at, end, run->fields, size) : s;
}

// The key of a message's send subject in the send list: its text as the application names it,
// in wire form. Read in place from the data view, without the copy of the text that asking
// the message for it would leave with the message until it is destroyed (one per send of a
// message sent again and again).
zinq_status sendSubjectKey(zinqMsg msg, zinq_u8 *wire)
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (msg->data_off == 0 || msg->subj_off == 0) return ZINQ_NOT_FOUND;
    const zinq_u8 *own = zinq::msgImage(msg) + msg->subj_off;
    char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
    const zinq_u32 size = _zinq_get_u16(own);
    if (size > sizeof text) {
        const char *copy = nullptr;
        if (zinq_status s = zinqMsg_GetSendSubject(msg, &copy); s != ZINQ_OK) return s;
        return zinqcm::toWire(copy, wire) ? ZINQ_OK : ZINQ_INVALID_SUBJECT;
    }
    if (_zinqSubject_ToString(text, static_cast<int>(size), own) == nullptr ||
        !zinqcm::toWire(text, wire))
        return ZINQ_INVALID_SUBJECT;
    return ZINQ_OK;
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
    // The certified fields go in as one run where the envelope allows it, else by name in its
    // whole view; either way the same bytes.
    zinq_u32 runAt = 0, runEnd = 0;
    __zinqcmStampRun *run = nullptr;
    if (m->seqno <= UINT32_MAX && findRunPlace(msg, &runAt, &runEnd)) run = stampRun(cm);
    if (run == nullptr && _zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK) {
        free(m);
        return nullptr;
    }
    bool added = false;
    zinq_status s = ZINQ_OK;
    if (run == nullptr) {
        s = removeIfThere(msg, "cmsub");
        if (s == ZINQ_OK) s = removeIfThere(msg, "cmssub");
        zinqMsgField uttl;
        if (s == ZINQ_OK && zinqMsg_GetFieldEx(msg, "uttl", &uttl, 0) == ZINQ_OK) {
            zinq_f64 own = 0;
            if (zinqMsg_GetF64Ex(msg, "uttl", &own, 0) == ZINQ_OK) ttl = zinqcmSeconds(own);
        }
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
    if (run != nullptr) {
        zinq_u32 size = 0;
        if (s == ZINQ_OK)
            s = putRun(run, cm, msg, runAt, runEnd, static_cast<zinq_u32>(m->seqno), ttl, &size);
        if (s == ZINQ_OK) {
            m->msgSize = size;
            ss->activeBytes += size;
        }
    } else {
        if (s == ZINQ_OK) s = stampEnvelope(cm, msg, m->seqno, ttl);
        if (s == ZINQ_OK) {
            zinq_u32 size = 0;
            if (zinqMsg_GetByteSize(msg, &size) == ZINQ_OK) {
                m->msgSize = size;
                ss->activeBytes += size;
            }
        }
        if (zinq_status b = _zinqMsg_ConvertEnvelopeToData(msg); s == ZINQ_OK) s = b;
    }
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
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (zinq_status s = sendSubjectKey(msg, wire); s != ZINQ_OK) return s;
    if (_zinqSubject_HasWildCards(wire)) return ZINQ_INVALID_SUBJECT;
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
