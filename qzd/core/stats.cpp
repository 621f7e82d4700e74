// Service statistics, the dispatch profile, and the accumulators.
#include "qzd/core/stats.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "libqz/base/buffer.h"
#include "libqz/base/log.h"
#include "libqz/msg/msg.h"
#include "libqz/base/pool.h"
#include "qzd/core/daemon.h"
#include "qzd/core/features.h"

// Counts per-service traffic, times dispatched callbacks per thread and hands out room in shared
// buffers. Statistics flow from _qzdService_RecordStatistic and _qzdServiceStats_AddHost into
// running counters and host maps, which _qzdServiceStats_Snap turns into rates and alerts before
// it starts the next period. Profiling works on a record each thread makes on first use and enters
// in gQzd.profileList, through which the report and the reset reach it. Where both locks are
// needed, gQzd.profileMutex is taken before a profile's own mutex. The accumulator slots stand
// apart, each with its own lock.
std::atomic<zinq_u32> gQzdProfile{0};

namespace {

// Which counter each rate is made from, in rate order.
constexpr zinq_u32 kRateCounters[QZD_RATE_COUNT] = {
    QZD_STAT_MESSAGES_RECEIVED, QZD_STAT_MESSAGES_SENT, QZD_STAT_PACKETS_RECEIVED,
    QZD_STAT_PACKETS_SENT,      QZD_STAT_BYTES_RECEIVED, QZD_STAT_BYTES_SENT,
};

constexpr zinq_u32 kHostStatsSlots = 8;
constexpr zinq_u32 kAlertSlots = 16;
constexpr zinq_u32 kNetworkStatsSlots = 16;
constexpr zinq_u32 kProfileSlots = 1024;

// The host list holds addresses stored as pointer values, so destroying it leaves no host objects
// to free.
void freeAlert(qzdServiceAlertRec *alert)
{
    _zinqDpa_Destroy(alert->hosts);
    free(alert);
}

// The hosts of one map as a list; NULL when out of memory.
_zinqDpa hostList(_zinqU32Hash hosts)
{
    _zinqDpa list = _zinqDpa_Create(hosts->nU);
    if (list == nullptr) return nullptr;
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(hosts, &it);
    zinq_u32 host;
    void *unused;
    while (_zinqU32Hash_Next(&it, &host, &unused)) {
        // The address itself travels as the pointer. A partly filled list is given up, so an alert
        // never carries a truncated copy of the map.
        if (!_zinqDpa_Add(list, reinterpret_cast<void *>(static_cast<uintptr_t>(host)))) {
            _zinqDpa_Destroy(list);
            return nullptr;
        }
    }
    return list;
}

// Empties the map but keeps it for the next period. Entries go through the iterator that is
// walking them, and their values are not freed because AddHost stores no allocation there.
void emptyHosts(_zinqU32Hash hosts)
{
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(hosts, &it);
    zinq_u32 host;
    void *unused;
    while (_zinqU32Hash_Next(&it, &host, &unused)) _zinqU32Hash_RemoveCurrent(&it);
}

// Copies the hosts of the kind into a new alert, so it must run before the snapshot empties the
// host maps. Running out of memory loses this alert alone; the snapshot goes on.
void pushAlert(qzdServiceStatsRec *stats, zinq_u32 kind)
{
    auto *alert = static_cast<qzdServiceAlertRec *>(calloc(1, sizeof(qzdServiceAlertRec)));
    if (alert != nullptr) alert->hosts = hostList(stats->hosts[kind]);
    if (alert == nullptr || alert->hosts == nullptr) {
        if (alert != nullptr) free(alert);
        _zinq_derror("out memory allocating service alert.");
        return;
    }
    // snapshotTime still holds the start of the period here, because Snap moves it on after the
    // alerts are pushed. The fraction is cut off: 1000.7 becomes 1000.
    alert->time = static_cast<zinq_i64>(stats->snapshotTime);
    alert->kind = kind;
    if (!_zinqDpq_Push(stats->alerts, alert)) {
        freeAlert(alert);
        _zinq_derror("out memory adding service alert.");
    }
}

double elapsedSince(const _zinqTimeValueRec &start)
{
    _zinqTimeValueRec t;
    _zinq_GetCurrentTime(&t);
    // The nanosecond difference may be negative, hence the conversion to double before
    // subtracting. From 5 s 900000000 ns to 7 s 100000000 ns gives 2 + (-0.8) = 1.2 seconds.
    return static_cast<double>(t.sec - start.sec) +
           (static_cast<double>(t.nsec) - static_cast<double>(start.nsec)) / 1e9;
}

// ---- profile ----

zinq_u64 profileKey(const void *callback)
{
    auto a = static_cast<zinq_u64>(reinterpret_cast<uintptr_t>(callback));
    // A rotation loses no bits, so different callbacks keep different keys: 0x1230 becomes 0x123,
    // and 0x1231 becomes 0x1000000000000123.
    return (a >> 4) | (a << 60);
}

// Also takes a half-built profile, hence the tests for NULL. The memory came from calloc with the
// object constructed in place, so the destructor is called by hand before free.
void freeProfile(qzdThreadProfileRec *profile)
{
    if (profile->entries != nullptr) {
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(profile->entries, &it);
        zinq_u64 key;
        void *entry;
        while (_zinqU64Hash_Next(&it, &key, &entry)) free(entry);
        _zinqU64Hash_Destroy(profile->entries);
    }
    if (profile->mutex != nullptr) _zinqMutex_Destroy(profile->mutex);
    profile->~qzdThreadProfileRec();
    free(profile);
}

// The calling thread's profile, made on first use; NULL when it cannot be had.
qzdThreadProfileRec *threadProfile()
{
    if (gQzd.profileKey == nullptr || gQzd.profileMutex == nullptr) return nullptr;
    void *value = nullptr;
    // The usual path: a thread that already has its profile gets it without touching the shared
    // list or its mutex.
    if (_zinqThreadLocal_Get(gQzd.profileKey, &value) == ZINQ_OK && value != nullptr)
        return static_cast<qzdThreadProfileRec *>(value);
    void *memory = calloc(1, sizeof(qzdThreadProfileRec));
    if (memory == nullptr) return nullptr;
    auto *profile = new (memory) qzdThreadProfileRec{};
    profile->entries = _zinqU64Hash_Create(kProfileSlots);
    if (profile->entries == nullptr || _zinqMutex_Create(&profile->mutex) != ZINQ_OK) {
        freeProfile(profile);
        return nullptr;
    }
    // Listing comes last, so the report and the reset never meet a profile without its entries or
    // mutex. The lock ends with this function, before _qzd_Profile takes the profile's own mutex,
    // which keeps the lock order.
    zinq::MutexLock lock(gQzd.profileMutex);
    if (gQzd.profileList == nullptr || !_zinqDpa_Add(gQzd.profileList, profile)) {
        freeProfile(profile);
        return nullptr;
    }
    _zinqThreadLocal_Set(gQzd.profileKey, profile);
    return profile;
}

// Finds the callback's entry or adds a zeroed one; NULL when out of memory. The caller holds the
// profile's mutex, since the report walks the same map.
qzdProfileEntryRec *entryOf(qzdThreadProfileRec *profile, const void *callback)
{
    void *value = nullptr;
    if (_zinqU64Hash_Get(profile->entries, profileKey(callback), &value) == ZINQ_OK)
        return static_cast<qzdProfileEntryRec *>(value);
    auto *entry = static_cast<qzdProfileEntryRec *>(calloc(1, sizeof(qzdProfileEntryRec)));
    if (entry == nullptr) return nullptr;
    entry->callback = callback;
    if (_zinqU64Hash_Set(profile->entries, profileKey(callback), entry) != ZINQ_OK) {
        free(entry);
        return nullptr;
    }
    return entry;
}

// Entries stay in the map, so a callback seen before a reset is still reported, with a count of 0,
// until it runs again.
void zeroEntries(qzdThreadProfileRec *profile)
{
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(profile->entries, &it);
    zinq_u64 key;
    void *value;
    while (_zinqU64Hash_Next(&it, &key, &value)) {
        auto *entry = static_cast<qzdProfileEntryRec *>(value);
        entry->start = {0, 0};
        entry->calls = 0;
        entry->consumed = 0;
    }
}


} // namespace

