// Threads, thread-local keys, once-initialisation, recursive mutexes, counters and conditions.
//
// Two layers: the `__zinq*` operations work on a record that already exists in memory; the
// `_zinq*` operations check arguments, allocate records or place them in caller storage,
// follow redirects and apply the process-wide thread start hook. Every component reaches the
// thread library only through these operations.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// Flag bits of the thread, key, mutex and condition records.
enum {
    ZINQTHREAD_ALLOCATED = 1, // made by this layer; its destroy operation frees it
    ZINQTHREAD_REDIRECT = 2,  // caller storage too small: the second word points to the record
};

typedef void *(*_zinqThreadEntry)(void *arg);
// Runs on the new thread as hook(body, arg) and answers the thread's result.
typedef void *(*_zinqThreadHookEntry)(_zinqThreadEntry body, void *arg);

typedef struct ___zinqThread {
    zinq_u32 flags;
    pthread_t thread;
} ___zinqThread, *_zinqThread;

typedef struct ___zinqThreadLocal {
    zinq_u32 flags;
    pthread_key_t key;
} ___zinqThreadLocal, *_zinqThreadLocal;

// Always of the recursive kind: the owner may lock again and unlocks as often.
typedef struct ___zinqMutex {
    zinq_u32 flags;
    pthread_mutex_t mutex;
} ___zinqMutex, __zinqMutexRec, *_zinqMutex;

// A condition is a sequence word that waiters sleep on (a futex), so that a timed wait can
// tell a signal delivered to the waiting thread from a wake-up; the thread library's condition
// hides such interruptions. The fields are touched only by the operations below.
typedef struct ___zinqCondition {
    zinq_u32 flags;
    zinq_u32 sequence; // raised by every signal and broadcast
    zinq_u32 waiters;  // threads inside a wait
} ___zinqCondition, __zinqConditionRec, *_zinqCondition;

// What caller storage holds when it is too small for the whole record.
typedef struct __zinqMutexRedirect {
    zinq_u32 flags;
    ___zinqMutex *mutex;
} __zinqMutexRedirect;
typedef struct __zinqConditionRedirect {
    zinq_u32 flags;
    ___zinqCondition *condition;
} __zinqConditionRedirect;
typedef struct __zinqThreadRedirect {
    zinq_u32 flags;
    ___zinqThread *thread;
} __zinqThreadRedirect;

// Allocated per hooked thread, freed when the hook returns.
typedef struct __zinqThreadHookInfo {
    _zinqThreadEntry func;
    void *func_arg;
} __zinqThreadHookInfo;

typedef pthread_once_t _zinqThreadOnce;
#define ZINQ_THREAD_ONCE_INIT PTHREAD_ONCE_INIT

// Identifies a thread in log lines: the low 32 bits of the thread library's id.
typedef zinq_u32 _zinqThreadId;

// The thread support's start, for callers that expect one (the older Java layer calls it when
// its classes load): the threads need nothing set up beforehand. ZINQ_OK.
zinq_status _zinqThread_Init(void) noexcept;

// Threads. A started thread is joinable; `_zinqThread_Destroy` frees the record only.
zinq_status _zinqThread_Create(_zinqThread *out, _zinqThreadEntry body, void *arg) noexcept;
// Starts the thread with its record in caller storage of `size` bytes (zeroed first); storage
// below sizeof(___zinqThread) gives ZINQ_INVALID_ARG.
zinq_status _zinqThread_CreateInBuffer(void *storage, size_t size, _zinqThreadEntry body,
                                       void *arg) noexcept;
zinq_status __zinqThread_Create(_zinqThread thread, _zinqThreadEntry body, void *arg) noexcept;
void *_zinqThread_HookWrapper(void *hookInfo) noexcept;
zinq_status _zinqThread_Join(_zinqThread thread) noexcept;
zinq_status _zinqThread_Detach(_zinqThread thread) noexcept;
zinq_status _zinqThread_Destroy(_zinqThread thread) noexcept;
zinq_bool _zinqThread_IsCurrentThread(_zinqThread thread) noexcept;
_zinqThreadId _zinqThread_Current(void) noexcept;
_zinqThreadId _zinqThread_ThreadId(_zinqThread thread) noexcept;
// Threads started afterwards run as hook(body, arg); set once before the library's threads.
void _zinqThread_SetGlobalHook(_zinqThreadHookEntry hook) noexcept;
zinq_status _zinqThread_Once(_zinqThreadOnce *once, void (*routine)(void)) noexcept;

