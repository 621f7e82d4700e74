// The daemon manager's control messages and maps (qzd/manager/messages.h).
#include "qzd/manager/messages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "libqz/base/log.h"
#include "libqz/subject/subject.h"

namespace {

using qzdcore::firstTokenIs;

// The position in this table is the state's number, so the order is fixed by the protocol states:
// entry 8, "move-sender", is the state that lasts while GO messages are awaited. A new state needs
// its name at the matching index.
const char *const kStateNames[] = {"undef",          "start",          "ready",
                                   "request",        "status",         "status digest",
                                   "update-service", "update-portmap", "move-sender",
                                   "move-sender-done", "update-ready", "update-cancel",
                                   "stop"};

// The field of a name, or false.
bool field(zinqMsg message, const char *name, zinqMsgField *f)
{
    // The test for a null message lets callers hand over a null array item or sub-message without
    // a check of their own; it reads as a message without the field.
    return message != nullptr && zinqMsg_GetFieldEx(message, name, f, 0) == ZINQ_OK;
}

// A signed view of any integer field; false for other types.
bool integerOf(const zinqMsgField &f, zinq_i64 *out, zinq_u64 *uout, bool *isUnsigned64)
{
    *isUnsigned64 = false;
    switch (f.type) {
    case ZINQMSG_I8: *out = f.data.i8; return true;
    case ZINQMSG_U8: *out = f.data.u8; return true;
    case ZINQMSG_I16: *out = f.data.i16; return true;
    case ZINQMSG_U16: *out = f.data.u16; return true;
    case ZINQMSG_I32: *out = f.data.i32; return true;
    case ZINQMSG_U32: *out = f.data.u32; return true;
    case ZINQMSG_I64: *out = f.data.i64; return true;
    // An unsigned 64-bit value may not fit the signed result, so it goes to `uout` alone and
    // leaves `out` untouched. Callers must look at `isUnsigned64` before they read either.
    case ZINQMSG_U64:
        *uout = f.data.u64;
        *isUnsigned64 = true;
        return true;
    default: return false;
    }
}

// A string field's text (NULL for an empty one), or false for another type.
bool stringOf(zinqMsg message, const char *name, const char **out)
{
    // True with a null text means that the field is there but empty, while false means absent, of
    // another type or unterminated. The size counts the terminator: "ab" has size 3, and size 1 is
    // the empty string. The text is borrowed from the message and must not outlive it.
    zinqMsgField f;
    if (!field(message, name, &f) || f.type != ZINQMSG_STRING) return false;
    // A text from outside must end inside its field.
    if (f.size > 0 && f.data.str != nullptr && f.data.str[f.size - 1] != '\0') return false;
    *out = f.size > 1 ? f.data.str : nullptr;
    return true;
}

// A dotted IPv4 address (network order); false when there is no such string or it is none.
bool addressOf(zinqMsg message, const char *name, zinq_ipaddr32 *out)
{
    const char *text = nullptr;
    if (!stringOf(message, name, &text) || text == nullptr) return false;
    struct in_addr a;
    // Without the null test before this, an empty string field would reach inet_pton as a null
    // pointer.
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *out = a.s_addr;
    return true;
}

// A port field: U16 in host order or IPPORT16 in network order; network order out, 0 for none.
bool portOf(zinqMsg message, const char *name, zinq_ipport16 *out)
{
    zinqMsgField f;
    if (!field(message, name, &f)) return false;
    if (f.type == ZINQMSG_IPPORT16) {
        *out = f.data.ipport16;
        return true;
    }
    zinq_u64 v = 0;
    // The limit of 65535 makes the narrowing below lossless. Zero passes here, so callers that
    // need a real port test for it themselves.
    if (!_qzdm_GetUnsigned(message, name, 65535, &v)) return false;
    *out = htons(static_cast<zinq_u16>(v));
    return true;
}

// Wider than the reserved-system test below: a subject such as "_INBOX.x" passes here although its
// first token is not "_QZ".
bool firstTokenBeginsWithUnderscore(const zinq_u8 *subject)
{
    const char *first = _zinqSubject_FindToken(subject, 1);
    return first != nullptr && first[0] == '_';
}

bool isReservedSystem(const zinq_u8 *subject)
{
    return firstTokenIs(subject, "_QZ");
}

// A group entry of the map (default, system or wildcard) from its listen and send fields.
bool groupEntry(zinqMsg message, const char *listenName, const char *sendName, zinq_i32 rank,
                const qzdmServiceMap &map, const qzdmMapContext &context, qzdmMapEntry *entry)
{
    // The listen group is what makes the entry exist; without it the caller gets false and must
    // not use the entry. Port and reliability are copied from the map, so both have to be parsed
    // before this is called.
    if (!addressOf(message, listenName, &entry->listenGroup)) return false;
    entry->port = map.port;
    entry->rank = rank;
    entry->reliability = map.reliability;
    if (addressOf(message, sendName, &entry->sendGroup)) {
        // The swap happens only when a send group was given. With listen A and send B the reversed
        // entry listens on B and sends on A; with A alone, both groups are A in either mode.
        if (context.reverseAsym) std::swap(entry->listenGroup, entry->sendGroup);
    } else {
        entry->sendGroup = entry->listenGroup;
    }
    return true;
}

} // namespace

