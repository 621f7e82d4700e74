// The message object: shells, their lifecycle and ownership, the field index, growth,
// copy-on-write and the bookkeeping of handed-out references.
#include "libqz/msg/msg.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "libqz/base/byteorder.h"
#include "libqz/base/log.h"
#include "libqz/msg/msgdata.h"
#include "libqz/msg/trace.h"

using zinq::kMsgHeaderSize;

namespace {

// Shell pool: 1000 shells per block, one block kept, thread caches refilled 100 at a time.
// Made and destroyed by the library's open and close; guarded by the library's lock then.
_zinqPool gMsgPool = nullptr;

// Images of new messages up to kPooledImage bytes keep their bytes inline in a chunk of this
// pool, so creating one takes no heap allocation (a message that grows beyond moves its bytes
// to the heap once). Made with the shell pool; NULL until then (images come from the heap).
_zinqPool gImagePool = nullptr;
constexpr zinq_u32 kPooledImage = 256;
constexpr zinq_u32 kImagesPerBlock = 256;

// ---- shells kept at hand ----
//
// A pooled shell that is freed goes onto a small stack of the thread that frees it, and a
// shell is made from the stack of the thread that makes it: a shell costs a push and a pop
// where it cost a get and a release of the pool, each a search of the thread's pool cache. A
// stack that runs empty takes a batch from the pool at once, and a full one gives its oldest
// half back at once, so a reader that makes every shell and a dispatcher that frees them meet
// the pool once per batch. A thread's stack goes back to the pool when the thread unregisters
// from the pools or ends; it is forgotten (never touched again) when the pool goes, whose
// memory holds it.
constexpr zinq_u32 kStackBatch = 32;           // shells a stack takes or gives back at once
constexpr zinq_u32 kKeptShells = 2 * kStackBatch;

// Changes whenever the shell pool is made or destroyed: a stack of another epoch holds shells
// of a pool that is gone.
std::atomic<zinq_u32> gShellEpoch{0};

// The stack of one thread; only that thread touches it. Gives its shells back when the
// thread ends.
struct ShellStack {
    zinq_u32 epoch = 0;
    zinq_u32 count = 0;
    zinqMsg shells[kKeptShells];
    ~ShellStack();
};
thread_local ShellStack tShells;

// The calling thread's stack, emptied first when its shells belong to a pool that is gone.
ShellStack &ownStack()
{
    ShellStack &stack = tShells;
    const zinq_u32 epoch = gShellEpoch.load(std::memory_order_acquire);
    if (stack.epoch != epoch) {
        stack.epoch = epoch;
        stack.count = 0;
    }
    return stack;
}

// A shell for a new message: from the thread's stack, refilled from the pool when empty.
inline zinqMsg takeShell()
{
    ShellStack &stack = ownStack();
    if (stack.count == 0)
        stack.count = _zinqPool_GetMany(gMsgPool, reinterpret_cast<void **>(stack.shells),
                                        kStackBatch);
    return stack.count > 0 ? stack.shells[--stack.count] : nullptr;
}

// Keeps a freed pooled shell on the thread's stack; a full stack gives its oldest half back.
inline void keepShell(zinqMsg msg)
{
    ShellStack &stack = ownStack();
    if (stack.count == kKeptShells) {
        _zinqPool_ReturnMany(gMsgPool, reinterpret_cast<void *const *>(stack.shells),
                             kStackBatch);
        stack.count -= kStackBatch;
        memmove(stack.shells, stack.shells + kStackBatch, stack.count * sizeof stack.shells[0]);
    }
    stack.shells[stack.count++] = msg;
}

// Gives the thread's stack back to the pool.
void giveBackShells(ShellStack &stack)
{
    if (stack.count > 0 && stack.epoch == gShellEpoch.load(std::memory_order_acquire) &&
        gMsgPool != nullptr)
        _zinqPool_ReturnMany(gMsgPool, reinterpret_cast<void *const *>(stack.shells),
                             stack.count);
    stack.count = 0;
}

ShellStack::~ShellStack()
{
    giveBackShells(*this);
}

constexpr zinq_u32 kDefaultCreateSize = 64;
constexpr zinq_u32 kMinCreateSize = 32;
constexpr zinq_u32 kRefArraySlots = 8;
constexpr zinq_u32 kMarkStackSlots = 2;
constexpr zinq_u32 kIdMapSlots = 8;
// Views of up to this many fields are searched for an identifier in the index itself: cheaper
// than a map, and nothing to allocate for the writer or for every receiver.
constexpr zinq_u32 kIdScanFields = 32;

// ---- buffers ----

void retainBuffer(_zinqBuffer buffer)
{
    _zinq_AtomicIncrement(&buffer->refs, buffer->lockExists ? &buffer->lock : nullptr);
}

// Whether another shell, a pending write or a kept pointer shares the buffer.
bool bufferShared(_zinqBuffer buffer)
{
    if (!buffer->lockExists) return buffer->refs > 1;
    return std::atomic_ref<zinq_u32>(buffer->refs).load(std::memory_order_acquire) > 1;
}

// ---- reference arrays ----

// Appends to a reference array, making it on first use.
bool keep(_zinqDpa *array, void *item)
{
    if (*array == nullptr) {
        *array = _zinqDpa_Create(kRefArraySlots);
        if (*array == nullptr) return false;
    }
    return _zinqDpa_Add(*array, item) != ZINQ_FALSE;
}

zinq_u32 countOf(_zinqDpa array)
{
    return array == nullptr ? 0 : array->nU;
}

_zinqMsgRefMark *markAt(_zinqDpq marks, zinq_u32 i)
{
    return static_cast<_zinqMsgRefMark *>(marks->a[(marks->head + i) & marks->wMask]);
}

// Pointers into the current image stay valid after the message moves to another buffer
// because the old buffer keeps one reference per pointer, recorded in buffer_refs. Each
// reference is recorded in the stretch of buffer_refs that belongs to the mark segment in
// which its pointer was handed out, so that clearing a later mark never frees an image that
// a pointer handed out before that mark still reads. The caller made room in buffer_refs.
void keepOldImage(zinqMsg msg, _zinqBuffer old)
{
    const zinq_u32 total = msg->wire_refs;
    _zinqDpa refs = msg->buffer_refs;
    const zinq_u32 oldCount = refs->nU;
    const zinq_u32 markCount = msg->ref_marks == nullptr ? 0 : msg->ref_marks->nU;

    // Segment s lies between mark s and mark s + 1 (segment 0 before the first mark, segment
    // markCount after the last). It keeps the old items from mark s's buffer_mark on and gets,
    // behind them, one reference for each pointer handed out between the two marks. The
    // marks' counts are first made monotone and bounded, so that the segments tile.
    zinq_u32 lastItems = 0, lastPointers = 0;
    for (zinq_u32 m = 0; m < markCount; ++m) {
        _zinqMsgRefMark *mark = markAt(msg->ref_marks, m);
        mark->buffer_mark = lastItems = std::clamp(mark->buffer_mark, lastItems, oldCount);
        mark->wire_refs = lastPointers = std::clamp(mark->wire_refs, lastPointers, total);
    }
    for (zinq_u32 i = 0; i < total; ++i) retainBuffer(old);

    // Spread from the back so that no item is overwritten before it moved.
    zinq_u32 dst = oldCount + total;
    zinq_u32 end = oldCount, pointersAfter = total;
    for (zinq_u32 s = markCount + 1; s-- > 0;) {
        _zinqMsgRefMark *mark = s == 0 ? nullptr : markAt(msg->ref_marks, s - 1);
        const zinq_u32 start = mark == nullptr ? 0 : mark->buffer_mark;
        const zinq_u32 pointersBefore = mark == nullptr ? 0 : mark->wire_refs;
        for (zinq_u32 i = pointersBefore; i < pointersAfter; ++i) refs->a[--dst] = old;
        for (zinq_u32 i = end; i-- > start;) refs->a[--dst] = refs->a[i];
        if (mark != nullptr) mark->buffer_mark = dst;
        end = start;
        pointersAfter = pointersBefore;
    }
    refs->nU = oldCount + total;
}

// Moves the image to a new private buffer of `newAlloc` bytes (at least the bytes in use).
// The message is unchanged when memory fails.
zinq_status moveToNewBuffer(zinqMsg msg, zinq_u32 newAlloc)
{
    if (msg->wire_refs > 0) {
        if (msg->buffer_refs == nullptr) {
            msg->buffer_refs = _zinqDpa_Create(std::max(msg->wire_refs, kRefArraySlots));
            if (msg->buffer_refs == nullptr) return ZINQ_NO_MEMORY;
        }
        _zinqDpa refs = msg->buffer_refs;
        if (refs->nA - refs->nU < msg->wire_refs &&
            !_zinqDpa_Grow(refs, msg->wire_refs - (refs->nA - refs->nU)))
            return ZINQ_NO_MEMORY;
    }
    _zinqBuffer fresh = _zinqBuffer_Create(newAlloc);
    if (fresh == nullptr) return ZINQ_NO_MEMORY;
    memcpy(fresh->data, zinq::msgImage(msg), msg->mem_used);
    _zinqBuffer old = msg->wire;
    if (msg->wire_refs > 0) keepOldImage(msg, old);
    _zinqBuffer_Release(old);
    msg->wire = fresh;
    msg->wire_off = 0;
    msg->mem_alloc = fresh->size;
    // The marks count pointers into the current image; the old image's are kept above.
    msg->wire_refs = 0;
    if (msg->ref_marks != nullptr)
        for (zinq_u32 m = 0; m < msg->ref_marks->nU; ++m) markAt(msg->ref_marks, m)->wire_refs = 0;
    return ZINQ_OK;
}

bool needsCopy(zinqMsg msg)
{
    return msg->wire_refs > 0 || bufferShared(msg->wire);
}

// Room of a new allocation: the current one plus `amount`, within 32 bits.
bool addedSize(zinq_u32 alloc, zinq_u64 amount, zinq_u32 *out)
{
    const zinq_u64 total = zinq_u64{alloc} + amount;
    if (total > 0xFFFFFFFFu) return false;
    *out = static_cast<zinq_u32>(total);
    return true;
}

// ---- the index ----

zinq_status growIndex(zinqMsg msg)
{
    const zinq_u32 slots = msg->fields_alloc * 2;
    _fieldSkip grown;
    if (msg->fields == msg->fieldList) {
        grown = static_cast<_fieldSkip>(malloc(sizeof(_fieldSkipRec) * slots));
        if (grown == nullptr) return ZINQ_NO_MEMORY;
        memcpy(grown, msg->fieldList, sizeof(_fieldSkipRec) * msg->fields_used);
    } else {
        grown = static_cast<_fieldSkip>(realloc(msg->fields, sizeof(_fieldSkipRec) * slots));
        if (grown == nullptr) return ZINQ_NO_MEMORY;
    }
    msg->fields = grown;
    msg->fields_alloc = slots;
    return ZINQ_OK;
}

zinq_status indexField(void *closure, const _zinqMsgFieldExtent *field)
{
    auto *msg = static_cast<zinqMsg>(closure);
    if (zinq_status s = zinq::msgReserveIndex(msg); s != ZINQ_OK) return s;
    const zinq_u32 index = msg->fields_used;
    msg->fields[index] = {field->name_index, field->name_len, field->name_skip, field->id};
    if (field->id != 0) msg->ids_seen = ZINQ_TRUE;
    msg->fields_used = index + 1;
    return ZINQ_OK;
}

// ---- freeing ----

void freeShell(zinqMsg msg)
{
    ZINQ_TRACE(TRACE_MSG, "Message %p destroyed", static_cast<void *>(msg));
    msg->magic = ZINQMSG_MAGIC_DEAD;
    _zinqBuffer_Release(msg->wire);
    msg->wire = nullptr;
    zinq::msgReleaseSince(msg, nullptr);
    if (msg->ref_marks != nullptr) {
        while (void *mark = _zinqDpq_PopLast(msg->ref_marks)) free(mark);
        _zinqDpq_Destroy(msg->ref_marks);
    }
    _zinqI32Map_Destroy(msg->id_map);
    if (msg->ref_lock_inuse) _zinqMutex_Destroy(&msg->ref_lock);
    if (msg->fields != msg->fieldList) free(msg->fields);
    if (msg->block != nullptr && gMsgPool != nullptr)
        keepShell(msg);
    else if (msg->block == nullptr)
        free(msg);
    // A pooled shell outliving its pool stays with the pool's memory, which is gone.
}

// The common checks of an operation with an out-pointer.
zinq_status checkOut(zinqMsg msg, const void *out)
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (out == nullptr) return ZINQ_INVALID_ARG;
    return ZINQ_OK;
}

} // namespace