// Thread-local keys. The destructor runs at thread exit for values that are not NULL.
zinq_status _zinqThreadLocal_CreateEx(_zinqThreadLocal *out, void (*destructor)(void *)) noexcept;
zinq_status _zinqThreadLocal_Create(_zinqThreadLocal *out) noexcept;
zinq_status _zinqThreadLocal_CreateInBuffer(void *storage, size_t size) noexcept;
zinq_status _zinqThreadLocal_Clear(_zinqThreadLocal key) noexcept;
zinq_status _zinqThreadLocal_Destroy(_zinqThreadLocal key) noexcept;
zinq_status _zinqThreadLocal_Set(_zinqThreadLocal key, void *value) noexcept;
zinq_status _zinqThreadLocal_Get(_zinqThreadLocal key, void **value) noexcept;
// Raw keys without a record.
zinq_status _zinqThread_CreateKey(zinq_i32 *out) noexcept;
zinq_status _zinqThread_DestroyKey(zinq_i32 key) noexcept;
zinq_status _zinqThread_Set(zinq_i32 key, void *value) noexcept;
zinq_status _zinqThread_Get(zinq_i32 key, void **value) noexcept;

// Mutexes. Caller storage of at least sizeof(___zinqMutex) bytes holds the mutex in place;
// from sizeof(__zinqMutexRedirect) up to one byte less it holds a pointer to an allocated one;
// below that ZINQ_INVALID_ARG. Storage is aligned as the record.
zinq_status _zinqMutex_Create(_zinqMutex *out) noexcept;
zinq_status __zinqMutex_Create(_zinqMutex mutex) noexcept;
zinq_status _zinqMutex_CreateInBuffer(void *storage, size_t size) noexcept;
zinq_status _zinqMutex_Destroy(_zinqMutex mutex) noexcept;
zinq_status _zinqMutex_Lock(_zinqMutex mutex) noexcept;
zinq_status _zinqMutex_Unlock(_zinqMutex mutex) noexcept;

// Change a counter by one and answer the new value. With a mutex (the counter's owner shares
// it) the change is one atomic operation, and every other access of the counter must be atomic
// too; without one the caller has the counter to itself.
zinq_u32 _zinq_AtomicIncrement(zinq_u32 *counter, _zinqMutex mutex) noexcept;
zinq_u32 _zinq_AtomicDecrement(zinq_u32 *counter, _zinqMutex mutex) noexcept;

// Conditions. Caller storage of at least sizeof(___zinqCondition) bytes holds the condition in
// place (no redirect is ever needed); below that ZINQ_INVALID_ARG.
zinq_status _zinqCondition_Create(_zinqCondition *out) noexcept;
zinq_status _zinqCondition_CreateInBuffer(void *storage, size_t size) noexcept;
zinq_status _zinqCondition_Destroy(_zinqCondition condition) noexcept;
zinq_status _zinqCondition_Signal(_zinqCondition condition) noexcept;
zinq_status _zinqCondition_Broadcast(_zinqCondition condition) noexcept;
// The caller holds `mutex` exactly once; it is released while waiting and held again on
// return. Wake-ups may be spurious: callers loop on their own predicate.
// Wait hides signals delivered to the thread; TimedWait answers ZINQ_INTR for them, and
// ZINQ_TIMEOUT once `waitTime` seconds from now have passed on the wall clock.
zinq_status _zinqCondition_Wait(_zinqCondition condition, _zinqMutex mutex) noexcept;
zinq_status _zinqCondition_TimedWait(_zinqCondition condition, _zinqMutex mutex,
                                     double waitTime) noexcept;
zinq_status __zinqCondition_TimedWait(_zinqCondition condition, _zinqMutex mutex,
                                      double waitTime) noexcept;

ZINQ_EXTERN_C_END

namespace zinq {

// Holds a zinq mutex for one scope, so that every return unlocks it.
class MutexLock {
public:
    explicit MutexLock(_zinqMutex mutex) noexcept
        : mutex_(mutex), locked_(_zinqMutex_Lock(mutex) == ZINQ_OK)
    {
    }
    explicit MutexLock(__zinqMutexRec &mutex) noexcept : MutexLock(&mutex) {}
    ~MutexLock()
    {
        if (locked_) _zinqMutex_Unlock(mutex_);
    }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    // False only when the thread library refused the lock (a broken mutex).
    bool owns() const noexcept { return locked_; }

private:
    _zinqMutex mutex_;
    bool locked_;
};

} // namespace zinq
