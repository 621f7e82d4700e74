// Border routing's intake of internal traffic and of link records (borderdispatch.h). The hooks
// run under the routing mutex; the pure parts take names only.
#include "qzd/router/borderdispatch.h"

#include "qzd/router/routerint.h"

namespace qzrd {

namespace border {

// The tokens of a subject; false when one is empty (no subject has such).
static bool tokensOf(const std::string &subject, std::vector<std::string> *out)
{
    size_t from = 0;
    for (;;) {
        const size_t dot = subject.find('.', from);
        const size_t end = dot == std::string::npos ? subject.size() : dot;
        if (end == from) return false;
        out->push_back(subject.substr(from, end - from));
        if (dot == std::string::npos) return true;
        from = dot + 1;
    }
}

QueuedTarget queuedTarget(const std::string &subject)
{
    std::vector<std::string> t;
    if (!tokensOf(subject, &t)) return QueuedTarget::Invalid;
    if (t[0] == "_INBOX") return QueuedTarget::BorderProtocol;
    if (t[0] == "_QZ" && t.size() >= 3) {
        if (t[1] == "QZRD" && t[2] == "P") return QueuedTarget::RelayProtocol;
        if (t.size() > 5 && t[1] == "INFO" && t[2] == "SYSTEM" && t[3] == "LISTEN") {
            if (t[4] == "START") return QueuedTarget::ListenStart;
            if (t[4] == "STOP") return QueuedTarget::ListenStop;
        }
        return QueuedTarget::None;
    }
    if (t[0] == "_QZRD")
        return t.size() >= 2 && t[1] == "P" ? QueuedTarget::RelayProtocol : QueuedTarget::None;
    return QueuedTarget::BorderData;
}

const char *queuedTargetName(QueuedTarget t)
{
    switch (t) {
    case QueuedTarget::None: return "none";
    case QueuedTarget::Invalid: return "invalid";
    case QueuedTarget::BorderProtocol: return "border protocol";
    case QueuedTarget::RelayProtocol: return "relay";
    case QueuedTarget::ListenStart: return "listen start";
    case QueuedTarget::ListenStop: return "listen stop";
    case QueuedTarget::BorderData: return "border data";
    }
    return "?";
}

RelayKind relayKind(const std::string &rtype)
{
    if (rtype == "links" || rtype == "psrc" || rtype == "tlst" || rtype == "sreq" || rtype.rfind("f_", 0) == 0)
        return RelayKind::AsHeard;
    if (rtype == "lsub" || rtype == "lcan") return RelayKind::Subscription;
    return RelayKind::None;
}

static const InstanceNames *byTable(const LinkView &v, const std::string &name)
{
    for (const InstanceNames &n : v.instances)
        if (n.table == name) return &n;
    return nullptr;
}

static const InstanceNames *byOwnBr(const LinkView &v, const std::string &name)
{
    for (const InstanceNames &n : v.instances)
        if (n.ownBr == name) return &n;
    return nullptr;
}

static const InstanceNames *byInterface(const LinkView &v, const std::string &name)
{
    for (const InstanceNames &n : v.instances)
        if (n.iface == name) return &n;
    return nullptr;
}

void translateOutgoingLink(const LinkView &v, std::string *start, std::string *end)
{
    // Our own link to another instance's network: the zone must see it as this instance's.
    if (*start == v.router) {
        if (const InstanceNames *x = byOwnBr(v, *end); x != nullptr && x->table != v.self) *start = v.self;
        return;
    }
    if (*end == v.router) {
        if (const InstanceNames *x = byOwnBr(v, *start); x != nullptr && x->table != v.self) *end = v.self;
        return;
    }
    // Another instance's link as we renamed it on receipt: back to the name it has in the zone.
    auto back = [&](std::string *table, const std::string &other) {
        const InstanceNames *x = byTable(v, *table);
        if (x != nullptr && (other == x->ownBr || other == x->iface)) {
            *table = v.router;
            return true;
        }
        return false;
    };
    if (!back(start, *end)) back(end, *start);
}

bool translateIncomingLink(const LinkView &v, std::string *start, std::string *end)
{
    if (*start == v.router || *end == v.router) {
        std::string *ours = *start == v.router ? start : end;
        const std::string &other = ours == start ? *end : *start;
        if (other == v.router) return true;
        const InstanceNames *x = byOwnBr(v, other);
        if (x == nullptr) x = byInterface(v, other);
        // A link of none of our instances: one instance of the zone takes it as its own.
        if (x == nullptr) return v.self == v.first;
        if (x->table != v.self) *ours = x->table;
        return true;
    }
    // Our own link to another instance's network, come back through the zone.
    if (*start == v.self && byOwnBr(v, *end) != nullptr) *start = v.router;
    else if (*end == v.self && byOwnBr(v, *start) != nullptr) *end = v.router;
    return true;
}

bool forgedTableName(const LinkView &v, const std::string &start, const std::string &end)
{
    return (byTable(v, start) != nullptr && byOwnBr(v, end) == nullptr) ||
           (byTable(v, end) != nullptr && byOwnBr(v, start) == nullptr);
}

} // namespace border

static border::LinkView viewOf(const Instance &inst, const ZoneRec &z)
{
    border::LinkView v;
    v.router = inst.name;
    v.self = inst.key;
    v.first = z.instances.empty() ? inst.key : z.instances.front();
    for (const auto &[table, own] : bd().ownBrNameOf) v.instances.push_back({table, own, ""});
    for (const auto &[iface, table] : bd().interfaces)
        for (border::InstanceNames &n : v.instances)
            if (n.table == table) n.iface = iface;
    return v;
}

void _qzrdBorder_CheckIncomingLink(const Instance &inst, Links &links)
{
    if (!gBorderIsPresent) return;
    const ZoneRec *z = zoneOf(inst);
    if (z == nullptr) return;
    const border::LinkView v = viewOf(inst, *z);
    // Forgeries are counted; the first is logged.
    static zinq_u64 forged = 0;
    std::erase_if(links.links, [&](LinkRecord &l) {
        if (border::forgedTableName(v, l.start, l.end)) {
            if (forged++ == 0)
                logLine(inst.name, "%s:%d: link record [%s, %s] names an internal instance: refused.", __FILE__,
                        __LINE__, esc(l.start).c_str(), esc(l.end).c_str());
            return true;
        }
        return !border::translateIncomingLink(v, &l.start, &l.end);
    });
}

void _qzrdBorder_CheckOutgoingLink(const Instance &inst, Links &links, int row)
{
    if (!gBorderIsPresent) return;
    const ZoneRec *z = zoneOf(inst);
    if (z == nullptr) return;
    const border::LinkView v = viewOf(inst, *z);
    for (LinkRecord &l : links.links) border::translateOutgoingLink(v, &l.start, &l.end);
    // Table names stay off the zone's routers. On the internal network (row 1) only a record
    // kept for another instance (its link to our internal network) stays back: it is that
    // instance's only in our tables, and the instance itself would take it for its own and
    // answer it.
    std::erase_if(links.links, [&](const LinkRecord &l) {
        if (row == 1) return l.start != v.self && border::byTable(v, l.start) != nullptr;
        return border::byTable(v, l.start) != nullptr || border::byTable(v, l.end) != nullptr;
    });
}

// ---- the queue's dispatch ----

// Debug item of internal traffic taken from the queue.
constexpr unsigned kDebugQueued = 1;

zinq_status border::takeSub0(zinqMsg m, std::string *subject)
{
    zinqMsgField f{};
    zinq_status s = _zinqMsg_ConvertDataToEnvelope(m);
    std::string taken;
    if (s == ZINQ_OK && zinqMsg_GetFieldInstance(m, "sub0", &f, 1) == ZINQ_OK) {
        char text[512];
        if (f.type == ZINQMSG_SUBJECT && f.data.buf != nullptr &&
            _zinqSubject_ToString(text, sizeof text, static_cast<const zinq_u8 *>(f.data.buf)) != nullptr)
            taken = text;
        s = zinqMsg_RemoveFieldEx(m, "sub0", 0);
    }
    const zinq_status back = _zinqMsg_ConvertEnvelopeToData(m);
    if (s == ZINQ_OK) s = back;
    if (s == ZINQ_OK && !taken.empty()) s = zinqMsg_SetSendSubject(m, taken.c_str());
    if (s == ZINQ_OK) *subject = taken;
    return s;
}

// A router protocol message of instance A's internal network: the zone's other instances hear
// it on theirs, as the zone's routers would if they were one router.
static void relayInternalProtocolMessage(Instance &a, zinqMsg m)
{
    const ZoneRec *z = zoneOf(a);
    if (z == nullptr) return;
    ProtocolMessage pm;
    std::string why;
    if (decodeMessage(m, &pm, &why) != FrameResult::Ok) {
        logLine(a.name, "%s:%d: %s.", __FILE__, __LINE__, esc(why).c_str());
        return;
    }
    if (border::relayKind(pm.rtype) == border::RelayKind::None) return;
    // The zone's list may change while an instance hears the message.
    const std::vector<std::string> others = z->instances;
    for (const std::string &key : others) {
        if (key == a.key) continue;
        Instance *j = instanceOf(key);
        if (j == nullptr || j->highestRow() < 1 || zoneOf(*j) != z) continue;
        ProtocolMessage copy = pm;
        handleProtocol(*j, 1, copy);
        if (border::relayKind(pm.rtype) == border::RelayKind::Subscription)
            _qzrdBorder_NoteRelayedSubscription(a, *j, pm);
    }
}

void _qzrdBorder_DispatchQueued(Instance &inst, zinqMsg m, void (*protocol)(Instance &, zinqMsg))
{
    if (_qzd_DebugBit(kDebugQueued)) {
        const std::string row = inst.highestRow() >= 1 ? inst.rows[1].name : "no_name";
        const char *text = nullptr;
        if (const zinq_status s = zinqMsg_ConvertToString(m, &text); s != ZINQ_OK || text == nullptr)
            logLine(inst.name, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(s));
        else
            logLine(inst.name, "received from %s: %s.", esc(row).c_str(), esc(text).c_str());
    }
    std::string subject;
    if (const zinq_status s = border::takeSub0(m, &subject); s != ZINQ_OK) {
        logLine(inst.name, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(s));
        return;
    }
    if (!subject.empty()) {
        // Mend: "sub0" is a field the sender writes. It carries the real subject of data that
        // travels under a zone's data subject, or a BROUTED reply; never what the router's own
        // protocols speak, which come only under their own subjects from the zone's routers.
        const border::QueuedTarget t = border::queuedTarget(subject);
        const bool data = t == border::QueuedTarget::BorderData ||
                          (t == border::QueuedTarget::BorderProtocol && border::isBroutedInbox(subject));
        if (!data) {
            if (gRouter->border->protocolDrops++ == 0)
                logLine(inst.name, border::kProtocolDropLine, esc(subject).c_str());
            return;
        }
        _qzrdBorder_ForwardData(inst, subject, m, protocol);
        return;
    }
    const char *sub = nullptr;
    if (zinqMsg_GetSendSubject(m, &sub) != ZINQ_OK || sub == nullptr) return;
    subject = sub;
    switch (border::queuedTarget(subject)) {
    case border::QueuedTarget::Invalid:
        logLine(inst.name, "%s:%d: %s.", __FILE__, __LINE__, "queued message without a subject");
        return;
    case border::QueuedTarget::None: return;
    case border::QueuedTarget::BorderProtocol: protocol(inst, m); return;
    case border::QueuedTarget::RelayProtocol: relayInternalProtocolMessage(inst, m); return;
    case border::QueuedTarget::ListenStart: _qzrdBorder_HandleListenAdvisory(inst, m, true); return;
    case border::QueuedTarget::ListenStop: _qzrdBorder_HandleListenAdvisory(inst, m, false); return;
    case border::QueuedTarget::BorderData: _qzrdBorder_ForwardData(inst, subject, m, protocol); return;
    }
}

} // namespace qzrd
