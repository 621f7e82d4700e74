// GO synchronisation of a daemon-manager update: while clients move to new groups, a receiving
// daemon holds back the traffic of every source on the affected ports until that source's GO
// message, sent after the last message on its old networks, has come. Then the held messages
// are delivered in their order and the update is applied, so that no subscriber sees a message
// lost or overtaken by one its sender published later.
//
// Locks: the GO mutex comes before the daemon mutex, a service's lock and a network's lock; a
// network's buffer (qzdmGoBuffer) is guarded by the network's lock with its service entered.
// GO messages are handled after local distribution has given up its locks.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "qzd/qzdmmsg.h"
#include "zinq/msg.h"
#include "zinq/types.h"

struct qzdNetworkRec;

// What one receive network holds back: per source its messages in arrival order (GO messages
// among them, as markers), the marked sources and the marked-only mode. Messages are retained
// while held. Bounded: a source whose held messages reach the count or byte limit is given up
// (its messages are handed back to be delivered at once and it is no longer held).
class qzdmGoBuffer {
public:
    struct Held {
        zinqMsg message;
        bool go;
        size_t size;
    };
    static constexpr size_t kMaxMessages = 200000;     // per source
    static constexpr size_t kMaxBytes = 64u << 20;      // per network

    explicit qzdmGoBuffer(size_t maxMessages = kMaxMessages, size_t maxBytes = kMaxBytes)
        : maxMessages_(maxMessages), maxBytes_(maxBytes)
    {
    }
    ~qzdmGoBuffer();
    qzdmGoBuffer(const qzdmGoBuffer &) = delete;
    qzdmGoBuffer &operator=(const qzdmGoBuffer &) = delete;

    enum class Hold { no, held, full };
    // Offers a message of `source` (`size` bytes); held retains it. `full`: the source's limit
    // was reached; its held messages (not this one) are moved to *release, in order, and the
    // source is not held any more.
    Hold hold(zinq_ipaddr32 source, zinqMsg message, bool go, size_t size,
              std::vector<Held> *release);
    void mark(zinq_ipaddr32 source);
    void setMarkedOnly();
    // The held messages of a source, in order, up to its first GO message (`all`: every one),
    // moved to *out; GO messages taken are included with `go` set.
    void take(zinq_ipaddr32 source, bool all, std::vector<Held> *out);
    // Every held message of each source not in `keep`, moved to *out.
    void takeOthers(const std::set<zinq_ipaddr32> &keep, std::vector<Held> *out);
    void takeAll(std::vector<Held> *out);
    size_t heldCount(zinq_ipaddr32 source) const;

private:
    std::map<zinq_ipaddr32, std::deque<Held>> held_;
    std::set<zinq_ipaddr32> marked_, givenUp_;
    bool markedOnly_ = false;
    size_t bytes_ = 0;
    size_t maxMessages_, maxBytes_;
};

// What the GO state asks of the daemon; the daemon's own is in qzdmgo.cpp, tests bring theirs.
class qzdmGoWorld {
public:
    virtual ~qzdmGoWorld() = default;
    // This daemon receives `source` on (port, group; group only when managed).
    virtual bool receives(const qzdmGo &entry) = 0;
    // Every buffering receive network of the port of the managed flag holds `source` back.
    virtual void mark(zinq_ipport16 port, bool managed, zinq_ipaddr32 source) = 0;
    // Marked-only on every buffering network; the held messages of sources not in `pending`
    // are delivered.
    virtual void prune(const std::set<zinq_ipaddr32> &pending) = 0;
    // The network of (port, group) delivers the source's messages up to its GO message.
    virtual void flushToGo(zinq_ipport16 port, zinq_ipaddr32 group, zinq_ipaddr32 source) = 0;
    // Every buffering network delivers all it holds of the source.
    virtual void flushSource(zinq_ipaddr32 source) = 0;
    // Buffering ends everywhere, every held message delivered.
    virtual void flushAll() = 0;
    // The move is done: the protocol thread is told (an update of type 100).
    virtual void moveDone() = 0;
    virtual void armTimer(double seconds) = 0;
    virtual void cancelTimer() = 0;
};

