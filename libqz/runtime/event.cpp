// Events: creation, destruction and accessors of listener, timer and IO events.
#include "libqz/runtime/event.h"

#include <cstdlib>

#include "libqz/runtime/evmgr.h"
#include "libqz/msg/msg.h"
#include "libqz/runtime/open.h"
#include "libqz/runtime/queue.h"
#include "libqz/msg/trace.h"
#include "libqz/runtime/transports.h"

namespace {

using EventRef = zinq::ObjectRef<__zinqEvent>;
using QueueRef = zinq::ObjectRef<__zinqQueue>;

// The creation calls that applications make test this before their arguments. Destroy, the
// accessors and _zinqEvent_CreateIOInternal go without it.
bool libraryOpen() { return __libzinqGlobal__.open.load(std::memory_order_acquire); }

// The event of `id` with its subtype checked; 60 when absent or of another kind.
zinq_status lookupKind(EventRef &ref, zinqEvent id, zinqEventType subtype, bool lock)
{
    // With `lock` the event lock is still held on success, so the caller has to unlock or let
    // `ref` go before it takes another lock.
    if (ref.get(id, ZINQ_OBJTYPE_EVENT, lock) != ZINQ_OK) return ZINQ_INVALID_EVENT;
    // The subtype decides which arm of the `spec` union is in use, so callers must not touch
    // `spec` before this test has passed.
    if (ref->subtype != subtype) return ZINQ_INVALID_EVENT;
    return ZINQ_OK;
}

// Gives up a just-created event that never got going: out of the registry when it entered
// it, then every reference the creator holds (`refs` of them).
void abandon(_zinqEvent ev, int refs)
{
    // An id of 0 means the record never entered the registry, so there is nothing to take out.
    // Removal comes before the releases because the last of them frees the record.
    if (_zinqObjectId_GetId(ev) != 0) _zinqObjectId_RemoveObject(ev);
    while (refs-- > 0) _zinqObjectId_ReleaseEx(ev, ZINQ_FALSE);
}

} // namespace

// One constructor serves the three callback kinds, with the function pointer carried as void *.
// `cbType` picks the type it is cast back to, so it must match the callback's real signature. The
// result holds one reference, which becomes the registry's once the caller gives the record an id.
extern "C" _zinqEvent _zinqEvent_CreateImpl(zinqEventType subtype, zinqQueue queue,
                                            void *callback, void *closure,
                                            zinqEventCallbackType cbType, void *groupId) noexcept
{
    if (subtype != ZINQ_EVENT_LISTENER && cbType != ZINQEVENT_REGULAR) return nullptr;
    if (cbType == ZINQEVENT_NOCALLBACK && (callback != nullptr || closure != nullptr))
        return nullptr;
    // malloc leaves the bytes undefined, and fields such as `callback_count` and most of `spec`
    // are not set below. The zeroed record promised to callers therefore rests on the next call,
    // which is given the full record size.
    auto *ev = static_cast<_zinqEvent>(malloc(sizeof(__zinqEvent)));
    if (ev == nullptr) return nullptr;
    if (_zinqObjectId_CreateInBuffer(ev, sizeof *ev, ZINQ_OBJTYPE_EVENT, _zinqEvent_Free) !=
        ZINQ_OK) {
        // The id record was not set up, so the memory goes back with plain free and not through a
        // reference release.
        free(ev);
        return nullptr;
    }
    ev->subtype = subtype;
    // The queue is kept as an id, not as a reference. It may be destroyed before the event, and
    // zinqEvent_DestroyEx allows for that.
    ev->queue = queue;
    ev->arg = closure;
    switch (cbType) {
    case ZINQEVENT_REGULAR:
        ev->callback = reinterpret_cast<zinqEventCallback>(callback);
        ev->msgGroupId = callback;
        break;
    case ZINQEVENT_VECTORED:
        ev->vectorCallbackFun = reinterpret_cast<zinqEventVectorCallback>(callback);
        // Two listeners created with callback f and no group id both get f as their key, so their
        // messages may share a batch. With group id g the key is g, whatever their callbacks are.
        ev->msgGroupId = groupId != nullptr ? groupId : callback;
        break;
    case ZINQEVENT_NOCALLBACK: break;
    }
    // `cbType` lives in the listener arm of the union, so it is written for listeners alone, and
    // readers must check the subtype first.
    if (subtype == ZINQ_EVENT_LISTENER) ev->spec.listener.cbType = cbType;
    return ev;
}

