// The engine's frame: how it meets the rest of the daemon (a table of calls, so the engine can
// run without threads against a test world), its global record with the four session tables,
// the session header every session starts with, its reference counting and callback bracket,
// timers, error collection, the hand-over of in-order data to the daemon core and the address
// text of the log lines.
//
// Locks: the daemon mutex (`gQzdQrdp.daemonMutex`, guarding the tables and entries) before a
// session's mutex; never the other way. Errors are handed to the core in the callback exit
// with the session mutex released.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/types.h>

#include "libqz/base/buffer.h"
#include "libqz/base/hash.h"
#include "libqz/base/thread.h"
#include "qzd/qrdp/queue.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct qzdNetworkRec;

// Timer kinds: the owner of a sender timer (4-6) is a remote sender, of the others a session.
enum : zinq_u32 {
    QRDP_TIMER_UNBUFFER = 0,  // send: coarse clock, every second
    QRDP_TIMER_NULL_BC = 1,   // send: null broadcasts
    QRDP_TIMER_RETRANS = 2,   // send: hold-down ticks, every 0.05 s
    QRDP_TIMER_BACKOFF = 3,   // receive: new back-off delay, every 60 s
    QRDP_TIMER_LOST = 4,      // sender: give the gap up
    QRDP_TIMER_MONITOR = 5,   // sender: watch the repair
    QRDP_TIMER_REQUEST = 6,   // sender: send the next request pass
    QRDP_TIMER_ACKME = 7,     // point-to-point send: poll the receiver, give up
    QRDP_TIMER_NAK = 8,       // point-to-point receive: nak again, every 4 s
    QRDP_TIMER_RXC_SEND = 9,  // send: load sample, every 0.5 s
    QRDP_TIMER_RXC_RECV = 10, // receive: load sample, every 0.5 s
    QRDP_TIMER_EXPIRE = 11,   // receive: forget silent senders, every null-broadcast period
};

// True for the timers a remote sender owns.
inline bool _qzdQrdp_SenderTimer(zinq_u32 kind)
{
    return kind >= QRDP_TIMER_LOST && kind <= QRDP_TIMER_REQUEST;
}

// How the engine reaches the rest of the daemon. The daemon's own table (corelink.cpp) calls
// the core and the library's timers; tests give one with their own clock and wire.
typedef struct qzdQrdpEnvRec {
    // Seconds since 1970.
    zinq_f64 (*now)(void);
    // A non-negative random number.
    zinq_u32 (*random)(void);
    zinq_bool (*shuttingDown)(void);
    // One datagram from `interface` on the service `port`; the send result.
    ssize_t (*sendTo)(zinq_ipaddr32 interface, zinq_ipport16 port, const void *header,
                      size_t headerLength, const void *payload, size_t payloadLength,
                      const struct sockaddr_in *to, zinq_bool multicast);
    // In-order data or a restart notice for the core; the buffer reference passes to it.
    void (*queueBuffer)(struct qzdNetworkRec *network, _zinqBuffer buffer, zinq_ipport16 port,
                        zinq_ipaddr32 source, zinq_ipaddr32 destination, zinq_u32 length,
                        zinq_u32 offset, zinq_bool multicast, zinq_bool restartNotice,
                        zinq_ipport16 sourcePort);
    // An engine error for a host; no engine lock held.
    void (*reportError)(struct qzdNetworkRec *network, zinq_u32 index, zinq_ipaddr32 host,
                        zinq_ipport16 port, zinq_u32 count);
    // Datagrams sent, for the service statistics.
    void (*recordSent)(struct qzdNetworkRec *network, zinq_u32 count);
    // Room for a reassembled message: a buffer (one reference) and the offset in it.
    zinq_status (*getAccumulator)(zinq_u32 length, _zinqBuffer *buffer, zinq_u32 *offset);
    // An engine error of a service port without session: counted on the service of the port
    // (host 0: the service's own address and port). No engine lock held.
    void (*reportServiceError)(zinq_ipport16 port, zinq_u32 index, zinq_ipaddr32 host,
                               zinq_ipport16 hostPort, zinq_u32 count);
    int (*isMapped)(zinq_ipport16 port);
    void (*reportIncident)(zinq_ipport16 port, zinq_u32 code, zinq_u32 count);
    void (*networkRetain)(struct qzdNetworkRec *network);
    void (*networkRelease)(struct qzdNetworkRec *network);
    // A repeating timer calling _qzdQrdp_TimerExpired(owner, kind, *id) every `interval`
    // seconds; ids are never 0.
    zinq_status (*timerStart)(void *owner, zinq_u32 kind, zinq_f64 interval, zinq_u32 *id);
    zinq_status (*timerReset)(zinq_u32 id, zinq_f64 interval);
    // Stops it; _qzdQrdp_TimerStopped(owner, kind) follows once no expiry of it runs any more
    // (inside this call when none runs). On failure it never follows.
    zinq_status (*timerStop)(void *owner, zinq_u32 kind, zinq_u32 id);
} qzdQrdpEnvRec;

