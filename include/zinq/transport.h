/* Transports: what an application sends on and what its listeners receive on. The
   intra-process transport ZINQ_ID_PROCESS_TRANSPORT delivers only inside the process. */
#ifndef ZINQ_TRANSPORT_H
#define ZINQ_TRANSPORT_H

#include "zinq/ids.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

/* Transport 10 cannot be destroyed while the library is open (27). */
ZINQ_API zinq_status zinqTransport_Destroy(zinqTransport transport) ZINQ_NOEXCEPT;
/* The message stays the caller's; the send hooks run first and may refuse it. */
ZINQ_API zinq_status zinqTransport_Send(zinqTransport transport, zinqMsg message) ZINQ_NOEXCEPT;
/* Delivers to the transport's own listeners only. The message is consumed. */
ZINQ_API zinq_status zinqTransport_Distribute(zinqTransport transport,
                                              zinqMsg message) ZINQ_NOEXCEPT;
/* An advisory on "_QZ.<class>.<source>.<name>" to the transport's own listeners in this
   process; never sent to a daemon. The description may be NULL. */
ZINQ_API zinq_status zinqTransport_SendAdvisory(zinqTransport transport, const char *adv_class,
                                                const char *source, const char *name,
                                                const char *description) ZINQ_NOEXCEPT;

ZINQ_EXTERN_C_END

#endif /* ZINQ_TRANSPORT_H */
