// What routing shows: the state display of the profiling page's "r:" argument and the rows
// for the routing state pages.
#include "qzd/router/bordersubsview.h"
#include "qzd/router/bordertables.h"
#include "qzd/router/routerint.h"

namespace qzrd {

// Prints router state to the log on request and hands out copies of that state as records.
// displayState picks log functions by the prefix of its command and runs them per router instance,
// or once for the border part. The _qzrd_ functions walk the rows of an instance instead and copy
// values out or reset them. These entry points first check publishedRouter() and then take
// gRouter->mutex, and the static functions rely on their caller holding it. Row loops start at 1,
// and the link arguments are checked against that same lower bound.
static std::string nodeLine(const std::string &name, const std::string &hop, zinq_u32 cost);
static void logRoutingState(Instance &inst);
static void logSubscriptionState(Instance &inst, const std::string &pattern);
static void logLinkState(Instance &inst);
static void logPotentialSources(Instance &inst);

// ---- the state display ----

static std::string nodeLine(const std::string &name, const std::string &hop, zinq_u32 cost)
{
    // The buffer bounds the line: snprintf cuts the text after 255 characters, so very long names
    // cost the end of the line, the cost included.
    char line[256];
    snprintf(line, sizeof line, "%30s: through %-30s:\tcost = %u.", name.c_str(), hop.c_str(), cost);
    return line;
}

// Logs in this order: this router's table with node 0 as root, a table for every local neighbour
// that is not excluded, and the reply routes by network name.
static void logRoutingState(Instance &inst)
{
    for (const auto &line : inst.ls->routingTable(0, inst.ls->routes()))
        logDumpLine(inst.name, line);
    for (int r = 1; r <= inst.highestRow(); ++r) {
        const Row &row = inst.rows[static_cast<size_t>(r)];
        // The inner loop skips entry 0 of routers, so a row with fewer than two entries has no
        // neighbour to show.
        if (!row.inUse || !row.local || row.local->routers.size() < 2) continue;
        for (size_t i = 1; i < row.local->routers.size(); ++i) {
            const LocalRouter &v = row.local->routers[i];
            if (v.excluded) continue;
            logLine(inst.name,
                    "0: Local Neighbor %s (%s): instance = %d, sourceId = %s, hasGreaterAddress = "
                    "%d, wantsToBeDesignated = %d, isBetter = %d.",
                    esc(v.name).c_str(), esc(v.lname).c_str(), static_cast<int>(v.instance), dotted(v.sid).c_str(),
                    v.hasGreaterAddress ? 1 : 0, v.wantsToBeDesignated ? 1 : 0, v.isBetter ? 1 : 0);
            std::vector<Route> current, previous;
            // The neighbour's table is worked out from this router's own link state with the
            // neighbour as root. It shows what this router believes about the other one, which
            // need not be what the other one holds.
            const int root = inst.ls->nodeId(v.name);
            inst.ls->computeRoutesForOneNode(root, &current, &previous);
            std::vector<std::string> table = inst.ls->routingTable(root, current);
            // An empty table has no heading to replace; otherwise the first line is overwritten to
            // name both the neighbour and the router that did the computing.
            if (!table.empty())
                table[0] = "0: Routing Table for " + v.name + " by " + inst.name + ":";
            for (const auto &line : table) logDumpLine(inst.name, line);
        }
    }
    // The unicast routes of replies, one line per network name: this router's own networks
    // through their rows, the others through the first-hop row, or the next router's address
    // when the route leaves on a local network to another router there.
    logLine(inst.name, "%s", "");
    // The map gives one line per network name and sorts the output. Own networks go in first and
    // the unicast loop skips names already present, so a local row wins over a route to the same
    // name.
    std::map<std::string, std::string> lines;
    for (int r = 1; r <= inst.highestRow(); ++r) {
        const Row &row = inst.rows[static_cast<size_t>(r)];
        if (row.inUse && row.local)
            lines[row.local->name] = nodeLine(row.local->name, row.name, row.cost);
    }
    for (const auto &[network, u] : inst.unicast) {
        if (lines.count(network) != 0) continue;
        // A hop outside 1 to highestRow() must not index rows, so this is tested before rows is
        // read. With highestRow() 4, hop 3 and via 0 print the name of row 3, hop 3 with an
        // address in via prints that address, and hop 5 prints "unknown" with the infinite cost.
        const bool routed = u.hop > 0 && u.hop <= inst.highestRow();
        const std::string through = !routed    ? std::string("unknown")
                                    : u.via != 0 ? dotted(u.via)
                                                 : inst.rows[static_cast<size_t>(u.hop)].name;
        lines[network] = nodeLine(network, through, routed ? u.cost : kInfiniteCost);
    }
    for (const auto &[network, line] : lines) logDumpLine(inst.name, line);
}

static void logSubscriptionState(Instance &inst, const std::string &pattern)
{
    for (const auto &[subject, e] : inst.interest->entries()) {
        // Matching both ways finds entries narrower and wider than the pattern: asking for a.>
        // shows an entry a.b, and asking for a.b shows an entry a.>.
        if (!subjectMatches(pattern, subject) && !subjectMatches(subject, pattern)) continue;
        // Kept as a named local because s points into it and is used until the end of the loop
        // body.
        const zinq::LogText shownSubject(subject.c_str());
        const char *s = shownSubject.c_str();
        logLine(inst.name, "0: Subject [%s]: subscription state in instance %s, sub %p:", s,
                esc(inst.name).c_str(), static_cast<const void *>(&e));
        bool any = false;
        auto rowName = [&](int r) { return esc(inst.rows[static_cast<size_t>(r)].name); };
        // Node 0, the root of this router's own routing table, is left out; its clients are
        // reported from localRows further down.
        for (int f = 1; f < inst.ls->nodeCount(); ++f) {
            const zinq::LogText shownSource(inst.ls->nodeName(f).c_str());
            const char *source = shownSource.c_str();
            // The sets hold node numbers. A source present in the sets of several rows gives one
            // line for each of those rows.
            for (const auto &[r, set] : e.upstream)
                if (set.count(f) != 0) {
                    logLine(inst.name, "0: Subject [%s]: sent to source %s through %s.", s, source, rowName(r).c_str());
                    any = true;
                }
            for (const auto &[r, set] : e.received)
                if (set.count(f) != 0) {
                    logLine(inst.name, "0: Subject [%s]: received for source %s from %s.", s, source, rowName(r).c_str());
                    any = true;
                }
            // The key is a pair: first the row number, then the node number of the router the
            // subscription came from.
            for (const auto &[key, set] : e.localRouters)
                if (set.count(f) != 0) {
                    logLine(inst.name, "0: Subject [%s]: received on %s for source %s from %s.", s,
                            rowName(key.first).c_str(), source, esc(inst.ls->nodeName(key.second)).c_str());
                    any = true;
                }
        }
        // The network's own clients: the row stands for them.
        for (int r : e.localRows) {
            logLine(inst.name, "0: Subject [%s]: received on %s for source %s from %s.", s, rowName(r).c_str(),
                    rowName(r).c_str(), esc(inst.name).c_str());
            any = true;
        }
        // The flag spans all the loops above, so this line appears only for an entry that produced
        // no other.
        if (!any) logLine(inst.name, "0: Subject [%s]: nothing sent or received.", s);
    }
}

static void logLinkState(Instance &inst)
{
    logLine(inst.name, "Link state:");
    // Read once, so that all ages in the listing are measured against the same moment.
    const zinq_u32 now = clockSeconds();
    // Unlike the source loop in logSubscriptionState this starts at 0, so the records of node 0
    // are listed too.
    for (int n = 0; n < inst.ls->nodeCount(); ++n)
        for (const LinkStateRecord *r : inst.ls->recordsOf(n))
            logLine(inst.name, "[%s, %s]: seqno = %d, age = %d, cost = %d.",
                    esc(inst.ls->nodeName(r->start)).c_str(), esc(inst.ls->nodeName(r->end)).c_str(),
                    static_cast<int>(r->seqno), static_cast<int>(now - r->stamp),
                    static_cast<int>(r->cost));
}

static void logPotentialSources(Instance &inst)
{
    for (const auto &line : inst.psrc->display()) logDumpLine(inst.name, line);
}

// The border part: every live zone's routing table, the paths of a type.
static void logBorderRoutingTables()
{
    // The border object is used without a test here and in the two functions below; displayState
    // calls them only when gBorderIsPresent is set.
    for (const auto &[guid, z] : gRouter->border->zonesByGuid)
        for (const std::string &line : border::displayZoneRoutingTable(*z)) logDumpLine(gRouter->border->instance, line);
}

static void logBorderSubscriptions(const std::string &subject)
{
    // Passed as a callback so that the border code can ask whether a name is that of a router
    // instance.
    auto known = [](const std::string &table) { return instanceOf(table) != nullptr; };
    for (const std::string &line : border::displaySubscriptions(*gRouter->border, subject, known))
        logDumpLine(gRouter->border->instance, line);
}

static void logBorderPaths(border::PathType type)
{
    for (const std::string &line : border::displayPaths(*gRouter->border, type))
        logDumpLine(gRouter->border->instance, line);
}

// "rt:", "sub:", "link:", "psrc:", "npth:", "gpth:", "all:"; a digit '0' keeps to the router
// part, '1' to the border part.
void displayState(const char *command)
{
    // Tested before locking, because the mutex is a member of the router object.
    if (publishedRouter() == nullptr || command == nullptr) return;
    const std::string c = command;
    auto starts = [&](const char *p) { return c.rfind(p, 0) == 0; };
    // Held until the whole listing is written, so its sections describe one state of the router.
    std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
    auto each = [&](const std::function<void(Instance &)> &f) {
        for (auto &[name, inst] : gRouter->instances) f(*inst);
    };
    // The argument is the position just after the prefix. "rt:" has no character there and runs
    // both parts, "rt:0" runs the router part only and "rt:1" the border part only; other
    // characters select both.
    auto routerPart = [&](size_t at) { return c.size() <= at || c[at] != '1'; };
    auto borderPart = [&](size_t at) { return gBorderIsPresent && (c.size() <= at || c[at] != '0'); };
    if (starts("rt:")) {
        if (routerPart(3)) each(logRoutingState);
        if (borderPart(3)) logBorderRoutingTables();
    } else if (starts("npth:") || starts("gpth:")) {
        // These two commands have only a border part, so a digit after the prefix is not looked
        // at.
        if (gBorderIsPresent) logBorderPaths(c[0] == 'n' ? border::kNamePath : border::kGuidPath);
    } else if (starts("sub:")) {
        // The subject starts after the second colon, with or without a digit before it: "sub::a.b"
        // starts at 5 and "sub:0:a.b" at 6, both giving a.b. "sub:" and "sub:0:" are too short and
        // give an empty subject. At most 255 characters are taken.
        std::string subject = c.size() > (c.size() > 4 && c[4] == ':' ? 5u : 6u)
                                  ? c.substr(c.size() > 4 && c[4] == ':' ? 5 : 6, 255)
                                  : "";
        // An empty subject, or one that begins with a percent sign such as "%3E", means
        // everything.
        if (subject.empty() || subject[0] == '%') subject = ">";
        // The page may send a final > in its URL-escaped form, so "a.%3E" becomes "a.>" before
        // matching.
        if (subject.size() >= 3 && subject.compare(subject.size() - 3, 3, "%3E") == 0)
            subject.replace(subject.size() - 3, 3, ">");
        if (routerPart(4)) {
            logLine("", "Subscription State for %s:", esc(subject).c_str());
            each([&](Instance &i) { logSubscriptionState(i, subject); });
        }
        if (borderPart(4)) logBorderSubscriptions(subject);
    } else if (starts("link:")) {
        each(logLinkState);
    } else if (starts("psrc:")) {
        each(logPotentialSources);
    } else if (starts("all:")) {
        // No subject is read from this command; the subscription lists use > throughout.
        if (routerPart(4)) {
            each(logRoutingState);
            logLine("", "Subscription State for >:");
            each([](Instance &i) { logSubscriptionState(i, ">"); });
            each(logLinkState);
            each(logPotentialSources);
        }
        if (borderPart(4)) {
            logBorderRoutingTables();
            logBorderSubscriptions(">");
            logBorderPaths(border::kNamePath);
            logBorderPaths(border::kGuidPath);
        }
    }
}

} // namespace qzrd

