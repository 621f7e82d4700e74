// Test kit for the reliable unicast engine: the World and its environment table.
#include "libqz/ru/rufake.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "libqz/base/byteorder.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/ru/rumsg.h"
#include "libqz/subject/subject.h"

namespace rufake {

namespace {

// Runs reliable unicast engines against a simulated clock, timer set and network, all held by a
// World that the environment callbacks reach through the engine's envClosure. What an engine sends
// is logged and queued by arrival time, and stepping the World takes whichever is due first, a
// queued datagram or a timer, moves the clock there and calls back into the engine. A datagram for
// a port without an engine ends up in peerInbox instead. Received messages are copied into the
// Sink given to open and then released. The remaining helpers build message lists, payloads and
// packets for tests to send.
constexpr zinq_ipaddr32 kLoopback = 0x7F000001u;
constexpr zinq_u32 kImageHead = 8; // size word and four zero bytes

// Valid only for engines opened through World::open, which passes the World itself as the
// environment closure.
World *worldOf(_zinqTcp engine)
{
    return static_cast<World *>(engine->envClosure);
}

struct sockaddr_in loopback(zinq_ipport16 port)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    sa.sin_port = htons(port);
    return sa;
}

// ---- Environment ------------------------------------------------------------------------------

void envNow(_zinqTcp engine, _zinqTimeValue out)
{
    // Time is cut to whole microseconds: 1700000000.25 gives sec 1700000000 and nsec 250000 * 1000
    // = 250000000. Taking the floor first keeps the fraction below one, so nsec stays under a
    // second.
    double t = worldOf(engine)->now();
    double sec = std::floor(t);
    out->sec = static_cast<zinq_i64>(sec);
    out->nsec = static_cast<zinq_u32>((t - sec) * 1e6) * 1000u;
}

ssize_t envSendTo(_zinqTcp engine, const void *bytes, size_t length, const struct sockaddr_in *to)
{
    return worldOf(engine)->sendFrom(engine, bytes, length, to);
}

zinq_status envCreateTimer(_zinqTcp_connection conn, _zinqTcp_timer kind, zinq_f64 interval,
                           zinq_u32 *timer)
{
    *timer = worldOf(conn->transport)->createTimer(conn, kind, interval);
    return ZINQ_OK;
}

zinq_status envResetTimer(_zinqTcp_connection conn, zinq_u32 timer, zinq_f64 interval)
{
    worldOf(conn->transport)->resetTimer(timer, interval);
    return ZINQ_OK;
}

zinq_status envDestroyTimer(_zinqTcp_connection conn, _zinqTcp_timer kind, zinq_u32 timer)
{
    (void)kind;
    worldOf(conn->transport)->destroyTimer(timer);
    return ZINQ_OK;
}

// There is no reader behind the event number. Datagrams enter through World::injectBytes on the
// caller's own stack.
zinq_status envCreateReader(_zinqTcp engine, zinq_u32 *event)
{
    (void)engine;
    *event = 0;
    return ZINQ_OK;
}

zinq_status envDestroyReader(_zinqTcp engine, zinq_u32 event)
{
    (void)event;
    // With no reader to wind down, its end is reported at once, from inside the destroy call.
    _zinqTcp_ReaderDestroyed(engine);
    return ZINQ_OK;
}

// Lends the buffer without adding a reference, so it is covered only by the reference the message
// itself holds.
zinq_bool envWire(void *message, _zinqBuffer *buffer, zinq_u32 *offset, zinq_u32 *length)
{
    auto *m = static_cast<FakeMsg *>(message);
    *buffer = m->buffer;
    *offset = m->offset;
    *length = m->length;
    return ZINQ_TRUE;
}

// Takes the length from the size word at `offset`, so the caller must have made sure that a whole
// image lies there. The shell holds its own reference to the buffer, which envRelease gives back.
void *envCreate(_zinqBuffer buffer, zinq_u32 offset)
{
    zinq_u32 size = _zinq_get_u32(buffer->data + offset);
    _zinq_AtomicIncrement(&buffer->refs, &buffer->lock);
    return new FakeMsg{buffer, offset, size};
}

const zinq_u8 *envSubject(void *message)
{
    auto *m = static_cast<FakeMsg *>(message);
    // Eleven bytes are the least that can hold the image head and the shortest subject accepted
    // below, 3 bytes. This check also keeps the unsigned `m->length - kImageHead` from wrapping.
    if (m->length < kImageHead + 3) return nullptr;
    const zinq_u8 *s = m->buffer->data + m->offset + kImageHead;
    zinq_u32 total = _zinq_get_u16(s);
    // The subject's own length word must fit what is left of the image: with an image of 20 bytes,
    // a total of up to 12 passes.
    if (total < 3 || total > ZINQ_SUBJECT_MAX_TOTAL || total > m->length - kImageHead)
        return nullptr;
    return _zinqSubject_IsValidSubject(s) ? s : nullptr;
}

void envRelease(void *message)
{
    auto *m = static_cast<FakeMsg *>(message);
    _zinqBuffer_Release(m->buffer);
    delete m;
}

// ---- Callbacks into a Sink ----------------------------------------------------------------------

Message decode(const FakeMsg *m)
{
    // Copies subject and payload out, so the result stays usable after the shell and its buffer
    // are released.
    Message out;
    const zinq_u8 *image = m->buffer->data + m->offset;
    const zinq_u8 *s = envSubject(const_cast<FakeMsg *>(m));
    zinq_u32 subjectLength = 0;
    if (s != nullptr) {
        char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
        if (_zinqSubject_ToString(text, sizeof text, s) != nullptr) out.subject = text;
        subjectLength = _zinq_get_u16(s);
    }
    // Without a valid subject the length stays 0, and everything after the image head counts as
    // payload. With a subject of 7 bytes in an image of 20, the payload starts at 15 and has 5
    // bytes.
    zinq_u32 start = kImageHead + subjectLength;
    if (m->length > start)
        out.payload.assign(reinterpret_cast<const char *>(image + start), m->length - start);
    return out;
}

// Consumes the messages but not the list: each shell is released once it is copied, so the entries
// left in the list must not be used again.
void decodeInto(std::vector<Message> &out, _zinqDpa list)
{
    for (zinq_u32 i = 0; i < list->nU; ++i) {
        auto *m = static_cast<FakeMsg *>(list->a[i]);
        out.push_back(decode(m));
        envRelease(m);
    }
}

void onMessages(zinq_ipaddr32 peer, _zinqDpa list, void *closure)
{
    (void)peer;
    decodeInto(static_cast<Sink *>(closure)->messages, list);
}

void onLibraryMessages(zinq_ipaddr32 peer, _zinqDpa list, void *closure)
{
    (void)peer;
    auto *sink = static_cast<Sink *>(closure);
    for (zinq_u32 i = 0; i < list->nU; ++i) {
        auto m = static_cast<zinqMsg>(list->a[i]);
        Message out;
        const char *subject = nullptr;
        const void *bytes = nullptr;
        zinq_u32 size = 0;
        // The envelope is converted before the subject is read. If either call fails the message
        // is still recorded, with an empty subject, so a test can see that it arrived.
        if (_zinqMsg_ConvertEnvelopeToData(m) == ZINQ_OK &&
            zinqMsg_GetSendSubject(m, &subject) == ZINQ_OK)
            out.subject = subject;
        if (zinqMsg_GetOpaqueEx(m, "payload", &bytes, &size, 0) == ZINQ_OK && size > 0)
            out.payload.assign(static_cast<const char *>(bytes), size);
        // Subject and payload are copies by now, which is why the message can be released right
        // after.
        sink->messages.push_back(out);
        _zinqMsg_Release(m);
    }
}

void onLoss(zinq_u8 direction, zinq_ipaddr32 address, zinq_ipport16 port, zinq_u32 bytes,
            void *closure)
{
    (void)address;
    static_cast<Sink *>(closure)->losses.push_back({direction, port, bytes});
}

Sent describe(double at, zinq_ipport16 from, zinq_ipport16 to, const void *bytes, size_t length)
{
    // Value initialisation matters for datagrams that do not parse: they keep their raw bytes,
    // with a zero header and no fragment mark.
    Sent s{};
    s.at = at;
    s.from = from;
    s.to = to;
    s.bytes.assign(static_cast<const zinq_u8 *>(bytes),
                   static_cast<const zinq_u8 *>(bytes) + length);
    _zinqTcp_packet p;
    if (_zinqTcp_ParseDatagram(s.bytes.data(), length, &p) == ZINQ_OK) {
        s.header = p.header;
        s.fragment = p.header.opt_len == ZINQTCP_FRAGOPT_SIZE;
        // Copied whether or not there is a fragment option, so read `opt` only when `fragment` is
        // true.
        s.opt = p.opt;
        if (p.data_len > 0) s.data.assign(p.data_buf->data, p.data_buf->data + p.data_len);
        _zinqBuffer_Release(p.data_buf);
    }
    return s;
}

} // namespace

