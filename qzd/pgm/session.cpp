// PGM sessions: the engine record and its tables, what the source and receiver halves share
// (counters, the window, sending), the timer tick and the engine's calls from the daemon.
#include "qzd/pgm/session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libqz/base/log.h"
#include "libqz/base/thread.h"
#include "qzd/pgm/seam.h"
#include "qzd/pgm/sessionkit.h"

namespace zinq::pgm {

// Holds the one engine record and moves packets, counts and network references between its
// sessions and the daemon's call table. The entry points take the engine mutex and run the source
// or receiver handlers, which count on the session. collect turns those counts into reports, and
// flushReports hands them over after the mutex is released, because the last release of a network
// takes the daemon's locks. A window is a deque of consecutive sequence numbers, so a packet is
// found by index. Init must run first, since it supplies both the call table and the mutex.
Engine gEngine;

zinq_f64 drawBackoff()
{
    // With the default of 0.05 s the draw is random() % 50, so the result lies between 0 and 0.049
    // s.
    const zinq_f64 max = gEngine.settings.maxNakBackoff > 0 ? gEngine.settings.maxNakBackoff
                                                            : kDefaultBackoff;
    zinq_u32 ms = static_cast<zinq_u32>(max * 1000);
    // A maximum below one millisecond truncates to 0, which would make the modulo divide by zero.
    if (ms == 0) ms = 1;
    return (gEngine.env->random() % ms) / 1000.0;
}

// ---- counters and reports ----

void addReport(qzdNetworkRec *network, zinq_u32 index, zinq_ipaddr32 host, zinq_u32 count)
{
    // Zero counts stop here, so collecting from an idle session adds no entry and takes no
    // reference.
    if (network == nullptr || count == 0) return;
    try {
        // The entry goes in before the retain: if the push throws, no reference has been taken
        // that nobody would release.
        gEngine.reports.push_back({network, index, host, count});
        gEngine.env->networkRetain(network);
    } catch (const std::bad_alloc &) {
    }
}

// Moves a session's pending counters to the report list. Engine lock held.
void collect(Session *s)
{
    addReport(s->network, PGM_ERR_LOST, s->peer, s->lost);
    addReport(s->network, kSentReport, s->peer, s->sent);
    addReport(s->network, PGM_ERR_REPAIRED, s->peer, s->repairsSent);
    addReport(s->network, PGM_ERR_EXPECTED, s->peer, s->repairsExpected);
    // Cleared so that the next collect does not report the same events again.
    s->lost = s->sent = s->repairsSent = s->repairsExpected = 0;
}

// A session's network reference, let go once the engine lock is released (the last reference
// of a network takes the daemon's locks).
void releaseLater(qzdNetworkRec *network)
{
    if (network == nullptr) return;
    try {
        // The entry carries the session's own reference, so nothing is retained here; flushReports
        // drops it.
        gEngine.reports.push_back({network, kRelease, 0, 0});
    } catch (const std::bad_alloc &) {
        // Kept rather than released under the lock.
    }
}

// Hands the collected reports to the core; engine lock not held.
void flushReports()
{
    std::vector<Report> taken;
    {
        zinq::MutexLock lock(gEngine.mutex);
        // The swap empties the shared list in one step, so two threads flushing at once cannot
        // hand over the same report twice.
        taken.swap(gEngine.reports);
    }
    for (const Report &r : taken) {
        if (r.index == kSentReport)
            gEngine.env->recordSent(r.network, r.count);
        else if (r.index != kRelease)
            gEngine.env->reportError(r.network, r.index, r.host, 0, r.count);
        // Balances the retain in addReport, or drops the reference that releaseLater passed on.
        gEngine.env->networkRelease(r.network);
    }
}

// ---- the window ----

Packet *find(Session *s, zinq_u32 sequence)
{
    if (s->window.empty()) return nullptr;
    const zinq_u32 head = s->window.front().sequence;
    // With head 100 and five packets, 103 gives index 3, while 105 gives 5 and is outside. The
    // first test keeps a number below the head from wrapping to a huge difference.
    if (sequence < head || sequence - head >= s->window.size()) return nullptr;
    return &s->window[sequence - head];
}

void releasePacket(Packet &p)
{
    if (p.buffer != nullptr) _zinqBuffer_Release(p.buffer);
    if (p.assembly != nullptr) _zinqBuffer_Release(p.assembly);
    // Cleared so that a second call on the same packet releases nothing.
    p.buffer = p.assembly = nullptr;
}

// On success the window owns the references in the packet; on false the caller still owns them and
// must release them.
bool append(Session *s, const Packet &p)
{
    // find computes an index from the distance to the head, so a gap or a duplicate would make it
    // return the wrong packet. An empty window accepts any number.
    if (!s->window.empty() && s->window.back().sequence + 1 != p.sequence) {
        _zinq_derror("pgm: attempting insertion other then on end of queue.");
        return false;
    }
    try {
        s->window.push_back(p);
    } catch (const std::bad_alloc &) {
        return false;
    }
    s->windowBytes += p.length;
    return true;
}

void removeHead(Session *s)
{
    // The window must not be empty. The packet is a reference into the deque, so its length and
    // buffers are dealt with before the pop.
    Packet &p = s->window.front();
    s->windowBytes -= p.length;
    releasePacket(p);
    s->window.pop_front();
}

void removeTail(Session *s)
{
    // Undoes the latest append, under the same precondition as removeHead; transmit uses it to
    // roll back a partly queued message.
    Packet &p = s->window.back();
    s->windowBytes -= p.length;
    releasePacket(p);
    s->window.pop_back();
}

// ---- sending ----

void sendRaw(Session *s, const zinq_u8 *packet, size_t length, bool control,
             zinq_ipaddr32 destination)
{
    if (length == 0) return;
    // Counts data and control packets alike; the count waits on the session until collect.
    s->sent++;
    gEngine.env->send(s->interface, control ? ZINQ_TRUE : ZINQ_FALSE, packet, length, destination);
}

zinq_u32 trailingEdge(const Session *s)
{
    // An empty window yields the next number to assign. If that is 8 and everything is sent, an
    // SPM carries trailing edge 8 and leading edge 7, which describes an empty range.
    return s->window.empty() ? s->nextToAssign : s->window.front().sequence;
}

void sendData(Session *s, const Packet &p)
{
    zinq_u8 out[PGM_MAX_PACKET];
    // The state picks the packet type, so callers send first and move the packet out of NEW
    // afterwards; the other order would turn original data into RDATA.
    const bool original = p.state == NEW;
    qzdPgmFragmentRec fragment = {};
    // The first number of the message is derived from the offset: a third fragment numbered 12
    // lies two fragment payloads in, so the message began at 10.
    if (p.messageLength != 0)
        fragment = {p.sequence - p.fragmentOffset / PGM_FRAGMENT_PAYLOAD, p.fragmentOffset,
                    p.messageLength};
    size_t n = _qzdPgm_WriteData(out, sizeof out, original ? PGM_ODATA : PGM_RDATA, &s->id,
                                 p.sequence, trailingEdge(s),
                                 p.messageLength != 0 ? &fragment : nullptr,
                                 p.buffer->data + p.offset, p.length);
    // Repairs leave through the control path, originals through the data path.
    sendRaw(s, out, n, !original, s->destination);
}

void sendSpm(Session *s)
{
    zinq_u8 out[PGM_CONTROL_SIZE];
    size_t n = _qzdPgm_WriteSpm(out, sizeof out, &s->id, s->spmSequence++, trailingEdge(s),
                                s->nextToSend - 1, s->interface);
    sendRaw(s, out, n, true, s->destination);
}

// NAK or NCF for `count` numbers of the session's source.
void sendNakOrConfirm(Session *s, zinq_u8 type, const zinq_u32 *list, zinq_u32 count)
{
    zinq_u8 out[PGM_MAX_PACKET];
    // The list length is not limited here; handleNak caps its own at PGM_NAK_WRITE_MAX.
    size_t n = _qzdPgm_WriteNak(out, sizeof out, type, &s->id, list, count, s->sourceAddress,
                                s->group);
    sendRaw(s, out, n, true, s->destination);
}

// The caller takes the session out of its table, or clears the table, under the same lock, because
// the pointer is dead on return.
void destroySession(Session *s)
{
    s->alive = false;
    // Reports are collected while the session still holds its network reference, so they can take
    // references of their own.
    collect(s);
    while (!s->window.empty()) removeHead(s);
    if (s->batch != nullptr) _zinqBuffer_Release(s->batch);
    s->batch = nullptr;
    releaseLater(s->network);
    delete s;
}

// ---- timers ----

// Deadlines are compared with a microsecond of slack, so a timer set one interval ahead fires
// at the tick that interval later however the clock's sums round.
bool due(zinq_f64 at, zinq_f64 t)
{
    // Zero means unset; without that test an idle timer would fire at every tick.
    return at != 0 && t + 1e-6 >= at;
}

} // namespace zinq::pgm

