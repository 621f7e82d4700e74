// The id registry: dynamic ids from 1001 upwards, fixed ids per type, one table per type.
#include "libqz/runtime/objid.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "libqz/base/log.h"
#include "libqz/runtime/open.h"
#include "libqz/runtime/queue.h"

namespace {

_libzinqGlobalRec &g = __libzinqGlobal__;

constexpr zinq_u32 kFirstDynamicId = ZINQ_ID_PRIVILEGED_MAX + 1;

// The separately allocated id record of a redirected object, with the way back to the
// caller's object (what the table maps to and what the free callback receives).
struct RedirectedIdRec {
    _zinqObjectIdRec rec;
    void *owner;
};

// The id record of an object, following a redirect.
_zinqObjectIdRec *idRec(void *object)
{
    auto *head = static_cast<_zinqObjectIdRec *>(object);
    if ((head->flags.load(std::memory_order_acquire) & ZINQ_OBJECTID_REDIRECT) != 0)
        return static_cast<__zinqObjectIdRedirect *>(object)->object;
    return head;
}

// The table of each type with one of its own, by type code; every other code uses `otherHash`.
constexpr std::atomic<_zinqObjectIdHash> _libzinqGlobalRec::*kTypeTables[] = {
    nullptr,                          // 0: no type
    &_libzinqGlobalRec::eventHash,    // ZINQ_OBJTYPE_EVENT
    &_libzinqGlobalRec::queueHash,    // ZINQ_OBJTYPE_QUEUE
    &_libzinqGlobalRec::qgroupHash,   // ZINQ_OBJTYPE_QUEUEGROUP
    &_libzinqGlobalRec::tportHash,    // ZINQ_OBJTYPE_TRANSPORT
    &_libzinqGlobalRec::dispHash,     // ZINQ_OBJTYPE_DISPATCHER
    &_libzinqGlobalRec::httpHash,     // ZINQ_OBJTYPE_HTTP
};
static_assert(std::size(kTypeTables) == ZINQ_OBJTYPE_HTTP + 1);

bool isDynamic(zinqId id) { return id > ZINQ_ID_PRIVILEGED_MAX; }

// ---- look-ups without the table lock ----
//
// A look-up reads a table's slot array and the object it finds, and takes its reference with
// a compare-and-swap that never raises a count from 0, all without a lock. What it reads must
// not be freed meanwhile: every thread that looks up has a record whose sequence number is odd
// while a look-up is under way, and whatever a look-up may have found (an object, a slot array
// replaced) is freed only after waitForLookups has seen every record even, or moved on. The
// store that opens a look-up and the loads in it, like the table change and the loads of
// waitForLookups, are sequentially consistent: either the look-up reads the table after the
// change, or the waiter sees it under way.

struct LookupRec {
    std::atomic<zinq_u64> seq{0};   // odd while its thread is in a look-up
    std::atomic<bool> taken{false}; // a live thread owns it
    LookupRec *next = nullptr;      // fixed once the record is in the list
};

// Every record ever made; records are reused by later threads, never freed.
std::atomic<LookupRec *> gLookups{nullptr};

thread_local LookupRec *tLookup = nullptr;
thread_local bool tLookupGone = false; // the thread is ending: its look-ups take the lock

// Gives the thread's record back when the thread ends.
struct LookupRelease {
    ~LookupRelease()
    {
        if (tLookup != nullptr) tLookup->taken.store(false, std::memory_order_release);
        tLookup = nullptr;
        tLookupGone = true;
    }
};

// The calling thread's record, made or adopted on its first look-up; NULL when the thread is
// ending or no memory is left (the look-up then takes the table lock).
LookupRec *lookupRec()
{
    if (tLookup != nullptr) return tLookup;
    if (tLookupGone) return nullptr;
    LookupRec *rec = nullptr;
    for (LookupRec *r = gLookups.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        bool free = false;
        if (r->taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
            rec = r;
            break;
        }
    }
    if (rec == nullptr) {
        rec = new (std::nothrow) LookupRec;
        if (rec == nullptr) return nullptr;
        rec->taken.store(true, std::memory_order_relaxed);
        LookupRec *head = gLookups.load(std::memory_order_relaxed);
        do rec->next = head;
        while (!gLookups.compare_exchange_weak(head, rec, std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
    }
    static thread_local LookupRelease release;
    (void)release;
    tLookup = rec;
    return rec;
}

// Returns once every look-up that was under way on entry has ended. The caller has made what
// it frees unreachable first, and is not inside a look-up itself.
void waitForLookups()
{
    for (LookupRec *r = gLookups.load(std::memory_order_seq_cst); r != nullptr; r = r->next) {
        const zinq_u64 seq = r->seq.load(std::memory_order_seq_cst);
        if ((seq & 1) == 0) continue;
        ZINQ_ASSERT(r != tLookup);
        while (r->seq.load(std::memory_order_acquire) == seq) sched_yield();
    }
}

} // namespace

// The lock-free copy of a type table: open addressing by id, linear probing, at most half the
// slots holding an id. A removed id keeps its slot with no object (probes go on past it) until
// the array is rebuilt; only the same id takes such a slot again. Written under the table lock.
struct __zinqObjectIdSlots {
    zinq_u32 mask; // slots - 1
    zinq_u32 used; // slots holding an id, removed ones included
    zinq_u32 live; // slots holding an object
    struct Slot {
        std::atomic<zinq_u32> id;     // 0: never used
        std::atomic<void *> object;   // NULL: removed
    } slot[1];                        // mask + 1 of them
};

namespace {

constexpr zinq_u32 kFirstSlots = 64;

__zinqObjectIdSlots *makeSlots(zinq_u32 count)
{
    const size_t bytes = offsetof(__zinqObjectIdSlots, slot) + count * sizeof(__zinqObjectIdSlots::Slot);
    auto *s = static_cast<__zinqObjectIdSlots *>(calloc(1, bytes));
    if (s != nullptr) s->mask = count - 1;
    return s;
}

// The slot of `id`, or of the first never-used slot on its probe path.
__zinqObjectIdSlots::Slot &slotOf(__zinqObjectIdSlots *s, zinq_u32 id)
{
    for (zinq_u32 i = id & s->mask;; i = (i + 1) & s->mask) {
        const zinq_u32 at = s->slot[i].id.load(std::memory_order_seq_cst);
        if (at == id || at == 0) return s->slot[i];
    }
}

// Table lock held. Puts id -> object in a fresh slot (id not present); the array is rebuilt
// first when one more id would fill more than half of it. False when out of memory.
bool slotsPut(_zinqObjectIdHash table, zinq_u32 id, void *object)
{
    __zinqObjectIdSlots *s = table->slots.load(std::memory_order_relaxed);
    if (s == nullptr || (s->used + 1) * 2 > s->mask + 1) {
        zinq_u32 count = s == nullptr ? kFirstSlots : s->mask + 1;
        const zinq_u32 live = s == nullptr ? 0 : s->live;
        while ((live + 1) * 4 > count) count *= 2;
        __zinqObjectIdSlots *grown = makeSlots(count);
        if (grown == nullptr) return false;
        for (zinq_u32 i = 0; s != nullptr && i <= s->mask; ++i) {
            void *o = s->slot[i].object.load(std::memory_order_relaxed);
            if (o == nullptr) continue;
            const zinq_u32 at = s->slot[i].id.load(std::memory_order_relaxed);
            __zinqObjectIdSlots::Slot &to = slotOf(grown, at);
            to.object.store(o, std::memory_order_relaxed);
            to.id.store(at, std::memory_order_relaxed);
            ++grown->used;
            ++grown->live;
        }
        table->slots.store(grown, std::memory_order_seq_cst);
        if (s != nullptr) {
            waitForLookups();
            free(s);
        }
        s = grown;
    }
    __zinqObjectIdSlots::Slot &slot = slotOf(s, id);
    if (slot.id.load(std::memory_order_relaxed) == 0) ++s->used;
    ++s->live;
    // The id before the object: a look-up that reads this slot's object then reads its id, and
    // takes the object only when that is the id it asked for.
    slot.id.store(id, std::memory_order_seq_cst);
    slot.object.store(object, std::memory_order_seq_cst);
    return true;
}

// Table lock held. Takes id out when it maps to `object`.
void slotsRemove(_zinqObjectIdHash table, zinq_u32 id, void *object)
{
    __zinqObjectIdSlots *s = table->slots.load(std::memory_order_relaxed);
    if (s == nullptr) return;
    __zinqObjectIdSlots::Slot &slot = slotOf(s, id);
    if (slot.id.load(std::memory_order_relaxed) != id ||
        slot.object.load(std::memory_order_relaxed) != object)
        return;
    slot.object.store(nullptr, std::memory_order_seq_cst);
    --s->live;
}

// The look-up without the table lock: the object of `id` with one more reference, or NULL
// (absent, or its last reference already given back). *unsure when it could not be done so
// (the thread has no record), and the caller takes the lock instead.
void *lookupUnlocked(_zinqObjectIdHash table, zinqId id, bool *unsure)
{
    LookupRec *me = lookupRec();
    *unsure = me == nullptr;
    if (me == nullptr) return nullptr;
    const zinq_u64 seq = me->seq.load(std::memory_order_relaxed);
    me->seq.store(seq + 1, std::memory_order_seq_cst);
    void *found = nullptr;
    __zinqObjectIdSlots *s = table->slots.load(std::memory_order_seq_cst);
    if (s != nullptr) {
        __zinqObjectIdSlots::Slot &slot = slotOf(s, id);
        void *obj = slot.object.load(std::memory_order_seq_cst);
        // The slot may have been a never-used one on the probe path of `id` that another id
        // took meanwhile: its object is that id's, and may still be in its making.
        if (obj != nullptr && slot.id.load(std::memory_order_seq_cst) != id) obj = nullptr;
        if (obj != nullptr) {
            _zinqObjectIdRec *rec = idRec(obj);
            zinq_u32 n = rec->refs.load(std::memory_order_relaxed);
            while (n != 0 && !rec->refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel,
                                                              std::memory_order_relaxed)) {
            }
            if (n != 0) found = obj;
        }
    }
    me->seq.store(seq + 2, std::memory_order_release);
    return found;
}

// Returns a dynamic id to the pool of free ids. Takes `key_lock` (a leaf).
void returnDynamicId(zinqId id)
{
    if (!isDynamic(id)) return;
    zinq::MutexLock keyLock(g.key_lock);
    _zinqU32Hash_Remove(g.key_map, id, nullptr);
}

// Marks a removed object invalid. For a queue the mark is set under its `consLock`, so that a
// dispatcher deciding under `consLock` sees either the queue live or invalid, never between.
void markInvalid(_zinqObjectIdRec *rec, void *object)
{
    if (rec->type == ZINQ_OBJTYPE_QUEUE) {
        auto *q = static_cast<__zinqQueue *>(object);
        zinq::MutexLock cons(q->consLock);
        rec->flags.fetch_or(ZINQ_OBJECTID_INVALID, std::memory_order_acq_rel);
    } else {
        rec->flags.fetch_or(ZINQ_OBJECTID_INVALID, std::memory_order_acq_rel);
    }
}

// Drops one reference; the last one frees. Nothing but the table lock may be held by the
// caller for the object (its lock has been released).
void dropReference(_zinqObjectIdRec *rec, void *object)
{
    // Not the last: no lock. A look-up raises the count only from above 0, so the count
    // seen here can fall to 1 meanwhile but never rise from 0.
    zinq_u32 n = rec->refs.load(std::memory_order_relaxed);
    while (n > 1)
        if (rec->refs.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                            std::memory_order_relaxed))
            return;
    _zinqObjectIdHash table = _zinqObjectIdHash_MapType(rec->type);
    bool last;
    {
        zinq::MutexLock tableLock(table->lock);
        ZINQ_ASSERT(rec->refs.load(std::memory_order_relaxed) > 0);
        last = rec->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
        if (last && (rec->flags.load(std::memory_order_acquire) & ZINQ_OBJECTID_INVALID) == 0 &&
            rec->id != 0) {
            // Never removed: only a creation path gives up an object still in its table.
            void *mapped = nullptr;
            if (_zinqU32Hash_Get(table->hash, rec->id, &mapped) == ZINQ_OK && mapped == object) {
                _zinqU32Hash_Remove(table->hash, rec->id, nullptr);
                slotsRemove(table, rec->id, object);
            }
        }
    }
    if (!last) return;
    // A look-up that found the object before it left the table may still read its count.
    waitForLookups();
    if ((rec->flags.load(std::memory_order_acquire) & ZINQ_OBJECTID_INVALID) == 0)
        returnDynamicId(rec->id);
    _zinqObjectId_FreeCallback freeCb = rec->freeCb;
    _zinqMutex_Destroy(&rec->lock);
    if (static_cast<void *>(rec) != object) free(reinterpret_cast<RedirectedIdRec *>(rec));
    if (freeCb != nullptr) freeCb(object);
}

} // namespace

