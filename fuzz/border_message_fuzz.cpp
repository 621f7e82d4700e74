// The border message reader: the input is a border message's whole image (envelope and data)
// as the routers of a zone deliver it to a border router. Whatever it holds, the reader refuses
// it with a reason or reads it within its caps (names and zone names short and printable, no
// slot past what the zone data subjects hold); a read message goes through the ordering checks
// of one peer and the acknowledgement rule, and its flood id into the relayed-flood memory,
// which live across inputs and stay within their bound. A read "npth" or "gpth" goes through
// the path intake's checks: what they take has hops, no more than the bound, and names and
// subjects a router can use, and what the paths of one peer hold across inputs stays within the
// byte bounds; a read "bsub" or "bcan" through the subscription intake's: only
// printable zone names and subjects a router can use.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "libqz/base/buffer.h"
#include "libqz/msg/msg.h"
#include "qzd/router/border.h"
#include "qzd/router/borderpaths.h"
#include "qzd/router/borderproto.h"
#include "qzd/router/bordersubs.h"

namespace {

bool goodName(const std::string &s)
{
    return !s.empty() && s.size() <= qzrd::border::kMaxBorderName;
}

// A border record with one zone and one peer in it, for the path intake.
struct World {
    qzrd::BorderRec bd;
    qzrd::ZoneRec zone;
    qzrd::BorderRouterRec own, peer;
    World()
    {
        bd.instance = "fuzz";
        bd.paths.hooks.now = [] { return 1000.0; };
        bd.paths.peerBound = 64 << 10;
        bd.paths.totalBound = 96 << 10;
        zone.name = "Z";
        zone.guidText = "00000000000000000000000000000001";
        own.zone = &zone;
        own.name = "i:/own";
        zone.own = &own;
        peer.zone = &zone;
        peer.name = "i:/peer";
        peer.guidText = "00000000000000000000000000000002";
    }
};

// The path intake on the data fields of a read "npth"/"gpth".
void checkPaths(zinqMsg envelope, qzrd::border::PathType type)
{
    using namespace qzrd::border;
    zinqMsg data = nullptr;
    if (zinqMsg_CreateCopy(envelope, &data) != ZINQ_OK) return;
    ReceivedPaths r;
    std::string why;
    if (readPathMessage(type, data, &r, &why)) {
        const std::vector<std::string> &hops = r.content.hops;
        if (hops.empty() || hops.size() > kMaxHopsPerPath) __builtin_trap();
        for (const std::string &hop : hops) {
            if (type == kNamePath && (!goodName(hop) || hop.find(' ') != std::string::npos)) __builtin_trap();
            if (type == kGuidPath && hop.size() != 32) __builtin_trap();
        }
        if (type == kNamePath && (!r.content.guid || r.content.guid->size() != 32)) __builtin_trap();
        if (type == kGuidPath && (!r.content.name || !goodName(*r.content.name))) __builtin_trap();
        for (const std::string &subject : r.subjects)
            if (subject.empty() || subject.size() > 255) __builtin_trap();
        // Into the paths of one peer, which live across inputs: what they hold stays within
        // the bounds (lowered here), however many come.
        static World w;
        receivePaths(w.bd, &w.peer, type, r);
        if (w.peer.paths.bytes > w.bd.paths.peerBound || w.bd.paths.bytes > w.bd.paths.totalBound) { fprintf(stderr, "BOUND %zu %zu\n", w.peer.paths.bytes, w.bd.paths.bytes); __builtin_trap(); }
    } else if (why.empty()) {
        __builtin_trap();
    }
    zinqMsg_Destroy(data);
}

// The subscription intake on the data fields of a read "bsub"/"bcan".
void checkSubscriptions(zinqMsg envelope)
{
    using namespace qzrd::border;
    zinqMsg data = nullptr;
    if (zinqMsg_CreateCopy(envelope, &data) != ZINQ_OK) return;
    ReceivedSubscriptions r;
    std::string why;
    if (readSubscriptionMessage(data, &r, &why)) {
        for (const std::string &zone : r.zones) {
            if (!goodName(zone)) __builtin_trap();
            for (unsigned char c : zone)
                if (c <= ' ' || c >= 0x7f) __builtin_trap();
        }
        for (const std::string &subject : r.subjects)
            if (subject.empty() || subject.size() > 255) __builtin_trap();
    }
    zinqMsg_Destroy(data);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace qzrd::border;
    static PeerOrder peer;
    static RelayedFloods floods(256);
    static zinq_u32 clock = 1000;
    if (size == 0 || size > 1u << 20) return 0;
    _zinqBuffer buffer = _zinqBuffer_Create(static_cast<zinq_u32>(size));
    if (buffer == nullptr) return 0;
    memcpy(buffer->data, data, size);
    zinqMsg m = nullptr;
    if (_zinqMsg_CreateFromBuffer(&m, buffer, 0) == ZINQ_OK) {
        BorderMessage out;
        std::string why, note;
        if (readBorderMessage(m, &out, &why, &note)) {
            if (!goodName(out.env.dname) || out.rtype.empty()) __builtin_trap();
            if (out.hello) {
                if (!goodName(out.hello->name)) __builtin_trap();
                if (out.hello->brcnt && *out.hello->brcnt > kMaxSlots) __builtin_trap();
                if (out.hello->aslt && (*out.hello->aslt == 0 || *out.hello->aslt > kMaxSlots)) __builtin_trap();
            }
            int reason = 0;
            checkOrder(peer, out.env, out.hello.has_value(), out.hello ? out.hello->rcid : std::nullopt, &reason);
            BorderMessage ack;
            if (acknowledgement(out, &ack) && (out.rtype == "bhello" || out.rtype == "fcack")) __builtin_trap();
            if (out.rtype == "npth") checkPaths(m, kNamePath);
            if (out.rtype == "gpth") checkPaths(m, kGuidPath);
            if (out.rtype == "bsub" || out.rtype == "bcan") checkSubscriptions(m);
            if (out.rid) {
                floods.firstSeen(*out.rid, clock++);
                if (floods.size() > 256) __builtin_trap();
            }
        } else if (why.empty()) {
            __builtin_trap();
        }
        _zinqMsg_Release(m);
    }
    _zinqBuffer_Release(buffer);
    return 0;
}
