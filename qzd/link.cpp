// The client listeners. What is here so far: reading the listen specification and the web
// interface's tie to the TCP listener. The listening sockets, accepting and the daemon's half of
// the link hand-shake are still to come; until then a listener opens no socket.
#include "qzd/link.h"

#include "libqz/link.h"
#include "libqz/log.h"
#include "qzd/features.h"

extern "C" zinq_status _qzdLink_Listen(qzdLinkRec *link, zinq_bool retry) noexcept
{
    zinq_ipaddr32 address = 0;
    if (!_zinqLink_MapPort(link->spec, &address, &link->port)) {
        _zinq_derror("invalid TCP daemon connection listen specification: '%s'.\n", link->spec);
        return ZINQ_INVALID_ARG;
    }
    return _qzdLink_ListenEx(link, retry, address);
}

extern "C" zinq_status _qzdLink_ListenEx(qzdLinkRec *link, zinq_bool, zinq_ipaddr32) noexcept
{
    if (link->webInterface) return _qzdWeb_Create();
    return ZINQ_OK;
}

extern "C" zinq_status _qzdLink_Destroy(qzdLinkRec *) noexcept
{
    return ZINQ_OK;
}
