// The extended border operations (bordersweep.h).
#include "qzd/router/bordersweep.h"

#include <cstdio>
#include <initializer_list>

#include "libqz/base/log.h"

namespace qzrd::border {

namespace {

// Per kind: entries checked a tick, the pause after a tick, the delay of the first tick.
struct KindTiming {
    // Must equal the row's index, because the tables are read as kTimings[k]; timingsByKind checks
    // it at compile time.
    _qzrdBorderOpKind kind;
    zinq_u32 itemsPerTick;
    double pause, firstDelay; // seconds
};
// A tick that checks its full share does not yet know whether the list is done. With 10 items a
// tick, 25 entries take three ticks (10, 10, 5 and the end), and 20 entries also take three, the
// last finding only the end.
constexpr KindTiming kTimings[kBorderOpKinds] = {
    {BORDER_OP_ALL_SUBSCRIPTIONS, 10, 0.2, 0.5},
    {BORDER_OP_SPECIFIC_SUBSCRIPTIONS, 10, 0.2, 0.2},
    {BORDER_OP_ALL_NAME_PATHS, 1, 0.02, 0.5},
    {BORDER_OP_SPECIFIC_NAME_PATHS, 1, 0.02, 0.5},
    {BORDER_OP_ALL_GUID_PATHS, 1, 0.02, 0.5},
    {BORDER_OP_SPECIFIC_GUID_PATHS, 1, 0.02, 0.5},
};
// Stops the build when a row is out of step with the enum. The check also pins the values the code
// below relies on: each specific kind directly follows its all kind, and the path kinds are
// contiguous.
constexpr bool timingsByKind()
{
    for (int k = 0; k < kBorderOpKinds; ++k)
        if (kTimings[k].kind != k) return false;
    return true;
}
static_assert(timingsByKind());

// What an operation that ran to its end requests next: the cycle after the DR checks. The export
// refresh runs before the subscriptions are looked at.
struct ChainStep {
    // The kind that has just ended; equal to the row's index, as chainByKind checks.
    _qzrdBorderOpKind done;
    bool refreshExports;
    void (*request)(BorderSweeps &s, double now); // none: the cycle ends
};
// A full cycle goes from all guid paths to specific guid paths, all name paths, specific name
// paths, all subscriptions and specific subscriptions. The null entry in some requests adds
// nothing to the queue; it only starts the sweep over what already waits there. A request refused
// by its schedule function ends the cycle at that point.
constexpr ChainStep kChain[kBorderOpKinds] = {
    {BORDER_OP_ALL_SUBSCRIPTIONS, false,
     [](BorderSweeps &s, double now) { scheduleSubscriptionCheck(s, nullptr, 3, now); }},
    {BORDER_OP_SPECIFIC_SUBSCRIPTIONS, false, nullptr},
    {BORDER_OP_ALL_NAME_PATHS, false,
     [](BorderSweeps &s, double now) { scheduleNamePathCheck(s, nullptr, 1, now); }},
    {BORDER_OP_SPECIFIC_NAME_PATHS, true,
     [](BorderSweeps &s, double now) { scheduleAllSubscriptionsCheck(s, 2, now); }},
    {BORDER_OP_ALL_GUID_PATHS, false,
     [](BorderSweeps &s, double now) { scheduleGuidPathCheck(s, nullptr, 2, now); }},
    {BORDER_OP_SPECIFIC_GUID_PATHS, false,
     [](BorderSweeps &s, double now) { scheduleAllNamePathsCheck(s, 1, now); }},
};
constexpr bool chainByKind()
{
    for (int k = 0; k < kBorderOpKinds; ++k)
        if (kChain[k].done != k) return false;
    return true;
}
static_assert(chainByKind());

// The kinds, highest rank first, in the order of the cycle.
constexpr _qzrdBorderOpKind kByRank[kBorderOpKinds] = {
    BORDER_OP_ALL_GUID_PATHS, BORDER_OP_SPECIFIC_GUID_PATHS, BORDER_OP_ALL_NAME_PATHS,
    BORDER_OP_SPECIFIC_NAME_PATHS, BORDER_OP_ALL_SUBSCRIPTIONS, BORDER_OP_SPECIFIC_SUBSCRIPTIONS,
};

bool isQueue(int kind)
{
    // Odd kinds sweep a queue of specific entries, even kinds the full list. An entry has separate
    // links for each, so it can be in both at once.
    return kind % 2 == 1;
}

// The links of an entry in the list of a kind.
SweepEntry *&nextIn(int kind, SweepEntry *e)
{
    // Returned by reference so that callers can assign the link as well as read it.
    return isQueue(kind) ? e->queueNext : e->next;
}
SweepEntry *&prevIn(int kind, SweepEntry *e)
{
    return isQueue(kind) ? e->queuePrev : e->prev;
}

bool inList(const BorderSweeps &s, int kind, const SweepEntry *e)
{
    // Only the head has no predecessor, so being the head or having one proves membership. This
    // holds because unlink clears both links of an entry it takes out.
    const SweepEntry *prev = isQueue(kind) ? e->queuePrev : e->prev;
    return s.head[kind] == e || prev != nullptr;
}

void unlink(BorderSweeps &s, int kind, SweepEntry *e)
{
    if (!inList(s, kind, e)) return;
    // The sweep of this list goes on from the successor.
    _qzrdBorderOperationRec &op = s.ops[kind];
    // Has to happen before the links are cleared below, or the sweep would lose its place and end
    // early.
    if (op.cursor == e) op.cursor = nextIn(kind, e);
    // Both are references into the entry itself, so the neighbours must be joined before the two
    // are reset. Taking B out of A, B, C makes A point to C and C back to A; taking out a lone
    // entry leaves head and tail null.
    SweepEntry *&next = nextIn(kind, e), *&prev = prevIn(kind, e);
    (prev != nullptr ? nextIn(kind, prev) : s.head[kind]) = next;
    (next != nullptr ? prevIn(kind, next) : s.tail[kind]) = prev;
    next = prev = nullptr;
}

// The entry must not be in this list yet. In an empty list it becomes the tail as well as the
// head.
void pushFront(BorderSweeps &s, int kind, SweepEntry *e)
{
    nextIn(kind, e) = s.head[kind];
    prevIn(kind, e) = nullptr;
    (s.head[kind] != nullptr ? prevIn(kind, s.head[kind]) : s.tail[kind]) = e;
    s.head[kind] = e;
}

bool pending(const BorderSweeps &s)
{
    // Without the hook, no DR checks count as pending and requests are let through.
    return s.hooks.drChecksPending != nullptr && s.hooks.drChecksPending(s.hooks.context) != 0;
}

bool running(const BorderSweeps &s, _qzrdBorderOpKind kind)
{
    return s.ops[kind].active;
}

bool pathSweepRuns(const BorderSweeps &s)
{
    // Covers the four path kinds as a range, which depends on their enum values being consecutive.
    for (int k = BORDER_OP_ALL_NAME_PATHS; k <= BORDER_OP_SPECIFIC_GUID_PATHS; ++k)
        if (s.ops[k].active) return true;
    return false;
}

// Stopping a queue's sweep leaves its entries linked, so they wait for the next sweep of that
// queue.
void stopWhereActive(BorderSweeps &s, std::initializer_list<_qzrdBorderOpKind> kinds)
{
    for (_qzrdBorderOpKind k : kinds)
        if (running(s, k)) stopExtendedBorderOperation(s, k);
}

void trace(const BorderSweeps &s, const char *what, int code)
{
    if (s.hooks.trace == nullptr) return;
    char line[96];
    // A longer text is cut off at the buffer's size rather than overrunning it.
    snprintf(line, sizeof line, "scheduling %s check: %d.", what, code);
    s.hooks.trace(s.hooks.context, line);
}

// Pushes an entry that does not wait yet at the front of the queue `queue`; a sweep of that
// queue looks at it next.
void enqueue(BorderSweeps &s, _qzrdBorderOpKind queue, SweepEntry *entry)
{
    // A null entry is a request for the sweep alone. One that already waits keeps its place, and
    // the cursor is not moved for it.
    if (entry == nullptr || inList(s, queue, entry)) return;
    pushFront(s, queue, entry);
    // Without this the new front entry would lie behind the cursor and be missed. With B and C
    // queued and the cursor at C, adding A sends the sweep to A, then B if it still waits, then C.
    if (running(s, queue)) s.ops[queue].cursor = entry;
}

void arm(_qzrdBorderOperationRec &op, double at)
{
    op.timer = true;
    op.at = at;
}

// Hands one entry to the hook of its kind. The entry is not taken off its queue here; that goes
// through unqueueSweepEntry or removeSweepEntry.
void check(BorderSweeps &s, _qzrdBorderOpKind kind, SweepEntry *e)
{
    const SweepHooks &h = s.hooks;
    switch (kind) {
    case BORDER_OP_ALL_SUBSCRIPTIONS:
    case BORDER_OP_SPECIFIC_SUBSCRIPTIONS: {
        std::string subject;
        // The subject hook is required for subscription sweeps, even when no check hook is set;
        // failing to name the subject is an assertion failure.
        if (h.subscriptionSubject == nullptr || !h.subscriptionSubject(h.context, e, &subject))
            _zinq_assertFailed(__FILE__, __LINE__, "");
        if (h.checkSubscription != nullptr) h.checkSubscription(h.context, e, subject);
        break;
    }
    case BORDER_OP_ALL_NAME_PATHS:
    case BORDER_OP_SPECIFIC_NAME_PATHS:
        if (h.checkNamePath != nullptr) h.checkNamePath(h.context, e);
        break;
    case BORDER_OP_ALL_GUID_PATHS:
    case BORDER_OP_SPECIFIC_GUID_PATHS:
        if (h.checkGuidPath != nullptr) h.checkGuidPath(h.context, e);
        break;
    }
}

void complete(BorderSweeps &s, _qzrdBorderOpKind kind, double now)
{
    // The stop must come before the follow-up request. scheduleAllSubscriptionsCheck, for one,
    // refuses while a path sweep is active, so a specific name path sweep still marked active
    // would block its own successor.
    if (running(s, kind)) stopExtendedBorderOperation(s, kind);
    const ChainStep &step = kChain[kind];
    if (step.refreshExports && s.hooks.refreshExports != nullptr) s.hooks.refreshExports(s.hooks.context);
    if (step.request != nullptr) step.request(s, now);
}

} // namespace

BorderSweeps::BorderSweeps()
{
    // Only these four fields come from the table; ticksPerPause keeps the value it has from its
    // declaration.
    for (int k = 0; k < kBorderOpKinds; ++k) {
        _qzrdBorderOperationRec &op = ops[k];
        op.kind = kTimings[k].kind;
        op.itemsPerTick = kTimings[k].itemsPerTick;
        op.pause = kTimings[k].pause;
        op.firstDelay = kTimings[k].firstDelay;
    }
}

// ---- lists ----

void addSweepEntry(BorderSweeps &s, _qzrdBorderOpKind all, SweepEntry *entry)
{
    if (inList(s, all, entry)) return;
    // Behind the last entry with no more hops (from the tail: new paths are mostly the longer).
    SweepEntry *after = s.tail[all];
    while (after != nullptr && after->hops > entry->hops) after = after->prev;
    // With hops 1, 2, 2, 4 in the list, a new entry of 2 goes behind the second 2. When all have
    // more hops, `after` is null and the entry becomes the head.
    insertSweepEntryAfter(s, all, entry, after);
}

// `after` must be in this same list, or null for the front. The hop order is not checked here, so
// the caller has to pick a fitting position. The plain links are used directly, which is right
// only for an even kind.
void insertSweepEntryAfter(BorderSweeps &s, _qzrdBorderOpKind all, SweepEntry *entry, SweepEntry *after)
{
    if (inList(s, all, entry)) return;
    if (after == nullptr) {
        pushFront(s, all, entry);
        return;
    }
    entry->prev = after;
    entry->next = after->next;
    (after->next != nullptr ? after->next->prev : s.tail[all]) = entry;
    after->next = entry;
}

void removeSweepEntry(BorderSweeps &s, _qzrdBorderOpKind all, SweepEntry *entry)
{
    // The queue belonging to a list is the kind after it. An entry must leave both before it is
    // freed, and unlink moves a cursor standing on it, so removal during a sweep is allowed.
    unlink(s, all + 1, entry);
    unlink(s, all, entry);
}

void unqueueSweepEntry(BorderSweeps &s, _qzrdBorderOpKind all, SweepEntry *entry)
{
    unlink(s, all + 1, entry);
}

bool sweepEntryQueued(const BorderSweeps &s, _qzrdBorderOpKind all, const SweepEntry *entry)
{
    return inList(s, all + 1, entry);
}

// ---- operations ----

void startExtendedBorderOperation(BorderSweeps &s, _qzrdBorderOpKind kind, double now)
{
    _qzrdBorderOperationRec &op = s.ops[kind];
    // An operation already running keeps its tick count and its place among the active ones; only
    // its timer and cursor start over.
    if (!op.active) {
        op.active = true;
        op.tickCount = 0;
        op.previous = nullptr;
        op.next = s.active;
        if (s.active != nullptr) s.active->previous = &op;
        s.active = &op;
    }
    // A repeated request pushes the first tick back. With a delay of 0.5, a start at 10.0 is due
    // at 10.5, and another at 10.3 moves that to 10.8.
    arm(op, now + op.firstDelay);
    op.cursor = s.head[kind];
}

void stopExtendedBorderOperation(BorderSweeps &s, _qzrdBorderOpKind kind)
{
    _qzrdBorderOperationRec &op = s.ops[kind];
    // An inactive operation has no predecessor either, so without this test stopping one would
    // overwrite the head of the active list.
    if (op.active) {
        (op.previous != nullptr ? op.previous->next : s.active) = op.next;
        if (op.next != nullptr) op.next->previous = op.previous;
    }
    op.next = op.previous = nullptr;
    op.timer = false;
    op.active = false;
    op.cursor = nullptr;
}

void stopAllExtendedBorderOperations(BorderSweeps &s)
{
    while (s.active != nullptr) stopExtendedBorderOperation(s, s.active->kind);
}

// ---- requests, by rank ----

bool scheduleAllGuidPathsCheck(BorderSweeps &s, int code, double now)
{
    // A refusal changes nothing: no sweep is stopped or started. The other requests refuse the
    // same way, and those with an entry do not queue it.
    if (pending(s)) return false;
    stopWhereActive(s, {BORDER_OP_SPECIFIC_SUBSCRIPTIONS, BORDER_OP_ALL_SUBSCRIPTIONS, BORDER_OP_SPECIFIC_NAME_PATHS,
                        BORDER_OP_ALL_NAME_PATHS, BORDER_OP_SPECIFIC_GUID_PATHS});
    if (!running(s, BORDER_OP_ALL_GUID_PATHS)) trace(s, "all guid paths", code);
    startExtendedBorderOperation(s, BORDER_OP_ALL_GUID_PATHS, now);
    return true;
}

bool scheduleGuidPathCheck(BorderSweeps &s, SweepEntry *entry, int code, double now)
{
    if (pending(s)) return false;
    // Queued even while the sweep of all guid paths runs: when that one ends, the chain starts the
    // specific sweep, which finds the entry waiting.
    enqueue(s, BORDER_OP_SPECIFIC_GUID_PATHS, entry);
    stopWhereActive(s, {BORDER_OP_SPECIFIC_SUBSCRIPTIONS, BORDER_OP_ALL_SUBSCRIPTIONS, BORDER_OP_SPECIFIC_NAME_PATHS,
                        BORDER_OP_ALL_NAME_PATHS});
    if (!running(s, BORDER_OP_ALL_GUID_PATHS) && !running(s, BORDER_OP_SPECIFIC_GUID_PATHS)) {
        trace(s, "specific guid paths", code);
        startExtendedBorderOperation(s, BORDER_OP_SPECIFIC_GUID_PATHS, now);
    }
    return true;
}

bool scheduleAllNamePathsCheck(BorderSweeps &s, int code, double now)
{
    // A guid path sweep leads on to all name paths through the chain, so a request made meanwhile
    // is turned down rather than remembered.
    if (pending(s) || running(s, BORDER_OP_ALL_GUID_PATHS) || running(s, BORDER_OP_SPECIFIC_GUID_PATHS))
        return false;
    stopWhereActive(s, {BORDER_OP_SPECIFIC_SUBSCRIPTIONS, BORDER_OP_ALL_SUBSCRIPTIONS, BORDER_OP_SPECIFIC_NAME_PATHS});
    if (!running(s, BORDER_OP_ALL_NAME_PATHS)) trace(s, "all name paths", code);
    startExtendedBorderOperation(s, BORDER_OP_ALL_NAME_PATHS, now);
    return true;
}

bool scheduleNamePathCheck(BorderSweeps &s, SweepEntry *entry, int code, double now)
{
    if (pending(s) || running(s, BORDER_OP_ALL_GUID_PATHS) || running(s, BORDER_OP_SPECIFIC_GUID_PATHS))
        return false;
    enqueue(s, BORDER_OP_SPECIFIC_NAME_PATHS, entry);
    stopWhereActive(s, {BORDER_OP_SPECIFIC_SUBSCRIPTIONS, BORDER_OP_ALL_SUBSCRIPTIONS});
    // A running sweep is left as it is, without a new delay; if it is the specific one, enqueue
    // has already turned its cursor to the entry.
    if (!running(s, BORDER_OP_ALL_NAME_PATHS) && !running(s, BORDER_OP_SPECIFIC_NAME_PATHS)) {
        trace(s, "specific name paths", code);
        startExtendedBorderOperation(s, BORDER_OP_SPECIFIC_NAME_PATHS, now);
    }
    return true;
}

bool scheduleAllSubscriptionsCheck(BorderSweeps &s, int code, double now)
{
    // The path sweeps rank higher, and their chain ends in a check of all subscriptions.
    if (pending(s) || pathSweepRuns(s)) return false;
    stopWhereActive(s, {BORDER_OP_SPECIFIC_SUBSCRIPTIONS});
    if (!running(s, BORDER_OP_ALL_SUBSCRIPTIONS)) trace(s, "all subscriptions", code);
    startExtendedBorderOperation(s, BORDER_OP_ALL_SUBSCRIPTIONS, now);
    return true;
}

bool scheduleSubscriptionCheck(BorderSweeps &s, SweepEntry *entry, int code, double now)
{
    if (pending(s) || pathSweepRuns(s)) return false;
    enqueue(s, BORDER_OP_SPECIFIC_SUBSCRIPTIONS, entry);
    // While all subscriptions are being swept the entry just waits, since the end of that sweep
    // requests the specific one.
    if (!running(s, BORDER_OP_ALL_SUBSCRIPTIONS) && !running(s, BORDER_OP_SPECIFIC_SUBSCRIPTIONS)) {
        trace(s, "specific subscriptions", code);
        startExtendedBorderOperation(s, BORDER_OP_SPECIFIC_SUBSCRIPTIONS, now);
    }
    return true;
}

// ---- the driver ----

void continueExtendedBorderOperation(BorderSweeps &s, _qzrdBorderOpKind kind, double now)
{
    _qzrdBorderOperationRec &op = s.ops[kind];
    // Cleared before the checks so that a timer found set after one can only mean the operation
    // was restarted meanwhile.
    op.timer = false;
    for (zinq_u32 i = 0; i < op.itemsPerTick; ++i) {
        SweepEntry *e = op.cursor;
        if (e == nullptr) {
            complete(s, kind, now);
            return;
        }
        // Advanced before the check, which may take `e` out of the list. If the check removes the
        // successor instead, unlink moves the cursor on.
        op.cursor = nextIn(kind, e);
        check(s, kind, e);
        // The check stopped this sweep (a request of a higher rank), or restarted it, which set
        // its cursor and timer afresh.
        if (!op.active || op.timer) return;
    }
    ++op.tickCount;
    // The pause applies only after each ticksPerPause ticks, which must not be zero; the ticks
    // between are due at once, at the next run.
    arm(op, now + (op.tickCount % op.ticksPerPause == 0 ? op.pause : 0));
}

void runExtendedBorderOperations(BorderSweeps &s, double now)
{
    // A tick may stop and start others: the due ones are taken first, each run if still due.
    bool due[kBorderOpKinds] = {};
    for (const _qzrdBorderOperationRec *op = s.active; op != nullptr; op = op->next)
        due[op->kind] = op->timer && now >= op->at;
    // Higher ranks go first, so a tick that stops lower sweeps does so before they run. Each kind
    // gets at most one tick a call, even if it is due again at once, and a sweep started during
    // this pass waits for a later one.
    for (_qzrdBorderOpKind k : kByRank) {
        const _qzrdBorderOperationRec &op = s.ops[k];
        if (due[k] && op.active && op.timer && now >= op.at) continueExtendedBorderOperation(s, k, now);
    }
}

std::optional<double> nextExtendedBorderOperation(const BorderSweeps &s)
{
    // Empty when no active operation has a timer set. The time may already have passed, in which
    // case a run is due now.
    std::optional<double> next;
    for (const _qzrdBorderOperationRec *op = s.active; op != nullptr; op = op->next)
        if (op->timer && (!next || op->at < *next)) next = op->at;
    return next;
}

} // namespace qzrd::border