// ---- helpers shared by the message modules ----

namespace zinq {

void msgStamp(zinqMsg msg)
{
    zinq_u8 *image = msgImage(msg);
    if (_zinq_get_u32(image) != msg->mem_used || !_zinqMsgData_HasMagic(image))
        _zinqMsgData_StampHeader(image, msg->mem_used);
    if (msg->data_off == 0) return;
    zinq_u8 *view = image + msg->data_off;
    if (_zinq_get_u32(view) != msgViewSize(msg) || !_zinqMsgData_HasMagic(view))
        _zinqMsgData_StampHeader(view, msgViewSize(msg));
}

zinq_status msgGrow(zinqMsg msg, zinq_u32 amount)
{
    zinq_u32 grown;
    if (!addedSize(msg->mem_alloc, amount, &grown)) return ZINQ_NO_MEMORY;
    if (needsCopy(msg)) return moveToNewBuffer(msg, grown);
    const zinq_u64 bufferEnd = zinq_u64{msg->wire_off} + grown;
    if (bufferEnd > msg->wire->size) {
        // The buffer may hold bytes behind the image (a received batch); only what is missing
        // is added.
        if (bufferEnd > 0xFFFFFFFFu) return ZINQ_NO_MEMORY;
        if (zinq_status s =
                _zinqBuffer_Expand(msg->wire, static_cast<zinq_u32>(bufferEnd - msg->wire->size));
            s != ZINQ_OK)
            return s;
    }
    msg->mem_alloc = grown;
    return ZINQ_OK;
}

zinq_status msgEnsureRoom(zinqMsg msg, zinq_u32 need)
{
    if (msg->mem_alloc - msg->mem_used > need) return ZINQ_OK;
    return msgGrow(msg, std::max(msg->mem_alloc, need));
}

zinq_status msgReserveIndex(zinqMsg msg)
{
    if (msg->fields_used + 2 <= msg->fields_alloc) return ZINQ_OK;
    return growIndex(msg);
}

// Fills the map from the index; false when memory runs out (the caller searches the index).
static bool buildIdMap(zinqMsg msg)
{
    if (msg->id_map == nullptr) msg->id_map = _zinqI32Map_Create(kIdMapSlots);
    if (msg->id_map == nullptr) return false;
    _zinqI32Map_Empty(msg->id_map);
    for (zinq_u32 i = 0; i < msg->fields_used; ++i)
        if (msg->fields[i].id != 0 &&
            _zinqI32Map_Set(msg->id_map, msg->fields[i].id, static_cast<zinq_i32>(i)) != ZINQ_OK)
            return false;
    msg->id_map_current = ZINQ_TRUE;
    return true;
}

bool msgFindId(zinqMsg msg, zinq_u16 id, zinq_u32 *index)
{
    if (id == 0 || !msg->ids_seen) return false;
    if (msg->fields_used > kIdScanFields && (msg->id_map_current || buildIdMap(msg))) {
        zinq_i32 at = 0;
        if (_zinqI32Map_Get(msg->id_map, id, &at) != ZINQ_OK) return false;
        *index = static_cast<zinq_u32>(at);
        return *index < msg->fields_used && msg->fields[*index].id == id;
    }
    for (zinq_u32 i = msg->fields_used; i-- > 0;) {
        if (msg->fields[i].id != id) continue;
        *index = i;
        return true;
    }
    return false;
}

void msgMapAppended(zinqMsg msg, zinq_u16 id, zinq_u32 index)
{
    if (id == 0) return;
    msg->ids_seen = ZINQ_TRUE;
    if (msg->id_map_current &&
        _zinqI32Map_Set(msg->id_map, id, static_cast<zinq_i32>(index)) != ZINQ_OK)
        msg->id_map_current = ZINQ_FALSE;
}

// Clears `n` bytes (at least 16) with 16-byte stores in line. A memset of the shell's head
// became a string instruction, which costs more than the stores for a shell made per message.
template <size_t n>
inline void clearInLine(void *at)
{
    static_assert(n >= 16);
    typedef long long Bytes16 __attribute__((vector_size(16), aligned(1), may_alias));
    char *p = static_cast<char *>(at);
    const Bytes16 zero = {0, 0};
#pragma GCC unroll 16
    for (size_t i = 0; i + 16 <= n; i += 16) *reinterpret_cast<Bytes16 *>(p + i) = zero;
    if (n % 16 != 0) *reinterpret_cast<Bytes16 *>(p + n - 16) = zero;
}

zinqMsg msgMakeShell(const char *file, int line)
{
    (void)file;
    (void)line;
    zinqMsg msg;
    if (gMsgPool != nullptr) {
        msg = takeShell();
        if (msg == nullptr) return nullptr;
        // The field index's slots are written before they are read (fields_used counts
        // them): clearing them was most of the bytes cleared per received message.
        clearInLine<offsetof(__zinqMsg, fieldList)>(msg);
        clearInLine<offsetof(__zinqMsg, block) - offsetof(__zinqMsg, port)>(&msg->port);
    } else {
        msg = static_cast<zinqMsg>(calloc(1, sizeof *msg));
        if (msg == nullptr) return nullptr;
    }
    msg->magic = ZINQMSG_MAGIC_LIVE;
    msg->refs = 1;
    msg->can_destroy = ZINQ_TRUE;
    msg->fields = msg->fieldList;
    msg->fields_alloc = ZINQMSG_INLINE_FIELDS;
    return msg;
}

zinq_status msgCreateEmpty(zinqMsg *out, zinq_u32 size, const char *file, int line)
{
    zinqMsg msg = msgMakeShell(file, line);
    if (msg == nullptr) return ZINQ_NO_MEMORY;
    // The message's allocation is what was asked for, whatever the chunk holds: growing into
    // the chunk's room behind it is then no copy (msgGrow), and the shrink limits of
    // zinqMsg_Expand stay those of the size asked for.
    const zinq_u32 alloc = std::max(size, kMinCreateSize);
    msg->wire = alloc <= kPooledImage && gImagePool != nullptr
                    ? _zinqBuffer_CreateWithData(gImagePool, kPooledImage)
                    : _zinqBuffer_Create(alloc);
    if (msg->wire == nullptr) {
        freeShell(msg);
        return ZINQ_NO_MEMORY;
    }
    msg->mem_alloc = alloc;
    msg->mem_used = kMsgHeaderSize;
    _zinqMsgData_StampHeader(msg->wire->data, kMsgHeaderSize);
    msg->fields_valid = ZINQ_TRUE;
    ZINQ_TRACE(TRACE_MSG, "Message %p created", static_cast<void *>(msg));
    *out = msg;
    return ZINQ_OK;
}

_zinqMsgRefMark msgCurrentMark(zinqMsg msg)
{
    return {msg->mem_count, countOf(msg->buffer_refs), countOf(msg->submsg_refs),
            msg->wire_refs};
}

void msgReleaseSince(zinqMsg msg, const _zinqMsgRefMark *mark)
{
    static constexpr _zinqMsgRefMark kNothing = {0, 0, 0, 0};
    if (mark == nullptr) {
        // Most messages handed nothing out: nothing to walk (a shell freed per message).
        if (msg->mem_count == 0 && msg->mem_more == nullptr && msg->submsg_refs == nullptr &&
            msg->buffer_refs == nullptr && msg->ref_marks == nullptr) {
            msg->wire_refs = 0;
            return;
        }
        mark = &kNothing;
    }
    while (msg->mem_count > mark->malloc_mark) {
        const zinq_u32 i = --msg->mem_count;
        if (i < ZINQMSG_KEPT_IN_PLACE) {
            free(msg->mem_first[i]);
            msg->mem_first[i] = nullptr;
        } else {
            free(msg->mem_more->a[--msg->mem_more->nU]);
        }
    }
    if (msg->mem_more != nullptr && msg->mem_more->nU == 0)
        msg->mem_more = _zinqDpa_Destroy(msg->mem_more);
    if (_zinqDpa shells = msg->submsg_refs; shells != nullptr) {
        while (shells->nU > mark->submsg_mark)
            _zinqMsg_Release(static_cast<zinqMsg>(shells->a[--shells->nU]));
        if (shells->nU == 0) msg->submsg_refs = _zinqDpa_Destroy(shells);
    }
    if (_zinqDpa buffers = msg->buffer_refs; buffers != nullptr) {
        while (buffers->nU > mark->buffer_mark)
            _zinqBuffer_Release(static_cast<_zinqBuffer>(buffers->a[--buffers->nU]));
        if (buffers->nU == 0) msg->buffer_refs = _zinqDpa_Destroy(buffers);
    }
    if (msg->wire_refs > mark->wire_refs) msg->wire_refs = mark->wire_refs;
    if (mark == &kNothing && msg->ref_marks != nullptr)
        for (zinq_u32 m = 0; m < msg->ref_marks->nU; ++m) *markAt(msg->ref_marks, m) = kNothing;
}

void msgEmpty(zinqMsg msg)
{
    msgReleaseSince(msg, nullptr);
    msg->data_off = 0;
    msg->subj_off = msg->reply_off = msg->type_off = msg->did_off = msg->encoding_off = 0;
    msg->id_map_current = ZINQ_FALSE;
    msg->fields_used = 0;
    msg->mem_used = kMsgHeaderSize;
    msg->fields_valid = ZINQ_TRUE;
    msg->flags &= ~ZINQMSG_FLAG_BAD_DATA_VIEW;
    msgStamp(msg);
}

} // namespace zinq

