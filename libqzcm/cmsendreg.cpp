// The sender side's registrations and listener administration.
#include "libqzcm/cmsendreg.h"

#include <cstdlib>
#include <cstring>

#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/trace.h"
#include "libqz/subject/subject.h"
#include "libqzcm/cmledger.h"
#include "libqzcm/cmsendack.h"
#include "libqzcm/cmsendrelease.h"
#include "zinq/transport.h"

namespace {

using CmRef = zinq::ObjectRef<__zinqcmTransport>;

// What one control message from a listener is about.
struct Request {
    _zinqcmTransport cm;
    const char *reply;
    zinqMsg msg;
    const char *name;     // "cmnam", belongs to the message
    _zinqcmPeer peer;     // the listener's peer, or NULL
    bool moved;           // the peer moved to the reply subject's address
    _zinqcmSendSubject ss;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1]; // the send subject as the message named it
};

bool relayAway(_zinqcmTransport cm)
{
    return cm->ra != nullptr && !cm->raConnected;
}

bool isRelayListener(_zinqcmSendSubject ss, _zinqcmSendListener sl)
{
    return ss->raListener != nullptr && ss->raListener == sl;
}

// RAC to the listener's control inbox.
// `regId`: the request's "regid", echoed (0: the request had none).
void sendRegAccept(_zinqcmTransport cm, const char *inbox, const zinq_u8 *subject,
                   zinq_u64 first, zinq_u64 last, bool resumed, zinq_u32 rcrt, zinq_u32 rinc,
                   zinq_u64 regId)
{
    zinqMsg msg = nullptr;
    if (inbox == nullptr || _zinqcm_BuildControlMessage(cm, pmtRegAccept, cm->cmName, inbox,
                                                        subject, cm->inbox, ZINQ_TRUE,
                                                        &msg) != ZINQ_OK)
        return;
    zinq_status s = _zinqcm_AddSeqno(msg, "seql", first);
    if (s == ZINQ_OK) s = _zinqcm_AddSeqno(msg, "seqh", last);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, "resum", resumed ? 1 : 0, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, "crt", cm->creation, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, "inc", cm->incarnation, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, "rcrt", rcrt, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, "rinc", rinc, 0);
    if (s == ZINQ_OK && regId != 0) s = zinqMsg_AddU64Ex(msg, "regid", regId, 0);
    if (s == ZINQ_OK) (void)zinqTransport_Send(cm->transport, msg);
    zinqMsg_Destroy(msg);
}

