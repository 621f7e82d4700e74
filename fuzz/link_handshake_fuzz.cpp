// The client-daemon link's handshake records as each side reads them: the version record (the
// client reads the daemon's, the daemon the client's) and the transport records (offer,
// counter-offer, accept, reject). Each hostile record goes to one side, and what that side
// answers goes to the other, as on a real connection, until the handshake ends: honest sides
// never answer with a reject and always finish within a few records, and an accepted record
// is judged the way the link queue judges it before it is made.
//
// The input: one byte whose bits tell, record by record, which side gets it (1 the daemon),
// the 12-byte version record the client reads, the one the daemon reads, then 64-byte
// transport records.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libqz/base/byteorder.h"
#include "libqz/link/ipq.h"
#include "libqz/transport/link.h"

namespace {

// Records an honest pair exchanges after a hostile one: an offer, a counter-offer, an accept.
constexpr int kHonestRecords = 6;

void exchange(_zinqIPQTransportRec record, bool toDaemon)
{
    for (int step = 0; step <= kHonestRecords; ++step) {
        const _zinqLinkStep s = toDaemon ? _zinqLink_DaemonStep(&record) : _zinqLink_ClientStep(&record);
        if (s == ZINQ_LINK_STEP_ACCEPTED) {
            zinq_u32 limit = 0;
            (void)_zinqIPQ_TransportUsable(&record, &limit);
            return;
        }
        if (s != ZINQ_LINK_STEP_ANSWER) return;
        const zinq_u32 answer = _zinq_get_u32(record.msgType);
        if (answer != ZINQ_IPQ_OFFER && answer != ZINQ_IPQ_COUNTER_OFFER && answer != ZINQ_IPQ_ACCEPT)
            __builtin_trap();
        toDaemon = !toDaemon;
    }
    // Two honest sides went on answering each other.
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t kVersion = sizeof(_zinqLnkVersionRec);
    constexpr size_t kRecord = sizeof(_zinqIPQTransportRec);
    if (size < 1 + 2 * kVersion) return 0;
    const uint8_t sides = data[0];
    _zinqLnkVersionRec version;
    memcpy(&version, data + 1, kVersion);
    const bool clientGoesOn = _zinqLink_ClientTakesVersion(&version) != ZINQ_FALSE;
    memcpy(&version, data + 1 + kVersion, kVersion);
    const bool daemonGoesOn = _zinqLink_DaemonTakesVersion(&version) != ZINQ_FALSE;
    size_t at = 1 + 2 * kVersion;
    for (int i = 0; at + kRecord <= size && i < 8; ++i, at += kRecord) {
        const bool toDaemon = (sides >> i) & 1;
        if (toDaemon ? !daemonGoesOn : !clientGoesOn) continue;
        _zinqIPQTransportRec record;
        memcpy(&record, data + at, kRecord);
        exchange(record, toDaemon);
    }
    return 0;
}
