// The data path: data and replies from local networks and neighbors, checked against the
// route back to their source and sent on to the rows that want them.
#include "qzd/router/routerint.h"

namespace qzrd {

static bool fieldsOf(zinqMsg message, RoutingFields *out);
static zinq_status setFields(zinqMsg message, const std::optional<std::string> &src, zinq_u8 hop,
                      bool dropOsrc);
static std::string subjectOf(zinqMsg message);
static void traceData(Instance &inst, int index, const std::string &subject, bool received);
static bool importedHere(Instance &inst, int index, const std::string &subject);
static void rewriteInbound(Instance &inst, int index, bool data, zinqMsg m);
struct Outgoing;
struct Edit;
static zinqMsg edited(Instance &inst, zinqMsg m, const Edit &e);
static void emit(Instance &inst, int index, Outgoing &out, bool data);
static void sendDataToRow(Instance &inst, int index, Outgoing &out, const std::string &subject,
                          const std::optional<std::string> &sub2, bool inMain, bool inSecond);
static int firstHopOf(Instance &inst, const std::string &name);
static void routeData(Instance &inst, int incoming, zinqMsg m, const RoutingFields &f);
static bool appendRoutingFields(Instance &inst, int index, zinqMsg m, RoutingFields *f);
static void forwardUnicast(Instance &inst, int incoming, const std::string &destination, zinqMsg m,
                    bool allowBack);

// ---- data ----

zinqMsg envelopeCopy(zinqMsg message)
{
    zinqMsg whole = nullptr, copy = nullptr;
    if (zinqMsg_GetEnvelope(message, &whole) != ZINQ_OK) return nullptr;
    const zinq_status s = zinqMsg_CreateCopy(whole, &copy);
    zinqMsg_Destroy(whole);
    if (s != ZINQ_OK) return nullptr;
    if (_zinqMsg_ConvertEnvelopeToData(copy) != ZINQ_OK) {
        zinqMsg_Destroy(copy);
        return nullptr;
    }
    return copy;
}

static bool fieldsOf(zinqMsg message, RoutingFields *out)
{
    zinqMsg whole = nullptr;
    if (zinqMsg_GetEnvelope(message, &whole) != ZINQ_OK) return false;
    const bool ok = readRoutingFields(whole, out);
    zinqMsg_Destroy(whole);
    return ok;
}

// Writes the routing fields of an owned message (data view before and after).
static zinq_status setFields(zinqMsg message, const std::optional<std::string> &src, zinq_u8 hop,
                      bool dropOsrc)
{
    zinq_status s = _zinqMsg_ConvertDataToEnvelope(message);
    if (s == ZINQ_OK) s = writeRoutingFields(message, src, hop, dropOsrc);
    const zinq_status back = _zinqMsg_ConvertEnvelopeToData(message);
    return s != ZINQ_OK ? s : back;
}

static std::string subjectOf(zinqMsg message)
{
    const char *text = nullptr;
    if (zinqMsg_GetSendSubject(message, &text) != ZINQ_OK || text == nullptr) return "";
    return text;
}

static void traceData(Instance &inst, int index, const std::string &subject, bool received)
{
    if (!logData()) return;
    const Row &row = inst.rows[static_cast<size_t>(index)];
    logLine(inst.name, received ? "Received data on [%s] from %s %s." : "Sending data on [%s] to %s %s.",
            esc(subject).c_str(), row.local ? "local network" : "neighbor",
            row.local ? esc(row.local->name).c_str() : esc(row.name).c_str());
}

// The reply and subject of a message entering a local network: replies become routed inboxes
// that come back to a router of this network, a routed inbox for this network becomes the
// requester's own again, and data that no router here imports travels under the router data
// prefix.
// Whether the router or another router of the network imports a subject (remembered until
// the trade lists change).
static bool importedHere(Instance &inst, int index, const std::string &subject)
{
    LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    if (l.importedGeneration != inst.interest->tradeGeneration() || l.imported.size() > 10000) {
        l.imported.clear();
        l.importedGeneration = inst.interest->tradeGeneration();
    }
    auto it = l.imported.find(subject);
    if (it != l.imported.end()) return it->second;
    const TradedScratch imports = collectTraded(inst.interest->imports(index), subject);
    bool imported = false;
    for (const auto &r : l.routers)
        imported = imported || (!r.excluded && imports.nodes.count(inst.ls->nodeId(r.lname)) != 0);
    l.imported.emplace(subject, imported);
    return imported;
}

// The subject fields of the envelope that carry replies of certified messaging ("cmret",
// "cmlsub": rewritten like the reply) or a subject ("cmssub": a routed inbox unwrapped). The
// message is in its data view before and after.
static void rewriteEnvelopeSubjects(zinqMsg m, const std::function<std::string(const std::string &)> &reply,
                                    const std::string &network)
{
    if (_zinqMsg_ConvertDataToEnvelope(m) != ZINQ_OK) return;
    auto text = [&](const char *name, std::string *out) {
        const zinq_u8 *wire = nullptr;
        char buffer[ZINQ_SUBJECT_MAX_TOTAL + 1];
        if (zinqMsg_GetSubjectEx(m, name, &wire, 0) != ZINQ_OK || wire == nullptr ||
            _zinqSubject_ToString(buffer, sizeof buffer, wire) == nullptr)
            return false;
        *out = buffer;
        return true;
    };
    std::string value;
    for (const char *name : {"cmret", "cmlsub"})
        if (text(name, &value))
            if (const std::string r = reply(value); !r.empty())
                zinqMsg_UpdateStringAsSubjectEx(m, name, r.c_str(), 0);
    if (text("cmssub", &value)) {
        bool routed = false;
        const std::string unwrapped = unwrapRoutedInbox(value, network, &routed);
        if (routed) zinqMsg_UpdateStringAsSubjectEx(m, "cmssub", unwrapped.c_str(), 0);
    }
    _zinqMsg_ConvertEnvelopeToData(m);
}

// The reply fields of a message entering the local network of row `index`: wrapped into routed
// inboxes that lead back to the network the message came from.
static void rewriteReplyFields(Instance &inst, int index, zinqMsg m)
{
    const LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    // The routing fields are read at the first reply to rewrite, not for every message: most
    // data carries none. Without a source of another network nothing is wrapped. `envelope`: m
    // is in its envelope view (the certified messaging fields), else in its data view.
    std::optional<RoutingFields> f;
    const auto rewriteIn = [&](const std::string &subject, bool envelope) {
        if (!f) {
            f.emplace();
            if (!(envelope ? readRoutingFields(m, &*f) : fieldsOf(m, &*f))) f->src.reset();
        }
        if (!f->src || f->src->find('/') == std::string::npos) return std::string();
        return rewriteReplySubject(subject, l.name, networkOfNode(*f->src), l.host,
                                   [&](const std::string &d) {
            auto u = inst.unicast.find(d);
            if (u == inst.unicast.end() || u->second.hop != index || u->second.via == 0)
                return std::string();
            return hexAddress(u->second.via);
        });
    };
    const char *reply = nullptr;
    if (zinqMsg_GetReplySubject(m, &reply) == ZINQ_OK && reply != nullptr)
        if (const std::string r = rewriteIn(reply, false); !r.empty()) zinqMsg_SetReplySubject(m, r.c_str());
    rewriteEnvelopeSubjects(m, [&](const std::string &subject) { return rewriteIn(subject, true); }, l.name);
}

static void rewriteInbound(Instance &inst, int index, bool data, zinqMsg m)
{
    const LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    rewriteReplyFields(inst, index, m);
    const std::string subject = subjectOf(m);
    if (isInboxOrDirect(subject)) {
        bool routed = false;
        const std::string unwrapped = unwrapRoutedInbox(subject, l.name, &routed);
        if (routed) zinqMsg_SetSendSubject(m, unwrapped.c_str());
        return;
    }
    if (data && !importedHere(inst, index, subject))
        zinqMsg_SetSendSubject(m, (kDataPrefix + subject).c_str());
}

// A message on its way out and its frame, made once for all the neighbor rows it goes to.
struct Outgoing {
    zinqMsg m = nullptr;
    bool owned = false; // a copy of this send's own, destroyed with it
    std::vector<zinq_u8> frame;
    bool framed = false;
    explicit Outgoing(zinqMsg message, bool own = false) : m(message), owned(own) {}
    Outgoing(const Outgoing &) = delete;
    Outgoing &operator=(const Outgoing &) = delete;
    ~Outgoing()
    {
        if (owned && m != nullptr) zinqMsg_Destroy(m);
    }
};

// What a copy for one row changes in the routing fields.
struct Edit {
    std::optional<std::string> src; // "src" takes this value
    bool dropOsrc = false;
    bool dropSub2 = false;
    std::optional<std::string> subject, sub0; // "sub" and "sub0" take these
};

// An owned copy of a message (data view) with the edit applied; NULL, logged, when it failed.
static zinqMsg edited(Instance &inst, zinqMsg m, const Edit &e)
{
    zinqMsg c = envelopeCopy(m);
    zinq_status s = c != nullptr ? _zinqMsg_ConvertDataToEnvelope(c) : ZINQ_NO_MEMORY;
    auto remove = [&](const char *name) {
        if (s != ZINQ_OK) return;
        s = zinqMsg_RemoveFieldEx(c, name, 0);
        if (s == ZINQ_NOT_FOUND) s = ZINQ_OK;
    };
    if (e.src) {
        remove("src");
        if (s == ZINQ_OK) s = zinqMsg_AddStringEx(c, "src", e.src->c_str(), 0);
    }
    if (e.dropOsrc) remove("osrc");
    if (e.dropSub2) remove("sub2");
    if (e.sub0) {
        remove("sub0");
        if (s == ZINQ_OK) s = zinqMsg_AddStringAsSubjectEx(c, "sub0", e.sub0->c_str(), 0);
    }
    if (s == ZINQ_OK) s = _zinqMsg_ConvertEnvelopeToData(c);
    if (s == ZINQ_OK && e.subject) s = zinqMsg_SetSendSubject(c, e.subject->c_str());
    if (s == ZINQ_OK) return c;
    logLine(inst.name, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(s));
    if (c != nullptr) zinqMsg_Destroy(c);
    return nullptr;
}

// One message out on a row: framed onto a neighbor's link, or published into a local network,
// marked so that the routers there do not take it back from their own daemon.
static void emit(Instance &inst, int index, Outgoing &out, bool data)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    if (out.m == nullptr) return;
    if (!row.local) {
        if (!row.link || row.state != kUp) return;
        if (!out.framed) {
            if (zinq_status s = frameBytes(out.m, &out.frame); s != ZINQ_OK) {
                logLine(inst.name, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(s));
                return;
            }
            out.framed = true;
        }
        row.batch.push_back(out.frame);
        return;
    }
    LocalNet &l = *row.local;
    zinqMsg c = envelopeCopy(out.m);
    if (c == nullptr) {
        logLine(inst.name, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(ZINQ_NO_MEMORY));
        return;
    }
    // An internal local network of border routing has no transports: border routing takes it,
    // with its reply fields wrapped as every local network gets them, so that replies from other
    // zones find their way back. Its send subject stays: border routing reads routed inboxes.
    if (l.protocol == 0 && l.data == 0) {
        rewriteReplyFields(inst, index, c);
        if (gBorderIsPresent) _qzrdBorder_Deliver(inst, c);
        zinqMsg_Destroy(c);
        return;
    }
    rewriteInbound(inst, index, data, c);
    _zinqMsg_PreserveEnvelopeOnSend(c);
    c->marked = 1;
    zinqTransport_Send(data ? l.data : l.protocol, c);
    zinqMsg_Destroy(c);
}

