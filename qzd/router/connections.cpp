// Neighbor connections: TCP sockets with the link queue's framing (and TLS or the negotiated
// compression under it), connecting, listening and accepting, reading frames, writing what
// was queued, and the identification of an accepted connection by its first hello.
#include "qzd/router/routerint.h"

#include <chrono>
#include <thread>

namespace qzrd {

static ssize_t connRecv(const ConnPtr &c, void *buffer, size_t size);
static ssize_t connSend(const ConnPtr &c, const void *data, size_t size);
static int handshakeStep(const ConnPtr &c);
static bool checkPeerCertificate(Instance &inst, const Row &row, const ConnPtr &c, bool outgoing);
static void identify(Instance &inst, const ConnPtr &c, ProtocolMessage &m);
static bool takeFrames(const std::string &context, const ConnPtr &c, std::vector<TakenFrame> *out,
                zinq_u32 maxFrame);
static bool readConn(const std::string &context, const ConnPtr &c, std::vector<TakenFrame> *out,
              zinq_u32 maxFrame);
static bool compressedPort(Instance &inst, zinq_ipport16 port);
static bool securePort(Instance &inst, zinq_ipport16 port);
static void acceptOn(Instance &inst, int listenFd, zinq_ipport16 listenPort);

void closeConn(const ConnPtr &c)
{
    if (!c || c->closed) return;
    c->closed = true;
    if (c->tls != nullptr) tlsOps()->close(c->tls);
    c->tls = nullptr;
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
}

// One frame onto a connection's output, counted; false (with the reason) when the stream failed.
bool queueFrame(Conn &c, const std::vector<zinq_u8> &frame, std::string *why)
{
    if (c.z->encode(frame.data(), frame.size(), &c.out, why) != kStreamOk) return false;
    ++c.count.msgsOut;
    c.count.bytesOut += frame.size();
    c.count.peakBacklog = std::max<zinq_u64>(c.count.peakBacklog, c.backlog());
    return true;
}

zinq_status batchMessage(Row &row, zinqMsg message)
{
    std::vector<zinq_u8> bytes;
    if (zinq_status s = frameBytes(message, &bytes); s != ZINQ_OK) return s;
    row.batch.push_back(std::move(bytes));
    return ZINQ_OK;
}

// The socket's recv and send, through the TLS link when the connection has one: -1 with
// errno EAGAIN when nothing can move now.
static ssize_t connRecv(const ConnPtr &c, void *buffer, size_t size)
{
    if (c->tls == nullptr) return recv(c->fd, buffer, size, 0);
    zinq_bool wantWrite = ZINQ_FALSE;
    const long n = tlsOps()->read(c->tls, buffer, size, &wantWrite);
    c->tlsWantWrite = wantWrite != ZINQ_FALSE;
    if (n >= 0) return n;
    errno = n == -1 ? EAGAIN : EIO;
    return -1;
}

static ssize_t connSend(const ConnPtr &c, const void *data, size_t size)
{
    if (c->tls == nullptr) return send(c->fd, data, size, MSG_NOSIGNAL);
    zinq_bool wantWrite = ZINQ_FALSE;
    const long n = tlsOps()->write(c->tls, data, size, &wantWrite);
    c->tlsWantWrite = wantWrite != ZINQ_FALSE;
    if (n > 0) return n;
    errno = n == -1 ? EAGAIN : EIO;
    return -1;
}

// One step of a connection's TLS handshake: 1 ended, 0 not yet, -1 failed.
static int handshakeStep(const ConnPtr &c)
{
    zinq_bool wantWrite = ZINQ_FALSE;
    const int r = tlsOps()->handshake(c->tls, &wantWrite);
    c->tlsWantWrite = wantWrite != ZINQ_FALSE;
    if (r == 1) c->handshaking = false;
    return r;
}

// The poll events a connection waits for besides reading.
short tlsEvents(const Conn &c)
{
    return c.tls != nullptr && c.tlsWantWrite ? POLLOUT : 0;
}

// A secure neighbor's connection carries the certificate configured for it; the check runs
// on every connection that would become the row's link, whatever port it came on.
static bool checkPeerCertificate(Instance &inst, const Row &row, const ConnPtr &c, bool outgoing)
{
    if (!row.secure) return true;
    if (row.peerPem.empty()) {
        logLine(inst.name, "Connection '%s' that requires SSL does not specify a peer certificate.",
                esc(row.name).c_str());
        return false;
    }
    const int same = c->tls != nullptr && !c->handshaking
                         ? tlsOps()->peerIs(c->tls, row.peerPem.c_str())
                         : -1;
    if (same == 1) return true;
    if (outgoing)
        logLine(inst.name,
                "Failed to complete connection to neighbor %s because that neighbor did not "
                "provide %s certificate.",
                esc(row.name).c_str(), same < 0 ? "any" : "correct");
    else
        logLine(inst.name,
                "Rejecting incoming connection attempt from neighbor who claims to be %s, but did "
                "not provide correct certificate.",
                esc(row.name).c_str());
    return false;
}

void flushConn(Instance &inst, int rowIndex, const ConnPtr &c)
{
    // What was written since the last round leaves as one complete compressed stream.
    std::string why;
    if (c->z->flush(&c->out, &why) != kStreamOk) {
        _zinq_derror("%s", why.c_str());
        if (rowIndex > 0) linkDown(inst, rowIndex, kReasonPeerGone);
        return;
    }
    while (c->backlog() != 0 && !c->closed) {
        const ssize_t n = connSend(c, c->out.data() + c->outAt, c->backlog());
        if (n > 0) {
            c->count.totalOut += static_cast<zinq_u64>(n);
            if (c->z->compressing()) c->count.comprOut += static_cast<zinq_u64>(n);
            c->outAt += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        if (rowIndex > 0) {
            linkDown(inst, rowIndex, kReasonPeerGone);
        } else {
            closeConn(c);
        }
        return;
    }
    // Written bytes leave the front once they are the larger part: partial writes cost no
    // more than the bytes they write.
    if (c->outAt == c->out.size()) {
        c->out.clear();
        c->outAt = 0;
    } else if (c->outAt > c->out.size() / 2) {
        c->out.erase(c->out.begin(), c->out.begin() + static_cast<std::ptrdiff_t>(c->outAt));
        c->outAt = 0;
    }
    const zinq_u32 limitKb = [&] {
        InstanceConfig *ic = gRouter->config.findInstance(inst.name);
        return ic != nullptr ? ic->limitKb : 0;
    }();
    if (rowIndex > 0 && limitKb != 0 && c->backlog() > static_cast<size_t>(limitKb) * 1024)
        linkDown(inst, rowIndex, kReasonBacklog);
}

// One row's batch onto its connection. False: the connection refuses it (its unwritten bytes
// would pass the bound when no limit is configured, or its stream failed).
bool enqueueBatch(Instance &inst, Row &row)
{
    std::vector<std::vector<zinq_u8>> batch;
    batch.swap(row.batch);
    if (!row.link || row.link->closed) return true; // released: no connection by now
    const zinq_u32 limitKb = [&] {
        InstanceConfig *ic = gRouter->config.findInstance(inst.name);
        return ic != nullptr ? ic->limitKb : 0;
    }();
    size_t bytes = 0;
    for (const auto &f : batch) bytes += f.size();
    if (limitKb == 0 && row.link->backlog() + bytes > gRouter->backlogBound) return false;
    for (const auto &f : batch) {
        std::string why;
        if (!queueFrame(*row.link, f, &why)) {
            _zinq_derror("%s", why.c_str());
            return false;
        }
    }
    return true;
}

// ---- connecting ----

void stopConnect(Row &row)
{
    closeConn(row.connect);
    row.connect.reset();
}

void startConnect(Instance &inst, Row &row)
{
    if (row.address == kUnresolved || row.address == 0 || row.remotePort == 0) return;
    if (row.secure && tlsOps() == nullptr) return;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logLine(inst.name, "Failed to create connection socket: %d.", errno);
        return;
    }
    if (row.localAddress != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = row.localAddress;
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            close(fd);
            return;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = row.address;
    to.sin_port = row.remotePort;
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        close(fd);
        return;
    }
    if (row.compression) {
        std::string why;
        if (!registerCompression(static_cast<zinq_u32>(gQzd.compressLevel), &why)) {
            logLine(inst.name, "%s", esc(why).c_str());
            logLine(inst.name, "Unable to register compression guilding.");
            close(fd);
            return;
        }
    }
    auto c = std::make_shared<Conn>();
    c->z = std::make_unique<NegotiatedStream>(row.compression);
    c->fd = fd;
    c->connecting = true;
    c->openedAt = monotonic();
    c->peer = row.address;
    row.connect = c;
}

bool resolveName(const std::string &spec, zinq_ipaddr32 *address)
{
    in_addr a{};
    if (inet_pton(AF_INET, spec.c_str(), &a) == 1) {
        *address = a.s_addr;
        return true;
    }
    // Tests only: ZINQ_QZRD_RESOLVE_DELAY (seconds) makes every name lookup take that long, as a
    // resolver that answers slowly would.
    if (const char *d = getenv("ZINQ_QZRD_RESOLVE_DELAY"); d != nullptr && atof(d) > 0 && atof(d) <= 60)
        std::this_thread::sleep_for(std::chrono::duration<double>(atof(d)));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(spec.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    *address = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return true;
}

void takeResolvedNames()
{
    for (const ResolvedName &r : gRouter->resolver->answers()) {
        Instance *inst = instanceOf(r.instance);
        Row *row = inst != nullptr ? inst->findNeighbor(r.row) : nullptr;
        // The row may have gone or changed its host since it asked.
        if (r.found && row != nullptr && row->hostSpec && *row->hostSpec == r.spec) row->address = r.address;
    }
}

// The first message of an accepted connection: a hello that names an acceptable row.
static void identify(Instance &inst, const ConnPtr &c, ProtocolMessage &m)
{
    if (m.kind != Kind::Hello || m.hello.name.empty()) {
        closeConn(c);
        return;
    }
    const Hello &h = m.hello;
    if (_qzd_DebugBit(kDebugConnections)) logLine(inst.name, "processing hello on ipq %p.", static_cast<void *>(c.get()));
    InstanceConfig *ic = gRouter->config.findInstance(inst.name);
    int index = -1;
    for (int r = 1; r <= inst.highestRow(); ++r) {
        Row &row = inst.rows[static_cast<size_t>(r)];
        if (!row.inUse || row.name != h.name) continue;
        if (!checkPeerCertificate(inst, row, c, false)) {
            closeConn(c);
            return;
        }
        // Mend: a plain neighbor is identified by its configured address as well as its name.
        const bool addressKnown = row.configured && row.address != kUnresolved && row.address != 0;
        if (addressKnown && row.address != c->peer) {
            logLine(inst.name,
                    "Rejecting connection request from '%s' at %s: the neighbor is configured at "
                    "%s.",
                    esc(h.name).c_str(), dotted(c->peer).c_str(), dotted(row.address).c_str());
            closeConn(c);
            return;
        }
        if (row.link && row.state == kUp) {
            // Mend: an unverified connection never displaces a link that is up.
            if (!addressKnown) {
                closeConn(c);
                return;
            }
            row.downReason = 7;
            linkDown(inst, r, 7);
        } else if (row.link) {
            closeConn(row.link);
            row.link.reset();
        }
        index = r;
        break;
    }
    if (index < 0 && h.name == inst.name) {
        logLine(inst.name,
                "Configuration error. Router name '%s' is not globally unique. Neighbor '%s' "
                "claims to have that name. This must be corrected immediately to avoid data loss "
                "and possible global network outage.",
                esc(inst.name).c_str(), dotted(c->peer).c_str());
        identityPending(inst);
        closeConn(c);
        return;
    }
    if (index < 0) {
        if (ic == nullptr || !ic->acceptAny) {
            logLine(inst.name, "Rejecting connection request from '%s'. No such neighbor configured.",
                    esc(h.name).c_str());
            closeConn(c);
            return;
        }
        index = addRow(inst, h.name);
        Row &row = inst.rows[static_cast<size_t>(index)];
        row.configured = false;
        row.localPort = ic->anyPort;
        row.cost = ic->anyCost;
        row.compression = ic->anyCompression;
    }
    inst.rows[static_cast<size_t>(index)].link = c;
    if (!handleHello(inst, index, h)) {
        Row &row = inst.rows[static_cast<size_t>(index)];
        closeConn(row.link);
        row.link.reset();
        if (!row.configured) freeRow(inst, index);
    }
}

// ---- the frames of a connection ----

// Cuts the complete frames at the front of c->in; false when the stream is broken or ends.
static bool takeFrames(const std::string &context, const ConnPtr &c, std::vector<TakenFrame> *out,
                zinq_u32 maxFrame)
{
    size_t at = 0;
    bool ok = true;
    while (c->in.size() - at >= kFrameHeaderSize) {
        const zinq_u8 *p = c->in.data() + at;
        const zinq_u32 size = (zinq_u32{p[0]} << 24) | (zinq_u32{p[1]} << 16) |
                              (zinq_u32{p[2]} << 8) | p[3];
        const zinq_u32 magic = (zinq_u32{p[4]} << 24) | (zinq_u32{p[5]} << 16) |
                               (zinq_u32{p[6]} << 8) | p[7];
        if (magic == 0) {
            ok = false; // terminate
            break;
        }
        if (magic != 0x9955EEAAu || size < kFrameHeaderSize || size > maxFrame) {
            logLine(context, "Refused a frame from %s: %s.", dotted(c->peer).c_str(),
                    magic != 0x9955EEAAu ? "no frame header" : "impossible frame size");
            ok = false;
            break;
        }
        if (c->in.size() - at < size) break;
        c->traffic = true;
        c->count.bytesIn += size;
        if (size > kFrameHeaderSize) ++c->count.msgsIn;
        if (size > kFrameHeaderSize) {
            TakenFrame &m = out->emplace_back();
            std::string why;
            const FrameResult taken = takeFrame(p, size, &m, &why);
            if (taken != FrameResult::Ok) {
                if (taken == FrameResult::Dropped)
                    logLine(context, "Dropped a \"%s\" message from %s: %s.",
                            esc(m.record ? m.record->rtype : std::string()).c_str(),
                            dotted(c->peer).c_str(), esc(why).c_str());
                else
                    logLine(context, "Refused a frame from %s: %s.", dotted(c->peer).c_str(),
                            esc(why).c_str());
                out->pop_back();
            }
        }
        at += size;
    }
    c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(at));
    return ok;
}

// Reads what the socket has, through the stream's decompression in bounded steps; false when
// the connection ended or broke. Compressed input held from the last round is inflated before
// the socket is read again, and no round inflates more than kInflatePerRound.
static bool readConn(const std::string &context, const ConnPtr &c, std::vector<TakenFrame> *out,
              zinq_u32 maxFrame)
{
    constexpr size_t kMaxInflateStep = 1u << 20;
    if (c->handshaking) {
        const int r = handshakeStep(c);
        if (r < 0) return false;
        if (r == 0) return true;
    }
    c->unread = false;
    size_t inflated = 0; // plain bytes the stream gave this round
    std::string why;
    // One step of the stream over the bytes (none: what it holds), its frames taken.
    const auto step = [&](const zinq_u8 *bytes, size_t size, size_t *got) {
        const size_t before = c->in.size();
        const size_t most = std::min(kMaxInflateStep, kInflatePerRound - inflated);
        if (c->z->decode(bytes, size, &c->in, most, &why) != kStreamOk) {
            _zinq_derror("%s", why.c_str());
            return false;
        }
        *got = c->in.size() - before;
        inflated += *got;
        return takeFrames(context, c, out, maxFrame);
    };
    // What the stream holds, until the round's budget is spent (the rest for the next round)
    // or it waits for more bytes.
    const auto drain = [&]() {
        while (c->z->hasInput()) {
            if (inflated >= kInflatePerRound) {
                c->unread = true;
                return true;
            }
            const size_t asked = std::min(kMaxInflateStep, kInflatePerRound - inflated);
            size_t got = 0;
            if (!step(nullptr, 0, &got)) return false;
            if (got < asked) break;
        }
        return true;
    };
    if (!drain()) return false;
    if (c->unread) return true;
    std::vector<zinq_u8> chunk(kReadChunk);
    bool open = true;
    for (size_t taken = 0;; taken += kReadChunk) {
        // A neighbor that sends without pause gets a round's share: the rest waits for the
        // next round, after the timers (hellos, liveness) and the other connections.
        if (taken >= kReadPerRound || inflated >= kInflatePerRound) {
            c->unread = true;
            break;
        }
        const ssize_t n = connRecv(c, chunk.data(), chunk.size());
        if (n == 0) {
            open = false;
            break;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) open = false;
            break;
        }
        c->count.totalIn += static_cast<zinq_u64>(n);
        size_t got = 0;
        if (!step(chunk.data(), static_cast<size_t>(n), &got)) return false;
        if (c->z->inputCompressed()) c->count.comprIn += static_cast<zinq_u64>(n);
        if (!drain()) return false;
        if (c->unread) break;
        // TLS may hold decrypted bytes the socket no longer signals: read until it blocks.
        if (c->tls == nullptr && static_cast<size_t>(n) < chunk.size()) break;
    }
    return open && takeFrames(context, c, out, maxFrame);
}

