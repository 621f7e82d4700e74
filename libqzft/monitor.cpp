// Fault-tolerance group monitors: counting members from ACTIVE_HB and ACTIVE_START, forgetting
// them on STOP, ACTIVE_STOP, silence or the end of their process.
#include "libqzft/monitor.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/log.h"
#include "libqz/msg/trace.h"
#include "libqzft/group.h"
#include "zinq/msg.h"

namespace {

using Monitor = __zinqftMonitor;
using CountedMember = __zinqftRemote;

// The monitor, referenced and locked for a handler. unlock() gives up the lock early and keeps
// the reference, so that the callback can be called unlocked on a monitor that still lives.
class HeldMonitor {
public:
    explicit HeldMonitor(Monitor *m) : m_(m)
    {
        _zinqObjectId_Retain(m_);
        _zinqObjectId_Lock(m_);
    }
    ~HeldMonitor() { _zinqObjectId_ReleaseEx(m_, locked_ ? ZINQ_TRUE : ZINQ_FALSE); }
    HeldMonitor(const HeldMonitor &) = delete;
    HeldMonitor &operator=(const HeldMonitor &) = delete;
    void unlock()
    {
        if (locked_) _zinqObjectId_Unlock(m_);
        locked_ = false;
    }

private:
    Monitor *m_;
    bool locked_ = true;
};

bool gone(Monitor *m)
{
    return _zinqObjectId_IsInvalid(m) != 0;
}

void tell(Monitor *m, zinq_u32 count)
{
    m->userCB(m->obj.id, m->groupName, count, m->arg);
}

void monitorEventGone(zinqEvent, void *closure)
{
    _zinqObjectId_ReleaseEx(closure, ZINQ_FALSE);
}

// Destroys a listener of the monitor; it keeps the monitor until its completion.
void endListener(Monitor *m, zinqEvent *field)
{
    const zinqEvent e = *field;
    if (e == 0) return;
    *field = 0;
    _zinqObjectId_Retain(m);
    if (zinqEvent_DestroyEx(e, monitorEventGone) != ZINQ_OK) _zinqObjectId_ReleaseEx(m, ZINQ_FALSE);
}

// The completion of a counted member's timer or inbox monitor: the reference it held goes,
// under the monitor's lock.
void countedGone(CountedMember *r)
{
    HeldMonitor held(r->monitor);
    _zinqftRemote_Release(r);
}

void countedEventGone(zinqEvent, void *closure)
{
    countedGone(static_cast<CountedMember *>(closure));
}

void countedMonitorGone(zinqInboxMonitor, void *closure)
{
    countedGone(static_cast<CountedMember *>(closure));
}

// Takes a counted member out (with `inTable` out of the table too); the new count. Its timer
// and inbox monitor keep the record until their completions. Monitor locked.
zinq_u32 forget(Monitor *m, CountedMember *r, bool inTable)
{
    r->forgotten = true;
    zinq::heardUnlink(r);
    if (inTable) _zinqHash_Set(m->members, r->memberName, 0, 0, ZINQ_FALSE, nullptr);
    if (zinqInboxMonitor watch = r->IBMonitor; watch != nullptr) {
        r->IBMonitor = nullptr;
        if (zinqInboxMonitor_DestroyEx(watch, countedMonitorGone) != ZINQ_OK)
            _zinqftRemote_Release(r);
    }
    if (const zinqEvent e = r->lostTimer; e != 0) {
        r->lostTimer = 0;
        _zinqftRemote_Retain(r);
        if (zinqEvent_DestroyEx(e, countedEventGone) != ZINQ_OK) _zinqftRemote_Release(r);
    }
    _zinqftRemote_Release(r);
    if (m->numActives > 0) --m->numActives;
    return m->numActives;
}

// The name a group message's sender goes by; NULL when the message is ignored.
const char *senderOf(zinqMsg msg)
{
    const char *send = nullptr, *reply = nullptr;
    if (!_zinqft_Subjects(msg, &send, &reply)) return nullptr;
    return _zinqft_MemberName(reply);
}

void onGone(zinqInboxMonitor, void *closure);
void onSilence(zinqEvent e, zinqMsg, void *closure);

// A record for a member heard from for the first time, stored and watched; NULL when it
// could not be completed (nothing is kept then). Monitor locked.
CountedMember *count(Monitor *m, const char *name)
{
    auto *r = static_cast<CountedMember *>(calloc(1, sizeof(CountedMember)));
    if (r == nullptr) return nullptr;
    r->references = 1;
    r->monitor = m;
    _zinqObjectId_Retain(m);
    r->memberName = strdup(name);
    if (r->memberName == nullptr || !_zinqHash_Set(m->members, r->memberName, 0, 0, ZINQ_FALSE, r)) {
        _zinqftRemote_Release(r);
        return nullptr;
    }
    bool made = zinqInboxMonitor_Create(&r->IBMonitor, m->queue, onGone, m->transport,
                                        r->memberName, r) == ZINQ_OK;
    if (made) {
        _zinqftRemote_Retain(r); // the inbox monitor's, until its completion
    } else {
        r->IBMonitor = nullptr;
    }
    // A lost interval of 0 sets no silence limit: a timer of interval 0 would forget the member
    // right after counting it.
    if (made && m->lostInterval > 0)
        made = zinqEvent_CreateTimer(&r->lostTimer, m->queue, onSilence,
                                     _zinqft_Armed(m->lostInterval), r) == ZINQ_OK;
    if (!made) {
        ++m->numActives; // forget() takes it off again
        forget(m, r, true);
        return nullptr;
    }
    ++m->numActives;
    zinq::heardAppend(&m->heard, r);
    return r;
}

// The table is full: the member whose last heartbeat is the oldest is forgotten to make room
// for a new one, so that strangers inventing names (with a lost interval of 0 nothing else ever
// forgets them) never keep a real member from being counted. The count after it; monitor
// locked, `heard` not empty.
zinq_u32 makeRoom(Monitor *m)
{
    if (!m->boundLogged) {
        m->boundLogged = true;
        _zinq_derror("fault tolerance monitor of %s: %u members counted, the one heard from "
                     "longest ago makes room for each new one",
                     m->groupName, ZINQFT_MAX_PEERS);
    }
    return forget(m, m->heard.oldest, true);
}

// ACTIVE_HB and ACTIVE_START: a member not yet counted is counted (and the callback told,
// after the one it replaces when the table is full); one already counted has its silence
// limit restarted.
void onHeartbeat(zinqEvent, zinqMsg msg, void *closure)
{
    const char *name = senderOf(msg);
    if (name == nullptr) return;
    auto *m = static_cast<Monitor *>(closure);
    HeldMonitor held(m);
    if (gone(m)) return;
    if (auto *known = static_cast<CountedMember *>(_zinqHash_Get(m->members, name, 0, 0))) {
        zinq::heardAppend(&m->heard, known);
        if (known->lostTimer != 0)
            zinqEvent_ResetTimerInterval(known->lostTimer, _zinqft_Armed(m->lostInterval));
        return;
    }
    zinq_u32 counts[2];
    zinq_u32 changes = 0;
    if (m->members->nU >= ZINQFT_MAX_PEERS && m->heard.oldest != nullptr)
        counts[changes++] = makeRoom(m);
    if (count(m, name) != nullptr) counts[changes++] = m->numActives;
    held.unlock();
    for (zinq_u32 i = 0; i < changes; ++i) tell(m, counts[i]);
}

// STOP and ACTIVE_STOP: a counted member is forgotten; others change nothing.
void onStopOrActiveStop(zinqEvent, zinqMsg msg, void *closure)
{
    const char *name = senderOf(msg);
    if (name == nullptr) return;
    auto *m = static_cast<Monitor *>(closure);
    HeldMonitor held(m);
    if (gone(m)) return;
    auto *r = static_cast<CountedMember *>(_zinqHash_Get(m->members, name, 0, 0));
    if (r == nullptr) return;
    const zinq_u32 now = forget(m, r, true);
    held.unlock();
    tell(m, now);
}

// A member's process or host is gone, or it was silent for the lost interval.
void forgetFrom(CountedMember *r, zinqEvent fired)
{
    Monitor *m = r->monitor;
    HeldMonitor held(m);
    if (gone(m) || r->forgotten || (fired != 0 && fired != r->lostTimer)) return;
    const zinq_u32 now = forget(m, r, true);
    held.unlock();
    tell(m, now);
}

void onGone(zinqInboxMonitor, void *closure)
{
    forgetFrom(static_cast<CountedMember *>(closure), 0);
}

void onSilence(zinqEvent e, zinqMsg, void *closure)
{
    if (e != 0) forgetFrom(static_cast<CountedMember *>(closure), e);
}

void freeMonitor(void *object)
{
    auto *m = static_cast<Monitor *>(object);
    const zinqId id = m->obj.id;
    const zinqftMonitorOnComplete complete = m->completeCB;
    void *arg = m->arg;
    _zinqHash_Destroy(m->members);
    free(m->groupName);
    free(m);
    if (complete != nullptr) complete(id, arg);
}

zinq_status listen(Monitor *m, zinqEvent *field, const char *kind, zinqEventCallback callback)
{
    char subject[ZINQFT_SUBJECT_SIZE];
    _zinqft_FormatSubject(subject, kind, m->groupName);
    return zinqEvent_CreateListener(field, m->queue, callback, m->transport, subject, m);
}

} // namespace