// The GO state of the update under way, guarded by its own mutex (the GO mutex).
class qzdmGoState {
public:
    explicit qzdmGoState(qzdmGoWorld *world) : world_(world) {}

    // A new update: nothing pending, no GO phase, no early messages.
    void reset();
    // The move order: the entries of the aggregate list for the affected ports and its
    // version. True when GO messages are awaited (the GO phase began, the timer runs for
    // `timerSeconds`); false when there is nothing to wait for.
    bool move(const std::vector<qzdmGo> &entries, zinq_u32 version, double timerSeconds);
    // A GO message that came on (port, destination) from `source`; kept while no GO phase
    // runs, else it settles the source's pending entry when it answers this list version.
    void handle(const qzdmGo &go, zinq_ipport16 port, zinq_ipaddr32 source,
                zinq_ipaddr32 destination);
    // The GO timer: the move ends with whatever is still awaited.
    void expire();
    // Ends an update (finished or cancelled): nothing pending, phase off, timer cancelled.
    void end();

    bool phase();
    size_t pendingCount();
    static constexpr size_t kMaxEarly = 4096;

private:
    struct Early {
        qzdmGo go;
        zinq_ipport16 port;
        zinq_ipaddr32 source, destination;
    };
    void handleLocked(const Early &e);
    void doneLocked();

    qzdmGoWorld *world_;
    std::mutex mutex_;
    std::vector<Early> early_;
    zinq_u32 version_ = 0;
    bool phase_ = false;
    std::map<zinq_ipaddr32, std::set<std::pair<zinq_ipport16, zinq_ipaddr32>>> pending_;
};

// ---- the daemon's side ----

// Network lock held, service entered: offers a message arriving on a buffering network. 1 when
// held; *release receives, in order, messages to deliver before this one (a source given up).
int _qzdNetwork_BufferMsg(struct qzdNetworkRec *network, zinqMsg message, bool go,
                          std::vector<qzdmGoBuffer::Held> *release) noexcept;
// Delivers held messages in their order to the network's local subscribers (GO markers
// dropped), each losing its reference; empties `held`. Service and network locks held
// (qzd/subscribe.cpp).
void _qzdClient_DeliverHeld(struct qzdNetworkRec *network,
                            std::vector<qzdmGoBuffer::Held> &held) noexcept;
// Releases what a network still holds (its destruction).
void _qzdNetwork_FreeGoBuffer(struct qzdNetworkRec *network) noexcept;
// A "_GO" message a buffering network held (data view; no lock held).
void _qzdm_HandleGoMessage(struct qzdNetworkRec *network, zinqMsg message) noexcept;

// The protocol thread's steps. Preparation: the daemon's GO list (a GO message per send network
// of the ports whose reliable window still holds packets) and every receive network of the
// ports buffering; with a port map also every receive network of the ports its clients move
// to (`targets`), where a sender's traffic after its move must not overtake what it sent before
// on the old port: a source awaited on an old port is held back there too.
std::vector<std::shared_ptr<struct __zinqMsg>>
_qzdm_PrepareGo(const std::vector<zinq_ipport16> &ports,
                const std::vector<zinq_ipport16> &targets = {}) noexcept;
// The move order: true while GO messages are awaited (state 8 stays).
bool _qzdm_MoveGo(zinqMsg message) noexcept;
// The update ends: buffering off with every held message delivered, the GO state cleared.
void _qzdm_EndGo(void) noexcept;
// The end of the move reaches the protocol thread (defined in qzdm.cpp).
void _qzdm_MoveSenderDone(void) noexcept;

// For tests: the GO timer's period (negative: -reliability + 5 seconds, the default).
void _qzdm_SetGoTimer(double seconds) noexcept;
