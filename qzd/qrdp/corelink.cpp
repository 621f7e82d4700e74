// The engine's table of calls into the daemon: the core's sockets, queues, services and
// statistics, and the library's timer queue. Made current when the daemon starts the engine.
#include <cstdlib>

#include "libqz/base/clock.h"
#include "libqz/runtime/evmgr.h"
#include "qzd/qrdp/seam.h"
#include "qzd/qrdp/session.h"
#include "zinq/events.h"
#include "zinq/ids.h"

namespace {

// Builds kCoreEnv, the table of functions through which the engine reaches the daemon, mostly thin
// adapters over core calls. Starting the engine copies its tunables from gQzd into a settings
// record and passes both to _qzdQrdp_Init. Error reports hold the service between callback enter
// and exit while they use its networks. Each timer owns a heap closure that timerStart makes,
// every firing reads and the completion of the destroy frees.
constexpr zinq_u32 kStatDatagramsSent = 18;
constexpr zinq_u32 kEngineAccumulator = 1;
// Debug bits are numbered across the whole gQzd.debug array, not within one word; debugBit splits
// them.
constexpr zinq_u32 kRolloverDebugBit = 15;
constexpr zinq_u32 kPacketDebugBit = 60;

// What a library timer calls back with; freed by the destroy's completion.
struct TimerClosure {
    void *owner;
    zinq_u32 kind;
};

// The timers' clock, so a test that moves time moves the engine's too.
zinq_f64 now()
{
    return _zinqEvm_Now();
}

zinq_u32 randomNumber()
{
    return static_cast<zinq_u32>(_zinq_Rand());
}

zinq_bool shuttingDown()
{
    return gQzd.shuttingDown.load() ? ZINQ_TRUE : ZINQ_FALSE;
}

ssize_t sendTo(zinq_ipaddr32 interface, zinq_ipport16 port, const void *header,
               size_t headerLength, const void *payload, size_t payloadLength,
               const struct sockaddr_in *to, zinq_bool multicast)
{
    return _qzd_Sendto(interface, port, 0, header, headerLength, payload, payloadLength, to,
                       multicast);
}

// Reports on a network the engine already knows. A network without a service, or a service that
// can't be entered, drops the report silently.
void reportError(qzdNetworkRec *network, zinq_u32 index, zinq_ipaddr32 host, zinq_ipport16 port,
                 zinq_u32 count)
{
    qzdServiceRec *service = network->service;
    if (service == nullptr || !_qzdService_CallbackEnter(&service, network->port, 0)) return;
    _qzdNetwork_ReportReliabilityError(network, index, host, port, count);
    _qzdService_CallbackExit(service);
}

// Used when only the port is known, as for a datagram not yet matched to a network. The service
// starts as null and the enter call fills it in from the port.
void reportServiceError(zinq_ipport16 port, zinq_u32 index, zinq_ipaddr32 host,
                        zinq_ipport16 hostPort, zinq_u32 count)
{
    qzdServiceRec *service = nullptr;
    if (!_qzdService_CallbackEnter(&service, port, 0)) return;
    // Prefers the receiving network and falls back to the sending one. With neither, nothing is
    // reported, but the exit below still has to run to balance the enter.
    qzdNetworkRec *network =
        service->receiveNetwork != nullptr ? service->receiveNetwork : service->sendNetwork;
    if (network != nullptr) {
        // Host 0 means the caller has no remote host to name, so the report carries the service's
        // own interface and port instead.
        if (host == 0) {
            host = service->interface;
            hostPort = service->port;
        }
        _qzdNetwork_ReportReliabilityError(network, index, host, hostPort, count);
    }
    _qzdService_CallbackExit(service);
}

void recordSent(qzdNetworkRec *network, zinq_u32 count)
{
    qzdServiceRec *service = network->service;
    if (service == nullptr) return;
    // Sessions of several kinds count on the same service from several threads.
    zinq::MutexLock lock(service->mutex);
    _qzdService_RecordStatistic(&service->stats, network->destination, kStatDatagramsSent,
                                count);
}

zinq_status getAccumulator(zinq_u32 length, _zinqBuffer *buffer, zinq_u32 *offset)
{
    return _qzd_GetAccumulator(length, kEngineAccumulator, buffer, offset);
}

// The closure outlives each firing because a timer repeats; only timerGone may free it.
void timerFired(zinqEvent event, zinqMsg, void *closure)
{
    auto *c = static_cast<TimerClosure *>(closure);
    _qzdQrdp_TimerExpired(c->owner, c->kind, event);
}

// Runs once the destroy has completed. The engine is told first, while owner and kind can still be
// read from the closure, and the closure is freed last.
void timerGone(zinqEvent, void *closure)
{
    auto *c = static_cast<TimerClosure *>(closure);
    _qzdQrdp_TimerStopped(c->owner, c->kind);
    free(c);
}

// On success the timer owns the closure and *id holds the event. On failure the closure is freed
// here, since no timer exists to do it, and *id is left unwritten.
zinq_status timerStart(void *owner, zinq_u32 kind, zinq_f64 interval, zinq_u32 *id)
{
    auto *c = static_cast<TimerClosure *>(malloc(sizeof(TimerClosure)));
    if (c == nullptr) return ZINQ_NO_MEMORY;
    *c = {owner, kind};
    zinqEvent event = 0;
    zinq_status s =
        zinqEvent_CreateTimer(&event, ZINQ_ID_EVM_TIMER_QUEUE, timerFired, interval, c);
    if (s != ZINQ_OK) {
        free(c);
        return s;
    }
    *id = event;
    return ZINQ_OK;
}

zinq_status timerReset(zinq_u32 id, zinq_f64 interval)
{
    return zinqEvent_ResetTimerInterval(id, interval);
}

// Only asks for the destroy. The owner must stay valid until timerGone has passed it to
// _qzdQrdp_TimerStopped, so it can't be released as soon as this returns.
zinq_status timerStop(void *, zinq_u32, zinq_u32 id)
{
    return zinqEvent_DestroyEx(id, timerGone);
}

// Filled by position, so the order must follow the fields of qzdQrdpEnvRec. The names at the line
// ends are plain comments that the compiler doesn't check against the fields.
const qzdQrdpEnvRec kCoreEnv = {
    now,                                 // now
    randomNumber,                        // random
    shuttingDown,                        // shuttingDown
    sendTo,                              // sendTo
    _qzdNetwork_QueueBuffer,             // queueBuffer
    reportError,                         // reportError
    recordSent,                          // recordSent
    getAccumulator,                      // getAccumulator
    reportServiceError,                  // reportServiceError
    _qzdm_IsMapped,                      // isMapped
    _qzdm_ReportIncident,                // reportIncident
    _qzdNetwork_Retain,                  // networkRetain
    _qzdNetwork_Release,                 // networkRelease
    timerStart,                          // timerStart
    timerReset,                          // timerReset
    timerStop,                           // timerStop
};

// Bit 15 is word 0 with mask 0x8000; bit 60 is word 1 with mask 1 << 28.
bool debugBit(zinq_u32 bit)
{
    return (gQzd.debug[bit / 32] & (1u << (bit % 32))) != 0;
}

} // namespace