extern "C" void _zinqftRemote_Retain(__zinqftRemote *remote) noexcept
{
    if (remote != nullptr) ++remote->references;
}

extern "C" void _zinqftRemote_Release(__zinqftRemote *remote) noexcept
{
    if (remote == nullptr || remote->references == 0 || --remote->references != 0) return;
    Monitor *m = remote->monitor;
    free(remote->memberName);
    free(remote);
    _zinqObjectId_ReleaseEx(m, ZINQ_FALSE);
}

extern "C" zinq_status zinqftMonitor_Create(zinqftMonitor *monitor, zinqQueue queue,
                                            zinqftMonitorCallback callback,
                                            zinqTransport transport, const char *groupName,
                                            zinq_f64 lostInterval, void *closure) noexcept
{
    if (!_zinqft_CoreAccepted()) return ZINQ_VERSION_MISMATCH;
    if (monitor == nullptr || groupName == nullptr || *groupName == '\0' || !(lostInterval >= 0))
        return ZINQ_INVALID_ARG;
    if (callback == nullptr) return ZINQ_INVALID_CALLBACK;
    if (_zinqObjectId_Verify(queue, ZINQ_OBJTYPE_QUEUE) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    if (_zinqObjectId_Verify(transport, ZINQ_OBJTYPE_TRANSPORT) != ZINQ_OK)
        return ZINQ_INVALID_TRANSPORT;
    auto *m = static_cast<Monitor *>(calloc(1, sizeof(Monitor)));
    if (m == nullptr) return ZINQ_NO_MEMORY;
    if (_zinqObjectId_CreateInBuffer(m, sizeof *m, ZINQFT_OBJTYPE_MONITOR, freeMonitor) !=
        ZINQ_OK) {
        free(m);
        return ZINQ_NO_MEMORY;
    }
    m->transport = transport;
    m->queue = queue;
    m->lostInterval = lostInterval;
    m->userCB = callback;
    m->arg = closure;
    m->groupName = strdup(groupName);
    // The table first: a listener may deliver as soon as it exists.
    m->members = _zinqHash_Create(4);
    zinqId id = 0;
    if (m->groupName == nullptr || m->members == nullptr || _zinqObjectId_Set(m, &id) != ZINQ_OK) {
        _zinqObjectId_ReleaseEx(m, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    *monitor = id;
    zinq_status s;
    {
        _zinqObjectId_Lock(m);
        s = listen(m, &m->stopLsn, "STOP", onStopOrActiveStop);
        if (s == ZINQ_OK) s = listen(m, &m->actStopLsn, "ACTIVE_STOP", onStopOrActiveStop);
        if (s == ZINQ_OK) s = listen(m, &m->hbLsn, "ACTIVE_HB", onHeartbeat);
        if (s == ZINQ_OK) s = listen(m, &m->actStartLsn, "ACTIVE_START", onHeartbeat);
        _zinqObjectId_Unlock(m);
    }
    if (s != ZINQ_OK) {
        zinqftMonitor_Destroy(id);
        return ZINQ_INIT_FAILURE;
    }
    ZINQ_TRACE(TRACE_FT, "zinqftMonitor_Create(%u, %u, %p, %u, \"%s\", %f, %p)", id, queue,
               reinterpret_cast<void *>(callback), transport, groupName, lostInterval, closure);
    return ZINQ_OK;
}

extern "C" zinq_status zinqftMonitor_DestroyEx(zinqftMonitor monitor,
                                               zinqftMonitorOnComplete complete) noexcept
{
    ZINQ_TRACE(TRACE_FT, "zinqftMonitor_DestroyEx(%u, %p)", monitor,
               reinterpret_cast<void *>(complete));
    void *object = nullptr;
    if (_zinqObjectId_GetEx(monitor, ZINQFT_OBJTYPE_MONITOR, &object, ZINQ_TRUE, ZINQ_TRUE) !=
        ZINQ_OK)
        return ZINQ_INVALID_ARG;
    auto *m = static_cast<Monitor *>(object);
    m->completeCB = complete;
    endListener(m, &m->stopLsn);
    endListener(m, &m->hbLsn);
    endListener(m, &m->actStartLsn);
    endListener(m, &m->actStopLsn);
    // Every counted member goes; the callback hears each step down once the lock is given up.
    const zinq_u32 before = m->numActives;
    zinq_u32 forgotten = 0;
    __zinqHashIterator it;
    _zinqHash_IteratorInit(m->members, &it);
    const void *key = nullptr;
    void *item = nullptr;
    while (_zinqHash_Next(&it, &key, &item)) {
        _zinqHash_RemoveCurrent(&it);
        forget(m, static_cast<CountedMember *>(item), false);
        ++forgotten;
    }
    _zinqObjectId_Unlock(m);
    for (zinq_u32 i = 1; i <= forgotten && i <= before; ++i) tell(m, before - i);
    // The lookup's reference; the registry's went with the lookup.
    _zinqObjectId_ReleaseEx(m, ZINQ_FALSE);
    return ZINQ_OK;
}

extern "C" zinq_status zinqftMonitor_Destroy(zinqftMonitor monitor) noexcept
{
    ZINQ_TRACE(TRACE_FT, "zinqftMonitor_Destroy(%u)", monitor);
    return zinqftMonitor_DestroyEx(monitor, nullptr);
}

extern "C" zinq_status zinqftMonitor_GetQueue(zinqftMonitor monitor, zinqQueue *queue) noexcept
{
    ZINQ_TRACE(TRACE_FT, "zinqftMonitor_GetQueue(%u, %p)", monitor, static_cast<void *>(queue));
    return zinq::ftGet(monitor, ZINQFT_OBJTYPE_MONITOR, queue, &Monitor::queue);
}

extern "C" zinq_status zinqftMonitor_GetTransport(zinqftMonitor monitor,
                                                  zinqTransport *transport) noexcept
{
    ZINQ_TRACE(TRACE_FT, "zinqftMonitor_GetTransport(%u, %p)", monitor,
               static_cast<void *>(transport));
    return zinq::ftGet(monitor, ZINQFT_OBJTYPE_MONITOR, transport, &Monitor::transport);
}

extern "C" zinq_status zinqftMonitor_GetGroupName(zinqftMonitor monitor,
                                                  const char **groupName) noexcept
{
    ZINQ_TRACE(TRACE_FT, "zinqftMonitor_GetGroupName(%u, %p)", monitor,
               static_cast<void *>(groupName));
    return zinq::ftGet(monitor, ZINQFT_OBJTYPE_MONITOR, groupName, &Monitor::groupName);
}