// ---- the shell pool ----

extern "C" zinq_status _zinqMsg_CreatePool(void) noexcept
{
    if (gMsgPool != nullptr) return ZINQ_OK;
    gMsgPool = _zinqPool_CreateReal(1000, sizeof(__zinqMsg), offsetof(__zinqMsg, block), nullptr,
                                    nullptr, 1, 100, __FILE__, __LINE__);
    if (gMsgPool == nullptr) return ZINQ_NO_MEMORY;
    gShellEpoch.fetch_add(1, std::memory_order_acq_rel);
    // Without the image pool images come from the heap: slower, not wrong.
    if (_zinqBuffer_CreatePoolWithData(&gImagePool, kImagesPerBlock, kPooledImage) != ZINQ_OK)
        gImagePool = nullptr;
    return ZINQ_OK;
}

extern "C" void _zinqMsg_DestroyPool(void) noexcept
{
    if (gMsgPool == nullptr) return;
    // Every stack of the pool's epoch is forgotten: the pool's memory holds it.
    gShellEpoch.fetch_add(1, std::memory_order_acq_rel);
    _zinqPool_DestroyReal(gMsgPool, __FILE__, __LINE__);
    gMsgPool = nullptr;
    if (gImagePool != nullptr) _zinqPool_DestroyReal(gImagePool, __FILE__, __LINE__);
    gImagePool = nullptr;
}

