// The listener side's control message handler.
#include "libqzcm/cmlsnctl.h"

#include <cstring>
#include <utility>

#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "libqz/msg/envelope.h"
#include "libqz/subject/subject.h"
#include "libqzcm/cmlsndeliver.h"
#include "zinq/transport.h"

namespace {

// What one control message is about, as the common part of the handler found it.
struct Context {
    _zinqcmTransport cm;
    const char *reply;        // the publisher's control inbox (reply subject)
    _zinqcmMsgType type;
    zinqMsg msg;
    char name[ZINQCM_NAME_LIMIT]; // the publisher's certified name
    char subject[ZINQCM_SUBJECT_TEXT];
    _zinqcmPeer peer;         // known peer, or NULL
    _zinqcmSub sub;           // listener record, or NULL
    _zinqcmPub pub;           // publisher record, or NULL
};

// The wire form of a subject text (never NULL here); false for one that is no subject.
bool subjectToWire(const char *text, zinq_u8 *wire)
{
    return _zinqSubject_InitFromString(wire, ZINQ_SUBJECT_MAX_TOTAL + 1, text) >= 0;
}

void notCertified(const Context &c, const char *sender)
{
    _zinqcm_GenRegAdv1(c.cm, c.subject, "NOT_CERTIFIED", ZINQCM_ADV_WARN, sender, "sender");
}

// RAC: the publisher accepted the registration.
void handleRegAccept(Context &c)
{
    // "seql" is needed; the others may be absent, but none may have another type.
    zinq_u32 creation = 0, incarnation = 0, resum = 0;
    zinq_u64 seql = 0, seqh = 0, regId = 0;
    zinq_bool hasSeqh = ZINQ_FALSE, hasResum = ZINQ_FALSE, hasRegId = ZINQ_FALSE;
    if (_zinqcm_ReadSeqno(c.msg, "seql", &seql) != ZINQ_OK ||
        _zinqcm_ReadOptionalU64(c.msg, "regid", &regId, &hasRegId) != ZINQ_OK ||
        _zinqcm_ReadOptionalSeqno(c.msg, "seqh", &seqh, &hasSeqh) != ZINQ_OK ||
        _zinqcm_ReadOptionalU32(c.msg, "crt", &creation, nullptr) != ZINQ_OK ||
        _zinqcm_ReadOptionalU32(c.msg, "inc", &incarnation, nullptr) != ZINQ_OK ||
        _zinqcm_ReadOptionalU32(c.msg, "resum", &resum, &hasResum) != ZINQ_OK)
        return;
    // Only an answer to our own request counts: an acceptance nobody asked for would make a
    // publisher record for any name a sender invents, and one from someone who did not see the
    // request (it echoes the request's number) would move this listener's positions wherever
    // it says: past messages still to come, which would then be confirmed unseen.
    _zinqcmPub pub = c.pub;
    if (pub == nullptr || pub->state != cpsRegistering || c.peer == nullptr || !hasRegId ||
        regId != pub->regId || seql == 0)
        return;
    bool resuming = false;
    if (pub->creation != 0 && (pub->seqno == 0 || pub->creation != creation)) {
        // The publisher started anew: a fresh record replaces the old one. What the old one
        // holds came while the registration was out, from the same control inbox as this
        // answer (another inbox would have emptied it), and may have been sent after it: its
        // data and this answer reach us on different queues. The fresh record keeps it; the
        // answer's range covers only what was sent before.
        _zinqcmPub fresh = _zinqcmSub_AddPublisher(c.sub, c.name, c.reply, creation, incarnation,
                                                   ZINQ_TRUE);
        if (fresh == nullptr) return;
        std::swap(fresh->greenRoom, pub->greenRoom);
        std::swap(fresh->greenRoomSize, pub->greenRoomSize);
        if (pub->dataSeen) _zinqcmPub_DataSeen(fresh);
        if (_zinqcmPub_Destroy(pub) != ZINQ_OK) return;
        pub = fresh;
        if (creation == 0 && hasResum) resuming = resum != 0;
        if ((c.peer = _zinqcmPeer_FindByName(c.cm, c.name)) == nullptr) return;
    } else {
        resuming = true;
        pub->creation = creation;
        pub->incarnation = incarnation;
        _zinqcmPub_StampIfChecked(pub);
        if (creation == 0 && hasResum) resuming = resum != 0;
    }
    if (!_zinqcmPeer_UpdateInstance(c.peer, creation, incarnation)) return;
    _zinqcmPubEvent_Destroy(pub, &pub->registrationTimer);
    if (pub->seqno == 0) resuming = false;
    const bool scheduler = (c.cm->flags & ZINQCM_FLAG_SCHEDULER) != 0;
    if (!resuming) {
        pub->beginSeqno = seql;
        pub->seqno = pub->ackSeqno = seql - 1;
        if (!hasResum || resum == 0) _zinqU64Hash_Empty(pub->ackMap);
        if (scheduler && c.cm->qRegistered != nullptr) c.cm->qRegistered(c.cm, pub, ZINQ_FALSE);
        _zinqcm_GenRegAdv0(c.cm, c.subject, "CERTIFIED", ZINQCM_ADV_INFO, pub->name,
                           pub->seqno + 1, ZINQ_FALSE);
    } else {
        if (scheduler && c.cm->qRegistered != nullptr) c.cm->qRegistered(c.cm, pub, ZINQ_TRUE);
        zinq_u64 lostFrom = 0;
        if (seql - 1 > pub->seqno)
            lostFrom = pub->seqno + 1;
        else if (seql > pub->ackSeqno + 1)
            lostFrom = pub->ackSeqno + 1; // delivered ones among them were not confirmed
        if (lostFrom != 0) {
            _zinqcmPub_DiscardUselessAcks(pub, seql - 1);
            _zinqcm_GenDeliveryUnavailAdv(pub, c.subject, lostFrom, seql - 1);
            pub->beginSeqno = seql;
            pub->seqno = seql - 1;
        }
    }
    pub->state = cpsInSync;
    _zinqcmPub_Accepted(pub);
    if (pub->ackSeqno >= seql) _zinqcmPub_SendAck(pub, ZINQ_TRUE);
    if (hasSeqh && pub->seqno < seqh) {
        pub->lastAvailableSeqno = seqh;
        _zinqcmSub_ResyncWithPublisher(c.sub, pub, seqh, c.reply);
    }
    _zinqcmGreenRoom_StartFlush(pub);
}

// CAN: the publisher cancelled the registration.
void handleRegCancel(Context &c)
{
    zinq_u32 allowed = 0;
    const zinq_status s = _zinqcm_ReadU32(c.msg, "cmalwd", &allowed);
    if (s != ZINQ_OK && s != ZINQ_NOT_FOUND) return;
    _zinqcmPub pub = c.pub;
    notCertified(c, pub->name);
    if (allowed != 0) {
        pub->seqno = 0;
        _zinqcmSub_RegisterWithPublisher(pub->sub, pub);
        _zinqcmPub_StampIfChecked(pub);
        if ((c.cm->flags & ZINQCM_FLAG_LEDGER) != 0) (void)_zinqcmPub_WriteRecord(pub);
        return;
    }
    // Refused: later data of this publisher comes without certification until it invites.
    _zinqcmPubEvent_Destroy(pub, &pub->registrationTimer);
    c.peer->willAllowRegistration = false;
    _zinqcmPub_Destroy(pub);
}

// RAK: the publisher asks for an acknowledgement.
void handleAckRequest(Context &c)
{
    _zinqcmPub pub = c.pub;
    auto learnPeer = [&c]() -> bool {
        if (c.peer != nullptr) return true;
        zinq_bool moved = ZINQ_FALSE;
        return _zinqcmPeer_UpdateByName(c.cm, c.name, c.reply, &moved, &c.peer) == ZINQ_OK &&
               c.peer != nullptr;
    };
    if (pub == nullptr) {
        if (!learnPeer()) return;
        pub = _zinqcmSub_AddPublisher(c.sub, c.name, c.peer->inbox, 0, 0, ZINQ_TRUE);
        if (pub != nullptr) _zinqcmSub_RegisterWithPublisher(c.sub, pub);
        return;
    }
    if (pub->state == cpsRestored) {
        if (!learnPeer()) return;
        _zinqcmSub_RegisterWithPublisher(c.sub, pub);
        return;
    }
    if (pub->state == cpsRegistering) return;
    zinq_u64 seql = 0;
    if (_zinqcm_ReadSeqno(c.msg, "seql", &seql) != ZINQ_OK) return;
    if (pub->ackSeqno >= seql) {
        _zinqcmPub_SendAck(pub, ZINQ_TRUE);
    } else if (seql > pub->seqno) {
        if (pub->peer == nullptr || pub->peer->inbox == nullptr) return;
        _zinqcmSub_ResyncWithPublisher(c.sub, pub, seql, pub->peer->inbox);
    }
}

// DAT sent point to point: re-published to the private inbox of the listener, whose queue
// delivers it in order.
void routeToUser(Context &c)
{
    _zinqcmSub target = c.sub->gr_inbox != nullptr ? c.sub : c.sub->parent;
    if (target == nullptr || target->gr_inbox == nullptr) return;
    zinqMsg msg = c.msg;
    if (_zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK) return;
    const zinq_status s = zinqMsg_UpdateStringAsSubjectEx(msg, "sub", target->gr_inbox, 0);
    if (_zinqMsg_ConvertEnvelopeToData(msg) != ZINQ_OK || s != ZINQ_OK) return;
    _zinqMsg_ClearEnvelopeCheck(msg);
    (void)zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, msg);
}

