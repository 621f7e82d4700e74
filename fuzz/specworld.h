// What the fuzz targets that resolve service and network specifications need of a daemon, set
// up as the specification tests do: the interface table, the daemon's own address on the
// loopback interface (the default interface) and the default service port.
#pragma once

#include <arpa/inet.h>

#include <cstdlib>

#include "qzd/daemon.h"
#include "qzd/iftable.h"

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
