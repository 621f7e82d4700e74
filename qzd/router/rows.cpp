// The rows of a router instance: neighbors added and removed, hellos and identity, links up
// and down, the protocol messages of a known row, and the configuration applied to the running
// instances.
#include "qzd/router/borderzones.h"
#include "qzd/router/routerint.h"
#include "qzd/router/borderdispatch.h"

namespace qzrd {

static void sendToRow(Instance &inst, int index, zinqMsg message);
static void handleConnectOnHello(Instance &inst, int index, const Hello &h);
static void handleIdentity(Instance &inst, int index, ProtocolMessage &m);
static void armSendTimer(Instance &inst, double seconds);

// A message for a neighbor row: on its link, or, without one, the reconnect path.
static void sendToRow(Instance &inst, int index, zinqMsg message)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    if (row.local) {
        if (row.local->protocol != 0) zinqTransport_Send(row.local->protocol, message);
        // An internal network of border routing has no transport: border routing takes what is
        // sent on it to the zone's other instances.
        else if (gBorderIsPresent && row.local->data == 0) _qzrdBorder_Deliver(inst, message);
        return;
    }
    // batchMessage may fail for lack of memory. The message is then lost and a line is logged, but
    // the row keeps its state and its link, and callers are not told.
    if (row.link) {
        if (batchMessage(row, message) != ZINQ_OK)
            logLine(inst.name, "Out of memory sending to neighbor.");
        return;
    }
    // A free slot drops the message without a trace. A row in use with no link drops it too, but
    // the attempt to send is what drives reconnecting.
    if (!row.inUse) return;
    stopConnect(row);
    // The counter paces the work. With attempts at 0 a connection is started and the host is
    // looked up, at 1 the pending connect is only stopped, at 2 a new connect starts without a
    // lookup, at 3 it is stopped again, and at 4 both happen once more.
    if (row.connectAttempts % 2 == 0) startConnect(inst, row);
    // Mend: the host name is asked again off the routing mutex (a lookup may wait for a
    // resolver's timeout); the answer comes in at the routing loop's top.
    if (row.connectAttempts % 4 == 0 && row.hostSpec) gRouter->resolver->ask(inst.key, row.name, *row.hostSpec);
    ++row.connectAttempts;
}

// A protocol message to an up row only.
void sendProtocol(Instance &inst, int index, zinqMsg message)
{
    // For any other state the message is dropped silently, so callers can loop over rows without
    // testing the state first. A hello must not go this way, because it is sent while the row is
    // not yet up.
    if (inst.rows[static_cast<size_t>(index)].state == kUp) sendToRow(inst, index, message);
}

// Builds the hello from the row's current state and sends it through sendToRow rather than
// sendProtocol, so it also goes out on a row that is still down. Without a link the same call
// moves the reconnect counter forward.
void sendHello(Instance &inst, int index)
{
    if (gBorderIsPresent && !_qzrdBorder_SendsHello(inst, index)) return;
    Row &row = inst.rows[static_cast<size_t>(index)];
    Hello h;
    h.name = inst.name;
    // The receiver keeps this number and compares it with later hellos. handleHello treats a
    // different value on an up row as a restart of the peer.
    h.inst = row.incarnation;
    h.vmaj = kVersionMajor;
    h.vmin = kVersionMinor;
    h.vupd = kVersionUpdate;
    h.zcpr = row.compression ? 1 : 0;
    h.up = monotonic() - gRouter->start;
    if (row.local) {
        const LocalNet &l = *row.local;
        h.prio = l.prio;
        // A negative index means that no router is designated, and the field then stays unset.
        // Index 0 is valid here, although the two lists below start at 1.
        if (l.designated >= 0) h.dr = l.routers[static_cast<size_t>(l.designated)].lname;
        h.lname = l.lname;
        h.sid = l.source;
        // Every router from entry 1 on that is not excluded lands in exactly one of the two lists,
        // by its isBetter flag. An empty list leaves its field unset instead of sending it empty.
        std::vector<zinq_u32> better, worse;
        for (size_t i = 1; i < l.routers.size(); ++i)
            if (!l.routers[i].excluded) (l.routers[i].isBetter ? better : worse).push_back(l.routers[i].sid);
        if (!better.empty()) h.bi = better;
        if (!worse.empty()) h.wi = worse;
    }
    zinqMsg m = nullptr;
    if (buildHello(h, &m) != ZINQ_OK) return;
    sendToRow(inst, index, m);
    zinqMsg_Destroy(m);
}

