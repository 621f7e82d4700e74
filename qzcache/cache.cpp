// The cache: the subject table, configured subjects and their three listeners, the records
// learned from traffic, updates (on the update queue's thread) and requests (on the request
// queue's thread). Everything on the table and a record runs under gQzcache.lock.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "libqz/msg/envelope.h"
#include "libqz/subject/subject.h"
#include "qzcache/qzcache.h"
#include "qzd/core/logtext.h"

namespace {

constexpr size_t kListenStartLength = sizeof QZCACHE_LISTEN_START_PREFIX - 1; // 29
constexpr size_t kSnapLength = sizeof QZCACHE_SNAP_PREFIX - 1;                // 6
static_assert(kListenStartLength == 29 && kSnapLength == 6, "the request prefixes");

// Which of a configured record's listeners a closure belongs to.
enum ListenerKind { kUpdate, kListenStart, kSnapshot };

// A listener's closure: the configured subject it was made for, found again by its text, so
// that a message delivered after the record went finds nothing. Owned by the listener, freed
// by its completion.
struct ListenerClosure {
    char subject[256];
    ListenerKind kind;
    ListenerClosure *prev, *next; // in gClosures
};

// Every closure not yet freed, so that those whose listener never completes (the library
// closed first) are freed with the table. Lock held.
ListenerClosure *gClosures = nullptr;

ListenerClosure *newClosure()
{
    auto *c = static_cast<ListenerClosure *>(calloc(1, sizeof(ListenerClosure)));
    if (c == nullptr) return nullptr;
    c->next = gClosures;
    if (gClosures != nullptr) gClosures->prev = c;
    gClosures = c;
    return c;
}

void freeClosure(ListenerClosure *c)
{
    if (c->prev != nullptr) c->prev->next = c->next;
    else gClosures = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    free(c);
}

qzcacheListener &entryOf(qzcacheSubject *r, ListenerKind kind)
{
    return kind == kUpdate ? r->update : kind == kListenStart ? r->listenStart : r->snapshot;
}

// The wire form of a subject text; false for text that is no subject.
bool wireOf(const char *text, zinq_u8 (&wire)[ZINQ_SUBJECT_MAX_TOTAL + 1])
{
    return text != nullptr && _zinqSubject_InitFromString(wire, sizeof wire, text) > 0;
}

bool firstTokenIs(const char *text, const char *token)
{
    const size_t n = strlen(token);
    return strncmp(text, token, n) == 0 && (text[n] == '.' || text[n] == '\0');
}

const char *modeName(const qzcacheSubject *r)
{
    return r->mode ? "Merge" : "Replace";
}

bool belongsTo(const qzcacheSubject *r, const qzcacheSubject *configured)
{
    return r == configured || r->owner == configured;
}

// Lock held. Moves a learned record to another configured record (NULL: none), keeping the
// owners' counts of learned records.
void setOwner(qzcacheSubject *l, qzcacheSubject *owner)
{
    if (l->owner != nullptr) l->owner->learned--;
    l->owner = owner;
    if (owner != nullptr) owner->learned++;
}

// Lock held. The configured record stored under exactly that subject, or NULL.
qzcacheSubject *locateConfigured(const char *subject)
{
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (!wireOf(subject, wire)) return nullptr;
    _zinqDpa items = _zinqSublist_GetLiteral(gQzcache.subjects, wire);
    if (items == nullptr) return nullptr;
    for (zinq_u32 i = 0; i < items->nU; i++) {
        auto *r = static_cast<qzcacheSubject *>(items->a[i]);
        if (r->configured) return r;
    }
    return nullptr;
}

// Lock held. The first configured record other than `except` whose subject matches `subject`.
qzcacheSubject *configuredMatching(const zinq_u8 *subject, const qzcacheSubject *except)
{
    _zinqDpa items = _zinqSublist_Get(gQzcache.subjects, subject);
    if (items == nullptr) return nullptr;
    for (zinq_u32 i = 0; i < items->nU; i++) {
        auto *r = static_cast<qzcacheSubject *>(items->a[i]);
        if (r->configured && r != except) return r;
    }
    return nullptr;
}

// Lock held. Frees a record taken out of the table, with the bytes it accounted for.
void freeRecord(qzcacheSubject *r)
{
    gQzcache.storedBytes -= r->counted;
    if (gQzcache.storedBytes < gQzcache.storedBudget) gQzcache.budgetLogged = ZINQ_FALSE;
    if (r->message != nullptr) zinqMsg_Destroy(r->message);
    free(r);
}

// Lock held. Takes a record out of the table and the repository, with the learned records
// that only it matched.
void freeTheSubject(qzcacheSubject *r)
{
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    const bool valid = wireOf(r->subject, wire);
    _qzcache_DeleteRecord(r);
    if (valid) _zinqSublist_Remove(gQzcache.subjects, wire, r);
    _zinq_derror("%s subject removed - '%s'", modeName(r), r->subject);

    // The learned records under it, and any still pointing at it, find another owner or go.
    qzcacheSubject **all = nullptr;
    const zinq_u32 n = _qzcache_Records(&all);
    _zinqDpa learned = _zinqDpa_Create(n > 0 ? n : 1);
    for (zinq_u32 i = 0; learned != nullptr && i < n; i++) {
        qzcacheSubject *l = all[i];
        if (l->configured) continue;
        zinq_u8 lw[ZINQ_SUBJECT_MAX_TOTAL + 1];
        if (!wireOf(l->subject, lw)) continue;
        if (l->owner == r || (valid && _zinqSubject_IsContainedBy(lw, wire)))
            _zinqDpa_Add(learned, l);
    }
    for (zinq_u32 i = 0; learned != nullptr && i < learned->nU; i++) {
        auto *l = static_cast<qzcacheSubject *>(learned->a[i]);
        zinq_u8 lw[ZINQ_SUBJECT_MAX_TOTAL + 1];
        wireOf(l->subject, lw);
        if (qzcacheSubject *other = configuredMatching(lw, r); other != nullptr) {
            setOwner(l, other);
            continue;
        }
        setOwner(l, nullptr);
        _qzcache_DeleteRecord(l);
        _zinqSublist_Remove(gQzcache.subjects, lw, l);
        freeRecord(l);
    }
    _zinqDpa_Destroy(learned);
    freeRecord(r);
    if (_zinqSublist_Count(gQzcache.subjects) == 0) gQzcache.subjectsConfigured = ZINQ_FALSE;
}

// ---- listeners ----

void onSubjectUpdate(zinqEvent event, zinqMsg message, void *closure);
void onCacheRequest(zinqEvent event, zinqMsg message, void *closure);

// A listener's destruction is complete: its entry's reference goes, and a record being removed
// goes once all three are gone. On the listener's queue.
void onListenerGone(zinqEvent, void *closure)
{
    auto *c = static_cast<ListenerClosure *>(closure);
    {
        zinq::MutexLock lock(gQzcache.lock);
        if (qzcacheSubject *r = locateConfigured(c->subject); r != nullptr) {
            qzcacheListener &e = entryOf(r, c->kind);
            if (e.references > 0 && --e.references == 0) e.id = 0;
            if (r->removing && r->update.references == 0 && r->listenStart.references == 0 &&
                r->snapshot.references == 0)
                freeTheSubject(r);
        }
        freeClosure(c);
    }
}

// Lock held. One listener of a configured record.
zinq_status startListener(qzcacheSubject *r, ListenerKind kind)
{
    qzcacheListener &e = entryOf(r, kind);
    if (e.references != 0) return ZINQ_OK; // still there (or still going)
    char subject[ZINQ_SUBJECT_MAX_TOTAL + 40];
    const char *prefix = kind == kListenStart ? QZCACHE_LISTEN_START_PREFIX
                         : kind == kSnapshot  ? QZCACHE_SNAP_PREFIX
                                              : "";
    _zinq_snprintf(subject, sizeof subject, "%s%s", prefix, r->subject);
    ListenerClosure *c = newClosure();
    if (c == nullptr) return ZINQ_NO_MEMORY;
    memcpy(c->subject, r->subject, sizeof c->subject);
    c->kind = kind;
    zinqEvent id = 0;
    zinq_status s = zinqEvent_CreateListener(
        &id, kind == kUpdate ? gQzcache.updateQueue : gQzcache.requestQueue,
        kind == kUpdate ? onSubjectUpdate : onCacheRequest, gQzcache.transport, subject, c);
    if (s != ZINQ_OK) {
        freeClosure(c);
        return s;
    }
    e.id = id;
    e.references = 1;
    e.active = ZINQ_TRUE;
    return ZINQ_OK;
}

// Lock held.
void startListening(qzcacheSubject *r)
{
    for (ListenerKind kind : {kUpdate, kListenStart, kSnapshot}) {
        if (zinq_status s = startListener(r, kind); s != ZINQ_OK) {
            _zinq_derror("Error: %s listening to %s", zinqStatus_GetText(s), r->subject);
            return;
        }
    }
}

// Lock held. Marks the listeners inactive and destroys them; their completions drop the
// references (and remove the record when it is being removed). A completion runs inside the
// destroy when no callback of the listener is running: while the three are destroyed here the
// record is not marked removing, so that such a completion never frees it under this loop.
void stopListening(qzcacheSubject *r)
{
    const zinq_bool removing = r->removing;
    r->removing = ZINQ_FALSE;
    for (ListenerKind kind : {kUpdate, kListenStart, kSnapshot}) {
        qzcacheListener &e = entryOf(r, kind);
        if (!e.active) continue;
        e.active = ZINQ_FALSE;
        if (e.id != 0 && zinqEvent_DestroyEx(e.id, onListenerGone) != ZINQ_OK) {
            // The event is gone already: nothing will complete for it.
            e.id = 0;
            e.references = 0;
        }
    }
    r->removing = removing;
    if (r->removing && r->update.references == 0 && r->listenStart.references == 0 &&
        r->snapshot.references == 0)
        freeTheSubject(r);
}

// Lock held. Stores an update into a record that belongs to the configured one.
void storeUpdate(qzcacheSubject *r, zinqMsg message, zinq_u32 size)
{
    if (r->mode == 0 || r->messageSize <= QZCACHE_EMPTY_MESSAGE) {
        if (gQzcache.memoryOnly) zinqMsg_Detach(message);
        if (updateSubject(r, message, ZINQ_FALSE) != ZINQ_OK && gQzcache.memoryOnly &&
            r->message != message)
            zinqMsg_Destroy(message);
        return;
    }
    if (size <= QZCACHE_EMPTY_MESSAGE) return; // no value to merge
    if (!gQzcache.memoryOnly) {
        updateSubject(r, message, ZINQ_FALSE);
        return;
    }
    // Merged into a copy, so that a failed merge leaves the remembered message as it was.
    zinqMsg merged = nullptr;
    if (zinqMsg_CreateCopy(r->message, &merged) != ZINQ_OK) {
        _zinq_derror("Failed to merge entry for %s (%s).", r->subject,
                     zinqStatus_GetText(ZINQ_NO_MEMORY));
        return;
    }
    if (mergeMessage(merged, message, gQzcache.deepMerge, r->subject) != ZINQ_OK) {
        zinqMsg_Destroy(merged);
        return;
    }
    updateSubject(r, merged, ZINQ_FALSE);
}

void onSubjectUpdate(zinqEvent, zinqMsg message, void *closure)
{
    _qzcache_Update(static_cast<const ListenerClosure *>(closure)->subject, message);
}

// Answers of one request written together: the transport's batch is flushed after this many,
// so that a large snapshot leaves in writes of some kilobytes each (rather than a few answers
// per write, each burst waking the transport's I/O thread) while no more than this many wait
// in the batch.
constexpr zinq_u32 kAnswersPerWrite = 64;

// Lock held. Sends the remembered message of each candidate that belongs to `configured` to the
// request's reply subject.
void answer(_zinqDpa candidates, const qzcacheSubject *configured, const zinq_u8 *matching,
            zinqMsg request)
{
    if (candidates == nullptr) return;
    const char *inbox = nullptr;
    if (zinqMsg_GetReplySubject(request, &inbox) != ZINQ_OK || inbox == nullptr) return;
    // The reply subject's wire form once it was set on an answer (which checked its text and
    // length): each later answer takes it without parsing it again.
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    bool haveWire = false;
    zinq_u32 batched = 0;
    for (zinq_u32 i = 0; i < candidates->nU; i++) {
        auto *r = static_cast<qzcacheSubject *>(candidates->a[i]);
        if (!belongsTo(r, configured)) continue;
        if (matching != nullptr) {
            zinq_u8 rw[ZINQ_SUBJECT_MAX_TOTAL + 1];
            if (!wireOf(r->subject, rw) || !_zinqSubject_IsContainedBy(rw, matching)) continue;
        }
        zinqMsg m = nullptr;
        zinq_u32 size = 0;
        if (!getTheSubject(r, r->subject, &m, &size)) continue;
        if (size > QZCACHE_EMPTY_MESSAGE) {
            if (batched == 0) zinqTransport_Batch(gQzcache.transport);
            zinq_status s = haveWire ? _zinqMsg_SetSendSubjectWire(m, wire)
                                     : zinqMsg_SetSendSubject(m, inbox);
            if (s == ZINQ_OK && !haveWire) haveWire = wireOf(inbox, wire);
            if (s == ZINQ_OK) s = zinqTransport_Send(gQzcache.transport, m);
            if (s != ZINQ_OK) {
                _zinq_derror("Failed to send initial value for %s (%s).", r->subject,
                             zinqStatus_GetText(s));
            } else {
                r->served++;
                gQzcache.totalInits++;
            }
            if (++batched == kAnswersPerWrite) {
                zinqTransport_FlushBatch(gQzcache.transport);
                batched = 0;
            }
        }
        zinqMsg_Destroy(m);
    }
    if (batched != 0) zinqTransport_FlushBatch(gQzcache.transport);
}

// Whether a request's answers may go to its reply subject. Whoever may publish on "_SNAP." could
// otherwise have the cache publish its values on any subject, a subject it caches among them,
// where they would replace the value and reach its subscribers as an update nobody sent: a
// snapshot is answered only to an inbox. A listen-start advisory carries the return subject an
// old client subscribed with, which need be no inbox, but it is never one the cache keeps, so
// the cache never stores its own answers. The first refusal of each kind is logged. Lock not
// held.
bool replyAllowed(const char *sendSubject, const char *reply)
{
    const bool snapshot = strncmp(sendSubject, QZCACHE_SNAP_PREFIX, kSnapLength) == 0;
    if (snapshot) {
        if (firstTokenIs(reply, "_INBOX")) return true;
    } else {
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        bool kept = true; // a return subject that is no subject is refused as well
        if (wireOf(reply, wire)) {
            zinq::MutexLock lock(gQzcache.lock);
            kept = configuredMatching(wire, nullptr) != nullptr;
        }
        if (!kept) return true;
    }
    bool first = false;
    {
        zinq::MutexLock lock(gQzcache.lock);
        zinq_bool &logged = snapshot ? gQzcache.snapReplyLogged : gQzcache.listenReplyLogged;
        first = !logged;
        logged = ZINQ_TRUE;
    }
    if (first)
        _zinq_derror(snapshot ? "Snapshot request on %s ignored: its reply subject %s is no inbox "
                                "(such requests are ignored from now on without a line)."
                              : "Listen-start on %s not answered: its return subject %s is a "
                                "subject of this cache (such advisories are not answered from "
                                "now on, without a line).",
                     zinq::LogText(sendSubject).c_str(), zinq::LogText(reply).c_str());
    return false;
}

void onCacheRequest(zinqEvent event, zinqMsg message, void *closure)
{
    const auto *c = static_cast<const ListenerClosure *>(closure);
    {
        zinq::MutexLock lock(gQzcache.lock);
        qzcacheSubject *configured = locateConfigured(c->subject);
        const bool live = configured == nullptr || entryOf(configured, c->kind).active;
        if (!live) return;
        if (gQzcache.params.ftEnabled && !gQzcache.ftActive) return;
    }
    const char *sendSubject = nullptr;
    if (zinq_status s = zinqMsg_GetSendSubject(message, &sendSubject); s != ZINQ_OK) {
        _zinq_derror("Failed to get send subject in listen callback (%s).", zinqStatus_GetText(s));
        return;
    }
    if (firstTokenIs(sendSubject, "_INBOX")) return;
    const char *reply = nullptr;
    zinq_status s = zinqMsg_GetReplySubject(message, &reply);
    if (s != ZINQ_OK && s != ZINQ_NOT_FOUND) {
        _zinq_derror("Failed to get reply subject in listen callback(%s).", zinqStatus_GetText(s));
        return;
    }
    if (s != ZINQ_OK || reply == nullptr || reply[0] == '\0') return;
    if (!replyAllowed(sendSubject, reply)) return;
    const char *listening = nullptr;
    if (s = zinqEvent_GetListenerSubject(event, &listening); s != ZINQ_OK) {
        _zinq_derror("Failed to get listener subject for: %s (%s)", sendSubject,
                     zinqStatus_GetText(s));
        return;
    }

    zinq_u8 asked[ZINQ_SUBJECT_MAX_TOTAL + 1];
    zinq_bool listenStart = ZINQ_FALSE;
    if (!_qzcache_RequestSubject(sendSubject, asked, sizeof asked, &listenStart)) return;

    zinq::MutexLock lock(gQzcache.lock);
    qzcacheSubject *configured = locateConfigured(c->subject);
    if (configured == nullptr) return;
    if (listenStart || !_zinqSubject_HasWildCards(asked)) {
        answer(_zinqSublist_GetLiteral(gQzcache.subjects, asked), configured, nullptr, message);
        return;
    }
    zinq_u8 own[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (!wireOf(listening + kSnapLength, own)) return;
    if (_zinqSubject_HasWildCards(own))
        answer(_zinqSublist_Get(gQzcache.subjects, asked), configured, asked, message);
    else
        answer(_zinqSublist_GetLiteral(gQzcache.subjects, own), configured, nullptr, message);
}

// Collects every record into a growing array.
struct Collected {
    _zinqDpa records;
};
void *collect(const zinq_u8 *, _zinqDpa items, void *closure)
{
    auto *c = static_cast<Collected *>(closure);
    if (c->records == nullptr || items == nullptr) return nullptr;
    // At least doubled when full, so that gathering a million records a node at a time takes
    // linear time (the array grows only by what is added otherwise).
    const zinq_u32 room = c->records->nA - c->records->nU;
    if (room < items->nU) {
        const zinq_u32 need = items->nU - room;
        if (!_zinqDpa_Grow(c->records, need > c->records->nA ? need : c->records->nA)) return nullptr;
    }
    _zinqDpa_AddDpa(c->records, items);
    return nullptr;
}
_zinqDpa gCollected = nullptr; // lock held

// Removes the first field of a name, when there is one.
void removeNamed(zinqMsg m, const char *name)
{
    zinqMsgField f;
    if (zinqMsg_GetFieldEx(m, name, &f, 0) == ZINQ_OK) zinqMsg_RemoveFieldEx(m, name, 0);
}

} // namespace

extern "C" zinq_bool _qzcache_RequestSubject(const char *sendSubject, zinq_u8 *asked,
                                              size_t size, zinq_bool *listenStart) noexcept
{
    if (sendSubject == nullptr) return ZINQ_FALSE;
    const char *rest = nullptr;
    if (strncmp(sendSubject, QZCACHE_LISTEN_START_PREFIX, kListenStartLength) == 0) {
        *listenStart = ZINQ_TRUE;
        rest = sendSubject + kListenStartLength;
    } else if (strncmp(sendSubject, QZCACHE_SNAP_PREFIX, kSnapLength) == 0) {
        *listenStart = ZINQ_FALSE;
        rest = sendSubject + kSnapLength;
    } else {
        return ZINQ_FALSE;
    }
    if (_zinqSubject_InitFromString(asked, size, rest) <= 0) {
        _zinq_derror("Invalid subject: %s", rest);
        return ZINQ_FALSE;
    }
    return ZINQ_TRUE;
}

extern "C" void _qzcache_Update(const char *configuredSubject, zinqMsg message) noexcept
{
    {
        zinq::MutexLock lock(gQzcache.lock);
        qzcacheSubject *configured = locateConfigured(configuredSubject);
        // Its configured record was removed (or its listener stopped): the update is dropped.
        if (configured == nullptr || !configured->update.active) return;
    }
    const char *sendSubject = nullptr;
    if (zinq_status s = zinqMsg_GetSendSubject(message, &sendSubject); s != ZINQ_OK) {
        _zinq_derror("Failed to get send subject for update(%s).", zinqStatus_GetText(s));
        return;
    }
    if (firstTokenIs(sendSubject, "_INBOX")) return;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (!wireOf(sendSubject, wire) || strlen(sendSubject) > QZCACHE_ITEM_SUBJECT) return;
    zinq_u32 size = 0;
    zinqMsg_GetByteSize(message, &size);

    zinq::MutexLock lock(gQzcache.lock);
    qzcacheSubject *configured = locateConfigured(configuredSubject);
    if (configured == nullptr || !configured->update.active) return;
    _zinqDpa items = _zinqSublist_GetLiteral(gQzcache.subjects, wire);
    if (items != nullptr && items->nU > 0) {
        auto *r = static_cast<qzcacheSubject *>(items->a[0]);
        if (belongsTo(r, configured)) storeUpdate(r, message, size);
        return;
    }
    if (gQzcache.storedBytes >= gQzcache.storedBudget) {
        // A publisher inventing subjects grows neither memory nor the file beyond the budget.
        if (!gQzcache.budgetLogged) {
            _zinq_derror("The cache keeps %llu bytes of values, its budget: new subjects are not "
                         "kept until it keeps less (the first refused: %s)",
                         static_cast<unsigned long long>(gQzcache.storedBytes),
                         zinq::LogText(sendSubject).c_str());
            gQzcache.budgetLogged = ZINQ_TRUE;
        }
        return;
    }
    auto *r = static_cast<qzcacheSubject *>(calloc(1, sizeof(qzcacheSubject)));
    if (r == nullptr) {
        _zinq_derror("Unable to allocate space for a new message (%s).",
                     zinqStatus_GetText(ZINQ_NO_MEMORY));
        return;
    }
    memcpy(r->subject, sendSubject, strlen(sendSubject) + 1);
    r->mode = configured->mode;
    if (!_zinqSublist_Insert(gQzcache.subjects, wire, r)) {
        _zinq_derror("Unable to allocate space for a new message (%s).",
                     zinqStatus_GetText(ZINQ_NO_MEMORY));
        free(r);
        return;
    }
    setOwner(r, configured);
    if (gQzcache.memoryOnly) zinqMsg_Detach(message);
    if (updateSubject(r, message, ZINQ_FALSE) != ZINQ_OK && gQzcache.memoryOnly &&
        r->message != message)
        zinqMsg_Destroy(message);
}

extern "C" zinq_status _qzcache_CreateTable(void) noexcept
{
    gQzcache.subjects = _zinqSublist_Create();
    return gQzcache.subjects != nullptr ? ZINQ_OK : ZINQ_NO_MEMORY;
}

extern "C" void _qzcache_DestroyTable(void) noexcept
{
    if (gQzcache.subjects == nullptr) return;
    qzcacheSubject **all = nullptr;
    const zinq_u32 n = _qzcache_Records(&all);
    for (zinq_u32 i = 0; i < n; i++) freeRecord(all[i]);
    while (gClosures != nullptr) freeClosure(gClosures);
    gCollected = _zinqDpa_Destroy(gCollected);
    gQzcache.subjects = _zinqSublist_Destroy(gQzcache.subjects);
}

extern "C" zinq_u32 _qzcache_Records(qzcacheSubject ***records) noexcept
{
    if (gCollected == nullptr) gCollected = _zinqDpa_Create(16);
    if (gCollected == nullptr) return 0;
    gCollected->nU = 0;
    Collected c = {gCollected};
    _zinqSublist_Enumerate(gQzcache.subjects, collect, &c);
    *records = reinterpret_cast<qzcacheSubject **>(gCollected->a);
    return gCollected->nU;
}

extern "C" qzcacheSubject *locateSubject(const char *subject) noexcept
{
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (!wireOf(subject, wire)) {
        _zinq_derror("Failed to convert subject name (%s) to internal format", subject);
        return nullptr;
    }
    _zinqDpa items = _zinqSublist_GetLiteral(gQzcache.subjects, wire);
    return items != nullptr && items->nU > 0 ? static_cast<qzcacheSubject *>(items->a[0])
                                             : nullptr;
}

extern "C" zinq_bool _qzcache_InsertRecord(qzcacheSubject *record) noexcept
{
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (!wireOf(record->subject, wire) || !_zinqSublist_Insert(gQzcache.subjects, wire, record))
        return ZINQ_FALSE;
    _qzcache_Account(record);
    return ZINQ_TRUE;
}

extern "C" void _qzcache_Account(qzcacheSubject *record) noexcept
{
    const zinq_u64 bytes = static_cast<zinq_u64>(record->messageSize) + QZCACHE_ITEM_HEADER;
    gQzcache.storedBytes = gQzcache.storedBytes - record->counted + bytes;
    record->counted = bytes;
    if (gQzcache.storedBytes < gQzcache.storedBudget) gQzcache.budgetLogged = ZINQ_FALSE;
}

extern "C" zinq_status _qzcache_AddSubject(const char *subject, zinq_bool merge, char *error,
                                           size_t size) noexcept
{
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    // The listen-start listener's subject must be a subject too: a subject too long for it
    // could be cached but never asked for.
    char listenStart[ZINQ_SUBJECT_MAX_TOTAL + 64];
    zinq_u8 listenWire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    const bool valid = subject != nullptr && wireOf(subject, wire) &&
                       !firstTokenIs(subject, "_INBOX") &&
                       strlen(subject) <= QZCACHE_ITEM_SUBJECT &&
                       _zinq_snprintf(listenStart, sizeof listenStart, "%s%s",
                                      QZCACHE_LISTEN_START_PREFIX, subject) > 0 &&
                       wireOf(listenStart, listenWire);
    if (!valid) {
        _zinq_snprintf(error, size, "Invalid subject %s", subject != nullptr ? subject : "");
        return ZINQ_INVALID_SUBJECT;
    }
    zinq::MutexLock lock(gQzcache.lock);
    qzcacheSubject *r = locateSubject(subject);
    if (r != nullptr && r->configured) {
        _zinq_snprintf(error, size, "Subject already in list");
        return ZINQ_ALREADY_EXISTS;
    }
    if (r != nullptr) {
        // A learned record becomes configured, keeping its mode and message.
        r->configured = 1;
        setOwner(r, nullptr);
        if (gQzcache.memoryOnly) {
            updateSubject(r, r->message, ZINQ_TRUE);
        } else {
            zinqMsg m = nullptr;
            zinq_u32 n = 0;
            if (getTheSubject(r, r->subject, &m, &n)) {
                updateSubject(r, m, ZINQ_TRUE);
                zinqMsg_Destroy(m);
            }
        }
    } else {
        r = static_cast<qzcacheSubject *>(calloc(1, sizeof(qzcacheSubject)));
        if (r == nullptr) {
            _zinq_snprintf(error, size, "Unable to allocate memory for subscription");
            return ZINQ_NO_MEMORY;
        }
        memcpy(r->subject, subject, strlen(subject) + 1);
        r->configured = 1;
        r->mode = merge ? 1 : 0;
        zinqMsg empty = nullptr;
        if (zinq_status s = zinqMsg_Create(&empty); s != ZINQ_OK) {
            _zinq_snprintf(error, size, "Unable to create message for subject storage- %s",
                           zinqStatus_GetText(s));
            free(r);
            return s;
        }
        if (!_zinqSublist_Insert(gQzcache.subjects, wire, r)) {
            zinqMsg_Destroy(empty);
            free(r);
            _zinq_snprintf(error, size, "Unable to allocate memory for subscription");
            return ZINQ_NO_MEMORY;
        }
        updateSubject(r, empty, ZINQ_TRUE);
        if (!gQzcache.memoryOnly) zinqMsg_Destroy(empty);
    }
    gQzcache.subjectsConfigured = ZINQ_TRUE;
    _zinq_derror("%s subject added - '%s'", modeName(r), r->subject);
    if (gQzcache.running) startListening(r);
    return ZINQ_OK;
}

extern "C" zinq_status _qzcache_RemoveSubject(const char *subject, char *error,
                                              size_t size) noexcept
{
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (subject == nullptr || !wireOf(subject, wire)) {
        _zinq_snprintf(error, size, "Invalid subject %s", subject != nullptr ? subject : "");
        return ZINQ_INVALID_SUBJECT;
    }
    zinq::MutexLock lock(gQzcache.lock);
    qzcacheSubject *r = locateSubject(subject);
    if (r == nullptr) return ZINQ_OK;
    if (!gQzcache.running) {
        freeTheSubject(r);
        return ZINQ_OK;
    }
    if (!r->configured) return ZINQ_OK;
    r->removing = ZINQ_TRUE;
    stopListening(r);
    return ZINQ_OK;
}

extern "C" void _qzcache_StartListening(void) noexcept
{
    qzcacheSubject **all = nullptr;
    const zinq_u32 n = _qzcache_Records(&all);
    // The array is refilled by the next walk: the records are taken first.
    _zinqDpa records = _zinqDpa_Create(n > 0 ? n : 1);
    for (zinq_u32 i = 0; records != nullptr && i < n; i++) _zinqDpa_Add(records, all[i]);
    for (zinq_u32 i = 0; records != nullptr && i < records->nU; i++) {
        auto *r = static_cast<qzcacheSubject *>(records->a[i]);
        if (r->configured) {
            startListening(r);
            continue;
        }
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        if (wireOf(r->subject, wire)) setOwner(r, configuredMatching(wire, nullptr));
    }
    _zinqDpa_Destroy(records);
}

extern "C" void _qzcache_StopListening(void) noexcept
{
    qzcacheSubject **all = nullptr;
    const zinq_u32 n = _qzcache_Records(&all);
    // Only configured records that are not already going: stopping one frees nothing else
    // then, so the copied pointers stay valid.
    _zinqDpa records = _zinqDpa_Create(n > 0 ? n : 1);
    for (zinq_u32 i = 0; records != nullptr && i < n; i++)
        if (all[i]->configured && !all[i]->removing) _zinqDpa_Add(records, all[i]);
    for (zinq_u32 i = 0; records != nullptr && i < records->nU; i++)
        stopListening(static_cast<qzcacheSubject *>(records->a[i]));
    _zinqDpa_Destroy(records);
}

extern "C" zinq_status mergeMessage(zinqMsg kept, zinqMsg incoming, zinq_bool deep,
                                    const char *subject) noexcept
{
    zinq_u32 count = 0;
    if (zinq_status s = zinqMsg_GetNumFields(incoming, &count); s != ZINQ_OK) {
        _zinq_derror("Failed to get the number of fields in incoming message for %s (%s).",
                     subject, zinqStatus_GetText(s));
        return s;
    }
    for (zinq_u32 i = 0; i < count; i++) {
        zinqMsgField f;
        zinq_status s = zinqMsg_GetFieldByIndex(incoming, &f, i);
        if (s == ZINQ_OK && f.type == ZINQMSG_MSG && f.name != nullptr) {
            zinqMsg keptSub = nullptr;
            zinqMsgField old;
            const bool present = zinqMsg_GetFieldEx(kept, f.name, &old, 0) == ZINQ_OK;
            if (present && deep && old.type == ZINQMSG_MSG &&
                zinqMsg_GetMsgEx(kept, f.name, &keptSub, 0) == ZINQ_OK) {
                zinqMsg copy = nullptr;
                s = zinqMsg_CreateCopy(keptSub, &copy);
                if (s == ZINQ_OK) s = mergeMessage(copy, f.data.msg, deep, subject);
                if (s == ZINQ_OK) s = zinqMsg_UpdateMsgEx(kept, f.name, copy, 0);
                if (copy != nullptr) zinqMsg_Destroy(copy);
                if (s != ZINQ_OK) return s; // the nested merge logged already, or the update:
            } else {
                if (present) removeNamed(kept, f.name);
                s = zinqMsg_AddField(kept, &f);
            }
        } else if (s == ZINQ_OK) {
            removeNamed(kept, f.name);
            s = zinqMsg_AddField(kept, &f);
        }
        if (s != ZINQ_OK) {
            _zinq_derror("Failed to merge entry for %s (%s).", subject, zinqStatus_GetText(s));
            return s;
        }
    }
    return ZINQ_OK;
}
