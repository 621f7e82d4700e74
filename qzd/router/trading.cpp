// Subject interest as the rows trade it: subscriptions to neighbors and local networks, the
// listen advisories, trade lists and the network's potential sources.
#include "qzd/router/routerint.h"

namespace qzrd {

static void changeDataListener(LocalNet &l, const std::string &subject, bool start,
                               const std::vector<int> &sources);
static void sendListenAdvisory(Instance &inst, int index, const std::string &subject, bool start);
static void logReceived(Instance &inst, int index, const std::string &subject, bool start,
                 const std::string &source);
static bool knownLocalRouter(const Instance &inst, int index, const std::string &lname);

// ---- interest ----

// The routing log item of subject data (-log 4).
bool logData()
{
    return (gQzd.logFlags & kLogData) != 0;
}

void onLocalData(zinqEvent, zinqMsg message, void *closure);

std::string hexAddress(zinq_ipaddr32 address)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%08X", ntohl(address));
    return hex;
}

// A listener on the network's data transport per subject this router subscribed to through
// the network, for as long as it is subscribed for some source: a subscription sent again for
// a source it holds (asked with "sreq") adds nothing.
static void changeDataListener(LocalNet &l, const std::string &subject, bool start,
                               const std::vector<int> &sources)
{
    if (l.data == 0) return;
    auto it = l.dataListeners.find(subject);
    if (start) {
        if (it == l.dataListeners.end()) {
            zinqEvent e = 0;
            if (zinqEvent_CreateListener(&e, l.queue, onLocalData, l.data, subject.c_str(),
                                         l.closure.get()) != ZINQ_OK)
                return;
            it = l.dataListeners.emplace(subject, std::make_pair(e, std::set<int>())).first;
        }
        it->second.second.insert(sources.begin(), sources.end());
        return;
    }
    if (it == l.dataListeners.end()) return;
    for (int f : sources) it->second.second.erase(f);
    if (!it->second.second.empty()) return;
    gRouter->retiredListeners.push_back(it->second.first);
    l.dataListeners.erase(it);
}

