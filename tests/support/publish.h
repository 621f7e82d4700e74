// Publishing through a transport in tests: a message that carries only its subject, and a
// listener callback that counts what arrives.
#pragma once

#include "zinq/zinq.h"

namespace zinqtest {

// A listener callback: one more in the int the closure points to.
inline void countMessage(zinqEvent, zinqMsg, void *closure)
{
    ++*static_cast<int *>(closure);
}

// Sends a message with only a send subject; the status of the send.
inline zinq_status publishSubject(zinqTransport t, const char *subject)
{
    zinqMsg m = nullptr;
    if (zinqMsg_Create(&m) != ZINQ_OK) return ZINQ_NO_MEMORY;
    zinq_status s = zinqMsg_SetSendSubject(m, subject);
    if (s == ZINQ_OK) s = zinqTransport_Send(t, m);
    zinqMsg_Destroy(m);
    return s;
}

} // namespace zinqtest
