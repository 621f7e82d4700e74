// Peer records, announcements, searches, goodbyes and collisions.
#include "libqzcm/cmpeer.h"

#include <cstdlib>
#include <cstring>

#include "libqz/base/strings.h"
#include "libqz/subject/subject.h"
#include "libqzcm/cmledger.h"
#include "libqzcm/cmlsn.h"
#include "libqzcm/cmrelay.h"
#include "libqzcm/cmsendreg.h"
#include "zinq/transport.h"

namespace {

// Tracks other certified transports by name: the inbox each answers at, the instance it runs as,
// and whether its process is still there. Announcements, searches and goodbyes pass a subject
// check, then look the peer up in cm->peers under the transport's lock. A new address goes through
// decideAddress, is stored and, where a ledger is open, written to it; a move is then passed on to
// the listener and sender sides. An announcement under the transport's own name is tested for a
// collision instead. Records are reference counted, but one that refuses registrations stays in
// the hash at zero references.
constexpr const char kActivePrefix[] = "_QZCM.ACTIVE.";
constexpr const char kNotActivePrefix[] = "_QZCM.NOT_ACTIVE.";

// What an inbox monitor's callback needs: its transport and the peer's name, so that the
// callback finds the peer afresh under the lock (the peer may be gone by then). Freed by the
// monitor's completion.
struct MonitorWatch {
    _zinqcmTransport cm;
    // Allocated longer than declared: the one char here holds the terminator and startMonitor adds
    // strlen(name) bytes for the rest.
    char name[1];
};

void monitorComplete(zinqInboxMonitor, void *closure)
{
    free(closure);
}

// Stops the peer's inbox monitor, if any.
void stopMonitor(_zinqcmPeer peer)
{
    if (peer->IBMonitor == nullptr) return;
    // The completion frees the monitor's closure, so the closure must not be freed here as well.
    zinqInboxMonitor_DestroyEx(peer->IBMonitor, monitorComplete);
    peer->IBMonitor = nullptr;
}

// The process that owns the peer's inbox is gone.
void monitorCB(zinqInboxMonitor monitor, void *closure)
{
    auto *watch = static_cast<MonitorWatch *>(closure);
    _zinqcmTransport cm = watch->cm;
    _zinqObjectId_Lock(cm);
    if (!_zinqObjectId_IsInvalid(cm)) {
        _zinqcmPeer peer = _zinqcmPeer_FindByName(cm, watch->name);
        // Comparing the monitor drops a late callback from one that was already stopped. After a
        // change of address the peer has a new monitor, and the old inbox going away must not mark
        // the new one as gone.
        if (peer != nullptr && peer->IBMonitor == monitor) _zinqcmPeer_Gone(peer);
    }
    _zinqObjectId_Unlock(cm);
}

// Starts a monitor on the peer's inbox; its status does not matter (a peer without monitor
// is still reached, it is only not noticed when it goes).
void startMonitor(_zinqcmPeer peer)
{
    _zinqcmTransport cm = peer->cm;
    if (peer->inbox == nullptr || cm->cmQueue == 0) return;
    const size_t n = strlen(peer->name);
    auto *watch = static_cast<MonitorWatch *>(malloc(sizeof(MonitorWatch) + n));
    if (watch == nullptr) return;
    watch->cm = cm;
    memcpy(watch->name, peer->name, n + 1);
    // Without a monitor no completion will run, so on failure the closure is freed by hand.
    if (zinqInboxMonitor_Create(&peer->IBMonitor, cm->cmQueue, monitorCB, cm->transport,
                                peer->inbox, watch) != ZINQ_OK) {
        peer->IBMonitor = nullptr;
        free(watch);
    }
}

// Frees memory only. The monitor must be stopped before this, and the record must be out of the
// hash or never have got into it.
void freePeer(_zinqcmPeer peer)
{
    free(peer->name);
    free(peer->inbox);
    free(peer->old_inbox);
    free(peer);
}

// Whether peer records go to the transport's ledger: it keeps one and it is open.
bool writesPeerRecords(_zinqcmTransport cm)
{
    return (cm->flags & ZINQCM_FLAG_LEDGER) != 0 && cm->ledger != nullptr;
}

// Whether a subject text (a message's send subject) is a valid subject without wildcards.
bool literalSubject(const char *text)
{
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    // A negative result from the conversion means the text is not a valid subject; a null text is
    // refused before it.
    return text != nullptr && _zinqSubject_InitFromString(wire, sizeof wire, text) >= 0 &&
           !_zinqSubject_HasWildCards(wire);
}

// Both texts contain ".ROUTED." and agree from their first one to the end: two routes to one
// inbox.
bool sameRoutedTail(const char *a, const char *b)
{
    const char *ta = strstr(a, ".ROUTED.");
    const char *tb = strstr(b, ".ROUTED.");
    return ta != nullptr && tb != nullptr && strcmp(ta, tb) == 0;
}

// None keeps the stored inbox. Take stores the address without telling anyone, and Move stores it
// and also has the registrations on both sides follow it.
enum class AddressChange { None, Take, Move };

// Compares against the current inbox or, once the peer is gone, the one it had before. With inbox
// "X", address "X" gives None and "Y" gives Move. With no inbox and old_inbox "X", "X" gives Take,
// since the peer came back where it was, and "Y" gives Move.
AddressChange decideAddress(const _zinqcmPeer peer, const char *address)
{
    if (address == nullptr) return AddressChange::None;
    // Before first contact nothing can have moved: an address fills an empty inbox, and one
    // already stored is kept even if it differs.
    if (!peer->contactEstablished) return peer->inbox == nullptr ? AddressChange::Take
                                                                 : AddressChange::None;
    const char *base = peer->inbox != nullptr ? peer->inbox : peer->old_inbox;
    // Contact was made but no address is left to compare with, so any address counts as a move. A
    // search by the peer relies on this.
    if (base == nullptr) return AddressChange::Move;
    if (strcmp(base, address) == 0)
        return peer->inbox != nullptr ? AddressChange::None : AddressChange::Take;
    if (sameRoutedTail(base, address)) return AddressChange::Take;
    return AddressChange::Move;
}

// The listener-side and sender-side notices of a peer's announcement.
void announceNotices(_zinqcmPeer peer, zinq_u32 flags, bool restarted)
{
    _zinqcm_CLHandlePeerAnnounce(peer, flags);
    _zinqcm_CPHandlePeerAnnounce(peer, flags, restarted);
}

} // namespace

