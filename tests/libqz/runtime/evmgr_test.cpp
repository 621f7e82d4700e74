// The event manager: timers, a clock that leaps, IO events and their registration rules.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libqz/runtime/event.h"
#include "libqz/runtime/evmgr.h"
#include "libqz/runtime/runtime_support.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::MovedClock;
using zinqtest::OpenLibrary;
using zinqtest::waitUntil;

// Runs timers and IO events against the live event manager, whose record is reached directly here
// to compare threads, take its lock and read expiry times. Callbacks write into a closure owned by
// the test, with atomics where another thread may run them, and the test polls those values until
// they arrive. Events on the manager's own queues run on its timer or IO thread; those on a queue
// made by a test wait until the test dispatches it. The clock tests put a movable clock in place
// before the library opens.
_zinqEvmRec &evm = __libzinqGlobal__.evm;

struct Fired {
    std::atomic<int> count{0};
    std::atomic<bool> onTimerThread{false};
    std::string order; // written by the test thread's dispatches only
    char name = '?';
};

void onTimer(zinqEvent, zinqMsg, void *closure)
{
    auto *f = static_cast<Fired *>(closure);
    // Stored before the count is raised, so a test that has seen the count also sees the thread
    // check that belongs to it.
    f->onTimerThread = _zinqThread_IsCurrentThread(evm.timer_thread) != 0;
    f->count++;
}

// Plain string without a lock: the timers that append to it sit on a queue which only the test
// thread dispatches.
std::string *gOrder;
void appendName(zinqEvent, zinqMsg, void *closure)
{
    *gOrder += static_cast<Fired *>(closure)->name;
}

using Timers = OpenLibrary;

TEST_F(Timers, TimersOfQueue3RunOnTheTimerThread)
{
    Fired f;
    zinqEvent t = 0;
    ASSERT_EQ(zinqEvent_CreateTimer(&t, ZINQ_ID_EVM_TIMER_QUEUE, onTimer, 0.01, &f), ZINQ_OK);
    // Three occurrences show that the timer repeats without being set again.
    EXPECT_TRUE(waitUntil([&] { return f.count.load() >= 3; }));
    EXPECT_TRUE(f.onTimerThread.load());
    EXPECT_EQ(zinqEvent_DestroyEx(t, nullptr), ZINQ_OK);
}

TEST_F(Timers, DueTimersArePostedInExpiryOrder)
{
    zinqQueue q = 0;
    ASSERT_EQ(zinqQueue_Create(&q), ZINQ_OK);
    std::string order;
    gOrder = &order;
    Fired late, early;
    late.name = 'L';
    early.name = 'E';
    zinqEvent tl = 0, te = 0;
    // The later timer is created first, so the order "EL" can come only from the expiry times,
    // 0.02 s before 0.4 s, and not from the order of creation.
    ASSERT_EQ(zinqEvent_CreateTimer(&tl, q, appendName, 0.4, &late), ZINQ_OK);
    ASSERT_EQ(zinqEvent_CreateTimer(&te, q, appendName, 0.02, &early), ZINQ_OK);
    // Nobody dispatches meanwhile: each timer has at most one occurrence waiting.
    EXPECT_TRUE(waitUntil([&] {
        // Reaches 2 only when both timers have fired: the early one adds no second entry while its
        // first is undispatched.
        zinq_u32 n = 0;
        zinqQueue_GetCount(q, &n);
        return n == 2;
    }));
    // Two dispatches: the early timer is back in the list with its first one and may fire again.
    EXPECT_EQ(zinqQueue_TimedDispatch(q, 0), ZINQ_OK);
    EXPECT_EQ(zinqQueue_TimedDispatch(q, 0), ZINQ_OK);
    EXPECT_EQ(order, "EL");
    zinqEvent_DestroyEx(tl, nullptr);
    zinqEvent_DestroyEx(te, nullptr);
}

