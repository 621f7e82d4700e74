// Certified sending: numbering, stamping, storing and sending a certified message on a send
// subject. The certified transport's lock is held by every caller.
#pragma once

#include "libqzcm/cmsend.h"

ZINQ_EXTERN_C_BEGIN

// zinqcmTransport_Send on a record already resolved and locked (the relay agent client sends
// its state messages through it also after the public handle is gone).
zinq_status _zinqcm_SendCertified(_zinqcmTransport cm, zinqMsg msg) noexcept;
// Numbers (seqno 0), stamps and stores a message; NULL when it cannot.
_zinqcmSentMsg _zinqcmSentMsg_Create(_zinqcmSendSubject ss, zinqMsg msg, zinq_u64 seqno) noexcept;

ZINQ_EXTERN_C_END

namespace zinqcm {

// Frees the transport's encoded run of certified fields; nothing for NULL.
void freeStampRun(struct __zinqcmStampRun *run) noexcept;

} // namespace zinqcm
