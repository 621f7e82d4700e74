// The decisions of a group member, apart from the records they are made on: the ranking, the
// tallies of the other members, whether to prepare and to activate, and how two members'
// parameters compare. Nothing here locks, allocates or calls back.
#pragma once

#include "zinq/types.h"

// Counts over the members one member knows, itself included.
typedef struct _zinqftTallyRec {
    zinq_u32 numActives;   // active members
    zinq_u32 numBetter;    // other members that rank above this one
    zinq_u32 numMembers;   // members known
    zinq_u32 minActWeight; // smallest weight of an active member; 0 when none is known
} _zinqftTallyRec;

// One other member as a tally sees it.
typedef struct _zinqftPeerView {
    zinq_u16 weight;
    const char *name;
    zinq_bool active; // counted as active (its heartbeats are watched)
    zinq_bool recent; // heard from since the current sync period began
} _zinqftPeerView;

// What an activation attempt looks at.
typedef struct _zinqftSituation {
    zinq_bool active;      // this member is active
    zinq_bool waiting;     // its starting wait or a sync period runs
    zinq_bool syncing;     // a sync period runs
    zinq_bool prepareOnly; // the attempt may only announce a prepare
    zinq_bool skipPrepare; // the attempt must not announce a prepare
    zinq_bool prepares;    // the member has a preparation interval
    zinq_bool told;        // a prepare was announced and not yet reset
    zinq_u16 weight;
    zinq_u16 maxActives;
    zinq_u32 numActives, numBetter, numLosing, minActWeight;
} _zinqftSituation;

// The steps an activation attempt takes.
typedef enum {
    ZINQFT_STEP_STOP = 0,             // nothing
    ZINQFT_STEP_PREPARE = 1,          // announce a prepare, nothing more
    ZINQFT_STEP_PREPARE_ACTIVATE = 2, // announce a prepare, then activate if still allowed
    ZINQFT_STEP_ACTIVATE = 3,         // activate if allowed, without a prepare
    ZINQFT_STEP_SYNC_CHECK = 4        // not eligible during a sync period: count the responders
} _zinqftStep;

// One member's parameters as they travel: milliseconds and the active goal.
typedef struct _zinqftParams {
    zinq_u32 hb, pend, act;
    zinq_u16 maxActives;
} _zinqftParams;

ZINQ_EXTERN_C_BEGIN

// X ranks above Y: a greater weight, or the same weight and a name greater by strcmp.
zinq_bool _zinqft_RanksAbove(zinq_u16 weightX, const char *nameX, zinq_u16 weightY,
                             const char *nameY) noexcept;
// The smallest active weight after one more active member of `weight` (0 counts as none).
void _zinqft_LowerMinWeight(zinq_u32 *minActWeight, zinq_u16 weight) noexcept;

// A tally: Begin, Add for each other member, End with this member's own part. Add answers
// whether a tally with removal drops that member (neither recent nor active); it still counts
// in numBetter for this pass.
void _zinqftTally_Begin(_zinqftTallyRec *tally) noexcept;
zinq_bool _zinqftTally_Add(_zinqftTallyRec *tally, const _zinqftPeerView *peer,
                           zinq_u16 ownWeight, const char *ownName, zinq_bool removal) noexcept;
void _zinqftTally_End(_zinqftTallyRec *tally, zinq_u16 ownWeight, zinq_bool ownActive) noexcept;

// Whether a member silent for a few activation intervals may be forgotten: one counted active
// is watched by its own timers instead, and a standby member keeps those that rank above it,
// since they hold it back from activating (its next sync period, which every live member
// answers, drops them). What else one member knows of another changes none of its decisions
// and comes back with the other's next message.
zinq_bool _zinqft_Forgettable(const _zinqftPeerView *peer, zinq_u16 ownWeight,
                              const char *ownName, zinq_bool ownActive) noexcept;

// The first steps of an attempt: eligibility counts the members whose heartbeats are overdue
// as gone (numLosing); activation itself (_zinqft_MayActivate) does not.
_zinqftStep _zinqft_Plan(const _zinqftSituation *situation) noexcept;
// Whether the member activates now (after a prepare, with the counts as they are then).
zinq_bool _zinqft_MayActivate(const _zinqftSituation *situation) noexcept;
// During a sync period, with `responding` members above it heard from in the period: whether
// a prepare is announced.
zinq_bool _zinqft_SyncPrepares(const _zinqftSituation *situation, zinq_u32 responding) noexcept;

// Compares another member's parameters with one's own: the advisory class ("WARN", "ERROR")
// and its description, or NULL when nothing is to be reported.
const char *_zinqft_CompareParams(const _zinqftParams *own, const _zinqftParams *other,
                                  const char **description) noexcept;

ZINQ_EXTERN_C_END
