// Host status: the service's own START, STATUS and STOP, the table of the other daemons heard,
// their silence timeout and the look-ups of their host names.
#include "qzd/hoststatus/hoststatus.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "libqz/base/log.h"
#include "libqz/base/parse.h"
#include "libqz/base/socket.h"
#include "libqz/base/strings.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "qzd/core/cmdline.h"
#include "qzd/core/daemon.h"
#include "qzd/core/engine.h"
#include "qzd/core/features.h"
#include "qzd/core/logtext.h"
#include "qzd/core/stats.h"
#include "qzd/distribution/client.h"
#include "qzd/distribution/managed.h"
#include "qzd/distribution/network.h"
#include "qzd/distribution/service.h"
#include "qzd/hoststatus/dinbox.h"
#include "zinq/events.h"
#include "zinq/transport.h"

namespace {

using qzdcore::kVersion;
using qzdcore::onServiceTimerGone;

// The "os" of the host status advisories (a U8).
constexpr zinq_u8 kHostStatusOperatingSystem = 129;
// Sizes handed to the hash tables when they are created on first use. The number of hosts and of
// pending lookups is limited by QZD_HOST_TABLE_MAX, not by these.
constexpr zinq_u32 kHostSlots = 256;
constexpr zinq_u32 kLookupSlots = 16;
constexpr const char *kHostLookupSubject = "QZD.HOST.LOOKUP";
constexpr const char *kResponseSubject = "QZD.HOST.RESPONSE";

// Every kind other than START and STATUS reads as "STOP", QZD_HOST_OTHER included, so only the
// three real kinds may be passed.
const char *kindText(qzdHostKind kind)
{
    return kind == QZD_HOST_START ? "START" : kind == QZD_HOST_STATUS ? "STATUS" : "STOP";
}

// The cid fills bits 32 to 47 and the address the low 32 bits, both in network order as stored:
// cid 0x1234 with address 0xC0A80105 gives 0x1234C0A80105. Daemons that share an address but
// differ in cid thus get separate records.
zinq_u64 hostKey(zinq_ipport16 cid, zinq_ipaddr32 address)
{
    return (static_cast<zinq_u64>(cid) << 32) | address;
}

// The web interfaces: address and port packed, so that a reader never sees half of one.
std::atomic<zinq_u64> gWebInterface[2] = {0, 0};

bool pgmEngine()
{
    return gQzdEngine.name != nullptr && strcmp(gQzdEngine.name, "PGM") == 0;
}

// The relaxed load reads one counter whole but sets no order between counters, so a STATUS may
// combine counts from slightly different moments.
zinq_u64 counter(const qzdServiceRec *service, zinq_u32 index)
{
    return __atomic_load_n(&service->stats.counters[index], __ATOMIC_RELAXED);
}

zinq_u64 counterSum(const qzdServiceRec *service, std::initializer_list<zinq_u32> indexes)
{
    zinq_u64 sum = 0;
    for (zinq_u32 index : indexes) sum += counter(service, index);
    return sum;
}

// The traffic and error counters of a STATUS.
zinq_status addCounters(zinqMsg m, const qzdServiceRec *service)
{
    struct Counter {
        const char *name;
        zinq_u64 value;
    };
    // Index 9 feeds both "odl" and "orrs": a count of 3 there, with the other "odl" indexes at 0,
    // shows as 3 in both fields. addNetworkStatistics uses the same mapping, so a change here
    // belongs there too.
    const Counter counters[] = {
        {"ms", counter(service, QZD_STAT_MESSAGES_SENT)},
        {"bs", counter(service, QZD_STAT_BYTES_SENT)},
        {"mr", counter(service, QZD_STAT_MESSAGES_RECEIVED)},
        {"br", counter(service, QZD_STAT_BYTES_RECEIVED)},
        {"ps", counter(service, QZD_STAT_PACKETS_SENT)},
        {"pr", counter(service, QZD_STAT_PACKETS_RECEIVED)},
        {"rx", counter(service, 6)},
        {"pm", counter(service, 7)},
        {"idl", counterSum(service, {2, 3, 5, 11, 12})},
        {"odl", counterSum(service, {9, 1, 4, 13, 14})},
        {"irrs", counter(service, 10)},
        {"orrs", counter(service, 9)},
    };
    for (const Counter &c : counters) {
        // The PGM engine has no retransmission requests to suppress.
        if (pgmEngine() && (strcmp(c.name, "irrs") == 0 || strcmp(c.name, "orrs") == 0)) continue;
        // The first failure ends the loop and leaves the message partly filled; buildHostStatus
        // destroys it.
        if (zinq_status s = zinqMsg_AddU64Ex(m, c.name, c.value, 0); s != ZINQ_OK) return s;
    }
    return ZINQ_OK;
}

// "na": one message per network statistics record of the service, "addr" the record's key when
// it is a multicast group, else the service's interface. Service lock held.
zinq_status addNetworkStatistics(zinqMsg m, qzdServiceRec *service)
{
    // Holds every message created below until the loop at the end destroys them, on success and on
    // failure alike.
    std::vector<zinqMsg> records;
    zinq_status s = ZINQ_OK;
    {
        // Taken inside the service lock and held for the whole walk of the table. It is given up
        // before the array is added to the message.
        zinq::MutexLock lock(service->stats.mutex);
        __zinqU32HashIterator it;
        _zinqU32Hash_IteratorInit(service->stats.perNetwork, &it);
        zinq_u32 key = 0;
        void *value = nullptr;
        while (s == ZINQ_OK && _zinqU32Hash_Next(&it, &key, &value)) {
            const auto *record = static_cast<const qzdNetworkStatsRec *>(value);
            auto c = [&](zinq_u32 index) { return record->counters[index]; };
            const zinq_u32 first = ntohl(key) >> 24;
            zinqMsg r = nullptr;
            if ((s = zinqMsg_Create(&r)) != ZINQ_OK) break;
            // Stored before any field is added, so that a record whose fields fail is destroyed
            // with the others.
            records.push_back(r);
            s = zinqMsg_AddIPAddr32Ex(r, "addr",
                                      first >= 224 && first <= 239 ? key : service->interface, 0);
            const std::pair<const char *, zinq_u64> counters[] = {
                {"ms", c(QZD_STAT_MESSAGES_SENT)},
                {"bs", c(QZD_STAT_BYTES_SENT)},
                {"mr", c(QZD_STAT_MESSAGES_RECEIVED)},
                {"br", c(QZD_STAT_BYTES_RECEIVED)},
                {"ps", c(QZD_STAT_PACKETS_SENT)},
                {"pr", c(QZD_STAT_PACKETS_RECEIVED)},
                {"rx", c(6)},
                {"pm", c(7)},
                {"idl", c(2) + c(3) + c(5) + c(11) + c(12)},
                {"odl", c(9) + c(1) + c(4) + c(13) + c(14)},
                {"irrs", c(10)},
                {"orrs", c(9)},
            };
            for (const auto &[name, amount] : counters) {
                if (pgmEngine() && (strcmp(name, "irrs") == 0 || strcmp(name, "orrs") == 0))
                    continue;
                if (s == ZINQ_OK) s = zinqMsg_AddU64Ex(r, name, amount, 0);
            }
        }
    }
    if (s != ZINQ_OK) _zinq_derror("out of memory populating network statistics (1).");
    // An array holds one message at least: without records there is no "na".
    if (s == ZINQ_OK && !records.empty()) {
        s = zinqMsg_AddMsgArrayEx(m, "na", records.data(), static_cast<zinq_u32>(records.size()), 0);
        if (s != ZINQ_OK) _zinq_derror("out of memory populating network statistics (2).");
    }
    for (zinqMsg r : records) zinqMsg_Destroy(r);
    return s;
}

// The web interface's address and port, when it listens on an address other than 127.0.0.1.
zinq_status addWebInterface(zinqMsg m, bool https, const char *addressName, const char *portName)
{
    zinq_ipaddr32 address = 0;
    zinq_ipport16 port = 0;
    // Having no interface to announce is not an error: ZINQ_OK lets the advisory go on without the
    // two fields. The address is in network order, hence the htonl on the constant.
    if (!_qzd_GetWebInterface(https ? ZINQ_TRUE : ZINQ_FALSE, &address, &port) ||
        address == htonl(INADDR_LOOPBACK))
        return ZINQ_OK;
    zinq_status s = zinqMsg_AddIPAddr32Ex(m, addressName, address, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddIPPort16Ex(m, portName, port, 0);
    return s;
}

// A host status advisory of the kind for `address`, with "slct" when asked. Service lock held.
zinqMsg buildHostStatus(qzdServiceRec *service, qzdHostKind kind, zinq_ipaddr32 address,
                        bool select, bool localOnly, bool networks = false)
{
    // The longest name is "HOST.STATUS." and 8 hexadecimal digits, 20 characters, well within the
    // buffer.
    char hex[16], name[64];
    _zinq_IPAddrToHexString(address, hex, sizeof hex);
    _zinq_snprintf(name, sizeof name, "HOST.%s.%s", kindText(kind), hex);
    zinqMsg m = nullptr;
    // From here each step runs only while s is ZINQ_OK. The first failure skips the rest, is the
    // one logged at the end, and has the message destroyed there.
    zinq_status s = _qzd_CreateAdvisory(&m, "INFO", name);
    if (s == ZINQ_OK) s = zinqMsg_AddIPAddr32Ex(m, "hostaddr", address, 0);
    if (s == ZINQ_OK && gQzd.reusePort != 0) {
        // The ports are kept in network order but sent as plain U16 numbers, hence ntohs. Without
        // a reuse port neither field is sent, and receivers then know the daemon by address alone,
        // with cid 0.
        s = zinqMsg_AddU16Ex(m, "cid", ntohs(gQzd.reusePort), 0);
        if (s == ZINQ_OK) s = zinqMsg_AddU16Ex(m, "scid", ntohs(service->ownSendPort), 0);
    }
    // A STOP ends with the address and cid fields: it may speak for another host, whose version,
    // uptime and web interface are not this daemon's to state.
    if (s == ZINQ_OK && kind != QZD_HOST_STOP) {
        s = zinqMsg_AddU8Ex(m, "os", kHostStatusOperatingSystem, 0);
        if (s == ZINQ_OK) s = zinqMsg_AddStringEx(m, "ver", kVersion, 0);
        if (s == ZINQ_OK) s = addWebInterface(m, false, "httpaddr", "httpport");
        if (s == ZINQ_OK) s = addWebInterface(m, true, "hsaddr", "hsport");
        zinqMsgDateTime now = {};
        if (s == ZINQ_OK) s = zinqMsg_GetCurrentTime(&now);
        if (s == ZINQ_OK) s = zinqMsg_AddDateTimeEx(m, "time", &now, 0);
        // Created at 1000 and now 1060 gives 60. If the clock stands before the creation time the
        // difference is negative, and it is sent as 0 because the cast to unsigned would turn it
        // into a huge uptime.
        const zinq_i64 up = gQzd.now.load() - service->created;
        if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(m, "up", static_cast<zinq_u32>(up > 0 ? up : 0), 0);
        if (s == ZINQ_OK) s = zinqMsg_AddF64Ex(m, "rli", service->reliability.load(), 0);
    }
    if (s == ZINQ_OK && kind == QZD_HOST_STATUS) {
        s = addCounters(m, service);
        if (s == ZINQ_OK)
            s = zinqMsg_AddU32Ex(m, "cc", service->clientCount - service->inDaemonClients, 0);
        if (s == ZINQ_OK) s = zinqMsg_AddIPPort16Ex(m, "ipport", gQzd.listenPort, 0);
        if (s == ZINQ_OK) s = zinqMsg_AddStringEx(m, "service", service->serviceText, 0);
        if (s == ZINQ_OK) s = zinqMsg_AddStringEx(m, "network", service->networkText, 0);
        if (s == ZINQ_OK && select) s = zinqMsg_AddU8Ex(m, "slct", 1, 0);
        if (s == ZINQ_OK && networks) s = addNetworkStatistics(m, service);
    }
    // A service may have no send network, so the destination falls back to its send address and an
    // advisory can still be built.
    const zinq_ipaddr32 destination =
        service->sendNetwork != nullptr ? service->sendNetwork->destination : service->sendAddress;
    if (s == ZINQ_OK)
        s = _qzd_FinishAdvisory(m, service->port, service->interface, destination,
                                localOnly ? ZINQ_TRUE : ZINQ_FALSE);
    // The caller owns the message and must pass it on or destroy it. NULL means that building
    // failed, which has been logged already.
    if (s == ZINQ_OK) return m;
    _zinq_derror("failed to send HOST.%s: %s.", kindText(kind), zinqStatus_GetText(s));
    if (m != nullptr) zinqMsg_Destroy(m);
    return nullptr;
}

// Multicast on the service's send network: to local clients and/or on the wire, from the
// daemon. Consumes the message. Service lock held (given up meanwhile).
void multicast(qzdServiceRec *service, zinqMsg m, bool locally, bool onWire)
{
    // With no network to send on, the message is still destroyed here, so callers never free what
    // they passed.
    if (service->sendNetwork == nullptr) {
        zinqMsg_Destroy(m);
        return;
    }
    // The message must not be touched after this call. Because the lock is given up meanwhile,
    // callers must check again whatever service or host state they rely on afterwards.
    _qzdNetwork_Distribute(service->sendNetwork, ZINQ_FALSE, nullptr, m, ZINQ_TRUE,
                           locally ? ZINQ_TRUE : ZINQ_FALSE, onWire ? ZINQ_TRUE : ZINQ_FALSE,
                           ZINQ_TRUE, ZINQ_FALSE);
}

// ---- the status timer ----

// Service lock held.
void destroyStatusTimer(qzdServiceRec *service)
{
    if (service->statusTimer == 0) return;
    // The field is cleared before the timer is destroyed, so a callback already under way finds
    // that its timer is no longer the current one and sends nothing.
    zinqEvent timer = service->statusTimer;
    service->statusTimer = 0;
    // On success the timer's reference is left to onServiceTimerGone; on failure it is dropped
    // here. The plain decrement never frees the service, so the caller must hold a reference of
    // its own.
    if (zinqEvent_DestroyEx(timer, onServiceTimerGone) != ZINQ_OK) service->references--;
}

// Timer callback that multicasts the periodic STATUS to local clients and the wire. With the
// daemon manager on, it builds a second message under the lock but hands it over only after
// leaving the service, which is why the port is copied first.
void sendHostStatus(zinqEvent timer, zinqMsg, void *closure)
{
    auto *service = static_cast<qzdServiceRec *>(closure);
    // When entering is refused, the lock is not held and the matching exit must not be called.
    if (!_qzdService_CallbackEnter(&service, 0, 0)) return;
    zinqMsg forManager = nullptr;
    const zinq_ipport16 port = service->port;
    if (timer == service->statusTimer) {
        if (zinqMsg m = buildHostStatus(service, QZD_HOST_STATUS, service->interface, false, false))
            multicast(service, m, true, true);
        // The daemon manager's copy carries the per-network statistics of a mapped service.
        if (gQzd.qzdmOn)
            forManager = buildHostStatus(service, QZD_HOST_STATUS, service->interface, false,
                                         false, service->mapped || _qzdManaged_IsMapped(port));
    }
    _qzdService_CallbackExit(service);
    if (forManager != nullptr) {
        _qzdManaged_HostStatus(forManager, port);
        zinqMsg_Destroy(forManager);
    }
}

// ---- host records ----

void freeHost(qzdHostRec *host)
{
    // The service is read out before the record is freed, and released last, since the record's
    // reference may be what keeps it alive.
    qzdServiceRec *service = host->service;
    free(host);
    _qzdService_Release(service);
}

// Service lock held.
void releaseHost(qzdHostRec *host)
{
    // A record has up to two holders, the table and its timeout timer, and goes when the last one
    // lets go. After this call the pointer must not be used unless another reference is known to
    // exist.
    if (--host->references == 0) freeHost(host);
}

// Gives back the reference a destroyed timeout timer held. The count changes under the lock, but
// the record is freed only after the unlock, because freeHost gives up the reference on the
// service that owns the mutex.
void onHostTimerGone(zinqEvent, void *closure)
{
    auto *host = static_cast<qzdHostRec *>(closure);
    qzdServiceRec *service = host->service;
    _zinqMutex_Lock(service->mutex);
    const bool last = --host->references == 0;
    _zinqMutex_Unlock(service->mutex);
    if (last) freeHost(host);
}

// Service lock held.
void destroyHostTimer(qzdHostRec *host)
{
    if (host->timeoutTimer == 0) return;
    zinqEvent timer = host->timeoutTimer;
    host->timeoutTimer = 0;
    // This decrement cannot reach 0: all callers still hold the table's reference at this point.
    if (zinqEvent_DestroyEx(timer, onHostTimerGone) != ZINQ_OK) host->references--;
}

// Compares the record itself, not just its key, so a new record made for a host that came back is
// not taken for the old one. It reads the host's fields, so the caller needs a reference or the
// lock.
bool inTable(qzdServiceRec *service, qzdHostRec *host)
{
    return _qzdService_FindHost(service, host->cid, host->address) == host;
}

// Out of the table, its timer stopped, the table's reference dropped. Service lock held.
void removeHost(qzdServiceRec *service, qzdHostRec *host)
{
    _zinqU64Hash_Remove(service->hosts, hostKey(host->cid, host->address));
    // Room in the table arms the "host table is full" message again; addHost logs it once per
    // filling.
    if (service->hosts->nU < QZD_HOST_TABLE_MAX) service->hostTableFull = ZINQ_FALSE;
    // The timer goes first, because releaseHost may free the record.
    destroyHostTimer(host);
    releaseHost(host);
}

// 300 seconds without START or STATUS (divided by the test time scale): the local clients are told the host stopped, and the
// record goes (a host that comes back is recorded anew).
void hostTimeout(zinqEvent timer, zinqMsg, void *closure)
{
    // The record is still valid here even if it has left the table, since the timer holds a
    // reference to it.
    auto *host = static_cast<qzdHostRec *>(closure);
    qzdServiceRec *service = host->service;
    if (!_qzdService_CallbackEnter(&service, 0, 0)) return;
    // A START or STATUS that arrived just before has replaced the timer, and a STOP has removed
    // the record; in either case this callback is out of date and does nothing.
    if (timer == host->timeoutTimer && inTable(service, host)) {
        // Being local, this STOP stays off the wire and leaves the service's own status timer
        // running.
        _qzdService_HostStop(service, host->address, ZINQ_TRUE, ZINQ_TRUE);
        // The timer's reference keeps the record while distribution gave the lock up.
        if (timer == host->timeoutTimer && inTable(service, host)) removeHost(service, host);
    }
    _qzdService_CallbackExit(service);
}

// A new timeout timer in place of the old one. Service lock held.
void restartHostTimer(qzdHostRec *host)
{
    destroyHostTimer(host);
    // Counted before the timer exists, so the timer is covered from its first moment; taken back
    // below if creation fails.
    host->references++;
    if (zinqEvent_CreateTimer(&host->timeoutTimer, ZINQ_ID_EVM_TIMER_QUEUE, hostTimeout,
                              QZD_HOST_TIMEOUT_SECONDS / gQzd.testTimeScale,
                              host) != ZINQ_OK) {
        // The host stays in the table without a timeout, until its next START or STATUS tries
        // again or a STOP removes it.
        host->timeoutTimer = 0;
        host->references--;
        _zinq_derror("out of memory setting the timeout of host %s.",
                     _qzd_ipaddr32_ntoa(host->address));
    }
}

// Asks the host-lookup queue for the host's name, once per (cid, address) at a time. Service
// lock held.
void requestLookup(qzdServiceRec *service, const qzdHostRec *host)
{
    const zinq_u64 key = hostKey(host->cid, host->address);
    // Created on first need. If that fails the host simply has no name, and no later STATUS asks
    // again, since lookups are requested only when a record is added.
    if (service->pendingLookups == nullptr &&
        (service->pendingLookups = _zinqU64Hash_Create(kLookupSlots)) == nullptr)
        return;
    void *unused = nullptr;
    if (_zinqU64Hash_Get(service->pendingLookups, key, &unused) == ZINQ_OK) return;
    // Hosts that come and go faster than a slow name service answers wait for no name rather
    // than pile look-ups up on its queue.
    if (service->pendingLookups->nU >= QZD_HOST_TABLE_MAX) return;
    zinqMsg request = nullptr;
    zinq_status s = zinqMsg_Create(&request);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(request, kHostLookupSubject);
    if (s == ZINQ_OK) s = zinqMsg_AddIPPort16Ex(request, "port", service->port, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddIPAddr32Ex(request, "ipaddr", host->address, 0);
    // Sent in host order; _qzdHostLookup_Request applies htons, so both sides form the same key.
    if (s == ZINQ_OK) s = zinqMsg_AddU16Ex(request, "cid", ntohs(host->cid), 0);
    // The key is entered before sending, so the lookup's answer finds it to remove, and as the
    // last step before it, so that no earlier failure leaves it behind. The value is only a marker
    // and is not read.
    if (s == ZINQ_OK) s = _zinqU64Hash_Set(service->pendingLookups, key, service);
    if (s == ZINQ_OK && (s = zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, request)) != ZINQ_OK)
        _zinqU64Hash_Remove(service->pendingLookups, key);
    if (s != ZINQ_OK)
        _zinq_derror("failure processing host message: %s.", zinqStatus_GetText(s));
    if (request != nullptr) zinqMsg_Destroy(request);
}

// A host heard for the first time. NULL when the table is full or memory runs out. Service
// lock held.
qzdHostRec *addHost(qzdServiceRec *service, const qzdHostMessageRec &heard, zinq_ipport16 cid)
{
    if (service->hosts == nullptr && (service->hosts = _zinqU64Hash_Create(kHostSlots)) == nullptr)
        return nullptr;
    if (service->hosts->nU >= QZD_HOST_TABLE_MAX) {
        // Logged once; the flag stays set until a host leaves the table or all are forgotten, so a
        // crowd of unknown hosts does not flood the log.
        if (!service->hostTableFull)
            _zinq_derror("host table of port %hu is full (%u hosts): host %s is not recorded.",
                         ntohs(service->port), QZD_HOST_TABLE_MAX,
                         _qzd_ipaddr32_ntoa(heard.address));
        service->hostTableFull = ZINQ_TRUE;
        return nullptr;
    }
    auto *host = static_cast<qzdHostRec *>(calloc(1, sizeof(qzdHostRec)));
    if (host == nullptr) return nullptr;
    host->references = 1; // the table's
    host->address = heard.address;
    host->cid = cid;
    _zinq_strncpy(host->version, heard.version, sizeof host->version);
    // Stored as a moment, not a duration: now 5000 with "up" 200 gives 4800. 0 means unknown, and
    // hostHeard fills it in when a later message carries "up".
    host->upSince = heard.hasUp ? gQzd.now.load() - heard.up : 0;
    host->httpAddress = heard.httpAddress;
    host->httpPort = heard.httpPort;
    host->httpsAddress = heard.httpsAddress;
    host->httpsPort = heard.httpsPort;
    host->service = service;
    if (_zinqU64Hash_Set(service->hosts, hostKey(cid, heard.address), host) != ZINQ_OK) {
        // A plain free, not freeHost: the record has not yet taken its reference on the service.
        free(host);
        return nullptr;
    }
    service->references++; // the record's
    if (gQzd.http) requestLookup(service, host);
    return host;
}

// Our STATUS sent point-to-point to a daemon that asked every daemon for theirs. Service lock
// held.
void answerSelect(qzdServiceRec *service, const qzdHostMessageRec &heard)
{
    if (service->pointToPointNetwork == nullptr) return;
    zinqMsg m = buildHostStatus(service, QZD_HOST_STATUS, service->interface, false, false);
    if (m == nullptr) return;
    // buildHostStatus addressed the message to the send network; these lines readdress it to the
    // one daemon that asked.
    m->destination = heard.address;
    // A daemon that sent a cid is reached on that port, any other on the service's port. Both are
    // in network order.
    m->dstPort = heard.hasCid ? heard.cid : service->port;
    m->srcPort = gQzd.reusePort;
    // On the wire only, with no local delivery.
    _qzdNetwork_Distribute(service->pointToPointNetwork, ZINQ_FALSE, nullptr, m, ZINQ_FALSE,
                           ZINQ_FALSE, ZINQ_TRUE, ZINQ_TRUE, ZINQ_FALSE);
}

// START or STATUS of another daemon. Service lock held.
void hostHeard(qzdServiceRec *service, const qzdHostMessageRec &heard)
{
    const zinq_ipport16 cid = heard.cid;
    qzdHostRec *host = _qzdService_FindHost(service, cid, heard.address);
    if (host == nullptr) {
        host = addHost(service, heard, cid);
        // A host that could not be recorded gets neither a timeout nor an answer to its "slct".
        if (host == nullptr) return;
    } else {
        // Set once and then kept; later messages do not move it.
        if (host->upSince == 0 && heard.hasUp) host->upSince = gQzd.now.load() - heard.up;
        // The four web fields are taken together, and only while neither port is known.
        if (host->httpPort == 0 && host->httpsPort == 0) {
            host->httpAddress = heard.httpAddress;
            host->httpPort = heard.httpPort;
            host->httpsAddress = heard.httpsAddress;
            host->httpsPort = heard.httpsPort;
        }
    }
    restartHostTimer(host);
    // Last on purpose: distribution may give the lock up, and the host record could be gone
    // afterwards.
    if (heard.select && service->clientCount > 0) answerSelect(service, heard);
}

} // namespace

// Only builds the advisory, START or STATUS, for the service's own interface. The caller must hold
// the service lock and owns the result, which is NULL on failure.
extern "C" zinqMsg _qzdService_PrepareHostStatus(qzdServiceRec *service, zinq_bool start) noexcept
{
    return buildHostStatus(service, start ? QZD_HOST_START : QZD_HOST_STATUS, service->interface,
                           false, false);
}

extern "C" zinqMsg _qzdService_PrepareSelectStatus(qzdServiceRec *service) noexcept
{
    return buildHostStatus(service, QZD_HOST_STATUS, service->interface, true, false);
}

// Replaces any earlier status timer, so it can be called again. A timer that cannot be created is
// logged but does not hold back the START; the service then sends no periodic STATUS. The caller
// holds the service lock.
extern "C" void _qzdService_HostStart(qzdServiceRec *service, zinq_bool sendStart) noexcept
{
    destroyStatusTimer(service);
    service->references++; // the timer's
    if (zinq_status s = zinqEvent_CreateTimer(&service->statusTimer, ZINQ_ID_EVM_TIMER_QUEUE,
                                              sendHostStatus, QZD_HOST_STATUS_SECONDS, service);
        s != ZINQ_OK) {
        service->statusTimer = 0;
        service->references--;
        _zinq_derror("unable to set host status timer: %s.", zinqStatus_GetText(s));
    }
    if (!sendStart) return;
    zinqMsg m = buildHostStatus(service, QZD_HOST_START, service->interface, false, false);
    if (m == nullptr) {
        _zinq_derror("out of memory starting host.");
        return;
    }
    multicast(service, m, true, true);
}

// Serves two cases. With local TRUE another host's STOP goes to local clients only, as hostTimeout
// does; with FALSE it is the service's own STOP, sent on the wire only. The second also ends the
// status timer, even when nothing is sent.
extern "C" void _qzdService_HostStop(qzdServiceRec *service, zinq_ipaddr32 address,
                                     zinq_bool local, zinq_bool send) noexcept
{
    if (!local) destroyStatusTimer(service);
    if (!send || service->sendNetwork == nullptr) return;
    if (zinqMsg m = buildHostStatus(service, QZD_HOST_STOP, address, false, local))
        multicast(service, m, local, !local);
}

// Works in two passes: it collects the services under the daemon lock, then enters each one with
// that lock released, so the daemon lock is never held while a service lock is waited for or
// messages are distributed.
extern "C" void _qzdService_AnnounceShutdown(void) noexcept
{
    _zinqDpa services = nullptr;
    {
        zinq::MutexLock daemonLock(gQzd.mutex);
        if (gQzdNetworks.services == nullptr ||
            (services = _zinqDpa_Create(gQzdNetworks.services->nU + 1)) == nullptr)
            return;
        __zinqU32HashIterator it;
        _zinqU32Hash_IteratorInit(gQzdNetworks.services, &it);
        zinq_u32 port = 0;
        void *value = nullptr;
        while (_zinqU32Hash_Next(&it, &port, &value)) {
            // A reference is taken only for a service that made it into the array, so the releases
            // below match exactly. If adding fails, the services collected so far are still
            // announced.
            if (!_zinqDpa_Add(services, value)) break;
            _qzdService_Retain(static_cast<qzdServiceRec *>(value));
        }
    }
    for (zinq_u32 i = 0; i < services->nU; i++) {
        auto *service = static_cast<qzdServiceRec *>(services->a[i]);
        // The call gets a copy of the pointer, so the exit and release below use the service that
        // was retained, whatever happens to the argument.
        qzdServiceRec *entered = service;
        if (_qzdService_CallbackEnter(&entered, 0, 0)) {
            if (service->clientCount > 0)
                _qzdService_HostStop(service, service->interface, ZINQ_FALSE, ZINQ_TRUE);
            _qzdService_CallbackExit(service);
        }
        _qzdService_Release(service);
    }
    _zinqDpa_Destroy(services);
}

// Empties both tables but keeps them allocated. A record whose timer is still winding down
// outlives its table entry and is freed by onHostTimerGone. The caller holds the service lock.
extern "C" void _qzdService_ForgetHosts(qzdServiceRec *service) noexcept
{
    destroyStatusTimer(service);
    if (service->hosts != nullptr) {
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(service->hosts, &it);
        zinq_u64 key = 0;
        void *value = nullptr;
        while (_zinqU64Hash_Next(&it, &key, &value)) {
            auto *host = static_cast<qzdHostRec *>(value);
            // Removed through the iterator, since the table is being walked.
            _zinqU64Hash_RemoveCurrent(&it);
            destroyHostTimer(host);
            releaseHost(host);
        }
        service->hostTableFull = ZINQ_FALSE;
    }
    if (service->pendingLookups != nullptr) {
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(service->pendingLookups, &it);
        zinq_u64 key = 0;
        void *value = nullptr;
        while (_zinqU64Hash_Next(&it, &key, &value)) _zinqU64Hash_RemoveCurrent(&it);
    }
}

// Drops the tables only and releases no host record, so _qzdService_ForgetHosts has to empty them
// first.
extern "C" void _qzdService_FreeHostTables(qzdServiceRec *service) noexcept
{
    service->hosts = _zinqU64Hash_Destroy(service->hosts);
    service->pendingLookups = _zinqU64Hash_Destroy(service->pendingLookups);
}

// The key parts are in network order, with cid 0 for a host that sent none. The pointer is
// borrowed: it holds only while the service lock is kept, unless the caller takes a reference.
extern "C" qzdHostRec *_qzdService_FindHost(qzdServiceRec *service, zinq_ipport16 cid,
                                            zinq_ipaddr32 address) noexcept
{
    void *found = nullptr;
    if (service->hosts == nullptr ||
        _zinqU64Hash_Get(service->hosts, hostKey(cid, address), &found) != ZINQ_OK)
        return nullptr;
    return static_cast<qzdHostRec *>(found);
}

extern "C" zinq_u32 _qzdService_HostCount(qzdServiceRec *service) noexcept
{
    return service->hosts != nullptr ? service->hosts->nU : 0;
}

extern "C" void _qzdService_HandleHostMessage(qzdServiceRec *service, zinqMsg message,
                                              zinq_bool pointToPoint) noexcept
{
    qzdHostMessageRec heard;
    // Read before any lock is taken. A message that cannot be decoded is neither recorded nor
    // routed.
    if (_qzdHostMessage_Decode(message, &heard) != ZINQ_OK) return;
    if (!_qzdService_CallbackEnter(&service, 0, 0)) return;
    const zinq_ipport16 port = service->port;
    // With a reuse port, daemons on one address are told apart by cid, so a neighbour on this
    // machine counts as another host. Without one the address alone decides.
    const bool own = heard.address == service->interface &&
                     (gQzd.reusePort == 0 || heard.cid == gQzd.reusePort);
    if (!own) {
        // A STOP is obeyed even when routing relayed it, while a relayed START or STATUS records
        // nothing.
        if (heard.kind == QZD_HOST_STOP) {
            if (qzdHostRec *host = _qzdService_FindHost(service, heard.cid, heard.address))
                removeHost(service, host);
        } else if ((heard.kind == QZD_HOST_START || heard.kind == QZD_HOST_STATUS) &&
                   !heard.routed) {
            hostHeard(service, heard);
        }
    }
    _qzdService_CallbackExit(service);
    // Routing takes a copy of what came point-to-point, with no lock held.
    if (pointToPoint && gQzdFeatures.routing != nullptr) {
        zinqMsg copy = nullptr;
        if (zinq_status s = zinqMsg_CreateCopy(message, &copy); s != ZINQ_OK) {
            _zinq_derror("failure processing host message: %s.", zinqStatus_GetText(s));
            return;
        }
        // The copy is ours again only when routing declines it.
        if (!_qzdRouting_RouteFromLocal(copy, port)) zinqMsg_Destroy(copy);
    }
}

// Answers two kinds of request: with "ipaddr" it finds the host's name and stores it in the
// record, else it resolves "host" and sends a response. The name service is asked with no service
// lock held, since it may be slow.
extern "C" void _qzdHostLookup_Request(zinqEvent, zinqMsg message, void *) noexcept
{
    const bool trace = _qzd_DebugBit(QZD_DEBUG_CONNECTIONS);
    zinq_ipaddr32 address = 0;
    zinqMsgField f;
    // An address of the wrong type counts as absent, as does 0, and the message is then tried as a
    // "host" request.
    if (zinqMsg_GetFieldEx(message, "ipaddr", &f, 0) == ZINQ_OK && f.type == ZINQMSG_IPADDR32)
        address = f.data.ipaddr32;
    if (address != 0) {
        zinq_ipport16 port = 0, cid = 0;
        if (zinqMsg_GetFieldEx(message, "port", &f, 0) != ZINQ_OK || f.type != ZINQMSG_IPPORT16)
            return;
        port = f.data.ipport16;
        if (zinqMsg_GetFieldEx(message, "cid", &f, 0) == ZINQ_OK && f.type == ZINQMSG_U16)
            cid = htons(f.data.u16);
        char dotted[16];
        _zinqConvert_IPADDR32ToDotStrBuf(ntohl(address), dotted, sizeof dotted);
        if (trace) _zinq_derror("Reverse lookup %s.", dotted);
        char name[QZD_HOST_NAME_SIZE] = "";
        // A failed lookup continues with an empty name, so that the pending entry below is still
        // cleared.
        if (!_zinq_GetHostByAddr(address, name, sizeof name)) name[0] = '\0';
        if (trace) _zinq_derror("Reverse lookup of %s yields %s.", dotted, zinq::LogText(name).c_str());
        qzdServiceRec *service = nullptr;
        // The service is found by port and the record by its key only now, because either may have
        // gone while the name service was answering.
        if (!_qzdService_CallbackEnter(&service, port, 0)) return;
        if (service->pendingLookups != nullptr)
            _zinqU64Hash_Remove(service->pendingLookups, hostKey(cid, address));
        if (qzdHostRec *host = _qzdService_FindHost(service, cid, address))
            _zinq_strncpy(host->hostName, name, sizeof host->hostName);
        _qzdService_CallbackExit(service);
        return;
    }
    const char *host = nullptr;
    // The text must end within its field: "abc" with size 4 has length 3 and passes, but with size
    // 3 no NUL is found and it is refused.
    if (zinqMsg_GetFieldEx(message, "host", &f, 0) != ZINQ_OK || f.type != ZINQMSG_STRING ||
        f.size == 0 || strnlen(f.data.str, f.size) >= f.size)
        return;
    host = f.data.str;
    if (trace) _zinq_derror("Request resolution of %s.", zinq::LogText(host).c_str());
    zinq_ipaddr32 resolved = 0;
    if (!_zinq_GetHostByName(host, &resolved)) return;
    zinqMsg response = nullptr;
    // Copying the request returns all the asker's own fields along with the resolved address.
    if (zinqMsg_CreateCopy(message, &response) != ZINQ_OK) return;
    if (zinqMsg_AddIPAddr32Ex(response, "ipaddr", resolved, 0) == ZINQ_OK &&
        zinqMsg_SetSendSubject(response, kResponseSubject) == ZINQ_OK &&
        zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, response) == ZINQ_OK && trace)
        _zinq_derror("Resolution of %s yields %s.", zinq::LogText(host).c_str(), _qzd_ipaddr32_ntoa(resolved));
    zinqMsg_Destroy(response);
}

