// Shared by the socket, plug-in, compression and link queue tests: an open library per test,
// waiting for a condition with a deadline, captured log lines, environment settings, and
// connected socket pairs on loopback (TCP or local).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libqz/base/log.h"
#include "libqz/runtime/open.h"
#include "libqz/link/sockplugin.h"
#include "libqz/link/tcpsocket.h"
#include "zinq/events.h"
#include "zinq/open.h"

namespace linktest {

const zinq_ipaddr32 kLoopback = htonl(INADDR_LOOPBACK);

// Polls until `done` holds or `seconds` have passed; true when it held.
inline bool waitUntil(const std::function<bool()> &done, double seconds = 20)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Sets or removes an environment variable for the life of the scope.
class EnvSetting {
public:
    EnvSetting(const char *name, const char *value) : name_(name)
    {
        if (const char *old = getenv(name)) {
            saved_ = old;
            had_ = true;
        }
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvSetting()
    {
        if (had_)
            setenv(name_.c_str(), saved_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, saved_;
    bool had_ = false;
};

// Log lines written while it lives.
class LogCapture {
public:
    LogCapture() : file_(tmpfile()) { _zinq_SetDerrorOut(file_); }
    ~LogCapture()
    {
        _zinq_SetDerrorOut(nullptr);
        fclose(file_);
    }
    std::string text() const
    {
        fflush(file_);
        std::string all;
        rewind(file_);
        char chunk[512];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, file_)) > 0) all.append(chunk, n);
        fseek(file_, 0, SEEK_END);
        return all;
    }
    bool contains(const std::string &line) const { return text().find(line) != std::string::npos; }

private:
    FILE *file_;
};

// A private directory for local sockets, made ZINQ_IPC_DIR for the life of the scope.
class IpcDir {
public:
    IpcDir()
    {
        char pattern[] = "/tmp/zinq-links-XXXXXX";
        path_ = mkdtemp(pattern);
        env_ = std::make_unique<EnvSetting>("ZINQ_IPC_DIR", path_.c_str());
    }
    ~IpcDir()
    {
        env_.reset();
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string socketPath(const char *name) const { return path_ + "/ipc." + name; }

private:
    std::string path_;
    std::unique_ptr<EnvSetting> env_;
};

// The library, open for the test and closed after it.
class OpenLibrary : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zinq_Open(), ZINQ_OK); }
    void TearDown() override { zinq_Close(); }
};

