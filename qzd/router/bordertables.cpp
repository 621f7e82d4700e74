// Zone routing tables (bordertables.h). Routing mutex held throughout.
#include "qzd/router/bordertables.h"

#include "qzd/router/interest.h"
#include "qzd/router/routerint.h"

namespace qzrd::border {

namespace {

// The order of wire forms: the shorter total first, then byte by byte.
int compareSubjects(const std::string &a, const std::string &b)
{
    zinq_u8 wa[ZINQ_SUBJECT_MAX_TOTAL + 1], wb[ZINQ_SUBJECT_MAX_TOTAL + 1];
    // If either text fails to parse there is no wire form to compare, and the pair falls back to
    // plain string order.
    if (_zinqSubject_InitFromString(wa, sizeof wa, a.c_str()) < 0 ||
        _zinqSubject_InitFromString(wb, sizeof wb, b.c_str()) < 0)
        return a.compare(b);
    return _zinqSubject_Compare(wa, wb);
}

// The pattern of the subjects both take, or none.
std::optional<std::string> intersection(const std::string &a, const std::string &b)
{
    zinq_u8 wa[ZINQ_SUBJECT_MAX_TOTAL + 1], wb[ZINQ_SUBJECT_MAX_TOTAL + 1], out[ZINQ_SUBJECT_MAX_TOTAL + 1];
    char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
    // A text that fails to parse, or a result that cannot be turned back into text, counts as no
    // overlap, so callers need only test for an empty optional.
    if (_zinqSubject_InitFromString(wa, sizeof wa, a.c_str()) < 0 ||
        _zinqSubject_InitFromString(wb, sizeof wb, b.c_str()) < 0 ||
        _zinqSubject_Intersection(wa, wb, out, sizeof out) != 1 ||
        _zinqSubject_ToString(text, sizeof text, out) == nullptr)
        return std::nullopt;
    return std::string(text);
}

// The reference points into the content of `p`, so it holds only while `p` does. A content without
// a subject reads as the shared empty string.
const std::string &subjectOf(const PathInfo *p)
{
    static const std::string none;
    return p->c.subject ? *p->c.subject : none;
}

std::string peerName(const BorderRouterRec *b)
{
    return b != nullptr ? b->name : std::string();
}

// A content with one more hop, interned (never `exclude` itself).
PathInfo *withHop(BorderRec &bd, const PathInfo *p, const std::string &hop, const PathInfo *exclude)
{
    // Contents are shared between entries and tables, so the hop goes onto a copy. The caller owns
    // the reference that interning returns and must release it.
    PathContent c = p->c;
    c.hops.push_back(hop);
    return bd.paths.interner.intern(c, exclude);
}

PathInfo *withSubject(BorderRec &bd, const PathInfo *p, const std::string &subject)
{
    PathContent c = p->c;
    c.subject = subject;
    return bd.paths.interner.intern(c);
}

// Installed routes keep the zone's guid rather than a pointer. A zone that has gone is therefore
// found as null here.
ZoneRec *zoneByGuid(const BorderRec &bd, const std::string &guid)
{
    auto it = bd.zonesByGuid.find(guid);
    return it == bd.zonesByGuid.end() ? nullptr : it->second;
}

// The info pointer is copied without taking a reference, so the result should not outlive the
// route it was made from.
BestRoute bestOf(const RouteSource &src, const std::string &pattern, const RouteEntry *r)
{
    BestRoute b;
    b.source = src.name;
    b.pattern = pattern;
    b.peer = r->peer;
    b.hops = static_cast<zinq_u32>(r->info->c.hops.size());
    b.priority = r->info->c.priority;
    b.info = r->info;
    return b;
}

// Whether route `a` goes before `b` (the order of compareRoutes, over two existing routes).
bool ranksBefore(const RouteEntry &a, const RouteEntry &b)
{
    // `a` plays the newcomer and `b` the existing route, so a negative result means `a` would be
    // inserted ahead of `b`.
    return compareRoutes(b, a.info, a.peer, a.dueTo) < 0;
}

} // namespace

// Ranks a candidate against a route already in a chain: negative puts the candidate ahead,
// positive behind, and zero means the same place. Zero comes only from branches where the peer is
// the same, and insertRoute and removeRoute rely on it to recognise a route. The first difference
// decides: a candidate of priority 10 with 3 hops goes ahead of one of priority 5 with 1 hop,
// since hops count only between equal priorities.
int compareRoutes(const RouteEntry &existing, const PathInfo *info, const BorderRouterRec *peer,
                  const std::string &dueTo)
{
    const PathInfo *old = existing.info;
    // With content and peer equal, only the subject the route is due to can differ. The existing
    // one is passed first, so the larger subject ranks ahead.
    if (old == info && existing.peer == peer) return compareSubjects(existing.dueTo, dueTo);
    if (old != info) {
        if (info->c.priority != old->c.priority) return info->c.priority > old->c.priority ? -1 : 1;
        if (info->c.hops.size() != old->c.hops.size()) return info->c.hops.size() < old->c.hops.size() ? -1 : 1;
        const std::string &ng = info->c.guid ? *info->c.guid : std::string();
        const std::string &og = old->c.guid ? *old->c.guid : std::string();
        if (ng != og) return ng > og ? -1 : 1;
        // Flags and the due-to subject separate contents from one peer only; between different
        // peers the names below decide.
        if (existing.peer == peer) {
            if (info->c.flags != old->c.flags) return info->c.flags > old->c.flags ? -1 : 1;
            return compareSubjects(existing.dueTo, dueTo);
        }
    }
    // Different peers: the larger name first.
    return peerName(existing.peer) <= peerName(peer) ? -1 : 1;
}

static void logRoute(BorderRec &bd, const char *verb, ZoneRec *zone, BorderRouterRec *peer, const PathInfo *info,
                     const std::string &dueTo, const std::string *rule, int code)
{
    // A peer's own table has no zone, and its log lines leave out the due-to subject.
    logPathChange(bd, verb, kNamePath, *info, peerName(peer), zone, zone != nullptr ? &dueTo : nullptr, rule, code);
}

// Puts a route into the chain for its source (the first hop) and subject, kept best first. True
// means that it became the head. False covers three cases: refused, already there, or placed
// behind a better route; a caller that must tell them apart has to look in the chain, as install
// does.
bool insertRoute(BorderRec &bd, RouteTable &t, ZoneRec *zone, BorderRouterRec *peer, PathInfo *info,
                 const std::string &dueTo, const std::string *rule, bool exportFlag, int code)
{
    const std::vector<std::string> &hops = info->c.hops;
    if (hops.empty()) return false;
    // A path that already passed through this zone would loop. A single hop is exempt because it
    // is the zone's own path: in zone C, the hops A, C are refused but C alone is accepted.
    if (zone != nullptr && hops.size() > 1 && std::find(hops.begin(), hops.end(), zone->name) != hops.end())
        return false;
    const std::string &subject = subjectOf(info);
    // This may create an empty source, but never leaves one behind: without chains there is
    // nothing to compare equal to, so the insertion below goes through.
    std::unique_ptr<RouteSource> &slot = t.sources[hops.front()];
    if (!slot) {
        slot = std::make_unique<RouteSource>();
        slot->name = hops.front();
    }
    RouteSource *src = slot.get();
    RouteEntry *prev = nullptr, *cur = nullptr;
    if (auto it = src->chains.find(subject); it != src->chains.end()) cur = it->second;
    for (; cur != nullptr; prev = cur, cur = cur->next) {
        // The walk stops at the first route the newcomer outranks, with `prev` as the one it goes
        // behind. An equal rank is a duplicate and changes nothing.
        const int c = compareRoutes(*cur, info, peer, dueTo);
        if (c == 0) return false;
        if (c < 0) break;
    }
    auto *r = new RouteEntry;
    r->info = info;
    // The table holds its own reference for each route; removeRoute and clearRouteTable give it
    // back.
    PathInterner::retain(info);
    r->peer = peer;
    r->dueTo = dueTo;
    r->local = zone == nullptr;
    r->next = cur;
    logRoute(bd, "Inserting", zone, peer, info, dueTo, rule, code);
    // Behind the head nothing visible changes, so peers, exports and the changed-zone marks are
    // left alone.
    if (prev != nullptr) {
        prev->next = r;
        return false;
    }
    src->chains[subject] = r;
    // The index by subject lists the sources that have a chain for it, and must change together
    // with `chains`: the queries and the display start from it.
    t.subjects[subject].insert(src);
    if (zone != nullptr) {
        // The displaced head is queued with false before the new one with true, so peers are told
        // of the one best route per source and subject.
        if (cur != nullptr) queuePathForPeers(bd, cur->info, zone, false, kNamePath);
        queuePathForPeers(bd, info, zone, true, kNamePath);
        if (exportFlag && bd.paths.hooks.updateZoneExport != nullptr) bd.paths.hooks.updateZoneExport(zone, subject);
        // checkNamePath clears these marks before it starts and reads them at its end to decide on
        // a subscription sweep.
        bd.paths.headChanged = true;
        bd.paths.changedZones.insert(zone->guidText);
    }
    return true;
}

// Takes out the route whose rank equals the one described, so the arguments must be those it was
// inserted with. True means that it was the head; false means that it stood further down or was
// not found.
bool removeRoute(BorderRec &bd, RouteTable &t, ZoneRec *zone, BorderRouterRec *peer, PathInfo *info,
                 const std::string &dueTo, bool exportFlag)
{
    if (info->c.hops.empty()) return false;
    auto s = t.sources.find(info->c.hops.front());
    if (s == t.sources.end()) return false;
    RouteSource *src = s->second.get();
    const std::string &subject = subjectOf(info);
    auto chain = src->chains.find(subject);
    if (chain == src->chains.end()) return false;
    RouteEntry *prev = nullptr, *cur = chain->second;
    for (; cur != nullptr && compareRoutes(*cur, info, peer, dueTo) != 0; prev = cur, cur = cur->next) {
    }
    if (cur == nullptr) return false;
    // The route's own info is used from here on, because a rank of zero can also come from a
    // different content whose compared fields are equal.
    logRoute(bd, "Removing", zone, peer, cur->info, dueTo, nullptr, 0);
    const bool head = prev == nullptr;
    if (!head) {
        prev->next = cur->next;
    } else {
        RouteEntry *next = cur->next;
        if (zone != nullptr && !cur->local) {
            // Both contents are queued while the route is still linked and holds its reference;
            // the successor, if there is one, takes over as best.
            queuePathForPeers(bd, cur->info, zone, false, kNamePath);
            if (next != nullptr) queuePathForPeers(bd, next->info, zone, true, kNamePath);
        }
        if (next != nullptr) {
            chain->second = next;
        } else {
            // The last route for the subject takes the chain with it, and the source leaves the
            // subject index. An index set left empty is erased too, so a listed subject has at
            // least one source.
            src->chains.erase(chain);
            if (auto sub = t.subjects.find(subject); sub != t.subjects.end()) {
                sub->second.erase(src);
                if (sub->second.empty()) t.subjects.erase(sub);
            }
        }
        if (zone != nullptr) {
            // The export is recomputed only after the chain has changed, so the hook sees the
            // table without the route.
            if (exportFlag && bd.paths.hooks.updateZoneExport != nullptr)
                bd.paths.hooks.updateZoneExport(zone, subject);
            bd.paths.headChanged = true;
            bd.paths.changedZones.insert(zone->guidText);
        }
    }
    // This may free the content. `subject` may point into it and must not be used after this.
    bd.paths.interner.release(cur->info);
    delete cur;
    // Erasing the source destroys `src`, so this has to come last.
    if (src->chains.empty()) t.sources.erase(s);
    return head;
}

// Frees the routes and their references without queuing anything for peers, calling the export
// hook or marking zones as changed. Entries that recorded installed routes are not touched.
void clearRouteTable(BorderRec &bd, RouteTable &t)
{
    for (auto &[name, src] : t.sources)
        for (auto &[subject, head] : src->chains)
            for (RouteEntry *r = head; r != nullptr;) {
                RouteEntry *next = r->next;
                bd.paths.interner.release(r->info);
                delete r;
                r = next;
            }
    t.sources.clear();
    t.subjects.clear();
}

// Tries the whole name first, then what follows its first slash: "a/b/c" is looked up as "a/b/c"
// and then as "b/c". An empty result means that neither is known.
std::string findBorderLocal(const BorderRec &bd, const std::string &name)
{
    auto it = bd.interfaces.find(name);
    if (it == bd.interfaces.end()) {
        const size_t slash = name.find('/');
        if (slash == std::string::npos) return "";
        it = bd.interfaces.find(name.substr(slash + 1));
        if (it == bd.interfaces.end()) return "";
    }
    return it->second;
}

// The interface name of an internal instance (by its table name).
static std::string interfaceOf(const BorderRec &bd, const std::string &key)
{
    // A linear search backwards through the map; if several interfaces share an instance, the
    // first in map order is returned.
    for (const auto &[iface, k] : bd.interfaces)
        if (k == key) return iface;
    return "";
}

static void forEachRule(const BorderRec &bd, const std::string &from, const std::function<void(const ExportRule &)> &fn)
{
    // A hook, when set, replaces the record's own export rules rather than adding to them.
    if (bd.paths.hooks.forEachRule != nullptr) bd.paths.hooks.forEachRule(bd, from, fn);
    else bd.exportRules.forEach(from, fn);
}

// Whether an originated name path still stands: its zone and BR up, this router its DR, and a
// subject other than an inbox still sourced in the zone by a node that is not a BR.
static bool originStands(BorderRec &bd, BorderRouterRec *p, ZoneRec *z0, const std::string &subject)
{
    if (p->down || z0->goingDown || z0->dr != z0->own) return false;
    // Inbox subjects skip the sourced check. For others, a missing hook means that the path does
    // not stand.
    if (subject.rfind("_INBOX", 0) == 0) return true;
    if (bd.paths.hooks.sourcedSubjects == nullptr) return false;
    const std::vector<std::string> sourced = bd.paths.hooks.sourcedSubjects(z0);
    return std::find(sourced.begin(), sourced.end(), subject) != sourced.end();
}

// Undoes what install recorded. Each record holds a reference of its own, which keeps the info
// alive through removeRoute and is given back even when the zone has gone.
static void uninstall(BorderRec &bd, PathEntry *e, bool exportFlag)
{
    for (const InstalledRoute &r : e->installed) {
        if (ZoneRec *z = zoneByGuid(bd, r.zone); z != nullptr)
            removeRoute(bd, z->paths.table, z, e->source, r.info, r.dueTo, exportFlag);
        bd.paths.interner.release(r.info);
    }
    e->installed.clear();
}

static void install(BorderRec &bd, PathEntry *e, ZoneRec *z, PathInfo *info, const std::string &dueTo,
                    const std::string *rule, bool exportFlag, int code)
{
    if (!insertRoute(bd, z->paths.table, z, e->source, info, dueTo, rule, exportFlag, code)) {
        // Not new to the table (or refused): nothing of this entry to take out later unless it is
        // there under this very rank.
        bool present = false;
        if (auto s = z->paths.table.sources.find(info->c.hops.front()); s != z->paths.table.sources.end())
            if (auto c = s->second->chains.find(subjectOf(info)); c != s->second->chains.end())
                for (RouteEntry *r = c->second; r != nullptr && !present; r = r->next)
                    present = compareRoutes(*r, info, e->source, dueTo) == 0;
        if (!present) return;
    }
    // A second reference, separate from the table's, since the record must still describe the
    // route when uninstall comes to take it out.
    PathInterner::retain(info);
    e->installed.push_back({z->guidText, info, dueTo});
}

// Decides the fate of one name path, then applies it. Keep installs it, or reinstalls it if it was
// active; remove takes an active or down path out of the tables; drop discards an entry that was
// never installed. Whatever the outcome, the entry leaves the queue and may be freed at the end,
// so a caller must not use `e` afterwards.
void checkNamePath(BorderRec &bd, PathEntry *e)
{
    BorderRouterRec *p = e->source;
    ZoneRec *z0 = p->zone;
    PathInfo *info = e->info;
    const std::string subject = subjectOf(info);
    // These fields are shared through the border record, so one check must finish before another
    // begins.
    bd.paths.scratch.clear();
    bd.paths.headChanged = false;
    bd.paths.changedZones.clear();
    enum { kKeep, kRemove, kDrop } action = kKeep;
    if (e->state == kPathActive && p->down) e->state = kPathDown;
    if (e->state == kPathDown) action = kRemove;
    // A path whose source is this router's own record is one it originated, and must still be
    // justified by the zone.
    if (action == kKeep && z0 != nullptr && p == z0->own && !originStands(bd, p, z0, subject))
        action = e->state == kPathActive ? kRemove : kDrop;
    PathInfo *next = nullptr;
    std::optional<std::string> cached;
    if (action == kKeep) {
        const std::vector<std::string> &hops = info->c.hops;
        if (z0 == nullptr || hops.empty()) {
            action = e->state == kPathActive ? kRemove : kDrop;
        } else if (hops.back() != z0->name) {
            if (std::find(hops.begin(), hops.end(), z0->name) != hops.end()) {
                action = e->state == kPathActive ? kRemove : kDrop; // it loops
            } else {
                // The path is extended by the zone it arrived in: hops A, B received in zone C
                // become A, B, C.
                next = withHop(bd, info, z0->name, nullptr);
                cached = z0->name;
            }
        } else {
            next = info;
            // Taken so that the single release near the end balances this branch as well as the
            // one that interns a new content.
            PathInterner::retain(next);
        }
    }
    if (action == kKeep) {
        const bool refresh = e->state == kPathActive;
        const bool exportFlag = !refresh;
        // An active path is taken out and put back so that changed export rules take effect. The
        // export hook is held off on both halves, since the flag is false for a refresh.
        if (refresh) uninstall(bd, e, false);
        if (!refresh) {
            // The peer's own table gets the route without a zone, so nothing is queued for other
            // peers. The route is remembered when it became the head or when none was remembered
            // yet, and is needed later for its removal.
            if (insertRoute(bd, p->paths.table, nullptr, p, next, subject, nullptr, exportFlag, 1) ||
                e->peerRoute == nullptr) {
                if (e->peerRoute != nullptr) bd.paths.interner.release(e->peerRoute);
                e->peerRoute = next;
                PathInterner::retain(next);
            }
        }
        // Only originated paths go into the zone's own table here; those learned from another
        // border router stay in that peer's table.
        if (p == z0->own) install(bd, e, z0, next, subject, nullptr, exportFlag, 2);
        // Into the other zones that the export rules open for the subject.
        const bool oneHop = next->c.hops.size() <= 1;
        for (const std::string &key : z0->instances) {
            const std::string iface = interfaceOf(bd, key);
            if (iface.empty()) continue;
            forEachRule(bd, iface, [&](const ExportRule &rule) {
                const std::optional<std::string> x = intersection(rule.subject, subject);
                if (!x) return;
                // The route carries the narrowed subject, while the full one goes along as the
                // due-to subject. Two paths narrowed to the same pattern thus keep separate places
                // in a chain.
                PathInfo *narrowed = withSubject(bd, next, *x);
                for (size_t i = 0; i < rule.to.size(); ++i) {
                    // A local-only destination takes just paths of one hop. A flag list shorter
                    // than the destinations counts as not local-only for the rest.
                    if (!oneHop && i < rule.localOnly.size() && rule.localOnly[i]) continue;
                    const std::string dest = findBorderLocal(bd, rule.to[i]);
                    auto zit = bd.zoneOf.find(dest);
                    if (dest.empty() || zit == bd.zoneOf.end() || zit->second == z0 || zit->second->goingDown) continue;
                    ZoneRec *z = zit->second;
                    // Several instances or rules can lead to the same zone with the same narrowed
                    // subject; the first one installs it and the others are skipped.
                    if (!bd.paths.scratch[*x].insert(z).second) continue;
                    install(bd, e, z, narrowed, subject, &rule.subject, exportFlag, 3);
                }
                // The installed routes and their records hold references of their own, so the one
                // from interning ends here.
                bd.paths.interner.release(narrowed);
            });
        }
        e->state = kPathActive;
        e->cachedZone = cached;
    } else if (action == kRemove) {
        uninstall(bd, e, true);
        if (e->peerRoute != nullptr) {
            // Removal reads the remembered info, so its reference is released only afterwards.
            removeRoute(bd, p->paths.table, nullptr, p, e->peerRoute, subject, true);
            bd.paths.interner.release(e->peerRoute);
            e->peerRoute = nullptr;
        }
        // The entry is still used below, so its memory is left to freePathEntryIfUnused.
        removePathEntry(bd, e);
    } else {
        removePathEntry(bd, e);
    }
    if (next != nullptr) bd.paths.interner.release(next);
    // Done for kept paths too: the specific sweep expects a check to take its entry off the queue.
    unqueueSweepEntry(bd.sweeps, BORDER_OP_ALL_NAME_PATHS, &e->sweep);
    freePathEntryIfUnused(bd, e);
    // Reinstalling an unchanged head also sets this mark. The request is refused while a
    // higher-ranking sweep runs, but the cycle those sweeps belong to reaches the subscriptions by
    // itself.
    if (bd.paths.headChanged) {
        scheduleAllSubscriptionsCheck(bd.sweeps, 1, now(bd));
        if (_qzd_DebugBit(kDebugPaths))
            for (const std::string &guid : bd.paths.changedZones)
                if (ZoneRec *z = zoneByGuid(bd, guid); z != nullptr)
                    for (const std::string &line : displayZoneRoutingTable(*z))
                        logLine(bd.instance, "%s", esc(line).c_str());
    }
}

// Lists only the head of each chain, so routes waiting behind a better one do not appear. Lines
// longer than the buffer are cut.
std::vector<std::string> displayZoneRoutingTable(const ZoneRec &z)
{
    std::vector<std::string> out;
    char line[1024];
    snprintf(line, sizeof line, "1: Routing Table for zone %s:", z.name.c_str());
    out.emplace_back(line);
    for (const auto &[subject, set] : z.paths.table.subjects) {
        // Copied and sorted by name so that the output does not depend on the order of the set.
        std::vector<const RouteSource *> sources(set.begin(), set.end());
        std::sort(sources.begin(), sources.end(),
                  [](const RouteSource *a, const RouteSource *b) { return a->name < b->name; });
        for (const RouteSource *src : sources) {
            auto c = src->chains.find(subject);
            if (c == src->chains.end()) continue;
            const RouteEntry *r = c->second;
            snprintf(line, sizeof line, "\t[%s]: %20s: through %-20s: count %3d: priority %5d.", subject.c_str(),
                     src->name.c_str(), peerName(r->peer).c_str(), static_cast<int>(r->info->c.hops.size()),
                     static_cast<int>(r->info->c.priority));
            out.emplace_back(line);
        }
    }
    for (const auto &[zone, br] : z.interest.unicastNextHop) {
        snprintf(line, sizeof line, "1: In zone %s local unicasts to zone %s go through %s.", z.name.c_str(),
                 zone.c_str(), br.c_str());
        out.emplace_back(line);
    }
    return out;
}

// ---- queries ----

std::vector<BestRoute> sourcesCovering(const RouteTable &t, const std::string &subject)
{
    // Keyed by source name, which both limits the result to one route per source and returns the
    // sources in name order.
    std::map<std::string, std::pair<const RouteSource *, std::pair<std::string, const RouteEntry *>>> best;
    for (const auto &[pattern, set] : t.subjects) {
        if (!subjectMatches(pattern, subject)) continue;
        for (const RouteSource *src : set) {
            auto c = src->chains.find(pattern);
            if (c == src->chains.end()) continue;
            auto &b = best[src->name];
            // Several patterns of one source may cover the subject, and their heads compete by
            // rank: priority 10 under one pattern beats priority 5 under another. On an equal rank
            // the pattern met first stays.
            if (b.first == nullptr || ranksBefore(*c->second, *b.second.second)) b = {src, {pattern, c->second}};
        }
    }
    std::vector<BestRoute> out;
    for (const auto &[name, b] : best) out.push_back(bestOf(*b.first, b.second.first, b.second.second));
    return out;
}

std::vector<BestRoute> sourcesAt(const RouteTable &t, const std::string &subject)
{
    std::vector<BestRoute> out;
    // An exact lookup of the subject's text: patterns that merely cover it are not considered,
    // unlike in sourcesCovering.
    auto it = t.subjects.find(subject);
    if (it == t.subjects.end()) return out;
    for (const RouteSource *src : it->second)
        if (auto c = src->chains.find(subject); c != src->chains.end()) out.push_back(bestOf(*src, subject, c->second));
    std::sort(out.begin(), out.end(), [](const BestRoute &a, const BestRoute &b) { return a.source < b.source; });
    return out;
}

std::optional<BestRoute> peerBestRoute(const BorderRouterRec &peer, const std::string &source,
                                       const std::string &subject)
{
    // Works out the best route of every source and picks one, so the cost grows with the whole
    // table of the peer.
    for (const BestRoute &b : sourcesCovering(peer.paths.table, subject))
        if (b.source == source) return b;
    return std::nullopt;
}

bool routeUsesBR(const RouteTable &t, const std::string &source, const std::string &subject,
                 const BorderRouterRec *peer)
{
    auto s = t.sources.find(source);
    if (s == t.sources.end()) return false;
    // Looks at the head of every covering chain, not just the best of them. It can therefore be
    // true for a peer other than the one sourcesCovering reports for this source.
    for (const auto &[pattern, head] : s->second->chains)
        if (head->peer == peer && subjectMatches(pattern, subject)) return true;
    return false;
}

} // namespace qzrd::border
