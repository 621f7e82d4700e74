// The client-daemon link: daemon parameters, version records, the init reply and the session
// name. See libqz/link.h.
#include "libqz/link.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "libqz/byteorder.h"
#include "libqz/parse.h"
#include "libqz/socket.h"
#include "libqz/strings.h"

namespace {

// The prefixes a daemon parameter or listen specification may start with.
constexpr const char kTcpPrefix[] = "tcp:";
constexpr const char kSslPrefix[] = "ssl:";
constexpr const char kIpcPrefix[] = "ipc:";
// Shared by all three prefixes: hasPrefix compares exactly this many characters and skipPrefix
// steps over as many, so a new prefix of another length would break both.
constexpr size_t kPrefixLen = 4;

bool hasPrefix(const char *text, const char *prefix)
{
    return strncmp(text, prefix, kPrefixLen) == 0;
}

// The text behind a recognised prefix, or the whole text.
const char *skipPrefix(const char *spec)
{
    // Strips one prefix only: "tcp:8000" becomes "8000", while a second prefix behind it would
    // stay in the text.
    if (hasPrefix(spec, kTcpPrefix) || hasPrefix(spec, kSslPrefix) || hasPrefix(spec, kIpcPrefix))
        return spec + kPrefixLen;
    return spec;
}

} // namespace

extern "C" zinq_bool _zinqLink_MapPort(const char *spec, zinq_ipaddr32 *address,
                                       zinq_ipport16 *port) noexcept
{
    // On NULL the outputs are left untouched.
    if (spec == nullptr) return ZINQ_FALSE;
    return _zinq_DecodePortSpec(skipPrefix(spec), address, port, "tcp");
}

extern "C" zinq_bool _zinqLink_MapLocalPort(const char *spec) noexcept
{
    // An "ipc:" prefix or none at all can name a local port; the two network prefixes cannot.
    if (spec == nullptr || hasPrefix(spec, kTcpPrefix) || hasPrefix(spec, kSslPrefix))
        return ZINQ_FALSE;
    // Only what follows the last colon is checked, so for "ipc:8000" and "host:8000" alike that is
    // "8000". An empty rest passes the loop and answers true.
    const char *colon = strrchr(spec, ':');
    // The cast is needed because isalnum is undefined for negative char values.
    for (const char *p = colon != nullptr ? colon + 1 : spec; *p != '\0'; ++p)
        if (!isalnum(static_cast<unsigned char>(*p))) return ZINQ_FALSE;
    return ZINQ_TRUE;
}

extern "C" zinq_status _zinqLink_DecodeDaemon(const char *daemon,
                                              _zinqLinkTargetRec *target) noexcept
{
    if (daemon == nullptr || daemon[0] == '\0') daemon = ZINQ_LINK_DEFAULT_DAEMON;
    // Refused before any parsing, so a leading '-' gives ZINQ_NOT_PERMITTED whatever follows it.
    if (daemon[0] == '-') return ZINQ_NOT_PERMITTED;
    // Built in a local record and copied out at the end, so a failing call leaves the caller's
    // target unchanged.
    _zinqLinkTargetRec t{};
    t.autoSpawn = ZINQ_TRUE;
    // SSL is a flag beside the form: an "ssl:" daemon still gets the TCP form below.
    t.guilding = hasPrefix(daemon, kSslPrefix) ? ZINQ_LINK_GUILDING_SSL : 0;
    if (hasPrefix(daemon, kIpcPrefix))
        t.form = ZINQ_LINK_FORM_LOCAL;
    else if (hasPrefix(daemon, kTcpPrefix) || hasPrefix(daemon, kSslPrefix))
        t.form = ZINQ_LINK_FORM_TCP;
    else
        t.form = ZINQ_LINK_FORM_BARE;
    // A ':' after at least one character of the rest puts a host before the port. Any host,
    // this one's address included, rules out starting a daemon.
    const char *rest = skipPrefix(daemon);
    // In "tcp:host:8000" the rest is "host:8000", so a host is present and auto-spawn goes off. In
    // ":8000" the colon comes first, no host is named and auto-spawn stays on.
    if (const char *colon = strchr(rest, ':'); colon != nullptr && colon != rest) {
        t.autoSpawn = ZINQ_FALSE;
        const size_t hostLen = static_cast<size_t>(colon - rest);
        // Only the literal address counts; a host name that resolves to it does not. Comparing the
        // length first keeps a mere prefix of the address from matching.
        const bool loopback = hostLen == strlen("127.0.0.1") && strncmp(rest, "127.0.0.1", hostLen) == 0;
        if (t.form == ZINQ_LINK_FORM_LOCAL && !loopback) return ZINQ_INVALID_ARG;
        // Naming a host settles the form: bare "host:8000" is treated as TCP, while bare "8000"
        // stays bare.
        if (t.form == ZINQ_LINK_FORM_BARE) t.form = ZINQ_LINK_FORM_TCP;
    }
    // Takes the full text, as _zinqLink_MapPort strips the prefix itself.
    if (!_zinqLink_MapPort(daemon, &t.address, &t.port)) return ZINQ_INVALID_ARG;
    *target = t;
    return ZINQ_OK;
}

