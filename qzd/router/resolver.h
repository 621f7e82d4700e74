// Neighbors' host names looked up again off the routing mutex. A lookup may wait for a
// resolver's timeout, and routing must not wait with it: the routing code asks, a thread of
// the resolver's own looks the name up, and the routing loop takes the answers in under the
// mutex. One lookup at a time per row; what a row asks while its lookup is under way is dropped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zinq/types.h"

namespace qzrd {

struct ResolvedName {
    std::string instance, row, spec; // the instance's key, the row's name, the host spec asked
    bool found = false;
    zinq_ipaddr32 address = 0; // network order, when found
};

class Resolver {
public:
    // `lookup` answers one host spec (blocking; called on the resolver's thread only).
    explicit Resolver(bool (*lookup)(const std::string &spec, zinq_ipaddr32 *address));
    // The thread is told to end; a lookup under way finishes on its own first (the thread keeps
    // what it needs), so nobody waits for it.
    ~Resolver();
    Resolver(const Resolver &) = delete;
    Resolver &operator=(const Resolver &) = delete;

    // Looks `spec` up for the row, unless a lookup of that row is under way.
    void ask(const std::string &instance, const std::string &row, const std::string &spec);
    // The answers since the last call.
    std::vector<ResolvedName> answers();

private:
    struct State;
    // The resolver's thread: one lookup at a time, without the state's mutex while it looks.
    static void run(std::shared_ptr<State> s);
    std::shared_ptr<State> state_;
};

} // namespace qzrd