extern "C" void _zinqMsg_GiveBackThreadShells(void) noexcept
{
    giveBackShells(tShells);
}

extern "C" zinq_u64 _zinqMsg_PoolMemory(zinq_u32 *allocated, zinq_u32 *available) noexcept
{
    if (gMsgPool == nullptr) {
        if (allocated != nullptr) *allocated = 0;
        if (available != nullptr) *available = 0;
        return 0;
    }
    zinq_u32 all = 0, free = 0;
    const zinq_u64 bytes = _zinqPool_Memory(gMsgPool, &all, &free);
    if (allocated != nullptr) *allocated = all;
    if (available != nullptr) *available = free;
    return bytes;
}

// ---- creation ----

extern "C" zinq_status zinqMsg_CreateReal(zinqMsg *message, const char *file, int line) noexcept
{
    if (message == nullptr) return ZINQ_INVALID_ARG;
    return zinq::msgCreateEmpty(message, kDefaultCreateSize, file, line);
}

extern "C" zinq_status zinqMsg_Create(zinqMsg *message) noexcept
{
    ZINQ_TRACE(TRACE_MSG, "zinqMsg_Create(%p)", static_cast<void *>(message));
    return zinqMsg_CreateReal(message, __FILE__, __LINE__);
}

extern "C" zinq_status zinqMsg_CreateExReal(zinqMsg *message, zinq_u32 initialSize,
                                            const char *file, int line) noexcept
{
    if (message == nullptr) return ZINQ_INVALID_ARG;
    return zinq::msgCreateEmpty(message, initialSize, file, line);
}