extern "C" _zinqEvent _zinqEvent_Create(zinqEventType subtype, zinqQueue queue,
                                        zinqEventCallback callback, void *closure) noexcept
{
    return _zinqEvent_CreateImpl(subtype, queue, reinterpret_cast<void *>(callback), closure,
                                 ZINQEVENT_REGULAR, nullptr);
}

extern "C" _zinqEvent _zinqEvent_VectorCreate(zinqQueue queue, zinqEventVectorCallback callback,
                                              void *closure, void *groupId) noexcept
{
    return _zinqEvent_CreateImpl(ZINQ_EVENT_LISTENER, queue, reinterpret_cast<void *>(callback),
                                 closure, ZINQEVENT_VECTORED, groupId);
}

extern "C" _zinqEvent _zinqEvent_PollCreate(zinqQueue queue) noexcept
{
    // The callback and closure must both be NULL here, or _zinqEvent_CreateImpl refuses the
    // no-callback kind. The batching key stays unset.
    return _zinqEvent_CreateImpl(ZINQ_EVENT_LISTENER, queue, nullptr, nullptr,
                                 ZINQEVENT_NOCALLBACK, nullptr);
}

// The last reference is gone: nobody else can reach the record.
extern "C" void _zinqEvent_Free(void *event) noexcept
{
    // Runs as the free callback given to _zinqObjectId_CreateInBuffer, when the last reference is
    // released. Timer and IO events own nothing beyond the record; an IO event's descriptor is not
    // closed here and stays the application's business.
    auto *ev = static_cast<_zinqEvent>(event);
    if (ev->subtype == ZINQ_EVENT_LISTENER) {
        free(ev->spec.listener.subject);
        if (ev->spec.listener.msgQ != nullptr) {
            // Messages the transport handed over but nobody posted still belong to the event. They
            // are released one by one until the pop returns NULL, before the container that lists
            // them is destroyed.
            while (void *m = _zinqDpq_Pop(ev->spec.listener.msgQ))
                _zinqMsg_Release(static_cast<zinqMsg>(m));
            _zinqDpq_Destroy(ev->spec.listener.msgQ);
        }
    }
    free(ev);
}

extern "C" zinq_bool _zinqEvent_IsVector(_zinqEvent event) noexcept
{
    // The order of the tests matters: NULL gives false, and `cbType` has meaning only once the
    // subtype is known to be a listener.
    return event != nullptr && event->subtype == ZINQ_EVENT_LISTENER &&
           event->spec.listener.cbType == ZINQEVENT_VECTORED;
}

// Listeners: the transport checks transport and subject and registers the event.
extern "C" zinq_status zinqEvent_CreateListener(zinqEvent *event, zinqQueue queue,
                                                zinqEventCallback callback,
                                                zinqTransport transport, const char *subject,
                                                void *closure) noexcept
{
    if (!libraryOpen()) return ZINQ_NOT_INITIALIZED;
    if (event == nullptr) return ZINQ_INVALID_EVENT;
    if (callback == nullptr) return ZINQ_INVALID_CALLBACK;
    zinq_status s =
        zinq::transportAddListener(event, queue, callback, transport, subject, closure);
    // The trace reads `*event`, which holds an id only after success, so it stays inside this
    // test.
    if (s == ZINQ_OK)
        ZINQ_TRACE(TRACE_EVENTS, "zinqEvent_CreateListener(%u, %u, %p, %u, \"%s\", %p)", *event,
                   queue, reinterpret_cast<void *>(callback), transport,
                   zinq::traceText(subject), closure);
    return s;
}

