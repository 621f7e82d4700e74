// Hash table with byte keys: the levels of the subscription tree, the peer tables of the
// reliable unicast protocol, the file layer's lock table.
#include "libqz/base/hash.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "libqz/base/hashchain.h"

namespace hc = zinq::hashchain;

namespace {

// The length and the ownership flag share one word, so the flag has to be masked out before the
// length is compared, reported or used to choose between pool and heap.
zinq_u32 keyLength(const __zinqHashEntry *e)
{
    return e->keyLen & ~ZINQHASH_KEY_OWNED;
}

bool ownsKey(const __zinqHashEntry *e)
{
    return (e->keyLen & ZINQHASH_KEY_OWNED) != 0;
}

// Only a one-slot table can have its slot array in the pool. Once the table has grown, nA is at
// least 2 and the array counts as heap memory.
bool slotsArePooled(const __zinqHash *h)
{
    return h->nA == 1 && h->slotPool != nullptr;
}

// A key copy comes from the key pool when it ends before the chunk's block word.
bool keyFitsPool(const __zinqHash *h, zinq_u32 len)
{
    return h->keyPool != nullptr && len <= zinq::poolRoomBeforeBlockWord(h->keyPool);
}

void *copyKey(const __zinqHash *h, const void *key, zinq_u32 len)
{
    // An empty key still asks malloc for one byte, because malloc(0) may return NULL and that
    // would look like a lack of memory.
    void *copy = keyFitsPool(h, len) ? zinq::poolTake(h->keyPool, len) : malloc(len > 0 ? len : 1);
    if (copy != nullptr && len > 0) memcpy(copy, key, len);
    return copy;
}

// `len` must be the length the copy was made with: it alone decides whether the bytes go back to
// the pool or to free().
void freeKey(const __zinqHash *h, const void *key, zinq_u32 len)
{
    if (keyFitsPool(h, len)) zinq::poolGive(h->keyPool, const_cast<void *>(key));
    else free(const_cast<void *>(key));
}

void freeEntry(const __zinqHash *h, __zinqHashEntry *e)
{
    // The key goes first, since its pointer, length and flag are read from the entry.
    if (ownsKey(e)) freeKey(h, e->key, keyLength(e));
    zinq::poolGive(h->entryPool, e);
}

void freeSlots(const __zinqHash *h)
{
    if (slotsArePooled(h)) zinq::poolGive(h->slotPool, h->slots);
    else free(h->slots);
}

// The slot of a key hash. The key hash itself is the specified one, but its low bits spread
// keys that differ in a digit or two (subject tokens such as "SYM1234") over a small part of
// the table, so the slot is taken from the hash after a full-avalanche mix. Nothing outside
// the table sees slots.
inline zinq_u32 slotOf(zinq_u32 keyHash, zinq_u32 mask)
{
    zinq_u32 h = keyHash;
    // Multiplication carries differences only upwards, so each shift brings the high bits down
    // again. Every step is reversible, so two different key hashes stay different until the mask
    // cuts them.
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    // The mask must be a power of two minus one: 7 keeps the low three bits and gives slots 0 to
    // 7.
    return h & mask;
}

// The link that points at the entry with this key, or at the chain's end when there is none.
// An entry whose key pointer is `skip` (when not NULL) is passed over.
__zinqHashEntry **findLink(__zinqHash *h, const void *key, zinq_u32 len, zinq_u32 keyHash,
                           const void *skip)
{
    // Returning the link rather than the entry lets _zinqHash_Set unlink an entry without
    // searching for its predecessor.
    __zinqHashEntry **link = &h->slots[slotOf(keyHash, h->mask)];
    for (; *link != nullptr; link = &(*link)->next) {
        const __zinqHashEntry *e = *link;
        if ((skip != nullptr && e->key == skip) || e->keyHash != keyHash || keyLength(e) != len) continue;
        if (len == 0 || memcmp(e->key, key, len) == 0) break;
    }
    return link;
}

bool grow(__zinqHash *h)
{
    // 0x40000000 slots may still double to 0x80000000; doubling that would wrap to 0 in 32 bits.
    if (h->nA > 0x40000000u) return false;
    zinq_u32 count = h->nA * 2;
    // The stored key hashes are enough to place the entries again, so the key bytes are not read.
    __zinqHashEntry **slots = hc::rehash(h->slots, h->nA, count, [](const __zinqHashEntry *e,
                                                                     zinq_u32 mask) {
        return slotOf(e->keyHash, mask);
    });
    if (slots == nullptr) return false;
    // This must come before nA changes. For a pooled table going from 1 to 2 slots, slotsArePooled
    // would otherwise say no and the pool's chunk would go to free().
    freeSlots(h);
    h->slots = slots;
    h->nA = count;
    h->mask = count - 1;
    return true;
}

// Zero means "not given": the length is then taken from a NUL-terminated key, and the hash is
// computed, which needs the length first. A hash the caller passes must be the one
// _zinqHash_KeyHash gives, or the same key will not be found again.
void normalise(const void *key, zinq_u32 *len, zinq_u32 *keyHash)
{
    if (*len == 0) *len = static_cast<zinq_u32>(strlen(static_cast<const char *>(key)));
    if (*keyHash == 0) *keyHash = _zinqHash_KeyHash(key, *len);
}

} // namespace

