/* Fault-tolerance groups (libzinqft): processes join a named group through a member, and the
   members of highest rank (weight, then inbox name) are active while the others stand by; each
   member learns its role only through its callback. A monitor counts a group's active members
   without joining.

   The group talks on the member's transport: subjects "_QZFT.<kind>.<group>" and each member's
   inbox. The group is exactly as trusted as those subjects: whoever may send on them can take
   part or remove members; a secure daemon's subject rights on "_QZFT.>" are the guard.

   libzinqft.so takes the core library's operations from libzinq.so already in the process; it
   refuses to create members and monitors with a core older than 6.7 (ZINQ_VERSION_MISMATCH). */
#ifndef ZINQ_FT_H
#define ZINQ_FT_H

#include "zinq/ids.h"
#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

typedef zinqId zinqftMember;
typedef zinqId zinqftMonitor;

/* What a member callback is told. A member never passes ZINQFT_PREPARE_AND_ACTIVATE; it is
   there for bindings that deliver a prepare and an activate together. */
typedef enum {
    ZINQFT_PREPARE_TO_ACTIVATE = 1, /* the member may be activated soon: get ready */
    ZINQFT_ACTIVATE = 2,            /* the member is now active */
    ZINQFT_DEACTIVATE = 3,          /* the member is no longer active */
    ZINQFT_PREPARE_AND_ACTIVATE = 4
} zinqftAction;

/* Runs on the member's queue, never with the member's lock held. */
typedef void (*zinqftMemberCallback)(zinqftMember member, const char *groupName,
                                     zinqftAction action, void *closure);
/* Runs once, when a destroyed member's last reference goes: no callback of it runs any more. */
typedef void (*zinqftMemberOnComplete)(zinqftMember member, void *closure);
/* The number of active members changed; on the monitor's queue. */
typedef void (*zinqftMonitorCallback)(zinqftMonitor monitor, const char *groupName,
                                      zinq_u32 numActiveMembers, void *closure);
typedef void (*zinqftMonitorOnComplete)(zinqftMonitor monitor, void *closure);

/* "8.4.5" */
ZINQ_API const char *zinqft_Version(void) ZINQ_NOEXCEPT;
ZINQ_API extern const char libzinqft_version[];
ZINQ_API extern const int libzinqft_version_major;  /* 8 */
ZINQ_API extern const int libzinqft_version_minor;  /* 4 */
ZINQ_API extern const int libzinqft_version_update; /* 5 */
ZINQ_API extern const int libzinqft_version_build;  /* 6 */

/* Joins `groupName` on `transport`; callbacks and timers run on `queue`. Intervals are in
   seconds: heartbeats every heartbeatInterval while active; a standby member that hears nothing
   from an active one is told to prepare after preparationInterval (0: never told) and activates
   after activationInterval. heartbeat < preparation < activation (or preparation 0), an active
   goal of at least 1. The checks, in this order: 22 core too old; 3 NULL member or empty
   group; 3 heartbeat or activation interval 0, goal 0, heartbeat not above 0, preparation below
   0, activation not above 0; 61 NULL callback; 3 heartbeat not below activation, preparation
   outside (heartbeat, activation); 62 no queue; 2 no transport; 19 no memory. 1 when the group
   activity could not start (the id written then no longer resolves). */
ZINQ_API zinq_status zinqftMember_Create(zinqftMember *member, zinqQueue queue,
                                         zinqftMemberCallback callback, zinqTransport transport,
                                         const char *groupName, zinq_u16 weight,
                                         zinq_u16 activeGoal, zinq_f64 heartbeatInterval,
                                         zinq_f64 preparationInterval,
                                         zinq_f64 activationInterval,
                                         void *closure) ZINQ_NOEXCEPT;
/* Leaves the group (the others hear STOP) without a deactivate callback; `complete` (may be
   NULL) runs once every pending callback and event of the member is over. 3 for a member that
   does not exist (or was destroyed already). Safe inside the member's own callback. */
ZINQ_API zinq_status zinqftMember_DestroyEx(zinqftMember member,
                                            zinqftMemberOnComplete complete) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqftMember_Destroy(zinqftMember member) ZINQ_NOEXCEPT;
/* 3 for a NULL out pointer or a member that does not exist. The group name is the member's own
   text, valid while the member lives. */
ZINQ_API zinq_status zinqftMember_GetQueue(zinqftMember member, zinqQueue *queue) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqftMember_GetTransport(zinqftMember member,
                                               zinqTransport *transport) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqftMember_GetGroupName(zinqftMember member,
                                               const char **groupName) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqftMember_GetWeight(zinqftMember member, zinq_u16 *weight) ZINQ_NOEXCEPT;
/* The new weight holds at once; the group hears of it from the member's queue. 3 for a member
   that does not exist. */
ZINQ_API zinq_status zinqftMember_SetWeight(zinqftMember member, zinq_u16 weight) ZINQ_NOEXCEPT;

/* Counts the active members of `groupName` from their heartbeats; one that stays silent for
   lostInterval seconds is no longer counted (0: no silence limit). Checks in order: 22 core too
   old; 3 NULL monitor, empty group or negative interval; 61 NULL callback; 62 no queue; 2 no
   transport; 19 no memory; 1 when its listeners could not be made. */
ZINQ_API zinq_status zinqftMonitor_Create(zinqftMonitor *monitor, zinqQueue queue,
                                          zinqftMonitorCallback callback,
                                          zinqTransport transport, const char *groupName,
                                          zinq_f64 lostInterval, void *closure) ZINQ_NOEXCEPT;
/* Stops counting: the callback is told each counted member's going (the count falling to 0),
   then `complete` (may be NULL) runs once nothing of the monitor runs any more. 3 for a monitor
   that does not exist. */
ZINQ_API zinq_status zinqftMonitor_DestroyEx(zinqftMonitor monitor,
                                             zinqftMonitorOnComplete complete) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqftMonitor_Destroy(zinqftMonitor monitor) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqftMonitor_GetQueue(zinqftMonitor monitor, zinqQueue *queue) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqftMonitor_GetTransport(zinqftMonitor monitor,
                                                zinqTransport *transport) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqftMonitor_GetGroupName(zinqftMonitor monitor,
                                                const char **groupName) ZINQ_NOEXCEPT;

ZINQ_EXTERN_C_END

#endif /* ZINQ_FT_H */
