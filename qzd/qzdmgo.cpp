// GO synchronisation of a daemon-manager update (qzd/qzdmgo.h).
#include "qzd/qzdmgo.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "libqz/base/dpa.h"
#include "libqz/base/log.h"
#include "libqz/msg/msg.h"
#include "qzd/client.h"
#include "qzd/cmdline.h"
#include "qzd/daemon.h"
#include "qzd/engine.h"
#include "qzd/network.h"
#include "qzd/service.h"
#include "zinq/zinq.h"

// ---- one network's buffer ----

qzdmGoBuffer::~qzdmGoBuffer()
{
    // Messages still held here lose the buffer's reference without being delivered; whoever wants
    // them delivered takes them out first, as flushAll does.
    for (auto &[source, queue] : held_)
        for (const Held &h : queue) _zinqMsg_Release(h.message);
}

// Tells whether the buffer kept the message. On held it has its own reference. On no and full the
// caller still has the message to deal with; on full the source's earlier messages are moved to
// *release, in order, so they can go ahead of the new one.
qzdmGoBuffer::Hold qzdmGoBuffer::hold(zinq_ipaddr32 source, zinqMsg message, bool go, size_t size,
                                      std::vector<Held> *release)
{
    // Before setMarkedOnly every source is held, since the awaited senders are not known until the
    // move arrives with its GO list. Afterwards an unmarked source passes through.
    if (markedOnly_ && marked_.count(source) == 0) return Hold::no;
    if (givenUp_.count(source) != 0) return Hold::no;
    std::deque<Held> &queue = held_[source];
    // The message limit counts this source's queue, the byte limit the whole buffer. A source can
    // therefore be given up because others filled the buffer, even with nothing of its own held;
    // take then just removes its empty queue.
    if (queue.size() >= maxMessages_ || bytes_ + size > maxBytes_) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &source, text, sizeof text);
        _zinq_derror("too much held back for %s during the update (%zu messages); its messages "
                     "are delivered without waiting for its GO message.",
                     text, queue.size());
        // The source stays given up for the life of this buffer. Holding it again later would put
        // a gap in the waiting while its earlier messages are already out. take erases the queue,
        // so the reference `queue` must not be used after it.
        givenUp_.insert(source);
        take(source, true, release);
        return Hold::full;
    }
    // Stored before it is retained: if push_back throws, no reference has been taken that nobody
    // would release.
    queue.push_back({message, go, size});
    _zinqMsg_Retain(message);
    bytes_ += size;
    return Hold::held;
}

// Has an effect on hold once setMarkedOnly was called, so the marks of a move have to be set
// before that.
void qzdmGoBuffer::mark(zinq_ipaddr32 source)
{
    marked_.insert(source);
}

void qzdmGoBuffer::setMarkedOnly()
{
    markedOnly_ = true;
}

// Moves held messages of one source to *out in the order of arrival, their references with them.
// With `all` false it stops after the first GO message: from a queue of data 1, GO, data 2 it
// takes data 1 and GO and leaves data 2 held.
void qzdmGoBuffer::take(zinq_ipaddr32 source, bool all, std::vector<Held> *out)
{
    auto it = held_.find(source);
    if (it == held_.end()) return;
    std::deque<Held> &queue = it->second;
    while (!queue.empty()) {
        // Copied because pop_front destroys the front entry, and popped after push_back: if that
        // throws, the message is still in the queue and has one owner.
        const Held h = queue.front();
        out->push_back(h);
        queue.pop_front();
        // The clamp keeps the total from wrapping below zero.
        bytes_ -= std::min(bytes_, h.size);
        if (h.go && !all) break;
    }
    if (queue.empty()) held_.erase(it);
}

void qzdmGoBuffer::takeOthers(const std::set<zinq_ipaddr32> &keep, std::vector<Held> *out)
{
    // The sources are collected first because take erases from held_, which would invalidate the
    // iterator of a loop running over it.
    std::vector<zinq_ipaddr32> sources;
    for (const auto &[source, queue] : held_)
        if (keep.count(source) == 0) sources.push_back(source);
    for (zinq_ipaddr32 source : sources) take(source, true, out);
}

void qzdmGoBuffer::takeAll(std::vector<Held> *out)
{
    // With nothing to keep, every source counts as another one.
    takeOthers({}, out);
}

