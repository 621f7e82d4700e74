// Local networks: the routers of each network and the designated router, the router's two
// clients on the network with their listeners, and the subject-interest tracker's glue.
#include "qzd/router/routerint.h"

#include <limits>

namespace qzrd {

static std::string serviceText(const LocalNet &l);
static bool checkDesignated(Instance &inst, int index);
static void updateLocal(Instance &inst, int index, const Hello &h, int better);
// Data from the host of a router of the network was lost: its back-off (re)starts.
void handleLossFromLocal(Instance &inst, int index, size_t entry)
{
    LocalRouter &e = inst.rows[static_cast<size_t>(index)].local->routers[entry];
    if (e.excluded) return;
    e.lossAt = monotonic() + gRouter->lossBackoff;
    if (logConnections())
        logLine(inst.name, "Data loss from %s in %s: resynchronising after the back-off.",
                esc(e.name).c_str(), esc(inst.rows[static_cast<size_t>(index)].local->name).c_str());
}

// The back-off after a loss is over: what the router asked of us goes (entry by entry) and it
// is then greeted and asked for its subscriptions again; our row takes a new incarnation (the
// next hello makes the others resynchronise with us too); as the designated router we send the
// network everything again.
static void completeAfterLossBackoff(Instance &inst, int index, size_t entry)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    LocalNet &l = *row.local;
    LocalRouter &e = l.routers[entry];
    e.lossAt = 0;
    e.resync = true;
    const std::string lname = e.lname;
    if (logConnections())
        logLine(inst.name, "Resynchronising with %s in %s.", esc(e.name).c_str(), esc(l.name).c_str());
    queueLocalRouterChange(inst, index, lname);
    ++row.incarnation;
    l.routers[0].instance = row.incarnation;
    if (l.designated >= 0 && !checkDesignated(inst, index) && l.designated == 0) {
        sendHello(inst, index);
        sendMyTradeList(inst, index, 1);
        inst.ls->sendLinkState(index, -1, 1);
        inst.psrc->send(index, -1, 1);
    }
}

static void initDesignated(Instance &inst, int index);
static void handleLocalHello(Instance &inst, int index, const Hello &h, zinq_ipaddr32 source);
static void onLocalProtocol(zinqEvent, zinqMsg message, void *closure);
static void onLocalAdvisory(zinqEvent, zinqMsg message, void *closure);
static void onLocalReply(zinqEvent, zinqMsg message, void *closure);
static void makeTracker(Instance &inst, int index);
static void endLocal(LocalNet &l);
static zinq_status requestStatus(const LocalNet &l);
static zinq_status makeLocal(const std::string &instance, const LocalConfig &lc, LocalNet &l);

// ---- local networks ----

static std::string serviceText(const LocalNet &l)
{
    return l.service.empty() ? "<default>" : l.service;
}

// The election among the network's routers that are not excluded and whose priority is not 0.
// True when the designated router changed.
static bool checkDesignated(Instance &inst, int index)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    LocalNet &l = *row.local;
    int best = -1;
    for (size_t i = 0; i < l.routers.size(); ++i) {
        const LocalRouter &c = l.routers[i];
        if (c.excluded || c.prio == 0) continue;
        if (best < 0) {
            best = static_cast<int>(i);
            continue;
        }
        const LocalRouter &b = l.routers[static_cast<size_t>(best)];
        bool wins = false;
        if (c.wantsToBeDesignated != b.wantsToBeDesignated)
            wins = c.wantsToBeDesignated;
        else if (c.prio != b.prio)
            wins = c.prio > b.prio;
        else
            wins = c.lname > b.lname;
        if (wins) best = static_cast<int>(i);
    }
    const std::string oldName = l.designated >= 0 ? l.routers[static_cast<size_t>(l.designated)].lname : "";
    const std::string newName = best >= 0 ? l.routers[static_cast<size_t>(best)].lname : "";
    if (oldName == newName) {
        l.designated = best;
        return false;
    }
    const bool was = l.designated >= 0 && l.routers[static_cast<size_t>(l.designated)].name == inst.name;
    const bool now = best >= 0 && l.routers[static_cast<size_t>(best)].name == inst.name;
    l.designated = best;
    if (was || now) l.routers[0].wantsToBeDesignated = now;
    const int oldPseudo = l.pseudoNode;
    l.pseudo.clear();
    l.pseudoNode = -1;
    sendHello(inst, index);
    const zinq_u32 clock = clockSeconds();
    if (best >= 0) {
        l.pseudo = newName;
        l.pseudoNode = inst.ls->nodeId(newName);
        // A designated router of 6.x is sent our potential sources with its next "psrc".
        const LocalRouter &d = l.routers[static_cast<size_t>(best)];
        if (!now && d.vmaj <= 6 && d.vmin <= 6) inst.psrc->owePsrcDump(index);
    }
    if (oldPseudo >= 0) inst.ls->updateLink(0, oldPseudo, kOwnChange, 0, kInfiniteCost, clock, -1);
    if (was && oldPseudo >= 0)
        for (const auto &r : l.routers)
            inst.ls->updateLink(oldPseudo, inst.ls->nodeId(r.name), kOwnChange, 0, kInfiniteCost,
                                clock, -1);
    if (now)
        for (const auto &r : l.routers)
            if (!r.excluded)
                inst.ls->updateLink(l.pseudoNode, inst.ls->nodeId(r.name), kOwnChange, 0, 0, clock, -1);
    if (l.pseudoNode >= 0 && !l.routers[0].excluded)
        inst.ls->updateLink(0, l.pseudoNode, kOwnChange, 0, row.cost, clock, index);
    computeRoutes(inst);
    if (now && l.routers.size() >= 2) {
        inst.ls->sendLinkState(index, -1, 1);
        inst.ls->sendLinkState(-1, index, 0);
    } else {
        inst.ls->sendLinkState(-1, -1, 0);
    }
    // The network's potential sources go with the designated router.
    if (was && oldPseudo >= 0) {
        inst.psrc->withdraw(oldPseudo);
        inst.psrc->send(-1, -1, 0);
    }
    if (now) announceLocalPotentialSource(inst, index);
    if (now && l.routers.size() >= 2) inst.psrc->send(index, -1, 1);
    inst.interest->updateAll();
    return true;
}