extern "C" zinq_u32 _zinqHash_KeyHash(const void *key, zinq_u32 keyLen) noexcept
{
    const auto *p = static_cast<const unsigned char *>(key);
    zinq_u32 h = 0;
    zinq_u32 i = 0;
    // Bytes are taken in big-endian pairs, modulo 2^32. "ABC" gives 0x4142 = 16706 for the first
    // pair, then the odd byte makes it 16706 * 39 + 67 = 651601.
    for (; i + 1 < keyLen; i += 2) h = h * 39 + ((zinq_u32{p[i]} << 8) | p[i + 1]);
    if (i < keyLen) h = h * 39 + p[i];
    // Zero is kept free because normalise reads it as "not computed"; an empty key therefore
    // hashes to 0xFFFFFFFF.
    return h == 0 ? 0xFFFFFFFFu : h;
}

extern "C" zinq_status _zinqHash_CreatePools(_zinqPool *hashPool, _zinqPool *entryPool,
                                             zinq_u32 maxKeySize, _zinqPool *keyPool,
                                             _zinqPool *slotPool) noexcept
{
    // A key chunk needs room for at least one key byte besides its block word.
    if (keyPool != nullptr && maxKeySize <= sizeof(void *)) return ZINQ_INVALID_ARG;
    // Each row gives the chunk size and the offset of the block word. A slot chunk is one chain
    // head plus that word, which is why only one-slot tables use the slot pool.
    const zinq::PoolShape shapes[] = {
        {hashPool, sizeof(__zinqHash), offsetof(__zinqHash, block)},
        {entryPool, sizeof(__zinqHashEntry), offsetof(__zinqHashEntry, block)},
        // Key bytes come first; the block word takes the last pointer-sized bytes.
        {keyPool, maxKeySize, maxKeySize - static_cast<zinq_u32>(sizeof(void *))},
        {slotPool, 2 * sizeof(void *), sizeof(void *)},
    };
    return zinq::createPools(shapes, sizeof shapes / sizeof shapes[0]);
}