// ---- listening ----

zinq_status startListen(Instance &inst, zinq_ipport16 port, zinq_ipaddr32 address)
{
    if (port == 0 || inst.listening.count(port) != 0) return ZINQ_OK;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return ZINQ_SOCKET_LIMIT;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = port;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        logLine(inst.name, "Could not listen on local port %u: %s.", ntohs(port), strerror(errno));
        close(fd);
        return ZINQ_INVALID_ARG;
    }
    inst.listening[port] = fd;
    return ZINQ_OK;
}

void stopListenUnlessUsed(Instance &inst, zinq_ipport16 port)
{
    auto it = inst.listening.find(port);
    if (it == inst.listening.end()) return;
    InstanceConfig *ic = gRouter->config.findInstance(inst.name);
    if (ic != nullptr && ic->acceptAny && ic->anyPort == port) return;
    for (int r = 1; r <= inst.highestRow(); ++r)
        if (inst.rows[static_cast<size_t>(r)].inUse && inst.rows[static_cast<size_t>(r)].configured &&
            inst.rows[static_cast<size_t>(r)].localPort == port)
            return;
    close(it->second);
    inst.listening.erase(it);
}

// A port of compression kind: accept-any with compression, or a neighbor configured for it.
static bool compressedPort(Instance &inst, zinq_ipport16 port)
{
    InstanceConfig *ic = gRouter->config.findInstance(inst.name);
    if (ic == nullptr) return false;
    if (ic->acceptAny && ic->anyPort == port) return ic->anyCompression;
    for (const auto &n : ic->neighbors)
        if (n.localPort == port) return n.compression && !n.secure;
    return false;
}

