// The runtime's seam to the transport layer: the table the transport layer gives, and until
// then a table that answers as if no transport existed.
#include "libqz/runtime/transports.h"

#include <atomic>

#include "libqz/msg/msg.h"

namespace {

// Nothing is written through the event pointer here, so a caller has to go by the returned status
// and not by what its event variable holds.
zinq_status noListener(zinqEvent *, zinqQueue, zinqEventCallback, zinqTransport, const char *,
                       void *)
{
    return ZINQ_INVALID_TRANSPORT;
}

zinq_status noVectorListener(zinqEvent *, zinqQueue, zinqEventVectorCallback, zinqTransport,
                             const char *, void *, void *)
{
    return ZINQ_INVALID_TRANSPORT;
}

zinq_status noPollListener(zinqEvent *, zinqQueue, zinqTransport, const char *)
{
    return ZINQ_INVALID_TRANSPORT;
}

zinq_status noRemove(zinqTransport, struct __zinqEvent *) { return ZINQ_INVALID_TRANSPORT; }

zinq_status noProcess() { return ZINQ_INVALID_TRANSPORT; }

zinq_status noDestroy(zinqTransport) { return ZINQ_INVALID_TRANSPORT; }

// Distribute takes the message over even when it fails: a non-null message is released before the
// error is returned, so the caller must not use or release it afterwards. Null is refused first
// with its own status, and nothing is released.
zinq_status noDistribute(zinqTransport, zinqMsg message)
{
    if (message == nullptr) return ZINQ_INVALID_MSG;
    _zinqMsg_Release(message);
    return ZINQ_INVALID_TRANSPORT;
}

// False means no hook ran. `passed` and `passedCount` are left unwritten, so the caller must test
// the result before reading either.
bool noHooks(zinqTransport, zinqMsg *, zinq_u32, zinqMsg *, zinq_u32 *) { return false; }

// Entries are matched to slots by position, in the order of the struct. Each slot needs an entry,
// because the wrappers call through the table without a null check.
constexpr _zinqTransportLayerRec kNoTransports = {
    noListener,       // addListener
    noVectorListener, // addVectorListener
    noPollListener,   // addPollListener
    noRemove,         // removeListener
    noProcess,        // createProcess
    noDestroy,        // destroy
    noDistribute,     // distribute
    noHooks,          // runDeliveryHooks
};

// Never null: it starts at the fallback table, and setTransportLayer puts that table in place of a
// null argument.
std::atomic<const _zinqTransportLayerRec *> gLayer{&kNoTransports};

const _zinqTransportLayerRec &layer()
{
    // The acquire pairs with the release store in setTransportLayer, so a thread that sees a new
    // table pointer also sees the entries written before it was handed over. No lock is needed.
    return *gLayer.load(std::memory_order_acquire);
}

} // namespace

namespace zinq {

void setTransportLayer(const _zinqTransportLayerRec *layer) noexcept
{
    // Only the pointer is stored, not a copy of the table. A call that has already loaded the
    // earlier table finishes through it.
    gLayer.store(layer != nullptr ? layer : &kNoTransports, std::memory_order_release);
}

zinq_status transportAddListener(zinqEvent *event, zinqQueue queue, zinqEventCallback callback,
                                 zinqTransport transport, const char *subject,
                                 void *closure) noexcept
{
    return layer().addListener(event, queue, callback, transport, subject, closure);
}

zinq_status transportAddVectorListener(zinqEvent *event, zinqQueue queue,
                                       zinqEventVectorCallback callback,
                                       zinqTransport transport, const char *subject,
                                       void *closure, void *msgGroupId) noexcept
{
    return layer().addVectorListener(event, queue, callback, transport, subject, closure,
                                     msgGroupId);
}

zinq_status transportAddPollListener(zinqEvent *event, zinqQueue queue, zinqTransport transport,
                                     const char *subject) noexcept
{
    return layer().addPollListener(event, queue, transport, subject);
}

zinq_status transportRemoveListener(zinqTransport transport, struct __zinqEvent *event) noexcept
{
    return layer().removeListener(transport, event);
}

zinq_status transportCreateProcess() noexcept
{
    return layer().createProcess();
}

zinq_status transportDestroy(zinqTransport transport) noexcept
{
    return layer().destroy(transport);
}

zinq_status transportDistribute(zinqTransport transport, zinqMsg message) noexcept
{
    return layer().distribute(transport, message);
}

// With the fallback table this returns false, as for a transport that is gone.
bool transportRunDeliveryHooks(zinqTransport transport, zinqMsg *messages, zinq_u32 count,
                               zinqMsg *passed, zinq_u32 *passedCount) noexcept
{
    return layer().runDeliveryHooks(transport, messages, count, passed, passedCount);
}

} // namespace zinq