extern "C" void _zinqLink_FillVersion(_zinqLnkVersionRec *record, zinq_u32 version,
                                      zinq_u32 flags) noexcept
{
    _zinq_set_u32(record->zero, 0);
    _zinq_set_u32(record->version, version);
    _zinq_set_u32(record->flags, flags);
}

extern "C" zinq_bool _zinqLink_ClientTakesVersion(const _zinqLnkVersionRec *record) noexcept
{
    const zinq_u32 v = _zinq_get_u32(record->version);
    // Exactly two versions are accepted; a newer one is turned down just like an unknown one.
    return v == ZINQ_LINK_VERSION || v == ZINQ_LINK_OLD_VERSION ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_status _zinqLink_PeeringPort(const char *service, zinq_bool *wanted,
                                             zinq_ipport16 *port) noexcept
{
    *wanted = ZINQ_FALSE;
    *port = 0;
    if (service == nullptr) return ZINQ_OK;
    const char *colon = strchr(service, ':');
    // Without a colon the service asks for no peering port, which is success with wanted false.
    if (colon == nullptr) return ZINQ_OK;
    // The service parameter is at most 255 characters, so the port text fits.
    char portText[256];
    // A second colon ends the port text, and what follows is ignored: "8000:8001:x" yields "8001".
    const char *end = strchr(colon + 1, ':');
    const size_t len = end != nullptr ? static_cast<size_t>(end - colon - 1) : strlen(colon + 1);
    if (len >= sizeof portText) return ZINQ_SERVICE_NOT_FOUND;
    memcpy(portText, colon + 1, len);
    portText[len] = '\0';
    // The two parts are compared as text before either is resolved, so "8000:8000" is refused. An
    // empty service part is exempt.
    const size_t serviceLen = static_cast<size_t>(colon - service);
    if (serviceLen != 0 && serviceLen == len && memcmp(service, portText, len) == 0)
        return ZINQ_NOT_PERMITTED;
    zinq_ipport16 p = 0;
    // A number is tried first, then a UDP service name. Empty text, as in "8000:", skips both and
    // reports a wanted port of 0.
    if (len != 0 && !_zinq_DecodeIpPort(portText, &p) &&
        !_zinq_GetServiceByName(portText, "udp", &p))
        return ZINQ_SERVICE_NOT_FOUND;
    *wanted = ZINQ_TRUE;
    *port = p;
    return ZINQ_OK;
}

extern "C" void _zinqLink_MakeGob(char *gob, zinq_u32 size, zinq_ipaddr32 address,
                                  zinq_u64 startTime, zinq_i32 pid) noexcept
{
    // At most 24 characters whatever the caller's buffer.
    const zinq_u32 limit = size < ZINQ_GOB_SIZE ? size : ZINQ_GOB_SIZE;
    // The three hex numbers run together without separators: address 0x7F000001, start time 0x10
    // and pid 42 give "7F000001102A". The parts cannot be split apart again, so use the result
    // only as a whole.
    _zinq_snprintf(gob, limit, "%lX%lX%lX", static_cast<unsigned long>(address),
                   static_cast<unsigned long>(startTime), static_cast<unsigned long>(pid));
}

extern "C" void _zinqLink_FormSessionName(char *name, zinq_u32 size, zinq_ipaddr32 address,
                                          zinq_u16 peeringPort, zinq_u16 commId,
                                          const char *gob) noexcept
{
    const zinq_u32 limit = size < ZINQ_SESSION_NAME_SIZE ? size : ZINQ_SESSION_NAME_SIZE;
    char hexip[16];
    _zinq_IPAddrToHexString(address, hexip, sizeof hexip);
    // The peering port wins when both numbers are set. Port 8000 appears as "P1F40", the token
    // _zinqInbox_PeerOf reads back; the U form makes that function answer false.
    if (peeringPort != 0)
        _zinq_snprintf(name, limit, "%s.P%04X.%s", hexip, peeringPort, gob);
    else if (commId != 0)
        _zinq_snprintf(name, limit, "%s.U%04X.%s", hexip, commId, gob);
    else
        _zinq_snprintf(name, limit, "%s.%s", hexip, gob);
}

namespace {

// "gob" and "dtyp" of one level of the reply; fields absent leave the record as it is.
void readGobAndType(zinqMsg message, _zinqLinkReplyRec *reply)
{
    const char *text = nullptr;
    // No copy is made here: gob keeps the pointer the getter handed out, so mind the message's
    // lifetime when using the reply.
    if (zinqMsg_GetStringEx(message, "gob", &text, 0) == ZINQ_OK) reply->gob = text;
    if (zinqMsg_GetStringEx(message, "dtyp", &text, 0) == ZINQ_OK)
        reply->isAppliance = _zinq_strcasecmp(text, "VUX") == 0 ? ZINQ_TRUE : ZINQ_FALSE;
}

} // namespace

extern "C" zinq_status _zinqLink_ReadReply(zinqMsg message, _zinqLinkReplyRec *reply,
                                           zinq_bool *refusal) noexcept
{
    *refusal = ZINQ_FALSE;
    const char *mtype = nullptr;
    // Only the first letter of the type is checked, so any type starting with R passes as a reply.
    if (zinqMsg_GetStringEx(message, "mtype", &mtype, 0) != ZINQ_OK || mtype[0] != 'R')
        return ZINQ_INIT_FAILURE;
    _zinqLinkReplyRec r{};
    readGobAndType(message, &r);
    zinqMsg data = nullptr;
    if (zinqMsg_GetMsgEx(message, "data", &data, 0) != ZINQ_OK) return ZINQ_INIT_FAILURE;
    // The presence of "error" decides, whatever its value. The daemon's own status is then
    // returned and the reply is not filled, so callers should look at refusal before they use the
    // reply or blame a local failure.
    if (zinq_i32 error = 0; zinqMsg_GetI32Ex(data, "error", &error, 0) == ZINQ_OK) {
        *refusal = ZINQ_TRUE;
        return static_cast<zinq_status>(error);
    }
    // Address and port are required, and each has its own status when missing.
    if (zinqMsg_GetIPAddr32Ex(data, "ipaddr", &r.ipAddress, 0) != ZINQ_OK)
        return ZINQ_NETWORK_NOT_FOUND;
    if (zinqMsg_GetIPPort16Ex(data, "ipport", &r.ipPort, 0) != ZINQ_OK)
        return ZINQ_SERVICE_NOT_FOUND;
    // Optional: when absent it stays 0, which _zinqLink_FormSessionName takes as no communication
    // port.
    zinqMsg_GetIPPort16Ex(data, "cid", &r.commId, 0);
    zinq_i32 v = 0;
    // Each version part is optional by itself and stays 0 when the daemon does not send it.
    if (zinqMsg_GetI32Ex(data, "vmaj", &v, 0) == ZINQ_OK) r.versionMajor = static_cast<zinq_u32>(v);
    if (zinqMsg_GetI32Ex(data, "vmin", &v, 0) == ZINQ_OK) r.versionMinor = static_cast<zinq_u32>(v);
    if (zinqMsg_GetI32Ex(data, "vupd", &v, 0) == ZINQ_OK) r.versionUpdate = static_cast<zinq_u32>(v);
    // Read after the top level on purpose of order: a gob or type inside "data" replaces the one
    // found outside it.
    readGobAndType(data, &r);
    *reply = r;
    return ZINQ_OK;
}