// RRQ: a listener asks to be registered.
void handleRegRequest(Request &r)
{
    _zinqcmTransport cm = r.cm;
    _zinqcmSendSubject ss = r.ss;
    // "cmflg" is needed; the others may be absent, but none may have another type.
    zinq_u32 flags = 0, lcrt = 0, linc = 0, rcrt = 0, rinc = 0;
    zinq_u64 regId = 0;
    if (_zinqcm_ReadU32(r.msg, "cmflg", &flags) != ZINQ_OK ||
        _zinqcm_ReadOptionalU64(r.msg, "regid", &regId, nullptr) != ZINQ_OK ||
        _zinqcm_ReadOptionalU32(r.msg, "lcrt", &lcrt, nullptr) != ZINQ_OK ||
        _zinqcm_ReadOptionalU32(r.msg, "linc", &linc, nullptr) != ZINQ_OK ||
        _zinqcm_ReadOptionalU32(r.msg, "crt", &rcrt, nullptr) != ZINQ_OK ||
        _zinqcm_ReadOptionalU32(r.msg, "inc", &rinc, nullptr) != ZINQ_OK)
        return;
    if (r.moved && cm->ra != nullptr && r.peer != nullptr) _zinqcmPeer_SendAreYouThere(r.peer);
    _zinqcmPeer peer = _zinqcmPeer_FindByName(cm, r.name);
    if (peer == nullptr || !_zinqcmPeer_UpdateInstance(peer, lcrt, linc)) return;
    if (!peer->isAllowedToRegister) {
        (void)_zinqcm_SendRegCancel(cm, peer->inbox, cm->cmName, cm->inbox, r.wire, ZINQ_FALSE);
        return;
    }
    zinq_u64 first = 0, last = 0;
    _zinqcmSendListener sl = _zinqcmSendSubject_FindSendListener(ss, r.name);
    if (sl == nullptr) {
        if (_zinqcmSendListener_Create(ss, r.name, r.reply, &sl) != ZINQ_OK) return;
        // Nothing to recover: it holds everything sent so far.
        first = ss->seqno;
        last = ss->seqno - 1;
    } else if (sl->removed) {
        (void)_zinqcm_SendRegCancel(cm, peer->inbox, cm->cmName, cm->inbox, r.wire, ZINQ_TRUE);
        if (sl->seqno == 0)
            _zinqcmSendSubject_DestroySendListener(ss, sl);
        else
            sl->removed = false;
        return;
    } else {
        if (isRelayListener(ss, sl)) {
            // The relay agent asks again: what is stored waits for it again, also what it had
            // confirmed before.
            const zinq_u64 before = sl->seqno;
            sl->seqno = msgList_IsEmpty(ss) ? ss->seqno - 1 : ss->firstOutstanding - 1;
            (void)msgList_Each(ss, ss->firstOutstanding, before, [](_zinqcmSentMsg m) {
                ++m->acksPending;
                return true;
            });
        }
        if ((flags & 4) != 0) {
            first = sl->seqno + 1;
            last = ss->seqno - 1;
        } else {
            // It does not want what it missed: deemed to hold everything sent.
            first = ss->seqno;
            last = ss->seqno - 1;
            (void)_zinqcm_RemoveListenerByName(ss, r.name, false, false, false);
        }
    }
    if (ss != cm->raSendSubject && !isRelayListener(ss, sl) && !sl->regAdvDelivered) {
        _zinqcm_GenRegAdv1(cm, ss->subject, "REQUEST", ZINQCM_ADV_INFO, r.name, "listener");
        sl->regAdvDelivered = true;
    }
    sendRegAccept(cm, peer->inbox, r.wire, first, last, sl->resuming, rcrt, rinc, regId);
    peer->hasLedger = (flags & 1) != 0;
}

// RDS: the listener ends its registration.
void handleRegDisconnect(Request &r)
{
    if (_zinqcmPeer_FindByName(r.cm, r.name) == nullptr) return;
    (void)_zinqcm_RemoveListenerByName(r.ss, r.name, true, true, false);
}

void handleAck(Request &r)
{
    if (r.moved) _zinqcm_SendRegUnknown(r.cm, r.reply, r.wire);
    _zinqcm_HandleAck(r.ss, r.name, r.msg, r.reply);
}

void handleAcc(Request &r)
{
    if (r.moved) _zinqcm_SendRegUnknown(r.cm, r.reply, r.wire);
    _zinqcm_HandleAcc(r.ss, r.name, r.msg, r.reply);
}

void handleNak(Request &r)
{
    if (r.moved) {
        _zinqcm_SendRegUnknown(r.cm, r.reply, r.wire);
        return;
    }
    _zinqcm_HandleNak(r.ss, r.name, r.msg, r.reply);
}

struct ListenerMsgHandler {
    _zinqcmMsgType type;
    void (*act)(Request &r);
};

constexpr ListenerMsgHandler kListenerMsgHandlers[] = {
    {pmtRegRequest, handleRegRequest}, {pmtRegDisconn, handleRegDisconnect},
    {pmtACC, handleAcc},               {pmtACK, handleAck},
    {pmtNAK, handleNak},
};

