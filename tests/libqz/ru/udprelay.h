// A UDP relay for tests: one thread forwarding datagrams between two loopback endpoints,
// dropping, doubling and reordering them at seeded random. Endpoint A sends to frontPort() and
// sees the relay as B; B sees the relay's backPort() as A.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "zinq/types.h"

namespace udprelay {

struct Faults {
    double drop = 0;      // chance a datagram is lost
    double duplicate = 0; // chance it is sent twice
    double reorder = 0;   // chance it is held back behind the next one
};

class Relay {
public:
    // Relays to B on 127.0.0.1:portB; A's address is learnt from its first datagram.
    Relay(zinq_ipport16 portB, Faults faults, uint64_t seed);
    ~Relay();

    bool ok() const { return front_ >= 0 && back_ >= 0; }
    zinq_ipport16 frontPort() const { return frontPort_; }
    zinq_ipport16 backPort() const { return backPort_; }

    // Every datagram is lost from now on (true) or relayed again (false).
    void blackhole(bool on) { blackhole_ = on; }
    void setFaults(Faults faults);

    // Datagrams forwarded so far (copies counted).
    uint64_t forwarded() const { return forwarded_; }

private:
    struct Held {
        std::vector<uint8_t> bytes;
        bool toB;
        int age; // loop passes since it was held
    };
    void run();
    void relay(const uint8_t *bytes, size_t length, bool toB);
    void emit(const uint8_t *bytes, size_t length, bool toB);

    int front_ = -1;
    int back_ = -1;
    zinq_ipport16 frontPort_ = 0;
    zinq_ipport16 backPort_ = 0;
    zinq_ipport16 portB_;
    zinq_ipport16 portA_ = 0; // learnt; relay thread only
    std::mutex faultsLock_;
    Faults faults_;
    uint64_t rng_;           // relay thread only
    std::vector<Held> held_; // relay thread only
    std::atomic<bool> blackhole_{false};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> forwarded_{0};
    std::thread thread_;
};

} // namespace udprelay
