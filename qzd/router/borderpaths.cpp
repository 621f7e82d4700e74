// Border name and GUID paths (borderpaths.h). Routing mutex held throughout.
#include "qzd/router/borderpaths.h"

#include "qzd/router/bordertables.h"
#include "qzd/router/msgptr.h"
#include "qzd/router/routerint.h"
#include "libqz/base/hash.h"

namespace qzrd::border {

namespace {

const char *typeText(PathType t)
{
    return t == kNamePath ? "name" : "guid";
}

_qzrdBorderOpKind allKind(PathType t)
{
    return t == kNamePath ? BORDER_OP_ALL_NAME_PATHS : BORDER_OP_ALL_GUID_PATHS;
}

zinq_u32 keyHash(const std::string &s)
{
    return _zinqHash_KeyHash(s.data(), static_cast<zinq_u32>(s.size()));
}

// Slot of a hop count in lengthIndex: 1 hop gives 0, 255 hops give 254. Counts of 256 and more
// share slot 255, and so does an empty list, which therefore sorts last and not first.
size_t slotOf(size_t hops)
{
    return hops == 0 || hops >= 256 ? 255 : hops - 1;
}

// Steps from a sweep record back to the path entry that embeds it. The cast relies on insertEntry
// having set owner to a PathEntry.
PathEntry *ownerOf(SweepEntry *s)
{
    return s == nullptr ? nullptr : static_cast<PathEntry *>(s->owner);
}

} // namespace

// The two numbers of a GUID text, as the debug and display lines write it.
static Guid guidNumbers(const std::string &text)
{
    Guid g{0, 0};
    // A text that does not parse, an absent GUID passed as "" among them, gives 0 0; the reset
    // also wipes whatever a failed parse may have half written.
    if (!parseGuidText(text, &g)) g = Guid{0, 0};
    return g;
}

// Writes one headline for the path and then a line for each further hop; hop 0 is already in the
// headline as the source. A null zone selects the short form for name paths. For GUID paths zone,
// dueTo and rule are ignored.
void logPathChange(const BorderRec &bd, const char *verb, PathType type, const PathInfo &p, const std::string &from,
                   const ZoneRec *zone, const std::string *dueTo, const std::string *rule, int code)
{
    if (!_qzd_DebugBit(kDebugPaths)) return;
    const PathContent &c = p.c;
    const std::string first = c.hops.empty() ? std::string() : c.hops.front();
    const bool ctx = c.context.has_value();
    const std::string context = c.context.value_or("");
    if (type == kNamePath) {
        const Guid g = guidNumbers(c.guid.value_or(""));
        if (zone == nullptr)
            logLine(bd.instance, "%s name path: source %s%s%s%s: [%s]: {[%llu %llu], %d}: from %s (%d):", verb,
                    esc(first).c_str(), ctx ? "(" : "", esc(context).c_str(), ctx ? ")" : "",
                    esc(c.subject.value_or("")).c_str(), static_cast<unsigned long long>(g.hi),
                    static_cast<unsigned long long>(g.lo), static_cast<int>(c.priority), esc(from).c_str(), code);
        else
            logLine(bd.instance,
                    "%s name path: source %s%s%s%s: [%s]: {[%llu %llu], %d}: from %s into %s due to [%s]%s%s%s (%d):",
                    verb, esc(first).c_str(), ctx ? "(" : "", esc(context).c_str(), ctx ? ")" : "",
                    esc(c.subject.value_or("")).c_str(), static_cast<unsigned long long>(g.hi),
                    static_cast<unsigned long long>(g.lo), static_cast<int>(c.priority), esc(from).c_str(),
                    esc(zone->name).c_str(), esc(dueTo != nullptr ? *dueTo : "").c_str(),
                    rule != nullptr ? " and to [" : "", esc(rule != nullptr ? *rule : "").c_str(),
                    rule != nullptr ? "]" : "", code);
        for (size_t i = 1; i < c.hops.size(); ++i) logLine(bd.instance, "\t%s.", esc(c.hops[i]).c_str());
        return;
    }
    const Guid g = guidNumbers(first);
    logLine(bd.instance, "%s guid path: source [%llu %llu]: [%s%s%s%s, %d]: from %s (%d):", verb,
            static_cast<unsigned long long>(g.hi), static_cast<unsigned long long>(g.lo),
            esc(c.name.value_or("")).c_str(), ctx ? "(" : "", esc(context).c_str(), ctx ? ")" : "",
            static_cast<int>(c.priority), esc(from).c_str(), code);
    for (size_t i = 1; i < c.hops.size(); ++i) {
        const Guid h = guidNumbers(c.hops[i]);
        logLine(bd.instance, "\t[%llu %llu].", static_cast<unsigned long long>(h.hi),
                static_cast<unsigned long long>(h.lo));
    }
}

// ---- interning ----

zinq_u32 HopList::hash() const
{
    if (!shared_) return 0;
    if (!shared_->hashed) {
        zinq_u32 h = 0;
        for (const std::string &hop : shared_->list) h += keyHash(hop);
        shared_->hash = h;
        shared_->hashed = true;
    }
    return shared_->hash;
}

// Covers just the fields that intern compares. The context is left out on purpose: two contents
// that differ only there must land in the same bucket to be found equal. As a plain sum it lets
// different contents collide, which intern resolves field by field.
zinq_u32 pathHash(const PathContent &c)
{
    zinq_u32 h = 0;
    if (c.subject) h += keyHash(*c.subject);
    if (c.guid) h += keyHash(*c.guid);
    if (c.name) h += keyHash(*c.name);
    h += c.priority;
    h += c.flags;
    return h + c.hops.hash();
}

// Estimate for one hop list. Strings below 16 characters are taken to fit inside the string
// object; a hop of 20 characters adds sizeof(std::string) plus 21. charge, uncharge and
// receivePaths must all use this one function, or the byte totals drift.
size_t hopListBytes(const HopList &hops)
{
    size_t n = sizeof(HopList::List) + 64; // the list and its shared record
    for (const std::string &hop : hops) n += sizeof(std::string) + (hop.size() >= 16 ? hop.size() + 1 : 0);
    return n;
}

// Estimate of what one entry costs without its hop list, which is counted apart because entries
// share it. A subject of 9 characters adds 2 * 10 = 20 bytes. The result depends on the content
// alone.
size_t pathEntryBytes(const PathContent &c)
{
    // An entry of a short subject with its content record took about 1 KB of a router's
    // resident size (10 000 of one "npth", sanitized build); the route a zone table makes of it,
    // its content one hop longer and the queue items to the peers of other zones come on top:
    // counted at 1.5 KB.
    constexpr size_t kEntryRecords = 1536;
    size_t n = kEntryRecords;
    for (const std::optional<std::string> *t : {&c.subject, &c.guid, &c.name})
        if (*t) n += 2 * (t->value().size() + 1); // in the content and in its longer copy
    // The context is no part of a content's identity: a record may keep another one than the
    // content it was found for has, so its longest is counted.
    return n + 2 * (kMaxBorderName + 1);
}

// Deletes the records whatever their reference counts, so no PathInfo pointer may be used after
// the interner is gone.
PathInterner::~PathInterner()
{
    for (auto &[hash, bucket] : table_)
        for (PathInfo *p : bucket) delete p;
}

PathInterner::SharedHops *PathInterner::findHops(const HopList &hops, zinq_u32 hash) const
{
    auto it = hops_.find(hash);
    if (it == hops_.end()) return nullptr;
    for (SharedHops &s : it->second)
        if (s.hops == hops) return &s;
    return nullptr;
}

// Identity of the list that a new record with these hops would take over, or null when no record
// has them yet. receivePaths uses it to ask, before interning anything, whether the peer already
// pays for the list.
const void *PathInterner::sharedHops(const HopList &hops) const
{
    const SharedHops *s = findHops(hops, hops.hash());
    return s != nullptr ? s->hops.identity() : nullptr;
}

// Returns the one record for this content, with a reference that the caller must give back through
// release. Because equal contents yield the same pointer, the rest of the code compares and keys
// paths by PathInfo pointer. A match keeps the context of the content that came first. `exclude`
// passes over one record, so the caller can get a separate record although that one is equal.
PathInfo *PathInterner::intern(const PathContent &c, const PathInfo *exclude)
{
    const zinq_u32 h = pathHash(c);
    std::vector<PathInfo *> &bucket = table_[h];
    for (PathInfo *p : bucket) {
        if (p == exclude || p->c.priority != c.priority || p->c.flags != c.flags || p->c.hops != c.hops) continue;
        if (p->c.subject != c.subject || p->c.guid != c.guid || p->c.name != c.name) continue;
        ++p->refs;
        return p;
    }
    auto *p = new PathInfo{h, c, 1};
    // The new record shares the list of the records of these hops, or lends its own to those
    // that come.
    const zinq_u32 hh = c.hops.hash();
    // Equal lists end up as one: two subjects over the same hops make two records, one SharedHops
    // with records = 2, and a hopCount_ of 1. The shared identity is what the per-peer hop charge
    // relies on.
    if (SharedHops *s = findHops(c.hops, hh)) {
        p->c.hops = s->hops;
        ++s->records;
    } else {
        hops_[hh].push_back({c.hops, 1});
        ++hopCount_;
    }
    bucket.push_back(p);
    ++count_;
    return p;
}

// Gives back one reference; null is accepted. With the last one the record leaves its bucket, its
// hop list loses a user, and the record is deleted. Emptied buckets are erased so that the maps do
// not grow with contents long gone.
void PathInterner::release(PathInfo *p)
{
    if (p == nullptr || --p->refs != 0) return;
    auto it = table_.find(p->hash);
    if (it != table_.end()) {
        std::erase(it->second, p);
        if (it->second.empty()) table_.erase(it);
    }
    // Read while p is still alive: both the hash and the identity come from its hop list.
    const zinq_u32 hh = p->c.hops.hash();
    if (auto b = hops_.find(hh); b != hops_.end()) {
        std::vector<SharedHops> &lists = b->second;
        for (size_t i = 0; i < lists.size(); ++i) {
            // Identity is enough here, as intern made the records of equal hops share one list.
            // The list's own record goes only when its last user does.
            if (lists[i].hops.identity() != p->c.hops.identity() || --lists[i].records != 0) continue;
            lists.erase(lists.begin() + static_cast<std::ptrdiff_t>(i));
            --hopCount_;
            break;
        }
        if (lists.empty()) hops_.erase(b);
    }
    --count_;
    delete p;
}

// ---- route tables and the border record's part ----

RouteTable::~RouteTable()
{
    for (auto &[name, src] : sources)
        for (auto &[subject, head] : src->chains)
            for (RouteEntry *r = head; r != nullptr;) {
                // The link is read before the node that holds it is deleted.
                RouteEntry *next = r->next;
                delete r;
                r = next;
            }
}

PathTables::~PathTables()
{
    // The pair index owns the listed entries here: insertEntry puts an entry under exactly one
    // key, so it is deleted once.
    for (auto &pairs : pairs)
        for (auto &[key, entries] : pairs)
            for (PathEntry *e : entries) delete e;
}

// ---- entries ----

static void insertEntry(BorderRec &bd, PathEntry *e)
{
    auto &index = bd.paths.lengthIndex[e->type];
    const size_t slot = slotOf(e->info->c.hops.size());
    PathEntry *after = index[slot];
    for (size_t k = slot; after == nullptr && k-- > 0;) after = index[k];
    e->sweep.owner = e;
    e->sweep.hops = static_cast<zinq_u32>(e->info->c.hops.size());
    insertSweepEntryAfter(bd.sweeps, allKind(e->type), &e->sweep, after != nullptr ? &after->sweep : nullptr);
    index[slot] = e;
    bd.paths.pairs[e->type][{e->source, e->info}].push_back(e);
}

// The key holds pointers, so the lookup works only with a record that came from intern. Returns
// null when the source has no entry for it.
static PathEntry *findEntry(BorderRec &bd, PathType type, BorderRouterRec *source, PathInfo *info)
{
    auto it = bd.paths.pairs[type].find({source, info});
    return it == bd.paths.pairs[type].end() || it->second.empty() ? nullptr : it->second.front();
}

// Takes the entry out of the length index, the sweep list and the pair index, then drops the
// reference held for being listed. It does not delete: the caller can still use the entry and its
// content until it calls freePathEntryIfUnused. An entry the indexes do not know is logged and
// left as it is.
void removePathEntry(BorderRec &bd, PathEntry *e)
{
    auto &index = bd.paths.lengthIndex[e->type];
    const size_t slot = slotOf(e->info->c.hops.size());
    if (index[slot] == nullptr) {
        logLine(bd.instance, "unexpected length for path to remove");
        return;
    }
    auto pair = bd.paths.pairs[e->type].find({e->source, e->info});
    if (pair == bd.paths.pairs[e->type].end()) {
        logLine(bd.instance, "unexpected path to remove");
        return;
    }
    // The slot must keep pointing at its last entry, so the predecessor takes over if it has the
    // same slot; otherwise the slot becomes empty. This has to come before removeSweepEntry, while
    // sweep.prev still shows the neighbour.
    if (index[slot] == e) {
        PathEntry *prev = ownerOf(e->sweep.prev);
        index[slot] = prev != nullptr && slotOf(prev->info->c.hops.size()) == slot ? prev : nullptr;
    }
    removeSweepEntry(bd.sweeps, allKind(e->type), &e->sweep);
    std::erase(pair->second, e);
    if (pair->second.empty()) bd.paths.pairs[e->type].erase(pair);
    if (e->refs > 0) --e->refs;
}

// What a peer's entry makes this router hold is counted against the peer and in all; the
// zone's own records originate, they are no outsiders.
static bool countsAgainst(const BorderRouterRec *source)
{
    return source != nullptr && (source->zone == nullptr || source->zone->own != source);
}

// Adds the entry's bytes to its peer and to the total. The hop list is paid for once per peer, at
// its first use: three subjects over the same hops cost three entries but one list. It is doubled
// for the copy that is one hop longer. e->charged keeps only the entry's own part; uncharge works
// out the list's part again from hopUses.
static void charge(BorderRec &bd, PathEntry *e)
{
    if (!countsAgainst(e->source)) return;
    PeerPaths &pp = e->source->paths;
    e->charged = pathEntryBytes(e->info->c);
    size_t n = e->charged;
    if (pp.hopUses[e->info->c.hops.identity()]++ == 0) n += 2 * hopListBytes(e->info->c.hops);
    pp.bytes += n;
    bd.paths.bytes += n;
}

// Before the entry lets go of its content: the hop list's identity is still the one charged.
static void uncharge(BorderRec &bd, PathEntry *e)
{
    // Zero means charge never counted this entry, as for the zone's own records; source may then
    // be null and is not touched.
    if (e->charged == 0) return;
    PeerPaths &pp = e->source->paths;
    size_t n = e->charged;
    if (auto u = pp.hopUses.find(e->info->c.hops.identity()); u != pp.hopUses.end() && --u->second == 0) {
        pp.hopUses.erase(u);
        n += 2 * hopListBytes(e->info->c.hops);
    }
    // The subtraction is clamped because the counters are unsigned and would wrap to a huge value,
    // which would make each later announcement look over the bound.
    pp.bytes -= std::min(pp.bytes, n);
    bd.paths.bytes -= std::min(bd.paths.bytes, n);
    e->charged = 0;
}

// Deletes the entry once nothing refers to it and gives back the records it holds: its content,
// its installed routes and its peer route. It can be called after each step, since an entry that
// is still listed has a reference left and stays. uncharge goes first because it reads the content
// that is released next.
void freePathEntryIfUnused(BorderRec &bd, PathEntry *e)
{
    if (e->refs != 0) return;
    uncharge(bd, e);
    bd.paths.interner.release(e->info);
    for (const InstalledRoute &r : e->installed) bd.paths.interner.release(r.info);
    if (e->peerRoute != nullptr) bd.paths.interner.release(e->peerRoute);
    if (e->source != nullptr) --e->source->paths.entries;
    delete e;
}

static void scheduleCheck(BorderRec &bd, PathEntry *e, int code)
{
    if (e->type == kNamePath) scheduleNamePathCheck(bd.sweeps, &e->sweep, code, now(bd));
    else scheduleGuidPathCheck(bd.sweeps, &e->sweep, code, now(bd));
}

// Entry point for one path announced (add) or withdrawn by a source. It only changes the entry's
// state and queues a check; the chains and the peers are dealt with when that check runs. A
// repeated announcement of an active path changes nothing. The codes mark the caller in the log: a
// received GUID path passes 5, logs 15, and on withdrawal schedules its check with 105.
void updatePath(BorderRec &bd, bool add, PathType type, BorderRouterRec *source, const PathContent &c, int code)
{
    // Interned even for a withdrawal, because entries are found by the record's pointer. The
    // reference is given back on each way out except the last, where the new entry keeps it.
    PathInfo *info = bd.paths.interner.intern(c);
    logPathChange(bd, add ? "Inserting" : "Removing", type, *info, source->name, nullptr, nullptr, nullptr, code + 10);
    if (PathEntry *e = findEntry(bd, type, source, info); e != nullptr) {
        if (!add) {
            if (e->state == kPathDown) {
                logLine(bd.instance, "duplicate down %s path", typeText(type));
            } else if (e->state == kPathActive) {
                e->state = kPathDown;
                scheduleCheck(bd, e, code + 100);
            } else {
                // Not checked yet, so it is in no chain and no peer was told: it can go at once
                // without a withdrawal.
                removePathEntry(bd, e);
                freePathEntryIfUnused(bd, e);
            }
        } else if (e->state == kPathDown) {
            // The path came back before the check for its loss ran. Taking it off the queue hides
            // the short gap, and no peer hears of it.
            e->state = kPathActive;
            unqueueSweepEntry(bd.sweeps, allKind(type), &e->sweep);
        }
        bd.paths.interner.release(info);
        return;
    }
    if (!add) {
        logLine(bd.instance, "unknown down %s path", typeText(type));
        bd.paths.interner.release(info);
        return;
    }
    auto *e = new PathEntry;
    e->info = info;
    e->source = source;
    e->type = type;
    ++source->paths.entries;
    charge(bd, e);
    // insertEntry fills in the sweep record that scheduleCheck then queues, so the two stay in
    // this order.
    insertEntry(bd, e);
    scheduleCheck(bd, e, code);
}

// ---- GUID paths ----

std::vector<PathEntry *> guidChain(const BorderRec &bd, const std::string &origin)
{
    std::vector<PathEntry *> out;
    auto it = bd.paths.origins.find(origin);
    if (it != bd.paths.origins.end())
        for (PathEntry *e = it->second; e != nullptr; e = e->chainNext) out.push_back(e);
    return out;
}

// Whether `a` is strictly better than `b` in a chain: higher priority, or the same and fewer hops.
static bool betterGuidPath(const PathEntry *a, const PathEntry *b)
{
    if (a->info->c.priority != b->info->c.priority) return a->info->c.priority > b->info->c.priority;
    return a->info->c.hops.size() < b->info->c.hops.size();
}

// The zones a path from `source` is told to: every zone but the source's own, unless the path
// is this router's own there.
static std::vector<ZoneRec *> zonesFor(BorderRec &bd, BorderRouterRec *source)
{
    std::vector<ZoneRec *> out;
    ZoneRec *z0 = source->zone;
    const bool own = z0 != nullptr && z0->own == source;
    for (const auto &[guid, z] : bd.zonesByGuid)
        if (z != z0 || own) out.push_back(z);
    return out;
}

// Settles one GUID path after its state changed. A new path is sorted into its origin's chain, an
// active one is offered again, and one that is down, or whose source is down, is unlinked and
// removed. Peers hear only of the chain's head, so just a change of head is queued as a withdrawal
// of the old and an announcement of the new. The entry must have a source, and may be deleted on
// return.
void checkGuidPath(BorderRec &bd, PathEntry *e)
{
    const std::string origin = e->info->c.hops.empty() ? std::string() : e->info->c.hops.front();
    const bool sourceDown = e->source->down;
    const std::vector<ZoneRec *> zones = zonesFor(bd, e->source);
    if (e->state == kPathNew) {
        // `head` refers to the map's slot, so assigning to it changes the chain; `former` keeps
        // the old head for the withdrawal below.
        PathEntry *&head = bd.paths.origins[origin];
        PathEntry *former = head;
        if (head == nullptr || betterGuidPath(e, head)) {
            e->chainNext = head;
            if (head != nullptr) head->chainPrev = e;
            head = e;
        } else {
            // Stops before the first path that is not better than e. In a chain of 1, 2 and 2 hops
            // at one priority, a new path of 2 hops lands right behind the head, ahead of its
            // equals.
            PathEntry *p = head;
            while (p->chainNext != nullptr && betterGuidPath(p->chainNext, e)) p = p->chainNext;
            e->chainPrev = p;
            e->chainNext = p->chainNext;
            if (p->chainNext != nullptr) p->chainNext->chainPrev = e;
            p->chainNext = e;
        }
        e->state = kPathActive;
        if (head == e)
            for (ZoneRec *z : zones) {
                if (former != nullptr) queuePathForPeers(bd, former->info, z, false, kGuidPath);
                queuePathForPeers(bd, e->info, z, true, kGuidPath);
            }
    } else if (e->state == kPathActive && !sourceDown) {
        // Only the head is told: a path behind it is never withdrawn when it goes.
        if (bd.paths.origins[origin] == e)
            for (ZoneRec *z : zones) {
                // The pair looks as if it cancels itself, and for a peer that already has the path
                // it does: the announcement removes the queued withdrawal. A peer that was not
                // sent the path skips the withdrawal and gets the announcement, so only those
                // lacking it are told.
                queuePathForPeers(bd, e->info, z, false, kGuidPath);
                queuePathForPeers(bd, e->info, z, true, kGuidPath);
            }
    } else {
        // An entry in a chain without a predecessor is the head. The test is meaningless for an
        // entry not yet chained, so such an entry must not come here.
        const bool wasHead = e->chainPrev == nullptr;
        PathEntry *next = e->chainNext;
        if (wasHead) {
            if (next != nullptr) bd.paths.origins[origin] = next;
            else bd.paths.origins.erase(origin);
        } else {
            e->chainPrev->chainNext = next;
        }
        if (next != nullptr) next->chainPrev = e->chainPrev;
        e->chainPrev = e->chainNext = nullptr;
        // The entry is only unlisted here; e->info is still needed for the withdrawals below, and
        // a queue takes its own reference to it.
        removePathEntry(bd, e);
        if (wasHead)
            for (ZoneRec *z : zones) {
                queuePathForPeers(bd, e->info, z, false, kGuidPath);
                if (next != nullptr) queuePathForPeers(bd, next->info, z, true, kGuidPath);
            }
    }
    unqueueSweepEntry(bd.sweeps, BORDER_OP_ALL_GUID_PATHS, &e->sweep);
    // A path that was kept is still listed and so survives this call; only a removed one without
    // other references is deleted.
    freePathEntryIfUnused(bd, e);
}

// ---- queues to the peers ----

static void dropQueued(BorderRec &bd, PathQueue &q, PathInfo *info)
{
    auto it = q.items.find(info);
    if (it == q.items.end()) return;
    q.order.erase(it->second);
    q.items.erase(it);
    bd.paths.interner.release(info);
}

// Queues the record for each router of the zone, but only where it changes what that router knows.
// A change waiting in the opposite queue is cancelled instead, so a record is never in both
// queues. What is already sent, or already queued, is not queued again.
void queuePathForPeers(BorderRec &bd, PathInfo *info, ZoneRec *zone, bool announce, PathType type)
{
    for (const auto &[guid, b] : zone->byGuid) {
        PeerPaths::Send &s = b->paths.send[type];
        PathQueue &same = announce ? s.announcements : s.withdrawals;
        PathQueue &opposite = announce ? s.withdrawals : s.announcements;
        if (opposite.items.count(info) != 0) {
            dropQueued(bd, opposite, info);
            continue;
        }
        // Nothing to announce if the peer has the path, nothing to withdraw if it was not sent.
        if ((s.sent.count(info) != 0) == announce || same.items.count(info) != 0) continue;
        PathInterner::retain(info);
        same.order.push_back(info);
        same.items[info] = std::prev(same.order.end());
        // Zero means no send is planned. Setting the current time makes runPathSenders pick the
        // peer up at its next run; a timer already set is left alone.
        if (s.timerAt == 0) {
            s.timerAt = now(bd);
            bd.paths.sending[type].insert(b);
        }
    }
}

// ---- originated paths ----

void originateGuidPath(BorderRec &bd, ZoneRec *z, bool add)
{
    if (z->own == nullptr || z->guidText.empty()) return;
    PathContent c;
    c.hops = {z->guidText};
    c.name = z->name;
    c.priority = kOriginPriority;
    c.context = z->descriptive;
    updatePath(bd, add, kGuidPath, z->own, c, 3);
}

// One path for each subject the hook returns, and one for the inbox subjects in any case. For a
// withdrawal the hook must return the same subjects as at the announcement, since only the paths
// built here are looked up.
void originateNamePaths(BorderRec &bd, ZoneRec *z, bool add)
{
    if (z->own == nullptr) return;
    PathContent c;
    c.hops = {z->name};
    c.guid = z->guidText;
    c.priority = kOriginPriority;
    if (bd.paths.hooks.sourcedSubjects != nullptr)
        for (const std::string &subject : bd.paths.hooks.sourcedSubjects(z)) {
            c.subject = subject;
            updatePath(bd, add, kNamePath, z->own, c, 1);
        }
    c.subject = "_INBOX.>";
    updatePath(bd, add, kNamePath, z->own, c, 2);
}

// ---- sending ----

zinq_status buildPathMessage(PathType type, const PathInfo &p, bool withdrawal, zinqMsg *out)
{
    zinqMsg raw = nullptr;
    if (zinq_status s = zinqMsg_Create(&raw); s != ZINQ_OK) return s;
    MsgPtr msg(raw);
    const PathContent &c = p.c;
    zinq_status s = zinqMsg_AddStringEx(raw, "rtype", type == kNamePath ? "npth" : "gpth", 0);
    // The withdrawal bit is carried only on the wire. It is set or cleared here whatever the
    // content's flags say, and readPathMessage strips it again.
    const zinq_u32 flags = withdrawal ? (c.flags | kWithdrawalFlag) : (c.flags & ~kWithdrawalFlag);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(raw, "flgs", flags, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(raw, "prio", c.priority, 0);
    if (s == ZINQ_OK && c.guid) {
        const Guid g = guidNumbers(*c.guid);
        const zinq_u64 v[2] = {g.hi, g.lo};
        s = zinqMsg_AddU64ArrayEx(raw, "guid", v, 2, 0);
    }
    if (s == ZINQ_OK && c.name) s = zinqMsg_AddStringEx(raw, "name", c.name->c_str(), 0);
    if (s == ZINQ_OK && c.context) s = zinqMsg_AddStringEx(raw, "ctxt", c.context->c_str(), 0);
    // The subject goes into a message of its own as an unnamed field, the form readSubjectList
    // reads. One is sent per message, although the reader accepts several.
    if (s == ZINQ_OK && c.subject) {
        zinqMsg subl = nullptr;
        s = zinqMsg_Create(&subl);
        MsgPtr hold(subl);
        if (s == ZINQ_OK) s = zinqMsg_AddStringAsSubjectEx(subl, nullptr, c.subject->c_str(), 0);
        if (s == ZINQ_OK) s = zinqMsg_AddMsgEx(raw, "subl", subl, 0);
    }
    if (s == ZINQ_OK) {
        zinqMsg list = nullptr;
        s = zinqMsg_Create(&list);
        // If the creation failed, the loop ends at its first test and the status is returned at
        // the end.
        MsgPtr hold(list);
        for (const std::string &hop : c.hops) {
            if (s != ZINQ_OK) break;
            if (type == kNamePath) {
                s = zinqMsg_AddStringEx(list, nullptr, hop.c_str(), 0);
            } else {
                const Guid g = guidNumbers(hop);
                const zinq_u64 v[2] = {g.hi, g.lo};
                s = zinqMsg_AddU64ArrayEx(list, nullptr, v, 2, 0);
            }
        }
        if (s == ZINQ_OK) s = zinqMsg_AddMsgEx(raw, type == kNamePath ? "nlst" : "glst", list, 0);
    }
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(raw, "fctk", 1, 0);
    if (s != ZINQ_OK) return s;
    *out = msg.release();
    return ZINQ_OK;
}

// Sends queued paths to one peer until its credit is used up or an announcement has to wait.
// Withdrawals go first. Announcements are held back for a while after this router's last
// withdrawal to any peer, of either type. When credit runs out with work left, the peer stays in
// `sending` with timerAt 0, and pathCreditReturned resumes.
void sendSomePaths(BorderRec &bd, BorderRouterRec *peer, PathType type)
{
    const double t = now(bd);
    PeerPaths::Send &s = peer->paths.send[type];
    s.timerAt = 0;
    const double hold = kAnnounceHold * bd.timeScale;
    while (s.tokensUsed < kPathCredit) {
        if (s.withdrawals.empty() && s.announcements.empty()) {
            bd.paths.sending[type].erase(peer);
            return;
        }
        const bool withdrawal = !s.withdrawals.empty();
        // With a hold of 2 seconds and a withdrawal at 100, an announcement looked at in second
        // 101 sets the timer to 102 and goes once the clock is past that.
        if (!withdrawal && t <= bd.paths.lastWithdrawal + hold) {
            s.timerAt = bd.paths.lastWithdrawal + hold;
            return;
        }
        PathQueue &q = withdrawal ? s.withdrawals : s.announcements;
        // The record leaves the queue, but the queue's reference stays with this function until
        // the release at the end of the round, so info remains valid throughout.
        PathInfo *info = q.order.front();
        q.order.pop_front();
        q.items.erase(info);
        zinqMsg data = nullptr;
        if (const zinq_status st = buildPathMessage(type, *info, withdrawal, &data); st != ZINQ_OK)
            logLine(bd.instance, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(st));
        else if (!peer->down && bd.paths.hooks.send != nullptr)
            bd.paths.hooks.send(peer, data);
        // The message is destroyed as soon as the hook returns, so the hook must not hold on to
        // it.
        if (data != nullptr) zinqMsg_Destroy(data);
        ++s.tokensUsed;
        if (!withdrawal) {
            // `sent` holds a reference of its own, taken only if the record was not in the set
            // yet. The withdrawal branch gives that one back, separately from the queue's.
            if (s.sent.insert(info).second) PathInterner::retain(info);
        } else {
            if (s.sent.erase(info) != 0) bd.paths.interner.release(info);
            else logLine(bd.instance, "%s:%d: %s.", __FILE__, __LINE__, "withdrawn path was not sent");
            bd.paths.lastWithdrawal = t;
        }
        bd.paths.interner.release(info);
    }
    // The last token may have emptied the queues; the peer then has nothing left to send and
    // leaves the set.
    if (s.withdrawals.empty() && s.announcements.empty()) bd.paths.sending[type].erase(peer);
}

// Called when a peer hands back tokens. The count is clamped, so a peer returning more than it
// used cannot make the unsigned counter wrap. Sending resumes here only if no timer is set;
// otherwise runPathSenders does it when due.
void pathCreditReturned(BorderRec &bd, BorderRouterRec *peer, PathType type, zinq_u32 tokens)
{
    PeerPaths::Send &s = peer->paths.send[type];
    s.tokensUsed -= std::min(tokens, s.tokensUsed);
    if (s.timerAt == 0 && (!s.withdrawals.empty() || !s.announcements.empty())) sendSomePaths(bd, peer, type);
}

void runPathSenders(BorderRec &bd, double t)
{
    for (int type = 0; type < kPathTypes; ++type) {
        // The due peers are collected first because sendSomePaths erases peers from the set this
        // loop walks.
        std::vector<BorderRouterRec *> due;
        for (BorderRouterRec *b : bd.paths.sending[type])
            if (b->paths.send[type].timerAt != 0 && b->paths.send[type].timerAt <= t) due.push_back(b);
        for (BorderRouterRec *b : due) sendSomePaths(bd, b, static_cast<PathType>(type));
    }
}

// Lowers `next` to the earliest planned send. Peers with timerAt 0 are left out: they wait for
// credit, not for a time.
double nextPathSender(const BorderRec &bd, double next)
{
    for (int type = 0; type < kPathTypes; ++type)
        for (BorderRouterRec *b : bd.paths.sending[type])
            if (b->paths.send[type].timerAt != 0) next = std::min(next, b->paths.send[type].timerAt);
    return next;
}

// ---- intake ----

static bool readU32(zinqMsg m, const char *name, zinq_u32 *out, std::string *why)
{
    zinqMsgField f;
    const zinq_status s = zinqMsg_GetFieldEx(m, name, &f, 0);
    if (s == ZINQ_NOT_FOUND) return true;
    if (s != ZINQ_OK || f.type != ZINQMSG_U32) {
        *why = std::string("bad \"") + name + "\"";
        return false;
    }
    *out = f.data.u32;
    return true;
}

// A string field: absent (true, nothing written) or one terminated text.
static bool readText(zinqMsg m, const char *name, std::optional<std::string> *out, std::string *why)
{
    zinqMsgField f;
    const zinq_status s = zinqMsg_GetFieldEx(m, name, &f, 0);
    if (s == ZINQ_NOT_FOUND) return true;
    // The field's size includes the terminator: "abc" has size 4. Comparing strlen with size - 1
    // also refuses a text with a NUL in its middle, which would otherwise be cut short in later
    // use as a C string.
    if (s != ZINQ_OK || f.type != ZINQMSG_STRING || f.size == 0 || f.data.str == nullptr ||
        f.data.str[f.size - 1] != '\0' || strlen(f.data.str) != f.size - 1) {
        *why = std::string("bad \"") + name + "\"";
        return false;
    }
    *out = std::string(f.data.str, f.size - 1);
    return true;
}

// Unlike the two readers above, this one treats an absent field as an error.
static bool readList(zinqMsg m, const char *name, zinqMsg *out, std::string *why)
{
    zinqMsgField f;
    if (zinqMsg_GetFieldEx(m, name, &f, 0) != ZINQ_OK || f.type != ZINQMSG_MSG || f.data.msg == nullptr) {
        *why = std::string("missing or bad \"") + name + "\"";
        return false;
    }
    *out = f.data.msg;
    return true;
}

// Whether a subject's text reads back into the wire form it came from: a token that holds a NUL
// byte passes the wire checks, but its text would end there and name another subject.
static bool sameWire(const char *text, const zinq_u8 *wire, zinq_u32 size)
{
    zinq_u8 again[ZINQ_SUBJECT_MAX_TOTAL + 1];
    const int n = _zinqSubject_InitFromString(again, sizeof again, text);
    return n > 0 && static_cast<zinq_u32>(n) == size && memcmp(again, wire, size) == 0;
}

// Appends the good subjects of the list. A malformed one is skipped and the rest is kept; `bad`
// goes into *why only if nothing is there yet. Fields that are named or not of the subject type
// are passed over without a word.
void readSubjectList(zinqMsg list, std::vector<std::string> *subjects, std::string *why, const char *bad)
{
    zinq_u32 count = 0;
    zinqMsg_GetNumFields(list, &count);
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsgField f;
        if (zinqMsg_GetFieldByIndex(list, &f, i) != ZINQ_OK || !unnamed(f) || f.type != ZINQMSG_SUBJECT) continue;
        const auto *wire = static_cast<const zinq_u8 *>(f.data.buf);
        char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
        // The first two bytes hold the total size, high byte first: 0x01 0x04 is 260. They are
        // compared with the field's size before the library functions run, since those get only
        // the pointer and cannot know where the field ends.
        if (wire == nullptr || f.size < 3 || ((wire[0] << 8) | wire[1]) != static_cast<int>(f.size) ||
            !_zinqSubject_IsValidSubject(wire) || wire[2] == 0 ||
            _zinqSubject_ToString(text, sizeof text, wire) == nullptr || !sameWire(text, wire, f.size)) {
            if (why->empty()) *why = bad;
            continue;
        }
        subjects->emplace_back(text);
    }
}

// Reads a message into a local value and moves it to *out only on success, so a refused message
// leaves *out unchanged. A true result can still come with *why set, when a single subject was
// skipped; callers must go by the result and not by the text.
bool readPathMessage(PathType type, zinqMsg m, ReceivedPaths *out, std::string *why)
{
    ReceivedPaths r;
    PathContent &c = r.content;
    zinq_u32 flags = 0;
    if (!readU32(m, "prio", &c.priority, why) || !readU32(m, "flgs", &flags, why) ||
        !readText(m, "ctxt", &c.context, why))
        return false;
    // The bit becomes `add` and is taken out of the content. A withdrawal thus interns to the same
    // record as the announcement it cancels.
    r.add = (flags & kWithdrawalFlag) == 0;
    c.flags = flags & ~kWithdrawalFlag;
    // pathEntryBytes counts a context at this length at most; a longer one would take more memory
    // than is charged for it.
    if (c.context && c.context->size() > kMaxBorderName) {
        *why = "context too long";
        return false;
    }
    zinqMsg list = nullptr;
    if (type == kNamePath) {
        // A name path names its origin: without one it cannot be told apart from another origin's.
        const zinq_u64 *g = nullptr;
        zinq_u32 n = 0;
        if (zinqMsg_GetU64ArrayEx(m, "guid", &g, &n, 0) != ZINQ_OK || n != 2) {
            *why = "name path without a usable \"guid\"";
            return false;
        }
        c.guid = guidToText(Guid{g[0], g[1]});
        zinqMsg subl = nullptr;
        if (!readList(m, "subl", &subl, why) || !readList(m, "nlst", &list, why)) return false;
        readSubjectList(subl, &r.subjects, why, "bad subject skipped");
    } else {
        if (!readText(m, "name", &c.name, why)) return false;
        if (!c.name || !goodBorderName(*c.name)) {
            *why = "guid path without a good \"name\"";
            return false;
        }
        if (!readList(m, "glst", &list, why)) return false;
    }
    zinq_u32 count = 0;
    zinqMsg_GetNumFields(list, &count);
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsgField f;
        if (zinqMsg_GetFieldByIndex(list, &f, i) != ZINQ_OK || !unnamed(f)) continue;
        if (type == kNamePath) {
            if (f.type != ZINQMSG_STRING || f.size <= 1 || f.data.str == nullptr || f.data.str[f.size - 1] != '\0')
                continue;
            const std::string hop(f.data.str, f.size - 1);
            if (!goodBorderName(hop)) {
                *why = "bad zone name in a name path";
                return false;
            }
            c.hops.push_back(hop);
        } else {
            if (f.type != ZINQMSG_U64ARRAY || f.count != 2 || f.data.array == nullptr) continue;
            const auto *v = static_cast<const zinq_u64 *>(f.data.array);
            c.hops.push_back(guidToText(Guid{v[0], v[1]}));
        }
        // Tested after the hop was added, so a path of exactly kMaxHopsPerPath hops is accepted.
        if (c.hops.size() > kMaxHopsPerPath) {
            *why = "path of too many hops";
            return false;
        }
    }
    // Later code takes the first hop as the path's origin, so a path needs at least one.
    if (c.hops.empty()) {
        *why = "path without hops";
        return false;
    }
    *out = std::move(r);
    return true;
}