// Sends at most one identity a second. An identityTimer of 0 means that no wait is running. For
// requests at 10.0, 10.2 and 10.7 the first is sent at once and sets the timer to 11.0; the other
// two only set the flag, and a single message answers both when this is next called after the
// wait.
void performSendIdentity(Instance &inst)
{
    inst.identityTimer = 0;
    if (!inst.identityPending) return;
    const zinq_u32 rid = static_cast<zinq_u32>(inst.random());
    // Our own id goes through the same flood memory as received ones, so that a copy coming back
    // to us is judged by the test in handleIdentity. If it is refused, the request stays pending
    // and the timer stays 0, so the next identityPending call tries again with a new id.
    if (!inst.flood.accept(1, rid, clockSeconds())) return;
    inst.identityPending = false;
    Identity id;
    id.rid = rid;
    id.names = {inst.name};
    id.up = clockSeconds() - inst.startClock;
    if (gBorderIsPresent) _qzrdBorder_AddIdentity(inst, id);
    zinqMsg m = nullptr;
    if (buildIdentity(id, &m) != ZINQ_OK) return;
    // Row 0 stands for the router itself (makeInstance gives it the router's name), so loops over
    // neighbors start at 1. One message serves all the rows and is destroyed after the loop.
    for (int r = 1; r <= inst.highestRow(); ++r)
        if (inst.rows[static_cast<size_t>(r)].inUse) sendProtocol(inst, r, m);
    zinqMsg_Destroy(m);
    inst.identityTimer = monotonic() + 1;
}

void identityPending(Instance &inst)
{
    // The flag is set before the timer is looked at, so a request made during the wait is
    // remembered. Several requests in one wait merge into one message.
    inst.identityPending = true;
    if (inst.identityTimer == 0) performSendIdentity(inst);
}

void logRoutes(Instance &inst)
{
    // The debug bit is tested first because formatting the whole routing table is wasted work when
    // nobody reads it.
    if (!_qzd_DebugBit(kDebugRoutes)) return;
    for (const auto &line : inst.ls->routingTable(0, inst.ls->routes()))
        logDumpLine(inst.name, line);
}

// What follows from the routes: the routes of the other routers of each shared network, the
// unicast routes of replies, and the subscriptions (again, a step at a time) when anything
// changed.
void routesChanged(Instance &inst, bool changed)
{
    // The routes of the other routers are recomputed even when our own did not change, since a
    // link elsewhere can alter their paths and not ours. A change found here turns the flag true
    // and so also refreshes the subscriptions below.
    for (int r = 1; r <= inst.highestRow(); ++r) {
        Row &row = inst.rows[static_cast<size_t>(r)];
        if (!row.inUse || !row.local) continue;
        for (size_t i = 1; i < row.local->routers.size(); ++i) {
            LocalRouter &v = row.local->routers[i];
            if (v.excluded) continue;
            if (inst.ls->computeRoutesForOneNode(inst.ls->nodeId(v.name), &v.routes, &v.previous))
                changed = true;
        }
    }
    auto unicast = computeUnicastRoutes(
        *inst.ls,
        [&](int r) { return r > 0 && r <= inst.highestRow() && inst.rows[static_cast<size_t>(r)].local != nullptr; },
        [&](int r) {
            std::vector<UnicastPeer> peers;
            // This reads the row's network without a check. It relies on being asked only about
            // rows that the previous function has accepted as local.
            const LocalNet &l = *inst.rows[static_cast<size_t>(r)].local;
            for (size_t i = 1; i < l.routers.size(); ++i)
                if (!l.routers[i].excluded) peers.push_back({l.routers[i].sid, l.routers[i].routes});
            return peers;
        },
        [&](int r) { return inst.rows[static_cast<size_t>(r)].cost; });
    // The sizes are compared first because this form of std::equal takes the length of the first
    // range and would read past the end of a shorter second one. The stored table is replaced only
    // when a destination, hop, cost or via differs.
    if (unicast.size() != inst.unicast.size() ||
        !std::equal(unicast.begin(), unicast.end(), inst.unicast.begin(), [](const auto &a, const auto &b) {
            return a.first == b.first && a.second.hop == b.second.hop && a.second.cost == b.second.cost &&
                   a.second.via == b.second.via;
        }))
        inst.unicast = std::move(unicast);
    // The interest object is created last in makeInstance, so it can still be null if routes are
    // computed while an instance is being put together.
    if (changed && inst.interest) inst.interest->updateAll();
    if (changed && gBorderIsPresent) _qzrdBorder_CheckZoneConsistency();
}

void computeRoutes(Instance &inst)
{
    // The log is written before routesChanged, so the table appears ahead of whatever the update
    // of subscriptions logs. routesChanged runs even without a change, as it has its own checks to
    // make.
    const bool changed = inst.ls->computeRoutes();
    if (changed) logRoutes(inst);
    routesChanged(inst, changed);
}

// ---- rows ----

int addRow(Instance &inst, const std::string &name)
{
    // The lowest free slot is taken before the table grows. With rows 1 and 3 in use and 2 free,
    // the result is 2; with all three in use, a row 4 is appended. Row indexes are therefore
    // reused, and callers should take their Row reference after this call, since the table may
    // grow here.
    for (size_t i = 1; i < inst.rows.size(); ++i)
        if (!inst.rows[i].inUse) {
            // The whole row is reset so that no link, cost or saved name of an earlier neighbor
            // carries over.
            inst.rows[i] = Row{};
            inst.rows[i].index = static_cast<int>(i);
            inst.rows[i].name = name;
            inst.rows[i].inUse = true;
            inst.rows[i].incarnation = clockSeconds() + 1;
            return static_cast<int>(i);
        }
    Row row;
    row.index = static_cast<int>(inst.rows.size());
    row.name = name;
    row.inUse = true;
    row.incarnation = clockSeconds() + 1;
    inst.rows.push_back(std::move(row));
    return inst.highestRow();
}

