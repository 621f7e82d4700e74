// Packing messages into packets, and reassembling and delivering them on the other side.
#include "libqz/ru/rumsg.h"

#include <cstdlib>
#include <cstring>

#include "libqz/base/byteorder.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"

namespace {

constexpr zinq_u32 kQueueSlots = 8;
constexpr zinq_u32 kStoreSlots = 10;
constexpr zinq_u32 kListSlots = 25;
// Short packets wait for company only below this many bytes.
constexpr zinq_u32 kWaitBelow = 1074;
// The size prefix of a message image, and the smallest image.
constexpr zinq_u32 kImageHeader = 8;

// ---- Send side -----------------------------------------------------------------------------

// The packet being filled: `length` bytes at `offset` of `buffer` (one reference held), or
// nothing when `buffer` is NULL.
struct Filling {
    _zinqBuffer buffer = nullptr;
    zinq_u32 offset = 0;
    zinq_u32 length = 0;
    bool packing = false; // `buffer` is a packing buffer of ZINQTCP_PAYLOAD_SIZE bytes
};

_zinqDpq &queueFor(_zinqTcp_connection c, bool waiting)
{
    return waiting ? c->send_wait_q : c->send_q;
}

bool ensureQueue(_zinqDpq &q)
{
    if (q == nullptr) q = _zinqDpq_Create(kQueueSlots);
    return q != nullptr;
}

// Moves the whole send-wait queue, in order, behind the send queue.
void flushWaiting(_zinqTcp_connection c)
{
    if (c->send_wait_q == nullptr || c->send_wait_q->nU == 0) return;
    if (!ensureQueue(c->send_q)) return;
    while (c->send_wait_q->nU > 0) {
        void *p = _zinqDpq_Pop(c->send_wait_q);
        if (!_zinqDpq_Push(c->send_q, p)) {
            _zinqDpq_PushFirst(c->send_wait_q, p);
            return;
        }
    }
}

// Cuts the filling into packets; its bytes count as lost when that fails. The filling is empty
// afterwards.
void cut(_zinqTcp_connection c, Filling &f, zinq_u32 *lostBytes)
{
    if (f.buffer == nullptr) return;
    if (f.length > 0 && !_zinqTcp_CreateData(c, f.buffer, f.offset, f.length, f.packing))
        *lostBytes += f.length;
    _zinqBuffer_Release(f.buffer);
    f = Filling{};
}

// Moves the filling into a packing buffer of its own so that later messages can be copied
// behind it. False when memory runs out (the filling unchanged).
bool toPackingBuffer(Filling &f)
{
    _zinqBuffer b = _zinqBuffer_Create(ZINQTCP_PAYLOAD_SIZE);
    if (b == nullptr) return false;
    memcpy(b->data, f.buffer->data + f.offset, f.length);
    _zinqBuffer_Release(f.buffer);
    f.buffer = b;
    f.offset = 0;
    f.packing = true;
    return true;
}

void takeReference(_zinqBuffer b)
{
    _zinq_AtomicIncrement(&b->refs, &b->lock);
}

// ---- Receive side --------------------------------------------------------------------------

void freeRecord(_zinqTcp_msg *m)
{
    if (m == nullptr) return;
    _zinqBuffer_Release(m->data_buf);
    free(m->seq_nums);
    free(m);
}

_zinqTcp_msg *storedRecord(_zinqTcp_connection c, zinq_u64 number)
{
    void *value = nullptr;
    if (c->recv_store == nullptr || _zinqU64Hash_Get(c->recv_store, number, &value) != ZINQ_OK)
        return nullptr;
    return static_cast<_zinqTcp_msg *>(value);
}

void dropRecord(_zinqTcp_connection c, zinq_u64 number)
{
    _zinqTcp_msg *m = storedRecord(c, number);
    if (m == nullptr) return;
    _zinqU64Hash_Remove(c->recv_store, number);
    c->recv_held -= m->tlen;
    freeRecord(m);
}

bool storeRecord(_zinqTcp_connection c, zinq_u64 number, _zinqTcp_msg *m)
{
    if (c->recv_store == nullptr && (c->recv_store = _zinqU64Hash_Create(kStoreSlots)) == nullptr)
        return false;
    if (_zinqU64Hash_Set(c->recv_store, number, m) != ZINQ_OK) return false;
    c->recv_held += m->tlen;
    return true;
}

// Room for `bytes` more in reassembly.
bool roomFor(_zinqTcp_connection c, zinq_u64 bytes)
{
    return c->recv_held + bytes <= ZINQTCP_MAX_REASSEMBLY;
}

bool isBad(_zinqTcp_connection c, zinq_u64 firstSeq)
{
    for (zinq_u32 i = 0; i < c->bad_count; ++i)
        if (c->bad_data[i] == firstSeq) return true;
    return false;
}

void addLost(_zinqTcp_inData *out, zinq_u64 bytes)
{
    const zinq_u64 sum = zinq_u64{out->lostBytes} + bytes;
    out->lostBytes = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<zinq_u32>(sum);
}

// Remembers a message given up; a full list forgets its oldest. Without memory for the list
// the message is not remembered, and a later fragment of it is counted again.
void rememberBad(_zinqTcp_connection c, zinq_u64 firstSeq)
{
    if (c->bad_data == nullptr) {
        c->bad_data = static_cast<zinq_u64 *>(malloc(ZINQTCP_MAX_GIVEN_UP * sizeof(zinq_u64)));
        if (c->bad_data == nullptr) return;
        c->bad_alloc = ZINQTCP_MAX_GIVEN_UP;
        c->bad_count = 0;
    }
    if (c->bad_count == ZINQTCP_MAX_GIVEN_UP) {
        memmove(c->bad_data, c->bad_data + 1, (ZINQTCP_MAX_GIVEN_UP - 1) * sizeof(zinq_u64));
        --c->bad_count;
    }
    c->bad_data[c->bad_count++] = firstSeq;
}

// Gives a message up: its record goes, its first number joins the list of messages given up,
// and its length is reported as inbound loss.
void makeBad(_zinqTcp_connection c, zinq_u64 firstSeq, zinq_u32 length, _zinqTcp_inData *out)
{
    dropRecord(c, firstSeq);
    rememberBad(c, firstSeq);
    addLost(out, length);
}

// The number of fragments a message of `tlen` bytes is cut into.
zinq_u32 fragmentCount(zinq_u32 tlen)
{
    return tlen / ZINQTCP_FRAGMENT_SIZE + 1;
}

// A fragment lies where the sender's cutting puts it: on a fragment boundary of a message no
// larger than the largest message, numbered from the message's first number by its index,
// 1412 bytes long unless it is the last, and inside the message.
bool fragmentFits(const _zinqTcp_packet *p)
{
    const _zinqTcp_fragOpt &f = p->opt;
    if (f.tlen > ZINQTCP_MAX_MESSAGE || f.tlen <= ZINQTCP_PAYLOAD_SIZE) return false;
    if (f.offset % ZINQTCP_FRAGMENT_SIZE != 0) return false;
    zinq_u64 index = f.offset / ZINQTCP_FRAGMENT_SIZE;
    if (p->header.src_seq < index || f.first_seq != p->header.src_seq - index) return false;
    zinq_u64 end = zinq_u64{f.offset} + p->data_len;
    if (end > f.tlen) return false;
    return p->data_len == ZINQTCP_FRAGMENT_SIZE || end == f.tlen;
}

// Saves a fragment into its message's record. `expected` is the number the receive window
// started at before this packet. False when the fragment is refused: its message is given up
// (or was already), or another packet holds its number.
bool saveFragment(_zinqTcp_connection c, const _zinqTcp_packet *p, zinq_u64 expected,
                  _zinqTcp_inData *out)
{
    const _zinqTcp_fragOpt &f = p->opt;
    if (isBad(c, f.first_seq)) return false;
    if (!fragmentFits(p)) {
        makeBad(c, f.first_seq, f.tlen, out);
        return false;
    }
    _zinqTcp_msg *m = storedRecord(c, f.first_seq);
    if (m == nullptr) {
        // A message whose first number lies behind the window can never be whole (that number
        // went to another packet); nor is one taken past what the connection may hold.
        if (f.first_seq < expected || !roomFor(c, f.tlen)) {
            makeBad(c, f.first_seq, f.tlen, out);
            return false;
        }
        m = static_cast<_zinqTcp_msg *>(calloc(1, sizeof *m));
        if (m != nullptr) {
            m->tlen = f.tlen;
            m->data_buf = _zinqBuffer_Create(f.tlen);
            m->seq_nums =
                static_cast<zinq_bool *>(calloc(fragmentCount(f.tlen), sizeof(zinq_bool)));
        }
        if (m == nullptr || m->data_buf == nullptr || m->seq_nums == nullptr ||
            !storeRecord(c, f.first_seq, m)) {
            freeRecord(m);
            makeBad(c, f.first_seq, f.tlen, out);
            return false;
        }
    }
    // A whole packet kept under the same number is no message to add fragments to.
    if (m->seq_nums == nullptr) return false;
    if (m->tlen != f.tlen) {
        makeBad(c, f.first_seq, m->tlen, out);
        return false;
    }
    zinq_u32 index = f.offset / ZINQTCP_FRAGMENT_SIZE;
    if (m->seq_nums[index]) return true;
    memcpy(m->data_buf->data + f.offset, p->data_buf->data + p->data_offset, p->data_len);
    m->len_read += p->data_len;
    if (m->len_read >= m->tlen) m->ready = ZINQ_TRUE;
    m->seq_nums[index] = ZINQ_TRUE;
    if (p->header.src_seq + 1 > m->next_seq) m->next_seq = p->header.src_seq + 1;
    return true;
}

// Keeps a whole packet that arrived ahead of its turn.
void saveEarlyPacket(_zinqTcp_connection c, const _zinqTcp_packet *p)
{
    zinq_u64 number = p->header.src_seq;
    if (storedRecord(c, number) != nullptr || !roomFor(c, p->data_len)) return;
    auto *m = static_cast<_zinqTcp_msg *>(calloc(1, sizeof(_zinqTcp_msg)));
    if (m == nullptr) return; // taken again when the peer resends it
    takeReference(p->data_buf);
    m->data_buf = p->data_buf;
    m->tlen = p->data_len;
    m->len_read = p->data_len;
    m->ready = ZINQ_TRUE;
    m->next_seq = number + 1;
    if (!storeRecord(c, number, m)) freeRecord(m);
}

// Hands the messages of a buffer to the delivery list; a list that cannot be made counts the
// bytes as lost.
void collect(_zinqTcp_connection c, _zinqBuffer buffer, zinq_u32 length, _zinqTcp_inData *out)
{
    if (!_zinqTcp_AddMsg(c, buffer, length, &out->messages)) addLost(out, length);
}

// The leading run of received fragments of a record.
zinq_u64 receivedRun(const _zinqTcp_msg *m)
{
    zinq_u32 count = fragmentCount(m->tlen);
    zinq_u64 run = 0;
    while (run < count && m->seq_nums[run]) ++run;
    return run;
}

// Gives up every record behind the receive window but the message still being received across
// its start (`straddling`, when `hasStraddling`): their missing numbers went to other packets,
// so they could never be delivered, and would otherwise be held for the connection's life.
void dropUnreachable(_zinqTcp_connection c, bool hasStraddling, zinq_u64 straddling,
                     _zinqTcp_inData *out)
{
    if (c->recv_store == nullptr || c->recv_store->nU <= (hasStraddling ? 1u : 0u)) return;
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(c->recv_store, &it);
    zinq_u64 key;
    void *value;
    while (_zinqU64Hash_Next(&it, &key, &value)) {
        if (key >= c->recv_wnd.start || (hasStraddling && key == straddling)) continue;
        auto *m = static_cast<_zinqTcp_msg *>(value);
        _zinqU64Hash_RemoveCurrent(&it);
        c->recv_held -= m->tlen;
        if (m->seq_nums != nullptr) rememberBad(c, key);
        addLost(out, m->tlen);
        freeRecord(m);
    }
}

} // namespace

