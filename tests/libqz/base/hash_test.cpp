/*
 * Checks the library's hash tables: byte keys, 32-bit and 64-bit keys, a map emptied by version
 * number, pointer keys and string keys, and then three of them with parts drawn from pools. They
 * share a layout: nA slots, a power of two, hold linked chains of nU entries, and the slots double
 * when a new key finds nU equal to nA. Tests look at slots, chains and versions directly, because
 * order and reuse are part of what they check. The pool tests destroy their tables before
 * comparing chunks issued with chunks returned.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "libqz/base/hash.h"
#include "libqz/base/pool.h"

namespace ZINQ_TEST_UNIT {

namespace {

void *P(uintptr_t n)
{
    // Loops store P(i + 1) for index i so that no item is null, since Set on the byte-key table
    // takes a null item as a removal.
    return reinterpret_cast<void *>(n);
}

// ---- key hash ----

struct KeyHashCase {
    const char *key;
    // The length alone ends the key, so zero bytes inside it are hashed like others.
    zinq_u32 len;
    zinq_u32 hash;
};

// Worked by hand: h = h * 39 + each big-endian byte pair, then h * 39 + an odd last byte,
// modulo 2^32; 0 becomes 0xFFFFFFFF.
const KeyHashCase kKeyHashes[] = {
    {"", 0, 0xFFFFFFFFu},
    {"a", 1, 97},                  // a one-byte key hashes to its byte
    {"ab", 2, 0x6162},             // 24930
    {"abc", 3, 972369},            // 24930 * 39 + 0x63
    {"abcd", 4, 997714},           // 24930 * 39 + 0x6364
    {"hello", 5, 41731320},        // (0x6865 * 39 + 0x6c6c) * 39 + 0x6f
    {"\0", 1, 0xFFFFFFFFu},        // 0 is never a hash
    {"\0\0\0\0", 4, 0xFFFFFFFFu},
    // 0xFFFF, then x40 steps: 65535, 2621400, 102300135, 3989770800; then
    // 3989770800 * 39 + 0xFF = 155601061455 = 36 * 2^32 + 982238799.
    {"\xff\xff\xff\xff\xff\xff\xff\xff\xff", 9, 982238799},
};

TEST(KeyHash, MatchesHandComputedValues)
{
    // A failure names the length, as some of the keys hold zero or unprintable bytes.
    for (const auto &c : kKeyHashes)
        EXPECT_EQ(_zinqHash_KeyHash(c.key, c.len), c.hash) << "key of length " << c.len;
}

// ---- byte-key table ----

struct Hash {
    _zinqHash h;
    explicit Hash(zinq_u32 slots) : h(_zinqHash_Create(slots)) {}
    ~Hash() { _zinqHash_Destroy(h); }
    // Keys in iteration order.
    std::vector<std::string> keys() const
    {
        // Built from pointer and length, so a key need not end in a zero byte. The order is slot
        // by slot and, within a slot, from the front of the chain.
        std::vector<std::string> out;
        __zinqHashIterator it;
        _zinqHash_IteratorInit(h, &it);
        const void *k;
        zinq_u32 len;
        while (_zinqHash_NextEx(&it, &k, &len, nullptr)) out.emplace_back(static_cast<const char *>(k), len);
        return out;
    }
};

TEST(Hash, SlotCountRoundsUpToAPowerOfTwo)
{
    // 5 slots asked for give 8 and a mask of 7, while 8 stays 8. The mask picks a slot only
    // because nA is a power of two.
    const std::pair<zinq_u32, zinq_u32> cases[] = {{1, 1}, {3, 4}, {5, 8}, {8, 8}, {9, 16}};
    for (auto [asked, got] : cases) {
        Hash t(asked);
        ASSERT_NE(t.h, nullptr);
        EXPECT_EQ(t.h->nA, got) << asked;
        EXPECT_EQ(t.h->mask, got - 1) << asked;
    }
    EXPECT_EQ(_zinqHash_Create(0), nullptr);
    EXPECT_EQ(_zinqU32Hash_Create(0), nullptr);
    EXPECT_EQ(_zinqU64Hash_Create(0), nullptr);
    EXPECT_EQ(_zinqI32Map_Create(0), nullptr);
    EXPECT_EQ(_zinqVoidMap_Create(0), nullptr);
    EXPECT_EQ(_zinqStringHash_Create(0), nullptr);
    _zinqHash_Destroy(nullptr);
}

TEST(Hash, SetGetAndRemoveWithNullItem)
{
    // The two numbers after the key are its length and its hash. Length 0 means a zero-terminated
    // key and hash 0 means that the table works it out, which is possible because KeyHash never
    // gives 0.
    Hash t(4);
    EXPECT_TRUE(_zinqHash_Set(t.h, "alpha", 0, 0, ZINQ_TRUE, P(1)));
    EXPECT_TRUE(_zinqHash_Set(t.h, "beta", 4, 0, ZINQ_TRUE, P(2)));
    EXPECT_EQ(_zinqHash_Get(t.h, "alpha", 0, 0), P(1));
    EXPECT_EQ(_zinqHash_Get(t.h, "alp", 0, 0), nullptr);
    // Length counts: a prefix of a key is another key.
    EXPECT_EQ(_zinqHash_Get(t.h, "betamax", 4, 0), P(2));
    // A hash passed in is used as given.
    EXPECT_EQ(_zinqHash_Get(t.h, "beta", 4, _zinqHash_KeyHash("beta", 4)), P(2));

    // Setting a key that is present replaces its item, so nU stays at 2.
    EXPECT_TRUE(_zinqHash_Set(t.h, "alpha", 0, 0, ZINQ_TRUE, P(3)));
    EXPECT_EQ(_zinqHash_Get(t.h, "alpha", 0, 0), P(3));
    EXPECT_EQ(t.h->nU, 2u);

    // A null item removes the entry. The result tells whether there was one: the second try gives
    // false and leaves nU alone.
    EXPECT_TRUE(_zinqHash_Set(t.h, "alpha", 0, 0, ZINQ_FALSE, nullptr));
    EXPECT_EQ(_zinqHash_Get(t.h, "alpha", 0, 0), nullptr);
    EXPECT_EQ(t.h->nU, 1u);
    EXPECT_FALSE(_zinqHash_Set(t.h, "alpha", 0, 0, ZINQ_FALSE, nullptr));
    EXPECT_EQ(t.h->nU, 1u);
}

TEST(Hash, KeysAreCopiedOnlyWhenAsked)
{
    Hash t(4);
    char copied[] = "copied";
    char borrowed[] = "borrowed";
    ASSERT_TRUE(_zinqHash_Set(t.h, copied, 0, 0, ZINQ_TRUE, P(1)));
    ASSERT_TRUE(_zinqHash_Set(t.h, borrowed, 0, 0, ZINQ_FALSE, P(2)));
    __zinqHashIterator it;
    _zinqHash_IteratorInit(t.h, &it);
    const void *key;
    void *item;
    while (_zinqHash_Next(&it, &key, &item)) {
        // The item tells which entry this is, so the test does not depend on the iteration order.
        if (item == P(1)) {
            EXPECT_NE(key, copied);
            // keyLen holds a flag bit beside the length; it marks a key that belongs to the entry.
            EXPECT_TRUE(it.entry->keyLen & ZINQHASH_KEY_OWNED);
        } else {
            EXPECT_EQ(key, borrowed);
            EXPECT_FALSE(it.entry->keyLen & ZINQHASH_KEY_OWNED);
        }
    }
    // If the entry still pointed to this array its key would now read Xopied and the lookup would
    // fail.
    copied[0] = 'X';
    EXPECT_EQ(_zinqHash_Get(t.h, "copied", 0, 0), P(1));

    // Setting a borrowed key again with a copy makes the entry own one from then on.
    char again[] = "borrowed";
    ASSERT_TRUE(_zinqHash_Set(t.h, again, 0, 0, ZINQ_TRUE, P(3)));
    borrowed[0] = 'X';
    again[0] = 'X';
    // Both of the caller's arrays now read Xorrowed, so only a copy held by the entry can match.
    EXPECT_EQ(_zinqHash_Get(t.h, "borrowed", 0, 0), P(3));
}

TEST(Hash, GetOtherSkipsTheEntryOfTheSameKeyPointer)
{
    Hash t(4);
    // An array of its own, so the literal used below has the same bytes at another address.
    // GetOther passes over an entry whose key pointer is the very one handed in, and finds it
    // through a different pointer to equal bytes.
    static const char mine[] = "key";
    ASSERT_TRUE(_zinqHash_Set(t.h, mine, 0, 0, ZINQ_FALSE, P(1)));
    EXPECT_EQ(_zinqHash_GetOther(t.h, mine, 0, 0), nullptr);
    EXPECT_EQ(_zinqHash_GetOther(t.h, "key", 0, 0), P(1));
}

TEST(Hash, GrowthRebuildsChainsFromTheirFront)
{
    // One-byte keys hash to their byte, and the slot is taken from that hash mixed: a and f
    // share slot 1 of 2 and of 4 slots, b has slot 2 of 4. In 2 slots the chain is f, a.
    Hash t(2);
    ASSERT_TRUE(_zinqHash_Set(t.h, "a", 1, 0, ZINQ_FALSE, P(1)));
    ASSERT_TRUE(_zinqHash_Set(t.h, "f", 1, 0, ZINQ_FALSE, P(2)));
    // A new entry goes to the front of its chain, so f, added last, comes out first.
    EXPECT_EQ(t.keys(), (std::vector<std::string>{"f", "a"}));
    EXPECT_EQ(t.h->nA, 2u);
    // nU reached nA: b grows the table to 4, moving f then a each to the front of slot 1.
    ASSERT_TRUE(_zinqHash_Set(t.h, "b", 1, 0, ZINQ_FALSE, P(3)));
    EXPECT_EQ(t.h->nA, 4u);
    EXPECT_EQ(t.keys(), (std::vector<std::string>{"a", "f", "b"}));
    // Replacing an existing key never grows.
    ASSERT_TRUE(_zinqHash_Set(t.h, "c", 1, 0, ZINQ_FALSE, P(4)));
    // With a, f, b and c stored nU equals nA. Growth must therefore depend on the key being new,
    // or this replacement would double the table to 8.
    ASSERT_TRUE(_zinqHash_Set(t.h, "c", 1, 0, ZINQ_FALSE, P(5)));
    EXPECT_EQ(t.h->nA, 4u);
    for (const char *k : {"a", "b", "c", "f"}) EXPECT_NE(_zinqHash_Get(t.h, k, 1, 0), nullptr) << k;
}

// Keys that differ in a digit or two (subject tokens) spread over the table: the specified
// hash alone put 1000 such keys into 361 of 1024 slots.
TEST(Hash, SimilarKeysSpreadOverTheSlots)
{
    // 1000 keys stay below 1024, so the table does not grow and the slots can be counted at a
    // known size.
    Hash t(1024);
    std::vector<std::string> names;
    // All names are built before the first Set, because the table borrows their bytes: a push_back
    // that reallocates the vector can move the characters of short strings and leave stored keys
    // dangling.
    for (int i = 0; i < 1000; ++i) names.push_back("SYM" + std::to_string(i));
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_TRUE(_zinqHash_Set(t.h, names[i].c_str(), 0, 0, ZINQ_FALSE, P(i + 1)));
    ASSERT_EQ(t.h->nA, 1024u);
    zinq_u32 used = 0;
    for (zinq_u32 i = 0; i < t.h->nA; ++i) used += t.h->slots[i] != nullptr ? 1 : 0;
    EXPECT_GT(used, 560u); // about 1024 * (1 - e^-1) = 647 for a uniform spread
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(_zinqHash_Get(t.h, names[i].c_str(), 0, 0), P(i + 1));
}

TEST(Hash, RemovingEveryEntryWhileIteratingVisitsEachOnce)
{
    Hash t(4);
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) names.push_back("key" + std::to_string(i));
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_TRUE(_zinqHash_Set(t.h, names[i].c_str(), 0, 0, ZINQ_TRUE, P(i + 1)));
    // The multiset keeps repeats, so its size counts visits, while the set made from it counts
    // distinct items. Both at 100 mean that no entry was skipped or seen twice.
    std::multiset<uintptr_t> seen;
    __zinqHashIterator it;
    _zinqHash_IteratorInit(t.h, &it);
    void *item;
    while (_zinqHash_Next(&it, nullptr, &item)) {
        // Read before the removal, after which there is no current entry to look at. The next step
        // must still find its way on from there.
        seen.insert(reinterpret_cast<uintptr_t>(item));
        _zinqHash_RemoveCurrent(&it);
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(std::set<uintptr_t>(seen.begin(), seen.end()).size(), 100u);
    EXPECT_EQ(t.h->nU, 0u);
    for (const auto &n : names) EXPECT_EQ(_zinqHash_Get(t.h, n.c_str(), 0, 0), nullptr);
}

TEST(Hash, RemovingSomeEntriesWhileIteratingKeepsTheOthers)
{
    Hash t(8);
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back(std::string("k").append(std::to_string(i)));
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_TRUE(_zinqHash_Set(t.h, names[i].c_str(), 0, 0, ZINQ_FALSE, P(i + 1)));
    size_t visited = 0;
    __zinqHashIterator it;
    _zinqHash_IteratorInit(t.h, &it);
    void *item;
    while (_zinqHash_Next(&it, nullptr, &item)) {
        ++visited;
        // Drops the even items, 2 to 40, which are twenty of the forty.
        if (reinterpret_cast<uintptr_t>(item) % 2 == 0) _zinqHash_RemoveCurrent(&it);
    }
    EXPECT_EQ(visited, 40u);
    EXPECT_EQ(t.h->nU, 20u);
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(_zinqHash_Get(t.h, names[i].c_str(), 0, 0), (i + 1) % 2 ? P(i + 1) : nullptr);
}

TEST(Hash, SetCurrentReplacesKeyAndItemInPlace)
{
    Hash t(4);
    char original[] = "same";
    ASSERT_TRUE(_zinqHash_Set(t.h, original, 0, 0, ZINQ_TRUE, P(1)));
    __zinqHashIterator it;
    _zinqHash_IteratorInit(t.h, &it);
    const void *key;
    ASSERT_TRUE(_zinqHash_Next(&it, &key, nullptr));
    // Handing back the entry's own key keeps its copy.
    ASSERT_TRUE(_zinqHash_SetCurrent(&it, key, 4, ZINQ_FALSE, P(2)));
    // The pointer handed in was the entry's own copy. Had SetCurrent freed that copy and then
    // stored the pointer, the entry would now refer to freed memory.
    EXPECT_EQ(_zinqHash_Get(t.h, "same", 0, 0), P(2));
    char borrowed[] = "same";
    // The borrowed pointer takes the place of the owned copy, so the entry shows the caller's
    // address and the owned bit is clear.
    ASSERT_TRUE(_zinqHash_SetCurrent(&it, borrowed, 0, ZINQ_FALSE, P(3)));
    EXPECT_EQ(it.entry->key, borrowed);
    EXPECT_FALSE(it.entry->keyLen & ZINQHASH_KEY_OWNED);
    // The same pointer again, but with a copy asked for, so the change to borrowed below does not
    // reach the entry. The keys handed to SetCurrent all have equal bytes, which keeps the entry
    // in the slot its hash belongs to.
    ASSERT_TRUE(_zinqHash_SetCurrent(&it, borrowed, 0, ZINQ_TRUE, P(4)));
    borrowed[0] = 'X';
    EXPECT_EQ(_zinqHash_Get(t.h, "same", 0, 0), P(4));
    EXPECT_EQ(t.h->nU, 1u);
}

// ---- 32-bit keys ----

TEST(U32Hash, RefusesAnExistingKey)
{
    // Set only adds in this table: a key that is present gives ZINQ_NOT_PERMITTED and keeps its
    // first value, where the byte-key table replaces the item.
    _zinqU32Hash h = _zinqU32Hash_Create(2);
    void *v = nullptr;
    EXPECT_EQ(_zinqU32Hash_Get(h, 7, &v), ZINQ_NOT_FOUND);
    EXPECT_EQ(_zinqU32Hash_Set(h, 7, P(1)), ZINQ_OK);
    EXPECT_EQ(_zinqU32Hash_Set(h, 7, P(2)), ZINQ_NOT_PERMITTED);
    EXPECT_EQ(_zinqU32Hash_Get(h, 7, &v), ZINQ_OK);
    EXPECT_EQ(v, P(1));
    EXPECT_EQ(_zinqU32Hash_Get(nullptr, 7, &v), ZINQ_INVALID_ARG);

    // An absent key is an error here, while Remove in the 64-bit, pointer-keyed and string tables
    // returns ZINQ_OK for one.
    EXPECT_EQ(_zinqU32Hash_Remove(h, 8, &v), ZINQ_INVALID_ARG);
    v = nullptr;
    EXPECT_EQ(_zinqU32Hash_Remove(h, 7, &v), ZINQ_OK);
    EXPECT_EQ(v, P(1));
    EXPECT_EQ(_zinqU32Hash_Get(h, 7, &v), ZINQ_NOT_FOUND);
    // Destroy gives back null, for a null table too, so a caller can assign the result to its
    // handle and clear it in one step.
    EXPECT_EQ(_zinqU32Hash_Destroy(h), nullptr);
    EXPECT_EQ(_zinqU32Hash_Destroy(nullptr), nullptr);
}

TEST(U32Hash, GrowsAndIteratesWithRemoval)
{
    _zinqU32Hash h = _zinqU32Hash_Create(1);
    // The low ten bits of these keys are zero, so a slot taken from the low bits alone would put
    // all 300 in one chain. The test checks the contents, not the spread.
    for (zinq_u32 k = 1; k <= 300; ++k) ASSERT_EQ(_zinqU32Hash_Set(h, k * 1024, P(k)), ZINQ_OK);
    // From one slot the table doubles as it fills: the 257th key finds 256 entries in 256 slots
    // and brings it to 512.
    EXPECT_EQ(h->nA, 512u);
    EXPECT_EQ(h->nU, 300u);
    std::map<zinq_u32, void *> seen;
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(h, &it);
    zinq_u32 key;
    void *value;
    while (_zinqU32Hash_Next(&it, &key, &value)) {
        seen[key] = value;
        _zinqU32Hash_RemoveCurrent(&it);
    }
    EXPECT_EQ(seen.size(), 300u);
    for (zinq_u32 k = 1; k <= 300; ++k) EXPECT_EQ(seen[k * 1024], P(k));
    EXPECT_EQ(h->nU, 0u);
    _zinqU32Hash_Destroy(h);
}

// ---- 64-bit keys ----

TEST(U64Hash, ReplacesValuesAndKeepsWholeKeys)
{
    _zinqU64Hash h = _zinqU64Hash_Create(4);
    // Comparing only the lower 32 bits would take these two for one key, and the Set of high would
    // overwrite the value of low.
    const zinq_u64 low = 5, high = (zinq_u64{1} << 32) | 5; // same low half, same slot
    EXPECT_EQ(_zinqU64Hash_Set(h, low, P(1)), ZINQ_OK);
    EXPECT_EQ(_zinqU64Hash_Set(h, high, P(2)), ZINQ_OK);
    EXPECT_EQ(_zinqU64Hash_Set(h, high, P(3)), ZINQ_OK);
    void *v;
    EXPECT_EQ(_zinqU64Hash_Get(h, low, &v), ZINQ_OK);
    EXPECT_EQ(v, P(1));
    EXPECT_EQ(_zinqU64Hash_Get(h, high, &v), ZINQ_OK);
    EXPECT_EQ(v, P(3));
    // The second Set of high replaced its value and added no entry.
    EXPECT_EQ(h->nU, 2u);

    std::set<zinq_u64> keys;
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(h, &it);
    zinq_u64 k;
    while (_zinqU64Hash_Next(&it, &k, nullptr)) keys.insert(k);
    EXPECT_EQ(keys, (std::set<zinq_u64>{low, high}));

    // An absent key is no error here.
    EXPECT_EQ(_zinqU64Hash_Remove(h, 99), ZINQ_OK);
    EXPECT_EQ(_zinqU64Hash_Remove(h, low), ZINQ_OK);
    EXPECT_EQ(_zinqU64Hash_Get(h, low, &v), ZINQ_NOT_FOUND);
    // These keys, key 0 among them, have a zero low half and so share a slot. Empty has a long
    // chain to clear as well as the entry of high.
    for (zinq_u64 i = 0; i < 50; ++i) _zinqU64Hash_Set(h, i << 40, P(i + 1));
    EXPECT_EQ(_zinqU64Hash_Empty(h), ZINQ_OK);
    EXPECT_EQ(h->nU, 0u);
    EXPECT_EQ(_zinqU64Hash_Get(h, high, &v), ZINQ_NOT_FOUND);
    EXPECT_EQ(_zinqU64Hash_Get(nullptr, high, &v), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqU64Hash_Destroy(h), nullptr);
}

// ---- versioned map ----

struct I32Map {
    // Each entry carries the version it was set under and counts only while that equals the map's
    // version. Empty moves the map to another version and leaves the entries in their chains,
    // stale, for later Sets to reuse.
    _zinqI32Map m;
    explicit I32Map(zinq_u32 slots) : m(_zinqI32Map_Create(slots)) {}
    ~I32Map() { _zinqI32Map_Destroy(m); }
    std::map<zinq_i32, zinq_i32> contents() const
    {
        // emplace fails on a key that is already in, so collecting the contents also checks that
        // the iterator gives no key twice.
        std::map<zinq_i32, zinq_i32> out;
        __zinqI32MapIterator it;
        _zinqI32Map_IteratorInit(m, &it);
        zinq_i32 k, v;
        while (_zinqI32Map_Next(&it, &k, &v)) EXPECT_TRUE(out.emplace(k, v).second) << k;
        return out;
    }
};

TEST(I32Map, EmptyMakesEveryKeyAbsentAndSetReusesEntries)
{
    I32Map map(4);
    // The slot is the key masked with nA - 1, so 0 to 3 take one slot each.
    for (zinq_i32 k = 0; k < 4; ++k) ASSERT_EQ(_zinqI32Map_Set(map.m, k, k * 10), ZINQ_OK);
    __zinqI32MapEntry *chainHead = map.m->slots[2];
    ASSERT_EQ(chainHead->key, 2);

    EXPECT_EQ(_zinqI32Map_Empty(map.m), ZINQ_OK);
    EXPECT_EQ(map.m->nU, 0u);
    zinq_i32 v;
    for (zinq_i32 k = 0; k < 4; ++k) EXPECT_EQ(_zinqI32Map_Get(map.m, k, &v), ZINQ_NOT_FOUND) << k;
    EXPECT_TRUE(map.contents().empty());

    // Key 6 shares slot 2: the stale entry of key 2 is reused in place.
    ASSERT_EQ(_zinqI32Map_Set(map.m, 6, 60), ZINQ_OK);
    // Empty has not freed the entry, so the saved pointer can still be compared and read.
    EXPECT_EQ(map.m->slots[2], chainHead);
    EXPECT_EQ(chainHead->key, 6);
    EXPECT_EQ(map.m->nU, 1u);
    EXPECT_EQ(_zinqI32Map_Get(map.m, 6, &v), ZINQ_OK);
    EXPECT_EQ(v, 60);
    EXPECT_EQ(_zinqI32Map_Get(map.m, 2, &v), ZINQ_NOT_FOUND);
    EXPECT_EQ(map.contents(), (std::map<zinq_i32, zinq_i32>{{6, 60}}));
    EXPECT_EQ(_zinqI32Map_Empty(nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqI32Map_Get(nullptr, 1, &v), ZINQ_INVALID_ARG);
}

TEST(I32Map, CurrentEntriesStayInFrontOfStaleOnes)
{
    I32Map big(8);
    // Multiples of 8 all mask to slot 0 of 8, which gives one chain with the newest entry in
    // front.
    for (zinq_i32 k = 0; k < 4; ++k) ASSERT_EQ(_zinqI32Map_Set(big.m, k * 8, k), ZINQ_OK);
    ASSERT_EQ(big.m->nA, 8u); // four entries in slot 0: chain 24, 16, 8, 0
    _zinqI32Map_Empty(big.m);
    ASSERT_EQ(_zinqI32Map_Set(big.m, 40, 1), ZINQ_OK); // reuses the front entry
    ASSERT_EQ(_zinqI32Map_Set(big.m, 40, 2), ZINQ_OK); // finds it, no second entry
    ASSERT_EQ(_zinqI32Map_Set(big.m, 48, 3), ZINQ_OK); // reuses the second entry
    EXPECT_EQ(big.m->nU, 2u);
    int chain = 0;
    bool staleSeen = false;
    // Current entries have to come before stale ones, so that a search may stop at the first stale
    // entry. Reuse keeps this order by taking the frontmost stale entry: that of 24 for key 40,
    // then that of 16 for key 48.
    for (__zinqI32MapEntry *e = big.m->slots[0]; e != nullptr; e = e->next, ++chain) {
        bool current = e->version == big.m->version;
        EXPECT_FALSE(current && staleSeen) << "current entry behind a stale one";
        staleSeen = staleSeen || !current;
    }
    // Still the four entries from the start, so the new keys allocated nothing.
    EXPECT_EQ(chain, 4);
    EXPECT_EQ(big.contents(), (std::map<zinq_i32, zinq_i32>{{40, 2}, {48, 3}}));
    // Removing a stale key's old number finds nothing.
    EXPECT_EQ(_zinqI32Map_Remove(big.m, 16), ZINQ_OK);
    EXPECT_EQ(_zinqI32Map_Remove(big.m, 48), ZINQ_OK);
    EXPECT_EQ(big.m->nU, 1u);
    EXPECT_EQ(big.contents(), (std::map<zinq_i32, zinq_i32>{{40, 2}}));
}

TEST(I32Map, GrowthCarriesOnlyCurrentEntries)
{
    I32Map map(2);
    for (zinq_i32 k = 0; k < 2; ++k) ASSERT_EQ(_zinqI32Map_Set(map.m, k, k), ZINQ_OK);
    _zinqI32Map_Empty(map.m);
    // Keys in slot 0 reuse key 0's stale entry, then need a new one: growth frees stale key 1.
    ASSERT_EQ(_zinqI32Map_Set(map.m, 10, 1), ZINQ_OK);
    ASSERT_EQ(_zinqI32Map_Set(map.m, 12, 2), ZINQ_OK);
    ASSERT_EQ(_zinqI32Map_Set(map.m, 14, 3), ZINQ_OK);
    // In 4 slots 10 and 14 mask to 2 and 12 to 0. The walk below counts what is really in the
    // chains, which nU alone would not show, as it leaves stale entries out.
    EXPECT_EQ(map.m->nA, 4u);
    size_t entries = 0;
    for (zinq_u32 i = 0; i < map.m->nA; ++i)
        for (__zinqI32MapEntry *e = map.m->slots[i]; e != nullptr; e = e->next) {
            EXPECT_EQ(e->version, map.m->version);
            ++entries;
        }
    EXPECT_EQ(entries, 3u);
    EXPECT_EQ(map.contents(), (std::map<zinq_i32, zinq_i32>{{10, 1}, {12, 2}, {14, 3}}));
}

TEST(I32Map, VersionWrapRetiresEveryEntryToTheSpares)
{
    I32Map map(4);
    // Negative keys are masked by their two's complement bits: -2 goes to slot 2 and -1 to slot 3,
    // so the four keys fill one slot each.
    for (zinq_i32 k = -2; k < 2; ++k) ASSERT_EQ(_zinqI32Map_Set(map.m, k, k), ZINQ_OK);
    // Jump close to the wrap: every entry now looks stale, as after 2^32 - 1 empties.
    map.m->version = 0xFFFFFFFFu;
    // The version goes from 2^32 - 1 to 0. Entries left in the chains could match again once the
    // count came round to their version, so this Empty takes them out of the slots and keeps them
    // as spares.
    ASSERT_EQ(_zinqI32Map_Empty(map.m), ZINQ_OK);
    EXPECT_EQ(map.m->version, 0u);
    for (zinq_u32 i = 0; i < map.m->nA; ++i) EXPECT_EQ(map.m->slots[i], nullptr);
    ASSERT_NE(map.m->entries, nullptr);
    EXPECT_EQ(map.m->entries->nU, 4u);
    // The spare stored last is the first to be used, so the next new key should get this one.
    void *spare = map.m->entries->a[3];
    zinq_i32 v;
    EXPECT_EQ(_zinqI32Map_Get(map.m, 1, &v), ZINQ_NOT_FOUND);
    ASSERT_EQ(_zinqI32Map_Set(map.m, 1, 100), ZINQ_OK);
    EXPECT_EQ(map.m->entries->nU, 3u);
    EXPECT_EQ(map.m->slots[1], spare);
    EXPECT_EQ(map.contents(), (std::map<zinq_i32, zinq_i32>{{1, 100}}));
}

TEST(I32Map, IterationRemovesEveryCurrentEntry)
{
    I32Map map(4);
    for (zinq_i32 k = 0; k < 50; ++k) _zinqI32Map_Set(map.m, k, -k);
    _zinqI32Map_Empty(map.m);
    // Twenty new keys can reuse at most twenty of the fifty stale entries, so the iterator has at
    // least thirty to pass over.
    for (zinq_i32 k = 100; k < 120; ++k) _zinqI32Map_Set(map.m, k, k);
    std::set<zinq_i32> seen;
    __zinqI32MapIterator it;
    _zinqI32Map_IteratorInit(map.m, &it);
    zinq_i32 k;
    while (_zinqI32Map_Next(&it, &k, nullptr)) {
        EXPECT_TRUE(seen.insert(k).second);
        _zinqI32Map_RemoveCurrent(&it);
    }
    EXPECT_EQ(seen.size(), 20u);
    // The set is sorted, so a smallest key of 100 shows that no stale key from 0 to 49 came out.
    EXPECT_EQ(*seen.begin(), 100);
    EXPECT_EQ(map.m->nU, 0u);
}

// ---- pointer-keyed map ----

// Fake pointers whose slot is n: the key's bits rotated right by 4.
const void *K(uintptr_t n)
{
    // In 4 slots K(5) goes to slot 5 & 3 = 1. K(0) is the null pointer, which the map stores as a
    // key like the others.
    return reinterpret_cast<const void *>(n << 4);
}

std::vector<const void *> voidKeys(_zinqVoidMap *m)
{
    std::vector<const void *> out;
    // The iterator is part of the map itself, so a walk starts with a reset, and two walks over
    // one map can't overlap.
    _zinqVoidMap_ResetIterator(m);
    const void *k;
    while (_zinqVoidMap_NextVoid(m, &k, nullptr)) out.push_back(k);
    return out;
}

TEST(VoidMap, StoresPointersAndIntegers)
{
    _zinqVoidMap *m = _zinqVoidMap_Create(4);
    zinq_i32 n;
    void *p;
    EXPECT_EQ(_zinqVoidMap_Get(m, K(1), &n), ZINQ_NOT_FOUND);
    // A value is a 32-bit integer or a pointer. Set pairs with Get and SetVoid with GetVoid, and
    // each key here is read back in the form it was stored in.
    EXPECT_EQ(_zinqVoidMap_Set(m, K(1), -7), ZINQ_OK);
    EXPECT_EQ(_zinqVoidMap_SetVoid(m, K(2), P(0x1234)), ZINQ_OK);
    EXPECT_EQ(_zinqVoidMap_Get(m, K(1), &n), ZINQ_OK);
    EXPECT_EQ(n, -7);
    EXPECT_EQ(_zinqVoidMap_GetVoid(m, K(2), &p), ZINQ_OK);
    EXPECT_EQ(p, P(0x1234));
    EXPECT_EQ(_zinqVoidMap_Set(m, K(1), 8), ZINQ_OK);
    EXPECT_EQ(_zinqVoidMap_Get(m, K(1), &n), ZINQ_OK);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(m->nU, 2u);
    // Removing a key that is not there is ZINQ_OK and changes nothing.
    EXPECT_EQ(_zinqVoidMap_Remove(m, K(3)), ZINQ_OK);
    EXPECT_EQ(_zinqVoidMap_Remove(m, K(1)), ZINQ_OK);
    EXPECT_EQ(_zinqVoidMap_Get(m, K(1), &n), ZINQ_NOT_FOUND);
    EXPECT_EQ(voidKeys(m), (std::vector<const void *>{K(2)}));
    EXPECT_EQ(_zinqVoidMap_GetVoid(nullptr, K(2), &p), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqVoidMap_Empty(nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqVoidMap_Destroy(m), nullptr);
    EXPECT_EQ(_zinqVoidMap_Destroy(nullptr), nullptr);
}

TEST(VoidMap, IteratesOccupiedSlotsNewestFirstAndRebuildsTheListOnGrowth)
{
    _zinqVoidMap *m = _zinqVoidMap_Create(2);
    // The map links its occupied slots into a list and iterates along that instead of over the
    // whole array. A slot joins the list at the front when it gets its first entry.
    _zinqVoidMap_Set(m, K(1), 1); // slot 1
    _zinqVoidMap_Set(m, K(2), 2); // slot 0, listed in front
    EXPECT_EQ(voidKeys(m), (std::vector<const void *>{K(2), K(1)}));
    // nU reached nA: growth walks slot 0 then slot 1, and each new slot that gets its first
    // entry goes to the front of the new list, so the list comes out reversed.
    _zinqVoidMap_Set(m, K(3), 3);
    EXPECT_EQ(m->nA, 4u);
    // K(2) moves to slot 2 first, then K(1) to slot 1 ahead of it; K(3) opens slot 3 last and so
    // leads the list.
    EXPECT_EQ(voidKeys(m), (std::vector<const void *>{K(3), K(1), K(2)}));
    // A second key in a listed slot goes to the front of its chain; the list stays.
    _zinqVoidMap_Set(m, K(5), 5);
    // 5 & 3 is 1, the slot of K(1). Only three entries were stored in 4 slots, so this Set does
    // not grow the map.
    EXPECT_EQ(voidKeys(m), (std::vector<const void *>{K(3), K(5), K(1), K(2)}));
    _zinqVoidMap_Destroy(m);
}

TEST(VoidMap, RemoveCurrentAndSetCurrentDuringIteration)
{
    _zinqVoidMap *m = _zinqVoidMap_Create(8);
    for (uintptr_t i = 0; i < 40; ++i) _zinqVoidMap_Set(m, K(i), static_cast<zinq_i32>(i));
    _zinqVoidMap_ResetIterator(m);
    const void *k;
    zinq_i32 v;
    size_t visited = 0;
    while (_zinqVoidMap_Next(m, &k, &v)) {
        ++visited;
        // Removes 0, 3 and so on to 39, fourteen of the forty, and raises the other 26 by 1000.
        // Either call acts on the entry that Next has just given.
        if (v % 3 == 0) _zinqVoidMap_RemoveCurrent(m);
        else _zinqVoidMap_SetCurrent(m, v + 1000);
    }
    EXPECT_EQ(visited, 40u);
    EXPECT_EQ(m->nU, 26u);
    for (uintptr_t i = 0; i < 40; ++i) {
        zinq_i32 got;
        if (i % 3 == 0) EXPECT_EQ(_zinqVoidMap_Get(m, K(i), &got), ZINQ_NOT_FOUND);
        else {
            EXPECT_EQ(_zinqVoidMap_Get(m, K(i), &got), ZINQ_OK);
            EXPECT_EQ(got, static_cast<zinq_i32>(i) + 1000);
        }
    }
    // Removing everything through the iterator leaves no listed slot.
    _zinqVoidMap_ResetIterator(m);
    while (_zinqVoidMap_Next(m, nullptr, nullptr)) _zinqVoidMap_RemoveCurrent(m);
    EXPECT_EQ(m->nU, 0u);
    // A slot that loses its last entry has to leave the list, or a later walk would start at a
    // slot without entries.
    EXPECT_EQ(m->firstSlot, nullptr);
    _zinqVoidMap_Destroy(m);
}

TEST(VoidMap, EmptyClearsEverySlotAndTheMapStaysUsable)
{
    _zinqVoidMap *m = _zinqVoidMap_Create(4);
    for (uintptr_t i = 0; i < 30; ++i) _zinqVoidMap_Set(m, K(i), 1);
    EXPECT_EQ(_zinqVoidMap_Empty(m), ZINQ_OK);
    EXPECT_EQ(m->nU, 0u);
    EXPECT_EQ(m->firstSlot, nullptr);
    // The slots and the list must be cleared together: an entry left in an unlisted slot could be
    // looked up but would not turn up in iteration.
    for (zinq_u32 i = 0; i < m->nA; ++i) EXPECT_EQ(m->slots[i].entry, nullptr);
    EXPECT_TRUE(voidKeys(m).empty());
    // An emptied slot joins the list again when it gets a new first entry.
    _zinqVoidMap_Set(m, K(7), 7);
    EXPECT_EQ(voidKeys(m), (std::vector<const void *>{K(7)}));
    _zinqVoidMap_Destroy(m);
}

// ---- string keys ----

TEST(StringHash, CopiesKeysAndChecksArguments)
{
    _zinqStringHash *h = _zinqStringHash_Create(2);
    char key[] = "subject";
    EXPECT_EQ(_zinqStringHash_Set(h, key, P(1)), ZINQ_OK);
    // There is no copy flag as in the byte-key table: Set copies the key, so the caller may change
    // its buffer afterwards.
    key[0] = 'X';
    void *v;
    EXPECT_EQ(_zinqStringHash_Get(h, "subject", &v), ZINQ_OK);
    EXPECT_EQ(v, P(1));
    EXPECT_EQ(_zinqStringHash_Get(h, "subjec", &v), ZINQ_NOT_FOUND);
    EXPECT_EQ(_zinqStringHash_Set(h, "subject", P(2)), ZINQ_OK);
    EXPECT_EQ(_zinqStringHash_Get(h, "subject", &v), ZINQ_OK);
    EXPECT_EQ(v, P(2));
    // The empty string is a key of its own, unlike a null key, which is refused below.
    EXPECT_EQ(_zinqStringHash_Set(h, "", P(3)), ZINQ_OK);
    EXPECT_EQ(_zinqStringHash_Get(h, "", &v), ZINQ_OK);
    EXPECT_EQ(v, P(3));
    EXPECT_EQ(h->nU, 2u);

    EXPECT_EQ(_zinqStringHash_Get(nullptr, "a", &v), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqStringHash_Get(h, nullptr, &v), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqStringHash_Set(nullptr, "a", P(1)), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqStringHash_Set(h, nullptr, P(1)), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqStringHash_Remove(nullptr, "a"), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqStringHash_Remove(h, nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqStringHash_Empty(nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqStringHash_Remove(h, "missing"), ZINQ_OK);
    EXPECT_EQ(_zinqStringHash_Remove(h, "subject"), ZINQ_OK);
    EXPECT_EQ(_zinqStringHash_Get(h, "subject", &v), ZINQ_NOT_FOUND);
    EXPECT_EQ(_zinqStringHash_Destroy(h), nullptr);
}

TEST(StringHash, GrowsAndIteratesWithRemoval)
{
    _zinqStringHash *h = _zinqStringHash_Create(1);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(_zinqStringHash_Set(h, std::string("s").append(std::to_string(i)).c_str(), P(i + 1)), ZINQ_OK);
    // The 129th key finds 128 entries in 128 slots and doubles the table to 256.
    EXPECT_EQ(h->nA, 256u);
    std::set<std::string> seen;
    // Like the pointer-keyed map, this table holds its own iterator.
    _zinqStringHash_ResetIterator(h);
    const char *k;
    void *v;
    while (_zinqStringHash_Next(h, &k, &v)) {
        EXPECT_TRUE(seen.insert(k).second);
        // k + 1 skips the leading s: s17 was stored with item 17 + 1 = 18.
        EXPECT_EQ(v, P(std::stoi(k + 1) + 1));
        // Removes every second entry visited, 100 of the 200, once its key and value have been
        // checked.
        if (seen.size() % 2 == 0) _zinqStringHash_RemoveCurrent(h);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(h->nU, 100u);
    EXPECT_EQ(_zinqStringHash_Empty(h), ZINQ_OK);
    EXPECT_EQ(h->nU, 0u);
    EXPECT_EQ(_zinqStringHash_Get(h, "s1", &v), ZINQ_NOT_FOUND);
    _zinqStringHash_Destroy(h);
}

} // namespace

namespace {

// ---- tables whose parts come from pools ----

void expectAllBack(std::initializer_list<_zinqPool> pools)
{
    // Call this only after the tables that use the pools are destroyed, as a chunk still held
    // counts as issued but not returned. It destroys the pools too, so they can't be used
    // afterwards.
    for (_zinqPool p : pools) {
        EXPECT_EQ(p->chunksIssued, p->chunksReturned) << "pool " << p->id;
        _zinqPool_DestroyReal(p, __FILE__, __LINE__);
    }
}

TEST(HashPooled, RecordEntriesShortKeysAndOneSlotArrayComeFromPools)
{
    ASSERT_EQ(_zinqPool_CreateCC(ZINQ_TRUE), ZINQ_OK);
    _zinqPool hp = nullptr, ep = nullptr, kp = nullptr, sp = nullptr;
    EXPECT_EQ(_zinqHash_CreatePools(nullptr, nullptr, 8, &kp, nullptr), ZINQ_INVALID_ARG);
    ASSERT_EQ(_zinqHash_CreatePools(&hp, &ep, 16, &kp, &sp), ZINQ_OK);
    EXPECT_EQ(kp->chunkSize, 16u);
    // A pointer's worth of each chunk is not available to the key: with 8-byte pointers 16 - 8
    // leaves 8 bytes.
    EXPECT_EQ(kp->offset, 16u - sizeof(void *)) << "keys of up to 8 bytes fit a key chunk";

    // hp supplies the table record, ep the entries, kp the copies of short keys and sp a slot
    // array of one slot. The table asks for one slot so that sp comes into play.
    _zinqHash h = _zinqHash_CreatePooled(1, hp, ep, kp, sp);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(hp->chunksIssued, 1u);
    EXPECT_EQ(sp->chunksIssued, 1u);
    // Exactly 8 bytes, the longest key that still fits a key chunk.
    ASSERT_TRUE(_zinqHash_Set(h, "8bytes!!", 0, 0, ZINQ_TRUE, P(1)));
    EXPECT_EQ(ep->chunksIssued, 1u);
    EXPECT_EQ(kp->chunksIssued, 1u);
    // Growth from one slot gives the pooled slot array back.
    ASSERT_TRUE(_zinqHash_Set(h, "nine byte", 0, 0, ZINQ_TRUE, P(2)));
    // The second key finds one entry in one slot and doubles the table, so the array of one slot
    // goes back to sp.
    EXPECT_EQ(sp->chunksReturned, 1u);
    EXPECT_EQ(kp->chunksIssued, 1u) << "a longer key is copied to the heap";
    ASSERT_TRUE(_zinqHash_Set(h, "borrowed", 0, 0, ZINQ_FALSE, P(3)));
    // A borrowed key takes an entry chunk like the others but no key chunk.
    EXPECT_EQ(ep->chunksIssued, 3u);
    EXPECT_EQ(kp->chunksIssued, 1u);
    EXPECT_EQ(_zinqHash_Get(h, "8bytes!!", 0, 0), P(1));
    EXPECT_EQ(_zinqHash_Get(h, "nine byte", 0, 0), P(2));
    // Removing the entry gives back the chunk that held its key copy.
    ASSERT_TRUE(_zinqHash_Set(h, "8bytes!!", 0, 0, ZINQ_FALSE, nullptr));
    EXPECT_EQ(kp->chunksReturned, 1u);
    _zinqHash_Destroy(h);
    expectAllBack({hp, ep, kp, sp});
}

TEST(I32MapPooled, PartsComeFromPoolsAndAllGoBack)
{
    ASSERT_EQ(_zinqPool_CreateCC(ZINQ_TRUE), ZINQ_OK);
    _zinqPool mp = nullptr, ep = nullptr, sp = nullptr;
    ASSERT_EQ(_zinqI32Map_CreatePools(&mp, &ep, &sp), ZINQ_OK);
    // One slot again, so the first array comes from sp. It goes back once, at the first growth,
    // and the larger arrays do not come from that pool.
    _zinqI32Map m = _zinqI32Map_CreatePooled(1, mp, ep, sp);
    ASSERT_NE(m, nullptr);
    for (zinq_i32 k = 0; k < 20; ++k) ASSERT_EQ(_zinqI32Map_Set(m, k, k), ZINQ_OK);
    EXPECT_EQ(ep->chunksIssued, 20u);
    EXPECT_EQ(sp->chunksReturned, 1u);
    _zinqI32Map_Empty(m);
    // Twenty keys have brought the table to 32 slots. 100 to 109 mask to 4 to 13, where keys 4 to
    // 13 left stale entries, so these Sets need no new chunk.
    for (zinq_i32 k = 100; k < 110; ++k) ASSERT_EQ(_zinqI32Map_Set(m, k, k), ZINQ_OK);
    // Puts the version at its last value, so the Empty that follows wraps it and moves the entries
    // to the spares, from which key 7 is then served.
    m->version = 0xFFFFFFFFu;
    _zinqI32Map_Empty(m);
    ASSERT_EQ(_zinqI32Map_Set(m, 7, 7), ZINQ_OK);
    EXPECT_EQ(ep->chunksIssued, 20u) << "emptied entries are reused, not allocated";
    _zinqI32Map_Destroy(m);
    expectAllBack({mp, ep, sp});
}

TEST(VoidMapPooled, EntriesComeFromTheSharedPool)
{
    ASSERT_EQ(_zinqPool_CreateCC(ZINQ_TRUE), ZINQ_OK);
    _zinqPool ep = nullptr;
    ASSERT_EQ(_zinqVoidMap_CreatePool(&ep), ZINQ_OK);
    // Two maps draw on one pool, so the counts below are sums over both.
    _zinqVoidMap *a = _zinqVoidMap_CreatePooled(2, ep);
    _zinqVoidMap *b = _zinqVoidMap_CreatePooled(2, ep);
    for (uintptr_t i = 1; i <= 10; ++i) {
        _zinqVoidMap_Set(a, K(i), 1);
        _zinqVoidMap_Set(b, K(i), 2);
    }
    EXPECT_EQ(ep->chunksIssued, 20u);
    _zinqVoidMap_Remove(a, K(3));
    _zinqVoidMap_Empty(b);
    // One chunk from the Remove on a and ten from emptying b. The nine entries left in a go back
    // when it is destroyed.
    EXPECT_EQ(ep->chunksReturned, 11u);
    _zinqVoidMap_Destroy(a);
    _zinqVoidMap_Destroy(b);
    expectAllBack({ep});
}

} // namespace

} // namespace ZINQ_TEST_UNIT