// DUN: the publisher no longer holds a range.
void handleUnavailable(Context &c)
{
    zinq_u64 seql = 0, seqh = 0;
    if (!_zinqcm_GetSeqLHFromMsg(c.msg, &seql, &seqh)) return;
    _zinqcmPub pub = c.pub;
    // Never past what this listener asked for or the publisher announced: one crafted notice
    // must not skip data still to come.
    const zinq_u64 limit =
        pub->nakSeqno > pub->lastAvailableSeqno ? pub->nakSeqno : pub->lastAvailableSeqno;
    if (seqh > limit) seqh = limit;
    if (pub->seqno >= seqh) return;
    _zinqcmPub_DiscardUselessAcks(pub, seqh);
    _zinqcm_GenDeliveryUnavailAdv(pub, c.subject, pub->seqno + 1, seqh);
    pub->seqno = pub->ackSeqno = seqh;
    pub->state = cpsInSync;
    pub->nakSeqno = 0;
    if (pub->greenRoom->nU != 0 && pub->schedulerWaitQFull == 0)
        _zinqcmGreenRoom_StartFlush(pub);
    else if (pub->seqno < pub->lastAvailableSeqno)
        _zinqcmSub_ResyncWithPublisher(c.sub, pub, pub->lastAvailableSeqno, c.reply);
    _zinqcmPub_StampIfChecked(pub);
    if ((c.cm->flags & ZINQCM_FLAG_LEDGER) != 0) (void)_zinqcmPub_WriteRecord(pub);
}

