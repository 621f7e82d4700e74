// Chained hash tables, one per key type. All share one design: a power-of-two slot array
// (a requested count is rounded up; 0 is refused), new entries at the front of their chain,
// the slot array doubled before a new key is added once nU has reached nA, never shrunk.
// None locks: the owner holds its own lock around every call, lookups included, because a
// lookup can run while an insert regrows the slot array. The only removal allowed during an
// iteration is the iterator's own RemoveCurrent; an insertion invalidates the iteration.
#pragma once

#include "libqz/base/dpa.h"
#include "libqz/base/pool.h"
#include "zinq/status.h"
#include "zinq/types.h"

// ---- Byte keys -------------------------------------------------------------------------------

// Bit 31 of keyLen: the entry owns a copy of its key, freed with the entry.
#define ZINQHASH_KEY_OWNED 0x80000000u

typedef struct __zinqHashEntry {
    struct __zinqHashEntry *next;
    void *item;       // never NULL
    const void *key;
    zinq_u32 keyLen;  // bytes in bits 0 .. 30, ZINQHASH_KEY_OWNED in bit 31
    zinq_u32 keyHash; // kept so that growth never re-reads keys
    struct _zinqPoolBlockRec_tag *block; // pool block of the entry; written by the pool only
} __zinqHashEntry;

typedef struct __zinqHash {
    zinq_u32 nA;   // slots, a power of two
    zinq_u32 nU;   // entries
    zinq_u32 mask; // nA - 1
    __zinqHashEntry **slots;
    _zinqPool hashPool;  // pool of this record; NULL: heap (same for the three below)
    _zinqPool entryPool; // pool of the entries
    _zinqPool keyPool;   // pool of key copies short enough for its chunks
    _zinqPool slotPool;  // pool of one-slot arrays, used while nA is 1
    struct _zinqPoolBlockRec_tag *block; // pool block of this record; written by the pool only
} __zinqHash;
typedef __zinqHash *_zinqHash;

typedef struct __zinqHashIterator {
    zinq_u32 index;          // next slot to scan
    __zinqHashEntry *entry;  // current entry
    __zinqHashEntry **prev;  // the link that points at the current entry
    _zinqHash hash;
    zinq_bool noAdvance;     // set by RemoveCurrent: the next step stays on *prev
} __zinqHashIterator;

ZINQ_EXTERN_C_BEGIN

// Makes each pool whose out pointer is given: records, entries, key copies of chunk
// `maxKeySize` (keys of up to maxKeySize - sizeof(void *) bytes fit), one-slot arrays.
// ZINQ_NO_MEMORY (nothing made) or ZINQ_INVALID_ARG for a key chunk too small to hold a key.
zinq_status _zinqHash_CreatePools(_zinqPool *hashPool, _zinqPool *entryPool, zinq_u32 maxKeySize,
                                  _zinqPool *keyPool, _zinqPool *slotPool) noexcept;
// Heap table; NULL for 0 slots or when out of memory.
_zinqHash _zinqHash_Create(zinq_u32 slots) noexcept;
// As _zinqHash_Create with the given pools, any of them NULL.
_zinqHash _zinqHash_CreatePooled(zinq_u32 slots, _zinqPool hashPool, _zinqPool entryPool,
                                 _zinqPool keyPool, _zinqPool slotPool) noexcept;
// Frees every entry and owned key copy, the slots and the record. Accepts NULL.
void _zinqHash_Destroy(_zinqHash hash) noexcept;
// 32-bit hash of a byte key, never 0 (so 0 can stand for "compute it").
zinq_u32 _zinqHash_KeyHash(const void *key, zinq_u32 keyLen) noexcept;
// Item of the entry with the same key bytes, NULL when absent. keyLen 0: strlen of the key;
// keyHash 0: computed here.
void *_zinqHash_Get(_zinqHash hash, const void *key, zinq_u32 keyLen, zinq_u32 keyHash) noexcept;
// As _zinqHash_Get, skipping the entry whose key pointer is `key` itself.
void *_zinqHash_GetOther(_zinqHash hash, const void *key, zinq_u32 keyLen,
                         zinq_u32 keyHash) noexcept;
// Sets the key to `item`, or removes it when `item` is NULL (false when absent). A new entry
// owns a copy of the key when `copyKey`, else keeps the caller's pointer, which must then stay
// valid while the entry exists. False when out of memory, the table unchanged.
zinq_bool _zinqHash_Set(_zinqHash hash, const void *key, zinq_u32 keyLen, zinq_u32 keyHash,
                        zinq_bool copyKey, void *item) noexcept;