extern "C" zinq_status zinqEvent_CreateVectorListener(zinqEvent *event, zinqQueue queue,
                                                      zinqEventVectorCallback callback,
                                                      zinqTransport transport,
                                                      const char *subject, void *closure) noexcept
{
    if (!libraryOpen()) return ZINQ_NOT_INITIALIZED;
    if (event == nullptr) return ZINQ_INVALID_EVENT;
    if (callback == nullptr) return ZINQ_INVALID_CALLBACK;
    // The last argument is the group id. _zinqEvent_CreateImpl takes NULL there to mean that the
    // callback itself is the batching key.
    zinq_status s = zinq::transportAddVectorListener(event, queue, callback, transport, subject,
                                                     closure, nullptr);
    if (s == ZINQ_OK)
        ZINQ_TRACE(TRACE_EVENTS, "zinqEvent_CreateVectorListener(%u, %u, %p, %u, \"%s\", %p)",
                   *event, queue, reinterpret_cast<void *>(callback), transport,
                   zinq::traceText(subject), closure);
    return s;
}

extern "C" zinq_status zinqEvent_CreateGroupVectorListener(zinqEvent *event, zinqQueue queue,
                                                           zinqEventVectorCallback callback,
                                                           zinqTransport transport,
                                                           const char *subject, void *closure,
                                                           void *groupId) noexcept
{
    if (!libraryOpen()) return ZINQ_NOT_INITIALIZED;
    if (event == nullptr) return ZINQ_INVALID_EVENT;
    if (callback == nullptr) return ZINQ_INVALID_CALLBACK;
    // `groupId` is not checked. NULL is accepted and makes this call the same as
    // zinqEvent_CreateVectorListener.
    zinq_status s = zinq::transportAddVectorListener(event, queue, callback, transport, subject,
                                                     closure, groupId);
    if (s == ZINQ_OK)
        ZINQ_TRACE(TRACE_EVENTS,
                   "zinqEvent_CreateGroupVectorListener(%u, %u, %p, %u, \"%s\", %p, %p)", *event,
                   queue, reinterpret_cast<void *>(callback), transport,
                   zinq::traceText(subject), closure, groupId);
    return s;
}

extern "C" zinq_status _zinqPollEvent_CreateListener(zinqEvent *event, zinqQueue queue,
                                                     zinqTransport transport,
                                                     const char *subject) noexcept
{
    if (!libraryOpen()) return ZINQ_NOT_INITIALIZED;
    if (event == nullptr) return ZINQ_INVALID_EVENT;
    // There is no callback to check: messages of this listener are read from a poll queue instead
    // of being handed to a function.
    zinq_status s = zinq::transportAddPollListener(event, queue, transport, subject);
    if (s == ZINQ_OK)
        ZINQ_TRACE(TRACE_EVENTS, "_zinqTransport_AddPolledListener(%u, %u, %u, \"%s\")", *event,
                   queue, transport, zinq::traceText(subject));
    return s;
}