size_t qzdmGoBuffer::heldCount(zinq_ipaddr32 source) const
{
    auto it = held_.find(source);
    return it == held_.end() ? 0 : it->second.size();
}

// ---- the GO state ----

namespace {

// With debug bit 13 (the daemon manager's) the GO exchange is logged.
void traceGo(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 255 characters is cut off by vsnprintf. The debug bit is tested first, so without it
// nothing is formatted.
void traceGo(const char *format, ...)
{
    if (!_qzd_DebugBit(13)) return;
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    _zinq_dinfo("%s", text);
}

} // namespace

// Clears the state without touching timer or buffers; _qzdm_PrepareGo therefore calls _qzdm_EndGo
// before it. GO messages arriving from here until the move are collected in early_.
void qzdmGoState::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    early_.clear();
    pending_.clear();
    phase_ = false;
    version_ = 0;
}

// Works out which senders to wait for and starts the waiting phase. Returns true if a sender was
// awaited, even when early GO messages completed the phase inside this call; moveDone has then
// already run. mutex_ stays held through the calls into world_, so it comes before the own-list,
// network-list, timer and network mutexes in the lock order.
bool qzdmGoState::move(const std::vector<qzdmGo> &entries, zinq_u32 version, double timerSeconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    for (const qzdmGo &e : entries) {
        // A sender this daemon has no session for would not be heard here, and waiting for its GO
        // message would last until the timer.
        const bool heard = world_->receives(e);
        char source[INET_ADDRSTRLEN] = "", group[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &e.source, source, sizeof source);
        inet_ntop(AF_INET, &e.group, group, sizeof group);
        traceGo("GO list entry of %s on %s (%s): %s.", source, group,
                e.managed ? "managed" : "not managed", heard ? "awaited" : "not heard here");
        if (!heard) continue;
        // Keyed by source, then by port and group, with group 0 for a network that is not managed.
        // The set folds duplicate list entries into one, so one GO message answers them.
        // handleLocked must build the same pair.
        pending_[e.source].insert({e.port, e.managed ? e.group : 0});
        world_->mark(e.port, e.managed, e.source);
    }
    std::set<zinq_ipaddr32> sources;
    for (const auto &[source, keys] : pending_) sources.insert(source);
    // After all marks: this switches the buffers to marked sources and releases the rest. Done
    // earlier, messages of a sender not yet marked would slip through.
    world_->prune(sources);
    version_ = version;
    traceGo("move with GO list %u: %zu of %zu senders awaited.", version, pending_.size(),
            entries.size());
    // Nobody to wait for: prune has already released what was held, no timer is started and
    // moveDone is not called. The false result is what tells the caller.
    if (pending_.empty()) {
        early_.clear();
        return false;
    }
    // Set before the early messages are replayed, so that the loop below can see doneLocked end
    // the phase.
    phase_ = true;
    world_->armTimer(timerSeconds);
    std::vector<Early> early;
    early.swap(early_);
    for (const Early &e : early) {
        // An earlier message of the list may have been the last one awaited; doneLocked has then
        // cleared everything and the rest have nothing to answer.
        if (!phase_) break;
        handleLocked(e);
    }
    return true;
}

void qzdmGoState::handle(const qzdmGo &go, zinq_ipport16 port, zinq_ipaddr32 source,
                         zinq_ipaddr32 destination)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Early e{go, port, source, destination};
    // Outside the phase the GO list and its version are not known, so the message cannot be judged
    // yet. This also catches latecomers after a finished phase; reset or end drops them.
    if (!phase_) {
        traceGo("early GO message kept.");
        // Bounds what senders can pile up before the move. A message beyond the limit is dropped,
        // and its sender is then waited for until the timer ends the phase.
        if (early_.size() >= kMaxEarly) {
            _zinq_derror("out of memory handling GO message.");
            return;
        }
        early_.push_back(e);
        return;
    }
    handleLocked(e);
}