void _zinqHash_IteratorInit(_zinqHash hash, __zinqHashIterator *iterator) noexcept;
// Next entry (slot order, newest first in a slot); false at the end. Out pointers optional;
// `keyLen` without the ownership bit.
zinq_bool _zinqHash_NextEx(__zinqHashIterator *iterator, const void **key, zinq_u32 *keyLen,
                           void **item) noexcept;
zinq_bool _zinqHash_Next(__zinqHashIterator *iterator, const void **key, void **item) noexcept;
// Unlinks and frees the current entry; the next step returns the entry that followed it.
void _zinqHash_RemoveCurrent(__zinqHashIterator *iterator) noexcept;
// Replaces key and item of the current entry in place; the new key must have the same bytes.
// With `copyKey` a new copy is made first (false when that fails).
zinq_bool _zinqHash_SetCurrent(__zinqHashIterator *iterator, const void *key, zinq_u32 keyLen,
                               zinq_bool copyKey, void *item) noexcept;

ZINQ_EXTERN_C_END

// ---- Status results of the five tables below -------------------------------------------------
// ZINQ_OK; ZINQ_INVALID_ARG for a NULL table on a Get or an Empty; ZINQ_NOT_FOUND when a Get
// finds nothing; ZINQ_NO_MEMORY when growth or a new entry fails (table unchanged). Set and
// Remove expect a table, except those of _zinqStringHash, which refuse a NULL table or key.
// Destroy accepts NULL and returns NULL.

// ---- 32-bit keys to pointers; a key is set once ----------------------------------------------

typedef struct __zinqU32HashEntry {
    struct __zinqU32HashEntry *next;
    void *value;
    zinq_u32 key;
} __zinqU32HashEntry;

typedef struct __zinqU32Hash {
    zinq_u32 nA;
    zinq_u32 nU;
    zinq_u32 mask;
    __zinqU32HashEntry **slots;
} __zinqU32Hash;
typedef __zinqU32Hash *_zinqU32Hash;

typedef struct __zinqU32HashIterator {
    zinq_u32 index;
    __zinqU32HashEntry *entry;
    __zinqU32HashEntry **prev;
    _zinqU32Hash hash;
    zinq_bool noAdvance;
} __zinqU32HashIterator;

ZINQ_EXTERN_C_BEGIN
_zinqU32Hash _zinqU32Hash_Create(zinq_u32 slots) noexcept;
_zinqU32Hash _zinqU32Hash_Destroy(_zinqU32Hash hash) noexcept;
zinq_status _zinqU32Hash_Get(_zinqU32Hash hash, zinq_u32 key, void **value) noexcept;
// ZINQ_NOT_PERMITTED when the key exists; its value stays.
zinq_status _zinqU32Hash_Set(_zinqU32Hash hash, zinq_u32 key, void *value) noexcept;
// The removed value through the optional `value`; ZINQ_INVALID_ARG when the key is absent.
zinq_status _zinqU32Hash_Remove(_zinqU32Hash hash, zinq_u32 key, void **value) noexcept;
void _zinqU32Hash_IteratorInit(_zinqU32Hash hash, __zinqU32HashIterator *iterator) noexcept;
zinq_bool _zinqU32Hash_Next(__zinqU32HashIterator *iterator, zinq_u32 *key, void **value) noexcept;
void _zinqU32Hash_RemoveCurrent(__zinqU32HashIterator *iterator) noexcept;
ZINQ_EXTERN_C_END

// ---- 64-bit keys to pointers; a key's slot comes from its low 32 bits ------------------------

typedef struct __zinqU64HashEntry {
    struct __zinqU64HashEntry *next;
    void *value;
    zinq_u64 key;
} __zinqU64HashEntry;

typedef struct __zinqU64Hash {
    zinq_u32 nA;
    zinq_u32 nU;
    zinq_u64 mask; // high half 0
    __zinqU64HashEntry **slots;
} __zinqU64Hash;
typedef __zinqU64Hash *_zinqU64Hash;

typedef struct __zinqU64HashIterator {
    zinq_u32 index;
    __zinqU64HashEntry *entry;
    __zinqU64HashEntry **prev;
    _zinqU64Hash hash;
    zinq_bool noAdvance;
} __zinqU64HashIterator;