// ---- service statistics ----

extern "C" zinq_status _qzdServiceStats_Create(qzdServiceStatsRec *stats, zinq_f64 now) noexcept
{
    *stats = {};
    stats->snapshotTime = now;
    // The chain stops at the first failure, and the members not reached keep the NULL set above,
    // which is how Destroy tells what was made.
    bool made = (stats->alerts = _zinqDpq_Create(kAlertSlots)) != nullptr &&
                (stats->perNetwork = _zinqU32Hash_Create(kNetworkStatsSlots)) != nullptr &&
                _zinqMutex_Create(&stats->mutex) == ZINQ_OK;
    for (auto &hosts : stats->hosts) made = made && (hosts = _zinqU32Hash_Create(kHostStatsSlots));
    if (made) return ZINQ_OK;
    _qzdServiceStats_Destroy(stats);
    return ZINQ_NO_MEMORY;
}

extern "C" void _qzdServiceStats_Destroy(qzdServiceStatsRec *stats) noexcept
{
    for (auto &hosts : stats->hosts) hosts = _zinqU32Hash_Destroy(hosts);
    if (stats->alerts != nullptr) {
        // The alerts own their host lists, so each is popped and freed before the queue itself
        // goes.
        while (void *alert = _zinqDpq_Pop(stats->alerts))
            freeAlert(static_cast<qzdServiceAlertRec *>(alert));
        _zinqDpq_Destroy(stats->alerts);
        stats->alerts = nullptr;
    }
    if (stats->perNetwork != nullptr) {
        __zinqU32HashIterator it;
        _zinqU32Hash_IteratorInit(stats->perNetwork, &it);
        zinq_u32 key;
        void *record;
        while (_zinqU32Hash_Next(&it, &key, &record)) free(record);
        stats->perNetwork = _zinqU32Hash_Destroy(stats->perNetwork);
    }
    if (stats->mutex != nullptr) _zinqMutex_Destroy(stats->mutex);
    stats->mutex = nullptr;
}

