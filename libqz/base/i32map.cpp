// Map of 32-bit keys to 32-bit values that empties in constant time: the field index of a
// message is emptied every time the index is rebuilt. Emptying raises the version instead of
// freeing entries; entries of an older version are stale, count as absent and are reused.
#include <cstddef>
#include <cstdlib>

#include "libqz/base/hash.h"
#include "libqz/base/hashchain.h"

namespace hc = zinq::hashchain;

namespace {

// Equality, not an ordering: after the version wraps to 0, older entries carry larger numbers, so
// a less-than test would misjudge them.
bool isCurrent(const __zinqI32Map *m, const __zinqI32MapEntry *e)
{
    return e->version == m->version;
}

// Decides both how the slot array is obtained and how it is given back, so nA and slotPool must
// still hold the values they had at allocation whenever this is asked.
bool slotsArePooled(const __zinqI32Map *m)
{
    return m->nA == 1 && m->slotPool != nullptr;
}

void freeSlots(const __zinqI32Map *m)
{
    if (slotsArePooled(m)) zinq::poolGive(m->slotPool, m->slots);
    else free(m->slots);
}

void freeEntry(const __zinqI32Map *m, __zinqI32MapEntry *e)
{
    zinq::poolGive(m->entryPool, e);
}

// The current entry's link for the key, or NULL. The walk ends at the first stale entry.
__zinqI32MapEntry **findCurrent(__zinqI32Map *m, zinq_i32 key)
{
    // The cast makes negative keys usable as slot numbers: key -1 becomes 0xFFFFFFFF, which with
    // mask 7 selects slot 7. Returning the link rather than the entry lets Remove unlink without a
    // second walk.
    __zinqI32MapEntry **link = &m->slots[static_cast<zinq_u32>(key) & m->mask];
    for (; *link != nullptr && isCurrent(m, *link); link = &(*link)->next)
        if ((*link)->key == key) return link;
    return nullptr;
}

// Doubles the slots, carrying only current entries; stale ones are freed.
bool grow(__zinqI32Map *m)
{
    // The largest table has 2^31 slots; doubling that in 32 bits would give 0.
    if (m->nA > 0x40000000u) return false;
    zinq_u32 count = m->nA * 2;
    // The new array is allocated before any entry moves, so a failure leaves chains and stale
    // entries as they were. Dropping stale entries also means the new chains hold current ones
    // only, and their order no longer matters.
    __zinqI32MapEntry **slots = hc::rehash(
        m->slots, m->nA, count,
        [](const __zinqI32MapEntry *e, zinq_u32 mask) { return static_cast<zinq_u32>(e->key) & mask; },
        [m](const __zinqI32MapEntry *e) { return isCurrent(m, e); },
        [m](__zinqI32MapEntry *e) { freeEntry(m, e); });
    if (slots == nullptr) return false;
    // Must come before nA changes: a pooled one-slot array is recognised by nA being 1, and with
    // nA already 2 it would go to free() instead of its pool.
    freeSlots(m);
    m->slots = slots;
    m->nA = count;
    m->mask = count - 1;
    return true;
}

// Takes a spare left by retireEntries before asking the pool or heap. Either way the caller must
// fill in next, key, value and version; the block field belongs to the pool and stays untouched.
__zinqI32MapEntry *newEntry(__zinqI32Map *m)
{
    if (m->entries != nullptr && m->entries->nU > 0) {
        void *spare = m->entries->a[--m->entries->nU];
        m->entries->a[m->entries->nU] = nullptr;
        return static_cast<__zinqI32MapEntry *>(spare);
    }
    return static_cast<__zinqI32MapEntry *>(zinq::poolTake(m->entryPool, sizeof(__zinqI32MapEntry)));
}

// Once the version wraps, an old entry could pass for current: every entry leaves its chain
// for the spare array, or is freed when it cannot be kept there.
void retireEntries(__zinqI32Map *m)
{
    // The array is made on the first wrap and kept for later ones. If it can't be made, the loop
    // below frees the entries instead, so emptying the map still succeeds.
    if (m->entries == nullptr) m->entries = _zinqDpa_Create(4);
    for (zinq_u32 i = 0; i < m->nA; ++i) {
        __zinqI32MapEntry *e = m->slots[i];
        while (e != nullptr) {
            __zinqI32MapEntry *next = e->next;
            e->next = nullptr;
            if (m->entries == nullptr || !_zinqDpa_Add(m->entries, e)) freeEntry(m, e);
            e = next;
        }
        m->slots[i] = nullptr;
    }
}

} // namespace