extern "C" _zinqObjectIdHash _zinqObjectIdHash_Create(zinq_u32 init_slots) noexcept
{
    auto *t = static_cast<__zinqObjectIdHashRec *>(calloc(1, sizeof(__zinqObjectIdHashRec)));
    if (t == nullptr) return nullptr;
    t->hash = _zinqU32Hash_Create(init_slots);
    if (t->hash == nullptr || _zinqMutex_CreateInBuffer(&t->lock, sizeof t->lock) != ZINQ_OK) {
        _zinqU32Hash_Destroy(t->hash);
        free(t);
        return nullptr;
    }
    return t;
}

extern "C" void _zinqObjectIdHash_Destroy(_zinqObjectIdHash table) noexcept
{
    if (table == nullptr) return;
    // Out of reach already (the caller cleared the global first): no look-up may still be
    // reading its slots.
    waitForLookups();
    free(table->slots.load(std::memory_order_relaxed));
    _zinqU32Hash_Destroy(table->hash);
    _zinqMutex_Destroy(&table->lock);
    free(table);
}

extern "C" void _zinqObjectIdHash_Lock(_zinqObjectIdHash table) noexcept
{
    if (table != nullptr) _zinqMutex_Lock(&table->lock);
}

extern "C" void _zinqObjectIdHash_Unlock(_zinqObjectIdHash table) noexcept
{
    if (table != nullptr) _zinqMutex_Unlock(&table->lock);
}