ZINQ_EXTERN_C_BEGIN
_zinqU64Hash _zinqU64Hash_Create(zinq_u32 slots) noexcept;
_zinqU64Hash _zinqU64Hash_Destroy(_zinqU64Hash hash) noexcept;
zinq_status _zinqU64Hash_Get(_zinqU64Hash hash, zinq_u64 key, void **value) noexcept;
// Replaces the value of an existing key.
zinq_status _zinqU64Hash_Set(_zinqU64Hash hash, zinq_u64 key, void *value) noexcept;
// ZINQ_OK whether or not the key was there.
zinq_status _zinqU64Hash_Remove(_zinqU64Hash hash, zinq_u64 key) noexcept;
// Removes every entry.
zinq_status _zinqU64Hash_Empty(_zinqU64Hash hash) noexcept;
void _zinqU64Hash_IteratorInit(_zinqU64Hash hash, __zinqU64HashIterator *iterator) noexcept;
zinq_bool _zinqU64Hash_Next(__zinqU64HashIterator *iterator, zinq_u64 *key, void **value) noexcept;
void _zinqU64Hash_RemoveCurrent(__zinqU64HashIterator *iterator) noexcept;
ZINQ_EXTERN_C_END

// ---- 32-bit keys to 32-bit values, emptied in constant time ----------------------------------
// Every entry carries the map version it was written in; entries of an older version are
// stale and count as absent. In every chain the current entries stand before the stale ones.

typedef struct __zinqI32MapEntry {
    struct __zinqI32MapEntry *next;
    zinq_i32 value;
    zinq_i32 key;
    zinq_u32 version;
    struct _zinqPoolBlockRec_tag *block; // pool block of the entry; written by the pool only
} __zinqI32MapEntry;

typedef struct __zinqI32Map {
    zinq_u32 nA;
    zinq_u32 nU;      // current entries
    zinq_u32 mask;
    zinq_u32 version; // raised by every Empty
    __zinqI32MapEntry **slots;
    _zinqDpa entries; // spare entries, kept when the version wraps; NULL until then
    _zinqPool mapPool;   // pool of this record; NULL: heap (same for the two below)
    _zinqPool entryPool;
    _zinqPool slotPool;  // one-slot arrays, used while nA is 1
    struct _zinqPoolBlockRec_tag *block; // pool block of this record; written by the pool only
} __zinqI32Map;
typedef __zinqI32Map *_zinqI32Map;

typedef struct __zinqI32MapIterator {
    zinq_u32 index;
    __zinqI32MapEntry *entry;
    __zinqI32MapEntry **prev;
    _zinqI32Map map;
    zinq_bool noAdvance;
} __zinqI32MapIterator;

ZINQ_EXTERN_C_BEGIN
// Makes each pool whose out pointer is given: records, entries, one-slot arrays.
zinq_status _zinqI32Map_CreatePools(_zinqPool *mapPool, _zinqPool *entryPool,
                                    _zinqPool *slotPool) noexcept;
_zinqI32Map _zinqI32Map_Create(zinq_u32 slots) noexcept;
_zinqI32Map _zinqI32Map_CreatePooled(zinq_u32 slots, _zinqPool mapPool, _zinqPool entryPool,
                                     _zinqPool slotPool) noexcept;
_zinqI32Map _zinqI32Map_Destroy(_zinqI32Map map) noexcept;
// Every key becomes absent; no entry is freed.
zinq_status _zinqI32Map_Empty(_zinqI32Map map) noexcept;
zinq_status _zinqI32Map_Get(_zinqI32Map map, zinq_i32 key, zinq_i32 *value) noexcept;
zinq_status _zinqI32Map_Set(_zinqI32Map map, zinq_i32 key, zinq_i32 value) noexcept;
zinq_status _zinqI32Map_Remove(_zinqI32Map map, zinq_i32 key) noexcept;
void _zinqI32Map_IteratorInit(_zinqI32Map map, __zinqI32MapIterator *iterator) noexcept;
zinq_bool _zinqI32Map_Next(__zinqI32MapIterator *iterator, zinq_i32 *key, zinq_i32 *value) noexcept;
void _zinqI32Map_RemoveCurrent(__zinqI32MapIterator *iterator) noexcept;
ZINQ_EXTERN_C_END

// ---- Occupied-slot list ------------------------------------------------------------------------
// The two tables below link the slots whose chain is not empty, newest first, so that emptying
// and iterating cost time in the entries, not the slots. Each has one built-in iterator.

// ---- Pointer keys to pointers or 32-bit integers ---------------------------------------------

typedef struct _zinqVoidMapEntry_tag {
    struct _zinqVoidMapEntry_tag *next;
    void *value; // a pointer, or a 32-bit integer for the operations without Void
    const void *key;
    struct _zinqPoolBlockRec_tag *block; // pool block of the entry; written by the pool only
} _zinqVoidMapEntry;

typedef struct _zinqVoidMapSlot_tag {
    struct _zinqVoidMapSlot_tag *previous;
    struct _zinqVoidMapSlot_tag *next;
    _zinqVoidMapEntry *entry; // chain head
} _zinqVoidMapSlot;

