// What a transport tells about its daemon inside a daemon program. A transport of the daemon's
// own (an in-daemon client) names the daemon on its client's service; one connected to a daemon
// names that daemon by its address, this process and the time; the communication port is the
// connection's. The library flavour answers neither (libqz/lib/transport.cpp).
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "libqz/runtime/objid.h"
#include "libqz/transport/network.h"
#include "libqz/transport/transport.h"
#include "qzd/clients/indaemon.h"
#include "qzd/distribution/client.h"

namespace {

using TransportRef = zinq::ObjectRef<__zinqTransport>;

// The last name given on this thread: the text stays valid until the thread's next call.
thread_local char tName[256];

// Whether the connection's daemon is of 8.0.2 or later, the first to answer. Transport locked.
bool answers(const __zinqNetwork *c)
{
    const zinq_u32 major = c->daemonVersionMajor, minor = c->daemonVersionMinor;
    return major > 8 || (major == 8 && (minor > 0 || c->daemonVersionUpdate >= 2));
}

} // namespace

extern "C" zinq_status _zinqTransport_GetDaemonId(zinqTransport transport, const char **daemonId) noexcept
{
    if (daemonId == nullptr) return ZINQ_INVALID_ARG;
    *daemonId = nullptr;
    bool internal = false;
    {
        TransportRef t;
        if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
        if (t->type != ZINQ_TRANSPORT_NETWORK) return ZINQ_NOT_PERMITTED;
        if (t->connection == nullptr) return ZINQ_INVALID_TRANSPORT;
        if (!answers(t->connection)) return ZINQ_OK;
        internal = t->internal;
        if (!internal)
            snprintf(tName, sizeof tName, "%08X.DAEMON.%X%lX", ntohl(t->connection->ipAddress),
                     static_cast<unsigned>(getpid()), static_cast<unsigned long>(time(nullptr)));
    }
    if (internal) {
        // Outside the transport's lock: the client's lookups take the daemon's locks.
        qzdClientRec *client = _qzdClient_GetTransportClient(transport);
        if (client == nullptr) return ZINQ_INVALID_TRANSPORT;
        char *name = nullptr;
        const zinq_status s = _qzdClient_GetServiceName(client, &name);
        _qzdClient_Release(client);
        if (s != ZINQ_OK) return s;
        snprintf(tName, sizeof tName, "%s", name);
        free(name);
    }
    *daemonId = tName;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqTransport_GetCommId(zinqTransport transport, zinq_ipport16 *commId) noexcept
{
    if (commId == nullptr) return ZINQ_INVALID_ARG;
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    if (t->type != ZINQ_TRANSPORT_NETWORK) return ZINQ_NOT_PERMITTED;
    if (t->connection == nullptr) return ZINQ_INVALID_TRANSPORT;
    *commId = t->connection->commId;
    return ZINQ_OK;
}
