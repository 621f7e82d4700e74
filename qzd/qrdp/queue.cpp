// Packet records and the sequence-ordered queue.
#include "qzd/qrdp/queue.h"

#include <cstdlib>
#include <cstring>

#include "libqz/base/log.h"
#include "libqz/base/thread.h"

// Keeps packet records in a power-of-two ring of pointers, one slot per consecutive sequence
// number. make_data_packet and makePlaceholder create records, save_message files them through
// addMessage at the tail, and the remove functions take them off either end and free them. Lookups
// trust that numbers have no holes, so an expected but absent number needs a placeholder. The
// queue takes no lock itself; this counter, shared by all queues, is atomic.
std::atomic<zinq_u32> gQzdQrdpRecords{0};

// Returns NULL for a capacity that is zero or not a power of two, because slots are found with a
// mask: 8 & 7 is 0 and passes, 6 & 5 is 4 and is refused. The capacity given is also the base
// below which shrinking is not considered.
qzdQrdpQueueRec *initMessageQueue(zinq_u32 capacity, zinq_ipaddr32 owner) noexcept
{
    if (capacity == 0 || (capacity & (capacity - 1)) != 0) return nullptr;
    auto *q = static_cast<qzdQrdpQueueRec *>(calloc(1, sizeof(qzdQrdpQueueRec)));
    if (q == nullptr) return nullptr;
    q->slots = static_cast<qzdQrdpMessageRec **>(calloc(capacity, sizeof(qzdQrdpMessageRec *)));
    if (q->slots == nullptr) {
        free(q);
        return nullptr;
    }
    q->capacity = q->minCapacity = capacity;
    q->mask = capacity - 1;
    q->owner = owner;
    return q;
}

// Frees the array and the queue but not the records still in it; call removeAllMessages first.
void destroyMessageQueue(qzdQrdpQueueRec *q) noexcept
{
    if (q == nullptr) return;
    free(q->slots);
    free(q);
}

zinq_i64 findMessageIndex(const qzdQrdpQueueRec *q, zinq_u32 sequence) noexcept
{
    if (q->count == 0) return -1;
    // Unsigned on purpose: a number below the head wraps to a huge distance and fails the same
    // test as one past the tail. With capacity 8, head slot 6 holding 100 and count 4, number 103
    // gives d = 3 and slot (6 + 3) & 7 = 1.
    zinq_u32 d = sequence - q->slots[q->head]->sequence;
    if (d >= q->count) return -1;
    return (q->head + d) & q->mask;
}

qzdQrdpMessageRec *findMessage(const qzdQrdpQueueRec *q, zinq_u32 sequence) noexcept
{
    zinq_i64 slot = findMessageIndex(q, sequence);
    return slot < 0 ? nullptr : q->slots[slot];
}

qzdQrdpMessageRec *firstMessage(const qzdQrdpQueueRec *q) noexcept
{
    return q->count == 0 ? nullptr : q->slots[q->head];
}

qzdQrdpMessageRec *lastMessage(const qzdQrdpQueueRec *q) noexcept
{
    return q->count == 0 ? nullptr : q->slots[q->tail];
}

// Doubles the array; a wrapped range is unwrapped behind the old end.
static bool growQueue(qzdQrdpQueueRec *q) noexcept
{
    // Capacity 2^31 cannot be doubled in 32 bits; it would become 0.
    if (q->capacity > (1u << 30)) return false;
    auto *slots = static_cast<qzdQrdpMessageRec **>(
        realloc(q->slots, sizeof(qzdQrdpMessageRec *) * q->capacity * 2));
    if (slots == nullptr) return false;
    memset(slots + q->capacity, 0, sizeof(qzdQrdpMessageRec *) * q->capacity);
    // With capacity 4, head 3 and tail 1, the entries in slots 0 and 1 move to 4 and 5, and tail
    // becomes 3 + 3 - 1 = 5. The range is then contiguous and fits the new mask.
    if (q->count > 0 && q->tail < q->head) {
        memcpy(slots + q->capacity, slots, sizeof(qzdQrdpMessageRec *) * (q->tail + 1));
        memset(slots, 0, sizeof(qzdQrdpMessageRec *) * (q->tail + 1));
        q->tail = q->head + q->count - 1;
    }
    q->slots = slots;
    q->capacity *= 2;
    q->mask = q->capacity - 1;
    return true;
}

