// The engine's frame: tables, session header, callback bracket, timers, errors and commit.
#include "qzd/qrdp/session.h"

#include <cstdlib>
#include <cstring>

#include "libqz/base/dpa.h"
#include "libqz/base/log.h"
#include "qzd/qrdp/seam.h"
#include "qzd/qrdp/ptp.h"

// Keeps a table of entries for each session type, keyed by port and address, and runs what
// sessions share: reference counts, locking, timers, queued errors and in-order delivery. Most
// work on a session is bracketed: _qzdQrdp_CallbackEnter locks and retains it, and
// _qzdQrdp_CallbackExit passes on, with the session unlocked, the errors and send counts gathered
// meanwhile. Whoever drops the last reference runs the session's release hook and then frees the
// shared part. Outside services are reached through gQzdQrdp.env, so _qzdQrdp_Init has to run
// first.
qzdQrdpGlobalRec gQzdQrdp;

// The port is widened before the shift, so it sits above the 32 address bits and the two cannot
// overlap: port value 2 with address 0x0A000001 gives 0x20A000001.
zinq_u64 _qzdQrdp_Key(zinq_ipport16 port, zinq_ipaddr32 address) noexcept
{
    return (zinq_u64{port} << 32) | address;
}

// The settings are copied, but env is kept as a pointer and must outlive the engine. When a table
// cannot be made, _qzdQrdp_Fini destroys those made so far and skips the null ones.
zinq_status _qzdQrdp_Init(const qzdQrdpSettingsRec *settings, const qzdQrdpEnvRec *env) noexcept
{
    gQzdQrdp.env = env;
    gQzdQrdp.settings = *settings;
    for (auto &table : gQzdQrdp.tables) {
        table = _zinqU64Hash_Create(16);
        if (table == nullptr) {
            _qzdQrdp_Fini();
            return ZINQ_NO_MEMORY;
        }
    }
    return ZINQ_OK;
}

void _qzdQrdp_Fini(void) noexcept
{
    for (zinq_u32 type = 0; type < QRDP_TABLES; type++) {
        _zinqU64Hash table = gQzdQrdp.tables[type];
        if (table == nullptr) continue;
        {
            zinq::MutexLock lock(gQzdQrdp.settings.daemonMutex);
            // _qzdQrdp_Destroy removes the entry from the table being walked, so a new iterator is
            // started for each one, and the loop ends when the table is empty.
            for (;;) {
                __zinqU64HashIterator it;
                _zinqU64Hash_IteratorInit(table, &it);
                zinq_u64 key;
                void *value;
                if (!_zinqU64Hash_Next(&it, &key, &value)) break;
                auto *entry = static_cast<qzdQrdpEntryRec *>(value);
                _qzdQrdp_Destroy(entry->port, entry->keyAddress, type);
            }
        }
        _zinqU64Hash_Destroy(table);
        gQzdQrdp.tables[type] = nullptr;
    }
}

// *entry is written only on ZINQ_OK. Types from QRDP_PTP_SEND up have one entry per port, so their
// address is replaced by 0 in the key.
zinq_status _qzdQrdp_Lookup(zinq_ipport16 port, zinq_ipaddr32 address, zinq_u32 type,
                            qzdQrdpEntryRec **entry) noexcept
{
    if (type >= QRDP_TABLES) {
        _zinq_derror("unknown qrdp type.");
        return ZINQ_INVALID_ARG;
    }
    if (gQzdQrdp.tables[type] == nullptr) return ZINQ_NOT_FOUND;
    if (type >= QRDP_PTP_SEND) address = 0;
    void *value = nullptr;
    zinq_status s = _zinqU64Hash_Get(gQzdQrdp.tables[type], _qzdQrdp_Key(port, address), &value);
    if (s == ZINQ_OK) *entry = static_cast<qzdQrdpEntryRec *>(value);
    return s;
}