// Takes one GO message in the phase, with mutex_ held. A sender awaited on two groups shows the
// steps: its first GO releases that group's messages up to and including the GO, the second
// empties its set and releases everything else held from it on all buffering networks.
void qzdmGoState::handleLocked(const Early &e)
{
    char source[INET_ADDRSTRLEN] = "", group[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &e.source, source, sizeof source);
    inet_ntop(AF_INET, &e.destination, group, sizeof group);
    // The contents must agree with how the message came in: same port, source and destination, and
    // the version of the current list. A GO message left over from a previous update fails on the
    // version.
    if (!e.go.version || *e.go.version != version_ || e.go.port != e.port ||
        e.go.source != e.source || e.go.group != e.destination) {
        traceGo("GO message of %s on %s ignored: it does not answer GO list %u.", source, group,
                version_);
        return;
    }
    auto it = pending_.find(e.source);
    if (it == pending_.end()) return;
    // A repeated GO message finds its pair already erased and changes nothing.
    if (it->second.erase({e.port, e.go.managed ? e.go.group : 0}) == 0) return;
    traceGo("GO message of %s on %s.", source, group);
    world_->flushToGo(e.port, e.go.managed ? e.go.group : 0, e.source);
    if (it->second.empty()) {
        pending_.erase(it);
        world_->flushSource(e.source);
    }
    if (pending_.empty()) doneLocked();
}

// Ends the phase, with mutex_ held. The held messages are handed over before moveDone reports the
// end. As mutex_ is a plain std::mutex, nothing called from here may call back into this object on
// the same thread.
void qzdmGoState::doneLocked()
{
    phase_ = false;
    pending_.clear();
    world_->cancelTimer();
    world_->flushAll();
    world_->moveDone();
}

void qzdmGoState::expire()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The last GO message can win the race against the timer; the phase is then over and must not
    // be reported done twice.
    if (phase_) doneLocked();
}

// Breaks off an update without calling moveDone. It flushes outside the phase too, since buffers
// exist from _qzdm_PrepareGo on, before a move has arrived.
void qzdmGoState::end()
{
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = false;
    pending_.clear();
    early_.clear();
    world_->cancelTimer();
    world_->flushAll();
}

bool qzdmGoState::phase()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return phase_;
}

size_t qzdmGoState::pendingCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts senders, not GO messages: one awaited on three groups counts once.
    return pending_.size();
}

// ---- the daemon's side ----

