// The reliability-module operations of the reliable datagram engine as the daemon core calls
// them: received datagrams, networks made and destroyed, and the engine's figures.
#include "qzd/qrdp/seam.h"

#include <arpa/inet.h>

#include <cstring>

#include "libqz/base/log.h"
#include "qzd/qrdp/ptp.h"
#include "qzd/qrdp/recv.h"
#include "qzd/qrdp/send.h"

// Takes the core's calls into the engine and passes them on. A received datagram is decoded,
// checked for magic, length and, for data kinds, consistency, then handed to the handler for its
// kind; a bad magic or inconsistent data is reported as a bad packet against the service port.
// Networks are made and destroyed through entries found by port, address and kind, under the
// daemon mutex held in gQzdQrdp.settings. The engine must have been initialised first, because
// settings and callbacks are read from gQzdQrdp.
const qzdEngineInfoRec gQzdEngine = {
    "QRDP",    // name
    ZINQ_TRUE, // reusePort
};

// QRDP needs no privileges.
extern "C" zinq_status _qzd_SetupPrivileged(void) noexcept
{
    return ZINQ_OK;
}

namespace {

using zinq::AddressText;

bool isClassD(zinq_ipaddr32 address)
{
    return (ntohl(address) & 0xF0000000u) == 0xE0000000u;
}

} // namespace

// Gives the destination from the header and tells whether the datagram is to be taken: 1 for yes,
// 0 for one that bears this daemon's own address or an unusable source.
extern "C" int _qzd_DecodePacket(const zinq_u8 *buffer, zinq_ipport16, zinq_ipaddr32 source,
                                 zinq_ipaddr32 *destination, zinq_u32 length,
                                 zinq_ipaddr32 ownAddress) noexcept
{
    *destination = 0;
    // Bytes 12 to 15 hold the destination, so 16 bytes are enough to read it; a shorter datagram
    // leaves it 0.
    if (length >= 16) memcpy(destination, buffer + 12, 4);
    if (length <= 23) return 1;
    // With port reuse on, the source id is not compared with this host's address, so datagrams
    // bearing that address are accepted as well.
    if (gQzdQrdp.settings.reusePort != 0) return 1;
    zinq_ipaddr32 sourceId;
    memcpy(&sourceId, buffer + 4, 4);
    if (sourceId == ownAddress) return 0;
    // Neither the id in the header nor the address the datagram came from may be 0 or all ones.
    // One such value in either place gets the datagram logged and refused.
    if (sourceId != 0 && sourceId != 0xFFFFFFFFu && source != 0 && source != 0xFFFFFFFFu) return 1;
    _zinq_derror("bad packet from host %s with source id %x.", AddressText(source).text,
                 ntohl(sourceId));
    return 0;
}

// Compares the kind of destination in the header with whether the port is mapped. A mapped port
// expects a unicast destination to be an error and an unmapped one a multicast destination; when
// the two agree, nothing is reported. The request flag picks the error numbers for retransmission
// requests.
void _qzdQrdp_DetectPacketErrors(zinq_ipport16 port, zinq_ipaddr32 destination,
                                 zinq_bool request, zinq_ipaddr32 source,
                                 zinq_ipport16 sourcePort) noexcept
{
    const qzdQrdpEnvRec *env = gQzdQrdp.env;
    zinq_u32 error;
    bool mapped = env->isMapped(port) != 0;
    if (mapped && !isClassD(destination)) error = request ? QRDP_ERR_REQ_DEST_MISSING
                                                          : QRDP_ERR_DEST_MISSING;
    else if (!mapped && isClassD(destination)) error = request ? QRDP_ERR_REQ_DEST_PRESENT
                                                               : QRDP_ERR_DEST_PRESENT;
    else return;
    // The offending packet's sender: this daemon's own address would point at the wrong host.
    env->reportServiceError(port, error, source, sourcePort, 1);
    // Incidents are numbered from 1 where these errors start at 11: 11, 12, 13 and 14 become 1, 2,
    // 3 and 4. Renumbering the errors would shift the incidents too.
    env->reportIncident(port, error - 10, 1);
}

