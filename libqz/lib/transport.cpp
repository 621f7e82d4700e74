// What a transport tells about its daemon in the client library: a library transport has no
// daemon inbox name and no communication port of its own (the daemons answer both).
#include "libqz/transport/transport.h"

extern "C" zinq_status _zinqTransport_GetDaemonId(zinqTransport, const char **daemonId) noexcept
{
    if (daemonId != nullptr) *daemonId = nullptr;
    return ZINQ_INVALID_TRANSPORT;
}

extern "C" zinq_status _zinqTransport_GetCommId(zinqTransport, zinq_ipport16 *commId) noexcept
{
    if (commId != nullptr) *commId = 0;
    return ZINQ_OK;
}
