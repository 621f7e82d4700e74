// Fault-tolerance group members: creation and destruction, the group protocol (messages on the
// group subjects and the members' inboxes, tallies, activation, sync periods), the timers, and
// the transport's disconnection, reconnection and destruction.
#include "libqzft/member.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/log.h"
#include "libqz/msg/trace.h"
#include "libqzft/group.h"
#include "zinq/msg.h"
#include "zinq/transport.h"

namespace {

using Member = __zinqftMember;
using RemoteMember = __zinqftRemoteMember;
using MemberRef = zinq::ObjectRef<Member>;

// How sendGroup builds a message.
enum : unsigned {
    kParams = 1,       // "WEIGHT" is followed by the parameters
    kWholeSubject = 2, // the text is the whole subject (a direct answer), not a kind
    kKeepEnabled = 4,  // a message that cannot be built does not disable the member
};
// What sendGroup answers besides ZINQ_OK (the send's own status is not looked at).
constexpr zinq_status kNotMade = ZINQ_NO_MEMORY;   // the message could not be created
constexpr zinq_status kNotBuilt = ZINQ_INVALID_MSG; // it could not be addressed or filled

// The size messages of the group start with.
constexpr zinq_u32 kMessageSize = 256;

void *idClosure(zinqId id)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(id));
}

zinqId idOf(void *closure)
{
    return static_cast<zinqId>(reinterpret_cast<uintptr_t>(closure));
}

// The member, referenced and locked for the scope of a handler. The reference makes sure the
// last one never goes while the lock is held.
class HeldMember {
public:
    explicit HeldMember(Member *m) : m_(m)
    {
        _zinqObjectId_Retain(m_);
        _zinqObjectId_Lock(m_);
    }
    ~HeldMember() { _zinqObjectId_ReleaseEx(m_, ZINQ_TRUE); }
    HeldMember(const HeldMember &) = delete;
    HeldMember &operator=(const HeldMember &) = delete;

private:
    Member *m_;
};

bool isActive(const Member *m)
{
    return m->hbTimer != 0;
}

// The group listeners exist from the start of the activity until it stops.
bool running(const Member *m)
{
    return m->inboxLsn != 0;
}

// ---- events and references ------------------------------------------------------------------

// Completion of a destroyed event of the member: the reference it held goes.
void memberEventGone(zinqEvent, void *closure)
{
    _zinqObjectId_ReleaseEx(closure, ZINQ_FALSE);
}

// Destroys one of the member's events (closure: the member); it keeps the member until its
// completion. Member locked.
void endEvent(Member *m, zinqEvent *field)
{
    const zinqEvent e = *field;
    if (e == 0) return;
    *field = 0;
    _zinqObjectId_Retain(m);
    if (zinqEvent_DestroyEx(e, memberEventGone) != ZINQ_OK) _zinqObjectId_ReleaseEx(m, ZINQ_FALSE);
}

zinq_status arm(Member *m, zinqEvent *field, zinq_f64 interval, zinqEventCallback callback)
{
    zinqEvent e = 0;
    zinq_status s = zinqEvent_CreateTimer(&e, m->queue, callback, _zinqft_Armed(interval), m);
    if (s == ZINQ_OK) *field = e;
    return s;
}

// The completion of a remote record's timer or inbox monitor: the reference it held goes,
// under the owner's lock.
void remoteMemberGone(RemoteMember *r)
{
    HeldMember held(r->group);
    _zinqftRemoteMember_Release(r);
}

void remoteMemberEventGone(zinqEvent, void *closure)
{
    remoteMemberGone(static_cast<RemoteMember *>(closure));
}

void remoteMemberMonitorGone(zinqInboxMonitor, void *closure)
{
    remoteMemberGone(static_cast<RemoteMember *>(closure));
}

// Destroys one of a remote record's timers (closure: the record). Owner locked.
void endRemoteEvent(RemoteMember *r, zinqEvent *field)
{
    const zinqEvent e = *field;
    if (e == 0) return;
    *field = 0;
    ++r->refs;
    if (zinqEvent_DestroyEx(e, remoteMemberEventGone) != ZINQ_OK) _zinqftRemoteMember_Release(r);
}

// ---- messages -------------------------------------------------------------------------------

void advisory(Member *m, const char *advClass, const char *name, const char *description)
{
    char full[ZINQFT_SUBJECT_SIZE];
    snprintf(full, sizeof full, "%s.%s", name, m->groupName);
    zinqTransport_SendAdvisory(m->transport, advClass, "QZFT", full, description);
}

// Sends a group message of `text` (a kind, or with kWholeSubject the subject itself) with the
// member's inbox as reply subject and its weight, and with kParams its active goal and
// intervals in milliseconds. A message that cannot be built disables the member unless
// kKeepEnabled. Member locked.
zinq_status sendGroup(Member *m, const char *text, unsigned flags)
{
    char subject[ZINQFT_SUBJECT_SIZE];
    if ((flags & kWholeSubject) != 0)
        snprintf(subject, sizeof subject, "%s", text);
    else
        _zinqft_FormatSubject(subject, text, m->groupName);
    zinqMsg msg = nullptr;
    if (zinqMsg_CreateEx(&msg, kMessageSize) != ZINQ_OK) return kNotMade;
    zinq_status s = zinqMsg_SetSendSubject(msg, subject);
    if (s == ZINQ_OK) s = zinqMsg_SetReplySubject(msg, m->memberName);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, "WEIGHT", m->weight, 0);
    if (s == ZINQ_OK && (flags & kParams) != 0) {
        const struct {
            const char *name;
            zinq_u32 value;
        } params[] = {
            {"MAX_ACTIVES", m->maxActives},
            {"HB_INTERVAL", _zinqft_Millis(m->hbInterval)},
            {"PEND_INTERVAL", _zinqft_Millis(m->pendingInterval)},
            {"ACT_INTERVAL", _zinqft_Millis(m->activateInterval)},
        };
        for (const auto &p : params)
            if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, p.name, p.value, 0);
    }
    if (s != ZINQ_OK) {
        zinqMsg_Destroy(msg);
        if ((flags & kKeepEnabled) == 0) _zinqftMember_Disable(m);
        return kNotBuilt;
    }
    (void)zinqTransport_Send(m->transport, msg);
    zinqMsg_Destroy(msg);
    return ZINQ_OK;
}

