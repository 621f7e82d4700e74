// Work over every subscription entry of an instance, cut into steps of a batch of entries so
// that the routing mutex is never held for a whole table: the subscriptions a router of a local
// network asks for again ("sreq"), what the routers of a local network that left or restarted
// had asked, and the subjects of the network's stopped sessions. A step follows the last at
// once, and after every 50th one 0.02 s later, so that other work gets the mutex too. Kind 0,
// the recomputation after routing changes, is the interest table's own walk (Interest::step).
#include "qzd/router/routerint.h"

namespace qzrd {

namespace {

constexpr double kStepPause = 0.02;
constexpr int kStepsBeforePause = 50;
// The "metered op" trace lines of the session clean-up.
constexpr unsigned kDebugMetered = 16;

LocalNet *localOf(Instance &inst, int row)
{
    if (row < 1 || row > inst.highestRow()) return nullptr;
    Row &r = inst.rows[static_cast<size_t>(row)];
    return r.inUse ? r.local.get() : nullptr;
}

void meter(Instance &inst, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void meter(Instance &inst, const char *fmt, ...)
{
    if (!_qzd_DebugBit(kDebugMetered)) return;
    char line[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    logLine(inst.name, "%s", esc(line).c_str());
}

// Kind 1: subscribes go out again through the row that asked.
void resubscribeWork(Instance &inst, ExtendedOp &op, const std::string &subject)
{
    inst.interest->resubscribe(subject, op.row);
}

// Kind 3: what the queued routers asked of us for the subject goes.
void routerChangeWork(Instance &inst, ExtendedOp &op, const std::string &subject)
{
    std::vector<int> nodes;
    for (const auto &lname : op.routers)
        if (const int node = inst.ls->findNode(lname); node >= 0) nodes.push_back(node);
    inst.interest->forgetLocalRoutersIn(subject, op.row, nodes);
}

// Kind 3 at its end: the routers that left are freed, those that restarted or lost data are
// greeted and asked for their subscriptions again.
void routerChangeEnded(Instance &inst, ExtendedOp &op)
{
    LocalNet *l = localOf(inst, op.row);
    std::vector<std::string> queued;
    queued.swap(op.routers);
    if (l == nullptr) return;
    const std::string designated =
        l->designated >= 0 ? l->routers[static_cast<size_t>(l->designated)].lname : "";
    for (const auto &lname : queued) {
        for (size_t i = 1; i < l->routers.size(); ++i) {
            LocalRouter &r = l->routers[i];
            if (r.lname != lname) continue;
            if (r.excluded) {
                l->routers.erase(l->routers.begin() + static_cast<std::ptrdiff_t>(i));
            } else if (r.resync) {
                r.resync = false;
                sendHello(inst, op.row);
                sendSubscriptionRequest(inst, op.row, lname);
            }
            break;
        }
    }
    // The designated router's place in the list follows the entries that went.
    l->designated = -1;
    for (size_t i = 0; i < l->routers.size() && !designated.empty(); ++i)
        if (l->routers[i].lname == designated) l->designated = static_cast<int>(i);
}

InterestTracker *trackerOf(Instance &inst, int row)
{
    LocalNet *l = localOf(inst, row);
    return l != nullptr ? l->tracker.get() : nullptr;
}

// Kind 4: the stopped sessions that hold the subject let it go.
void removeSessionWork(Instance &inst, ExtendedOp &op, const std::string &subject)
{
    if (InterestTracker *t = trackerOf(inst, op.row)) op.released += t->releaseDefunct(subject);
}

bool removeSessionDone(Instance &inst, ExtendedOp &op)
{
    InterestTracker *t = trackerOf(inst, op.row);
    return t == nullptr || !t->hasDefunct();
}

// Kind 4 at the end of a walk: sessions still holding subjects (entries made behind the cursor)
// are walked for again; a walk that released nothing releases the rest at once, so that a
// subject without an entry cannot keep the walk going.
bool removeSessionWalkEnded(Instance &inst, ExtendedOp &op)
{
    InterestTracker *t = trackerOf(inst, op.row);
    if (t == nullptr || !t->hasDefunct()) return false;
    LocalNet *l = localOf(inst, op.row);
    if (op.released == 0) {
        t->releaseAllDefunct();
        return false;
    }
    op.released = 0;
    meter(inst, "metered op: reset REMOVE_SESSION: %s, subCount: %zu, defunctSessions: %zu.",
          l->lname.c_str(), inst.interest->entries().size(), t->defunctCount());
    return true;
}

void removeSessionEnded(Instance &inst, ExtendedOp &op)
{
    if (LocalNet *l = localOf(inst, op.row))
        meter(inst, "metered op: finished REMOVE_SESSION: %s.", l->lname.c_str());
}

struct OperationKindRec {
    OperationKind kind;
    int batch;               // entries per step
    bool restartWhenRunning; // a new start of a running operation walks again from the first entry
    void (*work)(Instance &, ExtendedOp &, const std::string &subject);
    bool (*done)(Instance &, ExtendedOp &);       // nothing left to do: ends before the walk does
    bool (*walkEnded)(Instance &, ExtendedOp &);  // true: walk again from the first entry
    void (*ended)(Instance &, ExtendedOp &);
};

constexpr OperationKindRec kOperationKinds[] = {
    {kOpSendSubscriptions, 40, true, resubscribeWork, nullptr, nullptr, nullptr},
    {kOpLocalRouterChange, 10, true, routerChangeWork, nullptr, nullptr, routerChangeEnded},
    {kOpRemoveSession, 100, false, removeSessionWork, removeSessionDone, removeSessionWalkEnded,
     removeSessionEnded},
};

constexpr bool sortedByKind(const OperationKindRec *first, const OperationKindRec *last)
{
    for (const OperationKindRec *k = first; k + 1 < last; ++k)
        if (k->kind >= (k + 1)->kind) return false;
    return true;
}
static_assert(sortedByKind(std::begin(kOperationKinds), std::end(kOperationKinds)));

const OperationKindRec &operationKindOf(int kind)
{
    for (const auto &k : kOperationKinds)
        if (k.kind == kind) return k;
    ZINQ_ASSERT(!"an operation of a known kind");
    return kOperationKinds[0];
}

// One step: up to a batch of entries from the cursor, then the next step, the next walk or the
// end.
void stepOperation(Instance &inst, ExtendedOp &op, double now)
{
    const OperationKindRec &k = operationKindOf(op.kind);
    const auto &entries = inst.interest->entries();
    auto it = op.fromStart ? entries.begin() : entries.lower_bound(op.cursor);
    op.fromStart = false;
    bool done = false;
    for (int n = 0; n < k.batch && it != entries.end(); ++n) {
        if (k.done != nullptr && k.done(inst, op)) {
            done = true;
            break;
        }
        const std::string subject = it->first;
        ++it;
        const bool last = it == entries.end();
        if (!last) op.cursor = it->first;
        k.work(inst, op, subject);
        if (op.fromStart) break; // started again by the work itself
        it = last ? entries.end() : entries.lower_bound(op.cursor);
    }
    if (!done) {
        bool again = op.fromStart || it != entries.end();
        if (!again && k.walkEnded != nullptr && k.walkEnded(inst, op)) {
            op.fromStart = true;
            again = true;
        }
        if (again) {
            ++op.steps;
            op.at = now + (op.steps % kStepsBeforePause == 0 ? kStepPause : 0);
            return;
        }
    }
    op.active = false;
    if (k.ended != nullptr) k.ended(inst, op);
}

} // namespace

// Starts the row's operation of that kind, created on first use. A running one keeps going, or
// for the kinds that say so walks again from the first entry.
void startOperation(Instance &inst, int row, OperationKind kind)
{
    const OperationKindRec &k = operationKindOf(kind);
    ExtendedOp &op = inst.operations[{row, kind}];
    op.kind = kind;
    op.row = row;
    if (op.active && !k.restartWhenRunning) return;
    if (!op.active) {
        op.active = true;
        op.steps = 0;
        op.released = 0;
        op.at = monotonic();
        if (kind == kOpRemoveSession)
            if (LocalNet *l = localOf(inst, row); l != nullptr && l->tracker)
                meter(inst,
                      "metered op: start REMOVE_SESSION: %s, subCount: %zu, inProgress: %d, "
                      "defunctSessions: %zu.",
                      l->lname.c_str(), inst.interest->entries().size(), 0, l->tracker->defunctCount());
    }
    op.fromStart = true;
    wakeLoop();
}

// A router of a local network left (excluded) or must be asked again (resync): what it asked
// of us goes, entry by entry, before either is settled.
void queueLocalRouterChange(Instance &inst, int row, const std::string &lname)
{
    ExtendedOp &op = inst.operations[{row, kOpLocalRouterChange}];
    if (std::find(op.routers.begin(), op.routers.end(), lname) == op.routers.end())
        op.routers.push_back(lname);
    startOperation(inst, row, kOpLocalRouterChange);
}

void operationSteps(Instance &inst, double now)
{
    std::vector<std::pair<int, int>> due;
    for (const auto &[key, op] : inst.operations)
        if (op.active && now >= op.at) due.push_back(key);
    for (const auto &key : due) {
        auto it = inst.operations.find(key);
        if (it != inst.operations.end() && it->second.active) stepOperation(inst, it->second, now);
    }
}

double nextOperationStep(const Instance &inst, double next)
{
    for (const auto &[key, op] : inst.operations)
        if (op.active) next = std::min(next, op.at);
    return next;
}

// The row is gone: its operations end with it (what they would change went with the row).
void dropOperations(Instance &inst, int row)
{
    std::erase_if(inst.operations, [row](const auto &kv) { return kv.first.first == row; });
}

} // namespace qzrd