typedef struct _zinqVoidMap {
    zinq_u32 nA;
    zinq_u32 nU;
    zinq_u32 mask;
    _zinqVoidMapSlot *slots;
    _zinqVoidMapSlot *firstSlot;         // head of the occupied-slot list
    _zinqVoidMapSlot *currentSlot;       // iterator: slot being walked
    _zinqVoidMapEntry *currentEntry;     // iterator: entry last returned
    _zinqVoidMapEntry **previousEntry;   // iterator: the link that points at it
    _zinqPool entryPool;                 // shared entry pool, or NULL for the heap
    zinq_bool noAdvance;
} _zinqVoidMap;

ZINQ_EXTERN_C_BEGIN
zinq_status _zinqVoidMap_CreatePool(_zinqPool *entryPool) noexcept;
_zinqVoidMap *_zinqVoidMap_Create(zinq_u32 slots) noexcept;
_zinqVoidMap *_zinqVoidMap_CreatePooled(zinq_u32 slots, _zinqPool entryPool) noexcept;
_zinqVoidMap *_zinqVoidMap_Destroy(_zinqVoidMap *map) noexcept;
zinq_status _zinqVoidMap_Empty(_zinqVoidMap *map) noexcept;
zinq_status _zinqVoidMap_GetVoid(_zinqVoidMap *map, const void *key, void **value) noexcept;
zinq_status _zinqVoidMap_Get(_zinqVoidMap *map, const void *key, zinq_i32 *value) noexcept;
zinq_status _zinqVoidMap_SetVoid(_zinqVoidMap *map, const void *key, void *value) noexcept;
zinq_status _zinqVoidMap_Set(_zinqVoidMap *map, const void *key, zinq_i32 value) noexcept;
zinq_status _zinqVoidMap_Remove(_zinqVoidMap *map, const void *key) noexcept;
void _zinqVoidMap_ResetIterator(_zinqVoidMap *map) noexcept;
zinq_bool _zinqVoidMap_NextVoid(_zinqVoidMap *map, const void **key, void **value) noexcept;
zinq_bool _zinqVoidMap_Next(_zinqVoidMap *map, const void **key, zinq_i32 *value) noexcept;
void _zinqVoidMap_RemoveCurrent(_zinqVoidMap *map) noexcept;
void _zinqVoidMap_SetCurrentVoid(_zinqVoidMap *map, void *value) noexcept;
void _zinqVoidMap_SetCurrent(_zinqVoidMap *map, zinq_i32 value) noexcept;
ZINQ_EXTERN_C_END

// ---- String keys (copied) to pointers ----------------------------------------------------------

typedef struct _zinqStringHashEntry_tag {
    struct _zinqStringHashEntry_tag *next;
    void *value;
    char *key;          // owned copy
    zinq_u32 keyLength; // without the NUL
} _zinqStringHashEntry;

typedef struct _zinqStringHashSlot_tag {
    struct _zinqStringHashSlot_tag *previous;
    struct _zinqStringHashSlot_tag *next;
    _zinqStringHashEntry *entry; // chain head
} _zinqStringHashSlot;

typedef struct _zinqStringHash {
    zinq_u32 nA;
    zinq_u32 nU;
    zinq_u32 mask;
    _zinqStringHashSlot *slots;
    _zinqStringHashSlot *firstSlot;
    _zinqStringHashSlot *currentSlot;
    _zinqStringHashEntry *currentEntry;
    _zinqStringHashEntry **previousEntry;
    zinq_bool noAdvance;
} _zinqStringHash;

ZINQ_EXTERN_C_BEGIN
_zinqStringHash *_zinqStringHash_Create(zinq_u32 slots) noexcept;
_zinqStringHash *_zinqStringHash_Destroy(_zinqStringHash *hash) noexcept;
zinq_status _zinqStringHash_Empty(_zinqStringHash *hash) noexcept;
zinq_status _zinqStringHash_Get(_zinqStringHash *hash, const char *key, void **value) noexcept;
zinq_status _zinqStringHash_Set(_zinqStringHash *hash, const char *key, void *value) noexcept;
zinq_status _zinqStringHash_Remove(_zinqStringHash *hash, const char *key) noexcept;
void _zinqStringHash_ResetIterator(_zinqStringHash *hash) noexcept;
zinq_bool _zinqStringHash_Next(_zinqStringHash *hash, const char **key, void **value) noexcept;
void _zinqStringHash_RemoveCurrent(_zinqStringHash *hash) noexcept;
ZINQ_EXTERN_C_END
