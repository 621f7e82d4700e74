/*
 * Tests the threading layer over pthreads: mutexes, conditions, counters, thread-local values,
 * one-time routines and threads with their start hook. Objects are made either on the heap or
 * inside a caller's buffer, and the tests check what each size of buffer leads to. Timing is
 * handled by polling for an observable state, such as a condition's waiter count, before the next
 * step, rather than by sleeping for a guessed time. Settings that belong to the whole process,
 * namely the signal handler, the start hook and the default stack size, are put back after use so
 * that later tests are not affected.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "libqz/base/thread.h"

namespace ZINQ_TEST_UNIT {

namespace {

using Clock = std::chrono::steady_clock;

// Polls `done` until it holds or ten seconds pass.
template <typename Pred>
bool waitFor(Pred done)
{
    // A steady clock keeps the limit right even if the system time is changed during the wait.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Whether another thread could take the mutex right now.
bool lockableElsewhere(_zinqMutex m)
{
    ___zinqMutex *real = m;
    // A redirected mutex holds only a pointer to the real one, so its pthread mutex must be
    // reached through the record and not through m itself.
    if (real->flags & ZINQTHREAD_REDIRECT) real = reinterpret_cast<__zinqMutexRedirect *>(m)->mutex;
    bool free = false;
    // The probe needs its own thread because the mutex is recursive: a trylock by the thread that
    // already holds it would succeed and prove nothing. The join orders the write to free before
    // the read, so a plain bool is enough.
    std::thread probe([&] {
        if (pthread_mutex_trylock(&real->mutex) == 0) {
            free = true;
            pthread_mutex_unlock(&real->mutex);
        }
    });
    probe.join();
    return free;
}

TEST(Mutex, IsRecursiveAndFreedByTheLastUnlock)
{
    _zinqMutex m = nullptr;
    ASSERT_EQ(_zinqMutex_Create(&m), ZINQ_OK);
    EXPECT_EQ(_zinqMutex_Lock(m), ZINQ_OK);
    EXPECT_EQ(_zinqMutex_Lock(m), ZINQ_OK);
    EXPECT_EQ(_zinqMutex_Unlock(m), ZINQ_OK);
    // Two locks and one unlock leave a depth of one, so the mutex is still held.
    EXPECT_FALSE(lockableElsewhere(m));
    EXPECT_EQ(_zinqMutex_Unlock(m), ZINQ_OK);
    EXPECT_TRUE(lockableElsewhere(m));
    {
        // The guards nest on the same thread, which works only because the mutex is recursive.
        // Both give up their hold at the closing brace, and only then can another thread get in.
        zinq::MutexLock lock(m);
        zinq::MutexLock again(m);
        EXPECT_TRUE(again.owns());
        EXPECT_FALSE(lockableElsewhere(m));
    }
    EXPECT_TRUE(lockableElsewhere(m));
    EXPECT_EQ(_zinqMutex_Destroy(m), ZINQ_OK);
}

TEST(Mutex, NullArgumentsAreRefused)
{
    EXPECT_EQ(_zinqMutex_Create(nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqMutex_CreateInBuffer(nullptr, 64), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqMutex_Lock(nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqMutex_Unlock(nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqMutex_Destroy(nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqCondition_Create(nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqCondition_Signal(nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqCondition_Wait(nullptr, nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqCondition_TimedWait(nullptr, nullptr, 0.0), ZINQ_INVALID_ARG);
}

// One buffer size and the outcome expected of creating a mutex in it.
struct InBufferCase {
    size_t size;
    zinq_status status;
    zinq_u32 flags; // of the storage after a successful create
};

// The sizes sit on both sides of each limit. From sizeof(___zinqMutex) up, the mutex lives in the
// buffer and flags stay 0; one byte less switches to a redirect record; one byte less than that
// record is refused.
constexpr InBufferCase kMutexSizes[] = {
    {sizeof(___zinqMutex) + 8, ZINQ_OK, 0},
    {sizeof(___zinqMutex), ZINQ_OK, 0},
    {sizeof(___zinqMutex) - 1, ZINQ_OK, ZINQTHREAD_REDIRECT},
    {sizeof(__zinqMutexRedirect), ZINQ_OK, ZINQTHREAD_REDIRECT},
    {sizeof(__zinqMutexRedirect) - 1, ZINQ_INVALID_ARG, 0},
    {0, ZINQ_INVALID_ARG, 0},
};

TEST(Mutex, InPlaceOrRedirectedBySize)
{
    for (const auto &c : kMutexSizes) {
        // Aligned for the mutex because the bytes are later used as one, with 8 spare bytes so
        // that the largest row still fits.
        alignas(___zinqMutex) unsigned char storage[sizeof(___zinqMutex) + 8];
        // A non-zero fill tells bytes the call cleared from bytes it never wrote.
        memset(storage, 0xAB, sizeof storage);
        ASSERT_EQ(_zinqMutex_CreateInBuffer(storage, c.size), c.status) << c.size;
        // The given bytes are zeroed whatever the outcome; nothing beyond them is touched.
        for (size_t i = c.size; i < sizeof storage; ++i) ASSERT_EQ(storage[i], 0xAB) << c.size;
        // A refused buffer holds no mutex, so the loop checks that its bytes were cleared and
        // skips the lock and destroy steps.
        if (c.status != ZINQ_OK) {
            for (size_t i = 0; i < c.size; ++i) ASSERT_EQ(storage[i], 0) << c.size;
            continue;
        }
        auto m = reinterpret_cast<_zinqMutex>(storage);
        // The flags tell which form was made, and lockableElsewhere relies on them to find the
        // real mutex.
        EXPECT_EQ(m->flags, c.flags) << c.size;
        EXPECT_EQ(_zinqMutex_Lock(m), ZINQ_OK);
        EXPECT_EQ(_zinqMutex_Lock(m), ZINQ_OK);
        EXPECT_FALSE(lockableElsewhere(m)) << c.size;
        EXPECT_EQ(_zinqMutex_Unlock(m), ZINQ_OK);
        EXPECT_EQ(_zinqMutex_Unlock(m), ZINQ_OK);
        EXPECT_TRUE(lockableElsewhere(m)) << c.size;
        // A redirected record is freed here; the sanitizer build reports a leak otherwise.
        EXPECT_EQ(_zinqMutex_Destroy(m), ZINQ_OK);
    }
}

TEST(Condition, AndThreadAreMadeInPlaceOrRefused)
{
    // One buffer serves several objects in turn, so each must be destroyed before the next is
    // created in it.
    alignas(8) unsigned char storage[64];
    EXPECT_EQ(_zinqCondition_CreateInBuffer(storage, sizeof(___zinqCondition)), ZINQ_OK);
    EXPECT_EQ(_zinqCondition_Signal(reinterpret_cast<_zinqCondition>(storage)), ZINQ_OK);
    EXPECT_EQ(_zinqCondition_Destroy(reinterpret_cast<_zinqCondition>(storage)), ZINQ_OK);
    // Unlike a mutex, a condition has no redirected form: one byte short of its full size is
    // refused. The same holds below for a thread and a thread-local.
    EXPECT_EQ(_zinqCondition_CreateInBuffer(storage, sizeof(___zinqCondition) - 1),
              ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqThread_CreateInBuffer(storage, sizeof(___zinqThread) - 1,
                                         [](void *) -> void * { return nullptr; }, nullptr),
              ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqThreadLocal_CreateInBuffer(storage, sizeof(___zinqThreadLocal) - 1),
              ZINQ_INVALID_ARG);

    std::atomic<int> ran{0};
    ASSERT_EQ(_zinqThread_CreateInBuffer(
                  storage, sizeof storage,
                  [](void *arg) -> void * {
                      static_cast<std::atomic<int> *>(arg)->fetch_add(1);
                      return nullptr;
                  },
                  &ran),
              ZINQ_OK);
    auto t = reinterpret_cast<_zinqThread>(storage);
    // No flag is set for a record in the caller's buffer, whereas one made by _zinqThread_Create
    // carries ZINQTHREAD_ALLOCATED.
    EXPECT_EQ(t->flags, 0u);
    EXPECT_EQ(_zinqThread_Join(t), ZINQ_OK);
    EXPECT_EQ(_zinqThread_Destroy(t), ZINQ_OK); // storage is the caller's: nothing freed
    EXPECT_EQ(ran.load(), 1);
}

TEST(Counter, WithAMutexIsExactAcrossThreads)
{
    _zinqMutex m = nullptr;
    ASSERT_EQ(_zinqMutex_Create(&m), ZINQ_OK);
    zinq_u32 counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 10000; ++j) {
                // Each pass adds two and takes one away, a net gain of one, so 4 threads of 10000
                // passes end at 40000. A lost update in either direction would change the total.
                _zinq_AtomicIncrement(&counter, m);
                _zinq_AtomicIncrement(&counter, m);
                _zinq_AtomicDecrement(&counter, m);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 40000u);
    // With no mutex given the call still works, and it returns the value after the change: 40000
    // becomes 39999. The other threads have been joined by now.
    EXPECT_EQ(_zinq_AtomicDecrement(&counter, nullptr), 39999u);
    EXPECT_EQ(_zinq_AtomicIncrement(&counter, nullptr), 40000u);
    _zinqMutex_Destroy(m);
}

// A condition with its mutex and a predicate, as callers use them.
struct Gate {
    _zinqMutex mutex = nullptr;
    _zinqCondition condition = nullptr;
    bool open = false; // guarded by mutex

    Gate()
    {
        // EXPECT is used because the ASSERT macros return from the enclosing function with a
        // value-less result, which a constructor does not allow.
        EXPECT_EQ(_zinqMutex_Create(&mutex), ZINQ_OK);
        EXPECT_EQ(_zinqCondition_Create(&condition), ZINQ_OK);
    }
    ~Gate()
    {
        // The condition goes before the mutex that its waiters use.
        _zinqCondition_Destroy(condition);
        _zinqMutex_Destroy(mutex);
    }
    // Read atomically because the tests poll it without holding the mutex while other threads
    // enter their waits.
    unsigned waiters() const { return std::atomic_ref<zinq_u32>(condition->waiters).load(); }
};

TEST(Condition, TimedWaitOfZeroTimesOutAtOnce)
{
    Gate g;
    zinq::MutexLock lock(g.mutex);
    EXPECT_EQ(_zinqCondition_TimedWait(g.condition, g.mutex, 0.0), ZINQ_TIMEOUT);
    EXPECT_EQ(_zinqCondition_TimedWait(g.condition, g.mutex, 0.002), ZINQ_TIMEOUT);
    // A negative time counts as already elapsed and gives a timeout, not an argument error.
    EXPECT_EQ(_zinqCondition_TimedWait(g.condition, g.mutex, -1.5), ZINQ_TIMEOUT);
    // The mutex is held again after each wait.
    EXPECT_FALSE(lockableElsewhere(g.mutex));
}

TEST(Condition, SignalAndBroadcastWakeWaiters)
{
    Gate g;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            zinq::MutexLock lock(g.mutex);
            // The predicate is tested again after each wake, as a condition may wake a thread
            // without a signal. A thread that times out returns without counting itself, so the
            // final total of 3 would not be reached.
            while (!g.open)
                if (_zinqCondition_TimedWait(g.condition, g.mutex, 30.0) == ZINQ_TIMEOUT) return;
            woken.fetch_add(1);
        });
    // Waits until the three threads are inside the wait; otherwise a late one could find the gate
    // open and never test a wake-up.
    ASSERT_TRUE(waitFor([&] { return g.waiters() == 3; }));
    {
        zinq::MutexLock lock(g.mutex);
        // Set and signalled under the mutex, so a waiter cannot test the old value and then go to
        // sleep after the signal has passed.
        g.open = true;
        EXPECT_EQ(_zinqCondition_Signal(g.condition), ZINQ_OK);
    }
    // At least one, not exactly one: once the gate is open, a thread that wakes by itself also
    // gets through. The broadcast below releases those still asleep.
    ASSERT_TRUE(waitFor([&] { return woken.load() >= 1; }));
    {
        zinq::MutexLock lock(g.mutex);
        EXPECT_EQ(_zinqCondition_Broadcast(g.condition), ZINQ_OK);
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(woken.load(), 3);
}

// Atomic because the handler runs on the signalled thread while the test thread reads the count.
std::atomic<int> gHandled{0};
void countSignal(int)
{
    gHandled.fetch_add(1);
}

// Installs a handler for SIGUSR1 without SA_RESTART for the life of the fixture.
class Interrupting : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct sigaction sa;
        // Zeroing leaves sa_flags at 0, so SA_RESTART is off and a blocking system call that is
        // interrupted returns instead of resuming.
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = countSignal;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &saved_), 0);
        // The count outlives each test, so it has to start from zero here.
        gHandled = 0;
    }
    void TearDown() override { sigaction(SIGUSR1, &saved_, nullptr); }

    // The handling of SIGUSR1 found at set-up, put back at tear-down.
    struct sigaction saved_;
};

TEST_F(Interrupting, TimedWaitAnswersIntrForASignal)
{
    Gate g;
    // -1 marks a wait that has not returned yet; the poll below uses it to know when to stop
    // sending.
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        zinq::MutexLock lock(g.mutex);
        result = _zinqCondition_TimedWait(g.condition, g.mutex, 60.0);
    });
    ASSERT_TRUE(waitFor([&] { return g.waiters() == 1; }));
    // A signal that lands before the thread sleeps is lost to the wait, so keep sending.
    ASSERT_TRUE(waitFor([&] {
        if (result.load() != -1) return true;
        // The thread may have finished its wait by now, but it is not joined until after this
        // loop, so its handle is still valid to signal.
        pthread_kill(waiter.native_handle(), SIGUSR1);
        return false;
    }));
    waiter.join();
    EXPECT_EQ(result.load(), ZINQ_INTR);
    EXPECT_GE(gHandled.load(), 1);
}

// The counterpart of the timed wait: a signal makes that one return ZINQ_INTR, while the plain
// wait must go back to sleep and return only when it is woken through the condition.
TEST_F(Interrupting, WaitWaitsThroughSignals)
{
#ifdef ZINQ_TSAN
    // The sanitizer runs a handler only when the thread next enters the C library, which a
    // wait that goes straight back to sleep never does.
    GTEST_SKIP();
#endif
    Gate g;
    std::atomic<bool> returned{false};
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        zinq::MutexLock lock(g.mutex);
        while (!g.open) result = _zinqCondition_Wait(g.condition, g.mutex);
        returned = true;
    });
    ASSERT_TRUE(waitFor([&] { return g.waiters() == 1; }));
    for (int i = 1; i <= 5; ++i) {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        // Ordinary signals of one kind do not queue, so two sent quickly could merge into one.
        // Waiting for the handler's count to reach i before sending the next ensures five separate
        // interruptions.
        ASSERT_TRUE(waitFor([&] { return gHandled.load() >= i; }));
    }
    {
        zinq::MutexLock lock(g.mutex); // the waiter is asleep again, not holding it
        // Still -1, so the wait has not returned once despite the five signals; a return would
        // have stored its status here.
        EXPECT_EQ(result.load(), -1);
        g.open = true;
        _zinqCondition_Signal(g.condition);
    }
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(result.load(), ZINQ_OK);
}

// Destroying a condition wakes a thread still waiting on it, and that wait answers ZINQ_OK rather
// than a timeout.
TEST(Condition, DestroyLetsWaitersOut)
{
    _zinqMutex m = nullptr;
    _zinqCondition c = nullptr;
    ASSERT_EQ(_zinqMutex_Create(&m), ZINQ_OK);
    ASSERT_EQ(_zinqCondition_Create(&c), ZINQ_OK);
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        zinq::MutexLock lock(m);
        result = _zinqCondition_TimedWait(c, m, 60.0);
    });
    // The waiter must be counted first, or it could begin its wait on a condition that has already
    // been destroyed.
    ASSERT_TRUE(waitFor([&] { return std::atomic_ref<zinq_u32>(c->waiters).load() == 1; }));
    {
        // The waiter takes this mutex back before its wait returns, so it stays inside the call
        // until the destroy is done and this block ends.
        zinq::MutexLock lock(m);
        EXPECT_EQ(_zinqCondition_Destroy(c), ZINQ_OK);
    }
    waiter.join();
    EXPECT_EQ(result.load(), ZINQ_OK);
    _zinqMutex_Destroy(m);
}

// A global, because the destructor is passed as a plain function pointer and its lambda cannot
// capture anything.
std::atomic<void *> gDestroyed{nullptr};

TEST(ThreadLocal, ValuesArePerThreadAndDestroyedAtExit)
{
    _zinqThreadLocal key = nullptr;
    ASSERT_EQ(_zinqThreadLocal_CreateEx(&key, [](void *v) { gDestroyed = v; }), ZINQ_OK);
    int mine = 1, theirs = 2;
    ASSERT_EQ(_zinqThreadLocal_Set(key, &mine), ZINQ_OK);
    // Starts non-null so that the null seen later proves that the get wrote it.
    void *seen = &mine;
    std::thread other([&] {
        _zinqThreadLocal_Get(key, &seen); // never set on this thread
        _zinqThreadLocal_Set(key, &theirs);
    });
    // Thread-local destructors run before a thread is finished, so after the join gDestroyed
    // already holds the other thread's value. This thread's own value is untouched.
    other.join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(gDestroyed.load(), &theirs);
    void *value = nullptr;
    EXPECT_EQ(_zinqThreadLocal_Get(key, &value), ZINQ_OK);
    EXPECT_EQ(value, &mine);
    EXPECT_EQ(_zinqThreadLocal_Set(key, nullptr), ZINQ_OK);
    EXPECT_EQ(_zinqThreadLocal_Destroy(key), ZINQ_OK);
    EXPECT_EQ(_zinqThreadLocal_Get(nullptr, &value), ZINQ_INVALID_ARG);

    // The same store can be used through a bare integer key, without a _zinqThreadLocal record.
    zinq_i32 raw = -1;
    ASSERT_EQ(_zinqThread_CreateKey(&raw), ZINQ_OK);
    EXPECT_EQ(_zinqThread_Set(raw, &mine), ZINQ_OK);
    EXPECT_EQ(_zinqThread_Get(raw, &value), ZINQ_OK);
    EXPECT_EQ(value, &mine);
    EXPECT_EQ(_zinqThread_DestroyKey(raw), ZINQ_OK);
}

std::atomic<int> gOnceRuns{0};

TEST(Once, RunsTheRoutineOncePerProcess)
{
    // Static, so that the lambdas below can name it without a capture and the threads share one
    // control.
    static _zinqThreadOnce once = ZINQ_THREAD_ONCE_INIT;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {
            // Eight threads race for the same control; each call must answer ZINQ_OK, including
            // those that did not run the routine.
            EXPECT_EQ(_zinqThread_Once(&once, [] { gOnceRuns.fetch_add(1); }), ZINQ_OK);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(gOnceRuns.load(), 1);
    EXPECT_EQ(_zinqThread_Once(nullptr, [] {}), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqThread_Once(&once, nullptr), ZINQ_INVALID_ARG);
}

// What the start hook saw.
std::atomic<int> gHookCalls{0};
std::atomic<void *> gHookArg{nullptr};
// Stands in for the thread's start routine and must call body itself, or the thread's own work
// would never run. The body's result is passed on as the thread's result.
void *recordingHook(_zinqThreadEntry body, void *arg)
{
    gHookCalls.fetch_add(1);
    gHookArg = arg;
    return body(arg);
}

// Resets the process-wide hook whatever the test does.
class StartHook : public ::testing::Test {
protected:
    void SetUp() override { gHookCalls = 0; }
    // Cleared even when an assertion ends the test early, since a hook left behind would wrap
    // threads started by later tests.
    void TearDown() override { _zinqThread_SetGlobalHook(nullptr); }
};

TEST_F(StartHook, WrapsThreadsStartedAfterItIsSet)
{
    // Started before the hook: its body runs directly even though the hook is set before the
    // body gets past its gate.
    std::atomic<bool> gate{false};
    _zinqThread early = nullptr;
    ASSERT_EQ(_zinqThread_Create(&early,
                                 [](void *arg) -> void * {
                                     auto *g = static_cast<std::atomic<bool> *>(arg);
                                     while (!g->load()) sched_yield();
                                     return nullptr;
                                 },
                                 &gate),
              ZINQ_OK);
    _zinqThread_SetGlobalHook(recordingHook);
    gate = true;
    EXPECT_EQ(_zinqThread_Join(early), ZINQ_OK);
    EXPECT_EQ(_zinqThread_Destroy(early), ZINQ_OK);
    // Read after the join, when the early thread can no longer reach the hook.
    EXPECT_EQ(gHookCalls.load(), 0);

    int arg = 7;
    std::atomic<bool> sawSelf{false};
    // Passes the new thread its own handle, which is known here only once the create call has
    // returned.
    struct Ctx {
        int *arg;
        std::atomic<bool> *sawSelf;
        _zinqThread self;
    } ctx{&arg, &sawSelf, nullptr};
    _zinqThread late = nullptr;
    ASSERT_EQ(_zinqThread_Create(&late,
                                 [](void *p) -> void * {
                                     auto *c = static_cast<Ctx *>(p);
                                     // The thread can start before its handle is stored, so it
                                     // yields until self is non-null. Both sides use atomic_ref
                                     // because self is an ordinary field shared by two threads.
                                     while (std::atomic_ref<_zinqThread>(c->self).load() ==
                                            nullptr)
                                         sched_yield();
                                     *c->sawSelf = _zinqThread_IsCurrentThread(c->self) &&
                                                   _zinqThread_ThreadId(c->self) ==
                                                       _zinqThread_Current();
                                     return nullptr;
                                 },
                                 &ctx),
              ZINQ_OK);
    std::atomic_ref<_zinqThread>(ctx.self).store(late);
    EXPECT_EQ(late->flags, static_cast<zinq_u32>(ZINQTHREAD_ALLOCATED));
    EXPECT_EQ(_zinqThread_Join(late), ZINQ_OK);
    // The record still names the finished thread, not the one running the test.
    EXPECT_FALSE(_zinqThread_IsCurrentThread(late));
    EXPECT_EQ(_zinqThread_Destroy(late), ZINQ_OK);
    EXPECT_EQ(gHookCalls.load(), 1);
    // The hook gets the argument given to the create call, not a wrapper around it.
    EXPECT_EQ(gHookArg.load(), &ctx);
    EXPECT_TRUE(sawSelf.load());
}

TEST(Thread, NullRecordsAreRefused)
{
    EXPECT_EQ(_zinqThread_Create(nullptr, [](void *) -> void * { return nullptr; }, nullptr),
              ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqThread_CreateInBuffer(nullptr, 64, [](void *) -> void * { return nullptr; },
                                         nullptr),
              ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqThread_Join(nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqThread_Detach(nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqThread_Destroy(nullptr), ZINQ_INVALID_ARG);
    // This call returns an id and has no status to report, so 0 stands for no thread.
    EXPECT_EQ(_zinqThread_ThreadId(nullptr), 0u);
    EXPECT_FALSE(_zinqThread_IsCurrentThread(nullptr));
}

// The stack size a thread started by the layer actually has.
size_t startedStackSize()
{
    // Static so that the captureless start routine can write to it.
    static size_t seen;
    // Cleared on each call, so a size left from an earlier case cannot pass for this one.
    seen = 0;
    _zinqThread t = nullptr;
    EXPECT_EQ(_zinqThread_Create(&t,
                                 [](void *) -> void * {
                                     pthread_attr_t attr;
                                     // Asks for the attributes of the running thread, which show
                                     // the stack it really got rather than the size requested.
                                     pthread_getattr_np(pthread_self(), &attr);
                                     pthread_attr_getstacksize(&attr, &seen);
                                     pthread_attr_destroy(&attr);
                                     return nullptr;
                                 },
                                 nullptr),
              ZINQ_OK);
    // The join must come before seen is read, as the new thread writes it.
    _zinqThread_Join(t);
    _zinqThread_Destroy(t);
    return seen;
}

// Changes the process default stack size and looks at what a new thread receives. A default of 16
// KiB (16384) must be raised to at least 0x10000 (65536), while 8 MiB must not be cut.
TEST(Thread, SmallDefaultStacksAreRaised)
{
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    struct StackCase {
        size_t defaultSize, atLeast;
    };
    constexpr StackCase kCases[] = {
        {16 * 1024, 0x10000},
        {8 * 1024 * 1024, 8 * 1024 * 1024},
    };
    for (const auto &c : kCases) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, c.defaultSize);
        ASSERT_EQ(pthread_setattr_default_np(&attr), 0);
        pthread_attr_destroy(&attr);
        size_t size = startedStackSize();
        // A lower bound, since the system may round a stack size up.
        EXPECT_GE(size, c.atLeast) << c.defaultSize;
    }
    // The default applies to the whole process, so threads in later tests would inherit the last
    // case without this.
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&saved);
}

TEST(Thread, DetachedThreadRuns)
{
    std::atomic<bool> ran{false};
    _zinqThread t = nullptr;
    ASSERT_EQ(_zinqThread_Create(&t,
                                 [](void *arg) -> void * {
                                     static_cast<std::atomic<bool> *>(arg)->store(true);
                                     return nullptr;
                                 },
                                 &ran),
              ZINQ_OK);
    EXPECT_EQ(_zinqThread_Detach(t), ZINQ_OK);
    EXPECT_EQ(_zinqThread_Destroy(t), ZINQ_OK);
    // A detached thread cannot be joined, so the flag is polled. The wait also keeps ran alive
    // until the thread has written to it.
    EXPECT_TRUE(waitFor([&] { return ran.load(); }));
}

} // namespace

} // namespace ZINQ_TEST_UNIT
