// Service and network specifications.
#include "qzd/netspec.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "libqz/base/log.h"
#include "libqz/base/parse.h"
#include "libqz/base/socket.h"
#include "libqz/base/strings.h"
#include "qzd/daemon.h"
#include "qzd/engine.h"
#include "qzd/iftable.h"
#include "qzd/logtext.h"

namespace {

// Each part of a network specification is cut to this many characters.
constexpr size_t kPartLimit = 1023;

bool isMulticast(zinq_ipaddr32 address)
{
    const zinq_u8 first = reinterpret_cast<const zinq_u8 *>(&address)[0];
    return first >= 224 && first <= 239;
}

// A dotted address or a host name.
bool resolveAddress(const char *text, zinq_ipaddr32 *address)
{
    // The dotted form is tried first, so a name lookup happens only for text that does not decode
    // as an address.
    return _zinq_DecodeIpAddr(text, address) || _zinq_GetHostByName(text, address);
}

// The interface named by `text` (name or address), or, for an empty text, the one that holds
// the daemon's own host address.
bool resolveInterface(const char *text, zinq_ipaddr32 *address, zinq_ipaddr32 *broadcast)
{
    // Both branches also fill in the interface's broadcast address, which readGroups needs as a
    // permitted group and as the default.
    if (text[0] == '\0')
        return inetif_info_byaddr(gQzd.hostAddress, address, broadcast, nullptr) == IFTAB_OK;
    return inetif_info(text, address, broadcast, nullptr) == IFTAB_OK;
}

// One part of a network text: from `text` up to the next ';' (or the end), at most
// kPartLimit characters. Answers where the part ended.
const char *copyPart(const char *text, char *part)
{
    // The buffer behind part must hold kPartLimit + 1 characters. The answer is based on the full
    // length, not the kept one: for a part of 2000 characters, 1023 are copied but reading resumes
    // at character 2000, on the real ';'.
    const char *end = strchr(text, ';');
    size_t length = end != nullptr ? static_cast<size_t>(end - text) : strlen(text);
    size_t kept = length < kPartLimit ? length : kPartLimit;
    memcpy(part, text, kept);
    part[kept] = '\0';
    return text + length;
}

// The group part: addresses or host names separated by blanks or commas.
zinq_status readGroups(char *part, const char *network, zinq_ipaddr32 broadcast,
                       qzdNetworkSpecRec *spec)
{
    // strtok_r writes into part, which is why the untouched network text is passed along for the
    // log message.
    char *save = nullptr;
    spec->groupCount = 0;
    // Reading stops once QZD_MAX_GROUPS groups are stored, so tokens after that are neither
    // checked nor kept.
    for (char *token = strtok_r(part, " \t,", &save);
         token != nullptr && spec->groupCount < QZD_MAX_GROUPS;
         token = strtok_r(nullptr, " \t,", &save)) {
        zinq_ipaddr32 group = 0;
        // Besides multicast addresses, the broadcast address of the chosen interface is accepted;
        // any other address fails the whole specification.
        if (!resolveAddress(token, &group) || !(isMulticast(group) || group == broadcast)) {
            _zinq_derror("illegal multicast address %s in network specification '%s'",
                         zinq::LogText(token).c_str(), zinq::LogText(network).c_str());
            return ZINQ_NETWORK_NOT_FOUND;
        }
        spec->groups[spec->groupCount++] = group;
    }
    // An empty group part falls back to broadcast, so on success groups[0] is set, and
    // resolveNetwork relies on that.
    if (spec->groupCount == 0) spec->groups[spec->groupCount++] = broadcast;
    return ZINQ_OK;
}

zinq_status resolveNetwork(const char *network, qzdNetworkSpecRec *spec)
{
    char interfaceText[kPartLimit + 1];
    char groupText[kPartLimit + 1] = "";
    char sendText[kPartLimit + 1] = "";
    // Without ';' the whole text names the interface.
    const char *rest = copyPart(network, interfaceText);
    // Parts that are absent stay empty strings and so take their defaults. Text after a third ';'
    // is not read.
    if (*rest == ';') {
        rest = copyPart(rest + 1, groupText);
        if (*rest == ';') copyPart(rest + 1, sendText);
    }

    zinq_ipaddr32 broadcast = 0;
    if (!resolveInterface(interfaceText, &spec->interface, &broadcast)) {
        _zinq_derror("unable to resolve network specification ('%s')", zinq::LogText(network).c_str());
        return ZINQ_NETWORK_NOT_FOUND;
    }
    spec->defaultInterface = interfaceText[0] == '\0' ? ZINQ_TRUE : ZINQ_FALSE;

    if (zinq_status s = readGroups(groupText, network, broadcast, spec); s != ZINQ_OK) return s;
    spec->sendAddress = spec->groups[0];
    // Unlike the groups, the send address is not limited to multicast or broadcast; anything that
    // resolves is taken.
    if (sendText[0] != '\0' && !resolveAddress(sendText, &spec->sendAddress)) {
        _zinq_derror("illegal send address %s in network specification '%s'",
                     zinq::LogText(sendText).c_str(), zinq::LogText(network).c_str());
        return ZINQ_NETWORK_NOT_FOUND;
    }
    return ZINQ_OK;
}

// A decimal number 1..65535 with nothing after it.
bool decimalPort(const char *text, zinq_ipport16 *port)
{
    // The range check after each digit keeps value at 65535 or less before the next
    // multiplication, so it cannot overflow however long the text is.
    zinq_u32 value = 0;
    const char *p = text;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
        value = value * 10 + static_cast<zinq_u32>(*p - '0');
        if (value > 65535) return false;
    }
    // Refuses text without a leading digit, trailing characters such as "7500x", and port 0. The
    // port is written only on success, in network byte order.
    if (p == text || *p != '\0' || value == 0) return false;
    *port = htons(static_cast<zinq_u16>(value));
    return true;
}

