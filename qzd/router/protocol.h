// The routers' protocol messages: what each kind carries, how a router builds it, and how a
// frame that a neighbor or a local network handed up is checked and read into the records
// below before anything of it is used.
//
// A frame is one message image as the link queue hands it up: an 8-byte header (32-bit
// big-endian size of the whole image, the magic 99 55 EE AA) and the fields. The reader refuses
// an empty frame, a partial header, a size that is not the frame's, and frames above the
// link's largest message; it drops a message whose counts or lengths no router sends (too many
// records, names or subjects, names too long, a field of the wrong type where a list is
// expected) and says why, so that the caller logs it. Nothing it allocates grows beyond the
// caps below, whatever the peer declares.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"
#include "qzd/router/msgptr.h"

namespace qzrd {

// The send subject of every protocol message; a local network also takes the short form.
inline constexpr char kProtocolSubject[] = "_QZ.QZRD.P";
inline constexpr char kShortProtocolSubject[] = "_QZRD.P";
// The version a router announces in its hello.
inline constexpr zinq_u32 kVersionMajor = 8;
inline constexpr zinq_u32 kVersionMinor = 4;
inline constexpr zinq_u32 kVersionUpdate = 5;

// Frame and content limits of the reader.
inline constexpr zinq_u32 kFrameHeaderSize = 8;
inline constexpr zinq_u32 kMaxFrameSize = 64u << 20;  // the link's largest message
inline constexpr zinq_u32 kMaxNodeNameLength = 127;   // instance names <= 63, lnames <= 72
inline constexpr zinq_u32 kMaxRecordsPerMessage = 1024; // "link" / "src" sub-messages
inline constexpr zinq_u32 kMaxSubjectsPerMessage = 8192;
inline constexpr zinq_u32 kMaxNamesPerMessage = 1024;   // "name" of f_id, "src" of rsub
inline constexpr zinq_u32 kMaxAddressesPerHello = 1024; // "bi" and "wi" together

enum class Kind {
    Unknown, // a kind this router does not handle: ignored
    Hello,
    Links,
    Psrc,
    Tlst,
    Sreq,
    Rsub,
    Rcan,
    Lsub,
    Lcan,
    Flooded, // "f_" and anything after it
    Data,    // a routed data message: any subject but the protocol's
};

struct Hello {
    std::string name;
    zinq_u32 inst = 0;
    zinq_u32 vmaj = 6, vmin = 6, vupd = 0; // defaults for a peer that leaves them out
    zinq_u32 zcpr = 0;
    std::optional<std::string> host;
    std::optional<zinq_ipport16> port;
    std::optional<std::string> hshost;
    std::optional<zinq_ipport16> hsport;
    std::optional<zinq_u32> prio;
    std::optional<std::string> dr;
    std::optional<std::string> lname;
    std::optional<zinq_ipaddr32> sid;
    zinq_f64 up = 0;
    std::optional<std::vector<zinq_u32>> bi;
    std::optional<std::vector<zinq_u32>> wi;
};

struct LinkRecord {
    std::string start;
    std::string end;
    zinq_u32 seqno = 0;
    zinq_u32 age = 0;
    zinq_u32 cost = 0;
};

struct Links {
    zinq_u8 stype = 0;
    std::vector<LinkRecord> links;
};

struct SourceRecord {
    std::string name;
    zinq_u32 seqno = 0;
    zinq_u32 age = 0;
    std::vector<std::string> subjects; // "esubj" texts
};

struct Psrc {
    zinq_u8 stype = 0;
    std::vector<SourceRecord> sources;
};

struct Identity {
    std::string rtype = "f_id";
    zinq_u8 hop = 1;
    zinq_u32 rid = 0;
    std::vector<std::string> names;
    zinq_u32 up = 0;
    // "guid" (two U64): the zone GUID of the border router that sent it, when a border router
    // did; absent otherwise, or when it is not an array of two.
    std::optional<std::array<zinq_u64, 2>> guid;
};

struct ImportSubject {
    std::string subject;
    zinq_u32 weight = 10;
};

struct TradeList {
    std::string lname;
    zinq_u8 stype = 0;
    std::vector<std::string> exports;
    std::vector<ImportSubject> imports;
};

struct SubscriptionRequest {
    std::optional<std::string> name;
};

// "rsub"/"rcan" (to neighbors: hop) and "lsub"/"lcan" (to local networks: exptr).
struct Subscription {
    Kind kind = Kind::Rsub;
    zinq_u8 hop = 0;
    std::string exptr;
    std::vector<std::string> subjects;
    std::vector<std::string> sources;
};

// One message read: the kind and the record of that kind.
struct ProtocolMessage {
    Kind kind = Kind::Unknown;
    std::string rtype;
    Hello hello;
    Links links;
    Psrc psrc;
    Identity identity;
    TradeList tradeList;
    SubscriptionRequest request;
    Subscription subscription;
    // Data: the frame as it came and its send subject.
    std::vector<zinq_u8> frame;
    std::string subject;
};

enum class FrameResult {
    Ok,      // *out holds the message
    Refused, // not a frame: empty, partial header, bad magic, wrong size, too large
    Dropped, // a frame, but with counts or lengths no router sends
};

// One frame as a neighbor's link takes it: a data message is the message made from the frame
// and its send subject (all that forwarding needs, made once); any other kind is its record.
struct TakenFrame {
    Kind kind = Kind::Unknown;
    MsgPtr data;         // Data
    std::string subject; // Data
    std::unique_ptr<ProtocolMessage> record; // every other kind; on Dropped, its kind and rtype
};

// Reads one frame. On Refused and Dropped *reason says why (a sentence without final period).
FrameResult decodeFrame(const zinq_u8 *bytes, size_t size, ProtocolMessage *out,
                        std::string *reason);
// The same checks and results, a data frame taken as its message.
FrameResult takeFrame(const zinq_u8 *bytes, size_t size, TakenFrame *out, std::string *reason);
// The same for a message the link queue already made (envelope or data view).
FrameResult decodeMessage(zinqMsg message, ProtocolMessage *out, std::string *reason);

// Builders: a new message with the send subject and the fields of the kind (destroy it with
// zinqMsg_Destroy). *out is written only on success.
zinq_status buildHello(const Hello &hello, zinqMsg *out);
zinq_status buildLinks(const Links &links, zinqMsg *out);
zinq_status buildPsrc(const Psrc &psrc, zinqMsg *out);
zinq_status buildIdentity(const Identity &identity, zinqMsg *out);
zinq_status buildTradeList(const TradeList &list, zinqMsg *out);
zinq_status buildSubscriptionRequest(const SubscriptionRequest &request, zinqMsg *out);
zinq_status buildSubscription(const Subscription &subscription, zinqMsg *out);
// One "link" sub-message, for the send cycle that counts the encoded size of each.
zinq_status buildLinkRecord(const LinkRecord &record, zinqMsg *out);

// The bytes of a built message as they go to a neighbor (the envelope form); for tests and
// the fuzz seeds. The message must be in its data view, as the builders leave it and as
// forwarding turns a received one: a message in its whole view (just made from a frame, or
// switched there to read routing fields) is taken as plain and framed as the "data" of a new
// envelope, not as the frame it came from.
zinq_status frameBytes(zinqMsg message, std::vector<zinq_u8> *out);

const char *kindName(Kind kind);

} // namespace qzrd