namespace {

// The daemon's own GO messages of the update, sent when the move is ordered.
std::mutex gOwnMutex;
// Filled by _qzdm_PrepareGo and swapped out by _qzdm_MoveGo, so one prepared list is sent once.
// gOwnMutex guards it and the two port lists below.
std::vector<std::shared_ptr<struct __zinqMsg>> gOwn;
std::vector<zinq_ipport16> gPorts; // the affected ports
std::vector<zinq_ipport16> gTargets; // the ports a port map moves clients to

// The receive networks buffering for the update, each retained.
std::mutex gListMutex;
// Each reference is the one _qzd_ListNetworks gave to _qzdm_PrepareGo; flushAll drops it.
std::vector<qzdNetworkRec *> gBuffering;
// Seconds; a negative value means not set, and _qzdm_MoveGo then derives the time from the
// reliability.
std::atomic<double> gGoTimerSeconds{-1};

// Returns a copy whose networks are retained once more, so the caller can walk it without
// gListMutex while flushAll empties the list. Each call needs a releaseAll.
std::vector<qzdNetworkRec *> bufferingNetworks()
{
    std::lock_guard<std::mutex> lock(gListMutex);
    for (qzdNetworkRec *n : gBuffering) _qzdNetwork_Retain(n);
    return gBuffering;
}

void releaseAll(const std::vector<qzdNetworkRec *> &networks)
{
    for (qzdNetworkRec *n : networks) _qzdNetwork_Release(n);
}

// Runs `work` on the network's buffer with its service entered and its lock held, then
// delivers what `work` took, still under the locks so that nothing the network receives
// meanwhile overtakes it.
template <typename Work>
void onBuffer(qzdNetworkRec *network, Work work)
{
    qzdServiceRec *service = network->service;
    // When the service cannot be entered the network is skipped and its buffer left as it is.
    if (!_qzdService_CallbackEnter(&service, 0, 0)) return;
    {
        zinq::MutexLock lock(network->mutex);
        // Null once flushAll or _qzdNetwork_FreeGoBuffer has removed the buffer; the copied list
        // may still name such a network.
        if (network->goBuffer != nullptr) {
            std::vector<qzdmGoBuffer::Held> taken;
            try {
                work(*network->goBuffer, &taken);
            } catch (const std::bad_alloc &) {
                _zinq_derror("out of memory flushing source buffer.");
            }
            // Reached after a failed allocation too, because what `taken` got until then has
            // already left the buffer. For an inactive network the messages are released
            // undelivered.
            if (network->active.load()) {
                _qzdClient_DeliverHeld(network, taken);
            } else {
                for (const auto &h : taken) _zinqMsg_Release(h.message);
            }
        }
    }
    _qzdService_CallbackExit(service);
}

class DaemonWorld : public qzdmGoWorld {
public:
    bool receives(const qzdmGo &e) override
    {
        // A cid of 0 names no particular sender port. Otherwise it is in host order and is turned
        // to network order here, the reverse of what makeGo does.
        const zinq_ipport16 senderPort = e.cid != 0 ? htons(e.cid) : 0;
        return _qzd_HasSession(e.port, e.group, e.source, senderPort,
                               e.managed ? ZINQ_TRUE : ZINQ_FALSE) != 0;
    }
    void mark(zinq_ipport16 port, bool managed, zinq_ipaddr32 source) override
    {
        // Every buffering network of the port, not only the GO's group: what the source sends
        // on its new groups must not overtake what it sent on the old one. Nor what it sends on
        // the port a port map moves it to.
        std::vector<zinq_ipport16> targets;
        {
            std::lock_guard<std::mutex> lock(gOwnMutex);
            targets = gTargets;
        }
        const auto networks = bufferingNetworks();
        for (qzdNetworkRec *n : networks) {
            // A network on the GO's own port is not a target even if the port map lists that port;
            // there the managed flag has to match.
            const bool target = n->port != port &&
                                std::find(targets.begin(), targets.end(), n->port) != targets.end();
            if ((n->port == port && (n->keyed != ZINQ_FALSE) == managed) || target)
                onBuffer(n, [&](qzdmGoBuffer &b, auto *) { b.mark(source); });
        }
        releaseAll(networks);
    }
    void prune(const std::set<zinq_ipaddr32> &pending) override
    {
        const auto networks = bufferingNetworks();
        for (qzdNetworkRec *n : networks)
            onBuffer(n, [&](qzdmGoBuffer &b, auto *out) {
                // Both steps run under one hold of the network's lock, so no message of another
                // source can be buffered between them and stay behind.
                b.setMarkedOnly();
                b.takeOthers(pending, out);
            });
        releaseAll(networks);
    }
    void flushToGo(zinq_ipport16 port, zinq_ipaddr32 group, zinq_ipaddr32 source) override
    {
        const auto networks = bufferingNetworks();
        // For a network that is not managed the group is 0, as in the pending pairs. The match
        // picks the network the GO message came on; others of the same source stay held.
        const zinq_u64 key = _qzdNetwork_Key(port, group);
        for (qzdNetworkRec *n : networks)
            if (n->key == key) onBuffer(n, [&](qzdmGoBuffer &b, auto *out) { b.take(source, false, out); });
        releaseAll(networks);
    }
    void flushSource(zinq_ipaddr32 source) override
    {
        const auto networks = bufferingNetworks();
        for (qzdNetworkRec *n : networks)
            onBuffer(n, [&](qzdmGoBuffer &b, auto *out) { b.take(source, true, out); });
        releaseAll(networks);
    }
    void flushAll() override
    {
        std::vector<qzdNetworkRec *> networks;
        {
            std::lock_guard<std::mutex> lock(gListMutex);
            // Takes the list over together with its references, so a second call finds nothing to
            // do.
            networks.swap(gBuffering);
        }
        for (qzdNetworkRec *n : networks) {
            qzdServiceRec *service = n->service;
            const bool entered = _qzdService_CallbackEnter(&service, 0, 0) != 0;
            qzdmGoBuffer *buffer = nullptr;
            {
                zinq::MutexLock lock(n->mutex);
                buffer = n->goBuffer;
                // Detached under the network's lock, and the held messages delivered before it is
                // released: a message received meanwhile waits for the lock, finds no buffer and
                // comes after them.
                n->goBuffer = nullptr;
                if (buffer != nullptr && entered && n->active.load()) {
                    std::vector<qzdmGoBuffer::Held> taken;
                    try {
                        buffer->takeAll(&taken);
                    } catch (const std::bad_alloc &) {
                        _zinq_derror("out of memory flushing all buffers.");
                    }
                    _qzdClient_DeliverHeld(n, taken);
                }
            }
            // Releases whatever was not taken, because the service could not be entered, the
            // network is inactive or memory ran out.
            delete buffer;
            if (entered) _qzdService_CallbackExit(service);
            _qzdNetwork_Release(n);
        }
    }
    void moveDone() override { _qzdm_MoveSenderDone(); }
    void armTimer(double seconds) override
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        // A running timer is kept with its original time.
        if (timer_ != 0) return;
        // Created with timerMutex_ held, so a callback that fires at once waits in onTimer until
        // timer_ has its value.
        if (zinqEvent_CreateTimer(&timer_, ZINQ_ID_EVM_TIMER_QUEUE, onTimer, seconds, nullptr) !=
            ZINQ_OK)
            timer_ = 0;
    }
    void cancelTimer() override
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        // An expiry already under way is turned away by onTimer, which compares its event with
        // timer_, or by the phase test in expire.
        if (timer_ != 0) zinqEvent_DestroyEx(timer_, nullptr);
        timer_ = 0;
    }

