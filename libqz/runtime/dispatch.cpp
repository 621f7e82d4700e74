// Dispatch of queues and queue groups, and dispatcher threads.
#include "libqz/runtime/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/runtime/advisory.h"
#include "libqz/base/clock.h"
#include "libqz/runtime/event.h"
#include "libqz/runtime/evmgr.h"
#include "libqz/base/log.h"
#include "libqz/msg/msg.h"
#include "libqz/runtime/open.h"
#include "libqz/base/strings.h"
#include "libqz/msg/trace.h"
#include "libqz/runtime/transports.h"

namespace {

using QueueRef = zinq::ObjectRef<__zinqQueue>;
using GroupRef = zinq::ObjectRef<__zinqQueueGroup>;
using EventRef = zinq::ObjectRef<__zinqEvent>;
using DispatcherRef = zinq::ObjectRef<__zinqDispatcher>;

_libzinqGlobalRec &g = __libzinqGlobal__;

// Values of a dispatcher's `threadState`. Joined and detached are both final: endThread acts only
// on a running thread.
enum : zinq_u32 { kThreadRunning = 0, kThreadJoined = 1, kThreadDetached = 2 };

// Asked again after each wait, because the library may close while a thread sleeps.
bool libraryOpen() { return g.open.load(std::memory_order_acquire); }

// A group's array keeps ids in its pointer-sized slots; the cast recovers the id and nothing is
// dereferenced.
zinqId itemId(const void *item) { return static_cast<zinqId>(reinterpret_cast<uintptr_t>(item)); }

zinq_f64 wallClock()
{
    zinq_f64 now = 0;
    _zinq_GetCurrentTimeAsDouble(&now);
    return now;
}

// True when the calling thread's dispatch cell says not to wait on `id`: its dispatcher has
// been destroyed and the thread must come back.
bool mustNotWait(zinqDispatchable id)
{
    void *cell = nullptr;
    // A thread that has no cell, such as an application thread calling a dispatch function itself,
    // may always wait.
    if (_zinqThreadLocal_Get(&g.thread_disp_key, &cell) != ZINQ_OK || cell == nullptr)
        return false;
    return zinq::relaxedLoad(*static_cast<zinqDispatchable *>(cell)) == id;
}

// Measures a positive wait from the first wake-up that found nothing to do.
struct WaitClock {
    // Negative waits without limit, 0 does not wait, and a positive value is the longest wait.
    zinq_f64 wait;
    bool started = false;
    zinq_f64 start = 0;