// Empties a slot without removing it, so the indexes of the other rows stay valid. Operations that
// name the row are dropped first, and any Row reference the caller holds shows a blank row
// afterwards.
void freeRow(Instance &inst, int index)
{
    dropOperations(inst, index);
    Row &row = inst.rows[static_cast<size_t>(index)];
    stopConnect(row);
    closeConn(row.link);
    if (row.local) {
        // The network is handed to the retired list before the row is cleared, so the object
        // outlives the row. Its reference to the instance is given back here.
        gRouter->retired.push_back(row.local);
        releaseInstance(inst); // the network's
    }
    row = Row{};
    row.index = index;
}

// Takes a row's connection down, and withdraws what the row contributed to routes and
// subscriptions if it was up. A row that did not come from the configuration is freed at the end
// unless the reason is kReasonReplaced, so callers must not count on the row's contents
// afterwards.
void linkDown(Instance &inst, int index, int reason)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    row.downReason = reason;
    // The node is looked up before the name can change. An any-name row carries the peer's real
    // name while up, and once savedName is put back the lookup would give a different node and
    // leave the peer's link in the database.
    const int node = inst.ls->nodeId(row.name);
    if (row.state == kUp) {
        if (logConnections()) {
            if (reason == kReasonSilent)
                logLine(inst.name, "Disconnected from %s due to absence of heartbeats.",
                        esc(row.name).c_str());
            else if (reason == kReasonBacklog)
                logLine(inst.name, "Disconnected from %s due to excessive backlog.", esc(row.name).c_str());
            else
                logLine(inst.name, "Disconnected from %s (%u).", esc(row.name).c_str(),
                        static_cast<unsigned>(reason));
        }
        // The state changes before anything is sent, so the link-state messages below skip this
        // row and go only to the rows still up.
        row.state = kDown;
        inst.interest->forgetRow(index);
        inst.overLimitLogged.erase(index);
        if (row.seekAny && !row.savedName.empty()) row.name = row.savedName;
        // Makes the next hello settle compression again, since the next connection may reach a
        // peer with another version or configuration.
        row.settled = false;
        closeConn(row.link);
        row.link.reset();
        // Zero is an even count and a multiple of four, so the next message for this row starts a
        // connection and a host lookup straight away.
        row.connectAttempts = 0;
        // An infinite cost withdraws our link to the peer. The database is updated first, then the
        // neighbors are told, then the routes are computed from the new state.
        inst.ls->updateLink(0, node, kOwnChange, 0, kInfiniteCost, clockSeconds(), index);
        inst.ls->sendLinkState(-1, -1, 0);
        computeRoutes(inst);
    } else {
        // A row that was not up has announced no link, so only its connection is dropped and the
        // routes are left alone.
        closeConn(row.link);
        row.link.reset();
        row.connectAttempts = 0;
    }
    // The zone behind an interface goes with its neighbor's link.
    const std::string name = row.name;
    // The name was copied just above because freeRow blanks the row. By then an any-name row has
    // its configured name back, so that is the name the border code gets.
    if (!row.configured && reason != kReasonReplaced) freeRow(inst, index);
    if (gBorderIsPresent && index == 2 && _qzrdBorder_IsZoneInstance(inst) && !inst.rows[2].local)
        _qzrdBorder_HandleNeighborDisconnect(name);
}

static void handleConnectOnHello(Instance &inst, int index, const Hello &h)
{
    // A neighbor of the border instance becomes a zone interface: its link comes up in the
    // interface's internal instance.
    if (gBorderIsPresent && _qzrdBorder_IsBorderInstance(inst)) {
        _qzrdBorder_HandleNeighborConnect(inst, index, h);
        return;
    }
    connectOnHello(inst, index, h);
}

// Brings a row up after its hello has been accepted. Our hello goes first because a peer running
// this code ignores link state and potential sources until its own row is up, and it needs our
// hello for that.
void connectOnHello(Instance &inst, int index, const Hello &h)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    sendHello(inst, index);
    // The row must be up before the exchanges below, as sendProtocol drops messages for rows in
    // other states.
    row.state = kUp;
    ++row.connections;
    row.peerIncarnation = h.inst;
    row.peerMajor = h.vmaj;
    row.peerMinor = h.vmin;
    row.silent = 0;
    if (logConnections()) logLine(inst.name, "Connected to %s.", esc(row.name).c_str());
    // Ends a connection attempt of ours that may still be running, now that a link has been
    // established.
    stopConnect(row);
    row.nextCheck = monotonic() + gRouter->linkCheckInterval;
    const int node = inst.ls->nodeId(row.name);
    inst.ls->updateLink(0, node, kOwnChange, 0, row.cost, clockSeconds(), index);
    computeRoutes(inst);
    // Both ends compare the same two names and get opposite answers, so one side opens the
    // exchange. Between "east" and "west", west takes this branch and east the other. Equal names
    // cannot occur, because handleHello refuses them.
    if (inst.name > row.name) {
        inst.ls->sendLinkState(index, -1, 1);
        inst.ls->sendLinkState(-1, index, 0);
        inst.psrc->send(index, -1, 1);
    } else {
        inst.ls->sendLinkState(-1, index, 0);
        // A router of 6.x does not start the exchange of potential sources: it is sent ours.
        if (h.vmaj <= 6 && h.vmin <= 6) inst.psrc->send(index, -1, 1);
    }
}

