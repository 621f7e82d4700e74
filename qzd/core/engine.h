// What the daemon core asks of its engine. Each program links exactly one engine folder,
// qzd/qrdp/ (the reliable datagram engine) or qzd/pgm/ (PGM), and both define every name
// below.
#pragma once

#include "zinq/status.h"
#include "zinq/types.h"

struct qzdNetworkRec;

// Fixed facts of the engine a program was linked with.
typedef struct qzdEngineInfoRec {
    const char *name;     // "QRDP" or "PGM", for the banner
    zinq_bool reusePort;  // the engine has the shared point-to-point port (-reuse-port)
    // The core opens the UDP service sockets for the engine (QRDP); an engine that keeps its own
    // sockets (PGM) sets it off, and network creation then opens none.
    zinq_bool coreSockets = ZINQ_TRUE;
    // The service's default port ("larkspire" of this protocol, else the number) and the
    // protocol client service names are looked up with.
    const char *serviceProtocol = "udp";
    zinq_u16 defaultServicePort = 7500; // host order
    // An engine with its own sockets: the send network made (its source), and the counted
    // membership of a receive network's group on the engine's receive socket. NULL: not used.
    zinq_status (*addMulticastDestination)(struct qzdNetworkRec *network) = nullptr;
    zinq_status (*addMembership)(struct qzdNetworkRec *network, zinq_ipaddr32 group) = nullptr;
    zinq_status (*dropMembership)(struct qzdNetworkRec *network, zinq_ipaddr32 group) = nullptr;
    // Called by `main` once the daemon has given up root, before any thread exists: an engine
    // that kept a capability across the change narrows its privileges to it. NULL: none.
    void (*afterPrivilegeDrop)(void) = nullptr;
} qzdEngineInfoRec;

extern const qzdEngineInfoRec gQzdEngine;

#include <sys/types.h>

struct qzdNetworkRec;
struct __zinqDpa;
struct _zinqBufferRec_tag;
struct sockaddr_in;

// One received datagram as the receive threads hand it to the engine.
typedef struct qzdIncomingPacketRec {
    struct _zinqBufferRec_tag *buffer; // the datagram at offset 0; the caller's reference
    zinq_ipport16 sourcePort;          // network order
    zinq_ipport16 servicePort;         // network order
    zinq_ipaddr32 source;              // network order
    zinq_ipaddr32 packetDestination;   // the datagram's destination address (packet information)
    zinq_ipaddr32 multicastDestination; // header bytes 12-15 when class D, else 0
    zinq_u32 length;                   // bytes received
} qzdIncomingPacketRec;

ZINQ_EXTERN_C_BEGIN

// Opens what needs privileges before the daemon drops them (the raw sockets of PGM; nothing
// for QRDP). Called once by `main`, before any thread exists; its status ends the start.
zinq_status _qzd_SetupPrivileged(void) noexcept;

// The engine's own pools, made once by start-up before the daemon's tables; ZINQ_NO_MEMORY
// when they cannot be made. Destroyed by the daemon's destroy.
zinq_status _qzd_CreateReliabilityPools(void) noexcept;
void _qzd_DestroyReliabilityPools(void) noexcept;

// Figures for the memory report. The net pool: records allocated and free, and two further
// numbers (0); returns the pool's bytes.
zinq_u64 _qzd_NetPoolMemory(zinq_u32 *allocated, zinq_u32 *available, zinq_u32 *third,
                            zinq_u32 *fourth) noexcept;
// Bytes held by the engine's multicast send, multicast receive and unicast send sessions.
void _qzd_MulticastSendMemory(zinq_u64 *bytes) noexcept;
void _qzd_MulticastReceiveMemory(zinq_u64 *bytes) noexcept;
void _qzd_UnicastSendMemory(zinq_u64 *bytes) noexcept;

// Sends the messages of a list (their destinations set) on the network's multicast send
// session, or point-to-point to their destinations; the messages stay the caller's. The
// daemon mutex is given up around each datagram sent.
zinq_status _qzdNetwork_MulticastSend(struct qzdNetworkRec *network,
                                      struct __zinqDpa *messages) noexcept;
zinq_status _qzdNetwork_UnicastSend(struct qzdNetworkRec *network,
                                    struct __zinqDpa *messages) noexcept;