// An entry that already exists is returned with ZINQ_OK, whatever network or localAddress was
// passed. On a network that is not keyed the address is zeroed too, which leaves one entry per
// port and type.
zinq_status _qzdQrdp_Create(qzdNetworkRec *network, zinq_ipport16 port, zinq_ipaddr32 address,
                            zinq_ipaddr32 localAddress, zinq_u32 type,
                            qzdQrdpEntryRec **out) noexcept
{
    if (type >= QRDP_PTP_SEND || !network->keyed) address = 0;
    zinq_status s = _qzdQrdp_Lookup(port, address, type, out);
    if (s == ZINQ_OK || s == ZINQ_INVALID_ARG) return s;
    if (gQzdQrdp.tables[type] == nullptr) return ZINQ_NO_MEMORY;
    auto *entry = static_cast<qzdQrdpEntryRec *>(calloc(1, sizeof(qzdQrdpEntryRec)));
    if (entry == nullptr) return ZINQ_NO_MEMORY;
    if (type >= QRDP_PTP_SEND && (entry->peers = _zinqU64Hash_Create(16)) == nullptr) {
        free(entry);
        return ZINQ_NO_MEMORY;
    }
    entry->port = port;
    entry->localAddress = localAddress;
    // The fraction of the clock is cut off, so 1000.2 and 1000.9 both give instance 1000.
    entry->instanceId = static_cast<zinq_u32>(gQzdQrdp.env->now());
    entry->type = type;
    // Holds the address as used in the key, after any zeroing, so that _qzdQrdp_Fini can find the
    // entry again through _qzdQrdp_Destroy.
    entry->keyAddress = address;
    entry->keyed = network->keyed;
    if (_zinqU64Hash_Set(gQzdQrdp.tables[type], _qzdQrdp_Key(port, address), entry) != ZINQ_OK) {
        _zinqU64Hash_Destroy(entry->peers);
        free(entry);
        return ZINQ_NO_MEMORY;
    }
    // The network is retained only once the table has taken the entry, so the failure paths above
    // have no reference to give back.
    entry->network = network;
    gQzdQrdp.env->networkRetain(network);
    *out = entry;
    return ZINQ_OK;
}

void _qzdQrdp_Destroy(zinq_ipport16 port, zinq_ipaddr32 address, zinq_u32 type) noexcept
{
    qzdQrdpEntryRec *entry = nullptr;
    if (_qzdQrdp_Lookup(port, address, type, &entry) != ZINQ_OK) return;
    // _qzdQrdp_Lookup zeroed only its own copy of the address; the removal key needs the same
    // change or it would miss the entry.
    if (type >= QRDP_PTP_SEND) address = 0;
    // The entry leaves the table before its sessions are torn down, so a lookup made during the
    // teardown no longer finds it.
    _zinqU64Hash_Remove(gQzdQrdp.tables[type], _qzdQrdp_Key(port, address));
    if (entry->receive != nullptr) _qzdQrdp_DestroyMulticastListen(entry->receive);
    if (entry->send != nullptr) _qzdQrdp_DestroyMulticastSend(entry->send);
    if (entry->peers != nullptr) {
        _qzdQrdp_DestroyPeers(entry);
        _zinqU64Hash_Destroy(entry->peers);
    }
    gQzdQrdp.env->networkRelease(entry->network);
    free(entry);
}

// Returns 1 with one reference, which belongs to the caller, or 0 with nothing left allocated
// here. The record must come zeroed from the malloc family: errorCount, sendCounter and
// restartedPeer are not set here, and freeGeneralInfo passes the record to free.
int createGeneralInfo(qzdQrdpSessionRec *s, qzdNetworkRec *network, zinq_ipport16 port,
                      zinq_ipaddr32 localAddress, zinq_ipaddr32 peer, zinq_u32 instance,
                      void (*release)(qzdQrdpSessionRec *), zinq_bool multicast) noexcept
{
    if (_zinqMutex_Create(&s->mutex) != ZINQ_OK) return 0;
    s->errorRoom = 10;
    s->errors = static_cast<qzdQrdpErrorRec *>(calloc(s->errorRoom, sizeof(qzdQrdpErrorRec)));
    if (s->errors == nullptr) {
        _zinqMutex_Destroy(s->mutex);
        return 0;
    }
    s->port = port;
    s->sourceId = localAddress;
    s->refcount = 1;
    s->instance = instance;
    s->release = release;
    s->destination.sin_family = AF_INET;
    // Port and peer are stored without a byte swap, so both must arrive in network byte order, as
    // sockaddr_in holds them.
    s->destination.sin_port = port;
    s->destination.sin_addr.s_addr = peer;
    s->alive = ZINQ_TRUE;
    s->network = network;
    gQzdQrdp.env->networkRetain(network);
    s->interface = localAddress;
    s->multicast = multicast;
    return 1;
}