// A hello from another router of the network: its entry found or made, kept alive, and the
// election run again when something it decides on changed.
static void updateLocal(Instance &inst, int index, const Hello &h, int better)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    LocalNet &l = *row.local;
    LocalRouter *e = nullptr;
    for (size_t i = 1; i < l.routers.size(); ++i)
        if (l.routers[i].lname == *h.lname) e = &l.routers[i];
    bool fresh = false;
    if (e == nullptr) {
        LocalRouter r;
        r.lname = *h.lname;
        r.name = h.name;
        r.sid = *h.sid;
        r.hasGreaterAddress = r.lname > l.lname;
        l.routers.push_back(r);
        e = &l.routers.back();
        fresh = true;
        if (logConnections()) logLine(inst.name, "Found %s in %s.", esc(h.name).c_str(), esc(l.name).c_str());
        // What the newcomer may have missed before it knew us: our lists and sources, both ways.
        sendMyTradeList(inst, index, 1);
        inst.psrc->send(index, -1, 1);
    }
    // A router that left is not found again until its entry is freed.
    if (e->excluded) return;
    const zinq_u32 oldPrio = e->prio;
    const bool oldWants = e->wantsToBeDesignated;
    const bool restarted = !fresh && e->instance != h.inst;
    e->wantsToBeDesignated = h.dr && *h.dr == *h.lname;
    const double uptime = monotonic() - gRouter->start;
    if (!fresh && !restarted) {
        if (better != 2 && (better == 1) == e->isBetter) e->isBetter = e->hasGreaterAddress;
    } else {
        e->isBetter = h.up > uptime;
    }
    e->name = h.name;
    e->prio = *h.prio;
    e->instance = h.inst;
    e->vmaj = h.vmaj;
    e->vmin = h.vmin;
    e->vupd = h.vupd;
    e->httpHost = h.host.value_or("");
    e->httpPort = h.port.value_or(0);
    e->httpsHost = h.hshost.value_or("");
    e->httpsPort = h.hsport.value_or(0);
    e->downAt = monotonic() + gRouter->localDown;
    // Until what it asked before is gone it is only kept alive.
    if (e->resync) return;
    if (restarted) {
        if (logConnections()) {
            logLine(inst.name, "Lost %s in %s.", esc(h.name).c_str(), esc(l.name).c_str());
            logLine(inst.name, "Found %s in %s.", esc(h.name).c_str(), esc(l.name).c_str());
        }
        // What it asked of us before goes, then it is asked again.
        e->resync = true;
        queueLocalRouterChange(inst, index, e->lname);
    } else if (!fresh && oldPrio == e->prio && oldWants == e->wantsToBeDesignated) {
        return;
    }
    const std::string lname = *h.lname;
    sendHello(inst, index);
    if (l.electionStarted && !checkDesignated(inst, index) && l.designated == 0) {
        const zinq_u32 clock = clockSeconds();
        inst.ls->updateLink(l.pseudoNode, inst.ls->nodeId(h.name), kOwnChange, 0, 0, clock, -1);
        inst.ls->sendLinkState(index, -1, 1);
        inst.ls->sendLinkState(-1, index, 0);
    }
    computeRoutes(inst);
    // A router new to us is asked for its subscriptions (a restarted one once its old ones are
    // gone); one that may have missed our lists gets them.
    if (fresh)
        sendSubscriptionRequest(inst, index, lname);
    else
        sendMyTradeList(inst, index, 1);
}

