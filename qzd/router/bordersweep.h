// Extended border operations: the sweeps with which a border router spreads its heavy
// recomputation over time, a few entries a tick, so that the routing mutex is never held for
// long. There are six kinds, an "all" and a "specific" sweep over each of three lists: the
// border subscription entries, the name paths and the GUID paths. Each kind has one operation
// record; at most one rank runs at a time (designated-router checks over GUID path sweeps over
// name path sweeps over subscription sweeps), and a sweep that ends requests the next one, so
// that once the DR checks have settled a cycle runs: all GUID paths, queued GUID paths, all
// name paths, queued name paths, the export refresh, all subscriptions, queued subscriptions.
//
// Pure rules over records and the caller's clock (seconds that never jump): the border record
// keeps one BorderSweeps, hands it the per-item checks as hooks and runs its timers; tests drive
// it with a clock and checks of their own. In service every call is made under the routing
// mutex; the hooks are called under it too and may call back in here.
#pragma once

#include <optional>
#include <string>

#include "zinq/types.h"

namespace qzrd::border {

// The kinds (stored as a byte). Each walks the list of its own number: the lists of all entries
// are 0, 2 and 4, the queues of entries waiting for a check 1, 3 and 5.
enum _qzrdBorderOpKind : zinq_u8 {
    BORDER_OP_ALL_SUBSCRIPTIONS = 0,
    BORDER_OP_SPECIFIC_SUBSCRIPTIONS = 1,
    BORDER_OP_ALL_NAME_PATHS = 2,
    BORDER_OP_SPECIFIC_NAME_PATHS = 3,
    BORDER_OP_ALL_GUID_PATHS = 4,
    BORDER_OP_SPECIFIC_GUID_PATHS = 5,
};
inline constexpr int kBorderOpKinds = 6;

// An entry of the walked lists. The record it stands for (a border subscription entry, a name
// path, a GUID path) holds it and names itself in `owner`. An entry is in its kind's list of all
// entries while it lives, and in that kind's queue while it waits for a check.
struct SweepEntry {
    void *owner = nullptr; // borrowed
    zinq_u32 hops = 0;     // paths: the lists of all paths are kept shortest first
    SweepEntry *next = nullptr, *prev = nullptr;           // in the list of all entries
    SweepEntry *queueNext = nullptr, *queuePrev = nullptr; // in the queue
};

// What the sweeps call. `context` is handed to every hook unchanged.
struct SweepHooks {
    void *context = nullptr;
    // The designated-router checks pending (zones counted once until their check runs): while
    // there are any, every request is refused.
    zinq_u32 (*drChecksPending)(void *context) = nullptr;
    // The subject of a subscription entry, rebuilt from its place in the border subscription
    // tree; false when that fails, which is fatal.
    bool (*subscriptionSubject)(void *context, const SweepEntry *entry, std::string *subject) = nullptr;
    // The per-item checks (kinds 0 and 1; 2 and 3; 4 and 5). A check may remove its entry or others
    // from the lists (removeSweepEntry, unqueueSweepEntry), and takes a queued entry off its queue
    // once it is done with it; it may request sweeps.
    void (*checkSubscription)(void *context, SweepEntry *entry, const std::string &subject) = nullptr;
    void (*checkNamePath)(void *context, SweepEntry *entry) = nullptr;
    void (*checkGuidPath)(void *context, SweepEntry *entry) = nullptr;
    // The zones' exports looked at again, between the name path and the subscription sweeps.
    void (*refreshExports)(void *context) = nullptr;
    // A debug line ("scheduling all guid paths check: 1."); the caller decides whether it is
    // written.
    void (*trace)(void *context, const char *line) = nullptr;
};

// One operation of each kind, made once with the border record.
struct _qzrdBorderOperationRec {
    // The list of active operations, the most recently started at its head.
    _qzrdBorderOperationRec *next = nullptr, *previous = nullptr;
    SweepEntry *cursor = nullptr; // the next entry to check; none: the list is done
    bool timer = false;           // a tick is due at `at` (caller's seconds)
    double at = 0;
    zinq_u32 tickCount = 0;     // ticks run since it started (a restart keeps counting)
    zinq_u32 itemsPerTick = 0;
    zinq_u32 ticksPerPause = 1; // after a tick whose count is a multiple, the pause; else 0 s
    double pause = 0, firstDelay = 0;
    _qzrdBorderOpKind kind = BORDER_OP_ALL_SUBSCRIPTIONS;
    bool active = false;
};

struct BorderSweeps {
    SweepHooks hooks;
    _qzrdBorderOperationRec ops[kBorderOpKinds];
    _qzrdBorderOperationRec *active = nullptr; // head of the active list
    // Heads and tails of the walked lists, by kind.
    SweepEntry *head[kBorderOpKinds] = {}, *tail[kBorderOpKinds] = {};