const char *_qzdm_StateName(int state) noexcept
{
    // The bound comes from the table itself, so a negative or too large state reads as "undef"
    // instead of indexing past the end.
    if (state < 0 || state >= static_cast<int>(sizeof kStateNames / sizeof kStateNames[0]))
        return kStateNames[0];
    return kStateNames[state];
}

// Accepts an integer field of any width or sign as long as its value lies in 0 to `max`. On false,
// `value` is left as it was, which lets callers keep a default. With `max` 255, an I32 of 200 is
// taken, while 256 and -1 are refused.
bool _qzdm_GetUnsigned(zinqMsg message, const char *name, zinq_u64 max, zinq_u64 *value) noexcept
{
    zinqMsgField f;
    if (!field(message, name, &f)) return false;
    zinq_i64 s = 0;
    zinq_u64 u = 0;
    bool isU64 = false;
    if (!integerOf(f, &s, &u, &isU64)) return false;
    if (!isU64) {
        // A negative value has to be refused before the cast, which would turn -1 into the largest
        // unsigned number.
        if (s < 0) return false;
        u = static_cast<zinq_u64>(s);
    }
    if (u > max) return false;
    *value = u;
    return true;
}

// "pmc" and a non-empty "ui" are required. The other numbers are optional, but one that is present
// with a wrong type or range fails the whole message instead of falling back to its default. After
// a failure `control` may be partly filled and should not be used.
zinq_status _qzdm_ReadControl(zinqMsg message, qzdmControl *control) noexcept
{
    *control = qzdmControl{};
    if (message == nullptr) return ZINQ_INVALID_ARG;
    zinq_u64 v = 0;
    if (!_qzdm_GetUnsigned(message, "pmc", 255, &v)) return ZINQ_INVALID_ARG;
    control->pmc = static_cast<zinq_u8>(v);
    if (!stringOf(message, "ui", &control->ui) || control->ui == nullptr) return ZINQ_INVALID_ARG;
    zinqMsgField f;
    // The field is looked up first to tell absent, which keeps the default, from present but
    // unusable, which is an error.
    if (field(message, "pv", &f)) {
        if (!_qzdm_GetUnsigned(message, "pv", 255, &v)) return ZINQ_INVALID_ARG;
        control->pv = static_cast<zinq_u8>(v);
    }
    if (field(message, "ut", &f)) {
        if (!_qzdm_GetUnsigned(message, "ut", 255, &v)) return ZINQ_INVALID_ARG;
        control->ut = static_cast<zinq_u8>(v);
    }
    if (field(message, "uk", &f)) {
        if (!_qzdm_GetUnsigned(message, "uk", 0xFFFFFFFFu, &v)) return ZINQ_INVALID_ARG;
        control->uk = static_cast<zinq_u32>(v);
    }
    const char *reply = nullptr;
    if (zinqMsg_GetReplySubject(message, &reply) == ZINQ_OK && reply != nullptr && reply[0] != 0)
        control->reply = reply;
    return ZINQ_OK;
}

