// What a subscriber that fell behind got: numbered messages (numbered from 0 by the publisher)
// and the CLIENT.SLOWCONSUMER advisories between them, checked for order and for losses told
// before the messages that follow them.
#pragma once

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

} // namespace zinqtest
