// libFuzzer target: arbitrary bytes as datagrams for the reliable datagram engine's packet
// path (decode, then processing by the send and receive sessions), with its timers run after
// each input. The input is a run of datagrams, each behind a two-byte big-endian length; the
// source address and port of each come from its first bytes' hash so that several senders and
// spoofed addresses occur.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>

#include "libqz/base/buffer.h"
#include "libqz/base/thread.h"
#include "libqz/msg/msg.h"
#include "qzd/engine.h"
#include "qzd/network.h"
#include "qzd/qrdp/session.h"
#include "qzd/service.h"

namespace {

struct FuzzTimer {
    void *owner;
    zinq_u32 kind;
    double interval;
    double expire;
};

double gNow = 1.7e9;
zinq_u32 gNextTimer = 1;
std::map<zinq_u32, FuzzTimer> *gTimers;

zinq_f64 now()
{
    return gNow;
}

zinq_u32 randomNumber()
{
    return 17;
}

zinq_bool notShuttingDown()
{
    return ZINQ_FALSE;
}

ssize_t sendTo(zinq_ipaddr32, zinq_ipport16, const void *, size_t hl, const void *, size_t pl,
               const struct sockaddr_in *, zinq_bool)
{
    return static_cast<ssize_t>(hl + pl);
}

void queueBuffer(qzdNetworkRec *, _zinqBuffer buffer, zinq_ipport16, zinq_ipaddr32, zinq_ipaddr32,
                 zinq_u32 length, zinq_u32 offset, zinq_bool, zinq_bool, zinq_ipport16)
{
    // Touch the bytes handed over so that a read beyond the buffer shows.
    volatile zinq_u8 sink = 0;
    for (zinq_u32 i = 0; i < length; i++) sink = sink ^ buffer->data[offset + i];
    _zinqBuffer_Release(buffer);
}

void reportError(qzdNetworkRec *, zinq_u32, zinq_ipaddr32, zinq_ipport16, zinq_u32) {}
void reportServiceError(zinq_ipport16, zinq_u32, zinq_ipaddr32, zinq_ipport16, zinq_u32) {}
void recordSent(qzdNetworkRec *, zinq_u32) {}

zinq_status getAccumulator(zinq_u32 length, _zinqBuffer *buffer, zinq_u32 *offset)
{
    *buffer = _zinqBuffer_Create(length == 0 ? 1 : length);
    *offset = 0;
    return *buffer != nullptr ? ZINQ_OK : ZINQ_NO_MEMORY;
}

int notMapped(zinq_ipport16)
{
    return 0;
}

void incident(zinq_ipport16, zinq_u32, zinq_u32) {}
void networkHold(qzdNetworkRec *) {}

zinq_status timerStart(void *owner, zinq_u32 kind, zinq_f64 interval, zinq_u32 *id)
{
    *id = gNextTimer++;
    (*gTimers)[*id] = {owner, kind, interval, gNow + interval};
    return ZINQ_OK;
}

zinq_status timerReset(zinq_u32 id, zinq_f64 interval)
{
    auto it = gTimers->find(id);
    if (it == gTimers->end()) return ZINQ_INVALID_ARG;
    it->second.interval = interval;
    it->second.expire = gNow + interval;
    return ZINQ_OK;
}

zinq_status timerStop(void *owner, zinq_u32 kind, zinq_u32 id)
{
    if (gTimers->erase(id) != 1) return ZINQ_INVALID_ARG;
    _qzdQrdp_TimerStopped(owner, kind);
    return ZINQ_OK;
}

const qzdQrdpEnvRec kFuzzEnv = {
    now,                // now
    randomNumber,       // random
    notShuttingDown,    // shuttingDown
    sendTo,             // sendTo
    queueBuffer,        // queueBuffer
    reportError,        // reportError
    recordSent,         // recordSent
    getAccumulator,     // getAccumulator
    reportServiceError, // reportServiceError
    notMapped,          // isMapped
    incident,           // reportIncident
    networkHold,        // networkRetain
    networkHold,        // networkRelease
    timerStart,         // timerStart
    timerReset,         // timerReset
    timerStop,          // timerStop
};

constexpr zinq_ipport16 kPort = 0x7E1D;

// Runs the earliest due timers, a bounded number of them.
void runTimers(double seconds)
{
    double until = gNow + seconds;
    for (int fired = 0; fired < 256; fired++) {
        auto next = gTimers->end();
        for (auto it = gTimers->begin(); it != gTimers->end(); ++it)
            if (next == gTimers->end() || it->second.expire < next->second.expire) next = it;
        if (next == gTimers->end() || next->second.expire > until) break;
        gNow = next->second.expire > gNow ? next->second.expire : gNow;
        next->second.expire = gNow + (next->second.interval > 0 ? next->second.interval : 1e-3);
        _qzdQrdp_TimerExpired(next->second.owner, next->second.kind, next->first);
    }
    gNow = until;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static _zinqMutex daemonMutex = nullptr;
    if (daemonMutex == nullptr && _zinqMutex_Create(&daemonMutex) != ZINQ_OK) return 0;
    std::map<zinq_u32, FuzzTimer> timers;
    gTimers = &timers;
    qzdQrdpSettingsRec settings = {};
    settings.daemonMutex = daemonMutex;
    settings.maxNakBackoff = size > 0 && (data[0] & 1) ? 0.0004 : 0;
    if (_qzdQrdp_Init(&settings, &kFuzzEnv) != ZINQ_OK) return 0;

    qzdServiceRec service = {};
    service.reliability.store(5);
    qzdNetworkRec send = {}, receive = {};
    send.port = receive.port = kPort;
    send.interface = htonl(0x0A000001);
    receive.interface = htonl(0x0A000002);
    send.destination = receive.groups[0] = htonl(0xEF010101);
    receive.groupCount = 1;
    send.service = receive.service = &service;
    _qzd_AddMulticastListen(&receive, receive.groups[0]);
    // A send session holding a few packets, for requests to find.
    {
        _zinqBuffer images = _zinqBuffer_Create(3000);
        memset(images->data, 0, 3000);
        images->data[2] = 0x0B;
        images->data[3] = 0xB8; // one image of 3000 bytes
        _zinqMsgRec shell = {};
        shell.wire = images;
        void *items[] = {&shell};
        __zinqDpa list = {};
        list.nU = list.nA = 1;
        list.a = items;
        _qzdNetwork_MulticastSend(&send, &list);
        _zinqBuffer_Release(images);
    }

    size_t at = 0;
    while (size - at >= 2) {
        size_t length = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        if (length > QRDP_PACKET_SIZE) length = QRDP_PACKET_SIZE;
        _zinqBuffer buffer = _zinqBuffer_Create(QRDP_PACKET_SIZE);
        if (buffer == nullptr) break;
        memcpy(buffer->data, data + at, length);
        zinq_ipaddr32 sourceId = 0;
        if (length >= 8) memcpy(&sourceId, data + at + 4, 4);
        qzdIncomingPacketRec p = {};
        p.buffer = buffer;
        p.servicePort = kPort;
        // Mostly from the address the packet names; now and then from elsewhere.
        p.source = (length > 0 && (data[at] & 0x10) != 0) ? htonl(0x0A0000FE) : sourceId;
        p.sourcePort = kPort;
        p.length = static_cast<zinq_u32>(length);
        zinq_ipaddr32 destination = 0;
        if (_qzd_DecodePacket(buffer->data, kPort, p.source, &destination, p.length,
                              send.interface)) {
            p.multicastDestination = (ntohl(destination) >> 28) == 0xE ? destination : 0;
            p.packetDestination = receive.groups[0];
            _qzd_ProcessIncomingPacket(&p);
        }
        _zinqBuffer_Release(buffer);
        at += length;
        runTimers(0.5);
    }
    runTimers(30);
    _qzdQrdp_Fini();
    gTimers = nullptr;
    return 0;
}
