// Hash table of NUL-terminated string keys, each copied into the table, with a list of
// occupied slots so that emptying and iterating cost time in the entries, not the slots.
#include <cstdlib>
#include <cstring>

#include "libqz/base/hash.h"
#include "libqz/base/hashchain.h"

namespace hc = zinq::hashchain;

namespace {

// Stores caller-supplied pointers under string keys, in chains of entries that hang off an array
// of slots. Lookup, replacement and removal by key go through findLink, which hashes the key and
// walks one chain; inserting a new key grows the table first when it is full. The table owns its
// entries and key copies but not the values, which it never frees. The iterator position belongs
// to the table, so separate walks disturb each other, and nothing here locks.
zinq_u32 slotOf(const char *key, zinq_u32 length, zinq_u32 mask)
{
    return _zinqHash_KeyHash(key, length) & mask;
}

// Returns the link that points at the match, or the null link ending the chain, so removal can
// unlink an entry without searching for its predecessor. Lengths are compared first, which keeps
// memcmp inside both keys.
_zinqStringHashEntry **findLink(_zinqStringHash *h, const char *key, zinq_u32 length)
{
    _zinqStringHashEntry **link = &h->slots[slotOf(key, length, h->mask)].entry;
    for (; *link != nullptr; link = &(*link)->next)
        if ((*link)->keyLength == length && memcmp((*link)->key, key, length) == 0) break;
    return link;
}

void freeEntry(_zinqStringHashEntry *e)
{
    free(e->key);
    free(e);
}

zinq_u32 lengthOf(const char *key)
{
    return static_cast<zinq_u32>(strlen(key));
}

} // namespace

extern "C" _zinqStringHash *_zinqStringHash_Create(zinq_u32 slots) noexcept
{
    zinq_u32 count = hc::roundSlots(slots);
    if (count == 0) return nullptr;
    auto *h = static_cast<_zinqStringHash *>(calloc(1, sizeof(_zinqStringHash)));
    if (h == nullptr) return nullptr;
    h->slots = static_cast<_zinqStringHashSlot *>(calloc(count, sizeof(_zinqStringHashSlot)));
    if (h->slots == nullptr) {
        free(h);
        return nullptr;
    }
    h->nA = count;
    // Masking reaches all slots only if count is a power of two: with 8 slots the mask is 7, and
    // hash 29 lands in slot 5.
    h->mask = count - 1;
    return h;
}

// Returns null in every case, so a caller can clear its pointer in the same statement.
extern "C" _zinqStringHash *_zinqStringHash_Destroy(_zinqStringHash *hash) noexcept
{
    if (hash == nullptr) return nullptr;
    hc::emptyListed(hash, freeEntry);
    free(hash->slots);
    free(hash);
    return nullptr;
}

extern "C" zinq_status _zinqStringHash_Empty(_zinqStringHash *hash) noexcept
{
    if (hash == nullptr) return ZINQ_INVALID_ARG;
    hc::emptyListed(hash, freeEntry);
    hc::resetListed(hash);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqStringHash_Get(_zinqStringHash *hash, const char *key,
                                           void **value) noexcept
{
    if (hash == nullptr || key == nullptr) return ZINQ_INVALID_ARG;
    _zinqStringHashEntry *e = *findLink(hash, key, lengthOf(key));
    if (e == nullptr) return ZINQ_NOT_FOUND;
    if (value != nullptr) *value = e->value;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqStringHash_Set(_zinqStringHash *hash, const char *key,
                                           void *value) noexcept
{
    if (hash == nullptr || key == nullptr) return ZINQ_INVALID_ARG;
    zinq_u32 length = lengthOf(key);
    _zinqStringHashEntry *e = *findLink(hash, key, length);
    if (e != nullptr) {
        // Replaces the pointer only; the old value is not freed and the stored key copy stays.
        e->value = value;
        return ZINQ_OK;
    }
    // Grows once there are as many entries as slots, before the new entry is allocated. The slot
    // is worked out afresh below because growth can change the mask.
    if (hash->nU >= hash->nA) {
        if (hash->nA > 0x40000000u) return ZINQ_NO_MEMORY;
        if (!hc::growListed(hash, [](const _zinqStringHashEntry *g, zinq_u32 mask) {
                return slotOf(g->key, g->keyLength, mask);
            }))
            return ZINQ_NO_MEMORY;
    }
    e = static_cast<_zinqStringHashEntry *>(malloc(sizeof(_zinqStringHashEntry)));
    if (e == nullptr) return ZINQ_NO_MEMORY;
    e->key = static_cast<char *>(malloc(length + 1));
    if (e->key == nullptr) {
        free(e);
        return ZINQ_NO_MEMORY;
    }
    memcpy(e->key, key, length + 1);
    e->keyLength = length;
    e->value = value;
    hc::pushEntry(hash, &hash->slots[slotOf(key, length, hash->mask)], e);
    hash->nU++;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqStringHash_Remove(_zinqStringHash *hash, const char *key) noexcept
{
    if (hash == nullptr || key == nullptr) return ZINQ_INVALID_ARG;
    zinq_u32 length = lengthOf(key);
    _zinqStringHashEntry **link = findLink(hash, key, length);
    _zinqStringHashEntry *e = *link;
    // An absent key counts as already removed, so this is success, unlike in the lookup.
    if (e == nullptr) return ZINQ_OK;
    hc::unlinkEntry(hash, &hash->slots[slotOf(key, length, hash->mask)], link);
    freeEntry(e);
    hash->nU--;
    return ZINQ_OK;
}

extern "C" void _zinqStringHash_ResetIterator(_zinqStringHash *hash) noexcept
{
    hc::resetListed(hash);
}

// Hands out the table's own key copy, which must not be used after its entry is removed. When the
// walk ends, both outputs are left as they were.
extern "C" zinq_bool _zinqStringHash_Next(_zinqStringHash *hash, const char **key,
                                          void **value) noexcept
{
    _zinqStringHashEntry *e = hc::stepListed(hash);
    if (e == nullptr) return ZINQ_FALSE;
    if (key != nullptr) *key = e->key;
    if (value != nullptr) *value = e->value;
    return ZINQ_TRUE;
}

// Frees the entry only after it has been unlinked, and does nothing when there is no current
// entry.
extern "C" void _zinqStringHash_RemoveCurrent(_zinqStringHash *hash) noexcept
{
    _zinqStringHashEntry *e = hc::unlinkListedCurrent(hash);
    if (e != nullptr) freeEntry(e);
}