// Runs after the release hook, once the count has reached zero; the mutex must be unlocked by
// then, since it is destroyed here.
static void freeGeneralInfo(qzdQrdpSessionRec *s) noexcept
{
    free(s->errors);
    _zinqMutex_Destroy(s->mutex);
    gQzdQrdp.env->networkRelease(s->network);
    free(s);
}

// Takes the mutex itself. Code that already holds it raises refcount directly, as the collecting
// step of _qzdQrdp_UpdateReliability does.
void _qzdQrdp_Retain(qzdQrdpSessionRec *s) noexcept
{
    zinq::MutexLock lock(s->mutex);
    s->refcount++;
}

// The count is tested under the lock but acted on after it, because freeGeneralInfo destroys that
// very mutex. Queued errors are not sent from here; that happens in _qzdQrdp_CallbackExit.
void _qzdQrdp_Release(qzdQrdpSessionRec *s) noexcept
{
    bool last;
    {
        zinq::MutexLock lock(s->mutex);
        last = --s->refcount == 0;
    }
    if (!last) return;
    s->release(s);
    freeGeneralInfo(s);
}

// A result of 1 leaves the mutex locked and one reference taken, and must be paired with
// _qzdQrdp_CallbackExit. A result of 0 means the session has ended and nothing is held.
int _qzdQrdp_CallbackEnter(qzdQrdpSessionRec *s) noexcept
{
    _zinqMutex_Lock(s->mutex);
    if (!s->alive) {
        _zinqMutex_Unlock(s->mutex);
        return 0;
    }
    s->refcount++;
    return 1;
}

// Must be entered with the mutex locked and one reference owned by the caller; both are gone on
// return, and the session may be freed.
void _qzdQrdp_CallbackExit(qzdQrdpSessionRec *s) noexcept
{
    // Copied and cleared under the lock, so one restart leads to one teardown, which has to wait
    // until the session is unlocked.
    zinq_ipaddr32 restarted = s->restartedPeer;
    zinq_ipport16 restartedPort = s->restartedPeerPort;
    s->restartedPeer = 0;
    s->restartedPeerPort = 0;
    zinq_u32 sent = s->sendCounter;
    s->sendCounter = 0;
    // Reports leave with the session unlocked: the core enters the service, whose lock may be
    // held by a thread that waits for this session.
    while (s->alive && s->errorCount > 0) {
        // The record is copied and removed before unlocking, since another thread may then add to
        // the array or move it. With three errors queued, the count drops to 2 and two records
        // shift down. If the session ends during a report, the loop stops and the rest are not
        // sent.
        qzdQrdpErrorRec e = s->errors[0];
        memmove(s->errors, s->errors + 1, sizeof(qzdQrdpErrorRec) * --s->errorCount);
        _zinqMutex_Unlock(s->mutex);
        gQzdQrdp.env->reportError(s->network, e.index, e.host, e.port, e.count);
        _zinqMutex_Lock(s->mutex);
    }
    // The caller's reference is dropped only now, as it kept the session in existence while the
    // reports ran unlocked.
    bool last = --s->refcount == 0;
    zinq_ipport16 port = s->port;
    // The statistics are the service's, under its lock: never taken with a session locked.
    // The network is held for it: once unlocked, another thread may free the session.
    qzdNetworkRec *network = s->network;
    if (sent > 0) gQzdQrdp.env->networkRetain(network);
    _zinqMutex_Unlock(s->mutex);
    if (sent > 0) {
        gQzdQrdp.env->recordSent(network, sent);
        gQzdQrdp.env->networkRelease(network);
    }
    if (restarted != 0) _qzdQrdp_TearDownPeer(port, restarted, restartedPort);
    if (last) {
        s->release(s);
        freeGeneralInfo(s);
    }
}

