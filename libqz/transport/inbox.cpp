// Inbox subjects. See libqz/transport/inbox.h.
#include "libqz/transport/inbox.h"

#include <cstdio>
#include <cstring>

#include "libqz/base/parse.h"
#include "libqz/subject/subject.h"

#include "libqz/runtime/event.h"
#include "libqz/runtime/queue.h"
#include "libqz/msg/trace.h"
#include "libqz/transport/transport.h"
#include "zinq/events.h"
#include "zinq/queue.h"

namespace {

// True when token `n`, counted from 1, equals `text` exactly, case included. A subject with fewer
// tokens simply does not match.
bool tokenIs(const zinq_u8 *subject, int n, const char *text)
{
    const char *t = _zinqSubject_FindToken(subject, n);
    return t != nullptr && strcmp(t, text) == 0;
}

// Reads the count from the encoded subject's header, so it must be given the encoded form, never
// the text.
int tokenCount(const zinq_u8 *subject)
{
    return subject[2];
}

} // namespace

extern "C" zinq_bool _zinqInbox_IsInbox(const zinq_u8 *subject) noexcept
{
    return tokenIs(subject, 1, ZINQ_INBOX_TOKEN) ? ZINQ_TRUE : ZINQ_FALSE;
}

// "ROUTED" is accepted as third or fourth token, "DAEMON" only as third. The first token is not
// looked at; `_zinqInbox_CheckListener` calls this only once it knows the subject is an inbox.
extern "C" zinq_bool _zinqInbox_IsDaemonInbox(const zinq_u8 *subject) noexcept
{
    return tokenIs(subject, 3, "DAEMON") || tokenIs(subject, 3, "ROUTED") ||
                   tokenIs(subject, 4, "ROUTED")
               ? ZINQ_TRUE
               : ZINQ_FALSE;
}

// Differs from `_zinqInbox_IsDaemonInbox` in two ways: only the third token counts, and "BROUTED"
// is accepted as well. A subject with "ROUTED" as its fourth token can therefore pass there and
// fail here.
extern "C" zinq_bool _zinqInbox_IsAnnounced(const zinq_u8 *subject) noexcept
{
    return tokenIs(subject, 3, "DAEMON") || tokenIs(subject, 3, "ROUTED") ||
                   tokenIs(subject, 3, "BROUTED")
               ? ZINQ_TRUE
               : ZINQ_FALSE;
}

// Takes the address from the second token and the port from the third, both in hex. Tokens
// "0000002A" and "P1F90" give address 42 and port 8080. Both outputs are written only on success.
extern "C" zinq_bool _zinqInbox_PeerOf(const zinq_u8 *subject, zinq_u32 *address,
                                       zinq_u16 *port) noexcept
{
    if (!_zinqInbox_IsInbox(subject)) return ZINQ_FALSE;
    const char *hexip = _zinqSubject_FindToken(subject, 2);
    const char *peer = _zinqSubject_FindToken(subject, 3);
    // The length test makes sure that at least one character follows the 'P'.
    if (hexip == nullptr || peer == nullptr || strlen(peer) < 2 || peer[0] != 'P')
        return ZINQ_FALSE;
    unsigned int p = 0;
    // At most four digits are read, so the value always fits the 16-bit port; anything after them
    // is ignored.
    if (sscanf(peer + 1, "%04x", &p) != 1) return ZINQ_FALSE;
    unsigned long a = 0;
    // Eight digits at most keep the value within 32 bits even where `unsigned long` is wider.
    if (sscanf(hexip, "%8lx", &a) != 1) return ZINQ_FALSE;
    *address = static_cast<zinq_u32>(a);
    *port = static_cast<zinq_u16>(p);
    return ZINQ_TRUE;
}

// Decides whether a listener may use an inbox subject. `subject` is the encoded form and `text`
// the same subject as a string, needed for the prefix comparison.
extern "C" zinq_status _zinqInbox_CheckListener(zinq_u32 kind, const zinq_u8 *subject,
                                                const char *text, const char *prefix,
                                                zinq_bool allowWildcards,
                                                zinq_bool *isInbox) noexcept
{
    // These values must match `_zinqTransportType`.
    enum : zinq_u32 { kProcess = 0, kNetwork = 1, kCircuit = 2 };
    *isInbox = _zinqInbox_IsInbox(subject);
    // Ordinary subjects pass at once; the rules below concern inboxes only.
    if (!*isInbox) return ZINQ_OK;
    const bool ownPrefix = strncmp(text, prefix, strlen(prefix)) == 0;
    bool valid = true;
    // A network inbox needs three tokens or more and must be a daemon inbox or start with the
    // transport's own prefix. A process inbox has exactly two tokens, and a circuit inbox needs
    // only the prefix. Another kind has no shape rule.
    if (kind == kNetwork)
        valid = tokenCount(subject) >= 3 && (_zinqInbox_IsDaemonInbox(subject) || ownPrefix);
    else if (kind == kProcess)
        valid = tokenCount(subject) == 2;
    else if (kind == kCircuit)
        valid = ownPrefix;
    // Applies to each kind, and can only turn an accepted inbox down.
    if (valid && !allowWildcards && _zinqSubject_HasWildCards(subject)) valid = false;
    return valid ? ZINQ_OK : ZINQ_INVALID_SUBJECT;
}

