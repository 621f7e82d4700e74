// A router instance's transports on a local network. See qzd/router/localclients.h.
#include "qzd/router/localclients.h"

#include "libqz/transport/transport.h"
#include "qzd/router/seam.h"
#include "zinq/transport.h"

namespace qzrd {

namespace {

// Builds a network's data and protocol transports in one chain of status checks, and hands them
// over only when the whole chain has succeeded. On a daemon-backed network the protocol transport
// also gets a hook that leads back to this callback. The callback only sets a flag and wakes the
// router; localTimers later takes the flag with an exchange and does the actual resynchronising
// under the routing mutex.
zinq_status onReconnect(zinqTransport, zinqMsg *, void *closure)
{
    auto *r = static_cast<LocalReconnect *>(closure);
    r->happened = true;
    // The flag is set first, so a loop woken by this call already finds it.
    if (r->wake != nullptr) r->wake();
    return ZINQ_OK;
}

} // namespace

zinq_status makeLocalTransports(const LocalConfig &local, zinqTransport *data,
                                zinqTransport *protocol, LocalReconnect *reconnect,
                                zinqTransportHook *hook)
{
    *data = *protocol = 0;
    *hook = nullptr;
    // The text still belongs to `local`, which must stay unchanged during the calls below.
    const char *service = local.service ? local.service->c_str() : "";
    const char *network = local.network ? local.network->c_str() : "";
    zinqTransport d = 0, p = 0;
    zinq_status s = ZINQ_OK;
    if (local.throughDaemon) {
        s = zinqTransport_Create(&d, service, network, gQzd.haDaemonSpec);
        // Each step runs only while `s` is ZINQ_OK, so the first failure skips the rest and its
        // status is the one returned.
        if (s == ZINQ_OK) s = zinqTransport_Create(&p, service, network, gQzd.haDaemonSpec);
        if (s == ZINQ_OK) s = zinqTransport_SetBlockingOnExcessiveBacklog(d, ZINQ_FALSE);
        if (s == ZINQ_OK) s = zinqTransport_SetDescription(d, kGatewayDataDescription);
        if (s == ZINQ_OK) s = zinqTransport_SetBlockingOnExcessiveBacklog(p, ZINQ_FALSE);
        if (s == ZINQ_OK) s = zinqTransport_SetDescription(p, kGatewayProtocolDescription);
    } else {
        s = _qzd_CreateInDaemonTransport(&d, service, network);
        if (s == ZINQ_OK) s = _qzd_CreateInDaemonTransport(&p, service, network);
    }
    if (s == ZINQ_OK) s = zinqTransport_DisableErrorReports(d);
    if (s == ZINQ_OK) s = zinqTransport_DisableErrorReports(p);
    // The router's own traffic never comes back to it: its data transport republishes what
    // neighbors send, and through a daemon its hellos would otherwise return to it.
    if (s == ZINQ_OK) s = zinqTransport_SetEcho(d, ZINQ_FALSE);
    if (s == ZINQ_OK && local.throughDaemon) s = zinqTransport_SetEcho(p, ZINQ_FALSE);
    if (s == ZINQ_OK) s = _zinqTransport_SetHiddenSubscriptions(d, ZINQ_TRUE);
    if (s == ZINQ_OK) s = _zinqTransport_SetHiddenSubscriptions(p, ZINQ_TRUE);
    zinqTransportHook h = nullptr;
    // Made last: no later step can fail, so the cleanup below has no hook to destroy.
    if (s == ZINQ_OK && local.throughDaemon && reconnect != nullptr)
        s = zinqTransportHook_CreateReconnectHook(&h, p, onReconnect, reconnect);
    // If the second create fails, for example, `d` is already set and is destroyed here, while the
    // caller's outs still hold 0.
    if (s != ZINQ_OK) {
        if (d != 0) zinqTransport_Destroy(d);
        if (p != 0) zinqTransport_Destroy(p);
        return s;
    }
    *hook = h;
    *data = d;
    *protocol = p;
    return ZINQ_OK;
}

} // namespace qzrd
