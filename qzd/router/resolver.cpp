// Host names looked up off the routing mutex (resolver.h).
#include "qzd/router/resolver.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace qzrd {

// Shared by the router and the resolver's thread: the thread may outlive the router (a lookup
// that takes long), never this.
struct Resolver::State {
    // Set in the constructor before a thread can exist and only read afterwards, so run() calls it
    // without the mutex.
    bool (*lookup)(const std::string &, zinq_ipaddr32 *) = nullptr;
    // guarded by mutex
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<ResolvedName> asked;
    std::vector<ResolvedName> answered;
    // Holds a row from ask() until its answer is stored, so time spent queued counts too.
    std::set<std::pair<std::string, std::string>> underWay; // (instance, row)
    bool stop = false;
    bool running = false;
};

Resolver::Resolver(bool (*lookup)(const std::string &, zinq_ipaddr32 *)) : state_(std::make_shared<State>())
{
    state_->lookup = lookup;
}

Resolver::~Resolver()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Requests still queued are dropped: run() tests stop before it takes the next one.
    state_->stop = true;
    state_->wake.notify_all();
}

void Resolver::ask(const std::string &instance, const std::string &row, const std::string &spec)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The spec is not part of the key: a row asking for "b" while "a" is pending gets only the
    // answer for "a".
    if (state_->stop || !state_->underWay.insert({instance, row}).second) return;
    ResolvedName r;
    r.instance = instance;
    r.row = row;
    r.spec = spec;
    state_->asked.push_back(std::move(r));
    if (!state_->running) {
        state_->running = true;
        // The thread's own copy of the pointer keeps the state alive after detaching.
        std::thread(run, state_).detach();
    }
    state_->wake.notify_one();
}

std::vector<ResolvedName> Resolver::answers()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<ResolvedName> out;
    out.swap(state_->answered);
    return out;
}

void Resolver::run(std::shared_ptr<State> s)
{
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        // The predicate is tested before sleeping, so a notify sent before the thread got here is
        // not lost.
        s->wake.wait(lock, [&] { return s->stop || !s->asked.empty(); });
        if (s->stop) return;
        ResolvedName r = std::move(s->asked.front());
        s->asked.pop_front();
        lock.unlock();
        r.found = s->lookup(r.spec, &r.address);
        lock.lock();
        // Must come before the move below, which may empty the strings that form the key.
        s->underWay.erase({r.instance, r.row});
        s->answered.push_back(std::move(r));
    }
}

} // namespace qzrd
