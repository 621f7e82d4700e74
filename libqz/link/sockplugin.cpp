// The plug-in registry and the socket operations offered to plug-ins.
#include "libqz/link/sockplugin.h"

#include <algorithm>
#include <iterator>

#include "zinq/events.h"

namespace {

// One record per type; slot 0 stays zero, so type 0 always matches its slot and has no hooks.
// Written by registration and read at socket creation without a lock: a process registers a
// type before it makes sockets of that type.
_zinqTcpSocketGuildingRec gGuildingRegistry[ZINQTCPSOCKET_GUILDLIMIT];

// These limits equal those of the gathered write in tcpsocket.cpp, so a vector is cut at the same
// place whether a plug-in or the OS sends it.
constexpr zinq_u32 kMaxWriteBytes = 131072; // as a plain gathered write
constexpr zinq_u32 kMaxWriteEntries = 1024;

} // namespace

// The record is copied by value, so the caller may drop its own after the call. Type 0 is refused
// because its zero slot stands for a socket without hooks.
extern "C" zinq_bool __zinqTcpSocket_RegisterGuilding(_zinqTcpSocketGuilding guilding) noexcept
{
    if (guilding == nullptr || guilding->type <= ZINQTCPSOCKET_NONE ||
        guilding->type >= ZINQTCPSOCKET_GUILDLIMIT)
        return ZINQ_FALSE;
    gGuildingRegistry[guilding->type] = *guilding;
    return ZINQ_TRUE;
}

extern "C" zinq_bool _zinqTcpSocket_GetRegisteredGuilding(zinq_u32 type,
                                                          _zinqTcpSocketGuildingRec *out) noexcept
{
    // The range test comes first because it guards the index. A slot never registered holds type
    // 0, so asking for type 3 before its registration fails here and leaves `out` untouched.
    if (type >= ZINQTCPSOCKET_GUILDLIMIT || gGuildingRegistry[type].type != type) return ZINQ_FALSE;
    *out = gGuildingRegistry[type];
    return ZINQ_TRUE;
}

extern "C" void __zinqTcpSocket_Lock(_zinqTcpSocket s) noexcept
{
    _zinqMutex_Lock(&s->lock);
}

extern "C" void __zinqTcpSocket_Unlock(_zinqTcpSocket s) noexcept
{
    _zinqMutex_Unlock(&s->lock);
}

// Answers -1 once the socket is closed. The lock covers only the read: the number can go stale as
// soon as the call returns unless the caller holds the socket's lock itself.
extern "C" int __zinqTcpSocket_GetSocket(_zinqTcpSocket s) noexcept
{
    zinq::MutexLock lock(s->lock);
    return s->socket;
}

// Needs no lock: the record is copied into the socket before anybody else can reach it and is not
// written afterwards.
extern "C" _zinqTcpSocketGuildingType __zinqTcpSocket_GetGuildingType(_zinqTcpSocket s) noexcept
{
    return s->guilding.type;
}

// Only the pointer is kept. The socket's release does not free it, so the plug-in stays its owner.
extern "C" void __zinqTcpSocket_SetGuildingPrivate(_zinqTcpSocket s, void *state) noexcept
{
    zinq::MutexLock lock(s->lock);
    s->guildingPrivate = state;
}

extern "C" void *__zinqTcpSocket_GetGuildingPrivate(_zinqTcpSocket s) noexcept
{
    zinq::MutexLock lock(s->lock);
    return s->guildingPrivate;
}

extern "C" zinq_status __zinqTcpSocket_SetReadEventPreempt(_zinqTcpSocket s,
                                                           _zinqTcpSocketGuildEventCB callback) noexcept
{
    zinq::MutexLock lock(s->lock);
    // Stored before the event is made, so that the first readiness already finds it. If CreateIO
    // fails the callback stays set, and the caller has to clear it, as finishConnect does.
    s->readPreemptCallback = callback;
    return __zinqTcpSocket_CreateIO(s, ZINQ_IO_READ);
}

extern "C" zinq_status __zinqTcpSocket_SetWriteEventPreempt(_zinqTcpSocket s,
                                                            _zinqTcpSocketGuildEventCB callback) noexcept
{
    zinq::MutexLock lock(s->lock);
    // The order matters here: CreateIO looks at writePreemptCallback to choose the queue, and a
    // preempted write event must go to the event queue, not to a separate writer.
    s->writePreemptCallback = callback;
    return __zinqTcpSocket_CreateIO(s, ZINQ_IO_WRITE);
}

extern "C" void __zinqTcpSocket_ClearReadEventPreempt(_zinqTcpSocket s) noexcept
{
    zinq::MutexLock lock(s->lock);
    s->readPreemptCallback = nullptr;
    // While PENDING the event goes even if a read callback is set, since such callbacks wait for
    // ConnectionComplete to make their events.
    if (s->readCallback == nullptr || s->status == ZINQTCPSOCKET_PENDING)
        __zinqTcpSocket_DestroyIO(s, &s->readEvent);
}

extern "C" void __zinqTcpSocket_ClearWriteEventPreempt(_zinqTcpSocket s) noexcept
{
    zinq::MutexLock lock(s->lock);
    s->writePreemptCallback = nullptr;
    if (s->writeCallback == nullptr || s->status == ZINQTCPSOCKET_PENDING)
        __zinqTcpSocket_DestroyIO(s, &s->writeEvent);
}

