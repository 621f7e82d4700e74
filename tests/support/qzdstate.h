// For tests with the daemon inside the test process: a raw client through both init messages,
// and the daemon's own tables read under its mutex.
#pragma once

#include <memory>

#include "qzd/core/daemon.h"
#include "qzd/distribution/network.h"
#include "support/rawclient.h"

namespace zinqtest {

// A raw client through both init messages on a service; NULL when any step fails.
inline std::unique_ptr<rawclient::RawClient> connectClient(int port, rawclient::InitOptions options)
{
    return rawclient::connectInitialised(port, std::move(options));
}

// The network of a kind on a port (not keyed by address); NULL when its table has none.
inline qzdNetworkRec *findNetwork(qzdNetworkKind kind, zinq_ipport16 port)
{
    zinq::MutexLock lock(gQzd.mutex);
    void *found = nullptr;
    if (_zinqU64Hash_Get(gQzdNetworks.networks[kind], _qzdNetwork_Key(port, 0), &found) != ZINQ_OK)
        return nullptr;
    return static_cast<qzdNetworkRec *>(found);
}

} // namespace zinqtest
