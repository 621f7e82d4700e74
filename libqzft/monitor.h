// Fault-tolerance group monitors: a count of a group's active members from their heartbeats,
// without joining the group.
//
// Locks: one per monitor, the lock of its object-id record; it guards the table, the records
// and the count, and stands in the lock order where a member's lock does (libqzft/member.h).
// The application's callback is always called with it released, so that a callback may wait
// on a thread that uses the monitor. References: the id registry's until
// destroy, one per counted-member record, one per destroyed listener until its completion.
#pragma once

#include "libqz/base/hash.h"
#include "libqz/runtime/objid.h"
#include "libqzft/group.h"
#include "zinq/events.h"
#include "zinq/ft.h"
#include "zinq/inboxmon.h"

struct __zinqftMonitor;

// One member counted as active. Guarded by the monitor's lock.
typedef struct __zinqftRemote {
    // The table's, one for its inbox monitor and one per destroyed timer until their
    // completions; at 0 the record and its name are freed and its monitor reference goes.
    zinq_u32 references;
    struct __zinqftMonitor *monitor; // referenced
    char *memberName;                // owned; the member's name (routed inboxes unwrapped)
    zinqEvent lostTimer;             // lostInterval; none when the interval is 0
    zinqInboxMonitor IBMonitor;      // on memberName
    bool forgotten;                  // taken out of the table
    // Its place in the monitor's `heard` list while counted.
    zinq::HeardList<__zinqftRemote> *list;
    struct __zinqftRemote *older, *newer;
} __zinqftRemote;

typedef struct __zinqftMonitor {
    _zinqObjectIdRec obj; // type 201
    zinqftMonitorOnComplete completeCB; // guarded by obj.lock
    zinqTransport transport;           // fixed
    zinqQueue queue;                   // fixed
    char *groupName;                   // fixed, owned
    zinq_f64 lostInterval;             // fixed, seconds; 0: no silence limit
    zinqftMonitorCallback userCB;      // fixed
    void *arg;                         // fixed
    // Guarded by obj.lock.
    zinqEvent stopLsn, actStartLsn, actStopLsn, hbLsn;
    zinq_u32 numActives;
    _zinqHash members; // member name -> __zinqftRemote
    zinq::HeardList<__zinqftRemote> heard; // every record of `members`, by its last heartbeat
    bool boundLogged;  // the line about ZINQFT_MAX_PEERS was written
} __zinqftMonitor;

ZINQ_EXTERN_C_BEGIN

// One reference more or less of a counted-member record; the monitor's lock is held.
void _zinqftRemote_Retain(__zinqftRemote *remote) noexcept;
void _zinqftRemote_Release(__zinqftRemote *remote) noexcept;

ZINQ_EXTERN_C_END