// Makes the peer with one reference, which _zinqcmPeer_Destroy gives up, and enters it in the
// hash. `out` is set only on success. A given inbox counts as contact already made.
extern "C" zinq_status _zinqcmPeer_Create(_zinqcmTransport cm, const char *name,
                                          const char *inbox, _zinqcmPeer *out) noexcept
{
    auto *peer = static_cast<_zinqcmPeer>(calloc(1, sizeof(__zinqcmPeer)));
    if (peer == nullptr) return ZINQ_NO_MEMORY;
    peer->cm = cm;
    peer->references = 1;
    peer->isAllowedToRegister = true;
    peer->willAllowRegistration = true;
    peer->name = strdup(name);
    if (peer->name == nullptr || (inbox != nullptr && (peer->inbox = strdup(inbox)) == nullptr)) {
        // Nothing outside the record refers to it yet, so freeing it is enough; once it is in the
        // hash, failures have to go through _zinqcmPeer_Destroy.
        freePeer(peer);
        return ZINQ_NO_MEMORY;
    }
    if (!_zinqHash_Set(cm->peers, peer->name, 0, 0, ZINQ_FALSE, peer)) {
        freePeer(peer);
        return ZINQ_NO_MEMORY;
    }
    if (inbox != nullptr) {
        peer->contactEstablished = true;
        startMonitor(peer);
    }
    char subject[ZINQCM_SUBJECT_BUFFER];
    _zinq_snprintf(subject, sizeof subject, "%s%s", kActivePrefix, name);
    // The closure is the transport and not the peer, so the callbacks hold no pointer to a record
    // that may be destroyed before them.
    zinq_status s = zinqEvent_CreateListener(&peer->announceId, cm->cmQueue, _zinqcmPeer_AnnounceCB,
                                             cm->transport, subject, cm);
    if (s == ZINQ_OK) {
        _zinq_snprintf(subject, sizeof subject, "%s%s", kNotActivePrefix, name);
        s = zinqEvent_CreateListener(&peer->goodbyeId, cm->cmQueue, _zinqcmPeer_GoodbyeCB,
                                     cm->transport, subject, cm);
    }
    if (s == ZINQ_OK && writesPeerRecords(cm)) s = _zinqcmPeer_WriteRecord(peer);
    if (s != ZINQ_OK) {
        // Undoes a half-built peer too: it takes the record out of the hash, stops the monitor and
        // skips listener ids that are still 0.
        _zinqcmPeer_Destroy(peer);
        return s;
    }
    *out = peer;
    return ZINQ_OK;
}