extern "C" zinq_status _qzd_CreateReliabilityPools(void) noexcept
{
    // A local record, zeroed first so that a field not set below reads as 0. It is gone after the
    // return, whereas kCoreEnv is static and can be kept by pointer.
    qzdQrdpSettingsRec settings = {};
    // The engine shares the daemon's own mutex; the entry points that make and destroy its
    // sessions lock it through these settings.
    settings.daemonMutex = gQzd.mutex;
    settings.reusePort = gQzd.reusePort;
    settings.maxNakBackoff = gQzd.maxNakBackoff;
    settings.rolloverDebug = debugBit(kRolloverDebugBit);
    settings.packetDebug = debugBit(kPacketDebugBit);
    settings.rxcLoss = gQzd.rxcLossTolerance;
    settings.rxcRatio = gQzd.rxcLossRatio;
    settings.rxcSendThreshold = static_cast<zinq_f64>(gQzd.rxcSendThreshold);
    settings.rxcRecvThreshold = static_cast<zinq_f64>(gQzd.rxcRecvThreshold);
    settings.timeScale = gQzd.testTimeScale;
    return _qzdQrdp_Init(&settings, &kCoreEnv);
}

extern "C" void _qzd_DestroyReliabilityPools(void) noexcept
{
    _qzdQrdp_Fini();
}