// Receive sessions of a new network, made under the daemon mutex: a multicast group of a
// receive network, the unicast port of a point-to-point network (ZINQ_NOT_INITIALIZED while
// the daemon shuts down).
zinq_status _qzd_AddMulticastListen(struct qzdNetworkRec *network, zinq_ipaddr32 group) noexcept;
zinq_status _qzd_AddUnicastListen(struct qzdNetworkRec *network, zinq_ipport16 port,
                                  zinq_ipaddr32 interface) noexcept;
// The sessions of a network being destroyed (daemon mutex held): its multicast send session
// (send) or receive session, or the unicast sessions of a port.
void _qzd_DestroyReliability(struct qzdNetworkRec *network, zinq_bool send) noexcept;
void _qzd_DestroyUnicastReliability(zinq_ipport16 port) noexcept;
// A service's reliability, in seconds, for every send or receive session of its port.
void _qzdQrdp_UpdateSendReliability(zinq_ipport16 port, zinq_f64 seconds) noexcept;
void _qzdQrdp_UpdateRecvReliability(zinq_ipport16 port, zinq_f64 seconds) noexcept;


// Received datagrams, on the receive threads with no lock held. DecodePacket: 1 to process,
// 0 to drop; writes header bytes 12-15 to *destination. ProcessIncomingPacket handles the
// datagram completely; the engine retains what it keeps and the caller releases the buffer.
int _qzd_DecodePacket(const zinq_u8 *buffer, zinq_ipport16 port, zinq_ipaddr32 source,
                      zinq_ipaddr32 *destination, zinq_u32 length,
                      zinq_ipaddr32 ownAddress) noexcept;
void _qzd_ProcessIncomingPacket(qzdIncomingPacketRec *packet) noexcept;

// The engine's error table: class, advisory name and description of an error index (each out
// parameter may be NULL); returns the description.
const char *_qzd_DescribeError(zinq_u32 index, const char **errorClass, const char **name,
                               const char **description) noexcept;

// Queries of the daemon manager and the figures (each takes the daemon mutex itself but the
// sender count). 1 when the send session of (port, address) holds nothing or does not exist.
int _qzd_IsReliabilityWindowEmpty(zinq_ipport16 port, zinq_ipaddr32 address) noexcept;
// 1 when the receive session of (port, group; group only with `service`) heard the sender.
int _qzd_HasSession(zinq_ipport16 port, zinq_ipaddr32 group, zinq_ipaddr32 sender,
                    zinq_ipport16 senderPort, zinq_bool service) noexcept;
zinq_u32 _qzd_MulticastTxSources(zinq_ipport16 port) noexcept;

// ---- Calls from the engine into the core (defined by the core) ----
// A run of whole wire messages (or a restart notice: one message with "hostaddr") for the
// network's inbound queue; the buffer reference the engine added passes to the core.
void _qzdNetwork_QueueBuffer(struct qzdNetworkRec *network, struct _zinqBufferRec_tag *buffer,
                             zinq_ipport16 port, zinq_ipaddr32 source, zinq_ipaddr32 destination,
                             zinq_u32 length, zinq_u32 offset, zinq_bool multicast,
                             zinq_bool restartNotice, zinq_ipport16 sourcePort) noexcept;
// Counts an engine error for a host; called with the network's service entered and no engine
// lock held.
void _qzdNetwork_ReportReliabilityError(struct qzdNetworkRec *network, zinq_u32 index,
                                        zinq_ipaddr32 host, zinq_ipport16 port,
                                        zinq_u32 count) noexcept;
// One UDP datagram (header and payload gathered) on the send socket of (port, interface).
ssize_t _qzd_Sendto(zinq_ipaddr32 interface, zinq_ipport16 port, int flags, const void *header,
                    size_t headerLength, const void *payload, size_t payloadLength,
                    const struct sockaddr_in *destination, zinq_bool multicast) noexcept;
// The daemon manager: whether it maps the port, and an incident (codes 1-4 for errors 11-14).
int _qzdm_IsMapped(zinq_ipport16 port) noexcept;
void _qzdm_ReportIncident(zinq_ipport16 port, zinq_u32 code, zinq_u32 count) noexcept;

ZINQ_EXTERN_C_END