// Entries are treated as FakeMsg shells, so this does not suit a World opened with
// libraryMessages.
void onHandback(zinq_ipaddr32, zinq_ipport16, _zinqDpa messages, void *closure)
{
    decodeInto(static_cast<Sink *>(closure)->handedBack, messages);
}

// The initialisers are positional and must follow the field order of _zinqTcp_envRec. The two
// tables differ only in the last four entries, the message handlers.
const _zinqTcp_envRec kWorldEnv = {
    envNow,           // now
    envSendTo,        // sendTo
    envCreateTimer,   // createTimer
    envResetTimer,    // resetTimer
    envDestroyTimer,  // destroyTimer
    envCreateReader,  // createReader
    envDestroyReader, // destroyReader
    envWire,          // messageWire
    envCreate,        // messageCreate
    envSubject,       // messageSubject
    envRelease,       // messageRelease
};

const _zinqTcp_envRec kWorldLibraryEnv = {
    envNow,                  // now
    envSendTo,               // sendTo
    envCreateTimer,          // createTimer
    envResetTimer,           // resetTimer
    envDestroyTimer,         // destroyTimer
    envCreateReader,         // createReader
    envDestroyReader,        // destroyReader
    _zinqTcp_MessageWire,    // messageWire
    _zinqTcp_MessageCreate,  // messageCreate
    _zinqTcp_MessageSubject, // messageSubject
    _zinqTcp_MessageRelease, // messageRelease
};

