// The interface table.
#include "qzd/core/iftable.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "libqz/base/socket.h"
#include "libqz/base/strings.h"

namespace {

// Room for the system's interface list.
constexpr size_t kListBytes = 0x8000;
// Host names of this length or longer are refused before any look-up.
constexpr size_t kHostNameBytes = 256;

// Kept in network order, so it compares directly with the raw addresses the system returns; all
// ones reads the same in either order.
const zinq_ipaddr32 kLoopback = htonl(INADDR_LOOPBACK);
constexpr zinq_ipaddr32 kAllOnes = 0xFFFFFFFFu;

// The module's table: written by iftab_create before the daemon's other threads exist and by
// iftab_destroy after they are gone; only read in between.
iftab_entry *ifTable = nullptr;
int ifCount = 0;

// Valid only for a sockaddr that holds an AF_INET address; iftab_init skips other families before
// an address gets here.
zinq_ipaddr32 addressOf(const struct sockaddr &sa)
{
    return reinterpret_cast<const struct sockaddr_in &>(sa).sin_addr.s_addr;
}

// Leaves the name alone, because a real loopback interface and the entry iftab_init appends are
// named differently.
void setLoopback(iftab_entry *entry)
{
    entry->address = entry->broadcast = entry->network = kLoopback;
    entry->netmask = kAllOnes;
}

// Fills one entry from an AF_INET interface request; false when the interface is not usable.
bool fillEntry(int fd, const struct ifreq &request, iftab_entry *entry, bool *loopback)
{
    // Each ioctl writes its answer into the same union that holds the address, so every query
    // starts from a fresh copy of the request and the address is read from the untouched original.
    struct ifreq query;
    memcpy(&query, &request, sizeof query);
    if (ioctl(fd, SIOCGIFFLAGS, &query) < 0) return false;
    if ((query.ifr_flags & IFF_UP) == 0 || (query.ifr_flags & IFF_RUNNING) == 0) return false;
    zinq_ipaddr32 address = addressOf(request.ifr_addr);
    if (address == 0 || address == kAllOnes) return false;

    *entry = {};
    if (address == kLoopback) {
        setLoopback(entry);
        *loopback = true;
    } else {
        entry->address = address;
        memcpy(&query, &request, sizeof query);
        if (ioctl(fd, SIOCGIFBRDADDR, &query) == 0) {
            entry->broadcast = addressOf(query.ifr_broadaddr);
        } else {
            entry->broadcast = kAllOnes;
            entry->netmask = kAllOnes;
        }
        memcpy(&query, &request, sizeof query);
        // Without a netmask from the system the entry stands for a single host: its network is
        // then its own address.
        entry->netmask = ioctl(fd, SIOCGIFNETMASK, &query) == 0 ? addressOf(query.ifr_netmask)
                                                                : kAllOnes;
        entry->network = address & entry->netmask;
    }
    _zinq_strncpy(entry->name, request.ifr_name, sizeof entry->name);
    return true;
}

// Writes the out-pointers that are given.
int found(const iftab_entry &entry, zinq_ipaddr32 *address, zinq_ipaddr32 *broadcast,
          zinq_ipaddr32 *netmask)
{
    if (address != nullptr) *address = entry.address;
    if (broadcast != nullptr) *broadcast = entry.broadcast;
    if (netmask != nullptr) *netmask = entry.netmask;
    return IFTAB_OK;
}

// The first entry that `matches` accepts, or NULL.
template <typename Match> const iftab_entry *findFirst(Match matches)
{
    // Table order decides between several matches. With no table the count is 0, so the null
    // pointer is not touched.
    for (int i = 0; i < ifCount; i++)
        if (matches(ifTable[i])) return &ifTable[i];
    return nullptr;
}

// On a miss the out-pointers stay unwritten, which lets inetif_info try one look-up after another
// with the same pointers.
int answer(const iftab_entry *entry, zinq_ipaddr32 *address, zinq_ipaddr32 *broadcast,
           zinq_ipaddr32 *netmask)
{
    return entry != nullptr ? found(*entry, address, broadcast, netmask) : IFTAB_NOT_FOUND;
}

const iftab_entry *findByIfName(const char *name)
{
    return findFirst([name](const iftab_entry &e) { return strcmp(e.name, name) == 0; });
}

// A class-style number moved to the top of the address: 10 -> 10.0.0.0, 0xAC10 -> 172.16.0.0.
// Network order.
zinq_ipaddr32 leftJustified(zinq_u32 netNumber)
{
    while (netNumber < (1u << 24)) netNumber <<= 8;
    return htonl(netNumber);
}

const iftab_entry *findByNetwork(zinq_ipaddr32 network)
{
    return findFirst(
        [network](const iftab_entry &e) { return e.network == (network & e.netmask); });
}

const iftab_entry *findByNetNumber(zinq_u32 netNumber)
{
    return findByNetwork(leftJustified(netNumber));
}

} // namespace

