// Subscription tree. Records come from the tree's pools when it has them, else from the heap;
// all allocation goes through takeRecord/giveRecord, the token-copy pair and the slot-array
// pair below.
#include "libqz/subject/sublist.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "libqz/subject/subject.h"

namespace {

constexpr int kHeader = 3;
constexpr int kMaxTokens = 255;  // what the count byte can hold

// ---- wire tokens (t points at a token's length byte) ----

inline int countOf(const zinq_u8 *s)
{
    return s[2];
}

inline const zinq_u8 *firstToken(const zinq_u8 *s)
{
    return s + kHeader;
}

inline const zinq_u8 *nextToken(const zinq_u8 *t)
{
    return t + t[0];
}

inline const char *charsOf(const zinq_u8 *t)
{
    return reinterpret_cast<const char *>(t + 1);
}

// Characters of a token, without its NUL.
inline zinq_u32 lengthOf(const zinq_u8 *t)
{
    return t[0] - 2u;
}

inline bool isWild(const zinq_u8 *t, char which)
{
    return t[0] == 3 && t[1] == static_cast<zinq_u8>(which);
}

inline bool isFwc(const zinq_u8 *t)
{
    return isWild(t, '>');
}

inline bool isPwc(const zinq_u8 *t)
{
    return isWild(t, '*');
}

// ---- token keys ----
// A token is looked up by its key: a hash of its characters, seeded per tree, in the low half
// and their count in the high half, so that one compare per probed slot settles all but equal
// keys; and by its head: its first 8 characters, zero-padded, which a node's own characters
// (zero behind the NUL) match byte for byte when the token has at most 8.
//
// Tokens are read in at most two loads up to 8 characters and in 8-byte words beyond, never
// past their last character or the NUL behind it: a subject may end its buffer. A received
// subject may hold a token of no characters.

inline zinq_u64 load64(const void *p)
{
    zinq_u64 v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline zinq_u32 load32(const void *p)
{
    zinq_u32 v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline zinq_u32 load16(const void *p)
{
    zinq_u16 v;
    memcpy(&v, p, sizeof v);
    return v;
}

struct TokenKey {
    zinq_u64 key;   // hash | count << 32
    zinq_u64 head;  // the first 8 characters, zero-padded
};

constexpr zinq_u64 kMul1 = 0x9e3779b97f4a7c15ull;
constexpr zinq_u64 kMul2 = 0xbf58476d1ce4e5b9ull;

inline zinq_u32 countOfKey(zinq_u64 key)
{
    return static_cast<zinq_u32>(key >> 32);
}

// The key and head of n characters at p. Every bit of the hash depends on every character
// (subject tokens often differ in one digit only), and the index of a slot is its low bits.
inline TokenKey keyOf(const char *p, zinq_u32 n, zinq_u64 seed)
{
    zinq_u64 head;
    if (n >= 8)
        head = load64(p);
    else if (n >= 4)  // the two loads overlap, so their common bytes agree
        head = load32(p) | zinq_u64{load32(p + n - 4)} << (8 * (n - 4));
    else if (n >= 2)
        head = load16(p) | (n == 3 ? zinq_u32{static_cast<zinq_u8>(p[2])} << 16 : 0);
    else
        head = n == 1 ? static_cast<zinq_u8>(p[0]) : 0;
    zinq_u64 h = (head ^ seed ^ n) * kMul1;
    if (n > 8) {
        const char *q = p + 8;
        zinq_u32 left = n - 8;
        for (; left > 8; q += 8, left -= 8) h = (h ^ (h >> 29) ^ load64(q)) * kMul2;
        h = (h ^ (h >> 29) ^ load64(q + left - 8)) * kMul2;  // the last 8, overlapping
    }
    h = (h ^ (h >> 32)) * kMul2;
    return {(h >> 32) | zinq_u64{n} << 32, head};
}

inline TokenKey keyOfToken(const zinq_u8 *t, zinq_u64 seed)
{
    return keyOf(charsOf(t), lengthOf(t), seed);
}

// Whether n characters at a and b agree.
inline bool sameChars(const char *a, const char *b, zinq_u32 n)
{
    for (; n > 8; a += 8, b += 8, n -= 8)
        if (load64(a) != load64(b)) return false;
    return n == 0 || memcmp(a, b, n) == 0;
}

// ---- records ----

// A zeroed record from pool, its block word left as the pool wrote it, or from the heap.
template <typename T> T *takeRecord(_zinqPool pool)
{
    if (pool == nullptr) return static_cast<T *>(calloc(1, sizeof(T)));
    auto *r = static_cast<T *>(_zinqPool_GetReal(pool, __FILE__, __LINE__));
    if (r != nullptr) memset(static_cast<void *>(r), 0, offsetof(T, block));
    return r;
}

template <typename T> void giveRecord(_zinqPool pool, T *record)
{
    if (pool == nullptr)
        free(record);
    else
        _zinqPool_ReturnReal(pool, record, __FILE__, __LINE__);
}

// The node's token: its own characters when they fit, else a copy from the token pool (short
// ones) or the heap.
bool setToken(_zinqSublist tree, _zinqSublistNode node, const zinq_u8 *t)
{
    size_t n = lengthOf(t) + 1u;
    char *token = node->chars;
    if (n > sizeof node->chars) {
        void *copy = tree->tokenPool != nullptr && n <= ZINQSUBLIST_POOLED_TOKEN
                         ? _zinqPool_GetReal(tree->tokenPool, __FILE__, __LINE__)
                         : malloc(n);
        if (copy == nullptr) return false;
        token = static_cast<char *>(copy);
    }
    memcpy(token, charsOf(t), n - 1);
    token[n - 1] = '\0';
    node->token = token;
    return true;
}

// Where a copy came from follows from its length, which insert keeps free of inner NULs.
void giveToken(_zinqSublist tree, _zinqSublistNode node)
{
    char *token = node->token;
    if (token == nullptr || token == node->chars) return;
    if (tree->tokenPool != nullptr && strlen(token) + 1 <= ZINQSUBLIST_POOLED_TOKEN)
        _zinqPool_ReturnReal(tree->tokenPool, token, __FILE__, __LINE__);
    else
        free(token);
}

inline bool hasItems(_zinqSublistNode node)
{
    return node->leaf_nodes != nullptr && node->leaf_nodes->nU > 0;
}

// Called after every change of the node's items.
inline void itemsChanged(_zinqSublistNode node)
{
    _zinqDpa items = node->leaf_nodes;
    node->single = items != nullptr && items->nU == 1 ? items->a[0] : nullptr;
}

// ---- slot arrays ----
// A slot array of n slots (4 or more) is followed by n tag bytes: 0 for a free slot, else the
// top 7 bits of the slot's hash with bit 7 set. A probe reads the tags, which lie 16 to the
// slots' one in a cache line, and a slot only where its tag agrees, so that a token not in a
// large level costs one line however large the level.

constexpr zinq_u32 kSlotAlign = 64;  // a heap array starts on a cache line

constexpr size_t arrayBytes(zinq_u32 slots)
{
    return slots * (sizeof(__zinqSublistSlot) + 1);
}

inline zinq_u8 tagOf(zinq_u64 key)
{
    return static_cast<zinq_u8>(0x80u | static_cast<zinq_u32>(key) >> 25);
}

inline zinq_u8 *tagsOf(const __zinqSublistTable &table)
{
    return reinterpret_cast<zinq_u8 *>(table.slots + table.mask + 1);
}

// The pool of arrays of this many slots, or NULL for the heap.
_zinqPool slotPoolOf(_zinqSublist tree, zinq_u32 slots)
{
    switch (slots) {
    case 4: return tree->hashSlotPool;
    case 8: return tree->hashEntryPool;
    case 16: return tree->hashPool;
    default: return nullptr;
    }
}

__zinqSublistSlot *takeSlots(_zinqSublist tree, zinq_u32 slots)
{
    size_t bytes = arrayBytes(slots);
    _zinqPool pool = slotPoolOf(tree, slots);
    void *p = pool != nullptr
                  ? _zinqPool_GetReal(pool, __FILE__, __LINE__)
                  : aligned_alloc(kSlotAlign, (bytes + kSlotAlign - 1) / kSlotAlign * kSlotAlign);
    if (p != nullptr) memset(p, 0, bytes);
    return static_cast<__zinqSublistSlot *>(p);
}

void giveSlots(_zinqSublist tree, _zinqSublistLevel level)
{
    __zinqSublistTable &table = level->nodes;
    if (table.slots == &level->one) return;
    _zinqPool pool = slotPoolOf(tree, table.mask + 1);
    if (pool != nullptr)
        _zinqPool_ReturnReal(pool, table.slots, __FILE__, __LINE__);
    else
        free(table.slots);
}

// ---- level tables ----
// Linear probing from slot hash & mask; the level's own slot while mask is 0, then arrays at
// most half full, so that a free slot ends every probe run.

// Whether the node holds the token t of key k.
inline bool holds(_zinqSublistNode node, const zinq_u8 *t, const TokenKey &k)
{
    zinq_u32 n = countOfKey(k.key);
    return n <= 8 ? load64(node->chars) == k.head : sameChars(node->token, charsOf(t), n);
}

// The node of the token t with key k; NULL when absent.
inline _zinqSublistNode find(const __zinqSublistLevel *level, const zinq_u8 *t, const TokenKey &k)
{
    const __zinqSublistTable &table = level->nodes;
    zinq_u32 mask = table.mask;
    const __zinqSublistSlot *slots = table.slots;
    if (mask == 0) {
        _zinqSublistNode node = slots[0].node;
        return node != nullptr && slots[0].key == k.key && holds(node, t, k) ? node : nullptr;
    }
    const zinq_u8 *tags = tagsOf(table);
    zinq_u8 want = tagOf(k.key);
    for (zinq_u32 i = static_cast<zinq_u32>(k.key) & mask;; i = (i + 1) & mask) {
        zinq_u8 tag = tags[i];
        if (tag == 0) return nullptr;
        if (tag == want && slots[i].key == k.key && holds(slots[i].node, t, k))
            return slots[i].node;
    }
}

inline _zinqSublistNode lookup(_zinqSublist tree, const __zinqSublistLevel *level,
                               const zinq_u8 *t)
{
    return find(level, t, keyOfToken(t, tree->seed));
}

// Puts a slot into an array with a free slot on its probe run.
void place(__zinqSublistTable &table, const __zinqSublistSlot &slot)
{
    zinq_u8 *tags = tagsOf(table);
    zinq_u32 i = static_cast<zinq_u32>(slot.key) & table.mask;
    while (tags[i] != 0) i = (i + 1) & table.mask;
    table.slots[i] = slot;
    tags[i] = tagOf(slot.key);
}

// Room for one more node: the level's own slot holds one, an array half its slots.
bool makeRoom(_zinqSublist tree, _zinqSublistLevel level)
{
    __zinqSublistTable &table = level->nodes;
    zinq_u32 slots = table.mask + 1;
    zinq_u32 capacity = slots == 1 ? 1 : slots / 2;
    if (table.nU < capacity) return true;
    if (slots > 0x10000000u) return false;
    zinq_u32 grown = slots == 1 ? 4 : slots * 2;
    __zinqSublistSlot *fresh = takeSlots(tree, grown);
    if (fresh == nullptr) return false;
    __zinqSublistTable next = {table.nU, grown - 1, fresh};
    for (zinq_u32 i = 0; i < slots; ++i)
        if (table.slots[i].node != nullptr) place(next, table.slots[i]);
    giveSlots(tree, level);
    table = next;
    return true;
}

bool addNode(_zinqSublist tree, _zinqSublistLevel level, _zinqSublistNode node, zinq_u64 key)
{
    if (!makeRoom(tree, level)) return false;
    __zinqSublistTable &table = level->nodes;
    if (table.mask == 0)
        table.slots[0] = {key, node};
    else
        place(table, {key, node});
    ++table.nU;
    return true;
}

// Takes node out of its level's table and wildcard pointers. In an array the slots behind it
// on its probe run move back into the gap, so that every node stays reachable from its home
// slot; a slot moves only towards its home and never past a free slot.
void unlinkNode(_zinqSublist tree, _zinqSublistLevel level, _zinqSublistNode node)
{
    __zinqSublistTable &table = level->nodes;
    zinq_u32 mask = table.mask;
    if (mask == 0) {
        table.slots[0] = {};
    } else {
        zinq_u8 *tags = tagsOf(table);
        TokenKey k = keyOf(node->token, static_cast<zinq_u32>(strlen(node->token)), tree->seed);
        zinq_u32 gap = static_cast<zinq_u32>(k.key) & mask;
        while (table.slots[gap].node != node) gap = (gap + 1) & mask;
        for (zinq_u32 i = (gap + 1) & mask; tags[i] != 0; i = (i + 1) & mask) {
            zinq_u32 home = static_cast<zinq_u32>(table.slots[i].key) & mask;
            // The slot may fill the gap unless its home lies cyclically in (gap, i].
            if (((i - home) & mask) >= ((i - gap) & mask)) {
                table.slots[gap] = table.slots[i];
                tags[gap] = tags[i];
                gap = i;
            }
        }
        table.slots[gap] = {};
        tags[gap] = 0;
    }
    --table.nU;
    if (level->pwc_node == node) level->pwc_node = nullptr;
    if (level->fwc_node == node) level->fwc_node = nullptr;
}

enum class Visit { Next, Removed, Stop };

// Calls visit(node) for every node of the level in table order: from the slot after the first
// free one round the table (a table of one slot: that slot). visit may unlink the node it is
// given and nothing else (Removed): a probe run never crosses a free slot, so unlinking moves
// only nodes not visited yet, into the slot visited again. False when visit said Stop.
template <typename F> bool forEachNode(_zinqSublistLevel level, F visit)
{
    __zinqSublistTable &table = level->nodes;
    zinq_u32 mask = table.mask;
    zinq_u32 start = 0;
    if (mask != 0)
        while (table.slots[start].node != nullptr) ++start;
    for (zinq_u32 k = 1; k <= mask + 1;) {
        _zinqSublistNode node = table.slots[(start + k) & mask].node;
        if (node == nullptr) {
            ++k;
            continue;
        }
        switch (visit(node)) {
        case Visit::Next: ++k; break;
        case Visit::Removed: break;
        case Visit::Stop: return false;
        }
    }
    return true;
}

_zinqSublistLevel makeLevel(_zinqSublist tree)
{
    auto *level = takeRecord<__zinqSublistLevel>(tree->levelPool);
    if (level != nullptr) level->nodes.slots = &level->one;
    return level;
}

void destroyLevelRecord(_zinqSublist tree, _zinqSublistLevel level)
{
    giveSlots(tree, level);
    giveRecord(tree->levelPool, level);
}

// The node's items array (not the items), its token copy and the record. The node must be out
// of its level already and have no next level.
void destroyNode(_zinqSublist tree, _zinqSublistNode node)
{
    _zinqDpa_Destroy(node->leaf_nodes);
    giveToken(tree, node);
    giveRecord(tree->nodePool, node);
}

// A level with every node and level under it.
void destroyLevel(_zinqSublist tree, _zinqSublistLevel level)
{
    forEachNode(level, [&](_zinqSublistNode node) {
        if (node->next_level != nullptr) destroyLevel(tree, node->next_level);
        node->next_level = nullptr;
        destroyNode(tree, node);
        return Visit::Next;
    });
    destroyLevelRecord(tree, level);
}

inline _zinqSublistLevel levelOf(_zinqSublist tree, _zinqSublistNode node)
{
    return node->parent != nullptr ? node->parent->next_level : tree->root;
}

// Deletes node, which has neither items nor a next level, and then upwards every level left
// without nodes and every node left with neither; the root level stays.
void prune(_zinqSublist tree, _zinqSublistNode node)
{
    for (;;) {
        _zinqSublistLevel level = levelOf(tree, node);
        _zinqSublistNode parent = node->parent;
        unlinkNode(tree, level, node);
        destroyNode(tree, node);
        if (level == tree->root || level->nodes.nU > 0) return;
        destroyLevelRecord(tree, level);
        parent->next_level = nullptr;
        if (parent->leaf_nodes != nullptr) return;  // items, or an array an insert left empty
        node = parent;
    }
}

// ---- queries ----

// Appends the items of node; false when the result array cannot grow.
bool addItems(_zinqSublist tree, _zinqSublistNode node)
{
    if (node == nullptr) return true;
    if (node->single != nullptr) return _zinqDpa_Add(tree->result, node->single);
    _zinqDpa items = node->leaf_nodes;
    if (items == nullptr) return true;
    for (zinq_u32 i = 0; i < items->nU; ++i)
        if (!_zinqDpa_Add(tree->result, items->a[i])) return false;
    return true;
}

// The items of every node of level and of all their descendants, each node before its next
// level; false once the result array cannot grow.
bool addAll(_zinqSublist tree, _zinqSublistLevel level)
{
    return forEachNode(level, [&](_zinqSublistNode node) {
        if (!addItems(tree, node)) return Visit::Stop;
        if (node->next_level != nullptr && !addAll(tree, node->next_level)) return Visit::Stop;
        return Visit::Next;
    });
}

// One query's argument: its tokens' keys, made once however many branches look a token up,
// and only for the positions the tree has levels at.
struct Argument {
    _zinqSublist tree;
    int count;
    TokenKey keys[kMaxTokens];
};

inline void startArgument(Argument &a, _zinqSublist tree, const zinq_u8 *subject)
{
    a.tree = tree;
    a.count = countOf(subject);
    int keyed = a.count < static_cast<int>(tree->depth) ? a.count : static_cast<int>(tree->depth);
    const zinq_u8 *t = firstToken(subject);
    for (int i = 0; i < keyed; ++i, t = nextToken(t)) a.keys[i] = keyOfToken(t, tree->seed);
}

// Walk of _zinqSublist_Get from level with the argument's token t, number i. False when a
// wildcard walk stopped because the result array could not grow.
bool getWalk(Argument &a, _zinqSublistLevel level, const zinq_u8 *t, int i)
{
    _zinqSublist tree = a.tree;
    for (;;) {
        bool last = i == a.count - 1;
        if (isFwc(t)) return addAll(tree, level);
        if (isPwc(t)) {
            return forEachNode(level, [&](_zinqSublistNode node) {
                if (last || node == level->fwc_node) {
                    if (!addItems(tree, node)) return Visit::Stop;
                } else if (node->next_level != nullptr) {
                    if (!getWalk(a, node->next_level, nextToken(t), i + 1)) return Visit::Stop;
                }
                return Visit::Next;
            });
        }
        // A literal: ">" registrations first, then the "*" branch, then the literal branch.
        _zinqSublistNode literal = find(level, t, a.keys[i]);
        _zinqSublistNode pwc = level->pwc_node;
        addItems(tree, level->fwc_node);
        if (last) {
            addItems(tree, literal);
            addItems(tree, pwc);
            return true;
        }
        bool pwcGoesOn = pwc != nullptr && pwc->next_level != nullptr;
        if (literal != nullptr && literal->next_level != nullptr) {
            if (pwcGoesOn) getWalk(a, pwc->next_level, nextToken(t), i + 1);
            level = literal->next_level;
        } else if (pwcGoesOn) {
            level = pwc->next_level;
        } else {
            return true;
        }
        t = nextToken(t);
        ++i;
    }
}

// Walk of _zinqSublist_GetNarrow: the registrations that cover the argument from token t on.
void narrowWalk(Argument &a, _zinqSublistLevel level, const zinq_u8 *t, int i)
{
    _zinqSublist tree = a.tree;
    for (;;) {
        bool last = i == a.count - 1;
        addItems(tree, level->fwc_node);  // ">" covers whatever the rest holds
        if (isFwc(t)) return;             // and nothing else covers ">"
        _zinqSublistNode pwc = level->pwc_node;
        if (pwc != nullptr) {
            if (last)
                addItems(tree, pwc);
            else if (pwc->next_level != nullptr)
                narrowWalk(a, pwc->next_level, nextToken(t), i + 1);
        }
        if (isPwc(t)) return;  // a literal does not cover "*"
        _zinqSublistNode literal = find(level, t, a.keys[i]);
        if (literal == nullptr) return;
        if (last) {
            addItems(tree, literal);
            return;
        }
        level = literal->next_level;
        if (level == nullptr) return;
        t = nextToken(t);
        ++i;
    }
}

inline _zinqDpa resultOrNull(_zinqSublist tree)
{
    return tree->result->nU > 0 ? tree->result : nullptr;
}

// ---- enumeration ----

struct EnumerateWalk {
    _zinqSublist tree;
    _zinqSublistEnumerateCallback callback;
    void *closure;
    // Big enough for every subject of at most 255 bytes under the append rule, which keeps
    // the total strictly below the buffer size.
    zinq_u8 subject[ZINQ_SUBJECT_MAX_TOTAL + 1];
};

void enumerateLevel(EnumerateWalk &w, _zinqSublistLevel level)
{
    _zinqSublist tree = w.tree;
    forEachNode(level, [&](_zinqSublistNode node) {
        zinq_u8 saved[kHeader];
        memcpy(saved, w.subject, kHeader);
        _zinqSubject_AppendToken(w.subject, sizeof w.subject, node->token,
                                 static_cast<int>(strlen(node->token)));
        if (hasItems(node)) {
            void *gone = w.callback(w.subject, node->leaf_nodes, w.closure);
            if (gone != nullptr && _zinqDpa_Remove(node->leaf_nodes, gone) >= 0) {
                --tree->entries;
                if (node->leaf_nodes->nU == 0) node->leaf_nodes = _zinqDpa_Destroy(node->leaf_nodes);
                itemsChanged(node);
            }
        }
        if (node->next_level != nullptr) {
            enumerateLevel(w, node->next_level);
            if (node->next_level->nodes.nU == 0) {
                destroyLevelRecord(tree, node->next_level);
                node->next_level = nullptr;
            }
        }
        memcpy(w.subject, saved, kHeader);
        if (node->leaf_nodes != nullptr || node->next_level != nullptr) return Visit::Next;
        unlinkNode(tree, level, node);
        destroyNode(tree, node);
        return Visit::Removed;
    });
}

bool appendPath(_zinqSublistNode node, zinq_u8 *buffer, int size)
{
    if (node->parent != nullptr && !appendPath(node->parent, buffer, size)) return false;
    return _zinqSubject_AddToken(buffer, size, node->token) >= 0;
}

// Geometry of the eight pools.
struct PoolShape {
    int index;
    zinq_u32 chunksPerBlock;
    size_t chunkSize;
    size_t offset;  // of the block word
};

// Slot arrays: the slots and their tags, then the block word. Blocks of the larger arrays
// hold fewer, so that each pool's one block kept is about the same few kilobytes.
constexpr PoolShape slotArrayShape(int index, zinq_u32 slots, zinq_u32 chunksPerBlock)
{
    size_t word = (arrayBytes(slots) + sizeof(void *) - 1) / sizeof(void *) * sizeof(void *);
    return {index, chunksPerBlock, word + sizeof(void *), word};
}

constexpr PoolShape kPoolShapes[] = {
    {ZINQSUBLIST_LEVEL_POOL, 100, sizeof(__zinqSublistLevel), offsetof(__zinqSublistLevel, block)},
    {ZINQSUBLIST_NODE_POOL, 100, sizeof(__zinqSublistNode), offsetof(__zinqSublistNode, block)},
    // Token bytes first, the block word behind them.
    {ZINQSUBLIST_TOKEN_POOL, 100, ZINQSUBLIST_POOLED_TOKEN + sizeof(void *),
     ZINQSUBLIST_POOLED_TOKEN},
    slotArrayShape(ZINQSUBLIST_HASH_POOL, 16, 25),
    slotArrayShape(ZINQSUBLIST_HASH_ENTRY_POOL, 8, 50),
    slotArrayShape(ZINQSUBLIST_HASH_SLOT_POOL, 4, 100),
    {ZINQSUBLIST_DPA_POOL, 100, sizeof(__zinqDpa), offsetof(__zinqDpa, block)},
    // One-slot item arrays: the slot, then the block word.
    {ZINQSUBLIST_DPA_SLOT_POOL, 100, 2 * sizeof(void *), sizeof(void *)},
};
static_assert(std::size(kPoolShapes) == ZINQSUBLIST_POOL_COUNT);
// What a match reads of a node (see sublist.h), and a node in one 64-byte chunk.
static_assert(offsetof(__zinqSublistNode, chars) + 8 <= 24 && sizeof(__zinqSublistNode) == 64);

void destroyPools(_zinqPool *pools)
{
    for (int i = 0; i < ZINQSUBLIST_POOL_COUNT; ++i)
        if (pools[i] != nullptr) _zinqPool_DestroyReal(pools[i], __FILE__, __LINE__);
}

_zinqSublist makeTree(_zinqPool *pools, bool own)
{
    auto *tree = static_cast<_zinqSublist>(calloc(1, sizeof(__zinqSublist)));
    if (tree == nullptr) return nullptr;
    if (pools != nullptr) {
        tree->levelPool = pools[ZINQSUBLIST_LEVEL_POOL];
        tree->nodePool = pools[ZINQSUBLIST_NODE_POOL];
        tree->tokenPool = pools[ZINQSUBLIST_TOKEN_POOL];
        tree->hashPool = pools[ZINQSUBLIST_HASH_POOL];
        tree->hashEntryPool = pools[ZINQSUBLIST_HASH_ENTRY_POOL];
        tree->hashSlotPool = pools[ZINQSUBLIST_HASH_SLOT_POOL];
        tree->dpaPool = pools[ZINQSUBLIST_DPA_POOL];
        tree->dpaSlotPool = pools[ZINQSUBLIST_DPA_SLOT_POOL];
        tree->ownPools = own ? ZINQ_TRUE : ZINQ_FALSE;
    }
    // Keys differ from process to process and tree to tree, so that which tokens share a
    // probe run cannot be worked out from outside.
    tree->seed = (reinterpret_cast<uintptr_t>(tree) ^ reinterpret_cast<uintptr_t>(&makeTree)) * kMul2;
    tree->result = _zinqDpa_Create(4);
    tree->root = tree->result != nullptr ? makeLevel(tree) : nullptr;
    if (tree->root == nullptr) {
        _zinqDpa_Destroy(tree->result);
        free(tree);
        return nullptr;
    }
    return tree;
}

} // namespace

extern "C" _zinqSublist _zinqSublist_Create(void) noexcept
{
    return makeTree(nullptr, false);
}

extern "C" _zinqPool *_zinqSublist_CreatePools(void) noexcept
{
    auto *pools = static_cast<_zinqPool *>(calloc(ZINQSUBLIST_POOL_COUNT, sizeof(_zinqPool)));
    if (pools == nullptr) return nullptr;
    bool ok = true;
    for (const PoolShape &shape : kPoolShapes) {
        pools[shape.index] = _zinqPool_CreateReal(
            shape.chunksPerBlock, static_cast<zinq_u32>(shape.chunkSize),
            static_cast<zinq_u32>(shape.offset), nullptr, nullptr, 1, 10, __FILE__, __LINE__);
        if (pools[shape.index] == nullptr) ok = false;
    }
    if (!ok) {
        destroyPools(pools);
        free(pools);
        return nullptr;
    }
    return pools;
}

extern "C" void _zinqSublist_DestroyPools(_zinqPool *pools) noexcept
{
    if (pools == nullptr) return;
    destroyPools(pools);
    free(pools);
}

extern "C" _zinqSublist _zinqSublist_CreatePooledEx(_zinqPool *pools) noexcept
{
    if (pools == nullptr) return nullptr;
    return makeTree(pools, false);
}

extern "C" _zinqSublist _zinqSublist_CreatePooled(void) noexcept
{
    _zinqPool *pools = _zinqSublist_CreatePools();
    if (pools == nullptr) return nullptr;
    _zinqSublist tree = makeTree(pools, true);
    if (tree == nullptr) destroyPools(pools);
    free(pools);  // the tree keeps the pools themselves
    return tree;
}

extern "C" _zinqSublist _zinqSublist_Destroy(_zinqSublist tree) noexcept
{
    if (tree == nullptr) return nullptr;
    destroyLevel(tree, tree->root);
    _zinqDpa_Destroy(tree->result);
    if (tree->ownPools) {
        _zinqPool pools[ZINQSUBLIST_POOL_COUNT] = {
            tree->levelPool, tree->nodePool,      tree->tokenPool, tree->hashPool,
            tree->hashEntryPool, tree->hashSlotPool, tree->dpaPool,  tree->dpaSlotPool,
        };
        destroyPools(pools);
    }
    free(tree);
    return nullptr;
}

extern "C" zinq_bool _zinqSublist_InsertEx(_zinqSublist tree, const zinq_u8 *subject, void *item,
                                           _zinqSublistNode *out) noexcept
{
    if (tree == nullptr || subject == nullptr || item == nullptr) return ZINQ_FALSE;
    int count = countOf(subject);
    if (count == 0) return ZINQ_FALSE;
    if (static_cast<zinq_u32>(count) > tree->depth) tree->depth = static_cast<zinq_u32>(count);
    _zinqSublistLevel level = tree->root;
    _zinqSublistNode parent = nullptr;
    const zinq_u8 *t = firstToken(subject);
    for (int i = 0; i < count; ++i, t = nextToken(t)) {
        // A token with a NUL inside could not be told from a shorter one once copied.
        if (memchr(charsOf(t), 0, lengthOf(t)) != nullptr) return ZINQ_FALSE;
        TokenKey k = keyOfToken(t, tree->seed);
        _zinqSublistNode node = isFwc(t) ? level->fwc_node
                                : isPwc(t) ? level->pwc_node
                                           : find(level, t, k);
        if (node == nullptr) {
            node = takeRecord<__zinqSublistNode>(tree->nodePool);
            if (node == nullptr) return ZINQ_FALSE;
            if (!setToken(tree, node, t) || !addNode(tree, level, node, k.key)) {
                giveToken(tree, node);
                giveRecord(tree->nodePool, node);
                return ZINQ_FALSE;
            }
            if (isFwc(t)) level->fwc_node = node;
            if (isPwc(t)) level->pwc_node = node;
            node->parent = parent;
        }
        if (i < count - 1) {
            if (node->next_level == nullptr) {
                node->next_level = makeLevel(tree);
                if (node->next_level == nullptr) return ZINQ_FALSE;
            }
            level = node->next_level;
            parent = node;
            continue;
        }
        if (node->leaf_nodes == nullptr) {
            node->leaf_nodes = _zinqDpa_CreatePooled(1, tree->dpaPool, tree->dpaSlotPool);
            if (node->leaf_nodes == nullptr) return ZINQ_FALSE;
        }
        bool added = _zinqDpa_Add(node->leaf_nodes, item);
        itemsChanged(node);
        if (!added) return ZINQ_FALSE;
        if (out != nullptr) *out = node;
        ++tree->entries;
    }
    return ZINQ_TRUE;
}

extern "C" zinq_bool _zinqSublist_Insert(_zinqSublist tree, const zinq_u8 *subject,
                                         void *item) noexcept
{
    return _zinqSublist_InsertEx(tree, subject, item, nullptr);
}

extern "C" zinq_u32 _zinqSublist_SameSubjectCount(_zinqSublistNode node) noexcept
{
    return node != nullptr && node->leaf_nodes != nullptr ? node->leaf_nodes->nU : 0;
}

extern "C" zinq_bool _zinqSublist_Subject(_zinqSublistNode node, zinq_u8 *buffer,
                                          int size) noexcept
{
    if (node == nullptr || _zinqSubject_Create(buffer, size) < 0) return ZINQ_FALSE;
    return appendPath(node, buffer, size) ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_u32 _zinqSublist_RemoveEx(_zinqSublist tree, const zinq_u8 *subject, void *item,
                                          zinq_u32 *remaining) noexcept
{
    if (tree == nullptr || subject == nullptr) return 0;
    int count = countOf(subject);
    if (count == 0) return 0;
    _zinqSublistLevel level = tree->root;
    _zinqSublistNode node = nullptr;
    const zinq_u8 *t = firstToken(subject);
    for (int i = 0; i < count; ++i, t = nextToken(t)) {
        if (level == nullptr) return 0;
        node = lookup(tree, level, t);  // "*" and ">" find the wildcard nodes by their text
        if (node == nullptr) return 0;
        level = node->next_level;
    }
    _zinqDpa items = node->leaf_nodes;
    if (items == nullptr) return 0;
    zinq_u32 removed;
    if (item == nullptr) {
        removed = items->nU;
        node->leaf_nodes = _zinqDpa_Destroy(items);
    } else if (_zinqDpa_Remove(items, item) < 0) {
        if (remaining != nullptr) *remaining = items->nU;
        return 0;
    } else {
        removed = 1;
        if (items->nU == 0) node->leaf_nodes = _zinqDpa_Destroy(items);
    }
    itemsChanged(node);
    tree->entries -= removed;
    if (remaining != nullptr) *remaining = node->leaf_nodes != nullptr ? node->leaf_nodes->nU : 0;
    if (node->leaf_nodes == nullptr && node->next_level == nullptr) prune(tree, node);
    return removed;
}

extern "C" zinq_u32 _zinqSublist_Remove(_zinqSublist tree, const zinq_u8 *subject,
                                        void *item) noexcept
{
    return _zinqSublist_RemoveEx(tree, subject, item, nullptr);
}

extern "C" _zinqDpa _zinqSublist_Get(_zinqSublist tree, const zinq_u8 *subject) noexcept
{
    if (tree == nullptr || subject == nullptr) return nullptr;
    tree->result->nU = 0;
    int count = countOf(subject);
    if (count == 0) return nullptr;
    Argument a;
    startArgument(a, tree, subject);
    getWalk(a, tree->root, firstToken(subject), 0);
    return resultOrNull(tree);
}

extern "C" _zinqDpa _zinqSublist_GetNarrow(_zinqSublist tree, const zinq_u8 *subject) noexcept
{
    if (tree == nullptr || subject == nullptr) return nullptr;
    tree->result->nU = 0;
    int count = countOf(subject);
    if (count == 0) return nullptr;
    Argument a;
    startArgument(a, tree, subject);
    narrowWalk(a, tree->root, firstToken(subject), 0);
    return resultOrNull(tree);
}

extern "C" _zinqDpa _zinqSublist_GetLiteral(_zinqSublist tree, const zinq_u8 *subject) noexcept
{
    if (tree == nullptr || subject == nullptr) return nullptr;
    int count = countOf(subject);
    if (count == 0) return nullptr;
    _zinqSublistLevel level = tree->root;
    _zinqSublistNode node = nullptr;
    const zinq_u8 *t = firstToken(subject);
    for (int i = 0; i < count; ++i, t = nextToken(t)) {
        if (level == nullptr) return nullptr;
        node = lookup(tree, level, t);
        if (node == nullptr) return nullptr;
        level = node->next_level;
    }
    return node->leaf_nodes;
}

extern "C" _zinqDpa _zinqSublist_All(_zinqSublist tree) noexcept
{
    if (tree == nullptr) return nullptr;
    tree->result->nU = 0;
    addAll(tree, tree->root);
    return resultOrNull(tree);
}

extern "C" int _zinqSublist_Enumerate(_zinqSublist tree, _zinqSublistEnumerateCallback callback,
                                      void *closure) noexcept
{
    if (tree == nullptr || callback == nullptr) return 0;
    EnumerateWalk w{tree, callback, closure, {}};
    _zinqSubject_Create(w.subject, sizeof w.subject);
    enumerateLevel(w, tree->root);
    return 0;
}

extern "C" zinq_u32 _zinqSublist_Count(_zinqSublist tree) noexcept
{
    return tree != nullptr ? tree->entries : 0;
}