// Calls the application with the lock released (held once here) and takes it again; the
// caller checks `invalid` before it goes on.
void callUser(Member *m, zinqftAction action)
{
    const zinqId id = m->obj.id;
    _zinqObjectId_Unlock(m);
    m->userCB(id, m->groupName, action, m->arg);
    _zinqObjectId_Lock(m);
}

// ---- the other members ----------------------------------------------------------------------

void remoteProcessGone(zinqInboxMonitor monitor, void *closure);

// A message of the member came just now: it goes last in the list of its kind.
void heard(Member *m, RemoteMember *r)
{
    r->heardAt = _zinqft_Now();
    zinq::heardAppend(r->lostTimer != 0 ? &m->watched : &m->quiet, r);
}

// Stops watching a member as active; it no longer counts as being lost. Owner locked.
void removeLossTimers(Member *m, RemoteMember *r)
{
    if (r->loss_pending) {
        r->loss_pending = false;
        if (m->numLosing > 0) --m->numLosing;
    }
    endRemoteEvent(r, &r->lossTimer);
    endRemoteEvent(r, &r->lostTimer);
    // Still known, it is no longer counted active. Only a message of its own (ACTIVE_STOP)
    // gets here with the record valid, so it goes last among the quiet ones.
    if (!r->invalid && r->list == &m->watched) zinq::heardAppend(&m->quiet, r);
}

// Forgets a member: its timers and inbox monitor go, then the table's reference (with
// `inTable` it is taken out of the table first). Owner locked.
void destroyRemote(Member *m, RemoteMember *r, bool inTable)
{
    r->invalid = true;
    zinq::heardUnlink(r);
    removeLossTimers(m, r);
    // Out of the table before any reference goes, while the record is surely alive.
    if (inTable) _zinqHash_Set(m->members, r->memberName, 0, 0, ZINQ_FALSE, nullptr);
    if (zinqInboxMonitor monitor = r->IBMonitor; monitor != nullptr) {
        r->IBMonitor = nullptr;
        // The monitor's reference, given up here when its completion will not come; the
        // table's reference, given up below, still holds the record.
        if (zinqInboxMonitor_DestroyEx(monitor, remoteMemberMonitorGone) != ZINQ_OK) --r->refs;
    }
    _zinqftRemoteMember_Release(r);
}

void tally(Member *m, bool removal);

// The table is full: the member heard from longest ago makes room for a new sender, one not
// counted active first (one counted active that went silent is about to be lost anyway). So
// strangers filling the table with invented names never keep a real member out: its message
// counts as any other. Member locked.
void makeRoom(Member *m)
{
    if (!m->boundLogged) {
        m->boundLogged = true;
        _zinq_derror("fault tolerance group %s, member %s: %u other members known, the one heard "
                     "from longest ago makes room for each new one",
                     m->groupName, m->memberName, ZINQFT_MAX_PEERS);
    }
    RemoteMember *stalest = m->quiet.oldest != nullptr ? m->quiet.oldest : m->watched.oldest;
    if (stalest == nullptr) return;
    // One not counted active and ranking below this member counts only in numMembers: no
    // tally (a pass over the whole table) is needed for it, as one per new name would be.
    const bool inCounts =
        stalest->lostTimer != 0 ||
        _zinqft_RanksAbove(stalest->weight, stalest->memberName, m->weight, m->memberName);
    const bool inMembers = stalest->recentMessage;
    destroyRemote(m, stalest, true);
    if (inCounts)
        tally(m, false);
    else if (inMembers && m->numMembers > 1)
        --m->numMembers;
}

// The record of the member that sent `msg`, made when new (*isNew), and noted as heard from
// now; NULL when the message is to be ignored: no send or reply subject, a wildcard in the send
// subject, this member's own name, a routed inbox without an inner one, or a record that could
// not be made. *reply: the reply subject as received, where a direct answer goes. Member locked.
RemoteMember *identify(Member *m, zinqMsg msg, bool *isNew, const char **reply)
{
    *isNew = false;
    const char *send = nullptr;
    if (!_zinqft_Subjects(msg, &send, reply) || strcmp(*reply, m->memberName) == 0)
        return nullptr;
    const char *name = _zinqft_MemberName(*reply);
    if (name == nullptr || strcmp(name, m->memberName) == 0) return nullptr;
    if (auto *known = static_cast<RemoteMember *>(_zinqHash_Get(m->members, name, 0, 0))) {
        heard(m, known);
        return known;
    }
    if (m->members->nU >= ZINQFT_MAX_PEERS) makeRoom(m);
    auto *r = static_cast<RemoteMember *>(calloc(1, sizeof(RemoteMember)));
    if (r == nullptr) return nullptr;
    r->memberName = strdup(name);
    r->refs = 1;
    r->group = m;
    _zinqObjectId_Retain(m);
    if (r->memberName == nullptr ||
        !_zinqHash_Set(m->members, r->memberName, 0, 0, ZINQ_FALSE, r)) {
        _zinqftRemoteMember_Release(r);
        return nullptr;
    }
    if (zinqInboxMonitor_Create(&r->IBMonitor, m->queue, remoteProcessGone, m->transport,
                                r->memberName, r) != ZINQ_OK) {
        r->IBMonitor = nullptr;
        _zinqHash_Set(m->members, r->memberName, 0, 0, ZINQ_FALSE, nullptr);
        _zinqftRemoteMember_Release(r);
        return nullptr;
    }
    ++r->refs; // the inbox monitor's, until its completion
    r->recentMessage = true;
    ++m->numMembers;
    heard(m, r);
    *isNew = true;
    return r;
}