extern "C" zinq_status _zinqI32Map_CreatePools(_zinqPool *mapPool, _zinqPool *entryPool,
                                               _zinqPool *slotPool) noexcept
{
    // Each offset tells the pool where in a chunk to store its block pointer. A slot chunk is two
    // pointers wide: the single chain head first, the pool's block pointer behind it.
    const zinq::PoolShape shapes[] = {
        {mapPool, sizeof(__zinqI32Map), offsetof(__zinqI32Map, block)},
        {entryPool, sizeof(__zinqI32MapEntry), offsetof(__zinqI32MapEntry, block)},
        {slotPool, 2 * sizeof(void *), sizeof(void *)},
    };
    return zinq::createPools(shapes, sizeof shapes / sizeof shapes[0]);
}

extern "C" _zinqI32Map _zinqI32Map_CreatePooled(zinq_u32 slots, _zinqPool mapPool,
                                                _zinqPool entryPool, _zinqPool slotPool) noexcept
{
    zinq_u32 count = hc::roundSlots(slots);
    if (count == 0) return nullptr;
    auto *m = static_cast<__zinqI32Map *>(zinq::poolTake(mapPool, sizeof(__zinqI32Map)));
    if (m == nullptr) return nullptr;
    // A request for 5 slots gives nA 8 and mask 7. nA and slotPool have to be set before
    // slotsArePooled is asked below.
    m->nA = count;
    m->nU = 0;
    m->mask = count - 1;
    m->version = 0;
    m->entries = nullptr;
    m->mapPool = mapPool;
    m->entryPool = entryPool;
    m->slotPool = slotPool;
    if (slotsArePooled(m)) {
        m->slots = static_cast<__zinqI32MapEntry **>(zinq::poolTake(slotPool, sizeof(void *)));
        // The pooled array is cleared by hand, where calloc clears the heap one; a leftover value
        // would be followed as a chain.
        if (m->slots != nullptr) m->slots[0] = nullptr;
    } else {
        m->slots = static_cast<__zinqI32MapEntry **>(calloc(count, sizeof(__zinqI32MapEntry *)));
    }
    if (m->slots == nullptr) {
        zinq::poolGive(mapPool, m);
        return nullptr;
    }
    return m;
}

extern "C" _zinqI32Map _zinqI32Map_Create(zinq_u32 slots) noexcept
{
    return _zinqI32Map_CreatePooled(slots, nullptr, nullptr, nullptr);
}

extern "C" _zinqI32Map _zinqI32Map_Destroy(_zinqI32Map map) noexcept
{
    if (map == nullptr) return nullptr;
    // The walk ignores versions, since stale entries still sit in the chains and need freeing too.
    for (zinq_u32 i = 0; i < map->nA; ++i) {
        __zinqI32MapEntry *e = map->slots[i];
        while (e != nullptr) {
            __zinqI32MapEntry *next = e->next;
            freeEntry(map, e);
            e = next;
        }
    }
    // Spares were taken out of their chains when retired, so no entry is freed twice here.
    if (map->entries != nullptr) {
        for (zinq_u32 i = 0; i < map->entries->nU; ++i)
            freeEntry(map, static_cast<__zinqI32MapEntry *>(map->entries->a[i]));
        _zinqDpa_Destroy(map->entries);
    }
    // Needs nA and slotPool from the record, so the record itself goes last.
    freeSlots(map);
    zinq::poolGive(map->mapPool, map);
    return nullptr;
}

