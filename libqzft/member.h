// Fault-tolerance group members: the member record, the records of the other members it
// knows, and the internal operations that more than one file (and the tests) reach.
//
// Locks: one per member, the lock of its object-id record (recursive). Every handler, timer
// and public operation of a member takes it; the member callback is always called with it
// released (the handlers hold it exactly once there) and it is taken again afterwards, after
// which `invalid` is checked before anything else is touched.
//
// Lock order (each may be taken while the ones above it are held, never the other way):
//   the core's global lock: held by zinq_Close around the destruction of every transport, so
//     around the before-destroy hook (onTransportEnding), which takes the member's lock
//   -> a member's lock (a monitor's likewise; no member or monitor lock is taken under another)
//     -> what the member's calls into the core take: its transport's lock (sends, listeners,
//        hooks, inbox monitors), a queue's lock, its consLock and an event's lock (an event's
//        destroy), the event manager's lock (timers), an inbox monitor's lock, the leaf table
//        and log locks.
// The core never calls into the member with one of those held: handlers, timers and the
// completions of destroyed events and inbox monitors run on the member's queue with no core
// lock held (or inside a destroy the member makes, under its own lock); the disconnect and
// reconnect hooks take no member lock, whatever they run under (they resolve the id and post a
// notice to a private inbox on the process transport); the before-destroy hook runs with its
// transport's lock given up.
// Waits: nothing under a member's lock waits for a thread that may be in one of its callbacks
// (the one wait there, a send waiting for room on its link, waits for the event manager's I/O
// thread and ends when the library closes), so a thread may join the member's queue thread,
// destroy that queue or close the library while a callback of the member is under way,
// provided it holds no member lock itself. The core's own waits in zinq_Close (the event
// manager's threads, among them the one that reconnects transports and runs their reconnect
// hooks) end without the member.
//
// References: the id registry holds one until destroy; each remote member record holds one;
// each destroyed timer and listener holds one until its completion has run. So the record
// outlives every callback already under way, and its last reference never goes under its lock.
#pragma once

#include "libqz/base/hash.h"
#include "libqz/runtime/objid.h"
#include "libqzft/decide.h"
#include "libqzft/group.h"
#include "zinq/events.h"
#include "zinq/ft.h"
#include "zinq/hooks.h"
#include "zinq/inboxmon.h"

struct __zinqftMember;

// Another member as one member sees it. Guarded by the owning member's lock.
typedef struct __zinqftRemoteMember {
    // The table's, one per pending completion of its timers and inbox monitor; at 0 the
    // record and its name are freed and the reference it holds on `group` goes.
    zinq_u32 refs;
    struct __zinqftMember *group; // the owning member; referenced
    zinq_u16 weight;              // as last announced; 0 until read
    char *memberName;             // owned; its key in the owner's table
    zinqEvent lossTimer;          // preparation interval; while it is watched as active
    zinqEvent lostTimer;          // activation interval; present exactly while counted active
    zinqInboxMonitor IBMonitor;   // on memberName
    bool recentMessage;           // heard from since the current sync period began
    bool loss_pending;            // its loss timer fired and nothing came since; in numLosing
    bool invalid;                 // being destroyed
    zinq_f64 heardAt;             // _zinqft_Now() of its last message
    zinq_u32 actMillis;           // its activation interval as last announced; 0 until then
    // Its place in the owner's `quiet` (not counted active) or `watched` (counted active) list.
    zinq::HeardList<__zinqftRemoteMember> *list;
    struct __zinqftRemoteMember *older, *newer;
} __zinqftRemoteMember;

typedef struct __zinqftMember {
    _zinqObjectIdRec obj; // type 200
    // Everything below is guarded by obj.lock unless marked fixed.
    bool invalid; // destroyed: handlers and timers do nothing
    zinqftMemberOnComplete completeCB;
    zinqTransport transport; // fixed
    zinqQueue queue;         // fixed; every event of the member runs there
    char *groupName;         // fixed, owned
    zinq_u16 weight;
    zinq_u16 maxActives;                                      // fixed
    zinq_f64 hbInterval, pendingInterval, activateInterval;   // fixed, seconds as given
    zinqftMemberCallback userCB;                              // fixed
    void *arg;                                                // fixed
    char *memberName; // fixed, owned: its inbox on `transport`, its name in the group
    bool called_prep_cb;
    bool disabling; // a disable is under way: a failure it meets does not start another
    bool boundLogged; // the line about ZINQFT_MAX_PEERS was written
    // Timers, 0 when absent. hbTimer exists exactly while the member is active; ageTimer (every
    // activation interval, while the activity runs) forgets the members long silent.
    zinqEvent hbTimer, initPrepTimer, syncPrepTimer, prepCBTimer, initEndTimer, syncEndTimer;
    zinqEvent ageTimer;
    // The group listeners (0 while the activity is stopped) and the two private ones.
    zinqEvent inboxLsn, startLsn, stopLsn, syncLsn, statLsn, hbLsn, actStartLsn, actStopLsn;
    zinqEvent disconnectLsn, reconnectLsn;
    char *disconnectInbox, *reconnectInbox; // fixed, owned: inboxes of the process transport
    zinqTransportHook disconnectHook, reconnectHook, beforeSessionEndHook;
    // Tallies; numMembers counts the member itself and so is never below 1.
    zinq_u32 numActives, numBetter, numMembers, numLosing, minActWeight, numBetterResponding;
    _zinqHash members; // member name -> __zinqftRemoteMember
    // Every record of `members` is in one of the two, by whether it is counted active.
    zinq::HeardList<__zinqftRemoteMember> quiet, watched;
} __zinqftMember;

ZINQ_EXTERN_C_BEGIN

// Drops one reference of a remote member record; the owning member's lock is held.
void _zinqftRemoteMember_Release(__zinqftRemoteMember *remote) noexcept;

// The member gives up: weight 0, deactivated when active, the "DISABLING_MEMBER.<group>"
// error advisory. Member locked once.
void _zinqftMember_Disable(__zinqftMember *member) noexcept;

ZINQ_EXTERN_C_END
