// The relay agent client: connect, disconnect, the agent's timers and announcements.
#include "libqzcm/cmrelay.h"

#include <cstdlib>
#include <cstring>

#include "libqz/base/strings.h"
#include "libqz/msg/trace.h"
#include "libqzcm/cmledger.h"
#include "libqzcm/cmlsnpub.h"
#include "libqzcm/cmsendmsg.h"
#include "libqzcm/cmsendreg.h"
#include "zinq/transport.h"

namespace {

using CmRef = zinq::ObjectRef<__zinqcmTransport>;

// Both the flag and the peer are tested, so a record whose attach stopped halfway counts as having
// no relay agent. Passing this test is what lets the rest of the code use cm->ra without a null
// check.
bool hasRelay(_zinqcmTransport cm)
{
    return (cm->flags & ZINQCM_FLAG_RELAY) != 0 && cm->ra != nullptr;
}

// Zeroing the id marks the timer as absent, which the tests against 0 elsewhere rely on. It also
// makes a second call harmless: _zinqcm_RaGone clears raGoneId and then _zinqcm_RaDisconnect
// clears it again.
void destroyTimer(zinqEvent *event)
{
    if (*event != 0) zinqEvent_DestroyEx(*event, nullptr);
    *event = 0;
}

// A message on the agent's state subject with its control code; NULL when none can be made.
zinq_status stateMessage(_zinqcmTransport cm, const char *code, zinqMsg *out)
{
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return ZINQ_NO_MEMORY;
    if (zinqMsg_SetSendSubject(msg, cm->raStateSubject) != ZINQ_OK ||
        zinqMsg_AddStringEx(msg, "cmtyp", code, 0) != ZINQ_OK) {
        // On failure the half-built message is destroyed here and *out stays as it was, so callers
        // destroy a message only after ZINQ_OK.
        zinqMsg_Destroy(msg);
        return ZINQ_INVALID_ARG;
    }
    *out = msg;
    return ZINQ_OK;
}

// Runs a timer callback's body with the record locked, unless it is being destroyed.
template <typename Body>
void underLock(void *closure, Body body)
{
    auto cm = static_cast<_zinqcmTransport>(closure);
    // The reference is taken before waiting for the lock, so the record stays allocated during the
    // wait. The adopting ObjectRef then takes over both, which covers the early return as well as
    // the normal end.
    _zinqObjectId_Retain(cm);
    _zinqObjectId_Lock(cm);
    zinq::ObjectRef<__zinqcmTransport> held;
    held.adopt(cm, true);
    // These tests must come after the lock is obtained, because the record may have been destroyed
    // or invalidated while this callback was waiting for it.
    if (_zinqObjectId_IsInvalid(cm) || cm->destroyed != 0 || !hasRelay(cm)) return;
    body(cm);
}

} // namespace

extern "C" zinq_status _zinqcm_RaAttach(_zinqcmTransport cm, const char *relayAgent) noexcept
{
    if ((cm->raStateSubject = strdup(ZINQCM_RA_STATE_SUBJECT)) == nullptr) return ZINQ_NO_MEMORY;
    zinq_bool moved = ZINQ_FALSE;
    _zinqcmPeer peer = nullptr;
    if (zinq_status s = _zinqcmPeer_UpdateByName(cm, relayAgent, nullptr, &moved, &peer);
        s != ZINQ_OK)
        return s;
    _zinqcmPeer_Retain(peer);
    cm->ra = peer;
    // The flag is set last, once the subject and the peer are in place, so hasRelay() stays false
    // after an early return above.
    cm->flags |= ZINQCM_FLAG_RELAY;
    return ZINQ_OK;
}

extern "C" void _zinqcm_RaMarkPeersGone(_zinqcmTransport cm) noexcept
{
    if (cm->peers == nullptr) return;
    // The peers are gathered first and _zinqcmPeer_Gone runs only once the iteration is over, so
    // nothing it does to the table can disturb the iterator.
    _zinqDpa others = _zinqDpa_Create(4);
    __zinqHashIterator it;
    _zinqHash_IteratorInit(cm->peers, &it);
    const void *key = nullptr;
    void *item = nullptr;
    while (others != nullptr && _zinqHash_Next(&it, &key, &item))
        if (item != cm->ra) _zinqDpa_Add(others, item);
    for (zinq_u32 i = 0; others != nullptr && i < others->nU; ++i)
        _zinqcmPeer_Gone(static_cast<_zinqcmPeer>(others->a[i]));
    _zinqDpa_Destroy(others);
}