using namespace qzrd;

// Returns one record per row in use, over all instances. The records are copies, so the caller can
// use them after the lock is released. Without a published router the list is empty.
std::vector<qzrdNeighborStateRec> _qzrd_NeighborStates() noexcept
{
    std::vector<qzrdNeighborStateRec> out;
    if (publishedRouter() == nullptr) return out;
    std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
    for (const auto &[name, inst] : gRouter->instances) {
        for (size_t i = 1; i < inst->rows.size(); ++i) {
            const Row &r = inst->rows[i];
            if (!r.inUse) continue;
            qzrdNeighborStateRec s;
            s.instance = name;
            s.name = r.name;
            s.link = r.index;
            s.connected = r.state == kUp;
            s.localPort = r.localPort;
            s.remotePort = r.remotePort;
            s.cost = r.cost;
            s.compression = r.compression;
            s.local = r.local != nullptr;
            s.secure = r.secure;
            s.connections = r.connections;
            // A row may be in use without a link; its counters and backlog then keep the defaults
            // of the record.
            if (r.link) {
                s.counters = r.link->count;
                s.backlog = r.link->backlog();
            }
            out.push_back(std::move(s));
        }
    }
    return out;
}

// Restarts the counters of one row and returns ZINQ_NOT_FOUND for an unknown instance, a link out
// of range or a row not in use.
zinq_status _qzrd_ResetNeighborStats(const std::string &instance, int link) noexcept
{
    if (publishedRouter() == nullptr) return ZINQ_NOT_FOUND;
    std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
    Instance *inst = instanceOf(instance);
    if (inst == nullptr || link < 1 || link > inst->highestRow()) return ZINQ_NOT_FOUND;
    Row &row = inst->rows[static_cast<size_t>(link)];
    if (!row.inUse) return ZINQ_NOT_FOUND;
    // A connection that is up now still counts as the first one after the reset.
    row.connections = row.state == kUp ? 1 : 0;
    if (row.link) {
        Conn &c = *row.link;
        // The whole counter record is replaced below, so the two totals are saved first and put
        // back; they survive a reset.
        const zinq_u64 totalIn = c.count.totalIn, totalOut = c.count.totalOut;
        c.count = qzrdLinkCountersRec{};
        c.count.totalIn = totalIn;
        c.count.totalOut = totalOut;
        c.rateAt = 0;
        c.rateBaseIn = c.rateBaseOut = 0;
    }
    return ZINQ_OK;
}