// Passes a message's paths on to updatePath. GUID paths are checked for loops and get the peer's
// zone as a further hop; name paths keep their hops and are entered once for each subject.
void receivePaths(BorderRec &bd, BorderRouterRec *peer, PathType type, const ReceivedPaths &r)
{
    PeerPaths &pp = peer->paths;
    // An announcement that would take what the peer, or all peers, make us hold past the bound
    // is dropped (a withdrawal always counts); the first of each bound is logged.
    auto full = [&](const PathContent &c) {
        if (!r.add) return false;
        // The same sum charge would make: the hop list counts only if the peer does not use it
        // yet. With a bound of 10000 and 8000 bytes held, a path of 2000 still fits and one of
        // 2100 is dropped.
        size_t n = pathEntryBytes(c);
        const void *shared = bd.paths.interner.sharedHops(c.hops);
        if (shared == nullptr || pp.hopUses.count(shared) == 0) n += 2 * hopListBytes(c.hops);
        if (pp.bytes + n > bd.paths.peerBound) {
            if (!pp.boundLogged)
                logLine(bd.instance, "Border router %s holds the most path bytes a peer may (%zu): its further paths are dropped.",
                        esc(peer->name).c_str(), bd.paths.peerBound);
            pp.boundLogged = true;
            return true;
        }
        if (bd.paths.bytes + n > bd.paths.totalBound) {
            if (!bd.paths.totalBoundLogged)
                logLine(bd.instance, "The border routers hold the most path bytes they may in all (%zu): further paths are dropped.",
                        bd.paths.totalBound);
            bd.paths.totalBoundLogged = true;
            return true;
        }
        return false;
    };
    if (type == kGuidPath) {
        for (const std::string &hop : r.content.hops)
            if (bd.ownGuids.count(hop) != 0) return; // our own identity: a loop
        if (peer->zone == nullptr) return;
        PathContent c = r.content;
        // Added at the end, so the first hop remains the origin.
        c.hops.push_back(peer->zone->guidText);
        if (full(c)) return;
        updatePath(bd, r.add, kGuidPath, peer, c, 5);
        if (!r.add || !c.name) return;
        std::vector<ZoneRec *> rename;
        for (const auto &[guid, z] : bd.zonesByGuid)
            if (z->dr != nullptr && z->dr == z->own && z->name == *c.name && z->guidText < c.hops.front())
                rename.push_back(z);
        // Run from a separate list, as the hook may change the zone map that was just walked.
        for (ZoneRec *z : rename)
            if (bd.paths.hooks.renameZone != nullptr) bd.paths.hooks.renameZone(z);
        return;
    }
    // One content for all subjects: their paths share its hops.
    PathContent c = r.content;
    for (const std::string &subject : r.subjects) {
        c.subject = subject;
        // Leaves the loop, so once a bound is hit the message's remaining subjects are dropped
        // too.
        if (full(c)) return;
        updatePath(bd, r.add, kNamePath, peer, c, 4);
    }
}