// Whether a registration request of `name` on `ss` may be taken: one that would make a send
// listener or a peer beyond the transport's bounds is refused, said once in the log. Nothing is
// kept of it and nothing answered: the listener asks again later (a listener that gives up keeps
// its publisher record and asks with its next message).
bool admitsRegistration(_zinqcmTransport cm, _zinqcmSendSubject ss, const char *name)
{
    if (_zinqcmSendSubject_FindSendListener(ss, name) != nullptr) return true;
    const bool newName = _zinqcmPeer_FindByName(cm, name) == nullptr;
    if (cm->sendListeners < ZINQCM_REGISTERED_LISTENERS &&
        (!newName || cm->peers == nullptr || cm->peers->nU < ZINQCM_REGISTERED_PEERS))
        return true;
    if (!cm->registrationBoundLogged) {
        cm->registrationBoundLogged = true;
        _zinq_derror("zinqcm: %s: registrations beyond %u listeners or %u listener names are "
                     "refused",
                     cm->cmName, ZINQCM_REGISTERED_LISTENERS, ZINQCM_REGISTERED_PEERS);
    }
    return false;
}

// The peer administration calls' name rule: a certified name that fits the removal procedure.
bool validName(const char *name)
{
    return _zinqcm_IsValidName(name) && strlen(name) < ZINQCM_NAME_LIMIT;
}