    // With a wait of 5 and a first empty wake-up at time 100, a call at 102 gives 3 and one at 106
    // gives -1. Callers must handle the negative result.
    zinq_f64 left() const { return started ? wait - (wallClock() - start) : wait; }
    void emptyWakeup()
    {
        // Only the first empty wake-up sets the start; later ones must not, or each would grant
        // the full wait again.
        if (!started && wait > 0) {
            start = wallClock();
            started = true;
        }
    }
};

// Waits once on the queue's signal; the queue is locked exactly once by the caller.
zinq_status waitHelper(_zinqQueue q, WaitClock &clock)
{
    zinq_status s;
    // Changed only with the queue lock held, which the wait gives up while sleeping and holds
    // again on return.
    ++q->waiting;
    if (clock.wait < 0) {
        s = _zinqObjectId_Wait(q, &q->signal);
    } else if (clock.wait == 0) {
        s = ZINQ_TIMEOUT;
    } else {
        zinq_f64 left = clock.left();
        // Time already used up counts as a timeout without sleeping again.
        s = left < 0 ? ZINQ_TIMEOUT : _zinqObjectId_TimedWait(q, &q->signal, left);
    }
    --q->waiting;
    // The state is checked before the wait's own result is used: a closed library or a destroyed
    // queue outranks a timeout or a success.
    if (!libraryOpen()) return ZINQ_NOT_INITIALIZED;
    if (_zinqObjectId_IsInvalid(q)) return ZINQ_INVALID_QUEUE;
    // A timeout ends the caller's loop, so only a wake-up that leads to another pass needs the
    // clock.
    if ((s == ZINQ_OK || s == ZINQ_INTR) && clock.wait > 0) {
        // Messages may be in either list, since another dispatcher can have swapped them into
        // `consEvents`. The wake-up was empty only if both lists are.
        bool empty = q->events->nU == 0;
        if (empty) {
            zinq::MutexLock cons(q->consLock);
            empty = q->consEvents->nU == 0;
        }
        if (empty) clock.emptyWakeup();
    }
    return s;
}

// Fills `consEvents` from `events`, waiting for messages as the wait allows. On return with
// `*consLocked` the caller holds `consLock` and `consEvents` has messages. Takes the queue
// lock, then `consLock`.
zinq_status populateConsList(_zinqQueue q, zinq_f64 wait, bool *consLocked)
{
    *consLocked = false;
    _zinqObjectId_Lock(q);
    if (_zinqObjectId_IsInvalid(q)) {
        _zinqObjectId_Unlock(q);
        return ZINQ_INVALID_QUEUE;
    }
    WaitClock clock{wait};
    zinqId qid = _zinqObjectId_GetId(q);
    zinq_status s = ZINQ_OK;
    for (;;) {
        // Taken afresh on each pass and dropped before waiting, so that a sleeping thread never
        // keeps other dispatchers from `consEvents`.
        _zinqMutex_Lock(&q->consLock);
        if (q->consEvents->nU != 0) { // another dispatcher filled it meanwhile
            *consLocked = true;
            break;
        }
        // Exchanges the list pointers instead of moving messages. `consEvents` is empty here, so
        // with 5 messages in `events` the result is 5 to consume and an empty list for new
        // arrivals. Both locks are needed, as both pointers change.
        if (q->events->nU != 0) {
            _zinqDpq swap = q->consEvents;
            q->consEvents = q->events;
            q->events = swap;
            *consLocked = true;
            break;
        }
        _zinqMutex_Unlock(&q->consLock);
        // Checked with the queue lock held, the lock under which _zinqDispatchable_Signal
        // broadcasts. Leaving here returns ZINQ_OK without `consLock`, which _zinqQueue_DispatchEx
        // then takes itself.
        if (mustNotWait(qid)) {
            s = ZINQ_OK;
            break;
        }
        s = waitHelper(q, clock);
        // A successful or interrupted wait does not promise a message, so the loop looks at both
        // lists again.
        if (s != ZINQ_OK && s != ZINQ_INTR) break;
    }
    // Only the queue lock is released; when messages were found `consLock` stays held for the
    // caller.
    _zinqObjectId_Unlock(q);
    return s;
}

// One batch: its messages, and each distinct event once with one reference.
struct Batch {
    // The arrays start uninitialised; only the first `count` messages and `eventCount` events may
    // be read.
    zinqMsg msgs[ZINQ_DISPATCH_MAX_BATCH];
    zinq_u32 count = 0;
    _zinqEvent events[ZINQ_DISPATCH_MAX_BATCH];
    zinq_u32 eventCount = 0;

