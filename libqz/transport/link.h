// The client-daemon link: how a NETWORK transport reaches its daemon. The daemon parameter
// forms, the order in which the local socket, TCP and a daemon start are tried, the handshake
// (12-byte version records, then 64-byte transport records, libqz/link/ipq.h), the two init
// messages and the reply, the session name and the point-to-point engine.
//
// Handshake on a fresh connection, daemon first:
//   daemon -> client  version {0, 4, 0}
//   client -> daemon  version {0, 4, flags}      (the client also takes a daemon's 3)
//   daemon -> client  transport offer (2)
//   client -> daemon  counter-offer (3)          the record check answers each record
//   daemon -> client  accept (1)                 and both build their link queue on it
// then the client sends init "I", the daemon answers "R", the client sends the second init
// carrying its session name.
//
// Locks: the transport's object lock is held by the caller of an attempt; the attempt lets
// it go for the socket work and takes it again before it installs the link queue.
#pragma once

#include "zinq/ids.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

// The version record, 12 bytes, three big-endian u32.
typedef struct _zinqLnkVersionRec {
    zinq_u8 zero[4];    // always 0; a record whose first word is not 0 is refused
    zinq_u8 version[4]; // link protocol version
    zinq_u8 flags[4];   // client: ZINQ_LINK_FLAG_NO_HOST; daemon: 0
} _zinqLnkVersionRec;
static_assert(sizeof(_zinqLnkVersionRec) == 12, "the version record is 12 bytes on the wire");

constexpr zinq_u32 ZINQ_LINK_VERSION = 4;      // what both ends send; the daemon takes no other
constexpr zinq_u32 ZINQ_LINK_OLD_VERSION = 3;  // still taken by the client
constexpr zinq_u32 ZINQ_LINK_FLAG_NO_HOST = 1; // the daemon parameter named no host

// The library's version, sent in the init message.
constexpr zinq_i32 ZINQ_VERSION_MAJOR = 8;
constexpr zinq_i32 ZINQ_VERSION_MINOR = 4;
constexpr zinq_i32 ZINQ_VERSION_UPDATE = 5;

// The daemon parameter when none is given.
#define ZINQ_LINK_DEFAULT_DAEMON "7500"
// The program started when no local daemon answers.
#define ZINQ_LINK_DAEMON_PROGRAM "qzd"

// How a daemon parameter names its daemon.
typedef enum {
    ZINQ_LINK_FORM_BARE = 0,  // "[host:]port": local socket, then TCP, then a daemon start
    ZINQ_LINK_FORM_TCP = 1,   // "tcp:" or "ssl:", or a bare form naming a host
    ZINQ_LINK_FORM_LOCAL = 2  // "ipc:": the local socket only
} _zinqLinkForm;

// What a daemon parameter says.
typedef struct _zinqLinkTargetRec {
    _zinqLinkForm form;
    zinq_bool autoSpawn;   // no host named: a local daemon may be started
    zinq_u32 guilding;     // socket plug-in type: 3 (daemon-client TLS) for "ssl:", else 0
    zinq_ipaddr32 address; // network order; 0 means this host
    zinq_ipport16 port;    // network order
} _zinqLinkTargetRec;

// The plug-in type of a TLS link to the daemon.
#define ZINQ_LINK_GUILDING_SSL 3u

// The init reply as the client reads it.
typedef struct _zinqLinkReplyRec {
    zinq_ipaddr32 ipAddress; // "ipaddr": the daemon's address on the service, network order
    zinq_ipport16 ipPort;    // "ipport": the service's UDP port, network order
    zinq_ipport16 commId;    // "cid", network order; 0 when absent
    zinq_u32 versionMajor, versionMinor, versionUpdate; // 0 when absent
    const char *gob;         // belongs to the reply message; NULL when absent
    zinq_bool isAppliance;   // "dtyp" is "VUX" in any case
} _zinqLinkReplyRec;

// Session names are at most 63 characters; gobs at most 24.
#define ZINQ_SESSION_NAME_SIZE 64
#define ZINQ_GOB_SIZE 25

ZINQ_EXTERN_C_BEGIN

// Strips one leading "tcp:", "ssl:" or "ipc:" and decodes "[host:]port" (protocol "tcp").
// False for NULL or a spec that does not decode; the outputs are written only on success.
zinq_bool _zinqLink_MapPort(const char *spec, zinq_ipaddr32 *address,
                            zinq_ipport16 *port) noexcept;
// Whether a listen specification also names a local socket: false for "tcp:" and "ssl:";
// otherwise true when the text after the last ':' is empty or letters and digits only.
zinq_bool _zinqLink_MapLocalPort(const char *spec) noexcept;

// Reads a daemon parameter (NULL or "" is "7500"). 27 for one beginning with '-'; 3 for a
// local form with a host other than 127.0.0.1 or a port that does not decode.
zinq_status _zinqLink_DecodeDaemon(const char *daemon, _zinqLinkTargetRec *target) noexcept;

// The version record a side sends.
void _zinqLink_FillVersion(_zinqLnkVersionRec *record, zinq_u32 version,
                           zinq_u32 flags) noexcept;
// Whether a version the daemon sent is one the client speaks (3 or 4).
zinq_bool _zinqLink_ClientTakesVersion(const _zinqLnkVersionRec *record) noexcept;
// Whether a version record a client sent is one the daemon speaks (zero word 0, version 4).
zinq_bool _zinqLink_DaemonTakesVersion(const _zinqLnkVersionRec *record) noexcept;