extern "C" zinq_status zinqMsg_CreateEx(zinqMsg *message, zinq_u32 initialSize) noexcept
{
    zinq_status s = zinqMsg_CreateExReal(message, initialSize, __FILE__, __LINE__);
    if (s == ZINQ_OK)
        ZINQ_TRACE(TRACE_MSG, "zinqMsg_CreateEx(%p, %u)", static_cast<void *>(message),
                   initialSize);
    return s;
}

extern "C" zinq_status zinqMsg_CreateFromBytesReal(zinqMsg *message, const void *bytes,
                                                   const char *file, int line) noexcept
{
    if (message == nullptr) return ZINQ_INVALID_ARG;
    const auto *image = static_cast<const zinq_u8 *>(bytes);
    // The caller vouches that the size word's bytes are readable; a word that cannot even
    // hold the header is no image.
    if (image == nullptr || !_zinqMsgData_HasMagic(image)) return ZINQ_INVALID_MSG;
    const zinq_u32 size = _zinq_get_u32(image);
    if (size < kMsgHeaderSize) return ZINQ_INVALID_MSG;
    zinqMsg msg = zinq::msgMakeShell(file, line);
    if (msg == nullptr) return ZINQ_NO_MEMORY;
    msg->wire = _zinqBuffer_Create(size);
    if (msg->wire == nullptr) {
        freeShell(msg);
        return ZINQ_NO_MEMORY;
    }
    memcpy(msg->wire->data, image, size);
    msg->mem_alloc = msg->wire->size;
    msg->mem_used = size;
    ZINQ_TRACE(TRACE_MSG, "Message %p created", static_cast<void *>(msg));
    *message = msg;
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_CreateFromBytes(zinqMsg *message, const void *bytes) noexcept
{
    ZINQ_TRACE(TRACE_MSG, "zinqMsg_CreateFromBytes(%p, %p)", static_cast<void *>(message), bytes);
    return zinqMsg_CreateFromBytesReal(message, bytes, __FILE__, __LINE__);
}

extern "C" zinq_status zinqMsg_CreateCopy(zinqMsg message, zinqMsg *copy) noexcept
{
    if (zinq_status s = checkOut(message, copy); s != ZINQ_OK) return s;
    zinq::msgStamp(message);
    const zinq_u32 size = zinq::msgViewSize(message);
    zinqMsg msg = zinq::msgMakeShell(__FILE__, __LINE__);
    if (msg == nullptr) return ZINQ_NO_MEMORY;
    msg->wire = _zinqBuffer_Create(size);
    if (msg->wire == nullptr) {
        freeShell(msg);
        return ZINQ_NO_MEMORY;
    }
    memcpy(msg->wire->data, zinq::msgView(message), size);
    msg->mem_alloc = msg->wire->size;
    msg->mem_used = size;
    ZINQ_TRACE(TRACE_MSG, "Message %p created", static_cast<void *>(msg));
    *copy = msg;
    ZINQ_TRACE(TRACE_MSG, "zinqMsg_CreateCopy(%p, %p)", static_cast<void *>(message),
               static_cast<void *>(copy));
    return ZINQ_OK;
}

namespace {

zinq_status createFromBuffer(zinqMsg *out, _zinqBuffer buffer, zinq_u32 offset, bool retain)
{
    if (out == nullptr) return ZINQ_INVALID_ARG;
    if (buffer == nullptr || buffer->data == nullptr || offset > buffer->size ||
        buffer->size - offset < kMsgHeaderSize)
        return ZINQ_INVALID_MSG;
    const zinq_u8 *image = buffer->data + offset;
    // Read in line: a shell is made over every received message.
    const zinq_u32 size = zinq::getU32(image);
    if (zinq::getU32(image + 4) != zinq::kMsgMagic || size < kMsgHeaderSize ||
        size > buffer->size - offset)
        return ZINQ_INVALID_MSG;
    zinqMsg msg = zinq::msgMakeShell(__FILE__, __LINE__);
    if (msg == nullptr) return ZINQ_NO_MEMORY;
    if (retain) retainBuffer(buffer);
    msg->wire = buffer;
    msg->wire_off = offset;
    msg->mem_used = size;
    msg->mem_alloc = size;
    ZINQ_TRACE(TRACE_MSG, "Message %p created", static_cast<void *>(msg));
    *out = msg;
    return ZINQ_OK;
}

} // namespace

extern "C" zinq_status _zinqMsg_CreateFromBufferUnlocked(zinqMsg *out, _zinqBuffer buffer,
                                                         zinq_u32 offset) noexcept
{
    return createFromBuffer(out, buffer, offset, true);
}

extern "C" zinq_status _zinqMsg_CreateFromBufferAdopting(zinqMsg *out, _zinqBuffer buffer,
                                                         zinq_u32 offset) noexcept
{
    return createFromBuffer(out, buffer, offset, false);
}

extern "C" zinq_status _zinqMsg_CreateFromBuffer(zinqMsg *out, _zinqBuffer buffer,
                                                 zinq_u32 offset) noexcept
{
    return _zinqMsg_CreateFromBufferUnlocked(out, buffer, offset);
}

extern "C" zinq_status _zinqMsg_CopyShell(zinqMsg *out, zinqMsg msg) noexcept
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (out == nullptr) return ZINQ_INVALID_ARG;
    zinqMsg copy = zinq::msgMakeShell(__FILE__, __LINE__);
    if (copy == nullptr) return ZINQ_NO_MEMORY;
    retainBuffer(msg->wire);
    copy->wire = msg->wire;
    copy->wire_off = msg->wire_off;
    copy->data_off = msg->data_off;
    copy->wire_refs = msg->wire_refs;
    copy->mem_alloc = msg->mem_alloc;
    copy->mem_used = msg->mem_used;
    copy->e_flags = msg->e_flags;
    copy->subj_off = msg->subj_off;
    copy->reply_off = msg->reply_off;
    copy->type_off = msg->type_off;
    copy->did_off = msg->did_off;
    copy->encoding_off = msg->encoding_off;
    copy->flags = msg->flags;
    copy->port = msg->port;
    copy->source = msg->source;
    copy->destination = msg->destination;
    copy->localOnly = msg->localOnly;
    copy->marked = msg->marked;
    copy->clientId = msg->clientId;
    copy->dstPort = msg->dstPort;
    copy->srcPort = msg->srcPort;
    copy->fromPav = msg->fromPav;
    ZINQ_TRACE(TRACE_MSG, "Message %p created as copy of %p", static_cast<void *>(copy),
               static_cast<void *>(msg));
    *out = copy;
    return ZINQ_OK;
}