extern "C" int iftab_init(iftab_entry **table, int *count) noexcept
{
    auto *list = static_cast<char *>(calloc(1, kListBytes));
    if (list == nullptr) return IFTAB_NO_MEMORY;
    // No traffic goes through this socket; it is only the handle the interface ioctls need.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        free(list);
        return IFTAB_NO_SOCKET;
    }
    // Releases the list and the socket on every exit from here on. The entries are not its
    // concern: nothing can fail after they are allocated.
    auto done = [&](int result) {
        free(list);
        close(fd);
        return result;
    };

    struct ifconf conf = {};
    conf.ifc_len = static_cast<int>(kListBytes);
    conf.ifc_buf = list;
    if (ioctl(fd, SIOCGIFCONF, &conf) < 0) return done(IFTAB_NO_LIST);
    // The ioctl has replaced ifc_len with the number of bytes it filled in.
    size_t requests = static_cast<size_t>(conf.ifc_len) / sizeof(struct ifreq);

    // The extra element is room for the appended loopback entry, and keeps the size above zero
    // when the system lists nothing.
    auto *entries = static_cast<iftab_entry *>(calloc(requests + 1, sizeof(iftab_entry)));
    if (entries == nullptr) return done(IFTAB_NO_MEMORY);
    int n = 0;
    bool loopback = false;
    for (size_t i = 0; i < requests; i++) {
        const struct ifreq &request = conf.ifc_req[i];
        if (request.ifr_addr.sa_family != AF_INET) continue;
        // fillEntry writes to the slot only after its checks pass, so a refused interface leaves
        // the slot zeroed for the next one.
        if (fillEntry(fd, request, &entries[n], &loopback)) n++;
    }
    if (!loopback) {
        setLoopback(&entries[n]);
        _zinq_strncpy(entries[n].name, "loopback", sizeof entries[n].name);
        n++;
    }
    *table = entries;
    *count = n;
    return done(IFTAB_OK);
}

extern "C" int iftab_create(iftab_entry **table, int *count) noexcept
{
    iftab_entry *entries = nullptr;
    int n = 0;
    // The new table is complete before the old one is freed, so a failure keeps the old table.
    // Success makes pointers from an earlier iftab_create or iftab_get invalid.
    if (int s = iftab_init(&entries, &n); s != IFTAB_OK) return s;
    iftab_destroy();
    ifTable = entries;
    ifCount = n;
    if (table != nullptr) *table = ifTable;
    if (count != nullptr) *count = ifCount;
    return IFTAB_OK;
}

extern "C" void iftab_destroy(void) noexcept
{
    free(ifTable);
    ifTable = nullptr;
    ifCount = 0;
}

extern "C" int iftab_get(iftab_entry **table, int *count) noexcept
{
    if (ifTable == nullptr || table == nullptr || count == nullptr) return IFTAB_NO_MEMORY;
    *table = ifTable;
    *count = ifCount;
    return IFTAB_OK;
}

extern "C" int inetif_info_byifname(const char *name, zinq_ipaddr32 *address,
                                    zinq_ipaddr32 *broadcast, zinq_ipaddr32 *netmask) noexcept
{
    if (name == nullptr) return IFTAB_NOT_FOUND;
    return answer(findByIfName(name), address, broadcast, netmask);
}

