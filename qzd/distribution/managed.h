// What the daemon's road asks of the daemon manager (qzd/manager/), which steers it with -qzdm:
// whether it maps a port, the groups a subscription on a mapped port is placed on, a mapped
// client's batch, the service a client joins, the host status the manager is sent and the GO
// messages of an update. The manager points gQzdManagerHooks at its table when the daemon
// starts (_qzdm_Attach), before any service exists; until then, and for every slot the
// manager leaves empty, the wrappers answer as a daemon without the manager does.
#pragma once

#include <vector>

#include "libqz/base/dpa.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct qzdClientRec;
struct qzdServiceRec;
struct qzdNetworkRec;

// One comment per slot: the manager's operation it stands for.
typedef struct qzdManagerHooksRec {
    int (*isMapped)(zinq_ipport16 port);                                // _qzdm_IsMapped
    std::vector<zinq_ipaddr32> (*listenGroups)(zinq_ipport16 port,
                                               const zinq_u8 *subject); // _qzdm_ListenGroups
    void (*clientData)(struct qzdClientRec *client, _zinqDpa list);    // _qzdm_OnManagedClientData
    zinq_status (*findClientService)(struct qzdClientRec *client,
                                     struct qzdServiceRec **service);   // _qzdm_FindClientService
    void (*hostStatus)(zinqMsg hostStatus, zinq_ipport16 port);         // _qzdm_SendHostStatus
    void (*goMessage)(struct qzdNetworkRec *network, zinqMsg message);  // _qzdm_HandleGoMessage
} qzdManagerHooksRec;

extern const qzdManagerHooksRec *gQzdManagerHooks;

// Whether the manager maps the port; 0 without it.
int _qzdManaged_IsMapped(zinq_ipport16 port) noexcept;
// The listen groups (network order) of a subscription to `subject` on a mapped port; none
// without the manager.
std::vector<zinq_ipaddr32> _qzdManaged_ListenGroups(zinq_ipport16 port,
                                                    const zinq_u8 *subject) noexcept;
// A batch of a client of a mapped service, sent through the map; the list is emptied (without
// the manager its messages are released).
void _qzdManaged_ClientData(struct qzdClientRec *client, _zinqDpa list) noexcept;
// The service a client joins at its first init, entered; without the manager the one its own
// specifications name (_qzdService_Find).
zinq_status _qzdManaged_FindClientService(struct qzdClientRec *client,
                                          struct qzdServiceRec **service) noexcept;
// A service's host status for the manager; nothing without it. No lock held.
void _qzdManaged_HostStatus(zinqMsg hostStatus, zinq_ipport16 port) noexcept;
// A GO message a buffering network held (data view); nothing without the manager. No lock held.
void _qzdManaged_GoMessage(struct qzdNetworkRec *network, zinqMsg message) noexcept;