extern "C" void _qzdService_RecordStatistic(qzdServiceStatsRec *stats, zinq_ipaddr32 key,
                                            zinq_u32 index, zinq_u64 amount) noexcept
{
    if (index >= QZD_STAT_COUNT) return;
    // The engine's receive and send threads record into one service's counters.
    __atomic_fetch_add(&stats->counters[index], amount, __ATOMIC_RELAXED);
    // The service total is already counted at this point; running out of memory below costs only
    // the per-network share.
    if (!gQzd.qzdmOn) return;
    zinq::MutexLock lock(stats->mutex);
    void *value = nullptr;
    if (_zinqU32Hash_Get(stats->perNetwork, key, &value) != ZINQ_OK || value == nullptr) {
        // Zeroed memory makes every counter of a new destination start at 0, so the addition at
        // the end serves new and known records alike.
        value = calloc(1, sizeof(qzdNetworkStatsRec));
        if (value == nullptr) {
            _zinq_derror("out of memory recording statistic");
            return;
        }
        if (_zinqU32Hash_Set(stats->perNetwork, key, value) != ZINQ_OK) {
            free(value);
            _zinq_derror("out of memory recording statistic (2).");
            return;
        }
    }
    static_cast<qzdNetworkStatsRec *>(value)->counters[index] += amount;
}

extern "C" void _qzdServiceStats_AddHost(qzdServiceStatsRec *stats, zinq_u32 index,
                                         zinq_ipaddr32 host) noexcept
{
    if (index >= QZD_STAT_COUNT) return;
    void *unused = nullptr;
    // The map serves as a set: a host reported twice in a period is listed once. The value stored
    // is a mere placeholder, as the loops over these maps use only the keys.
    if (_zinqU32Hash_Get(stats->hosts[index], host, &unused) == ZINQ_OK) return;
    // A host that cannot be noted only leaves the alert without it.
    _zinqU32Hash_Set(stats->hosts[index], host, stats);
}

