// Service and network specifications: the two texts by which clients, the daemon manager and
// the daemon's own records name a UDP service port and the network on it.
//
// Service: empty for the daemon's default port, a decimal port 1..65535, or a UDP service
// name. Network: "interface;groups;send address", every part optional; groups separated by
// blanks or commas, each a multicast address or the interface's broadcast address.
#pragma once

#include "zinq/status.h"
#include "zinq/types.h"

// The most groups a network specification can name; further ones are not read.
#define QZD_MAX_GROUPS 63

// What a network specification resolves to. Addresses in network order.
typedef struct qzdNetworkSpecRec {
    zinq_ipport16 port;
    zinq_bool defaultInterface; // the network text named no interface
    zinq_ipaddr32 interface;
    zinq_ipaddr32 sendAddress;
    zinq_u32 groupCount; // 1 to QZD_MAX_GROUPS
    zinq_ipaddr32 groups[QZD_MAX_GROUPS];
} qzdNetworkSpecRec;

ZINQ_EXTERN_C_BEGIN

// The UDP port of a service specification (network order): ZINQ_SERVICE_NOT_FOUND when it is
// neither a port nor a known UDP service name. *port is written only on success.
zinq_status _qzd_DeterminePort(const char *service, zinq_ipport16 *port) noexcept;

// Both specifications at once: the port first (its failure is returned), then the network
// (ZINQ_NETWORK_NOT_FOUND, logged, for an interface that does not resolve, a group that is
// neither multicast nor the interface's broadcast address, or a send address that does not
// resolve). The out-pointers are written only on success; `groups` has room for
// QZD_MAX_GROUPS.
zinq_status _qzd_DetermineNetworkAddresses(const char *service, const char *network,
                                           zinq_ipport16 *port, zinq_bool *defaultInterface,
                                           zinq_ipaddr32 *interface, zinq_ipaddr32 *sendAddress,
                                           zinq_u32 *groupCount, zinq_ipaddr32 *groups) noexcept;

// The same into one record.
zinq_status _qzd_ResolveNetworkSpec(const char *service, const char *network,
                                    qzdNetworkSpecRec *spec) noexcept;

// Whether resolving the two specifications may ask a name service (host, network or UDP
// service names), which can block for as long as the resolver waits; false when every part
// is empty, a decimal port or a dotted address.
zinq_bool _qzd_SpecNeedsLookup(const char *service, const char *network) noexcept;

ZINQ_EXTERN_C_END