TEST_F(Timers, IntervalRules)
{
    Fired f;
    zinqEvent t = 0;
    EXPECT_EQ(zinqEvent_CreateTimer(&t, ZINQ_ID_DEFAULT_QUEUE, onTimer, -1, &f),
              ZINQ_INVALID_TIME_INTERVAL);
    EXPECT_EQ(zinqEvent_CreateTimer(&t, 9999, onTimer, 1, &f), ZINQ_INVALID_QUEUE);
    EXPECT_EQ(zinqEvent_CreateTimer(&t, ZINQ_ID_DEFAULT_QUEUE, nullptr, 1, &f),
              ZINQ_INVALID_CALLBACK);
    // An hour is long enough that a hit counted further down must come from the reset interval.
    ASSERT_EQ(zinqEvent_CreateTimer(&t, ZINQ_ID_EVM_TIMER_QUEUE, onTimer, 3600, &f), ZINQ_OK);
    EXPECT_EQ(zinqEvent_ResetTimerInterval(t, -0.5), ZINQ_INVALID_TIME_INTERVAL);
    zinq_i32 socket = 0;
    // A timer has no descriptor, so it is refused as an invalid event although its id is a live
    // one.
    EXPECT_EQ(zinqEvent_GetIOSource(t, &socket), ZINQ_INVALID_EVENT);
    // Counted from now: an hour-long timer reset to a short interval fires.
    ASSERT_EQ(zinqEvent_ResetTimerInterval(t, 0.01), ZINQ_OK);
    zinq_f64 interval = 0;
    EXPECT_EQ(zinqEvent_GetTimerInterval(t, &interval), ZINQ_OK);
    EXPECT_EQ(interval, 0.01);
    EXPECT_TRUE(waitUntil([&] { return f.count.load() >= 1; }));
    EXPECT_EQ(zinqEvent_DestroyEx(t, nullptr), ZINQ_OK);
    EXPECT_EQ(zinqEvent_DestroyEx(t, nullptr), ZINQ_INVALID_EVENT);
}

// The next expiry of a timer, read as the event manager keeps it.
zinq_f64 expiryOf(zinqEvent t)
{
    void *ev = nullptr;
    EXPECT_EQ(_zinqObjectId_GetEx(t, ZINQ_OBJTYPE_EVENT, &ev, ZINQ_FALSE, ZINQ_FALSE), ZINQ_OK);
    zinq_f64 expire;
    {
        // The timer thread can move the expiry, so it is read under the event manager's lock. The
        // lookup is paired with the release below, which comes after the lock is given up.
        zinq::MutexLock lock(evm.lock);
        expire = static_cast<_zinqEvent>(ev)->spec.timer.expire;
    }
    _zinqObjectId_ReleaseEx(ev, ZINQ_FALSE);
    return expire;
}

class ClockLeap : public OpenLibrary {
protected:
    // The clock seam is set before the event manager starts.
    void SetUp() override
    {
        clock = std::make_unique<MovedClock>();
        OpenLibrary::SetUp();
    }
    void TearDown() override
    {
        // Reverse order of SetUp(): the library closes first, so its threads are not running when
        // the clock they read is taken away.
        OpenLibrary::TearDown();
        clock.reset();
    }
    std::unique_ptr<MovedClock> clock;
};

// A jump of the clock by 1780 s or more, either way, moves every timer with it: the clock-leap
// thread notices it and has the timer thread move them.
TEST_F(ClockLeap, TimersMoveWithALeapingClock)
{
    Fired f;
    zinqEvent t = 0;
    // With 100 s to go, a jump of 3600 s would make the timer due at once if it were not moved
    // along; the count of 0 at the end checks that it never ran.
    ASSERT_EQ(zinqEvent_CreateTimer(&t, ZINQ_ID_DEFAULT_QUEUE, onTimer, 100, &f), ZINQ_OK);
    zinq_f64 before = expiryOf(t);
    // Jumps add up: from the starting expiry the first leads to +3600 and the second to -3600.
    // Both directions must be followed.
    for (double jump : {3600.0, -7200.0}) {
        MovedClock::move(jump);
        zinq_f64 expected = before + jump;
        // A margin of 1 s is allowed because the clock also runs on between the jump and its
        // detection.
        EXPECT_TRUE(waitUntil([&] { return std::fabs(expiryOf(t) - expected) < 1; }, 40))
            << jump << ": " << expiryOf(t) - before;
        before = expected;
    }
    EXPECT_EQ(f.count.load(), 0);
    zinqEvent_DestroyEx(t, nullptr);
}