extern "C" void _qzdServiceStats_Snap(qzdServiceStatsRec *stats, zinq_f64 now) noexcept
{
    // One local copy feeds alerts, rates and the previous values. An amount added by another
    // thread after its counter is read here falls into the next period instead of being lost.
    zinq_u64 counters[QZD_STAT_COUNT];
    for (zinq_u32 c = 0; c < QZD_STAT_COUNT; c++)
        counters[c] = __atomic_load_n(&stats->counters[c], __ATOMIC_RELAXED);
    for (zinq_u32 kind = 0; kind < QZD_STAT_ERROR_KINDS; kind++)
        if (counters[kind] > stats->previous[kind]) pushAlert(stats, kind);
    for (auto hosts : stats->hosts) emptyHosts(hosts);
    double elapsed = now - stats->snapshotTime;
    // When the clock stood still or went back, the old rates stay, which also avoids a division by
    // zero. Otherwise a counter that went from 5000 to 8000 in 10 seconds gives 300 per second.
    if (elapsed > 0) {
        for (zinq_u32 r = 0; r < QZD_RATE_COUNT; r++) {
            zinq_u32 c = kRateCounters[r];
            double grown = static_cast<double>(counters[c] - stats->previous[c]);
            stats->rates[r] = grown / elapsed;
        }
    }
    memcpy(stats->previous, counters, sizeof stats->previous);
    stats->snapshotTime = now;
    // Alerts are queued in order of time, so the loop looks at the head and stops at the first one
    // young enough. An alert of time 1000 survives a snapshot at 87399 and is dropped at 87400.
    while (stats->alerts->nU > 0) {
        auto *oldest = static_cast<qzdServiceAlertRec *>(stats->alerts->a[stats->alerts->head]);
        if (now - static_cast<double>(oldest->time) <= QZD_ALERT_KEEP_SECONDS) break;
        freeAlert(static_cast<qzdServiceAlertRec *>(_zinqDpq_Pop(stats->alerts)));
    }
}

extern "C" qzdNetworkStatsRec *_qzdServiceStats_Network(qzdServiceStatsRec *stats,
                                                        zinq_ipaddr32 key) noexcept
{
    void *value = nullptr;
    if (_zinqU32Hash_Get(stats->perNetwork, key, &value) != ZINQ_OK) return nullptr;
    // This is the live record, not a copy; it stays allocated until the statistics are destroyed,
    // but its counters change under the statistics mutex.
    return static_cast<qzdNetworkStatsRec *>(value);
}

// ---- profile ----

extern "C" void *_qzd_Profile(const void *callback, void *) noexcept
{
    if ((gQzdProfile.load() & QZD_PROFILE_DISPATCH) == 0) return nullptr;
    if (_qzdWeb_IsProfilingSwitch(callback)) return nullptr;
    qzdThreadProfileRec *profile = threadProfile();
    if (profile == nullptr) return nullptr;
    zinq::MutexLock lock(profile->mutex);
    // The owning thread carries out a reset here, at its next start or end. If a piece was under
    // way, its end then finds depth 0 and is ignored, so no time from before the reset is counted.
    if (profile->reset.exchange(false)) {
        profile->depth = 0;
        profile->current = nullptr;
        zeroEntries(profile);
    }
    if (callback != nullptr) {
        // Only the outermost piece is timed and counted; nested starts just deepen it.
        if (profile->depth++ == 0) {
            qzdProfileEntryRec *entry = entryOf(profile, callback);
            if (entry == nullptr) {
                // Back to 0, so that the end of this uncounted piece is ignored and a later start
                // can be timed as outermost.
                profile->depth = 0;
                return nullptr;
            }
            _zinq_GetCurrentTime(&entry->start);
            profile->current = callback;
        }
        return nullptr;
    }
    // With A starting, B starting inside it and both ending, depth goes 1, 2, 1, 0: B's end
    // returns here, and A's end goes on to book one call and the whole time to A. An end without a
    // counted start returns too, so depth never wraps below 0.
    if (profile->depth == 0 || --profile->depth != 0) return nullptr;
    if (profile->current != nullptr) {
        if (qzdProfileEntryRec *entry = entryOf(profile, profile->current); entry != nullptr) {
            entry->calls++;
            entry->consumed += elapsedSince(entry->start);
        }
    }
    profile->current = nullptr;
    return nullptr;
}

extern "C" void _qzd_ResetProfiles(void) noexcept
{
    if (gQzd.profileMutex == nullptr) return;
    zinq::MutexLock lock(gQzd.profileMutex);
    if (gQzd.profileList == nullptr) return;
    // Only the flag is set, as the figures belong to the running threads. A report written before
    // a thread's next profiled call still shows its old figures.
    for (zinq_u32 i = 0; i < gQzd.profileList->nU; i++)
        static_cast<qzdThreadProfileRec *>(gQzd.profileList->a[i])->reset.store(true);
}