extern "C" _zinqHash _zinqHash_CreatePooled(zinq_u32 slots, _zinqPool hashPool,
                                            _zinqPool entryPool, _zinqPool keyPool,
                                            _zinqPool slotPool) noexcept
{
    zinq_u32 count = hc::roundSlots(slots);
    if (count == 0) return nullptr;
    auto *h = static_cast<__zinqHash *>(zinq::poolTake(hashPool, sizeof(__zinqHash)));
    if (h == nullptr) return nullptr;
    h->nA = count;
    h->nU = 0;
    h->mask = count - 1;
    h->hashPool = hashPool;
    h->entryPool = entryPool;
    h->keyPool = keyPool;
    h->slotPool = slotPool;
    // slotsArePooled reads nA and slotPool, so both must be set by now.
    if (slotsArePooled(h)) {
        h->slots = static_cast<__zinqHashEntry **>(zinq::poolTake(slotPool, sizeof(void *)));
        // Lookups walk a chain until NULL, so the head must start as NULL; calloc does this for
        // the heap array.
        if (h->slots != nullptr) h->slots[0] = nullptr;
    } else {
        h->slots = static_cast<__zinqHashEntry **>(calloc(count, sizeof(__zinqHashEntry *)));
    }
    if (h->slots == nullptr) {
        zinq::poolGive(hashPool, h);
        return nullptr;
    }
    return h;
}

extern "C" _zinqHash _zinqHash_Create(zinq_u32 slots) noexcept
{
    return _zinqHash_CreatePooled(slots, nullptr, nullptr, nullptr, nullptr);
}

extern "C" void _zinqHash_Destroy(_zinqHash hash) noexcept
{
    if (hash == nullptr) return;
    // The items are left alone; only entries and the key copies the table owns are released.
    for (zinq_u32 i = 0; i < hash->nA; ++i) {
        __zinqHashEntry *e = hash->slots[i];
        while (e != nullptr) {
            __zinqHashEntry *next = e->next;
            freeEntry(hash, e);
            e = next;
        }
    }
    freeSlots(hash);
    zinq::poolGive(hash->hashPool, hash);
}

// NULL can only mean that the key is absent, because NULL items are not stored.
extern "C" void *_zinqHash_Get(_zinqHash hash, const void *key, zinq_u32 keyLen,
                               zinq_u32 keyHash) noexcept
{
    normalise(key, &keyLen, &keyHash);
    __zinqHashEntry *e = *findLink(hash, key, keyLen, keyHash, nullptr);
    return e != nullptr ? e->item : nullptr;
}

extern "C" void *_zinqHash_GetOther(_zinqHash hash, const void *key, zinq_u32 keyLen,
                                    zinq_u32 keyHash) noexcept
{
    normalise(key, &keyLen, &keyHash);
    // The key pointer is also the one to skip, so this finds an entry with equal bytes held at
    // another address. A copied key has its own address and is not skipped.
    __zinqHashEntry *e = *findLink(hash, key, keyLen, keyHash, key);
    return e != nullptr ? e->item : nullptr;
}

// Adds or replaces, or removes when `item` is NULL; removing an absent key returns ZINQ_FALSE. No
// lock is taken here, so callers sharing a table must serialise, as the file layer does with
// ftLock.
extern "C" zinq_bool _zinqHash_Set(_zinqHash hash, const void *key, zinq_u32 keyLen,
                                   zinq_u32 keyHash, zinq_bool copy, void *item) noexcept
{
    normalise(key, &keyLen, &keyHash);
    __zinqHashEntry **link = findLink(hash, key, keyLen, keyHash, nullptr);
    __zinqHashEntry *e = *link;
    if (e != nullptr) {
        if (item == nullptr) {
            *link = e->next;
            freeEntry(hash, e);
            hash->nU--;
            return ZINQ_TRUE;
        }
        // An owned copy already has the same bytes and stays. A borrowed key is exchanged for the
        // new one, so the entry stops depending on the old caller's memory.
        if (!ownsKey(e)) {
            if (copy) {
                // The copy is made before the entry is touched, so a failure leaves the old key
                // and item in place.
                void *k = copyKey(hash, key, keyLen);
                if (k == nullptr) return ZINQ_FALSE;
                e->key = k;
                e->keyLen = keyLen | ZINQHASH_KEY_OWNED;
            } else {
                e->key = key;
            }
        }
        e->item = item;
        return ZINQ_TRUE;
    }
    if (item == nullptr) return ZINQ_FALSE;
    // The table holds at most one entry per slot on average: with 8 slots, the ninth key first
    // doubles it to 16. When growth fails the key is refused.
    if (hash->nU >= hash->nA && !grow(hash)) return ZINQ_FALSE;
    e = static_cast<__zinqHashEntry *>(zinq::poolTake(hash->entryPool, sizeof(__zinqHashEntry)));
    if (e == nullptr) return ZINQ_FALSE;
    if (copy) {
        e->key = copyKey(hash, key, keyLen);
        if (e->key == nullptr) {
            zinq::poolGive(hash->entryPool, e);
            return ZINQ_FALSE;
        }
        e->keyLen = keyLen | ZINQHASH_KEY_OWNED;
    } else {
        // A borrowed key must stay valid and unchanged while the entry exists; the file layer
        // removes a path from its table before freeing it.
        e->key = key;
        e->keyLen = keyLen;
    }
    e->item = item;
    e->keyHash = keyHash;
    // The slot is looked up again because grow may have freed the array that `link` points into.
    __zinqHashEntry **head = &hash->slots[slotOf(keyHash, hash->mask)];
    e->next = *head;
    *head = e;
    hash->nU++;
    return ZINQ_TRUE;
}