extern "C" void _qzd_SetWebInterface(zinq_bool https, zinq_ipaddr32 address,
                                     zinq_ipport16 port) noexcept
{
    // The port takes the low 16 bits and the address the 32 above: address 0x0100007F with port
    // 0x901F packs to 0x0100007F901F. Port 0 clears the entry.
    const zinq_u64 packed = port == 0 ? 0 : (static_cast<zinq_u64>(address) << 16) | port;
    gWebInterface[https ? 1 : 0].store(packed, std::memory_order_release);
}

extern "C" zinq_bool _qzd_GetWebInterface(zinq_bool https, zinq_ipaddr32 *address,
                                          zinq_ipport16 *port) noexcept
{
    const zinq_u64 packed = gWebInterface[https ? 1 : 0].load(std::memory_order_acquire);
    // 0 can only mean that no interface is set, as a stored port is never 0; an interface on
    // address 0 still counts. The outputs are then left untouched.
    if (packed == 0) return ZINQ_FALSE;
    if (address != nullptr) *address = static_cast<zinq_ipaddr32>(packed >> 16);
    if (port != nullptr) *port = static_cast<zinq_ipport16>(packed & 0xFFFF);
    return ZINQ_TRUE;
}

// ---- the services' presence hooks ----

namespace {

// Filled by position, so the order must follow the fields of qzdPresenceHooksRec.
const qzdPresenceHooksRec kPresenceHooks = {
    _qzdService_HostStop,             // hostStop
    _qzdService_ForgetHosts,          // forgetHosts
    _qzdService_FreeHostTables,       // freeHostTables
    _qzdService_HandleHostMessage,    // hostMessage
    _qzdService_HandleDaemonRequest,  // daemonRequest
};

} // namespace

// The table has static storage, so the pointer stays valid for as long as the process runs.
extern "C" void _qzdHostStatus_Attach(void) noexcept
{
    gQzdPresenceHooks = &kPresenceHooks;
}