// ---- Messages
// ---------------------------------------------------------------------------------------

zinq_u32 imageSize(const Message &m)
{
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    // The subject is encoded into a scratch array just to learn its wire length. A subject that
    // cannot be encoded counts as 0 bytes. For a wire subject of 12 bytes and a payload of 100 the
    // image takes 8 + 12 + 100 = 120.
    int total = _zinqSubject_InitFromString(wire, sizeof wire, m.subject.c_str());
    return kImageHead + static_cast<zinq_u32>(total < 0 ? 0 : total) +
           static_cast<zinq_u32>(m.payload.size());
}

_zinqBuffer makeImages(const std::vector<Message> &messages)
{
    // The first pass sizes the buffer and the second fills it, both through imageSize, so that the
    // offsets add up to the total. Images of 30 and 42 bytes give a buffer of 72, with the second
    // image at 30.
    zinq_u32 total = 0;
    for (const auto &m : messages) total += imageSize(m);
    _zinqBuffer b = _zinqBuffer_Create(total);
    zinq_u32 at = 0;
    for (const auto &m : messages) {
        zinq_u8 *image = b->data + at;
        zinq_u32 size = imageSize(m);
        _zinq_set_u32(image, size);
        memset(image + 4, 0, 4);
        int s = _zinqSubject_InitFromString(image + kImageHead, ZINQ_SUBJECT_MAX_TOTAL + 1,
                                            m.subject.c_str());
        memcpy(image + kImageHead + s, m.payload.data(), m.payload.size());
        at += size;
    }
    return b;
}

_zinqDpa shellsOver(_zinqBuffer buffer)
{
    _zinqDpa list = _zinqDpa_Create(4);
    zinq_u32 at = 0;
    while (at + kImageHead <= buffer->size) {
        zinq_u32 size = _zinq_get_u32(buffer->data + at);
        // A size below the image head would stall or misplace the walk, and one past the end would
        // yield a shell over foreign memory, so either ends the list early.
        if (size < kImageHead || at + size > buffer->size) break;
        // Each shell adds its own reference. The caller still has to release the one it got from
        // makeImages.
        _zinqDpa_Add(list, envCreate(buffer, at));
        at += size;
    }
    return list;
}

