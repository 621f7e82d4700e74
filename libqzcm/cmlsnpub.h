// Publisher records: under each listener record, one record per publisher it hears from, with
// the registration state, the sequence positions, the confirmations received out of order, the
// hold area of messages that arrived ahead of a gap, and the timers. Also the registration
// request with its retry timer and the discard of publishers that fell silent.
//
// Publisher records have no lock of their own: everything here expects the certified
// transport's lock held, except the timer callbacks, which take it.
#pragma once

#include "libqzcm/cmlsn.h"

typedef enum : zinq_u32 {
    cpsInSync = 0,
    cpsRestored = 1,
    cpsRegistering = 2,
    cpsNAKPending = 3,
} _zinqcmPubState;

// One held message of the hold area.
typedef struct GreenRoomEntryRec {
    zinq_u64 seqno;
    zinqMsg msg;   // a shell over the received buffer, owned by the hold area
    zinq_u32 size; // its byte size when held, counted in greenRoomSize
} GreenRoomEntryRec;

typedef struct __zinqcmPub {
    zinq_u32 references; // 1 at creation; at 0 the record goes and its listener record is released
    char *name;          // the publisher's certified name, owned
    _zinqcmSub sub;      // the listener record, retained
    _zinqcmPubState state;
    zinq_u64 seqno;              // last taken in order
    zinq_u64 beginSeqno;         // first of the current registration
    zinq_u64 ackSeqno;           // everything up to here is confirmed
    zinq_u64 lastAvailableSeqno; // highest the publisher said it holds
    zinq_u64 nakSeqno;           // high end of the retransmission request out; 0 when none
    _zinqU64Hash ackMap;         // confirmed numbers above ackSeqno
    _zinqU64Hash accMap, msgMap; // distributed queue member only
    _zinqDpa greenRoom;          // GreenRoomEntryRec*, ascending seqno
    zinq_u32 greenRoomSize;      // bytes held
    zinqEvent registrationTimer, greenRoomDispatchTimer;
    zinqEvent schedulerUnblockedId;
    zinq_u32 schedulerWaitQFull;
    zinq_u64 ledgerId;
    zinq_u32 retries; // registration requests still allowed
    zinq_u32 creation, incarnation;
    zinq_u32 stamp;
    zinqEvent ackTimer;
    zinq_u16 ackMisses;
    bool sendAck;
    // While a retransmission request is out: the timer that sends it again when nothing came
    // in, its current wait in seconds, and the position taken when it last looked.
    zinqEvent nakTimer;
    zinq_f64 nakWait;
    zinq_u64 nakProgress;
    zinq_u8 isDestroyed;
    zinq_i32 updateTime; // clock seconds of the last sign of life; 0 never stamped
    // What proves a publisher (and takes its record out of the bound of those anybody can make):
    // a registration of it was accepted, and certified data of it has come.
    bool accepted, dataSeen;
    // The number of the registration request out ("regid"): an acceptance counts only when it
    // echoes it. Drawn anew for every request.
    zinq_u64 regId;
    _zinqcmPeer peer;    // the publisher's peer, retained until the record is destroyed
} __zinqcmPub, *_zinqcmPub;

// Registration requests a new publisher record may send before it gives up.
constexpr zinq_u32 ZINQCM_REGISTRATION_RETRIES = 5;
// Seconds between registration requests.
constexpr zinq_f64 ZINQCM_REGISTRATION_INTERVAL = 30.0;
// The first inactivity check follows this many seconds after the interval is set.
constexpr zinq_f64 ZINQCM_INACTIVITY_FIRST_CHECK = 10.0;
// Publisher records not proven yet (accepted and with certified data of theirs come), per
// certified transport: made for names heard on the network (data nobody registers, requests for
// acknowledgement and notices, whose registrations a stranger can accept itself), so a flood of
// invented names forgets the oldest of them.
constexpr zinq_u32 ZINQCM_UNACCEPTED_PUBLISHERS = 64;

ZINQ_EXTERN_C_BEGIN

_zinqcmPub _zinqcmSub_FindPublisher(_zinqcmSub sub, const char *name) noexcept;
// A publisher record under `sub`, its peer updated with `reply`; NULL on failure.
_zinqcmPub _zinqcmSub_AddPublisher(_zinqcmSub sub, const char *name, const char *reply,
                                   zinq_u32 creation, zinq_u32 incarnation,
                                   zinq_bool issueAdvisory) noexcept;
void _zinqcmPub_Retain(_zinqcmPub pub) noexcept;
void _zinqcmPub_Release(_zinqcmPub pub) noexcept;
zinq_status _zinqcmPub_Destroy(_zinqcmPub pub) noexcept;
zinq_status _zinqcmPub_WriteRecord(_zinqcmPub pub) noexcept;
void _zinqcmPub_UpdateTimestamp(_zinqcmPub pub) noexcept;
// Stamps updateTime only while the inactivity check runs.
void _zinqcmPub_StampIfChecked(_zinqcmPub pub) noexcept;
// A registration of the publisher was accepted; certified data of it has come. With both the
// record leaves the bound of those made from what anybody can send.
void _zinqcmPub_Accepted(_zinqcmPub pub) noexcept;
void _zinqcmPub_DataSeen(_zinqcmPub pub) noexcept;
void _zinqcmSub_RegisterWithPublisher(_zinqcmSub sub, _zinqcmPub pub) noexcept;
// Destroys a timer of a publisher record; the record is retained until the timer completes.
void _zinqcmPubEvent_Destroy(_zinqcmPub pub, zinqEvent *event) noexcept;
void _zinqcmTransport_RestartPublisherInactivityTimer(_zinqcmTransport cm) noexcept;
// The inactivity check timer exists (updateTime is stamped only then).
bool _zinqcm_InactivityChecked(_zinqcmTransport cm) noexcept;
// Relay agent connection and disconnection (the relay agent client calls these).
void _zinqcm_CLHandleRaConnect(_zinqcmTransport cm) noexcept;
void _zinqcm_CLHandleRaDisconnect(_zinqcmTransport cm) noexcept;
void _zinqcm_SendRaSubscriptionEvent(_zinqcmSub sub, _zinqcmMsgType type) noexcept;
// Stops the inactivity check at transport teardown.
void _zinqcm_StopPublisherInactivity(_zinqcmTransport cm) noexcept;

ZINQ_EXTERN_C_END