    // Adopts the reference of `ev` unless the event is in already.
    void addEvent(_zinqEvent ev)
    {
        // Needed when a second event of the batch has several messages: each lookup brings its own
        // reference, but only one per event is released at the end.
        for (zinq_u32 i = 0; i < eventCount; ++i) {
            if (events[i] == ev) {
                _zinqObjectId_ReleaseEx(ev, ZINQ_FALSE);
                return;
            }
        }
        // Cannot overflow: each call goes with one addMsg, so there are never more events than
        // messages.
        events[eventCount++] = ev;
    }
    void addMsg(zinqMsg m)
    {
        // The callback must not destroy what the library still owns.
        _zinqMsg_DisableDestroy(m);
        msgs[count++] = m;
    }
};

// The event of a queued message: one reference, or NULL for a message whose event is gone.
_zinqEvent eventOf(zinqMsg m)
{
    // A message names its event by id, not by pointer, so an event destroyed after the message was
    // queued shows up as a failed lookup. The reference found here must be released or given to
    // Batch::addEvent.
    void *ev = nullptr;
    if (_zinqObjectId_GetEx(m->eventId, ZINQ_OBJTYPE_EVENT, &ev, ZINQ_FALSE, ZINQ_FALSE) != ZINQ_OK)
        return nullptr;
    return static_cast<_zinqEvent>(ev);
}

// Takes the batch from `consEvents`; `consLock` held.
void takeBatch(_zinqQueue q, bool multi, Batch &b)
{
    zinq_u32 n = q->consEvents->nU;
    _zinqEvent first = nullptr;
    // Discards messages whose events are gone until one has a live event. If none has, the batch
    // stays empty.
    while (first == nullptr && q->consEvents->nU != 0) {
        auto *m = static_cast<zinqMsg>(_zinqDpq_Pop(q->consEvents));
        _zinqQueue_MessageLeft(q, m);
        first = eventOf(m);
        if (first == nullptr) {
            _zinqMsg_Release(m);
            continue;
        }
        b.addEvent(first);
        b.addMsg(m);
    }
    // An event without a vector callback gets one message per dispatch; the rest stay in
    // `consEvents` for the next call or another dispatcher.
    if (first == nullptr || !_zinqEvent_IsVector(first)) return;

    zinqTransport firstTransport = zinq::relaxedLoad(first->spec.listener.transport);
    while (b.count < ZINQ_DISPATCH_MAX_BATCH && b.count < n && q->consEvents->nU != 0) {
        // Looks at the head without removing it, so a message that does not fit the batch keeps
        // its place.
        auto *next = static_cast<zinqMsg>(q->consEvents->a[q->consEvents->head]);
        // The batch already holds a reference on this event, so no lookup is needed.
        if (next->eventId == _zinqObjectId_GetId(first)) {
            _zinqDpq_Pop(q->consEvents);
            _zinqQueue_MessageLeft(q, next);
            b.addMsg(next);
            continue;
        }
        // In single-event mode the first message of a different event ends the batch.
        if (!multi) break;
        _zinqEvent other = eventOf(next);
        if (other == nullptr) {
            _zinqDpq_Pop(q->consEvents);
            _zinqQueue_MessageLeft(q, next);
            _zinqMsg_Release(next);
            continue;
        }
        // One callback call and one transport's hooks serve the whole batch, so group, callback
        // and transport must all agree. With messages of A, A, B and C, where B matches A and C
        // does not, the batch has three messages and two events, and C stays at the head.
        if (_zinqEvent_IsVector(other) && other->msgGroupId == first->msgGroupId &&
            other->vectorCallbackFun == first->vectorCallbackFun &&
            zinq::relaxedLoad(other->spec.listener.transport) == firstTransport) {
            _zinqDpq_Pop(q->consEvents);
            _zinqQueue_MessageLeft(q, next);
            b.addEvent(other);
            b.addMsg(next);
            continue;
        }
        // The event does not fit; the reference from the lookup is given back and its message
        // stays queued.
        _zinqObjectId_ReleaseEx(other, ZINQ_FALSE);
        break;
    }
}

// Runs the callback of the batch. No runtime lock is held.
void callBatch(_zinqEvent first, Batch &b)
{
    switch (first->subtype) {
    case ZINQ_EVENT_TIMER:
        // Back in the list before the callback, so that a slow callback does not delay the
        // schedule.
        _zinqEvm_PlaceTimer(first);
        break;
    // The event is armed again only after its callback, in checkQueueComplete.
    case ZINQ_EVENT_IO: break;
    case ZINQ_EVENT_LISTENER: {
        // Returning without a callback still consumes the messages: the caller counts down and
        // releases them as usual.
        if (first->spec.listener.cbType == ZINQEVENT_NOCALLBACK) return;
        zinqTransport tid = zinq::relaxedLoad(first->spec.listener.transport);
        if (tid == 0) return; // its transport is gone
        if (zinq::relaxedLoad(first->spec.listener.doHooks) != 0) {
            // The transport's delivery hooks keep, in order, the messages they all let pass;
            // replaced messages take their place. No runtime lock is held.
            zinqMsg passed[ZINQ_DISPATCH_MAX_BATCH];
            zinq_u32 passedCount = 0;
            if (!zinq::transportRunDeliveryHooks(tid, b.msgs, b.count, passed, &passedCount))
                return;
            // The hooks held back every message, so there is nothing to deliver.
            if (passedCount == 0) return;
            _zinq_DispatchProfile(reinterpret_cast<void *>(first->callback), first->arg);
            if (first->spec.listener.cbType == ZINQEVENT_VECTORED)
                first->vectorCallbackFun(passed, passedCount);
            else
                first->callback(_zinqObjectId_GetId(first), passed[0], first->arg);
            _zinq_DispatchProfile(nullptr, nullptr);
            return;
        }
        if (first->spec.listener.cbType == ZINQEVENT_VECTORED) {
            _zinq_DispatchProfile(reinterpret_cast<void *>(first->vectorCallbackFun), first->arg);
            first->vectorCallbackFun(b.msgs, b.count);
            _zinq_DispatchProfile(nullptr, nullptr);
            return;
        }
        break;
    }
    }
    // Timers, IO events and plain listeners end up here. Their batch holds a single message, since
    // takeBatch collects more only for vectored events.
    _zinq_DispatchProfile(reinterpret_cast<void *>(first->callback), first->arg);
    first->callback(_zinqObjectId_GetId(first), b.msgs[0], first->arg);
    _zinq_DispatchProfile(nullptr, nullptr);
}

// The end of a dispatch: counts down, then re-arms IO events and runs the completions that
// became due, with no runtime lock held.
void checkQueueComplete(_zinqQueue q, Batch &b)
{
    zinqQueueOnComplete queueDone = nullptr;
    void *queueArg = nullptr;
    // Only the batch's entries are written: clearing the whole arrays was a 1 KiB memset per
    // dispatched message.
    zinqEventOnComplete due[ZINQ_DISPATCH_MAX_BATCH];
    bool rearm[ZINQ_DISPATCH_MAX_BATCH];
    {
        zinq::MutexLock cons(q->consLock);
        // With two threads in callbacks the first takes the count from 2 to 1 and the second to 0,
        // so the last one out runs the completion. Clearing `completeCB` under the lock keeps it
        // from running twice.
        if (--q->callback_count == 0 && q->completeCB != nullptr) {
            queueDone = q->completeCB;
            queueArg = q->arg;
            q->completeCB = nullptr;
        }
        for (zinq_u32 i = 0; i < b.eventCount; ++i) {
            _zinqEvent ev = b.events[i];
            // The load and the store are separate steps; `consLock`, held here and where
            // _zinqQueue_DispatchEx counts up, keeps two dispatchers of this queue from losing a
            // change.
            zinq_u32 left = zinq::relaxedLoad(ev->callback_count) - 1;
            zinq::relaxedStore(ev->callback_count, left);
            zinqEventOnComplete cb = zinq::relaxedLoad(ev->complete_callback);
            due[i] = nullptr;
            // Due only when the event has been destroyed and this was its last running callback.
            // Clearing the pointer hands the completion to exactly one dispatcher.
            if (left == 0 && _zinqObjectId_IsInvalid(ev) && cb != nullptr) {
                due[i] = cb;
                zinq::relaxedStore(ev->complete_callback, zinqEventOnComplete(nullptr));
            }
            // IO events on the queue ZINQ_ID_EVM_IO_QUEUE are not re-armed here.
            rearm[i] = ev->subtype == ZINQ_EVENT_IO && ev->queue != ZINQ_ID_EVM_IO_QUEUE;
        }
    }
    // Validity is tested once more, as the event may have been destroyed since the lock was
    // dropped.
    for (zinq_u32 i = 0; i < b.eventCount; ++i)
        if (rearm[i] && !_zinqObjectId_IsInvalid(b.events[i])) _zinqEvm_AddIO(b.events[i]);
    // The batch still holds its event references, so the id and argument can be read even though
    // the event is destroyed.
    for (zinq_u32 i = 0; i < b.eventCount; ++i)
        if (due[i] != nullptr) due[i](_zinqObjectId_GetId(b.events[i]), b.events[i]->arg);
    if (queueDone != nullptr) queueDone(_zinqObjectId_GetId(q), queueArg);
}

// "DISPATCHER.THREAD_EXITED." and the dispatcher's name, to listeners of this process only.
void sendExitAdvisory(const char *dispatcherName, zinq_status exitStatus)
{
    char name[255]; // the whole name is cut to 254 characters
    _zinq_snprintf(name, sizeof name, "DISPATCHER.THREAD_EXITED.%s", dispatcherName);
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return;
    // An advisory that cannot be completed is dropped without a report; the thread goes on to end.
    if (_zinqTransport_BuildAdvisory(msg, "INFO", "SYSTEM", name, nullptr) != ZINQ_OK ||
        zinqMsg_AddU32Ex(msg, "status", exitStatus, 0) != ZINQ_OK ||
        zinqMsg_AddStringEx(msg, "description", zinqStatus_GetText(exitStatus), 0) != ZINQ_OK) {
        zinqMsg_Destroy(msg);
        return;
    }
    zinq::transportDistribute(ZINQ_ID_PROCESS_TRANSPORT, msg);
}

// The thread's argument is the dispatcher's id, not its address. The lookup takes a reference of
// the thread's own, which keeps the record alive until the loop has ended.
void *dispatcherRun(void *arg)
{
    auto id = static_cast<zinqDispatcher>(reinterpret_cast<uintptr_t>(arg));
    DispatcherRef d;
    if (d.get(id, ZINQ_OBJTYPE_DISPATCHER, false) != ZINQ_OK) return nullptr;
    // The cell lies inside the dispatcher record, so it is unset below before this function gives
    // up its reference.
    _zinqThreadLocal_Set(&g.thread_disp_key, &d->dispatchableToWakeup);
    _zinq_DispatcherThreadStart();

    zinq_status s = ZINQ_OK;
    // Ends when the dispatcher is destroyed or a dispatch fails. A timeout counts as a failure, so
    // a dispatcher with a finite timeout stops once its queue stays idle that long.
    while (!_zinqObjectId_IsInvalid(d.get())) {
        s = d->is_queue ? zinqQueue_TimedDispatch(d->dispatchable, d->timeout)
                        : zinqQueueGroup_TimedDispatch(d->dispatchable, d->timeout);
        if (s != ZINQ_OK) break;
    }
    // Destruction takes precedence over the last dispatch result, which may well be ZINQ_OK after
    // the wake-up.
    zinq_status exitStatus = _zinqObjectId_IsInvalid(d.get()) ? ZINQ_INVALID_DISPATCHER : s;
    char name[256];
    {
        // The name is copied under the lock because zinqDispatcher_SetName frees the old string.
        // The lock is released before the advisory is sent.
        zinq::MutexLock lock(d->obj.lock);
        _zinq_snprintf(name, sizeof name, "%s", d->name != nullptr ? d->name : "dispatcher");
    }
    sendExitAdvisory(name, exitStatus);
    _zinqThreadLocal_Set(&g.thread_disp_key, nullptr);
    return nullptr;
}

// Joins the dispatcher's thread once, or detaches it when called on that thread. No lock of
// the dispatcher is held (the thread takes it to read its name).
void endThread(_zinqDispatcher d)
{
    // Held through the join, so a second caller blocks until the thread has ended, then finds the
    // state changed and returns.
    zinq::MutexLock lock(d->joinLock);
    if (d->threadState != kThreadRunning) return;
    // The case of a callback that destroys its own dispatcher: a thread cannot join itself.
    if (_zinqThread_IsCurrentThread(d->thr)) {
        _zinqThread_Detach(d->thr);
        d->threadState = kThreadDetached;
    } else {
        _zinqThread_Join(d->thr);
        d->threadState = kThreadJoined;
    }
}

} // namespace