// Counts the members again; with `removal` those neither heard from in the sync period nor
// active are forgotten. numLosing and numBetterResponding stay. Member locked.
void tally(Member *m, bool removal)
{
    _zinqftTallyRec t;
    _zinqftTally_Begin(&t);
    // Through the two lists rather than the table: they hold the same records and cost a
    // pointer each, and a stranger's new names each bring a tally.
    for (zinq::HeardList<RemoteMember> *list : {&m->quiet, &m->watched}) {
        for (RemoteMember *r = list->oldest, *next = nullptr; r != nullptr; r = next) {
            next = r->newer;
            const _zinqftPeerView view = {r->weight, r->memberName, r->lostTimer != 0,
                                          r->recentMessage};
            if (_zinqftTally_Add(&t, &view, m->weight, m->memberName, removal))
                destroyRemote(m, r, true);
        }
    }
    _zinqftTally_End(&t, m->weight, isActive(m));
    m->numActives = t.numActives;
    m->numBetter = t.numBetter;
    m->numMembers = t.numMembers;
    m->minActWeight = t.minActWeight;
}

// Reads what a member's message says of it: it was heard from (its watch restarts), its
// weight (true when that changed; the tallies follow) and, when all are there, its
// parameters, reported when they differ from this member's. Fields are read by type and range:
// one that is not a U32 in range counts as missing. Member locked.
bool updateParams(Member *m, RemoteMember *r, zinqMsg msg)
{
    r->recentMessage = true;
    if (r->lossTimer != 0)
        zinqEvent_ResetTimerInterval(r->lossTimer, _zinqft_Armed(m->pendingInterval));
    if (r->lostTimer != 0)
        zinqEvent_ResetTimerInterval(r->lostTimer, _zinqft_Armed(m->activateInterval));
    zinq_u16 weight = 0;
    if (!_zinqft_ReadU16(msg, "WEIGHT", &weight)) return false;
    bool changed = false;
    if (weight != r->weight) {
        r->weight = weight;
        tally(m, false);
        changed = true;
    }
    _zinqftParams other;
    if (!_zinqft_ReadU32(msg, "HB_INTERVAL", &other.hb) ||
        !_zinqft_ReadU32(msg, "PEND_INTERVAL", &other.pend) ||
        !_zinqft_ReadU32(msg, "ACT_INTERVAL", &other.act) ||
        !_zinqft_ReadU16(msg, "MAX_ACTIVES", &other.maxActives))
        return changed;
    r->actMillis = other.act;
    const _zinqftParams own = {_zinqft_Millis(m->hbInterval), _zinqft_Millis(m->pendingInterval),
                               _zinqft_Millis(m->activateInterval), m->maxActives};
    const char *description = nullptr;
    if (const char *advClass = _zinqft_CompareParams(&own, &other, &description))
        advisory(m, advClass, "PARAM_MISMATCH", description);
    return changed;
}

// ---- activation -----------------------------------------------------------------------------

_zinqftSituation situation(const Member *m, bool prepareOnly, bool skipPrepare)
{
    _zinqftSituation s = {};
    s.active = isActive(m);
    s.syncing = m->syncEndTimer != 0;
    s.waiting = m->initEndTimer != 0 || s.syncing;
    s.prepareOnly = prepareOnly;
    s.skipPrepare = skipPrepare;
    s.prepares = m->pendingInterval != 0;
    s.told = m->called_prep_cb;
    s.weight = m->weight;
    s.maxActives = m->maxActives;
    s.numActives = m->numActives;
    s.numBetter = m->numBetter;
    s.numLosing = m->numLosing;
    s.minActWeight = m->minActWeight;
    return s;
}

void onPrepReset(zinqEvent e, zinqMsg, void *closure);
void onHeartbeatTimer(zinqEvent e, zinqMsg, void *closure);

// Tells the application to prepare; a timer allows the next prepare once the activation
// interval after this one has gone. False when the member was destroyed meanwhile.
bool announcePrepare(Member *m)
{
    if (m->prepCBTimer == 0)
        (void)arm(m, &m->prepCBTimer, m->activateInterval - m->pendingInterval, onPrepReset);
    callUser(m, ZINQFT_PREPARE_TO_ACTIVATE);
    if (m->invalid) return false;
    m->called_prep_cb = true;
    return true;
}

// Activates when the counts as they are now allow it. A heartbeat timer that cannot be made
// or an ACTIVE_START that cannot be built disables the member instead.
void activate(Member *m)
{
    const _zinqftSituation s = situation(m, false, false);
    if (!_zinqft_MayActivate(&s)) return;
    m->called_prep_cb = false;
    endEvent(m, &m->prepCBTimer);
    if (arm(m, &m->hbTimer, m->hbInterval, onHeartbeatTimer) != ZINQ_OK) {
        _zinqftMember_Disable(m);
        return;
    }
    if (sendGroup(m, "ACTIVE_START", kKeepEnabled) == kNotBuilt) {
        endEvent(m, &m->hbTimer);
        _zinqftMember_Disable(m);
        return;
    }
    _zinqft_LowerMinWeight(&m->minActWeight, m->weight);
    ++m->numActives;
    callUser(m, ZINQFT_ACTIVATE);
}

zinq_u32 countResponding(const Member *m)
{
    zinq_u32 n = 0;
    __zinqHashIterator it;
    _zinqHash_IteratorInit(m->members, &it);
    const void *key = nullptr;
    void *item = nullptr;
    while (_zinqHash_Next(&it, &key, &item)) {
        const auto *r = static_cast<const RemoteMember *>(item);
        if (r->recentMessage &&
            _zinqft_RanksAbove(r->weight, r->memberName, m->weight, m->memberName))
            ++n;
    }
    return n;
}

// What each step of an attempt does, by _zinqftStep.
struct StepActions {
    bool syncCheck, prepare, activate;
};
constexpr StepActions kSteps[] = {
    {false, false, false}, // ZINQFT_STEP_STOP
    {false, true, false},  // ZINQFT_STEP_PREPARE
    {false, true, true},   // ZINQFT_STEP_PREPARE_ACTIVATE
    {false, false, true},  // ZINQFT_STEP_ACTIVATE
    {true, false, false},  // ZINQFT_STEP_SYNC_CHECK
};
static_assert(sizeof kSteps / sizeof kSteps[0] == ZINQFT_STEP_SYNC_CHECK + 1);

