// The reliable unicast engine in the library: its timers are timer events on the event
// manager's timer queue (3), its socket is read by an IO event on the I/O queue (2), its clock
// is the timers' clock, and it carries message objects.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cmath>

#include "libqz/runtime/evmgr.h"
#include "libqz/ru/ru.h"
#include "libqz/ru/ruconn.h"
#include "libqz/ru/rumsg.h"
#include "zinq/ids.h"

namespace {

// Splits the timers' clock, a floating-point count of seconds, into whole seconds and nanoseconds.
// For 12.3456789 `sec` is 12, the fraction is cut to 345678 microseconds and `nsec` becomes
// 345678000, so `nsec` is a multiple of 1000.
void libraryNow(_zinqTcp engine, _zinqTimeValue out)
{
    (void)engine;
    zinq_f64 now = _zinqEvm_Now();
    zinq_f64 seconds = std::floor(now);
    out->sec = static_cast<zinq_i64>(seconds);
    // Microseconds, as the instance numbers expect.
    out->nsec = static_cast<zinq_u32>((now - seconds) * 1e6) * 1000u;
}

// Hands back the result of sendto() unchanged: the number of bytes sent, or -1 with errno set. A
// failed send is neither retried nor logged here.
ssize_t librarySendTo(_zinqTcp engine, const void *bytes, size_t length,
                      const struct sockaddr_in *to)
{
    return sendto(engine->skt, bytes, length, 0, reinterpret_cast<const struct sockaddr *>(to),
                  sizeof *to);
}

// Destroy completions of the four timers and of the read event.
void sendWaitEventComplete(zinqEvent event, void *closure)
{
    (void)event;
    // `closure` is the connection that libraryCreateTimer gave the event. The kind is fixed by the
    // choice of function, since the completion's arguments do not carry it; that is why each timer
    // has a completion of its own.
    _zinqTcp_TimerDestroyed(static_cast<_zinqTcp_connection>(closure), ZINQTCP_TIMER_SENDWAIT);
}

void rtoEventComplete(zinqEvent event, void *closure)
{
    (void)event;
    _zinqTcp_TimerDestroyed(static_cast<_zinqTcp_connection>(closure), ZINQTCP_TIMER_RTO);
}

void itoEventComplete(zinqEvent event, void *closure)
{
    (void)event;
    _zinqTcp_TimerDestroyed(static_cast<_zinqTcp_connection>(closure), ZINQTCP_TIMER_IDLE);
}

void twEventComplete(zinqEvent event, void *closure)
{
    (void)event;
    _zinqTcp_TimerDestroyed(static_cast<_zinqTcp_connection>(closure), ZINQTCP_TIMER_TW);
}

// The closure here is the engine, as given in libraryCreateReader, not a connection as in the
// timer completions above.
void readEventComplete(zinqEvent event, void *closure)
{
    (void)event;
    _zinqTcp_ReaderDestroyed(static_cast<_zinqTcp>(closure));
}

// The event callbacks and destroy completions of each timer, by _zinqTcp_timer.
struct TimerEvents {
    zinqEventCallback expiry;
    zinqEventOnComplete completion;
};
// Indexed directly by the timer kind with no range check, so the rows must keep the order of the
// enum. With two rows swapped, a timer would report its expiry and its destroy under the wrong
// kind.
constexpr TimerEvents kTimerEvents[ZINQTCP_TIMERS] = {
    {_zinqTcp_sendWaitTimer_callback, sendWaitEventComplete}, // ZINQTCP_TIMER_SENDWAIT
    {_zinqTcp_rtoTimer_callback, rtoEventComplete},           // ZINQTCP_TIMER_RTO
    {_zinqTcp_idleTimer_callback, itoEventComplete},          // ZINQTCP_TIMER_IDLE
    {_zinqTcpwTimer_callback, twEventComplete},               // ZINQTCP_TIMER_TW
};

// The connection becomes the event's closure, which both the expiry callback and the destroy
// completion cast back. The interval is passed on unconverted.
zinq_status libraryCreateTimer(_zinqTcp_connection conn, _zinqTcp_timer kind, zinq_f64 interval,
                               zinq_u32 *timer)
{
    return zinqEvent_CreateTimer(timer, ZINQ_ID_EVM_TIMER_QUEUE, kTimerEvents[kind].expiry,
                                 interval, conn);
}

// The id alone finds the event, and its callback and closure stay as they were at creation.
zinq_status libraryResetTimer(_zinqTcp_connection conn, zinq_u32 timer, zinq_f64 interval)
{
    (void)conn;
    return zinqEvent_ResetTimerInterval(timer, interval);
}

// `kind` must be the one the timer was created with: it selects the completion, and through it
// which timer's destroy is reported to the connection.
zinq_status libraryDestroyTimer(_zinqTcp_connection conn, _zinqTcp_timer kind, zinq_u32 timer)
{
    (void)conn;
    return zinqEvent_DestroyEx(timer, kTimerEvents[kind].completion);
}

// The engine's socket must be open by now, as the event is bound to its descriptor here.
zinq_status libraryCreateReader(_zinqTcp engine, zinq_u32 *event)
{
    zinq_status s = zinqEvent_CreateIO(event, ZINQ_ID_EVM_IO_QUEUE, _zinqTcp_ReadCallback,
                                       engine->skt, ZINQ_IO_READ, engine);
    // Whatever the reason for the failure, the caller sees ZINQ_NO_MEMORY.
    return s == ZINQ_OK ? s : ZINQ_NO_MEMORY;
}

zinq_status libraryDestroyReader(_zinqTcp engine, zinq_u32 event)
{
    (void)engine;
    return zinqEvent_DestroyEx(event, readEventComplete);
}

// Filled by position, so the entries must follow the field order of _zinqTcp_envRec. Static
// storage keeps the table valid for as long as an engine points to it.
const _zinqTcp_envRec kLibraryEnv = {
    libraryNow,              // now
    librarySendTo,           // sendTo
    libraryCreateTimer,      // createTimer
    libraryResetTimer,       // resetTimer
    libraryDestroyTimer,     // destroyTimer
    libraryCreateReader,     // createReader
    libraryDestroyReader,    // destroyReader
    _zinqTcp_MessageWire,    // messageWire
    _zinqTcp_MessageCreate,  // messageCreate
    _zinqTcp_MessageSubject, // messageSubject
    _zinqTcp_MessageRelease, // messageRelease
};

} // namespace