// Only queues the error, for _qzdQrdp_CallbackExit to deliver; the session mutex must be held.
// Counts for the same index, host and port are added up, so losses of 3 and 4 leave one record of
// 7.
int _qzdQrdp_ReportError(qzdQrdpSessionRec *s, zinq_u32 index, zinq_ipaddr32 host,
                         zinq_ipport16 port, zinq_u32 count) noexcept
{
    for (zinq_u32 i = 0; i < s->errorCount; i++) {
        if (s->errors[i].index == index && s->errors[i].host == host &&
            s->errors[i].port == port) {
            s->errors[i].count += count;
            return 1;
        }
    }
    if (s->errorCount == s->errorRoom) {
        // The result goes into a separate pointer, so a failed realloc leaves the old array in use
        // and only the new error is dropped, with a log line.
        auto *grown = static_cast<qzdQrdpErrorRec *>(
            realloc(s->errors, sizeof(qzdQrdpErrorRec) * s->errorRoom * 2));
        if (grown == nullptr) {
            _zinq_derror("out of memory reporing QRDP error");
            return 1;
        }
        s->errors = grown;
        s->errorRoom *= 2;
    }
    s->errors[s->errorCount++] = {index, host, port, count};
    return 1;
}

void _qzdQrdp_UdpSend(qzdQrdpSessionRec *s, const void *header, size_t headerLength,
                      const void *payload, size_t payloadLength) noexcept
{
    gQzdQrdp.env->sendTo(s->interface, s->port, header, headerLength, payload, payloadLength,
                         &s->destination, s->multicast);
    s->sendCounter++;
}

// The header and payload are passed separately, so the payload is sent straight from its buffer. A
// packet with no buffer or an oversized fragment is skipped, and the result is 1 either way.
int xmit_message(qzdQrdpSessionRec *s, const qzdQrdpMessageRec *m) noexcept
{
    if (m->fragmentLength > QRDP_MAX_PAYLOAD || m->buffer == nullptr) return 1;
    _qzdQrdp_UdpSend(s, m->header, QRDP_HEADER_SIZE, m->buffer->data + m->payloadOffset,
                     m->fragmentLength);
    return 1;
}

// A zero *id means no timer is running. A running one is reset to the new interval and keeps its
// id, so repeated calls never start a second timer.
zinq_status _qzdQrdp_TimerStart(void *owner, zinq_u32 kind, zinq_f64 interval,
                                zinq_u32 *id) noexcept
{
    if (*id != 0) return gQzdQrdp.env->timerReset(*id, interval);
    return gQzdQrdp.env->timerStart(owner, kind, interval, id);
}

// Does nothing when *id is already zero. The extra reference is taken before timerStop because
// _qzdQrdp_TimerStopped drops it, and that may happen at once.
void clear_timer(qzdQrdpSessionRec *s, void *owner, zinq_u32 kind, zinq_u32 *id) noexcept
{
    if (*id == 0) return;
    zinq_u32 timer = *id;
    *id = 0;
    // The owner stays until no expiry of the timer can run any more.
    if (!_qzdQrdp_SenderTimer(kind)) s->refcount++;
    else _qzdQrdp_SenderRetain(owner);
    if (gQzdQrdp.env->timerStop(owner, kind, timer) != ZINQ_OK) _qzdQrdp_TimerStopped(owner, kind);
}

void _qzdQrdp_TimerExpired(void *owner, zinq_u32 kind, zinq_u32 id) noexcept
{
    switch (kind) {
    case QRDP_TIMER_UNBUFFER:
    case QRDP_TIMER_NULL_BC:
    case QRDP_TIMER_RETRANS:
    case QRDP_TIMER_RXC_SEND:
        _qzdQrdp_SendTimer(static_cast<qzdQrdpSessionRec *>(owner), kind, id);
        break;
    case QRDP_TIMER_ACKME:
    case QRDP_TIMER_NAK:
        _qzdQrdp_PtpTimer(static_cast<qzdQrdpSessionRec *>(owner), kind, id);
        break;
    default:
        // The owner is passed on untyped because for some kinds it is a sender record and not a
        // session, the split _qzdQrdp_SenderTimer decides.
        _qzdQrdp_RecvTimer(owner, kind, id);
        break;
    }
}

// Gives back the reference clear_timer took. The kind must be the same one, since it decides which
// type the owner is cast to.
void _qzdQrdp_TimerStopped(void *owner, zinq_u32 kind) noexcept
{
    if (!_qzdQrdp_SenderTimer(kind)) _qzdQrdp_Release(static_cast<qzdQrdpSessionRec *>(owner));
    else _qzdQrdp_SenderRelease(owner);
}