// Calls the leap check directly under the lock it shares with the manager's threads, so the result
// for a small jump is known at once instead of after waiting for nothing to happen.
TEST_F(ClockLeap, SmallerJumpsMoveNothing)
{
    Fired f;
    zinqEvent t = 0;
    ASSERT_EQ(zinqEvent_CreateTimer(&t, ZINQ_ID_DEFAULT_QUEUE, onTimer, 5000, &f), ZINQ_OK);
    zinq_f64 before = expiryOf(t);
    // 1200 s is below the 1780 s threshold. Even with the 1781 s added later the clock has moved
    // 2981 s, so the 5000 s timer does not come due.
    MovedClock::move(1200);
    {
        zinq::MutexLock lock(evm.lock);
        _zinqEvm_CheckLeap();
    }
    EXPECT_EQ(expiryOf(t), before);
    MovedClock::move(1781);
    {
        zinq::MutexLock lock(evm.lock);
        _zinqEvm_CheckLeap();
    }
    // Moved by 1781 and not by 2981: each jump is judged against the previous reading, so the
    // small one is not made up for later.
    EXPECT_NEAR(expiryOf(t), before + 1781, 0.5);
    zinqEvent_DestroyEx(t, nullptr);
}

// A connected socket pair closed on destruction: a byte written to fds[1] makes fds[0] readable.
// Tests destroy their events before it goes out of scope, so no watched descriptor is closed under
// the event manager.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~Pipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void write1() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
    void read1()
    {
        char c;
        EXPECT_EQ(::read(fds[0], &c, 1), 1);
    }
};

struct IoSeen {
    std::atomic<int> count{0};
    std::atomic<bool> onIoThread{false};
    Pipe *pipe = nullptr;
};

// The byte has to be consumed here. Left unread, the descriptor would stay readable and the event
// would occur again, driving the count past the number of bytes written. The count is raised last,
// so a waiting test finds the byte gone.
void onReadable(zinqEvent, zinqMsg, void *closure)
{
    auto *s = static_cast<IoSeen *>(closure);
    s->onIoThread = _zinqThread_IsCurrentThread(evm.io_thread) != 0;
    s->pipe->read1();
    s->count++;
}

using IoEvents = OpenLibrary;

TEST_F(IoEvents, ReadinessWakesTheCallback)
{
    zinqQueue q = 0;
    ASSERT_EQ(zinqQueue_Create(&q), ZINQ_OK);
    Pipe p;
    IoSeen seen;
    seen.pipe = &p;
    zinqEvent ev = 0;
    ASSERT_EQ(zinqEvent_CreateIO(&ev, q, onReadable, p.fds[0], ZINQ_IO_READ, &seen), ZINQ_OK);
    // Re-armed after each dispatch: every byte is one occurrence.
    for (int i = 1; i <= 3; ++i) {
        // The next byte is written only after the previous one was counted, so two never wait
        // together.
        p.write1();
        EXPECT_TRUE(waitUntil([&] {
            zinqQueue_TimedDispatch(q, 0.01);
            return seen.count.load() == i;
        }));
    }
    // The IO thread only notices readiness; the callback ran on the test thread, which dispatched
    // the queue.
    EXPECT_FALSE(seen.onIoThread.load());
    // Both start with values other than the expected ones, so the getters must really fill them.
    zinq_i32 source = -1;
    zinqIOType condition = ZINQ_IO_WRITE;
    EXPECT_EQ(zinqEvent_GetIOSource(ev, &source), ZINQ_OK);
    EXPECT_EQ(zinqEvent_GetIOType(ev, &condition), ZINQ_OK);
    EXPECT_EQ(source, p.fds[0]);
    EXPECT_EQ(condition, ZINQ_IO_READ);
    EXPECT_EQ(zinqEvent_DestroyEx(ev, nullptr), ZINQ_OK);
}

TEST_F(IoEvents, EventsOfQueue2RunOnTheIoThread)
{
    Pipe p;
    IoSeen seen;
    seen.pipe = &p;
    zinqEvent ev = 0;
    ASSERT_EQ(zinqEvent_CreateIO(&ev, ZINQ_ID_EVM_IO_QUEUE, onReadable, p.fds[0], ZINQ_IO_READ,
                                 &seen),
              ZINQ_OK);
    p.write1();
    EXPECT_TRUE(waitUntil([&] { return seen.count.load() == 1; }));
    // No dispatch by the test is involved: a second hit shows that the event is watched again
    // after its callback on the IO thread.
    p.write1();
    EXPECT_TRUE(waitUntil([&] { return seen.count.load() == 2; }));
    EXPECT_TRUE(seen.onIoThread.load());
    EXPECT_EQ(zinqEvent_DestroyEx(ev, nullptr), ZINQ_OK);
}

// Does nothing, as its tests look only at the status of creating and destroying events.
void ignoreIo(zinqEvent, zinqMsg, void *) {}