_zinqDpa makeList(const std::vector<Message> &messages)
{
    _zinqDpa list = _zinqDpa_Create(4);
    for (const auto &m : messages) {
        _zinqBuffer b = makeImages({m});
        _zinqDpa_Add(list, envCreate(b, 0));
        // Drops the creating reference, which leaves the shell as the only owner, so that
        // releasing the shell also frees the buffer.
        _zinqBuffer_Release(b);
    }
    return list;
}

void freeList(_zinqDpa list)
{
    for (zinq_u32 i = 0; i < list->nU; ++i) envRelease(list->a[i]);
    _zinqDpa_Destroy(list);
}

_zinqDpa makeMsgList(const std::vector<Message> &messages)
{
    _zinqDpa list = _zinqDpa_Create(4);
    for (const auto &m : messages) {
        zinqMsg msg = nullptr;
        zinqMsg_Create(&msg);
        zinqMsg_AddOpaqueEx(msg, "payload", m.payload.data(),
                            static_cast<zinq_u32>(m.payload.size()), 0);
        zinqMsg_SetSendSubject(msg, m.subject.c_str());
        _zinqDpa_Add(list, msg);
    }
    return list;
}

void freeMsgList(_zinqDpa list)
{
    for (zinq_u32 i = 0; i < list->nU; ++i) zinqMsg_Destroy(static_cast<zinqMsg>(list->a[i]));
    _zinqDpa_Destroy(list);
}

std::string payload(int n, size_t size)
{
    std::string s(size, '\0');
    // The step of 7 is odd, so the pattern runs through 256 different values before it repeats,
    // and shifted content shows. For n = 1 and size 6 the result is 00 00 00 01 9F A6, after the
    // number below overwrites the first four bytes.
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((n * 131 + i * 7) & 0xFF);
    // Shorter payloads have no room for the number and carry the pattern alone, in which n and n +
    // 256 look the same.
    if (size >= 4) {
        s[0] = static_cast<char>(n >> 24);
        s[1] = static_cast<char>(n >> 16);
        s[2] = static_cast<char>(n >> 8);
        s[3] = static_cast<char>(n);
    }
    return s;
}

// Takes no reference to `data`: the caller keeps the buffer alive while the packet is in use and
// releases it afterwards. The data is read from the start of the buffer, since data_offset stays
// 0.
_zinqTcp_packet packet(zinq_u32 srcInst, zinq_u32 dstInst, zinq_u64 seq, zinq_u64 ack, zinq_u8 flag,
                       _zinqBuffer data, zinq_u32 dataLength)
{
    _zinqTcp_packet p;
    memset(&p, 0, sizeof p);
    p.header.src_inst = srcInst;
    p.header.dst_inst = dstInst;
    p.header.src_seq = seq;
    p.header.ack_seq = ack;
    p.header.flag = flag;
    p.header.wnd_size = ZINQTCP_WINDOW;
    // Must come after the instances and src_seq are set, because the checksum covers them.
    p.header.csum = _zinqTcp_ComputeChecksum(&p.header);
    p.data_buf = data;
    p.data_len = dataLength;
    return p;
}

// ---- World
// ------------------------------------------------------------------------------------------

World::World(uint64_t seed, bool libraryMessages)
    : now_(1700000000.0), libraryMessages_(libraryMessages), rng_(seed)
{
}

// close removes the engine from engines_ first, which ends the loop. The engines go while the
// World's members still exist, so environment calls made during a close find their timers and
// queues.
World::~World()
{
    while (!engines_.empty()) close(engines_.back());
}

