// What a receive network holds back during a daemon-manager update
// (qzd/distribution/gobuffer.h).
#include "qzd/distribution/gobuffer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <new>

#include "libqz/base/log.h"
#include "libqz/msg/msg.h"
#include "qzd/distribution/network.h"

// ---- one network's buffer ----

qzdmGoBuffer::~qzdmGoBuffer()
{
    for (auto &[source, queue] : held_)
        for (const Held &h : queue) _zinqMsg_Release(h.message);
}

qzdmGoBuffer::Hold qzdmGoBuffer::hold(zinq_ipaddr32 source, zinqMsg message, bool go, size_t size,
                                      std::vector<Held> *release)
{
    if (markedOnly_ && marked_.count(source) == 0) return Hold::no;
    if (givenUp_.count(source) != 0) return Hold::no;
    std::deque<Held> &queue = held_[source];
    if (queue.size() >= maxMessages_ || bytes_ + size > maxBytes_) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &source, text, sizeof text);
        _zinq_derror("too much held back for %s during the update (%zu messages); its messages "
                     "are delivered without waiting for its GO message.",
                     text, queue.size());
        givenUp_.insert(source);
        take(source, true, release);
        return Hold::full;
    }
    // The thread that received the message drops its own reference after distribution with no
    // lock held, while another thread (the manager's, or the one that receives a GO message)
    // may take the message from here and drop the buffer's: its count becomes one that threads
    // share before anyone but the receiving thread can reach it.
    if (_zinqMsg_CreateLock(message) != ZINQ_OK) throw std::bad_alloc();
    queue.push_back({message, go, size});
    _zinqMsg_Retain(message);
    bytes_ += size;
    return Hold::held;
}

void qzdmGoBuffer::mark(zinq_ipaddr32 source)
{
    marked_.insert(source);
}

void qzdmGoBuffer::setMarkedOnly()
{
    markedOnly_ = true;
}

void qzdmGoBuffer::take(zinq_ipaddr32 source, bool all, std::vector<Held> *out)
{
    auto it = held_.find(source);
    if (it == held_.end()) return;
    std::deque<Held> &queue = it->second;
    while (!queue.empty()) {
        const Held h = queue.front();
        out->push_back(h);
        queue.pop_front();
        bytes_ -= std::min(bytes_, h.size);
        if (h.go && !all) break;
    }
    if (queue.empty()) held_.erase(it);
}

void qzdmGoBuffer::takeOthers(const std::set<zinq_ipaddr32> &keep, std::vector<Held> *out)
{
    std::vector<zinq_ipaddr32> sources;
    for (const auto &[source, queue] : held_)
        if (keep.count(source) == 0) sources.push_back(source);
    for (zinq_ipaddr32 source : sources) take(source, true, out);
}

void qzdmGoBuffer::takeAll(std::vector<Held> *out)
{
    takeOthers({}, out);
}

size_t qzdmGoBuffer::heldCount(zinq_ipaddr32 source) const
{
    auto it = held_.find(source);
    return it == held_.end() ? 0 : it->second.size();
}

// ---- the network's side ----

int _qzdNetwork_BufferMsg(qzdNetworkRec *network, zinqMsg message, bool go,
                          std::vector<qzdmGoBuffer::Held> *release) noexcept
{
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
    delete network->goBuffer;
    network->goBuffer = nullptr;
}