private:
    static void onTimer(zinqEvent event, zinqMsg, void *);
    std::mutex timerMutex_;
    zinqEvent timer_ = 0;
};

DaemonWorld gWorld;
qzdmGoState gGo(&gWorld);

// timerMutex_ is released before expire is called: expire takes the GO state's mutex and then
// cancelTimer takes timerMutex_, so holding it here would deadlock.
void DaemonWorld::onTimer(zinqEvent event, zinqMsg, void *)
{
    {
        std::lock_guard<std::mutex> lock(gWorld.timerMutex_);
        if (gWorld.timer_ != event) return;
    }
    _zinq_dinfo("GO timer expired, the move ends without every GO message.");
    gGo.expire();
}

// A GO message of the daemon's own list for one send network.
zinqMsg makeGo(qzdNetworkRec *network)
{
    zinqMsg go = nullptr;
    zinq_status s = zinqMsg_Create(&go);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(go, "_GO");
    // Port and cid travel in host order. The group is the real destination even for a network that
    // is not managed, as the receiver compares it with the destination the message arrived on; "m"
    // tells it whether the group belongs to the key. The list version is added in sendGo, since it
    // is known when the move arrives.
    if (s == ZINQ_OK) s = zinqMsg_AddU16Ex(go, "pn", ntohs(network->port), 0);
    if (s == ZINQ_OK) s = zinqMsg_AddIPAddr32Ex(go, "g", network->destination, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddIPAddr32Ex(go, "sid", network->interface, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddBoolEx(go, "m", network->keyed, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU16Ex(go, "cid", ntohs(gQzd.reusePort), 0);
    if (s != ZINQ_OK) {
        if (go != nullptr) zinqMsg_Destroy(go);
        _zinq_derror("out of memory adding to out GO list (3).");
        return nullptr;
    }
    return go;
}


// Sends one own GO message, with the list's version, on its send network after everything
// sent there before.
void sendGo(const std::shared_ptr<struct __zinqMsg> &own, zinq_u32 version)
{
    qzdmGo go;
    if (_qzdm_ReadGo(own.get(), &go) != ZINQ_OK) return;
    zinqMsg m = nullptr;
    // Works on a copy, because the prepared message is shared with the list _qzdm_PrepareGo
    // returned.
    if (zinqMsg_CreateCopy(own.get(), &m) != ZINQ_OK) return;
    qzdNetworkRec *network = nullptr;
    {
        zinq::MutexLock daemonLock(gQzd.mutex);
        if (!_qzdNetwork_Find(&network, go.port, go.managed ? go.group : 0, QZD_NETWORK_SEND))
            network = nullptr;
    }
    {
        char group[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &go.group, group, sizeof group);
        traceGo("GO message for GO list %u on %s%s.", version, group,
                network == nullptr ? ": no such send network" : "");
    }
    // The null test comes first and keeps the later operands from using the network. Any failure
    // destroys the copy and drops the reference from the lookup.
    if (network == nullptr || zinqMsg_SetSendSubject(m, "_GO") != ZINQ_OK ||
        zinqMsg_AddU32Ex(m, "aglv", version, 0) != ZINQ_OK ||
        _qzd_FinishAdvisory(m, go.port, network->interface, network->destination, ZINQ_FALSE) !=
            ZINQ_OK) {
        zinqMsg_Destroy(m);
        if (network != nullptr) _qzdNetwork_Release(network);
        return;
    }
    qzdServiceRec *service = network->service;
    if (_qzdService_CallbackEnter(&service, 0, 0)) {
        _qzdNetwork_Distribute(network, ZINQ_FALSE, nullptr, m, ZINQ_TRUE, ZINQ_FALSE, ZINQ_TRUE,
                               ZINQ_FALSE, ZINQ_FALSE);
        _qzdService_CallbackExit(service);
    } else {
        zinqMsg_Destroy(m);
    }
    _qzdNetwork_Release(network);
}

} // namespace

int _qzdNetwork_BufferMsg(qzdNetworkRec *network, zinqMsg message, bool go,
                          std::vector<qzdmGoBuffer::Held> *release) noexcept
{
    // To be called with network->mutex held, the lock under which buffers are attached and
    // detached. Returns 1 when the message was kept; with 0 the caller delivers it itself, after
    // anything put into *release.
    if (network->goBuffer == nullptr) return 0;
    try {
        return network->goBuffer->hold(message->source, message, go, message->mem_used, release) ==
                       qzdmGoBuffer::Hold::held
                   ? 1
                   : 0;
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory buffering messages (2).");
        return 0;
    }
}

void _qzdNetwork_FreeGoBuffer(qzdNetworkRec *network) noexcept
{
    // Held messages are released, not delivered. The pointer is cleared so that flushAll, which
    // may still have the network in its list, finds no buffer.
    delete network->goBuffer;
    network->goBuffer = nullptr;
}

void _qzdm_HandleGoMessage(qzdNetworkRec *network, zinqMsg message) noexcept
{
    if (!gQzd.qzdmOn) return;
    qzdmGo go;
    char source[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &message->source, source, sizeof source);
    if (_qzdm_ReadGo(message, &go) != ZINQ_OK) {
        traceGo("malformed GO message of %s dropped.", source);
        return;
    }
    // Keeping an early message can allocate; an exception leaving this noexcept function would end
    // the daemon.
    try {
        gGo.handle(go, network->port, message->source, message->destination);
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory handling GO message.");
    }
}

std::vector<std::shared_ptr<struct __zinqMsg>>
_qzdm_PrepareGo(const std::vector<zinq_ipport16> &ports,
                const std::vector<zinq_ipport16> &targets) noexcept
{
    std::vector<std::shared_ptr<struct __zinqMsg>> list;
    // An update still under way is broken off first: its timer stops and its held messages are
    // delivered before new buffers are attached.
    _qzdm_EndGo();
    gGo.reset();
    std::vector<zinq_ipport16> buffering;
    try {
        // The affected ports plus those targets not yet among them: ports 7500 with targets 7500
        // and 7600 give 7500 and 7600, so no port is handled twice.
        buffering = ports;
        for (zinq_ipport16 port : targets)
            if (std::find(buffering.begin(), buffering.end(), port) == buffering.end())
                buffering.push_back(port);
        for (zinq_ipport16 port : buffering) {
            // A port that is merely a target gets buffers for its receive networks but no GO
            // messages for its send networks.
            const bool affected = std::find(ports.begin(), ports.end(), port) != ports.end();
            _zinqDpa networks = nullptr;
            if (affected && _qzd_ListNetworks(QZD_NETWORK_SEND, port, &networks)) {
                for (zinq_u32 i = 0; i < networks->nU; i++) {
                    auto *network = static_cast<qzdNetworkRec *>(networks->a[i]);
                    const zinq_ipaddr32 group = network->keyed ? network->destination : 0;
                    if (_qzd_IsReliabilityWindowEmpty(port, group)) continue;
                    if (zinqMsg go = makeGo(network))
                        list.emplace_back(go, [](zinqMsg x) { zinqMsg_Destroy(x); });
                }
            }
            if (networks != nullptr) {
                for (zinq_u32 i = 0; i < networks->nU; i++)
                    _qzdNetwork_Release(static_cast<qzdNetworkRec *>(networks->a[i]));
                _zinqDpa_Destroy(networks);
                // Cleared because the variable is used again below; if the next listing fails, the
                // test at the end must not destroy this array a second time.
                networks = nullptr;
            }
            if (_qzd_ListNetworks(QZD_NETWORK_RECEIVE, port, &networks)) {
                for (zinq_u32 i = 0; i < networks->nU; i++) {
                    auto *network = static_cast<qzdNetworkRec *>(networks->a[i]);
                    qzdServiceRec *service = network->service;
                    bool started = false;
                    if (_qzdService_CallbackEnter(&service, 0, 0)) {
                        {
                            zinq::MutexLock lock(network->mutex);
                            // A network that already has a buffer is left alone and not listed
                            // again, so it appears once in gBuffering.
                            if (network->goBuffer == nullptr) {
                                network->goBuffer = new qzdmGoBuffer();
                                started = true;
                            }
                        }
                        _qzdService_CallbackExit(service);
                    }
                    if (started) {
                        // The reference from the listing passes to gBuffering here; in the other
                        // branch it is dropped.
                        std::lock_guard<std::mutex> lock(gListMutex);
                        gBuffering.push_back(network);
                    } else {
                        _qzdNetwork_Release(network);
                    }
                }
            }
            if (networks != nullptr) _zinqDpa_Destroy(networks);
        }
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory updating affected port list.");
    }
    std::lock_guard<std::mutex> lock(gOwnMutex);
    gOwn = list;
    try {
        gPorts = ports;
        gTargets = targets;
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory updating affected port list.");
    }
    return list;
}

bool _qzdm_MoveGo(zinqMsg message) noexcept
{
    zinqMsgField f;
    zinqMsg agl = nullptr;
    zinq_u64 version = 0;
    if (zinqMsg_GetFieldEx(message, "agl", &f, 0) == ZINQ_OK) {
        // The limit of 0xFFFFFFFF makes the later casts to 32 bits lossless. Without a usable
        // version the list is not used and the version stays as read.
        if (f.type == ZINQMSG_MSG && _qzdm_GetUnsigned(f.data.msg, "aglv", 0xFFFFFFFFu, &version))
            agl = f.data.msg;
        else
            _zinq_derror("the version is not present in the aggregate go list.");
    }
    std::vector<zinq_ipport16> ports;
    {
        // Copied so that gOwnMutex is free when move runs, which locks it again in
        // DaemonWorld::mark.
        std::lock_guard<std::mutex> lock(gOwnMutex);
        ports = gPorts;
    }
    std::vector<qzdmGo> entries;
    try {
        for (zinq_ipport16 port : ports) {
            std::vector<qzdmGo> of;
            if (_qzdm_ReadAggregate(agl, port, &of) == ZINQ_NO_MEMORY)
                _zinq_derror("out of memory adding GO map entry.");
            for (const qzdmGo &e : of)
                if (e.port == port) entries.push_back(e);
        }
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory adding GO map entry. (2).");
    }
    // A configured time of 0 or more is used as it is; otherwise a reliability of 60 seconds gives
    // 65.
    const double configured = gGoTimerSeconds.load();
    const double seconds =
        configured >= 0 ? configured : static_cast<double>(gQzd.reliability) + 5.0;
    bool waiting = false;
    try {
        waiting = gGo.move(entries, static_cast<zinq_u32>(version), seconds);
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory adding GO map entry.");
    }
    std::vector<std::shared_ptr<struct __zinqMsg>> own;
    {
        std::lock_guard<std::mutex> lock(gOwnMutex);
        // Taken out under the lock and sent without it. The sending comes after move, when this
        // daemon's own waiting is already set up, and happens whether or not it waits for anyone.
        own.swap(gOwn);
    }
    for (const auto &go : own) sendGo(go, static_cast<zinq_u32>(version));
    return waiting;
}

void _qzdm_EndGo(void) noexcept
{
    // Called before gOwnMutex is taken, keeping the lock order in which the GO state's mutex comes
    // first.
    gGo.end();
    std::lock_guard<std::mutex> lock(gOwnMutex);
    gOwn.clear();
    gPorts.clear();
    gTargets.clear();
}

// Read at the next move; a timer already running keeps its time. A negative value brings back the
// derived default.
void _qzdm_SetGoTimer(double seconds) noexcept
{
    gGoTimerSeconds = seconds;
}