// ---- Send side ---------------------------------------------------------------------------------

extern "C" zinq_bool _zinqTcp_CreateData(_zinqTcp_connection c, _zinqBuffer buffer, zinq_u32 offset,
                                         zinq_u32 length, zinq_bool packing) noexcept
{
    const bool fragmented = length > ZINQTCP_PAYLOAD_SIZE;
    const zinq_u32 count =
        fragmented ? (length + ZINQTCP_FRAGMENT_SIZE - 1) / ZINQTCP_FRAGMENT_SIZE : 1;
    const bool waiting = c->waitOnSend && !fragmented && length < kWaitBelow;
    _zinqDpq &q = queueFor(c, waiting);
    if (!ensureQueue(q)) return ZINQ_FALSE;
    // Every packet of the message is made before any is queued, so that a message is queued
    // whole or not at all.
    zinq_u32 queued = 0;
    bool ok = true;
    for (zinq_u32 i = 0; i < count && ok; ++i) {
        _zinqTcp_packet *p = _zinqTcp_NewPacket();
        if (p == nullptr) {
            ok = false;
            break;
        }
        zinq_u32 at = i * ZINQTCP_FRAGMENT_SIZE;
        p->data_buf = buffer;
        p->data_offset = offset + at;
        p->data_len =
            fragmented ? (length - at < ZINQTCP_FRAGMENT_SIZE ? length - at : ZINQTCP_FRAGMENT_SIZE)
                       : length;
        p->packing = packing && !fragmented;
        if (fragmented) {
            p->header.opt_len = ZINQTCP_FRAGOPT_SIZE;
            p->opt.tlen = length;
            p->opt.offset = at;
        }
        takeReference(buffer);
        if (!_zinqDpq_Push(q, p)) {
            _zinqTcp_FreePacket(p);
            ok = false;
            break;
        }
        ++queued;
    }
    if (!ok) {
        while (queued-- > 0)
            _zinqTcp_FreePacket(static_cast<_zinqTcp_packet *>(_zinqDpq_PopLast(q)));
        return ZINQ_FALSE;
    }
    return ZINQ_TRUE;
}

