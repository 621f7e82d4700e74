// The engine operations the daemon core calls, for an engine that holds nothing yet: no
// pools, no sessions, every memory figure 0, and nothing goes on the wire, so services carry
// messages among the daemon's own clients only. Linked into an engine's objects until that
// engine provides these names itself.
#include "qzd/engine.h"

extern "C" zinq_status _qzd_CreateReliabilityPools(void) noexcept
{
    return ZINQ_OK;
}

extern "C" void _qzd_DestroyReliabilityPools(void) noexcept {}

extern "C" zinq_u64 _qzd_NetPoolMemory(zinq_u32 *allocated, zinq_u32 *available, zinq_u32 *third,
                                       zinq_u32 *fourth) noexcept
{
    *allocated = *available = *third = *fourth = 0;
    return 0;
}

extern "C" void _qzd_MulticastSendMemory(zinq_u64 *bytes) noexcept
{
    *bytes = 0;
}

extern "C" void _qzd_MulticastReceiveMemory(zinq_u64 *bytes) noexcept
{
    *bytes = 0;
}

extern "C" void _qzd_UnicastSendMemory(zinq_u64 *bytes) noexcept
{
    *bytes = 0;
}

extern "C" zinq_status _qzdNetwork_MulticastSend(struct qzdNetworkRec *, struct __zinqDpa *) noexcept
{
    return ZINQ_OK;
}

extern "C" zinq_status _qzdNetwork_UnicastSend(struct qzdNetworkRec *, struct __zinqDpa *) noexcept
{
    return ZINQ_OK;
}

extern "C" zinq_status _qzd_AddMulticastListen(struct qzdNetworkRec *, zinq_ipaddr32) noexcept
{
    return ZINQ_OK;
}

extern "C" zinq_status _qzd_AddUnicastListen(struct qzdNetworkRec *, zinq_ipport16,
                                             zinq_ipaddr32) noexcept
{
    return ZINQ_OK;
}

extern "C" void _qzd_DestroyReliability(struct qzdNetworkRec *, zinq_bool) noexcept {}

extern "C" void _qzd_DestroyUnicastReliability(zinq_ipport16) noexcept {}

extern "C" void _qzdQrdp_UpdateSendReliability(zinq_ipport16, zinq_f64) noexcept {}

extern "C" void _qzdQrdp_UpdateRecvReliability(zinq_ipport16, zinq_f64) noexcept {}

// Nothing is received: every datagram is dropped before it is processed.
extern "C" int _qzd_DecodePacket(const zinq_u8 *, zinq_ipport16, zinq_ipaddr32, zinq_ipaddr32 *,
                                 zinq_u32, zinq_ipaddr32) noexcept
{
    return 0;
}

extern "C" void _qzd_ProcessIncomingPacket(qzdIncomingPacketRec *) noexcept {}

extern "C" int _qzd_IsReliabilityWindowEmpty(zinq_ipport16, zinq_ipaddr32) noexcept
{
    return 1;
}

extern "C" int _qzd_HasSession(zinq_ipport16, zinq_ipaddr32, zinq_ipaddr32, zinq_ipport16,
                               zinq_bool) noexcept
{
    return 0;
}

extern "C" zinq_u32 _qzd_MulticastTxSources(zinq_ipport16) noexcept
{
    return 0;
}
