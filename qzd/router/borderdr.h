// The designated border router (DR) of a zone as pure rules: the election among the zone's
// border routers, the slots the DR hands out, the timing of DR checks with their back-off, and
// the preference between two border routers. border.cpp keeps the records and timers and calls
// these; tests drive them with a clock of their own.
#pragma once

#include <string>
#include <vector>

#include "qzd/router/borderproto.h"
#include "zinq/types.h"

namespace qzrd::border {

// No slot (a border router's slot, or an assigned one).
inline constexpr zinq_u8 kNoSlot = 255;

// A border router standing for DR.
struct DrCandidate {
    std::string guidText; // 32 upper-case hex digits
    zinq_u32 priority = 10;
    bool claims = false;  // its hellos name itself as the zone's DR
};
// The index of the winner: a claimer beats a non-claimer, then the higher priority, then the
// greater GUID text. The first candidate is the starting best: this router's own record, which
// claims the role while this router is the DR (`ownIsDr`), as its hellos tell the others. So a
// living DR keeps the role against a later greater GUID on both sides: the newcomer sees the
// DR's claim, and the DR counts its own.
size_t electDR(std::vector<DrCandidate> candidates, bool ownIsDr);

// The slots of a zone as its DR hands them out.
struct SlotPlan {
    zinq_u32 count = 1;              // the zone's slot count
    std::vector<zinq_u8> assigned;   // per record, in the order given
};
// `slots`: the slot each live record holds now (kNoSlot none), this router's own first. The
// count is one per live record; a record keeps a slot that is free (in range, not taken by an
// earlier record), the others get the free ones that remain, the last waiting record first.
// The count never goes past kMaxSlots (what the zone data subjects hold): records beyond it get
// no slot.
SlotPlan assignSlots(const std::vector<zinq_u8> &slots);

// When a zone's DR check runs. A request starts the check timer unless the check timer or the
// back-off window runs; after a check, requests wait for the end of the window, which grows by
// one step (5 s by default) for each window that ended with a request pending, up to ten steps,
// and falls back to one step after a window without request. Times are the caller's seconds.
struct DrSchedule {
    double checkAt = 0;   // the check timer; 0 off
    double backoffAt = 0; // the end of the back-off window; 0 off
    zinq_u32 multiplier = 1;
    bool pending = false;
    bool fromBackoff = false;

    // A request at `now` (check timer `delay`): true when it made the check pending.
    bool request(double now, double delay);
    // Whether the check runs at `now` (then call checked()); a window that ends without request
    // resets the multiplier.
    bool fire(double now);
    // The check ran at `now`: the window of `step` times the multiplier starts.
    void checked(double now, double step);
    // The next time fire() has something to do; 0 none.
    double next() const;
};

// When the zones' consistency check runs: a request starts a quiet-second timer; requests
// while it runs postpone the check by another quiet second, at most 20 times in a row, so that
// route churn cannot hold it off for good. The first check, at start, runs when its timer ends.
struct ConsistencySchedule {
    static constexpr zinq_u32 kMaxPostpones = 20;
    double at = 0;      // the timer; 0 off
    bool again = true;  // a request came while the timer ran
    zinq_u32 postponed = kMaxPostpones;

    // Border routing started at `now`: the first check after `delay`.
    void start(double now, double delay) { at = now + delay; }
    // A request at `now` (`quiet`: the quiet time); none before start (`started` false).
    void request(double now, double quiet, bool started);
    // Whether the check runs at `now`; otherwise the timer may have started again.
    bool fire(double now, double quiet);
};

// The preference between this router and a peer border router B of the zone: the one that
// started border routing earlier is preferred. The one whose name sorts after the other's
// judges and tells the verdict with "pref".
struct Preference {
    bool judged = false;    // we judged once (B sorts before us)
    zinq_u32 start = 0;     // B's start second, once judged
    bool preferred = false; // B is the preferred one
};
// A hello from B: `bSortsAfterUs` (B's name after our own BR name, byte-wise), its "pref" and
// "up", our clock second and our border start second. True when B's preferred flag changed.
bool hearPreference(Preference &p, bool bSortsAfterUs, zinq_u8 pref, zinq_u32 up, zinq_u32 now,
                    zinq_u32 ourStart);
// The "pref" we send B: 1 when B sorts before us (we judge) and we are the preferred one.
bool sendsPreference(const Preference &p, bool bSortsAfterUs);

} // namespace qzrd::border