// ---- lifecycle ----

extern "C" void _zinqMsg_Retain(zinqMsg msg) noexcept
{
    if (msg == nullptr) return;
    _zinq_AtomicIncrement(&msg->refs, msg->ref_lock_inuse ? &msg->ref_lock : nullptr);
}

extern "C" void _zinqMsg_Release(zinqMsg msg) noexcept
{
    if (msg == nullptr) return;
    if (_zinq_AtomicDecrement(&msg->refs, msg->ref_lock_inuse ? &msg->ref_lock : nullptr) == 0)
        freeShell(msg);
}

extern "C" zinq_status zinqMsg_Destroy(zinqMsg message) noexcept
{
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    if (!message->can_destroy) {
        ZINQ_TRACE(TRACE_MSG, "zinqMsg_Destroy(%p), not permitted", static_cast<void *>(message));
        return ZINQ_NOT_PERMITTED;
    }
    ZINQ_TRACE(TRACE_MSG, "zinqMsg_Destroy(%p)", static_cast<void *>(message));
    message->magic = ZINQMSG_MAGIC_DEAD;
    _zinqMsg_Release(message);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqMsg_CreateLock(zinqMsg msg) noexcept
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (msg->ref_lock_inuse) return ZINQ_OK;
    // The lock's storage is not cleared for a new shell: made whole here.
    if (_zinqMutex_CreateInBuffer(&msg->ref_lock, sizeof msg->ref_lock) != ZINQ_OK)
        return ZINQ_NO_MEMORY;
    msg->ref_lock_inuse = ZINQ_TRUE;
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_Detach(zinqMsg message) noexcept
{
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    if (message->can_destroy) return ZINQ_NOT_PERMITTED;
    if (_zinqMsg_CreateLock(message) != ZINQ_OK) return ZINQ_NO_MEMORY;
    _zinqMsg_Retain(message);
    message->can_destroy = ZINQ_TRUE;
    ZINQ_TRACE(TRACE_MSG, "zinqMsg_Detach(%p)", static_cast<void *>(message));
    return ZINQ_OK;
}

extern "C" void _zinqMsg_DisableDestroy(zinqMsg msg) noexcept
{
    if (msg != nullptr) msg->can_destroy = ZINQ_FALSE;
}

extern "C" void _zinqMsg_EnableDestroy(zinqMsg msg) noexcept
{
    if (msg != nullptr) msg->can_destroy = ZINQ_TRUE;
}

extern "C" zinq_bool _zinqMsg_CanDestroy(zinqMsg msg) noexcept
{
    return msg != nullptr && msg->can_destroy ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool _zinqMsg_Detached(zinqMsg msg) noexcept
{
    return _zinqMsg_CanDestroy(msg);
}

extern "C" zinq_bool _zinqMsg_NotDetached(zinqMsg msg) noexcept
{
    return msg != nullptr && !msg->can_destroy ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_status zinqMsg_Reset(zinqMsg message) noexcept
{
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    ZINQ_TRACE(TRACE_MSG, "zinqMsg_Reset(%p)", static_cast<void *>(message));
    // Every handed-out reference goes, so a shared buffer needs a fresh one, not a copy.
    zinq::msgReleaseSince(message, nullptr);
    if (bufferShared(message->wire)) {
        _zinqBuffer fresh = _zinqBuffer_Create(message->mem_alloc);
        if (fresh == nullptr) return ZINQ_NO_MEMORY;
        _zinqBuffer_Release(message->wire);
        message->wire = fresh;
        message->wire_off = 0;
        message->mem_alloc = fresh->size;
    }
    zinq::msgEmpty(message);
    return ZINQ_OK;
}

// ---- size and copy-on-write ----

extern "C" zinq_status _zinqMsg_CopyBuffer(zinqMsg msg, zinq_u32 extra) noexcept
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    zinq_u32 size;
    if (!addedSize(msg->mem_alloc, extra, &size)) return ZINQ_NO_MEMORY;
    return moveToNewBuffer(msg, size);
}

extern "C" zinq_status _zinqMsg_CopyIfNeeded(zinqMsg msg) noexcept
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    return needsCopy(msg) ? moveToNewBuffer(msg, msg->mem_alloc) : ZINQ_OK;
}

extern "C" zinq_status zinqMsg_Expand(zinqMsg message, zinq_i32 amount) noexcept
{
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    ZINQ_TRACE(TRACE_MSG_DETAIL, "zinqMsg_Expand(%p, %d)", static_cast<void *>(message), amount);
    if (amount == 0) return ZINQ_OK;
    if (amount > 0) return zinq::msgGrow(message, static_cast<zinq_u32>(amount));
    const zinq_u32 less = static_cast<zinq_u32>(-static_cast<zinq_i64>(amount));
    if (less > message->mem_alloc - message->mem_used) return ZINQ_INVALID_ARG;
    return moveToNewBuffer(message, message->mem_alloc - less);
}

extern "C" zinq_status _zinqMsg_Fit(zinqMsg msg) noexcept
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (msg->mem_alloc == msg->mem_used) return ZINQ_OK;
    return moveToNewBuffer(msg, msg->mem_used);
}