using namespace zinq::pgm;

extern "C" zinq_status _qzdPgm_Init(const qzdPgmSettingsRec *settings,
                                    const qzdPgmEnvRec *env) noexcept
{
    gEngine.env = env;
    gEngine.settings = *settings;
    gEngine.receiverBound = {};
    // The mutex outlives Fini, so a later Init reuses it. If creation fails it stays null, which
    // makes Tick and Fini return at once.
    if (gEngine.mutex == nullptr && _zinqMutex_Create(&gEngine.mutex) != ZINQ_OK) {
        gEngine.mutex = nullptr;
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

extern "C" void _qzdPgm_Fini(void) noexcept
{
    if (gEngine.mutex == nullptr) return;
    {
        zinq::MutexLock lock(gEngine.mutex);
        // The tables hold freed pointers until they are cleared below; the lock keeps that from
        // being seen by others.
        for (auto &[k, s] : gEngine.sources) destroySession(s);
        for (auto &[k, s] : gEngine.receivers) destroySession(s);
        gEngine.sources.clear();
        gEngine.receivers.clear();
    }
    flushReports();
}

extern "C" void _qzdPgm_Tick(void) noexcept
{
    if (gEngine.mutex == nullptr) return;
    {
        zinq::MutexLock lock(gEngine.mutex);
        // One clock reading serves the whole pass, so all sessions are judged against the same
        // time.
        const zinq_f64 t = now();
        for (auto &[k, s] : gEngine.sources) {
            tickSource(s, t);
            collect(s);
        }
        for (auto it = gEngine.receivers.begin(); it != gEngine.receivers.end();) {
            Session *s = it->second;
            const bool keep = tickReceiver(s, t);
            // Counts from this tick are collected whether the session stays or goes.
            collect(s);
            if (keep) {
                ++it;
                continue;
            }
            // Erasing first gives the next valid iterator and leaves no entry pointing at the
            // freed session.
            it = gEngine.receivers.erase(it);
            destroySession(s);
        }
    }
    flushReports();
}

extern "C" void _qzdPgm_DestroyNetworkSessions(qzdNetworkRec *network, zinq_bool send) noexcept
{
    {
        zinq::MutexLock lock(gEngine.mutex);
        if (send) {
            auto it = gEngine.sources.find(
                key(network->port, network->keyed ? network->destination : 0));
            // The key holds just port and group, so the session found may belong to another
            // network record with the same key; that one is left alone.
            if (it != gEngine.sources.end() && it->second->network == network) {
                Session *s = it->second;
                gEngine.sources.erase(it);
                destroySession(s);
            }
        } else {
            // Receivers are keyed by GSI and session id, so finding those of one network takes a
            // full scan.
            for (auto it = gEngine.receivers.begin(); it != gEngine.receivers.end();) {
                Session *s = it->second;
                if (s->network != network) {
                    ++it;
                    continue;
                }
                it = gEngine.receivers.erase(it);
                destroySession(s);
            }
        }
    }
    flushReports();
}

extern "C" void _qzdPgm_UpdateReliability(zinq_ipport16 port, zinq_f64 seconds) noexcept
{
    // Sessions read this value when their timers fire, so packets already in a source's window are
    // also kept or dropped by the new time.
    zinq::MutexLock lock(gEngine.mutex);
    for (auto *table : {&gEngine.sources, &gEngine.receivers})
        for (auto &[k, s] : *table)
            if (s->port == port) s->reliability = seconds;
}

extern "C" void _qzdPgm_HandlePacket(_zinqBuffer buffer, size_t offset,
                                     const qzdPgmPacketRec *packet, zinq_ipaddr32 source,
                                     zinq_ipaddr32 destination) noexcept
{
    // A packet of a source without session needs the receive network, which is looked up
    // (under the daemon's locks) before the engine lock is taken.
    qzdNetworkRec *network = nullptr;
    // Only these types can start a receiver session; a NAK or NCF has no use for a network.
    const bool opens =
        packet->type == PGM_SPM || packet->type == PGM_ODATA || packet->type == PGM_RDATA;
    if (opens) {
        bool known;
        {
            zinq::MutexLock lock(gEngine.mutex);
            // The lock is dropped after this test, so the answer can be out of date by the time
            // the packet is handled. It just decides whether a lookup is worth making.
            known = gEngine.receivers.count(key(packet->id.gsi, packet->id.sessionId)) != 0;
        }
        // Session id 0x80000005 shifts to 1 and is looked up by group, while 0x00000005 shifts to
        // 0 and is not. newSource sets the same bit on keyed sources.
        const zinq_bool keyed =
            gEngine.settings.daemonManager && (packet->id.sessionId >> 31) != 0 ? ZINQ_TRUE
                                                                                : ZINQ_FALSE;
        if (!known) network = gEngine.env->findReceiveNetwork(packet->port, destination, keyed);
    }
    {
        zinq::MutexLock lock(gEngine.mutex);
        switch (packet->type) {
        case PGM_SPM:
            handleSpm(packet, source, destination, &network);
            break;
        case PGM_ODATA:
        case PGM_RDATA:
            handleData(buffer, offset, packet, source, destination, &network);
            break;
        case PGM_NAK:
            handleNak(packet);
            break;
        case PGM_NCF:
            handleNcf(packet, source, destination);
            break;
        default:
            break;
        }
    }
    // A handler that makes a session takes the reference; one still here was not needed.
    if (network != nullptr) gEngine.env->networkRelease(network);
    flushReports();
}

extern "C" int _qzdPgm_IsWindowEmpty(zinq_ipport16 port, zinq_ipaddr32 address) noexcept
{
    zinq::MutexLock lock(gEngine.mutex);
    auto it = gEngine.sources.find(key(port, address));
    // No session counts as empty, so a caller waiting for the window to drain also finishes once
    // the source is gone.
    return it == gEngine.sources.end() || !it->second->alive || it->second->window.empty();
}

extern "C" int _qzdPgm_HasSession(zinq_ipport16 port, zinq_ipaddr32 group,
                                  zinq_ipaddr32 sender) noexcept
{
    zinq::MutexLock lock(gEngine.mutex);
    // Port, sender and group are not part of the receiver key, hence the scan.
    for (auto &[k, s] : gEngine.receivers)
        if (s->alive && s->port == port && s->sourceAddress == sender &&
            (group == 0 || s->group == group))
            return 1;
    return 0;
}

extern "C" zinq_u32 _qzdPgm_TxSources(zinq_ipport16 port) noexcept
{
    zinq::MutexLock lock(gEngine.mutex);
    zinq_u32 count = 0;
    // Counts sessions, not hosts: one host sending under two session ids counts twice.
    for (auto &[k, s] : gEngine.receivers)
        if (s->alive && s->port == port) count++;
    return count;
}

extern "C" zinq_u64 _qzdPgm_WindowBytes(zinq_bool sources) noexcept
{
    // Before Init there is no mutex to lock and nothing is held, so the figure is 0.
    if (gEngine.mutex == nullptr) return 0;
    zinq::MutexLock lock(gEngine.mutex);
    zinq_u64 bytes = 0;
    for (auto &[k, s] : sources ? gEngine.sources : gEngine.receivers) bytes += s->windowBytes;
    return bytes;
}

extern "C" zinq_u32 _qzdPgm_ReceiverCount(void) noexcept
{
    zinq::MutexLock lock(gEngine.mutex);
    return static_cast<zinq_u32>(gEngine.receivers.size());
}

extern "C" const char *_qzdPgm_DescribeError(zinq_u32 index, const char **errorClass,
                                             const char **name,
                                             const char **description) noexcept
{
    struct Row {
        const char *description, *name, *errorClass;
    };
    // Rows are found by position and must stay in the order of the PGM_ERR_ values, 0 to 4.
    static constexpr Row kRows[] = {
        {"dataloss: remote daemon already timed out the data", "DATALOSS.INBOUND.BCAST", "ERROR"},
        {"gap in incoming sequence number stream: expecting retransmission",
         "RETRANSMISSION.INBOUND.EXPECTED", "INFO"},
        {"satisfying packet retransmission request", "RETRANSMISSION.OUTBOUND.SENT", "INFO"},
        {"dataloss: remote daemon did not acknowledge our transmission", "DATALOSS.OUTBOUND.PTP",
         "ERROR"},
        {"dataloss: remote daemon did not satisfy our retransmission requests",
         "DATALOSS.INBOUND.PTP", "ERROR"},
    };
    static constexpr Row kUnknown = {"unknown pgm error", "UNKNOWN_PGM_ERROR", "ERROR"};
    // Five rows, so index 4 is the last one known and 5 or more gets the fallback row.
    const Row &row = index < sizeof kRows / sizeof kRows[0] ? kRows[index] : kUnknown;
    if (errorClass != nullptr) *errorClass = row.errorClass;
    if (name != nullptr) *name = row.name;
    if (description != nullptr) *description = row.description;
    return row.description;
}

