// The border protocol between the border routers (BRs) of a zone: the protocol inbox, the
// envelope fields every border message carries, the border hello, the reader that checks what
// arrives before anything uses it, the ordering of a peer's connection and sequence numbers, the
// acknowledgement rule and the memory of relayed floods. Pure logic: the router code routes the
// messages (border.cpp); tests and the fuzz target drive these functions directly.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "qzd/router/bordernames.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

namespace qzrd::border {

// Version of the border protocol this router speaks.
inline constexpr zinq_u32 kBorderVersionMajor = 8;
inline constexpr zinq_u32 kBorderVersionMinor = 4;
// The slots the 255-character zone data subjects hold (a token of two characters each after
// the subject's fixed head): "brcnt" and "aslt" above it are refused at intake.
inline constexpr zinq_u32 kMaxSlots = 122;
// Floods are relayed below this hop count.
inline constexpr zinq_u8 kFloodHopLimit = 64;
// Names and zone names read from a border message: at most this long, printable, no blanks.
inline constexpr size_t kMaxBorderName = 255;

// A name this router takes from a peer: 1 to 255 printable bytes without blanks.
inline bool goodBorderName(const std::string &s)
{
    if (s.empty() || s.size() > kMaxBorderName) return false;
    for (unsigned char c : s)
        if (c <= ' ' || c >= 0x7f) return false;
    return true;
}

// Whether a field of a list has no name (the items of a border message's lists).
inline bool unnamed(const zinqMsgField &f)
{
    return f.name == nullptr || f.name[0] == '\0';
}

// "_INBOX.<hex host>.ROUTED.<n>.<id>._INBOX.1.BPROTO": the protocol inbox of the BR named
// "i:/<id>" (n: the token count of the id); "" when the name has no "/".
std::string protocolInbox(const std::string &hexHost, const std::string &brName);
// Whether a reply subject is the inner part of a protocol inbox ("_INBOX.1.BPROTO"): only
// routers may put such a routed inbox into routing.
bool isBorderProtocolReply(const std::string &reply);
// Whether a subject may lead to a protocol inbox in any wrapping: an inbox with a "BPROTO"
// token, behind as many routed and BROUTED layers as it has (an inbox of a client never holds one). Border protocol messages come only
// in the plain form of protocolInbox, from the router's own instances; any other subject that
// names one is a forgery on its way in through the data path.
bool wrapsProtocolInbox(const std::string &subject);
// The one line a router writes when it first drops such a message (the subject escaped).
inline constexpr char kProtocolDropLine[] =
    "Dropped a message from a data path for the protocol subject [%s]; further ones are dropped without a line.";

// The envelope field of the sender's connection id: "cid" in an envelope is the library's own
// (the sending transport's comm id, a U16), so a border message names it "bcid".
inline constexpr char kConnectionField[] = "bcid";

// The envelope of every border message.
struct BorderEnvelope {
    Guid guid;          // "guid": the sender's own GUID in the zone
    zinq_u64 cid = 0;   // "bcid": the sender's connection id towards the addressee
    zinq_u64 seqno = 0; // "seqno": 1 for a connection's first message
    std::string dname;  // "dname": the addressee's BR name
    zinq_u8 hop = 1;    // "hop"
};

struct BorderHello {
    std::string name; // the sender's BR name
    zinq_u32 vmaj = kBorderVersionMajor, vmin = kBorderVersionMinor;
    zinq_u32 prio = 10;
    std::string zone;
    zinq_u32 up = 0;
    std::optional<std::string> dr;
    std::optional<zinq_u8> slt;
    std::optional<zinq_u32> flgs; // 1: the zone is going down
    std::optional<zinq_u64> rcid;
    std::optional<zinq_u8> brcnt, aslt, pref;
};

// A border message as the reader found it.
struct BorderMessage {
    BorderEnvelope env;
    std::string rtype;
    std::optional<BorderHello> hello;  // "bhello"
    std::optional<std::string> fctp;   // "fcack"
    std::optional<zinq_u32> fctk, fcep;
    std::optional<zinq_u8> floodHop;   // "f_" kinds
    std::optional<zinq_u32> rid;
};

// Builds a border message: the data fields of `m` (a "bhello" when it has a hello, else the
// kind alone with "fctk"/"fcep"/"fctp" when given) wrapped in an envelope with the envelope
// fields, sent to `subject`. *out is written only when the call succeeds.
zinq_status buildBorderMessage(const BorderMessage &m, const std::string &subject, zinqMsg *out);
// The two halves of it: the data fields alone (a plain message), and a copy of a data message,
// whatever fields it holds, in an envelope with the envelope fields, sent to `subject`.
zinq_status buildBorderData(const BorderMessage &m, zinqMsg *out);
zinq_status wrapBorderMessage(zinqMsg data, const BorderEnvelope &env, const std::string &subject, zinqMsg *out);
// Reads a border message in its envelope form. False with *why when a required field is
// missing or of the wrong type, or a name is not one this router takes; a "brcnt" or "aslt"
// past kMaxSlots is left out with *note set (the message still counts).
bool readBorderMessage(zinqMsg envelope, BorderMessage *out, std::string *why, std::string *note);

// The ordering state of a peer BR.
struct PeerOrder {
    bool identified = false;    // its GUID is known (a first message was accepted)
    zinq_u64 ourCid = 0, ourSeq = 0;
    zinq_u64 theirCid = 0, theirSeq = 0;
    bool sentSequenced = false; // we sent it something else than a hello
    bool recvSequenced = false; // it sent us something else than a hello
};

// What to do with a message from a peer (the receive checks of the connection and sequence
// numbers).
enum class OrderVerdict {
    Accept,      // in order: dispatch it
    AcceptFirst, // the first message of a connection: the peer comes up (or again)
    DownFirst,   // the peer restarted under us: down (reason in *reason), then as AcceptFirst
    Drop,        // old, a duplicate, not for us
    DownDrop,    // a gap or a newer connection: down (reason 5), the message dropped
};
// The verdict, with the state updated for an accepted message. `rcid` is the hello's "rcid".
OrderVerdict checkOrder(PeerOrder &p, const BorderEnvelope &e, bool hello, std::optional<zinq_u64> rcid,
                        int *reason);

// Whether a received message is acknowledged, and the acknowledgement's fields: any kind but
// "bhello" and "fcack" that carries "fctk" or a non-zero "fcep". The acknowledgement gives back
// the message's "fctk" (0 when it had none: an echo of "fcep" alone returns no credit).
bool acknowledgement(const BorderMessage &m, BorderMessage *ack);

// The floods this router relayed, by random id, with the second each was first seen: bounded
// (the oldest forgotten first) and purged after a day, like the router's own flood memory.
class RelayedFloods {
public:
    explicit RelayedFloods(size_t bound = 4096, zinq_u32 keepSeconds = 86400)
        : bound_(bound), keep_(keepSeconds)
    {
    }
    // True the first time a rid is seen (it is then remembered).
    bool firstSeen(zinq_u32 rid, zinq_u32 now);
    // Forgets what is older than the keep time.
    void purge(zinq_u32 now);
    size_t size() const { return seen_.size(); }
    // Times the bound made it forget an id early.
    zinq_u64 overflows() const { return overflows_; }

private:
    size_t bound_;
    zinq_u32 keep_;
    std::unordered_map<zinq_u32, zinq_u32> seen_;
    std::deque<std::pair<zinq_u32, zinq_u32>> order_; // (rid, second), oldest first
    zinq_u64 overflows_ = 0;
};

// The relay of an "f_" flood: the hop it goes on with, or none (at the hop limit: not relayed,
// counted in *dropped).
std::optional<zinq_u8> relayHop(zinq_u8 hop, zinq_u64 *dropped);

} // namespace qzrd::border