// 65 s without a hello: the router has left the network.
void localDown(Instance &inst, int index, size_t entry)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    LocalNet &l = *row.local;
    LocalRouter &e = l.routers[entry];
    if (e.excluded) return;
    if (logConnections()) logLine(inst.name, "Lost %s in %s.", esc(e.name).c_str(), esc(l.name).c_str());
    e.excluded = true;
    e.lossAt = 0;
    const std::string name = e.name, lname = e.lname;
    inst.interest->forgetTrader(index, inst.ls->nodeId(lname));
    // What it asked of us goes entry by entry; its entry is freed after that.
    queueLocalRouterChange(inst, index, lname);
    if (!checkDesignated(inst, index) && l.designated == 0) {
        inst.ls->updateLink(l.pseudoNode, inst.ls->nodeId(name), kOwnChange, 0, kInfiniteCost,
                            clockSeconds(), -1);
        inst.ls->sendLinkState(-1, -1, 0);
        computeRoutes(inst);
    }
    announceLocalPotentialSource(inst, index);
}

// Another internal instance of this router's zone, seen on an internal network as a router of
// it: entered as if it had said hello (priority 0, so never designated), and it never times out;
// taken down when the link between the two instances goes down.
void setInternalRouter(Instance &inst, int index, const std::string &lname, const std::string &name, bool up)
{
    LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    if (!up) {
        for (size_t i = 1; i < l.routers.size(); ++i)
            if (l.routers[i].lname == lname && !l.routers[i].excluded) localDown(inst, index, i);
        return;
    }
    Hello h;
    h.name = name;
    h.inst = 1;
    h.vmaj = kVersionMajor;
    h.vmin = kVersionMinor;
    h.vupd = kVersionUpdate;
    h.prio = 0;
    h.lname = lname;
    h.sid = gQzd.hostAddress;
    updateLocal(inst, index, h, 2);
    for (size_t i = 1; i < l.routers.size(); ++i)
        if (l.routers[i].lname == lname && !l.routers[i].excluded)
            l.routers[i].downAt = std::numeric_limits<double>::infinity();
}

static void initDesignated(Instance &inst, int index)
{
    LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    l.initDesignatedAt = 0;
    l.electionStarted = true;
    checkDesignated(inst, index);
}

// A hello on a local network (the parser's steps for a local-network row). `source` is the
// address of the daemon that put the message on the network.
static void handleLocalHello(Instance &inst, int index, const Hello &h, zinq_ipaddr32 source)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    LocalNet &l = *row.local;
    if (h.name == inst.name && h.lname && *h.lname == l.lname) return; // our own
    // Mend: a hello is taken only from a router's own transport: it names its network identity
    // and daemon address, and the daemon that put it on the network is at that address. A
    // client of another daemon is not told where a message came from: through a daemon the
    // daemons' own refusal of routers' subjects from applications stands for that last check.
    const size_t slash = h.lname ? h.lname->find('/') : std::string::npos;
    char claimed[16] = "";
    if (h.sid) snprintf(claimed, sizeof claimed, "%08X", ntohl(*h.sid));
    if (!h.sid || slash == std::string::npos || h.lname->substr(0, slash) != claimed ||
        (!l.throughDaemon && *h.sid != source)) {
        logLine(inst.name, "Dropped a hello on local network '%s' from %s: not from a router.",
                esc(l.name).c_str(), dotted(source).c_str());
        return;
    }
    if (h.name == inst.name) {
        logLine(inst.name,
                "Configuration error. Router name '%s' is not globally unique. Check QZ Routing "
                "daemons within local network '%s'. This must be corrected immediately to avoid "
                "data loss and possible global network outage.",
                esc(inst.name).c_str(), esc(l.name).c_str());
        identityPending(inst);
        return;
    }
    if (!h.prio) return;
    if (*h.sid == l.source) {
        const double uptime = monotonic() - gRouter->start;
        if (h.up > uptime) {
            logLine(inst.name,
                    "Detected unrecoverable configuration error. For service '%s', detected a "
                    "co-located QZ Routing Daemon at %s. Co-located QZ Routing daemons cannot "
                    "establish a local network for the same service.",
                    esc(serviceText(l)).c_str(), dotted(*h.sid).c_str());
            fflush(nullptr);
            _exit(1);
        }
        logLine(inst.name,
                "Detected severe configuration error. For service '%s', detected a co-located QZ "
                "Routing Daemon at %s. Co-located QZ Routing daemons cannot establish a local "
                "network for the same service.",
                esc(serviceText(l)).c_str(), dotted(*h.sid).c_str());
        sendHello(inst, index);
        return;
    }
    int better = 2;
    if (h.bi && std::find(h.bi->begin(), h.bi->end(), l.source) != h.bi->end())
        better = 1;
    else if (h.wi && std::find(h.wi->begin(), h.wi->end(), l.source) != h.wi->end())
        better = 0;
    const std::string network = h.lname->substr(slash + 1);
    if (network != l.name) {
        logLine(inst.name,
                "Configuration error. For service '%s', our name for the local network is '%s', "
                "while another QZ Routing Daemon at %s claims that, for service '%s', the local "
                "network name is '%s'. Both daemons MUST use the same local network name for a "
                "given service.",
                esc(serviceText(l)).c_str(), esc(l.name).c_str(), dotted(*h.sid).c_str(),
                esc(serviceText(l)).c_str(), esc(network).c_str());
        return;
    }
    updateLocal(inst, index, h, better);
}