extern "C" void _zinqcmPeer_Retain(_zinqcmPeer peer) noexcept
{
    if (peer != nullptr) ++peer->references;
}

extern "C" void _zinqcmPeer_Release(_zinqcmPeer peer) noexcept
{
    if (peer == nullptr) return;
    if (--peer->references > 0) return;
    // Both flags must be true for the record to be freed. If either is false it stays in the hash,
    // so a later lookup by name still finds the refusal.
    if (peer->isAllowedToRegister && peer->willAllowRegistration) {
        // Only a destroyed peer is out of the hash; a live one at zero is kept below.
        if (peer->cm->peers != nullptr && _zinqHash_Get(peer->cm->peers, peer->name, 0, 0) == peer)
            _zinqHash_Set(peer->cm->peers, peer->name, 0, 0, ZINQ_FALSE, nullptr);
        stopMonitor(peer);
        freePeer(peer);
        return;
    }
    // A refusal of registrations outlives its users.
    peer->references = 0;
}

extern "C" _zinqcmPeer _zinqcmPeer_FindByName(_zinqcmTransport cm, const char *name) noexcept
{
    if (cm == nullptr || cm->peers == nullptr || name == nullptr) return nullptr;
    return static_cast<_zinqcmPeer>(_zinqHash_Get(cm->peers, name, 0, 0));
}

// Finds or makes the peer and applies `address` to it; a null address changes nothing on an
// existing peer. `moved` tells the caller that _zinqcm_HandleMoved has already run for this
// change.
extern "C" zinq_status _zinqcmPeer_UpdateByName(_zinqcmTransport cm, const char *name,
                                                const char *address, zinq_bool *moved,
                                                _zinqcmPeer *out) noexcept
{
    *out = nullptr;
    *moved = ZINQ_FALSE;
    if (cm == nullptr || cm->peers == nullptr || name == nullptr) return ZINQ_INVALID_ARG;
    _zinqcmPeer peer = _zinqcmPeer_FindByName(cm, name);
    if (peer == nullptr) {
        if (zinq_status s = _zinqcmPeer_Create(cm, name, address, &peer); s != ZINQ_OK) return s;
        // Made with this address: nothing to take or move.
        *out = peer;
        return ZINQ_OK;
    }
    const AddressChange change = decideAddress(peer, address);
    *moved = change == AddressChange::Move;
    // A move lifts the refusal held in this flag; isAllowedToRegister is left as it was.
    if (change == AddressChange::Move) peer->willAllowRegistration = true;
    if (change != AddressChange::None) {
        char *copy = strdup(address);
        if (copy == nullptr) return ZINQ_NO_MEMORY;
        // The old inbox is kept until the ledger write succeeds, so that a failed write can put
        // both fields back and leave memory and ledger agreeing.
        char *before = peer->inbox;
        const bool contact = peer->contactEstablished;
        peer->inbox = copy;
        peer->contactEstablished = true;
        if (writesPeerRecords(cm)) {
            if (zinq_status s = _zinqcmPeer_WriteRecord(peer); s != ZINQ_OK) {
                peer->inbox = before;
                peer->contactEstablished = contact;
                free(copy);
                return s;
            }
        }
        free(before);
        free(peer->old_inbox);
        peer->old_inbox = nullptr;
        // The running monitor watches the previous inbox, so it is replaced. With a relay agent, a
        // peer other than the agent itself is left without one after a change.
        stopMonitor(peer);
        if ((cm->flags & ZINQCM_FLAG_RELAY) == 0 || peer == cm->ra) startMonitor(peer);
    }
    // Also covers the None case: an address heard before first contact establishes contact even
    // when the stored inbox is kept.
    if (address != nullptr) peer->contactEstablished = true;
    if (change == AddressChange::Move) {
        if (peer != cm->ra) _zinqcm_GenRegAdv3(cm, peer->name, "MOVED", ZINQCM_ADV_INFO);
        // Runs after the new inbox is in place, so the handlers find the new address in the
        // record.
        _zinqcm_HandleMoved(peer);
    }
    *out = peer;
    return ZINQ_OK;
}