extern "C" _zinqObjectIdHash _zinqObjectIdHash_MapType(zinq_u32 type) noexcept
{
    if (type < std::size(kTypeTables) && kTypeTables[type] != nullptr)
        return (g.*kTypeTables[type]).load(std::memory_order_acquire);
    return g.otherHash.load(std::memory_order_acquire);
}

extern "C" zinq_status _zinqObjectId_CreateInBuffer(void *object, size_t size, zinq_u32 type,
                                                    _zinqObjectId_FreeCallback freeCb) noexcept
{
    if (object == nullptr || size < sizeof(__zinqObjectIdRedirect)) return ZINQ_INVALID_ARG;
    memset(object, 0, size);
    _zinqObjectIdRec *rec;
    if (size < sizeof(_zinqObjectIdRec)) {
        auto *sep = static_cast<RedirectedIdRec *>(calloc(1, sizeof(RedirectedIdRec)));
        if (sep == nullptr) {
            _zinq_derror("Out of memory trying to create an Id");
            return ZINQ_NO_MEMORY;
        }
        sep->owner = object;
        rec = &sep->rec;
        auto *redirect = static_cast<__zinqObjectIdRedirect *>(object);
        redirect->object = rec;
        redirect->flags.store(ZINQ_OBJECTID_REDIRECT, std::memory_order_release);
    } else {
        rec = static_cast<_zinqObjectIdRec *>(object);
    }
    if (_zinqMutex_CreateInBuffer(&rec->lock, sizeof rec->lock) != ZINQ_OK) {
        _zinq_derror("Out of memory trying to create an Id");
        if (static_cast<void *>(rec) != object) free(reinterpret_cast<RedirectedIdRec *>(rec));
        memset(object, 0, size);
        return ZINQ_NO_MEMORY;
    }
    rec->refs.store(1, std::memory_order_relaxed);
    rec->type = type;
    rec->freeCb = freeCb;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqObjectId_Set(void *object, zinqId *id) noexcept
{
    if (object == nullptr) return ZINQ_INVALID_ARG;
    _zinqObjectIdRec *rec = idRec(object);
    _zinqObjectIdHash table = _zinqObjectIdHash_MapType(rec->type);
    if (table == nullptr) return ZINQ_NOT_INITIALIZED;

    zinqId newId;
    {
        zinq::MutexLock keyLock(g.key_lock);
        zinq_u32 seq = g.key_seq + 1;
        bool search = g.key_wrap;
        if (seq == 0) { // wrapped past the highest value
            g.key_wrap = true;
            seq = kFirstDynamicId;
            search = true;
        }
        if (search) {
            // Upwards from seq for a value not in use; past the top the search goes on at 1001.
            // Coming back to where it started means every id is taken.
            zinq_u32 start = seq;
            for (;;) {
                void *marker = nullptr;
                if (_zinqU32Hash_Get(g.key_map, seq, &marker) != ZINQ_OK) break;
                seq = seq == UINT32_MAX ? kFirstDynamicId : seq + 1;
                if (seq == start) {
                    _zinq_derror("Out of memory trying to set a global Id");
                    return ZINQ_NO_MEMORY;
                }
            }
        }
        g.key_seq = seq;
        // The value stored is only a marker that the id is in use.
        if (_zinqU32Hash_Set(g.key_map, seq, &g.key_map) != ZINQ_OK) {
            _zinq_derror("Out of memory trying to set a global Id");
            return ZINQ_NO_MEMORY;
        }
        newId = seq;
    }
    {
        zinq::MutexLock tableLock(table->lock);
        zinq_status s = _zinqU32Hash_Set(table->hash, newId, object);
        if (s == ZINQ_OK && !slotsPut(table, newId, object)) {
            _zinqU32Hash_Remove(table->hash, newId, nullptr);
            s = ZINQ_NO_MEMORY;
        }
        if (s != ZINQ_OK) {
            _zinq_derror("Out of memory trying to set an Id");
            returnDynamicId(newId);
            return s;
        }
        rec->id = newId;
    }
    if (id != nullptr) *id = newId;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqObjectId_SetPrivileged(void *object, zinqId id) noexcept
{
    if (object == nullptr || id > ZINQ_ID_PRIVILEGED_MAX || id == 0) return ZINQ_INVALID_ARG;
    _zinqObjectIdRec *rec = idRec(object);
    _zinqObjectIdHash table = _zinqObjectIdHash_MapType(rec->type);
    if (table == nullptr) return ZINQ_NOT_INITIALIZED;
    zinq::MutexLock tableLock(table->lock);
    void *existing = nullptr;
    if (_zinqU32Hash_Get(table->hash, id, &existing) == ZINQ_OK) return ZINQ_NOT_PERMITTED;
    if (_zinqU32Hash_Set(table->hash, id, object) != ZINQ_OK) return ZINQ_NO_MEMORY;
    if (!slotsPut(table, id, object)) {
        _zinqU32Hash_Remove(table->hash, id, nullptr);
        return ZINQ_NO_MEMORY;
    }
    rec->id = id;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqObjectId_GetEx(zinqId id, zinq_u32 type, void **object,
                                           zinq_bool lock_on_return,
                                           zinq_bool remove_on_return) noexcept
{
    if (object == nullptr) return ZINQ_INVALID_ARG;
    _zinqObjectIdHash table = _zinqObjectIdHash_MapType(type);
    if (table == nullptr) return ZINQ_NOT_INITIALIZED;

    bool unsure = false;
    void *obj = lookupUnlocked(table, id, &unsure);
    _zinqObjectIdRec *rec;
    if (obj != nullptr) {
        rec = idRec(obj);
        if (rec->type != type) {
            dropReference(rec, obj);
            return ZINQ_INVALID_TYPE;
        }
    } else {
        if (!unsure) return ZINQ_NOT_FOUND;
        zinq::MutexLock tableLock(table->lock);
        if (_zinqU32Hash_Get(table->hash, id, &obj) != ZINQ_OK) return ZINQ_NOT_FOUND;
        rec = idRec(obj);
        if (rec->type != type) return ZINQ_INVALID_TYPE;
        rec->refs.fetch_add(1, std::memory_order_relaxed);
    }
    // A plain look-up reads the invalid flag without the object lock: holding it only to read
    // an atomic flag told the caller nothing more, since the flag may be set once it is given
    // up anyway.
    if (!lock_on_return && !remove_on_return) {
        if ((rec->flags.load(std::memory_order_acquire) & ZINQ_OBJECTID_INVALID) != 0) {
            dropReference(rec, obj);
            return ZINQ_NOT_FOUND;
        }
        *object = obj;
        return ZINQ_OK;
    }
    // The table lock is released before the object lock is taken: lookups never hold both.
    _zinqMutex_Lock(&rec->lock);
    bool gone = (rec->flags.load(std::memory_order_acquire) & ZINQ_OBJECTID_INVALID) != 0;
    if (!gone && remove_on_return) {
        bool removed;
        {
            zinq::MutexLock tableLock(table->lock);
            void *mapped = nullptr;
            removed = _zinqU32Hash_Get(table->hash, id, &mapped) == ZINQ_OK && mapped == obj &&
                      _zinqU32Hash_Remove(table->hash, id, nullptr) == ZINQ_OK;
            if (removed) {
                slotsRemove(table, id, obj);
                // The table's reference: the caller's own keeps the count above 0.
                ZINQ_ASSERT(rec->refs.load(std::memory_order_relaxed) > 1);
                rec->refs.fetch_sub(1, std::memory_order_relaxed);
            }
        }
        if (removed) {
            returnDynamicId(id);
            markInvalid(rec, obj);
        } else {
            gone = true; // another thread removed it first
        }
    }
    if (gone) {
        _zinqMutex_Unlock(&rec->lock);
        dropReference(rec, obj);
        return ZINQ_NOT_FOUND;
    }
    if (!lock_on_return) _zinqMutex_Unlock(&rec->lock);
    *object = obj;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqObjectId_Verify(zinqId id, zinq_u32 type) noexcept
{
    _zinqObjectIdHash table = _zinqObjectIdHash_MapType(type);
    if (table == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock tableLock(table->lock);
    void *obj = nullptr;
    if (_zinqU32Hash_Get(table->hash, id, &obj) != ZINQ_OK) return ZINQ_NOT_FOUND;
    return idRec(obj)->type == type ? ZINQ_OK : ZINQ_INVALID_TYPE;
}

extern "C" zinq_status _zinqObjectId_Retain(void *object) noexcept
{
    if (object == nullptr) return ZINQ_INVALID_ARG;
    _zinqObjectIdRec *rec = idRec(object);
    // The caller holds a reference: the count cannot be at its last meanwhile.
    rec->refs.fetch_add(1, std::memory_order_relaxed);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqObjectId_ReleaseEx(void *object, zinq_bool is_locked) noexcept
{
    if (object == nullptr) return ZINQ_INVALID_ARG;
    _zinqObjectIdRec *rec = idRec(object);
    if (is_locked) _zinqMutex_Unlock(&rec->lock);
    dropReference(rec, object);
    return ZINQ_OK;
}

extern "C" void _zinqObjectId_Lock(void *object) noexcept
{
    if (object != nullptr) _zinqMutex_Lock(&idRec(object)->lock);
}

extern "C" void _zinqObjectId_Unlock(void *object) noexcept
{
    if (object != nullptr) _zinqMutex_Unlock(&idRec(object)->lock);
}

extern "C" zinq_status _zinqObjectId_RemoveObject(void *object) noexcept
{
    if (object == nullptr) return ZINQ_INVALID_ARG;
    _zinqObjectIdRec *rec = idRec(object);
    _zinqObjectIdHash table = _zinqObjectIdHash_MapType(rec->type);
    if (table == nullptr) return ZINQ_NOT_INITIALIZED;
    zinq::MutexLock objectLock(rec->lock);
    zinq_status s;
    {
        zinq::MutexLock tableLock(table->lock);
        void *mapped = nullptr;
        if (rec->id == 0 || _zinqU32Hash_Get(table->hash, rec->id, &mapped) != ZINQ_OK ||
            mapped != object)
            return ZINQ_NOT_FOUND;
        s = _zinqU32Hash_Remove(table->hash, rec->id, nullptr);
        if (s == ZINQ_OK) slotsRemove(table, rec->id, object);
    }
    if (s == ZINQ_OK) {
        markInvalid(rec, object);
        returnDynamicId(rec->id);
    }
    return s;
}

extern "C" zinq_bool _zinqObjectId_IsInvalid(void *object) noexcept
{
    if (object == nullptr) return ZINQ_TRUE;
    return (idRec(object)->flags.load(std::memory_order_acquire) & ZINQ_OBJECTID_INVALID) != 0;
}

extern "C" zinqId _zinqObjectId_GetId(void *object) noexcept
{
    if (object == nullptr) return 0;
    return idRec(object)->id;
}

extern "C" zinq_status _zinqObjectId_Wait(void *object, _zinqCondition condition) noexcept
{
    if (object == nullptr) return ZINQ_INVALID_ARG;
    return _zinqCondition_Wait(condition, &idRec(object)->lock);
}

extern "C" zinq_status _zinqObjectId_TimedWait(void *object, _zinqCondition condition,
                                               zinq_f64 timeout) noexcept
{
    if (object == nullptr) return ZINQ_INVALID_ARG;
    return _zinqCondition_TimedWait(condition, &idRec(object)->lock, timeout);
}

// Retired handles that the add-on libraries still resolve from the process; nothing to do.
extern "C" void __zinqTransport_Release(void) noexcept {}
extern "C" void __zinqQueue_Release(void) noexcept {}
extern "C" void __zinqQueueGroup_Release(void) noexcept {}