// Data for one row that its main subject (`inMain`) or its second subject "sub2" (`inSecond`)
// chose. A router older than 7.3 reads one subject per message: it gets one message per
// subject, the one under the second subject carrying the first as "sub0"; so does a row that
// only the second subject chose.
static void sendDataToRow(Instance &inst, int index, Outgoing &out, const std::string &subject,
                          const std::optional<std::string> &sub2, bool inMain, bool inSecond)
{
    traceData(inst, index, subject, false);
    if (!sub2) {
        emit(inst, index, out, true);
        return;
    }
    const bool old = rowHasOldPeer(inst.rows[static_cast<size_t>(index)]);
    if (!old && inMain && inSecond) {
        emit(inst, index, out, true);
        return;
    }
    if (inSecond && (old || !inMain)) {
        Edit e;
        e.dropSub2 = true;
        e.subject = *sub2;
        e.sub0 = subject;
        Outgoing second(edited(inst, out.m, e), true);
        emit(inst, index, second, true);
        if (!inMain) return;
    }
    Edit e;
    e.dropSub2 = true;
    Outgoing first(edited(inst, out.m, e), true);
    emit(inst, index, first, true);
}

static int firstHopOf(Instance &inst, const std::string &name)
{
    const int id = inst.ls->findNode(name);
    if (id < 0 || static_cast<size_t>(id) >= inst.ls->routes().size()) return -1;
    return inst.ls->routes()[static_cast<size_t>(id)].hop;
}