// No entry is current until the first step. Adding keys during a walk can grow the table and
// replace the slot array under the iterator.
extern "C" void _zinqHash_IteratorInit(_zinqHash hash, __zinqHashIterator *iterator) noexcept
{
    *iterator = __zinqHashIterator{0, nullptr, nullptr, hash, ZINQ_FALSE};
}

extern "C" zinq_bool _zinqHash_NextEx(__zinqHashIterator *iterator, const void **key,
                                      zinq_u32 *keyLen, void **item) noexcept
{
    // At the end of the walk the outputs are left unwritten.
    __zinqHashEntry *e = hc::step(iterator);
    if (e == nullptr) return ZINQ_FALSE;
    if (key != nullptr) *key = e->key;
    if (keyLen != nullptr) *keyLen = keyLength(e);
    if (item != nullptr) *item = e->item;
    return ZINQ_TRUE;
}

extern "C" zinq_bool _zinqHash_Next(__zinqHashIterator *iterator, const void **key,
                                    void **item) noexcept
{
    return _zinqHash_NextEx(iterator, key, nullptr, item);
}

extern "C" void _zinqHash_RemoveCurrent(__zinqHashIterator *iterator) noexcept
{
    __zinqHashEntry *e = hc::unlinkCurrent(iterator);
    if (e == nullptr) return;
    // The entry is already out of its chain here, so its memory can be released.
    freeEntry(iterator->hash, e);
    iterator->hash->nU--;
}

// The entry keeps its slot and stored key hash, so the new key must have the same hash as the old
// one, normally the same bytes, or lookups will miss it.
extern "C" zinq_bool _zinqHash_SetCurrent(__zinqHashIterator *iterator, const void *key,
                                          zinq_u32 keyLen, zinq_bool copy, void *item) noexcept
{
    __zinqHashEntry *e = iterator->entry;
    if (e == nullptr || item == nullptr) return ZINQ_FALSE;
    const __zinqHash *h = iterator->hash;
    if (keyLen == 0) keyLen = static_cast<zinq_u32>(strlen(static_cast<const char *>(key)));
    if (copy) {
        // Copying before the old key is freed allows `key` to point at the entry's present key,
        // and leaves the entry unchanged on failure.
        void *k = copyKey(h, key, keyLen);
        if (k == nullptr) return ZINQ_FALSE;
        if (ownsKey(e)) freeKey(h, e->key, keyLength(e));
        e->key = k;
        e->keyLen = keyLen | ZINQHASH_KEY_OWNED;
    } else if (key != e->key) {
        // Handing back the entry's own key pointer keeps its copy; anything else replaces it.
        if (ownsKey(e)) freeKey(h, e->key, keyLength(e));
        e->key = key;
        e->keyLen = keyLen;
    }
    e->item = item;
    return ZINQ_TRUE;
}
