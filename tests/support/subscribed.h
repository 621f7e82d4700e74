// Knowing that the daemon holds a client's subscriptions before anything is published to them.
#pragma once

#include <chrono>

#include "zinq/zinq.h"

namespace zinqtest {

// The daemon reads a client's link in order: once a message sent after the subscriptions has
// come back to the transport's inbox, the daemon holds them all. Dispatches `queue` meanwhile;
// whether the message came back within `seconds`.
inline bool waitUntilSubscribed(zinqTransport transport, zinqQueue queue, double seconds = 20.0)
{
    char inbox[128];
    if (zinqTransport_CreateInbox(transport, inbox, sizeof inbox) != ZINQ_OK) return false;
    bool back = false;
    zinqEvent event = 0;
    auto onBack = [](zinqEvent, zinqMsg, void *closure) { *static_cast<bool *>(closure) = true; };
    if (zinqEvent_CreateListener(&event, queue, onBack, transport, inbox, &back) != ZINQ_OK)
        return false;
    zinqMsg ping = nullptr;
    zinq_status s = zinqMsg_Create(&ping);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(ping, inbox);
    if (s == ZINQ_OK) s = zinqTransport_Send(transport, ping);
    if (ping != nullptr) zinqMsg_Destroy(ping);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (s == ZINQ_OK && !back && std::chrono::steady_clock::now() < deadline)
        zinqQueue_TimedDispatch(queue, 0.05);
    zinqEvent_DestroyEx(event, nullptr);
    return back;
}

} // namespace zinqtest