// Records which instance of the peer is running. An unchanged pair returns true without a ledger
// write; a failed write restores the old pair and returns false.
extern "C" zinq_bool _zinqcmPeer_UpdateInstance(_zinqcmPeer peer, zinq_u32 creation,
                                                zinq_u32 incarnation) noexcept
{
    if (peer->creation == creation && peer->incarnation == incarnation) return ZINQ_TRUE;
    const zinq_u32 oldCreation = peer->creation, oldIncarnation = peer->incarnation;
    peer->creation = creation;
    peer->incarnation = incarnation;
    if (writesPeerRecords(peer->cm) && _zinqcmPeer_WriteRecord(peer) != ZINQ_OK) {
        peer->creation = oldCreation;
        peer->incarnation = oldIncarnation;
        return ZINQ_FALSE;
    }
    return ZINQ_TRUE;
}

// Moves the address from inbox to old_inbox, where decideAddress can still recognise it if the
// peer returns. Callers here already hold the lock, so this relies on the lock being re-entrant. A
// second call finds no inbox and does nothing.
extern "C" void _zinqcmPeer_Gone(_zinqcmPeer peer) noexcept
{
    if (peer == nullptr) return;
    _zinqcmTransport cm = peer->cm;
    _zinqObjectId_Lock(cm);
    if (_zinqcmPeer_FindByName(cm, peer->name) == peer && peer->inbox != nullptr) {
        char *gone = peer->inbox;
        peer->inbox = nullptr;
        if (writesPeerRecords(cm) && _zinqcmPeer_WriteRecord(peer) != ZINQ_OK) {
            // The ledger still has the address, so the peer keeps it, and its monitor as well.
            peer->inbox = gone;
        } else {
            free(peer->old_inbox);
            peer->old_inbox = gone;
            stopMonitor(peer);
        }
    }
    _zinqObjectId_Unlock(cm);
}

// Takes the peer out of use and drops the creation reference. Others that retained it keep a valid
// record, no longer found by name, until their own release.
extern "C" void _zinqcmPeer_Destroy(_zinqcmPeer peer) noexcept
{
    _zinqcmTransport cm = peer->cm;
    // The hash may hold another peer made under this name since, and that entry must stay.
    if (cm->peers != nullptr && _zinqHash_Get(cm->peers, peer->name, 0, 0) == peer)
        _zinqHash_Set(cm->peers, peer->name, 0, 0, ZINQ_FALSE, nullptr);
    stopMonitor(peer);
    (void)_zinqcm_DeleteRecord(cm, &peer->ledgerId, ZINQ_FALSE);
    // With both flags true the last release frees the record instead of keeping it for its
    // refusal.
    peer->isAllowedToRegister = true;
    peer->willAllowRegistration = true;
    if (peer->announceId != 0) zinqEvent_DestroyEx(peer->announceId, nullptr);
    if (peer->goodbyeId != 0) zinqEvent_DestroyEx(peer->goodbyeId, nullptr);
    peer->announceId = peer->goodbyeId = 0;
    _zinqcmPeer_Release(peer);
}

extern "C" void _zinqcmPeer_DestroyAll(_zinqcmTransport cm) noexcept
{
    if (cm->peers == nullptr) return;
    for (;;) {
        // The iterator is set up afresh for each peer, because destroying one removes its entry
        // from the hash being walked.
        __zinqHashIterator it;
        _zinqHash_IteratorInit(cm->peers, &it);
        const void *key = nullptr;
        void *item = nullptr;
        if (!_zinqHash_Next(&it, &key, &item)) break;
        auto *peer = static_cast<_zinqcmPeer>(item);
        // The relay agent's slot gives up its reference first.
        if (peer == cm->ra) {
            cm->ra = nullptr;
            _zinqcmPeer_Release(peer);
        }
        // A peer at zero references (kept for its refusal) goes with its transport.
        if (peer->references == 0) peer->references = 1;
        _zinqcmPeer_Destroy(peer);
    }
    _zinqHash_Destroy(cm->peers);
    // With the hash null, later lookups return null and a late _zinqcmPeer_Release skips the hash.
    cm->peers = nullptr;
}

