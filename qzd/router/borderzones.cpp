// Zone consistency (borderzones.h): a zone record stands for one zone, but it is made for an
// interface before anybody knows where the interface leads. Two interfaces may lead into one
// zone (their zones are merged), and a zone may fall apart (an instance is split off into a new
// zone). The check finds both from the zones' own routing, with the internal links between a
// zone's instances left out of its routing while it looks. Routing mutex held throughout.
#include "qzd/router/borderzones.h"

#include <algorithm>

#include "qzd/router/routerint.h"

namespace qzrd {

namespace {

constexpr int kCheckMerged = 5; // DR-check request code: zones merged
// The cost of an internal link that is up; down it is kInfiniteCost.
constexpr zinq_u32 kInternalCost = 1;

// Requests made by the check's own route computations are not new news: the check looks at
// the state they come from.
bool gChecking = false;

std::string ownBrName(const std::string &key)
{
    auto it = bd().ownBrNameOf.find(key);
    return it == bd().ownBrNameOf.end() ? std::string() : it->second;
}

// Own link records are made again once they are older than this, so that they never age out.
constexpr zinq_u32 kInternalRefresh = kMaxAge / 2;

// The link record (start, end) in `ls` made to have `cost`: false when it already had it and is
// fresh, so that a check of a zone that stands still changes nothing anybody hears.
bool keepLink(LinkState &ls, int start, int end, zinq_u32 cost, int row)
{
    const zinq_u32 now = clockSeconds();
    const std::vector<const LinkStateRecord *> held = ls.recordsOf(start);
    auto it = std::find_if(held.begin(), held.end(), [&](const LinkStateRecord *r) { return r->end == end; });
    // Down and not held is down too.
    if (it == held.end() ? cost == kInfiniteCost : (*it)->cost == cost && now - (*it)->stamp < kInternalRefresh)
        return false;
    ls.updateLink(start, end, kOwnChange, 0, cost, now, row);
    return true;
}

// Each internal link between the instances `keys`, in the first one's tables: from instance
// `from` (0, the first, is this router itself; the others are their table names) to the own BR
// name of instance `to`.
template <class Each>
void eachInternalLink(const std::vector<std::string> &keys, Each each)
{
    for (size_t to = 0; to < keys.size(); ++to)
        for (size_t from = 0; from < keys.size(); ++from)
            if (from != to) each(from, to);
}

// The internal links of a zone's instances, in the tables of its first instance: from each
// instance's node (the first one's is this router itself, the others' their table names) to
// every other instance's own BR name. Those between instances of `keys` that are still in
// `live` are up, the others down.
void setZoneInternalLinks(const std::vector<std::string> &keys, const std::vector<std::string> &live)
{
    if (keys.size() < 2) return;
    Instance *first = instanceOf(keys.front());
    if (first == nullptr) return;
    LinkState &ls = *first->ls;
    auto isLive = [&](const std::string &key) { return std::find(live.begin(), live.end(), key) != live.end(); };
    bool changed = false;
    eachInternalLink(keys, [&](size_t from, size_t to) {
        const std::string brName = ownBrName(keys[to]);
        if (brName.empty()) return;
        const int start = from == 0 ? 0 : ls.nodeId(keys[from]);
        // The first instance's own links run over its internal network: a route through one
        // leaves by that row like one through the other instance's router entry there.
        const bool up = isLive(keys[to]) && isLive(keys[from]);
        changed |= keepLink(ls, start, ls.nodeId(brName), up ? kInternalCost : kInfiniteCost, from == 0 ? 1 : -1);
    });
    if (!changed) return;
    computeRoutes(*first);
    // The other instances route to the first one's network over these links: they hear them.
    ls.sendLinkState(-1, -1, 0);
}

// The links of `keys` the check leaves out of the first instance's routing.
std::vector<std::pair<int, int>> internalLinksOf(const LinkState &ls, const std::vector<std::string> &keys)
{
    std::vector<std::pair<int, int>> links;
    eachInternalLink(keys, [&](size_t from, size_t to) {
        const int start = from == 0 ? 0 : ls.findNode(keys[from]);
        const int end = ls.findNode(ownBrName(keys[to]));
        if (start >= 0 && end >= 0) links.emplace_back(start, end);
    });
    return links;
}

// In instance IN's tables, the link from instance FROM's router to FROM's own BR name. True when
// it changed (and was sent).
bool refreshInstanceLink(const std::string &from, const std::string &in, bool up)
{
    Instance *i = instanceOf(in);
    const std::string name = ownBrName(from);
    if (i == nullptr || name.empty()) return false;
    if (!keepLink(*i->ls, i->ls->nodeId(from), i->ls->nodeId(name), up ? kInternalCost : kInfiniteCost, -1))
        return false;
    i->ls->sendLinkState(-1, -1, 0);
    return true;
}

// The internal link between instances A and B, both ways: the other instance is a router of
// the instance's internal network (so what it relays from its own network is heard as from a
// router there), and in the other's tables the instance's router links to its own BR name.
void linkZoneInstances(const std::string &a, const std::string &b, bool up)
{
    for (const auto &[from, in] : {std::pair{a, b}, std::pair{b, a}}) {
        Instance *f = instanceOf(from);
        const std::string inName = ownBrName(in);
        if (f != nullptr && !inName.empty() && f->highestRow() >= 1 && f->rows[1].local)
            setInternalRouter(*f, 1, inName, in, up);
        refreshInstanceLink(from, in, up);
    }
}

void recomputeAll(const std::vector<std::string> &keys)
{
    for (const std::string &key : keys)
        if (Instance *i = instanceOf(key)) computeRoutes(*i);
}

// Instance `key` leaves zone Z for a new zone of its own, named for its interface (the name of
// its row 2, whose neighbor may already be gone). The new zone.
ZoneRec *splitInstanceFromZone(ZoneRec *z, const std::string key)
{
    Instance *inst = instanceOf(key);
    ZINQ_ASSERT(inst != nullptr && inst->highestRow() >= 2);
    for (const std::string &other : z->instances)
        if (other != key) linkZoneInstances(key, other, false);
    recomputeAll(z->instances);
    std::erase(z->instances, key);
    bd().zoneOf.erase(key);
    const Row &row = inst->rows[2];
    std::string iface = row.local ? row.local->name : row.name;
    for (const auto &[name, instance] : bd().interfaces)
        if (instance == key) iface = name;
    return createZone(*inst, iface);
}

// Every export of the instance's internal local network withdrawn: the zone's exports and the
// export of its data subjects, which only that zone's routing made. They were never written to
// the store or the configuration log.
void dropInternalExports(Instance &inst)
{
    if (inst.highestRow() < 1 || !inst.rows[1].local) return;
    LocalNet &l = *inst.rows[1].local;
    if (l.ownTrade.exports.empty()) return;
    l.ownTrade.exports.clear();
    if (!inst.interest->applyTradeList(1, inst.ls->nodeId(l.lname), l.ownTrade)) return;
    announceLocalPotentialSource(inst, 1);
    inst.interest->updateAll();
    if (l.pseudoNode >= 0) sendMyTradeList(inst, 1, 0);
    wakeLoop();
}

// Zone Zj joins zone Z: Zj's instances become Z's and Zj goes down.
void mergeZones(ZoneRec *z, ZoneRec *zj)
{
    setDataSubscription(zj, false);
    Instance *first = instanceOf(zj->instances.front());
    ZINQ_ASSERT(first != nullptr && ownBrName(first->key).find('/') != std::string::npos);
    dropInternalExports(*first);
    if (zj->dr == zj->own) {
        border::originateGuidPath(bd(), zj, false);
        border::originateNamePaths(bd(), zj, false);
        zj->dr = nullptr;
    }
    // Zj's BRs hear that its BR leaves while its instances can still tell them: once they are
    // Z's, nothing of Zj reaches them, and a BR name of ours that they still hold would take
    // their subscriptions and paths until it is silent long enough.
    zj->goingDown = true;
    sendBorderHello(zj, nullptr, 0);
    const std::vector<std::string> before = z->instances, joining = zj->instances;
    for (const std::string &key : joining) {
        z->instances.push_back(key);
        bd().zoneOf[key] = z;
    }
    zj->instances.clear();
    zoneDown(zj);
    scheduleDRCheck(z, kCheckMerged);
    for (const std::string &a : before)
        for (const std::string &b : joining) linkZoneInstances(a, b, true);
    setZoneInternalLinks(z->instances, z->instances);
    recomputeAll(z->instances);
}

// Live zones by GUID text, taken before a pass that may take zones down.
std::vector<std::string> liveZones()
{
    std::vector<std::string> guids;
    for (const auto &[guid, z] : bd().zonesByGuid)
        if (!z->goingDown) guids.push_back(guid);
    return guids;
}

ZoneRec *liveZone(const std::string &guid)
{
    auto it = bd().zonesByGuid.find(guid);
    return it == bd().zonesByGuid.end() || it->second->goingDown ? nullptr : it->second;
}

// Some internal instance still has a router of its internal network that left and is not yet
// freed: the check waits for it.
bool routersLeaving()
{
    for (const auto &[key, z] : bd().zoneOf) {
        Instance *i = instanceOf(key);
        if (i == nullptr || i->highestRow() < 1 || !i->rows[1].local) continue;
        const auto &routers = i->rows[1].local->routers;
        for (size_t e = 1; e < routers.size(); ++e)
            if (routers[e].excluded) return true;
    }
    return false;
}

void runCheck()
{
    // Split: an instance stays in its zone only while the zone's routing, without the internal
    // shortcut, reaches that instance's BR name.
    for (const std::string &guid : liveZones()) {
        ZoneRec *z = liveZone(guid);
        if (z == nullptr || z->instances.empty()) continue;
        Instance *first = instanceOf(z->instances.front());
        if (first == nullptr) continue;
        // The zone's routing is looked at as it would be without the internal links; the live
        // routes are not touched, so nothing is sent or rerouted while the check looks.
        discoverBorderRouters(z, first->ls->routesWithout(internalLinksOf(*first->ls, z->instances)));
        const std::vector<std::string> before = z->instances;
        for (size_t k = z->instances.size(); k-- > 1;) {
            const std::string key = z->instances[k];
            if (z->ownSeen.count(ownBrName(key)) == 0) splitInstanceFromZone(z, key);
        }
        setZoneInternalLinks(before, z->instances);
        bool refreshed = false;
        for (const std::string &a : z->instances)
            for (const std::string &b : z->instances)
                if (a != b) refreshed |= refreshInstanceLink(a, b, true);
        if (refreshed) recomputeAll(z->instances);
        discoverBorderRouters(z, first->ls->routes());
    }
    if (routersLeaving()) {
        bd().consistency.postponed = 0;
        bd().consistency.again = false;
        bd().consistency.request(monotonic(), kConsistencyQuiet * bd().timeScale, bd().started);
        return;
    }
    // Merge: two zones each of whose routing reaches the other's BR name are one.
    for (const std::string &guid : liveZones()) {
        ZoneRec *z = liveZone(guid);
        if (z == nullptr || z->instances.empty()) continue;
        const std::string first = ownBrName(z->instances.front());
        for (const std::string &seen : std::set<std::string>(z->ownSeen)) {
            auto j = bd().ownBrNames.find(seen);
            ZoneRec *zj = j == bd().ownBrNames.end() ? nullptr : zoneOfInstance(j->second);
            if (zj == nullptr || zj == z || zj->goingDown || zj->ownSeen.count(first) == 0) continue;
            mergeZones(z, zj);
            break;
        }
    }
    bd().consistency.postponed = 0;
    bd().consistency.again = false;
}

} // namespace

void _qzrdBorder_CheckZoneConsistency()
{
    if (gBorderIsPresent && !gChecking)
        bd().consistency.request(monotonic(), kConsistencyQuiet * bd().timeScale, bd().started);
}

void checkZoneConsistency()
{
    if (_qzd_DebugBit(kDebugChecks)) logLine(bd().instance, "Checking Zone Consistency.");
    gChecking = true;
    runCheck();
    gChecking = false;
}

ZoneRec *separateForRemoval(ZoneRec *z, const std::string &key)
{
    if (z->instances.size() < 2) return z;
    if (z->instances.front() != key) return splitInstanceFromZone(z, key);
    while (z->instances.size() > 1) splitInstanceFromZone(z, z->instances.back());
    return z;
}

} // namespace qzrd