    BorderSweeps();
    BorderSweeps(const BorderSweeps &) = delete;
    BorderSweeps &operator=(const BorderSweeps &) = delete;
};

// The lists. `all` is the kind of the list of all entries (0, 2 or 4); its queue is the next
// kind. An entry joins the list of all entries behind those with no more hops than it has, and
// leaves both lists with removeSweepEntry; an operation whose cursor is on an entry that leaves
// a list goes on from its successor there, so a running sweep never holds a stale entry.
void addSweepEntry(BorderSweeps &s, _qzrdBorderOpKind all, SweepEntry *entry);
// The same, at a place the caller found (behind `after`; none: at the head), for a caller that
// keeps an index of the list.
void insertSweepEntryAfter(BorderSweeps &s, _qzrdBorderOpKind all, SweepEntry *entry, SweepEntry *after);
void removeSweepEntry(BorderSweeps &s, _qzrdBorderOpKind all, SweepEntry *entry);
void unqueueSweepEntry(BorderSweeps &s, _qzrdBorderOpKind all, SweepEntry *entry);
// Whether the entry waits in the queue of `all` (it is the head or has a predecessor there).
bool sweepEntryQueued(const BorderSweeps &s, _qzrdBorderOpKind all, const SweepEntry *entry);

// An idle operation becomes active (tick count 0, at the head of the active list) with its
// first tick after its first delay; an active one has its next tick moved to the first delay.
// Either way its cursor goes to the head of its list: a restart walks the list again.
void startExtendedBorderOperation(BorderSweeps &s, _qzrdBorderOpKind kind, double now);
// Leaves the active list, without timer or cursor.
void stopExtendedBorderOperation(BorderSweeps &s, _qzrdBorderOpKind kind);
// A designated-router check was scheduled: every active operation stops.
void stopAllExtendedBorderOperations(BorderSweeps &s);

// Requests of a sweep; true when granted. `code` only appears in the debug line. A request is
// refused while designated-router checks are pending or a higher rank runs, and a granted one
// stops the active sweeps of lower rank; within a rank the "all" sweep stops the "specific" one,
// and a "specific" request while the "all" sweep of its rank runs only queues its entry. A
// refused request is not remembered. `entry` may be none: the queue is worked as it is.
bool scheduleAllGuidPathsCheck(BorderSweeps &s, int code, double now);
bool scheduleGuidPathCheck(BorderSweeps &s, SweepEntry *entry, int code, double now);
bool scheduleAllNamePathsCheck(BorderSweeps &s, int code, double now);
bool scheduleNamePathCheck(BorderSweeps &s, SweepEntry *entry, int code, double now);
bool scheduleAllSubscriptionsCheck(BorderSweeps &s, int code, double now);
bool scheduleSubscriptionCheck(BorderSweeps &s, SweepEntry *entry, int code, double now);

// One tick of an operation: up to its items-per-tick entries are checked, the cursor moving on
// before each check; the next tick comes after the pause. The tick that finds the cursor empty
// ends the operation, which requests the next sweep of the cycle.
void continueExtendedBorderOperation(BorderSweeps &s, _qzrdBorderOpKind kind, double now);
// The timer driver: the tick of every active operation that is due at `now`.
void runExtendedBorderOperations(BorderSweeps &s, double now);
// The earliest tick due; none while no operation is active.
std::optional<double> nextExtendedBorderOperation(const BorderSweeps &s);

} // namespace qzrd::border