// Publishes an announcement of the given type with the transport's inbox as reply subject. The
// result covers building the message; a failed send is not reported.
extern "C" zinq_status _zinqcm_Announce(_zinqcmTransport cm, _zinqcmMsgType type) noexcept
{
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return ZINQ_NO_MEMORY;
    char subject[ZINQCM_SUBJECT_BUFFER];
    _zinq_snprintf(subject, sizeof subject, "%s%s", kActivePrefix, cm->cmName);
    zinq_status s = zinqMsg_SetSendSubject(msg, subject);
    if (s == ZINQ_OK) s = zinqMsg_SetReplySubject(msg, cm->inbox);
    if (s == ZINQ_OK) s = _zinqcm_BuildAnnounce(cm, type, nullptr, msg);
    if (s == ZINQ_OK) (void)zinqTransport_Send(cm->transport, msg);
    zinqMsg_Destroy(msg);
    return s;
}

extern "C" void _zinqcm_HandleMoved(_zinqcmPeer peer) noexcept
{
    // The relay agent's own move first renews the connection to it, before the two sides are told.
    if (peer == peer->cm->ra) _zinqcm_RaReconnect(peer->cm);
    _zinqcm_CLHandlePeerMoved(peer);
    _zinqcm_CPHandlePeerMoved(peer);
}

extern "C" void _zinqcm_HandleAnnounce(_zinqcmTransport cm, zinqMsg msg) noexcept
{
    const char *sendSubject = nullptr;
    if (zinqMsg_GetSendSubject(msg, &sendSubject) != ZINQ_OK || !literalSubject(sendSubject))
        return;
    _zinqcmAnnounceRec a;
    if (_zinqcm_ReadAnnounce(msg, &a) != ZINQ_OK) return;
    _zinqObjectId_Lock(cm);
    if (_zinqObjectId_IsInvalid(cm) || cm->peers == nullptr) {
        _zinqObjectId_Unlock(cm);
        return;
    }
    // Our own name never reaches the peer handling below: this branch sorts echoes and queue
    // members from real collisions, and returns.
    if (strcmp(a.name, cm->cmName) == 0) {
        bool collision = true;
        if (strcmp(a.reply, cm->inbox) == 0) {
            collision = false; // our own announcement
        } else if ((cm->flags & ZINQCM_FLAG_QUEUE) != 0 && (a.flags & ZINQCM_FLAG_QUEUE) != 0) {
            collision = false; // members of one distributed queue share the name
        } else if ((cm->flags & ZINQCM_FLAG_RELAY) != 0 && cm->ra != nullptr &&
                   a.raName != nullptr && strcmp(a.raName, cm->ra->name) == 0) {
            // The relay agent repeating our own announcement.
            collision = a.creation != cm->creation || a.incarnation != cm->incarnation;
        } else if (a.type == pmtAnnounce || a.type == pmtAnnounceRequest) {
            // A SAM is not answered: two transports of one name exchange one SAM per ANN.
            _zinqcm_GenRegCollisionAdv(cm, cm->cmName, a.reply);
            _zinqcm_Announce(cm, pmtCollision);
            // The advisory was just given, so the one below must not repeat it. If A announces and
            // B has the same name, B reports and sends pmtCollision; A then reports through the
            // line below and sends nothing back.
            collision = false;
        }
        if (collision) _zinqcm_GenRegCollisionAdv(cm, cm->cmName, a.reply);
        _zinqObjectId_Unlock(cm);
        return;
    }
    _zinqcmPeer peer = _zinqcmPeer_FindByName(cm, a.name);
    // Announcements never make peers; with a relay agent only those that reach the control
    // inbox directly count, and the relay agent client decides about the agent's own.
    const _zinqcmRaAnnounce relay =
        peer != nullptr ? _zinqcm_RaHandleAnnounce(cm, peer, sendSubject, a.reply)
                        : ZINQCM_RA_ANNOUNCE_STOP;
    // An unknown name stops here as well, so the peer is not null from this point on.
    if (relay == ZINQCM_RA_ANNOUNCE_STOP) {
        _zinqObjectId_Unlock(cm);
        return;
    }
    // Read before the update overwrites it; the restart test below needs the old value.
    const zinq_u32 previousCreation = peer->creation;
    if (!_zinqcmPeer_UpdateInstance(peer, a.creation, a.incarnation)) {
        _zinqObjectId_Unlock(cm);
        return;
    }
    if (a.type == pmtAnnounceRequest) {
        // It is searching for us: its address is taken afresh.
        _zinqcmPeer_Gone(peer);
        // Leaves decideAddress nothing to compare with. If the peer was at "X" and searches from
        // "X" again, old_inbox "X" would give Take; without it the result is Move, and both sides
        // handle the peer anew.
        free(peer->old_inbox);
        peer->old_inbox = nullptr;
    }
    // Has to be read first, since the update sets contactEstablished.
    const bool contactBefore = peer->contactEstablished;
    zinq_bool moved = ZINQ_FALSE;
    _zinqcmPeer updated = nullptr;
    if (_zinqcmPeer_UpdateByName(cm, a.name, a.reply, &moved, &updated) == ZINQ_OK) {
        // A restart shows as another creation than one known before.
        const bool restarted = previousCreation != 0 && previousCreation != a.creation;
        if (!contactBefore) {
            // Before contact decideAddress never answers Move, so the update did not call the move
            // handlers and they are run here. For a known peer that moved they have already run,
            // and just the notices follow.
            _zinqcm_HandleMoved(updated);
            announceNotices(updated, a.flags, restarted);
        } else if (moved || relay == ZINQCM_RA_ANNOUNCE_FORCE) {
            announceNotices(updated, a.flags, restarted);
        }
    }
    _zinqObjectId_Unlock(cm);
}