// How many pending records hold a publisher record of this name.
zinq_u32 pendingOf(_zinqcmTransport cm, const char *name)
{
    zinq_u32 n = 0;
    _zinqDpa all = _zinqSublist_All(cm->activeSubList);
    for (zinq_u32 i = 0; all != nullptr && i < all->nU; ++i) {
        auto sub = static_cast<_zinqcmSub>(all->a[i]);
        if (sub->listenPending && _zinqcmSub_FindPublisher(sub, name) != nullptr) ++n;
    }
    return n;
}

// The instance-th "cmsub" of a data-pending notice when it is a well-formed subject: its wire
// form, pointing into the message. False when there are no more instances; *wire NULL for one
// to skip.
bool pendingSubject(zinqMsg msg, zinq_u32 instance, const zinq_u8 **wire)
{
    zinqMsgField f;
    *wire = nullptr;
    if (zinqMsg_GetFieldInstance(msg, "cmsub", &f, instance) != ZINQ_OK) return false;
    if (f.type != ZINQMSG_SUBJECT || f.data.buf == nullptr || f.size < 3) return true;
    const auto *bytes = static_cast<const zinq_u8 *>(f.data.buf);
    const size_t n = (static_cast<size_t>(bytes[0]) << 8) | bytes[1];
    if (n > f.size || !_zinqSubject_IsValidSubject(bytes)) return true;
    *wire = bytes;
    return true;
}

