// The id registry: turns the public 32-bit ids back into records, counts references to each
// record, carries each record's lock and "invalid" mark, and frees a record when its last
// reference goes. Every record reached through an id begins with a `_zinqObjectIdRec`, so a
// pointer to the object is a pointer to its id record.
//
// Locks: see the lock order beside `__libzinqGlobal__` (libqz/runtime/open.h). A type table's lock and
// `key_lock` are leaves, held only for the table operation itself; a table lock is never held
// while an object lock is taken.
#pragma once

#include <atomic>

#include "libqz/base/hash.h"
#include "libqz/base/thread.h"
#include "zinq/ids.h"
#include "zinq/status.h"

// Object type codes. Every code other than 1 to 6 shares one table (`otherHash`).
enum : zinq_u32 {
    ZINQ_OBJTYPE_EVENT = 1,
    ZINQ_OBJTYPE_QUEUE = 2,
    ZINQ_OBJTYPE_QUEUEGROUP = 3,
    ZINQ_OBJTYPE_TRANSPORT = 4,
    ZINQ_OBJTYPE_DISPATCHER = 5,
    ZINQ_OBJTYPE_HTTP = 6,
};

// Bits of `_zinqObjectIdRec::flags`.
enum : zinq_u32 {
    ZINQ_OBJECTID_REDIRECT = 1, // the object's storage holds a `__zinqObjectIdRedirect`
    ZINQ_OBJECTID_INVALID = 2,  // taken out of the registry; never cleared again
};

// Frees the object (the caller's object when redirected) once its last reference is gone.
typedef void (*_zinqObjectId_FreeCallback)(void *object);

typedef struct _zinqObjectIdRec {
    // Read without locks by any holder (IsInvalid); set under the object lock.
    std::atomic<zinq_u32> flags;
    zinq_u32 type; // object type code; fixed at creation
    zinq_u32 id;   // 0 until given; written under the type table's lock
    // 1 at creation. Taken by a look-up only while above 0 (a compare-and-swap, no lock), or
    // by a holder of another reference; given back without a lock while others remain, the
    // last one under the table lock, so that a look-up never revives an object being freed.
    std::atomic<zinq_u32> refs;
    _zinqObjectId_FreeCallback freeCb;
    __zinqMutexRec lock; // the object lock, recursive, held in place
} _zinqObjectIdRec;

// Head of an object whose storage is too small for a whole id record: flags with bit 0 set,
// then the separately allocated id record.
typedef struct __zinqObjectIdRedirect {
    std::atomic<zinq_u32> flags;
    _zinqObjectIdRec *object;
} __zinqObjectIdRedirect;

struct __zinqObjectIdSlots;

// One table per object type: id -> object.
typedef struct __zinqObjectIdHashRec {
    zinq_u32 flags;
    _zinqU32Hash hash;   // guarded by `lock`
    __zinqMutexRec lock; // also guards the last `refs` of every object of the table's type
    // The same ids for look-ups that take no lock (objid.cpp): written under `lock`, read by
    // any thread; an array it replaced, and every object it held, is freed only once no
    // look-up that may have read it is still under way.
    std::atomic<__zinqObjectIdSlots *> slots;
} __zinqObjectIdHashRec, *_zinqObjectIdHash;

ZINQ_EXTERN_C_BEGIN

_zinqObjectIdHash _zinqObjectIdHash_Create(zinq_u32 init_slots) noexcept;
void _zinqObjectIdHash_Destroy(_zinqObjectIdHash table) noexcept;
void _zinqObjectIdHash_Lock(_zinqObjectIdHash table) noexcept;
void _zinqObjectIdHash_Unlock(_zinqObjectIdHash table) noexcept;
// The table of a type (`otherHash` for every code but 1 to 6); NULL before the tables exist.
_zinqObjectIdHash _zinqObjectIdHash_MapType(zinq_u32 type) noexcept;

// Zeroes `size` bytes of the object and initialises its id record: refs 1, the type, the free
// callback, the lock. Storage smaller than an id record (but holding a redirect) gets a
// separately allocated record. 3 bad arguments, 19 no memory.
zinq_status _zinqObjectId_CreateInBuffer(void *object, size_t size, zinq_u32 type,
                                         _zinqObjectId_FreeCallback freeCb) noexcept;
