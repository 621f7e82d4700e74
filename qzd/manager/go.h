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

#include "qzd/distribution/gobuffer.h"
#include "qzd/manager/messages.h"
#include "zinq/msg.h"
#include "zinq/types.h"

struct qzdNetworkRec;

// What the GO state asks of the daemon; the daemon's own is in go.cpp, tests bring theirs.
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
// The end of the move reaches the protocol thread (defined in control.cpp).
void _qzdm_MoveSenderDone(void) noexcept;

// For tests: the GO timer's period (negative: -reliability + 5 seconds, the default).
void _qzdm_SetGoTimer(double seconds) noexcept;
