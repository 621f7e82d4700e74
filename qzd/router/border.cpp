// Border routing's frame: the border record, zone interfaces with their internal instances,
// zones up and down (border.h). Routing mutex held throughout.
#include "qzd/router/routerint.h"

namespace qzrd {

bool gBorderIsPresent = false;

// Debug item of zones and border routers coming and going.
constexpr unsigned kDebugZones = 6;

static bool logZones()
{
    return logConnections() || _qzd_DebugBit(kDebugZones);
}

static BorderRec &bd()
{
    return *gRouter->border;
}

static ZoneRec *zoneOfInstance(const std::string &key)
{
    auto it = bd().zoneOf.find(key);
    return it == bd().zoneOf.end() ? nullptr : it->second;
}

// ---- life of the border record ----

void _qzrdBorder_Init(Instance &b)
{
    gRouter->border = std::make_unique<BorderRec>();
    bd().instance = b.name;
    bd().startClock = clockSeconds();
    gBorderIsPresent = true;
}

void _qzrdBorder_Start()
{
    if (!gBorderIsPresent) return;
    bd().started = true;
}

static void zoneDown(ZoneRec *z);

void _qzrdBorder_Destroy()
{
    if (!gBorderIsPresent) return;
    std::vector<ZoneRec *> live;
    for (const auto &[guid, z] : bd().zonesByGuid) live.push_back(z);
    for (ZoneRec *z : live) zoneDown(z);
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
    br->claimedZone = z->name;
    br->ourCid = bd().connectionCounter++;
    bd().brs.push_back(std::move(br));
    return bd().brs.back().get();
}

// The zone of a new interface F, for its internal instance J.
static ZoneRec *createZone(Instance &j, const std::string &iface)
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
    bd().ownGuids.insert(z->guidText);
    if (logZones())
        logLine(j.name, "Zone up: %s, %s (%s).", esc(z->name).c_str(), esc(z->own->name).c_str(),
                esc(z->descriptive).c_str());
    if (_qzd_DebugBit(kDebugZones))
        logLine(j.name, "neighbor %s, inst %p", esc(iface).c_str(), static_cast<void *>(&j));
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
static void zoneDown(ZoneRec *z)
{
    Instance *first = z->instances.empty() ? nullptr : instanceOf(z->instances.front());
    if (logZones())
        logLine(first != nullptr ? first->name : bd().instance, "Zone down: %s (%s).",
                esc(z->name).c_str(), esc(z->descriptive).c_str());
    z->goingDown = true;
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
    zoneDown(z);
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

} // namespace qzrd