// In _qzdQrdp_Commit, 0 marks a message that fits one packet, and fragments count from 1.
static zinq_u16 fragmentIndexOf(const qzdQrdpMessageRec *m) noexcept
{
    return _qzdQrdp_GetU16(m->header + 30);
}

// Takes the head slot out without freeing its record (it moved on to a later slot).
static void unlinkHead(qzdQrdpQueueRec *q) noexcept
{
    q->slots[q->head] = nullptr;
    q->count--;
    // An emptied queue starts again at slot 0; otherwise the head wraps by the mask, so with mask
    // 7 it goes from 7 to 0.
    if (q->count == 0) q->head = q->tail = 0;
    else q->head = (q->head + 1) & q->mask;
}

// Delivers from the front of the queue, in sequence order, until a gap or an unfinished message
// stops it. Fragments are folded into the head record, which moves on to the slot of each fragment
// it absorbs. *lastCommitted is written at the end with the last number that left the queue. The
// session mutex must be held.
zinq_bool _qzdQrdp_Commit(qzdQrdpSessionRec *s, zinq_ipaddr32 source, zinq_ipaddr32 destination,
                          zinq_bool multicast, zinq_u32 *lastCommitted, qzdQrdpQueueRec *q,
                          zinq_ipport16 sourcePort) noexcept
{
    zinq_u32 last = *lastCommitted;
    // Received numbers that cannot be delivered are counted as lost, never dropped silently.
    zinq_u32 dropped = 0;
    zinq_u32 absorbed = 0;
    // A point-to-point number whose sender asked for an ack is acked as it leaves the queue
    // with its packet (delivered, absorbed, or dropped as undeliverable).
    auto ackIfAsked = [&](qzdQrdpMessageRec *m) {
        if (multicast || (m->flags & QRDP_MSG_ACK) == 0) return;
        // Clearing the flag prevents a second ack. A gathered message acks its first fragment
        // early and passes ackIfAsked again before delivery, when its sequence is already that of
        // its last fragment.
        m->flags &= static_cast<zinq_u16>(~QRDP_MSG_ACK);
        sendPtAckToHost(s, m->sequence);
    };
    while (q->count > 0) {
        qzdQrdpMessageRec *head = firstMessage(q);
        // Numbers marked lost are passed over and not added to dropped.
        if ((head->flags & QRDP_MSG_LOST) != 0) {
            last = head->sequence;
            removeMessageAtIndex(q, q->head);
            continue;
        }
        // A record without a buffer stands for a number still awaited; nothing behind it may be
        // delivered first.
        if (head->buffer == nullptr) break;
        zinq_u32 length = head->fragmentLength;
        // A nonzero bytesGathered means an earlier call began this message, so gathering resumes
        // at the next number instead of starting over.
        if (fragmentIndexOf(head) != 0 || head->bytesGathered != 0) {
            if (head->bytesGathered == 0 && fragmentIndexOf(head) != 1) {
                // A fragment whose start is gone.
                ackIfAsked(head);
                last = head->sequence;
                removeMessageAtIndex(q, q->head);
                dropped++;
                continue;
            }
            if (head->bytesGathered == 0) {
                _zinqBuffer room = nullptr;
                zinq_u32 offset = 0;
                if (gQzdQrdp.env->getAccumulator(head->totalLength, &room, &offset) != ZINQ_OK ||
                    room == nullptr) {
                    _zinq_derror("out of memory gathering fragments of multi-packet message.");
                    ackIfAsked(head);
                    last = head->sequence;
                    removeMessageAtIndex(q, q->head);
                    dropped++;
                    break;
                }
                memcpy(room->data + offset, head->buffer->data + head->payloadOffset, length);
                // Released only after its bytes are copied; from here on the head points into the
                // room for the whole message.
                _zinqBuffer_Release(head->buffer);
                head->buffer = room;
                head->payloadOffset = offset;
                head->fragmentsGathered = 1;
                head->bytesGathered = length;
                ackIfAsked(head);
            }
            bool broken = false;
            while (head->fragmentsGathered < head->fragmentCount) {
                zinq_i64 slot = findMessageIndex(q, head->sequence + 1);
                if (slot < 0) break;
                qzdQrdpMessageRec *next = q->slots[slot];
                bool lost = (next->flags & QRDP_MSG_LOST) != 0;
                if (next->buffer == nullptr && !lost) break; // a gap: wait for it
                // The next packet must carry the next fragment index and still fit. With
                // totalLength 3000 and 1400 gathered, 1400 more makes 2800 and a last 200 fits
                // exactly; 201 would break the message. The sum is 64 bits wide so it cannot wrap
                // past the check.
                if (lost || fragmentIndexOf(next) != head->fragmentsGathered + 1 ||
                    zinq_u64{head->bytesGathered} + next->fragmentLength > head->totalLength) {
                    broken = true;
                    break;
                }
                memcpy(head->buffer->data + head->payloadOffset + head->bytesGathered,
                       next->buffer->data + next->payloadOffset, next->fragmentLength);
                head->bytesGathered += next->fragmentLength;
                head->fragmentsGathered++;
                ackIfAsked(next);
                // The head takes over the sequence number, so the next search looks for the number
                // after this fragment.
                head->sequence = next->sequence;
                q->bytes -= next->fragmentLength;
                destroy_message(next);
                // If the head is in slot 4 and the fragment in slot 5, slot 5 now gets the head
                // record, then unlinkHead clears slot 4 and moves the head to 5. The absorbed
                // record must be destroyed before its slot is overwritten.
                q->slots[slot] = head;
                unlinkHead(q);
                absorbed++;
            }
            if (absorbed >= 32) shrinkMessageQueue(q);
            if (broken) {
                ackIfAsked(head);
                last = head->sequence;
                // Each gathered fragment was a received number of its own, so three gathered
                // fragments count as three lost.
                dropped += head->fragmentsGathered;
                removeMessageAtIndex(q, q->head);
                break;
            }
            // The partly filled head stays queued with its progress, for a later call to continue.
            if (head->fragmentsGathered < head->fragmentCount) break;
            length = head->totalLength;
        }
        ackIfAsked(head);
        last = head->sequence;
        // The receiver's reference is taken before the hand-over, because the queue's record is
        // removed right after it.
        _zinq_AtomicIncrement(&head->buffer->refs, &head->buffer->lock);
        gQzdQrdp.env->queueBuffer(s->network, head->buffer, s->port, source, destination, length,
                                  head->payloadOffset, multicast, ZINQ_FALSE, sourcePort);
        removeMessageAtIndex(q, q->head);
    }
    // One report covers the whole call, with the total as its count.
    if (dropped > 0)
        _qzdQrdp_ReportError(s, multicast ? QRDP_ERR_IN_NOT_SATISFIED : QRDP_ERR_PTP_IN_LOST,
                             source, sourcePort, dropped);
    *lastCommitted = last;
    return s->alive;
}