// Returns one record per row that is in use and has a local network, with its routers nested
// inside.
std::vector<qzrdLocalNetworkStateRec> _qzrd_LocalNetworkStates() noexcept
{
    std::vector<qzrdLocalNetworkStateRec> out;
    if (publishedRouter() == nullptr) return out;
    std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
    for (const auto &[name, inst] : gRouter->instances) {
        // May be null when the configuration has no such instance. Service and network then stay
        // unset in the record, as they do when the instance has no matching local entry.
        InstanceConfig *ic = gRouter->config.findInstance(name);
        for (size_t i = 1; i < inst->rows.size(); ++i) {
            const Row &r = inst->rows[i];
            if (!r.inUse || !r.local) continue;
            const LocalNet &l = *r.local;
            qzrdLocalNetworkStateRec s;
            s.instance = name;
            s.name = l.name;
            const LocalConfig *lc = ic != nullptr ? ic->findLocal(l.name) : nullptr;
            if (lc != nullptr) {
                s.service = lc->service.value_or("");
                s.network = lc->network.value_or("");
            }
            for (size_t e = 1; e < l.routers.size(); ++e) {
                const LocalRouter &lr = l.routers[e];
                if (lr.excluded) continue;
                qzrdLocalRouterStateRec o;
                o.name = lr.name;
                o.address = lr.sid;
                o.vmaj = lr.vmaj;
                o.vmin = lr.vmin;
                o.vupd = lr.vupd;
                o.httpHost = lr.httpHost;
                o.httpPort = lr.httpPort;
                o.httpsHost = lr.httpsHost;
                o.httpsPort = lr.httpsPort;
                s.routers.push_back(std::move(o));
            }
            if (l.tracker) s.subjects = l.tracker->subjects().size();
            // The row position, which is the number _qzrd_LocalNetworkSubjects takes as its link.
            s.link = static_cast<int>(i);
            out.push_back(std::move(s));
        }
    }
    return out;
}

bool _qzrd_LocalNetworkSubjects(const std::string &instance, int link,
                                std::vector<std::string> *subjects) noexcept
{
    // Cleared before any test, so a false return leaves no old subjects with the caller.
    subjects->clear();
    if (publishedRouter() == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
    auto inst = gRouter->instances.find(instance);
    if (inst == gRouter->instances.end() || link < 1 || static_cast<size_t>(link) >= inst->second->rows.size())
        return false;
    const Row &r = inst->second->rows[static_cast<size_t>(link)];
    if (!r.inUse || !r.local) return false;
    // The function is noexcept, so an allocation failure that escaped would end the process; a
    // long subject list makes one possible.
    try {
        if (r.local->tracker) *subjects = r.local->tracker->subjects();
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory displaying subject.");
    }
    return true;
}
