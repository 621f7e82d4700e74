// The border protocol's messages, their reader and the ordering rules (borderproto.h).
#include "qzd/router/borderproto.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "libqz/msg/envelope.h"
#include "qzd/router/msgptr.h"

namespace qzrd::border {

namespace {

// A string field: absent (nullopt, *present false), or its text when it is one terminated text.
// A present field of another type, or a bad text, fails.
bool readString(zinqMsg m, const char *name, std::optional<std::string> *out, std::string *why)
{
    // A field that can't be fetched counts as absent: the call succeeds and *out stays as it was,
    // so the caller decides whether the field was required.
    zinqMsgField f{};
    if (zinqMsg_GetFieldEx(m, name, &f, 0) != ZINQ_OK) return true;
    // The size includes the terminator: "ab" has size 3 and strlen 2. Testing the last byte first
    // keeps strlen inside the field, and the length comparison then refuses a text with a zero
    // byte in its middle. The size test for 0 must come before size - 1 is used.
    if (f.type != ZINQMSG_STRING || f.size == 0 || f.data.str == nullptr || f.data.str[f.size - 1] != '\0' ||
        strlen(f.data.str) != f.size - 1) {
        *why = std::string("field \"") + name + "\" is no text";
        return false;
    }
    *out = std::string(f.data.str, f.size - 1);
    return true;
}

// A name field: as readString, and the text must be a name this router takes.
bool readName(zinqMsg m, const char *name, std::optional<std::string> *out, std::string *why)
{
    if (!readString(m, name, out, why)) return false;
    // An empty text that is present fails here, while an absent field passes.
    if (*out && !goodBorderName(**out)) {
        *why = std::string("field \"") + name + "\" is no name";
        return false;
    }
    return true;
}

// Reads one number of exactly the given wire type; nothing is widened, so a U8 where a U32 is
// expected fails. T must have the width of that type, because its bytes are copied straight out of
// the field's data. Absence succeeds, as in readString.
template <typename T>
bool readScalar(zinqMsg m, const char *name, zinq_u16 type, std::optional<T> *out, std::string *why)
{
    zinqMsgField f{};
    if (zinqMsg_GetFieldEx(m, name, &f, 0) != ZINQ_OK) return true;
    if (f.type != type || f.count != 1) {
        *why = std::string("field \"") + name + "\" has the wrong type";
        return false;
    }
    T v;
    memcpy(&v, &f.data, sizeof v);
    *out = v;
    return true;
}

} // namespace

std::string protocolInbox(const std::string &hexHost, const std::string &brName)
{
    // Only the first slash splits the name, so the id may hold further ones. With host "0A000001",
    // "i:/a.b" has the id "a.b" of 2 tokens and gives
    // "_INBOX.0A000001.ROUTED.2.a.b._INBOX.1.BPROTO".
    const size_t slash = brName.find('/');
    if (slash == std::string::npos) return "";
    const std::string id = brName.substr(slash + 1);
    int tokens = 1;
    for (char c : id) tokens += c == '.';
    return "_INBOX." + hexHost + ".ROUTED." + std::to_string(tokens) + "." + id + "._INBOX.1.BPROTO";
}

bool isBorderProtocolReply(const std::string &reply)
{
    return reply == "_INBOX.1.BPROTO";
}

bool wrapsProtocolInbox(const std::string &subject)
{
    // Only an inbox is ever carried as one (data keeps its subject from zone to zone). In it, any
    // "BPROTO" token: unwrapping a BROUTED layer may make the kind token of whatever follows it.
    if (subject.rfind("_INBOX.", 0) != 0) return false;
    // Compares whole tokens, the last one included: "BPROTO" matches at any place, "XBPROTO" does
    // not.
    for (size_t at = 0;;) {
        const size_t dot = subject.find('.', at);
        if (std::string_view(subject).substr(at, dot == std::string::npos ? std::string::npos : dot - at) == "BPROTO")
            return true;
        if (dot == std::string::npos) return false;
        at = dot + 1;
    }
}

// The first failure sticks in s: the helpers below then add nothing more, and the one test at the
// end returns it. Until release() hands the message over, msg owns it, so an early return frees
// it.
zinq_status buildBorderData(const BorderMessage &m, zinqMsg *out)
{
    zinqMsg raw = nullptr;
    if (zinq_status s = zinqMsg_Create(&raw); s != ZINQ_OK) return s;
    MsgPtr msg(raw);
    zinq_status s = zinqMsg_AddStringEx(raw, "rtype", m.rtype.c_str(), 0);
    auto str = [&](const char *name, const std::string &v) {
        if (s == ZINQ_OK) s = zinqMsg_AddStringEx(raw, name, v.c_str(), 0);
    };
    auto u32 = [&](const char *name, zinq_u32 v) {
        if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(raw, name, v, 0);
    };
    auto u8 = [&](const char *name, zinq_u8 v) {
        if (s == ZINQ_OK) s = zinqMsg_AddU8Ex(raw, name, v, 0);
    };
    if (m.hello) {
        const BorderHello &h = *m.hello;
        str("name", h.name);
        u32("vmaj", h.vmaj);
        u32("vmin", h.vmin);
        u32("prio", h.prio);
        str("zone", h.zone);
        u32("up", h.up);
        if (h.dr) str("dr", *h.dr);
        if (h.slt) u8("slt", *h.slt);
        if (h.flgs) u32("flgs", *h.flgs);
        if (h.rcid && s == ZINQ_OK) s = zinqMsg_AddU64Ex(raw, "rcid", *h.rcid, 0);
        if (h.brcnt) u8("brcnt", *h.brcnt);
        if (h.aslt) u8("aslt", *h.aslt);
        if (h.pref) u8("pref", *h.pref);
    }
    if (m.fctp) str("fctp", *m.fctp);
    if (m.fcep) u32("fcep", *m.fcep);
    if (m.fctk) u32("fctk", *m.fctk);
    // This "hop" is a data field and counts the flood's relays. The envelope has a "hop" of its
    // own, and the reader tells them apart by the form the message is in when it looks.
    if (m.floodHop) u8("hop", *m.floodHop);
    if (m.rid) u32("rid", *m.rid);
    if (s != ZINQ_OK) return s;
    *out = msg.release();
    return ZINQ_OK;
}

// Works on a copy, so the data message stays the caller's and unchanged. The conversion comes
// before the fields are added, so that they land in the envelope and not among the data.
zinq_status wrapBorderMessage(zinqMsg data, const BorderEnvelope &env, const std::string &subject, zinqMsg *out)
{
    zinqMsg raw = nullptr;
    if (zinq_status s = zinqMsg_CreateCopy(data, &raw); s != ZINQ_OK) return s;
    MsgPtr msg(raw);
    zinq_status s = zinqMsg_SetSendSubject(raw, subject.c_str());
    if (s == ZINQ_OK) s = _zinqMsg_ConvertDataToEnvelope(raw);
    // High half first; readBorderMessage takes the two numbers in the same order.
    const zinq_u64 guid[2] = {env.guid.hi, env.guid.lo};
    if (s == ZINQ_OK) s = zinqMsg_AddU64ArrayEx(raw, "guid", guid, 2, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU64Ex(raw, kConnectionField, env.cid, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU64Ex(raw, "seqno", env.seqno, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(raw, "dname", env.dname.c_str(), 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU8Ex(raw, "hop", env.hop, 0);
    if (s != ZINQ_OK) return s;
    *out = msg.release();
    return ZINQ_OK;
}

zinq_status buildBorderMessage(const BorderMessage &m, const std::string &subject, zinqMsg *out)
{
    zinqMsg data = nullptr;
    if (zinq_status s = buildBorderData(m, &data); s != ZINQ_OK) return s;
    const zinq_status s = wrapBorderMessage(data, m.env, subject, out);
    // The wrapper made its own copy, so the plain message is freed whether wrapping succeeded or
    // not.
    zinqMsg_Destroy(data);
    return s;
}

// Reads the envelope fields first, then turns the message back into data and reads the rest. The
// message is converted in place, so the caller's message changes form. Results gather in a local
// record, and *out is written only once everything has passed.
bool readBorderMessage(zinqMsg m, BorderMessage *out, std::string *why, std::string *note)
{
    BorderMessage r;
    if (_zinqMsg_ConvertDataToEnvelope(m) != ZINQ_OK) {
        *why = "no envelope";
        return false;
    }
    zinqMsgField f{};
    if (zinqMsg_GetFieldEx(m, "guid", &f, 0) != ZINQ_OK || f.type != ZINQMSG_U64ARRAY ||
        f.size != sizeof(zinq_u64) || f.count != 2 || f.data.buf == nullptr) {
        *why = "no \"guid\" of two numbers";
        return false;
    }
    zinq_u64 guid[2];
    // The test above established two elements of eight bytes each, which is exactly what this
    // copies.
    memcpy(guid, f.data.buf, sizeof guid);
    r.env.guid = {guid[0], guid[1]};
    std::optional<zinq_u64> cid, seqno;
    std::optional<std::string> dname;
    std::optional<zinq_u8> hop;
    if (!readScalar(m, kConnectionField, ZINQMSG_U64, &cid, why) || !readScalar(m, "seqno", ZINQMSG_U64, &seqno, why) ||
        !readName(m, "dname", &dname, why) || !readScalar(m, "hop", ZINQMSG_U8, &hop, why))
        return false;
    if (!cid || !seqno || !dname) {
        *why = "an envelope field is missing";
        return false;
    }
    r.env.cid = *cid;
    r.env.seqno = *seqno;
    r.env.dname = *dname;
    r.env.hop = hop.value_or(1);
    // Every envelope field must have been read by now; from here on a lookup of "hop" finds the
    // flood's.
    if (_zinqMsg_ConvertEnvelopeToData(m) != ZINQ_OK) {
        *why = "a corrupt envelope";
        return false;
    }
    std::optional<std::string> rtype;
    if (!readString(m, "rtype", &rtype, why)) return false;
    if (!rtype || rtype->empty() || rtype->size() > kMaxBorderName) {
        *why = "no \"rtype\"";
        return false;
    }
    r.rtype = *rtype;
    if (!readString(m, "fctp", &r.fctp, why) || !readScalar(m, "fctk", ZINQMSG_U32, &r.fctk, why) ||
        !readScalar(m, "fcep", ZINQMSG_U32, &r.fcep, why))
        return false;
    if (r.rtype.compare(0, 2, "f_") == 0) {
        if (!readScalar(m, "hop", ZINQMSG_U8, &r.floodHop, why) || !readScalar(m, "rid", ZINQMSG_U32, &r.rid, why))
            return false;
        if (!r.floodHop || !r.rid) {
            *why = "a flood without \"hop\" or \"rid\"";
            return false;
        }
    }
    if (r.rtype == "bhello") {
        BorderHello h;
        std::optional<std::string> name, zone;
        std::optional<zinq_u32> vmaj, vmin, prio, up;
        if (!readName(m, "name", &name, why) || !readName(m, "zone", &zone, why) ||
            !readName(m, "dr", &h.dr, why) || !readScalar(m, "vmaj", ZINQMSG_U32, &vmaj, why) ||
            !readScalar(m, "vmin", ZINQMSG_U32, &vmin, why) || !readScalar(m, "prio", ZINQMSG_U32, &prio, why) ||
            !readScalar(m, "up", ZINQMSG_U32, &up, why) || !readScalar(m, "slt", ZINQMSG_U8, &h.slt, why) ||
            !readScalar(m, "flgs", ZINQMSG_U32, &h.flgs, why) || !readScalar(m, "rcid", ZINQMSG_U64, &h.rcid, why) ||
            !readScalar(m, "brcnt", ZINQMSG_U8, &h.brcnt, why) || !readScalar(m, "aslt", ZINQMSG_U8, &h.aslt, why) ||
            !readScalar(m, "pref", ZINQMSG_U8, &h.pref, why))
            return false;
        if (!name) {
            *why = "a hello without \"name\"";
            return false;
        }
        h.name = *name;
        // A missing version reads as 0.0, not as the defaults of BorderHello, which are this
        // router's own version. Only the name is required.
        h.zone = zone.value_or("");
        h.vmaj = vmaj.value_or(0);
        h.vmin = vmin.value_or(0);
        h.prio = prio.value_or(10);
        h.up = up.value_or(0);
        // Slot numbers past what the zone data subjects hold would lengthen them past their end.
        if ((h.brcnt && *h.brcnt > kMaxSlots) || (h.aslt && (*h.aslt == 0 || *h.aslt > kMaxSlots))) {
            char text[96];
            snprintf(text, sizeof text, "slot count %u or slot %u beyond %u ignored",
                     h.brcnt ? static_cast<unsigned>(*h.brcnt) : 0u, h.aslt ? static_cast<unsigned>(*h.aslt) : 0u,
                     static_cast<unsigned>(kMaxSlots));
            *note = text;
            // Both go even if just one is out of range: a count of 5 with slot 130 loses both. A
            // count of 0 passes, but slot 0 does not.
            h.brcnt.reset();
            h.aslt.reset();
        }
        r.hello = h;
    }
    *out = std::move(r);
    return true;
}

// Sequence number 1 opens a connection and must be a hello; any other number must continue the
// known one. For Drop and DownDrop the state is left untouched, so taking the peer down after
// DownDrop is up to the caller.
OrderVerdict checkOrder(PeerOrder &p, const BorderEnvelope &e, bool hello, std::optional<zinq_u64> rcid, int *reason)
{
    OrderVerdict first = OrderVerdict::AcceptFirst;
    if (e.seqno == 1) {
        if (!hello) return OrderVerdict::Drop;
        const zinq_u64 answered = rcid.value_or(0);
        // No "rcid", or 0, means the hello answers none of our connections.
        if (answered == 0) {
            if (!p.sentSequenced && !p.recvSequenced) {
                p.ourSeq = 0;
            } else {
                // It restarted while we had numbered traffic with it.
                *reason = 3;
                first = OrderVerdict::DownFirst;
            }
        } else if (p.sentSequenced) {
            *reason = 4;
            first = OrderVerdict::DownFirst;
        } else if (answered != p.ourCid) {
            // The hello answers a connection id that is not our current one.
            return OrderVerdict::Drop;
        }
        if (first == OrderVerdict::DownFirst) {
            // The fresh record that replaces it.
            const zinq_u64 cid = p.ourCid;
            // The new id makes late answers to the old connection recognisable: after 7 becomes 8,
            // a hello with "rcid" 7 no longer matches and is dropped.
            p = PeerOrder{};
            p.ourCid = cid + 1;
        }
        p.identified = true;
        p.theirCid = e.cid;
        p.theirSeq = 1;
        return first;
    }
    if (!p.identified) return OrderVerdict::Drop;
    if (e.cid < p.theirCid) return OrderVerdict::Drop;
    // A newer connection whose opening hello was never accepted here.
    if (e.cid > p.theirCid) {
        *reason = 5;
        return OrderVerdict::DownDrop;
    }
    // With 5 as the last number, 5 is a duplicate, 6 is accepted and 7 is a gap. Testing for old
    // numbers first keeps the unsigned subtraction below from wrapping.
    if (e.seqno <= p.theirSeq) return OrderVerdict::Drop;
    if (e.seqno - p.theirSeq > 1) {
        *reason = 5;
        return OrderVerdict::DownDrop;
    }
    p.theirSeq = e.seqno;
    // Hellos don't count, so a peer that has exchanged nothing else can open a new connection
    // without being taken down.
    if (!hello) p.recvSequenced = true;
    return OrderVerdict::Accept;
}

bool acknowledgement(const BorderMessage &m, BorderMessage *ack)
{
    // Acknowledging an "fcack" could make two routers answer each other without end.
    if (m.rtype == "bhello" || m.rtype == "fcack") return false;
    const bool echo = m.fcep && *m.fcep != 0;
    if (!m.fctk && !echo) return false;
    BorderMessage a;
    a.rtype = "fcack";
    a.fctp = m.rtype;
    if (echo) a.fcep = m.fcep;
    a.fctk = m.fctk.value_or(0);
    *ack = std::move(a);
    return true;
}

bool RelayedFloods::firstSeen(zinq_u32 rid, zinq_u32 now)
{
    // Purging first lets an id past its keep time count as new. A repeated id is not refreshed:
    // its age runs from the first sighting.
    purge(now);
    if (seen_.count(rid) != 0) return false;
    // The map and the queue hold the same ids. The test for an empty queue matters with a bound of
    // 0, where front() would otherwise be called on nothing; one id is then still remembered.
    if (seen_.size() >= bound_ && !order_.empty()) {
        seen_.erase(order_.front().first);
        order_.pop_front();
        ++overflows_;
    }
    seen_[rid] = now;
    order_.emplace_back(rid, now);
    return true;
}

void RelayedFloods::purge(zinq_u32 now)
{
    // Stops at the first entry young enough, which relies on the queue being in time order. The
    // unsigned difference survives a wrap of the clock: 5 minus 4294967290 gives 11 seconds.
    while (!order_.empty() && now - order_.front().second >= keep_) {
        seen_.erase(order_.front().first);
        order_.pop_front();
    }
}

std::optional<zinq_u8> relayHop(zinq_u8 hop, zinq_u64 *dropped)
{
    // A flood arriving with hop 63 goes on with 64; one arriving with 64 stops here and is
    // counted.
    if (hop >= kFloodHopLimit) {
        ++*dropped;
        return std::nullopt;
    }
    return static_cast<zinq_u8>(hop + 1);
}

} // namespace qzrd::border
