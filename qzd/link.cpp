// The client listeners. What is here so far: reading the listen specification and the web
// interface's tie to the TCP listener. Listening sockets, accepting and the link hand-shake
// arrive with the TCP socket layer; until then a listener opens no socket.
#include "qzd/link.h"

#include <cctype>
#include <cstring>
#include <initializer_list>

#include "libqz/log.h"
#include "libqz/parse.h"
#include "qzd/features.h"

namespace {

bool startsWith(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

} // namespace

extern "C" zinq_bool _qzdLink_MapPort(const char *spec, zinq_ipaddr32 *address,
                                      zinq_ipport16 *port) noexcept
{
    if (spec == nullptr) return ZINQ_FALSE;
    for (const char *prefix : {"tcp:", "ssl:", "ipc:"}) {
        if (startsWith(spec, prefix)) {
            spec += strlen(prefix);
            break;
        }
    }
    return _zinq_DecodePortSpec(spec, address, port, "tcp");
}

extern "C" zinq_bool _qzdLink_MapLocalPort(const char *spec) noexcept
{
    if (spec == nullptr || startsWith(spec, "tcp:") || startsWith(spec, "ssl:")) return ZINQ_FALSE;
    const char *colon = strrchr(spec, ':');
    for (const char *p = colon != nullptr ? colon + 1 : spec; *p != '\0'; p++)
        if (!isalnum(static_cast<unsigned char>(*p))) return ZINQ_FALSE;
    return ZINQ_TRUE;
}

extern "C" zinq_status _qzdLink_Listen(qzdLinkRec *link, zinq_bool retry) noexcept
{
    zinq_ipaddr32 address = 0;
    if (!_qzdLink_MapPort(link->spec, &address, &link->port)) {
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