// A port of secure kind: a secure neighbor listens on it.
static bool securePort(Instance &inst, zinq_ipport16 port)
{
    InstanceConfig *ic = gRouter->config.findInstance(inst.name);
    if (ic == nullptr) return false;
    for (const auto &n : ic->neighbors)
        if (n.localPort == port && n.secure) return true;
    return false;
}

static void acceptOn(Instance &inst, int listenFd, zinq_ipport16 listenPort)
{
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const int fd = accept4(listenFd, reinterpret_cast<sockaddr *>(&from), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto c = std::make_shared<Conn>();
        c->z = std::make_unique<NegotiatedStream>(compressedPort(inst, listenPort));
        c->fd = fd;
        c->openedAt = monotonic();
        c->peer = from.sin_addr.s_addr;
        if (securePort(inst, listenPort)) {
            // TLS from the first byte; the handshake runs while the connection is unidentified
            // and counts against its caps and time.
            c->tls = tlsOps() != nullptr ? tlsOps()->open(fd, ZINQ_TRUE) : nullptr;
            if (c->tls == nullptr) {
                closeConn(c);
                continue;
            }
            c->handshaking = true;
        }
        // The caps: over them the oldest unidentified connection of the address (or of all)
        // is closed.
        size_t fromPeer = 0;
        for (const auto &u : inst.unidentified) fromPeer += u->peer == c->peer;
        auto oldest = [&](bool samePeer) {
            for (auto it = inst.unidentified.begin(); it != inst.unidentified.end(); ++it)
                if (!samePeer || (*it)->peer == c->peer) {
                    closeConn(*it);
                    inst.unidentified.erase(it);
                    return;
                }
        };
        if (fromPeer >= kMaxUnidentifiedPerAddress) oldest(true);
        if (inst.unidentified.size() >= kMaxUnidentified) oldest(false);
        inst.unidentified.push_back(c);
    }
}

