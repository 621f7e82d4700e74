// The router timers and the routing I/O thread that runs them and polls the sockets.
#include "qzd/router/routerint.h"

namespace qzrd {

static void helloYall(Instance &inst);
static bool checksSilence(const Row &row);
static void sampleRates(Conn &c, double now);
static double nextDeadline(const Instance &inst);

// ---- the loop ----

static void helloYall(Instance &inst)
{
    inst.nextHello = monotonic() + gRouter->helloInterval;
    for (int r = 1; r <= inst.highestRow(); ++r)
        if (inst.rows[static_cast<size_t>(r)].inUse) sendHello(inst, r);
}

// Whether a neighbor row's link is watched for silence: once up, and while a connection it
// made waits for the neighbor's first hello.
static bool checksSilence(const Row &row)
{
    return row.state == kUp || row.link != nullptr;
}

// The byte rates of a connection, sampled over about a second.
static void sampleRates(Conn &c, double now)
{
    if (c.rateAt == 0) c.rateAt = now;
    const double span = now - c.rateAt;
    if (span < 1) return;
    c.count.rateIn = static_cast<zinq_u64>(static_cast<double>(c.count.bytesIn - c.rateBaseIn) / span);
    c.count.rateOut = static_cast<zinq_u64>(static_cast<double>(c.count.bytesOut - c.rateBaseOut) / span);
    c.rateAt = now;
    c.rateBaseIn = c.count.bytesIn;
    c.rateBaseOut = c.count.bytesOut;
}

void timers(Instance &inst, double now)
{
    if (now >= inst.nextHello) helloYall(inst);
    localTimers(inst, now);
    if (inst.psrcAt != 0 && now >= inst.psrcAt) {
        inst.psrcAt = 0;
        inst.psrc->cycle();
    }
    for (const auto &[r, at] : std::map<int, double>(inst.changeAt))
        if (now >= at) {
            inst.changeAt.erase(r);
            inst.interest->sendStateChanges(r);
        }
    inst.interest->step();
    operationSteps(inst, now);
    if (inst.identityTimer != 0 && now >= inst.identityTimer) performSendIdentity(inst);
    if (inst.sendTimer != 0 && now >= inst.sendTimer) {
        inst.sendTimer = 0;
        inst.ls->checkLinkSendState();
    }
    if (now >= inst.nextRefresh) {
        inst.nextRefresh = now + kRefreshInterval;
        const bool changed = inst.ls->refreshState();
        if (changed) logRoutes(inst);
        std::set<int> own;
        for (const auto &row : inst.rows)
            if (row.inUse && row.local && row.local->designated == 0 && row.local->pseudoNode >= 0)
                own.insert(row.local->pseudoNode);
        const bool expired = inst.psrc->refresh(own);
        routesChanged(inst, changed || expired);
    }
    if (now >= inst.nextPurge) {
        inst.nextPurge = now + kFloodMemory;
        const std::string line = inst.flood.purge(clockSeconds());
        if (!line.empty()) logDumpLine(inst.name, line);
    }
    for (int r = 1; r <= inst.highestRow(); ++r) {
        Row &row = inst.rows[static_cast<size_t>(r)];
        if (row.link) sampleRates(*row.link, now);
        // Neighbor links only (up, or connected and waiting for the hello): a local network
        // has no link, its routers are heard by hello.
        if (!row.inUse || row.local || !checksSilence(row) || now < row.nextCheck) continue;
        row.nextCheck = now + gRouter->linkCheckInterval;
        if (row.link && row.link->traffic) {
            row.link->traffic = false;
            row.silent = 0;
        } else if (++row.silent > kMaxSilentChecks) {
            linkDown(inst, r, kReasonSilent);
        }
    }
    // Unidentified connections are given up after a while.
    std::erase_if(inst.unidentified, [&](const ConnPtr &c) {
        if (c->closed) return true;
        if (now - c->openedAt < kUnidentifiedTimeout) return false;
        closeConn(c);
        return true;
    });
}

static double nextDeadline(const Instance &inst)
{
    double next = inst.nextHello;
    if (inst.identityTimer != 0) next = std::min(next, inst.identityTimer);
    if (inst.sendTimer != 0) next = std::min(next, inst.sendTimer);
    if (inst.psrcAt != 0) next = std::min(next, inst.psrcAt);
    for (const auto &[r, at] : inst.changeAt) next = std::min(next, at);
    if (inst.interest->stepPending()) next = 0;
    next = nextOperationStep(inst, next);
    for (const auto &c : inst.unidentified) next = std::min(next, c->openedAt + kUnidentifiedTimeout);
    for (const auto &row : inst.rows) {
        if (row.inUse && !row.local && checksSilence(row)) next = std::min(next, row.nextCheck);
        if (!row.inUse || !row.local) continue;
        if (row.local->initDesignatedAt != 0) next = std::min(next, row.local->initDesignatedAt);
        if (row.local->resyncAt != 0) next = std::min(next, row.local->resyncAt);
        for (size_t i = 1; i < row.local->routers.size(); ++i) {
            const LocalRouter &r = row.local->routers[i];
            if (r.excluded) continue;
            next = std::min(next, r.downAt);
            if (r.lossAt != 0) next = std::min(next, r.lossAt);
        }
    }
    return next;
}

// What each poll entry stands for.

void loop()
{
    std::vector<pollfd> fds;
    std::vector<Watch> watches;
    for (;;) {
        fds.clear();
        watches.clear();
        double deadline = monotonic() + 1;
        {
            Bracket bracket;
            if (gRouter->stopping) return;
            // From here a wake writes again. Taken by exchange, so that what each wake since
            // the last round announced (and then wrote nothing for) is seen by this round.
            gRouter->wakePending.exchange(false);
            // No routing step runs on a retired instance here: nothing holds it any more.
            for (const auto &inst : gRouter->retiredInstances) ZINQ_ASSERT(inst->refs == 0);
            gRouter->retiredInstances.clear();
            takeResolvedNames();
            const double now = monotonic();
            {
                // The timers' sends are on the connections when their bracket ends; a timer may
                // take a zone down with its internal instances: the walk goes by key.
                Bracket timersBracket;
                for (const std::string &key : instanceKeys())
                    if (Instance *inst = instanceOf(key)) {
                        InstanceHold hold(*inst);
                        timers(*inst, now);
                    }
                if (gBorderIsPresent) _qzrdBorder_Timers(now);
            }
            // Writes that the timers and the last round queued. A write that fails takes its
            // link down, and with a border link a zone and its internal instances: the walk
            // goes by key, and each link is held while it is flushed (a retired instance stays
            // alive until the next round).
            for (const std::string &key : instanceKeys()) {
                Instance *inst = instanceOf(key);
                for (int r = 1; inst != nullptr && r <= inst->highestRow(); ++r) {
                    const std::shared_ptr<Conn> link = inst->rows[static_cast<size_t>(r)].link;
                    if (link && link->backlog() != 0) flushConn(*inst, r, link);
                }
            }
            if (gBorderIsPresent) deadline = _qzrdBorder_NextDeadline(deadline);
            fds.push_back({gRouter->wake[0], POLLIN, 0});
            watches.push_back({Watch::Wake, "", 0, nullptr, gRouter->wake[0]});
            for (auto &[name, inst] : gRouter->instances) {
                deadline = std::min(deadline, nextDeadline(*inst));
                for (const auto &[port, fd] : inst->listening) {
                    fds.push_back({fd, POLLIN, 0});
                    watches.push_back({Watch::Listen, name, port, nullptr, fd});
                }
                for (const auto &c : inst->unidentified) {
                    fds.push_back({c->fd, static_cast<short>(POLLIN | tlsEvents(*c)), 0});
                    watches.push_back({Watch::Unidentified, name, 0, c, c->fd});
                    if (c->unread) deadline = 0;
                }
                for (int r = 1; r <= inst->highestRow(); ++r) {
                    Row &row = inst->rows[static_cast<size_t>(r)];
                    if (row.connect) {
                        const short ev = row.connect->handshaking && !row.connect->tlsWantWrite
                                             ? POLLIN
                                             : POLLOUT;
                        fds.push_back({row.connect->fd, ev, 0});
                        watches.push_back({Watch::Connecting, name, r, row.connect, row.connect->fd});
                    }
                    if (row.link && !row.link->closed) {
                        short ev = static_cast<short>(POLLIN | tlsEvents(*row.link));
                        if (row.link->backlog() != 0) ev |= POLLOUT;
                        fds.push_back({row.link->fd, ev, 0});
                        watches.push_back({Watch::Link, name, r, row.link, row.link->fd});
                        if (row.link->unread) deadline = 0;
                    }
                }
            }
        }
        endRetired();
        const double wait = std::max(0.0, deadline - monotonic());
        const int ms = static_cast<int>(std::ceil(wait * 1000));
        if (poll(fds.data(), fds.size(), std::min(ms, 1000)) < 0 && errno != EINTR) continue;
        Bracket bracket;
        if (gRouter->stopping) return;
        for (size_t i = 0; i < fds.size(); ++i) {
            const Watch &w = watches[i];
            // What a read left for this round (TLS may hold it without the socket saying so).
            if (w.conn && w.conn->unread && !w.conn->closed) fds[i].revents |= POLLIN;
            if (fds[i].revents == 0) continue;
            if (w.kind == Watch::Wake) {
                char buf[64];
                while (read(gRouter->wake[0], buf, sizeof buf) > 0) {
                }
                continue;
            }
            Instance *inst = instanceOf(w.instance);
            if (inst == nullptr || (w.conn && w.conn->closed)) continue;
            InstanceHold hold(*inst);
            serviceConn(*inst, w, fds[i].revents);
        }
    }
}

} // namespace qzrd