_zinqTcp World::open(Sink *sink, zinq_ipport16 port)
{
    // An ephemeral port may fall among the ports test peers play from, and then the engine
    // would take the peer's datagrams for its own: such engines are set aside (and kept open
    // meanwhile, so that the system offers another port) until one gets a port of its own.
    std::vector<_zinqTcp> setAside;
    _zinqTcp e = nullptr;
    zinq_status s = ZINQ_OK;
    for (;;) {
        // Callback and table are chosen together, because each callback casts the list entries to
        // the type that its table's messageCreate makes.
        s = libraryMessages_ ? _zinqTcp_OpenWith(&e, kLoopback, port, onLibraryMessages, onLoss,
                                                 sink, &kWorldLibraryEnv, this)
                             : _zinqTcp_OpenWith(&e, kLoopback, port, onMessages, onLoss, sink,
                                                 &kWorldEnv, this);
        // A port asked for by number is accepted even within the peer ranges; only ephemeral ones
        // are tried again.
        if (s != ZINQ_OK || port != 0 || !isPeerPort(e->listen_port)) break;
        setAside.push_back(e);
        e = nullptr;
    }
    for (_zinqTcp other : setAside) _zinqTcp_Close(other, ZINQ_FALSE);
    if (s != ZINQ_OK) return nullptr;
    _zinqTcp_SetInboxPrefix(e, "_INBOX.test");
    engines_.push_back(e);
    return e;
}

void World::close(_zinqTcp engine)
{
    // The engine leaves the list before it is closed, so no later delivery can reach it. Datagrams
    // still in flight to its port go to peerInbox.
    for (auto it = engines_.begin(); it != engines_.end(); ++it) {
        if (*it == engine) {
            engines_.erase(it);
            break;
        }
    }
    _zinqTcp_Close(engine, ZINQ_FALSE);
}

ssize_t World::sendFrom(_zinqTcp engine, const void *bytes, size_t length,
                        const struct sockaddr_in *to)
{
    Sent s = describe(now_, engine->listen_port, ntohs(to->sin_port), bytes, length);
    // Logged before any loss is decided, so the log also holds datagrams that never arrive. Lost
    // ones still report their full length, as a sender cannot notice a loss in the network.
    log.push_back(s);
    if (cut && cut(s)) return static_cast<ssize_t>(length);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    if (faults.drop > 0 && unit(rng_) < faults.drop) return static_cast<ssize_t>(length);
    // Random numbers are drawn only for faults that are switched on, so changing the faults also
    // changes the random sequence for the same seed.
    int copies = faults.duplicate > 0 && unit(rng_) < faults.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
        double delay = faults.latency + (faults.jitter > 0 ? unit(rng_) * faults.jitter : 0.0);
        // Equal arrival times keep their insertion order in a multimap, so datagrams with a
        // constant latency and no jitter arrive in the order sent. With latency 0.01 and jitter
        // 0.02, a copy arrives 0.01 to 0.03 seconds after it left.
        inFlight_.insert({now_ + delay, InFlight{s.from, s.to, s.bytes}});
    }
    return static_cast<ssize_t>(length);
}

zinq_u32 World::createTimer(_zinqTcp_connection conn, _zinqTcp_timer kind, double interval)
{
    zinq_u32 id = nextTimer_++;
    timers_[id] = Timer{conn, kind, interval, now_ + interval};
    return id;
}

void World::resetTimer(zinq_u32 id, double interval)
{
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    // Counts from now, not from the previous expiry. A reset made inside the timer's own expiry
    // holds, because fire moves `expire` before it calls the engine.
    it->second.interval = interval;
    it->second.expire = now_ + interval;
}

void World::destroyTimer(zinq_u32 id)
{
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    // While its expiry runs, the entry must stay in the map for fire to return to, so it is only
    // marked here.
    if (it->second.firing) {
        it->second.destroyed = true; // completes when the expiry returns
        return;
    }
    // Copied because erasing invalidates the iterator, and the engine is told only after the entry
    // is gone.
    Timer t = it->second;
    timers_.erase(it);
    _zinqTcp_TimerDestroyed(t.conn, t.kind);
}

