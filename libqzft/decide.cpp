// Ranking, tallies, the activation decision and the parameter comparison.
#include "libqzft/decide.h"

#include <cstring>

// Makes a group member's decisions from the values passed in, keeping no state between calls. A
// tally pass runs Begin, Add per other member, then End; the plan and the activation test weigh
// such counts against maxActives. Ranking by weight, then by name, underlies both the tally and
// the forgetting rule.
extern "C" zinq_bool _zinqft_RanksAbove(zinq_u16 weightX, const char *nameX, zinq_u16 weightY,
                                        const char *nameY) noexcept
{
    if (weightX != weightY) return weightX > weightY;
    return strcmp(nameX, nameY) > 0;
}

extern "C" void _zinqft_LowerMinWeight(zinq_u32 *minActWeight, zinq_u16 weight) noexcept
{
    if (*minActWeight == 0 || *minActWeight > weight) *minActWeight = weight;
}

extern "C" void _zinqftTally_Begin(_zinqftTallyRec *tally) noexcept
{
    *tally = _zinqftTallyRec{};
}

extern "C" zinq_bool _zinqftTally_Add(_zinqftTallyRec *tally, const _zinqftPeerView *peer,
                                      zinq_u16 ownWeight, const char *ownName,
                                      zinq_bool removal) noexcept
{
    if (peer->active) {
        ++tally->numActives;
        _zinqft_LowerMinWeight(&tally->minActWeight, peer->weight);
    }
    // Counted even for a silent, inactive peer, so numBetter can include members that numMembers
    // leaves out.
    if (_zinqft_RanksAbove(peer->weight, peer->name, ownWeight, ownName)) ++tally->numBetter;
    if (peer->recent || peer->active) {
        ++tally->numMembers;
        return ZINQ_FALSE;
    }
    return removal;
}

extern "C" void _zinqftTally_End(_zinqftTallyRec *tally, zinq_u16 ownWeight,
                                 zinq_bool ownActive) noexcept
{
    // Add never sees this member, so its own share is added here; numBetter needs none.
    ++tally->numMembers;
    if (ownActive) {
        ++tally->numActives;
        _zinqft_LowerMinWeight(&tally->minActWeight, ownWeight);
    }
}

extern "C" zinq_bool _zinqft_Forgettable(const _zinqftPeerView *peer, zinq_u16 ownWeight,
                                         const char *ownName, zinq_bool ownActive) noexcept
{
    if (peer->active) return ZINQ_FALSE;
    return ownActive || !_zinqft_RanksAbove(peer->weight, peer->name, ownWeight, ownName);
}

extern "C" _zinqftStep _zinqft_Plan(const _zinqftSituation *s) noexcept
{
    if (s->active) return ZINQFT_STEP_STOP;
    if (s->waiting && !s->prepareOnly) return ZINQFT_STEP_STOP;
    // Signed: the members being lost may be more than those counted (tallies lag).
    const zinq_i64 better = static_cast<zinq_i64>(s->numBetter) - s->numLosing;
    // With numActives 1 and numLosing 2 this is -1, still below maxActives; unsigned arithmetic
    // would wrap and look like a full group.
    const zinq_i64 actives = static_cast<zinq_i64>(s->numActives) - s->numLosing;
    if (!s->waiting && better >= s->maxActives) return ZINQFT_STEP_STOP;
    // When every active place is taken, only a weight strictly above the lightest active member's
    // qualifies; a greater name at equal weight does not.
    const bool eligible =
        better < s->maxActives && (s->weight > s->minActWeight || actives < s->maxActives);
    if (!eligible)
        return s->prepareOnly && s->syncing ? ZINQFT_STEP_SYNC_CHECK : ZINQFT_STEP_STOP;
    const bool prepare = !s->skipPrepare && s->prepares && !s->told;
    if (s->prepareOnly) return prepare ? ZINQFT_STEP_PREPARE : ZINQFT_STEP_STOP;
    return prepare ? ZINQFT_STEP_PREPARE_ACTIVATE : ZINQFT_STEP_ACTIVATE;
}

// Uses the counts without numLosing. With maxActives 2, numBetter 2 and numLosing 1, the plan sees
// one better member and may go ahead, yet this still refuses until numBetter itself drops.
extern "C" zinq_bool _zinqft_MayActivate(const _zinqftSituation *s) noexcept
{
    return s->numBetter < s->maxActives &&
           (s->weight > s->minActWeight || s->numActives < s->maxActives);
}

extern "C" zinq_bool _zinqft_SyncPrepares(const _zinqftSituation *s,
                                          zinq_u32 responding) noexcept
{
    return responding < s->maxActives && s->prepares && !s->skipPrepare && !s->told;
}

extern "C" const char *_zinqft_CompareParams(const _zinqftParams *own,
                                             const _zinqftParams *other,
                                             const char **description) noexcept
{
    // Later findings overwrite earlier ones: the last that holds is the one reported.
    const char *text = "";
    if (other->hb != own->hb) text = "Heartbeat interval differs";
    if (other->pend != 0 && other->pend <= own->hb)
        text = "Other prepares before this member's heartbeat";
    // Own hb 1000 and pend 3000 against the other's hb 3000: this text replaces the heartbeat one,
    // and the class stays WARN.
    if (own->pend != 0 && other->hb >= own->pend)
        text = "This member prepares before other's heartbeat";
    const bool sameGoal = other->maxActives == own->maxActives;
    const bool sameActivation = other->act == own->act;
    if (sameGoal && !sameActivation) text = "Activation interval differs";
    if (!sameGoal) text = sameActivation ? "Active goal differs" : "Activation interval differs";
    *description = text;
    // The description is set even when NULL is returned; it is then empty.
    if (sameGoal && sameActivation) return *text == '\0' ? nullptr : "WARN";
    return "ERROR";
}