// DAP: the publisher holds data for the subjects it names.
void handleDataPending(Context &c)
{
    // A notice that names no subject makes no peer.
    bool any = false;
    const zinq_u8 *wire = nullptr;
    for (zinq_u32 i = 1; !any && pendingSubject(c.msg, i, &wire); ++i) any = wire != nullptr;
    if (!any) return;
    zinq_bool moved = ZINQ_FALSE;
    _zinqcmPeer peer = nullptr;
    if (_zinqcmPeer_UpdateByName(c.cm, c.name, c.reply, &moved, &peer) != ZINQ_OK ||
        peer == nullptr)
        return;
    zinq_u32 pending = pendingOf(c.cm, c.name);
    for (zinq_u32 i = 1; pendingSubject(c.msg, i, &wire); ++i) {
        if (wire == nullptr) continue;
        _zinqcmSub sub = nullptr;
        _zinqDpa matches = _zinqSublist_Get(c.cm->activeSubList, wire);
        if (matches != nullptr && matches->nU != 0) {
            sub = static_cast<_zinqcmSub>(matches->a[0]);
            if (sub->isWildCard) {
                _zinqcmSub wild = sub;
                sub = _zinqcm_FindSubscription(c.cm, wire);
                if (sub == nullptr && (sub = _zinqcmSub_AddChild(wild, wire)) == nullptr) continue;
            }
        } else {
            if (pending >= ZINQCM_PENDING_PER_PUBLISHER) {
                if (!c.cm->pendingBoundLogged) {
                    c.cm->pendingBoundLogged = true;
                    _zinq_derror("zinqcm: %s: publisher %s names more than %u subjects nobody "
                                 "listens to; the others are not kept",
                                 c.cm->cmName, c.name, ZINQCM_PENDING_PER_PUBLISHER);
                }
                continue;
            }
            if ((sub = _zinqcmSub_CreatePending(c.cm, wire)) == nullptr) continue;
            ++pending;
        }
        if (_zinqcmSub_FindPublisher(sub, c.name) != nullptr) continue;
        _zinqcmPub pub = _zinqcmSub_AddPublisher(sub, c.name, peer->inbox, 0, 0, ZINQ_TRUE);
        if (pub == nullptr) {
            if (sub->listenPending && sub->cpSet->nU == 0) {
                _zinqSublist_Remove(c.cm->activeSubList, sub->subject, sub);
                _zinqcmSub_Destroy(sub);
            }
            continue;
        }
        if (!sub->listenPending) _zinqcmSub_RegisterWithPublisher(sub, pub);
    }
}

// Reads the subject the message is about: the envelope's "cmssub", else its "cmsub", else the
// user view's "cmsub". Leaves the message in its user view.
bool readSubject(Context &c)
{
    zinqMsg msg = c.msg;
    if (_zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK) return false;
    bool found = _zinqcm_ReadSubject(msg, "cmssub", c.subject, sizeof c.subject) == ZINQ_OK ||
                 _zinqcm_ReadSubject(msg, "cmsub", c.subject, sizeof c.subject) == ZINQ_OK;
    if (_zinqMsg_ConvertEnvelopeToData(msg) != ZINQ_OK) return false;
    if (!found) found = _zinqcm_ReadSubject(msg, "cmsub", c.subject, sizeof c.subject) == ZINQ_OK;
    if (!found) c.subject[0] = '\0';
    return true;
}

// INV: the publisher invites this transport to register again.
void handleInvite(Context &c)
{
    c.peer->willAllowRegistration = true;
    if (c.peer->isAllowedToRegister && !c.peer->sendInvitationOnConnect &&
        c.peer->references == 1)
        _zinqcmPeer_Destroy(c.peer);
}

// RUN: the publisher does not know the registration.
void handleRegUnknown(Context &c)
{
    _zinqcmSub_RegisterWithPublisher(c.sub, c.pub);
}

// SUN: the publisher does not send on the subject.
void handleSubjectUnknown(Context &c)
{
    if (c.pub->state != cpsRegistering) notCertified(c, c.pub->name);
    _zinqcmPub_Destroy(c.pub);
}

void handleUnavailableInSync(Context &c)
{
    if (c.pub->state == cpsInSync || c.pub->state == cpsNAKPending) handleUnavailable(c);
}

// What each type needs before it acts: a known peer, a listener record that is not pending, a
// publisher record (whose listener record is not pending).
enum : unsigned { kPeer = 1, kActiveSub = 2, kPub = 4 };

struct PublisherMsgHandler {
    _zinqcmMsgType type;
    unsigned needs;
    void (*act)(Context &c);
};

constexpr PublisherMsgHandler kPublisherMsgHandlers[] = {
    {pmtRegInvite, kPeer, handleInvite},
    {pmtRegAccept, kActiveSub, handleRegAccept},
    {pmtRegCancel, kPub | kPeer, handleRegCancel},
    {pmtRegUnknown, kActiveSub | kPub | kPeer, handleRegUnknown},
    {pmtReqACK, kActiveSub, handleAckRequest},
    {pmtData, kActiveSub, routeToUser},
    {pmtDataUnavailable, kActiveSub | kPub | kPeer, handleUnavailableInSync},
    {pmtSubjectUnknown, kActiveSub | kPub | kPeer, handleSubjectUnknown},
};

} // namespace

