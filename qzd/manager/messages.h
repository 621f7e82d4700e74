// The daemon manager's control messages and maps, read from the manager's messages: every field
// is checked for its type and range before use, and a message that fails is refused whole.
// Nothing here takes a lock or talks to the daemon; the caller passes what it needs to know
// (the control and -reuse-port ports, -qzdm-reverse-asym), so the readers are tested and fuzzed
// on their own.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libqz/subject/subject.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

// Message classes ("pmc") and update types ("ut").
enum {
    QZDM_CLASS_DIGEST = 3,
    QZDM_CLASS_STATUS_REQUEST = 4,
    QZDM_CLASS_STATUS = 5,
    QZDM_CLASS_ACTIVE_TRANSPORTS = 6,
    QZDM_CLASS_UPDATE = 7,
    QZDM_CLASS_HOST_STATUS = 8,
    QZDM_CLASS_SHUTDOWN = 9,
    QZDM_CLASS_REQUEST_FAILED = 10,
};
enum {
    QZDM_UPDATE_PORT_MAP = 1,
    QZDM_UPDATE_SERVICE_MAP = 2,
    QZDM_UPDATE_GO_LIST = 3,
    QZDM_UPDATE_REPORT = 4,
    QZDM_UPDATE_CANCEL = 5,
    QZDM_UPDATE_MOVE = 6,
    QZDM_UPDATE_FINISHED = 7,
    QZDM_UPDATE_MOVE_DONE = 100,
};
// Protocol states.
enum {
    QZDM_UNDEF = 0,
    QZDM_START,
    QZDM_READY,
    QZDM_REQUEST,
    QZDM_STATUS,
    QZDM_STATUS_DIGEST,
    QZDM_UPDATE_SERVICE,
    QZDM_UPDATE_PORTMAP,
    QZDM_MOVE_SENDER,
    QZDM_MOVE_SENDER_DONE,
    QZDM_UPDATE_READY,
    QZDM_UPDATE_CANCEL_STATE,
    QZDM_STOP,
};

// The name of a protocol state in reports; "undef" for any value out of range.
const char *_qzdm_StateName(int state) noexcept;

// The envelope fields every control message must carry, as read (pointers into the message).
struct qzdmControl {
    zinq_u8 pmc = 0;
    const char *ui = nullptr;    // required, not empty
    const char *reply = nullptr; // NULL when the message has none
    std::optional<zinq_u8> pv, ut;
    std::optional<zinq_u32> uk;
};
// "pmc" (an unsigned 8-bit value) and "ui" (a non-empty string) are required:
// ZINQ_INVALID_ARG when either is missing or of another type; optional fields of the wrong type
// make the message invalid as well.
zinq_status _qzdm_ReadControl(zinqMsg message, qzdmControl *control) noexcept;

// The manager's timer settings, in seconds.
struct qzdmSettings {
    double activeTransports = 5.0; // "atti"
    double update = 20.0;          // "uti"
    double backOff = 2.0;          // "utbo"
    double incident = 20.0;        // "it"
    double incidentBackOff = 2.0;  // "itbo"
};
// Applies the "ro" sub-message of a message (milliseconds, whole numbers above 0 and at most a
// day); values of another type or out of range are left as they are. True when "ro" was there.
bool _qzdm_ReadSettings(zinqMsg message, qzdmSettings *settings) noexcept;

// An unsigned whole number of at most `max`, from any integer field type. False when missing,
// of another type, negative or too large.
bool _qzdm_GetUnsigned(zinqMsg message, const char *name, zinq_u64 max, zinq_u64 *value) noexcept;

// ---- maps ----

// What the map readers need to know of the daemon. Ports in network order; 0 for none.
struct qzdmMapContext {
    zinq_ipport16 controlPort = 0;
    zinq_ipport16 reusePort = 0;
    bool reverseAsym = false;
};

struct qzdmMapEntry {
    std::vector<zinq_u8> pattern; // wire subject; empty for the default, system, wildcard entries
    std::string text;             // the pattern's text
    zinq_ipport16 port = 0;       // network order
    zinq_ipaddr32 listenGroup = 0, sendGroup = 0; // network order
    zinq_i32 rank = 0;            // -1 default, -2 system, -3 wildcard
    zinq_i64 reliability = -1;
};

