// The table of the host's IPv4 network interfaces, with look-ups by interface name, address,
// network, host name and network name. The daemon builds it once at start (it is not refreshed
// while the daemon runs) and only reads it afterwards, so look-ups take no lock.
#pragma once

#include "zinq/types.h"

// One usable interface (up and running, with an address). Addresses in network order.
typedef struct iftab_entry {
    char name[17];           // up to 16 characters and a NUL
    zinq_ipaddr32 network;   // address AND netmask
    zinq_ipaddr32 address;
    zinq_ipaddr32 broadcast;
    zinq_ipaddr32 netmask;
} iftab_entry;

// Results of the table and its look-ups.
enum {
    IFTAB_OK = 0,
    IFTAB_NO_MEMORY = 1,     // iftab_init; iftab_get: no table or a NULL out-pointer
    IFTAB_NO_SOCKET = 2,
    IFTAB_NO_LIST = 3,       // the interface list cannot be read
    IFTAB_NOT_FOUND = 4,
    IFTAB_NO_HOST_NAME = 5,  // this host's name cannot be read
    IFTAB_BAD_HOST = 6,      // a host name too long or that does not resolve
    IFTAB_NO_NETWORK = 8,    // a network name the system does not know
};

ZINQ_EXTERN_C_BEGIN

// Builds a new table: every AF_INET interface that is up and running, in the system's order,
// except those with address 0.0.0.0 or 255.255.255.255; 127.0.0.1 gets broadcast and network
// 127.0.0.1 and netmask 255.255.255.255, and when it is missing a "loopback" entry like it is
// added at the end. The caller frees the table with free().
int iftab_init(iftab_entry **table, int *count) noexcept;
// Builds the module's table and hands it out (it stays the module's).
int iftab_create(iftab_entry **table, int *count) noexcept;
void iftab_destroy(void) noexcept;
// The module's table; 1 when there is none or an out-pointer is NULL.
int iftab_get(iftab_entry **table, int *count) noexcept;

// Look-ups in the module's table, first match in table order. Each fills the out-pointers that
// are not NULL with the address, broadcast and netmask of the entry found; 0, or 4 when no
// entry matches (also for an empty table).
int inetif_info_byifname(const char *name, zinq_ipaddr32 *address, zinq_ipaddr32 *broadcast,
                         zinq_ipaddr32 *netmask) noexcept;
int inetif_info_byaddr(zinq_ipaddr32 key, zinq_ipaddr32 *address, zinq_ipaddr32 *broadcast,
                       zinq_ipaddr32 *netmask) noexcept;
// A class-style network number in host order (10, 172.16 as 0xAC10 ...), left-justified
// (10 becomes 10.0.0.0): the entry whose network equals it masked by the entry's netmask. 4
// for the number 0.
int inetif_info_bynet(zinq_u32 netNumber, zinq_ipaddr32 *address, zinq_ipaddr32 *broadcast,
                      zinq_ipaddr32 *netmask) noexcept;
// The same number, left-justified: the entry whose address agrees with it in every bit of
// `mask` (network order). 4 for the number 0.
int inetif_info_bynet_withmask(zinq_u32 netNumber, zinq_ipaddr32 mask, zinq_ipaddr32 *address,
                               zinq_ipaddr32 *broadcast, zinq_ipaddr32 *netmask) noexcept;
// A host name (NULL: this host's): the entry with its address. 5 when this host's name cannot
// be read; 6 for a name of 256 characters or more or one that does not resolve.
int inetif_info_byhostname(const char *hostName, zinq_ipaddr32 *address,
                           zinq_ipaddr32 *broadcast, zinq_ipaddr32 *netmask) noexcept;
// A network name from the system's network database, then as inetif_info_bynet; 8 when the
// name is unknown.
int inetif_info_bynetname(const char *networkName, zinq_ipaddr32 *address,
                          zinq_ipaddr32 *broadcast, zinq_ipaddr32 *netmask) noexcept;
// Any text: a dotted address (the entry with that address, else the text as a network
// number), else a host name, a network name and an interface name in that order.
int inetif_info(const char *text, zinq_ipaddr32 *address, zinq_ipaddr32 *broadcast,
                zinq_ipaddr32 *netmask) noexcept;

ZINQ_EXTERN_C_END