TEST_F(IoEvents, RegistrationRules)
{
    Pipe p;
    zinqEvent ev = 0, ev2 = 0, ev3 = 0;
    // The cast gets a value past the compiler that the library must refuse at run time.
    EXPECT_EQ(zinqEvent_CreateIO(&ev, ZINQ_ID_DEFAULT_QUEUE, ignoreIo, p.fds[0],
                                 static_cast<zinqIOType>(3), nullptr),
              ZINQ_INVALID_IO_CONDITION);
    EXPECT_EQ(zinqEvent_CreateIO(&ev, ZINQ_ID_DEFAULT_QUEUE, ignoreIo, -1, ZINQ_IO_READ, nullptr),
              ZINQ_INVALID_IO_SOURCE);
    ASSERT_EQ(zinqEvent_CreateIO(&ev, ZINQ_ID_DEFAULT_QUEUE, ignoreIo, p.fds[0], ZINQ_IO_READ,
                                 nullptr),
              ZINQ_OK);
    // A descriptor takes one event per condition: a second read event is refused, while a write
    // event on the same descriptor is accepted.
    EXPECT_EQ(zinqEvent_CreateIO(&ev2, ZINQ_ID_DEFAULT_QUEUE, ignoreIo, p.fds[0], ZINQ_IO_READ,
                                 nullptr),
              ZINQ_INVALID_IO_SOURCE);
    EXPECT_EQ(zinqEvent_CreateIO(&ev3, ZINQ_ID_DEFAULT_QUEUE, ignoreIo, p.fds[0], ZINQ_IO_WRITE,
                                 nullptr),
              ZINQ_OK);
    EXPECT_EQ(zinqEvent_DestroyEx(ev, nullptr), ZINQ_OK);
    EXPECT_EQ(zinqEvent_DestroyEx(ev3, nullptr), ZINQ_OK);
    // Its removal freed the socket's place: a new read event is welcome.
    EXPECT_EQ(zinqEvent_CreateIO(&ev, ZINQ_ID_DEFAULT_QUEUE, ignoreIo, p.fds[0], ZINQ_IO_READ,
                                 nullptr),
              ZINQ_OK);
    EXPECT_EQ(zinqEvent_DestroyEx(ev, nullptr), ZINQ_OK);
}

// The watched masks grow by doubling up to 32768 descriptors.
TEST_F(IoEvents, DescriptorLimit)
{
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    rlimit raised = lim;
    // Descriptor 40000 can be opened only with a limit of at least 40001. If the hard limit is
    // lower, that is used, since raising the soft limit up to it needs no privilege.
    raised.rlim_cur = raised.rlim_max < 40001 ? raised.rlim_max : 40001;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    Pipe p;
    struct Case {
        int fd;
        zinq_status status;
    };
    int tried = 0;
    // 32767 is the last descriptor that fits 32768 places, and 4000 lies on the way there; 40000
    // is past the end.
    for (Case c : {Case{4000, ZINQ_OK}, Case{32767, ZINQ_OK}, Case{40000, ZINQ_SOCKET_LIMIT}}) {
        // Only descriptors this process may open and nobody else uses.
        if (static_cast<rlim_t>(c.fd) >= raised.rlim_cur || fcntl(c.fd, F_GETFD) != -1) continue;
        // Gives the pipe's socket the wanted number without opening thousands of files. dup2()
        // would silently close a descriptor already there, hence the check above.
        ASSERT_EQ(dup2(p.fds[0], c.fd), c.fd);
        ++tried;
        zinqEvent ev = 0;
        EXPECT_EQ(zinqEvent_CreateIO(&ev, ZINQ_ID_DEFAULT_QUEUE, ignoreIo, c.fd, ZINQ_IO_READ,
                                     nullptr),
                  c.status)
            << c.fd;
        // A refused creation leaves no event to destroy.
        if (c.status == ZINQ_OK) {
            EXPECT_EQ(zinqEvent_DestroyEx(ev, nullptr), ZINQ_OK);
        }
        close(c.fd);
    }
    // Put back for the tests that follow in this process, and before the skip, which leaves the
    // function.
    setrlimit(RLIMIT_NOFILE, &lim);
    // Reported as skipped and not as passed, since no case was checked.
    if (tried == 0) GTEST_SKIP() << "no high descriptor can be opened here";
}

} // namespace

} // namespace ZINQ_TEST_UNIT