extern "C" zinq_status _zinqQueue_DispatchEx(_zinqQueue queue, zinq_f64 wait,
                                             zinq_bool multi) noexcept
{
    bool consLocked = false;
    // The short path: while `consEvents` has messages a dispatch needs only this lock and leaves
    // the queue lock alone.
    _zinqMutex_Lock(&queue->consLock);
    if (queue->consEvents->nU != 0) {
        consLocked = true;
    } else {
        _zinqMutex_Unlock(&queue->consLock);
        zinq_status s = populateConsList(queue, wait, &consLocked);
        // ZINQ_INTR must pass: an interrupted wait may be followed by a pass that finds messages,
        // and then `consLock` is held and has to be released below.
        if (s != ZINQ_OK && s != ZINQ_INTR) return s;
        if (!consLocked) _zinqMutex_Lock(&queue->consLock);
    }
    // The queue may have been destroyed since it was filled; its messages must not be delivered
    // then.
    if (_zinqObjectId_IsInvalid(queue)) {
        _zinqMutex_Unlock(&queue->consLock);
        return ZINQ_INVALID_QUEUE;
    }

    Batch b;
    takeBatch(queue, multi != 0, b);
    // Happens when the thread was told not to wait or when the events of all messages were gone.
    // No count has been raised, so nothing needs undoing.
    if (b.count == 0) {
        _zinqMutex_Unlock(&queue->consLock);
        return ZINQ_OK;
    }
    // Both counts go up before `consLock` is released, so whoever takes that lock during the
    // callback sees the dispatch as running. checkQueueComplete takes them down again.
    ++queue->callback_count;
    for (zinq_u32 i = 0; i < b.eventCount; ++i)
        zinq::relaxedStore(b.events[i]->callback_count,
                           zinq::relaxedLoad(b.events[i]->callback_count) + 1);
    _zinqMutex_Unlock(&queue->consLock);

    callBatch(b.events[0], b);
    checkQueueComplete(queue, b);

    // Last, because the callbacks and completions above still use the events and messages.
    for (zinq_u32 i = 0; i < b.eventCount; ++i) _zinqObjectId_ReleaseEx(b.events[i], ZINQ_FALSE);
    for (zinq_u32 i = 0; i < b.count; ++i) _zinqMsg_Release(b.msgs[i]);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqQueue_Dispatch(_zinqQueue queue, zinq_f64 wait) noexcept
{
    return _zinqQueue_DispatchEx(queue, wait, ZINQ_TRUE);
}

extern "C" zinq_status _zinqQueue_DispatchOneEvent(_zinqQueue queue, zinq_f64 wait) noexcept
{
    return _zinqQueue_DispatchEx(queue, wait, ZINQ_FALSE);
}

extern "C" zinq_status zinqQueue_TimedDispatch(zinqQueue queue, zinq_f64 wait) noexcept
{
    ZINQ_TRACE(TRACE_DISP, "zinqQueue_TimedDispatch(%u, %f)", queue, wait);
    QueueRef q;
    // The reference keeps the queue's memory in place during the wait, even if the queue is
    // destroyed meanwhile.
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, false) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    return _zinqQueue_Dispatch(q.get(), wait);
}