// Overwrites only the periods that the "ro" sub-message gives properly, so `settings` must hold
// usable values beforehand. False means there is no such sub-message and nothing was changed.
bool _qzdm_ReadSettings(zinqMsg message, qzdmSettings *settings) noexcept
{
    zinqMsgField f;
    if (!field(message, "ro", &f) || f.type != ZINQMSG_MSG) return false;
    zinqMsg ro = f.data.msg;
    struct {
        const char *name;
        double *value;
    } const table[] = {{"atti", &settings->activeTransports}, {"uti", &settings->update},
                       {"utbo", &settings->backOff},          {"it", &settings->incident},
                       {"itbo", &settings->incidentBackOff}};
    for (const auto &t : table) {
        zinq_u64 ms = 0;
        // Periods come in milliseconds, at most one day, and are stored in seconds: 1500 becomes
        // 1.5. A zero, missing or out-of-range value leaves the current period in force.
        if (_qzdm_GetUnsigned(ro, t.name, 86400000u, &ms) && ms > 0)
            *t.value = static_cast<double>(ms) / 1000.0;
    }
    return true;
}

// Builds the map in a private object and hands it out only on success; on failure `result` is
// null, so a half-read map is never visible. Version 0 gives a map without groups or entries.
zinq_status _qzdm_ParseServiceMap(zinqMsg message, const qzdmMapContext &context,
                                  qzdmServiceMapPtr *result) noexcept
{
    result->reset();
    std::shared_ptr<qzdmServiceMap> map;
    try {
        map = std::make_shared<qzdmServiceMap>();
    } catch (const std::bad_alloc &) {
        return ZINQ_NO_MEMORY;
    }
    if (!portOf(message, "pn", &map->port) || map->port == 0) return ZINQ_INVALID_MSG;
    if (map->port == context.controlPort) {
        _zinq_derror("cannot create a subject map for the control channel service.");
        return ZINQ_NOT_PERMITTED;
    }
    // A reuse port of 0 means that none is set. Both ports are in network order and compare
    // directly.
    if (context.reusePort != 0 && map->port == context.reusePort) {
        _zinq_derror("Detected severe configuration error: a subject map referencing the inbox "
                     "port was detected. The daemon manager (QZDM) is attempting to manage the "
                     "inbox port specified with the reuse-port option. The daemon cannot be "
                     "updated.");
        return ZINQ_NOT_PERMITTED;
    }
    zinq_u64 version = 0;
    if (!_qzdm_GetUnsigned(message, "v", 0xFFFFFFFFu, &version)) return ZINQ_INVALID_MSG;
    map->version = static_cast<zinq_u32>(version);
    zinqMsgField f;
    // Fractions are rounded up, so 2.3 becomes 3 and -0.5 becomes 0. The bounds keep the cast to
    // an integer within range; a value outside them, or of another type, leaves the map's default
    // reliability.
    if (field(message, "rli", &f) && f.type == ZINQMSG_F64 && !std::isnan(f.data.f64) &&
        f.data.f64 > -1 && f.data.f64 < 1e9)
        map->reliability = static_cast<zinq_i64>(std::ceil(f.data.f64));
    if (map->version == 0) {
        *result = map;
        return ZINQ_OK;
    }
    const unsigned hostPort = ntohs(map->port);
    qzdmMapEntry entry;
    // The ranks -2, -1 and -3 mark the system, default and wildcard groups. Subject entries must
    // have a rank of 0 or more, so the two kinds can't be confused.
    if (!groupEntry(message, "dslg", "dssg", -2, *map, context, &entry)) {
        _zinq_derror("missing default or system group from subject map for %u", hostPort);
        return ZINQ_INVALID_MSG;
    }
    map->systemEntry = entry;
    entry = {};
    if (!groupEntry(message, "dulg", "dusg", -1, *map, context, &entry)) {
        _zinq_derror("missing default or system group from subject map for %u", hostPort);
        return ZINQ_INVALID_MSG;
    }
    map->defaultEntry = entry;
    entry = {};
    // Unlike the system and default groups, the wildcard group may be missing; the map is then
    // still valid.
    if (groupEntry(message, "wlg", "wsg", -3, *map, context, &entry)) map->wildcardEntry = entry;

    // A map without subject entries is complete: its subjects go by the system, default and
    // wildcard groups alone.
    if (!field(message, "sm", &f)) {
        *result = map;
        return ZINQ_OK;
    }
    if (f.type != ZINQMSG_MSGARRAY) return ZINQ_INVALID_ARG;
    const auto *items = static_cast<const zinqMsg *>(f.data.array);
    const zinq_u32 count = f.count;
    try {
        for (zinq_u32 i = 0; i < count; i++) {
            zinqMsg item = items[i];
            const char *text = nullptr;
            zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
            if (!stringOf(item, "s", &text) || text == nullptr ||
                _zinqSubject_InitFromString(wire, sizeof wire, text) < 0)
                return ZINQ_INVALID_ARG;
            qzdmMapEntry e;
            if (!addressOf(item, "lg", &e.listenGroup)) return ZINQ_INVALID_ARG;
            if (addressOf(item, "sg", &e.sendGroup)) {
                if (context.reverseAsym) std::swap(e.listenGroup, e.sendGroup);
            } else {
                e.sendGroup = e.listenGroup;
            }
            zinqMsgField r;
            zinq_i64 rank = 0;
            zinq_u64 urank = 0;
            bool isU64 = false;
            // The rank must fit a signed 32-bit integer for the cast further down. A U64 field is
            // refused whatever its value, since its number is not in `rank`.
            if (!field(item, "r", &r) || !integerOf(r, &rank, &urank, &isU64) || isU64 ||
                rank < 0 || rank > INT32_MAX)
                return ZINQ_INVALID_ARG;
            // Skipping comes after the checks of subject, groups and rank, so a malformed item
            // fails the whole map even when its subject would have been ignored.
            if (isReservedSystem(wire)) {
                _zinq_dinfo("ignoring _QZ subject entries in map.");
                continue;
            }
            // The wire form starts with its total length in two bytes, high byte first: 0x01 0x04
            // gives 260. The length includes those two bytes, so the pattern is a complete wire
            // subject that the subject functions can take as it is.
            const size_t length = static_cast<size_t>((wire[0] << 8) | wire[1]);
            e.pattern.assign(wire, wire + length);
            // Patterns are compared byte for byte in wire form. The first entry for a subject
            // wins, even if a later one has a better rank.
            if (std::any_of(map->entries.begin(), map->entries.end(),
                            [&](const qzdmMapEntry &o) { return o.pattern == e.pattern; })) {
                _zinq_dinfo("ignoring duplicate subject entries in map.");
                continue;
            }
            e.text = text;
            e.port = map->port;
            e.rank = static_cast<zinq_i32>(rank);
            e.reliability = map->reliability;
            map->entries.push_back(std::move(e));
        }
    } catch (const std::bad_alloc &) {
        return ZINQ_NO_MEMORY;
    }
    *result = map;
    return ZINQ_OK;
}