// The multicast session of an entry (its general part comes first), or NULL.
static qzdQrdpSessionRec *multicastSession(const qzdQrdpEntryRec *entry) noexcept
{
    if (entry->send != nullptr) return reinterpret_cast<qzdQrdpSessionRec *>(entry->send);
    return reinterpret_cast<qzdQrdpSessionRec *>(entry->receive);
}

// The visitor runs with the session locked and retained, and with the daemon mutex held for the
// whole walk, so it must not add or remove entries. Ended sessions are skipped, and point-to-point
// types are not walked.
void _qzdQrdp_ForEachSession(zinq_u32 type, zinq_ipport16 port, zinq_bool anyPort,
                             void (*visit)(qzdQrdpSessionRec *, void *), void *closure) noexcept
{
    zinq::MutexLock lock(gQzdQrdp.settings.daemonMutex);
    if (type >= QRDP_PTP_SEND || gQzdQrdp.tables[type] == nullptr) return;
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(gQzdQrdp.tables[type], &it);
    zinq_u64 key;
    void *value;
    while (_zinqU64Hash_Next(&it, &key, &value)) {
        auto *entry = static_cast<qzdQrdpEntryRec *>(value);
        qzdQrdpSessionRec *session = multicastSession(entry);
        if ((!anyPort && entry->port != port) || session == nullptr) continue;
        if (!_qzdQrdp_CallbackEnter(session)) continue;
        visit(session, closure);
        _qzdQrdp_CallbackExit(session);
    }
}