// An activation attempt. A member whose activity has stopped (its transport went) takes none.
// Member locked once.
void tryToActivate(Member *m, bool prepareOnly, bool skipPrepare)
{
    if (m->invalid || !running(m)) return;
    const _zinqftSituation s = situation(m, prepareOnly, skipPrepare);
    const StepActions &step = kSteps[_zinqft_Plan(&s)];
    if (step.syncCheck) {
        m->numBetterResponding = countResponding(m);
        if (_zinqft_SyncPrepares(&s, m->numBetterResponding)) announcePrepare(m);
        return;
    }
    if (step.prepare && !announcePrepare(m)) return;
    if (step.activate) activate(m);
}

void deactivate(Member *m)
{
    if (!isActive(m)) return;
    endEvent(m, &m->hbTimer);
    if (m->numActives > 0) --m->numActives;
    if (m->weight == m->minActWeight) tally(m, false);
    sendGroup(m, "ACTIVE_STOP", 0);
    callUser(m, ZINQFT_DEACTIVATE);
}

void onPrepTimer(zinqEvent e, zinqMsg, void *closure);
void onSyncEnd(zinqEvent e, zinqMsg, void *closure);

// A sync period: the others answer, and those that stay silent through it are forgotten at
// its end. None while active or while a wait runs; false then. Member locked.
bool startSync(Member *m)
{
    if (m->invalid || !running(m) || isActive(m) || m->initEndTimer != 0 || m->syncEndTimer != 0)
        return false;
    __zinqHashIterator it;
    _zinqHash_IteratorInit(m->members, &it);
    const void *key = nullptr;
    void *item = nullptr;
    while (_zinqHash_Next(&it, &key, &item))
        static_cast<RemoteMember *>(item)->recentMessage = false;
    if (m->pendingInterval != 0)
        (void)arm(m, &m->syncPrepTimer, m->pendingInterval, onPrepTimer);
    (void)arm(m, &m->syncEndTimer, m->activateInterval, onSyncEnd);
    sendGroup(m, "SYNC", kParams);
    return true;
}

// A member left (STOP), is gone (its process or host) or was silent too long (skipPrepare):
// during a wait past its preparation point the member may prepare at once (and from then on
// skips preparing), then it tries to activate and starts a sync period. Member locked once.
void deleteFromGroup(Member *m, RemoteMember *r, bool skipPrepare)
{
    destroyRemote(m, r, true);
    tally(m, false);
    if (m->initEndTimer != 0 && m->initPrepTimer == 0) {
        tryToActivate(m, true, skipPrepare);
        skipPrepare = true;
        if (m->invalid) return;
    }
    if (m->syncEndTimer != 0 && m->syncPrepTimer == 0) {
        tryToActivate(m, true, skipPrepare);
        skipPrepare = true;
        if (m->invalid) return;
    }
    tryToActivate(m, false, skipPrepare);
    if (!m->invalid) startSync(m);
}

void remoteProcessGone(zinqInboxMonitor, void *closure)
{
    auto *r = static_cast<RemoteMember *>(closure);
    Member *m = r->group;
    HeldMember held(m);
    if (m->invalid || r->invalid) return;
    deleteFromGroup(m, r, false);
}

// ---- message handlers (on the member's queue) -------------------------------------------------

// What every handler of a group or inbox message does first: the member locked and valid and
// the sender identified (identify() ignores a send subject with a wildcard, among others);
// then `work(m, r, isNew, reply)` runs under the lock.
template <typename Work>
void fromSender(zinqMsg msg, void *closure, Work work)
{
    auto *m = static_cast<Member *>(closure);
    HeldMember held(m);
    if (m->invalid) return;
    bool isNew = false;
    const char *reply = nullptr;
    if (RemoteMember *r = identify(m, msg, &isNew, &reply)) work(m, r, isNew, reply);
}

// START and STATUS: answered directly; a changed weight may change the roles.
void onStartOrStatus(zinqEvent, zinqMsg msg, void *closure)
{
    fromSender(msg, closure, [msg](Member *m, RemoteMember *r, bool, const char *reply) {
        sendGroup(m, reply, kParams | kWholeSubject);
        if (m->invalid) return;
        if (updateParams(m, r, msg)) tryToActivate(m, false, false);
    });
}

// SYNC: a sync period of this member's own, or else a direct answer.
void onSync(zinqEvent, zinqMsg msg, void *closure)
{
    fromSender(msg, closure, [msg](Member *m, RemoteMember *r, bool, const char *reply) {
        if (!startSync(m)) sendGroup(m, reply, kParams | kWholeSubject);
        if (m->invalid) return;
        updateParams(m, r, msg);
    });
}

void onStop(zinqEvent, zinqMsg msg, void *closure)
{
    fromSender(msg, closure, [](Member *m, RemoteMember *r, bool, const char *) {
        deleteFromGroup(m, r, false);
    });
}

void onLossTimer(zinqEvent e, zinqMsg, void *closure);
void onLostTimer(zinqEvent e, zinqMsg, void *closure);

// An active member's heartbeats are watched from its first ACTIVE_HB or ACTIVE_START on; a
// lost timer that cannot be made disables this member. False then. Member locked.
bool watch(Member *m, RemoteMember *r)
{
    if (m->pendingInterval != 0) {
        zinqEvent e = 0;
        if (zinqEvent_CreateTimer(&e, m->queue, onLossTimer, _zinqft_Armed(m->pendingInterval), r) ==
            ZINQ_OK)
            r->lossTimer = e;
    }
    zinqEvent e = 0;
    if (zinqEvent_CreateTimer(&e, m->queue, onLostTimer, _zinqft_Armed(m->activateInterval), r) !=
        ZINQ_OK) {
        endRemoteEvent(r, &r->lossTimer);
        _zinqftMember_Disable(m);
        return false;
    }
    r->lostTimer = e;
    zinq::heardAppend(&m->watched, r);
    return true;
}