// A hello on a known row (the parser's steps for a neighbor row). False: the connection that
// brought it is refused and closed.
bool handleHello(Instance &inst, int index, const Hello &h)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    // This is tested before everything else, so a neighbor with our own name can never bring a row
    // up. Besides refusing it, our identity is flooded, so that routers elsewhere can notice the
    // duplicate too.
    if (h.name == inst.name) {
        logLine(inst.name,
                "Configuration error. Router name '%s' is not globally unique. Neighbor '%s' "
                "claims to have that name. This must be corrected immediately to avoid data loss "
                "and possible global network outage.",
                esc(inst.name).c_str(), esc(row.name).c_str());
        identityPending(inst);
        return false;
    }
    if (!row.settled) {
        // Versions below 7.1 count as old: 6.9 and 7.0 do, 7.1 does not. An old peer is kept
        // uncompressed whatever its hello says about compression.
        const bool old = h.vmaj < 7 || (h.vmaj == 7 && h.vmin == 0);
        if (row.compression && (old || h.zcpr == 0)) {
            logLine(inst.name,
                    "Warning: Could not use compression because neighbor '%s' is not configured "
                    "to use compression",
                    esc(row.name).c_str());
            if (row.link) row.link->z->peerStaysPlain();
        } else if (row.compression) {
            // Reached when this side is configured for compression and the peer is both new enough
            // and asking for it, so compressed output starts after both sides have agreed.
            if (row.link) row.link->z->compressOutput();
        } else if (!row.compression && h.zcpr != 0)
            logLine(inst.name,
                    "Warning: Could not use compression. Neighbor '%s' requested using "
                    "compression while this router is not configured to use compression.",
                    esc(row.name).c_str());
        // Later hellos on the same connection skip the whole block, so a mismatch is logged once
        // and not at every hello. linkDown clears the flag.
        row.settled = true;
    }
    if (row.state == kUp) {
        // An unchanged number is an ordinary repeated hello and changes nothing here. Otherwise
        // the peer has restarted and its old state is dropped. True is returned even then, because
        // linkDown has closed the link itself, and the row may already be freed, so it is not
        // touched again.
        if (h.inst != row.peerIncarnation) linkDown(inst, index, kReasonRestarted);
        return true;
    }
    if (row.state != kDefined && row.state != kDown) return true;
    if (row.seekAny) {
        // This lookup has to come before the row takes the peer's name, or it would find this very
        // row and refuse the connection.
        if (inst.findNeighbor(h.name) != nullptr) {
            logLine(inst.name,
                    "Simultaneous validated and any-name connections to the same neighbor are "
                    "not permitted: '%s' through '%s'.",
                    esc(h.name).c_str(), esc(row.name).c_str());
            return false;
        }
        // The configured name is kept so that linkDown can restore it and the row can then accept
        // a different peer. neighborRemoved and markNodesInUse also look at it.
        row.savedName = row.name;
        row.name = h.name;
    } else if (h.name != row.name) {
        logLine(inst.name,
                "Connection with unexpected neighbor '%s' was established and discarded where "
                "connection with '%s' was anticipated.",
                esc(h.name).c_str(), esc(row.name).c_str());
        return false;
    }
    handleConnectOnHello(inst, index, h);
    return true;
}

static void handleIdentity(Instance &inst, int index, ProtocolMessage &m)
{
    Identity &id = m.identity;
    // The same identity can arrive over several neighbors. Passing on only what the flood memory
    // accepts stops it from circling in a network with loops.
    if (!inst.flood.accept(id.hop, id.rid, clockSeconds())) return;
    // A border router's other internal instance, heard through a zone, is this process.
    if (m.rtype == "f_id" && !(gBorderIsPresent && _qzrdBorder_CheckIdentity(id))) {
        for (const auto &name : id.names)
            if (name == inst.name) {
                logLine(inst.name, "Our names:");
                logLine(inst.name, "\t%s", esc(inst.name).c_str());
                logLine(inst.name, "Incoming names:");
                for (const auto &n : id.names) logLine(inst.name, "\t%s", esc(n).c_str());
                // Mend: a claim received from the network never ends this router; it is
                // logged and not passed on.
                logLine(inst.name, "Detected severe configuration error. Name %s is not unique.",
                        esc(name).c_str());
                return;
            }
    }
    // The count is raised before the message is rebuilt, so an identity that arrives with hop 1
    // leaves with 2. It goes to the other up rows but not back to the one it came from.
    id.hop = static_cast<zinq_u8>(id.hop + 1);
    zinqMsg out = nullptr;
    if (buildIdentity(id, &out) != ZINQ_OK) return;
    for (int r = 1; r <= inst.highestRow(); ++r)
        if (r != index && inst.rows[static_cast<size_t>(r)].inUse) sendProtocol(inst, r, out);
    zinqMsg_Destroy(out);
}