extern "C" void __zinqTcpSocket_ShuntReadToWrite(_zinqTcpSocket s) noexcept
{
    zinq::MutexLock lock(s->lock);
    s->shunt = ZINQTCPSOCKET_SHUNT_RW;
    // The read event is made before the write event is dropped, so a failure leaves the writer
    // with the event it had. Without a write callback only the shunt is recorded, and
    // SetWriteAvailable arms the read event later.
    if (s->writeCallback != nullptr && s->status != ZINQTCPSOCKET_PENDING &&
        __zinqTcpSocket_CreateIO(s, ZINQ_IO_READ) == ZINQ_OK && s->writePreemptCallback == nullptr)
        __zinqTcpSocket_DestroyIO(s, &s->writeEvent);
}

extern "C" void __zinqTcpSocket_ShuntWriteToRead(_zinqTcpSocket s) noexcept
{
    zinq::MutexLock lock(s->lock);
    s->shunt = ZINQTCPSOCKET_SHUNT_WR;
    // Mirror of the other shunt: the reader now waits for writability, and its read event goes
    // only once the write event exists and no read preempt uses it.
    if (s->readCallback != nullptr && s->status != ZINQTCPSOCKET_PENDING &&
        __zinqTcpSocket_CreateIO(s, ZINQ_IO_WRITE) == ZINQ_OK && s->readPreemptCallback == nullptr)
        __zinqTcpSocket_DestroyIO(s, &s->readEvent);
}

extern "C" void __zinqTcpSocket_RemoveShunt(_zinqTcpSocket s) noexcept
{
    zinq::MutexLock lock(s->lock);
    s->shunt = ZINQTCPSOCKET_SHUNT_NONE;
    // While PENDING the callbacks have no events of their own yet; ConnectionComplete makes them
    // by the shunt it finds then.
    if (s->status == ZINQTCPSOCKET_PENDING) return;
    if (s->readCallback != nullptr) __zinqTcpSocket_CreateIO(s, ZINQ_IO_READ);
    if (s->writeCallback != nullptr) __zinqTcpSocket_CreateIO(s, ZINQ_IO_WRITE);
    // An event the shunt borrowed for the other direction must go: a write event nobody
    // needs would report a writable socket to the I/O thread on every pass.
    if (s->writeCallback == nullptr && s->writePreemptCallback == nullptr)
        __zinqTcpSocket_DestroyIO(s, &s->writeEvent);
    if (s->readCallback == nullptr && s->readPreemptCallback == nullptr)
        __zinqTcpSocket_DestroyIO(s, &s->readEvent);
}

extern "C" void __zinqTcpSocket_ConnectionComplete(_zinqTcpSocket s, zinq_bool success) noexcept
{
    // The status changes before anyone is woken or called, so waiters and callbacks already see
    // the outcome.
    s->status = success ? ZINQTCPSOCKET_CONNECTED : ZINQTCPSOCKET_DISCONNECTED;
    if (s->wakeupRefs > 0) _zinqCondition_Broadcast(&s->wakeup);
    if (!success && s->readCallback != nullptr)
        _zinqTcpSocket_DispatchRead(s);
    else
        _zinqTcpSocket_DispatchWrite(s);
    // The callbacks may have closed the socket meanwhile.
    if (s->status == ZINQTCPSOCKET_CLOSED) return;
    // Read readiness serves the reader when there is no shunt and the writer under SHUNT_RW. The
    // test comes after the dispatch because the callback may have set or cleared callbacks.
    if ((s->readCallback != nullptr && s->shunt == ZINQTCPSOCKET_SHUNT_NONE) ||
        (s->writeCallback != nullptr && s->shunt == ZINQTCPSOCKET_SHUNT_RW))
        __zinqTcpSocket_CreateIO(s, ZINQ_IO_READ);
    if ((s->writeCallback != nullptr && s->shunt == ZINQTCPSOCKET_SHUNT_NONE) ||
        (s->readCallback != nullptr && s->shunt == ZINQTCPSOCKET_SHUNT_WR))
        __zinqTcpSocket_CreateIO(s, ZINQ_IO_WRITE);
}

extern "C" _zinqTcpSocketError __zinqTcpSocket_SendvEach(
    _zinqTcpSocket s, _zinqSocketVector vector,
    _zinqTcpSocketError (*send)(_zinqTcpSocket, const void *, zinq_u32, zinq_u32 *),
    zinq_u32 *sent) noexcept
{
    *sent = 0;
    const zinq_u32 entries = std::min(vector->nU, kMaxWriteEntries);
    zinq_u32 total = 0;
    for (zinq_u32 i = 0; i < entries && total < kMaxWriteBytes; ++i) {
        // With entries of 100000 and 50000 bytes the second is offered as 31072, which brings the
        // total to 131072 and ends the loop.
        const auto length = std::min(static_cast<zinq_u32>(vector->va[i].iov_len),
                                     kMaxWriteBytes - total);
        if (length == 0) break;
        zinq_u32 n = 0;
        const _zinqTcpSocketError e = send(s, vector->va[i].iov_base, length, &n);
        if (e != ZINQTCPSOCKET_OK) {
            // The bytes already sent must be reported, or the caller would send them again. A
            // lasting error shows again on the next call.
            if (total > 0) break;
            return e;
        }
        total += n;
        // Going on to the next entry would leave a hole in the stream where the rest of this one
        // belongs.
        if (n < length) break;
    }
    *sent = total;
    return ZINQTCPSOCKET_OK;
}
