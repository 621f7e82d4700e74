// The daemon's global record `gQzd`: the command-line options, what start-up learns of the
// host, the daemon mutex, the pools and the store, and beside it the version the daemon reports,
// its exit delay and the clearing of an event slot. Every folder of the daemon reads it; it knows
// none of them. What belongs to one folder alone is that folder's own record (the listeners in
// qzd/clients/link.h, the administration users in qzd/core/users.h, the hold in
// qzd/clients/hold.cpp, start-up's own in qzd/startup/startup.h).
//
// Lock order in the daemon (never taken the other way round):
//
//   the library's global lock (held by open, so during `_qzd_Start` only)
//     -> `gQzd.mutex`, the daemon mutex
//       -> a service's lock -> a network's lock -> a client's mutex
//         -> the queue, socket, statistics, profile (`gQzd.profileMutex`) and accumulator
//            mutexes
//
//   the routing mutex (qzd/router/) -> `gQzd.mutex` (a local network finds its service)
//
//   `gQzd.storeMutex` guards every call on the store file's handle (the record file has no
//   lock of its own) and is taken last: inside the daemon mutex, the security lock or the
//   routing mutex, or alone (the certificate holder's seed timer); nothing is taken inside it
//   but what a scan's callbacks take, and a scan is begun with those already held. Routing's
//   start copies its records out under it and applies them after letting it go.
//
//   The client-table mutex is taken with no client mutex held. The name lock and the profile
//   mutex are taken inside the daemon mutex or alone. The engine gives the daemon mutex up
//   around each UDP send. The daemon-manager locks are taken apart from the client locks.
#pragma once

#include <atomic>
#include <cstdio>

#include "libqz/base/clock.h"
#include "libqz/base/dpa.h"
#include "libqz/base/pool.h"
#include "libqz/store/recfile.h"
#include "libqz/base/thread.h"
#include "zinq/events.h"
#include "zinq/ids.h"
#include "zinq/status.h"
#include "zinq/types.h"

// Bytes of the host name, NUL included.
#define QZD_HOST_NAME_SIZE 64
// A client link's unwritten bytes without -max-consumer-buffer, and all client links' together.
#define QZD_DEFAULT_CONSUMER_BUFFER (64ll << 20)
#define QZD_CLIENT_BACKLOGS_BOUND (1ull << 30)

// A shared 1 MiB buffer handed out in pieces (qzd/core/stats.h). Fields guarded by `mutex`.
typedef struct qzdAccumulatorRec {
    _zinqMutex mutex;
    struct _zinqBufferRec_tag *buffer; // one reference held by the slot; NULL when none
    zinq_u32 fill;                     // bytes of `buffer` handed out
} qzdAccumulatorRec;

