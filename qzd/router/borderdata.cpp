// The border data path and the rewriting of reply subjects across zones (borderdata.h).
#include "qzd/router/borderdata.h"

#include <optional>

#include "qzd/router/routerint.h"

namespace qzrd {

namespace border {

// ---- reply subjects ----

// The dot-joined tokens from index `from` on.
static std::string joinFrom(const std::vector<std::string> &t, size_t from)
{
    // An index at or past the end gives an empty string; rewriteInbox meets this when the inner
    // subject has fewer than three tokens.
    std::string out;
    for (size_t i = from; i < t.size(); ++i) out += (i != from ? "." : "") + t[i];
    return out;
}

// A count token: digits only, at most three of them; -1 otherwise.
static int countOf(const std::string &token)
{
    // The length check comes before atoi, so the number is at most 999 and cannot overflow. "12"
    // gives 12 and "007" gives 7, while "" and "1000" give -1. A 0 passes here; the callers turn
    // it away by asking for more than zero.
    if (token.empty() || token.size() > 3 || token.find_first_not_of("0123456789") != std::string::npos) return -1;
    return atoi(token.c_str());
}

// The count written ahead of a name inside a wrapped subject. The name may have dots of its own,
// so a reader needs the count to find its end: "a.b" gives "2".
static std::string tokenCount(const std::string &name)
{
    return std::to_string(subjectTokens(name).size());
}

// Looks at the fixed tokens alone. The count and zone name behind them may still be malformed,
// which broutedZoneName finds out.
bool isBroutedInbox(const std::string &subject)
{
    const std::vector<std::string> t = subjectTokens(subject);
    return t.size() > 3 && t[0] == "_INBOX" && t[2] == "BROUTED";
}

bool dropsProtocolSubject(BorderRec &b, const std::string &subject)
{
    if (!wrapsProtocolInbox(subject)) return false;
    if (b.protocolDrops++ == 0) logLine(b.instance, kProtocolDropLine, esc(subject).c_str());
    return true;
}

bool isSubject(const std::string &text)
{
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL];
    // A NUL inside the text is refused before the parse, because c_str() would end there and the
    // parser would judge just the front part.
    return !text.empty() && text.find('\0') == std::string::npos &&
           _zinqSubject_InitFromString(wire, sizeof wire, text.c_str()) > 0;
}

// Returns the number of tokens in the zone name, or 0 with *zone untouched. The first and third
// tokens are not looked at, so the caller checks them. "_INBOX.x.BROUTED.2.a.b.r" has seven tokens
// and count 2, giving zone "a.b" and 2.
int broutedZoneName(const std::string &subject, std::string *zone)
{
    const std::vector<std::string> t = subjectTokens(subject);
    if (t.size() < 5) return 0;
    const int n = countOf(t[3]);
    // At least one token must follow the name, otherwise nothing would be left of the reply
    // subject after unwrapping.
    if (n <= 0 || static_cast<size_t>(n) + 4 >= t.size()) return 0;
    std::string name;
    for (size_t i = 4; i < static_cast<size_t>(n) + 4; ++i) name += (i != 4 ? "." : "") + t[i];
    *zone = name;
    return n;
}

// Writes *out only for Rewritten. With source zone "east" and next hop "i:/R2",
// "_INBOX.A.ROUTED.1.R1._INBOX.B.7" becomes
// "_INBOX.1.ROUTED.1.R2._INBOX.1.BROUTED.1.east.ROUTED.1.R1._INBOX.B.7". On the way back into
// "east", the BROUTED layer inside comes off and "_INBOX.1.ROUTED.1.R1._INBOX.B.7" is left.
InboxRewrite rewriteInbox(const std::string &value, const std::string &zone, const std::string &nextHop,
                          const std::string &sourceZone, std::string *out)
{
    if (value.rfind("_INBOX.", 0) != 0) return InboxRewrite::Unchanged;
    const std::vector<std::string> t = subjectTokens(value);
    if (t.size() < 3) return InboxRewrite::Unchanged;
    // What follows the first two tokens.
    const std::string afterTwo = joinFrom(t, 2);
    std::string result;
    if (t[2] == "ROUTED") {
        const int n = t.size() > 3 ? countOf(t[3]) : -1;
        // Four fixed tokens, the n tokens of the router name and at least one inner token are
        // needed; the inner range below starts at index 4 + n.
        if (n <= 0 || t.size() < static_cast<size_t>(n) + 5) return InboxRewrite::Invalid;
        const std::vector<std::string> inner(t.begin() + 4 + n, t.end());
        std::string prefix;
        // A next hop without a slash, such as the empty one of noNextHop, leaves the prefix empty,
        // so the result starts directly with the inner inbox.
        if (const size_t slash = nextHop.find('/'); slash != std::string::npos) {
            const std::string part = nextHop.substr(slash + 1);
            prefix = "_INBOX.1.ROUTED." + tokenCount(part) + "." + part + ".";
        }
        const std::string innerRest = joinFrom(inner, 2);
        // An inner inbox that is already BROUTED keeps its first source zone and is not wrapped
        // again; just the ROUTED layer around it is replaced by the new next hop.
        if (innerRest.rfind("BROUTED.", 0) == 0) result = prefix + "_INBOX.1." + innerRest;
        else result = prefix + "_INBOX.1.BROUTED." + tokenCount(sourceZone) + "." + sourceZone + "." + afterTwo;
    } else if (t[2] == "BROUTED") {
        std::string name;
        const int n = broutedZoneName(value, &name);
        // The zone named in the subject is the one being entered, so its layer comes off. For
        // another zone the layer stays and just the second token is set to "1".
        if (n > 0 && name == zone) result = "_INBOX.1." + joinFrom(t, static_cast<size_t>(n) + 4);
        else result = "_INBOX.1." + afterTwo;
    } else {
        return InboxRewrite::Invalid;
    }
    // The added layers can make the text too long for a subject; the field then keeps its old
    // value.
    if (!isSubject(result)) return InboxRewrite::Unchanged;
    *out = result;
    return InboxRewrite::Rewritten;
}

// The strict counterpart of the BROUTED case in rewriteInbox: a value wrapped for a different zone
// is left as it is, with false returned and *out untouched.
bool unwrapBrouted(const std::string &value, const std::string &zone, std::string *out)
{
    const std::vector<std::string> t = subjectTokens(value);
    if (t.size() <= 5 || t[0] != "_INBOX" || t[2] != "BROUTED") return false;
    std::string name;
    const int n = broutedZoneName(value, &name);
    if (n == 0 || name != zone) return false;
    const std::string result = "_INBOX.1." + joinFrom(t, static_cast<size_t>(n) + 4);
    if (!isSubject(result)) return false;
    *out = result;
    return true;
}

// ---- data subjects ----

static constexpr char kDataSubjectHead[] = "_QZRD.BD.1";

// One "0" token per slot: two slots give "_QZRD.BD.1.0.0". setSlotToken later turns single tokens
// to "1" in place.
std::string dataSendSubject(zinq_u32 slots)
{
    std::string s = kDataSubjectHead;
    for (zinq_u32 i = 0; i < slots; ++i) s += ".0";
    return s;
}

// The own slot's token must be "1" and the others are free, so a send subject matches whenever
// this slot is marked, whoever else is. Three slots with own slot 2 give "_QZRD.BD.1.*.1.*".
std::string dataPattern(zinq_u32 slots, zinq_u8 ownSlot)
{
    std::string s = kDataSubjectHead;
    for (zinq_u32 i = 1; i <= slots; ++i) s += i == ownSlot ? ".1" : ".*";
    return s;
}

// Returns false and changes nothing when the subject has no token for the slot.
bool setSlotToken(std::string *subject, zinq_u8 slot, bool on)
{
    // The head is 10 characters long and each slot adds a dot and one digit, so slot 1 is at index
    // 11 and slot 2 at 13. The offset must change with kDataSubjectHead. The dot checks below make
    // sure that the token is a single character.
    const size_t at = 9 + 2 * static_cast<size_t>(slot);
    if (slot == 0 || at >= subject->size() || (*subject)[at - 1] != '.' ||
        (at + 1 != subject->size() && (*subject)[at + 1] != '.'))
        return false;
    (*subject)[at] = on ? '1' : '0';
    return true;
}

// ---- the default interest: none ----

static bool noEntry(void *, const std::string &)
{
    return false;
}

static void noRecords(void *, const std::string &, const std::string &, std::vector<BorderRouterRec *> *) {}

static bool noRoute(void *, const ZoneRec &, const std::string &, const std::string &, const BorderRouterRec &)
{
    return false;
}

static std::string noNextHop(void *, const ZoneRec &, const std::string &)
{
    return "";
}

// With this table anyEntry is false, so forwardBorderData stops after serving the zone's own other
// instances and nothing crosses into another zone. The initialisers are positional and must keep
// the order of the struct's fields.
const DataInterest kNoDataInterest = {
    nullptr,   // context
    noEntry,   // anyEntry
    noRecords, // subscribers
    noRecords, // importers
    noRoute,   // routeUsesBR
    noNextHop, // nextHop
};

// ---- message-level rewrites ----

static bool subjectField(zinqMsg envelope, const char *field, std::string *out)
{
    const zinq_u8 *wire = nullptr;
    char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (zinqMsg_GetSubjectEx(envelope, field, &wire, 0) != ZINQ_OK || wire == nullptr ||
        _zinqSubject_ToString(text, sizeof text, wire) == nullptr)
        return false;
    *out = text;
    return true;
}

// Passes the status through, so a call can be wrapped without losing its result.
static zinq_status updated(const BorderRec &b, zinq_status s)
{
    if (s != ZINQ_OK) logLine(b.instance, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(s));
    return s;
}

// An absent field, an unchanged value and an invalid inbox all count as ZINQ_OK: the message goes
// on with the field as it was. The new value keeps the field's kind, string or subject, as
// stringField says.
zinq_status rewriteInboxForZone(const BorderRec &b, zinqMsg envelope, const char *field, bool stringField,
                                const ZoneRec &zone, const std::string &sourceZone)
{
    std::string value;
    if (stringField) {
        const char *text = nullptr;
        if (zinqMsg_GetStringEx(envelope, field, &text, 0) != ZINQ_OK || text == nullptr) return ZINQ_OK;
        value = text;
    } else if (!subjectField(envelope, field, &value)) {
        return ZINQ_OK;
    }
    const DataInterest &in = b.data.interest;
    std::string out;
    // The next hop is asked for in the zone being entered, towards the source zone, since that is
    // the way a reply will have to take.
    switch (rewriteInbox(value, zone.name, in.nextHop(in.context, zone, sourceZone), sourceZone, &out)) {
    case InboxRewrite::Unchanged: return ZINQ_OK;
    case InboxRewrite::Invalid:
        logLine(b.instance, "invalid inbox for border rewrite: %s.", esc(value).c_str());
        return ZINQ_OK;
    case InboxRewrite::Rewritten: break;
    }
    return updated(b, stringField ? zinqMsg_UpdateStringEx(envelope, field, out.c_str(), 0)
                                  : zinqMsg_UpdateStringAsSubjectEx(envelope, field, out.c_str(), 0));
}

// A failed update is returned without a log line; sendDataToZone logs it through updated().
zinq_status unwrapBroutedInbox(zinqMsg envelope, const char *field, const ZoneRec &zone)
{
    std::string value, out;
    if (!subjectField(envelope, field, &value) || !unwrapBrouted(value, zone.name, &out)) return ZINQ_OK;
    return zinqMsg_UpdateStringAsSubjectEx(envelope, field, out.c_str(), 0);
}

// ---- the data path ----

constexpr char kSourceZoneField[] = "bsrc:1";
constexpr char kZoneHopField[] = "bhop:1";

// The envelope view of an owned copy (data view), or NULL, logged.
static zinqMsg envelopeOf(const BorderRec &b, zinqMsg m)
{
    // The caller owns the result and must destroy it. Fields are edited in the envelope view, and
    // the callers convert back to the data view before the message is routed.
    zinqMsg c = envelopeCopy(m);
    zinq_status s = c != nullptr ? _zinqMsg_ConvertDataToEnvelope(c) : ZINQ_NO_MEMORY;
    if (s == ZINQ_OK) return c;
    updated(b, s);
    if (c != nullptr) zinqMsg_Destroy(c);
    return nullptr;
}

static zinq_status setString(zinqMsg envelope, const char *field, const std::string &value)
{
    // Removing first keeps an older field of that name from staying beside the new one; that there
    // was none is no failure. setSubject and setU8 work the same way.
    zinq_status s = zinqMsg_RemoveFieldEx(envelope, field, 0);
    if (s == ZINQ_OK || s == ZINQ_NOT_FOUND) s = zinqMsg_AddStringEx(envelope, field, value.c_str(), 0);
    return s;
}

static zinq_status setSubject(zinqMsg envelope, const char *field, const std::string &value)
{
    zinq_status s = zinqMsg_RemoveFieldEx(envelope, field, 0);
    if (s == ZINQ_OK || s == ZINQ_NOT_FOUND) s = zinqMsg_AddStringAsSubjectEx(envelope, field, value.c_str(), 0);
    return s;
}

static zinq_status setU8(zinqMsg envelope, const char *field, zinq_u8 value)
{
    zinq_status s = zinqMsg_RemoveFieldEx(envelope, field, 0);
    if (s == ZINQ_OK || s == ZINQ_NOT_FOUND) s = zinqMsg_AddU8Ex(envelope, field, value, 0);
    return s;
}

static std::optional<zinq_u8> u8Field(zinqMsg envelope, const char *field)
{
    zinq_u8 v = 0;
    if (zinqMsg_GetU8Ex(envelope, field, &v, 0) != ZINQ_OK) return std::nullopt;
    return v;
}

static std::optional<std::string> stringField(zinqMsg envelope, const char *field)
{
    const char *text = nullptr;
    if (zinqMsg_GetStringEx(envelope, field, &text, 0) != ZINQ_OK || text == nullptr) return std::nullopt;
    return std::string(text);
}

// An owned copy for the zones the data goes on into, with its routing fields as they leave this
// zone: the source zone and the zone hop, "hop" 1 and no second subject. NULL: the data goes no
// further (a "src" that names no identified BR of the zone, a zone hop at its end).
static zinqMsg leavingCopy(BorderRec &b, ZoneRec &z, zinqMsg m, std::string *source, BorderRouterRec **sourceBr)
{
    zinqMsg c = envelopeOf(b, m);
    if (c == nullptr) return nullptr;
    zinq_status s = ZINQ_OK;
    const std::optional<std::string> bsrc = stringField(c, kSourceZoneField);
    // Without a source zone the data began in this zone: the zone's name becomes the source and
    // its DR stands for the source BR. The caller has made sure that there is a DR.
    if (!bsrc) {
        *source = z.name;
        *sourceBr = z.dr;
        s = setString(c, kSourceZoneField, z.name);
        if (s == ZINQ_OK) s = setU8(c, kZoneHopField, 1);
    } else {
        *source = *bsrc;
        const std::optional<std::string> src = stringField(c, "src");
        auto named = src ? z.byName.find(*src) : z.byName.end();
        BorderRouterRec *br = named != z.byName.end() ? named->second : nullptr;
        auto known = br != nullptr && !br->guidText.empty() ? z.byGuid.find(br->guidText) : z.byGuid.end();
        const std::optional<zinq_u8> bhop = u8Field(c, kZoneHopField);
        // Not wrapped to 0 at its end: a zone hop of 255 goes no further.
        if (known == z.byGuid.end() || known->second != br || !bhop || *bhop == 0xFF) {
            zinqMsg_Destroy(c);
            return nullptr;
        }
        *sourceBr = br;
        s = setU8(c, kZoneHopField, static_cast<zinq_u8>(*bhop + 1));
    }
    if (s == ZINQ_OK) s = setU8(c, "hop", 1);
    // A "sub2" holds slot marks that apply to the zone being left; they would mean other BRs in
    // the next one.
    if (s == ZINQ_OK) {
        s = zinqMsg_RemoveFieldEx(c, "sub2", 0);
        if (s == ZINQ_NOT_FOUND) s = ZINQ_OK;
    }
    if (s == ZINQ_OK) s = _zinqMsg_ConvertEnvelopeToData(c);
    if (s == ZINQ_OK) return c;
    updated(b, s);
    zinqMsg_Destroy(c);
    return nullptr;
}

// The message stays the caller's. The copy is first offered to the zone's other internal
// instances, then one leaving copy is made and sent once into each zone that has a taker.
void forwardBorderData(BorderRec &b, ZoneRec *z, const std::string &instance, const std::string &subject,
                       zinqMsg m, const DataSinks &sinks)
{
    if (z == nullptr || dropsProtocolSubject(b, subject)) return;
    // The dot is part of the test, so "_INBOXES.a" is no inbox.
    const bool inbox = subject == "_INBOX" || subject.rfind("_INBOX.", 0) == 0;
    // One router hop more (the message is the caller's: a copy goes on).
    zinqMsg here = envelopeOf(b, m);
    if (here == nullptr) return;
    // A missing hop counts as 0. At 255 the data is dropped, as one more would wrap to 0 and let a
    // loop run on.
    const zinq_u8 hop = u8Field(here, "hop").value_or(0);
    zinq_status s = hop == 0xFF ? ZINQ_OK : setU8(here, "hop", static_cast<zinq_u8>(hop + 1));
    if (s == ZINQ_OK) s = _zinqMsg_ConvertEnvelopeToData(here);
    if (hop == 0xFF || s != ZINQ_OK) {
        if (s != ZINQ_OK) updated(b, s);
        zinqMsg_Destroy(here);
        return;
    }
    // The internal instances of a zone act as one router of it: what the zone sent into one of
    // them may have to leave through another.
    if (!inbox) sendDataToZone(b, *z, subject, here, instance, false, "", false, false, sinks);
    const DataInterest &in = b.data.interest;
    // The DR is needed because leavingCopy may hand it out as the source BR, which is dereferenced
    // below.
    if (z->dr == nullptr || !in.anyEntry(in.context, subject)) {
        zinqMsg_Destroy(here);
        return;
    }
    if (logData()) logLine(b.instance, "Received data on [%s] from zone %s.", esc(subject).c_str(), esc(z->name).c_str());
    std::string source;
    BorderRouterRec *sourceBr = nullptr;
    zinqMsg out = leavingCopy(b, *z, here, &source, &sourceBr);
    zinqMsg_Destroy(here);
    if (out == nullptr) return;
    const zinq_u64 generation = ++b.data.generation;
    // One decision per zone and message, however many entries and BRs point at the zone.
    auto takes = [&](ZoneRec *zb) {
        // A zone whose stored generation differs has no answer for this message yet. Raising the
        // counter thus makes all old answers stale without a walk over the zones.
        if (zb->data.generation != generation) {
            zb->data.generation = generation;
            zb->data.takes = in.routeUsesBR(in.context, *zb, source, subject, *sourceBr);
        }
        return zb->data.takes;
    };
    std::vector<ZoneRec *> marked;
    auto mark = [&](ZoneRec *zb, int flag) {
        // No marks yet means that the zone is not in the list, so it is added once. This relies on
        // the marks being cleared after each message.
        if (zb->data.marks == 0) marked.push_back(zb);
        zb->data.marks |= flag;
    };
    std::vector<BorderRouterRec *> peers, own;
    in.subscribers(in.context, subject, source, &peers);
    in.importers(in.context, subject, source, &own);
    for (BorderRouterRec *r : peers) {
        ZoneRec *zb = r->zone;
        // takes() comes last, so the route is not looked up for a BR that is out anyway.
        if (r->down || r == zb->own || r->slot == kNoSlot || !takes(zb)) continue;
        // The marks go straight into the zone's shared send subject: with three slots and BRs in 1
        // and 3 it becomes "_QZRD.BD.1.1.0.1". A slot beyond the applied ones has no token and is
        // passed over.
        if (!setSlotToken(&zb->sendSubject, r->slot, true)) continue;
        zb->data.markedSlots.insert(r->slot);
        mark(zb, kMarkOtherBrs);
    }
    for (BorderRouterRec *r : own)
        if (takes(r->zone)) mark(r->zone, kMarkOwnRouters);
    for (ZoneRec *zb : marked) {
        zinqMsg c = envelopeOf(b, out);
        // The BRs of the next zone look this name up in leavingCopy, so it has to be the own name
        // in that zone.
        s = c != nullptr ? setString(c, "src", zb->own->name) : ZINQ_NO_MEMORY;
        // With other BRs alone as takers, the slot subject becomes the send subject and the real
        // one moves to "sub0". If own routers take it too, the real subject stays in "sub" and the
        // slot subject goes into "sub2", so one message serves both.
        if (s == ZINQ_OK && zb->data.marks == kMarkOtherBrs) {
            s = setSubject(c, "sub", zb->sendSubject);
            if (s == ZINQ_OK) s = setSubject(c, "sub0", subject);
        } else if (s == ZINQ_OK && (zb->data.marks & kMarkOtherBrs) != 0) {
            s = setSubject(c, "sub2", zb->sendSubject);
        }
        if (s == ZINQ_OK) s = _zinqMsg_ConvertEnvelopeToData(c);
        if (s != ZINQ_OK) updated(b, s);
        else if (zb->data.marks == kMarkOtherBrs) sendDataToZone(b, *zb, subject, c, "", false, "", false, true, sinks);
        else sendDataToZone(b, *zb, subject, c, "", true, source, inbox, true, sinks);
        if (c != nullptr) zinqMsg_Destroy(c);
        // Done after a failure as well: a token or mark left over would send the next message to
        // BRs that did not ask for it, or keep the zone off the list.
        for (zinq_u8 slot : zb->data.markedSlots) setSlotToken(&zb->sendSubject, slot, false);
        zb->data.markedSlots.clear();
        zb->data.marks = 0;
    }
    zinqMsg_Destroy(out);
}

// The caller keeps m. The subject is taken by value because a rewrite may replace it. An instance
// named by skip is left out, which keeps data from returning to where it came from.
void sendDataToZone(BorderRec &b, ZoneRec &zb, std::string subject, zinqMsg m, const std::string &skip,
                    bool rewrite, const std::string &source, bool inbox, bool log, const DataSinks &sinks)
{
    if (zb.goingDown || zb.instances.empty()) return;
    zinqMsg c = nullptr;
    if (rewrite) {
        c = envelopeOf(b, m);
        if (c == nullptr) return;
        // A failed rewrite is logged inside the call and does not stop the message.
        rewriteInboxForZone(b, c, "return", true, zb, source);
        for (const char *field : {"cmret", "cmlsub"}) rewriteInboxForZone(b, c, field, false, zb, source);
        for (const char *field : {"cmssub", "sub"}) updated(b, unwrapBroutedInbox(c, field, zb));
        const zinq_status s = _zinqMsg_ConvertEnvelopeToData(c);
        const char *text = nullptr;
        // Unwrapping may have changed "sub", so the subject is read again from the message; the
        // inbox sink and the log line need the new one.
        if (s != ZINQ_OK || zinqMsg_GetSendSubject(c, &text) != ZINQ_OK || text == nullptr) {
            updated(b, s != ZINQ_OK ? s : ZINQ_NOT_FOUND);
            zinqMsg_Destroy(c);
            return;
        }
        subject = text;
    }
    zinqMsg msg = c != nullptr ? c : m;
    if (log && logData()) logLine(b.instance, "Sending data on [%s] to zone %s.", esc(subject).c_str(), esc(zb.name).c_str());
    if (inbox) {
        sinks.inbox(sinks.context, zb, subject, msg);
    } else {
        // The zone's list may change while an instance routes the message.
        const std::vector<std::string> instances = zb.instances;
        for (const std::string &key : instances)
            if (key != skip) sinks.route(sinks.context, zb, key, msg);
    }
    if (c != nullptr) zinqMsg_Destroy(c);
}

} // namespace border