// One protocol message on a known row. False: close the row's link.
bool handleProtocol(Instance &inst, int index, ProtocolMessage &m)
{
    // Only a hello can make the result false. Messages that do not fit the row's state or kind are
    // ignored and the link stays open.
    switch (m.kind) {
    case Kind::Hello: return handleHello(inst, index, m.hello);
    case Kind::Links:
        if (inst.rows[static_cast<size_t>(index)].state == kUp) {
            // The routes are copied and compared afterwards, because handleLinks may recompute
            // them on its own. With border routing the incoming entries are adjusted before they
            // reach the database.
            const std::vector<Route> before = inst.ls->routes();
            if (gBorderIsPresent) _qzrdBorder_CheckIncomingLink(inst, m.links);
            inst.ls->handleLinks(index, m.links);
            const bool changed = before != inst.ls->routes();
            if (changed) logRoutes(inst);
            routesChanged(inst, changed);
        }
        return true;
    case Kind::Psrc:
        if (inst.rows[static_cast<size_t>(index)].state == kUp) {
            // The nodeId hook set up in makeInstance reads this field while handle runs, to charge
            // newly named sources to this neighbor. It is -1 for a local network and is put back
            // to -1 at once, so that later lookups are not charged to the neighbor.
            inst.psrcArrival = inst.rows[static_cast<size_t>(index)].local ? -1 : index;
            const bool changed = inst.psrc->handle(index, m.psrc);
            inst.psrcArrival = -1;
            if (changed) inst.interest->updateAll();
        }
        return true;
    case Kind::Tlst:
        if (inst.rows[static_cast<size_t>(index)].local) processTradeList(inst, index, m.tradeList);
        return true;
    case Kind::Lsub:
    case Kind::Lcan:
        if (inst.rows[static_cast<size_t>(index)].local)
            processLocalSubscriptionOrCancel(inst, index, m.subscription);
        return true;
    case Kind::Sreq: {
        // Another router of the network asks us (by our name there) for our subscriptions.
        const Row &row = inst.rows[static_cast<size_t>(index)];
        // The request reaches every router of the network, so one without a name, or with a name
        // other than ours there, is left for others to answer.
        if (row.local && m.request.name && *m.request.name == row.local->lname)
            startOperation(inst, index, kOpSendSubscriptions);
        return true;
    }
    case Kind::Flooded: handleIdentity(inst, index, m); return true;
    case Kind::Rsub:
    case Kind::Rcan: handleRoutedSubscription(inst, index, m.subscription); return true;
    default: return true; // data comes as a taken frame (handleFrame)
    }
}

bool handleFrame(Instance &inst, int index, TakenFrame &frame)
{
    // A frame that is not data and has no parsed record is skipped, and the link stays open.
    if (frame.kind != Kind::Data) return frame.record ? handleProtocol(inst, index, *frame.record) : true;
    const Row &row = inst.rows[static_cast<size_t>(index)];
    // Data is taken from an up neighbor only, and not from a local network's row. The handler gets
    // a plain pointer, which is not to be kept, as the message is released right after the call.
    if (row.state == kUp && !row.local) handleDataFromNeighbor(inst, index, frame.data.get(), frame.subject);
    frame.data.reset(); // back to the pools while the round goes on
    return true;
}

// ---- configuration applied ----

Instance *instanceOf(const std::string &name)
{
    auto it = gRouter->instances.find(name);
    return it == gRouter->instances.end() ? nullptr : it->second.get();
}

// Returns copies, so a caller can walk the list while instances are added or retired. It should
// look each key up again with instanceOf, which gives null for one that has gone.
std::vector<std::string> instanceKeys()
{
    std::vector<std::string> keys;
    keys.reserve(gRouter->instances.size());
    for (const auto &[key, inst] : gRouter->instances) keys.push_back(key);
    return keys;
}

// Takes an instance out of service without destroying it. Its rows, listening sockets and
// unidentified connections are closed now, while the object moves to a retired list for whoever
// still holds a reference.
void retireInstance(const std::string &key)
{
    auto it = gRouter->instances.find(key);
    if (it == gRouter->instances.end()) return;
    Instance &inst = *it->second;
    for (int r = 1; r <= inst.highestRow(); ++r)
        if (inst.rows[static_cast<size_t>(r)].inUse) freeRow(inst, r);
    for (auto &[port, fd] : inst.listening) close(fd);
    inst.listening.clear();
    for (auto &c : inst.unidentified) closeConn(c);
    inst.unidentified.clear();
    // Ownership is moved before the erase, which would otherwise destroy the instance. The object
    // keeps its address, so inst is still valid for the release that follows.
    gRouter->retiredInstances.push_back(std::move(it->second));
    gRouter->instances.erase(it);
    releaseInstance(inst); // the table's
}

// Debug item of the instances' reference counts.
constexpr unsigned kDebugReferences = 12;