// Resolves a certified transport for the administration calls, locked: ZINQ_INVALID_ARG when
// it does not resolve, ZINQ_INVALID_TRANSPORT for a distributed queue member.
zinq_status lockForAdministration(zinqcmTransport id, CmRef &cm)
{
    if (cm.get(id, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_ARG;
    if ((cm->flags & ZINQCM_FLAG_QUEUE) != 0) return ZINQ_INVALID_TRANSPORT;
    return ZINQ_OK;
}

// The name rule, then the transport, locked.
zinq_status administer(zinqcmTransport id, const char *name, CmRef &cm)
{
    if (!validName(name)) return ZINQ_INVALID_ARG;
    return lockForAdministration(id, cm);
}

// The checks of the calls that administer a listener of a subject, in their order: the name
// rule and a subject (ZINQ_INVALID_ARG), a subject without wildcards (ZINQ_INVALID_SUBJECT), the
// transport (locked), a name that is not refused (ZINQ_NOT_PERMITTED); then the send subject,
// made when missing.
zinq_status administerSubject(zinqcmTransport id, const char *name, const char *subject,
                              CmRef &cm, _zinqcmSendSubject *ss)
{
    if (!validName(name) || subject == nullptr) return ZINQ_INVALID_ARG;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (!zinqcm::toWire(subject, wire) || _zinqSubject_HasWildCards(wire))
        return ZINQ_INVALID_SUBJECT;
    if (zinq_status s = lockForAdministration(id, cm); s != ZINQ_OK) return s;
    if (_zinqcmPeer peer = _zinqcmPeer_FindByName(cm.get(), name);
        peer != nullptr && !peer->isAllowedToRegister)
        return ZINQ_NOT_PERMITTED;
    return _zinqcm_GetSendSubject(cm.get(), wire, ZINQ_TRUE, ss);
}

} // namespace

extern "C" void _zinqcm_CPCommCB(_zinqcmTransport cm, const char *reply, _zinqcmMsgType pmType,
                                 zinqMsg msg) noexcept
{
    Request r{};
    r.cm = cm;
    r.reply = reply;
    r.msg = msg;
    // A name outside the certified name rule is nobody's (the removal procedure and the peer
    // records keep names in fixed buffers).
    if (reply == nullptr || _zinqcm_ReadString(msg, "cmnam", &r.name) != ZINQ_OK ||
        !validName(r.name) || strcmp(r.name, cm->cmName) == 0)
        return;
    if (_zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK) return;
    char subject[ZINQCM_SUBJECT_BUFFER + 1];
    bool found = _zinqcm_ReadSubject(msg, "cmlsub", subject, sizeof subject) == ZINQ_OK;
    if (_zinqMsg_ConvertEnvelopeToData(msg) != ZINQ_OK) return;
    if (!found) found = _zinqcm_ReadSubject(msg, "cmsub", subject, sizeof subject) == ZINQ_OK;
    if (!found || !zinqcm::toWire(subject, r.wire)) return;
    r.ss = _zinqcm_FindSendSubject(cm, subject);
    // Kept from here on: the peer's update may replace it (a move of the relay agent starts the
    // connection afresh with a new state subject), and a handler may release its messages.
    if (r.ss != nullptr) _zinqcmSendSubject_Retain(r.ss);
    // A peer is made only for a registration on a subject this transport sends on; anything
    // else from a name it does not know finds no peer (and gets RUN or nothing).
    if (pmType == pmtRegRequest && r.ss != nullptr && !admitsRegistration(cm, r.ss, r.name)) {
        _zinqcmSendSubject_Release(r.ss);
        return;
    }
    zinq_bool moved = ZINQ_FALSE;
    if ((pmType == pmtRegRequest && r.ss != nullptr) || _zinqcmPeer_FindByName(cm, r.name) != nullptr) {
        const zinq_status s = _zinqcmPeer_UpdateByName(cm, r.name, reply, &moved, &r.peer);
        if (s != ZINQ_OK || (r.ss != nullptr && _zinqcm_FindSendSubject(cm, subject) != r.ss)) {
            // Failed, or the subject it was about went meanwhile: nothing more to do with it.
            if (r.ss != nullptr) _zinqcmSendSubject_Release(r.ss);
            return;
        }
        r.moved = moved != 0;
    }
    if (r.ss == nullptr) {
        if (pmType == pmtRegRequest) _zinqcm_SendSubjectUnknown(cm, reply, r.wire);
        return;
    }
    for (const ListenerMsgHandler &h : kListenerMsgHandlers) {
        if (h.type != pmType) continue;
        h.act(r);
        break;
    }
    (void)_zinqcmSendSubject_DropFinishedReply(r.ss);
    _zinqcmSendSubject_Release(r.ss);
}

extern "C" bool _zinqcm_RemoveListenerByName(_zinqcmSendSubject ss, const char *name,
                                             bool clearRegistered, bool advise,
                                             bool cancel) noexcept
{
    removeListenerArg arg{};
    if (strlen(name) >= sizeof arg.name) return false;
    memcpy(arg.name, name, strlen(name) + 1);
    arg.clearRegistered = clearRegistered;
    arg.advise = advise;
    arg.cancel = cancel;
    _zinqcm_RemoveListener(&arg, ss);
    return true;
}

extern "C" void _zinqcm_RemoveListener(removeListenerArg *arg, _zinqcmSendSubject ss) noexcept
{
    _zinqcmTransport cm = ss->cm;
    _zinqcmSendListener sl = _zinqcmSendSubject_FindSendListener(ss, arg->name);
    if (sl == nullptr || sl->removed) return;
    const zinq_u64 old = sl->seqno;
    sl->seqno = ss->seqno - 1;
    if ((cm->flags & ZINQCM_FLAG_LEDGER) != 0 && sl != ss->raListener &&
        _zinqcmSendListener_WriteRecord(sl, ss) != ZINQ_OK) {
        sl->seqno = old;
        return;
    }
    _zinqcmPeer peer = sl->peer;
    if (arg->advise && peer->contactEstablished)
        _zinqcm_GenRegAdv2(cm, ss->subject, "CLOSED", ZINQCM_ADV_INFO, arg->name, ss->seqno - 1,
                           old);
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (arg->cancel && peer->inbox != nullptr && !relayAway(cm) &&
        _zinqcmSendSubject_Wire(ss, wire))
        (void)_zinqcm_SendRegCancel(cm, peer->inbox, cm->cmName, cm->inbox, wire,
                                    peer->isAllowedToRegister);
    // The messages it still owed no longer wait for it. The walk covers only what is stored.
    bool release = false;
    (void)msgList_Each(ss, old + 1, ss->lastOutstanding, [&release](_zinqcmSentMsg m) {
        if (m->acksPending != 0 && --m->acksPending == 0) release = true;
        return true;
    });
    if (release) _zinqcmSendSubject_UpdateActiveSet(ss);
    if (arg->clearRegistered) {
        // The release pass may have moved it; find it again.
        if ((sl = _zinqcmSendSubject_FindSendListener(ss, arg->name)) != nullptr)
            _zinqcmSendSubject_DestroySendListener(ss, sl);
    }
}

extern "C" zinq_status _zinqcm_SendRegCancel(_zinqcmTransport cm, const char *destination,
                                             const char *cpName, const char *cpReply,
                                             const zinq_u8 *subject,
                                             zinq_bool allowedToReregister) noexcept
{
    if (destination == nullptr) return ZINQ_INVALID_ARG;
    zinqMsg msg = nullptr;
    if (zinq_status s = _zinqcm_BuildControlMessage(cm, pmtRegCancel, cpName, destination,
                                                    subject, cpReply, ZINQ_TRUE, &msg);
        s != ZINQ_OK)
        return s;
    if (zinqMsg_AddU32Ex(msg, "cmalwd", allowedToReregister == 1 ? 1 : 0, 0) == ZINQ_OK)
        (void)zinqTransport_Send(cm->transport, msg);
    zinqMsg_Destroy(msg);
    return ZINQ_OK;
}

extern "C" void _zinqcm_SendRegUnknown(_zinqcmTransport cm, const char *reply,
                                       const zinq_u8 *subject) noexcept
{
    (void)_zinqcm_SendSimpleControlMessage(cm, pmtRegUnknown, cm->cmName, reply, subject,
                                           cm->inbox, ZINQ_TRUE);
}

extern "C" void _zinqcm_SendSubjectUnknown(_zinqcmTransport cm, const char *reply,
                                           const zinq_u8 *subject) noexcept
{
    (void)_zinqcm_SendSimpleControlMessage(cm, pmtSubjectUnknown, cm->cmName, reply, subject,
                                           cm->inbox, ZINQ_TRUE);
}

extern "C" zinq_status _zinqcmPeer_SendInvitation(_zinqcmPeer peer) noexcept
{
    _zinqcmTransport cm = peer->cm;
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return ZINQ_NO_MEMORY;
    if (zinqMsg_SetSendSubject(msg, peer->inbox) == ZINQ_OK &&
        zinqMsg_SetReplySubject(msg, cm->inbox) == ZINQ_OK &&
        zinqMsg_AddStringEx(msg, "cmtyp", "INV", 0) == ZINQ_OK &&
        zinqMsg_AddStringEx(msg, "cmnam", cm->cmName, 0) == ZINQ_OK)
        (void)zinqTransport_Send(cm->transport, msg);
    zinqMsg_Destroy(msg);
    return ZINQ_OK;
}

extern "C" void _zinqcmPeer_SendAreYouThere(_zinqcmPeer peer) noexcept
{
    _zinqcmTransport cm = peer->cm;
    if (cm == nullptr) return;
    const char *destination = nullptr;
    char search[ZINQCM_SUBJECT_BUFFER];
    _zinq_snprintf(search, sizeof search, "_QZCM.SEARCH.%s", peer->name);
    destination = search;
    if (cm->ra != nullptr) {
        if (peer != cm->ra) {
            if (!cm->raConnected || cm->ra->inbox == nullptr) return;
            destination = cm->ra->inbox;
        } else if (cm->raDontWantToConnect) {
            return;
        }
    }
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return;
    if (zinqMsg_SetSendSubject(msg, destination) == ZINQ_OK &&
        zinqMsg_SetReplySubject(msg, cm->inbox) == ZINQ_OK &&
        _zinqcm_BuildAnnounce(cm, pmtAnnounceRequest, peer->name, msg) == ZINQ_OK)
        (void)zinqTransport_Send(cm->transport, msg);
    zinqMsg_Destroy(msg);
}

extern "C" void _zinqcm_SendDataPending(_zinqcmTransport cm, _zinqcmPeer peer,
                                        const char *reply) noexcept
{
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return;
    zinq_status s = ZINQ_OK;
    if (reply != nullptr) {
        s = zinqMsg_SetSendSubject(msg, reply);
        if (s == ZINQ_OK) s = zinqMsg_SetReplySubject(msg, cm->inbox);
    } else {
        s = zinqMsg_SetSendSubject(msg, "_QZCM.QZCMRA.STATE");
    }
    bool named = false;
    if (s == ZINQ_OK) (void)zinqcm::eachSendSubject(cm, [&](_zinqcmSendSubject ss) {
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        if (!_zinqcmSendSubject_Wire(ss, wire)) return;
        if (peer != nullptr) {
            _zinqcmSendListener sl = _zinqcmSendSubject_FindSendListener(ss, peer->name);
            if (sl != nullptr && !sl->removed &&
                zinqMsg_AddSubjectEx(msg, "cmsub", wire, 0) == ZINQ_OK)
                named = true;
        } else if (ss != cm->raSendSubject) {
            // The relay agent's state message: per subject the listeners still owed.
            zinqMsg unack = nullptr;
            if (zinqMsg_Create(&unack) != ZINQ_OK) return;
            (void)zinqMsg_AddSubjectEx(unack, "cmsub", wire, 0);
            for (zinq_u32 j = 0; j < ss->registeredSet->nU; ++j) {
                auto sl = static_cast<_zinqcmSendListener>(ss->registeredSet->a[j]);
                if (!sl->removed && !isRelayListener(ss, sl))
                    (void)zinqMsg_AddStringEx(unack, "cmlst", sl->peer->name, 0);
            }
            (void)zinqMsg_AddMsgEx(msg, "unack", unack, 0);
            zinqMsg_Destroy(unack);
        }
    });
    if (s == ZINQ_OK && (cm->ra != nullptr || named) &&
        zinqMsg_AddStringEx(msg, "cmtyp", "DAP", 0) == ZINQ_OK &&
        zinqMsg_AddStringEx(msg, "cmnam", cm->cmName, 0) == ZINQ_OK) {
        if (reply != nullptr)
            (void)zinqTransport_Send(cm->transport, msg);
        else
            (void)zinqcmTransport_Send(_zinqObjectId_GetId(cm), msg);
    }
    zinqMsg_Destroy(msg);
}

extern "C" void _zinqcm_CPHandlePeerMoved(_zinqcmPeer) noexcept
{
}

extern "C" void _zinqcm_CPHandlePeerAnnounce(_zinqcmPeer peer, zinq_u32 flags,
                                             zinq_bool changed) noexcept
{
    _zinqcmTransport cm = peer->cm;
    if (cm == nullptr || cm->activeSndList == nullptr || peer->inbox == nullptr) return;
    if (peer == cm->ra) {
        // The relay agent answered: the CON of the connection under way goes to it (again).
        if (cm->raSendSubject != nullptr)
            if (_zinqcmSentMsg m = msgList_Get(cm->raSendSubject, 1); m != nullptr)
                (void)_zinqcmSentMsg_SendActivePTP(m, peer->inbox, nullptr);
        return;
    }
    if (changed && (flags & ZINQCM_FLAG_REQUEST_OLD) == 0) {
        // It restarted and does not want what it missed.
        (void)zinqcm::eachSendSubject(cm, [peer](_zinqcmSendSubject ss) {
            (void)_zinqcm_RemoveListenerByName(ss, peer->name, true, false, false);
        });
        return;
    }
    _zinqcm_SendDataPending(cm, peer, peer->inbox);
}

extern "C" void _zinqcm_CPHandleRaConnect(_zinqcmTransport cm) noexcept
{
    (void)zinqcm::eachSendSubject(cm, [cm](_zinqcmSendSubject ss) {
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        const bool hasWire = _zinqcmSendSubject_Wire(ss, wire);
        for (zinq_u32 j = 0; j < ss->registeredSet->nU;) {
            auto sl = static_cast<_zinqcmSendListener>(ss->registeredSet->a[j]);
            if (!sl->removed) {
                ++j;
                continue;
            }
            if (sl->peer->inbox != nullptr && hasWire)
                (void)_zinqcm_SendRegCancel(cm, sl->peer->inbox, cm->cmName, cm->inbox, wire,
                                            sl->peer->isAllowedToRegister);
            if (sl->seqno != 0) {
                sl->removed = false;
                ++j;
            } else {
                // The last listener moves into this slot: look at it next.
                _zinqcmSendSubject_DestroySendListener(ss, sl);
            }
        }
    });
    if (cm->peers != nullptr) {
        _zinqDpa invited = _zinqDpa_Create(4);
        __zinqHashIterator it;
        _zinqHash_IteratorInit(cm->peers, &it);
        const void *key = nullptr;
        void *item = nullptr;
        while (invited != nullptr && _zinqHash_Next(&it, &key, &item)) {
            auto peer = static_cast<_zinqcmPeer>(item);
            if (peer->sendInvitationOnConnect && peer->inbox != nullptr) _zinqDpa_Add(invited, peer);
        }
        for (zinq_u32 i = 0; invited != nullptr && i < invited->nU; ++i) {
            auto peer = static_cast<_zinqcmPeer>(invited->a[i]);
            (void)_zinqcmPeer_SendInvitation(peer);
            peer->sendInvitationOnConnect = false;
            if (zinqcm::peerIsIdle(peer)) _zinqcmPeer_Destroy(peer);
        }
        _zinqDpa_Destroy(invited);
    }
    _zinqcm_SendDataPending(cm, nullptr, nullptr);
}

// ---- Listener administration ------------------------------------------------------------------

extern "C" zinq_status zinqcmTransport_AddListener(zinqcmTransport cmTransport, const char *cmName,
                                                   const char *subject) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_AddListener(%u, \"%s\", \"%s\")", cmTransport,
               zinq::traceText(cmName), zinq::traceText(subject));
    CmRef cm;
    _zinqcmSendSubject ss = nullptr;
    if (zinq_status s = administerSubject(cmTransport, cmName, subject, cm, &ss); s != ZINQ_OK)
        return s;
    _zinqcmSendListener sl = _zinqcmSendSubject_FindSendListener(ss, cmName);
    if (sl == nullptr) return _zinqcmSendListener_Create(ss, cmName, nullptr, nullptr);
    if (sl->removed) {
        // The mark stays until the listener's next registration settles it.
        sl->seqno = ss->seqno - 1;
        ++ss->numActiveListeners;
    }
    return ZINQ_OK;
}

