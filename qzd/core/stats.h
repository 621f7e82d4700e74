// Service statistics, the dispatch profile, and the accumulators.
//
// Each service counts its traffic and its reliability errors; every ten seconds a snapshot
// turns the counters into rates and the grown error counts into alerts. The daemon can
// profile its dispatching per thread; the report of the profile and of its memory use, every
// five seconds, is qzd/distribution/report.h. The accumulators hand out room in shared 1 MiB buffers to code that
// gathers many small pieces.
#pragma once

#include <atomic>

#include "libqz/base/clock.h"
#include "libqz/base/dpa.h"
#include "libqz/base/dpq.h"
#include "libqz/base/hash.h"
#include "libqz/base/thread.h"
#include "zinq/ids.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct __zinqMsg;
struct _zinqBufferRec_tag;

// Counter indexes: 0 to 16 the reliability error kinds, then the traffic.
enum {
    QZD_STAT_ERROR_KINDS = 17,
    QZD_STAT_PACKETS_RECEIVED = 17,
    QZD_STAT_PACKETS_SENT = 18,
    QZD_STAT_MESSAGES_RECEIVED = 19,
    QZD_STAT_MESSAGES_SENT = 20,
    QZD_STAT_BYTES_RECEIVED = 21,
    QZD_STAT_BYTES_SENT = 22,
    QZD_STAT_COUNT = 23,
};

// Rates per second, in this order.
enum {
    QZD_RATE_MESSAGES_RECEIVED,
    QZD_RATE_MESSAGES_SENT,
    QZD_RATE_PACKETS_RECEIVED,
    QZD_RATE_PACKETS_SENT,
    QZD_RATE_BYTES_RECEIVED,
    QZD_RATE_BYTES_SENT,
    QZD_RATE_COUNT,
};

// Alerts older than this, in seconds, are dropped at the next snapshot.
#define QZD_ALERT_KEEP_SECONDS 86399

// One error kind that grew during a snapshot period.
typedef struct qzdServiceAlertRec {
    zinq_i64 time;   // seconds: the start of the period
    zinq_u32 kind;   // 0 to 16
    _zinqDpa hosts;  // the hosts reported for the kind in that period (addresses as pointers)
} qzdServiceAlertRec;

// The same counters kept per network destination, with the daemon manager on.
typedef struct qzdNetworkStatsRec {
    zinq_u64 counters[QZD_STAT_COUNT];
} qzdNetworkStatsRec;

// The statistics of one service. Counters, host maps, rates and alerts are changed under the
// lock the caller holds for the service; `perNetwork` under `mutex`, the statistics mutex.
typedef struct qzdServiceStatsRec {
    zinq_u64 counters[QZD_STAT_COUNT];
    zinq_u64 previous[QZD_STAT_COUNT];   // the counters at the previous snapshot
    zinq_f64 snapshotTime;               // seconds since 1970 of the previous snapshot
    zinq_f64 rates[QZD_RATE_COUNT];      // per second, over the last period
    _zinqU32Hash hosts[QZD_STAT_COUNT];  // per index: hosts reported since the last snapshot
    _zinqDpq alerts;                     // of qzdServiceAlertRec, oldest first
    _zinqMutex mutex;
    _zinqU32Hash perNetwork;             // destination (or 0) -> qzdNetworkStatsRec
} qzdServiceStatsRec;

// Profile switches (gQzdProfile): 1 profiles dispatching and reports it, 2 reports memory.
enum {
    QZD_PROFILE_DISPATCH = 1,
    QZD_PROFILE_MEMORY = 2,
};
extern std::atomic<zinq_u32> gQzdProfile;

// One callback's figures in a thread profile.
typedef struct qzdProfileEntryRec {
    const void *callback;
    _zinqTimeValueRec start;  // start of the outermost piece under way
    zinq_u64 calls;
    zinq_f64 consumed;        // seconds
} qzdProfileEntryRec;

// One profiled thread. Changed only by its thread, under `mutex`; read by the report under
// `mutex` (after gQzd.profileMutex).
typedef struct qzdThreadProfileRec {
    _zinqMutex mutex;
    _zinqU64Hash entries;            // callback address rotated right by 4 -> entry
    zinq_u32 depth;                  // nesting of pieces under way
    const void *current;             // callback of the outermost piece under way, or NULL
    std::atomic<bool> reset;         // set by the web interface: zero everything first
} qzdThreadProfileRec;

ZINQ_EXTERN_C_BEGIN

// ---- service statistics ----

// A zeroed record whose first period starts at `now`. ZINQ_NO_MEMORY leaves nothing behind.
zinq_status _qzdServiceStats_Create(qzdServiceStatsRec *stats, zinq_f64 now) noexcept;
void _qzdServiceStats_Destroy(qzdServiceStatsRec *stats) noexcept;
// Adds `amount` to counter `index`; with the daemon manager on, also to the record of `key`
// (a network destination, or 0), made on first use.
void _qzdService_RecordStatistic(qzdServiceStatsRec *stats, zinq_ipaddr32 key, zinq_u32 index,
                                 zinq_u64 amount) noexcept;
// Notes a host reported for counter `index` in the current period.
void _qzdServiceStats_AddHost(qzdServiceStatsRec *stats, zinq_u32 index,
                              zinq_ipaddr32 host) noexcept;
// The snapshot at `now` (seconds since 1970): alerts for the error kinds that grew, host maps
// emptied, rates over the elapsed time, counters kept as the previous values, alerts older
// than QZD_ALERT_KEEP_SECONDS dropped.
void _qzdServiceStats_Snap(qzdServiceStatsRec *stats, zinq_f64 now) noexcept;
// The per-network counters of `key`; NULL when there are none. Statistics mutex held.
qzdNetworkStatsRec *_qzdServiceStats_Network(qzdServiceStatsRec *stats, zinq_ipaddr32 key) noexcept;

// ---- profile ----

// Called with a callback when a piece of work starts and with NULL when it ends; only while
// gQzdProfile has QZD_PROFILE_DISPATCH. Nested pieces count as the outermost one.
void *_qzd_Profile(const void *callback, void *closure) noexcept;
// Sets the reset flag of every thread profile (the web interface's "reset").
void _qzd_ResetProfiles(void) noexcept;
// Writes every thread's dispatch profile to the log (the report of qzd/distribution/report.h
// with QZD_PROFILE_DISPATCH).
void _qzd_ReportDispatchProfile(void) noexcept;
// Frees the calling thread's profile and takes it out of the profile list.
void _qzd_FreeThreadProfile(void *profile) noexcept;

// ---- accumulators ----

// Bytes of one accumulator buffer, and the fill beyond which a buffer that cannot take a
// request of at most the same size is given up.
#define QZD_ACCUMULATOR_SIZE 0x100000u
#define QZD_ACCUMULATOR_RETIRE 0xC0000u

// Room for `length` bytes: *buffer (one reference for the caller) at *offset. Slot 0 serves
// the reader of client connections, slot 1 the engine. A piece never straddles buffers: when
// it does not fit the slot's buffer it gets a buffer of exactly `length` bytes at offset 0.
// ZINQ_NO_MEMORY when not even that can be had.
zinq_status _qzd_GetAccumulator(zinq_u32 length, zinq_u32 slot, struct _zinqBufferRec_tag **buffer,
                                zinq_u32 *offset) noexcept;

ZINQ_EXTERN_C_END
