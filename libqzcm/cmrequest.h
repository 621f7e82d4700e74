// Certified requests and replies (zinqcmTransport_SendRequest, SendReply).
#pragma once

#include "libqzcm/cm.h"

ZINQ_EXTERN_C_BEGIN

// The certified request's listener callback: keeps the reply for the waiting caller.
void _zinqcm_requestCallback(zinqcmEvent event, zinqMsg msg, void *closure) noexcept;

ZINQ_EXTERN_C_END