// Only starts a connection: ZINQ_OK means the CON was built and handed over, while raConnected
// stays false until _zinqcm_HandleRaConnect runs. A call on a connected record changes nothing and
// does not raise the incarnation.
extern "C" zinq_status _zinqcm_RaConnect(_zinqcmTransport cm) noexcept
{
    if (!hasRelay(cm)) return ZINQ_INVALID_ARG;
    if (cm->raConnected) return ZINQ_OK;
    // Every connection is a new incarnation, kept in the ledger before anyone hears of it.
    ++cm->incarnation;
    if ((cm->flags & ZINQCM_FLAG_LEDGER) != 0 && cm->ledger != nullptr &&
        _zinqcm_WriteHeaderRecord(cm) != ZINQ_OK) {
        // The number is taken back so that memory and ledger agree: from 4 it goes to 5, the write
        // fails, and it is 4 again for the next attempt.
        --cm->incarnation;
        return ZINQ_IO_FAILED;
    }
    // The new connection starts with an empty state subject: its CON is number 1.
    if (cm->raSendSubject != nullptr) _zinqcmSendSubject_Destroy(cm->raSendSubject);
    zinqMsg con = nullptr;
    if (zinq_status s = stateMessage(cm, "CON", &con); s != ZINQ_OK) return s;
    // "resum" is 1 when contact with this agent was established before and 0 on a first contact.
    // "inc" carries the number raised above, so it must be read after the increment.
    if (zinqMsg_AddU32Ex(con, "resum", cm->ra->contactEstablished ? 1 : 0, 0) != ZINQ_OK ||
        zinqMsg_AddU32Ex(con, "cmro", 1, 0) != ZINQ_OK ||
        zinqMsg_AddU32Ex(con, "crt", cm->creation, 0) != ZINQ_OK ||
        zinqMsg_AddU32Ex(con, "inc", cm->incarnation, 0) != ZINQ_OK) {
        zinqMsg_Destroy(con);
        return ZINQ_INVALID_ARG;
    }
    // Undoes the mark of an earlier disconnect. While it is set, _zinqcm_HandleRaConnect ignores
    // the agent's confirmation and the connection could never complete.
    cm->raDontWantToConnect = false;
    cm->raDisconnectSeqno = 0;
    _zinqcmPeer_SendAreYouThere(cm->ra);
    // Stored until the agent answers; it goes to the agent when its answer arrives.
    (void)_zinqcm_SendCertified(cm, con);
    zinqMsg_Destroy(con);
    return ZINQ_OK;
}

// Does not require a live connection. Called while a CON is still unanswered, it sets
// raDontWantToConnect, and a confirmation arriving later is then dropped by
// _zinqcm_HandleRaConnect.
extern "C" zinq_status _zinqcm_RaDisconnect(_zinqcmTransport cm) noexcept
{
    if (!hasRelay(cm)) return ZINQ_INVALID_ARG;
    _zinqcm_FlushPeriodic(cm);
    destroyTimer(&cm->raGoneId);
    destroyTimer(&cm->sendAnnounceId);
    zinqMsg dcn = nullptr;
    if (stateMessage(cm, "DCN", &dcn) == ZINQ_OK) {
        // The DCN's sequence number is recorded only when the send succeeded and the number could
        // be read; otherwise raDisconnectSeqno keeps its value. _zinqcm_RaConnect sets it back to
        // 0.
        zinq_u64 seqno = 0;
        if (_zinqcm_SendCertified(cm, dcn) == ZINQ_OK &&
            zinqMsg_GetCMSequence(dcn, &seqno) == ZINQ_OK)
            cm->raDisconnectSeqno = seqno;
        zinqMsg_Destroy(dcn);
    }
    // Both fields change before the listener side is told, so its handler already sees the record
    // as disconnected.
    cm->raConnected = false;
    cm->raDontWantToConnect = true;
    _zinqcm_CLHandleRaDisconnect(cm);
    return ZINQ_OK;
}

extern "C" void _zinqcm_HandleRaConnect(_zinqcmTransport cm) noexcept
{
    // A confirmation can arrive after the application has disconnected; it must not revive the
    // connection.
    if (!hasRelay(cm) || cm->raDontWantToConnect) return;
    cm->raConnected = true;
    (void)_zinqcm_GenRelayAdv(cm, cm->ra->name, "CONNECTED");
    _zinqcm_CLHandleRaConnect(cm);
    _zinqcm_CPHandleRaConnect(cm);
    zinq_status s = ZINQ_OK;
    // A timer left from an earlier confirmation is restarted with the full 300 seconds rather than
    // doubled.
    if (cm->raGoneId == 0)
        s = zinqEvent_CreateTimer(&cm->raGoneId, cm->cmQueue, _zinqcm_RaGone,
                                  ZINQCM_RA_GONE_INTERVAL, cm);
    else
        s = zinqEvent_ResetTimerInterval(cm->raGoneId, ZINQCM_RA_GONE_INTERVAL);
    // Without a working agent-gone timer the function stops before creating an announce timer; the
    // connection itself stays marked as complete.
    if (s != ZINQ_OK) {
        cm->raGoneId = 0;
        return;
    }
    // When both timers start together, announces fall due at 90, 180 and 270 seconds, so three fit
    // into one agent-gone interval of 300. If the announce timer cannot be created, the agent-gone
    // timer is dropped too.
    if (cm->sendAnnounceId == 0 &&
        zinqEvent_CreateTimer(&cm->sendAnnounceId, cm->cmQueue, _zinqcm_SendAnnounceToRa,
                              ZINQCM_RA_ANNOUNCE_INTERVAL, cm) != ZINQ_OK) {
        cm->sendAnnounceId = 0;
        destroyTimer(&cm->raGoneId);
    }
}