extern "C" void _qzd_FreeThreadProfile(void *value) noexcept
{
    if (value == nullptr) return;
    auto *profile = static_cast<qzdThreadProfileRec *>(value);
    // Unlisting under the list's mutex waits for a report or reset in progress and hides the
    // profile from later ones; only then may it be freed.
    if (gQzd.profileMutex != nullptr) {
        zinq::MutexLock lock(gQzd.profileMutex);
        if (gQzd.profileList != nullptr) _zinqDpa_Remove(gQzd.profileList, profile);
    }
    freeProfile(profile);
}

extern "C" void _qzd_ReportDispatchProfile(void) noexcept
{
    if (gQzd.profileMutex == nullptr) return;
    zinq::MutexLock lock(gQzd.profileMutex);
    if (gQzd.profileList == nullptr) return;
    for (zinq_u32 i = 0; i < gQzd.profileList->nU; i++) {
        auto *profile = static_cast<qzdThreadProfileRec *>(gQzd.profileList->a[i]);
        // Held while the entries are read, so the owning thread waits at its next start or end
        // until its table is written.
        zinq::MutexLock profileLock(profile->mutex);
        _zinq_derror("%32s:\t%10s\t%20s", "Function", "Count", "Consumed");
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(profile->entries, &it);
        zinq_u64 key;
        void *value;
        while (_zinqU64Hash_Next(&it, &key, &value)) {
            auto *entry = static_cast<qzdProfileEntryRec *>(value);
            char address[32];
            // The callback's address is written in decimal, 0x1000 as 4096, not in hexadecimal.
            snprintf(address, sizeof address, "%.0f",
                     static_cast<double>(reinterpret_cast<uintptr_t>(entry->callback)));
            _zinq_derror("%32s:\t%10" PRIu64 "\t%20.6f", address, entry->calls, entry->consumed);
        }
    }
    _zinq_derror("%s", "");
}

// ---- accumulators ----

extern "C" zinq_status _qzd_GetAccumulator(zinq_u32 length, zinq_u32 slot, _zinqBuffer *buffer,
                                           zinq_u32 *offset) noexcept
{
    if (slot >= 2) return ZINQ_INVALID_ARG;
    qzdAccumulatorRec &a = gQzd.accumulators[slot];
    {
        zinq::MutexLock lock(a.mutex);
        // A nearly full buffer is replaced only for a request of moderate size. At fill 800000 a
        // request for 300000 does not fit in 1048576 and brings a new buffer; at fill 700000 a
        // request for 400000 leaves the buffer in place for smaller pieces and gets its own below.
        if (a.buffer != nullptr && a.fill > QZD_ACCUMULATOR_RETIRE &&
            length <= QZD_ACCUMULATOR_RETIRE &&
            static_cast<zinq_u64>(a.fill) + length > QZD_ACCUMULATOR_SIZE) {
            // This drops the slot's reference alone; pieces handed out earlier hold their own, so
            // their bytes stay valid.
            _zinqBuffer_Release(a.buffer);
            a.buffer = nullptr;
        }
        if (a.buffer == nullptr) {
            a.buffer = _zinqBuffer_CreateWithData(gQzd.accumulatorPool, QZD_ACCUMULATOR_SIZE);
            a.fill = 0;
        }
        // The sum is taken in 64 bits, because a length near the 32-bit limit would wrap and seem
        // to fit. A failed creation above also falls through to a buffer of the caller's own.
        if (a.buffer != nullptr && static_cast<zinq_u64>(a.fill) + length <= QZD_ACCUMULATOR_SIZE) {
            _zinq_AtomicIncrement(&a.buffer->refs, &a.buffer->lock);
            *buffer = a.buffer;
            *offset = a.fill;
            // Moved on under the lock, so callers get separate ranges: with fill 100, a request
            // for 50 gets offset 100 and the next one 150.
            a.fill += length;
            return ZINQ_OK;
        }
    }
    // Made outside the lock and never stored in the slot, so its one reference belongs to the
    // caller, just as with a shared piece.
    _zinqBuffer own = _zinqBuffer_Create(length);
    if (own == nullptr) return ZINQ_NO_MEMORY;
    *buffer = own;
    *offset = 0;
    return ZINQ_OK;
}
