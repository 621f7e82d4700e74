// Map from pointers to pointers or 32-bit integers, with a list of occupied slots so that
// emptying and iterating cost time in the entries rather than the slots.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libqz/base/hash.h"
#include "libqz/base/hashchain.h"

namespace hc = zinq::hashchain;

namespace {

// Pointers are aligned, so their low bits say little: the slot comes from the key's low 32
// bits rotated right by 4.
zinq_u32 slotOf(const void *key, zinq_u32 mask)
{
    // Only the low 32 bits count here, so on a 64-bit platform keys that differ only above them
    // share a slot; findLink compares whole pointers and still tells them apart. With key 0x1230
    // and mask 7, the rotation gives 0x123 and the slot is 3.
    auto bits = static_cast<zinq_u32>(reinterpret_cast<uintptr_t>(key));
    return ((bits >> 4) | (bits << 28)) & mask;
}

// Widening through intptr_t keeps the sign: -1 becomes a pointer with all bits set, and toInt cuts
// it back to -1.
void *fromInt(zinq_i32 value)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(value));
}

zinq_i32 toInt(void *value)
{
    // Keeps the low 32 bits only, so a real pointer stored with SetVoid does not survive being
    // read through the integer calls.
    return static_cast<zinq_i32>(reinterpret_cast<intptr_t>(value));
}

// The link that points at the key's entry, or at its chain's end.
_zinqVoidMapEntry **findLink(_zinqVoidMap *m, const void *key)
{
    // Answering the address of the link, not the entry, lets Remove unhook an entry in the middle
    // of a chain without walking it again. The result itself is never NULL; what it points at is
    // NULL when the key is absent.
    _zinqVoidMapEntry **link = &m->slots[slotOf(key, m->mask)].entry;
    while (*link != nullptr && (*link)->key != key) link = &(*link)->next;
    return link;
}

void freeEntry(_zinqVoidMap *m, _zinqVoidMapEntry *e)
{
    zinq::poolGive(m->entryPool, e);
}

} // namespace

extern "C" zinq_status _zinqVoidMap_CreatePool(_zinqPool *entryPool) noexcept
{
    const zinq::PoolShape shape = {entryPool, sizeof(_zinqVoidMapEntry),
                                   offsetof(_zinqVoidMapEntry, block)};
    return zinq::createPools(&shape, 1);
}

extern "C" _zinqVoidMap *_zinqVoidMap_CreatePooled(zinq_u32 slots, _zinqPool entryPool) noexcept
{
    // The mask is count - 1, which selects slots properly only when count is a power of two: 8
    // slots give mask 7. A rounded count of 0 means no map is made.
    zinq_u32 count = hc::roundSlots(slots);
    if (count == 0) return nullptr;
    auto *m = static_cast<_zinqVoidMap *>(calloc(1, sizeof(_zinqVoidMap)));
    if (m == nullptr) return nullptr;
    // Zeroed slots matter: findLink takes a NULL entry as the end of a chain.
    m->slots = static_cast<_zinqVoidMapSlot *>(calloc(count, sizeof(_zinqVoidMapSlot)));
    if (m->slots == nullptr) {
        free(m);
        return nullptr;
    }
    m->nA = count;
    m->mask = count - 1;
    // The pool is borrowed. Destroy hands the entries back to it but does not free the pool, so it
    // has to outlive the map.
    m->entryPool = entryPool;
    return m;
}

extern "C" _zinqVoidMap *_zinqVoidMap_Create(zinq_u32 slots) noexcept
{
    return _zinqVoidMap_CreatePooled(slots, nullptr);
}

// Answers NULL in every case, so a caller can clear its own pointer in the same statement.
extern "C" _zinqVoidMap *_zinqVoidMap_Destroy(_zinqVoidMap *map) noexcept
{
    if (map == nullptr) return nullptr;
    // Entries go first, because freeEntry still reads the pool from the map and the slots lead to
    // the entries.
    hc::emptyListed(map, [map](_zinqVoidMapEntry *e) { freeEntry(map, e); });
    free(map->slots);
    free(map);
    return nullptr;
}