extern "C" void _zinqTcp_UnpackMsg(_zinqTcp_connection c, _zinqDpa messages,
                                   zinq_u32 *lostBytes) noexcept
{
    *lostBytes = 0;
    const _zinqTcp_envRec *env = c->transport->env;
    Filling f;
    bool first = true;
    for (zinq_u32 i = 0; i < messages->nU; ++i) {
        _zinqBuffer b = nullptr;
        zinq_u32 offset = 0, length = 0;
        if (messages->a[i] == nullptr || !env->messageWire(messages->a[i], &b, &offset, &length) ||
            length == 0)
            continue;
        if (first) {
            // The last queued packet takes the first message when both fit one packet.
            first = false;
            _zinqDpq q = queueFor(c, c->waitOnSend != ZINQ_FALSE);
            _zinqTcp_packet *last = nullptr;
            if (q != nullptr && q->nU > 0) last = static_cast<_zinqTcp_packet *>(q->a[q->tail]);
            if (last != nullptr && last->header.opt_len == 0 && last->data_len > 0 &&
                zinq_u64{last->data_len} + length <= ZINQTCP_PAYLOAD_SIZE) {
                _zinqDpq_PopLast(q);
                f.buffer = last->data_buf;
                f.offset = last->data_offset;
                f.length = last->data_len;
                f.packing = last->packing != ZINQ_FALSE;
                last->data_buf = nullptr;
                _zinqTcp_FreePacket(last);
            } else if (last != nullptr && c->waitOnSend) {
                flushWaiting(c);
            }
        }
        if (f.buffer != nullptr && zinq_u64{f.length} + length > ZINQTCP_PAYLOAD_SIZE)
            cut(c, f, lostBytes);
        if (f.buffer == nullptr) {
            takeReference(b);
            f.buffer = b;
            f.offset = offset;
            f.length = length;
            f.packing = false;
            continue;
        }
        if (!f.packing && f.buffer == b && f.offset + f.length == offset) {
            f.length += length; // lies right behind in the same buffer
            continue;
        }
        if (!f.packing && !toPackingBuffer(f)) {
            cut(c, f, lostBytes);
            takeReference(b);
            f.buffer = b;
            f.offset = offset;
            f.length = length;
            continue;
        }
        memcpy(f.buffer->data + f.length, b->data + offset, length);
        f.length += length;
    }
    cut(c, f, lostBytes);
}

