// The destroy with completion of a certified transport for the natives of both Java layers:
// the calling Java thread waits until the library's completion has run (for a distributed
// queue member, until it has left the queue).
//
// The completion may run inside zinqcmTransport_DestroyEx itself (a plain transport is done
// with at once) or later on a library thread, and a condition may wake spuriously: the wait is
// for a flag the completion sets under the mutex, never for one signal.
#pragma once

#include <condition_variable>
#include <mutex>

#include "zinq/cm.h"

namespace zinqjava {

// On the stack of the waiting native; its address is the completion's closure.
struct DestroyExGuard {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false; // guarded by mutex
};

inline void signalReadyToReturn(zinqcmTransport, void *closure)
{
    auto *guard = static_cast<DestroyExGuard *>(closure);
    std::lock_guard<std::mutex> lock(guard->mutex);
    guard->done = true;
    // Notified under the mutex: the waiter cannot return and free the guard in between.
    guard->condition.notify_all();
}

// The library's status; on success returns only after the completion. Must not be called from
// a thread whose dispatching the destruction waits for.
inline zinq_status destroyExAndWait(zinqcmTransport cm)
{
    DestroyExGuard guard;
    if (zinq_status s = zinqcmTransport_DestroyEx(cm, signalReadyToReturn, &guard); s != ZINQ_OK)
        return s;
    std::unique_lock<std::mutex> lock(guard.mutex);
    guard.condition.wait(lock, [&] { return guard.done; });
    return ZINQ_OK;
}

} // namespace zinqjava