extern "C" zinq_status _zinqInbox_Format(char *buffer, zinq_u32 limit, const char *prefix,
                                         zinq_u64 number) noexcept
{
    // A prefix of at most 63 characters and 20 digits; the caller's buffer is written only
    // when the whole inbox fits.
    char inbox[128];
    const int n = snprintf(inbox, sizeof inbox, "%s%llu", prefix,
                           static_cast<unsigned long long>(number));
    // `limit` counts the terminating null: a 10-character prefix with number 7 makes 11 characters
    // and needs a limit of at least 12. A limit of 0 is refused here too.
    if (n < 0 || static_cast<size_t>(n) >= sizeof inbox || static_cast<zinq_u32>(n) >= limit)
        return ZINQ_INSUFFICIENT_BUFFER;
    memcpy(buffer, inbox, static_cast<size_t>(n) + 1);
    return ZINQ_OK;
}

// ---- Inboxes of a transport, requests and replies ----

namespace {

using TransportRef = zinq::ObjectRef<__zinqTransport>;

// Where a request's reply lands; the response listener's closure. Written and read on the
// requesting thread only (it dispatches the private queue itself).
struct ReplySlot {
    // Null means that no reply has come yet, which is what the loop in `zinqTransport_SendRequest`
    // waits on.
    zinqMsg reply = nullptr;
};

// Keeps the first reply only. Detaching lets the message outlive this callback; from then on the
// requester has to hand it on or destroy it. A later message is left attached.
void responseCallback(zinqEvent, zinqMsg message, void *closure)
{
    auto *slot = static_cast<ReplySlot *>(closure);
    if (slot->reply != nullptr || zinqMsg_Detach(message) != ZINQ_OK) return;
    slot->reply = message;
}

// The idle list holds pointers, so queue ids are stored as pointer values; these two convert there
// and back.
zinqQueue queueOf(void *slot) { return static_cast<zinqQueue>(reinterpret_cast<uintptr_t>(slot)); }
void *slotOf(zinqQueue queue) { return reinterpret_cast<void *>(static_cast<uintptr_t>(queue)); }

// A private queue for a request: the most recently returned idle one, or a new one.
// Transport locked.
zinq_status takeQueue(_zinqTransport t, zinqQueue *queue)
{
    // Works as a stack: with three idle queues, `a[2]` is taken and two remain.
    _zinqDpa idle = t->sendRequestQueues;
    if (idle->nU != 0) {
        *queue = queueOf(idle->a[--idle->nU]);
        return ZINQ_OK;
    }
    return zinqQueue_Create(queue);
}

// The response listener on the private queue: an inbox listener entered straight into the
// tree (the link's listen on the inbox prefix covers it). Transport locked.
zinq_status addResponseEvent(_zinqTransport t, zinqQueue queue, ReplySlot *slot,
                             const char *inbox, zinqEvent *event)
{
    if (t->type == ZINQ_TRANSPORT_NETWORK && t->connection == nullptr)
        return ZINQ_INVALID_TRANSPORT;
    // The encoded inbox is the key in the tree, for the insertion and for undoing it.
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL];
    if (_zinqSubject_InitFromString(wire, sizeof wire, inbox) < 0) return ZINQ_NO_MEMORY;
    _zinqEvent ev = _zinqEvent_CreateImpl(ZINQ_EVENT_LISTENER, queue,
                                          reinterpret_cast<void *>(responseCallback), slot,
                                          ZINQEVENT_REGULAR, nullptr);
    if (ev == nullptr) return ZINQ_NO_MEMORY;
    _zinqListenerRec &l = ev->spec.listener;
    // The event gets its own copy, because `inbox` is a buffer on the requester's stack.
    l.subject = strdup(inbox);
    l.msgQ = _zinqDpq_Create(1);
    l.transport = t->obj.id;
    l.isInbox = 1;
    // The insertion is tried last, so when this test fails the event is not in the tree and only
    // has to be released.
    if (l.subject == nullptr || l.msgQ == nullptr || !_zinqSublist_Insert(t->subs, wire, ev)) {
        _zinqObjectId_ReleaseEx(ev, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    // The id comes last, once the event is complete. If that fails, the event must leave the tree
    // before it is released, or the tree would keep a pointer to it.
    if (_zinqObjectId_Set(ev, event) != ZINQ_OK) {
        _zinqSublist_Remove(t->subs, wire, ev);
        _zinqObjectId_ReleaseEx(ev, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

// Ends a request: the queue is kept for the next one (at most 4 idle) unless the transport is
// going; the response listener leaves. Transport locked.
void endRequest(_zinqTransport t, zinqQueue queue, zinqEvent event)
{
    _zinqU32Hash_Remove(t->inUseSendRequestQueues, queue, nullptr);
    // The id is 0 when setup failed before the listener existed. The listener has to go before the
    // queue can serve another request, and before the requester returns, because its closure
    // points to a slot on that stack.
    if (event != 0) zinqEvent_DestroyEx(event, nullptr);
    // The order matters: adding to the idle list comes last, so it happens only when the queue may
    // be kept. If adding fails, the queue is destroyed like a surplus one.
    if (t->destroyPending || _zinqObjectId_IsInvalid(t) ||
        t->sendRequestQueues->nU >= ZINQ_MAX_IDLE_REQUEST_QUEUES ||
        !_zinqDpa_Add(t->sendRequestQueues, slotOf(queue)))
        zinqQueue_DestroyEx(queue, nullptr, nullptr);
}

} // namespace

extern "C" zinq_status zinqTransport_CreateInbox(zinqTransport transport, char *buffer,
                                                 zinq_u32 limit) noexcept
{
    if (buffer == nullptr) return ZINQ_INVALID_ARG;
    TransportRef t;
    // Locked because the inbox prefix and sequence number belong to the guarded part of the
    // record.
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    zinq_status s = _zinqTransport_FormatInbox(t.get(), buffer, limit);
    if (s == ZINQ_OK)
        ZINQ_TRACE(TRACE_TPORT, "zinqTransport_CreateInbox(%u, %s, %u)", transport, buffer, limit);
    return s;
}

// Sends the request with a fresh inbox as its reply subject and dispatches a private queue until
// `responseCallback` fills the slot. On success the caller owns the detached reply; otherwise
// `*reply` is left untouched.
extern "C" zinq_status zinqTransport_SendRequest(zinqTransport transport, zinqMsg request,
                                                 zinqMsg *reply, zinq_f64 timeout) noexcept
{
    ZINQ_TRACE(TRACE_TPORT, "zinqTransport_SendRequest(%u, %p, %p, %f)", transport,
               static_cast<void *>(request), static_cast<void *>(reply), timeout);
    if (request == nullptr) return ZINQ_INVALID_MSG;
    if (reply == nullptr) return ZINQ_INVALID_ARG;
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    zinqQueue queue = 0;
    // Nothing has been set up yet, so this may return directly; from here on each path must go
    // through `endRequest`.
    if (zinq_status s = takeQueue(t.get(), &queue); s != ZINQ_OK) return s;
    ReplySlot slot;
    zinqEvent event = 0;
    char inbox[ZINQ_SUBJECT_MAX_TOTAL + 1];
    zinq_status s = _zinqTransport_FormatInbox(t.get(), inbox, sizeof inbox);
    if (s == ZINQ_OK) s = addResponseEvent(t.get(), queue, &slot, inbox, &event);
    if (s == ZINQ_OK &&
        _zinqU32Hash_Set(t->inUseSendRequestQueues, queue, slotOf(queue)) != ZINQ_OK)
        s = ZINQ_NO_MEMORY;
    if (s == ZINQ_OK) {
        // The wait must not hold the lock, or other users of the transport would be blocked until
        // the reply arrives.
        t.unlock();
        s = zinqMsg_SetReplySubject(request, inbox);
        if (s == ZINQ_OK) s = zinqTransport_Send(transport, request);
        // The callback runs on this thread inside the dispatch, so the slot needs no lock. A
        // dispatch may succeed without filling it, for example when detaching failed, hence the
        // loop.
        while (s == ZINQ_OK && slot.reply == nullptr) {
            zinq_status d = zinqQueue_TimedDispatch(queue, timeout);
            if (d == ZINQ_TIMEOUT) s = ZINQ_TIMEOUT;
            else if (d != ZINQ_OK) s = ZINQ_INVALID_TRANSPORT;
        }
        // `endRequest` needs the lock. When setup failed it was never given up, so both paths
        // arrive there locked.
        t.lock();
    }
    endRequest(t.get(), queue, event);
    if (s == ZINQ_OK) {
        *reply = slot.reply;
        return ZINQ_OK;
    }
    // A reply can be in the slot although the dispatch reported a failure; it is already detached,
    // so it must be destroyed here.
    if (slot.reply != nullptr) zinqMsg_Destroy(slot.reply);
    return s;
}

// Sends `reply` to the inbox named in `request`, replacing any send subject that `reply` had.
extern "C" zinq_status zinqTransport_SendReply(zinqTransport transport, zinqMsg reply,
                                               zinqMsg request) noexcept
{
    ZINQ_TRACE(TRACE_TPORT, "zinqTransport_SendReply(%u, %p, %p)", transport,
               static_cast<void *>(reply), static_cast<void *>(request));
    if (reply == nullptr || request == nullptr) return ZINQ_INVALID_MSG;
    // Checked first so that `reply` is not changed when the transport id is invalid.
    if (_zinqObjectId_Verify(transport, ZINQ_OBJTYPE_TRANSPORT) != ZINQ_OK)
        return ZINQ_INVALID_TRANSPORT;
    const char *inbox = nullptr;
    // When the reply subject cannot be read, that status goes back unchanged and nothing is sent.
    if (zinq_status s = zinqMsg_GetReplySubject(request, &inbox); s != ZINQ_OK) return s;
    if (zinq_status s = zinqMsg_SetSendSubject(reply, inbox); s != ZINQ_OK) return s;
    return zinqTransport_Send(transport, reply);
}
