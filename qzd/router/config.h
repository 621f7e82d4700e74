// The routing configuration: router instances, their neighbors and local networks, kept in the
// daemon's store file as one record per object and replayed from there at every start.
//
// The operations check their arguments, write the store at once (append on add, rewrite on
// change, delete on removal), apply the change to the running router through `ConfigApply`
// and report a refusal as a fixed sentence in the caller's buffer with a status. A failed add
// leaves no record behind. Replay runs the same operations with the store withheld, so that it
// never writes. The administration pages and the XML import call these operations; so do the
// tests, through a driver of their own.
//
// Records (each one message image, the record file's closure word holding the type):
//   1000 instance: "inst", "blvl", accept-any "ladr" "lprt" "cost" "compr", "lim"
//   1001 local network: "inst" "lan" "serv" "net" "cost", "thrd" (1: reached through another
//        daemon), and after subject changes "stype" "esubj"... "isubj" "iw8"...
//   1002 neighbor: "inst" "nnam" "anyn" "nadr" "rprt" "ladr" "lprt" "cost" "ssl" "peer" "compr"
//   1004 border export rule: "inst" "esubj" "nnam", per destination an unnamed message (its
//        name unnamed, "locl" 1 when local-only); qzd/router/borderrules.h
//
// Concurrency: none of its own; the router calls every operation under its routing mutex.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libqz/base/thread.h"
#include "libqz/store/recfile.h"
#include "qzd/router/borderrules.h"
#include "zinq/status.h"
#include "zinq/types.h"

namespace qzrd {

inline constexpr zinq_u32 kInstanceRecord = 1000;
inline constexpr zinq_u32 kLocalRecord = 1001;
inline constexpr zinq_u32 kNeighborRecord = 1002;

inline constexpr zinq_u32 kMaxCost = 100;
inline constexpr zinq_u32 kMaxLimitKb = 0x3fffff;
inline constexpr size_t kMaxConfigName = 63;
// Neighbor address not yet resolved.
inline constexpr zinq_ipaddr32 kUnresolved = 0xFFFFFFFFu;

// Plug-in kinds of a local TCP port.
inline constexpr zinq_u32 kPortPlain = 0;
inline constexpr zinq_u32 kPortSecure = 2;
inline constexpr zinq_u32 kPortCompressed = 4;

struct NeighborConfig {
    std::string name;                   // "Any-name at <host>" for a seek-any neighbor
    bool seekAny = false;
    std::optional<std::string> hostSpec; // none: passive
    zinq_ipaddr32 address = kUnresolved; // network order
    zinq_ipport16 remotePort = 0;        // network order
    std::optional<std::string> localSpec;
    zinq_ipaddr32 localAddress = 0;
    zinq_ipport16 localPort = 0;
    zinq_u32 cost = 1;
    bool secure = false;
    std::string peerPem;
    bool compression = false;
    zinq_u64 recordId = 0;
};

struct LocalImport {
    std::string subject;
    zinq_u32 weight = 10;
};

struct LocalConfig {
    std::string name;
    std::optional<std::string> service;
    std::optional<std::string> network;
    bool throughDaemon = false;
    zinq_u32 cost = 1;
    std::vector<LocalImport> imports;
    std::vector<std::string> exports;
    zinq_u64 recordId = 0;
};

struct InstanceConfig {
    std::string name;
    zinq_u32 borderLevel = 0;
    bool acceptAny = false;
    std::optional<std::string> anySpec; // kept only when given as a host name
    zinq_ipaddr32 anyAddress = 0;
    zinq_ipport16 anyPort = 0;
    zinq_u32 anyCost = 1;
    bool anyCompression = false;
    zinq_u32 limitKb = 0;
    zinq_u64 recordId = 0;
    std::vector<NeighborConfig> neighbors;
    std::vector<LocalConfig> locals;

    NeighborConfig *findNeighbor(const std::string &name);
    LocalConfig *findLocal(const std::string &name);
};

// What the running router does with a change. Every member may be empty (the test driver, an
// idle daemon): the configuration is then only kept and stored.
struct ConfigApply {
    // Host specification to address (network order); false when it does not resolve.
    std::function<bool(const std::string &spec, zinq_ipaddr32 *address)> resolve;
    std::function<zinq_status(InstanceConfig &)> instanceAdded;
    std::function<void(InstanceConfig &)> instanceRemoved;
    std::function<zinq_status(InstanceConfig &, NeighborConfig &)> neighborAdded;
    std::function<void(InstanceConfig &, NeighborConfig &)> neighborRemoved;
    std::function<zinq_status(InstanceConfig &)> acceptAnyChanged; // on or off
    std::function<zinq_status(InstanceConfig &, zinq_u32 limitKb)> limitChanged;
    std::function<zinq_status(InstanceConfig &, LocalConfig &)> localAdded;
    std::function<void(InstanceConfig &, LocalConfig &)> localRemoved;
    // A local network's import or export subjects changed.
    std::function<void(InstanceConfig &, LocalConfig &)> localSubjectsChanged;
    // Whether a neighbor's PEM text holds a certificate; without it the text must at least
    // carry a certificate's header.
    std::function<bool(const std::string &pem)> isCertificate;
    // The border instance's export rules (none without a border router), and a change of them,
    // which the name paths follow (`code`: 4 a destination added, 5 one removed).
    std::function<border::ExportRules *()> exportRules;
    std::function<void(int code)> exportRulesChanged;
};

// Where the lines of the operations go: the daemon log with a context, and the configuration
// log (changes and refusals).
struct ConfigLog {
    std::function<void(const std::string &context, const std::string &text)> log;
    std::function<void(const std::string &context, const std::string &text)> configLog;
};

struct RoutingConfig {
    _zinqDr store = nullptr; // none while replaying or without a store file
    _zinqMutex storeLock = nullptr; // the store's one lock (the daemon's), taken around each call on it
    bool idle = false;       // keep and store only: resolve nothing
    ConfigApply apply;
    ConfigLog logs;
    std::vector<InstanceConfig> instances;