extern "C" zinq_status zinqcmTransport_RemoveListener(zinqcmTransport cmTransport,
                                                      const char *cmName,
                                                      const char *subject) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_RemoveListener(%u, \"%s\", \"%s\")", cmTransport,
               zinq::traceText(cmName), zinq::traceText(subject));
    CmRef cm;
    _zinqcmSendSubject ss = nullptr;
    if (zinq_status s = administerSubject(cmTransport, cmName, subject, cm, &ss); s != ZINQ_OK)
        return s;
    _zinqcmSendListener sl = _zinqcmSendSubject_FindSendListener(ss, cmName);
    if (sl == nullptr) return ZINQ_INVALID_ARG;
    if (sl->removed) return ZINQ_OK;
    // While the relay agent is away its cancellation waits for the agent's return.
    const bool keep = sl->peer->inbox != nullptr && relayAway(cm.get());
    _zinqcmSendSubject_Retain(ss);
    (void)_zinqcm_RemoveListenerByName(ss, cmName, !keep, true, true);
    if (keep && (sl = _zinqcmSendSubject_FindSendListener(ss, cmName)) != nullptr) {
        sl->removed = true;
        sl->seqno = 0;
        sl->regAdvDelivered = false;
        if (ss->numActiveListeners > 0) --ss->numActiveListeners;
    }
    (void)_zinqcmSendSubject_DropFinishedReply(ss);
    _zinqcmSendSubject_Release(ss);
    return ZINQ_OK;
}

