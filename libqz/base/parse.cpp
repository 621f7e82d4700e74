// Text forms of IPv4 addresses and ports.
#include "libqz/base/parse.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/socket.h"

namespace {

// Host names of this length or longer are refused before any look-up.
constexpr size_t kMaxHostText = 128;

} // namespace

extern "C" zinq_u32 _zinqConvert_IPADDR32ToDotStrBuf(zinq_u32 address, char *buffer,
                                                     zinq_u32 size) noexcept
{
    if (buffer == nullptr || size < 16) return 0;
    int n = snprintf(buffer, size, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                     (address >> 8) & 0xFF, address & 0xFF);
    return n < 0 ? 0 : static_cast<zinq_u32>(n) + 1;
}

extern "C" char *_zinqConvert_IPADDR32ToDotStr(zinq_u32 address) noexcept
{
    char text[16];
    zinq_u32 n = _zinqConvert_IPADDR32ToDotStrBuf(address, text, sizeof text);
    auto *copy = static_cast<char *>(malloc(n));
    // The count n includes the NUL, so the copy is terminated. The caller frees it.
    if (copy != nullptr) memcpy(copy, text, n);
    return copy;
}

extern "C" zinq_bool _zinq_DecodeIpAddr(const char *text, zinq_ipaddr32 *address) noexcept
{
    if (text == nullptr || address == nullptr) return ZINQ_FALSE;
    zinq_u32 value = 0;
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        char *end = nullptr;
        // strtoul sets errno only on failure, so an old value must be cleared first.
        errno = 0;
        const unsigned long part = strtoul(p, &end, 10);
        if (errno != 0 || part > 255) return ZINQ_FALSE;
        value = (value << 8) | static_cast<zinq_u32>(part);
        p = end;
        // The first three parts must end at a dot, which is stepped over. A short text such as
        // "1.2" fails here on its NUL, before anything beyond it is read.
        if (i < 3 && *p++ != '.') return ZINQ_FALSE;
    }
    if (*p != '\0') return ZINQ_FALSE;
    *address = htonl(value);
    return ZINQ_TRUE;
}

extern "C" zinq_bool _zinq_DecodeIpPort(const char *text, zinq_ipport16 *port) noexcept
{
    if (text == nullptr || port == nullptr) return ZINQ_FALSE;
    char *end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    // A number that is no port is refused, not cut to 16 bits.
    if (*end != '\0' || errno != 0 || value < 0 || value > 0xFFFF) return ZINQ_FALSE;
    *port = htons(static_cast<zinq_u16>(value));
    return ZINQ_TRUE;
}

extern "C" zinq_bool _zinq_DecodePortSpec(const char *text, zinq_ipaddr32 *address,
                                          zinq_ipport16 *port, const char *protocol) noexcept
{
    if (text == nullptr || address == nullptr || port == nullptr) return ZINQ_FALSE;
    // Results are gathered in locals and stored only once both halves are good, so a bad port does
    // not leave a new address behind. Both "80" and ":80" keep address 0.
    zinq_ipaddr32 a = 0;
    const char *portText = text;
    if (const char *colon = strchr(text, ':'); colon != nullptr) {
        const size_t hostLen = static_cast<size_t>(colon - text);
        // Leaves room in the host buffer for the NUL.
        if (hostLen >= kMaxHostText) return ZINQ_FALSE;
        if (hostLen != 0) {
            char host[kMaxHostText];
            memcpy(host, text, hostLen);
            host[hostLen] = '\0';
            // The dotted quad is tried first, so a numeric address needs no name look-up.
            if (!_zinq_DecodeIpAddr(host, &a) && !_zinq_GetHostByName(host, &a)) return ZINQ_FALSE;
        }
        portText = colon + 1;
    }
    zinq_ipport16 p = 0;
    // Text that is no decimal port, such as "http", falls through to the service look-up.
    if (!_zinq_DecodeIpPort(portText, &p) && !_zinq_GetServiceByName(portText, protocol, &p))
        return ZINQ_FALSE;
    *address = a;
    *port = p;
    return ZINQ_TRUE;
}

extern "C" char *_zinq_IPAddrToHexString(zinq_ipaddr32 address, char *buffer,
                                         zinq_u32 size) noexcept
{
    if (buffer == nullptr || size == 0) return buffer;
    snprintf(buffer, size, "%08lX", static_cast<unsigned long>(ntohl(address)));
    return buffer;
}

extern "C" zinq_ipaddr32 _zinq_nHexStringToIPAddr(const char *text) noexcept
{
    unsigned long value = 0;
    // The width stops reading after 8 characters, so a token may be followed by more text.
    // "FFFFFFFF" yields the same result as a failure.
    if (text == nullptr || sscanf(text, "%8lx", &value) != 1) return 0xFFFFFFFFu;
    return htonl(static_cast<zinq_u32>(value));
}

extern "C" zinq_ipaddr32 _zinq_HexStringToIPAddr(const char *text) noexcept
{
    return _zinq_nHexStringToIPAddr(text);
}

extern "C" char *_zinq_IPPortToHexString(zinq_ipport16 port, char *buffer, zinq_u32 size) noexcept
{
    if (buffer == nullptr || size == 0) return buffer;
    // Needs 5 bytes for the whole text; port 8080 gives "1F90".
    snprintf(buffer, size, "%04lX", static_cast<unsigned long>(ntohs(port)));
    return buffer;
}

extern "C" zinq_bool _zinq_HexStringToIPPort(const char *text, zinq_ipport16 *port) noexcept
{
    unsigned long value = 0;
    if (text == nullptr || port == nullptr || sscanf(text, "%4lx", &value) != 1) return ZINQ_FALSE;
    // Port 0 is refused, unlike in _zinq_DecodeIpPort. Four digits cannot exceed 0xFFFF, but
    // sscanf also accepts a sign, and "-1" wraps to a huge value that the upper bound catches.
    if (value < 1 || value > 0xFFFF) return ZINQ_FALSE;
    *port = htons(static_cast<zinq_u16>(value));
    return ZINQ_TRUE;
}