// ---- Receive side ------------------------------------------------------------------------------

extern "C" zinq_bool _zinqTcp_AddMsg(_zinqTcp_connection c, _zinqBuffer buffer, zinq_u32 length,
                                     _zinqDpa *list, zinq_u32 offset) noexcept
{
    if (*list == nullptr && (*list = _zinqDpa_Create(kListSlots)) == nullptr) return ZINQ_FALSE;
    const _zinqTcp_envRec *env = c->transport->env;
    zinq_u32 at = 0;
    while (length - at >= kImageHeader) {
        zinq_u32 size = _zinq_get_u32(buffer->data + offset + at);
        if (size == 0) break;
        // Sizes a peer writes are trusted no further than the bytes that hold them.
        if (size < kImageHeader || size > length - at) break;
        void *m = env->messageCreate(buffer, offset + at);
        if (m != nullptr && !_zinqDpa_Add(*list, m)) env->messageRelease(m);
        at += size;
    }
    return ZINQ_TRUE;
}

extern "C" void _zinqTcp_SaveInData(_zinqTcp_connection c, const _zinqTcp_packet *p,
                                    zinq_bool inOrder, _zinqTcp_inData *out) noexcept
{
    const zinq_u64 number = p->header.src_seq;
    // Where the receive window started before this packet moved it.
    const zinq_u64 expected = inOrder ? number : c->recv_wnd.start;
    zinq_u64 current;
    if (p->header.opt_len == ZINQTCP_FRAGOPT_SIZE) {
        // A refused fragment counts as the one packet it is: the window never moves to the
        // number its option names.
        current = saveFragment(c, p, expected, out) ? p->opt.first_seq : number + 1;
    } else if (inOrder) {
        collect(c, p->data_buf, p->data_len, out);
        dropRecord(c, number);
        current = number + 1;
    } else {
        saveEarlyPacket(c, p);
        return;
    }
    if (!inOrder) return;

    // Delivery: every record now complete, in order, from the packet's place on.
    bool hasStraddling = false;
    zinq_u64 straddling = 0;
    while (_zinqTcp_msg *m = storedRecord(c, current)) {
        if (!m->ready) {
            hasStraddling = true;
            straddling = current;
            current += receivedRun(m);
            break;
        }
        collect(c, m->data_buf, m->seq_nums != nullptr ? m->tlen : m->len_read, out);
        zinq_u64 next = m->next_seq;
        dropRecord(c, current);
        if (next <= current) break;
        current = next;
    }
    _zinqTcp_wnd &w = c->recv_wnd;
    if (current > w.start) {
        w.end += current - w.start;
        w.start = current;
    }
    if (c->fin_recv != 0 && w.start == c->fin_recv) {
        w.start += 1;
        w.end += 1;
        c->fin_recv = 0;
        out->finConsumed = ZINQ_TRUE;
    }
    dropUnreachable(c, hasStraddling, straddling, out);
}