// Data for the rows that want its source: accepted only from the row on the route back to the
// source, so that copies over redundant paths die at the first router they reach.
static void routeData(Instance &inst, int incoming, zinqMsg m, const RoutingFields &f)
{
    bool stripped = false;
    const std::string subject = stripDataPrefix(subjectOf(m), &stripped);
    if (subject.empty()) return;
    const SourceCheck check = checkSource(f, incoming, [&](const std::string &n) { return firstHopOf(inst, n); });
    if (!check.accept) {
        ++inst.reversePathDrops;
        if (logData())
            logLine(inst.name, "Dropped data on [%s] from %s: source %s is not reached through it.",
                    esc(subject).c_str(), esc(inst.rows[static_cast<size_t>(incoming)].name).c_str(),
                    f.src ? esc(*f.src).c_str() : "");
        return;
    }
    const int source = inst.ls->findNode(check.source);
    if (source < 0) return;
    const int other = check.other ? inst.ls->findNode(*check.other) : -1;
    // The rows for the subject and those for the second subject, each for either source.
    auto rowsFor = [&](const std::string &s) {
        std::set<int> rows = inst.interest->forwardRows(s, incoming, source);
        if (other >= 0)
            for (int r : inst.interest->forwardRows(s, incoming, other)) rows.insert(r);
        return rows;
    };
    const std::set<int> main = rowsFor(subject);
    const std::set<int> second = f.sub2 ? rowsFor(*f.sub2) : std::set<int>();
    if (main.empty() && second.empty()) return;
    if (inst.rows[static_cast<size_t>(incoming)].local) traceData(inst, incoming, subject, true);
    if (stripped && zinqMsg_SetSendSubject(m, subject.c_str()) != ZINQ_OK) return;
    if (check.rewrite && setFields(m, check.source, f.hop.value_or(1), true) != ZINQ_OK) return;
    std::set<int> rows = main;
    rows.insert(second.begin(), second.end());
    Outgoing out(m);
    for (int r : rows) {
        const bool inMain = main.count(r) != 0, inSecond = second.count(r) != 0;
        // Accepted for both sources: a router older than 7.3 reads one source per message and
        // gets a copy for each.
        if (check.other && rowHasOldPeer(inst.rows[static_cast<size_t>(r)])) {
            Edit first, next;
            first.dropOsrc = next.dropOsrc = true;
            next.src = *check.other;
            for (const Edit *e : {&first, &next}) {
                Outgoing copy(edited(inst, m, *e), true);
                sendDataToRow(inst, r, copy, subject, f.sub2, inMain, inSecond);
            }
            continue;
        }
        sendDataToRow(inst, r, out, subject, f.sub2, inMain, inSecond);
    }
}

