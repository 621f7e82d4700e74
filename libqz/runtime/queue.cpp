// Queues: creation and settings, admission of messages (posting, limit policies, discarding),
// queue groups and poll queues.
#include "libqz/runtime/queue.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libqz/base/clock.h"
#include "libqz/base/log.h"
#include "libqz/msg/msg.h"
#include "libqz/runtime/evmgr.h"
#include "libqz/runtime/open.h"
#include "libqz/msg/trace.h"
#include "zinq/transport.h"

namespace {

using QueueRef = zinq::ObjectRef<__zinqQueue>;
using GroupRef = zinq::ObjectRef<__zinqQueueGroup>;
using EventRef = zinq::ObjectRef<__zinqEvent>;

// Shared by zinqQueue_Create and _zinqPollQueue_Create. It is a literal, so a queue carries it
// with heapName false and nobody frees it; zinqQueue_SetName replaces it with an allocated copy.
constexpr const char *kDefaultName = "zinqQueue";
// Group ids copied on the stack per post; longer lists take an allocated copy.
constexpr zinq_u32 kStackGroups = 32;

// Takes no lock, so the answer can be out of date as soon as it is given. waitForMessages
// therefore asks again after every wake.
bool libraryOpen() { return __libzinqGlobal__.open.load(std::memory_order_acquire); }

// The pointer arrays hold the ids themselves, widened to pointer size. Such an item must never be
// dereferenced or freed, and itemId turns it back.
void *idItem(zinqId id) { return reinterpret_cast<void *>(static_cast<uintptr_t>(id)); }
zinqId itemId(const void *item) { return static_cast<zinqId>(reinterpret_cast<uintptr_t>(item)); }

void releaseMsg(void *m) { _zinqMsg_Release(static_cast<zinqMsg>(m)); }

// Stores the event's id rather than its address, since the event may be destroyed while the
// message waits. Readers look the id up again and drop the message when the event is gone. The
// closure is the one the event has at posting time.
void markMsg(zinqMsg m, _zinqEvent ev)
{
    m->eventId = _zinqObjectId_GetId(ev);
    m->closure = ev->arg;
}

// Pending plus consolidated messages. Queue lock held; takes `consLock` briefly, so it must
// not run while an event lock is held.
zinq_u32 queueLength(_zinqQueue q)
{
    // discardUpTo moves messages from `events` to `consEvents` under this lock. Holding it over
    // both reads keeps a message in transit from being counted twice or missed.
    zinq::MutexLock cons(q->consLock);
    return q->events->nU + q->consEvents->nU;
}

// A copy of the queue's group list taken under the queue lock, signalled after the queue
// lock is released (group locks come before queue locks).
class GroupList {
public:
    GroupList() noexcept = default;
    // `ids_` may point into the object's own `stack_` or at a block it must free. A memberwise
    // copy would point into another object or free the block twice.
    GroupList(const GroupList &) = delete;
    GroupList &operator=(const GroupList &) = delete;
    ~GroupList()
    {
        if (ids_ != stack_) free(ids_);
    }

    // Queue lock held. When a long list cannot be copied no group is woken.
    void copyFrom(_zinqQueue q) noexcept
    {
        count_ = 0;
        if (q->groups == nullptr || q->groups->nU == 0) return;
        zinq_u32 n = q->groups->nU;
        // 32 ids still fit in `stack_`; 33 take an allocated block, which the destructor
        // recognises because `ids_` then differs from `stack_`.
        if (n > kStackGroups) {
            ids_ = static_cast<zinqId *>(malloc(n * sizeof(zinqId)));
            if (ids_ == nullptr) {
                // `count_` is still 0, so signal does nothing. The messages stay queued; only the
                // wake-up of the groups is lost.
                ids_ = stack_;
                return;
            }
        }
        for (zinq_u32 i = 0; i < n; ++i) ids_[i] = itemId(q->groups->a[i]);
        count_ = n;
    }