void retainInstance(Instance &inst, const char *file, int line)
{
    ++inst.refs;
    if (_qzd_DebugBit(kDebugReferences))
        logLine(inst.name, "Retain for instance %p: %d, (%s, %d).", static_cast<void *>(&inst), inst.refs,
                file, line);
}

void releaseInstance(Instance &inst, const char *file, int line)
{
    // The count stops at zero, and reaching zero frees nothing here. This function only keeps the
    // number.
    if (inst.refs > 0) --inst.refs;
    if (_qzd_DebugBit(kDebugReferences))
        logLine(inst.name, "Release for instance %p: %d, (%s, %d).", static_cast<void *>(&inst), inst.refs,
                file, line);
}

static void armSendTimer(Instance &inst, double seconds)
{
    inst.sendTimer = monotonic() + seconds;
}

int versionClasses(const Row &row)
{
    // The result is the union over all peers of the row. On a network where one router passes only
    // the first test and another passes both, both bits are set. A neighbor row that is not up, or
    // a network with no router left to count, gives 0.
    int classes = 0;
    auto add = [&](zinq_u32 major, zinq_u32 minor) {
        if (olderThan76(major, minor)) classes |= kOlderThan76;
        if (version6(major, minor)) classes |= kVersion6;
    };
    if (!row.local) {
        if (row.state == kUp) add(row.peerMajor, row.peerMinor);
        return classes;
    }
    for (size_t i = 1; i < row.local->routers.size(); ++i)
        if (!row.local->routers[i].excluded) add(row.local->routers[i].vmaj, row.local->routers[i].vmin);
    return classes;
}

// One old peer is enough. Excluded routers do not count, nor does a neighbor whose row is not up,
// whose stored version may be from an earlier connection.
bool rowHasOldPeer(const Row &row)
{
    if (!row.local) return row.state == kUp && olderThan73(row.peerMajor, row.peerMinor);
    for (size_t i = 1; i < row.local->routers.size(); ++i)
        if (!row.local->routers[i].excluded && olderThan73(row.local->routers[i].vmaj, row.local->routers[i].vmin))
            return true;
    return false;
}

// Marks the nodes that something besides the link-state database names: a row, a router of a
// local network or its pseudo-node, a potential source, or a subscription entry. One pass over
// each table, whatever the number of nodes.
static void markNodesInUse(Instance &inst, std::vector<bool> &inUse)
{
    // Negative numbers stand for no node and are skipped, as are numbers beyond the caller's
    // table. A new table that stores node numbers or names needs its own pass in this function.
    auto mark = [&](int node) {
        if (node >= 0 && static_cast<size_t>(node) < inUse.size()) inUse[static_cast<size_t>(node)] = true;
    };
    auto markName = [&](const std::string &name) {
        if (!name.empty()) mark(inst.ls->findNode(name));
    };
    for (const Row &row : inst.rows) {
        if (!row.inUse) continue;
        markName(row.name);
        // An any-name row that is up still needs the node of its configured name, since the row
        // returns to that name when the link goes down.
        markName(row.savedName);
        if (!row.local) continue;
        mark(row.local->pseudoNode);
        for (const LocalRouter &r : row.local->routers) {
            markName(r.name);
            markName(r.lname);
        }
    }
    inst.psrc->markHeld(inUse);
    // Only the members of the sets are node numbers. The keys are something else and are not
    // marked.
    auto markSets = [&](const auto &sets) {
        for (const auto &[key, set] : sets)
            for (int node : set) mark(node);
    };
    for (const auto &[subject, e] : inst.interest->entries()) {
        markSets(e.received);
        markSets(e.localRouters);
        markSets(e.upstream);
        markSets(e.pendingSubscribe);
        markSets(e.pendingCancel);
    }
}

zinq_status instanceAdded(InstanceConfig &ic)
{
    // A configured instance uses its name as its key too, which is why the functions below can
    // find it by ic.name.
    Instance *inst = makeInstance(ic.name, ic.name);
    if (ic.borderLevel == 1) {
        _qzrdBorder_Init(*inst);
        if (gQzd.logConfigOn) logLine(inst->name, "Border Routing Enabled.");
        // Border routing is started here only if the store is already set. Otherwise this call
        // does no more than initialise it.
        if (gRouter->config.store != nullptr) _qzrdBorder_Start();
    }
    return ZINQ_OK;
}

