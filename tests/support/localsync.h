// A test client in a child process: dispatching its queue until a condition holds, and knowing
// that its daemon holds every subscription it made.
#pragma once

#include <functional>

#include "support/daemon.h"
#include "zinq/zinq.h"

namespace zinqtest {

// Dispatches until `condition` holds or the seconds have passed.
inline bool dispatchWhile(zinqQueue queue, const std::function<bool()> &condition, double seconds)
{
    return waitFor(
        [&] {
            zinqQueue_TimedDispatch(queue, 0.01);
            return condition();
        },
        seconds);
}

// Our own local message on `subject` back: the daemon has every subscription made before it.
// The client's listener on `subject` sets `synced`.
inline bool syncLocal(zinqTransport transport, zinqQueue queue, const char *subject, bool &synced)
{
    synced = false;
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    zinqMsg_SetSendSubject(m, subject);
    zinqTransport_Send(transport, m);
    zinqMsg_Destroy(m);
    return dispatchWhile(queue, [&] { return synced; }, 30);
}

} // namespace zinqtest
