// Subscription tree: maps wire subjects, literal or with the wildcards "*" and ">", to opaque
// items (listeners, client records, permission entries) and answers which registrations can
// match, or cover, a given subject or pattern.
//
// A trie with one level per token position. Each level holds its token nodes in a byte-key hash
// (token text with its NUL), the "*" and ">" nodes included, and points at them directly as
// well; a node holds the items registered with exactly the subject that ends there and the level
// of the next position.
//
// No lock: every query empties and refills the tree's one result array, so even two queries
// conflict. The owner (a transport, a daemon network, a trace module) serialises every call
// under its own lock and uses a returned array before its next call on the same tree.
#pragma once

#include "libqz/base/dpa.h"
#include "libqz/base/hash.h"
#include "libqz/base/pool.h"
#include "zinq/types.h"

typedef struct __zinqSublistNode *_zinqSublistNode;
typedef struct __zinqSublistLevel *_zinqSublistLevel;

// One set of alternatives at one token position.
struct __zinqSublistLevel {
    _zinqSublistNode pwc_node;  // the node of "*" here, or NULL
    _zinqSublistNode fwc_node;  // the node of ">" here, or NULL
    _zinqHash nodes;            // token text with NUL -> node; keys point at the node's token
    struct _zinqPoolBlockRec_tag *block;  // pool block of this record; written by the pool only
};

// One token at one position.
struct __zinqSublistNode {
    _zinqSublistLevel next_level;  // level of the following position, or NULL
    // Items registered with exactly the subject that ends here, or NULL. Kept in the order
    // added, except that a removal moves the last item into the removed one's place.
    _zinqDpa leaf_nodes;
    _zinqSublistNode parent;  // node of the previous position, NULL at the root level
    char *token;              // own copy of the token characters with their NUL
    struct _zinqPoolBlockRec_tag *block;  // pool block of this record; written by the pool only
};

// The eight pools of a pooled tree, in this order; see _zinqSublist_CreatePools.
enum {
    ZINQSUBLIST_LEVEL_POOL,
    ZINQSUBLIST_NODE_POOL,
    ZINQSUBLIST_TOKEN_POOL,
    ZINQSUBLIST_HASH_POOL,
    ZINQSUBLIST_HASH_ENTRY_POOL,
    ZINQSUBLIST_HASH_SLOT_POOL,
    ZINQSUBLIST_DPA_POOL,
    ZINQSUBLIST_DPA_SLOT_POOL,
    ZINQSUBLIST_POOL_COUNT
};

// Token copies of up to this many bytes, NUL included, come from the token pool; longer ones
// from the heap.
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
} __zinqSublist;
typedef __zinqSublist *_zinqSublist;

// Called by _zinqSublist_Enumerate for each node that holds items, with the node's wire
// subject, its item array and the closure; answers an item to remove from that node, or NULL.
// It must not call other operations on the same tree.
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
// literal branch; at the last position ">", literal, "*". The result array, or NULL for none.
_zinqDpa _zinqSublist_Get(_zinqSublist tree, const zinq_u8 *subject) noexcept;
// Items of every registration that matches every subject the argument matches (see
// _zinqSubject_IsContainedBy); at every position ">" first, then "*", then the literal. The
// result array, or NULL for none.
_zinqDpa _zinqSublist_GetNarrow(_zinqSublist tree, const zinq_u8 *subject) noexcept;
// The node's own item array at exactly this token path ("*" and ">" taken as text); NULL when
// there is no such node.
_zinqDpa _zinqSublist_GetLiteral(_zinqSublist tree, const zinq_u8 *subject) noexcept;
// Every item, depth first in hash order; the result array, or NULL when there is none.
_zinqDpa _zinqSublist_All(_zinqSublist tree) noexcept;
// Calls callback once for every node that holds items, a node before its descendants, and
// removes the item it answers; prunes what is left empty on the way. Returns 0.
int _zinqSublist_Enumerate(_zinqSublist tree, _zinqSublistEnumerateCallback callback,
                           void *closure) noexcept;
// Registrations in the tree.
zinq_u32 _zinqSublist_Count(_zinqSublist tree) noexcept;

ZINQ_EXTERN_C_END
