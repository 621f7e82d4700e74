// What the daemon's road asks of the daemon manager (qzd/distribution/managed.h).
#include "qzd/distribution/managed.h"

#include "qzd/distribution/client.h"
#include "qzd/distribution/network.h"
#include "qzd/distribution/service.h"

// Forwards questions and data from local distribution to the daemon manager through one table of
// function pointers. Each wrapper tests the table pointer and, while it is null, gives the answer
// of a daemon that runs alone: no port is mapped, there are no groups, and notices are ignored.
const qzdManagerHooksRec *gQzdManagerHooks = nullptr;

int _qzdManaged_IsMapped(zinq_ipport16 port) noexcept
{
    return gQzdManagerHooks != nullptr ? gQzdManagerHooks->isMapped(port) : 0;
}

std::vector<zinq_ipaddr32> _qzdManaged_ListenGroups(zinq_ipport16 port,
                                                    const zinq_u8 *subject) noexcept
{
    if (gQzdManagerHooks == nullptr) return {};
    return gQzdManagerHooks->listenGroups(port, subject);
}

void _qzdManaged_ClientData(qzdClientRec *client, _zinqDpa list) noexcept
{
    // The list is consumed on both paths, so the caller never releases its messages.
    if (gQzdManagerHooks != nullptr)
        gQzdManagerHooks->clientData(client, list);
    else
        _qzd_ReleaseMessagesEx(list, ZINQ_TRUE);
}

zinq_status _qzdManaged_FindClientService(qzdClientRec *client, qzdServiceRec **service) noexcept
{
    // The manager's choice replaces the lookup by the client's own requested service and network,
    // and its status is returned unchanged.
    if (gQzdManagerHooks != nullptr) return gQzdManagerHooks->findClientService(client, service);
    return _qzdService_Find(service, client->requestedService, client->requestedNetwork,
                            ZINQ_FALSE);
}

void _qzdManaged_HostStatus(zinqMsg hostStatus, zinq_ipport16 port) noexcept
{
    if (gQzdManagerHooks != nullptr) gQzdManagerHooks->hostStatus(hostStatus, port);
}

void _qzdManaged_GoMessage(qzdNetworkRec *network, zinqMsg message) noexcept
{
    if (gQzdManagerHooks != nullptr) gQzdManagerHooks->goMessage(network, message);
}