// ---- the local networks' clients ----

// Where a local network's listeners find their row: under the routing mutex.
int localRowOf(Instance &inst, const std::string &network)
{
    for (int r = 1; r <= inst.highestRow(); ++r) {
        const Row &row = inst.rows[static_cast<size_t>(r)];
        if (row.inUse && row.local && row.local->name == network) return r;
    }
    return -1;
}

// A routing protocol message published on a local network.
static void onLocalProtocol(zinqEvent, zinqMsg message, void *closure)
{
    const auto *c = static_cast<const LocalClosure *>(closure);
    const zinq_ipaddr32 source = message->source;
    ProtocolMessage m;
    std::string why;
    const FrameResult read = decodeMessage(message, &m, &why);
    Bracket bracket;
    if (gRouter->stopping) return;
    Instance *inst = instanceOf(c->instance);
    if (inst == nullptr) return;
    InstanceHold hold(*inst);
    const int index = localRowOf(*inst, c->network);
    if (index < 0) return;
    if (read != FrameResult::Ok) {
        logLine(inst->name, "Dropped a \"%s\" message on local network '%s' from %s: %s.",
                esc(m.rtype).c_str(), esc(c->network).c_str(), dotted(source).c_str(), esc(why).c_str());
        return;
    }
    if (m.kind == Kind::Hello) {
        handleLocalHello(*inst, index, m.hello, source);
        return;
    }
    // Mend: other kinds are taken only from the address of a router the network knows.
    if (!fromKnownRouter(*inst->rows[static_cast<size_t>(index)].local, source)) return;
    handleProtocol(*inst, index, m);
}

bool fromKnownRouter(const LocalNet &l, zinq_ipaddr32 source)
{
    // Through a daemon, whose clients do not learn the address: while the network knows a router.
    for (size_t i = 1; i < l.routers.size(); ++i)
        if (!l.routers[i].excluded && (l.throughDaemon || l.routers[i].sid == source)) return true;
    return false;
}

// The instance and row of the closure's network, to be called inside a bracket: a null
// instance when the router stops or the network or its tracker is gone.
static std::pair<Instance *, int> trackedNetwork(const LocalClosure *c)
{
    Instance *inst = gRouter->stopping ? nullptr : instanceOf(c->instance);
    const int index = inst != nullptr ? localRowOf(*inst, c->network) : -1;
    if (index < 0 || !inst->rows[static_cast<size_t>(index)].local->tracker) return {nullptr, -1};
    return {inst, index};
}

