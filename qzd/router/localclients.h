// The two transports a router instance has on a local network: in-daemon clients of the
// routing daemon's own daemon, or, for a network reached through another daemon, ordinary
// client transports of the daemon that -ha-daemon-spec names (TCP or the local socket).
#pragma once

#include <atomic>

#include "qzd/router/config.h"
#include "zinq/hooks.h"
#include "zinq/ids.h"
#include "zinq/status.h"
#include "zinq/types.h"

namespace qzrd {

// The descriptions a daemon shows for a router's transports through it.
inline constexpr const char *kGatewayDataDescription = "Quillix Larkspire Gateway (data)";
inline constexpr const char *kGatewayProtocolDescription = "Quillix Larkspire Gateway (protocol)";

// What a network through a daemon notes when its protocol transport has connected again after
// losing the daemon: `happened` is set and `wake` called, from the library's timer thread with
// the transport locked, so neither may take the routing mutex. The router resynchronises with
// the daemon at its next turn: what it knew of the daemon's clients may have gone with it.
struct LocalReconnect {
    std::atomic<bool> happened{false};
    void (*wake)() = nullptr;
};

// Makes the data and the protocol transport of `local` with their settings (hidden
// subscriptions, no error reports; through a daemon also no echo, no blocking on a backlog
// and the descriptions, and a reconnect hook on the protocol transport that notes `reconnect`,
// which must outlive the hook). On failure nothing is left and the outs are 0. No routing lock
// held: a connect through a daemon may wait for it.
zinq_status makeLocalTransports(const LocalConfig &local, zinqTransport *data,
                                zinqTransport *protocol, LocalReconnect *reconnect,
                                zinqTransportHook *hook);

} // namespace qzrd
