// In-daemon sessions: the daemon's table and the session's side of it. See
// libqz/transport/indaemon.h.
#include "libqz/transport/indaemon.h"

#include <atomic>

#include "libqz/msg/msg.h"
#include "libqz/transport/network.h"
#include "libqz/transport/transport.h"

namespace {

// Null while no table is attached. The functions that call through it load it once into a local,
// so the null test and the call use the same table even if Attach runs between them.
std::atomic<const _zinqInDaemonRec *> gOps{nullptr};

} // namespace

extern "C" void _zinqInDaemon_Attach(const _zinqInDaemonRec *ops) noexcept
{
    gOps.store(ops);
}

extern "C" zinq_bool _zinqInDaemon_Applies(const __zinqTransport *t) noexcept
{
    return t->internal && gOps.load() != nullptr ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" void *_zinqInDaemon_MakeClient(_zinqTransport t) noexcept
{
    const _zinqInDaemonRec *ops = gOps.load();
    return ops != nullptr ? ops->connect(t) : nullptr;
}

extern "C" zinq_status _zinqInDaemon_Send(_zinqNetwork conn, _zinqDpa messages) noexcept
{
    const _zinqInDaemonRec *ops = gOps.load();
    zinq::MutexLock lock(conn->lock);
    // Tested under the lock that Detach takes to clear daemonClient, so the client cannot be
    // forgotten between this test and the send.
    if (ops == nullptr || conn->daemonClient == nullptr) return ZINQ_DAEMON_NOT_CONNECTED;
    return ops->send(conn->daemonClient, messages);
}

extern "C" zinq_status _zinqInDaemon_SendInit(_zinqNetwork conn, _zinqDpa messages) noexcept
{
    const _zinqInDaemonRec *ops = gOps.load();
    if (ops == nullptr) return ZINQ_DAEMON_NOT_CONNECTED;
    zinqMsg reply = nullptr;
    zinq_status s = ops->sendInit(conn, messages, &reply);
    // Stored whatever the status, and locked only now because sendInit must run without transport
    // locks.
    if (reply != nullptr) {
        zinq::MutexLock lock(conn->lock);
        // The slot owns one reply. _zinqInDaemon_Connect collects the first init's but not the
        // second's, so a leftover is released before being overwritten.
        if (conn->initReply != nullptr) zinqMsg_Destroy(conn->initReply);
        conn->initReply = reply;
    }
    return s;
}

extern "C" void _zinqInDaemon_Disconnect(_zinqNetwork conn) noexcept
{
    const _zinqInDaemonRec *ops = gOps.load();
    zinq::MutexLock lock(conn->lock);
    if (ops != nullptr && conn->daemonClient != nullptr) ops->disconnect(conn);
}

extern "C" void _zinqInDaemon_Detach(_zinqTransport t, void *client) noexcept
{
    _zinqNetwork conn = t->connection;
    if (conn == nullptr) return;
    zinq::MutexLock lock(conn->lock);
    // A late detach of an earlier client must not clear the one a reconnect has since stored.
    if (conn->daemonClient == client) conn->daemonClient = nullptr;
}
