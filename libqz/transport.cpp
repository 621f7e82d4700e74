// Transports: the intra-process transport, listener registration, sending and local
// distribution.
#include "libqz/transport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/envelope.h"
#include "libqz/hooks.h"
#include "libqz/log.h"
#include "libqz/msg.h"
#include "libqz/open.h"
#include "libqz/queue.h"
#include "libqz/subject.h"
#include "libqz/trace.h"

namespace {

using TransportRef = zinq::ObjectRef<__zinqTransport>;
using EventRef = zinq::ObjectRef<__zinqEvent>;

// Listener subjects are parsed into a buffer of this size; longer subjects are refused.
constexpr int kListenSubjectSize = 200;
// Subjects of arriving messages are printed into a buffer of this size.
constexpr int kSubjectTextSize = 256;

bool libraryOpen() { return __libzinqGlobal__.open.load(std::memory_order_acquire); }

// The third byte of a wire subject holds its number of tokens, so "_INBOX.abc" gives 2.
zinq_u32 tokenCount(const zinq_u8 *wire) { return wire[2]; }

// Compares the whole token, not a prefix: "_QZ.INFO.x" has the first token "_QZ", while
// "_QZX.INFO" does not. Positions given to _zinqSubject_FindToken count from 1, and a missing
// token answers false.
bool firstTokenIs(const zinq_u8 *wire, const char *token)
{
    const char *first = _zinqSubject_FindToken(wire, 1);
    return first != nullptr && strcmp(first, token) == 0;
}

// An advisory made in the process: "_QZ" and the class "INFO", "WARN" or "ERROR".
bool isAdvisory(const zinq_u8 *wire, bool warnOrErrorOnly)
{
    if (!firstTokenIs(wire, "_QZ")) return false;
    const char *cls = _zinqSubject_FindToken(wire, 2);
    if (cls == nullptr) return false;
    // The class must be the complete second token. With warnOrErrorOnly set, "_QZ.INFO.a.b"
    // answers false and "_QZ.WARN.a.b" true; without it both answer true.
    bool bad = strcmp(cls, "WARN") == 0 || strcmp(cls, "ERROR") == 0;
    return bad || (!warnOrErrorOnly && strcmp(cls, "INFO") == 0);
}

// The send subject in its wire form: the envelope's, else the view's own field "sub" of type
// SUBJECT; NULL when there is none.
const zinq_u8 *sendSubject(zinqMsg msg)
{
    // An offset of 0 means that the part is absent. The pointer returned here lies inside the
    // message's own image, so the caller must hold the message for as long as it uses the subject.
    if (msg->data_off > 0 && msg->subj_off > 0) return zinq::msgImage(msg) + msg->subj_off;
    return _zinqMsg_GetSubjectLight(msg);
}

// Drops a listener; the transport is locked (transport lock -> event lock).
void removeListenerLocked(_zinqTransport t, _zinqEvent ev)
{
    {
        // Emptying the queue and clearing the transport id form one step under the event lock.
        // deliverLocally tests the id and pushes under the same lock, so a concurrent push either
        // comes first and is drained here, or comes later and is refused. Splitting the two could
        // leave a message in the queue of a removed listener.
        zinq::MutexLock eventLock(ev->obj.lock);
        _zinqListenerRec &l = ev->spec.listener;
        if (l.msgQ != nullptr)
            while (void *m = _zinqDpq_Pop(l.msgQ)) _zinqMsg_Release(static_cast<zinqMsg>(m));
        zinq::relaxedStore(l.transport, zinqTransport(0));
    }
    // The tree is guarded by the transport lock, which the caller still holds, so the event lock
    // is no longer needed. The wire form is not stored with the listener; it is parsed again from
    // the subject text into a buffer of the same size that addListener used. Only this event's
    // registration goes, and others on the same subject stay.
    zinq_u8 wire[kListenSubjectSize];
    if (ev->spec.listener.subject != nullptr &&
        _zinqSubject_InitFromString(wire, sizeof wire, ev->spec.listener.subject) > 0)
        _zinqSublist_Remove(t->subs, wire, ev);
}

// Registers a listener of any callback type.
zinq_status addListener(zinqEvent *event, zinqQueue queue, zinqEventCallbackType cbType,
                        void *callback, zinqTransport transport, const char *subject,
                        void *closure, void *groupId)
{
    if (event == nullptr) return ZINQ_INVALID_EVENT;
    if (subject == nullptr) return ZINQ_INVALID_SUBJECT;
    TransportRef t;
    // The lock taken here lasts until t leaves scope. Inserting, giving the event its id and
    // undoing a failure therefore look like one step to deliverLocally, which cannot find a
    // half-registered listener.
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    zinq_u8 wire[kListenSubjectSize];
    if (_zinqSubject_InitFromString(wire, sizeof wire, subject) < 0) return ZINQ_INVALID_SUBJECT;
    bool inbox = firstTokenIs(wire, "_INBOX");
    if (inbox) {
        // An inbox of the intra-process transport has exactly two tokens.
        if (t->type == ZINQ_TRANSPORT_PROCESS && tokenCount(wire) != 2) return ZINQ_INVALID_SUBJECT;
        // deliverLocally looks inbox subjects up literally, so a listener on "_INBOX.*" is not
        // reached by a message to "_INBOX.abc"; the pattern is accepted only where the transport
        // allows it.
        if (!t->allowWildcardedInboxes && _zinqSubject_HasWildCards(wire))
            return ZINQ_INVALID_SUBJECT;
    }
    if (_zinqObjectId_Verify(queue, ZINQ_OBJTYPE_QUEUE) != ZINQ_OK) return ZINQ_INVALID_QUEUE;

    _zinqEvent ev = _zinqEvent_CreateImpl(ZINQ_EVENT_LISTENER, queue, callback, closure, cbType,
                                          groupId);
    if (ev == nullptr) return ZINQ_NO_MEMORY;
    _zinqListenerRec &l = ev->spec.listener;
    // The listener keeps its own copy of the text, because removeListenerLocked needs it to find
    // the tree node long after the caller's string may be gone.
    l.subject = strdup(subject);
    l.msgQ = _zinqDpq_Create(4);
    l.transport = transport;
    l.isInbox = inbox ? 1 : 0;
    // The insertion is tested last on purpose: when the copy or the queue is missing, the event
    // has not entered the tree, and releasing it is all the cleanup needed.
    if (l.subject == nullptr || l.msgQ == nullptr || !_zinqSublist_Insert(t->subs, wire, ev)) {
        _zinqObjectId_ReleaseEx(ev, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    zinqEvent id = 0;
    if (_zinqObjectId_Set(ev, &id) != ZINQ_OK) {
        // The tree stores a bare pointer and does not own its items. The event must leave it
        // before the release below, or later matches would return a freed record.
        _zinqSublist_Remove(t->subs, wire, ev);
        _zinqObjectId_ReleaseEx(ev, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    *event = id;
    // The caller's handle is written only on this path; every failure above leaves it untouched.
    return ZINQ_OK;
}

// Hands a shell copy of the message to every matching listener of the transport and posts
// each once. The transport lock is held only while the tree is read; no lock is held while
// posting. 0 also when nothing matched.
zinq_status deliverLocally(zinqTransport transport, zinqMsg msg)
{
    // The subject is read from the message and used until the end of the function, so the caller
    // must keep its reference to msg throughout.
    const zinq_u8 *wire = sendSubject(msg);
    if (wire == nullptr) return ZINQ_INVALID_SUBJECT;
    char text[kSubjectTextSize] = "";
    _zinqSubject_ToString(text, sizeof text, wire);
    if (isAdvisory(wire, false)) ZINQ_TRACE_MSG(TRACE_ADV, msg, "Internally generated advisory");

    _zinqDpa targets;
    bool doHooks, reportErrors;
    {
        TransportRef t;
        if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK)
            return ZINQ_INVALID_TRANSPORT;
        // Inbox subjects reach only listeners on exactly that subject.
        _zinqDpa found = firstTokenIs(wire, "_INBOX") ? _zinqSublist_GetLiteral(t->subs, wire)
                                                      : _zinqSublist_Get(t->subs, wire);
        // The array found belongs to the tree and is refilled by its next query, which can come as
        // soon as the lock is dropped; hence the copy. No match gives NULL and is not an error,
        // whereas a match that cannot be copied is.
        targets = found != nullptr ? _zinqDpa_Copy(found) : nullptr;
        if (found != nullptr && targets == nullptr) return ZINQ_NO_MEMORY;
        // Each target gets a reference while the lock still keeps it in the tree. Without it,
        // another thread could remove and free an event between the unlock and the loop below.
        if (targets != nullptr)
            for (zinq_u32 i = 0; i < targets->nU; ++i) _zinqObjectId_Retain(targets->a[i]);
        // Both settings are read now because the transport may change or disappear once the lock
        // is gone.
        doHooks = t->deliveryHooks != nullptr && t->deliveryHooks->nU != 0;
        reportErrors = t->dontReportErrors == 0;
    }

    zinq_u32 delivered = 0;
    for (zinq_u32 i = 0; targets != nullptr && i < targets->nU; ++i) {
        auto *ev = static_cast<_zinqEvent>(targets->a[i]);
        zinqMsg copy = nullptr;
        // Every listener gets a message of its own. If a copy cannot be made, that listener is
        // skipped, the others are still served, and the function still returns ZINQ_OK.
        if (_zinqMsg_CopyShell(&copy, msg) == ZINQ_OK) {
            bool queued = false;
            {
                zinq::MutexLock eventLock(ev->obj.lock);
                _zinqListenerRec &l = ev->spec.listener;
                // A listener being removed has forgotten its transport.
                if (zinq::relaxedLoad(l.transport) != 0 && l.msgQ != nullptr &&
                    _zinqDpq_Push(l.msgQ, copy)) {
                    zinq::relaxedStore(l.doHooks, zinq_u8(doHooks ? 1 : 0));
                    queued = true;
                }
            }
            // Posting follows the push, so the message is already queued when the event is
            // dispatched, and happens after the event lock is dropped. A removal in between may
            // have emptied the queue again, so a posted event can find no message.
            if (queued) {
                ZINQ_TRACE(TRACE_RECV, "Internal message %p added to listener queue for subject %s",
                           static_cast<void *>(copy), text);
                _zinqEvent_Post(ev);
                ++delivered;
            } else {
                // A successful push hands the copy to the listener's queue; a refused one leaves
                // it here to be released.
                _zinqMsg_Release(copy);
            }
        }
        // Pairs with the retain made under the transport lock, on every path of the loop. It may
        // drop the last reference, so ev must not be used after it.
        _zinqObjectId_ReleaseEx(ev, ZINQ_FALSE);
    }
    _zinqDpa_Destroy(targets);

    // Only successful pushes count as delivered. With no listener reached, "_QZ.ERROR.a.b" is
    // printed, while "_QZ.INFO.a.b" and ordinary subjects pass silently.
    if (delivered == 0 && reportErrors && isAdvisory(wire, true)) {
        const char *form = nullptr;
        if (zinqMsg_ConvertToString(msg, &form) == ZINQ_OK && form != nullptr)
            _zinq_derror("QLX/Larkspire Error Not Handled by Process:\n%s", form);
    }
    return ZINQ_OK;
}

} // namespace

extern "C" zinq_status _zinqTransport_CreateProcess(void) noexcept
{
    auto *t = static_cast<_zinqTransport>(malloc(sizeof(__zinqTransport)));
    if (t == nullptr) return ZINQ_NO_MEMORY;
    // Until this succeeds the record is not a counted object and is freed directly. Afterwards
    // failures must go through _zinqObjectId_ReleaseEx, which ends in _zinqTransport_Free.
    if (_zinqObjectId_CreateInBuffer(t, sizeof *t, ZINQ_OBJTYPE_TRANSPORT, _zinqTransport_Free) !=
        ZINQ_OK) {
        free(t);
        return ZINQ_NO_MEMORY;
    }
    t->type = ZINQ_TRANSPORT_PROCESS;
    t->inbox_seq = 1;
    strcpy(t->inboxPrefix, "_INBOX.");
    // The length leaves out the NUL: 7 for "_INBOX.".
    t->inboxPrefixLen = static_cast<zinq_u32>(strlen(t->inboxPrefix));
    t->subs = _zinqSublist_CreatePooled();
    if (t->subs == nullptr) {
        _zinqObjectId_ReleaseEx(t, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    // The fixed id is assigned last, so a lookup by that id can only find a transport whose tree
    // already exists.
    if (zinq_status s = _zinqObjectId_SetPrivileged(t, ZINQ_ID_PROCESS_TRANSPORT); s != ZINQ_OK) {
        _zinqObjectId_ReleaseEx(t, ZINQ_FALSE);
        return s;
    }
    return ZINQ_OK;
}

// The last reference is gone: nobody else can reach the record.
extern "C" void _zinqTransport_Free(void *transport) noexcept
{
    auto *t = static_cast<_zinqTransport>(transport);
    // The tree may be NULL here when its creation failed. Destroying it frees its nodes and its
    // own pools but not the events, which have their own references.
    _zinqSublist_Destroy(t->subs);
    for (_zinqDpa list : {t->sendHooks, t->deliveryHooks, t->listenStartHooks, t->disconnectHooks,
                          t->reconnectHooks, t->beforeDestroyHooks, t->afterDestroyHooks})
        _zinqDpa_Destroy(list);
    // Matches the malloc in _zinqTransport_CreateProcess; a record given this destructor must come
    // from malloc.
    free(t);
}

extern "C" zinq_status _zinqTransport_AddListener(zinqEvent *event, zinqQueue queue,
                                                  zinqEventCallback callback,
                                                  zinqTransport transport, const char *subject,
                                                  void *closure) noexcept
{
    // Callbacks of different signatures share one untyped pointer, so the callback type passed
    // beside it must agree with the function's real signature.
    return addListener(event, queue, ZINQEVENT_REGULAR, reinterpret_cast<void *>(callback),
                       transport, subject, closure, nullptr);
}

extern "C" zinq_status _zinqTransport_AddVectorListener(zinqEvent *event, zinqQueue queue,
                                                        zinqEventVectorCallback callback,
                                                        zinqTransport transport,
                                                        const char *subject, void *closure,
                                                        void *msgGroupId) noexcept
{
    return addListener(event, queue, ZINQEVENT_VECTORED, reinterpret_cast<void *>(callback),
                       transport, subject, closure, msgGroupId);
}

extern "C" zinq_status _zinqTransport_AddPollListener(zinqEvent *event, zinqQueue queue,
                                                      zinqTransport transport,
                                                      const char *subject) noexcept
{
    // A poll listener has neither callback nor closure; messages still enter its queue and its
    // event is still posted like the others.
    return addListener(event, queue, ZINQEVENT_NOCALLBACK, nullptr, transport, subject, nullptr,
                       nullptr);
}

// The transport must be the one the listener was added to, since only that transport's tree is
// searched. The event is detached but not released: the caller's reference remains the caller's.
extern "C" zinq_status _zinqTransport_RemoveListener(zinqTransport transport,
                                                     _zinqEvent event) noexcept
{
    if (transport == 0 || event == nullptr) return ZINQ_INVALID_ARG;
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    removeListenerLocked(t.get(), event);
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_Destroy(zinqTransport transport) noexcept
{
    ZINQ_TRACE(TRACE_TPORT, "zinqTransport_Destroy(%u)", transport);
    // The process transport can be destroyed only once the library is no longer marked open.
    if (transport == ZINQ_ID_PROCESS_TRANSPORT && libraryOpen()) return ZINQ_NOT_PERMITTED;
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    // The flag is tested and set under the transport lock, so of several calls for one transport
    // only the first goes on to run the hooks and remove the listeners.
    if (t->destroyPending) return ZINQ_INVALID_TRANSPORT;
    t->destroyPending = true;
    zinqTransportHook_RunHooks(t.get(), t->beforeDestroyHooks, nullptr);

    // Every listener leaves; the events themselves stay registered until destroyed.
    _zinqDpa all = _zinqSublist_All(t->subs);
    // The loop below removes from the same tree that owns the array returned by _zinqSublist_All,
    // so it must walk a copy.
    _zinqDpa listeners = all != nullptr ? _zinqDpa_Copy(all) : nullptr;
    for (zinq_u32 i = 0; listeners != nullptr && i < listeners->nU; ++i)
        removeListenerLocked(t.get(), static_cast<_zinqEvent>(listeners->a[i]));
    _zinqDpa_Destroy(listeners);

    // No new lookup finds it; the table's reference is dropped below with the lookup's.
    bool removed = _zinqObjectId_RemoveObject(t.get()) == ZINQ_OK;
    zinqTransportHook_RunHooks(t.get(), t->afterDestroyHooks, nullptr);
    // The pointer is saved because t gives it up on release. The lookup's reference and lock go
    // first, then the table's reference, and only if this call took the object out of the table;
    // dropping it otherwise would release one reference too many. The last release may run
    // _zinqTransport_Free.
    _zinqTransport tr = t.get();
    t.release();
    if (removed) _zinqObjectId_ReleaseEx(tr, ZINQ_FALSE);
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_Send(zinqTransport transport, zinqMsg message) noexcept
{
    ZINQ_TRACE(TRACE_TPORT, "zinqTransport_Send(%u, %p)", transport, static_cast<void *>(message));
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    const zinq_u8 *wire = sendSubject(message);
    if (wire == nullptr) return ZINQ_NOT_FOUND;
    // Applications may not send on "_QZ" subjects unless the transport suppresses this check.
    // Advisories made in the process go through zinqTransport_Distribute, which does not make it.
    if (!t->suppressQZSubjSendVerify && firstTokenIs(wire, "_QZ")) return ZINQ_INVALID_SUBJECT;

    // Held for the call: a send hook may put another message in its place.
    _zinqMsg_Retain(message);
    // The reference taken above travels with m. A hook that substitutes a message must therefore
    // dispose of the reference to the old one and leave one on the new, because the release at the
    // end applies to whatever m then holds.
    zinqMsg m = message;
    zinq_status s = zinqTransportHook_RunHooks(t.get(), t->sendHooks, &m);
    if (s == ZINQ_OK && !_zinqObjectId_IsInvalid(t.get())) {
        // deliverLocally looks the transport up again by id and must not post with its lock held,
        // so the lock is given up first. It also reads the subject afresh from m, which may differ
        // from the message passed in. If a hook fails or the transport has become invalid, nothing
        // is delivered and the hooks' status is returned.
        t.release();
        s = deliverLocally(transport, m);
    }
    _zinqMsg_Release(m);
    return s;
}

// Consumes one reference to a non-NULL message on every path, failures included; the caller must
// not release that reference itself. zinqTransport_Send, by contrast, leaves the caller's
// reference alone.
extern "C" zinq_status zinqTransport_Distribute(zinqTransport transport, zinqMsg message) noexcept
{
    ZINQ_TRACE(TRACE_TPORT, "zinqTransport_Distribute(%u, %p)", transport,
               static_cast<void *>(message));
    if (message == nullptr) return ZINQ_INVALID_MSG;
    if (_zinqObjectId_Verify(transport, ZINQ_OBJTYPE_TRANSPORT) != ZINQ_OK) {
        _zinqMsg_Release(message);
        return ZINQ_INVALID_TRANSPORT;
    }
    // Several deliveries share the message.
    _zinqMsg_CreateLock(message);
    zinq_status s = deliverLocally(transport, message);
    _zinqMsg_Release(message);
    return s;
}

extern "C" zinq_status _zinqTransport_BuildAdvisory(zinqMsg message, const char *adv_class,
                                                    const char *source, const char *name,
                                                    const char *description) noexcept
{
    // A dot in the class would split it into two tokens and isAdvisory would no longer recognise
    // it. Source and name may contain dots, as "QUEUE.LIMIT_EXCEEDED" does.
    if (message == nullptr || adv_class == nullptr || source == nullptr || name == nullptr ||
        strchr(adv_class, '.') != nullptr)
        return ZINQ_INVALID_ARG;
    // The subject stays within 255 bytes.
    if (strlen(adv_class) + strlen(source) + strlen(name) > 244) return ZINQ_INVALID_ARG;
    // The fixed text "_QZ." and two dots add 6 characters: at the limit of 244 the subject has
    // 250, or 251 bytes with its NUL, so snprintf does not truncate it.
    char subject[256];
    snprintf(subject, sizeof subject, "_QZ.%s.%s.%s", adv_class, source, name);
    // A failing step returns at once and leaves the message partly filled; it still belongs to the
    // caller, who has to destroy it.
    if (zinq_status s = zinqMsg_SetSendSubject(message, subject); s != ZINQ_OK) return s;
    if (zinq_status s = zinqMsg_AddStringEx(message, "ADV_CLASS", adv_class, 0); s != ZINQ_OK)
        return s;
    if (zinq_status s = zinqMsg_AddStringEx(message, "ADV_SOURCE", source, 0); s != ZINQ_OK)
        return s;
    if (zinq_status s = zinqMsg_AddStringEx(message, "ADV_NAME", name, 0); s != ZINQ_OK) return s;
    // The description is optional: without one the field ADV_DESC is left out altogether.
    if (description != nullptr)
        return zinqMsg_AddStringEx(message, "ADV_DESC", description, 0);
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_SendAdvisory(zinqTransport transport, const char *adv_class,
                                                  const char *source, const char *name,
                                                  const char *description) noexcept
{
    ZINQ_TRACE(TRACE_TPORT, "zinqTransport_SendAdvisory(%u, \"%s\", \"%s\", \"%s\", \"%s\")",
               transport, zinq::traceText(adv_class), zinq::traceText(source),
               zinq::traceText(name), zinq::traceText(description));
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return ZINQ_NO_MEMORY;
    if (zinq_status s = _zinqTransport_BuildAdvisory(msg, adv_class, source, name, description);
        s != ZINQ_OK) {
        // Nothing has taken the message over yet, so it is destroyed here.
        zinqMsg_Destroy(msg);
        return s;
    }
    // The queue limit policy never discards its own advisory.
    if (strcmp(name, "QUEUE.LIMIT_EXCEEDED") == 0) _zinqMsg_SetLimitExceeded(msg);
    // zinqTransport_Distribute takes over the message whatever its result, so there is no cleanup
    // after it. zinqTransport_Send would by default refuse the "_QZ" subject.
    return zinqTransport_Distribute(transport, msg);
}