extern "C" zinq_status _zinqI32Map_Empty(_zinqI32Map map) noexcept
{
    if (map == nullptr) return ZINQ_INVALID_ARG;
    map->nU = 0;
    // Normally this increment does all the work and entries stay chained for reuse. Going from
    // 0xFFFFFFFF to 0 brings back numbers that old entries may still carry, so the chains are
    // cleared at that point.
    if (++map->version == 0) retireEntries(map);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqI32Map_Get(_zinqI32Map map, zinq_i32 key, zinq_i32 *value) noexcept
{
    if (map == nullptr) return ZINQ_INVALID_ARG;
    __zinqI32MapEntry **link = findCurrent(map, key);
    if (link == nullptr) return ZINQ_NOT_FOUND;
    if (value != nullptr) *value = (*link)->value;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqI32Map_Set(_zinqI32Map map, zinq_i32 key, zinq_i32 value) noexcept
{
    // Current entries stand before stale ones, so the first stale entry met means the key is
    // absent, and reusing that entry keeps the order.
    for (__zinqI32MapEntry *e = map->slots[static_cast<zinq_u32>(key) & map->mask]; e != nullptr;
         e = e->next) {
        // Whatever follows this entry is stale as well, so the key can't appear further on. Reuse
        // needs no allocation and can't fail.
        if (!isCurrent(map, e)) {
            e->version = map->version;
            e->key = key;
            e->value = value;
            map->nU++;
            return ZINQ_OK;
        }
        if (e->key == key) {
            e->value = value;
            return ZINQ_OK;
        }
    }
    // Reached only when the chain holds no stale entry. nU counts current entries, and because
    // reuse above skips this check it may already exceed nA.
    if (map->nU >= map->nA && !grow(map)) return ZINQ_NO_MEMORY;
    __zinqI32MapEntry *e = newEntry(map);
    if (e == nullptr) return ZINQ_NO_MEMORY;
    e->key = key;
    e->value = value;
    e->version = map->version;
    // The slot is computed after growth, which replaces both the array and the mask: key 5 moves
    // from slot 1 to slot 5 when nA goes from 4 to 8. Inserting at the front keeps current entries
    // ahead of stale ones.
    __zinqI32MapEntry **head = &map->slots[static_cast<zinq_u32>(key) & map->mask];
    e->next = *head;
    *head = e;
    map->nU++;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqI32Map_Remove(_zinqI32Map map, zinq_i32 key) noexcept
{
    __zinqI32MapEntry **link = findCurrent(map, key);
    if (link != nullptr) {
        __zinqI32MapEntry *e = *link;
        *link = e->next;
        // The entry is released rather than marked stale: a stale entry in the middle of a chain
        // would hide the current ones behind it from findCurrent.
        freeEntry(map, e);
        map->nU--;
    }
    return ZINQ_OK;
}

extern "C" void _zinqI32Map_IteratorInit(_zinqI32Map map, __zinqI32MapIterator *iterator) noexcept
{
    *iterator = __zinqI32MapIterator{0, nullptr, nullptr, map, ZINQ_FALSE};
}

// Follows the same steps as hc::step but also stops at stale entries. Once the end is reached,
// entry is NULL and index equals nA, so further calls keep returning false.
extern "C" zinq_bool _zinqI32Map_Next(__zinqI32MapIterator *it, zinq_i32 *key,
                                      zinq_i32 *value) noexcept
{
    __zinqI32Map *m = it->map;
    __zinqI32MapEntry *e = nullptr;
    // After a removal, *prev already points at the follower; advancing again would skip it.
    if (it->noAdvance) {
        it->noAdvance = ZINQ_FALSE;
        if (it->prev != nullptr) e = *it->prev;
    } else if (it->entry != nullptr) {
        it->prev = &it->entry->next;
        e = it->entry->next;
    }
    // A chain ends, for the iteration, at its first stale entry.
    if (e != nullptr && !isCurrent(m, e)) e = nullptr;
    while (e == nullptr && it->index < m->nA) {
        it->prev = &m->slots[it->index++];
        e = *it->prev;
        // A stale head means the slot has no current entry, so the scan moves on to the next slot.
        if (e != nullptr && !isCurrent(m, e)) e = nullptr;
    }
    it->entry = e;
    if (e == nullptr) return ZINQ_FALSE;
    if (key != nullptr) *key = e->key;
    if (value != nullptr) *value = e->value;
    return ZINQ_TRUE;
}

extern "C" void _zinqI32Map_RemoveCurrent(__zinqI32MapIterator *iterator) noexcept
{
    __zinqI32MapEntry *e = iterator->entry;
    if (e == nullptr) return;
    // Must be read before the entry is freed. If the map was emptied since the last step, nU is
    // already 0 and counting this entry down would wrap it to 0xFFFFFFFF.
    bool current = isCurrent(iterator->map, e);
    *iterator->prev = e->next;
    // With entry NULL, a second call before the next step does nothing.
    iterator->entry = nullptr;
    iterator->noAdvance = ZINQ_TRUE;
    freeEntry(iterator->map, e);
    if (current) iterator->map->nU--;
}