// A null message, a missing version and version 0 all give the empty map with ZINQ_OK, and "pm" is
// then not read. The map is moved to `result` only at the end, so any error leaves `result` empty.
zinq_status _qzdm_ParsePortMap(zinqMsg message, const qzdmMapContext &context,
                               qzdmPortMap *result) noexcept
{
    *result = qzdmPortMap{};
    if (message == nullptr) return ZINQ_OK;
    zinq_u64 version = 0;
    zinqMsgField f;
    if (field(message, "v", &f) && !_qzdm_GetUnsigned(message, "v", 0xFFFFFFFFu, &version))
        return ZINQ_INVALID_ARG;
    if (version == 0) return ZINQ_OK;
    qzdmPortMap map;
    map.version = static_cast<zinq_u32>(version);
    if (field(message, "pm", &f)) {
        if (f.type != ZINQMSG_STRINGARRAY) return ZINQ_INVALID_ARG;
        const auto *strings = static_cast<const char *const *>(f.data.array);
        try {
            for (zinq_u32 i = 0; i < f.count; i++) {
                unsigned requested = 0, effective = 0;
                int used = 0;
                const char *s = strings[i] != nullptr ? strings[i] : "";
                // %n stores how many characters were read and does not count towards the 2
                // conversions. Testing the character at that place refuses trailing text:
                // "7500:7600" passes, "7500:7600x" does not.
                if (sscanf(s, "%u:%u%n", &requested, &effective, &used) != 2 ||
                    s[used] != '\0' || requested == 0 || effective == 0 || requested > 65535 ||
                    effective > 65535)
                    return ZINQ_INVALID_ARG;
                const zinq_ipport16 from = htons(static_cast<zinq_u16>(requested));
                const zinq_ipport16 to = htons(static_cast<zinq_u16>(effective));
                if (context.reusePort != 0 && (from == context.reusePort || to == context.reusePort)) {
                    _zinq_derror("Detected severe configuration error: a port map referencing the "
                                 "inbox port was detected. The daemon manager (QZDM) is attempting "
                                 "to manage the inbox port specified with the reuse-port option. "
                                 "The daemon cannot be updated.");
                    return ZINQ_NOT_PERMITTED;
                }
                // A requested port may appear once only. Effective ports are never 0 here, so a
                // lookup result of 0 can only mean that the port is not yet mapped.
                if (_qzdm_PortMapLookup(map, from) != 0) return ZINQ_NOT_PERMITTED;
                if (from == context.controlPort) {
                    _zinq_derror("cannot create a port map for the control channel service.");
                    return ZINQ_NOT_PERMITTED;
                }
                map.ports.emplace_back(from, to);
            }
        } catch (const std::bad_alloc &) {
            return ZINQ_NO_MEMORY;
        }
    }
    *result = std::move(map);
    return ZINQ_OK;
}