Instance *makeInstance(const std::string &routerName, const std::string &key)
{
    auto inst = std::make_unique<Instance>();
    // The hooks below capture this raw pointer. It stays valid when ownership moves into the
    // table, because the object itself does not move, but the hooks must not be called after the
    // instance is destroyed.
    Instance *raw = inst.get();
    raw->name = routerName;
    raw->key = key;
    raw->rows.resize(1);
    raw->rows[0].name = routerName;
    raw->startClock = clockSeconds();
    raw->flood = FloodMemory(gRouter->floodIds);
    LinkStateHooks hooks;
    hooks.clock = clockSeconds;
    hooks.armSendTimer = [raw](double s) { armSendTimer(*raw, s); };
    // With border routing the names are changed in a copy, so the database keeps its own. If the
    // message cannot be built, nothing is sent, and sendProtocol drops it when the row is not up.
    hooks.send = [raw](int row, const Links &l) {
        zinqMsg m = nullptr;
        if (gBorderIsPresent) {
            Links renamed = l;
            _qzrdBorder_CheckOutgoingLink(*raw, renamed, row);
            if (buildLinks(renamed, &m) != ZINQ_OK) return;
        } else if (buildLinks(l, &m) != ZINQ_OK) {
            return;
        }
        sendProtocol(*raw, row, m);
        zinqMsg_Destroy(m);
    };
    hooks.rowUp = [raw](int row) {
        return row > 0 && row <= raw->highestRow() && raw->rows[static_cast<size_t>(row)].state == kUp;
    };
    hooks.rowIsLocal = [raw](int row) {
        return row > 0 && row <= raw->highestRow() && raw->rows[static_cast<size_t>(row)].local != nullptr;
    };
    hooks.highestRow = [raw] { return raw->highestRow(); };
    hooks.rowName = [raw](int row) { return raw->rows[static_cast<size_t>(row)].name; };
    hooks.identityPending = [raw] { identityPending(*raw); };
    hooks.markNodesInUse = [raw](std::vector<bool> &inUse) { markNodesInUse(*raw, inUse); };
    // The text is passed as an argument and not as the format, so a percent sign in a name cannot
    // be read as a conversion.
    hooks.limitReached = [raw](int, const std::string &line) { logLine(raw->name, "%s", esc(line).c_str()); };
    raw->ls = std::make_unique<LinkState>(routerName, std::move(hooks));
    // Gives null for 0, for negative numbers and for rows past the end, which lets the hooks below
    // answer for any index. The pointer is for immediate use, as the table may grow later.
    auto row = [raw](int r) -> Row * {
        return r > 0 && r <= raw->highestRow() ? &raw->rows[static_cast<size_t>(r)] : nullptr;
    };
    SourceHooks sh;
    sh.clock = clockSeconds;
    // A source a neighbor's "psrc" names first is held within that neighbor's node limits.
    sh.nodeId = [raw](const std::string &n) { return raw->ls->admitNode(n, raw->psrcArrival); };
    sh.nodeName = [raw](int n) { return raw->ls->nodeName(n); };
    sh.isOwn = [raw](int n) { return raw->ls->isOwn(n); };
    sh.highestRow = [raw] { return raw->highestRow(); };
    sh.rowUp = [row](int r) { return row(r) != nullptr && row(r)->inUse && row(r)->state == kUp; };
    sh.send = [raw](int r, const Psrc &p) {
        zinqMsg m = nullptr;
        if (buildPsrc(p, &m) != ZINQ_OK) return;
        sendProtocol(*raw, r, m);
        zinqMsg_Destroy(m);
    };
    // The delay becomes an absolute time, and the loop is woken so that a wait already in progress
    // takes the new time into account.
    sh.armTimer = [raw](double seconds) {
        raw->psrcAt = monotonic() + seconds;
        wakeLoop();
    };
    sh.identityPending = [raw] { identityPending(*raw); };
    raw->psrc = std::make_unique<PotentialSources>(std::move(sh));
    InterestHooks ih;
    ih.highestRow = [raw] { return raw->highestRow(); };
    ih.nodeCount = [raw] { return raw->ls->nodeCount(); };
    ih.rowInUse = [row](int r) { return row(r) != nullptr && row(r)->inUse; };
    ih.rowUp = [row](int r) { return row(r) != nullptr && row(r)->inUse && row(r)->state == kUp; };
    ih.rowIsLocal = [row](int r) { return row(r) != nullptr && row(r)->local != nullptr; };
    // A node can be newer than the last route computation and so lie past the end of the table. It
    // then has no first hop. A negative number becomes very large in the cast and ends in the same
    // branch.
    ih.firstHop = [raw](int f) {
        const auto &routes = raw->ls->routes();
        return static_cast<size_t>(f) < routes.size() ? routes[static_cast<size_t>(f)].hop : -1;
    };
    ih.cost = [raw](int f) {
        const auto &routes = raw->ls->routes();
        return static_cast<size_t>(f) < routes.size() ? routes[static_cast<size_t>(f)].cost : kInfiniteCost;
    };
    ih.pseudoNode = [row](int r) { return row(r) != nullptr && row(r)->local ? row(r)->local->pseudoNode : -1; };
    ih.ownLname = [raw, row](int r) {
        return row(r) != nullptr && row(r)->local ? raw->ls->nodeId(row(r)->local->lname) : -1;
    };
    ih.peers = [raw, row](int r, int f) {
        std::vector<LocalPeer> peers;
        if (row(r) == nullptr || !row(r)->local) return peers;
        const LocalNet &l = *row(r)->local;
        for (size_t i = 1; i < l.routers.size(); ++i) {
            const LocalRouter &v = l.routers[i];
            if (v.excluded) continue;
            LocalPeer p;
            p.lname = raw->ls->nodeId(v.lname);
            // This is the peer's own cost to node f, from the routes that routesChanged computes
            // for each router of the network. If they do not reach f, the default cost stays.
            if (static_cast<size_t>(f) < v.routes.size()) p.cost = v.routes[static_cast<size_t>(f)].cost;
            p.hasGreaterAddress = v.hasGreaterAddress;
            p.isBetter = v.isBetter;
            peers.push_back(p);
        }
        return peers;
    };
    ih.armTimer = [raw](int r, double seconds) {
        raw->changeAt[r] = monotonic() + seconds;
        wakeLoop();
    };
    ih.send = [raw](int r, bool subscribe, const std::string &subject, const std::vector<int> &sources) {
        sendStateChange(*raw, r, subscribe, subject, sources);
    };
    ih.nodeName = [raw](int n) { return raw->ls->nodeName(n); };
    ih.versionClasses = [row](int r) { return row(r) != nullptr ? versionClasses(*row(r)) : 0; };
    // Built last because it refers to the potential sources, which must therefore exist first and
    // live as long as it does.
    raw->interest = std::make_unique<Interest>(std::move(ih), *raw->psrc);
    const double now = monotonic();
    raw->nextHello = now + gRouter->firstHello;
    raw->nextRefresh = now + kRefreshInterval;
    raw->nextPurge = now + kFloodMemory;
    // The instance enters the table once it is complete, and the loop is woken after that, so it
    // finds the new deadlines. An instance already under this key would be replaced.
    gRouter->instances[key] = std::move(inst);
    if (_qzd_DebugBit(kDebugReferences))
        logLine(raw->name, "Created instance %s (%s).", esc(raw->name).c_str(), esc(raw->key).c_str());
    wakeLoop();
    return raw;
}