    // No queue lock held: wakes each group `times` times.
    void signal(zinq_u32 times) const noexcept
    {
        for (zinq_u32 i = 0; i < count_; ++i) {
            GroupRef grp;
            // The group may have been destroyed since the ids were copied, so a failed lookup is
            // skipped. The signal is given with the group's lock held.
            if (grp.get(ids_[i], ZINQ_OBJTYPE_QUEUEGROUP, true) != ZINQ_OK) continue;
            for (zinq_u32 t = 0; t < times; ++t) _zinqCondition_Signal(&grp->signal);
        }
    }

private:
    zinqId stack_[kStackGroups];
    zinqId *ids_ = stack_;
    zinq_u32 count_ = 0;
};

// Reports the overflow on the intra-process transport. No runtime lock may be held: the
// advisory is itself delivered to listeners, perhaps on this very queue.
void sendLimitAdvisory(const char *queueName)
{
    zinqTransport_SendAdvisory(ZINQ_ID_PROCESS_TRANSPORT, "WARN", "SYSTEM",
                               "QUEUE.LIMIT_EXCEEDED", queueName);
}

// The queue's name, copied under the queue lock so that it survives a rename after the lock
// is given up.
void copyName(_zinqQueue q, char *out, size_t size)
{
    const char *name = q->name != nullptr ? q->name : "";
    size_t n = strlen(name);
    // Cuts a long name: with a 256-byte buffer, 300 characters become 255 and the terminator goes
    // to index 255. `size` must be at least 1, or size - 1 would wrap.
    if (n >= size) n = size - 1;
    memcpy(out, name, n);
    out[n] = '\0';
}

// One discard pass of at most `amount` messages. Queue lock held, no event lock.
void discardUpTo(_zinqQueue queue, zinqQueueLimitPolicy direction, zinq_u32 amount) noexcept;

// A message joins the queue's waiting ones. Queue lock held.
void joined(_zinqQueue q, zinqMsg m)
{
    // _zinqQueue_MessageLeft takes the same `mem_used` off again. The size must not change while
    // the message waits, or the total drifts away from what the queue really holds.
    q->heldBytes.fetch_add(m->mem_used, std::memory_order_relaxed);
}

// Past its byte bound the queue drops its oldest listener messages until it is within it
// again. True for the first drop of a minute, which is logged here and told by the advisory
// that the caller sends once it has given up the lock. Queue lock held, no event lock.
bool holdByteBound(_zinqQueue q) noexcept;

// The overflow rule of a single post, queue and event locked (the caller's references keep
// both records). True: go on posting; false: the message was dropped and both locks are
// released. `eventRef` and `queueRef` are relocked where the rule gives them up.
bool applyOverflow(QueueRef &q, EventRef &ev)
{
    _zinqEvent e = ev.get();
    bool listener = e->subtype == ZINQ_EVENT_LISTENER;
    zinqMsg examined = nullptr;
    // Taking the newest message off the listener's own list hides it from other posts while the
    // locks are given up below. It is pushed back at the end if the post is to go on.
    if (listener && e->spec.listener.msgQ != nullptr)
        examined = static_cast<zinqMsg>(_zinqDpq_PopLast(e->spec.listener.msgQ));

    if (examined != nullptr && _zinqMsg_LimitExceeded(examined)) {
        // The queue-limit advisory itself: never dropped, and no advisory about it. It takes
        // the place of one message discarded in the queue's direction (the newest under NEW),
        // so that the queue stays bounded while the application's discard amount stays as set.
        ev.unlock();
        // Calls discardUpTo directly because _zinqQueue_DiscardEvents does nothing under NEW,
        // where a place has to be made as well. The event lock is released first since discardUpTo
        // takes `consLock`, which comes before event locks.
        discardUpTo(q.get(),
                    q->policy == ZINQQUEUE_DISCARD_FIRST ? ZINQQUEUE_DISCARD_FIRST
                                                         : ZINQQUEUE_DISCARD_LAST,
                    1);
        ev.lock();
        _zinqDpq_Push(e->spec.listener.msgQ, examined);
        return true;
    }

    char name[256];
    copyName(q.get(), name, sizeof name);
    // The policy is read once, before the locks are given up. zinqQueue_SetLimitPolicy may change
    // it meanwhile, and the decision after relocking must match the policy under which the
    // overflow was found.
    zinqQueueLimitPolicy policy = q->policy;
    ev.unlock();
    if (policy == ZINQQUEUE_DISCARD_FIRST || policy == ZINQQUEUE_DISCARD_LAST)
        _zinqQueue_DiscardEvents(q.get());
    q.unlock();
    sendLimitAdvisory(name);
    // Relocked in the fixed order, queue before event. The caller's references keep both records
    // alive in between, but other posts may have changed the queue.
    q.lock();
    ev.lock();

    // Only a listener message under NEW is dropped. With a limit of 10 and 10 waiting, a listener
    // message is released here, while a timer occurrence goes on and makes 11.
    if (policy != ZINQQUEUE_DISCARD_NEW || !listener) {
        // When the push back fails the message is released, and the post goes on with whatever the
        // listener's list still holds, possibly nothing.
        if (examined != nullptr && !_zinqDpq_Push(e->spec.listener.msgQ, examined))
            _zinqMsg_Release(examined);
        return true;
    }
    if (examined != nullptr) _zinqMsg_Release(examined);
    ev.unlock();
    q.unlock();
    return false;
}

// The waiting part of a poll-queue read: queue locked once. 0 when messages are there.
zinq_status waitForMessages(QueueRef &q, zinq_f64 wait)
{
    zinq_f64 start = 0;
    bool started = false;
    // `wait` is in seconds: 0 only looks, a negative value waits without limit and a positive one
    // is a timeout. The condition is tested again after each wake, because another reader may have
    // taken the message first.
    while (q->events->nU == 0) {
        if (wait == 0) return ZINQ_TIMEOUT;
        zinq_status s;
        // _zinqEvent_Post signals only when this count is not 0, and _zinqQueue_PostMultiple gives
        // no more signals than it says. It must be raised under the queue lock before the wait, or
        // a post could skip the wake-up.
        ++q->waiting;
        if (wait < 0) {
            s = _zinqObjectId_Wait(q.get(), &q->signal);
        } else {
            zinq_f64 left = wait;
            if (started) {
                zinq_f64 now = 0;
                _zinq_GetCurrentTimeAsDouble(&now);
                // `start` is read after the first wake that found no message; until then the full
                // `wait` applies. With a wait of 5 and `start` at 100, a wake at 102 leaves 5 -
                // (102 - 100) = 3 seconds.
                left = wait - (now - start);
            }
            s = left < 0 ? ZINQ_TIMEOUT : _zinqObjectId_TimedWait(q.get(), &q->signal, left);
        }
        --q->waiting;
        // The lock was given up during the wait, so the library may have closed or the queue may
        // have been destroyed. These tests come before the wait's own result, so that a wake by
        // zinqQueue_DestroyEx is not taken for an ordinary one.
        if (!libraryOpen()) return ZINQ_NOT_INITIALIZED;
        if (_zinqObjectId_IsInvalid(q.get())) return ZINQ_INVALID_QUEUE;
        // A timeout ends the read even if a message arrived at the same moment; that message stays
        // queued for the next read. An interrupted wait counts as a wake and goes round again.
        if (s == ZINQ_TIMEOUT) return s;
        if (s != ZINQ_OK && s != ZINQ_INTR) return s;
        if (q->events->nU == 0 && !started && wait > 0) {
            _zinq_GetCurrentTimeAsDouble(&start);
            started = true;
        }
    }
    return ZINQ_OK;
}

// Hands a message read from a poll queue to the caller, who owns it from now on.
void handOut(zinqMsg m)
{
    _zinqMsg_CreateLock(m);
    _zinqMsg_EnableDestroy(m);
}

} // namespace