// Works in two passes: sessions are collected during the table walk, then updated after the daemon
// mutex is released. If the list cannot grow, those already collected are still updated.
void _qzdQrdp_UpdateReliability(zinq_u32 type, zinq_ipport16 port, zinq_f64 seconds,
                                const char *noList, const char *noRoom) noexcept
{
    struct Collection {
        _zinqDpa list;
        const char *noRoom;
        bool full;
    } c = {_zinqDpa_Create(4), noRoom, false};
    if (c.list == nullptr) {
        _zinq_derror("%s", noList);
        return;
    }
    // Each session collected keeps a reference until its time is set.
    _qzdQrdp_ForEachSession(
        type, port, ZINQ_FALSE,
        [](qzdQrdpSessionRec *session, void *closure) {
            auto *collection = static_cast<Collection *>(closure);
            if (collection->full) return;
            if (!_zinqDpa_Add(collection->list, session)) {
                _zinq_derror("%s", collection->noRoom);
                collection->full = true;
                return;
            }
            session->refcount++;
        },
        &c);
    for (zinq_u32 i = 0; i < c.list->nU; i++) {
        auto *session = static_cast<qzdQrdpSessionRec *>(c.list->a[i]);
        _zinqMutex_Lock(session->mutex);
        session->reliability = seconds;
        // The lock just taken and the reference from the collecting pass are what
        // _qzdQrdp_CallbackExit expects, so it ends both.
        _qzdQrdp_CallbackExit(session);
    }
    _zinqDpa_Destroy(c.list);
}

// Counts whole ticks, so a time shorter than one tick gives 0, an empty ring. The upper limit is
// applied before the cast, since converting a double too large for the integer type is undefined.
zinq_u32 _qzdQrdp_RingLength(zinq_f64 reliability) noexcept
{
    zinq_f64 n = reliability / QRDP_RXC_TICK;
    return n <= 0 ? 0 : n >= 1e6 ? 1000000u : static_cast<zinq_u32>(n);
}

// On failure the old ring stays as it was. An unchanged size returns at once and ignores fill.
bool _qzdQrdp_RingResize(qzdQrdpRingRec *ring, zinq_u32 size, qzdQrdpSampleRec fill) noexcept
{
    if (size == ring->size) return true;
    qzdQrdpSampleRec *samples = nullptr;
    if (size > 0) {
        samples = static_cast<qzdQrdpSampleRec *>(calloc(size, sizeof(qzdQrdpSampleRec)));
        if (samples == nullptr) return false;
    }
    // The newest samples kept, in order, at the end; the new older slots filled before them.
    zinq_u32 kept = ring->size < size ? ring->size : size;
    for (zinq_u32 i = 0; i < size - kept; i++) samples[i] = fill;
    for (zinq_u32 i = 0; i < kept; i++) {
        // Shrinking from 4 to 3 with newest at 1 reads slots 3, 0 and 1, oldest first. An empty
        // ring keeps nothing, so the division by its size is never reached.
        zinq_u32 from = (ring->newest + ring->size - (kept - 1 - i)) % ring->size;
        samples[size - kept + i] = ring->samples[from];
    }
    free(ring->samples);
    ring->samples = samples;
    ring->size = size;
    // The newest sample is now last, which puts the oldest at slot 0, where the next push writes.
    ring->newest = size > 0 ? size - 1 : 0;
    return true;
}

// Overwrites the oldest sample; a ring of size 0 ignores the push.
void _qzdQrdp_RingPush(qzdQrdpRingRec *ring, qzdQrdpSampleRec sample) noexcept
{
    if (ring->size == 0) return;
    ring->newest = (ring->newest + 1) % ring->size;
    ring->samples[ring->newest] = sample;
}

// The slot after the newest is the oldest, as _qzdQrdp_RingResize leaves no slot unfilled. With
// size 1 both are the same slot. The pointer is good only until the ring is resized or freed, and
// a push may change what it shows.
const qzdQrdpSampleRec *_qzdQrdp_RingOldest(const qzdQrdpRingRec *ring) noexcept
{
    return ring->size == 0 ? nullptr : &ring->samples[(ring->newest + 1) % ring->size];
}

const qzdQrdpSampleRec *_qzdQrdp_RingNewest(const qzdQrdpRingRec *ring) noexcept
{
    return ring->size == 0 ? nullptr : &ring->samples[ring->newest];
}

void _qzdQrdp_RingFree(qzdQrdpRingRec *ring) noexcept
{
    free(ring->samples);
    *ring = qzdQrdpRingRec{};
}