// The daemon settings the engine reads; fixed once the daemon runs.
typedef struct qzdQrdpSettingsRec {
    _zinqMutex daemonMutex;
    zinq_ipport16 reusePort;     // network order, 0 without -reuse-port
    zinq_f64 maxNakBackoff;      // seconds, 0: the default 50 ms
    zinq_bool rolloverDebug;     // debug bit 15: send sessions start just below the rollover
    zinq_bool packetDebug;       // debug bit 60: one log line per message sent
    // Retransmission control: the loss tolerated (0: off), the repeat ratio it allows
    // (L / (1 - L)), and the loads (bits per second) below which nothing is shed or suppressed.
    zinq_f64 rxcLoss;
    zinq_f64 rxcRatio;
    zinq_f64 rxcSendThreshold;
    zinq_f64 rxcRecvThreshold;
    // Tests only: divides the silence after which a remote sender is forgotten (1 otherwise).
    zinq_f64 timeScale;
} qzdQrdpSettingsRec;

// Load samples of retransmission control, one every 0.5 s, so a ring of 2 x reliability
// samples spans the reliability time: two counters and the time of each.
#define QRDP_RXC_TICK 0.5
typedef struct qzdQrdpSampleRec {
    zinq_u64 first;  // packets (load) or requests (host)
    zinq_u64 second; // bytes (load) or repeats (host)
    zinq_f64 time;
} qzdQrdpSampleRec;

typedef struct qzdQrdpRingRec {
    qzdQrdpSampleRec *samples;
    zinq_u32 size;
    zinq_u32 newest; // slot of the newest sample; the oldest follows it
} qzdQrdpRingRec;

// The samples a ring holds for a reliability time.
zinq_u32 _qzdQrdp_RingLength(zinq_f64 reliability) noexcept;
// Trims (oldest first) or grows the ring to `size` samples; new slots are older than the
// ones kept and hold `fill`. False when out of memory (the ring is unchanged).
bool _qzdQrdp_RingResize(qzdQrdpRingRec *ring, zinq_u32 size, qzdQrdpSampleRec fill) noexcept;
// Overwrites the oldest sample, which becomes the newest. Nothing when the ring is empty.
void _qzdQrdp_RingPush(qzdQrdpRingRec *ring, qzdQrdpSampleRec sample) noexcept;
const qzdQrdpSampleRec *_qzdQrdp_RingOldest(const qzdQrdpRingRec *ring) noexcept;
const qzdQrdpSampleRec *_qzdQrdp_RingNewest(const qzdQrdpRingRec *ring) noexcept;
void _qzdQrdp_RingFree(qzdQrdpRingRec *ring) noexcept;

// A table entry: one (port, address) of one session type.
typedef struct qzdQrdpEntryRec {
    zinq_ipport16 port;
    zinq_ipaddr32 localAddress;
    zinq_u32 instanceId;                    // the id of the latest send session
    _zinqU64Hash peers;                     // point-to-point: local address -> hash of
                                            // (peer port, peer id) -> session
    struct qzdQrdpRecvSessionRec *receive;  // type 1
    struct qzdQrdpSendSessionRec *send;     // type 0
    zinq_u32 type;
    zinq_ipaddr32 keyAddress;
    zinq_bool keyed;
    struct qzdNetworkRec *network;          // retained
} qzdQrdpEntryRec;