struct qzdmServiceMap {
    zinq_ipport16 port = 0; // network order
    zinq_u32 version = 0;   // 0: delete the port's map
    zinq_i64 reliability = -1;
    std::vector<qzdmMapEntry> entries; // in the manager's order
    std::optional<qzdmMapEntry> defaultEntry, systemEntry, wildcardEntry;
};
using qzdmServiceMapPtr = std::shared_ptr<const qzdmServiceMap>;

struct qzdmPortMap {
    zinq_u32 version = 0;
    std::vector<std::pair<zinq_ipport16, zinq_ipport16>> ports; // requested -> effective
};

// Reads one subject map: ZINQ_INVALID_MSG for a missing port, version or group,
// ZINQ_NOT_PERMITTED for a port the daemon keeps for itself, ZINQ_INVALID_ARG for a bad entry,
// ZINQ_NO_MEMORY; logged as the daemon logs them.
zinq_status _qzdm_ParseServiceMap(zinqMsg message, const qzdmMapContext &context,
                                  qzdmServiceMapPtr *map) noexcept;
// Reads a port map (a NULL message, or version 0, gives the empty map of version 0).
zinq_status _qzdm_ParsePortMap(zinqMsg message, const qzdmMapContext &context,
                               qzdmPortMap *map) noexcept;

// The effective port of `port` under the map, or 0 when the map does not move it.
zinq_ipport16 _qzdm_PortMapLookup(const qzdmPortMap &map, zinq_ipport16 port) noexcept;

// The entry a publish on `subject` (a valid wire subject without wildcards) goes out on; NULL
// when the map has none for it.
const qzdmMapEntry *_qzdm_FirstMapEntry(const qzdmServiceMap &map, const zinq_u8 *subject) noexcept;
// The entries a subscription to `subject` is placed on, in order.
std::vector<const qzdmMapEntry *> _qzdm_MapList(const qzdmServiceMap &map,
                                                const zinq_u8 *subject) noexcept;

// One managed service's port and map version as a digest holds them.
struct qzdmMapVersion {
    zinq_ipport16 port; // network order
    zinq_u32 version;
};
// Compares a status digest with the daemon's maps and active port map version: 1 when they
// match, 0 on a difference (logged), ZINQ_INVALID_ARG (as a negative value) when the digest
// cannot be read.
int _qzdm_CheckDigest(zinqMsg digest, const std::vector<qzdmMapVersion> &maps,
                      zinq_u32 portMapVersion, bool portMapEmpty) noexcept;

// ---- GO synchronisation ----

// A GO message, or one entry of the manager's aggregate GO list: a send network of a daemon
// whose reliable window still held packets when the update was prepared.
struct qzdmGo {
    zinq_ipport16 port = 0;          // "pn", network order, not 0
    zinq_ipaddr32 group = 0;         // "g", the send network's destination
    zinq_ipaddr32 source = 0;        // "sid", the sending network's interface
    bool managed = false;            // "m": the network is one of a subject map's groups
    zinq_u16 cid = 0;                // "cid", host order; 0 when absent
    std::optional<zinq_u32> version; // "aglv"; in a GO message, the list version it answers
};
// Reads a GO message or an aggregate entry: "pn" (not 0), "g", "sid" (addresses) and "m"
// (boolean) are required, "cid" and "aglv" optional; ZINQ_INVALID_MSG when a field is missing
// or of another type.
zinq_status _qzdm_ReadGo(zinqMsg message, qzdmGo *go) noexcept;
// The entries the aggregate list "agl" holds for a port (network order): the message array of
// its field "pn" whose field id is the port. A port without that field has none; entries that
// cannot be read are left out. ZINQ_INVALID_MSG when the field is of another type,
// ZINQ_NO_MEMORY.
zinq_status _qzdm_ReadAggregate(zinqMsg agl, zinq_ipport16 port,
                                std::vector<qzdmGo> *entries) noexcept;

namespace qzdcore {

// Whether the first token of the wire subject is `token`.
inline bool firstTokenIs(const zinq_u8 *subject, const char *token)
{
    const char *first = _zinqSubject_FindToken(subject, 1);
    return first != nullptr && strcmp(first, token) == 0;
}

} // namespace qzdcore