// Whether a part of a network text names something only a name service knows: anything but
// dotted addresses, separated as readGroups separates them.
bool partNeedsLookup(char *part)
{
    // The text is cut up in place, so callers pass a scratch copy. An empty part has no tokens and
    // needs no lookup.
    char *save = nullptr;
    for (char *token = strtok_r(part, " \t,", &save); token != nullptr;
         token = strtok_r(nullptr, " \t,", &save))
        if (inet_addr(token) == INADDR_NONE) return true;
    return false;
}

} // namespace

// Answers without doing a lookup itself. An absent or empty service needs none, since the default
// port is used. An interface given by name, such as eth0, counts as needing one because it is not
// a dotted address.
extern "C" zinq_bool _qzd_SpecNeedsLookup(const char *service, const char *network) noexcept
{
    zinq_ipport16 port = 0;
    if (service != nullptr && service[0] != '\0' && !decimalPort(service, &port)) return ZINQ_TRUE;
    if (network == nullptr) return ZINQ_FALSE;
    char part[kPartLimit + 1];
    for (const char *rest = network;; rest++) {
        rest = copyPart(rest, part);
        if (partNeedsLookup(part)) return ZINQ_TRUE;
        if (*rest != ';') return ZINQ_FALSE;
    }
}

// An empty service gives the default port. Otherwise a decimal number is tried before the services
// database, and on failure the caller's port is left unchanged.
extern "C" zinq_status _qzd_DeterminePort(const char *service, zinq_ipport16 *port) noexcept
{
    if (service == nullptr || service[0] == '\0') {
        *port = gQzd.defaultServicePort;
        return ZINQ_OK;
    }
    zinq_ipport16 found = 0;
    if (decimalPort(service, &found) || _zinq_GetServiceByName(service, gQzdEngine.serviceProtocol, &found)) {
        *port = found;
        return ZINQ_OK;
    }
    return ZINQ_SERVICE_NOT_FOUND;
}

// Works on a zeroed local record and copies it out at the end, so a failure leaves the caller's
// spec as it was.
extern "C" zinq_status _qzd_ResolveNetworkSpec(const char *service, const char *network,
                                               qzdNetworkSpecRec *spec) noexcept
{
    qzdNetworkSpecRec result = {};
    if (zinq_status s = _qzd_DeterminePort(service, &result.port); s != ZINQ_OK) return s;
    if (zinq_status s = resolveNetwork(network != nullptr ? network : "", &result); s != ZINQ_OK)
        return s;
    *spec = result;
    return ZINQ_OK;
}

// Spreads the record over separate results, which are written only on success. The groups array
// needs room for QZD_MAX_GROUPS addresses, though only the first groupCount are filled.
extern "C" zinq_status
_qzd_DetermineNetworkAddresses(const char *service, const char *network, zinq_ipport16 *port,
                               zinq_bool *defaultInterface, zinq_ipaddr32 *interface,
                               zinq_ipaddr32 *sendAddress, zinq_u32 *groupCount,
                               zinq_ipaddr32 *groups) noexcept
{
    qzdNetworkSpecRec spec;
    if (zinq_status s = _qzd_ResolveNetworkSpec(service, network, &spec); s != ZINQ_OK) return s;
    *port = spec.port;
    *defaultInterface = spec.defaultInterface;
    *interface = spec.interface;
    *sendAddress = spec.sendAddress;
    *groupCount = spec.groupCount;
    memcpy(groups, spec.groups, spec.groupCount * sizeof spec.groups[0]);
    return ZINQ_OK;
}