enum : zinq_u32 {
    QRDP_SEND = 0,
    QRDP_RECEIVE = 1,
    QRDP_PTP_SEND = 2,
    QRDP_PTP_RECEIVE = 3,
    QRDP_TABLES = 4,
};

typedef struct qzdQrdpGlobalRec {
    const qzdQrdpEnvRec *env;
    qzdQrdpSettingsRec settings;
    _zinqU64Hash tables[QRDP_TABLES]; // (port, address) -> entry; daemonMutex
} qzdQrdpGlobalRec;

extern qzdQrdpGlobalRec gQzdQrdp;

// A pending error report of a session, one per (index, host, port): daemons that share one
// address under -reuse-port are told apart by their port.
typedef struct qzdQrdpErrorRec {
    zinq_u32 index;
    zinq_ipaddr32 host;
    zinq_ipport16 port;
    zinq_u32 count;
} qzdQrdpErrorRec;

// The first part of every session (the general information).
typedef struct qzdQrdpSessionRec {
    _zinqMutex mutex;
    zinq_ipport16 port;      // service port, network order
    zinq_ipaddr32 sourceId;  // written into headers
    zinq_i32 refcount;       // guarded by `mutex`
    zinq_u32 instance;       // the instance word, host order
    void (*release)(struct qzdQrdpSessionRec *session); // frees the type's own parts
    // Guarded by `mutex`.
    qzdQrdpErrorRec *errors;
    zinq_u32 errorCount, errorRoom;
    zinq_ipaddr32 restartedPeer; // a remote daemon found restarted in this callback, 0: none
    zinq_ipport16 restartedPeerPort;
    zinq_u32 sendCounter;        // datagrams sent since the last callback exit
    struct sockaddr_in destination;
    zinq_bool alive;
    zinq_bool rolloverPending;
    struct qzdNetworkRec *network; // retained
    zinq_ipaddr32 interface;
    zinq_f64 reliability;          // seconds
    zinq_bool multicast;
} qzdQrdpSessionRec;

// The 64-bit table key: port in the high half, address in the low.
zinq_u64 _qzdQrdp_Key(zinq_ipport16 port, zinq_ipaddr32 address) noexcept;

// Sets the engine up (tables) with the daemon's settings and table of calls; ZINQ_NO_MEMORY.
zinq_status _qzdQrdp_Init(const qzdQrdpSettingsRec *settings, const qzdQrdpEnvRec *env) noexcept;
// Destroys every entry and the tables.
void _qzdQrdp_Fini(void) noexcept;

// Daemon mutex held.
zinq_status _qzdQrdp_Lookup(zinq_ipport16 port, zinq_ipaddr32 address, zinq_u32 type,
                            qzdQrdpEntryRec **entry) noexcept;
zinq_status _qzdQrdp_Create(struct qzdNetworkRec *network, zinq_ipport16 port,
                            zinq_ipaddr32 address, zinq_ipaddr32 localAddress, zinq_u32 type,
                            qzdQrdpEntryRec **entry) noexcept;
void _qzdQrdp_Destroy(zinq_ipport16 port, zinq_ipaddr32 address, zinq_u32 type) noexcept;

// 1 when made; the session starts alive with one reference (the table's).
int createGeneralInfo(qzdQrdpSessionRec *session, struct qzdNetworkRec *network,
                      zinq_ipport16 port, zinq_ipaddr32 localAddress, zinq_ipaddr32 peer,
                      zinq_u32 instance, void (*release)(qzdQrdpSessionRec *),
                      zinq_bool multicast) noexcept;