extern "C" zinq_status zinqcmTransport_DisallowListener(zinqcmTransport cmTransport,
                                                        const char *cmName) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_DisallowListener(%u, \"%s\")", cmTransport,
               zinq::traceText(cmName));
    CmRef cm;
    if (zinq_status s = administer(cmTransport, cmName, cm); s != ZINQ_OK) return s;
    zinq_bool moved = ZINQ_FALSE;
    _zinqcmPeer peer = nullptr;
    if (zinq_status s = _zinqcmPeer_UpdateByName(cm.get(), cmName, nullptr, &moved, &peer);
        s != ZINQ_OK)
        return s;
    if (!peer->isAllowedToRegister) return ZINQ_OK;
    peer->isAllowedToRegister = false;
    // The refusal is kept in the peer's record, so that it outlives a restart.
    if ((cm->flags & ZINQCM_FLAG_LEDGER) != 0) {
        if (zinq_status s = _zinqcmPeer_WriteRecord(peer); s != ZINQ_OK) {
            peer->isAllowedToRegister = true;
            return s;
        }
    }
    (void)zinqcm::eachSendSubject(cm.get(), [cmName](_zinqcmSendSubject ss) {
        (void)_zinqcm_RemoveListenerByName(ss, cmName, true, true, true);
    });
    return ZINQ_OK;
}