extern "C" zinq_status _zinqVoidMap_Empty(_zinqVoidMap *map) noexcept
{
    if (map == nullptr) return ZINQ_INVALID_ARG;
    // The slot array stays allocated, so the map can be filled again at once. The reset that
    // follows drops any iteration in progress.
    hc::emptyListed(map, [map](_zinqVoidMapEntry *e) { freeEntry(map, e); });
    hc::resetListed(map);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqVoidMap_GetVoid(_zinqVoidMap *map, const void *key,
                                            void **value) noexcept
{
    if (map == nullptr) return ZINQ_INVALID_ARG;
    _zinqVoidMapEntry *e = *findLink(map, key);
    if (e == nullptr) return ZINQ_NOT_FOUND;
    // Passing NULL for value turns the call into a test for presence. When the key is missing,
    // *value is left as it was.
    if (value != nullptr) *value = e->value;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqVoidMap_Get(_zinqVoidMap *map, const void *key,
                                        zinq_i32 *value) noexcept
{
    void *v = nullptr;
    zinq_status s = _zinqVoidMap_GetVoid(map, key, &v);
    if (s == ZINQ_OK && value != nullptr) *value = toInt(v);
    return s;
}

extern "C" zinq_status _zinqVoidMap_SetVoid(_zinqVoidMap *map, const void *key,
                                            void *value) noexcept
{
    // Overwriting an existing key takes no memory and never grows the table. The map must not be
    // NULL here, as findLink reads it straight away.
    _zinqVoidMapEntry *e = *findLink(map, key);
    if (e != nullptr) {
        e->value = value;
        return ZINQ_OK;
    }
    // Grows once there are as many entries as slots: with 8 slots, the ninth new key triggers it.
    // Growing comes before the entry is taken, so a failure here has no entry to give back.
    if (map->nU >= map->nA) {
        // Among powers of two this first refuses at 0x80000000 slots, whose double no longer fits
        // in 32 bits.
        if (map->nA > 0x40000000u) return ZINQ_NO_MEMORY;
        if (!hc::growListed(map, [](const _zinqVoidMapEntry *g, zinq_u32 mask) {
                return slotOf(g->key, mask);
            }))
            return ZINQ_NO_MEMORY;
    }
    e = static_cast<_zinqVoidMapEntry *>(zinq::poolTake(map->entryPool, sizeof(_zinqVoidMapEntry)));
    if (e == nullptr) return ZINQ_NO_MEMORY;
    e->key = key;
    e->value = value;
    // The slot is worked out again rather than kept from the lookup, since growing may have
    // changed the mask.
    hc::pushEntry(map, &map->slots[slotOf(key, map->mask)], e);
    map->nU++;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqVoidMap_Set(_zinqVoidMap *map, const void *key, zinq_i32 value) noexcept
{
    return _zinqVoidMap_SetVoid(map, key, fromInt(value));
}

extern "C" zinq_status _zinqVoidMap_Remove(_zinqVoidMap *map, const void *key) noexcept
{
    _zinqVoidMapEntry **link = findLink(map, key);
    _zinqVoidMapEntry *e = *link;
    // Removing an absent key counts as success, so callers need not look first.
    if (e == nullptr) return ZINQ_OK;
    // The entry must leave its chain before it goes back to the pool, where its memory may be
    // reused.
    hc::unlinkEntry(map, &map->slots[slotOf(key, map->mask)], link);
    freeEntry(map, e);
    map->nU--;
    return ZINQ_OK;
}

extern "C" void _zinqVoidMap_ResetIterator(_zinqVoidMap *map) noexcept
{
    hc::resetListed(map);
}

extern "C" zinq_bool _zinqVoidMap_NextVoid(_zinqVoidMap *map, const void **key,
                                           void **value) noexcept
{
    // The position is kept in the map itself, so a map supports one iteration at a time.
    _zinqVoidMapEntry *e = hc::stepListed(map);
    if (e == nullptr) return ZINQ_FALSE;
    if (key != nullptr) *key = e->key;
    if (value != nullptr) *value = e->value;
    return ZINQ_TRUE;
}

extern "C" zinq_bool _zinqVoidMap_Next(_zinqVoidMap *map, const void **key,
                                       zinq_i32 *value) noexcept
{
    void *v = nullptr;
    if (!_zinqVoidMap_NextVoid(map, key, &v)) return ZINQ_FALSE;
    if (value != nullptr) *value = toInt(v);
    return ZINQ_TRUE;
}

extern "C" void _zinqVoidMap_RemoveCurrent(_zinqVoidMap *map) noexcept
{
    _zinqVoidMapEntry *e = hc::unlinkListedCurrent(map);
    if (e != nullptr) freeEntry(map, e);
}

extern "C" void _zinqVoidMap_SetCurrentVoid(_zinqVoidMap *map, void *value) noexcept
{
    // Without a current entry the value is dropped silently.
    if (map->currentEntry != nullptr) map->currentEntry->value = value;
}

extern "C" void _zinqVoidMap_SetCurrent(_zinqVoidMap *map, zinq_i32 value) noexcept
{
    _zinqVoidMap_SetCurrentVoid(map, fromInt(value));
}