extern "C" zinq_bool _zinqTcp_TakeQueued(_zinqTcp_connection c, _zinqDpa *list) noexcept
{
    bool ok = *list != nullptr || (*list = _zinqDpa_Create(kListSlots)) != nullptr;
    const _zinqTcp_envRec *env = c->transport->env;
    for (_zinqDpq q : {c->send_q, c->send_wait_q}) {
        while (q != nullptr && q->nU > 0) {
            auto *p = static_cast<_zinqTcp_packet *>(_zinqDpq_Pop(q));
            if (ok && p->header.opt_len == 0) {
                ok = _zinqTcp_AddMsg(c, p->data_buf, p->data_len, list, p->data_offset);
            } else if (ok && p->opt.offset == 0) {
                // The first fragment: the whole image lies in its buffer from there.
                void *m = env->messageCreate(p->data_buf, p->data_offset);
                if (m != nullptr && !_zinqDpa_Add(*list, m)) env->messageRelease(m);
            }
            _zinqTcp_FreePacket(p);
        }
    }
    return ok ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" void _zinqTcp_ClearReceived(_zinqTcp_connection c) noexcept
{
    if (c->recv_store != nullptr) {
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(c->recv_store, &it);
        zinq_u64 key;
        void *value;
        while (_zinqU64Hash_Next(&it, &key, &value)) {
            freeRecord(static_cast<_zinqTcp_msg *>(value));
            _zinqU64Hash_RemoveCurrent(&it);
        }
        c->recv_store = _zinqU64Hash_Destroy(c->recv_store);
    }
    c->recv_held = 0;
    free(c->bad_data);
    c->bad_data = nullptr;
    c->bad_count = 0;
    c->bad_alloc = 0;
}

// ---- The message object
// --------------------------------------------------------------------------

extern "C" zinq_bool _zinqTcp_MessageWire(void *message, _zinqBuffer *buffer, zinq_u32 *offset,
                                          zinq_u32 *length) noexcept
{
    auto m = static_cast<zinqMsg>(message);
    if (!zinq::msgIsValid(m)) return ZINQ_FALSE;
    _zinqBuffer b = _zinqMsg_Buffer(m); // stamps the size words
    if (b == nullptr) return ZINQ_FALSE;
    *buffer = b;
    *offset = m->wire_off;
    *length = _zinq_get_u32(b->data + m->wire_off);
    return ZINQ_TRUE;
}

extern "C" void *_zinqTcp_MessageCreate(_zinqBuffer buffer, zinq_u32 offset) noexcept
{
    zinqMsg m = nullptr;
    return _zinqMsg_CreateFromBuffer(&m, buffer, offset) == ZINQ_OK ? m : nullptr;
}

extern "C" const zinq_u8 *_zinqTcp_MessageSubject(void *message) noexcept
{
    return _zinqMsg_GetSubjectLight(static_cast<zinqMsg>(message));
}

extern "C" void _zinqTcp_MessageRelease(void *message) noexcept
{
    _zinqMsg_Release(static_cast<zinqMsg>(message));
}