void _qzdQrdp_Retain(qzdQrdpSessionRec *session) noexcept;
// Session mutex not held by the caller unless it also holds another reference.
void _qzdQrdp_Release(qzdQrdpSessionRec *session) noexcept;
// 1 with the session mutex held and one more reference when alive; else 0, nothing held.
int _qzdQrdp_CallbackEnter(qzdQrdpSessionRec *session) noexcept;
// Hands the collected errors to the core with the mutex released, counts the datagrams sent,
// drops the reference and the mutex, and tears down the point-to-point sessions of a
// restarted peer.
void _qzdQrdp_CallbackExit(qzdQrdpSessionRec *session) noexcept;
// Counts an error for the callback exit. Session mutex held.
int _qzdQrdp_ReportError(qzdQrdpSessionRec *session, zinq_u32 index, zinq_ipaddr32 host,
                         zinq_ipport16 port, zinq_u32 count) noexcept;
// One datagram to the session's destination. Session mutex held.
void _qzdQrdp_UdpSend(qzdQrdpSessionRec *session, const void *header, size_t headerLength,
                      const void *payload, size_t payloadLength) noexcept;
// Sends a retained packet: header and payload.
int xmit_message(qzdQrdpSessionRec *session, const qzdQrdpMessageRec *message) noexcept;

// Timers of a session or sender (`owner`); *id 0 means not running. Session mutex held.
zinq_status _qzdQrdp_TimerStart(void *owner, zinq_u32 kind, zinq_f64 interval,
                                zinq_u32 *id) noexcept;
void clear_timer(qzdQrdpSessionRec *session, void *owner, zinq_u32 kind, zinq_u32 *id) noexcept;
// Called by the timer facility (declared for the daemon's table and tests).
void _qzdQrdp_TimerExpired(void *owner, zinq_u32 kind, zinq_u32 id) noexcept;
void _qzdQrdp_TimerStopped(void *owner, zinq_u32 kind) noexcept;

// Delivers the in-order head of `queue`: lost entries skipped, whole packets and reassembled
// fragment runs handed to the core. *lastCommitted is the last number delivered or given up.
// Returns the session's alive flag. Session mutex held.
zinq_bool _qzdQrdp_Commit(qzdQrdpSessionRec *session, zinq_ipaddr32 source,
                          zinq_ipaddr32 destination, zinq_bool multicast,
                          zinq_u32 *lastCommitted, qzdQrdpQueueRec *queue,
                          zinq_ipport16 sourcePort) noexcept;

// Calls `visit` for the live multicast session of every entry of the table `type` (0 or 1)
// whose port is `port` (every port when `anyPort`), entered, under the daemon mutex.
void _qzdQrdp_ForEachSession(zinq_u32 type, zinq_ipport16 port, zinq_bool anyPort,
                             void (*visit)(qzdQrdpSessionRec *session, void *closure),
                             void *closure) noexcept;
// Sets the reliability time of the multicast sessions of a port in table `type`: they are
// collected under the daemon mutex and set outside it. The two texts are logged when the list
// cannot be made or grow.
void _qzdQrdp_UpdateReliability(zinq_u32 type, zinq_ipport16 port, zinq_f64 seconds,
                                const char *noList, const char *noRoom) noexcept;

// Entry points of the send and receive modules used by the frame.
void _qzdQrdp_DestroyMulticastSend(struct qzdQrdpSendSessionRec *session) noexcept;
void _qzdQrdp_DestroyMulticastListen(struct qzdQrdpRecvSessionRec *session) noexcept;
void _qzdQrdp_SendTimer(qzdQrdpSessionRec *session, zinq_u32 kind, zinq_u32 id) noexcept;
void _qzdQrdp_RecvTimer(void *owner, zinq_u32 kind, zinq_u32 id) noexcept;
void _qzdQrdp_SenderRetain(void *sender) noexcept;
void _qzdQrdp_SenderRelease(void *sender) noexcept;
// Reports error 11-14 for a packet without table entry, naming the packet's source address
// and port (no lock held).
void _qzdQrdp_DetectPacketErrors(zinq_ipport16 port, zinq_ipaddr32 destination,
                                 zinq_bool request, zinq_ipaddr32 source,
                                 zinq_ipport16 sourcePort) noexcept;