extern "C" zinq_status zinqEvent_CreateTimer(zinqEvent *event, zinqQueue queue,
                                             zinqEventCallback callback, zinq_f64 interval,
                                             void *closure) noexcept
{
    if (!libraryOpen()) return ZINQ_NOT_INITIALIZED;
    if (callback == nullptr) return ZINQ_INVALID_CALLBACK;
    if (event == nullptr) return ZINQ_INVALID_EVENT;
    // Zero is accepted and makes the timer due as soon as it is placed.
    if (interval < 0) return ZINQ_INVALID_TIME_INTERVAL;
    if (_zinqObjectId_Verify(queue, ZINQ_OBJTYPE_QUEUE) != ZINQ_OK) return ZINQ_INVALID_QUEUE;

    _zinqEvent ev = _zinqEvent_Create(ZINQ_EVENT_TIMER, queue, callback, closure);
    if (ev == nullptr) return ZINQ_NO_MEMORY;
    // Once the id is in the registry another thread can destroy the event and drop the registry's
    // reference. This second one keeps the record alive until the release at the end.
    _zinqObjectId_Retain(ev); // for the rest of this call
    zinqEvent id = 0;
    // The id must exist before the timer is placed, because the timer thread may post the event as
    // soon as it is in the list.
    if (_zinqObjectId_Set(ev, &id) != ZINQ_OK) {
        abandon(ev, 2);
        return ZINQ_NO_MEMORY;
    }
    // Must precede _zinqEvm_AddTimer, which computes the first expiry from it: at time 1000 an
    // interval of 2.5 gives 1002.5.
    zinq::relaxedStore(ev->spec.timer.interval, interval);
    // Fails when the event manager is not running or the list cannot grow. The list has taken no
    // reference in either case, so the two to give up are the creation's and the one retained
    // above.
    if (zinq_status s = _zinqEvm_AddTimer(ev); s != ZINQ_OK) {
        abandon(ev, 2);
        return s;
    }
    // The count went from 1 at creation to 2 with the retain and 3 with the timer list. After this
    // release the registry and the list hold one each, unless the timer has already fired or been
    // destroyed. A callback can run on another thread before `*event` is written.
    _zinqObjectId_ReleaseEx(ev, ZINQ_FALSE);
    *event = id;
    ZINQ_TRACE(TRACE_EVENTS, "zinqEvent_CreateTimer(%u, %u, %p, %f, %p)", id, queue,
               reinterpret_cast<void *>(callback), interval, closure);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqEvent_CreateIOInternal(zinqEvent *event, zinqQueue queue,
                                                   zinqEventCallback callback, zinq_i32 socket,
                                                   zinqIOType condition, void *closure) noexcept
{
    // Follows the same steps and reference counts as zinqEvent_CreateTimer, with the watched set
    // of the condition in place of the timer list.
    _zinqEvent ev = _zinqEvent_Create(ZINQ_EVENT_IO, queue, callback, closure);
    if (ev == nullptr) return ZINQ_NO_MEMORY;
    _zinqObjectId_Retain(ev); // for the rest of this call
    zinqEvent id = 0;
    if (_zinqObjectId_Set(ev, &id) != ZINQ_OK) {
        abandon(ev, 2);
        return ZINQ_NO_MEMORY;
    }
    // Makes _zinqEvm_AddIO test the descriptor on the first add; later adds of the same event
    // reuse the stored answer.
    ev->spec.io.validityChecked = false;
    ev->spec.io.condition = condition;
    // The set is sorted by this value and searched with it, so it must be in place before the add
    // and must not change while the event is watched.
    ev->spec.io.source = socket;
    // A socket can be watched once per condition: a second read event on socket 7 gets
    // ZINQ_INVALID_IO_SOURCE, while a write event on 7 goes to another set. Descriptors from 32768
    // up exceed the largest mask and give ZINQ_SOCKET_LIMIT.
    if (zinq_status s = _zinqEvm_AddIO(ev); s != ZINQ_OK) {
        abandon(ev, 2);
        return s;
    }
    _zinqObjectId_ReleaseEx(ev, ZINQ_FALSE);
    *event = id;
    return ZINQ_OK;
}

extern "C" zinq_status zinqEvent_CreateIO(zinqEvent *event, zinqQueue queue,
                                          zinqEventCallback callback, zinq_i32 socket,
                                          zinqIOType condition, void *closure) noexcept
{
    if (!libraryOpen()) return ZINQ_NOT_INITIALIZED;
    if (callback == nullptr) return ZINQ_INVALID_CALLBACK;
    if (event == nullptr) return ZINQ_INVALID_EVENT;
    if (_zinqObjectId_Verify(queue, ZINQ_OBJTYPE_QUEUE) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    // Socket and condition are not checked here; _zinqEvm_AddIO judges them and its status comes
    // back unchanged.
    zinq_status s = _zinqEvent_CreateIOInternal(event, queue, callback, socket, condition, closure);
    if (s == ZINQ_OK)
        ZINQ_TRACE(TRACE_EVENTS, "zinqEvent_CreateIO(%u, %u, %p, %d, %d, %p)", *event, queue,
                   reinterpret_cast<void *>(callback), socket, static_cast<int>(condition),
                   closure);
    return s;
}

extern "C" zinq_status zinqEvent_DestroyEx(zinqEvent event,
                                           zinqEventOnComplete completion) noexcept
{
    zinqQueue queueId;
    {
        EventRef probe;
        // A first lookup just to learn the queue, since the queue's locks must be taken before the
        // event's. The queue id is fixed at creation, so it still holds after the probe is
        // dropped.
        if (probe.get(event, ZINQ_OBJTYPE_EVENT, false) != ZINQ_OK) return ZINQ_INVALID_EVENT;
        queueId = probe->queue;
    }
    ZINQ_TRACE(TRACE_EVENTS, "zinqEvent_DestroyEx(%u, %p)", event,
               reinterpret_cast<void *>(completion));

    // Taking the event out under its queue's consLock keeps the decision below and a
    // dispatcher's decrement of callback_count from interleaving.
    QueueRef q;
    bool consLocked = false;
    // If the queue is already gone, the destroy goes on without its `consLock`.
    if (q.get(queueId, ZINQ_OBJTYPE_QUEUE, true) == ZINQ_OK) {
        _zinqMutex_Lock(&q->consLock);
        consLocked = true;
    }
    EventRef ev;
    // This lookup also takes the event out. When two threads destroy one id and both pass the
    // probe, one finds it here; the other returns ZINQ_INVALID_EVENT and its completion is not
    // called.
    zinq_status found = ev.get(event, ZINQ_OBJTYPE_EVENT, true, true);
    bool callNow = false;
    if (found == ZINQ_OK && completion != nullptr) {
        // With two dispatches of the event running the count is 2, so the completion is stored and
        // left to the one that finishes last. A callback that destroys its own event therefore
        // gets control back before the completion runs. At 0 nobody is left to call it, so this
        // thread does.
        if (zinq::relaxedLoad(ev->callback_count) != 0)
            zinq::relaxedStore(ev->complete_callback, completion);
        else
            callNow = true;
    }
    // The mutex is part of the queue record, so it is unlocked before the reference that keeps the
    // record alive is given up.
    if (consLocked) _zinqMutex_Unlock(&q->consLock);
    q.release();
    // Tested only now so that the failure path has given up the queue's locks too.
    if (found != ZINQ_OK) return ZINQ_INVALID_EVENT;
    ev.unlock(); // keeping the reference

    // Detach from the source: no new occurrences from here on.
    switch (ev->subtype) {
    // May block: when the I/O thread is in select, the removal wakes it and waits until it has
    // left, so a running select cannot report the event afterwards.
    case ZINQ_EVENT_IO: _zinqEvm_RemoveIO(ev.get()); break;
    case ZINQ_EVENT_LISTENER:
        zinq::transportRemoveListener(zinq::relaxedLoad(ev->spec.listener.transport), ev.get());
        break;
    // The result is ignored because a timer taken out for posting is not in the list.
    // _zinqEvm_PlaceTimer later refuses to put it back, as its id is no longer valid.
    case ZINQ_EVENT_TIMER: _zinqEvm_RemoveTimer(ev.get()); break;
    }
    // No runtime lock is held here.
    if (callNow) completion(event, ev->arg);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqPollEvent_Destroy(zinqEvent event) noexcept
{
    return zinqEvent_DestroyEx(event, nullptr);
}

extern "C" zinq_status zinqEvent_GetType(zinqEvent event, zinqEventType *type) noexcept
{
    if (type == nullptr) return ZINQ_INVALID_ARG;
    EventRef ev;
    // Subtype and queue are fixed at creation, so a reference without the event lock is enough to
    // read them.
    if (ev.get(event, ZINQ_OBJTYPE_EVENT, false) != ZINQ_OK) return ZINQ_INVALID_EVENT;
    *type = ev->subtype;
    return ZINQ_OK;
}

extern "C" zinq_status zinqEvent_GetQueue(zinqEvent event, zinqQueue *queue) noexcept
{
    if (queue == nullptr) return ZINQ_INVALID_ARG;
    EventRef ev;
    // The id is returned as stored, without a check that the queue still exists.
    if (ev.get(event, ZINQ_OBJTYPE_EVENT, false) != ZINQ_OK) return ZINQ_INVALID_EVENT;
    *queue = ev->queue;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqPollEvent_GetQueue(zinqEvent event, zinqQueue *queue) noexcept
{
    return zinqEvent_GetQueue(event, queue);
}

extern "C" zinq_status zinqEvent_GetListenerSubject(zinqEvent event,
                                                    const char **subject) noexcept
{
    if (subject == nullptr) return ZINQ_INVALID_ARG;
    EventRef ev;
    // The caller gets a pointer to the event's own text, not a copy. It must not be freed, and it
    // dangles once the event's last reference is gone.
    if (zinq_status s = lookupKind(ev, event, ZINQ_EVENT_LISTENER, false); s != ZINQ_OK) return s;
    *subject = ev->spec.listener.subject;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqPollEvent_GetListenerSubject(zinqEvent event,
                                                         const char **subject) noexcept
{
    return zinqEvent_GetListenerSubject(event, subject);
}

extern "C" zinq_status zinqEvent_GetListenerTransport(zinqEvent event,
                                                      zinqTransport *transport) noexcept
{
    if (transport == nullptr) return ZINQ_INVALID_ARG;
    EventRef ev;
    if (zinq_status s = lookupKind(ev, event, ZINQ_EVENT_LISTENER, false); s != ZINQ_OK) return s;
    // Read once into a local, so the value returned and the value verified are the same even if
    // another thread clears the field in between.
    zinqTransport t = zinq::relaxedLoad(ev->spec.listener.transport);
    *transport = t;
    // `*transport` is written even when the call fails. If transport 12 is gone, the first call
    // returns 12 with ZINQ_INVALID_TRANSPORT and clears the field; later calls return 0 with the
    // same status.
    if (t == 0 || _zinqObjectId_Verify(t, ZINQ_OBJTYPE_TRANSPORT) != ZINQ_OK) {
        // The lookup was made without the lock, but writes to this field need it.
        ev.lock();
        zinq::relaxedStore(ev->spec.listener.transport, zinqTransport(0));
        return ZINQ_INVALID_TRANSPORT;
    }
    return ZINQ_OK;
}

extern "C" zinq_status _zinqPollEvent_GetListenerTransport(zinqEvent event,
                                                           zinqTransport *transport) noexcept
{
    return zinqEvent_GetListenerTransport(event, transport);
}

extern "C" zinq_status zinqEvent_GetTimerInterval(zinqEvent event, zinq_f64 *interval) noexcept
{
    if (interval == nullptr) return ZINQ_INVALID_ARG;
    EventRef ev;
    if (zinq_status s = lookupKind(ev, event, ZINQ_EVENT_TIMER, true); s != ZINQ_OK) return s;
    *interval = zinq::relaxedLoad(ev->spec.timer.interval);
    return ZINQ_OK;
}

extern "C" zinq_status zinqEvent_ResetTimerInterval(zinqEvent event, zinq_f64 interval) noexcept
{
    // As at creation, zero passes and negative values do not.
    if (interval < 0) return ZINQ_INVALID_TIME_INTERVAL;
    EventRef ev;
    if (zinq_status s = lookupKind(ev, event, ZINQ_EVENT_TIMER, true); s != ZINQ_OK) return s;
    // Stored before _zinqEvm_ResetTimer, which reads the interval back from the record.
    zinq::relaxedStore(ev->spec.timer.interval, interval);
    ev.unlock(); // the event-manager lock is taken alone
    ZINQ_TRACE(TRACE_EVENTS, "zinqEvent_ResetTimerInterval(%u, %f)", event, interval);
    // The new interval counts from now, not from the last expiry: a timer due at 110 that is reset
    // to 3 at time 104 fires at 107. If its occurrence is already out for posting, just the next
    // expiry changes. The reference in `ev` keeps the record alive without the lock.
    return _zinqEvm_ResetTimer(ev.get());
}

extern "C" zinq_status zinqEvent_GetIOSource(zinqEvent event, zinq_i32 *socket) noexcept
{
    if (socket == nullptr) return ZINQ_INVALID_ARG;
    EventRef ev;
    // The descriptor is not changed after creation, so no lock is needed. It is returned as
    // stored, even if the socket has since been closed.
    if (zinq_status s = lookupKind(ev, event, ZINQ_EVENT_IO, false); s != ZINQ_OK) return s;
    *socket = ev->spec.io.source;
    return ZINQ_OK;
}

extern "C" zinq_status zinqEvent_GetIOType(zinqEvent event, zinqIOType *condition) noexcept
{
    if (condition == nullptr) return ZINQ_INVALID_ARG;
    EventRef ev;
    if (zinq_status s = lookupKind(ev, event, ZINQ_EVENT_IO, false); s != ZINQ_OK) return s;
    *condition = ev->spec.io.condition;
    return ZINQ_OK;
}
