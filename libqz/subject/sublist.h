// Subscription tree: maps wire subjects, literal or with the wildcards "*" and ">", to opaque
// items (listeners, client records, permission entries) and answers which registrations can
// match, or cover, a given subject or pattern.
//
// A trie with one level per token position. Each level holds its token nodes, the "*" and ">"
// nodes included, in an open-addressed table keyed by the token's characters, and points at
// the two wildcard nodes directly as well; a node holds the items registered with exactly the
// subject that ends there and the level of the next position.
//
// A match makes one key per token of the argument and then reads, per level, the level
// record; in a level of several nodes one line of tag bytes (7 bits of each slot's hash),
// and only where a tag agrees the slot (hash and length beside the node pointer); and the
// node it finds, whose short token and single item are kept inside it. Most levels hold one
// node, in a slot of the level record itself.
//
// No lock: every query empties and refills the tree's one result array, so even two queries
// conflict. The owner (a transport, a daemon network, a trace module) serialises every call
// under its own lock and uses a returned array before its next call on the same tree.
#pragma once

#include "libqz/base/dpa.h"
#include "libqz/base/pool.h"
#include "zinq/types.h"

typedef struct __zinqSublistNode *_zinqSublistNode;
typedef struct __zinqSublistLevel *_zinqSublistLevel;

// One slot of a level's table; node NULL: free.
typedef struct __zinqSublistSlot {
    zinq_u64 key;  // hash of the node's token characters | their count << 32 (sublist.cpp)
    _zinqSublistNode node;
} __zinqSublistSlot;

// The nodes of a level: linear probing over a power-of-two slot array, at most half full once
// it has more than the level's own slot, followed by one tag byte per slot; never shrunk.
typedef struct __zinqSublistTable {
    zinq_u32 nU;                // nodes
    zinq_u32 mask;              // slots - 1; 0 while the level's own slot `one` is the array
    __zinqSublistSlot *slots;   // &level->one, a chunk of a slot pool, or heap
} __zinqSublistTable;

// One set of alternatives at one token position.
struct __zinqSublistLevel {
    _zinqSublistNode pwc_node;  // the node of "*" here, or NULL
    _zinqSublistNode fwc_node;  // the node of ">" here, or NULL
    __zinqSublistTable nodes;   // every node here, "*" and ">" under their text
    __zinqSublistSlot one;      // the slot array of a level that has held at most one node
    struct _zinqPoolBlockRec_tag *block;  // pool block of this record; written by the pool only
};

// Tokens of up to this many bytes, NUL included, are kept inside their node.
#define ZINQSUBLIST_INLINE_TOKEN 16

// One token at one position. What a match reads (the next level, the single item and the
// first 8 characters) lies in the first 24 bytes, within one cache line for 3 of the 4 places
// a 16-byte aligned record can start.
struct __zinqSublistNode {
    _zinqSublistLevel next_level;  // level of the following position, or NULL
    void *single;  // the item while leaf_nodes holds exactly one, else NULL: a match reads it here
    char chars[ZINQSUBLIST_INLINE_TOKEN];  // the token when it fits, with its NUL
    // Items registered with exactly the subject that ends here, or NULL. Kept in the order
    // added, except that a removal moves the last item into the removed one's place. Only the
    // tree changes it.
    _zinqDpa leaf_nodes;
    char *token;              // the token characters with their NUL: `chars` or a copy
    _zinqSublistNode parent;  // node of the previous position, NULL at the root level
    struct _zinqPoolBlockRec_tag *block;  // pool block of this record; written by the pool only
};

// The eight pools of a pooled tree, in this order; see _zinqSublist_CreatePools. The three
// table pools hold the slot arrays of levels past their own slot: 16, 8 and 4 slots; larger
// arrays come from the heap.
enum {
    ZINQSUBLIST_LEVEL_POOL,
    ZINQSUBLIST_NODE_POOL,
    ZINQSUBLIST_TOKEN_POOL,
    ZINQSUBLIST_HASH_POOL,        // 16-slot arrays
    ZINQSUBLIST_HASH_ENTRY_POOL,  // 8-slot arrays
    ZINQSUBLIST_HASH_SLOT_POOL,   // 4-slot arrays
    ZINQSUBLIST_DPA_POOL,
    ZINQSUBLIST_DPA_SLOT_POOL,
    ZINQSUBLIST_POOL_COUNT
};

// Token copies too long for their node and of up to this many bytes, NUL included, come from
// the token pool; longer ones from the heap.
#define ZINQSUBLIST_POOLED_TOKEN 32

