// The parts the hash tables of hash.h share: slot counts, chain growth, chain iterators and
// the occupied-slot list. Used only by the table sources.
#pragma once

#include <cstdlib>
#include <type_traits>

#include "libqz/base/pool.h"
#include "zinq/status.h"
#include "zinq/types.h"

namespace zinq {

// One pool that a table's CreatePools makes when `out` is given: 100 chunks per block, one
// block kept, refilled 10 at a time.
struct PoolShape {
    _zinqPool *out;
    size_t chunkSize;
    size_t offset;
};

// Makes every pool asked for, or none: ZINQ_NO_MEMORY when one fails.
inline zinq_status createPools(const PoolShape *shapes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (shapes[i].out == nullptr) continue;
        *shapes[i].out = _zinqPool_CreateReal(100, static_cast<zinq_u32>(shapes[i].chunkSize),
                                              static_cast<zinq_u32>(shapes[i].offset), nullptr,
                                              nullptr, 1, 10, __FILE__, __LINE__);
        if (*shapes[i].out != nullptr) continue;
        while (i-- > 0) {
            if (shapes[i].out == nullptr) continue;
            _zinqPool_DestroyReal(*shapes[i].out, __FILE__, __LINE__);
            *shapes[i].out = nullptr;
        }
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

} // namespace zinq

namespace zinq::hashchain {

// The slot count for a request: the next power of two; 0 for 0 or a count beyond 2^31.
inline zinq_u32 roundSlots(zinq_u32 requested)
{
    if (requested == 0 || requested > 0x80000000u) return 0;
    zinq_u32 n = 1;
    while (n < requested) n <<= 1;
    return n;
}

// A new slot array of `newCount` heads holding every entry of `old`, moved slot by slot, each
// chain from its front, each entry pushed onto the front of its new chain. `slotOf(entry,
// mask)` gives an entry's new slot; `keep(entry)` false drops the entry and hands it to
// `drop`. NULL when out of memory, `old` untouched. The caller frees `old`.
template <class Entry, class SlotOf, class Keep, class Drop>
Entry **rehash(Entry **old, zinq_u32 oldCount, zinq_u32 newCount, SlotOf slotOf, Keep keep,
               Drop drop)
{
    auto **slots = static_cast<Entry **>(calloc(newCount, sizeof(Entry *)));
    if (slots == nullptr) return nullptr;
    zinq_u32 mask = newCount - 1;
    for (zinq_u32 i = 0; i < oldCount; ++i) {
        Entry *e = old[i];
        while (e != nullptr) {
            Entry *next = e->next;
            if (keep(e)) {
                zinq_u32 s = slotOf(e, mask);
                e->next = slots[s];
                slots[s] = e;
            } else {
                drop(e);
            }
            e = next;
        }
        old[i] = nullptr;
    }
    return slots;
}

template <class Entry, class SlotOf>
Entry **rehash(Entry **old, zinq_u32 oldCount, zinq_u32 newCount, SlotOf slotOf)
{
    return rehash(old, oldCount, newCount, slotOf, [](Entry *) { return true; }, [](Entry *) {});
}

// One step of an iterator record {index, entry, prev, hash, noAdvance} over a table
// {nA, slots}. Returns the new current entry, NULL at the end.
template <class Iterator>
auto *step(Iterator *it)
{
    decltype(it->entry) e = nullptr;
    if (it->noAdvance) {
        it->noAdvance = ZINQ_FALSE;
        if (it->prev != nullptr) e = *it->prev;
    } else if (it->entry != nullptr) {
        it->prev = &it->entry->next;
        e = it->entry->next;
    }
    while (e == nullptr && it->index < it->hash->nA) {
        it->prev = &it->hash->slots[it->index++];
        e = *it->prev;
    }
    it->entry = e;
    return e;
}

// Unlinks the iterator's current entry and returns it for the caller to free (NULL when there
// is none); the next step returns the entry that followed it.
template <class Iterator>
auto *unlinkCurrent(Iterator *it)
{
    auto *e = it->entry;
    if (e == nullptr) return e;
    *it->prev = e->next;
    it->entry = nullptr;
    it->noAdvance = ZINQ_TRUE;
    return e;
}

// ---- Occupied-slot list: tables {nA, nU, mask, slots, firstSlot, currentSlot, currentEntry,
// previousEntry, noAdvance}, slots {previous, next, entry}, entries {next}. ----

template <class Table, class Slot>
void linkSlot(Table *t, Slot *slot)
{
    slot->previous = nullptr;
    slot->next = t->firstSlot;
    if (t->firstSlot != nullptr) t->firstSlot->previous = slot;
    t->firstSlot = slot;
}

template <class Table, class Slot>
void unlinkSlot(Table *t, Slot *slot)
{
    if (slot->previous != nullptr) slot->previous->next = slot->next;
    else t->firstSlot = slot->next;
    if (slot->next != nullptr) slot->next->previous = slot->previous;
    slot->previous = slot->next = nullptr;
}

// Puts an entry at the front of a slot's chain, listing the slot when it was empty.
template <class Table, class Slot, class Entry>
void pushEntry(Table *t, Slot *slot, Entry *e)
{
    if (slot->entry == nullptr) linkSlot(t, slot);
    e->next = slot->entry;
    slot->entry = e;
}

// Takes the entry that `*link` points at out of the slot's chain, unlisting an emptied slot.
template <class Table, class Slot, class Entry>
void unlinkEntry(Table *t, Slot *slot, Entry **link)
{
    Entry *e = *link;
    *link = e->next;
    e->next = nullptr;
    if (slot->entry == nullptr) unlinkSlot(t, slot);
}

// Doubles the slot array. The old list is walked from firstSlot and each chain from its
// front; a new slot that receives its first entry goes to the front of the new list.
// False when out of memory, the table untouched.
template <class Table, class SlotOf>
bool growListed(Table *t, SlotOf slotOf)
{
    using Slot = std::remove_pointer_t<decltype(t->slots)>;
    zinq_u32 count = t->nA * 2;
    auto *slots = static_cast<Slot *>(calloc(count, sizeof(Slot)));
    if (slots == nullptr) return false;
    Table grown = *t;
    grown.nA = count;
    grown.mask = count - 1;
    grown.slots = slots;
    grown.firstSlot = nullptr;
    for (Slot *old = t->firstSlot; old != nullptr; old = old->next) {
        auto *e = old->entry;
        while (e != nullptr) {
            auto *next = e->next;
            pushEntry(&grown, &slots[slotOf(e, grown.mask)], e);
            e = next;
        }
    }
    free(t->slots);
    *t = grown;
    return true;
}

// Frees every entry through `drop` and empties every listed slot.
template <class Table, class Drop>
void emptyListed(Table *t, Drop drop)
{
    auto *slot = t->firstSlot;
    while (slot != nullptr) {
        auto *nextSlot = slot->next;
        auto *e = slot->entry;
        while (e != nullptr) {
            auto *next = e->next;
            drop(e);
            e = next;
        }
        slot->entry = nullptr;
        slot->previous = slot->next = nullptr;
        slot = nextSlot;
    }
    t->firstSlot = nullptr;
    t->nU = 0;
}

template <class Table>
void resetListed(Table *t)
{
    t->currentSlot = t->firstSlot;
    t->currentEntry = nullptr;
    t->previousEntry = nullptr;
    t->noAdvance = ZINQ_FALSE;
}

// One step of the built-in iterator: the current slot's chain in order, then the next slot.
template <class Table>
auto *stepListed(Table *t)
{
    decltype(t->currentEntry) e = nullptr;
    if (t->currentSlot == nullptr) return e;
    if (t->noAdvance) {
        t->noAdvance = ZINQ_FALSE;
        e = *t->previousEntry;
    } else if (t->currentEntry != nullptr) {
        t->previousEntry = &t->currentEntry->next;
        e = *t->previousEntry;
    } else {
        t->previousEntry = &t->currentSlot->entry;
        e = *t->previousEntry;
    }
    while (e == nullptr) {
        t->currentSlot = t->currentSlot->next;
        if (t->currentSlot == nullptr) break;
        t->previousEntry = &t->currentSlot->entry;
        e = *t->previousEntry;
    }
    t->currentEntry = e;
    return e;
}

// Takes the iterator's current entry out and returns it for the caller to free (NULL when
// there is none). At the end of its chain the iterator moves on to the next slot, unlisting
// the old one when its chain became empty.
template <class Table>
auto *unlinkListedCurrent(Table *t)
{
    auto *e = t->currentEntry;
    if (e == nullptr) return e;
    auto *slot = t->currentSlot;
    *t->previousEntry = e->next;
    e->next = nullptr;
    if (*t->previousEntry == nullptr) {
        auto *nextSlot = slot->next;
        if (slot->entry == nullptr) unlinkSlot(t, slot);
        t->currentSlot = nextSlot;
        t->previousEntry = nextSlot != nullptr ? &nextSlot->entry : nullptr;
    }
    t->currentEntry = nullptr;
    t->noAdvance = ZINQ_TRUE;
    t->nU--;
    return e;
}

} // namespace zinq::hashchain
