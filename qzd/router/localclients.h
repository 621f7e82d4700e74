// The two transports a router instance has on a local network: in-daemon clients of the
// routing daemon's own daemon, or, for a network reached through another daemon, ordinary
// client transports of the daemon that -ha-daemon-spec names (TCP or the local socket).
#pragma once

#include "qzd/router/config.h"
#include "zinq/ids.h"
#include "zinq/status.h"
#include "zinq/types.h"

namespace qzrd {

// The descriptions a daemon shows for a router's transports through it.
inline constexpr const char *kGatewayDataDescription = "Quillix Larkspire Gateway (data)";
inline constexpr const char *kGatewayProtocolDescription = "Quillix Larkspire Gateway (protocol)";

// Makes the data and the protocol transport of `local` with their settings (hidden
// subscriptions, no error reports; through a daemon also no echo, no blocking on a backlog
// and the descriptions). On failure nothing is left and both outs are 0. No routing lock held:
// a connect through a daemon may wait for it.
zinq_status makeLocalTransports(const LocalConfig &local, zinqTransport *data,
                                zinqTransport *protocol);

} // namespace qzrd
