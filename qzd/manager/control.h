// The daemon manager's control channel (-qzdm "service:network"): an in-daemon transport on
// which the daemon asks the manager for its configuration on "_QZDM.STATUS", reports its active
// transports, host status and incidents, and takes subject maps, port maps and updates. A
// protocol thread handles the manager's messages one at a time; timers run on the timer queue.
//
// The control channel is trusted as far as its service and network are: anyone who can send on
// them can act as the manager. Every message is checked for its fields' types before use and a
// malformed one is dropped; a message from another manager than the stored one is considered
// only when it is a status digest, which makes its sender the manager.
//
// Locks: the manager mutex is never held while the daemon, service or client locks are taken.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "qzd/manager/messages.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// Points the road's manager hooks (qzd/distribution/managed.h) at the manager. Start-up,
// first; with -qzdm or without (each operation answers as unmanaged outside that mode).
void _qzdm_Attach(void) noexcept;

// Start-up with -qzdm: the control transport, its listeners, the protocol thread and the first
// status request. ZINQ_INVALID_ARG for a value that is not "service:network" (both non-empty).
zinq_status _qzdm_Start(void) noexcept;
// Sends the shutdown message, stops the thread and the timers, destroys the transport.
void _qzdm_Shutdown(void) noexcept;

// Looks-ups for the rest of the daemon; "not mapped" outside daemon-manager mode.
int _qzdm_IsMapped(zinq_ipport16 port) noexcept;
void _qzdm_ReportIncident(zinq_ipport16 port, zinq_u32 code, zinq_u32 count) noexcept;
// A service's host status for the manager (class 8 with "hs"), when its inbox is known; the
// control service's own goes with the control channel's timer. No lock held.
void _qzdm_SendHostStatus(zinqMsg hostStatus, zinq_ipport16 port) noexcept;
// The effective port of a requested one under the active port map; 1 when it is moved.
int _qzdm_ResolvePortMap(zinq_ipport16 port, zinq_ipport16 *result) noexcept;

ZINQ_EXTERN_C_END

struct qzdClientRec;
struct __zinqDpa;
// Sends a batch of a client of a mapped service through the map (wildcard subjects without a
// wildcard group are refused with CLIENT.ILLEGAL_PUBLISH and incident 8); empties the list.
// No lock held.
void _qzdm_OnManagedClientData(struct qzdClientRec *client, struct __zinqDpa *list) noexcept;

// The listen groups (network order) a subscription to `subject` on a mapped port is placed
// on; empty when the port has no map.
std::vector<zinq_ipaddr32> _qzdm_ListenGroups(zinq_ipport16 port, const zinq_u8 *subject) noexcept;

// A subject-map update moves the client's subscriptions: they join the listen groups the new
// map gives them and the old one did not (`join`, when the update is prepared, so that the new
// groups are heard and held back from the start), and leave those of the old map that the new
// one no longer gives them (`leave`, when it is applied). No lock held.
enum class qzdmInterestStep { both, join, leave };
void _qzdm_MoveInterests(struct qzdClientRec *client, const qzdmServiceMapPtr &oldMap,
                         const qzdmServiceMapPtr &newMap,
                         qzdmInterestStep step = qzdmInterestStep::both) noexcept;

// What the administration pages show of the manager's maps: each installed subject map (by
// port) with the time it was installed, and the active port map with its time (0: never).
// Copies, taken under the manager mutex; empty outside daemon-manager mode.
struct qzdmMapsView {
    struct Service {
        qzdmServiceMapPtr map;
        time_t updated;
    };
    std::vector<Service> services;
    qzdmPortMap portMap;
    time_t portMapUpdated = 0;
};
qzdmMapsView _qzdm_MapsView() noexcept;

// ---- for tests ----

// The protocol state now.
int _qzdm_State(void) noexcept;
// The control inbox (the daemon's "ui"); empty before start.
std::string _qzdm_ControlInbox(void) noexcept;
// The manager's uid and inbox as stored; empty when not known.
std::string _qzdm_ManagerUid(void) noexcept;
std::string _qzdm_ManagerInbox(void) noexcept;
// The installed subject map of a port (network order), or none.
qzdmServiceMapPtr _qzdm_ServiceMap(zinq_ipport16 port) noexcept;
// The active port map's version.
zinq_u32 _qzdm_PortMapVersion(void) noexcept;
// The periods of the watchdog and the host status, in seconds (180 and 90).
void _qzdm_SetPeriods(double watchdog, double hostStatus) noexcept;