// One static record. Its initial contents are the defaults of the command-line options, which
// `_qzd_ParseCommandLine` writes straight into it; the options are read-only once the daemon
// runs.
typedef struct qzdRec {
    // ---- from main ----
    const char *programName = "qzd"; // prefixes log lines; argv[0]
    int argc = 0;
    char **argv = nullptr;
    int argCount = 0;          // the argument copy for the "Command line: " line
    char **argCopy = nullptr;  // owned: argCount duplicated strings

    // ---- command-line options (defaults) ----
    const char *listen = "7500";       // client listen specification
    zinq_i64 reliability = 60;         // seconds, of a new service
    char *logFile = nullptr;           // owned copy; NULL: standard error
    zinq_i64 logMaxSize = 0;           // kilobytes; 0: no rotation
    zinq_i64 logMaxRotations = 10;
    zinq_i64 logRotate = 0;            // kilobytes over 10 files; ignored with logMaxSize
    const char *logConfig = nullptr;   // configuration change log
    zinq_u8 logConfigOn = 1;           // routing writes its configuration to the log
    zinq_i64 logFlags = 0;             // -log: routing log bits
    zinq_u8 noMulticast = 0;
    zinq_u8 multicast = 1;             // the opposite of noMulticast, set by the parse
    zinq_u8 noAdvisoryLoopback = 0;
    zinq_i64 rxcMaxLoss = 0;           // percent, 0 to 100
    zinq_f64 rxcLossTolerance = 0;     // rxcMaxLoss / 100
    zinq_f64 rxcLossRatio = 0;         // x / (1 - x); infinite for 100 %
    zinq_i64 rxcSendThreshold = 0;
    zinq_i64 rxcRecvThreshold = 0;
    zinq_f64 maxNakBackoff = 0;
    // Bytes each client's link may hold unwritten before its oldest messages go: 64 MiB unless
    // -max-consumer-buffer says otherwise; 0 or less: no bound of its own (the daemon-wide one
    // of gQzdClients still holds).
    zinq_i64 maxConsumerBuffer = QZD_DEFAULT_CONSUMER_BUFFER;
    zinq_f64 loss = 0;                 // percent of received packets dropped on purpose
    zinq_f64 lostSeconds = 0;
    zinq_f64 startBlackout = 0;        // seconds
    zinq_i64 udpBufferSize = 0;        // bytes
    zinq_i64 udpTtlOption = 16;        // as given, range-checked by the parse
    zinq_u8 udpTtl = 16;
    zinq_u8 noIpMulticastAll = 0;
    char *reusePortText = nullptr;     // owned copy of the -reuse-port value
    zinq_ipport16 reusePort = 0;       // network order; 0 without -reuse-port
    zinq_u8 permanent = 1;
    zinq_u8 foreground = 0;
    zinq_u32 debug[2] = {0, 0};        // debug bits 0-31 and 32-63
    zinq_u8 batch = 0;                 // accepted and ignored
    const char *httpSpec = nullptr;
    zinq_u8 http = 1;                  // the web interface is on
    zinq_u8 httpOnly = 0;
    const char *httpsSpec = nullptr;
    zinq_u8 httpsOnly = 0;
    const char *storeName = nullptr;
    char *qzdmSpec = nullptr;          // owned copy: "service:network" of the manager
    zinq_u8 qzdmReverseAsym = 0;
    zinq_u8 qzdmOn = 0;
    zinq_u8 idle = 0;
    zinq_u8 leadWc = 1;
    zinq_u8 lazyJoin = 0;              // groups joined with the first ordinary subscription
    zinq_u8 descriptive = 0;
    zinq_i64 compressLevel = 0;
    const char *haDaemonSpec = nullptr;
    const char *gpInterfaceName = nullptr;
    const char *haInterfaceAddr = "";
    const char *stateDescription = "Active";

    // ---- set by start-up, read-only afterwards ----
    zinq_i32 processId = 0;
    char *userName = nullptr;                 // owned
    char hostName[QZD_HOST_NAME_SIZE] = {};
    zinq_ipaddr32 hostAddress = 0;            // network order: the default interface
    zinq_ipport16 defaultServicePort = 0;     // network order
    zinq_ipport16 listenPort = 0;             // network order: the TCP client listener's,
                                              // decoded from `listen` as it opens
    // Tests only: ZINQ_TEST_TIME_SCALE (read once at start, at least 1) divides the long fixed
    // timers (a host's 300 s of silence, the silence after which a remote sender is forgotten),
    // so that a test sees them run out in seconds. 1 when the variable is not set.
    zinq_f64 testTimeScale = 1;
    _zinqTimeValueRec startTime = {0, 0};
    FILE *logOut = nullptr;                   // borrowed from the log writer
    FILE *configLog = nullptr;                // owned: the -log-config file

    // Seconds since 1970; written by the clock timer every second, read anywhere.
    std::atomic<zinq_i64> now{0};

    // The daemon mutex (recursive). Made by the first open, before the priority thread.
    _zinqMutex mutex = nullptr;

    // ---- guarded by `mutex` ----
    std::atomic<bool> shuttingDown{false}; // written under `mutex`; read also without it
    // The priority thread's request queue (qzd/startup/startup.h has the thread).
    zinqQueue priorityQueue = 0;             // made by the priority thread once woken

    // ---- pools, made by the first open ----
    _zinqPool netBufferPool = nullptr;   // 1464-byte received datagrams, 3000 per block
    _zinqPool accumulatorPool = nullptr; // 1 MiB buffers, 4 per block
    qzdAccumulatorRec accumulators[2] = {};

    // ---- made by start-up and ended by shutdown ----
    zinqQueue hostLookupQueue = 0;
    // The clients' links write on its dispatcher, so the I/O thread reads, routes and queues
    // while another core writes. 0 before start-up and after shutdown: the I/O thread writes.
    zinqQueue clientWriteQueue = 0;
    zinqEvent exitTimer = 0;             // with -no-permanent

    // ---- the store builds ----
    _zinqDr store = nullptr;             // the open store file
    _zinqMutex storeMutex = nullptr;     // around every call on `store` (made with `mutex`)

    // ---- per thread; made by the first open and kept for the life of the process ----
    _zinqThreadLocal addressTextKey = nullptr; // 64-byte buffer of _qzd_ipaddr32_ntoa
    _zinqMutex profileMutex = nullptr;         // guards `profileList`
    _zinqThreadLocal profileKey = nullptr;     // the thread's dispatch profile
    _zinqDpa profileList = nullptr;            // every thread's profile
} qzdRec;