extern "C" zinq_status zinqQueue_TimedDispatchOneEvent(zinqQueue queue, zinq_f64 wait) noexcept
{
    ZINQ_TRACE(TRACE_DISP, "zinqQueue_TimedDispatch(%u, %f)", queue, wait);
    QueueRef q;
    if (q.get(queue, ZINQ_OBJTYPE_QUEUE, false) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    return _zinqQueue_DispatchOneEvent(q.get(), wait);
}

extern "C" zinq_status zinqQueueGroup_TimedDispatch(zinqQueueGroup group, zinq_f64 wait) noexcept
{
    ZINQ_TRACE(TRACE_DISP, "zinqQueueGroup_TimedDispatch(%u, %f)", group, wait);
    GroupRef grp;
    if (grp.get(group, ZINQ_OBJTYPE_QUEUEGROUP, true) != ZINQ_OK) return ZINQ_INVALID_QUEUE_GROUP;

    WaitClock clock{wait};
    // Runs with the group locked; a wake-up may find the messages already taken, so emptiness is
    // tested on every pass.
    while (_zinqQueueGroup_IsEmpty(grp.get())) {
        if (mustNotWait(group)) break;
        zinq_status s;
        if (wait < 0) {
            s = _zinqObjectId_Wait(grp.get(), &grp->signal);
        } else if (wait == 0) {
            return ZINQ_TIMEOUT;
        } else {
            zinq_f64 left = clock.left();
            // An expired wait is clamped to 0 rather than passed on as a negative number; the
            // timed wait then reports the timeout itself.
            s = _zinqObjectId_TimedWait(grp.get(), &grp->signal, left < 0 ? 0 : left);
        }
        if (!libraryOpen()) return ZINQ_NOT_INITIALIZED;
        if (_zinqObjectId_IsInvalid(grp.get())) return ZINQ_INVALID_QUEUE_GROUP;
        if (s != ZINQ_OK && s != ZINQ_INTR) return s;
        clock.emptyWakeup();
    }

    // The first member with messages, in group order.
    QueueRef chosen;
    zinq_u32 index = 0, priority = 0;
    for (; index < grp->queues->nU; ++index) {
        QueueRef q;
        // An id that no longer leads to a queue is skipped.
        if (q.get(itemId(grp->queues->a[index]), ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) continue;
        bool busy = q->events->nU != 0;
        if (!busy) {
            zinq::MutexLock cons(q->consLock);
            busy = q->consEvents->nU != 0;
        }
        if (busy) {
            priority = q->priority;
            // `chosen` takes over the reference but not the lock, which _zinqQueue_Dispatch takes
            // itself when it needs it.
            q.unlock();
            chosen.adopt(q.keep(), false);
            break;
        }
    }
    // Reached without a queue when the thread must not wait or when another dispatcher emptied the
    // members meanwhile.
    if (!chosen) return ZINQ_OK;

    // Among queues of equal priority the one served now goes last: they take turns.
    void **a = grp->queues->a;
    // With A, B and C of equal priority and D of another, serving A gives the order B, C, A, D.
    // The shift stops at the first queue whose priority differs or cannot be read, so the priority
    // order stays.
    void *served = a[index];
    zinq_u32 last = index;
    while (last + 1 < grp->queues->nU) {
        zinq_u32 p = 0;
        if (zinqQueue_GetPriority(itemId(a[last + 1]), &p) != ZINQ_OK || p != priority) break;
        a[last] = a[last + 1];
        ++last;
    }
    a[last] = served;

    // Other threads can use the group while the callback runs.
    grp.unlock(); // keeping the reference
    // Does not wait: if another dispatcher took the messages first, the result is ignored and the
    // group call still returns ZINQ_OK.
    _zinqQueue_Dispatch(chosen.get(), 0);
    return ZINQ_OK;
}

// Registered as the release function in zinqDispatcher_CreateEx. The record itself goes last,
// since the thread handle and the mutex lie inside it.
extern "C" void _zinqDispatcher_Free(void *dispatcher) noexcept
{
    auto *d = static_cast<_zinqDispatcher>(dispatcher);
    free(d->name);
    _zinqThread_Destroy(d->thr);
    _zinqMutex_Destroy(&d->joinLock);
    free(d);
}

extern "C" zinq_status zinqDispatcher_CreateEx(zinqDispatcher *dispatcher,
                                               zinqDispatchable dispatchable,
                                               zinq_f64 timeout) noexcept
{
    if (dispatcher == nullptr) return ZINQ_INVALID_ARG;
    auto *d = static_cast<_zinqDispatcher>(malloc(sizeof(__zinqDispatcher)));
    if (d == nullptr) return ZINQ_NO_MEMORY;
    if (_zinqObjectId_CreateInBuffer(d, sizeof *d, ZINQ_OBJTYPE_DISPATCHER,
                                     _zinqDispatcher_Free) != ZINQ_OK) {
        // Not an object yet, so plain free; later failures release the reference, which leads to
        // _zinqDispatcher_Free.
        free(d);
        return ZINQ_NO_MEMORY;
    }
    if (_zinqMutex_CreateInBuffer(&d->joinLock, sizeof d->joinLock) != ZINQ_OK) {
        _zinqObjectId_ReleaseEx(d, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    // The kind is settled once here, so that dispatcherRun need not look it up on each round.
    if (_zinqObjectId_Verify(dispatchable, ZINQ_OBJTYPE_QUEUE) == ZINQ_OK) {
        d->is_queue = true;
    } else if (_zinqObjectId_Verify(dispatchable, ZINQ_OBJTYPE_QUEUEGROUP) == ZINQ_OK) {
        d->is_queue = false;
    } else {
        _zinqObjectId_ReleaseEx(d, ZINQ_FALSE);
        return ZINQ_INVALID_ARG;
    }
    d->timeout = timeout;
    d->dispatchable = dispatchable;
    zinqId id = 0;
    if (_zinqObjectId_Set(d, &id) != ZINQ_OK) {
        _zinqObjectId_ReleaseEx(d, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    // The record is complete before the thread can look it up.
    _zinqObjectId_Lock(d);
    zinq_status s = _zinqThread_Create(&d->thr, dispatcherRun,
                                       reinterpret_cast<void *>(static_cast<uintptr_t>(id)));
    _zinqObjectId_Unlock(d);
    if (s != ZINQ_OK) {
        d->threadState = kThreadJoined; // there is no thread to join
        // The id was already published, so it is withdrawn before the reference is dropped.
        _zinqObjectId_RemoveObject(d);
        _zinqObjectId_ReleaseEx(d, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    *dispatcher = id;
    ZINQ_TRACE(TRACE_DISP, "zinqDispatcher_CreateEx(%u, %u, %f)", id, dispatchable, timeout);
    return ZINQ_OK;
}

extern "C" zinq_status zinqDispatcher_Destroy(zinqDispatcher dispatcher) noexcept
{
    DispatcherRef d;
    if (d.get(dispatcher, ZINQ_OBJTYPE_DISPATCHER, true, true) != ZINQ_OK)
        return ZINQ_INVALID_DISPATCHER;
    ZINQ_TRACE(TRACE_DISP, "zinqDispatcher_Destroy(%u)", dispatcher);
    // A thread waiting in a dispatch of its queue or group wakes and, through its dispatch
    // cell, does not wait again.
    zinq::relaxedStore(d->dispatchableToWakeup, d->dispatchable);
    // Wakes every waiter of the queue or group; those whose cell does not name it simply wait
    // again.
    _zinqDispatchable_Signal(d->dispatchable);
    // The ending thread needs this lock to read its name, so joining with it held would deadlock.
    d.unlock(); // keeping the reference
    endThread(d.get());
    return ZINQ_OK;
}

extern "C" zinq_status zinqDispatcher_Join(zinqDispatcher dispatcher) noexcept
{
    DispatcherRef d;
    if (d.get(dispatcher, ZINQ_OBJTYPE_DISPATCHER, false) != ZINQ_OK)
        return ZINQ_INVALID_DISPATCHER;
    // Does not ask the thread to stop: it waits until the dispatch loop ends by a timeout, an
    // error or a destroy.
    endThread(d.get());
    return ZINQ_OK;
}

extern "C" zinq_status zinqDispatcher_SetName(zinqDispatcher dispatcher, const char *name) noexcept
{
    if (name == nullptr) return ZINQ_INVALID_ARG;
    DispatcherRef d;
    if (d.get(dispatcher, ZINQ_OBJTYPE_DISPATCHER, true) != ZINQ_OK)
        return ZINQ_INVALID_DISPATCHER;
    // Copied before the old name is freed, so running out of memory leaves the old name in place.
    char *copy = strdup(name);
    if (copy == nullptr) return ZINQ_NO_MEMORY;
    free(d->name);
    d->name = copy;
    return ZINQ_OK;
}

// Returns the dispatcher's own string, not a copy: it stays valid only until the name is set again
// or the record is freed.
extern "C" zinq_status zinqDispatcher_GetName(zinqDispatcher dispatcher, const char **name) noexcept
{
    if (name == nullptr) return ZINQ_INVALID_ARG;
    DispatcherRef d;
    if (d.get(dispatcher, ZINQ_OBJTYPE_DISPATCHER, true) != ZINQ_OK)
        return ZINQ_INVALID_DISPATCHER;
    *name = d->name != nullptr ? d->name : "dispatcher";
    return ZINQ_OK;
}

// Sets the cell of the calling thread only. mustNotWait reads through the pointer later, so the
// cell must outlive its use; NULL removes it.
extern "C" zinq_status _zinqDispatchable_SetThreadKey(zinqDispatchable *cell) noexcept
{
    _zinqThreadLocal_Set(&g.thread_disp_key, cell);
    return ZINQ_OK;
}

// The waiters are woken under their own lock, so a thread between its dispatch-cell check and
// its wait cannot miss the wake-up.
extern "C" zinq_status _zinqDispatchable_Signal(zinqDispatchable dispatchable) noexcept
{
    // An id is tried as a queue first and then as a group. Broadcast is needed because only the
    // threads know, from their cells, which of them must leave.
    QueueRef q;
    if (q.get(dispatchable, ZINQ_OBJTYPE_QUEUE, true) == ZINQ_OK) {
        _zinqCondition_Broadcast(&q->signal);
        return ZINQ_OK;
    }
    GroupRef grp;
    if (grp.get(dispatchable, ZINQ_OBJTYPE_QUEUEGROUP, true) == ZINQ_OK) {
        _zinqCondition_Broadcast(&grp->signal);
        return ZINQ_OK;
    }
    return ZINQ_INVALID_ARG;
}
