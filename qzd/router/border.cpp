// Border routing's frame: the border record, zone interfaces with their internal instances,
// zones up and down (border.h). Routing mutex held throughout.
#include "qzd/router/borderzones.h"
#include "qzd/router/routerint.h"
#include "qzd/router/borderdispatch.h"
#include "qzd/router/bordertables.h"

namespace qzrd {

bool gBorderIsPresent = false;

// Debug item of zones and border routers coming and going.
constexpr unsigned kDebugZones = 6;

static bool logZones()
{
    return logConnections() || _qzd_DebugBit(kDebugZones);
}

// Debug items of DR requests: 7, or kDebugChecks (8) of the checks themselves.
constexpr unsigned kDebugDrRequests = 7;

// The border timers, in seconds as documented (scaled in tests only).
constexpr double kSaluteInterval = 15;
constexpr double kFirstSalute = 20;    // plus 0 to 14 s, spreading the zones' hellos
constexpr double kBrDownAfter = 75;    // without a hello
constexpr double kDrCheckDelay = 37;
constexpr double kElectionRetry = 5; // a DR check that waits for a BR not yet heard looks again
constexpr double kBackoffStep = 5;
constexpr double kConsistencyStart = 16; // kConsistencyQuiet: borderzones.h
constexpr double kExportCheck = 10; // the DR's look at what its zone sources
// The most internal messages waiting in the queue; past it the oldest is dropped.
constexpr size_t kMaxQueued = 10000;

// DR-check request codes (in the debug line only).
enum DrCheckCode { kCheckBrDown = 1, kCheckHello = 2, kCheckBrUp = 3, kCheckZoneMade = 4, kCheckStarted = 6 };
// BR down reasons (in "Zone %s: BR down: %s: %d.").
enum BrDownReason {
    kBrSilent = 1, kBrLeaving = 2, kBrNumbering = 5, kBrRouteLost = 6, kBrZoneDown = 7,
};

static double scaled(double seconds)
{
    return seconds * bd().timeScale;
}

void sendBorderHello(ZoneRec *z, BorderRouterRec *only, zinq_u64 answer);
static BorderRouterRec *borderRouterDown(BorderRouterRec *b, int reason);

// ---- the sweeps' hooks ----

static zinq_u32 drChecksPending(void *)
{
    return bd().pendingChecks;
}

static void traceSweep(void *, const char *line)
{
    if (_qzd_DebugBit(kDebugDrRequests) || _qzd_DebugBit(kDebugChecks)) logLine(bd().instance, "%s", line);
}

static void checkNamePathItem(void *, border::SweepEntry *e)
{
    border::checkNamePath(bd(), static_cast<border::PathEntry *>(e->owner));
}

static void checkGuidPathItem(void *, border::SweepEntry *e)
{
    border::checkGuidPath(bd(), static_cast<border::PathEntry *>(e->owner));
}

static bool subscriptionSubjectOf(void *, const border::SweepEntry *e, std::string *subject)
{
    *subject = static_cast<const border::BorderSubscriptionRec *>(e->owner)->subject;
    return true;
}

static void checkSubscriptionItem(void *, border::SweepEntry *e, const std::string &)
{
    border::checkSubscription(bd(), static_cast<border::BorderSubscriptionRec *>(e->owner));
}

static void refreshExports(void *)
{
    _qzrdBorder_RefreshExports();
}

// The per-item checks look at the border subscription entries, name paths and GUID paths, and
// the export refresh at the zones' exports.
constexpr border::SweepHooks kSweepHooks = {
    nullptr,           // context: the border record is gRouter->border
    drChecksPending,   // drChecksPending
    subscriptionSubjectOf, // subscriptionSubject
    checkSubscriptionItem, // checkSubscription
    checkNamePathItem, // checkNamePath
    checkGuidPathItem, // checkGuidPath
    refreshExports,    // refreshExports
    traceSweep,        // trace
};

// ---- what the paths ask of the router ----

static Instance *firstInstance(ZoneRec *z);
static void sendDataToBorderRouter(BorderRouterRec *b, zinqMsg data, bool hello);
static void renameZone(ZoneRec *z, const std::string &name);
static std::string newZoneName(const std::string &context, const std::string &descriptive);

// The subjects of the zone's potential-source list that some node exports which is not a BR (a
// node whose name has no "/", or whose part after the first "/" does not begin with "br:"); the
// zone's own data subjects are not among them.
static std::vector<std::string> sourcedSubjects(ZoneRec *z)
{
    std::vector<std::string> out;
    Instance *first = firstInstance(z);
    if (first == nullptr || !first->psrc || !first->ls) return out;
    for (const auto &[subject, traded] : first->psrc->list()) {
        if (subject.rfind("_QZRD.BD.", 0) == 0) continue;
        for (int node : traded.nodes) {
            if (node < 0 || node >= first->ls->nodeCount()) continue;
            const std::string &name = first->ls->nodeName(node);
            const size_t slash = name.find('/');
            if (slash == std::string::npos || name.compare(slash + 1, 3, "br:") != 0) {
                out.push_back(subject);
                break;
            }
        }
    }
    return out;
}

static void sendPathData(BorderRouterRec *b, zinqMsg data)
{
    sendDataToBorderRouter(b, data, false);
}

static void updateZoneExport(ZoneRec *z, const std::string &subject)
{
    _qzrdBorder_UpdateZoneExport(z, subject);
}

static void renameForPath(ZoneRec *z)
{
    renameZone(z, newZoneName(bd().instance, z->descriptive));
}

constexpr border::PathHooks kPathHooks = {
    monotonic,        // now
    sendPathData,     // send
    sourcedSubjects,  // sourcedSubjects
    updateZoneExport, // updateZoneExport
    renameForPath,    // renameZone
    nullptr,          // forEachRule: the border record's rules
};

// This router became or stopped being the zone's DR (or the zone changed under it): its GUID
// path and name paths come or go.
static void originatePaths(ZoneRec *z, bool add)
{
    border::originateGuidPath(bd(), z, add);
    border::originateNamePaths(bd(), z, add);
}

// ---- what the data path and the subscriptions ask of the router ----

static bool anyEntryOf(void *, const std::string &subject)
{
    return border::anyEntryMatching(bd(), subject);
}

static void subscribersOfData(void *, const std::string &subject, const std::string &source,
                              std::vector<BorderRouterRec *> *out)
{
    border::subscribersOf(bd(), subject, source, out);
}

static void importersOfData(void *, const std::string &subject, const std::string &source,
                            std::vector<BorderRouterRec *> *out)
{
    border::importersOf(bd(), subject, source, out);
}

static bool zoneRouteUsesBR(void *, const ZoneRec &z, const std::string &source, const std::string &subject,
                            const BorderRouterRec &through)
{
    return border::routeUsesBR(z.paths.table, source, subject, &through);
}

static std::string unicastNextHop(void *, const ZoneRec &z, const std::string &source)
{
    return border::unicastNextHop(z, source);
}

constexpr border::DataInterest kDataInterest = {
    nullptr,           // context
    anyEntryOf,        // anyEntry
    subscribersOfData, // subscribers
    importersOfData,   // importers
    zoneRouteUsesBR,   // routeUsesBR
    unicastNextHop,    // nextHop
};

// The subject entered into (or withdrawn from) the internal local network of an internal
// instance, as its own clients' interest would be.
static void instanceInterest(const std::string &table, const std::string &subject, bool on)
{
    if (Instance *i = instanceOf(table)) handleLocalSubscriptionOrCancel(*i, 1, subject, on);
}

// ---- life of the border record ----

void _qzrdBorder_Init(Instance &b)
{
    gRouter->border = std::make_unique<BorderRec>();
    bd().instance = b.name;
    bd().startClock = clockSeconds();
    bd().sweeps.hooks = kSweepHooks;
    bd().paths.hooks = kPathHooks;
    bd().data.interest = kDataInterest;
    bd().subs.hooks.instanceInterest = instanceInterest;
    // Tests only: ZINQ_QZRD_BORDER_TIME_SCALE (a factor above 0, at most 1) shortens the border
    // timers: hellos, BR liveness, DR checks and their back-off, the consistency check.
    if (const char *t = getenv("ZINQ_QZRD_BORDER_TIME_SCALE"); t != nullptr && atof(t) > 0 && atof(t) <= 1)
        bd().timeScale = atof(t);
    // Tests only: ZINQ_QZRD_PATH_BYTES ("<per peer>:<in all>", bytes, each at most the service
    // bound) lowers the bounds of what the peers' paths may make the router hold.
    if (const char *b = getenv("ZINQ_QZRD_PATH_BYTES"); b != nullptr) {
        char *end = nullptr;
        const unsigned long long peer = strtoull(b, &end, 10);
        const unsigned long long all = end != nullptr && *end == ':' ? strtoull(end + 1, nullptr, 10) : 0;
        if (peer > 0 && peer <= border::kMaxPathBytesPerPeer) bd().paths.peerBound = peer;
        if (all > 0 && all <= border::kMaxPathBytesInAll) bd().paths.totalBound = all;
    }
    gBorderIsPresent = true;
}

// Tests only: ZINQ_QZRD_BORDER_DEAF (seconds) leaves the other border routers unheard for that
// long after border routing starts, as their first hellos come late to a router on a loaded
// machine.
static void deafAtStart()
{
    if (const char *d = getenv("ZINQ_QZRD_BORDER_DEAF"); d != nullptr && atof(d) > 0)
        bd().deafUntil = monotonic() + atof(d);
}

void _qzrdBorder_Start()
{
    if (!gBorderIsPresent) return;
    bd().started = true;
    deafAtStart();
    bd().consistency.start(monotonic(), scaled(kConsistencyStart));
    for (const auto &[guid, z] : bd().zonesByGuid) scheduleDRCheck(z, kCheckStarted);
}

void _qzrdBorder_Destroy()
{
    if (!gBorderIsPresent) return;
    std::vector<ZoneRec *> live;
    for (const auto &[guid, z] : bd().zonesByGuid) live.push_back(z);
    for (ZoneRec *z : live) zoneDown(z);
    for (BorderQueued &q : bd().queue) zinqMsg_Destroy(q.message);
    bd().queue.clear();
    gRouter->border.reset();
    gBorderIsPresent = false;
}

bool _qzrdBorder_IsBorderInstance(const Instance &inst)
{
    return gBorderIsPresent && inst.key == bd().instance;
}

bool _qzrdBorder_IsZoneInstance(const Instance &inst)
{
    return gBorderIsPresent && zoneOfInstance(inst.key) != nullptr;
}

void _qzrdBorder_AddIdentity(const Instance &inst, Identity &id)
{
    if (!gBorderIsPresent) return;
    if (const ZoneRec *z = zoneOfInstance(inst.key); z != nullptr && z->own != nullptr)
        id.guid = std::array<zinq_u64, 2>{z->own->guid.hi, z->own->guid.lo};
}

bool _qzrdBorder_CheckIdentity(const Identity &id)
{
    if (!gBorderIsPresent || !id.guid) return false;
    return bd().ownGuids.count(border::guidToText({(*id.guid)[0], (*id.guid)[1]})) != 0;
}

bool _qzrdBorder_SendsHello(const Instance &inst, int row)
{
    if (!gBorderIsPresent) return true;
    if (row == 1 && zoneOfInstance(inst.key) != nullptr) return false;
    if (_qzrdBorder_IsBorderInstance(inst))
        return bd().interfaces.count(inst.rows[static_cast<size_t>(row)].name) == 0;
    return true;
}

// ---- zones ----

static std::string newZoneName(const std::string &context, const std::string &descriptive)
{
    for (;;) {
        const std::string name =
            border::zoneNameFor(border::newGuid(context), descriptive, gQzd.descriptive != 0);
        if (bd().zonesByName.count(name) == 0) return name;
    }
}

static BorderRouterRec *createBorderRouter(ZoneRec *z, const std::string &guidText, const std::string &name)
{
    auto br = std::make_unique<BorderRouterRec>();
    br->zone = z;
    br->name = name;
    if (!guidText.empty()) {
        br->guidText = guidText;
        border::parseGuidText(guidText, &br->guid);
    }
    br->order.ourCid = bd().connectionCounter++;
    if (z->own != nullptr) br->sortsAfterUs = name > z->own->name;
    bd().brs.push_back(std::move(br));
    return bd().brs.back().get();
}

// The zone of a new interface F, for its internal instance J.
ZoneRec *createZone(Instance &j, const std::string &iface)
{
    const border::InterfaceNames n = border::interfaceNames(iface, bd().instance, gQzd.descriptive != 0);
    if (j.highestRow() < 1) {
        const int row = addInternalLocal(j, n.interfaceId, n.ownBrName);
        ZINQ_ASSERT(row == 1);
    }
    auto owned = std::make_unique<ZoneRec>();
    ZoneRec *z = owned.get();
    bd().zones.push_back(std::move(owned));
    z->instances.push_back(j.key);
    bd().zoneOf[j.key] = z;
    z->interfaceId = n.interfaceId;
    z->interfaceName = iface;
    z->descriptive = n.descriptive;
    z->name = newZoneName(j.name, n.descriptive);
    bd().zonesByName[z->name] = z;
    z->localKey = "l:" + z->name;
    z->guidText = border::newGuid(j.name);
    bd().zonesByGuid[z->guidText] = z;
    z->own = createBorderRouter(z, z->guidText, n.ownBrName);
    z->own->claimedZone = z->name;
    bd().ownGuids.insert(z->guidText);
    z->saluteAt = monotonic() + scaled(kFirstSalute + static_cast<double>((j.random() / 1000) % 15));
    z->bornAt = monotonic();
    z->youngUntil = z->bornAt + scaled(kBrDownAfter);
    if (logZones())
        logLine(j.name, "Zone up: %s, %s (%s).", esc(z->name).c_str(), esc(z->own->name).c_str(),
                esc(z->descriptive).c_str());
    if (_qzd_DebugBit(kDebugZones))
        logLine(j.name, "neighbor %s, inst %p", esc(iface).c_str(), static_cast<void *>(&j));
    _qzrdBorder_ZoneMade(z);
    scheduleDRCheck(z, kCheckZoneMade);
    return z;
}

// A zone interface F: its internal instance (router name I, table name "f:F:I") and its zone.
static Instance *createBorderInterface(const std::string &iface, ZoneRec **zone)
{
    const border::InterfaceNames n = border::interfaceNames(iface, bd().instance, gQzd.descriptive != 0);
    // An instance of that table name still there is retired first.
    retireInstance(n.tableName);
    Instance *j = makeInstance(bd().instance, n.tableName);
    *zone = createZone(*j, iface);
    bd().ownBrNameOf[j->key] = n.ownBrName;
    bd().ownBrNames[n.ownBrName] = j->key;
    return j;
}

// Zone Z goes down: its instances go with it, and the record, which nothing else holds.
void zoneDown(ZoneRec *z)
{
    Instance *first = z->instances.empty() ? nullptr : instanceOf(z->instances.front());
    if (logZones())
        logLine(first != nullptr ? first->name : bd().instance, "Zone down: %s (%s).",
                esc(z->name).c_str(), esc(z->descriptive).c_str());
    z->goingDown = true;
    // Its paths and routes go now: the zone's records are freed below.
    border::dropZonePaths(bd(), z);
    // The last hello tells the zone's BRs that this one leaves.
    if (!z->instances.empty() && instanceOf(z->instances.front()) != nullptr) {
        sendBorderHello(z, nullptr, 0);
        // Onto the links now: they close with the instances below, and at shutdown no bracket
        // flushes them.
        for (const std::string &key : z->instances)
            if (Instance *i = instanceOf(key))
                for (int r = 1; r <= i->highestRow(); ++r) {
                    Row &row = i->rows[static_cast<size_t>(r)];
                    if (row.batch.empty() || !row.link) continue;
                    if (enqueueBatch(*i, row)) flushConn(*i, r, row.link);
                }
    }
    // The BRs it knew go down with it (7); their fresh records go with the zone's below.
    std::vector<BorderRouterRec *> known;
    for (const auto &[guid, b] : z->byGuid) known.push_back(b);
    for (BorderRouterRec *b : known) borderRouterDown(b, kBrZoneDown);
    if (z->drCheck.pending) {
        --bd().pendingChecks;
        // The last pending check gone: the sweeps start again (refused while others pend).
        border::scheduleAllGuidPathsCheck(bd().sweeps, 2, monotonic());
    }
    if (z->own != nullptr) z->own->down = true;
    bd().zonesByName.erase(z->name);
    bd().zonesByGuid.erase(z->guidText);
    for (auto it = z->instances.rbegin(); it != z->instances.rend(); ++it) {
        const std::string key = *it;
        for (auto i = bd().interfaces.begin(); i != bd().interfaces.end();)
            i = i->second == key ? bd().interfaces.erase(i) : std::next(i);
        bd().zoneOf.erase(key);
        auto own = bd().ownBrNameOf.find(key);
        if (own != bd().ownBrNameOf.end()) {
            bd().ownBrNames.erase(own->second);
            bd().ownBrNameOf.erase(own);
        }
        retireInstance(key);
    }
    z->instances.clear();
    for (const auto &b : bd().brs)
        if (b->zone == z) border::dropPeerSubscriptions(bd(), b.get());
    std::erase_if(bd().brs, [z](const std::unique_ptr<BorderRouterRec> &b) { return b->zone == z; });
    std::erase_if(bd().zones, [z](const std::unique_ptr<ZoneRec> &p) { return p.get() == z; });
}

static int removeBorderInterface(const std::string &iface)
{
    auto it = bd().interfaces.find(iface);
    if (it == bd().interfaces.end()) return 0;
    ZoneRec *z = zoneOfInstance(it->second);
    if (z == nullptr) {
        logLine(bd().instance, "%s:%d: %s.", __FILE__, __LINE__, "zone not found");
        bd().interfaces.erase(it);
        return 1;
    }
    // The zone's other instances go on in zones of their own.
    zoneDown(separateForRemoval(z, it->second));
    return 1;
}

// ---- interfaces ----

void _qzrdBorder_HandleNeighborConnect(Instance &b, int index, const Hello &h)
{
    Row &r = b.rows[static_cast<size_t>(index)];
    const std::string iface = r.name;
    // A second connection of a neighbor whose link is up in its interface (both sides connected
    // at once) is not needed: the link that is up stays, as between ordinary routers.
    auto live = bd().interfaces.find(iface);
    if (Instance *old = live == bd().interfaces.end() ? nullptr : instanceOf(live->second);
        old != nullptr && old->highestRow() >= 2 && !old->rows[2].local && old->rows[2].state == kUp &&
        old->rows[2].link) {
        closeConn(r.link);
        r.link.reset();
        return;
    }
    removeBorderInterface(iface);
    ZoneRec *z = nullptr;
    Instance *j = createBorderInterface(iface, &z);
    const int row = addRow(*j, iface);
    ZINQ_ASSERT(row == 2);
    Row &n = j->rows[2];
    Row &src = b.rows[static_cast<size_t>(index)];
    n.remotePort = src.remotePort;
    n.localPort = src.localPort;
    n.cost = src.cost;
    n.secure = src.secure;
    n.compression = src.compression;
    n.settled = src.settled;
    n.incarnation = src.incarnation;
    n.address = src.address;
    // The connection moves: the border instance's row keeps its configuration and stops
    // connecting while the interface lives.
    n.link = std::move(src.link);
    src.link.reset();
    stopConnect(src);
    src.connectAttempts = 0;
    src.state = kDefined;
    bd().interfaces[iface] = j->key;
    connectOnHello(*j, 2, h);
    // A neighbor that is not configured (taken on accept) is not kept in the border instance.
    if (!src.configured) freeRow(b, index);
}

int _qzrdBorder_HandleNeighborDisconnect(const std::string &name)
{
    if (!gBorderIsPresent) return 0;
    return removeBorderInterface(name);
}

zinq_status _qzrdBorder_HandleNewLocal(LocalConfig &lc)
{
    if (bd().interfaces.count(lc.name) != 0) return ZINQ_ALREADY_EXISTS;
    ZoneRec *z = nullptr;
    Instance *j = createBorderInterface(lc.name, &z);
    int row = -1;
    if (zinq_status s = addLocalRow(*j, lc, &row); s != ZINQ_OK) {
        zoneDown(z);
        return s;
    }
    ZINQ_ASSERT(row == 2);
    bd().interfaces[lc.name] = j->key;
    return ZINQ_OK;
}

int _qzrdBorder_RemoveLocal(const std::string &name)
{
    if (!gBorderIsPresent) return 0;
    return removeBorderInterface(name);
}

Instance *_qzrdBorder_LocalInstance(const std::string &name)
{
    if (!gBorderIsPresent) return nullptr;
    auto it = bd().interfaces.find(name);
    return it == bd().interfaces.end() ? nullptr : instanceOf(it->second);
}

// ---- the border protocol ----

static Instance *firstInstance(ZoneRec *z)
{
    return z->instances.empty() ? nullptr : instanceOf(z->instances.front());
}

static bool debugChecks()
{
    return _qzd_DebugBit(kDebugChecks) != 0;
}

// A border message to B through the zone's routers: its first internal instance puts it into
// routing as if its internal local network had sent it, toward B's protocol inbox. `data` is
// the message's own fields; the envelope fields are B's.
static void sendDataToBorderRouter(BorderRouterRec *b, zinqMsg data, bool hello)
{
    ZoneRec *z = b->zone;
    Instance *first = firstInstance(z);
    if (first == nullptr) return;
    if (!hello) b->order.sentSequenced = true;
    // Every message to a BR not identified yet opens a connection of its own.
    if (b->guidText.empty()) {
        ++b->order.ourCid;
        b->order.ourSeq = 0;
    }
    border::BorderEnvelope env;
    env.guid = z->own->guid;
    env.cid = b->order.ourCid;
    env.seqno = ++b->order.ourSeq;
    env.dname = b->name;
    env.hop = 1;
    zinqMsg out = nullptr;
    const std::string inbox = border::protocolInbox(hexAddress(gQzd.hostAddress), b->name);
    zinq_status s = inbox.empty() ? ZINQ_INVALID_ARG : border::wrapBorderMessage(data, env, inbox, &out);
    if (s == ZINQ_OK) s = _zinqMsg_ConvertEnvelopeToData(out);
    if (s == ZINQ_OK) routeUnicastFromRow(*first, 1, out, true);
    else logLine(bd().instance, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(s));
    if (out != nullptr) zinqMsg_Destroy(out);
}

static void sendToBorderRouter(BorderRouterRec *b, const border::BorderMessage &m, bool hello)
{
    zinqMsg data = nullptr;
    if (const zinq_status s = border::buildBorderData(m, &data); s != ZINQ_OK) {
        logLine(bd().instance, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(s));
        return;
    }
    sendDataToBorderRouter(b, data, hello);
    zinqMsg_Destroy(data);
}

// The hello to one BR (answering its connection `answer` when not 0) or to every BR of the
// zone, with what each addressee alone is told.
void sendBorderHello(ZoneRec *z, BorderRouterRec *only, zinq_u64 answer)
{
    if (z->own == nullptr) return;
    border::BorderMessage m;
    m.rtype = "bhello";
    border::BorderHello h;
    h.name = z->own->name;
    h.prio = z->own->priority;
    h.zone = z->name;
    h.up = clockSeconds() - bd().startClock;
    if (z->dr != nullptr) h.dr = z->dr->name;
    if (z->own->slot != border::kNoSlot) h.slt = z->own->slot;
    if (z->goingDown) h.flgs = 1;
    if (answer != 0) h.rcid = answer;
    m.hello = h;
    std::vector<BorderRouterRec *> to;
    if (only != nullptr) to.push_back(only);
    else
        for (const auto &[name, b] : z->byName) to.push_back(b);
    for (BorderRouterRec *b : to) {
        if (b->down) continue;
        border::BorderMessage c = m;
        if (z->dr == z->own && b->assignedSlot != border::kNoSlot) {
            c.hello->brcnt = static_cast<zinq_u8>(z->appliedSlots);
            c.hello->aslt = b->assignedSlot;
        }
        if (border::sendsPreference(b->pref, b->sortsAfterUs)) c.hello->pref = 1;
        sendToBorderRouter(b, c, true);
    }
}

void scheduleDRCheck(ZoneRec *z, int code)
{
    if (!bd().started || z->goingDown) return;
    if (_qzd_DebugBit(kDebugDrRequests) || debugChecks()) logLine(bd().instance, "scheduling dr check: %d.", code);
    if (z->drCheck.request(monotonic(), scaled(kDrCheckDelay))) ++bd().pendingChecks;
    // The sweeps wait until no DR check is pending.
    border::stopAllExtendedBorderOperations(bd().sweeps);
}

// B is down: a fresh record of its name, not identified, takes its place. The old one is freed
// by the timers once nothing points at it.
static BorderRouterRec *borderRouterDown(BorderRouterRec *b, int reason)
{
    ZoneRec *z = b->zone;
    if (logZones())
        logLine(bd().instance, "Zone %s: BR down: %s: %d.", esc(z->name).c_str(), esc(b->name).c_str(), reason);
    b->downAt = 0;
    b->down = true;
    if (auto it = z->byName.find(b->name); it != z->byName.end() && it->second == b) z->byName.erase(it);
    if (auto it = z->byGuid.find(b->guidText); it != z->byGuid.end() && it->second == b) z->byGuid.erase(it);
    scheduleDRCheck(z, kCheckBrDown);
    BorderRouterRec *fresh = createBorderRouter(z, "", b->name);
    fresh->sortsAfterUs = b->sortsAfterUs;
    fresh->routed = b->routed;
    z->byName[b->name] = fresh;
    return fresh;
}

// The BRs the zone's routing shows: every node named "<x>/br:...". A peer not known gets a
// record; an identified one whose route is gone is down (6).
void discoverBorderRouters(ZoneRec *z, const std::vector<Route> &routes)
{
    Instance *first = firstInstance(z);
    if (first == nullptr) return;
    const LinkState &ls = *first->ls;
    for (int id = 0; id < ls.nodeCount(); ++id) {
        const std::string name = ls.nodeName(id);
        const size_t slash = name.find('/');
        if (slash == std::string::npos || name.compare(slash + 1, 3, "br:") != 0) continue;
        const bool usable = static_cast<size_t>(id) < routes.size() && routes[static_cast<size_t>(id)].hop != -1;
        auto own = bd().ownBrNames.find(name);
        if (own == bd().ownBrNames.end()) {
            auto known = z->byName.find(name);
            if (known != z->byName.end()) {
                known->second->routed = usable;
                if (!usable && !known->second->guidText.empty()) borderRouterDown(known->second, kBrRouteLost);
            } else if (usable && name != z->own->name) {
                BorderRouterRec *b = createBorderRouter(z, "", name);
                b->routed = true;
                z->byName[name] = b;
            }
        } else if (own->second != first->key) {
            if (usable) z->ownSeen.insert(name);
            else z->ownSeen.erase(name);
        }
    }
}

// The zone, still young, learned something that its BRs' paths follow only after a while (a BR
// came up, the zone took another name): it stays young for another BR-down time, within bounds.
static void keepYoung(ZoneRec *z)
{
    if (z->youngUntil == 0) return;
    z->youngUntil = std::min(z->bornAt + 3 * scaled(kBrDownAfter),
                             std::max(z->youngUntil, monotonic() + scaled(kBrDownAfter)));
}

static void renameZone(ZoneRec *z, const std::string &name)
{
    keepYoung(z);
    if (logZones())
        logLine(bd().instance, "Changing zone name: old = %s, new = %s.", esc(z->name).c_str(), esc(name).c_str());
    const bool dr = z->dr != nullptr && z->dr == z->own;
    if (dr) originatePaths(z, false);
    border::withdrawZoneInterest(bd(), z);
    if (auto it = bd().zonesByName.find(z->name); it != bd().zonesByName.end() && it->second == z)
        bd().zonesByName.erase(it);
    z->name = name;
    z->localKey = "l:" + name;
    z->own->claimedZone = name;
    if (!bd().zonesByName.emplace(name, z).second)
        logLine(bd().instance, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(ZINQ_ALREADY_EXISTS));
    border::restoreZoneInterest(bd(), z);
    if (dr) originatePaths(z, true);
    border::scheduleAllNamePathsCheck(bd().sweeps, 2, monotonic());
}

// The zone's data subjects for its applied slot count: the send subject all "0", the pattern
// "*" but this router's own slot, "1" while subscribed.
static void makeDataSubjects(ZoneRec *z)
{
    z->sendSubject = z->pattern = "_QZRD.BD.1";
    for (zinq_u32 slot = 1; slot <= z->appliedSlots; ++slot) {
        z->sendSubject += ".0";
        z->pattern += z->subscribed && slot == z->own->slot ? ".1" : ".*";
    }
}

// The pattern entered as (or withdrawn from) the local interest of the zone's internal local
// network: the zone's routers then carry data meant for this router's slot to it.
void setDataSubscription(ZoneRec *z, bool on)
{
    Instance *first = firstInstance(z);
    if (z->own->slot == border::kNoSlot || first == nullptr || z->subscribed == on) return;
    if (!on) {
        handleLocalSubscriptionOrCancel(*first, 1, z->pattern, false);
        z->subscribed = false;
        makeDataSubjects(z);
        return;
    }
    z->subscribed = true;
    makeDataSubjects(z);
    handleLocalSubscriptionOrCancel(*first, 1, z->pattern, true);
}

static void applySlots(ZoneRec *z)
{
    if (z->appliedSlots == z->slots && z->own->slot == z->own->assignedSlot) return;
    setDataSubscription(z, false);
    // The reader leaves out counts and slots past what the subjects hold; the DR never hands
    // them out.
    z->appliedSlots = std::min(z->slots, border::kMaxSlots);
    z->own->slot = z->own->assignedSlot;
    makeDataSubjects(z);
    setDataSubscription(z, true);
}

// The DR check: the election, the slots the DR hands out, their application, and a hello to
// every BR of the zone.
static void checkDR(ZoneRec *z)
{
    if (debugChecks()) logLine(bd().instance, "Checking DR for zone %s.", esc(z->name).c_str());
    if (z->drCheck.pending) --bd().pendingChecks;
    std::vector<BorderRouterRec *> records{z->own};
    std::vector<border::DrCandidate> candidates{{z->own->guidText, z->own->priority, false}};
    for (const auto &[guid, b] : z->byGuid)
        if (!b->down && !b->guidText.empty() && !b->claimedZone.empty()) {
            records.push_back(b);
            candidates.push_back({b->guidText, b->priority, b->claimsDr});
            b->checked = true;
        }
    // This router's own record claims the role while it is the DR: without that, a DR would give
    // the role to a later BR with a greater GUID, which its own hellos forbid.
    BorderRouterRec *winner = records[border::electDR(candidates, z->dr == z->own)];
    const bool was = z->dr == z->own;
    if (was && winner != z->own) originatePaths(z, false);
    z->dr = winner;
    if (z->name != winner->claimedZone) renameZone(z, winner->claimedZone);
    const bool is = winner == z->own;
    if (is && !was) {
        originatePaths(z, true);
        z->paths.sourced = sourcedSubjects(z);
        // Another zone's GUID path under this zone's name: this one takes a fresh name.
        for (const auto &[origin, head] : bd().paths.origins)
            if (origin != z->guidText && head->info->c.name == z->name) {
                renameZone(z, newZoneName(bd().instance, z->descriptive));
                break;
            }
        z->paths.exportCheckAt = monotonic() + scaled(kExportCheck);
    }
    if (debugChecks() && is && !was) logLine(bd().instance, "Becoming DR: %s.", esc(z->own->name).c_str());
    if (debugChecks() && was && !is) logLine(bd().instance, "No longer DR: %s.", esc(z->own->name).c_str());
    if (is) {
        std::vector<BorderRouterRec *> live{z->own};
        std::vector<zinq_u8> slots{z->own->slot};
        for (const auto &[name, b] : z->byName)
            if (!b->down) {
                live.push_back(b);
                slots.push_back(b->slot);
            }
        const border::SlotPlan plan = border::assignSlots(slots);
        z->slots = plan.count;
        for (size_t i = 0; i < live.size(); ++i) live[i]->assignedSlot = plan.assigned[i];
    }
    applySlots(z);
    sendBorderHello(z, nullptr, 0);
    // The cycle of sweeps, once no other zone's check is pending.
    border::scheduleAllGuidPathsCheck(bd().sweeps, 1, monotonic());
}

// A hello from B (identified, in order).
static void hearHello(ZoneRec *z, BorderRouterRec *b, const border::BorderHello &h)
{
    if (h.flgs && (*h.flgs & 1) != 0) {
        borderRouterDown(b, kBrLeaving);
        return;
    }
    b->downAt = monotonic() + scaled(kBrDownAfter);
    bool change = false;
    const bool claims = h.dr && *h.dr == b->name;
    if (claims != b->claimsDr) {
        b->claimsDr = claims;
        change = true;
    }
    if (h.prio != b->priority) {
        b->priority = h.prio;
        change = true;
    }
    if (h.zone != b->claimedZone) {
        b->claimedZone = h.zone;
        change = change || b->claimsDr;
    }
    b->slot = h.slt.value_or(border::kNoSlot);
    if (h.aslt && *h.aslt != z->own->assignedSlot) {
        z->own->assignedSlot = *h.aslt;
        change = true;
    }
    if (h.brcnt && *h.brcnt != 0 && *h.brcnt != z->slots) {
        z->slots = *h.brcnt;
        change = true;
    }
    if (border::hearPreference(b->pref, b->sortsAfterUs, h.pref.value_or(0), h.up, clockSeconds(), bd().startClock) ||
        change)
        scheduleDRCheck(z, kCheckHello);
}

// Point-to-point traffic for another BR of a zone of several instances that came in through
// this one: on through the instance with the cheapest route to it that does not lead back.
static void forwardTransit(ZoneRec *z, const std::string &destination, zinqMsg m)
{
    Instance *best = nullptr;
    zinq_u32 cost = kInfiniteCost;
    for (const std::string &key : z->instances) {
        Instance *i = instanceOf(key);
        if (i == nullptr) continue;
        auto u = i->unicast.find(destination);
        if (u != i->unicast.end() && u->second.hop > 1 && u->second.cost < cost) {
            best = i;
            cost = u->second.cost;
        }
    }
    if (best != nullptr) routeUnicastFromRow(*best, 1, m, false);
}

// A flood that a BR of zone `from` passed on (`m`, its data fields): once per id, one hop
// further, to every identified BR of this process's other zones; at the hop limit it ends here
// and is counted.
static void relayFlood(ZoneRec *from, zinqMsg m, zinq_u8 hop, zinq_u32 rid)
{
    const std::optional<zinq_u8> next = border::relayHop(hop, &bd().floodsDropped);
    if (!next || !bd().relayed.firstSeen(rid, clockSeconds())) return;
    zinqMsg data = nullptr;
    zinq_status s = zinqMsg_CreateCopy(m, &data);
    if (s == ZINQ_OK) s = zinqMsg_UpdateU8Ex(data, "hop", *next, 0);
    if (s != ZINQ_OK) {
        logLine(bd().instance, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(s));
        if (data != nullptr) zinqMsg_Destroy(data);
        return;
    }
    std::vector<BorderRouterRec *> to;
    for (const auto &[guid, z] : bd().zonesByGuid)
        if (z != from && !z->goingDown)
            for (const auto &[peer, b] : z->byGuid)
                if (!b->down) to.push_back(b);
    for (BorderRouterRec *b : to) sendDataToBorderRouter(b, data, false);
    zinqMsg_Destroy(data);
}

// An "npth"/"gpth" from B: checked at intake; what is bad is logged and left out (the message is
// still acknowledged, so its credit comes back).
static void receivePathMessage(BorderRouterRec *b, border::PathType type, zinqMsg m)
{
    zinqMsg data = nullptr;
    if (const zinq_status s = zinqMsg_CreateCopy(m, &data); s != ZINQ_OK) {
        logLine(bd().instance, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(s));
        return;
    }
    border::ReceivedPaths r;
    std::string why;
    const bool ok = border::readPathMessage(type, data, &r, &why);
    zinqMsg_Destroy(data);
    if (!why.empty())
        logLine(bd().instance, "%s:%d: %s.", __FILE__, __LINE__, esc(why + " from " + b->name).c_str());
    if (ok) border::receivePaths(bd(), b, type, r);
}

static void receiveSubscriptionMessage(BorderRouterRec *b, bool add, zinqMsg m)
{
    zinqMsg data = nullptr;
    if (const zinq_status s = zinqMsg_CreateCopy(m, &data); s != ZINQ_OK) {
        logLine(bd().instance, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(s));
        return;
    }
    border::ReceivedSubscriptions r;
    std::string why;
    const bool ok = border::readSubscriptionMessage(data, &r, &why);
    zinqMsg_Destroy(data);
    if (!why.empty())
        logLine(bd().instance, "%s:%d: %s.", __FILE__, __LINE__, esc(why + " from " + b->name).c_str());
    if (ok) border::handleBorderSubscriptionMessage(bd(), b, add, r);
}

// A message that the zone's routers delivered to the internal instance's internal local
// network on an inbox subject.
static void handleBorderProtocolMessage(Instance &inst, zinqMsg m)
{
    ZoneRec *z = zoneOfInstance(inst.key);
    const char *subject = nullptr;
    if (z == nullptr || z->goingDown || zinqMsg_GetSendSubject(m, &subject) != ZINQ_OK || subject == nullptr) return;
    std::string destination, reply;
    if (!parseRoutedInbox(subject, &destination, &reply)) {
        // Reply traffic that border routing carries from zone to zone.
        if (border::isBroutedInbox(subject)) _qzrdBorder_ForwardData(inst, subject, m, handleBorderProtocolMessage);
        return;
    }
    if (destination != z->interfaceId) {
        forwardTransit(z, destination, m);
        return;
    }
    if (border::isBroutedInbox(reply)) {
        if (zinqMsg_SetSendSubject(m, reply.c_str()) == ZINQ_OK)
            _qzrdBorder_ForwardData(inst, reply, m, handleBorderProtocolMessage);
        return;
    }
    if (!border::isBorderProtocolReply(reply)) return;
    if (bd().deafUntil != 0 && monotonic() < bd().deafUntil) return;
    border::BorderMessage bm;
    std::string why, note;
    if (!border::readBorderMessage(m, &bm, &why, &note)) {
        logLine(bd().instance, "%s:%d: %s.", __FILE__, __LINE__, esc(why).c_str());
        return;
    }
    if (!note.empty()) logLine(bd().instance, "%s:%d: %s.", __FILE__, __LINE__, note.c_str());
    auto own = bd().ownBrNames.find(bm.env.dname);
    if (own == bd().ownBrNames.end()) return;
    z = zoneOfInstance(own->second);
    if (z == nullptr || z->goingDown || z->own->name != bm.env.dname) return;
    const std::string guid = border::guidToText(bm.env.guid);
    BorderRouterRec *b = nullptr;
    if (auto it = z->byGuid.find(guid); it != z->byGuid.end()) {
        b = it->second;
    } else {
        if (!bm.hello) return;
        auto known = z->byName.find(bm.hello->name);
        if (known == z->byName.end()) return;
        b = known->second;
        // A BR known under another GUID restarted: its old record cannot match what it sends
        // from now on, so it goes (3) and a fresh one takes the new connection.
        if (!b->guidText.empty()) {
            if (bm.env.seqno != 1) return;
            b = borderRouterDown(b, 3);
        }
    }
    int reason = 0;
    const bool hello = bm.rtype == "bhello";
    const border::OrderVerdict v =
        border::checkOrder(b->order, bm.env, hello, bm.hello ? bm.hello->rcid : std::nullopt, &reason);
    if (v == border::OrderVerdict::Drop) return;
    if (v == border::OrderVerdict::DownDrop) {
        borderRouterDown(b, reason);
        return;
    }
    if (v == border::OrderVerdict::DownFirst) {
        const border::PeerOrder order = b->order;
        b = borderRouterDown(b, reason);
        const zinq_u64 cid = b->order.ourCid;
        b->order = order;
        b->order.ourCid = cid;
    }
    if (v == border::OrderVerdict::AcceptFirst || v == border::OrderVerdict::DownFirst) {
        if (logZones())
            logLine(bd().instance, "Zone %s: BR up: %s.", esc(z->name).c_str(), esc(b->name).c_str());
        if (b->guidText.empty()) {
            b->guidText = guid;
            b->guid = bm.env.guid;
            z->byGuid[guid] = b;
        }
        sendBorderHello(z, b, bm.env.cid);
        if (b->downAt == 0) b->downAt = monotonic() + scaled(kBrDownAfter);
        scheduleDRCheck(z, kCheckBrUp);
        keepYoung(z);
    }
    if (hello) {
        if (!b->down) hearHello(z, b, *bm.hello);
    } else if (bm.rtype == "fcack" && !bm.fctp) {
        logLine(bd().instance, "%s:%d: %s.", __FILE__, __LINE__, "\"fcack\" without \"fctp\"");
    } else if (bm.rtype == "fcack" && (*bm.fctp == "npth" || *bm.fctp == "gpth")) {
        border::pathCreditReturned(bd(), b, *bm.fctp == "npth" ? border::kNamePath : border::kGuidPath,
                                   bm.fctk.value_or(0));
    } else if (bm.rtype == "fcack" && *bm.fctp == "bsub") {
        border::subscriptionCreditReturned(bd(), b, bm.fctk.value_or(0));
    } else if (bm.floodHop && bm.rid) {
        relayFlood(z, m, *bm.floodHop, *bm.rid);
    } else if ((bm.rtype == "npth" || bm.rtype == "gpth") && !b->down) {
        receivePathMessage(b, bm.rtype == "npth" ? border::kNamePath : border::kGuidPath, m);
    } else if ((bm.rtype == "bsub" || bm.rtype == "bcan") && !b->down) {
        receiveSubscriptionMessage(b, bm.rtype == "bsub", m);
    }
    border::BorderMessage ack;
    if (!b->down && border::acknowledgement(bm, &ack)) sendToBorderRouter(b, ack, false);
}

void _qzrdBorder_Deliver(Instance &inst, zinqMsg message)
{
    if (zoneOfInstance(inst.key) == nullptr) return;
    zinqMsg c = envelopeCopy(message);
    if (c == nullptr) {
        logLine(bd().instance, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(ZINQ_NO_MEMORY));
        return;
    }
    if (bd().queue.size() >= kMaxQueued) {
        zinqMsg_Destroy(bd().queue.front().message);
        bd().queue.pop_front();
        if (bd().queueDrops++ == 0)
            logLine(bd().instance, "%s:%d: %s.", __FILE__, __LINE__, "border queue full, oldest dropped");
    }
    bd().queue.push_back({inst.key, c});
}

void _qzrdBorder_WorkQueue()
{
    if (bd().working) return;
    bd().working = true;
    while (!bd().queue.empty()) {
        BorderQueued q = bd().queue.front();
        bd().queue.pop_front();
        if (Instance *inst = instanceOf(q.instance); inst != nullptr)
            _qzrdBorder_DispatchQueued(*inst, q.message, handleBorderProtocolMessage);
        zinqMsg_Destroy(q.message);
    }
    bd().working = false;
}

// ---- timers ----

// Whether the zone's DR check waits: while the zone is young, a BR its routing shows has not been
// heard yet. Elected alone, this router would become a second DR under a name of its own, and the
// DR that has served the zone all along (the one before a restart here) would take that name when
// the two meet: a renamed zone loses its imports until they are asked for again.
static bool electionWaits(const ZoneRec *z, double now)
{
    if (!z->youngAt(now)) return false;
    for (const auto &[name, b] : z->byName)
        if (b != nullptr && !b->down && b->routed && b->guidText.empty() && b != z->own) return true;
    return false;
}

void _qzrdBorder_Timers(double now)
{
    if (!bd().started) return;
    std::vector<ZoneRec *> live;
    for (const auto &[guid, z] : bd().zonesByGuid)
        if (!z->goingDown) live.push_back(z);
    for (ZoneRec *z : live) {
        if (now >= z->saluteAt) {
            z->saluteAt = now + scaled(kSaluteInterval);
            sendBorderHello(z, nullptr, 0);
        }
        std::vector<BorderRouterRec *> silent;
        for (const auto &[name, b] : z->byName)
            if (b->downAt != 0 && now >= b->downAt) silent.push_back(b);
        for (BorderRouterRec *b : silent) borderRouterDown(b, kBrSilent);
        // No longer young: imports that waited for BRs never heard are decided again.
        if (z->youngUntil != 0 && now >= z->youngUntil) {
            z->youngUntil = 0;
            border::scheduleAllGuidPathsCheck(bd().sweeps, 3, now);
        }
        if (z->drCheck.fire(now)) {
            if (electionWaits(z, now)) {
                z->drCheck.checkAt = std::min(z->youngUntil, now + scaled(kElectionRetry));
            } else {
                checkDR(z);
                z->drCheck.checked(now, scaled(kBackoffStep));
            }
        }
        // The DR's look at what its zone sources: new subjects are originated, and the name
        // paths checked again, only when the list changed.
        if (z->paths.exportCheckAt != 0 && now >= z->paths.exportCheckAt) {
            z->paths.exportCheckAt = 0;
            if (!z->goingDown && z->dr == z->own) {
                z->paths.exportCheckAt = now + scaled(kExportCheck);
                std::vector<std::string> sourced = sourcedSubjects(z);
                if (sourced != z->paths.sourced) {
                    z->paths.sourced = std::move(sourced);
                    border::originateNamePaths(bd(), z, true);
                    border::scheduleAllNamePathsCheck(bd().sweeps, 3, now);
                }
            }
        }
    }
    border::runPathSenders(bd(), now);
    if (bd().consistency.fire(now, scaled(kConsistencyQuiet))) checkZoneConsistency();
    border::runExtendedBorderOperations(bd().sweeps, now);
    bd().relayed.purge(clockSeconds());
    // Records of BRs that went down, once the DR check and their paths no longer point at them.
    std::erase_if(bd().brs, [](const std::unique_ptr<BorderRouterRec> &b) {
        if (!b->down || b->zone->dr == b.get() || b->zone->own == b.get() || b->paths.entries != 0) return false;
        border::dropPeerPaths(bd(), b.get());
        border::dropPeerSubscriptions(bd(), b.get());
        return true;
    });
}

double _qzrdBorder_NextDeadline(double next)
{
    if (!bd().started) return next;
    for (const auto &[guid, z] : bd().zonesByGuid) {
        next = std::min(next, z->saluteAt);
        if (const double at = z->drCheck.next(); at != 0) next = std::min(next, at);
        if (z->paths.exportCheckAt != 0) next = std::min(next, z->paths.exportCheckAt);
        if (z->youngUntil != 0) next = std::min(next, z->youngUntil);
        for (const auto &[name, b] : z->byName)
            if (b->downAt != 0) next = std::min(next, b->downAt);
    }
    if (bd().consistency.at != 0) next = std::min(next, bd().consistency.at);
    next = border::nextPathSender(bd(), next);
    if (const std::optional<double> at = border::nextExtendedBorderOperation(bd().sweeps)) next = std::min(next, *at);
    return next;
}

} // namespace qzrd
