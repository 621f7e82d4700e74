// The listener side of certified messaging: certified listener records (the application's, the
// child records of wildcard listeners, the pending records that keep registrations without a
// listener), their creation and destruction, and what the transport hands to the listener side.
// Publisher records are in cmlsnpub.h, delivery in cmlsndeliver.h, the control messages of
// publishers in cmlsnctl.h.
//
// Listener records have an object-id header (type 101) for their public id and their reference
// count; their lock is only taken to resolve an id and is never taken while the certified
// transport's lock is held. Everything else of them is guarded by the transport's lock.
#pragma once

#include "libqzcm/cmpeer.h"
#include "zinq/cm.h"

typedef struct __zinqcmSub {
    _zinqObjectIdRec obj; // object type 101, freed by _zinqcmSub_Free
    // Everything below is guarded by the certified transport's lock.
    _zinqcmTransport cm;  // retained for the record's life
    char *subjString;     // the subject as text, owned; made on demand
    zinq_u8 *subject;     // wire form, owned; the key in activeSubList
    bool autoAck;         // confirm each message once the callback returns
    zinqcmEventCallback callback;
    zinqEventOnComplete complete_callback;
    zinq_u32 cb_events;
    void *cbArg;
    zinqQueue queue;
    char *gr_inbox;       // private inbox on the process transport, owned
    zinqEvent gr_inboxId; // listener on gr_inbox
    char *loop_inbox;     // distributed queue member only, owned
    zinqEvent loop_inboxId;
    zinqEvent qzLID;         // listener on the subject on the ordinary transport, or 0
    bool isQzLID;            // the application's own record, with its inboxes
    zinqEvent qzReliableLID; // "_QZCM.RELIABLE.<subject>" (with a relay agent)
    _zinqDpa cpSet;          // publisher records (struct __zinqcmPub)
    bool isWildCard;
    struct __zinqcmSub *parent; // the wildcard record of a child record (retained), or NULL
    bool listenPending;         // no application listener behind the record
    bool cancelAgreements;      // set while a destroy cancels the registrations
    bool autoComplete;
    _zinqDpa pendingConfirmations; // used by a distributed queue member
    bool destroyed;                // _zinqcmSub_Destroy has run; waits for its references
    bool askKept; // registers asking for the messages kept for it (a certified request's inbox)
} __zinqcmSub, *_zinqcmSub;

// Advisories and control messages name a listener's subject as text in a buffer this big.
constexpr size_t ZINQCM_SUBJECT_TEXT = ZINQCM_SUBJECT_BUFFER + 1;

ZINQ_EXTERN_C_BEGIN

// Control messages of types from 9 up that arrived at the control inbox; transport locked.
void _zinqcm_CLCommCB(_zinqcmTransport cm, const char *reply, _zinqcmMsgType pmType,
                      zinqMsg msg) noexcept;
// A message without "cmtyp" at the control inbox: re-published inside the process on
// "_QZCM.RELIABLE.<cmssub>" for the certified listeners of that subject; dropped when it has no
// "cmssub" or the subject does not fit.
void _zinqcm_DispatchReliable(_zinqcmTransport cm, zinqMsg msg) noexcept;
// A publisher peer moved or announced itself; transport locked.
void _zinqcm_CLHandlePeerMoved(_zinqcmPeer peer) noexcept;
void _zinqcm_CLHandlePeerAnnounce(_zinqcmPeer peer, zinq_u32 flags) noexcept;

// A new listener record, not yet in activeSubList; NULL when anything cannot be allocated.
_zinqcmSub _zinqcmSub_Create(_zinqcmTransport cm, zinqQueue queue, zinqcmEventCallback callback,
                             void *cbArg, const zinq_u8 *subject) noexcept;
// A child record of a wildcard record for a concrete subject, in activeSubList; NULL on failure.
_zinqcmSub _zinqcmSub_AddChild(_zinqcmSub sub, const zinq_u8 *subject) noexcept;
// Ends a record: its events, its publisher records (their ledger records kept unless it
// cancels), its creation reference. The caller has taken it out of activeSubList.
void _zinqcmSub_Destroy(_zinqcmSub sub) noexcept;
void _zinqcmSub_Free(void *record) noexcept;
// Removes and destroys every record of activeSubList.
void _zinqcm_DestroyActiveSubs(_zinqcmTransport cm) noexcept;
// The record stored under exactly this wire subject (wildcards compared as text), or NULL.
_zinqcmSub _zinqcm_FindSubscription(_zinqcmTransport cm, const zinq_u8 *subject) noexcept;
// A pending record for a subject, in activeSubList; NULL on failure.
_zinqcmSub _zinqcmSub_CreatePending(_zinqcmTransport cm, const zinq_u8 *subject) noexcept;
// The record's subject as text (ZINQCM_SUBJECT_TEXT bytes); "" when it cannot be printed.
const char *_zinqcmSub_SubjectText(_zinqcmSub sub, char *out) noexcept;
// Whether the transport is a distributed queue member whose scheduler is not active.
bool _zinqcm_IsWorkerOnly(_zinqcmTransport cm) noexcept;

zinq_status _zinqcmEvent_SetExplicitCompleteForNonCertifiedMessages(zinqcmEvent cmListener) noexcept;
// The listener asks its publishers for what they kept for it, whatever its transport asks for:
// a certified request's temporary listener, whose reply was kept for it before it registered.
zinq_status _zinqcm_AskForKeptMessages(zinqcmEvent cmListener) noexcept;

ZINQ_EXTERN_C_END