// The order matters: _zinqcm_RaDisconnect clears raConnected, without which _zinqcm_RaConnect
// would return at once. The connect then clears raDontWantToConnect again and uses a new
// incarnation.
extern "C" void _zinqcm_RaReconnect(_zinqcmTransport cm) noexcept
{
    if (!hasRelay(cm) || !cm->raConnected) return;
    (void)_zinqcm_GenRelayAdv(cm, cm->ra->name, "DISCONNECTED");
    (void)_zinqcm_RaDisconnect(cm);
    (void)_zinqcm_RaConnect(cm);
}

extern "C" _zinqcmRaAnnounce _zinqcm_RaHandleAnnounce(_zinqcmTransport cm, _zinqcmPeer peer,
                                                      const char *sendSubject,
                                                      const char *reply) noexcept
{
    if (!hasRelay(cm)) return ZINQCM_RA_ANNOUNCE_CONTINUE;
    // The subject's prefix separates general announces from those sent directly to this transport.
    // General ones always end here on a transport with a relay agent, whichever peer sent them.
    const bool broadcast = strncmp(sendSubject, "_QZCM.", 6) == 0;
    if (peer != cm->ra) return broadcast ? ZINQCM_RA_ANNOUNCE_STOP : ZINQCM_RA_ANNOUNCE_CONTINUE;
    if (broadcast) {
        const bool known = cm->raAddress != nullptr && strcmp(cm->raAddress, reply) == 0;
        if (!known) {
            // The old address is freed only after the copy succeeded, so raAddress stays usable
            // when memory runs out.
            char *copy = strdup(reply);
            if (copy != nullptr) {
                free(cm->raAddress);
                cm->raAddress = copy;
            }
        }
        // The agent is asked to answer unless its address is unchanged and the matter is settled,
        // either connected or deliberately disconnected. For example, the same address heard while
        // a CON is pending still sends the question again.
        if (!(known && (cm->raConnected || cm->raDontWantToConnect)))
            _zinqcmPeer_SendAreYouThere(cm->ra);
        return ZINQCM_RA_ANNOUNCE_STOP;
    }
    if (cm->raConnected) {
        // Each direct announce from the agent while connected starts the 300 seconds over, so
        // _zinqcm_RaGone fires only after a full interval without one.
        if (cm->raGoneId != 0) (void)zinqEvent_ResetTimerInterval(cm->raGoneId, ZINQCM_RA_GONE_INTERVAL);
        return ZINQCM_RA_ANNOUNCE_CONTINUE;
    }
    // Not connected but wanting to be: the announce is forced through so that the notices are
    // given even if the address did not move. After a deliberate disconnect it is handled like any
    // other.
    return cm->raDontWantToConnect ? ZINQCM_RA_ANNOUNCE_CONTINUE : ZINQCM_RA_ANNOUNCE_FORCE;
}

extern "C" void _zinqcm_RaGone(zinqEvent, zinqMsg, void *closure) noexcept
{
    underLock(closure, [](_zinqcmTransport cm) {
        // Cleared first, so the connection made later finds no old id and creates a fresh timer.
        destroyTimer(&cm->raGoneId);
        // The DCN goes to the address the agent had, should it still listen there; then the
        // agent is looked for afresh.
        (void)_zinqcm_RaDisconnect(cm);
        // Comes after the DCN has been sent, since that still needs the old address, and before
        // the new CON.
        _zinqcmPeer_Gone(cm->ra);
        (void)_zinqcm_RaConnect(cm);
    });
}

extern "C" void _zinqcm_SendAnnounceToRa(zinqEvent, zinqMsg, void *closure) noexcept
{
    underLock(closure, [](_zinqcmTransport cm) {
        // With no known address for the agent there is nowhere to send; this turn is skipped and
        // the timer stays in place.
        if (cm->ra->inbox == nullptr) return;
        zinqMsg ann = nullptr;
        if (zinqMsg_Create(&ann) != ZINQ_OK) return;
        if (zinqMsg_SetSendSubject(ann, cm->ra->inbox) == ZINQ_OK &&
            zinqMsg_SetReplySubject(ann, cm->inbox) == ZINQ_OK &&
            _zinqcm_BuildAnnounce(cm, pmtAnnounce, nullptr, ann) == ZINQ_OK)
            (void)zinqTransport_Send(cm->transport, ann);
        zinqMsg_Destroy(ann);
    });
}

// ---- Public operations -----------------------------------------------------------------------

extern "C" zinq_status zinqcmTransport_ConnectToRelayAgent(zinqcmTransport cmTransport) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_ConnectToRelayAgent(%u)", cmTransport);
    CmRef cm;
    // The lock is held until cm goes out of scope, as _zinqcm_RaConnect expects.
    if (cm.get(cmTransport, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    return _zinqcm_RaConnect(cm.get());
}

extern "C" zinq_status zinqcmTransport_DisconnectFromRelayAgent(zinqcmTransport cmTransport) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_DisconnectFromRelayAgent(%u)", cmTransport);
    CmRef cm;
    if (cm.get(cmTransport, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    return _zinqcm_RaDisconnect(cm.get());
}