extern "C" zinq_status zinqcmTransport_AllowListener(zinqcmTransport cmTransport,
                                                     const char *cmName) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_AllowListener(%u, \"%s\")", cmTransport,
               zinq::traceText(cmName));
    CmRef cm;
    if (zinq_status s = administer(cmTransport, cmName, cm); s != ZINQ_OK) return s;
    _zinqcmPeer peer = _zinqcmPeer_FindByName(cm.get(), cmName);
    if (peer == nullptr || peer->isAllowedToRegister) return ZINQ_OK;
    peer->isAllowedToRegister = true;
    if ((cm->flags & ZINQCM_FLAG_LEDGER) != 0) {
        if (zinq_status s = _zinqcmPeer_WriteRecord(peer); s != ZINQ_OK) {
            peer->isAllowedToRegister = false;
            return s;
        }
    }
    if (relayAway(cm.get())) {
        // Invited when the relay agent returns; with a ledger the peer's record says so.
        peer->sendInvitationOnConnect = true;
        if ((cm->flags & ZINQCM_FLAG_LEDGER) != 0) {
            if (zinq_status s = _zinqcmPeer_WriteRecord(peer); s != ZINQ_OK) {
                peer->sendInvitationOnConnect = false;
                peer->isAllowedToRegister = false;
                return s;
            }
        }
        return ZINQ_OK;
    }
    if (peer->inbox != nullptr) {
        if (zinq_status s = _zinqcmPeer_SendInvitation(peer); s != ZINQ_OK) return s;
    }
    // A peer kept only for its refusal goes (a reference of 0 counts as the hash's own).
    if (peer->references <= 1 && peer->willAllowRegistration && !peer->sendInvitationOnConnect) {
        if (peer->references == 0) peer->references = 1;
        _zinqcmPeer_Destroy(peer);
    }
    return ZINQ_OK;
}