// On success the queue owns the record; on 0 it is still the caller's. An empty queue accepts
// whatever number comes first and starts from it.
int addMessage(qzdQrdpQueueRec *q, qzdQrdpMessageRec *m) noexcept
{
    if (q->count + 1 >= q->capacity && !growQueue(q)) return 0;
    if (q->count > 0 && q->slots[q->tail]->sequence + 1 != m->sequence) {
        _zinq_derror("qrdp: attempting insertion other than on end of queue.");
        return 0;
    }
    if (q->count > 0) q->tail = (q->tail + 1) & q->mask;
    else q->head = q->tail = 0;
    q->slots[q->tail] = m;
    q->count++;
    // A placeholder adds nothing here; save_message adds its bytes when the packet arrives.
    if (m->buffer != nullptr) q->bytes += m->fragmentLength;
    return 1;
}

void removeMessageAtIndex(qzdQrdpQueueRec *q, zinq_u32 slot) noexcept
{
    // Taking a record out of the middle would leave a hole, and findMessageIndex would then be off
    // for the numbers behind it.
    if (q->count == 0 || (slot != q->head && slot != q->tail)) {
        _zinq_derror("qrdp: removal inside queue refused!");
        return;
    }
    qzdQrdpMessageRec *m = q->slots[slot];
    q->slots[slot] = nullptr;
    if (q->count == 1) q->head = q->tail = 0;
    else if (slot == q->head) q->head = (slot + 1) & q->mask;
    else q->tail = (slot + q->capacity - 1) & q->mask;
    q->count--;
    if (m->buffer != nullptr) q->bytes -= m->fragmentLength;
    destroy_message(m);
}

void removeMessage(qzdQrdpQueueRec *q, qzdQrdpMessageRec *m) noexcept
{
    zinq_i64 slot = findMessageIndex(q, m->sequence);
    // The pointer is compared too, so another record that merely carries the same number does not
    // cause the queued one to be freed.
    if (slot >= 0 && q->slots[slot] == m) removeMessageAtIndex(q, static_cast<zinq_u32>(slot));
}

void removeAllMessages(qzdQrdpQueueRec *q) noexcept
{
    while (q->count > 0) removeMessageAtIndex(q, q->tail);
}

// Halves the array at most once per call and returns the resulting capacity. With minCapacity 4,
// capacity 16 becomes 8 when count is 4 or less, while 8 stays because its quarter, 2, is below
// the minimum.
zinq_u32 shrinkMessageQueue(qzdQrdpQueueRec *q) noexcept
{
    zinq_u32 quarter = q->capacity / 4;
    if (quarter < q->count || quarter < q->minCapacity) return q->capacity;
    // Entries in the upper half would be cut off by the realloc, so a range that does not start at
    // slot 0 is moved down first.
    if (q->count > 0 && (q->head > 0 || q->tail < q->head)) {
        // Compact to slots 0 .. count - 1 through a scratch copy.
        auto *scratch =
            static_cast<qzdQrdpMessageRec **>(malloc(sizeof(qzdQrdpMessageRec *) * q->count));
        if (scratch == nullptr) return q->capacity;
        for (zinq_u32 i = 0; i < q->count; i++) scratch[i] = q->slots[(q->head + i) & q->mask];
        memset(q->slots, 0, sizeof(qzdQrdpMessageRec *) * q->capacity);
        memcpy(q->slots, scratch, sizeof(qzdQrdpMessageRec *) * q->count);
        free(scratch);
        q->head = 0;
        q->tail = q->count - 1;
    }
    auto *slots = static_cast<qzdQrdpMessageRec **>(
        realloc(q->slots, sizeof(qzdQrdpMessageRec *) * (q->capacity / 2)));
    // A failed realloc leaves the old array valid, and the compacted queue goes on with its old
    // capacity.
    if (slots == nullptr) return q->capacity;
    q->slots = slots;
    q->capacity /= 2;
    q->mask = q->capacity - 1;
    return q->capacity;
}