// ACTIVE_HB and ACTIVE_START: the sender is active; watch its heartbeats. Too many actives:
// the lower ones give way. A changed weight may change the roles, as from STATUS: SetWeight
// stores the weight at once and sends STATUS from the queue, so a heartbeat sent in between
// may be the first to tell it, and the STATUS then changes nothing.
void onActiveHb(zinqEvent, zinqMsg msg, void *closure)
{
    fromSender(msg, closure, [msg](Member *m, RemoteMember *r, bool isNew, const char *) {
        if (isNew) {
            sendGroup(m, "STATUS", kParams);
            if (m->invalid) return;
        }
        const bool weightChanged = updateParams(m, r, msg);
        if (r->lostTimer == 0) {
            if (!watch(m, r)) return;
            ++m->numActives;
            if (r->weight != 0) {
                if (m->numActives > m->maxActives && isActive(m) && m->numBetter < m->maxActives)
                    advisory(m, "WARN", "TOO_MANY_ACTIVE", nullptr);
                _zinqft_LowerMinWeight(&m->minActWeight, r->weight);
            }
        } else if (r->loss_pending) {
            r->loss_pending = false;
            if (m->numLosing > 0) --m->numLosing;
        }
        if (isActive(m) && m->numActives > m->maxActives && m->numBetter >= m->maxActives)
            deactivate(m);
        else if (weightChanged)
            tryToActivate(m, false, false);
    });
}

void onActiveStop(zinqEvent, zinqMsg msg, void *closure)
{
    fromSender(msg, closure, [](Member *m, RemoteMember *r, bool, const char *) {
        removeLossTimers(m, r);
        tally(m, false);
        tryToActivate(m, false, false);
    });
}

// Direct answers from the others.
void onInbox(zinqEvent, zinqMsg msg, void *closure)
{
    fromSender(msg, closure, [msg](Member *m, RemoteMember *r, bool, const char *) {
        if (updateParams(m, r, msg)) tryToActivate(m, false, false);
    });
}

// ---- timers (on the member's queue; a firing of a timer no longer current does nothing) ------

void onHeartbeatTimer(zinqEvent e, zinqMsg, void *closure)
{
    auto *m = static_cast<Member *>(closure);
    HeldMember held(m);
    if (m->invalid || e != m->hbTimer) return;
    sendGroup(m, "ACTIVE_HB", 0);
}

// The preparation point of the starting wait or of a sync period.
void onPrepTimer(zinqEvent e, zinqMsg, void *closure)
{
    auto *m = static_cast<Member *>(closure);
    HeldMember held(m);
    if (m->invalid || e == 0) return;
    if (e == m->initPrepTimer)
        endEvent(m, &m->initPrepTimer);
    else if (e == m->syncPrepTimer)
        endEvent(m, &m->syncPrepTimer);
    else
        return;
    tryToActivate(m, true, false);
}

// After a starting wait or a sync period that left the member inactive with too few active:
// another sync period (after a sync period, with a warning first).
void afterWait(Member *m, bool afterSync)
{
    if (m->invalid || !running(m) || isActive(m) || m->numActives >= m->maxActives) return;
    if (afterSync) advisory(m, "WARN", "TOO_FEW_ACTIVE", nullptr);
    startSync(m);
}

void onStartEnd(zinqEvent e, zinqMsg, void *closure)
{
    auto *m = static_cast<Member *>(closure);
    HeldMember held(m);
    if (m->invalid || e == 0 || e != m->initEndTimer) return;
    endEvent(m, &m->initEndTimer);
    tryToActivate(m, false, true);
    afterWait(m, false);
}

void onSyncEnd(zinqEvent e, zinqMsg, void *closure)
{
    auto *m = static_cast<Member *>(closure);
    HeldMember held(m);
    if (m->invalid || e == 0 || e != m->syncEndTimer) return;
    endEvent(m, &m->syncEndTimer);
    tally(m, true);
    tryToActivate(m, false, false);
    afterWait(m, true);
}

void onPrepReset(zinqEvent e, zinqMsg, void *closure)
{
    auto *m = static_cast<Member *>(closure);
    HeldMember held(m);
    if (m->invalid || e == 0 || e != m->prepCBTimer) return;
    m->called_prep_cb = false;
    endEvent(m, &m->prepCBTimer);
}

// Forgets the members silent for ZINQFT_SILENT_INTERVALS of their activation intervals that
// none of this member's decisions rests on (_zinqft_Forgettable): the names strangers invented
// once leave the table, and a member heard from again is simply known again. One that claims a
// long interval stays until the table is full and it is the stalest (makeRoom).
void onAgeTimer(zinqEvent e, zinqMsg, void *closure)
{
    auto *m = static_cast<Member *>(closure);
    HeldMember held(m);
    if (m->invalid || e == 0 || e != m->ageTimer) return;
    const zinq_f64 now = _zinqft_Now();
    const bool active = isActive(m);
    bool forgot = false;
    for (RemoteMember *r = m->quiet.oldest, *next = nullptr; r != nullptr; r = next) {
        next = r->newer;
        const zinq_f64 interval = r->actMillis != 0 ? r->actMillis / 1000.0 : m->activateInterval;
        if (now - r->heardAt < ZINQFT_SILENT_INTERVALS * _zinqft_Armed(interval)) continue;
        const _zinqftPeerView view = {r->weight, r->memberName, ZINQ_FALSE,
                                      r->recentMessage ? ZINQ_TRUE : ZINQ_FALSE};
        if (_zinqft_Forgettable(&view, m->weight, m->memberName, active)) {
            destroyRemote(m, r, true);
            forgot = true;
        }
    }
    if (forgot) tally(m, false);
}

// An active member silent for a preparation interval: the member may prepare.
void onLossTimer(zinqEvent e, zinqMsg, void *closure)
{
    auto *r = static_cast<RemoteMember *>(closure);
    Member *m = r->group;
    HeldMember held(m);
    if (m->invalid || r->invalid || e == 0 || e != r->lossTimer) return;
    if (!r->loss_pending) ++m->numLosing;
    r->loss_pending = true;
    tryToActivate(m, true, false);
}

// An active member silent for an activation interval is gone.
void onLostTimer(zinqEvent e, zinqMsg, void *closure)
{
    auto *r = static_cast<RemoteMember *>(closure);
    Member *m = r->group;
    HeldMember held(m);
    if (m->invalid || r->invalid || e == 0 || e != r->lostTimer) return;
    deleteFromGroup(m, r, true);
}