extern "C" zinq_status _zinqQueue_CreateInternalImpl(zinqQueue *queue, zinqId fixedId,
                                                     const char *name,
                                                     zinqQueueType qType) noexcept
{
    if (queue == nullptr) return ZINQ_INVALID_ARG;
    auto *q = static_cast<_zinqQueue>(malloc(sizeof(__zinqQueue)));
    if (q == nullptr) return ZINQ_NO_MEMORY;
    if (_zinqObjectId_CreateInBuffer(q, sizeof *q, ZINQ_OBJTYPE_QUEUE, _zinqQueue_Free) !=
        ZINQ_OK) {
        // Until _zinqObjectId_CreateInBuffer succeeds the block is plain memory and is freed
        // directly. After that, failures go through _zinqObjectId_ReleaseEx, so that
        // _zinqQueue_Free also takes down what was made.
        free(q);
        return ZINQ_NO_MEMORY;
    }
    // The name is kept, not copied, and heapName false stops _zinqQueue_Free from freeing it. The
    // caller must pass a string that outlives the queue, such as a literal.
    q->name = const_cast<char *>(name);
    q->heapName = false;
    q->priority = 1;
    q->qType = qType;
    q->heldBytes.store(0, std::memory_order_relaxed);
    q->byteBound = 0;
    q->boundLogged = 0;
    q->events = _zinqDpq_Create(8);
    q->consEvents = _zinqDpq_Create(8);
    bool ok = q->events != nullptr && q->consEvents != nullptr &&
              _zinqMutex_CreateInBuffer(&q->consLock, sizeof q->consLock) == ZINQ_OK &&
              _zinqCondition_CreateInBuffer(&q->signal, sizeof q->signal) == ZINQ_OK;
    zinqId id = fixedId;
    // The id is registered last, so no other thread can look up a half-built queue. A fixed id is
    // claimed as it stands; with 0 the registry chooses one and stores it in `id`.
    if (ok)
        ok = (fixedId != 0 ? _zinqObjectId_SetPrivileged(q, fixedId) : _zinqObjectId_Set(q, &id)) ==
             ZINQ_OK;
    if (!ok) {
        _zinqObjectId_ReleaseEx(q, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    *queue = id;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqQueue_CreateInternal(zinqQueue *queue, zinqId fixedId,
                                                 const char *name) noexcept
{
    return _zinqQueue_CreateInternalImpl(queue, fixedId, name, ZINQ_EVENTQUEUE);
}

// The last reference is gone: nobody else can reach the record.
extern "C" void _zinqQueue_Free(void *queue) noexcept
{
    auto *q = static_cast<_zinqQueue>(queue);
    // Either list may be null, because a failed creation releases the record too. Messages still
    // waiting are released here without updating `heldBytes`, which goes with the record.
    for (_zinqDpq d : {q->consEvents, q->events}) {
        if (d == nullptr) continue;
        while (void *m = _zinqDpq_Pop(d)) releaseMsg(m);
        _zinqDpq_Destroy(d);
    }
    _zinqCondition_Destroy(&q->signal);
    _zinqDpa_Destroy(q->groups);
    _zinqMutex_Destroy(&q->consLock);
    if (q->heapName) free(q->name);
    free(q);
}

extern "C" zinq_status zinqQueue_Create(zinqQueue *queue) noexcept
{
    // The open check is here and not in _zinqQueue_CreateInternal, because openRuntime makes
    // queues 1 and 4 before `open` is set.
    if (!libraryOpen()) return ZINQ_NOT_INITIALIZED;
    if (queue == nullptr) return ZINQ_INVALID_ARG;
    zinq_status s = _zinqQueue_CreateInternal(queue, 0, kDefaultName);
    if (s == ZINQ_OK) ZINQ_TRACE(TRACE_QUEUE, "zinqQueue_Create(%u)", *queue);
    return s;
}

extern "C" zinq_status _zinqPollQueue_Create(zinqQueue *queue) noexcept
{
    if (!libraryOpen()) return ZINQ_NOT_INITIALIZED;
    if (queue == nullptr) return ZINQ_INVALID_ARG;
    zinq_status s = _zinqQueue_CreateInternalImpl(queue, 0, kDefaultName, ZINQ_POLLQUEUE);
    if (s == ZINQ_OK) ZINQ_TRACE(TRACE_QUEUE, "zinqQueue_CreateSynchronous(%u)", *queue);
    return s;
}

extern "C" zinq_status zinqQueue_DestroyEx(zinqQueue queue, zinqQueueOnComplete completion,
                                           void *closure) noexcept
{
    // Queue 1 can go only while the library is not open: when openRuntime undoes a failed start,
    // or in the last close, which clears `open` first.
    if (queue == ZINQ_ID_DEFAULT_QUEUE && libraryOpen()) return ZINQ_NOT_PERMITTED;
    QueueRef q;
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, true, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    ZINQ_TRACE(TRACE_QUEUE, "zinqQueue_DestroyEx(%u, %p, %p)", queue,
               reinterpret_cast<void *>(completion), closure);
    _zinqDpa groups;
    bool callNow = false;
    {
        zinq::MutexLock cons(q->consLock);
        // Detaches the list so that the groups can be told after the locks are gone. From here on
        // this function owns it and destroys it below.
        groups = q->groups;
        q->groups = nullptr;
        // Waiting dispatchers wake and find the queue invalid.
        _zinqCondition_Broadcast(&q->signal);
        if (completion != nullptr) {
            // With callbacks still running the completion is stored on the record for later.
            // Otherwise it is called from here, but only after all locks are given up. A null
            // completion is simply not reported.
            if (q->callback_count != 0) {
                q->completeCB = completion;
                q->arg = closure;
            } else {
                callNow = true;
            }
        }
    }
    // Must come before zinqQueueGroup_Remove, which locks the group: a group's lock comes before a
    // queue's lock, and holding the queue here could deadlock with zinqQueueGroup_Add.
    q.release();
    if (groups != nullptr) {
        for (zinq_u32 i = 0; i < groups->nU; ++i)
            zinqQueueGroup_Remove(itemId(groups->a[i]), queue);
        _zinqDpa_Destroy(groups);
    }
    // No runtime lock is held here.
    if (callNow) completion(queue, closure);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqPollQueue_Destroy(zinqQueue queue) noexcept
{
    return zinqQueue_DestroyEx(queue, nullptr, nullptr);
}

// Counts both lists, so messages already moved to `consEvents` are included. The number is a
// snapshot and may be out of date when the caller reads it.
extern "C" zinq_status zinqQueue_GetCount(zinqQueue queue, zinq_u32 *count) noexcept
{
    if (count == nullptr) return ZINQ_INVALID_ARG;
    QueueRef q;
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    *count = queueLength(q.get());
    return ZINQ_OK;
}

extern "C" zinq_status _zinqPollQueue_GetCount(zinqQueue queue, zinq_u32 *count) noexcept
{
    return zinqQueue_GetCount(queue, count);
}

extern "C" zinq_status zinqQueue_GetPriority(zinqQueue queue, zinq_u32 *priority) noexcept
{
    if (priority == nullptr) return ZINQ_INVALID_ARG;
    QueueRef q;
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    *priority = q->priority;
    return ZINQ_OK;
}

extern "C" zinq_status zinqQueue_SetPriority(zinqQueue queue, zinq_u32 priority) noexcept
{
    QueueRef q;
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    ZINQ_TRACE(TRACE_QUEUE, "zinqQueue_SetPriority(%u, %u)", queue, priority);
    // An unchanged priority returns early, which spares the groups a needless re-sort.
    if (q->priority == priority) return ZINQ_OK;
    q->priority = priority;
    // Groups are re-sorted without the queue lock: a group's lock comes first.
    zinqId ids[kStackGroups];
    zinq_u32 n = 0;
    zinqId *all = ids;
    if (q->groups != nullptr && q->groups->nU > 0) {
        n = q->groups->nU;
        if (n > kStackGroups) {
            all = static_cast<zinqId *>(malloc(n * sizeof(zinqId)));
            if (all == nullptr) return ZINQ_OK; // the groups keep their old order
        }
        for (zinq_u32 i = 0; i < n; ++i) all[i] = itemId(q->groups->a[i]);
    }
    // The new priority is already stored, so the comparison made by
    // zinqQueueGroup_ChangeQueuePriority reads it. A group destroyed meanwhile answers with an
    // error, which is ignored.
    q.release();
    for (zinq_u32 i = 0; i < n; ++i) zinqQueueGroup_ChangeQueuePriority(all[i], queue);
    if (all != ids) free(all);
    return ZINQ_OK;
}

extern "C" zinq_status zinqQueue_GetLimitPolicy(zinqQueue queue, zinqQueueLimitPolicy *policy,
                                                zinq_u32 *maxEvents,
                                                zinq_u32 *discardAmount) noexcept
{
    if (policy == nullptr || maxEvents == nullptr || discardAmount == nullptr)
        return ZINQ_INVALID_ARG;
    QueueRef q;
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    *policy = q->policy;
    *maxEvents = q->maxEvents;
    *discardAmount = q->discardAmount;
    return ZINQ_OK;
}

extern "C" zinq_status zinqQueue_SetLimitPolicy(zinqQueue queue, zinqQueueLimitPolicy policy,
                                                zinq_u32 maxEvents,
                                                zinq_u32 discardAmount) noexcept
{
    bool discarding = policy != ZINQQUEUE_DISCARD_NONE;
    // DISCARD_NONE demands 0 for both numbers and every other policy a limit above 0. So
    // DISCARD_FIRST with 100 and 10 passes, with 5 and 6 it conflicts, and DISCARD_NEW accepts
    // only an amount of 1.
    if ((discarding && maxEvents == 0) ||
        (!discarding && (maxEvents != 0 || discardAmount != 0)) || maxEvents < discardAmount ||
        (policy == ZINQQUEUE_DISCARD_NEW && discardAmount != 1))
        return ZINQ_ARG_CONFLICT;
    if (queue == ZINQ_ID_DEFAULT_QUEUE) return ZINQ_NOT_PERMITTED;
    zinq_u32 count = 0;
    // The count is taken before the queue is locked for the change, so it may be slightly old when
    // it is compared with the new limit.
    if (zinq_status s = zinqQueue_GetCount(queue, &count); s != ZINQ_OK) return s;
    QueueRef q;
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    if (q->qType == ZINQ_POLLQUEUE) return ZINQ_NOT_PERMITTED;
    ZINQ_TRACE(TRACE_QUEUE, "zinqQueue_SetLimitPolicy(%u, %d, %u, %u)", queue,
               static_cast<int>(policy), maxEvents, discardAmount);
    q->policy = policy;
    q->maxEvents = maxEvents;
    // With 100 messages waiting, a new limit of 50 and an amount of 10, the single pass below
    // leaves at least 90. Later posts discard further while the queue is at or above its limit.
    q->discardAmount = discardAmount;
    // One pass only: the queue may stay above its new limit.
    if (maxEvents < count) _zinqQueue_DiscardEvents(q.get());
    return ZINQ_OK;
}

extern "C" zinq_status zinqQueue_SetName(zinqQueue queue, const char *name) noexcept
{
    if (name == nullptr) return ZINQ_INVALID_ARG;
    QueueRef q;
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    // Copied before the old name is freed. A failed allocation thus leaves the old name in place,
    // and passing the pointer that zinqQueue_GetName returned works too.
    char *copy = strdup(name);
    if (copy == nullptr) return ZINQ_NO_MEMORY;
    if (q->heapName) free(q->name);
    q->name = copy;
    q->heapName = true;
    ZINQ_TRACE(TRACE_QUEUE, "zinqQueue_SetName(%u, \"%s\")", queue, name);
    return ZINQ_OK;
}

// Returns the queue's own string, not a copy. A pointer to a name given by zinqQueue_SetName dies
// with the next rename or with the queue, so a caller that keeps it longer must copy it.
extern "C" zinq_status zinqQueue_GetName(zinqQueue queue, const char **name) noexcept
{
    if (name == nullptr) return ZINQ_INVALID_ARG;
    QueueRef q;
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    *name = q->name;
    return ZINQ_OK;
}

extern "C" zinq_status zinqQueue_SetHook(zinqQueue queue, zinqQueueHook hook,
                                         void *closure) noexcept
{
    QueueRef q;
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    if (q->qType == ZINQ_POLLQUEUE) return ZINQ_NOT_PERMITTED;
    // Hook and closure change together under the queue lock, and posts copy both under it, so a
    // hook never runs with another hook's closure. A post that has already copied the old pair may
    // still call it after this returns.
    q->hook = hook;
    q->hook_arg = closure;
    ZINQ_TRACE(TRACE_QUEUE, "zinqQueue_SetHook(%u, %p, %p)", queue,
               reinterpret_cast<void *>(hook), closure);
    return ZINQ_OK;
}

extern "C" zinq_status zinqQueue_GetHook(zinqQueue queue, zinqQueueHook *hook) noexcept
{
    if (hook == nullptr) return ZINQ_INVALID_ARG;
    QueueRef q;
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    *hook = q->hook;
    return ZINQ_OK;
}

extern "C" zinq_status zinqQueue_AddGroup(zinqQueue queue, zinqQueueGroup group) noexcept
{
    QueueRef q;
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    if (q->qType == ZINQ_POLLQUEUE) return ZINQ_NOT_PERMITTED;
    // The list is made with the first group, so null means that the queue has never joined one or
    // is being destroyed. Adding a group twice is accepted and keeps one entry, so a post signals
    // it once.
    if (q->groups == nullptr) {
        q->groups = _zinqDpa_Create(2);
        if (q->groups == nullptr) return ZINQ_NO_MEMORY;
    }
    if (_zinqDpa_Find(q->groups, idItem(group)) >= 0) return ZINQ_OK;
    return _zinqDpa_Add(q->groups, idItem(group)) ? ZINQ_OK : ZINQ_NO_MEMORY;
}

extern "C" zinq_status zinqQueue_RemoveGroup(zinqQueue queue, zinqQueueGroup group) noexcept
{
    QueueRef q;
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    if (q->groups == nullptr || _zinqDpa_Remove(q->groups, idItem(group)) < 0)
        return ZINQ_INVALID_QUEUE_GROUP;
    return ZINQ_OK;
}

// Admission of one occurrence of an event.
extern "C" zinq_status _zinqEvent_Post(_zinqEvent event) noexcept
{
    if (event == nullptr) return ZINQ_INVALID_EVENT;
    QueueRef q;
    if (q.get(event->queue, ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    // The length is read before the event lock (consLock comes before event locks); posters
    // are serialised by the queue lock, so it can only have shrunk by the time it is used.
    zinq_u32 length = q->policy != ZINQQUEUE_DISCARD_NONE ? queueLength(q.get()) : 0;

    // Takes an extra reference for `ev` to own. Its release then leaves the caller's reference
    // alone, and the event survives while applyOverflow gives up the locks.
    _zinqObjectId_Retain(event);
    EventRef ev;
    ev.adopt(event, false);
    ev.lock(); // queue lock -> event lock
    if (_zinqObjectId_IsInvalid(event)) return ZINQ_INVALID_EVENT;

    // Reaching the limit is enough: with a limit of 10, the post that finds 10 waiting overflows.
    // A message dropped by the rule still answers ZINQ_OK, so the poster does not see the loss.
    if (q->policy != ZINQQUEUE_DISCARD_NONE && length >= q->maxEvents && !applyOverflow(q, ev))
        return ZINQ_OK;

    zinqMsg m = nullptr;
    if (event->subtype == ZINQ_EVENT_LISTENER) {
        // Takes the oldest message on the listener's list, whichever thread put it there, so that
        // one listener's messages enter the queue in order. An empty list is no error; there is
        // just nothing to admit.
        m = static_cast<zinqMsg>(_zinqDpq_Pop(event->spec.listener.msgQ));
        if (m == nullptr) return ZINQ_OK;
        markMsg(m, event);
        ZINQ_TRACE(TRACE_RECV, "Message %p posted to listener queue for subject %s",
                   static_cast<void *>(m), zinq::traceText(event->spec.listener.subject));
    } else {
        // Timer and IO events have no message of their own. An empty one carries the event id
        // through the queue, so every waiting item has the same form.
        if (zinq_status s = zinqMsg_Create(&m); s != ZINQ_OK) return s;
        markMsg(m, event);
    }
    if (!_zinqDpq_Push(q->events, m)) {
        _zinqMsg_Release(m);
        return ZINQ_NO_MEMORY;
    }
    joined(q.get(), m);
    ev.release();
    char boundName[256] = "";
    // Runs after the event is released because it may take `consLock` through discardUpTo. It can
    // drop even the message just pushed, so `m` must not be touched from here on.
    if (holdByteBound(q.get())) copyName(q.get(), boundName, sizeof boundName);

    GroupList groups;
    groups.copyFrom(q.get());
    // Everything needed after the unlock is copied first, as the queue may be changed or destroyed
    // once the lock is gone.
    zinqQueueHook hook = q->hook;
    void *hookArg = q->hook_arg;
    zinqId qid = _zinqObjectId_GetId(q.get());
    // Queues 2 and 3 are polled by their own threads between waits, never signalled.
    if (q->waiting != 0 && qid != ZINQ_ID_EVM_IO_QUEUE && qid != ZINQ_ID_EVM_TIMER_QUEUE)
        _zinqCondition_Signal(&q->signal);
    q.release();
    if (boundName[0] != '\0') sendLimitAdvisory(boundName);

    groups.signal(1);
    // The queue hook runs without runtime locks.
    if (hook != nullptr) hook(qid, hookArg);
    return ZINQ_OK;
}

extern "C" void _zinqQueue_PostMultiple(zinqQueue queue, _zinqQueuePost posts,
                                        zinq_u32 count) noexcept
{
    QueueRef q;
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) {
        // The function owns every message passed in, whatever happens. It returns no status, so a
        // message that cannot be queued is released.
        for (zinq_u32 i = 0; i < count; ++i) _zinqMsg_Release(posts[i].msg);
        return;
    }
    zinq_u32 pushed = 0;
    EventRef ev;
    zinqEvent evId = 0;
    bool evFound = false;
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsg m = posts[i].msg;
        // Neighbouring posts for the same event share one lookup: events 7, 7, 9 need two. The
        // reference is taken without the event lock, which lets queueLength take `consLock` below.
        if (!ev || posts[i].event != evId) {
            evId = posts[i].event;
            evFound = ev.get(evId, ZINQ_OBJTYPE_EVENT, false) == ZINQ_OK;
        }
        if (!evFound) {
            _zinqMsg_Release(m);
            continue;
        }
        markMsg(m, ev.get());
        if (q->policy != ZINQQUEUE_DISCARD_NONE && queueLength(q.get()) >= q->maxEvents) {
            zinqQueueLimitPolicy policy = q->policy;
            if (policy == ZINQQUEUE_DISCARD_FIRST || policy == ZINQQUEUE_DISCARD_LAST)
                _zinqQueue_DiscardEvents(q.get());
            char name[256];
            copyName(q.get(), name, sizeof name);
            // `m` is in no list yet, so no other thread can reach it while the queue is unlocked.
            // The length is read again for each message, because the queue may fill or drain in
            // the meantime.
            q.unlock();
            sendLimitAdvisory(name);
            q.lock();
            if (policy == ZINQQUEUE_DISCARD_NEW) {
                _zinqMsg_Release(m);
                continue;
            }
        }
        // A batch carries listener messages only; one that names another kind of event is released
        // and not counted as pushed.
        if (ev->subtype != ZINQ_EVENT_LISTENER) {
            _zinqMsg_Release(m);
            continue;
        }
        ZINQ_TRACE(TRACE_RECV, "Message %p added to listener queue", static_cast<void *>(m));
        if (!_zinqDpq_Push(q->events, m)) {
            _zinqMsg_Release(m);
            continue;
        }
        joined(q.get(), m);
        ++pushed;
    }
    ev.release();
    char boundName[256] = "";
    // The byte bound is checked once per batch, after all pushes, so a batch causes at most one
    // advisory about it.
    if (holdByteBound(q.get())) copyName(q.get(), boundName, sizeof boundName);

    GroupList groups;
    groups.copyFrom(q.get());
    zinqQueueHook hook = q->hook;
    void *hookArg = q->hook_arg;
    zinqId qid = _zinqObjectId_GetId(q.get());
    if (qid != ZINQ_ID_EVM_IO_QUEUE && qid != ZINQ_ID_EVM_TIMER_QUEUE) {
        // Five messages with two waiting threads give two signals; two messages with five waiting
        // also give two. More signals than that would wake nobody.
        zinq_u32 wake = pushed < q->waiting ? pushed : q->waiting;
        for (zinq_u32 i = 0; i < wake; ++i) _zinqCondition_Signal(&q->signal);
    }
    q.release();
    if (boundName[0] != '\0') sendLimitAdvisory(boundName);
    // `pushed` counts admissions, including messages the byte bound has dropped since. At 0
    // neither the groups nor the hook are called.
    groups.signal(pushed);
    if (hook != nullptr)
        for (zinq_u32 i = 0; i < pushed; ++i) hook(qid, hookArg);
}

extern "C" void _zinqQueue_DiscardEvents(_zinqQueue queue) noexcept
{
    // Acts only on a queue whose own policy discards from one end. Poll queues and the policies
    // NONE and NEW are left as they are, so callers need not test first.
    if (queue->qType == ZINQ_POLLQUEUE) return;
    if (queue->policy == ZINQQUEUE_DISCARD_FIRST || queue->policy == ZINQQUEUE_DISCARD_LAST)
        _zinqQueue_DiscardEventsEx(queue, queue->policy);
}

// Queue lock held, no event lock.
extern "C" void _zinqQueue_DiscardEventsEx(_zinqQueue queue,
                                           zinqQueueLimitPolicy direction) noexcept
{
    discardUpTo(queue, direction, queue->discardAmount);
}

namespace {

void discardUpTo(_zinqQueue queue, zinqQueueLimitPolicy direction, zinq_u32 amount) noexcept
{
    zinq::MutexLock cons(queue->consLock);
    _zinqDpq cons_ = queue->consEvents;
    // First gathers everything in one list, oldest first: with A, B in `consEvents` and C, D in
    // `events` it becomes A, B, C, D. Without this the newest messages would be out of reach.
    while (void *m = _zinqDpq_Pop(queue->events)) {
        if (!_zinqDpq_Push(cons_, m)) { // keep it pending rather than lose it
            _zinqDpq_PushFirst(queue->events, m);
            break;
        }
    }
    // Only listener messages (and those of events gone) are discarded; timer and IO
    // occurrences are kept. Positions count from the oldest message.
    auto removable = [](zinqMsg m) {
        // A message whose event no longer exists could not be delivered, so it may go. The event
        // is looked up without locking it, as only its subtype is read.
        EventRef ev;
        if (ev.get(m->eventId, ZINQ_OBJTYPE_EVENT, false) != ZINQ_OK) return true;
        return ev->subtype == ZINQ_EVENT_LISTENER;
    };
    // Maps an age to a slot of the ring. With 8 slots the mask is 7, so head 6 and position 3 give
    // 9 & 7 = 1. It is worked out again for each step because a removal can move the ring.
    auto ringIndex = [cons_](zinq_u32 pos) { return (cons_->head + pos) & cons_->wMask; };
    zinq_u32 removed = 0;
    if (direction == ZINQQUEUE_DISCARD_FIRST) {
        zinq_u32 pos = 0;
        // A removal brings the next message to the same position, so `pos` moves only past a kept
        // one. With listener L1, timer T, listener L2 and an amount of 2, L1 and L2 go and T
        // stays.
        while (pos < cons_->nU && removed < amount) {
            auto *m = static_cast<zinqMsg>(cons_->a[ringIndex(pos)]);
            if (removable(m)) {
                _zinqDpq_Remove(cons_, static_cast<zinq_i32>(ringIndex(pos)));
                // Must come before the release, because it reads the size from the message.
                _zinqQueue_MessageLeft(queue, m);
                _zinqMsg_Release(m);
                ++removed;
            } else {
                ++pos;
            }
        }
    } else {
        // Walks from the newest to the oldest; a removal leaves the older positions unchanged.
        // With L1, T, L2 and an amount of 1, only L2 goes.
        zinq_u32 pos = cons_->nU;
        while (pos > 0 && removed < amount) {
            --pos;
            auto *m = static_cast<zinqMsg>(cons_->a[ringIndex(pos)]);
            if (removable(m)) {
                _zinqDpq_Remove(cons_, static_cast<zinq_i32>(ringIndex(pos)));
                _zinqQueue_MessageLeft(queue, m);
                _zinqMsg_Release(m);
                ++removed;
            }
        }
    }
}

bool holdByteBound(_zinqQueue q) noexcept
{
    // A bound of 0 means no bound, and holding exactly the bound is still within it.
    if (q->byteBound == 0 || q->qType == ZINQ_POLLQUEUE ||
        q->heldBytes.load(std::memory_order_relaxed) <= q->byteBound)
        return false;
    // Oldest first, one at a time.
    zinq_u64 dropped = 0;
    // With a bound of 1000, 1500 bytes held and oldest messages of 300 and 400, the total goes to
    // 1200 and then to 800, where the loop ends.
    while (q->heldBytes.load(std::memory_order_relaxed) > q->byteBound) {
        // The two lengths show whether the pass found a message it could drop. Without the exit, a
        // queue holding only timer and IO occurrences above its bound would loop for ever.
        const zinq_u32 before = queueLength(q);
        discardUpTo(q, ZINQQUEUE_DISCARD_FIRST, 1);
        const zinq_u32 after = queueLength(q);
        if (after == before) break; // nothing left that may go
        dropped += before - after;
    }
    const zinq_f64 t = _zinqEvm_Now();
    // Limits only the report; the messages are gone either way. After a report at 100, one at 130
    // is suppressed and one at 160 passes. A clock that has gone back, say to 90, also passes, so
    // that it cannot silence the reports for long.
    if (dropped == 0 || (q->boundLogged != 0 && t - q->boundLogged < 60 && t >= q->boundLogged))
        return false;
    q->boundLogged = t;
    _zinq_derror("queue %s over its bound of %llu bytes: its oldest messages are dropped.",
                 q->name != nullptr ? q->name : "", static_cast<unsigned long long>(q->byteBound));
    return true;
}

} // namespace

extern "C" void _zinqQueue_MessageLeft(_zinqQueue queue, zinqMsg message) noexcept
{
    // To be called once for each message that leaves, while the message is still alive. The
    // counter is unsigned, so a removal without a matching `joined` could wrap it to a huge value.
    queue->heldBytes.fetch_sub(message->mem_used, std::memory_order_relaxed);
}

extern "C" zinq_status _zinqQueue_SetByteBound(zinqQueue queue, zinq_u64 bytes) noexcept
{
    QueueRef q;
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    if (q->qType == ZINQ_POLLQUEUE) return ZINQ_NOT_PERMITTED;
    // Only stores the value: a queue already above it drops nothing until the next post checks the
    // bound.
    q->byteBound = bytes;
    return ZINQ_OK;
}

// Queue groups.

extern "C" zinq_i32 _zinqQueueGroup_CompareQueues(const void *a, const void *b) noexcept
{
    zinqQueue qa = itemId(a), qb = itemId(b);
    if (qa == qb) return 0;
    // A queue that no longer exists counts as priority 0. Higher priorities sort first, so 5
    // against 2 gives -1; equal priorities of different queues give 1, and 0 is kept for the same
    // id. Reading the priorities locks the queues briefly.
    zinq_u32 pa = 0, pb = 0;
    if (zinqQueue_GetPriority(qa, &pa) != ZINQ_OK) pa = 0;
    if (zinqQueue_GetPriority(qb, &pb) != ZINQ_OK) pb = 0;
    return pa > pb ? -1 : 1;
}

extern "C" void _zinqQueueGroup_Free(void *group) noexcept
{
    auto *grp = static_cast<_zinqQueueGroup>(group);
    _zinqDpa_Destroy(grp->queues);
    _zinqCondition_Destroy(&grp->signal);
    free(grp);
}

extern "C" zinq_status zinqQueueGroup_Create(zinqQueueGroup *group) noexcept
{
    if (!libraryOpen()) return ZINQ_NOT_INITIALIZED;
    if (group == nullptr) return ZINQ_INVALID_ARG;
    auto *grp = static_cast<_zinqQueueGroup>(malloc(sizeof(__zinqQueueGroup)));
    if (grp == nullptr) return ZINQ_NO_MEMORY;
    if (_zinqObjectId_CreateInBuffer(grp, sizeof *grp, ZINQ_OBJTYPE_QUEUEGROUP,
                                     _zinqQueueGroup_Free) != ZINQ_OK) {
        free(grp);
        return ZINQ_NO_MEMORY;
    }
    grp->queues = _zinqDpa_Create(4);
    zinqId id = 0;
    if (grp->queues == nullptr ||
        _zinqCondition_CreateInBuffer(&grp->signal, sizeof grp->signal) != ZINQ_OK ||
        _zinqObjectId_Set(grp, &id) != ZINQ_OK) {
        _zinqObjectId_ReleaseEx(grp, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    *group = id;
    ZINQ_TRACE(TRACE_QGROUP, "zinqQueueGroup_Create(%u)", id);
    return ZINQ_OK;
}

// Makes no open check, unlike its neighbours, because closeRuntime destroys the remaining groups
// after `open` has been cleared.
extern "C" zinq_status zinqQueueGroup_Destroy(zinqQueueGroup group) noexcept
{
    GroupRef grp;
    if (grp.get(group, ZINQ_OBJTYPE_QUEUEGROUP, true, true) != ZINQ_OK)
        return ZINQ_INVALID_QUEUE_GROUP;
    ZINQ_TRACE(TRACE_QGROUP, "zinqQueueGroup_Destroy(%u)", group);
    // Member queues keep the id in their lists; a later post finds the group gone.
    grp->queues->nU = 0;
    _zinqCondition_Broadcast(&grp->signal);
    return ZINQ_OK;
}

extern "C" zinq_status zinqQueueGroup_Add(zinqQueueGroup group, zinqQueue queue) noexcept
{
    if (!libraryOpen()) return ZINQ_NOT_INITIALIZED;
    GroupRef grp;
    if (grp.get(group, ZINQ_OBJTYPE_QUEUEGROUP, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE_GROUP;
    if (_zinqObjectId_Verify(queue, ZINQ_OBJTYPE_QUEUE) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    ZINQ_TRACE(TRACE_QGROUP, "zinqQueueGroup_Add(%u, %u)", group, queue);
    if (_zinqDpa_Find(grp->queues, idItem(queue)) >= 0) return ZINQ_OK;
    // Group lock -> queue locks (the comparison reads priorities).
    if (!_zinqDpa_AddOrdered(grp->queues, idItem(queue), _zinqQueueGroup_CompareQueues))
        return ZINQ_NO_MEMORY;
    // Membership is kept on both sides: the group's list gives the order of priority, and the
    // queue's list tells a post which groups to signal.
    if (zinqQueue_AddGroup(queue, group) != ZINQ_OK) return ZINQ_NO_MEMORY;
    // The queue may already hold messages whose posts never signalled this group, so its waiters
    // are woken to look again.
    _zinqCondition_Broadcast(&grp->signal);
    return ZINQ_OK;
}

extern "C" zinq_status zinqQueueGroup_Remove(zinqQueueGroup group, zinqQueue queue) noexcept
{
    if (!libraryOpen()) return ZINQ_NOT_INITIALIZED;
    GroupRef grp;
    if (grp.get(group, ZINQ_OBJTYPE_QUEUEGROUP, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE_GROUP;
    ZINQ_TRACE(TRACE_QGROUP, "zinqQueueGroup_Remove(%u, %u)", group, queue);
    zinq_i32 index = _zinqDpa_Find(grp->queues, idItem(queue));
    // The ordered removal keeps the remaining queues sorted by priority.
    if (index >= 0) _zinqDpa_RemoveIndexOrdered(grp->queues, static_cast<zinq_u32>(index));
    // Called even if the queue was not listed, with its answer ignored: when zinqQueue_DestroyEx
    // is the caller, the queue is already invalid and its list detached.
    zinqQueue_RemoveGroup(queue, group);
    return index >= 0 ? ZINQ_OK : ZINQ_INVALID_QUEUE;
}

extern "C" zinq_status zinqQueueGroup_ChangeQueuePriority(zinqQueueGroup group,
                                                          zinqQueue queue) noexcept
{
    if (!libraryOpen()) return ZINQ_NOT_INITIALIZED;
    GroupRef grp;
    if (grp.get(group, ZINQ_OBJTYPE_QUEUEGROUP, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE_GROUP;
    zinq_i32 index = _zinqDpa_Find(grp->queues, idItem(queue));
    // Not an error: the queue may have left the group after zinqQueue_SetPriority copied its list.
    if (index < 0) return ZINQ_OK;
    // Taken out and inserted again, because the comparison reads the current priority and so finds
    // the new place.
    _zinqDpa_RemoveIndexOrdered(grp->queues, static_cast<zinq_u32>(index));
    if (!_zinqDpa_AddOrdered(grp->queues, idItem(queue), _zinqQueueGroup_CompareQueues))
        return ZINQ_NO_MEMORY;
    return ZINQ_OK;
}

// Group lock held. Members that no longer exist are dropped from the group on the way.
extern "C" zinq_bool _zinqQueueGroup_IsEmpty(_zinqQueueGroup group) noexcept
{
    zinq_u32 i = 0;
    bool empty = true;
    // Goes on after the first queue with messages, so that each call also clears out all dead
    // members. `i` stays put after a removal, as the next member has moved into that place.
    while (i < group->queues->nU) {
        zinq_u32 count = 0;
        if (zinqQueue_GetCount(itemId(group->queues->a[i]), &count) != ZINQ_OK) {
            _zinqDpa_RemoveIndexOrdered(group->queues, i);
            continue;
        }
        if (count != 0) empty = false;
        ++i;
    }
    return empty;
}

// Poll queues.

extern "C" zinq_status _zinqPollQueue_GetOneMessage(zinqQueue queue, zinqMsg *message,
                                                    zinq_f64 wait) noexcept
{
    if (message == nullptr) return ZINQ_INVALID_ARG;
    QueueRef q;
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    if (q->qType != ZINQ_POLLQUEUE) return ZINQ_NOT_PERMITTED;
    // If every message found belonged to a destroyed event, the queue is empty again and a new
    // wait begins with the full `wait`. `message` is written only on success.
    for (;;) {
        if (zinq_status s = waitForMessages(q, wait); s != ZINQ_OK) return s;
        while (auto *m = static_cast<zinqMsg>(_zinqDpq_Pop(q->events))) {
            _zinqQueue_MessageLeft(q.get(), m);
            if (_zinqObjectId_Verify(m->eventId, ZINQ_OBJTYPE_EVENT) != ZINQ_OK) {
                _zinqMsg_Release(m);
                continue;
            }
            handOut(m);
            *message = m;
            return ZINQ_OK;
        }
    }
}

extern "C" zinq_status _zinqPollQueue_GetNMessages(zinqQueue queue, zinqMsg *messages,
                                                   zinq_u32 size, zinq_u32 *count,
                                                   zinq_f64 wait) noexcept
{
    if (messages == nullptr || count == nullptr) return ZINQ_INVALID_ARG;
    QueueRef q;
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    if (q->qType != ZINQ_POLLQUEUE) return ZINQ_NOT_PERMITTED;
    // Waits once only. If all the messages found belong to destroyed events, the call returns
    // ZINQ_OK with a count of 0. On an error `count` is left unwritten.
    if (zinq_status s = waitForMessages(q, wait); s != ZINQ_OK) return s;
    zinq_u32 present = q->events->nU;
    zinq_u32 taken = 0;
    zinqEvent lastId = 0;
    bool lastValid = false;
    // The queue stays locked, so `present` pops cannot meet an empty list. Dropped messages do not
    // count towards `size`, and what is beyond it stays for the next read.
    for (zinq_u32 i = 0; i < present && taken < size; ++i) {
        auto *m = static_cast<zinqMsg>(_zinqDpq_Pop(q->events));
        _zinqQueue_MessageLeft(q.get(), m);
        if (m->eventId == 0) {
            _zinqMsg_Release(m);
            continue;
        }
        // Neighbouring messages of one event share a check: ids 7, 7, 9 are verified twice, not
        // three times.
        if (m->eventId != lastId) {
            lastId = m->eventId;
            lastValid = _zinqObjectId_Verify(lastId, ZINQ_OBJTYPE_EVENT) == ZINQ_OK;
        }
        if (!lastValid) {
            _zinqMsg_Release(m);
            continue;
        }
        handOut(m);
        messages[taken++] = m;
    }
    *count = taken;
    return ZINQ_OK;
}
