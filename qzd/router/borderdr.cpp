// The designated border router's rules (borderdr.h).
#include "qzd/router/borderdr.h"

#include <algorithm>

namespace qzrd::border {

size_t electDR(std::vector<DrCandidate> c, bool ownIsDr)
{
    // An empty list also gives 0, which is no valid index, so the caller must know the list is not
    // empty before it uses the result.
    if (c.empty()) return 0;
    c[0].claims = ownIsDr;
    size_t best = 0;
    for (size_t i = 1; i < c.size(); ++i) {
        const DrCandidate &a = c[i], &b = c[best];
        bool better;
        // The first criterion that differs decides, so a claimer with priority 5 beats a
        // non-claimer with priority 20. When all three are equal, better is false and the earlier
        // candidate stays.
        if (a.claims != b.claims) better = a.claims;
        else if (a.priority != b.priority) better = a.priority > b.priority;
        else better = a.guidText > b.guidText;
        if (better) best = i;
    }
    return best;
}

SlotPlan assignSlots(const std::vector<zinq_u8> &slots)
{
    SlotPlan plan;
    plan.count = static_cast<zinq_u32>(std::min<size_t>(std::max<size_t>(slots.size(), 1), kMaxSlots));
    plan.assigned.assign(slots.size(), kNoSlot);
    std::vector<bool> free(plan.count + 1, true);
    free[0] = false;
    std::vector<size_t> waiting;
    for (size_t i = 0; i < slots.size(); ++i) {
        const zinq_u8 s = slots[i];
        if (s != kNoSlot && s <= plan.count && free[s]) {
            free[s] = false;
            plan.assigned[i] = s;
        } else {
            waiting.push_back(i);
        }
    }
    // Slots go up while the waiting records are taken from the back. With slots {1, 255, 1, 255}
    // the count is 4: record 0 keeps 1, then record 3 gets 2, record 2 gets 3 and record 1 gets 4.
    for (zinq_u32 s = 1; s <= plan.count && !waiting.empty(); ++s) {
        if (!free[s]) continue;
        plan.assigned[waiting.back()] = static_cast<zinq_u8>(s);
        waiting.pop_back();
    }
    return plan;
}

bool DrSchedule::request(double now, double delay)
{
    if (checkAt == 0 && backoffAt == 0) checkAt = now + delay;
    if (pending) return false;
    pending = true;
    return true;
}

bool DrSchedule::fire(double now)
{
    // checkAt stays set here, so fire() returns true again on each call until checked() clears it.
    if (checkAt != 0 && now >= checkAt) {
        fromBackoff = false;
        return true;
    }
    if (backoffAt != 0 && now >= backoffAt) {
        backoffAt = 0;
        if (pending) {
            fromBackoff = true;
            return true;
        }
        multiplier = 1;
    }
    return false;
}

void DrSchedule::checked(double now, double step)
{
    pending = false;
    checkAt = 0;
    // The window uses the multiplier before it is raised. With a step of 5 and a request pending
    // at the end of each window, the windows last 5, 5, 10, 15 and so on up to 50.
    backoffAt = now + step * multiplier;
    if (fromBackoff && multiplier <= 9) ++multiplier;
    fromBackoff = false;
}

double DrSchedule::next() const
{
    if (checkAt != 0 && backoffAt != 0) return std::min(checkAt, backoffAt);
    return checkAt != 0 ? checkAt : backoffAt;
}

void ConsistencySchedule::request(double now, double quiet, bool started)
{
    if (at != 0) {
        if (!again) {
            again = true;
            ++postponed;
        }
        return;
    }
    if (started) at = now + quiet;
}

bool ConsistencySchedule::fire(double now, double quiet)
{
    if (at == 0 || now < at) return false;
    at = 0;
    // The initial values (again true, postponed at its limit) fail this test, so the first check
    // is not postponed.
    if (again && postponed < kMaxPostpones) {
        at = now + quiet;
        again = false;
        return false;
    }
    postponed = 0;
    again = false;
    return true;
}

bool hearPreference(Preference &p, bool bSortsAfterUs, zinq_u8 pref, zinq_u32 up, zinq_u32 now, zinq_u32 ourStart)
{
    const bool was = p.preferred;
    if (bSortsAfterUs) {
        p.preferred = pref != 0;
    } else if (!p.judged) {
        p.judged = true;
        // The smaller value keeps the unsigned difference from wrapping: with now 100 and up 250
        // the start is 0. The verdict is made once, so later hellos do not move it, and equal
        // starts leave B not preferred.
        p.start = now - std::min(up, now);
        p.preferred = p.start < ourStart;
    }
    return p.preferred != was;
}

bool sendsPreference(const Preference &p, bool bSortsAfterUs)
{
    return !bSortsAfterUs && p.judged && !p.preferred;
}

} // namespace qzrd::border