typedef struct __zinqSublist {
    _zinqSublistLevel root;  // the first level; always exists
    _zinqDpa result;         // refilled by every query and returned; valid until the next one
    zinq_u32 entries;        // registrations, duplicates included
    // The pools of a pooled tree, NULL in a plain tree.
    _zinqPool levelPool;
    _zinqPool nodePool;
    _zinqPool tokenPool;
    _zinqPool hashPool;
    _zinqPool hashEntryPool;
    _zinqPool hashSlotPool;
    _zinqPool dpaPool;
    _zinqPool dpaSlotPool;
    zinq_bool ownPools;  // the tree made its pools and destroys them with itself
    zinq_u64 seed;       // of the tokens' hashes
    zinq_u32 depth;      // most tokens a registration has had: the levels a query may meet
} __zinqSublist;
typedef __zinqSublist *_zinqSublist;

// Called by _zinqSublist_Enumerate for each node that holds items, with the node's wire
// subject, its item array (for reading) and the closure; answers an item to remove from that
// node, or NULL. It must not call other operations on the same tree.
typedef void *(*_zinqSublistEnumerateCallback)(const zinq_u8 *subject, _zinqDpa items,
                                               void *closure);

ZINQ_EXTERN_C_BEGIN

// Empty tree whose parts all come from the heap; NULL when out of memory.
_zinqSublist _zinqSublist_Create(void) noexcept;
// Empty tree with eight pools of its own; NULL when a pool or the tree cannot be made.
_zinqSublist _zinqSublist_CreatePooled(void) noexcept;
// Eight pools (ZINQSUBLIST_POOL_COUNT, in the order above) that several trees can share;
// NULL on failure, with nothing left behind.
_zinqPool *_zinqSublist_CreatePools(void) noexcept;
// Empty tree on a shared pool list, which must outlive it.
_zinqSublist _zinqSublist_CreatePooledEx(_zinqPool *pools) noexcept;
// Destroys the pools and frees the list; every tree on them must be gone. Accepts NULL.
void _zinqSublist_DestroyPools(_zinqPool *pools) noexcept;
// Frees every part of the tree (not the items), the pools when owned. Accepts NULL; NULL.
_zinqSublist _zinqSublist_Destroy(_zinqSublist tree) noexcept;

// Registers a non-NULL item under a subject of at least one token (">" last); false on
// failure, when nodes made on the way stay, empty. *node, when given, receives the subject's
// node.
zinq_bool _zinqSublist_InsertEx(_zinqSublist tree, const zinq_u8 *subject, void *item,
                                _zinqSublistNode *node) noexcept;
zinq_bool _zinqSublist_Insert(_zinqSublist tree, const zinq_u8 *subject, void *item) noexcept;
// Items registered at a node that _zinqSublist_InsertEx gave.
zinq_u32 _zinqSublist_SameSubjectCount(_zinqSublistNode node) noexcept;
// The node's wire subject, rebuilt from its parents; false when it does not fit.
zinq_bool _zinqSublist_Subject(_zinqSublistNode node, zinq_u8 *buffer, int size) noexcept;

// Removes one registration of item (NULL: all items) at exactly this token path, "*" and ">"
// taken as text; the number removed. *remaining, when given, receives the items still there
// (not written when the path or its items do not exist). Empty nodes and levels on the path
// are pruned; the root level stays.
zinq_u32 _zinqSublist_RemoveEx(_zinqSublist tree, const zinq_u8 *subject, void *item,
                               zinq_u32 *remaining) noexcept;
zinq_u32 _zinqSublist_Remove(_zinqSublist tree, const zinq_u8 *subject, void *item) noexcept;

// Items of every registration that can match some subject the argument matches, once per
// registration: at every position ">" registrations first, then the "*" branch, then the
// literal branch; at the last position ">", literal, "*"; where the argument holds "*" or ">",
// the level's nodes in table order. The result array, or NULL for none.
//
// Table order: the order in which a level's nodes sit in its slot array, as the queries, All
// and Enumerate visit them; it follows the tokens' hashes and changes as the level grows.
_zinqDpa _zinqSublist_Get(_zinqSublist tree, const zinq_u8 *subject) noexcept;
// Items of every registration that matches every subject the argument matches (see
// _zinqSubject_IsContainedBy); at every position ">" first, then "*", then the literal. The
// result array, or NULL for none.
_zinqDpa _zinqSublist_GetNarrow(_zinqSublist tree, const zinq_u8 *subject) noexcept;
// The node's own item array at exactly this token path ("*" and ">" taken as text), for
// reading; NULL when there is no such node.
_zinqDpa _zinqSublist_GetLiteral(_zinqSublist tree, const zinq_u8 *subject) noexcept;
// Every item, depth first, each level in table order; the result array, or NULL when there is
// none.
_zinqDpa _zinqSublist_All(_zinqSublist tree) noexcept;
// Calls callback once for every node that holds items, a node before its descendants, each
// level in table order, and removes the item it answers; prunes what is left empty on the
// way. Returns 0.
int _zinqSublist_Enumerate(_zinqSublist tree, _zinqSublistEnumerateCallback callback,
                           void *closure) noexcept;
// Registrations in the tree.
zinq_u32 _zinqSublist_Count(_zinqSublist tree) noexcept;

ZINQ_EXTERN_C_END