// Gives the object the next dynamic id and enters it in its type table.
zinq_status _zinqObjectId_Set(void *object, zinqId *id) noexcept;
// Enters the object under a fixed id (1 to 1000), unique within its type.
zinq_status _zinqObjectId_SetPrivileged(void *object, zinqId id) noexcept;
// The one lookup. On success the caller owns one reference (and the object lock when
// `lock_on_return`), given back with `_zinqObjectId_ReleaseEx`. With `remove_on_return` the id
// stops resolving at once and the table's reference is dropped.
zinq_status _zinqObjectId_GetEx(zinqId id, zinq_u32 type, void **object, zinq_bool lock_on_return,
                                zinq_bool remove_on_return) noexcept;
// 0 when the id is registered under the type; 31 another type in a shared table; 35 absent;
// 3 no table. Takes no reference.
zinq_status _zinqObjectId_Verify(zinqId id, zinq_u32 type) noexcept;
zinq_status _zinqObjectId_Retain(void *object) noexcept;
// Unlocks the object first when `is_locked`, then drops one reference; the last one frees.
zinq_status _zinqObjectId_ReleaseEx(void *object, zinq_bool is_locked) noexcept;
void _zinqObjectId_Lock(void *object) noexcept;
void _zinqObjectId_Unlock(void *object) noexcept;
// Takes the object out of its table and marks it invalid without dropping the table's
// reference (creation failure paths: remove, then release twice). Nonzero when it was not in.
zinq_status _zinqObjectId_RemoveObject(void *object) noexcept;
zinq_bool _zinqObjectId_IsInvalid(void *object) noexcept;
zinqId _zinqObjectId_GetId(void *object) noexcept;
// Waits on `condition` with the object lock, which the caller holds exactly once.
zinq_status _zinqObjectId_Wait(void *object, _zinqCondition condition) noexcept;
zinq_status _zinqObjectId_TimedWait(void *object, _zinqCondition condition,
                                    zinq_f64 timeout) noexcept;

ZINQ_EXTERN_C_END

namespace zinq {

// Loads and stores of plain fields that one thread writes under a lock the reader does not
// hold (a flag read by a dispatching thread, a stored interval). Relaxed ordering suffices:
// each such field is a single value with no other data published through it.
template <typename T>
inline T relaxedLoad(const T &field) noexcept
{
    T value;
    __atomic_load(&field, &value, __ATOMIC_RELAXED);
    return value;
}
template <typename T>
inline void relaxedStore(T &field, T value) noexcept
{
    __atomic_store(&field, &value, __ATOMIC_RELAXED);
}

// A reference taken by a lookup, given back at the end of the scope (with the object lock
// when the lookup took it). `release()` gives it back early; `keep()` hands it on.
template <typename Rec>
class ObjectRef {
public:
    ObjectRef() noexcept = default;
    ObjectRef(const ObjectRef &) = delete;
    ObjectRef &operator=(const ObjectRef &) = delete;
    ~ObjectRef() { release(); }

    // Looks `id` up as `type`; see _zinqObjectId_GetEx.
    zinq_status get(zinqId id, zinq_u32 type, bool lock, bool remove = false) noexcept
    {
        release();
        void *obj = nullptr;
        zinq_status s = _zinqObjectId_GetEx(id, type, &obj, lock, remove);
        if (s != ZINQ_OK) return s;
        rec_ = static_cast<Rec *>(obj);
        locked_ = lock;
        return ZINQ_OK;
    }
    // Adopts a reference the caller already holds (and the lock when `locked`).
    void adopt(Rec *rec, bool locked) noexcept
    {
        release();
        rec_ = rec;
        locked_ = locked;
    }
    void unlock() noexcept
    {
        if (rec_ != nullptr && locked_) {
            _zinqObjectId_Unlock(rec_);
            locked_ = false;
        }
    }
    void lock() noexcept
    {
        if (rec_ != nullptr && !locked_) {
            _zinqObjectId_Lock(rec_);
            locked_ = true;
        }
    }
    void release() noexcept
    {
        if (rec_ != nullptr) _zinqObjectId_ReleaseEx(rec_, locked_);
        rec_ = nullptr;
        locked_ = false;
    }
    Rec *keep() noexcept
    {
        Rec *r = rec_;
        rec_ = nullptr;
        locked_ = false;
        return r;
    }
    Rec *operator->() const noexcept { return rec_; }
    Rec *get() const noexcept { return rec_; }
    bool locked() const noexcept { return locked_; }
    explicit operator bool() const noexcept { return rec_ != nullptr; }

private:
    Rec *rec_ = nullptr;
    bool locked_ = false;
};

} // namespace zinq