// The listen advisory of a subject this router now wants (or no longer wants) from its own
// network as the source.
static void sendListenAdvisory(Instance &inst, int index, const std::string &subject, bool start)
{
    LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    zinqMsg m = nullptr;
    zinq_status s = zinqMsg_CreateEx(&m, 512);
    const std::string name = std::string("_QZ.INFO.SYSTEM.LISTEN.") + (start ? "START." : "STOP.") + subject;
    // The advisory names the router's clients on the network by the daemon's host.
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(m, "id", (l.hex + ".QZRD").c_str(), 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(m, "sub", subject.c_str(), 0);
    if (s == ZINQ_OK) s = zinqMsg_AddI32Ex(m, "refcnt", start ? 1 : 0, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(m, "exptr", l.lname.c_str(), 0);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(m, name.c_str());
    if (s == ZINQ_OK) s = _zinqMsg_SetMsgType(m, "A");
    // An internal local network of border routing has no transports: border routing takes it.
    if (s == ZINQ_OK && l.protocol == 0 && l.data == 0) {
        if (gBorderIsPresent) _qzrdBorder_Deliver(inst, m);
    } else if (s == ZINQ_OK) {
        s = zinqTransport_Send(l.protocol, m);
    }
    if (s != ZINQ_OK)
        logLine(inst.name, "User subject %s could not be routed: %s", esc(subject).c_str(),
                zinqStatus_GetText(s));
    if (m != nullptr) zinqMsg_Destroy(m);
}

// One batch of subscription changes for a row: "rsub"/"rcan" to a neighbor; on a local network
// a data listener per source and "lsub"/"lcan" to the router nearer the source, or the listen
// advisory when the network itself is the source.
void sendStateChange(Instance &inst, int index, bool subscribe, const std::string &subject,
                     const std::vector<int> &sources)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    std::vector<std::string> names;
    for (int f : sources) names.push_back(inst.ls->nodeName(f));
    if (logInterest()) {
        const char *what = subscribe ? "subscription" : "cancel";
        if (names.size() == 1) {
            logLine(inst.name, "Sending %s for [%s] to %s for source %s.", what, esc(subject).c_str(),
                    esc(row.name).c_str(), esc(names[0]).c_str());
        } else {
            logLine(inst.name, "Sending %s for [%s] to %s for sources:", what, esc(subject).c_str(),
                    esc(row.name).c_str());
            for (const auto &n : names) logLine(inst.name, "\t\t%s", esc(n).c_str());
        }
    }
    Subscription m;
    m.subjects = {subject};
    m.sources = names;
    if (row.local) {
        LocalNet &l = *row.local;
        changeDataListener(l, subject, subscribe, sources);
        if (sources.size() == 1 && sources[0] == l.pseudoNode) {
            sendListenAdvisory(inst, index, subject, subscribe);
            return;
        }
        m.kind = subscribe ? Kind::Lsub : Kind::Lcan;
        m.exptr = l.lname;
    } else {
        m.kind = subscribe ? Kind::Rsub : Kind::Rcan;
    }
    // A router older than 7.3 reads one source per message.
    std::vector<std::vector<std::string>> groups;
    if (rowHasOldPeer(row))
        for (const auto &n : names) groups.push_back({n});
    else
        groups.push_back(names);
    for (const auto &group : groups) {
        m.sources = group;
        zinqMsg msg = nullptr;
        if (zinq_status s = buildSubscription(m, &msg); s != ZINQ_OK) {
            logLine(inst.name, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(s));
            return;
        }
        sendProtocol(inst, index, msg);
        zinqMsg_Destroy(msg);
    }
}

static void logReceived(Instance &inst, int index, const std::string &subject, bool start,
                 const std::string &source)
{
    if (!logInterest()) return;
    logLine(inst.name, "Received %s for [%s] from %s for source %s.", start ? "subscription" : "cancel",
            esc(subject).c_str(), esc(inst.rows[static_cast<size_t>(index)].name).c_str(), esc(source).c_str());
}

// A change of interest of a local network's clients (the tracker's report).
void handleLocalSubscriptionOrCancel(Instance &inst, int index, const std::string &subject,
                                     bool start)
{
    logReceived(inst, index, subject, start, inst.rows[static_cast<size_t>(index)].name);
    inst.interest->local(subject, start, index);
}

// The node ids of the sources a subscription message names that this router knows; names it
// does not know make no node.
static std::vector<int> knownSources(Instance &inst, const Subscription &m)
{
    std::vector<int> sources;
    for (const auto &name : m.sources)
        if (const int id = inst.ls->findNode(name); id > 0) sources.push_back(id);
    return sources;
}

// "rsub"/"rcan" from a neighbor: per subject, once per source this router knows.
void handleRoutedSubscription(Instance &inst, int index, const Subscription &m)
{
    const Row &row = inst.rows[static_cast<size_t>(index)];
    if (row.state != kUp || row.local) return;
    const bool start = m.kind == Kind::Rsub;
    const std::vector<int> sources = knownSources(inst, m);
    for (const auto &subject : m.subjects)
        for (int source : sources) {
            logReceived(inst, index, subject, start, inst.ls->nodeName(source));
            if (inst.interest->neighbor(subject, start, source, index)) continue;
            if (!inst.overLimitLogged[index])
                logLine(inst.name,
                        "Neighbor %s asks for more than %zu subjects: further subscriptions are "
                        "dropped.",
                        esc(row.name).c_str(), kMaxNeighborSubjects);
            inst.overLimitLogged[index] = true;
        }
}

// Whether `lname` is another router the local network of row `index` knows (not excluded).
static bool knownLocalRouter(const Instance &inst, int index, const std::string &lname)
{
    const LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    for (size_t i = 1; i < l.routers.size(); ++i)
        if (!l.routers[i].excluded && l.routers[i].lname == lname) return true;
    return false;
}

// "lsub"/"lcan" from another router of a local network, for the sources it names.
void processLocalSubscriptionOrCancel(Instance &inst, int index, const Subscription &m)
{
    if (!knownLocalRouter(inst, index, m.exptr)) return;
    const int router = inst.ls->nodeId(m.exptr);
    const bool start = m.kind == Kind::Lsub;
    const std::vector<int> sources = knownSources(inst, m);
    for (const auto &subject : m.subjects)
        for (int source : sources) {
            logReceived(inst, index, subject, start, inst.ls->nodeName(source));
            inst.interest->localRouter(subject, start, index, router, source);
        }
}

// Asks the router `lname` of a local network for its subscriptions again ("sreq").
void sendSubscriptionRequest(Instance &inst, int index, const std::string &lname)
{
    SubscriptionRequest r;
    r.name = lname;
    zinqMsg m = nullptr;
    if (buildSubscriptionRequest(r, &m) != ZINQ_OK) return;
    sendProtocol(inst, index, m);
    zinqMsg_Destroy(m);
}

// This router's trade list on a local network.
void sendMyTradeList(Instance &inst, int index, zinq_u8 stype)
{
    TradeList t = inst.rows[static_cast<size_t>(index)].local->ownTrade;
    t.stype = stype;
    zinqMsg m = nullptr;
    if (buildTradeList(t, &m) != ZINQ_OK) return;
    sendProtocol(inst, index, m);
    zinqMsg_Destroy(m);
}

// The designated router announces the subjects its network exports as the network's.
void announceLocalPotentialSource(Instance &inst, int index)
{
    LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    if (l.designated != 0 || l.pseudoNode < 0) return;
    std::set<int> routers;
    for (const auto &r : l.routers)
        if (!r.excluded) routers.insert(inst.ls->nodeId(r.lname));
    std::set<std::string> subjects;
    for (const auto &[subject, t] : inst.interest->exports(index))
        for (int n : t.nodes)
            if (routers.count(n) != 0) subjects.insert(subject);
    inst.psrc->announce(l.pseudoNode, subjects);
    inst.psrc->send(-1, -1, 0);
    inst.interest->updateAll();
}

void processTradeList(Instance &inst, int index, const TradeList &t)
{
    if (!knownLocalRouter(inst, index, t.lname)) return;
    if (inst.interest->applyTradeList(index, inst.ls->nodeId(t.lname), t)) {
        announceLocalPotentialSource(inst, index);
        inst.interest->updateAll();
    }
    if (t.stype == 1) sendMyTradeList(inst, index, 2);
}

} // namespace qzrd