// ---- peers and zones going away ----

static void clearQueue(BorderRec &bd, PathQueue &q)
{
    for (PathInfo *p : q.order) bd.paths.interner.release(p);
    q.order.clear();
    q.items.clear();
}

// Forgets what was queued for and sent to the peer and gives back those references. Nothing is
// sent to it, and the entries received from it are not touched here.
void dropPeerPaths(BorderRec &bd, BorderRouterRec *peer)
{
    for (int type = 0; type < kPathTypes; ++type) {
        PeerPaths::Send &s = peer->paths.send[type];
        clearQueue(bd, s.withdrawals);
        clearQueue(bd, s.announcements);
        for (PathInfo *p : s.sent) bd.paths.interner.release(p);
        s.sent.clear();
        s.timerAt = 0;
        bd.paths.sending[type].erase(peer);
    }
    clearRouteTable(bd, peer->paths.table);
}

// Removes the paths learned from the routers of a zone, at once and not through the check queue,
// so other zones are told what changed. The routers' own sending state goes last, which also
// clears anything the checks above queued for them.
void dropZonePaths(BorderRec &bd, ZoneRec *z)
{
    for (int type = 0; type < kPathTypes; ++type) {
        // Collected first, because removing an entry changes the pair index this loop walks.
        std::vector<PathEntry *> gone;
        for (const auto &[key, entries] : bd.paths.pairs[type])
            if (key.first->zone == z)
                for (PathEntry *e : entries) gone.push_back(e);
        for (PathEntry *e : gone) {
            // A new entry is in no chain yet. checkGuidPath would take its missing predecessor for
            // the mark of a head and replace or erase the origin's real chain.
            if (e->state == kPathNew) {
                removePathEntry(bd, e);
                freePathEntryIfUnused(bd, e);
                continue;
            }
            e->state = kPathDown;
            if (type == kNamePath) checkNamePath(bd, e);
            else checkGuidPath(bd, e);
        }
    }
    // A router may be in both maps; its second turn finds the queues already empty.
    for (const auto &[name, b] : z->byName) dropPeerPaths(bd, b);
    for (const auto &[guid, b] : z->byGuid) dropPeerPaths(bd, b);
    if (z->own != nullptr) dropPeerPaths(bd, z->own);
    clearRouteTable(bd, z->paths.table);
}

