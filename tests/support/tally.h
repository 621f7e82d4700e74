// What a subscriber that fell behind got: numbered messages (numbered from 0 by the publisher)
// and the CLIENT.SLOWCONSUMER advisories between them, checked for order and for losses told
// before the messages that follow them.
#pragma once

#include <string>

namespace zinqtest {

constexpr const char *kSlowConsumerAdvisory = "_QZ.ERROR.SYSTEM.CLIENT.SLOWCONSUMER";

struct Tally {
    long received = 0;
    long told = 0;         // the advisories' "dropped", added up
    long advisories = 0;
    long last = -1;        // the number of the last message
    bool inOrder = true;
    bool toldAhead = true; // each message came after an advisory for every one missing before it
    double first = 0, at = 0; // when the first and the last message came (the caller's clock)
};

inline void tallyMessage(Tally &t, long n, double now = 0)
{
    if (t.received == 0) t.first = now;
    t.at = now;
    if (n <= t.last) t.inOrder = false;
    // Messages missing before this one: numbers below it that did not come.
    if (n - t.received > t.told) t.toldAhead = false;
    t.last = n;
    t.received++;
}

inline void tallyAdvisory(Tally &t, long dropped)
{
    t.told += dropped;
    t.advisories++;
}

// What is wrong with the tally of a subscriber that fell behind `sent` messages and went on
// again: "" when it got one advisory counting every message it lost, ahead of the newest, which
// came in order up to the last.
inline std::string toldAllFaults(const Tally &t, long sent)
{
    std::string faults;
    auto fault = [&](bool bad, const std::string &what) {
        if (bad) faults += (faults.empty() ? "" : "; ") + what;
    };
    fault(t.last != sent - 1, "the last came as " + std::to_string(t.last));
    fault(t.advisories != 1, std::to_string(t.advisories) + " advisories");
    fault(t.told <= 0, "nothing told");
    fault(t.received + t.told != sent, std::to_string(t.received) + " came and " +
                                           std::to_string(t.told) + " were told of, of " +
                                           std::to_string(sent));
    fault(!t.inOrder, "out of order");
    fault(!t.toldAhead, "losses told after the messages behind them");
    return faults;
}

} // namespace zinqtest
