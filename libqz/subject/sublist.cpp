// Subscription tree. Records come from the tree's pools when it has them, else from the heap;
// all allocation goes through takeRecord/giveRecord and the token-copy pair below.
#include "libqz/subject/sublist.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "libqz/subject/subject.h"

namespace {

constexpr int kHeader = 3;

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

// Key length of a token in a level's hash: its characters and the NUL.
inline zinq_u32 keyLenOf(const zinq_u8 *t)
{
    return t[0] - 1u;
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

// Copy of a token's characters and NUL (keyLen bytes); short copies from the token pool.
char *takeToken(_zinqSublist tree, const zinq_u8 *t)
{
    size_t n = keyLenOf(t);
    void *copy = tree->tokenPool != nullptr && n <= ZINQSUBLIST_POOLED_TOKEN
                     ? _zinqPool_GetReal(tree->tokenPool, __FILE__, __LINE__)
                     : malloc(n);
    if (copy == nullptr) return nullptr;
    auto *token = static_cast<char *>(copy);
    memcpy(token, charsOf(t), n - 1);
    token[n - 1] = '\0';
    return token;
}

// Where a copy came from follows from its length, which insert keeps free of inner NULs.
void giveToken(_zinqSublist tree, char *token)
{
    if (tree->tokenPool != nullptr && strlen(token) + 1 <= ZINQSUBLIST_POOLED_TOKEN)
        _zinqPool_ReturnReal(tree->tokenPool, token, __FILE__, __LINE__);
    else
        free(token);
}

inline zinq_u32 tokenKeyLen(const char *token)
{
    return static_cast<zinq_u32>(strlen(token)) + 1;
}

inline bool hasItems(_zinqSublistNode node)
{
    return node->leaf_nodes != nullptr && node->leaf_nodes->nU > 0;
}

_zinqSublistLevel makeLevel(_zinqSublist tree)
{
    auto *level = takeRecord<__zinqSublistLevel>(tree->levelPool);
    if (level == nullptr) return nullptr;
    level->nodes =
        _zinqHash_CreatePooled(1, tree->hashPool, tree->hashEntryPool, nullptr, tree->hashSlotPool);
    if (level->nodes == nullptr) {
        giveRecord(tree->levelPool, level);
        return nullptr;
    }
    return level;
}

// The node's items array (not the items), its token copy and the record. The node must be out
// of its level already and have no next level.
void destroyNode(_zinqSublist tree, _zinqSublistNode node)
{
    _zinqDpa_Destroy(node->leaf_nodes);
    giveToken(tree, node->token);
    giveRecord(tree->nodePool, node);
}

// A level with every node and level under it.
void destroyLevel(_zinqSublist tree, _zinqSublistLevel level)
{
    __zinqHashIterator it;
    _zinqHash_IteratorInit(level->nodes, &it);
    void *item;
    while (_zinqHash_Next(&it, nullptr, &item)) {
        auto node = static_cast<_zinqSublistNode>(item);
        if (node->next_level != nullptr) destroyLevel(tree, node->next_level);
        node->next_level = nullptr;
        destroyNode(tree, node);
    }
    _zinqHash_Destroy(level->nodes);
    giveRecord(tree->levelPool, level);
}

// Takes node out of its level: the hash entry and the wildcard pointer.
void unlinkNode(_zinqSublistLevel level, _zinqSublistNode node)
{
    _zinqHash_Set(level->nodes, node->token, tokenKeyLen(node->token), 0, ZINQ_FALSE, nullptr);
    if (level->pwc_node == node) level->pwc_node = nullptr;
    if (level->fwc_node == node) level->fwc_node = nullptr;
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
        unlinkNode(level, node);
        destroyNode(tree, node);
        if (level == tree->root || level->nodes->nU > 0) return;
        _zinqHash_Destroy(level->nodes);
        giveRecord(tree->levelPool, level);
        parent->next_level = nullptr;
        if (parent->leaf_nodes != nullptr) return;  // items, or an array an insert left empty
        node = parent;
    }
}

_zinqSublistNode lookup(_zinqSublistLevel level, const zinq_u8 *t)
{
    return static_cast<_zinqSublistNode>(
        _zinqHash_Get(level->nodes, charsOf(t), keyLenOf(t), 0));
}

// ---- queries ----

// Appends the items of node; false when the result array cannot grow.
bool addItems(_zinqSublist tree, _zinqSublistNode node)
{
    if (node == nullptr || node->leaf_nodes == nullptr) return true;
    _zinqDpa items = node->leaf_nodes;
    for (zinq_u32 i = 0; i < items->nU; ++i)
        if (!_zinqDpa_Add(tree->result, items->a[i])) return false;
    return true;
}

// The items of every node of level and of all their descendants, each node before its next
// level; false once the result array cannot grow.
bool addAll(_zinqSublist tree, _zinqSublistLevel level)
{
    __zinqHashIterator it;
    _zinqHash_IteratorInit(level->nodes, &it);
    void *item;
    while (_zinqHash_Next(&it, nullptr, &item)) {
        auto node = static_cast<_zinqSublistNode>(item);
        if (!addItems(tree, node)) return false;
        if (node->next_level != nullptr && !addAll(tree, node->next_level)) return false;
    }
    return true;
}

// Walk of _zinqSublist_Get from level with the argument's token t, i of count. False when a
// wildcard walk stopped because the result array could not grow.
bool getWalk(_zinqSublist tree, _zinqSublistLevel level, const zinq_u8 *t, int i, int count)
{
    for (;;) {
        bool last = i == count - 1;
        if (isFwc(t)) return addAll(tree, level);
        if (isPwc(t)) {
            __zinqHashIterator it;
            _zinqHash_IteratorInit(level->nodes, &it);
            void *item;
            while (_zinqHash_Next(&it, nullptr, &item)) {
                auto node = static_cast<_zinqSublistNode>(item);
                if (last || node == level->fwc_node) {
                    if (!addItems(tree, node)) return false;
                } else if (node->next_level != nullptr) {
                    if (!getWalk(tree, node->next_level, nextToken(t), i + 1, count))
                        return false;
                }
            }
            return true;
        }
        // A literal: ">" registrations first, then the "*" branch, then the literal branch.
        _zinqSublistNode literal = lookup(level, t);
        _zinqSublistNode pwc = level->pwc_node;
        addItems(tree, level->fwc_node);
        if (last) {
            addItems(tree, literal);
            addItems(tree, pwc);
            return true;
        }
        bool pwcGoesOn = pwc != nullptr && pwc->next_level != nullptr;
        if (literal != nullptr && literal->next_level != nullptr) {
            if (pwcGoesOn) getWalk(tree, pwc->next_level, nextToken(t), i + 1, count);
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
void narrowWalk(_zinqSublist tree, _zinqSublistLevel level, const zinq_u8 *t, int i, int count)
{
    for (;;) {
        bool last = i == count - 1;
        addItems(tree, level->fwc_node);  // ">" covers whatever the rest holds
        if (isFwc(t)) return;             // and nothing else covers ">"
        _zinqSublistNode pwc = level->pwc_node;
        if (pwc != nullptr) {
            if (last)
                addItems(tree, pwc);
            else if (pwc->next_level != nullptr)
                narrowWalk(tree, pwc->next_level, nextToken(t), i + 1, count);
        }
        if (isPwc(t)) return;  // a literal does not cover "*"
        _zinqSublistNode literal = lookup(level, t);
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
    __zinqHashIterator it;
    _zinqHash_IteratorInit(level->nodes, &it);
    void *entry;
    while (_zinqHash_Next(&it, nullptr, &entry)) {
        auto node = static_cast<_zinqSublistNode>(entry);
        zinq_u8 saved[kHeader];
        memcpy(saved, w.subject, kHeader);
        _zinqSubject_AppendToken(w.subject, sizeof w.subject, node->token,
                                 static_cast<int>(tokenKeyLen(node->token) - 1));
        if (hasItems(node)) {
            void *gone = w.callback(w.subject, node->leaf_nodes, w.closure);
            if (gone != nullptr && _zinqDpa_Remove(node->leaf_nodes, gone) >= 0) {
                --tree->entries;
                if (node->leaf_nodes->nU == 0) node->leaf_nodes = _zinqDpa_Destroy(node->leaf_nodes);
            }
        }
        if (node->next_level != nullptr) {
            enumerateLevel(w, node->next_level);
            if (node->next_level->nodes->nU == 0) {
                _zinqHash_Destroy(node->next_level->nodes);
                giveRecord(tree->levelPool, node->next_level);
                node->next_level = nullptr;
            }
        }
        if (node->leaf_nodes == nullptr && node->next_level == nullptr) {
            _zinqHash_RemoveCurrent(&it);
            if (level->pwc_node == node) level->pwc_node = nullptr;
            if (level->fwc_node == node) level->fwc_node = nullptr;
            destroyNode(tree, node);
        }
        memcpy(w.subject, saved, kHeader);
    }
}

bool appendPath(_zinqSublistNode node, zinq_u8 *buffer, int size)
{
    if (node->parent != nullptr && !appendPath(node->parent, buffer, size)) return false;
    return _zinqSubject_AddToken(buffer, size, node->token) >= 0;
}

// Chunk geometry of the pools the tree fills itself; the hash pools come from the hash.
struct PoolShape {
    int index;
    size_t chunkSize;
    size_t offset;  // of the block word
};

constexpr PoolShape kPoolShapes[] = {
    {ZINQSUBLIST_LEVEL_POOL, sizeof(__zinqSublistLevel), offsetof(__zinqSublistLevel, block)},
    {ZINQSUBLIST_NODE_POOL, sizeof(__zinqSublistNode), offsetof(__zinqSublistNode, block)},
    // Token bytes first, the block word behind them.
    {ZINQSUBLIST_TOKEN_POOL, ZINQSUBLIST_POOLED_TOKEN + sizeof(void *), ZINQSUBLIST_POOLED_TOKEN},
    {ZINQSUBLIST_DPA_POOL, sizeof(__zinqDpa), offsetof(__zinqDpa, block)},
    // One-slot item arrays: the slot, then the block word.
    {ZINQSUBLIST_DPA_SLOT_POOL, 2 * sizeof(void *), sizeof(void *)},
};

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
            100, static_cast<zinq_u32>(shape.chunkSize), static_cast<zinq_u32>(shape.offset),
            nullptr, nullptr, 1, 10, __FILE__, __LINE__);
        if (pools[shape.index] == nullptr) ok = false;
    }
    if (ok && _zinqHash_CreatePools(&pools[ZINQSUBLIST_HASH_POOL],
                                    &pools[ZINQSUBLIST_HASH_ENTRY_POOL], 0, nullptr,
                                    &pools[ZINQSUBLIST_HASH_SLOT_POOL]) != ZINQ_OK)
        ok = false;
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
    _zinqSublistLevel level = tree->root;
    _zinqSublistNode parent = nullptr;
    const zinq_u8 *t = firstToken(subject);
    for (int i = 0; i < count; ++i, t = nextToken(t)) {
        // A token with a NUL inside could not be told from a shorter one once copied.
        if (memchr(charsOf(t), 0, keyLenOf(t) - 1) != nullptr) return ZINQ_FALSE;
        _zinqSublistNode node = isFwc(t) ? level->fwc_node
                                : isPwc(t) ? level->pwc_node
                                           : lookup(level, t);
        if (node == nullptr) {
            node = takeRecord<__zinqSublistNode>(tree->nodePool);
            if (node == nullptr) return ZINQ_FALSE;
            node->token = takeToken(tree, t);
            if (node->token == nullptr ||
                !_zinqHash_Set(level->nodes, node->token, keyLenOf(t), 0, ZINQ_FALSE, node)) {
                if (node->token != nullptr) giveToken(tree, node->token);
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
        if (!_zinqDpa_Add(node->leaf_nodes, item)) return ZINQ_FALSE;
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
        node = lookup(level, t);  // "*" and ">" find the wildcard nodes by their text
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
    getWalk(tree, tree->root, firstToken(subject), 0, count);
    return resultOrNull(tree);
}

extern "C" _zinqDpa _zinqSublist_GetNarrow(_zinqSublist tree, const zinq_u8 *subject) noexcept
{
    if (tree == nullptr || subject == nullptr) return nullptr;
    tree->result->nU = 0;
    int count = countOf(subject);
    if (count == 0) return nullptr;
    narrowWalk(tree, tree->root, firstToken(subject), 0, count);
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
        node = lookup(level, t);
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