// Advisories of the network's daemons: listen, session and host changes for the tracker.
static void onLocalAdvisory(zinqEvent, zinqMsg message, void *closure)
{
    const auto *c = static_cast<const LocalClosure *>(closure);
    const char *subjectText = nullptr;
    if (zinqMsg_GetSendSubject(message, &subjectText) != ZINQ_OK || subjectText == nullptr) return;
    const std::string subject = subjectText;
    // Routed advisories (those routers publish for remote interest) are not the network's own.
    const char *src = nullptr;
    if (zinqMsg_GetStringEx(message, "src", &src, 0) == ZINQ_OK) return;
    if (zinqMsg_GetStringEx(message, "exptr", &src, 0) == ZINQ_OK) return;
    std::vector<std::string> tokens;
    for (size_t at = 0;;) {
        const size_t dot = subject.find('.', at);
        tokens.push_back(subject.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    const bool loss = subject == "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST";
    if (!loss && (tokens.size() < 5 || tokens[0] != "_QZ" || tokens[1] != "INFO" || tokens[2] != "SYSTEM"))
        return;
    zinq_ipport16 cid = 0;
    zinq_u16 plain = 0;
    if (zinqMsg_GetIPPort16Ex(message, "cid", &cid, 0) != ZINQ_OK &&
        zinqMsg_GetU16Ex(message, "cid", &plain, 0) == ZINQ_OK)
        cid = htons(plain);
    Bracket bracket;
    const auto [inst, index] = trackedNetwork(c);
    if (inst == nullptr) return;
    InstanceHold hold(*inst);
    InterestTracker &t = *inst->rows[static_cast<size_t>(index)].local->tracker;
    if (loss) {
        // The daemon lost data from a host: a router there backs off and resynchronises, and
        // the tracker asks that host's daemon again once the back-off is over.
        zinq_ipaddr32 host = 0;
        const char *text = nullptr;
        in_addr a{};
        if (zinqMsg_GetStringEx(message, "host", &text, 0) == ZINQ_OK && text != nullptr &&
            inet_pton(AF_INET, text, &a) == 1)
            host = a.s_addr;
        else if (zinqMsg_GetIPAddr32Ex(message, "hostaddr", &host, 0) != ZINQ_OK)
            return;
        LocalNet &l = *inst->rows[static_cast<size_t>(index)].local;
        for (size_t i = 1; i < l.routers.size(); ++i)
            if (!l.routers[i].excluded && l.routers[i].sid == host) handleLossFromLocal(*inst, index, i);
        t.dataLoss(DaemonKey{host, cid});
        return;
    }
    if (tokens[3] == "LISTEN") {
        const char *id = nullptr, *sub = nullptr;
        zinq_i32 refcnt = 0;
        if (zinqMsg_GetStringEx(message, "id", &id, 0) != ZINQ_OK ||
            zinqMsg_GetStringEx(message, "sub", &sub, 0) != ZINQ_OK ||
            zinqMsg_GetI32Ex(message, "refcnt", &refcnt, 0) != ZINQ_OK)
            return;
        if (tokens[4] == "START" || tokens[4] == "STOP")
            t.listen(tokens[4] == "START", id, sub, refcnt, cid);
    } else if (tokens[3] == "SESSION") {
        const char *id = nullptr;
        if (tokens[4] == "STOP" && zinqMsg_GetStringEx(message, "id", &id, 0) == ZINQ_OK)
            t.sessionStop(id);
    } else if (tokens[3] == "HOST") {
        zinq_ipaddr32 host = 0;
        if (zinqMsg_GetIPAddr32Ex(message, "hostaddr", &host, 0) != ZINQ_OK) return;
        // A router's daemon that stops takes the router with it: lost at once.
        if (tokens[4] == "STOP") {
            LocalNet &l = *inst->rows[static_cast<size_t>(index)].local;
            for (size_t i = 1; i < l.routers.size(); ++i)
                if (!l.routers[i].excluded && l.routers[i].sid == host) {
                    localDown(*inst, index, i);
                    break;
                }
        }
        t.hostMessage(tokens[4], DaemonKey{host, cid});
    } else if (subject == "_QZ.INFO.SYSTEM.DAEMON.RESTARTED") {
        zinq_ipaddr32 host = 0;
        if (zinqMsg_GetIPAddr32Ex(message, "hostaddr", &host, 0) != ZINQ_OK) return;
        t.restarted(DaemonKey{host, cid});
    }
}

// A daemon's reply to the tracker's "get".
static void onLocalReply(zinqEvent, zinqMsg message, void *closure)
{
    const auto *c = static_cast<const LocalClosure *>(closure);
    const char *subjectText = nullptr;
    if (zinqMsg_GetSendSubject(message, &subjectText) != ZINQ_OK || subjectText == nullptr) return;
    TrackerReply reply;
    zinq_u32 count = 0;
    zinqMsg_GetNumFields(message, &count);
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsgField f{};
        if (zinqMsg_GetFieldByIndex(message, &f, i) != ZINQ_OK) continue;
        const std::string name = f.name != nullptr ? f.name : "";
        if (name == "end") reply.end = true;
        if (name == "not-active") reply.notActive = true;
        if (f.type == ZINQMSG_STRING && f.data.str != nullptr && f.size > 0 &&
            strnlen(f.data.str, f.size) + 1 == f.size)
            reply.strings.push_back(f.data.str);
        if (f.type == ZINQMSG_SUBJECT && (name.empty() || name == "pfx")) {
            char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
            if (_zinqSubject_ToString(text, sizeof text, static_cast<const zinq_u8 *>(f.data.buf)) != nullptr)
                reply.subjects.push_back({name == "pfx", text});
        }
    }
    Bracket bracket;
    if (const auto [inst, index] = trackedNetwork(c); inst != nullptr) {
        InstanceHold hold(*inst);
        inst->rows[static_cast<size_t>(index)].local->tracker->response(subjectText, reply);
    }
}

// The tracker of a local network, speaking through the network's protocol transport.
static void makeTracker(Instance &inst, int index)
{
    LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    const std::string instance = inst.name, network = l.name;
    auto find = [instance, network]() -> std::pair<Instance *, LocalNet *> {
        Instance *i = instanceOf(instance);
        if (i == nullptr) return {nullptr, nullptr};
        const int r = localRowOf(*i, network);
        if (r < 0) return {i, nullptr};
        return {i, i->rows[static_cast<size_t>(r)].local.get()};
    };
    TrackerHooks h;
    h.report = [find, network](const std::string &subject, bool start) {
        auto [i, net] = find();
        if (i == nullptr || net == nullptr) return;
        handleLocalSubscriptionOrCancel(*i, localRowOf(*i, network), subject, start);
    };
    h.request = [find](const DaemonKey &d, const std::string &what, const std::string &session) {
        auto [i, net] = find();
        if (net == nullptr || net->protocol == 0) return std::string();
        char to[64];
        snprintf(to, sizeof to, "_INBOX.%08X.DAEMON", ntohl(d.address));
        const std::string reply = net->inbox + ".SM." + std::to_string(net->requests++);
        zinqMsg m = nullptr;
        if (zinqMsg_CreateEx(&m, 1024) != ZINQ_OK) return std::string();
        zinq_status s = zinqMsg_AddStringEx(m, "op", "get", 0);
        if (s == ZINQ_OK) s = zinqMsg_AddStringEx(m, "what", what.c_str(), 0);
        if (s == ZINQ_OK && !session.empty()) s = zinqMsg_AddStringEx(m, "session", session.c_str(), 0);
        if (s == ZINQ_OK) s = zinqMsg_AddU8Ex(m, "locl", 1, 0);
        if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(m, to);
        if (s == ZINQ_OK) s = zinqMsg_SetReplySubject(m, reply.c_str());
        if (s == ZINQ_OK && d.port != 0) s = _zinqMsg_SetCommId(m, ntohs(d.port));
        if (s == ZINQ_OK) s = zinqTransport_Send(net->protocol, m);
        zinqMsg_Destroy(m);
        return s == ZINQ_OK ? reply : std::string();
    };
    h.timer = [find](double seconds) {
        auto [i, net] = find();
        if (net != nullptr) net->resyncAt = seconds > 0 ? monotonic() + seconds : 0;
    };
    h.lossTimer = [find](const DaemonKey &d, double seconds) {
        auto [i, net] = find();
        if (net != nullptr) net->lossAt[d] = monotonic() + seconds;
    };
    h.trace = [instance](const std::string &line) {
        if (_qzd_DebugBit(2)) logDumpLine(instance, line);
    };
    h.defunct = [find, network] {
        auto [i, net] = find();
        if (net != nullptr) startOperation(*i, localRowOf(*i, network), kOpRemoveSession);
    };
    DaemonKey own{l.source, 0};
    // The comm id of the daemon that serves the transports; another daemon's is not known.
    own.port = l.throughDaemon ? 0 : gQzd.reusePort;
    l.tracker = std::make_unique<InterestTracker>(l.name, own, std::move(h));
}

// Ends what a local network's clients hold. Without the routing mutex: the dispatcher's thread
// may be waiting for it.
static void endLocal(LocalNet &l)
{
    if (l.reconnectHook != nullptr) zinqTransportHook_Destroy(l.reconnectHook);
    l.reconnectHook = nullptr;
    for (zinqEvent e : l.listeners)
        if (e != 0) zinqEvent_DestroyEx(e, nullptr);
    l.listeners.clear();
    for (auto &[subject, e] : l.dataListeners) zinqEvent_DestroyEx(e.first, nullptr);
    l.dataListeners.clear();
    if (l.dispatcher != 0) zinqDispatcher_Destroy(l.dispatcher);
    l.dispatcher = 0;
    if (l.queue != 0) zinqQueue_DestroyEx(l.queue, nullptr, nullptr);
    l.queue = 0;
    if (l.data != 0) zinqTransport_Destroy(l.data);
    if (l.protocol != 0) zinqTransport_Destroy(l.protocol);
    l.data = l.protocol = 0;
}

void endRetired()
{
    std::vector<LocalPtr> retired;
    std::vector<zinqEvent> listeners;
    {
        Bracket bracket;
        retired.swap(gRouter->retired);
        listeners.swap(gRouter->retiredListeners);
    }
    for (zinqEvent e : listeners) zinqEvent_DestroyEx(e, nullptr);
    for (auto &l : retired) endLocal(*l);
}

// The daemon answers "status" with its host status asking every daemon of the network for
// theirs: the tracker hears at once of the daemons whose clients were there before us.
static zinq_status requestStatus(const LocalNet &l)
{
    zinqMsg request = nullptr;
    zinq_status s = zinqMsg_Create(&request);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(request, "op", "status", 0);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(request, ("_INBOX." + l.hex + ".DAEMON").c_str());
    if (s == ZINQ_OK && !l.throughDaemon && gQzd.reusePort != 0)
        s = _zinqMsg_SetCommId(request, ntohs(gQzd.reusePort));
    if (s == ZINQ_OK) s = zinqTransport_Send(l.protocol, request);
    if (request != nullptr) zinqMsg_Destroy(request);
    return s;
}

// The two clients of a local network and their listeners.
static zinq_status makeLocal(const std::string &instance, const LocalConfig &lc, LocalNet &l)
{
    l.name = lc.name;
    l.service = lc.service.value_or("");
    l.throughDaemon = lc.throughDaemon;
    l.reconnect.wake = wakeLoop;
    zinq_status s = makeLocalTransports(lc, &l.data, &l.protocol, &l.reconnect, &l.reconnectHook);
    if (s == ZINQ_OK) s = _zinqTransport_GetSourceId(l.protocol, &l.source);
    char inbox[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (s == ZINQ_OK) s = zinqTransport_CreateInbox(l.protocol, inbox, sizeof inbox);
    if (s != ZINQ_OK) return s;
    l.inbox = inbox;
    char hex[24];
    snprintf(hex, sizeof hex, "%08X", ntohl(l.source));
    l.hex = hex;
    // Replies to routed inboxes reach this router's own daemon, also where several daemons of
    // the host share the network under -reuse-port.
    if (!l.throughDaemon) _qzd_HostIdText(l.source, hex, sizeof hex);
    l.host = hex;
    l.lname = l.hex + "/" + l.name;
    l.closure = std::make_unique<LocalClosure>(LocalClosure{instance, lc.name});
    s = zinqQueue_Create(&l.queue);
    if (s == ZINQ_OK) s = _qzdInDaemon_BoundQueue(l.queue);
    struct Listen {
        bool protocol;
        std::string subject;
        zinqEventCallback callback;
    };
    const std::vector<Listen> listens = {
        {true, "_QZRD.P", onLocalProtocol},
        {true, "_QZ.QZRD.P", onLocalProtocol},
        {true, "_QZ.INFO.SYSTEM.>", onLocalAdvisory},
        {true, "_QZ.ERROR.SYSTEM.DATALOSS.>", onLocalAdvisory},
        {true, l.inbox + ".SM.*", onLocalReply},
        {true, "_INBOX.*.ROUTED.>", onLocalInbox},
        {true, "_INBOX.*.*.ROUTED.>", onLocalInbox},
        {false, "_QZRD.D.>", onLocalData},
        {false, "_QZ.QZRD.D.>", onLocalData},
    };
    for (const auto &w : listens) {
        if (s != ZINQ_OK) break;
        zinqEvent e = 0;
        s = zinqEvent_CreateListener(&e, l.queue, w.callback, w.protocol ? l.protocol : l.data,
                                     w.subject.c_str(), l.closure.get());
        if (s == ZINQ_OK) l.listeners.push_back(e);
    }
    if (s == ZINQ_OK) s = _qzd_WaitForListenInits(l.protocol);
    if (s == ZINQ_OK) s = zinqTransport_DisableMultipleMatch(l.data);
    if (s == ZINQ_OK) s = zinqDispatcher_CreateEx(&l.dispatcher, l.queue, -1);
    if (s == ZINQ_OK) s = requestStatus(l);
    return s;
}

zinq_status localAdded(InstanceConfig &ic, LocalConfig &lc)
{
    Instance *inst = instanceOf(ic.name);
    if (inst == nullptr) return ZINQ_NOT_FOUND;
    if (gQzd.idle) return ZINQ_OK;
    // A local network of the border instance is a zone interface with an instance of its own.
    if (gBorderIsPresent && _qzrdBorder_IsBorderInstance(*inst)) return _qzrdBorder_HandleNewLocal(lc);
    int index = -1;
    return addLocalRow(*inst, lc, &index);
}

// The row becomes the network's: up, with this router as its first router entry and its lname
// an own node; the election follows after the first hello interval.
static void attachLocal(Instance &inst, int index, const LocalPtr &l, zinq_u32 cost)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    row.configured = true;
    row.cost = cost;
    row.state = kUp;
    LocalRouter self;
    self.lname = l->lname;
    self.name = inst.name;
    self.sid = l->source;
    self.prio = l->prio;
    self.instance = row.incarnation;
    self.vmaj = kVersionMajor;
    self.vmin = kVersionMinor;
    l->routers.push_back(self);
    l->initDesignatedAt = monotonic() + gRouter->firstHello;
    row.local = l;
    retainInstance(inst); // released when the row is freed
    inst.ls->addOwnNode(inst.ls->nodeId(l->lname));
}

// "Local network %s defined. ..." through the configuration log: the service's interface and
// port as the daemon that serves the router's clients has them (through another daemon: the
// network's source address and the numbered service, when it is one).
static void logLocalDefined(const std::string &instance, const LocalConfig &lc, const LocalNet &l)
{
    zinq_ipaddr32 address = l.source;
    unsigned port = 0;
    if (qzdClientRec *client = _qzdClient_GetTransportClient(l.protocol); client != nullptr) {
        address = client->serviceAddress;
        port = ntohs(client->servicePort);
        _qzdClient_Release(client);
    } else if (!l.service.empty() && l.service.find_first_not_of("0123456789") == std::string::npos) {
        port = static_cast<unsigned>(strtoul(l.service.c_str(), nullptr, 10));
    }
    const bool pgm = gQzdEngine.name != nullptr && strcmp(gQzdEngine.name, "PGM") == 0;
    logConfig(gRouter->config, instance,
              formatText("Local network %s defined. Interface: %s. Service %s port: %u, Service spec: %s, "
                         "Network spec: %s. Link cost: %u.",
                         lc.name.c_str(), dotted(address).c_str(), pgm ? "PGM" : "UDP", port,
                         lc.service.value_or("").c_str(),
                         lc.network && !lc.network->empty() ? lc.network->c_str() : "default", lc.cost));
}

zinq_status addLocalRow(Instance &instRef, LocalConfig &lc, int *rowOut)
{
    Instance *inst = &instRef;
    auto l = std::make_shared<LocalNet>();
    if (zinq_status s = makeLocal(inst->key, lc, *l); s != ZINQ_OK) {
        gRouter->retired.push_back(l);
        return s;
    }
    const int index = addRow(*inst, l->lname);
    attachLocal(*inst, index, l, lc.cost);
    // This router's own imports and exports on the network, as its trade list says them.
    l->ownTrade.lname = l->lname;
    l->ownTrade.exports = lc.exports;
    for (const auto &i : lc.imports) l->ownTrade.imports.push_back({i.subject, i.weight});
    inst->interest->applyTradeList(index, inst->ls->nodeId(l->lname), l->ownTrade);
    makeTracker(*inst, index);
    sendHello(*inst, index);
    logLocalDefined(inst->name, lc, *l);
    wakeLoop();
    *rowOut = index;
    return ZINQ_OK;
}

int addInternalLocal(Instance &inst, const std::string &network, const std::string &lname)
{
    auto l = std::make_shared<LocalNet>();
    l->name = network;
    l->lname = lname;
    const int index = addRow(inst, lname);
    attachLocal(inst, index, l, 1);
    l->ownTrade.lname = lname;
    // Its routed inboxes need a host token; replies that cross zones drop it on the way.
    l->host = "00000000";
    wakeLoop();
    return index;
}

// New import or export subjects of a local network: traded again, announced again.
void localSubjectsChanged(InstanceConfig &ic, LocalConfig &lc)
{
    Instance *inst = instanceOf(ic.name);
    if (inst == nullptr) return;
    // A border local network's subjects are its internal instance's.
    if (gBorderIsPresent && _qzrdBorder_IsBorderInstance(*inst)) inst = _qzrdBorder_LocalInstance(lc.name);
    if (inst == nullptr) return;
    const int index = localRowOf(*inst, lc.name);
    if (index < 0) return;
    LocalNet &l = *inst->rows[static_cast<size_t>(index)].local;
    l.ownTrade.exports = lc.exports;
    l.ownTrade.imports.clear();
    for (const auto &i : lc.imports) l.ownTrade.imports.push_back({i.subject, i.weight});
    if (!inst->interest->applyTradeList(index, inst->ls->nodeId(l.lname), l.ownTrade)) return;
    announceLocalPotentialSource(*inst, index);
    inst->interest->updateAll();
    if (l.pseudoNode >= 0) sendMyTradeList(*inst, index, 0);
    wakeLoop();
}

void localRemoved(InstanceConfig &ic, LocalConfig &lc)
{
    Instance *inst = instanceOf(ic.name);
    if (inst == nullptr) return;
    if (gBorderIsPresent && _qzrdBorder_IsBorderInstance(*inst)) {
        _qzrdBorder_RemoveLocal(lc.name);
        return;
    }
    const int index = localRowOf(*inst, lc.name);
    if (index < 0) return;
    removeLocalRow(*inst, index);
}

void removeLocalRow(Instance &instRef, int index)
{
    Instance *inst = &instRef;
    Row &row = inst->rows[static_cast<size_t>(index)];
    LocalNet &l = *row.local;
    l.routers[0].excluded = true;
    inst->interest->forgetRow(index);
    if (l.designated == 0) {
        checkDesignated(*inst, index);
    } else if (l.pseudoNode >= 0) {
        inst->ls->updateLink(0, l.pseudoNode, kOwnChange, 0, kInfiniteCost, clockSeconds(), -1);
        inst->ls->sendLinkState(-1, -1, 0);
        computeRoutes(*inst);
    }
    freeRow(*inst, index);
    wakeLoop();
}

// The local networks' timers: the first election, and routers gone silent.
void localTimers(Instance &inst, double now)
{
    for (int r = 1; r <= inst.highestRow(); ++r) {
        Row &row = inst.rows[static_cast<size_t>(r)];
        if (!row.inUse || !row.local) continue;
        LocalNet &l = *row.local;
        if (l.initDesignatedAt != 0 && now >= l.initDesignatedAt) initDesignated(inst, r);
        // Mend: back on a daemon that went away, the router knows nothing of its clients any
        // more (they may have gone with it, or come back before the router heard it start):
        // it forgets the daemon and asks it, and the network's daemons, for their status.
        if (l.reconnect.happened.exchange(false) && l.tracker) {
            l.tracker->restarted(DaemonKey{l.source, 0});
            requestStatus(l);
        }
        if (l.resyncAt != 0 && now >= l.resyncAt && l.tracker) {
            l.resyncAt = 0;
            l.tracker->timeout();
        }
        for (const auto &[d, at] : std::map<DaemonKey, double>(l.lossAt))
            if (now >= at) {
                l.lossAt.erase(d);
                if (l.tracker) l.tracker->lossOver(d);
            }
        for (size_t i = 1; i < l.routers.size(); ++i)
            if (!l.routers[i].excluded && l.routers[i].lossAt != 0 && now >= l.routers[i].lossAt)
                completeAfterLossBackoff(inst, r, i);
        for (size_t i = 1; i < l.routers.size();) {
            if (!l.routers[i].excluded && now >= l.routers[i].downAt) {
                localDown(inst, r, i);
                continue;
            }
            ++i;
        }
    }
}

} // namespace qzrd
