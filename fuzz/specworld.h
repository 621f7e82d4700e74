// What the fuzz targets that resolve service and network texts need of a daemon, set up as the
// tests of those texts do: the interface table, the daemon's own address on the loopback
// interface (the default interface) and the default service port.
#pragma once

#include <arpa/inet.h>

#include <cstdlib>

#include "qzd/core/daemon.h"
#include "qzd/core/iftable.h"

namespace zinqfuzz {

inline void setUpSpecifications()
{
    iftab_entry *table = nullptr;
    int count = 0;
    if (iftab_create(&table, &count) != IFTAB_OK) abort();
    gQzd.hostAddress = inet_addr("127.0.0.1");
    gQzd.defaultServicePort = htons(7500);
}

} // namespace zinqfuzz