// What a side does with a transport record it received; an answer is written into the record.
typedef enum _zinqLinkStep {
    ZINQ_LINK_STEP_ANSWER,   // send the record back (a counter-offer or an accept)
    ZINQ_LINK_STEP_ACCEPTED, // the link queue is made from the record (the daemon echoes it first)
    ZINQ_LINK_STEP_END,      // the handshake fails
    ZINQ_LINK_STEP_WAIT,     // nothing is read any more; the daemon's give-up timer ends it
} _zinqLinkStep;
// The client's step: an accept makes the queue, an offer or counter-offer is checked
// (_zinqIPQ_CheckTransport) and answered unless rejected, anything else ends the handshake.
_zinqLinkStep _zinqLink_ClientStep(struct _zinqIPQTransportRec *record) noexcept;
// The daemon's step: an offer or counter-offer is checked and answered while it stays one,
// an accept (the client's, or the check's) is echoed and handed over, a reject ends the
// handshake, any other type is left to the give-up timer.
_zinqLinkStep _zinqLink_DaemonStep(struct _zinqIPQTransportRec *record) noexcept;

// The point-to-point port a service parameter asks for: the text after its first ':' (cut at
// a second ':'). *wanted is false when the parameter has no ':'. An empty text is port 0
// (ephemeral). 27 when the text before the ':' is not empty and equals the port text; 16 when
// the port is neither decimal nor a UDP service name. *port is in network order.
zinq_status _zinqLink_PeeringPort(const char *service, zinq_bool *wanted,
                                  zinq_ipport16 *port) noexcept;

// A gob of the client's own when the reply carried none: "%lX%lX%lX" of the address, the
// start time in whole seconds and the process id, at most 24 characters.
void _zinqLink_MakeGob(char *gob, zinq_u32 size, zinq_ipaddr32 address, zinq_u64 startTime,
                       zinq_i32 pid) noexcept;
// The session name: "%s.P%04X.%s" (hex address, peering port, gob) with a point-to-point
// engine (peeringPort not 0, host order), else "%s.U%04X.%s" with the daemon's comm id (host
// order), else "%s.%s"; at most size - 1 characters.
void _zinqLink_FormSessionName(char *name, zinq_u32 size, zinq_ipaddr32 address,
                               zinq_u16 peeringPort, zinq_u16 commId, const char *gob) noexcept;

// Reads an init reply. 1 when "mtype" does not begin with 'R' or "data" is missing; the
// "error" of a refusal (*reply then untouched and *refusal set; an "error" of 0 gives 1); 17
// without "ipaddr"; 16 without "ipport". A "gob" or "dtyp" inside "data" replaces the outer.
zinq_status _zinqLink_ReadReply(zinqMsg message, _zinqLinkReplyRec *reply,
                                zinq_bool *refusal) noexcept;

ZINQ_EXTERN_C_END

// ---- The link of a NETWORK transport ----

struct __zinqTransport;
struct __zinqNetwork;
typedef struct __zinqTcpSocket *_zinqTcpSocket; // libqz/link/tcpsocket.h
typedef struct __zinqIPQ *_zinqIPQ;             // libqz/link/ipq.h
struct _zinqIPQTransportRec;

// Checks the daemon's end of a connected socket before the handshake (the secure link
// library's certificate check): 0 to go on, a status to abandon the attempt.
typedef zinq_status (*zinqLinkValidateCallback)(_zinqTcpSocket socket, const char *daemon);

ZINQ_EXTERN_C_BEGIN

// Builds the transport's connection record and connects in the order of the daemon
// parameter's form. Transport locked (once) by the caller.
zinq_status _zinqNetwork_Create(struct __zinqTransport *transport, const char *service,
                                const char *network, const char *daemon) noexcept;
// One connection attempt: socket, handshake, init messages, listens. Called with the transport
// locked once; the lock is given up for the socket work and held again on return. 21 when the
// daemon did not answer.
zinq_status _zinqLink_TryToConnect(struct __zinqTransport *transport,
                                   zinq_bool allowSpawn) noexcept;
// The reconnect timer's callback; the closure is the transport's id.
void _zinqLink_TryToReconnect(zinqEvent event, zinqMsg message, void *closure) noexcept;
// Builds and sends the init message ("I"); the second one carries the session name.
zinq_status _zinqLink_SendInitMsg(struct __zinqTransport *transport) noexcept;
// Destroys a link queue; the transport lives until the queue's last callback has returned.
void _zinqLink_Destroy(struct __zinqNetwork *network, _zinqIPQ link, zinq_bool graceful) noexcept;
// The process-wide validate callback (last call wins).
void _zinqLink_SetValidateCallback(zinqLinkValidateCallback callback) noexcept;
// Seconds that the version and transport exchange may take (30 unless set); a peer that
// stays silent longer counts as a daemon that does not answer.
void _zinqLink_SetHandshakeTimeLimit(zinq_f64 seconds) noexcept;

// Exact transfers of the handshake records on a synchronous socket. A version record whose
// first word is not 0 is refused.
zinq_bool _zinqLink_ReadVersion(_zinqTcpSocket socket, _zinqLnkVersionRec *record) noexcept;
zinq_bool _zinqLink_WriteVersion(_zinqTcpSocket socket, const _zinqLnkVersionRec *record) noexcept;
zinq_bool _zinqLink_ReadTransport(_zinqTcpSocket socket,
                                  struct _zinqIPQTransportRec *record) noexcept;
zinq_bool _zinqLink_WriteTransport(_zinqTcpSocket socket,
                                   const struct _zinqIPQTransportRec *record) noexcept;

ZINQ_EXTERN_C_END