void World::fire(zinq_u32 id)
{
    Timer &t = timers_.at(id);
    t.firing = true;
    // Timers repeat, counted from the planned time so that they do not drift: due at 10.0 with
    // interval 0.5, the next expiry is 10.5 unless the engine resets or destroys the timer.
    t.expire += t.interval;
    _zinqTcp_connection conn = t.conn;
    _zinqTcp_timer kind = t.kind;
    _zinqTcp_TimerExpired(conn, kind, id);
    // The entry is still there, since destroyTimer does not erase a firing timer. A destroy
    // requested meanwhile is completed here, using the copies of conn and kind taken earlier.
    Timer &after = timers_.at(id);
    after.firing = false;
    if (after.destroyed) {
        timers_.erase(id);
        _zinqTcp_TimerDestroyed(conn, kind);
    }
}

void World::deliver(const InFlight &d)
{
    for (_zinqTcp e : engines_) {
        if (e->listen_port == d.to) {
            injectBytes(e, d.from, d.bytes);
            return;
        }
    }
    // Stamped with the arrival time, whereas the entry in `log` carries the time of sending.
    peerInbox[d.to].push_back(describe(now_, d.from, d.to, d.bytes.data(), d.bytes.size()));
}

bool World::step(double limit)
{
    constexpr double kNever = std::numeric_limits<double>::infinity();
    double tDatagram = inFlight_.empty() ? kNever : inFlight_.begin()->first;
    double tTimer = kNever;
    zinq_u32 due = 0;
    for (const auto &[id, t] : timers_) {
        // The strict comparison over a map ordered by id lets the lowest id go first when several
        // timers are due together.
        if (!t.destroyed && t.expire < tTimer) {
            tTimer = t.expire;
            due = id;
        }
    }
    // A datagram wins a tie with a timer: with both due at 3.0, the engine sees the datagram
    // before the timer expires.
    if (tDatagram <= tTimer && tDatagram <= limit) {
        // Taken out of the queue before delivery, because the engine may answer at once and so add
        // to inFlight_.
        InFlight d = inFlight_.begin()->second;
        inFlight_.erase(inFlight_.begin());
        if (tDatagram > now_) now_ = tDatagram;
        deliver(d);
        return true;
    }
    if (tTimer <= limit) {
        if (tTimer > now_) now_ = tTimer;
        fire(due);
        return true;
    }
    return false;
}

void World::run(double seconds)
{
    double end = now_ + seconds;
    while (step(end)) {
    }
    // Time passes in full even when nothing happened. Events created on the way also run if they
    // fall due by `end`.
    now_ = end;
}

bool World::runUntil(const std::function<bool()> &done, double seconds)
{
    double end = now_ + seconds;
    // The condition is tested before each event, so nothing runs if it already holds. Unlike run,
    // this leaves the clock at the last event handled, even when the time limit ends the wait.
    while (!done() && step(end)) {
    }
    return done();
}

void World::inject(_zinqTcp engine, zinq_ipport16 fromPort, const _zinqTcp_packet &p)
{
    // Goes through the real serialiser but past the simulated network: no latency, no faults and
    // no entry in `log`.
    std::vector<zinq_u8> bytes(_zinqTcp_PacketSize(&p));
    _zinqTcp_PacketToBytes(&p, bytes.data());
    injectBytes(engine, fromPort, bytes);
}

void World::injectBytes(_zinqTcp engine, zinq_ipport16 fromPort, const std::vector<zinq_u8> &bytes)
{
    struct sockaddr_in from = loopback(fromPort);
    _zinqTcp_ReceiveDatagram(engine, bytes.data(), bytes.size(), &from);
}

_zinqTcp_connection World::connection(_zinqTcp engine, zinq_ipport16 peerPort)
{
    struct sockaddr_in peer = loopback(peerPort);
    char key[32];
    zinq_u32 keyLen = _zinqTcp_PeerKey(&peer, key, sizeof key);
    // The lock covers the lookup only. No reference is taken, so the pointer is good only as long
    // as the engine keeps the connection.
    zinq::MutexLock guard(engine->lock);
    return static_cast<_zinqTcp_connection>(_zinqHash_Get(engine->conn_hash, key, keyLen, 0));
}

// Leaves out timers destroyed during their own expiry, which stay in the map until fire returns.
int World::timersOf(_zinqTcp_connection conn, _zinqTcp_timer kind)
{
    int n = 0;
    for (const auto &[id, t] : timers_)
        if (t.conn == conn && t.kind == kind && !t.destroyed) ++n;
    return n;
}

} // namespace rufake