// ---- display ----

std::vector<std::string> displayPaths(const BorderRec &bd, PathType type)
{
    std::vector<std::string> out;
    out.emplace_back(type == kNamePath ? "Name Path State:" : "Guid Path State:");
    char line[1024];
    for (SweepEntry *s = bd.sweeps.head[allKind(type)]; s != nullptr; s = s->next) {
        const PathEntry *e = ownerOf(s);
        const PathContent &c = e->info->c;
        const std::string first = c.hops.empty() ? std::string() : c.hops.front();
        const std::string from = e->source != nullptr ? e->source->name : std::string();
        if (type == kNamePath) {
            const Guid g = guidNumbers(c.guid.value_or(""));
            // snprintf cuts a headline at the buffer's size, so long names shorten the line
            // instead of overrunning it.
            snprintf(line, sizeof line,
                     "Received name path: source = %s, subject = [%s], guid = [%llu %llu], priority = %d from %s:",
                     first.c_str(), c.subject.value_or("").c_str(), static_cast<unsigned long long>(g.hi),
                     static_cast<unsigned long long>(g.lo), static_cast<int>(c.priority), from.c_str());
            out.emplace_back(line);
            for (size_t i = 1; i < c.hops.size(); ++i) out.push_back("\t" + c.hops[i]);
        } else {
            const Guid g = guidNumbers(first);
            snprintf(line, sizeof line,
                     "Received guid path: source = [%llu %llu], name = %s, context = %s, priority = %d from %s:",
                     static_cast<unsigned long long>(g.hi), static_cast<unsigned long long>(g.lo),
                     c.name.value_or("").c_str(), c.context.value_or("").c_str(), static_cast<int>(c.priority),
                     from.c_str());
            out.emplace_back(line);
            for (size_t i = 1; i < c.hops.size(); ++i) {
                const Guid h = guidNumbers(c.hops[i]);
                snprintf(line, sizeof line, "\t[%llu %llu]", static_cast<unsigned long long>(h.hi),
                         static_cast<unsigned long long>(h.lo));
                out.emplace_back(line);
            }
        }
    }
    return out;
}

} // namespace qzrd::border
