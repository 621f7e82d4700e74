// The routing configuration operations and their store records.
#include "qzd/router/config.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libqz/subject/subject.h"
#include "qzd/router/msgptr.h"
#include "zinq/msg.h"

namespace qzrd {

// Keeps the configuration in memory, its store records and the running router in step, the router
// through optional callbacks. An addition writes the record, extends the configuration and calls
// the callback, and takes the earlier steps back when a later one fails. A removal calls the
// callback while the entry still exists, then deletes record and entry. Replay feeds the stored
// records through the same operations with the store pointer cleared, so nothing is written twice.
// Messages about refusals share one path, into the caller's buffer or the log. Ports and addresses
// are held in network byte order.
std::string formatText(const char *fmt, ...)
{
    char text[1024];
    va_list args;
    va_start(args, fmt);
    // Longer text is cut at 1023 characters and still ends in a zero, so the buffer can be
    // returned as a string.
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

namespace {

constexpr char kUndefinedContext[] = "Router Undefined";

// The error buffer of the running operation, cleared on entry.
struct ErrorBuffer {
    char *buffer;
    size_t size;
    ErrorBuffer(char *b, size_t n) : buffer(b), size(n)
    {
        // An operation that succeeds leaves an empty string here, not the message of an earlier
        // call. A null or zero-sized buffer is not touched.
        if (buffer != nullptr && size > 0) buffer[0] = '\0';
    }
};

void log(RoutingConfig &c, const std::string &context, const std::string &text)
{
    if (c.logs.log) c.logs.log(context, text);
}

// A refusal: into the caller's buffer and the configuration log; without a buffer into the
// daemon log with the instance as context (or "Router Undefined").
void configError(RoutingConfig &c, const ErrorBuffer &err, const char *context,
                 const std::string &text)
{
    if (err.buffer != nullptr && err.size > 0) {
        // Text that does not fit is cut to the buffer, and the configuration log gets the same cut
        // text, since it is read back from there.
        snprintf(err.buffer, err.size, "%s", text.c_str());
        if (c.logs.configLog) c.logs.configLog("", err.buffer);
        return;
    }
    log(c, context != nullptr ? context : kUndefinedContext, text);
    if (c.logs.configLog) c.logs.configLog("", text);
}

const char *statusText(zinq_status s)
{
    return zinqStatus_GetText(s);
}

// Names of instances, neighbors, networks and host specs.
zinq_status checkConfigName(RoutingConfig &c, const ErrorBuffer &err, const char *context,
                            const char *name)
{
    // Tested first because strlen and the %s below need a real string. Callers for which a name is
    // optional test for null themselves and skip this check.
    if (name == nullptr) {
        configError(c, err, context, "Must supply a name for operation.");
        return ZINQ_INVALID_ARG;
    }
    const size_t n = strlen(name);
    if (n > kMaxConfigName) {
        configError(c, err, context, "Invalid name supplied. Name must not exceed 63 characters.");
        return ZINQ_INVALID_ARG;
    }
    // Starting from n > 0 refuses the empty name without a separate test. For example "lan-1.east"
    // passes, while "lan_1" stops at the underscore.
    bool ok = n > 0;
    for (size_t i = 0; ok && i < n; ++i) {
        // isalnum needs a value in the range of unsigned char, so a byte above 127 must be
        // converted before the call.
        const unsigned char ch = static_cast<unsigned char>(name[i]);
        ok = isalnum(ch) || ch == '-' || ch == '.';
    }
    if (!ok) {
        configError(c, err, context,
                    formatText("Invalid name '%s' supplied. Name must be non-empty and contain only "
                           "alphanumeric characters, dashes, or dots.",
                           name));
        return ZINQ_INVALID_ARG;
    }
    return ZINQ_OK;
}

zinq_status checkCost(RoutingConfig &c, const ErrorBuffer &err, const char *context,
                      zinq_u32 cost)
{
    // Zero is refused as well as anything above kMaxCost; the replay functions therefore put 1
    // where a record has no cost.
    if (cost >= 1 && cost <= kMaxCost) return ZINQ_OK;
    configError(c, err, context,
                formatText("Invalid link cost of %u specified. Link cost must be in 1 to %u range.",
                       cost, kMaxCost));
    return ZINQ_INVALID_ARG;
}

bool resolve(RoutingConfig &c, const std::string &spec, zinq_ipaddr32 *address)
{
    in_addr a{};
    // Dotted text is converted without a lookup, so it works even when no resolver callback is
    // set.
    if (inet_pton(AF_INET, spec.c_str(), &a) == 1) {
        *address = a.s_addr;
        return true;
    }
    // Without a callback a host name counts as unresolvable, and `address` keeps the caller's
    // value.
    return c.apply.resolve && c.apply.resolve(spec, address);
}

bool isDotted(const std::string &spec)
{
    in_addr a{};
    return inet_pton(AF_INET, spec.c_str(), &a) == 1;
}

// ---- records ----

struct Record {
    MsgPtr m;
    // The first failure stays here. The adders do nothing once this is not ZINQ_OK, so a chain of
    // calls needs a single check, in bytes().
    zinq_status status = ZINQ_OK;
    Record()
    {
        zinqMsg msg = nullptr;
        status = zinqMsg_Create(&msg);
        m.reset(msg);
    }
    Record &str(const char *name, const std::string &v)
    {
        if (status == ZINQ_OK) status = zinqMsg_AddStringEx(m.get(), name, v.c_str(), 0);
        return *this;
    }
    Record &u32(const char *name, zinq_u32 v)
    {
        if (status == ZINQ_OK) status = zinqMsg_AddU32Ex(m.get(), name, v, 0);
        return *this;
    }
    Record &u8(const char *name, zinq_u8 v)
    {
        if (status == ZINQ_OK) status = zinqMsg_AddU8Ex(m.get(), name, v, 0);
        return *this;
    }
    Record &port(const char *name, zinq_ipport16 v)
    {
        if (status == ZINQ_OK) status = zinqMsg_AddIPPort16Ex(m.get(), name, v, 0);
        return *this;
    }
    Record &boolean(const char *name, bool v)
    {
        if (status == ZINQ_OK)
            status = zinqMsg_AddBoolEx(m.get(), name, v ? ZINQ_TRUE : ZINQ_FALSE, 0);
        return *this;
    }
    Record &subject(const char *name, const std::string &v)
    {
        // The field gets the subject type, which replayLocal relies on: it skips fields of another
        // type.
        if (status == ZINQ_OK) status = zinqMsg_AddStringAsSubjectEx(m.get(), name, v.c_str(), 0);
        return *this;
    }
    // A failure to build is "memory allocation failed", as the operations report it.
    zinq_status bytes(std::vector<zinq_u8> *out)
    {
        if (status != ZINQ_OK) return ZINQ_NO_MEMORY;
        const void *image = nullptr;
        zinq_u32 size = 0;
        if (zinqMsg_GetAsBytes(m.get(), &image) != ZINQ_OK ||
            zinqMsg_GetByteSize(m.get(), &size) != ZINQ_OK)
            return ZINQ_NO_MEMORY;
        // The bytes are copied so that they outlive the Record, whose message goes away with it.
        const auto *p = static_cast<const zinq_u8 *>(image);
        out->assign(p, p + size);
        return ZINQ_OK;
    }
};

// The record of a newly added instance. It carries "blvl" even when the level is 0, which
// instanceRecordBytes leaves out; replayInstance reads both forms as 0.
zinq_status firstInstanceRecord(const InstanceConfig &inst, std::vector<zinq_u8> *out)
{
    Record r;
    r.str("inst", inst.name).u32("blvl", inst.borderLevel);
    return r.bytes(out);
}

zinq_status appendRecord(RoutingConfig &c, zinq_u32 type, const std::vector<zinq_u8> &bytes,
                         zinq_u64 *id)
{
    // The lock covers the append alone. The bytes were built before it was taken, so no message
    // work happens under it.
    zinq::MutexLock lock(c.storeLock);
    _zinqDr store = c.store;
    return _zinqDr_Append(store, id, bytes.data(), static_cast<zinq_u32>(bytes.size()), type);
}

// The record keeps its id, so the recordId held in the configuration stays good after a rewrite.
zinq_status rewriteRecord(RoutingConfig &c, zinq_u64 id, const std::vector<zinq_u8> &bytes)
{
    zinq::MutexLock lock(c.storeLock);
    _zinqDr store = c.store;
    return _zinqDr_Update(store, id, bytes.data(), static_cast<zinq_u32>(bytes.size()));
}

zinq_status rewriteInstance(RoutingConfig &c, const InstanceConfig &inst)
{
    // No store, or an entry without a record, counts as success: the change then lives in memory
    // only. Replay depends on this, as it runs with the store pointer cleared.
    if (c.store == nullptr || inst.recordId == 0) return ZINQ_OK;
    std::vector<zinq_u8> bytes;
    // A record that cannot be built leaves the stored one as it is.
    if (zinq_status s = instanceRecordBytes(inst, &bytes); s != ZINQ_OK) return s;
    return rewriteRecord(c, inst.recordId, bytes);
}

zinq_status rewriteLocal(RoutingConfig &c, const InstanceConfig &inst, const LocalConfig &l)
{
    if (c.store == nullptr || l.recordId == 0) return ZINQ_OK;
    std::vector<zinq_u8> bytes;
    if (zinq_status s = localRecordBytes(inst, l, &bytes); s != ZINQ_OK) return s;
    return rewriteRecord(c, l.recordId, bytes);
}

void deleteRecord(RoutingConfig &c, zinq_u64 id)
{
    // Id 0 means that no record was written, so undo paths may call this without checking. The
    // result of the deletion is not reported, and the caller carries on.
    if (c.store == nullptr || id == 0) return;
    zinq::MutexLock lock(c.storeLock);
    _zinqDr_Delete(c.store, id);
}

// The kind a neighbor's or accept-any's listening socket has.
zinq_u32 neighborKind(const NeighborConfig &n)
{
    // Secure wins when both flags are set, so a secure neighbor with compression still needs a
    // kPortSecure socket.
    return n.secure ? kPortSecure : n.compression ? kPortCompressed : kPortPlain;
}

// A local TCP port serves one kind and one interface.
zinq_status checkPort(RoutingConfig &c, const ErrorBuffer &err, const InstanceConfig &inst,
                      zinq_ipport16 port, zinq_u32 kind, zinq_ipaddr32 address)
{
    // Compares the new listener with one already on the port. Kind is tested before address, so a
    // listener that differs in both is refused for its kind; one that agrees in both may share the
    // port.
    auto conflict = [&](zinq_u32 otherKind, zinq_ipaddr32 otherAddress) {
        if (otherKind != kind) {
            configError(c, err, inst.name.c_str(),
                        "The local port you specified is already specialized to handle a "
                        "different type of  connections. Please select another local port.");
            return ZINQ_ARG_CONFLICT;
        }
        if (otherAddress != address) {
            configError(c, err, inst.name.c_str(),
                        "The local port you specified is already bound to a different "
                        "interface.");
            return ZINQ_ARG_CONFLICT;
        }
        return ZINQ_OK;
    };
    // With a plain accept-any on port 7500 and address 0, a plain neighbor on 7500 and address 0
    // passes this test, a compressed one is refused for its kind, and a plain one bound to a
    // particular address is refused for its interface.
    if (inst.acceptAny && inst.anyPort == port)
        if (zinq_status s = conflict(inst.anyCompression ? kPortCompressed : kPortPlain,
                                     inst.anyAddress);
            s != ZINQ_OK)
            return s;
    for (const auto &n : inst.neighbors)
        if (n.localPort != 0 && n.localPort == port)
            if (zinq_status s = conflict(neighborKind(n), n.localAddress); s != ZINQ_OK) return s;
    return ZINQ_OK;
}

// Reads a record out of the store as a message.
MsgPtr readRecord(_zinqDr store, zinq_u64 id, zinq_u32 size)
{
    std::vector<zinq_u8> data(size);
    // An empty record is refused before the read, as there is no room to read into.
    if (size == 0 || _zinqDr_Get(store, id, data.data(), size) != ZINQ_OK) return nullptr;
    // The first four bytes are read just below, so data too short for that must be gone by here.
    if (size < 8) return nullptr;
    // The length the message claims for itself, high byte first: 00 00 01 2C gives 300. It must
    // equal the stored size, because zinqMsg_CreateFromBytes is given no size and has to go by the
    // data alone.
    const zinq_u32 declared = (zinq_u32{data[0]} << 24) | (zinq_u32{data[1]} << 16) |
                              (zinq_u32{data[2]} << 8) | data[3];
    if (declared != size) return nullptr;
    zinqMsg m = nullptr;
    if (zinqMsg_CreateFromBytes(&m, data.data()) != ZINQ_OK) return nullptr;
    return MsgPtr(m);
}

std::optional<std::string> text(zinqMsg m, const char *name)
{
    const char *v = nullptr;
    // A failed read gives no value, which keeps an absent field apart from an empty string.
    if (zinqMsg_GetStringEx(m, name, &v, 0) != ZINQ_OK || v == nullptr) return {};
    return std::string(v);
}

template <typename T, typename Get> std::optional<T> scalar(zinqMsg m, const char *name, Get get)
{
    T v{};
    // The value is returned only when the getter succeeds, so callers choose their own default
    // with value_or.
    if (get(m, name, &v, 0) != ZINQ_OK) return {};
    return v;
}

const char *subjectTextInto(const zinqMsgField &f, char *out, size_t size)
{
    // A field without data has no subject to convert; null tells the caller to skip the field.
    if (f.data.buf == nullptr) return nullptr;
    return _zinqSubject_ToString(out, static_cast<int>(size),
                                 static_cast<const zinq_u8 *>(f.data.buf));
}

// Rebuilds an instance by calling the public operations, so a stored record passes the same checks
// as a fresh request. A record without a name ends as ZINQ_NOT_FOUND.
void replayInstance(RoutingConfig &c, zinq_u64 id, zinqMsg m)
{
    auto name = text(m, "inst");
    zinq_status s = ZINQ_NOT_FOUND;
    if (name) {
        const zinq_u32 blvl = scalar<zinq_u32>(m, "blvl", zinqMsg_GetU32Ex).value_or(0);
        s = addInstance(c, name->c_str(), blvl, nullptr, 0);
        if (s == ZINQ_OK) {
            // The limit goes back to text because updateMemoryLimit takes digits; a stored 2048 is
            // passed as "2048".
            if (auto lim = scalar<zinq_u32>(m, "lim", zinqMsg_GetU32Ex))
                s = updateMemoryLimit(c, name->c_str(), std::to_string(*lim).c_str(), nullptr, 0);
            auto port = scalar<zinq_ipport16>(m, "lprt", zinqMsg_GetIPPort16Ex);
            // The presence of "lprt" is what says that accept-any was on, since
            // instanceRecordBytes writes it only in that case.
            if (s == ZINQ_OK && port) {
                auto ladr = text(m, "ladr");
                s = enableAnyNeighbor(
                    c, name->c_str(), ladr ? ladr->c_str() : nullptr, *port,
                    scalar<zinq_u32>(m, "cost", zinqMsg_GetU32Ex).value_or(1),
                    scalar<zinq_u32>(m, "compr", zinqMsg_GetU32Ex).value_or(0), nullptr, 0);
            }
            if (s != ZINQ_OK) {
                removeInstance(c, name->c_str());
            } else if (InstanceConfig *inst = c.findInstance(*name)) {
                // Later changes rewrite the record under this id. It is set here because
                // addInstance had no store to get an id from.
                inst->recordId = id;
            }
        }
    }
    if (s != ZINQ_OK)
        configError(c, ErrorBuffer(nullptr, 0), nullptr,
                    formatText("Failure processing instance configuration record: %s. Ignoring "
                           "record.",
                           statusText(s)));
}

zinq_status replayNeighbor(RoutingConfig &c, zinq_u64 id, zinqMsg m)
{
    auto inst = text(m, "inst");
    auto nnam = text(m, "nnam");
    auto lprt = scalar<zinq_ipport16>(m, "lprt", zinqMsg_GetIPPort16Ex);
    // Seek-any neighbors are stored with local port 0, so this tests whether the field is there
    // and not its value.
    if (!inst || !nnam || !lprt) return ZINQ_NOT_FOUND;
    const bool seekAny = scalar<zinq_u32>(m, "anyn", zinqMsg_GetU32Ex).value_or(0) != 0;
    auto nadr = text(m, "nadr");
    auto ladr = text(m, "ladr");
    auto peer = text(m, "peer");
    const zinq_bool ssl = scalar<zinq_bool>(m, "ssl", zinqMsg_GetBoolEx).value_or(ZINQ_FALSE);
    // A seek-any neighbor is passed without a name, which makes addNeighbor build the name from
    // the host spec again. The lookup below by the stored name works because createAnyName depends
    // on that text alone.
    zinq_status s = addNeighbor(
        c, inst->c_str(), seekAny ? nullptr : nnam->c_str(), nadr ? nadr->c_str() : nullptr,
        scalar<zinq_ipport16>(m, "rprt", zinqMsg_GetIPPort16Ex).value_or(0),
        ladr ? ladr->c_str() : nullptr, *lprt,
        scalar<zinq_u32>(m, "cost", zinqMsg_GetU32Ex).value_or(1), ssl ? 1 : 0,
        peer ? peer->c_str() : nullptr,
        scalar<zinq_u32>(m, "compr", zinqMsg_GetU32Ex).value_or(0), nullptr, 0);
    if (s != ZINQ_OK) return s;
    InstanceConfig *instance = c.findInstance(*inst);
    NeighborConfig *n = instance != nullptr ? instance->findNeighbor(*nnam) : nullptr;
    // addNeighbor has just reported success, so a missing entry means that the configuration in
    // memory cannot be relied on. The process stops instead of going on without the record id.
    if (n == nullptr) {
        log(c, *inst, formatText("failure at %s:%d: %s", __FILE__, __LINE__, ""));
        abort();
    }
    n->recordId = id;
    return ZINQ_OK;
}

zinq_status replayLocal(RoutingConfig &c, zinq_u64 id, zinqMsg m)
{
    auto inst = text(m, "inst");
    auto lan = text(m, "lan");
    if (!inst || !lan) return ZINQ_NOT_FOUND;
    auto serv = text(m, "serv");
    auto net = text(m, "net");
    const zinq_u32 thrd = scalar<zinq_u32>(m, "thrd", zinqMsg_GetU32Ex).value_or(0);
    // The network is added bare; its subjects follow one at a time below, once there is an entry
    // to put them on.
    zinq_status s = addLocal(c, inst->c_str(), lan->c_str(), serv ? serv->c_str() : nullptr,
                             net ? net->c_str() : nullptr, thrd,
                             scalar<zinq_u32>(m, "cost", zinqMsg_GetU32Ex).value_or(1), nullptr,
                             0);
    // A duplicate record is reported but is no failure. Returning here keeps the record id and the
    // subjects of the network that was there first.
    if (s == ZINQ_ALREADY_EXISTS) {
        log(c, *inst,
            formatText("Local network %s is already defined. While the presence of duplicate lan "
                   "records will not cause errors during daemon operations, it is symptomatic "
                   "of past problems during configuration. Please verify the configuration of "
                   "%s. Once the configuration has been verified this warning message can be "
                   "safely ignored. If you wish to prevent this warning message from appearing "
                   "again, please delete the configuration for %s and restart the daemon.",
                   lan->c_str(), lan->c_str(), lan->c_str()));
        return ZINQ_OK;
    }
    if (s != ZINQ_OK) return s;
    InstanceConfig *instance = c.findInstance(*inst);
    LocalConfig *l = instance != nullptr ? instance->findLocal(*lan) : nullptr;
    if (l == nullptr) {
        log(c, *inst, formatText("failure at %s:%d: %s", __FILE__, __LINE__, ""));
        abort();
    }
    l->recordId = id;
    // The subjects in record order; an "isubj" takes the weight of an "iw8" right behind it.
    zinq_u32 count = 0;
    zinqMsg_GetNumFields(m, &count);
    // Fields are visited by index because "esubj" and "isubj" may occur several times. The loop
    // ends at the first subject that is refused, apart from an import refused for weight 0.
    for (zinq_u32 i = 0; i < count && s == ZINQ_OK; ++i) {
        zinqMsgField f{};
        if (zinqMsg_GetFieldByIndex(m, &f, i) != ZINQ_OK || f.name == nullptr ||
            f.type != ZINQMSG_SUBJECT)
            continue;
        char subject[512];
        if (subjectTextInto(f, subject, sizeof subject) == nullptr) continue;
        if (strcmp(f.name, "esubj") == 0) {
            s = addLocalExportSubject(c, inst->c_str(), lan->c_str(), subject, nullptr, 0);
        } else if (strcmp(f.name, "isubj") == 0) {
            zinq_u32 weight = 10;
            zinqMsgField next{};
            // For the fields isubj A.B, iw8 5, isubj C.D this gives A.B weight 5 and, with no
            // weight behind it, C.D the default 10. The extra step of `i` passes over the weight
            // just used.
            if (i + 1 < count && zinqMsg_GetFieldByIndex(m, &next, i + 1) == ZINQ_OK &&
                next.name != nullptr && strcmp(next.name, "iw8") == 0 &&
                next.type == ZINQMSG_U32) {
                weight = next.data.u32;
                ++i;
            }
            s = addLocalImportSubject(c, inst->c_str(), lan->c_str(), subject, weight, nullptr,
                                      0);
            // An import of weight 0 that an older router stored is refused with its line; the
            // record's other subjects still apply.
            if (weight == 0) s = ZINQ_OK;
        }
    }
    return s;
}

// A routing record as read out of the store; `message` is empty when the bytes did not read
// back as a message.
struct StoredRecord {
    zinq_u64 id = 0;
    zinq_u32 type = 0;
    MsgPtr message;
};

// Carries the target vector through the scan's untyped closure pointer.
struct ReadState {
    std::vector<StoredRecord> *records;
};

// Called with the store lock held: copies the record and takes no other lock.
void *readRoutingRecord(_zinqDr dr, zinq_u64 id, zinq_u32 size, zinq_u32 type, void *closure)
{
    // Other record types are passed over, so applyRest may take whatever is neither a neighbor nor
    // a local network as an export rule.
    if (type != kInstanceRecord && type != kNeighborRecord && type != kLocalRecord &&
        type != border::kExportRuleRecord)
        return nullptr;
    auto *state = static_cast<ReadState *>(closure);
    // A record that does not read back is kept with an empty message, so that its failure is
    // reported when the records are applied and not under the store lock.
    state->records->push_back(StoredRecord{id, type, readRecord(dr, id, size)});
    return nullptr;
}

void applyInstance(RoutingConfig &c, const StoredRecord &r)
{
    if (!r.message) {
        configError(c, ErrorBuffer(nullptr, 0), nullptr,
                    formatText("Failure processing instance configuration record: %s. Ignoring "
                           "record.",
                           statusText(ZINQ_CORRUPT_MSG)));
        return;
    }
    replayInstance(c, r.id, r.message.get());
}

void applyRest(RoutingConfig &c, const StoredRecord &r)
{
    // Starts as corrupt, which is what remains when there is no message to replay. A failure is
    // logged, and the next record still gets its turn.
    zinq_status s = ZINQ_CORRUPT_MSG;
    if (r.message) {
        if (r.type == kNeighborRecord) s = replayNeighbor(c, r.id, r.message.get());
        else if (r.type == kLocalRecord) s = replayLocal(c, r.id, r.message.get());
        else s = border::replayExportRuleRecord(c, r.id, r.message.get());
    }
    if (s != ZINQ_OK)
        configError(c, ErrorBuffer(nullptr, 0), nullptr,
                    formatText("Failure processing configuration record: %s. Ignoring record.",
                           statusText(s)));
}

// The export rules of a border instance; none for any other.
border::ExportRules *borderRules(RoutingConfig &c, const InstanceConfig &inst)
{
    // The level is tested first, so the callback is asked only on behalf of a border instance.
    // Callers take null as having no rules to maintain.
    if (inst.borderLevel == 0 || !c.apply.exportRules) return nullptr;
    return c.apply.exportRules();
}

} // namespace

// The pointer leads into `neighbors` and goes stale when that vector grows or loses an entry, so
// take what is needed from it before changing the vector.
NeighborConfig *InstanceConfig::findNeighbor(const std::string &n)
{
    for (auto &x : neighbors)
        if (x.name == n) return &x;
    return nullptr;
}

// The result has the same short life as that of findNeighbor, here tied to `locals`.
LocalConfig *InstanceConfig::findLocal(const std::string &n)
{
    for (auto &x : locals)
        if (x.name == n) return &x;
    return nullptr;
}

// Returns a pointer into `instances`, which an addition or removal there makes stale; look the
// instance up again after either.
InstanceConfig *RoutingConfig::findInstance(const std::string &n)
{
    for (auto &x : instances)
        if (x.name == n) return &x;
    return nullptr;
}

// The name is made from the host spec alone, so that replay arrives at the same name for the same
// record. At most 512 characters of the spec go in.
std::string createAnyName(const char *hostSpec)
{
    return formatText("Any-name at %.512s", hostSpec);
}

// Builds the complete record each time, since rewriteInstance replaces the stored bytes and does
// not patch them. Values at zero are left out.
zinq_status instanceRecordBytes(const InstanceConfig &inst, std::vector<zinq_u8> *out)
{
    Record r;
    r.str("inst", inst.name);
    if (inst.borderLevel != 0) r.u32("blvl", inst.borderLevel);
    // These fields are written only while accept-any is on, so the rewrite in disableAnyNeighbor
    // drops them from the record.
    if (inst.acceptAny) {
        if (inst.anySpec) r.str("ladr", *inst.anySpec);
        if (inst.anyPort != 0) r.port("lprt", inst.anyPort);
        if (inst.anyCost != 0) r.u32("cost", inst.anyCost);
        if (inst.anyCompression) r.u32("compr", 1);
    }
    if (inst.limitKb != 0) r.u32("lim", inst.limitKb);
    return r.bytes(out);
}

zinq_status neighborRecordBytes(const InstanceConfig &inst, const NeighborConfig &n,
                                std::vector<zinq_u8> *out)
{
    Record r;
    r.str("inst", inst.name).str("nnam", n.name);
    if (n.seekAny) r.u32("anyn", 1);
    if (n.hostSpec) r.str("nadr", *n.hostSpec);
    if (n.remotePort != 0) r.port("rprt", n.remotePort);
    if (n.localSpec) r.str("ladr", *n.localSpec);
    // Written even when they are 0 or false: without "lprt" replayNeighbor refuses the record.
    r.port("lprt", n.localPort).u32("cost", n.cost).boolean("ssl", n.secure);
    if (!n.peerPem.empty()) r.str("peer", n.peerPem);
    r.u32("compr", n.compression ? 1 : 0);
    return r.bytes(out);
}

zinq_status localRecordBytes(const InstanceConfig &inst, const LocalConfig &l,
                             std::vector<zinq_u8> *out)
{
    Record r;
    if (!l.imports.empty() || !l.exports.empty()) {
        r.u8("stype", 0);
        for (const auto &e : l.exports) r.subject("esubj", e);
        // "iw8" has to follow its "isubj" directly. replayLocal pairs them by position, and a
        // field between them would turn the weight into the default of 10.
        for (const auto &i : l.imports) r.subject("isubj", i.subject).u32("iw8", i.weight);
    }
    r.str("inst", inst.name).str("lan", l.name);
    if (l.service) r.str("serv", *l.service);
    if (l.network) r.str("net", *l.network);
    r.u32("cost", l.cost);
    // Left out when off; replayLocal reads a missing field as 0.
    if (l.throughDaemon) r.u32("thrd", 1);
    return r.bytes(out);
}

zinq_status addInstance(RoutingConfig &c, const char *name, zinq_u32 borderLevel, char *errBuf,
                        size_t errSize)
{
    ErrorBuffer err(errBuf, errSize);
    if (zinq_status s = checkConfigName(c, err, nullptr, name); s != ZINQ_OK) return s;
    // An existing border instance blocks a further instance of either kind, and the next test
    // stops a border instance from joining existing ones. Together they keep it alone in the
    // configuration.
    for (const auto &i : c.instances)
        if (i.borderLevel != 0) {
            configError(c, err, nullptr, "Border router must be the only instance within a process.");
            return ZINQ_ALREADY_EXISTS;
        }
    if (borderLevel != 0 && !c.instances.empty()) {
        configError(c, err, nullptr, "Border router must be the only instance within a process.");
        return ZINQ_ALREADY_EXISTS;
    }
    if (borderLevel > 1) {
        configError(c, err, nullptr, "Only one level of border routing is currently supported.");
        return ZINQ_NOT_PERMITTED;
    }
    if (c.findInstance(name) != nullptr) {
        configError(c, err, nullptr,
                    formatText("Router name '%s' could not be added because router names must be "
                           "globally unique.",
                           name));
        return ZINQ_ALREADY_EXISTS;
    }
    InstanceConfig inst;
    inst.name = name;
    inst.borderLevel = borderLevel;
    if (c.store != nullptr) {
        std::vector<zinq_u8> bytes;
        zinq_status s = firstInstanceRecord(inst, &bytes);
        // The id lands in `inst` before that is moved into the vector, so the entry knows its
        // record from the start.
        if (s == ZINQ_OK) s = appendRecord(c, kInstanceRecord, bytes, &inst.recordId);
        if (s != ZINQ_OK) {
            configError(c, err, nullptr,
                        formatText("Could not add instance '%s': %s.", name, statusText(s)));
            return s;
        }
    }
    c.instances.push_back(std::move(inst));
    InstanceConfig &added = c.instances.back();
    if (c.apply.instanceAdded) {
        if (zinq_status s = c.apply.instanceAdded(added); s != ZINQ_OK) {
            // The id is read through `added`, which pop_back destroys, so the deletion has to come
            // first.
            deleteRecord(c, added.recordId);
            c.instances.pop_back();
            configError(c, err, nullptr, "Out of memory adding instance.");
            return ZINQ_NO_MEMORY;
        }
    }
    // Replay clears the store pointer, so an instance read back from the store is not logged as
    // newly defined.
    if (c.store != nullptr) logConfig(c, added.name, "Defined.");
    return ZINQ_OK;
}

zinq_status removeInstance(RoutingConfig &c, const char *name)
{
    if (name == nullptr) return ZINQ_NOT_FOUND;
    // A configuration with a border instance refuses removal, whatever name is given.
    for (const auto &i : c.instances)
        if (i.borderLevel != 0) return ZINQ_INVALID_ARG;
    InstanceConfig *inst = c.findInstance(name);
    if (inst == nullptr) return ZINQ_NOT_FOUND;
    // The callback sees the instance with its neighbors and networks still in place.
    if (c.apply.instanceRemoved) c.apply.instanceRemoved(*inst);
    // The rows' records go with the instance, as each row's removal deletes its own.
    for (const auto &n : inst->neighbors) deleteRecord(c, n.recordId);
    for (const auto &l : inst->locals) deleteRecord(c, l.recordId);
    deleteRecord(c, inst->recordId);
    const bool logIt = c.store != nullptr;
    // Copied because the erase below ends the string that `inst` leads to.
    const std::string context = inst->name;
    c.instances.erase(c.instances.begin() + (inst - c.instances.data()));
    if (logIt) logConfig(c, context, "Removed.");
    return ZINQ_OK;
}

zinq_status enableAnyNeighbor(RoutingConfig &c, const char *instance, const char *localSpec,
                              zinq_ipport16 localPort, zinq_u32 cost, zinq_u32 compression,
                              char *errBuf, size_t errSize)
{
    ErrorBuffer err(errBuf, errSize);
    // One border instance anywhere in the configuration is enough to refuse, even when `instance`
    // names nothing.
    for (const auto &i : c.instances)
        if (i.borderLevel != 0) {
            configError(c, err, instance,
                        "Border routing does not support 'Accept Any' neighbors.");
            return ZINQ_INVALID_ARG;
        }
    if (zinq_status s = checkCost(c, err, instance, cost); s != ZINQ_OK) return s;
    if (localPort == 0) {
        configError(c, err, instance, formatText("Invalid local port %u specified. ", 0u));
        return ZINQ_INVALID_ARG;
    }
    zinq_ipaddr32 address = 0;
    bool resolved = true;
    if (localSpec != nullptr) {
        if (zinq_status s = checkConfigName(c, err, instance, localSpec); s != ZINQ_OK) return s;
        // An idle configuration looks nothing up: the address stays 0 and `resolved` turns false,
        // so the log line further down names the spec and not an address.
        if (!c.idle) {
            resolved = resolve(c, localSpec, &address);
            if (!resolved) {
                configError(c, err, instance,
                            formatText("Unable to resolve host specification '%s'.", localSpec));
                return ZINQ_INVALID_ARG;
            }
        } else {
            resolved = false;
        }
    }
    InstanceConfig *inst = instance != nullptr ? c.findInstance(instance) : nullptr;
    if (inst == nullptr) return ZINQ_NOT_FOUND;
    // Already enabled counts as done, and the new port, cost and compression are not taken over.
    // To change them, disable first.
    if (inst->acceptAny) return ZINQ_OK;
    const zinq_u32 kind = compression != 0 ? kPortCompressed : kPortPlain;
    if (zinq_status s = checkPort(c, err, *inst, localPort, kind, address); s != ZINQ_OK) return s;
    // The change is made on a copy and written to the store first, so a failed write leaves the
    // current settings alone.
    InstanceConfig changed = *inst;
    changed.acceptAny = true;
    changed.anySpec.reset();
    if (localSpec != nullptr && !isDotted(localSpec)) changed.anySpec = localSpec;
    changed.anyAddress = address;
    changed.anyPort = localPort;
    changed.anyCost = cost;
    changed.anyCompression = compression != 0;
    if (zinq_status s = rewriteInstance(c, changed); s != ZINQ_OK) {
        configError(c, err, instance, formatText("Could not enable any neighbor: %s.", statusText(s)));
        return s;
    }
    const InstanceConfig before = *inst;
    *inst = changed;
    if (c.apply.acceptAnyChanged) {
        // When the callback refuses, memory goes back to `before` and the record is rewritten from
        // it.
        if (zinq_status s = c.apply.acceptAnyChanged(*inst); s != ZINQ_OK) {
            *inst = before;
            rewriteInstance(c, before);
            return s;
        }
    }
    std::string through;
    // The interface is named when an address was found or when a spec was given but not looked up.
    // With neither, the line says nothing about it.
    if (address != 0 || (localSpec != nullptr && !resolved))
        through = " through local interface: " +
                  (resolved ? dotted(address) : std::string(localSpec));
    logConfig(c, inst->name,
              formatText("Any neighbor is allowed to connect to local port %u%s. Link cost: %u.%s",
                     ntohs(localPort), through.c_str(), cost,
                     compression != 0 ? " Data compression enabled." : ""));
    return ZINQ_OK;
}

zinq_status disableAnyNeighbor(RoutingConfig &c, const char *instance)
{
    InstanceConfig *inst = instance != nullptr ? c.findInstance(instance) : nullptr;
    if (inst == nullptr) return ZINQ_NOT_FOUND;
    // Disabling twice succeeds without a write or a log line.
    if (!inst->acceptAny) return ZINQ_OK;
    InstanceConfig changed = *inst;
    changed.acceptAny = false;
    changed.anySpec.reset();
    changed.anyAddress = 0;
    changed.anyPort = 0;
    changed.anyCost = 1;
    changed.anyCompression = false;
    if (zinq_status s = rewriteInstance(c, changed); s != ZINQ_OK) {
        configError(c, ErrorBuffer(nullptr, 0), instance,
                    formatText("Could not disable any neighbor: %s.", statusText(s)));
        return s;
    }
    *inst = changed;
    if (c.apply.acceptAnyChanged) c.apply.acceptAnyChanged(*inst);
    logConfig(c, inst->name, "Only defined neighbors are allowed to connect.");
    return ZINQ_OK;
}

zinq_status updateMemoryLimit(RoutingConfig &c, const char *instance, const char *limit,
                              char *errBuf, size_t errSize)
{
    ErrorBuffer err(errBuf, errSize);
    InstanceConfig *inst = instance != nullptr ? c.findInstance(instance) : nullptr;
    if (inst == nullptr) return ZINQ_NOT_FOUND;
    zinq_u64 value = 0;
    // A null limit is the same as "0": no limit.
    if (limit != nullptr) {
        const char *p = limit;
        // At least one digit is required, so an empty string or a leading sign is refused here.
        if (!isdigit(static_cast<unsigned char>(*p))) {
            configError(c, err, instance, "Per-neighbor buffer limit must a number.");
            return ZINQ_INVALID_ARG;
        }
        for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
            value = value * 10 + static_cast<zinq_u64>(*p - '0');
            // Stops as soon as the maximum is passed, so a long row of digits cannot overflow the
            // 64-bit value.
            if (value > kMaxLimitKb) break;
        }
        // The loop may have stopped early on a digit, and that case belongs to the range message
        // below. Anything else left over, as in "12x", is not a number.
        if (*p != '\0' && !isdigit(static_cast<unsigned char>(*p))) {
            configError(c, err, instance, "Per-neighbor buffer limit must a number.");
            return ZINQ_INVALID_ARG;
        }
        if (value > kMaxLimitKb) {
            configError(c, err, instance,
                        formatText("Per-neighbor buffer limit cannot exceed %u Kbytes.", kMaxLimitKb));
            return ZINQ_INVALID_ARG;
        }
    }
    const zinq_u32 kb = static_cast<zinq_u32>(value);
    // An unchanged limit writes and logs nothing.
    if (kb == inst->limitKb) return ZINQ_OK;
    InstanceConfig changed = *inst;
    changed.limitKb = kb;
    if (zinq_status s = rewriteInstance(c, changed); s != ZINQ_OK) {
        configError(c, err, instance,
                    formatText("Could not set per-neighbor buffer limit: %s.", statusText(s)));
        return s;
    }
    if (c.apply.limitChanged) {
        if (zinq_status s = c.apply.limitChanged(*inst, kb); s != ZINQ_OK) {
            // `inst` still has the old limit here, so rewriting from it undoes the record. Memory
            // changes only after the callback has accepted the value.
            rewriteInstance(c, *inst);
            return s;
        }
    }
    inst->limitKb = kb;
    logConfig(c, inst->name,
              kb == 0 ? std::string("There is no per-neighbor backlog limit.")
                      : formatText("Per-neighbor backlog that causes disconnect is %u Kbytes.", kb));
    return ZINQ_OK;
}

zinq_status addNeighbor(RoutingConfig &c, const char *instance, const char *name,
                        const char *hostSpec, zinq_ipport16 remotePort, const char *localSpec,
                        zinq_ipport16 localPort, zinq_u32 cost, zinq_u32 secure,
                        const char *peerPem, zinq_u32 compression, char *errBuf, size_t errSize)
{
    ErrorBuffer err(errBuf, errSize);
    NeighborConfig n;
    if (name != nullptr) {
        if (zinq_status s = checkConfigName(c, err, instance, name); s != ZINQ_OK) return s;
        if (zinq_status s = checkCost(c, err, instance, cost); s != ZINQ_OK) return s;
        n.name = name;
    } else {
        // A call without a name asks for a seek-any neighbor, which takes its name from the host
        // spec and so cannot do without one.
        if (hostSpec == nullptr) return ZINQ_INVALID_ARG;
        for (const auto &i : c.instances)
            if (i.borderLevel != 0) {
                configError(c, err, instance,
                            "Border routing does not support 'Seek Any' neighbors.");
                return ZINQ_INVALID_ARG;
            }
        n.seekAny = true;
        n.name = createAnyName(hostSpec);
        if (zinq_status s = checkCost(c, err, instance, cost); s != ZINQ_OK) return s;
        // Port 0 keeps a seek-any neighbor out of the port and PEM checks below, whatever the
        // caller passed.
        localPort = 0;
    }
    if (hostSpec != nullptr) {
        if (zinq_status s = checkConfigName(c, err, instance, hostSpec); s != ZINQ_OK) return s;
        n.hostSpec = hostSpec;
        // An unresolved neighbor host is no refusal. The message goes out with an empty
        // ErrorBuffer, so it reaches the log and not the caller, and the neighbor is still added.
        if (!c.idle && !resolve(c, hostSpec, &n.address))
            configError(c, ErrorBuffer(nullptr, 0), instance,
                        formatText("Unable to resolve host specification '%s'.", hostSpec));
        // Dotted text needs no lookup, so the address is filled in even when idle.
        if (c.idle && isDotted(hostSpec)) resolve(c, hostSpec, &n.address);
    }
    if (localSpec != nullptr) {
        if (zinq_status s = checkConfigName(c, err, instance, localSpec); s != ZINQ_OK) return s;
        n.localSpec = localSpec;
        // Unlike the remote host, the local interface must resolve: its address is what checkPort
        // compares.
        if (!c.idle && !resolve(c, localSpec, &n.localAddress)) {
            configError(c, err, instance,
                        formatText("Unable to resolve host specification '%s'.", localSpec));
            return ZINQ_INVALID_ARG;
        }
    }
    n.remotePort = remotePort;
    n.localPort = localPort;
    n.cost = cost;
    n.secure = secure != 0;
    if (peerPem != nullptr) n.peerPem = peerPem;
    n.compression = compression != 0;

    InstanceConfig *inst = instance != nullptr ? c.findInstance(instance) : nullptr;
    // The record is written before the duplicate, port and certificate tests, so a refusal after
    // this block has to go through `fail`, which deletes it again. For an unknown instance no
    // record is written.
    if (c.store != nullptr && inst != nullptr) {
        std::vector<zinq_u8> bytes;
        zinq_status s = neighborRecordBytes(*inst, n, &bytes);
        if (s == ZINQ_OK) s = appendRecord(c, kNeighborRecord, bytes, &n.recordId);
        if (s != ZINQ_OK) {
            configError(c, err, instance,
                        formatText("Could not add neighbor '%s' to instance '%s': %s",
                               n.name.c_str(), instance, statusText(s)));
            return s;
        }
    }
    auto fail = [&](zinq_status s) {
        deleteRecord(c, n.recordId);
        return s;
    };
    if (inst == nullptr) return fail(ZINQ_NOT_FOUND);
    // Named neighbors must be unique within the instance; seek-any ones are not tested.
    if (!n.seekAny && inst->findNeighbor(n.name) != nullptr) return fail(ZINQ_ALREADY_EXISTS);
    if (localPort != 0)
        if (zinq_status s = checkPort(c, err, *inst, localPort, neighborKind(n), n.localAddress);
            s != ZINQ_OK)
            return fail(s);
    auto holdsCertificate = [&] {
        // The callback decides when there is one; otherwise finding the PEM header text is enough.
        return c.apply.isCertificate
                   ? c.apply.isCertificate(n.peerPem)
                   : n.peerPem.find("-----BEGIN CERTIFICATE-----") != std::string::npos;
    };
    if (n.secure && localPort != 0 && !n.peerPem.empty() && !holdsCertificate()) {
        configError(c, err, instance,
                    formatText("Could not add neighbor '%s' to instance '%s': Neighbor's PEM data is "
                           "not valid.",
                           n.name.c_str(), instance));
        return fail(ZINQ_INVALID_ARG);
    }
    inst->neighbors.push_back(n);
    NeighborConfig &added = inst->neighbors.back();
    if (c.apply.neighborAdded) {
        if (zinq_status s = c.apply.neighborAdded(*inst, added); s != ZINQ_OK) {
            // The entry can go first, because `n` still holds the record id that `fail` deletes.
            inst->neighbors.pop_back();
            return fail(s);
        }
    }
    const bool unresolved = added.address == kUnresolved;
    std::string iface;
    // When idle, the local name was not resolved, so the spec itself is printed. Otherwise the
    // address is printed, and an address of 0 adds nothing to the line.
    if (added.localSpec && (c.idle || added.localAddress != 0))
        iface = "Local interface: " +
                (c.idle ? *added.localSpec : dotted(added.localAddress)) + ". ";
    const char *compr = added.compression ? " Data compression enabled." : "";
    const char *ssl = added.secure ? " Secure connection enabled." : "";
    const std::string which = unresolved ? "host name" : "address";
    const std::string where =
        added.hostSpec ? (unresolved ? *added.hostSpec : dotted(added.address)) : "";
    std::string line;
    // The line has three forms: without a host spec the neighbor waits to be connected to, a
    // seek-any one has no local port to show, and the rest show both ends. ntohs turns the ports
    // into host order for display.
    if (!added.hostSpec)
        line = formatText("Neighbor %s defined. %sLocal port: %u. Link cost: %u. Passive connect.%s%s",
                      added.name.c_str(), iface.c_str(), ntohs(added.localPort), added.cost, compr,
                      ssl);
    else if (added.seekAny)
        line = formatText("Neighbor %s defined. Neighbor %s: %s. Neighbor port: %u. Link cost: %u.%s",
                      added.name.c_str(), which.c_str(), where.c_str(), ntohs(added.remotePort),
                      added.cost, added.compression ? compr : " ");
    else
        line = formatText("Neighbor %s defined. Neighbor %s: %s. Neighbor port: %u. %sLocal port: "
                      "%u. Link cost: %u.%s%s",
                      added.name.c_str(), which.c_str(), where.c_str(), ntohs(added.remotePort),
                      iface.c_str(), ntohs(added.localPort), added.cost, compr, ssl);
    logConfig(c, inst->name, line);
    return ZINQ_OK;
}

zinq_status addNeighbor(RoutingConfig &c, const char *instance, const char *name,
                        const char *hostSpec, zinq_ipport16 remotePort, const char *localSpec,
                        zinq_ipport16 localPort, zinq_u32 cost, zinq_u32 secure,
                        const char *peerPem, zinq_u32 compression, zinq_bool border, char *err,
                        size_t errSize)
{
    zinq_status s = addNeighbor(c, instance, name, hostSpec, remotePort, localSpec, localPort,
                                cost, secure, peerPem, compression, err, errSize);
    InstanceConfig *inst = instance != nullptr ? c.findInstance(instance) : nullptr;
    border::ExportRules *rules = inst != nullptr ? borderRules(c, *inst) : nullptr;
    // Default rules are made only on request, for a named neighbor of a border instance and with a
    // store. In other cases the result of the plain addition stands.
    if (s != ZINQ_OK || !border || c.store == nullptr || rules == nullptr || name == nullptr)
        return s;
    s = border::addBorderInboxExports(c, *inst, *rules, name, err, errSize);
    // A neighbor is not left behind without the rules the caller asked for. The message in `err`
    // stays, as removeNeighbor is given no buffer.
    if (s != ZINQ_OK) removeNeighbor(c, instance, name);
    return s;
}

zinq_status removeNeighbor(RoutingConfig &c, const char *instance, const char *name)
{
    InstanceConfig *inst = instance != nullptr ? c.findInstance(instance) : nullptr;
    if (inst == nullptr) return ZINQ_NOT_FOUND;
    NeighborConfig *n = name != nullptr ? inst->findNeighbor(name) : nullptr;
    // Removing an unknown neighbor succeeds, while an unknown instance is reported.
    if (n == nullptr) return ZINQ_OK;
    // Runs while the entry is still in the vector, so the callback can read it.
    if (c.apply.neighborRemoved) c.apply.neighborRemoved(*inst, *n);
    deleteRecord(c, n->recordId);
    if (border::ExportRules *rules = borderRules(c, *inst))
        border::removeBorderExport(c, *inst, *rules, n->name);
    // Made before the erase, after which `n` no longer leads to this neighbor.
    const std::string line = formatText("Neighbor %s removed.", n->name.c_str());
    inst->neighbors.erase(inst->neighbors.begin() + (n - inst->neighbors.data()));
    logConfig(c, inst->name, line);
    return ZINQ_OK;
}

zinq_status addLocal(RoutingConfig &c, const char *instance, const char *name,
                     const char *service, const char *network, zinq_u32 throughDaemon,
                     zinq_u32 cost, char *errBuf, size_t errSize)
{
    ErrorBuffer err(errBuf, errSize);
    if (zinq_status s = checkConfigName(c, err, instance, name); s != ZINQ_OK) return s;
    if (zinq_status s = checkCost(c, err, instance, cost); s != ZINQ_OK) return s;
    LocalConfig l;
    l.name = name;
    if (service != nullptr) l.service = service;
    if (network != nullptr) l.network = network;
    l.throughDaemon = throughDaemon != 0;
    l.cost = cost;
    InstanceConfig *inst = instance != nullptr ? c.findInstance(instance) : nullptr;
    // Tested before the record is written, so a duplicate leaves no trace in the store.
    // replayLocal needs this very status to tell a duplicate from a failure.
    if (inst != nullptr && inst->findLocal(name) != nullptr) return ZINQ_ALREADY_EXISTS;
    if (c.store != nullptr) {
        // localRecordBytes reads just the name of the instance it is given, so a bare
        // InstanceConfig is enough. The record can thus be built for an unknown instance too, and
        // is deleted again below.
        InstanceConfig named;
        named.name = instance != nullptr ? instance : "";
        std::vector<zinq_u8> bytes;
        zinq_status s = localRecordBytes(named, l, &bytes);
        if (s == ZINQ_OK) s = appendRecord(c, kLocalRecord, bytes, &l.recordId);
        if (s != ZINQ_OK) {
            configError(c, err, instance,
                        formatText("Could not add local network '%s' to instance '%s': %s.", name,
                               named.name.c_str(), statusText(s)));
            return s;
        }
    }
    if (inst == nullptr) {
        deleteRecord(c, l.recordId);
        return ZINQ_NOT_FOUND;
    }
    inst->locals.push_back(l);
    if (c.apply.localAdded) {
        if (zinq_status s = c.apply.localAdded(*inst, inst->locals.back()); s != ZINQ_OK) {
            configError(c, err, instance,
                        formatText("Failure adding local '%s' to instance '%s': %s.", name, instance,
                               statusText(s)));
            inst->locals.pop_back();
            // `l` is a separate copy with the same record id, so it is still good after pop_back.
            deleteRecord(c, l.recordId);
            return s;
        }
    }
    return ZINQ_OK;
}

zinq_status addLocal(RoutingConfig &c, const char *instance, const char *name,
                     const char *service, const char *network, zinq_u32 throughDaemon,
                     zinq_u32 cost, zinq_bool border, char *err, size_t errSize)
{
    zinq_status s = addLocal(c, instance, name, service, network, throughDaemon, cost, err,
                             errSize);
    InstanceConfig *inst = instance != nullptr ? c.findInstance(instance) : nullptr;
    border::ExportRules *rules = inst != nullptr ? borderRules(c, *inst) : nullptr;
    // The conditions match those for a neighbor, without a test of the name: the plain addLocal
    // has already refused a null one.
    if (s != ZINQ_OK || !border || c.store == nullptr || rules == nullptr) return s;
    s = border::addBorderInboxExports(c, *inst, *rules, name, err, errSize);
    if (s != ZINQ_OK) removeLocal(c, instance, name);
    return s;
}

zinq_status removeLocal(RoutingConfig &c, const char *instance, const char *name)
{
    InstanceConfig *inst = instance != nullptr ? c.findInstance(instance) : nullptr;
    if (inst == nullptr) return ZINQ_NOT_FOUND;
    // This comes before the lookup, so rules for `name` are removed even when no such local
    // network exists. The call still ends in ZINQ_OK then.
    if (border::ExportRules *rules = borderRules(c, *inst); rules != nullptr && name != nullptr)
        border::removeBorderExport(c, *inst, *rules, name);
    LocalConfig *l = name != nullptr ? inst->findLocal(name) : nullptr;
    if (l == nullptr) return ZINQ_OK;
    if (c.apply.localRemoved) c.apply.localRemoved(*inst, *l);
    deleteRecord(c, l->recordId);
    const std::string line = formatText("Local network %s removed.", l->name.c_str());
    inst->locals.erase(inst->locals.begin() + (l - inst->locals.data()));
    logConfig(c, inst->name, line);
    return ZINQ_OK;
}

namespace {

// The shared path of import and export changes. `change` works on a copy, which replaces the entry
// once the record is rewritten. When `change` alters nothing, the rewrite and the callback still
// run and the result is ZINQ_OK.
zinq_status changeSubjects(RoutingConfig &c, const char *instance, const char *local,
                           const char *subject, char *errBuf, size_t errSize,
                           const std::function<void(LocalConfig &)> &change)
{
    ErrorBuffer err(errBuf, errSize);
    InstanceConfig *inst = instance != nullptr ? c.findInstance(instance) : nullptr;
    if (inst == nullptr) return ZINQ_NOT_FOUND;
    LocalConfig *l = local != nullptr ? inst->findLocal(local) : nullptr;
    if (l == nullptr) return ZINQ_NOT_FOUND;
    zinq_u8 wire[512];
    // The conversion serves as a syntax check, and the wire form is not used further. A null
    // subject ends here too, so `change` can rely on a string.
    if (subject == nullptr || _zinqSubject_InitFromString(wire, sizeof wire, subject) < 0)
        return ZINQ_INVALID_SUBJECT;
    // Compares the first element only: for "_QZ.INFO" that is "_QZ", and without a dot find
    // returns npos and the whole text is compared. This is a warning; the subject is stored all
    // the same.
    if (std::string(subject).substr(0, std::string(subject).find('.')) == "_QZ" && c.logs.log)
        c.logs.log(inst->name,
                   formatText("Subject %s cannot be routed, this entry will have no effect.", subject));
    LocalConfig changed = *l;
    change(changed);
    // A failed write returns before the entry is replaced, so memory keeps the old subjects.
    if (zinq_status s = rewriteLocal(c, *inst, changed); s != ZINQ_OK) return s;
    *l = changed;
    if (c.apply.localSubjectsChanged) c.apply.localSubjectsChanged(*inst, *l);
    return ZINQ_OK;
}

} // namespace

zinq_status addLocalImportSubject(RoutingConfig &c, const char *instance, const char *local,
                                  const char *subject, zinq_u32 weight, char *errBuf,
                                  size_t errSize)
{
    // Refused before the lookup, so weight 0 is reported even for an unknown network.
    if (weight == 0) {
        configError(c, ErrorBuffer(errBuf, errSize), instance, "Subject import weight must be greater than 0.");
        return ZINQ_INVALID_ARG;
    }
    const zinq_status s = changeSubjects(c, instance, local, subject, errBuf, errSize, [&](LocalConfig &l) {
        // A known subject gets the new weight in place: importing A.B with 10 and then with 5
        // leaves one entry of weight 5.
        for (auto &i : l.imports)
            if (i.subject == subject) {
                i.weight = weight;
                return;
            }
        l.imports.push_back({subject, weight});
    });
    // ZINQ_OK means that changeSubjects got a non-null instance, network and subject, so they can
    // be formatted here.
    if (s == ZINQ_OK)
        logConfig(c, instance, formatText("Import subject [%s] with weight %u for local network %s.", subject, weight, local));
    return s;
}

zinq_status addOrRemoveBorderExportSubject(RoutingConfig &c, const char *instance,
                                           const char *from, const char *to, const char *subject,
                                           zinq_bool add, zinq_bool localOnly, zinq_u64 recordId,
                                           char *errBuf, size_t errSize)
{
    ErrorBuffer err(errBuf, errSize);
    // Only two given names can be equal; a null on either side is passed on to the export rule
    // functions.
    if (from != nullptr && to != nullptr && strcmp(from, to) == 0) {
        configError(c, err, instance, "'From' and 'To' must be different.");
        return ZINQ_INVALID_ARG;
    }
    InstanceConfig *inst = instance != nullptr ? c.findInstance(instance) : nullptr;
    border::ExportRules *rules = c.apply.exportRules ? c.apply.exportRules() : nullptr;
    // A plain instance has no export rules and is answered like an unknown one.
    if (inst == nullptr || inst->borderLevel == 0 || rules == nullptr) return ZINQ_NOT_FOUND;
    // `localOnly` and `recordId` matter for an addition only.
    if (add)
        return border::addOneBorderExportSubject(c, *inst, *rules, from, to, subject,
                                                 localOnly != ZINQ_FALSE, recordId, errBuf,
                                                 errSize);
    return border::removeOneBorderExportSubject(c, *inst, *rules, from, to, subject, errBuf,
                                                errSize);
}

zinq_status addLocalExportSubject(RoutingConfig &c, const char *instance, const char *local,
                                  const char *subject, char *errBuf, size_t errSize)
{
    const zinq_status s = changeSubjects(c, instance, local, subject, errBuf, errSize, [&](LocalConfig &l) {
        // A repeated export leaves the list as it is, so it holds one entry per subject text.
        for (const auto &e : l.exports)
            if (e == subject) return;
        l.exports.push_back(subject);
    });
    if (s == ZINQ_OK) logConfig(c, instance, formatText("Export subject [%s] from local network %s.", subject, local));
    return s;
}

zinq_status removeLocalSubject(RoutingConfig &c, const char *instance, const char *local,
                               const char *subject, zinq_bool import, char *errBuf,
                               size_t errSize)
{
    // Entries go by exact text, not by wildcard match. A subject that is not listed is no error.
    const zinq_status s = changeSubjects(c, instance, local, subject, errBuf, errSize, [&](LocalConfig &l) {
        if (import) {
            std::erase_if(l.imports, [&](const LocalImport &i) { return i.subject == subject; });
        } else {
            std::erase_if(l.exports, [&](const std::string &e) { return e == subject; });
        }
    });
    if (s == ZINQ_OK)
        logConfig(c, instance,
                  import ? formatText("Stop importing subject [%s] for local network %s.", subject, local)
                         : formatText("Stop exporting subject [%s] from local network %s.", subject, local));
    return s;
}

zinq_status replay(RoutingConfig &c, _zinqDr store)
{
    // The records are copied under the store lock and applied after it is released: applying
    // a local network finds its service under the daemon mutex, which is taken before the
    // store lock everywhere else (qzd/core/daemon.h).
    std::vector<StoredRecord> records;
    zinq_status s = ZINQ_OK;
    {
        ReadState state{&records};
        zinq::MutexLock lock(c.storeLock);
        s = _zinqDr_Scan(store, readRoutingRecord, &state);
    }
    // After a failed scan none of the records already read is applied.
    if (s != ZINQ_OK) return s;
    _zinqDr kept = c.store;
    // Without a store pointer the operations write no records, so replay does not append a copy of
    // what it reads.
    c.store = nullptr;
    // Every instance first, then its neighbors, local networks and export rules in store order.
    for (const StoredRecord &r : records)
        if (r.type == kInstanceRecord) applyInstance(c, r);
    // These records find their instance by name, so it has to exist by now.
    for (const StoredRecord &r : records)
        if (r.type != kInstanceRecord) applyRest(c, r);
    // From here on changes reach the store again, under the record ids that replay has set.
    c.store = kept;
    return ZINQ_OK;
}

} // namespace qzrd