zinq_ipport16 _qzdm_PortMapLookup(const qzdmPortMap &map, zinq_ipport16 port) noexcept
{
    for (const auto &[from, to] : map.ports)
        if (from == port) return to;
    return 0;
}

// Picks one entry for a subject: the lowest rank among the patterns that contain it, the earlier
// entry on a tie. With matching ranks 3, 1 and 1 the second is chosen. The result points into
// `map` and is valid only as long as the map is; it is null when nothing matches and there is no
// default group.
const qzdmMapEntry *_qzdm_FirstMapEntry(const qzdmServiceMap &map, const zinq_u8 *subject) noexcept
{
    const qzdmMapEntry *best = nullptr;
    for (const qzdmMapEntry &e : map.entries) {
        if (!_zinqSubject_IsContainedBy(subject, e.pattern.data())) continue;
        // No rank is lower than 0, so the search can end here.
        if (e.rank == 0) return &e;
        if (best == nullptr || e.rank < best->rank) best = &e;
    }
    if (best != nullptr) return best;
    if (firstTokenBeginsWithUnderscore(subject) && map.systemEntry) return &*map.systemEntry;
    return map.defaultEntry ? &*map.defaultEntry : nullptr;
}

// Lists each entry whose group may carry part of `subject`, which can be several for a wildcard
// subject. The pointers refer into `map`, which must outlive the list. Running out of memory gives
// an empty list.
std::vector<const qzdmMapEntry *> _qzdm_MapList(const qzdmServiceMap &map,
                                                const zinq_u8 *subject) noexcept
{
    std::vector<const qzdmMapEntry *> out;
    try {
        if (isReservedSystem(subject)) {
            if (map.systemEntry) out.push_back(&*map.systemEntry);
            if (map.wildcardEntry) out.push_back(&*map.wildcardEntry);
            return out;
        }
        const bool wild = _zinqSubject_HasWildCards(subject);
        std::vector<const qzdmMapEntry *> ranked;
        for (const qzdmMapEntry &e : map.entries) ranked.push_back(&e);
        // The sort is stable so that entries of equal rank keep their order in the map, the same
        // tie rule as in the single lookup above.
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const qzdmMapEntry *a, const qzdmMapEntry *b) { return a->rank < b->rank; });
        std::vector<std::vector<zinq_u8>> taken; // intersections already covered
        bool stopped = false;
        for (const qzdmMapEntry *e : ranked) {
            zinq_u8 meet[ZINQ_SUBJECT_MAX_TOTAL + 1];
            if (!_zinqSubject_Intersection(e->pattern.data(), subject, meet, sizeof meet)) continue;
            bool covered = false;
            // An entry adds nothing when its overlap with the subject lies inside a pattern
            // already taken. For "A.>" with "A.B.*" at rank 1 and "A.B.C" at rank 2, the second
            // overlap is "A.B.C", which the first pattern covers, so only the first is listed.
            for (const auto &t : taken)
                if (_zinqSubject_IsContainedBy(meet, t.data())) covered = true;
            if (covered) continue;
            out.push_back(e);
            taken.emplace_back(e->pattern);
            // A subject without wildcards needs just its best match, and a pattern containing the
            // whole subject leaves nothing for later entries. Either way the default group is not
            // needed, which `stopped` records.
            if (!wild || _zinqSubject_IsContainedBy(subject, e->pattern.data())) {
                stopped = true;
                break;
            }
        }
        if (!stopped) {
            if (out.empty() && firstTokenBeginsWithUnderscore(subject) && map.systemEntry)
                out.push_back(&*map.systemEntry);
            else if (map.defaultEntry)
                out.push_back(&*map.defaultEntry);
            // A wildcard in the first token also matches subjects that begin with an underscore,
            // and those travel on the system group, so that group has to be listed too.
            if ((firstTokenIs(subject, "*") || firstTokenIs(subject, ">")) && map.systemEntry &&
                std::find(out.begin(), out.end(), &*map.systemEntry) == out.end())
                out.push_back(&*map.systemEntry);
        }
        if (map.wildcardEntry) out.push_back(&*map.wildcardEntry);
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory building qzdm map list.");
        out.clear();
    }
    return out;
}