extern "C" void _zinqcm_GenDeliveryUnavailAdv(_zinqcmPub pub, const char *subject, zinq_u64 low,
                                              zinq_u64 high) noexcept
{
    zinqMsg adv = nullptr;
    if (_zinqcm_NewAdvisory(ZINQCM_ADV_ERROR, "DELIVERY", "UNAVAILABLE", subject, &adv) != ZINQ_OK)
        return;
    (void)zinqMsg_AddStringEx(adv, "subject", subject, 0);
    if (pub->name != nullptr) (void)zinqMsg_AddStringEx(adv, "sender", pub->name, 0);
    (void)zinqMsg_AddU64Ex(adv, "seqno_begin", low, 0);
    (void)zinqMsg_AddU64Ex(adv, "seqno_end", high, 0);
    (void)_zinqcm_DistributeAdvisory(pub->sub->cm, adv);
}

extern "C" void _zinqcm_CLCommCB(_zinqcmTransport cm, const char *reply, _zinqcmMsgType pmType,
                                 zinqMsg msg) noexcept
{
    if (cm == nullptr || msg == nullptr || cm->activeSubList == nullptr) return;
    Context c{};
    c.cm = cm;
    c.reply = reply;
    c.type = pmType;
    c.msg = msg;
    const char *name = nullptr;
    // Names outside the certified name rule (224 characters and more, invalid subjects) are
    // nobody's: every record keyed by a name copies it into fixed buffers.
    if (_zinqcm_ReadString(msg, "cmnam", &name) != ZINQ_OK || strlen(name) >= ZINQCM_NAME_LIMIT ||
        !_zinqcm_IsValidName(name))
        return;
    _zinq_snprintf(c.name, sizeof c.name, "%s", name);
    if (strcmp(c.name, cm->cmName) == 0) return;
    if (pmType == pmtDataPending) {
        if (reply != nullptr) handleDataPending(c);
        return;
    }
    if ((c.peer = _zinqcmPeer_FindByName(cm, c.name)) != nullptr) {
        char cmret[ZINQCM_SUBJECT_TEXT];
        const char *address = reply;
        if (pmType == pmtData) {
            // Certified data names its sender's control inbox itself.
            if (_zinqcm_ReadSubject(msg, "cmret", cmret, sizeof cmret) != ZINQ_OK) return;
            address = cmret;
        }
        zinq_bool moved = ZINQ_FALSE;
        if (address != nullptr)
            (void)_zinqcmPeer_UpdateByName(cm, c.name, address, &moved, &c.peer);
        if (c.peer == nullptr) return;
    }
    if (!readSubject(c)) return;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (c.subject[0] != '\0' && subjectToWire(c.subject, wire)) {
        c.sub = _zinqcm_FindSubscription(cm, wire);
        if (c.sub == nullptr && (pmType == pmtRegAccept || pmType == pmtReqACK || pmType == pmtData)) {
            _zinqDpa matches = _zinqSublist_Get(cm->activeSubList, wire);
            _zinqcmSub first =
                matches != nullptr && matches->nU != 0 ? static_cast<_zinqcmSub>(matches->a[0])
                                                       : nullptr;
            if (first != nullptr && pmType == pmtData)
                c.sub = first;
            else if (first != nullptr)
                c.sub = _zinqcmSub_AddChild(first, wire);
        }
    }
    if (c.sub != nullptr && c.peer != nullptr) c.pub = _zinqcmSub_FindPublisher(c.sub, c.name);
    if (c.sub != nullptr && c.peer == nullptr && pmType != pmtRegAccept && pmType != pmtReqACK &&
        pmType != pmtData)
        return;
    for (const PublisherMsgHandler &h : kPublisherMsgHandlers) {
        if (h.type != pmType) continue;
        if ((h.needs & kPeer) != 0 && c.peer == nullptr) return;
        if ((h.needs & kActiveSub) != 0 && (c.sub == nullptr || c.sub->listenPending)) return;
        if ((h.needs & kPub) != 0 && (c.pub == nullptr || c.pub->sub->listenPending)) return;
        h.act(c);
        return;
    }
}
