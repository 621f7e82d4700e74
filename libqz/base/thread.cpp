// Threads, thread-local keys, once-initialisation, recursive mutexes, counters and conditions
// over POSIX threads and Linux futexes.
#include "libqz/base/thread.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "libqz/base/log.h"

static_assert(sizeof(__zinqMutexRedirect) <= sizeof(___zinqMutex));
static_assert(sizeof(__zinqThreadRedirect) <= sizeof(___zinqThread));
static_assert(sizeof(___zinqCondition) <= sizeof(__zinqConditionRedirect));

namespace {

// Threads get at least this much stack, whatever the process default says.
constexpr size_t kMinimumStackSize = 0x10000;

// Set once during library initialisation, before the library starts its own threads.
std::atomic<_zinqThreadHookEntry> gGlobalHook{nullptr};

// The process-wide attribute of every mutex: made by the first mutex creation that succeeds
// in making it, then kept for the life of the process.
pthread_mutex_t gMutexAttrLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> gMutexAttrReady{false};
pthread_mutexattr_t gMutexAttr; // written once under gMutexAttrLock, read after gMutexAttrReady

// Storage given to a create-in-buffer operation may hold a redirect instead of the record:
// both start with the flag word, and the redirect's second word is the real record.
template <typename Redirect, typename Record>
Record *follow(Record *record, Record *Redirect::*target) noexcept
{
    zinq_u32 flags;
    memcpy(&flags, record, sizeof flags);
    if ((flags & ZINQTHREAD_REDIRECT) == 0) return record;
    Redirect redirect;
    memcpy(&redirect, record, sizeof redirect);
    return redirect.*target;
}

___zinqMutex *realMutex(___zinqMutex *m) noexcept
{
    return follow(m, &__zinqMutexRedirect::mutex);
}
___zinqCondition *realCondition(___zinqCondition *c) noexcept
{
    return follow(c, &__zinqConditionRedirect::condition);
}
___zinqThread *realThread(___zinqThread *t) noexcept
{
    return follow(t, &__zinqThreadRedirect::thread);
}

zinq_status recursiveMutexAttr() noexcept
{
    if (gMutexAttrReady.load(std::memory_order_acquire)) return ZINQ_OK;
    zinq_status status = ZINQ_OK;
    pthread_mutex_lock(&gMutexAttrLock);
    if (!gMutexAttrReady.load(std::memory_order_relaxed)) {
        if (pthread_mutexattr_init(&gMutexAttr) != 0) {
            status = ZINQ_NO_MEMORY;
        } else if (int rc = pthread_mutexattr_settype(&gMutexAttr, PTHREAD_MUTEX_RECURSIVE);
                   rc != 0) {
            _zinq_derror("Unexpected OS error %d from pthread_mutexattr_settype", rc);
            pthread_mutexattr_destroy(&gMutexAttr);
            status = ZINQ_OS_ERROR;
        } else {
            gMutexAttrReady.store(true, std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&gMutexAttrLock);
    return status;
}

// Starts the thread through the hook when one is set; the record is already in memory.
zinq_status startThread(___zinqThread *thread, _zinqThreadEntry body, void *arg) noexcept
{
    if (gGlobalHook.load(std::memory_order_acquire) == nullptr)
        return __zinqThread_Create(thread, body, arg);
    auto *info = static_cast<__zinqThreadHookInfo *>(malloc(sizeof(__zinqThreadHookInfo)));
    if (info == nullptr) return ZINQ_NO_MEMORY;
    info->func = body;
    info->func_arg = arg;
    zinq_status status = __zinqThread_Create(thread, _zinqThread_HookWrapper, info);
    if (status != ZINQ_OK) free(info);
    return status;
}

// ---- futex-based conditions ----

long futex(zinq_u32 *word, int op, zinq_u32 value, const struct timespec *timeout) noexcept
{
    return syscall(SYS_futex, word, op, value, timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// The result of one futex wait on the condition, mutex released around it.
enum class WaitEnd { Woken, Interrupted, TimedOut, Failed };

// What a timed wait answers for each way its wait ended, in WaitEnd order.
constexpr zinq_status kTimedWaitStatus[] = {
    ZINQ_OK,          // Woken
    ZINQ_INTR,        // Interrupted: a signal handler ran on the waiting thread
    ZINQ_TIMEOUT,     // TimedOut
    ZINQ_INVALID_ARG, // Failed, after the log line
};
static_assert(std::size(kTimedWaitStatus) == static_cast<size_t>(WaitEnd::Failed) + 1);

struct WaitResult {
    WaitEnd end;
    int error;
};

// Caller holds `m` once. With a deadline (absolute, wall clock) the wait ends at it; without
// one a signal handler's interruption is waited through.
WaitResult waitOn(___zinqCondition *c, ___zinqMutex *m, const struct timespec *deadline) noexcept
{
    std::atomic_ref<zinq_u32> sequence(c->sequence);
    std::atomic_ref<zinq_u32> waiters(c->waiters);
    // Counted before the sequence is read: a signaller that raises the sequence after this
    // read sees the count and wakes (both sides are sequentially consistent).
    waiters.fetch_add(1);
    zinq_u32 seen = sequence.load();
    pthread_mutex_unlock(&m->mutex);
    WaitResult result{WaitEnd::Woken, 0};
    for (;;) {
        long rc = deadline != nullptr
                      ? futex(&c->sequence, FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME,
                              seen, deadline)
                      : futex(&c->sequence, FUTEX_WAIT_PRIVATE, seen, nullptr);
        if (rc == 0) break;
        int e = errno;
        if (e == EAGAIN) break; // signalled between the read and the sleep
        if (e == EINTR) {
            if (deadline == nullptr) continue;
            result = {WaitEnd::Interrupted, e};
        } else if (e == ETIMEDOUT) {
            result = {WaitEnd::TimedOut, e};
        } else {
            result = {WaitEnd::Failed, e};
        }
        break;
    }
    // Leaves the count before taking the mutex, so that a destroy under the mutex can wait
    // for the count to drop.
    waiters.fetch_sub(1);
    pthread_mutex_lock(&m->mutex);
    return result;
}

zinq_status wake(___zinqCondition *c, int count, const char *failText) noexcept
{
    std::atomic_ref<zinq_u32> sequence(c->sequence);
    std::atomic_ref<zinq_u32> waiters(c->waiters);
    sequence.fetch_add(1);
    if (waiters.load() == 0) return ZINQ_OK;
    if (futex(&c->sequence, FUTEX_WAKE_PRIVATE, static_cast<zinq_u32>(count), nullptr) < 0) {
        _zinq_derror(failText, errno);
        return ZINQ_INVALID_ARG;
    }
    return ZINQ_OK;
}

// Far enough to mean "no deadline" and small enough for the time arithmetic.
constexpr double kLongestWait = 1e12;

} // namespace

// ---- threads ----

extern "C" zinq_status __zinqThread_Create(_zinqThread thread, _zinqThreadEntry body,
                                           void *arg) noexcept
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return ZINQ_NO_MEMORY;
    zinq_status status = ZINQ_OK;
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    size_t stackSize = 0;
    if (int rc = pthread_attr_getstacksize(&attr, &stackSize); rc != 0) {
        _zinq_derror("Unexpected OS error %d from pthread_attr_getstacksize", rc);
        stackSize = 0;
    }
    if (stackSize != 0 && stackSize < kMinimumStackSize) {
        if (int rc = pthread_attr_setstacksize(&attr, kMinimumStackSize); rc != 0) {
            _zinq_derror("Unexpected OS error %d from pthread_attr_setstacksize", rc);
            status = ZINQ_OS_ERROR;
        }
    }
    if (status == ZINQ_OK) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
        if (int rc = pthread_create(&thread->thread, &attr, body, arg); rc != 0) {
            _zinq_derror("Unexpected OS error %d from pthread_create", rc);
            status = ZINQ_OS_ERROR;
        }
    }
    pthread_attr_destroy(&attr);
    return status;
}

extern "C" zinq_status _zinqThread_Create(_zinqThread *out, _zinqThreadEntry body,
                                          void *arg) noexcept
{
    if (out == nullptr) return ZINQ_INVALID_ARG;
    auto *thread = static_cast<___zinqThread *>(calloc(1, sizeof(___zinqThread)));
    if (thread == nullptr) return ZINQ_NO_MEMORY;
    // Flagged before the start so that the record is complete when the new thread looks.
    thread->flags = ZINQTHREAD_ALLOCATED;
    if (zinq_status s = startThread(thread, body, arg); s != ZINQ_OK) {
        free(thread);
        return s;
    }
    *out = thread;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqThread_CreateInBuffer(void *storage, size_t size,
                                                  _zinqThreadEntry body, void *arg) noexcept
{
    if (storage == nullptr) return ZINQ_INVALID_ARG;
    memset(storage, 0, size);
    // A redirect is as large as the record itself, so a thread is always made in place.
    if (size < sizeof(___zinqThread)) return ZINQ_INVALID_ARG;
    return startThread(static_cast<___zinqThread *>(storage), body, arg);
}

extern "C" void *_zinqThread_HookWrapper(void *hookInfo) noexcept
{
    auto *info = static_cast<__zinqThreadHookInfo *>(hookInfo);
    _zinqThreadEntry body = info->func;
    void *arg = info->func_arg;
    _zinqThreadHookEntry hook = gGlobalHook.load(std::memory_order_acquire);
    void *result = hook != nullptr ? hook(body, arg) : body(arg);
    free(info);
    return result;
}

extern "C" zinq_status _zinqThread_Join(_zinqThread thread) noexcept
{
    if (thread == nullptr) return ZINQ_INVALID_ARG;
    if (int rc = pthread_join(realThread(thread)->thread, nullptr); rc != 0) {
        _zinq_derror("Unexpected OS error %d from pthread_join", rc);
        return ZINQ_INVALID_ARG;
    }
    return ZINQ_OK;
}

extern "C" zinq_status _zinqThread_Detach(_zinqThread thread) noexcept
{
    if (thread == nullptr) return ZINQ_INVALID_ARG;
    if (int rc = pthread_detach(realThread(thread)->thread); rc != 0) {
        _zinq_derror("Unexpected OS error %d from pthread_detach", rc);
        return ZINQ_INVALID_ARG;
    }
    return ZINQ_OK;
}

extern "C" zinq_status _zinqThread_Destroy(_zinqThread thread) noexcept
{
    if (thread == nullptr) return ZINQ_INVALID_ARG;
    ___zinqThread *real = realThread(thread);
    if (real->flags & ZINQTHREAD_ALLOCATED) free(real);
    return ZINQ_OK;
}

extern "C" zinq_bool _zinqThread_IsCurrentThread(_zinqThread thread) noexcept
{
    if (thread == nullptr) return ZINQ_FALSE;
    return pthread_equal(realThread(thread)->thread, pthread_self()) ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" _zinqThreadId _zinqThread_Current(void) noexcept
{
    return static_cast<_zinqThreadId>(pthread_self());
}

extern "C" _zinqThreadId _zinqThread_ThreadId(_zinqThread thread) noexcept
{
    if (thread == nullptr) return 0;
    return static_cast<_zinqThreadId>(realThread(thread)->thread);
}

extern "C" zinq_status _zinqThread_Init(void) noexcept
{
    return ZINQ_OK;
}

extern "C" void _zinqThread_SetGlobalHook(_zinqThreadHookEntry hook) noexcept
{
    gGlobalHook.store(hook, std::memory_order_release);
}

extern "C" zinq_status _zinqThread_Once(_zinqThreadOnce *once, void (*routine)(void)) noexcept
{
    if (once == nullptr || routine == nullptr) return ZINQ_INVALID_ARG;
    if (int rc = pthread_once(once, routine); rc != 0) {
        _zinq_derror("Unexpected OS error %d from pthread_once", rc);
        return ZINQ_INVALID_ARG;
    }
    return ZINQ_OK;
}

// ---- thread-local keys ----

extern "C" zinq_status _zinqThreadLocal_CreateEx(_zinqThreadLocal *out,
                                                 void (*destructor)(void *)) noexcept
{
    if (out == nullptr) return ZINQ_INVALID_ARG;
    auto *key = static_cast<___zinqThreadLocal *>(calloc(1, sizeof(___zinqThreadLocal)));
    if (key == nullptr) return ZINQ_NO_MEMORY;
    if (int rc = pthread_key_create(&key->key, destructor); rc != 0) {
        _zinq_derror("Unexpected OS error %d from pthread_key_create", rc);
        free(key);
        return ZINQ_NO_MEMORY;
    }
    key->flags = ZINQTHREAD_ALLOCATED;
    *out = key;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqThreadLocal_Create(_zinqThreadLocal *out) noexcept
{
    return _zinqThreadLocal_CreateEx(out, nullptr);
}

extern "C" zinq_status _zinqThreadLocal_CreateInBuffer(void *storage, size_t size) noexcept
{
    if (storage == nullptr) return ZINQ_INVALID_ARG;
    memset(storage, 0, size);
    if (size < sizeof(___zinqThreadLocal)) return ZINQ_INVALID_ARG;
    auto *key = static_cast<___zinqThreadLocal *>(storage);
    if (int rc = pthread_key_create(&key->key, nullptr); rc != 0) {
        _zinq_derror("Unexpected OS error %d from pthread_key_create", rc);
        memset(storage, 0, size);
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

extern "C" zinq_status _zinqThreadLocal_Clear(_zinqThreadLocal key) noexcept
{
    if (key == nullptr) return ZINQ_INVALID_ARG;
    if (int rc = pthread_key_delete(key->key); rc != 0) {
        _zinq_derror("Unexpected OS error %d from pthread_key_delete", rc);
        return ZINQ_INVALID_ARG;
    }
    return ZINQ_OK;
}

extern "C" zinq_status _zinqThreadLocal_Destroy(_zinqThreadLocal key) noexcept
{
    zinq_status status = _zinqThreadLocal_Clear(key);
    if (status == ZINQ_OK && (key->flags & ZINQTHREAD_ALLOCATED)) free(key);
    return status;
}

extern "C" zinq_status _zinqThreadLocal_Set(_zinqThreadLocal key, void *value) noexcept
{
    if (key == nullptr) return ZINQ_INVALID_ARG;
    return pthread_setspecific(key->key, value) == 0 ? ZINQ_OK : ZINQ_NO_MEMORY;
}

extern "C" zinq_status _zinqThreadLocal_Get(_zinqThreadLocal key, void **value) noexcept
{
    if (key == nullptr || value == nullptr) return ZINQ_INVALID_ARG;
    *value = pthread_getspecific(key->key);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqThread_CreateKey(zinq_i32 *out) noexcept
{
    if (out == nullptr) return ZINQ_INVALID_ARG;
    pthread_key_t key;
    if (int rc = pthread_key_create(&key, nullptr); rc != 0) {
        _zinq_derror("Unexpected OS error %d from pthread_key_create", rc);
        return ZINQ_NO_MEMORY;
    }
    *out = static_cast<zinq_i32>(key);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqThread_DestroyKey(zinq_i32 key) noexcept
{
    if (int rc = pthread_key_delete(static_cast<pthread_key_t>(key)); rc != 0) {
        _zinq_derror("Unexpected OS error %d from pthread_key_delete", rc);
        return ZINQ_INVALID_ARG;
    }
    return ZINQ_OK;
}

extern "C" zinq_status _zinqThread_Set(zinq_i32 key, void *value) noexcept
{
    return pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0 ? ZINQ_OK
                                                                           : ZINQ_NO_MEMORY;
}

extern "C" zinq_status _zinqThread_Get(zinq_i32 key, void **value) noexcept
{
    if (value == nullptr) return ZINQ_INVALID_ARG;
    *value = pthread_getspecific(static_cast<pthread_key_t>(key));
    return ZINQ_OK;
}

// ---- mutexes ----

extern "C" zinq_status __zinqMutex_Create(_zinqMutex mutex) noexcept
{
    if (zinq_status s = recursiveMutexAttr(); s != ZINQ_OK) return s;
    return pthread_mutex_init(&mutex->mutex, &gMutexAttr) == 0 ? ZINQ_OK : ZINQ_NO_MEMORY;
}

extern "C" zinq_status _zinqMutex_Create(_zinqMutex *out) noexcept
{
    if (out == nullptr) return ZINQ_INVALID_ARG;
    auto *mutex = static_cast<___zinqMutex *>(calloc(1, sizeof(___zinqMutex)));
    if (mutex == nullptr) return ZINQ_NO_MEMORY;
    if (zinq_status s = __zinqMutex_Create(mutex); s != ZINQ_OK) {
        free(mutex);
        return s;
    }
    mutex->flags = ZINQTHREAD_ALLOCATED;
    *out = mutex;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqMutex_CreateInBuffer(void *storage, size_t size) noexcept
{
    if (storage == nullptr) return ZINQ_INVALID_ARG;
    memset(storage, 0, size);
    zinq_status status;
    if (size >= sizeof(___zinqMutex)) {
        status = __zinqMutex_Create(static_cast<___zinqMutex *>(storage));
    } else if (size >= sizeof(__zinqMutexRedirect)) {
        ___zinqMutex *real = nullptr;
        status = _zinqMutex_Create(&real);
        if (status == ZINQ_OK) {
            auto *redirect = static_cast<__zinqMutexRedirect *>(storage);
            redirect->flags = ZINQTHREAD_REDIRECT;
            redirect->mutex = real;
        }
    } else {
        return ZINQ_INVALID_ARG;
    }
    if (status != ZINQ_OK) memset(storage, 0, size);
    return status;
}

extern "C" zinq_status _zinqMutex_Destroy(_zinqMutex mutex) noexcept
{
    if (mutex == nullptr) return ZINQ_INVALID_ARG;
    ___zinqMutex *real = realMutex(mutex);
    pthread_mutex_destroy(&real->mutex);
    if (real->flags & ZINQTHREAD_ALLOCATED) free(real);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqMutex_Lock(_zinqMutex mutex) noexcept
{
    if (mutex == nullptr) return ZINQ_INVALID_ARG;
    return pthread_mutex_lock(&realMutex(mutex)->mutex) == 0 ? ZINQ_OK : ZINQ_INVALID_ARG;
}

extern "C" zinq_status _zinqMutex_Unlock(_zinqMutex mutex) noexcept
{
    if (mutex == nullptr) return ZINQ_INVALID_ARG;
    return pthread_mutex_unlock(&realMutex(mutex)->mutex) == 0 ? ZINQ_OK : ZINQ_INVALID_ARG;
}

// A shared counter changes with one atomic operation: a mutex here made every reference that
// two threads take and drop on one buffer (a reader making messages, a dispatcher releasing
// them) a lock hand-off, often with a futex wake-up.
extern "C" zinq_u32 _zinq_AtomicIncrement(zinq_u32 *counter, _zinqMutex mutex) noexcept
{
    if (mutex == nullptr) return ++*counter;
    return std::atomic_ref<zinq_u32>(*counter).fetch_add(1, std::memory_order_acq_rel) + 1;
}

extern "C" zinq_u32 _zinq_AtomicDecrement(zinq_u32 *counter, _zinqMutex mutex) noexcept
{
    if (mutex == nullptr) return --*counter;
    return std::atomic_ref<zinq_u32>(*counter).fetch_sub(1, std::memory_order_acq_rel) - 1;
}

// ---- conditions ----

extern "C" zinq_status _zinqCondition_Create(_zinqCondition *out) noexcept
{
    if (out == nullptr) return ZINQ_INVALID_ARG;
    auto *condition = static_cast<___zinqCondition *>(calloc(1, sizeof(___zinqCondition)));
    if (condition == nullptr) return ZINQ_NO_MEMORY;
    condition->flags = ZINQTHREAD_ALLOCATED;
    *out = condition;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqCondition_CreateInBuffer(void *storage, size_t size) noexcept
{
    if (storage == nullptr) return ZINQ_INVALID_ARG;
    memset(storage, 0, size);
    // The record is smaller than a redirect, so a condition is always made in place; zeroed
    // storage is a ready condition.
    return size >= sizeof(___zinqCondition) ? ZINQ_OK : ZINQ_INVALID_ARG;
}

extern "C" zinq_status _zinqCondition_Destroy(_zinqCondition condition) noexcept
{
    if (condition == nullptr) return ZINQ_INVALID_ARG;
    ___zinqCondition *real = realCondition(condition);
    // Threads still inside a wait are woken and let out before the record goes; they leave
    // the count before they take their mutex again, so the caller may hold it.
    std::atomic_ref<zinq_u32> waiters(real->waiters);
    while (waiters.load() != 0) {
        wake(real, INT_MAX, "Unexpected OS error %d from pthread_cond_destroy");
        sched_yield();
    }
    if (real->flags & ZINQTHREAD_ALLOCATED) free(real);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqCondition_Signal(_zinqCondition condition) noexcept
{
    if (condition == nullptr) return ZINQ_INVALID_ARG;
    return wake(realCondition(condition), 1, "Unexpected OS error %d from pthread_cond_signal");
}

extern "C" zinq_status _zinqCondition_Broadcast(_zinqCondition condition) noexcept
{
    if (condition == nullptr) return ZINQ_INVALID_ARG;
    return wake(realCondition(condition), INT_MAX,
                "Unexpected OS error %d from pthread_cond_broadcast");
}

extern "C" zinq_status _zinqCondition_Wait(_zinqCondition condition, _zinqMutex mutex) noexcept
{
    if (condition == nullptr || mutex == nullptr) return ZINQ_INVALID_ARG;
    WaitResult r = waitOn(realCondition(condition), realMutex(mutex), nullptr);
    if (r.end == WaitEnd::Failed) {
        _zinq_derror("Unexpected OS error %d from pthread_cond_wait", r.error);
        return ZINQ_INVALID_ARG;
    }
    return ZINQ_OK;
}

extern "C" zinq_status __zinqCondition_TimedWait(_zinqCondition condition, _zinqMutex mutex,
                                                 double waitTime) noexcept
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    if (!(waitTime < kLongestWait)) waitTime = std::isnan(waitTime) ? 0.0 : kLongestWait;
    if (waitTime < -kLongestWait) waitTime = -kLongestWait;
    double whole = std::trunc(waitTime);
    int64_t seconds = static_cast<int64_t>(now.tv_sec) + static_cast<int64_t>(whole);
    int64_t nanos = static_cast<int64_t>(now.tv_usec) * 1000 +
                    static_cast<int64_t>((waitTime - whole) * 1e9);
    if (nanos > 999999999) {
        seconds += 1;
        nanos -= 1000000000;
    } else if (nanos < 0) { // a negative wait: a deadline already passed
        seconds -= 1;
        nanos += 1000000000;
    }
    struct timespec deadline;
    deadline.tv_sec = static_cast<time_t>(seconds < 0 ? 0 : seconds);
    deadline.tv_nsec = static_cast<long>(nanos);
    WaitResult r = waitOn(condition, mutex, &deadline);
    if (r.end == WaitEnd::Failed)
        _zinq_derror("Unexpected OS error %d from pthread_cond_timedwait", r.error);
    return kTimedWaitStatus[static_cast<int>(r.end)];
}

extern "C" zinq_status _zinqCondition_TimedWait(_zinqCondition condition, _zinqMutex mutex,
                                                double waitTime) noexcept
{
    if (condition == nullptr || mutex == nullptr) return ZINQ_INVALID_ARG;
    return __zinqCondition_TimedWait(realCondition(condition), realMutex(mutex), waitTime);
}