// The routing fields of a message that came in on a local network: its source is the network
// when it has none; our own network's data coming back is dropped. False: drop.
static bool appendRoutingFields(Instance &inst, int index, zinqMsg m, RoutingFields *f)
{
    const LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    if (!fieldsOf(m, f)) return false;
    if (!f->src) {
        if (l.pseudo.empty()) return false;
        f->src = l.pseudo;
        f->hop = 1;
    } else {
        if (!f->hop || *f->hop == 0xFF) return false;
        if (*f->src == l.pseudo && *f->hop > 1) return false;
        f->hop = static_cast<zinq_u8>(*f->hop + 1);
    }
    return setFields(m, f->src, *f->hop, false) == ZINQ_OK;
}

// Data published on a local network (interest listeners and the router data prefix).
void onLocalData(zinqEvent, zinqMsg message, void *closure)
{
    const auto *c = static_cast<const LocalClosure *>(closure);
    _qzd_HoldWhileFileExists(gRouter->localHold.c_str());
    if (message->localOnly) return;
    zinqMsg m = envelopeCopy(message);
    if (m == nullptr) return;
    {
        Bracket bracket;
        Instance *inst = gRouter->stopping ? nullptr : instanceOf(c->instance);
        const int from = inst != nullptr ? localRowOf(*inst, c->network) : -1;
        RoutingFields f;
        if (from >= 0 && !isProtocolSubject(subjectOf(m)) && appendRoutingFields(*inst, from, m, &f)) {
            InstanceHold hold(*inst);
            routeData(*inst, from, m, f);
        }
    }
    zinqMsg_Destroy(m);
}