extern "C" void _zinqcm_AnnounceCB(zinqEvent, zinqMsg msg, void *closure) noexcept
{
    _zinqcm_HandleAnnounce(static_cast<_zinqcmTransport>(closure), msg);
}

extern "C" void _zinqcm_AnnounceRequestCB(zinqEvent, zinqMsg msg, void *closure) noexcept
{
    auto cm = static_cast<_zinqcmTransport>(closure);
    const char *sendSubject = nullptr;
    if (zinqMsg_GetSendSubject(msg, &sendSubject) != ZINQ_OK || !literalSubject(sendSubject))
        return;
    _zinqObjectId_Lock(cm);
    // A transport that does not speak for its name stays silent, but still takes in the searcher's
    // announcement below.
    if (!_zinqObjectId_IsInvalid(cm) && zinqcm::speaksForName(cm)) {
        zinqMsg ann = nullptr;
        if (zinqMsg_Create(&ann) == ZINQ_OK) {
            if (zinqMsg_SetReplySubject(ann, cm->inbox) == ZINQ_OK &&
                _zinqcm_BuildAnnounce(cm, pmtAnnounce, nullptr, ann) == ZINQ_OK)
                (void)zinqTransport_SendReply(cm->transport, ann, msg);
            zinqMsg_Destroy(ann);
        }
    }
    _zinqObjectId_Unlock(cm);
    // The search is also an announcement of the searcher.
    _zinqcm_HandleAnnounce(cm, msg);
}

extern "C" void _zinqcmPeer_AnnounceCB(zinqEvent, zinqMsg msg, void *closure) noexcept
{
    _zinqcm_HandleAnnounce(static_cast<_zinqcmTransport>(closure), msg);
}

// The peer's name is taken from the subject alone: "_QZCM.NOT_ACTIVE.ORDERS.1" gives "ORDERS.1".
// The prefix is checked first because the name is read at a fixed offset behind it.
extern "C" void _zinqcmPeer_GoodbyeCB(zinqEvent, zinqMsg msg, void *closure) noexcept
{
    auto cm = static_cast<_zinqcmTransport>(closure);
    const char *sendSubject = nullptr;
    if (zinqMsg_GetSendSubject(msg, &sendSubject) != ZINQ_OK || !literalSubject(sendSubject) ||
        strncmp(sendSubject, kNotActivePrefix, sizeof kNotActivePrefix - 1) != 0)
        return;
    const char *name = sendSubject + sizeof kNotActivePrefix - 1;
    _zinqObjectId_Lock(cm);
    _zinqcmPeer peer = _zinqObjectId_IsInvalid(cm) ? nullptr : _zinqcmPeer_FindByName(cm, name);
    // With a relay agent only the agent's own goodbye counts (the relay agent client).
    if (peer != nullptr && ((cm->flags & ZINQCM_FLAG_RELAY) == 0 || peer == cm->ra)) {
        stopMonitor(peer);
        _zinqcmPeer_Gone(peer);
        // Losing the agent's inbox also ends the connection through it, so a new one is sought at
        // once.
        if (peer == cm->ra) _zinqcm_RaReconnect(cm);
    }
    _zinqObjectId_Unlock(cm);
}