// Answers 1 when the installed maps satisfy the digest, 0 when an update is needed, and a negated
// status when the digest is malformed. The sign must be tested before the result is used as a
// truth value.
int _qzdm_CheckDigest(zinqMsg digest, const std::vector<qzdmMapVersion> &maps,
                      zinq_u32 portMapVersion, bool portMapEmpty) noexcept
{
    bool differs = false;
    zinqMsgField f;
    if (!field(digest, "ssd", &f)) {
        // A digest without "ssd" stands for no subject maps, so it differs as soon as one is
        // installed.
        differs = !maps.empty();
    } else {
        if (f.type != ZINQMSG_STRINGARRAY) return -ZINQ_INVALID_ARG;
        if (f.count != maps.size()) differs = true;
        for (zinq_u32 i = 0; i < f.count; i++) {
            unsigned port = 0, version = 0;
            int used = 0;
            const char *s = static_cast<const char *const *>(f.data.array)[i] != nullptr
                                ? static_cast<const char *const *>(f.data.array)[i]
                                : "";
            if (sscanf(s, "%u:%u%n", &port, &version, &used) != 2 || s[used] != '\0' ||
                port == 0 || port > 65535) {
                // Once a difference is known the answer is already 0, so a bad string after it
                // ends the loop without turning the result into an error.
                if (differs) break;
                return -ZINQ_INVALID_ARG;
            }
            const zinq_ipport16 p = htons(static_cast<zinq_u16>(port));
            auto it = std::find_if(maps.begin(), maps.end(),
                                   [&](const qzdmMapVersion &m) { return m.port == p; });
            if (it == maps.end()) {
                _zinq_dinfo("new subject map for service %u", port);
                // Only a higher version in the digest counts as a difference: with version 4
                // installed, a digest saying 5 differs and one saying 3 does not.
                differs = true;
            } else if (it->version < version) {
                _zinq_dinfo("subject map version mismatch on service %u.", port);
                differs = true;
            }
        }
    }
    bool portMapOk = false;
    if (field(digest, "pmd", &f)) {
        zinq_u64 pmd = 0;
        if (!_qzdm_GetUnsigned(digest, "pmd", 0xFFFFFFFFu, &pmd)) return -ZINQ_INVALID_ARG;
        // Zero means no port map and matches only zero. With version 5 active, a digest value of 3
        // or 5 is fine, while 6 or 0 is a mismatch.
        portMapOk = (pmd == 0 && portMapVersion == 0) ||
                    (pmd != 0 && portMapVersion != 0 && pmd <= portMapVersion);
    } else {
        portMapOk = portMapEmpty;
    }
    if (!portMapOk) {
        _zinq_derror("port map version mismatch detected.");
        differs = true;
    }
    return differs ? 0 : 1;
}