// ---- the activity on the transport ----------------------------------------------------------

struct GroupListen {
    zinqEvent Member::*field;
    const char *kind; // NULL: the member's inbox
    zinqEventCallback callback;
};
constexpr GroupListen kListens[] = {
    {&Member::inboxLsn, nullptr, onInbox},
    {&Member::startLsn, "START", onStartOrStatus},
    {&Member::syncLsn, "SYNC", onSync},
    {&Member::stopLsn, "STOP", onStop},
    {&Member::statLsn, "STATUS", onStartOrStatus},
    {&Member::hbLsn, "ACTIVE_HB", onActiveHb},
    {&Member::actStartLsn, "ACTIVE_START", onActiveHb},
    {&Member::actStopLsn, "ACTIVE_STOP", onActiveStop},
};

constexpr zinqEvent Member::*kTimers[] = {
    &Member::hbTimer,       &Member::prepCBTimer,  &Member::initPrepTimer, &Member::initEndTimer,
    &Member::syncPrepTimer, &Member::syncEndTimer, &Member::ageTimer,
};

// The listeners, the starting wait, the watch for long silent members and START. The first
// failure is answered (what was made stays for stopActivity). Member locked.
zinq_status startActivity(Member *m)
{
    for (const GroupListen &l : kListens) {
        char subject[ZINQFT_SUBJECT_SIZE];
        const char *text = m->memberName;
        if (l.kind != nullptr) {
            _zinqft_FormatSubject(subject, l.kind, m->groupName);
            text = subject;
        }
        zinqEvent e = 0;
        if (zinq_status s = zinqEvent_CreateListener(&e, m->queue, l.callback, m->transport, text, m);
            s != ZINQ_OK)
            return s;
        m->*l.field = e;
    }
    if (m->pendingInterval != 0)
        if (zinq_status s = arm(m, &m->initPrepTimer, m->pendingInterval, onPrepTimer); s != ZINQ_OK)
            return s;
    if (zinq_status s = arm(m, &m->initEndTimer, m->activateInterval, onStartEnd); s != ZINQ_OK)
        return s;
    if (zinq_status s = arm(m, &m->ageTimer, m->activateInterval, onAgeTimer); s != ZINQ_OK)
        return s;
    sendGroup(m, "START", kParams);
    return ZINQ_OK;
}

// Every timer and group listener goes, and every other member is forgotten; no callback.
// Member locked.
void stopActivity(Member *m)
{
    for (zinqEvent Member::*timer : kTimers) endEvent(m, &(m->*timer));
    // The timer that would have allowed the next prepare is gone with the others.
    m->called_prep_cb = false;
    for (const GroupListen &l : kListens) endEvent(m, &(m->*l.field));
    __zinqHashIterator it;
    _zinqHash_IteratorInit(m->members, &it);
    const void *key = nullptr;
    void *item = nullptr;
    while (_zinqHash_Next(&it, &key, &item)) {
        _zinqHash_RemoveCurrent(&it);
        destroyRemote(m, static_cast<RemoteMember *>(item), false);
    }
}

// Without its daemon the member knows nobody: it counts only itself.
void forgetGroup(Member *m)
{
    m->numActives = m->numBetter = m->numLosing = m->minActWeight = 0;
    m->numBetterResponding = 0;
    m->numMembers = 1;
}

// The transport lost its daemon: the member deactivates and stops. On the member's queue.
void onDisconnected(zinqEvent, zinqMsg, void *closure)
{
    auto *m = static_cast<Member *>(closure);
    HeldMember held(m);
    if (m->invalid || !running(m)) return;
    deactivate(m);
    if (m->invalid) return;
    stopActivity(m);
    forgetGroup(m);
}

// The transport is back: the member starts over, with START and a full starting wait.
void onReconnected(zinqEvent, zinqMsg, void *closure)
{
    auto *m = static_cast<Member *>(closure);
    HeldMember held(m);
    if (m->invalid) return;
    if (running(m)) {
        deactivate(m);
        if (m->invalid) return;
        stopActivity(m);
        forgetGroup(m);
    }
    if (zinq_status s = startActivity(m); s != ZINQ_OK) {
        stopActivity(m);
        _zinq_derror("fault tolerance group %s: the member could not start again: %s",
                     m->groupName, zinqStatus_GetText(s));
    }
}

// The disconnect and reconnect hooks run on the transport's thread: they only post a notice
// to the member's private inbox, so that the work runs on its queue. They resolve the member
// by id without its lock; the inbox names are fixed.
zinq_status postNotice(void *closure, bool disconnect)
{
    void *object = nullptr;
    if (_zinqObjectId_GetEx(idOf(closure), ZINQFT_OBJTYPE_MEMBER, &object, ZINQ_FALSE,
                            ZINQ_FALSE) != ZINQ_OK)
        return ZINQ_OK;
    auto *m = static_cast<Member *>(object);
    zinqMsg notice = nullptr;
    zinq_status s = zinqMsg_Create(&notice);
    if (s == ZINQ_OK) {
        s = zinqMsg_SetSendSubject(notice, disconnect ? m->disconnectInbox : m->reconnectInbox);
        if (s == ZINQ_OK) s = zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, notice);
        zinqMsg_Destroy(notice);
    }
    if (s != ZINQ_OK)
        _zinq_derror("fault tolerance group %s: the %s notice was lost: %s", m->groupName,
                     disconnect ? "disconnect" : "reconnect", zinqStatus_GetText(s));
    _zinqObjectId_ReleaseEx(m, ZINQ_FALSE);
    // A hook that fails would stop the hooks after it.
    return ZINQ_OK;
}

zinq_status onDisconnectHook(zinqTransport, zinqMsg *, void *closure)
{
    return postNotice(closure, true);
}

zinq_status onReconnectHook(zinqTransport, zinqMsg *, void *closure)
{
    return postNotice(closure, false);
}

void dropHook(zinqTransportHook *hook)
{
    if (*hook == nullptr) return;
    zinqTransportHook_Destroy(*hook);
    *hook = nullptr;
}