    InstanceConfig *findInstance(const std::string &name);
};

// A configuration change, into the configuration log with its context.
inline void logConfig(RoutingConfig &c, const std::string &context, const std::string &text)
{
    if (c.logs.configLog) c.logs.configLog(context, text);
}

// The operations. err/errSize: the caller's buffer (may be NULL); its first byte is set to 0
// on entry and receives the refusal's sentence.
zinq_status addInstance(RoutingConfig &c, const char *name, zinq_u32 borderLevel, char *err,
                        size_t errSize);
zinq_status removeInstance(RoutingConfig &c, const char *name);
zinq_status enableAnyNeighbor(RoutingConfig &c, const char *instance, const char *localSpec,
                              zinq_ipport16 localPort, zinq_u32 cost, zinq_u32 compression,
                              char *err, size_t errSize);
zinq_status disableAnyNeighbor(RoutingConfig &c, const char *instance);
zinq_status updateMemoryLimit(RoutingConfig &c, const char *instance, const char *limit,
                              char *err, size_t errSize);
zinq_status addNeighbor(RoutingConfig &c, const char *instance, const char *name,
                        const char *hostSpec, zinq_ipport16 remotePort, const char *localSpec,
                        zinq_ipport16 localPort, zinq_u32 cost, zinq_u32 secure,
                        const char *peerPem, zinq_u32 compression, char *err, size_t errSize);
// As above; with `border` set and a border instance, the new neighbor's default inbox exports
// are added too (their failure takes the neighbor out again and is the result).
zinq_status addNeighbor(RoutingConfig &c, const char *instance, const char *name,
                        const char *hostSpec, zinq_ipport16 remotePort, const char *localSpec,
                        zinq_ipport16 localPort, zinq_u32 cost, zinq_u32 secure,
                        const char *peerPem, zinq_u32 compression, zinq_bool border, char *err,
                        size_t errSize);
zinq_status removeNeighbor(RoutingConfig &c, const char *instance, const char *name);
zinq_status addLocal(RoutingConfig &c, const char *instance, const char *name,
                     const char *service, const char *network, zinq_u32 throughDaemon,
                     zinq_u32 cost, char *err, size_t errSize);
// As above, with the default inbox exports of a border local network (see addNeighbor).
zinq_status addLocal(RoutingConfig &c, const char *instance, const char *name,
                     const char *service, const char *network, zinq_u32 throughDaemon,
                     zinq_u32 cost, zinq_bool border, char *err, size_t errSize);
zinq_status removeLocal(RoutingConfig &c, const char *instance, const char *name);
zinq_status addLocalImportSubject(RoutingConfig &c, const char *instance, const char *local,
                                  const char *subject, zinq_u32 weight, char *err,
                                  size_t errSize);
zinq_status addLocalExportSubject(RoutingConfig &c, const char *instance, const char *local,
                                  const char *subject, char *err, size_t errSize);

// Adds or removes one border export rule of the border instance: data on `subject` sourced
// behind the interface `from` may go into the zone behind `to` (only data that has not crossed
// a border yet when `localOnly`). `recordId` is the rule's store record when the replay adds it,
// else 0. The rule's store record is rewritten. 3 when from and to are the same; 35 without
// such an instance or when it is no border router.
zinq_status addOrRemoveBorderExportSubject(RoutingConfig &c, const char *instance,
                                           const char *from, const char *to, const char *subject,
                                           zinq_bool add, zinq_bool localOnly, zinq_u64 recordId,
                                           char *err, size_t errSize);

// Takes one import (import set) or export subject off a local network; its record is rewritten.
zinq_status removeLocalSubject(RoutingConfig &c, const char *instance, const char *local,
                               const char *subject, zinq_bool import, char *err,
                               size_t errSize);

// "Any-name at <host>" (at most 512 characters of the host).
std::string createAnyName(const char *hostSpec);

// printf into a string of at most 1023 characters, for the configuration's texts.
std::string formatText(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The dotted text of an IPv4 address (network order).
inline std::string dotted(zinq_ipaddr32 address)
{
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Replays the store: the instance records first, then the neighbors, local networks and border
// export rules. The store is withheld from the operations while they run; `store` stays open.
zinq_status replay(RoutingConfig &c, _zinqDr store);

// The record bytes an object is stored as (for tests that check the store byte by byte).
zinq_status instanceRecordBytes(const InstanceConfig &inst, std::vector<zinq_u8> *out);
zinq_status neighborRecordBytes(const InstanceConfig &inst, const NeighborConfig &n,
                                std::vector<zinq_u8> *out);
zinq_status localRecordBytes(const InstanceConfig &inst, const LocalConfig &l,
                             std::vector<zinq_u8> *out);

} // namespace qzrd