extern "C" zinq_status _zinqTcp_Open(_zinqTcp *out, zinq_ipaddr32 address, zinq_ipport16 port,
                                     _zinqTcp_recvCallback recv, _zinqTcp_errorCallback err,
                                     void *closure) noexcept
{
    return _zinqTcp_OpenWith(out, address, port, recv, err, closure, &kLibraryEnv, nullptr);
}

extern "C" void _zinqTcp_ReadCallback(zinqEvent event, zinqMsg msg, void *closure) noexcept
{
    (void)msg;
    auto engine = static_cast<_zinqTcp>(closure);
    zinq_i32 fd = -1;
    // `fd` starts at -1, and the socket is read only when the event's source can be had and is the
    // engine's own descriptor.
    if (zinqEvent_GetIOSource(event, &fd) == ZINQ_OK && fd == engine->skt)
        _zinqTcp_ReadPacket(engine);
}

extern "C" void _zinqTcp_sendWaitTimer_callback(zinqEvent event, zinqMsg msg,
                                                void *closure) noexcept
{
    (void)msg;
    // The event's id goes along with the kind, so that an expiry names the very timer it came from
    // and not just its kind.
    _zinqTcp_TimerExpired(static_cast<_zinqTcp_connection>(closure), ZINQTCP_TIMER_SENDWAIT, event);
}

extern "C" void _zinqTcp_rtoTimer_callback(zinqEvent event, zinqMsg msg, void *closure) noexcept
{
    (void)msg;
    _zinqTcp_TimerExpired(static_cast<_zinqTcp_connection>(closure), ZINQTCP_TIMER_RTO, event);
}

extern "C" void _zinqTcp_idleTimer_callback(zinqEvent event, zinqMsg msg, void *closure) noexcept
{
    (void)msg;
    _zinqTcp_TimerExpired(static_cast<_zinqTcp_connection>(closure), ZINQTCP_TIMER_IDLE, event);
}

extern "C" void _zinqTcpwTimer_callback(zinqEvent event, zinqMsg msg, void *closure) noexcept
{
    (void)msg;
    _zinqTcp_TimerExpired(static_cast<_zinqTcp_connection>(closure), ZINQTCP_TIMER_TW, event);
}