extern "C" _zinqBuffer _zinqMsg_Buffer(zinqMsg msg) noexcept
{
    if (msg == nullptr || msg->wire == nullptr) return nullptr;
    zinq::msgStamp(msg);
    return msg->wire;
}

// ---- the index ----

extern "C" zinq_status _zinqMsg_GenerateFieldList(zinqMsg msg) noexcept
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    msg->fields_valid = ZINQ_FALSE;
    msg->fields_used = 0;
    msg->id_map_current = ZINQ_FALSE;
    if ((msg->flags & ZINQMSG_FLAG_BAD_DATA_VIEW) != 0 ||
        msg->mem_used < msg->data_off + kMsgHeaderSize)
        return ZINQ_CORRUPT_MSG;
    zinq::msgStamp(msg);
    if (!_zinqMsgData_HasMagic(zinq::msgView(msg))) return ZINQ_CORRUPT_MSG;
    zinq_status s = _zinqMsgData_WalkFields(zinq::msgImage(msg), msg->data_off + kMsgHeaderSize,
                                            msg->mem_used, indexField, msg);
    if (s != ZINQ_OK) {
        msg->fields_used = 0;
        return s == ZINQ_NO_MEMORY ? s : ZINQ_CORRUPT_MSG;
    }
    msg->fields_valid = ZINQ_TRUE;
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_GetByteSize(zinqMsg message, zinq_u32 *size) noexcept
{
    if (zinq_status s = checkOut(message, size); s != ZINQ_OK) return s;
    if (zinq_status s = zinq::msgIndex(message); s != ZINQ_OK) return s;
    *size = zinq::msgViewSize(message);
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_GetNumFields(zinqMsg message, zinq_u32 *count) noexcept
{
    if (zinq_status s = checkOut(message, count); s != ZINQ_OK) return s;
    if (zinq_status s = zinq::msgIndex(message); s != ZINQ_OK) return s;
    *count = message->fields_used;
    return ZINQ_OK;
}

// ---- the image ----

extern "C" zinq_status zinqMsg_GetAsBytes(zinqMsg message, const void **bytes) noexcept
{
    if (zinq_status s = checkOut(message, bytes); s != ZINQ_OK) return s;
    ZINQ_TRACE(TRACE_MSG_DETAIL, "zinqMsg_GetAsBytes(%p, %p)", static_cast<void *>(message),
               static_cast<void *>(bytes));
    zinq::msgStamp(message);
    *bytes = zinq::msgView(message);
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_GetAsBytesCopy(zinqMsg message, void *bytes,
                                              zinq_u32 capacity) noexcept
{
    if (zinq_status s = checkOut(message, bytes); s != ZINQ_OK) return s;
    zinq::msgStamp(message);
    const zinq_u32 size = zinq::msgViewSize(message);
    if (capacity < size) return ZINQ_INSUFFICIENT_BUFFER;
    memcpy(bytes, zinq::msgView(message), size);
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_GetAsEnvelopeBytes(zinqMsg message, const void **bytes) noexcept
{
    if (zinq_status s = checkOut(message, bytes); s != ZINQ_OK) return s;
    zinq::msgStamp(message);
    *bytes = zinq::msgImage(message);
    return ZINQ_OK;
}

// ---- handed-out references ----

extern "C" zinq_status zinqMsg_MarkReferences(zinqMsg message) noexcept
{
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    if (message->ref_marks == nullptr) {
        message->ref_marks = _zinqDpq_Create(kMarkStackSlots);
        if (message->ref_marks == nullptr) return ZINQ_NO_MEMORY;
    }
    auto *mark = static_cast<_zinqMsgRefMark *>(malloc(sizeof(_zinqMsgRefMark)));
    if (mark == nullptr) return ZINQ_NO_MEMORY;
    *mark = zinq::msgCurrentMark(message);
    if (!_zinqDpq_Push(message->ref_marks, mark)) {
        free(mark);
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_ClearReferences(zinqMsg message) noexcept
{
    if (!zinq::msgIsValid(message) || message->ref_marks == nullptr) return ZINQ_INVALID_MSG;
    auto *mark = static_cast<_zinqMsgRefMark *>(_zinqDpq_PopLast(message->ref_marks));
    if (mark == nullptr) return ZINQ_NOT_PERMITTED;
    zinq::msgReleaseSince(message, mark);
    free(mark);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqMsg_MaintainMallocBuffer(zinqMsg msg, void *block) noexcept
{
    if (block == nullptr) return ZINQ_OK;
    if (msg->mem_count < ZINQMSG_KEPT_IN_PLACE) {
        msg->mem_first[msg->mem_count++] = block;
        return ZINQ_OK;
    }
    if (!keep(&msg->mem_more, block)) {
        free(block);
        return ZINQ_NO_MEMORY;
    }
    ++msg->mem_count;
    return ZINQ_OK;
}

namespace {

// A nested shell handed out with its parent: the parent keeps it, the application may not
// destroy it.
zinq_status keepNested(zinqMsg msg, zinqMsg nested)
{
    if (!keep(&msg->submsg_refs, nested)) {
        _zinqMsg_Release(nested);
        return ZINQ_NO_MEMORY;
    }
    nested->can_destroy = ZINQ_FALSE;
    return ZINQ_OK;
}

// A nested shell over the parent's buffer at the image that `at` points to.
zinq_status nestedShell(zinqMsg msg, const void *at, zinqMsg *out)
{
    const auto offset = static_cast<zinq_u32>(static_cast<const zinq_u8 *>(at) - msg->wire->data);
    zinq_status s = _zinqMsg_CreateFromBuffer(out, msg->wire, offset);
    if (s == ZINQ_INVALID_MSG) return ZINQ_CORRUPT_MSG;
    if (s != ZINQ_OK) return s;
    return keepNested(msg, *out);
}

} // namespace

namespace {

// What a decoder left that points into the image, by the field's type.
zinq_status keepNestedImage(zinqMsg msg, zinqMsgField *field)
{
    zinqMsg nested;
    if (zinq_status s = nestedShell(msg, field->data.buf, &nested); s != ZINQ_OK) return s;
    field->data.msg = nested;
    return ZINQ_OK;
}

// The pointer array is the message's; each element becomes a nested shell.
zinq_status keepNestedImages(zinqMsg msg, zinqMsgField *field)
{
    auto **elements = static_cast<const void **>(const_cast<void *>(field->data.array));
    if (elements == nullptr) return ZINQ_OK;
    if (zinq_status s = _zinqMsg_MaintainMallocBuffer(msg, elements); s != ZINQ_OK) return s;
    for (zinq_u32 i = 0; i < field->count; ++i) {
        zinqMsg nested;
        if (zinq_status s = nestedShell(msg, elements[i], &nested); s != ZINQ_OK) return s;
        elements[i] = nested;
    }
    return ZINQ_OK;
}

// The pointer array is the message's; the texts point into the image.
zinq_status keepTexts(zinqMsg msg, zinqMsgField *field)
{
    if (field->data.array != nullptr)
        if (zinq_status s =
                _zinqMsg_MaintainMallocBuffer(msg, const_cast<void *>(field->data.array));
            s != ZINQ_OK)
            return s;
    ++msg->wire_refs;
    return ZINQ_OK;
}

zinq_status keepPointer(zinqMsg msg, zinqMsgField *)
{
    ++msg->wire_refs;
    return ZINQ_OK;
}

struct WireKeeper {
    zinq_u8 type;
    zinq_status (*keep)(zinqMsg msg, zinqMsgField *field);
};

constexpr WireKeeper kWireKeepers[] = {
    {ZINQMSG_MSG, keepNestedImage},
    {ZINQMSG_STRINGARRAY, keepTexts},
    {ZINQMSG_MSGARRAY, keepNestedImages},
};

zinq_status keepNothing(zinqMsg, zinqMsgField *)
{
    return ZINQ_OK;
}

zinq_status keepBlock(zinqMsg msg, zinqMsgField *field)
{
    return _zinqMsg_MaintainMallocBuffer(msg, const_cast<void *>(field->data.buf));
}

zinq_status keepSubMessage(zinqMsg msg, zinqMsgField *field)
{
    return field->data.msg == nullptr ? ZINQ_OK : keepNested(msg, field->data.msg);
}

zinq_status keepWireReference(zinqMsg msg, zinqMsgField *field)
{
    for (const WireKeeper &k : kWireKeepers)
        if (k.type == field->type) return k.keep(msg, field);
    return keepPointer(msg, field);
}

// By kind of decoded value, indexed by zinqMsgDataType.
constexpr zinq_status (*kKeepers[])(zinqMsg msg, zinqMsgField *field) = {
    keepNothing,       // zinqMsgData_Primitive: the value lies in the record
    keepBlock,         // zinqMsgData_MallocBlock: freed with the message's references
    keepSubMessage,    // zinqMsgData_SubMessage: a shell the message releases
    keepWireReference, // zinqMsgData_WireReference: keeps the image alive
};
static_assert(std::size(kKeepers) == zinqMsgData_WireReference + 1);

} // namespace

extern "C" zinq_status _zinqMsg_MaintainField(zinqMsg msg, zinqMsgField *field,
                                              zinqMsgDataType data_type) noexcept
{
    if (static_cast<zinq_u32>(data_type) >= std::size(kKeepers)) return ZINQ_INVALID_ARG;
    return kKeepers[data_type](msg, field);
}

// ---- event data, routing marks ----

extern "C" zinq_status zinqMsg_GetEvent(zinqMsg message, zinq_u32 *event) noexcept
{
    if (!zinq::msgIsValid(message) || message->eventId == 0) return ZINQ_INVALID_MSG;
    if (event == nullptr) return ZINQ_INVALID_ARG;
    *event = message->eventId;
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_GetClosure(zinqMsg message, void **closure) noexcept
{
    if (!zinq::msgIsValid(message) || message->eventId == 0) return ZINQ_INVALID_MSG;
    if (closure == nullptr) return ZINQ_INVALID_ARG;
    *closure = message->closure;
    return ZINQ_OK;
}

extern "C" void _zinqMsg_SetDelivery(zinqMsg msg, zinq_u32 eventId, void *closure) noexcept
{
    if (!zinq::msgIsValid(msg)) return;
    msg->eventId = eventId;
    msg->closure = closure;
}

extern "C" void _zinqMsg_SetLimitExceeded(zinqMsg msg) noexcept
{
    if (msg != nullptr) msg->flags |= ZINQMSG_FLAG_LIMIT_EXCEEDED;
}

extern "C" void _zinqMsg_ClearLimitExceeded(zinqMsg msg) noexcept
{
    if (msg != nullptr) msg->flags &= ~ZINQMSG_FLAG_LIMIT_EXCEEDED;
}

extern "C" zinq_bool _zinqMsg_LimitExceeded(zinqMsg msg) noexcept
{
    return msg != nullptr && (msg->flags & ZINQMSG_FLAG_LIMIT_EXCEEDED) != 0 ? ZINQ_TRUE
                                                                             : ZINQ_FALSE;
}