// ---- the running router's sinks ----

struct RouterSinks {
    // Carries the caller's handler through the untyped sink context to inboxInZone.
    void (*protocol)(Instance &, zinqMsg);
};

// A copy of its own for each instance: routing may change its subject and fields.
static void routeInInstance(void *, ZoneRec &zone, const std::string &key, zinqMsg m)
{
    Instance *j = instanceOf(key);
    // Routing in an earlier instance may have changed the zone, and the caller walks a copy of its
    // list, so the key is checked again. count() comes before the [] so that a missing key is not
    // inserted.
    if (j == nullptr || j->highestRow() < 1 || gRouter->border->zoneOf.count(key) == 0 ||
        gRouter->border->zoneOf[key] != &zone)
        return;
    zinqMsg c = envelopeCopy(m);
    if (c == nullptr) {
        logLine(j->name, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(ZINQ_NO_MEMORY));
        return;
    }
    // Enters at row 1, the internal local network, as if a client there had sent it.
    routeDataFromRow(*j, 1, c);
    zinqMsg_Destroy(c);
}

static void inboxInZone(void *context, ZoneRec &zone, const std::string &subject, zinqMsg m)
{
    // front() needs a non-empty list; sendDataToZone has returned earlier for a zone without
    // instances. One instance is enough, as an inbox message is not spread over the zone's
    // instances here.
    Instance *first = instanceOf(zone.instances.front());
    if (first == nullptr) return;
    zinqMsg c = envelopeCopy(m);
    zinq_status s = c != nullptr ? zinqMsg_SetSendSubject(c, subject.c_str()) : ZINQ_NO_MEMORY;
    if (s == ZINQ_OK) static_cast<RouterSinks *>(context)->protocol(*first, c);
    else logLine(first->name, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(s));
    if (c != nullptr) zinqMsg_Destroy(c);
}

void _qzrdBorder_ForwardData(Instance &inst, const std::string &subject, zinqMsg m,
                             void (*protocol)(Instance &, zinqMsg))
{
    BorderRec &b = *gRouter->border;
    auto it = b.zoneOf.find(inst.key);
    // An instance that belongs to no zone has nothing to forward.
    if (it == b.zoneOf.end()) return;
    // The context lives on this stack frame, which is enough because the sinks are called before
    // forwardBorderData returns.
    RouterSinks context{protocol};
    const border::DataSinks sinks = {
        &context,        // context
        routeInInstance, // route
        inboxInZone,     // inbox
    };
    border::forwardBorderData(b, it->second, inst.key, subject, m, sinks);
}

} // namespace qzrd
