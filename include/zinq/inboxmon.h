/* Inbox monitors: a watch on the owner of an inbox subject. The callback runs once, on the
   given queue, when the owner is gone: its host stops, its session stops, or its daemon
   reports its transport unreachable. */
#ifndef ZINQ_INBOXMON_H
#define ZINQ_INBOXMON_H

#include "zinq/ids.h"
#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

/* A monitor handle: a plain pointer, valid from a successful create until its destroy. A
   handle that is no longer live is refused with ZINQ_INVALID_ARG (3). */
typedef struct __zinqInboxMonitor *zinqInboxMonitor;
/* The owner of the inbox is gone. */
typedef void (*zinqInboxMonitorCallback)(zinqInboxMonitor monitor, void *closure);
/* The monitor's record has been freed: no callback of it runs any more. */
typedef void (*zinqInboxMonitorOnComplete)(zinqInboxMonitor monitor, void *closure);

/* The parts of an inbox "_INBOX.<session name>.<number>": the host (the session name's first
   token), the session name, and the port of a "U" second token (hex, 0 without one). 3 for a
   NULL inbox; 20 for anything that is no inbox or a "U" token that does not parse; 19 when a
   given buffer cannot hold its part and the NUL (nothing is written then). NULL buffers and a
   NULL port are skipped. */
ZINQ_API zinq_status zinqInbox_Decode(const char *inbox, char *host, zinq_u32 hostLimit,
                                      char *session, zinq_u32 sessionLimit,
                                      zinq_u16 *port) ZINQ_NOEXCEPT;

/* Watches the owner of `inbox` through advisories on `transport`; the callback runs on
   `queue`. The status of the inbox decode or of the listener creation on failure. */
ZINQ_API zinq_status zinqInboxMonitor_Create(zinqInboxMonitor *monitor, zinqQueue queue,
                                             zinqInboxMonitorCallback callback,
                                             zinqTransport transport, const char *inbox,
                                             void *closure) ZINQ_NOEXCEPT;
/* Ends the watch; `complete` (may be NULL) runs when the record is freed. 3 for NULL or a
   handle that is not live (already destroyed). */
ZINQ_API zinq_status zinqInboxMonitor_DestroyEx(zinqInboxMonitor monitor,
                                                zinqInboxMonitorOnComplete complete) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqInboxMonitor_Destroy(zinqInboxMonitor monitor) ZINQ_NOEXCEPT;

ZINQ_EXTERN_C_END

#endif /* ZINQ_INBOXMON_H */
