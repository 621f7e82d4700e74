// Hash tables with integer keys: 32-bit (the object-id tables, the pool registry) and 64-bit
// (record ids of the record file). Same shape, one template; they differ in what Set does to
// an existing key and in what Remove answers.
#include <cstdlib>
#include <type_traits>

#include "libqz/base/hash.h"
#include "libqz/base/hashchain.h"

namespace hc = zinq::hashchain;

namespace {

// The zeroed memory from calloc is what makes every chain start empty and the entry count start at
// 0. A count of 0 from roundSlots refuses the request before anything is allocated.
template <class Table>
Table *createTable(zinq_u32 slots)
{
    zinq_u32 count = hc::roundSlots(slots);
    if (count == 0) return nullptr;
    auto *t = static_cast<Table *>(calloc(1, sizeof(Table)));
    if (t == nullptr) return nullptr;
    t->slots = static_cast<decltype(t->slots)>(calloc(count, sizeof(*t->slots)));
    if (t->slots == nullptr) {
        // The table struct already exists here, so it has to go too; the caller gets either a
        // whole table or nothing.
        free(t);
        return nullptr;
    }
    t->nA = count;
    // Used with & to pick a slot, so the mask reaches every slot only when count is a power of
    // two: 8 slots give mask 7.
    t->mask = count - 1;
    return t;
}

// Frees the entries but not the values they point to, which stay the caller's. The slot array
// keeps its size and the table can be filled again.
template <class Table>
void freeEntries(Table *t)
{
    for (zinq_u32 i = 0; i < t->nA; ++i) {
        auto *e = t->slots[i];
        while (e != nullptr) {
            // Read before the free, because the link lives inside the entry.
            auto *next = e->next;
            free(e);
            e = next;
        }
        t->slots[i] = nullptr;
    }
    t->nU = 0;
}

// Always returns null, so a caller can clear its handle in the same statement.
template <class Table>
Table *destroyTable(Table *t)
{
    if (t == nullptr) return nullptr;
    freeEntries(t);
    free(t->slots);
    free(t);
    return nullptr;
}

template <class Key>
zinq_u32 slotOf(Key key, zinq_u32 mask)
{
    // A 64-bit key's slot comes from its low 32 bits.
    return static_cast<zinq_u32>(key) & mask;
}

// Returns the address of the pointer that leads to the entry, or of the null link ending the
// chain, so the result itself is never null. Whole keys are compared: 64-bit keys 5 and
// 0x100000005 share a slot yet stay distinct. The table must not be null.
template <class Table, class Key>
auto **findLink(Table *t, Key key)
{
    auto **link = &t->slots[slotOf(key, static_cast<zinq_u32>(t->mask))];
    while (*link != nullptr && (*link)->key != key) link = &(*link)->next;
    return link;
}

template <class Table, class Key>
zinq_status getValue(Table *t, Key key, void **value)
{
    if (t == nullptr) return ZINQ_INVALID_ARG;
    auto *e = *findLink(t, key);
    if (e == nullptr) return ZINQ_NOT_FOUND;
    // A null value pointer turns the call into a plain presence test; on a miss the caller's
    // variable is left untouched.
    if (value != nullptr) *value = e->value;
    return ZINQ_OK;
}

// Adds a key known to be absent.
template <class Table, class Key>
zinq_status addKey(Table *t, Key key, void *value)
{
    using Entry = std::remove_pointer_t<std::remove_pointer_t<decltype(t->slots)>>;
    // Grows once there are as many entries as slots. With 8 slots the ninth key doubles them to
    // 16, and key 13 moves from slot 5 (13 & 7) to slot 13 (13 & 15).
    if (t->nU >= t->nA) {
        // Doubling 0x80000000 would wrap to 0 in 32 bits, so a full table of that size takes no
        // more keys.
        if (t->nA > 0x40000000u) return ZINQ_NO_MEMORY;
        zinq_u32 count = t->nA * 2;
        Entry **slots = hc::rehash(t->slots, t->nA, count, [](const Entry *e, zinq_u32 mask) {
            return slotOf(e->key, mask);
        });
        if (slots == nullptr) return ZINQ_NO_MEMORY;
        free(t->slots);
        t->slots = slots;
        t->nA = count;
        t->mask = count - 1;
    }
    auto *e = static_cast<Entry *>(malloc(sizeof(Entry)));
    if (e == nullptr) return ZINQ_NO_MEMORY;
    e->key = key;
    e->value = value;
    // Worked out only after any growth, since that replaces both the array and the mask.
    Entry **head = &t->slots[slotOf(key, static_cast<zinq_u32>(t->mask))];
    e->next = *head;
    *head = e;
    t->nU++;
    return ZINQ_OK;
}

// Unlinks and frees the entry of the key; false when absent.
template <class Table, class Key>
bool removeKey(Table *t, Key key, void **value)
{
    // Holding the link rather than the entry lets the first and later entries of a chain be
    // unlinked alike, without tracking a predecessor.
    auto **link = findLink(t, key);
    auto *e = *link;
    if (e == nullptr) return false;
    if (value != nullptr) *value = e->value;
    *link = e->next;
    free(e);
    t->nU--;
    return true;
}

template <class Iterator, class Key>
zinq_bool nextEntry(Iterator *it, Key *key, void **value)
{
    auto *e = hc::step(it);
    if (e == nullptr) return ZINQ_FALSE;
    if (key != nullptr) *key = e->key;
    if (value != nullptr) *value = e->value;
    return ZINQ_TRUE;
}

// Does nothing when unlinkCurrent yields no entry, so the count drops only for an entry really
// freed.
template <class Iterator>
void removeCurrent(Iterator *it)
{
    auto *e = hc::unlinkCurrent(it);
    if (e == nullptr) return;
    free(e);
    it->hash->nU--;
}

} // namespace