extern qzdRec gQzd;

ZINQ_EXTERN_C_BEGIN

// The daemon's own pools: network buffers (1464 bytes, 3000 per block) and accumulators
// (1 MiB, 4 per block). ZINQ_NO_MEMORY when one cannot be made (nothing is left behind).
zinq_status _qzd_CreateGlobals(void) noexcept;
void _qzd_DestroyGlobals(void) noexcept;

// The thread-local key of _qzd_ipaddr32_ntoa's buffer; made once by start-up.
zinq_status _qzd_CreateAddressTextKey(void) noexcept;

// The value of ZINQ_TEST_TIME_SCALE: a number of at least 1, else 1 (unset, not a number, or
// below 1). Read by start-up into gQzd.testTimeScale.
zinq_f64 _qzd_ReadTestTimeScale(void) noexcept;

// Timer callback (every second): `now` becomes time().
void _qzd_NowTimer(zinqEvent event, struct __zinqMsg *message, void *closure) noexcept;

// Frees the calling thread's address text buffer and dispatch profile. The pools call it as a
// thread unregisters.
void _qzd_UnregisterThread(void) noexcept;

// "%d.%d.%d.%d" of a network-order address, in the calling thread's 64-byte buffer (valid
// until its next call on this thread).
const char *_qzd_ipaddr32_ntoa(zinq_ipaddr32 address) noexcept;

// The host text of this daemon's inboxes at `address` (network order): 8 upper-case hex digits,
// and with -reuse-port a second token of 'U' and the reuse port in 4 hex digits (host order),
// "0A0AE701.U1DD9", which tells it apart from the other daemons of its host. Into `text`
// (at least 16 bytes).
void _qzd_HostIdText(zinq_ipaddr32 address, char *text, size_t size) noexcept;

ZINQ_EXTERN_C_END

// Shared by the files of the daemon core.
namespace qzdcore {

// The version the daemon reports: the "ver" of its host status advisories and of the general
// information it gives the daemon manager.
inline constexpr const char *kVersion = "8.4.5";

// Seconds a daemon run with -no-permanent lives on without clients (`gQzd.exitTimer`).
inline constexpr zinq_f64 kExitSeconds = 60.0;

// Destroys the event, if any, and clears its slot.
inline void destroyEvent(zinqEvent *event)
{
    if (*event != 0) zinqEvent_DestroyEx(*event, nullptr);
    *event = 0;
}

} // namespace qzdcore