// The timers' clock: the wall clock moved by an offset the test sets.
class MovedClock {
public:
    MovedClock() { _zinq_SetClock(&MovedClock::now); }
    ~MovedClock()
    {
        _zinq_SetClock(nullptr);
        offset().store(0);
        frozenAt().store(0);
    }
    // Stops the clock where it stands: from then on only move() changes it.
    static void freeze() { frozenAt().store(wall()); }
    // Moves the clock and wakes the timer thread, which otherwise sleeps until the wall clock
    // reaches its next timer.
    static void move(double seconds)
    {
        offset().fetch_add(seconds);
        zinq::MutexLock lock(__libzinqGlobal__.evm.lock);
        _zinqCondition_Broadcast(&__libzinqGlobal__.evm.timer_kick);
    }

private:
    static std::atomic<double> &offset()
    {
        static std::atomic<double> value{0};
        return value;
    }
    static std::atomic<double> &frozenAt()
    {
        static std::atomic<double> value{0};
        return value;
    }
    static double wall()
    {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    static zinq_f64 now()
    {
        const double frozen = frozenAt().load();
        return (frozen != 0 ? frozen : wall()) + offset().load();
    }
};

// A listening socket on loopback (an ephemeral TCP port, or a local path) and the sockets
// connected to it.
struct Endpoint {
    bool local = false;
    std::string path;
    zinq_ipport16 port = 0;
};

inline _zinqTcpSocket listenOn(bool local, zinq_u32 plugin, const std::string &path,
                               Endpoint *where, zinqQueue queue = ZINQ_ID_EVM_IO_QUEUE)
{
    _zinqTcpSocket l = nullptr;
    EXPECT_EQ(_zinqTcpSocket_CreateListen(&l, plugin, queue, local), ZINQTCPSOCKET_OK);
    if (l == nullptr) return nullptr;
    where->local = local;
    if (local) {
        unlink(path.c_str());
        EXPECT_EQ(_zinqTcpSocket_BindLocal(l, path.c_str()), ZINQTCPSOCKET_OK);
        where->path = path;
    } else {
        EXPECT_EQ(_zinqTcpSocket_BindInet(l, kLoopback, 0, ZINQ_FALSE), ZINQTCPSOCKET_OK);
        where->port = l->boundPort;
    }
    EXPECT_EQ(_zinqTcpSocket_Listen(l), ZINQTCPSOCKET_OK);
    return l;
}

// Starts a connect; OK or WOULDBLOCK.
inline _zinqTcpSocketError startConnect(_zinqTcpSocket s, const Endpoint &to)
{
    return to.local ? _zinqTcpSocket_ConnectLocal(s, to.path.c_str())
                    : _zinqTcpSocket_ConnectInet(s, kLoopback, to.port);
}

// Accepts the next connection, retrying while none is there yet.
inline _zinqTcpSocket acceptOne(_zinqTcpSocket listener, zinqQueue queue = ZINQ_ID_EVM_IO_QUEUE)
{
    _zinqTcpSocket accepted = nullptr;
    waitUntil([&] {
        return _zinqTcpSocket_Accept(listener, &accepted, queue) != ZINQTCPSOCKET_WOULDBLOCK;
    });
    return accepted;
}

// A connected pair: `client` made by connect, `server` by accept. Both sockets are destroyed
// with the pair.
struct Pair {
    _zinqTcpSocket client = nullptr;
    _zinqTcpSocket server = nullptr;
    _zinqTcpSocket listener = nullptr;
    ~Pair()
    {
        for (_zinqTcpSocket s : {client, server, listener})
            if (s != nullptr) _zinqTcpSocket_Destroy(s);
    }
};

inline void connectPair(Pair &p, bool local, const std::string &path, zinq_u32 clientPlugin = 0,
                        zinq_u32 serverPlugin = 0)
{
    Endpoint where;
    p.listener = listenOn(local, serverPlugin, path, &where);
    ASSERT_NE(p.listener, nullptr);
    ASSERT_EQ(_zinqTcpSocket_CreateConnect(&p.client, clientPlugin, ZINQ_ID_EVM_IO_QUEUE, local),
              ZINQTCPSOCKET_OK);
    _zinqTcpSocketError e = startConnect(p.client, where);
    ASSERT_TRUE(e == ZINQTCPSOCKET_OK || e == ZINQTCPSOCKET_WOULDBLOCK) << e;
    p.server = acceptOne(p.listener);
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(_zinqTcpSocket_WaitForConnectionComplete(p.client, 20), ZINQ_OK);
}

// Status under the socket's lock.
inline _zinqTcpSocketStatus statusOf(_zinqTcpSocket s)
{
    __zinqTcpSocket_Lock(s);
    _zinqTcpSocketStatus st = s->status;
    __zinqTcpSocket_Unlock(s);
    return st;
}

// The socket's IO event of one direction, read under its lock.
inline zinqEvent readEventOf(_zinqTcpSocket s)
{
    __zinqTcpSocket_Lock(s);
    zinqEvent e = s->readEvent;
    __zinqTcpSocket_Unlock(s);
    return e;
}
inline zinqEvent writeEventOf(_zinqTcpSocket s)
{
    __zinqTcpSocket_Lock(s);
    zinqEvent e = s->writeEvent;
    __zinqTcpSocket_Unlock(s);
    return e;
}

// Clears both readiness callbacks and waits until none runs any more, so that their closures
// may go.
inline void stopCallbacks(_zinqTcpSocket s)
{
    _zinqTcpSocket_ClearReadAvailableEx(s, nullptr);
    _zinqTcpSocket_ClearWriteAvailableEx(s, nullptr);
    EXPECT_TRUE(waitUntil([&] {
        __zinqTcpSocket_Lock(s);
        const bool idle = s->readCallbackCount == 0 && s->writeCallbackCount == 0;
        __zinqTcpSocket_Unlock(s);
        return idle;
    }));
}

} // namespace linktest