// The instance and row whose link the connection is now; false when none.
static bool ownerOf(const ConnPtr &c, Instance **inst, int *index)
{
    if (*inst != nullptr && *index > 0 && *index <= (*inst)->highestRow() &&
        (*inst)->rows[static_cast<size_t>(*index)].link == c)
        return true;
    for (auto &[key, i] : gRouter->instances)
        for (int r = 1; r <= i->highestRow(); ++r)
            if (i->rows[static_cast<size_t>(r)].link == c) {
                *inst = i.get();
                *index = r;
                return true;
            }
    return false;
}

void serviceConn(Instance &inst, const Watch &w, short revents)
{
    if (w.kind == Watch::Listen) {
        acceptOn(inst, w.fd, static_cast<zinq_ipport16>(w.row));
        return;
    }
    if (w.kind == Watch::Connecting) {
        Row &row = inst.rows[static_cast<size_t>(w.row)];
        if (row.connect != w.conn) return; // abandoned
        int err = 0;
        socklen_t len = sizeof err;
        if (w.conn->tls == nullptr) getsockopt(w.conn->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0 && (revents & (POLLERR | POLLHUP)) == 0 && row.secure) {
            // A secure neighbor: the TLS handshake, then its certificate, before it is a link.
            if (w.conn->tls == nullptr) {
                w.conn->tls = tlsOps()->open(w.conn->fd, ZINQ_FALSE);
                w.conn->handshaking = w.conn->tls != nullptr;
                if (w.conn->tls == nullptr) err = ENOMEM;
            }
            const int r = err == 0 ? handshakeStep(w.conn) : -1;
            if (r == 0) return; // still the row's connect
            if (r < 0) err = EPROTO;
        }
        row.connect.reset();
        if (err != 0 || (revents & (POLLERR | POLLHUP)) != 0) {
            closeConn(w.conn);
            return;
        }
        if (!checkPeerCertificate(inst, row, w.conn, true)) {
            closeConn(w.conn);
            return;
        }
        w.conn->connecting = false;
        const int one = 1;
        setsockopt(w.conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (row.link) {
            if (row.state == kUp) {
                // The link that is up stays; the new connection is not needed.
                closeConn(w.conn);
                return;
            }
            closeConn(row.link);
        }
        row.link = w.conn;
        // A peer that took the connection but never says hello is given up like a silent
        // link, so that connecting starts over.
        row.silent = 0;
        row.nextCheck = monotonic() + gRouter->linkCheckInterval;
        return;
    }
    std::vector<TakenFrame> messages;
    bool alive = true;
    // Before it has said who it is, a connection sends nothing larger than a hello.
    const zinq_u32 maxFrame = w.kind == Watch::Unidentified ? kMaxFirstFrame : kMaxFrameSize;
    // A TLS step that waited for writing goes on when the socket takes bytes.
    const bool tlsWaited = w.conn->tls != nullptr && (revents & POLLOUT) != 0 &&
                           (w.conn->handshaking || w.conn->tlsWantWrite);
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 || tlsWaited)
        alive = readConn(inst.name, w.conn, &messages, maxFrame);
    if (w.kind == Watch::Unidentified) {
        std::erase(inst.unidentified, w.conn);
        if (!messages.empty()) {
            if (messages.front().record)
                identify(inst, w.conn, *messages.front().record);
            else
                closeConn(w.conn); // data before a hello
            // The row the connection now belongs to takes the rest (a hello may have moved it
            // to a zone's internal instance).
            Instance *owner = nullptr;
            int index = -1;
            for (size_t i = 1; i < messages.size() && !w.conn->closed; ++i) {
                if (!ownerOf(w.conn, &owner, &index)) break;
                if (!handleFrame(*owner, index, messages[i])) linkDown(*owner, index, kReasonPeerGone);
            }
            if (!alive && ownerOf(w.conn, &owner, &index)) linkDown(*owner, index, kReasonPeerGone);
            else if (!alive) closeConn(w.conn);
        } else if (!alive) {
            closeConn(w.conn);
        } else {
            inst.unidentified.push_back(w.conn);
        }
        return;
    }
    if (inst.rows[static_cast<size_t>(w.row)].link != w.conn) return;
    // The connection's owner is looked up again after each message: a hello may move it to a
    // zone's internal instance.
    Instance *owner = &inst;
    int index = w.row;
    for (auto &m : messages) {
        if (!ownerOf(w.conn, &owner, &index)) break;
        if (!handleFrame(*owner, index, m)) {
            Row &row = owner->rows[static_cast<size_t>(index)];
            if (row.state == kUp)
                linkDown(*owner, index, kReasonPeerGone);
            else {
                closeConn(row.link);
                row.link.reset();
            }
        }
    }
    if (!alive && ownerOf(w.conn, &owner, &index)) linkDown(*owner, index, kReasonPeerGone);
    if ((revents & POLLOUT) != 0 && ownerOf(w.conn, &owner, &index)) flushConn(*owner, index, w.conn);
}

} // namespace qzrd