void instanceRemoved(InstanceConfig &ic)
{
    Instance *inst = instanceOf(ic.name);
    if (inst == nullptr) return;
    // Unlike retireInstance, this ends in an erase that destroys the instance at once, so all rows
    // and sockets are closed first and inst must not be used after it.
    for (int r = 1; r <= inst->highestRow(); ++r) freeRow(*inst, r);
    for (auto &[port, fd] : inst->listening) close(fd);
    for (auto &c : inst->unidentified) closeConn(c);
    gRouter->instances.erase(ic.name);
}

zinq_status neighborAdded(InstanceConfig &ic, NeighborConfig &n)
{
    Instance *inst = instanceOf(ic.name);
    if (inst == nullptr) return ZINQ_NOT_FOUND;
    if (gQzd.idle) return ZINQ_OK;
    // Listening starts before the row is added, so a port that cannot be opened returns the error
    // and leaves no half-configured neighbor behind. Port 0 means the neighbor has no port of its
    // own.
    if (n.localPort != 0)
        if (zinq_status s = startListen(*inst, n.localPort, n.localAddress); s != ZINQ_OK) return s;
    const int index = addRow(*inst, n.name);
    Row &row = inst->rows[static_cast<size_t>(index)];
    row.configured = true;
    row.seekAny = n.seekAny;
    row.hostSpec = n.hostSpec;
    row.address = n.address;
    row.remotePort = n.remotePort;
    row.localPort = n.localPort;
    row.localAddress = n.localAddress;
    row.cost = n.cost;
    // A secure link is TLS whatever the compression flag says.
    row.compression = n.compression && !n.secure;
    row.secure = n.secure;
    row.peerPem = n.peerPem;
    wakeLoop();
    return ZINQ_OK;
}

void neighborRemoved(InstanceConfig &ic, NeighborConfig &n)
{
    Instance *inst = instanceOf(ic.name);
    if (inst == nullptr) return;
    for (int r = 1; r <= inst->highestRow(); ++r) {
        Row &row = inst->rows[static_cast<size_t>(r)];
        // An any-name row that is up has the peer's name in name and the configured one in
        // savedName, so both are compared.
        if (!row.inUse || !row.configured || (row.name != n.name && row.savedName != n.name)) continue;
        // The port is copied because linkDown may blank the row. Clearing configured first is what
        // lets linkDown free it. The listener is dealt with last, when the row's own use of the
        // port is gone from the table.
        const zinq_ipport16 port = row.localPort;
        row.configured = false;
        linkDown(*inst, r, kReasonRemoved);
        if (inst->rows[static_cast<size_t>(r)].inUse) freeRow(*inst, r);
        stopListenUnlessUsed(*inst, port);
    }
    if (gBorderIsPresent && _qzrdBorder_IsBorderInstance(*inst)) _qzrdBorder_HandleNeighborDisconnect(n.name);
}

zinq_status acceptAnyChanged(InstanceConfig &ic)
{
    Instance *inst = instanceOf(ic.name);
    if (inst == nullptr || gQzd.idle) return ZINQ_OK;
    if (ic.acceptAny) return startListen(*inst, ic.anyPort, ic.anyAddress);
    // The loop runs over a copy of the map, so entries can be removed from the real one on the
    // way. A port that is still needed by a neighbor stays open.
    for (const auto &[port, fd] : std::map<zinq_ipport16, int>(inst->listening))
        stopListenUnlessUsed(*inst, port);
    return ZINQ_OK;
}

} // namespace qzrd