// A reply on its way to the network `destination`: into that network when it is one of ours,
// else toward it along the unicast route (on a local network addressed to the router there
// that goes on).
static void forwardUnicast(Instance &inst, int incoming, const std::string &destination, zinqMsg m,
                    bool allowBack)
{
    int target = -1;
    for (int r = 1; r <= inst.highestRow() && target < 0; ++r) {
        const Row &row = inst.rows[static_cast<size_t>(r)];
        if (r != incoming && row.inUse && row.local && row.local->name == destination) target = r;
    }
    if (target < 0) {
        auto u = inst.unicast.find(destination);
        if (u == inst.unicast.end() || u->second.hop < 1) return;
        target = u->second.hop;
        if (!allowBack && target == incoming) return;
        if (inst.rows[static_cast<size_t>(target)].local) {
            if (u->second.via == 0) return;
            const std::string subject = rehostInbox(subjectOf(m), hexAddress(u->second.via));
            if (zinqMsg_SetSendSubject(m, subject.c_str()) != ZINQ_OK) return;
        }
    }
    traceData(inst, target, subjectOf(m), false);
    Outgoing out(m);
    emit(inst, target, out, false);
}

void routeUnicastFromRow(Instance &inst, int index, zinqMsg m, bool allowBack)
{
    std::string destination, requester;
    if (!parseRoutedInbox(subjectOf(m), &destination, &requester)) return;
    forwardUnicast(inst, index, destination, m, allowBack);
}

void routeDataFromRow(Instance &inst, int index, zinqMsg m)
{
    RoutingFields f;
    if (fieldsOf(m, &f)) routeData(inst, index, m, f);
}

// Data from a neighbor: one hop more, then on along the routes.
void handleDataFromNeighbor(Instance &inst, int index, zinqMsg m, const std::string &subject)
{
    RoutingFields f;
    if (readRoutingFields(m, &f) && f.hop && *f.hop < 0xFF) {
        f.hop = static_cast<zinq_u8>(*f.hop + 1);
        if (writeRoutingFields(m, std::nullopt, *f.hop, false) == ZINQ_OK &&
            _zinqMsg_ConvertEnvelopeToData(m) == ZINQ_OK) {
            traceData(inst, index, subject, true);
            std::string destination, requester;
            if (subject.compare(0, 7, "_INBOX.") == 0) {
                if (parseRoutedInbox(subject, &destination, &requester))
                    forwardUnicast(inst, index, destination, m, false);
            } else {
                routeData(inst, index, m, f);
            }
        }
    }
}

// A reply published on a local network to a routed inbox of this router: on toward the
// requester's network.
void onLocalInbox(zinqEvent, zinqMsg message, void *closure)
{
    const auto *c = static_cast<const LocalClosure *>(closure);
    std::string destination, requester;
    const char *subject = nullptr;
    if (zinqMsg_GetSendSubject(message, &subject) != ZINQ_OK || subject == nullptr ||
        !parseRoutedInbox(subject, &destination, &requester))
        return;
    zinqMsg m = envelopeCopy(message);
    if (m == nullptr) return;
    {
        Bracket bracket;
        Instance *inst = gRouter->stopping ? nullptr : instanceOf(c->instance);
        const int from = inst != nullptr ? localRowOf(*inst, c->network) : -1;
        // Mend: border protocol messages come only from border routers, through routers, and
        // only in their plain form; a client's forged one (a leaving hello, a DR claim), plain
        // or wrapped in the layers of a reply that crosses zones, never enters routing.
        const bool protocol = border::wrapsProtocolInbox(subject);
        const bool allowed = !protocol || (border::isBorderProtocolReply(requester) && from >= 0 &&
                                           fromKnownRouter(*inst->rows[static_cast<size_t>(from)].local,
                                                           message->source));
        if (!allowed && from >= 0 && gRouter->protocolDrops++ == 0)
            logLine(inst->name, border::kProtocolDropLine, esc(subject).c_str());
        RoutingFields f;
        if (from >= 0 && allowed && appendRoutingFields(*inst, from, m, &f)) {
            InstanceHold hold(*inst);
            traceData(*inst, from, subject, true);
            forwardUnicast(*inst, from, destination, m, true);
        }
    }
    zinqMsg_Destroy(m);
}

} // namespace qzrd