// The transport is being destroyed: the group hears STOP and the member stops, without a
// deactivate callback. Runs on the destroying thread with the transport's lock given up (under
// the core's global lock when zinq_Close destroys it; see the lock order in member.h).
zinq_status onTransportEnding(zinqTransport, zinqMsg *, void *closure)
{
    MemberRef m;
    if (m.get(idOf(closure), ZINQFT_OBJTYPE_MEMBER, true) != ZINQ_OK || m->invalid) return ZINQ_OK;
    if (m->beforeSessionEndHook != nullptr) {
        dropHook(&m->beforeSessionEndHook);
        sendGroup(m.get(), "STOP", kKeepEnabled);
    }
    stopActivity(m.get());
    return ZINQ_OK;
}

// The private listeners and the hooks go, then the activity. Member locked.
void cleanUp(Member *m)
{
    endEvent(m, &m->disconnectLsn);
    endEvent(m, &m->reconnectLsn);
    dropHook(&m->disconnectHook);
    dropHook(&m->reconnectHook);
    dropHook(&m->beforeSessionEndHook);
    stopActivity(m);
}

// The member's last reference went: no event of it is left.
void freeMember(void *object)
{
    auto *m = static_cast<Member *>(object);
    const zinqId id = m->obj.id;
    const zinqftMemberOnComplete complete = m->completeCB;
    void *arg = m->arg;
    _zinqHash_Destroy(m->members);
    free(m->groupName);
    free(m->memberName);
    free(m->disconnectInbox);
    free(m->reconnectInbox);
    free(m);
    if (complete != nullptr) complete(id, arg);
}

char *inboxOf(zinqTransport transport, zinq_status *status)
{
    char inbox[ZINQFT_SUBJECT_SIZE];
    *status = zinqTransport_CreateInbox(transport, inbox, sizeof inbox);
    if (*status != ZINQ_OK) return nullptr;
    char *copy = strdup(inbox);
    if (copy == nullptr) *status = ZINQ_NO_MEMORY;
    return copy;
}

// The argument checks of a creation, in their order.
zinq_status checkCreate(zinqftMember *member, zinqQueue queue, zinqftMemberCallback callback,
                        zinqTransport transport, const char *groupName, zinq_u16 goal,
                        zinq_f64 hb, zinq_f64 pend, zinq_f64 act)
{
    if (!_zinqft_CoreAccepted()) return ZINQ_VERSION_MISMATCH;
    if (member == nullptr || groupName == nullptr || *groupName == '\0') return ZINQ_INVALID_ARG;
    if (hb == 0 || goal == 0 || act == 0) return ZINQ_INVALID_ARG;
    if (!(hb > 0) || pend < 0 || !(act > 0)) return ZINQ_INVALID_ARG;
    if (callback == nullptr) return ZINQ_INVALID_CALLBACK;
    if (!(hb < act)) return ZINQ_INVALID_ARG;
    if (pend != 0 && !(hb < pend && pend < act)) return ZINQ_INVALID_ARG;
    if (_zinqObjectId_Verify(queue, ZINQ_OBJTYPE_QUEUE) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    if (_zinqObjectId_Verify(transport, ZINQ_OBJTYPE_TRANSPORT) != ZINQ_OK)
        return ZINQ_INVALID_TRANSPORT;
    return ZINQ_OK;
}

// Starts the group activity, the private listeners and the hooks. Member locked.
zinq_status startMember(Member *m, zinqId id)
{
    zinq_status s = startActivity(m);
    if (s == ZINQ_OK)
        s = zinqEvent_CreateListener(&m->disconnectLsn, m->queue, onDisconnected,
                                     ZINQ_ID_PROCESS_TRANSPORT, m->disconnectInbox, m);
    if (s == ZINQ_OK)
        s = zinqEvent_CreateListener(&m->reconnectLsn, m->queue, onReconnected,
                                     ZINQ_ID_PROCESS_TRANSPORT, m->reconnectInbox, m);
    if (s == ZINQ_OK)
        s = zinqTransportHook_CreateDisconnectHook(&m->disconnectHook, m->transport,
                                                   onDisconnectHook, idClosure(id));
    if (s == ZINQ_OK)
        s = zinqTransportHook_CreateReconnectHook(&m->reconnectHook, m->transport,
                                                  onReconnectHook, idClosure(id));
    if (s == ZINQ_OK &&
        zinqTransportHook_CreateBeforeDestroyHook(&m->beforeSessionEndHook, m->transport,
                                                  onTransportEnding, idClosure(id)) != ZINQ_OK)
        m->beforeSessionEndHook = nullptr;
    return s;
}

// SetWeight's work, on the member's queue: the group hears the new weight and the member
// counts again. The closure is the member's id.
void onWeightChange(zinqEvent e, zinqMsg, void *closure)
{
    zinqEvent_DestroyEx(e, nullptr);
    MemberRef m;
    if (m.get(idOf(closure), ZINQFT_OBJTYPE_MEMBER, true) != ZINQ_OK || m->invalid) return;
    if (sendGroup(m.get(), "STATUS", kParams) != ZINQ_OK || m->invalid) return;
    tally(m.get(), false);
    tryToActivate(m.get(), false, false);
}

} // namespace

extern "C" void _zinqftRemoteMember_Release(__zinqftRemoteMember *remote) noexcept
{
    if (remote == nullptr || remote->refs == 0 || --remote->refs != 0) return;
    Member *m = remote->group;
    free(remote->memberName);
    free(remote);
    _zinqObjectId_ReleaseEx(m, ZINQ_FALSE);
}

extern "C" void _zinqftMember_Disable(__zinqftMember *m) noexcept
{
    if (m->disabling) return;
    m->disabling = true;
    m->weight = 0;
    m->numBetter = m->numMembers - 1;
    deactivate(m);
    advisory(m, "ERROR", "DISABLING_MEMBER", nullptr);
    m->disabling = false;
}