static qzdQrdpMessageRec *newRecord(const char *failure) noexcept
{
    auto *m = static_cast<qzdQrdpMessageRec *>(calloc(1, sizeof(qzdQrdpMessageRec)));
    if (m == nullptr) {
        _zinq_derror("%s", failure);
        return nullptr;
    }
    gQzdQrdpRecords.fetch_add(1, std::memory_order_relaxed);
    return m;
}

qzdQrdpMessageRec *make_data_packet(const zinq_u8 header[QRDP_HEADER_SIZE], _zinqBuffer buffer,
                                    zinq_u32 offset, zinq_u32 length) noexcept
{
    qzdQrdpMessageRec *m = newRecord("out of memory creating packet shell.");
    if (m == nullptr) return nullptr;
    memcpy(m->header, header, QRDP_HEADER_SIZE);
    m->sequence = _qzdQrdp_GetU32(header + 20);
    m->totalLength = _qzdQrdp_GetU32(header + 24);
    m->fragmentCount = static_cast<zinq_u16>(_qzdQrdp_FragmentCount(m->totalLength));
    m->fragmentLength = length;
    m->payloadOffset = offset;
    m->buffer = buffer;
    // The record takes its own reference, which destroy_message gives back; the caller's stays
    // with the caller.
    _zinq_AtomicIncrement(&buffer->refs, &buffer->lock);
    return m;
}

qzdQrdpMessageRec *makePlaceholder(zinq_u32 sequence) noexcept
{
    qzdQrdpMessageRec *m = newRecord("out of memory allocating message shell.");
    if (m != nullptr) m->sequence = sequence;
    return m;
}

void destroy_message(qzdQrdpMessageRec *m) noexcept
{
    if (m == nullptr) return;
    _zinqBuffer_Release(m->buffer);
    free(m);
    gQzdQrdpRecords.fetch_sub(1, std::memory_order_relaxed);
}

qzdQrdpMessageRec *save_message(qzdQrdpQueueRec *q, qzdQrdpMessageRec *packet,
                                zinq_u32 sequence) noexcept
{
    if (q != nullptr) {
        if (qzdQrdpMessageRec *held = findMessage(q, sequence); held != nullptr) {
            if (packet != nullptr && held->buffer == nullptr) {
                memcpy(held->header, packet->header, QRDP_HEADER_SIZE);
                held->buffer = packet->buffer;
                // The reference moves to the held record; clearing it here keeps destroy_message
                // below from releasing it. The held record's flags and counters stay as they were.
                packet->buffer = nullptr;
                held->payloadOffset = packet->payloadOffset;
                held->fragmentLength = packet->fragmentLength;
                held->totalLength = packet->totalLength;
                held->fragmentCount = packet->fragmentCount;
                q->bytes += held->fragmentLength;
            }
            destroy_message(packet);
            return held;
        }
    }
    qzdQrdpMessageRec *m = packet;
    if (m == nullptr) {
        m = makePlaceholder(sequence);
        if (m == nullptr) return nullptr;
    }
    // The number passed in wins over the one read from the header, and the progress fields start
    // from zero for a record that may have been used before.
    m->sequence = sequence;
    m->flags = 0;
    m->nakCount = 0;
    m->bytesGathered = 0;
    m->fragmentsGathered = 0;
    m->holdDown = 0;
    if (q == nullptr) return m;
    if (!addMessage(q, m)) {
        _zinq_derror("out of memory queueing qrdp message.");
        destroy_message(m);
        return nullptr;
    }
    return m;
}