extern "C" int inetif_info_byaddr(zinq_ipaddr32 key, zinq_ipaddr32 *address,
                                  zinq_ipaddr32 *broadcast, zinq_ipaddr32 *netmask) noexcept
{
    return answer(findFirst([key](const iftab_entry &e) { return e.address == key; }), address,
                  broadcast, netmask);
}

extern "C" int inetif_info_bynet(zinq_u32 netNumber, zinq_ipaddr32 *address,
                                 zinq_ipaddr32 *broadcast, zinq_ipaddr32 *netmask) noexcept
{
    // Zero has to be turned away before leftJustified, whose loop would shift it forever without
    // reaching 1 << 24.
    if (netNumber == 0) return IFTAB_NOT_FOUND;
    return answer(findByNetNumber(netNumber), address, broadcast, netmask);
}

extern "C" int inetif_info_bynet_withmask(zinq_u32 netNumber, zinq_ipaddr32 mask,
                                          zinq_ipaddr32 *address, zinq_ipaddr32 *broadcast,
                                          zinq_ipaddr32 *netmask) noexcept
{
    if (netNumber == 0) return IFTAB_NOT_FOUND;
    zinq_ipaddr32 network = leftJustified(netNumber);
    return answer(findFirst([=](const iftab_entry &e) {
                      return (e.address & mask) == (network & mask);
                  }),
                  address, broadcast, netmask);
}

extern "C" int inetif_info_byhostname(const char *hostName, zinq_ipaddr32 *address,
                                      zinq_ipaddr32 *broadcast, zinq_ipaddr32 *netmask) noexcept
{
    char own[kHostNameBytes];
    if (hostName == nullptr) {
        if (!_zinq_GetHostName(own, sizeof own)) return IFTAB_NO_HOST_NAME;
        hostName = own;
    } else if (strlen(hostName) >= kHostNameBytes) {
        return IFTAB_BAD_HOST;
    }
    zinq_ipaddr32 resolved = 0;
    if (!_zinq_GetHostByName(hostName, &resolved)) return IFTAB_BAD_HOST;
    return inetif_info_byaddr(resolved, address, broadcast, netmask);
}

extern "C" int inetif_info_bynetname(const char *networkName, zinq_ipaddr32 *address,
                                     zinq_ipaddr32 *broadcast, zinq_ipaddr32 *netmask) noexcept
{
    zinq_u32 netNumber = 0;
    if (networkName == nullptr || !_zinq_GetNetByName(networkName, &netNumber))
        return IFTAB_NO_NETWORK;
    return inetif_info_bynet(netNumber, address, broadcast, netmask);
}

extern "C" int inetif_info(const char *text, zinq_ipaddr32 *address, zinq_ipaddr32 *broadcast,
                           zinq_ipaddr32 *netmask) noexcept
{
    if (text == nullptr) return IFTAB_NOT_FOUND;
    if (in_addr_t dotted = inet_addr(text); dotted != INADDR_NONE) {
        if (inetif_info_byaddr(dotted, address, broadcast, netmask) == IFTAB_OK) return IFTAB_OK;
        in_addr_t netNumber = inet_network(text);
        if (netNumber == 0 || netNumber == INADDR_NONE) return IFTAB_NOT_FOUND;
        return inetif_info_bynet(netNumber, address, broadcast, netmask);
    }
    // The reasons for failed name look-ups are dropped, so callers see only IFTAB_OK or
    // IFTAB_NOT_FOUND. An interface name such as "eth0" is first tried as a host and a network
    // name, and a host of that name with an address in the table wins.
    if (inetif_info_byhostname(text, address, broadcast, netmask) == IFTAB_OK) return IFTAB_OK;
    if (inetif_info_bynetname(text, address, broadcast, netmask) == IFTAB_OK) return IFTAB_OK;
    return inetif_info_byifname(text, address, broadcast, netmask);
}