// ---- 32-bit keys ----

extern "C" _zinqU32Hash _zinqU32Hash_Create(zinq_u32 slots) noexcept
{
    return createTable<__zinqU32Hash>(slots);
}

extern "C" _zinqU32Hash _zinqU32Hash_Destroy(_zinqU32Hash hash) noexcept
{
    return destroyTable(hash);
}

extern "C" zinq_status _zinqU32Hash_Get(_zinqU32Hash hash, zinq_u32 key, void **value) noexcept
{
    return getValue(hash, key, value);
}

extern "C" zinq_status _zinqU32Hash_Set(_zinqU32Hash hash, zinq_u32 key, void *value) noexcept
{
    // An existing key keeps its old value. This check is also what upholds addKey's precondition,
    // as addKey does not look for duplicates.
    if (*findLink(hash, key) != nullptr) return ZINQ_NOT_PERMITTED;
    return addKey(hash, key, value);
}

extern "C" zinq_status _zinqU32Hash_Remove(_zinqU32Hash hash, zinq_u32 key, void **value) noexcept
{
    // An absent key answers ZINQ_INVALID_ARG here, whereas Get answers ZINQ_NOT_FOUND.
    return removeKey(hash, key, value) ? ZINQ_OK : ZINQ_INVALID_ARG;
}

extern "C" void _zinqU32Hash_IteratorInit(_zinqU32Hash hash,
                                          __zinqU32HashIterator *iterator) noexcept
{
    *iterator = __zinqU32HashIterator{0, nullptr, nullptr, hash, ZINQ_FALSE};
}

extern "C" zinq_bool _zinqU32Hash_Next(__zinqU32HashIterator *iterator, zinq_u32 *key,
                                       void **value) noexcept
{
    return nextEntry(iterator, key, value);
}

extern "C" void _zinqU32Hash_RemoveCurrent(__zinqU32HashIterator *iterator) noexcept
{
    removeCurrent(iterator);
}

// ---- 64-bit keys ----

extern "C" _zinqU64Hash _zinqU64Hash_Create(zinq_u32 slots) noexcept
{
    return createTable<__zinqU64Hash>(slots);
}

extern "C" _zinqU64Hash _zinqU64Hash_Destroy(_zinqU64Hash hash) noexcept
{
    return destroyTable(hash);
}

extern "C" zinq_status _zinqU64Hash_Get(_zinqU64Hash hash, zinq_u64 key, void **value) noexcept
{
    return getValue(hash, key, value);
}

extern "C" zinq_status _zinqU64Hash_Set(_zinqU64Hash hash, zinq_u64 key, void *value) noexcept
{
    __zinqU64HashEntry *e = *findLink(hash, key);
    if (e != nullptr) {
        // Replaced in place, so the count stays and no growth can occur. The old pointer is
        // neither freed nor handed back; a caller that owns it must fetch it first.
        e->value = value;
        return ZINQ_OK;
    }
    return addKey(hash, key, value);
}

extern "C" zinq_status _zinqU64Hash_Remove(_zinqU64Hash hash, zinq_u64 key) noexcept
{
    // The result is dropped on purpose: removing an absent key also counts as success.
    removeKey(hash, key, nullptr);
    return ZINQ_OK;
}

// Removes entry by entry through the iterator, keeping the slot array at the size it has grown to.
extern "C" zinq_status _zinqU64Hash_Empty(_zinqU64Hash hash) noexcept
{
    if (hash == nullptr) return ZINQ_INVALID_ARG;
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(hash, &it);
    while (_zinqU64Hash_Next(&it, nullptr, nullptr)) _zinqU64Hash_RemoveCurrent(&it);
    return ZINQ_OK;
}

extern "C" void _zinqU64Hash_IteratorInit(_zinqU64Hash hash,
                                          __zinqU64HashIterator *iterator) noexcept
{
    *iterator = __zinqU64HashIterator{0, nullptr, nullptr, hash, ZINQ_FALSE};
}

extern "C" zinq_bool _zinqU64Hash_Next(__zinqU64HashIterator *iterator, zinq_u64 *key,
                                       void **value) noexcept
{
    return nextEntry(iterator, key, value);
}

extern "C" void _zinqU64Hash_RemoveCurrent(__zinqU64HashIterator *iterator) noexcept
{
    removeCurrent(iterator);
}
