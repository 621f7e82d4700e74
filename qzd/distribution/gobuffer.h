// What a receive network holds back while the daemon manager moves clients to new groups (the
// GO exchange of qzd/manager/go.h): per source, its messages in arrival order until that
// source's GO message has come. The manager makes a network's buffer and says which sources
// it holds; local distribution offers it each arriving message and delivers what it gives back.
//
// Locks: a network's buffer is guarded by the network's lock with its service entered.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "zinq/msg.h"
#include "zinq/types.h"

struct qzdNetworkRec;

// What one receive network holds back: per source its messages in arrival order (GO messages
// among them, as markers), the marked sources and the marked-only mode. Messages are retained
// while held, and their reference count is shared between threads from then on: the thread
// that received a message and the one that flushes it each drop their own. Bounded: a source
// whose held messages reach the count or byte limit is given up (its messages are handed back
// to be delivered at once and it is no longer held).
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
    // source is not held any more. std::bad_alloc when the message cannot be held.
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

// Network lock held, service entered: offers a message arriving on a buffering network. 1 when
// held; *release receives, in order, messages to deliver before this one (a source given up).
int _qzdNetwork_BufferMsg(struct qzdNetworkRec *network, zinqMsg message, bool go,
                          std::vector<qzdmGoBuffer::Held> *release) noexcept;
// Delivers held messages in their order to the network's local subscribers (GO markers
// dropped), each losing its reference; empties `held`. Service and network locks held
// (qzd/distribution/subscribe.cpp).
void _qzdClient_DeliverHeld(struct qzdNetworkRec *network,
                            std::vector<qzdmGoBuffer::Held> &held) noexcept;
// Releases what a network still holds (its destruction).
void _qzdNetwork_FreeGoBuffer(struct qzdNetworkRec *network) noexcept;