// ---- GO synchronisation ----

zinq_status _qzdm_ReadGo(zinqMsg message, qzdmGo *go) noexcept
{
    *go = qzdmGo{};
    zinqMsgField f;
    // Addresses in a GO message are binary address fields, not the dotted text of the subject
    // maps, so the text reader above would refuse them.
    auto address = [&](const char *name, zinq_ipaddr32 *out) {
        if (!field(message, name, &f) || f.type != ZINQMSG_IPADDR32) return false;
        *out = f.data.ipaddr32;
        return true;
    };
    if (!portOf(message, "pn", &go->port) || go->port == 0) return ZINQ_INVALID_MSG;
    if (!address("g", &go->group) || !address("sid", &go->source)) return ZINQ_INVALID_MSG;
    if (!field(message, "m", &f) || f.type != ZINQMSG_BOOL) return ZINQ_INVALID_MSG;
    go->managed = f.data.boolean != ZINQ_FALSE;
    zinq_u64 v = 0;
    // The two fields from here on are optional and keep their defaults when absent; present but
    // out of range, they make the message invalid.
    if (field(message, "cid", &f)) {
        if (!_qzdm_GetUnsigned(message, "cid", 65535, &v)) return ZINQ_INVALID_MSG;
        go->cid = static_cast<zinq_u16>(v);
    }
    if (field(message, "aglv", &f)) {
        if (!_qzdm_GetUnsigned(message, "aglv", 0xFFFFFFFFu, &v)) return ZINQ_INVALID_MSG;
        go->version = static_cast<zinq_u32>(v);
    }
    return ZINQ_OK;
}

// The list is keyed by field identifier: the entries of a port stand in the "pn" field whose
// identifier is the port in host order, hence the ntohs.
zinq_status _qzdm_ReadAggregate(zinqMsg agl, zinq_ipport16 port,
                                std::vector<qzdmGo> *entries) noexcept
{
    entries->clear();
    zinqMsgField f;
    // This lookup tells a port without entries, which is fine and gives an empty list, from a
    // field that is there but is no message array, which is an error below.
    if (agl == nullptr || zinqMsg_GetFieldEx(agl, "pn", &f, ntohs(port)) != ZINQ_OK)
        return ZINQ_OK;
    const zinqMsg *items = nullptr;
    zinq_u32 count = 0;
    if (zinqMsg_GetMsgArrayEx(agl, "pn", &items, &count, ntohs(port)) != ZINQ_OK)
        return ZINQ_INVALID_MSG;
    try {
        for (zinq_u32 i = 0; i < count; i++) {
            qzdmGo go;
            // An unreadable entry is dropped on its own and the others are kept, so `entries` can
            // be shorter than the array.
            if (items[i] != nullptr && _qzdm_ReadGo(items[i], &go) == ZINQ_OK)
                entries->push_back(go);
        }
    } catch (const std::bad_alloc &) {
        entries->clear();
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}