extern "C" void _qzd_ProcessIncomingPacket(qzdIncomingPacketRec *p) noexcept
{
    if (p->length <= 19) return;
    const zinq_u8 *bytes = p->buffer->data;
    qzdQrdpHeaderRec h;
    _qzdQrdp_DecodeHeader(bytes, p->length >= QRDP_HEADER_SIZE ? QRDP_HEADER_SIZE : 20, &h);
    if (h.magic != QRDP_MAGIC) {
        _zinq_derror("malformed incoming packet from host %s, port %u with source id 0x%x and "
                     "magic 0x%x.",
                     AddressText(p->source).text, unsigned{ntohs(p->servicePort)},
                     ntohl(h.sourceId), h.magic);
        gQzdQrdp.env->reportServiceError(p->servicePort, QRDP_ERR_BAD_PACKET, p->source,
                                         p->sourcePort, 1);
        return;
    }
    switch (h.type) {
    case QRDP_DATA:
        // A data packet too short for the full header is dropped without a report; one that has
        // the header but contradicts itself is reported below.
        if (p->length < QRDP_HEADER_SIZE) return;
        // Nothing reads a payload the header does not describe consistently.
        if (!_qzdQrdp_DataPacketValid(&h, p->length)) {
            gQzdQrdp.env->reportServiceError(p->servicePort, QRDP_ERR_BAD_PACKET, p->source,
                                             p->sourcePort, 1);
            return;
        }
        handle_mcdata_pkt(p);
        return;
    case QRDP_REQUEST:
        // Control kinds need only the first 24 bytes of the header. Shorter ones are dropped
        // silently, here and in the cases below.
        if (p->length >= QRDP_CONTROL_SIZE) handle_retrans_req_pkt(p);
        return;
    case QRDP_NULL_BROADCAST:
        if (p->length >= QRDP_CONTROL_SIZE) handle_nullbc_pkt(p);
        return;
    case QRDP_REJECT:
        if (p->length >= QRDP_CONTROL_SIZE) handle_retrans_rej_pkt(p);
        return;
    case QRDP_PTP_DATA:
        if (p->length < QRDP_HEADER_SIZE) return;
        if (!_qzdQrdp_DataPacketValid(&h, p->length)) {
            gQzdQrdp.env->reportServiceError(p->servicePort, QRDP_ERR_BAD_PACKET, p->source,
                                             p->sourcePort, 1);
            return;
        }
        handle_in_pt_msg(p);
        return;
    case QRDP_PTP_ACKME:
        if (p->length >= QRDP_CONTROL_SIZE) handle_in_ptackme_pkt(p);
        return;
    case QRDP_PTP_ACK:
        if (p->length >= QRDP_CONTROL_SIZE) handle_in_ptack_pkt(p);
        return;
    case QRDP_PTP_NAK:
        if (p->length >= QRDP_CONTROL_SIZE) handle_in_ptnak_pkt(p);
        return;
    default:
        // Unused kinds are ignored.
        return;
    }
}

// Finds or makes the receive entry for the group. An entry that already has a receive session is
// left as it is and counts as success, so listening twice to one group does not build a second
// session.
extern "C" zinq_status _qzd_AddMulticastListen(qzdNetworkRec *network, zinq_ipaddr32 group) noexcept
{
    zinq::MutexLock lock(gQzdQrdp.settings.daemonMutex);
    qzdQrdpEntryRec *entry = nullptr;
    zinq_status s = _qzdQrdp_Create(network, network->port, group, network->interface,
                                    QRDP_RECEIVE, &entry);
    if (s != ZINQ_OK) return s;
    if (entry->receive != nullptr) return ZINQ_OK;
    return createMulticastRecv(entry, network, group);
}

extern "C" void _qzd_DestroyReliability(qzdNetworkRec *network, zinq_bool send) noexcept
{
    zinq::MutexLock lock(gQzdQrdp.settings.daemonMutex);
    zinq_ipaddr32 address = 0;
    // Address 0 stands for a network that is not keyed. A keyed one is looked up by its
    // destination for sending or by its first group for receiving, so these fields must still be
    // set when this is called.
    if (network->keyed) address = send ? network->destination : network->groups[0];
    _qzdQrdp_Destroy(network->port, address, send ? QRDP_SEND : QRDP_RECEIVE);
}

// Both point-to-point directions go under one hold of the mutex, so no other holder sees just one
// of them gone. Their entries are keyed by port with address 0.
extern "C" void _qzd_DestroyUnicastReliability(zinq_ipport16 port) noexcept
{
    zinq::MutexLock lock(gQzdQrdp.settings.daemonMutex);
    _qzdQrdp_Destroy(port, 0, QRDP_PTP_RECEIVE);
    _qzdQrdp_Destroy(port, 0, QRDP_PTP_SEND);
}

extern "C" zinq_u64 _qzd_NetPoolMemory(zinq_u32 *allocated, zinq_u32 *available, zinq_u32 *third,
                                       zinq_u32 *fourth) noexcept
{
    // Relaxed order is enough because the count is only a figure to report and guards no other
    // data.
    zinq_u32 records = gQzdQrdpRecords.load(std::memory_order_relaxed);
    *allocated = records;
    *available = 0;
    *third = *fourth = 0;
    return zinq_u64{records} * sizeof(qzdQrdpMessageRec);
}
