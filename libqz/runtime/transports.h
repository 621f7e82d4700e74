// What the runtime asks of the transport layer, which sits above it: listeners enter and leave
// their transport's subscriptions, open makes the intra-process transport (id 10) and close
// destroys the transports, advisories are distributed on a transport, and a listener's batch
// passes its transport's delivery hooks before the callback.
//
// The transport layer fills the seam: zinq::attachTransports (libqz/transport/transport.h)
// hands it its table, and each flavour's zinq_Open calls that before the shared open
// (libqz/lib/open.cpp, qzd/flavour/open.cpp). It is never emptied. Until it is filled the
// runtime answers as if no transport existed (ZINQ_INVALID_TRANSPORT; a message given to
// distribute is released); only zinqTransport_SendAdvisory can get that far before an open.
#pragma once

#include "zinq/events.h"
#include "zinq/status.h"

struct __zinqEvent;

// One slot per call; each behaves exactly as the transport layer's function it names. No
// runtime lock is held by the caller of any slot.
typedef struct {
    // _zinqTransport_AddListener, _zinqTransport_AddVectorListener,
    // _zinqTransport_AddPollListener: check transport and subject and register the event.
    zinq_status (*addListener)(zinqEvent *event, zinqQueue queue, zinqEventCallback callback,
                               zinqTransport transport, const char *subject, void *closure);
    zinq_status (*addVectorListener)(zinqEvent *event, zinqQueue queue,
                                     zinqEventVectorCallback callback, zinqTransport transport,
                                     const char *subject, void *closure, void *msgGroupId);
    zinq_status (*addPollListener)(zinqEvent *event, zinqQueue queue, zinqTransport transport,
                                   const char *subject);
    // _zinqTransport_RemoveListener: the listener leaves its transport.
    zinq_status (*removeListener)(zinqTransport transport, struct __zinqEvent *event);
    // _zinqTransport_CreateProcess: transport 10; global lock held.
    zinq_status (*createProcess)(void);
    // zinqTransport_Destroy.
    zinq_status (*destroy)(zinqTransport transport);
    // zinqTransport_Distribute: takes the message over.
    zinq_status (*distribute)(zinqTransport transport, zinqMsg message);
    // Runs the delivery hooks of `transport` on each of `count` messages, writing replaced
    // messages back into `messages` and those whose hooks all returned 0 into `passed`, in
    // order, and their number into `*passedCount`. False (nothing run) when the transport is
    // gone. Takes the transport lock, given up while the hooks run.
    bool (*runDeliveryHooks)(zinqTransport transport, zinqMsg *messages, zinq_u32 count,
                             zinqMsg *passed, zinq_u32 *passedCount);
} _zinqTransportLayerRec;

namespace zinq {

// Fills the seam; `layer` lives as long as the process. Any thread, any time.
void setTransportLayer(const _zinqTransportLayerRec *layer) noexcept;

// The one wrapper of each slot.
zinq_status transportAddListener(zinqEvent *event, zinqQueue queue, zinqEventCallback callback,
                                 zinqTransport transport, const char *subject,
                                 void *closure) noexcept;
zinq_status transportAddVectorListener(zinqEvent *event, zinqQueue queue,
                                       zinqEventVectorCallback callback,
                                       zinqTransport transport, const char *subject,
                                       void *closure, void *msgGroupId) noexcept;
zinq_status transportAddPollListener(zinqEvent *event, zinqQueue queue, zinqTransport transport,
                                     const char *subject) noexcept;
zinq_status transportRemoveListener(zinqTransport transport, struct __zinqEvent *event) noexcept;
zinq_status transportCreateProcess() noexcept;
zinq_status transportDestroy(zinqTransport transport) noexcept;
zinq_status transportDistribute(zinqTransport transport, zinqMsg message) noexcept;
bool transportRunDeliveryHooks(zinqTransport transport, zinqMsg *messages, zinq_u32 count,
                               zinqMsg *passed, zinq_u32 *passedCount) noexcept;

} // namespace zinq