extern "C" zinq_status zinqftMember_Create(zinqftMember *member, zinqQueue queue,
                                           zinqftMemberCallback callback, zinqTransport transport,
                                           const char *groupName, zinq_u16 weight,
                                           zinq_u16 activeGoal, zinq_f64 heartbeatInterval,
                                           zinq_f64 preparationInterval,
                                           zinq_f64 activationInterval, void *closure) noexcept
{
    if (zinq_status s = checkCreate(member, queue, callback, transport, groupName, activeGoal,
                                    heartbeatInterval, preparationInterval, activationInterval);
        s != ZINQ_OK)
        return s;
    auto *m = static_cast<Member *>(calloc(1, sizeof(Member)));
    if (m == nullptr) return ZINQ_NO_MEMORY;
    if (_zinqObjectId_CreateInBuffer(m, sizeof *m, ZINQFT_OBJTYPE_MEMBER, freeMember) != ZINQ_OK) {
        free(m);
        return ZINQ_NO_MEMORY;
    }
    m->weight = weight;
    m->maxActives = activeGoal;
    m->hbInterval = heartbeatInterval;
    m->pendingInterval = preparationInterval;
    m->activateInterval = activationInterval;
    m->queue = queue;
    m->userCB = callback;
    m->arg = closure;
    m->transport = transport;
    m->numMembers = 1;
    zinq_status s = ZINQ_OK;
    m->memberName = inboxOf(transport, &s);
    if (s == ZINQ_OK) m->disconnectInbox = inboxOf(ZINQ_ID_PROCESS_TRANSPORT, &s);
    if (s == ZINQ_OK) m->reconnectInbox = inboxOf(ZINQ_ID_PROCESS_TRANSPORT, &s);
    if (s != ZINQ_OK) {
        _zinqObjectId_ReleaseEx(m, ZINQ_FALSE);
        return s;
    }
    m->groupName = strdup(groupName);
    m->members = _zinqHash_Create(8);
    zinqId id = 0;
    if (m->groupName == nullptr || m->members == nullptr || _zinqObjectId_Set(m, &id) != ZINQ_OK) {
        _zinqObjectId_ReleaseEx(m, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    *member = id;
    _zinqObjectId_Lock(m);
    s = startMember(m, id);
    if (s != ZINQ_OK) {
        m->invalid = true;
        cleanUp(m);
    }
    _zinqObjectId_Unlock(m);
    if (s != ZINQ_OK) {
        _zinqObjectId_RemoveObject(m);
        _zinqObjectId_ReleaseEx(m, ZINQ_FALSE);
        return ZINQ_INIT_FAILURE;
    }
    ZINQ_TRACE(TRACE_FT, "zinqftMember_Create(%u, %u, %p, %u, \"%s\", %u, %u, %f, %f, %f, %p)",
               id, queue, reinterpret_cast<void *>(callback), transport, groupName, weight,
               activeGoal, heartbeatInterval, preparationInterval, activationInterval, closure);
    return ZINQ_OK;
}

extern "C" zinq_status zinqftMember_DestroyEx(zinqftMember member,
                                              zinqftMemberOnComplete complete) noexcept
{
    ZINQ_TRACE(TRACE_FT, "zinqftMember_DestroyEx(%u, %p)", member,
               reinterpret_cast<void *>(complete));
    void *object = nullptr;
    if (_zinqObjectId_GetEx(member, ZINQFT_OBJTYPE_MEMBER, &object, ZINQ_TRUE, ZINQ_TRUE) !=
        ZINQ_OK)
        return ZINQ_INVALID_ARG;
    auto *m = static_cast<Member *>(object);
    if (m->beforeSessionEndHook != nullptr) {
        dropHook(&m->beforeSessionEndHook);
        sendGroup(m, "STOP", kKeepEnabled);
    }
    m->invalid = true;
    m->completeCB = complete;
    cleanUp(m);
    // The id registry's reference went with the lookup; this one was the creation's.
    _zinqObjectId_ReleaseEx(m, ZINQ_TRUE);
    return ZINQ_OK;
}

extern "C" zinq_status zinqftMember_Destroy(zinqftMember member) noexcept
{
    ZINQ_TRACE(TRACE_FT, "zinqftMember_Destroy(%u)", member);
    return zinqftMember_DestroyEx(member, nullptr);
}

extern "C" zinq_status zinqftMember_GetQueue(zinqftMember member, zinqQueue *queue) noexcept
{
    ZINQ_TRACE(TRACE_FT, "zinqftMember_GetQueue(%u, %p)", member, static_cast<void *>(queue));
    return zinq::ftGet(member, ZINQFT_OBJTYPE_MEMBER, queue, &Member::queue);
}

extern "C" zinq_status zinqftMember_GetTransport(zinqftMember member,
                                                 zinqTransport *transport) noexcept
{
    ZINQ_TRACE(TRACE_FT, "zinqftMember_GetTransport(%u, %p)", member,
               static_cast<void *>(transport));
    return zinq::ftGet(member, ZINQFT_OBJTYPE_MEMBER, transport, &Member::transport);
}

extern "C" zinq_status zinqftMember_GetGroupName(zinqftMember member,
                                                 const char **groupName) noexcept
{
    ZINQ_TRACE(TRACE_FT, "zinqftMember_GetGroupName(%u, %p)", member,
               static_cast<void *>(groupName));
    return zinq::ftGet(member, ZINQFT_OBJTYPE_MEMBER, groupName, &Member::groupName);
}

extern "C" zinq_status zinqftMember_GetWeight(zinqftMember member, zinq_u16 *weight) noexcept
{
    ZINQ_TRACE(TRACE_FT, "zinqftMember_GetWeight(%u, %p)", member, static_cast<void *>(weight));
    return zinq::ftGet(member, ZINQFT_OBJTYPE_MEMBER, weight, &Member::weight);
}

extern "C" zinq_status zinqftMember_SetWeight(zinqftMember member, zinq_u16 weight) noexcept
{
    ZINQ_TRACE(TRACE_FT, "zinqftMember_SetWeight(%u, %u)", member, weight);
    MemberRef m;
    if (m.get(member, ZINQFT_OBJTYPE_MEMBER, true) != ZINQ_OK) return ZINQ_INVALID_ARG;
    if (m->weight == weight) return ZINQ_OK;
    m->weight = weight;
    zinqEvent e = 0;
    return zinqEvent_CreateTimer(&e, m->queue, onWeightChange, 0, idClosure(member));
}
