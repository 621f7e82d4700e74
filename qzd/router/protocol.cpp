// The routers' protocol messages: builders and the checked reader.
#include "qzd/router/protocol.h"

#include <cstring>
#include <memory>

#include "libqz/base/buffer.h"
#include "libqz/base/byteorder.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/msg/msgdata.h"
#include "libqz/subject/subject.h"
#include "qzd/router/msgptr.h"

namespace qzrd {
namespace {

// Room for the fields of a new protocol message; it grows when needed.
constexpr zinq_u32 kBuildRoom = 612;
// The magic stands at offset 4 of a frame, right behind the four-byte length that takeFrame reads
// at offset 0.
constexpr zinq_u8 kFrameMagic[4] = {0x99, 0x55, 0xEE, 0xAA};

// Makes a message that already carries the protocol subject and its "rtype", the two things
// takeFrame and decodeMessage sort incoming messages by. *out is set only on success.
zinq_status newMessage(const char *rtype, MsgPtr *out)
{
    zinqMsg m = nullptr;
    if (zinq_status s = zinqMsg_CreateEx(&m, kBuildRoom); s != ZINQ_OK) return s;
    // From here on every early return destroys the half-built message through `owned`, so the
    // failure paths below need no cleanup of their own.
    MsgPtr owned(m);
    if (zinq_status s = zinqMsg_SetSendSubject(m, kProtocolSubject); s != ZINQ_OK) return s;
    if (zinq_status s = zinqMsg_AddStringEx(m, "rtype", rtype, 0); s != ZINQ_OK) return s;
    *out = std::move(owned);
    return ZINQ_OK;
}

// A chain of adds that stops at the first failure.
struct Adder {
    // Borrowed, not owned: the MsgPtr beside the Adder in each builder has to outlive the last
    // add.
    zinqMsg m;
    // Keeps the first failure. Later adds are skipped and leave it as it is, so a builder can
    // chain all its fields and have the status looked at once, in finish.
    zinq_status status = ZINQ_OK;
    Adder &str(const char *name, const std::string &v)
    {
        if (status == ZINQ_OK) status = zinqMsg_AddStringEx(m, name, v.c_str(), 0);
        return *this;
    }
    Adder &u32(const char *name, zinq_u32 v)
    {
        if (status == ZINQ_OK) status = zinqMsg_AddU32Ex(m, name, v, 0);
        return *this;
    }
    Adder &u8(const char *name, zinq_u8 v)
    {
        if (status == ZINQ_OK) status = zinqMsg_AddU8Ex(m, name, v, 0);
        return *this;
    }
    Adder &f64(const char *name, zinq_f64 v)
    {
        if (status == ZINQ_OK) status = zinqMsg_AddF64Ex(m, name, v, 0);
        return *this;
    }
    Adder &port(const char *name, zinq_ipport16 v)
    {
        if (status == ZINQ_OK) status = zinqMsg_AddIPPort16Ex(m, name, v, 0);
        return *this;
    }
    Adder &addr(const char *name, zinq_ipaddr32 v)
    {
        if (status == ZINQ_OK) status = zinqMsg_AddIPAddr32Ex(m, name, v, 0);
        return *this;
    }
    Adder &subject(const char *name, const std::string &v)
    {
        // Goes in as a subject field, not a string, because subjectFieldText accepts nothing but
        // ZINQMSG_SUBJECT on the reading side.
        if (status == ZINQ_OK) status = zinqMsg_AddStringAsSubjectEx(m, name, v.c_str(), 0);
        return *this;
    }
    Adder &u32s(const char *name, const std::vector<zinq_u32> &v)
    {
        if (status == ZINQ_OK)
            status = zinqMsg_AddU32ArrayEx(m, name, v.data(), static_cast<zinq_u32>(v.size()), 0);
        return *this;
    }
    Adder &msg(const char *name, zinqMsg v)
    {
        if (status == ZINQ_OK) status = zinqMsg_AddMsgEx(m, name, v, 0);
        return *this;
    }
};

// Last step of every builder. `built` is taken by value, so on a failed chain it destroys the
// message as it goes and *out stays untouched; on success the caller owns *out and has to destroy
// it.
zinq_status finish(MsgPtr built, const Adder &add, zinqMsg *out)
{
    if (add.status != ZINQ_OK) return add.status;
    *out = built.release();
    return ZINQ_OK;
}

// ---- reading ----

// Why a message is dropped; the first reason wins.
struct Reader {
    // May be null; a drop then still counts and only its text is lost.
    std::string *reason;
    bool dropped = false;
    // Only marks the message. The reading code has to return or check `dropped` itself, and
    // decodeMessage turns the mark into FrameResult::Dropped at the end.
    void drop(const std::string &why)
    {
        if (!dropped && reason != nullptr) *reason = why;
        dropped = true;
    }
};

// A string field's text; absent or another type: nullopt. A text longer than `limit` or
// without its terminating NUL drops the message.
std::optional<std::string> readText(zinqMsg m, const char *name, zinq_u32 limit, Reader &r)
{
    zinqMsgField f{};
    if (zinqMsg_GetFieldEx(m, name, &f, 0) != ZINQ_OK || f.type != ZINQMSG_STRING) return {};
    // The size counts the terminating NUL, so a valid empty text has size 1. Size 0 has to be
    // ruled out first, or the index size - 1 would wrap around.
    if (f.size == 0 || f.data.str == nullptr || f.data.str[f.size - 1] != '\0') {
        r.drop(std::string("field \"") + name + "\" is no terminated text");
        return {};
    }
    // The limit leaves the NUL out: with a limit of 63, a field of size 64 passes, and one of size
    // 65 drops the message as "64 bytes long".
    if (f.size - 1 > limit) {
        r.drop(std::string("field \"") + name + "\" is " + std::to_string(f.size - 1) +
               " bytes long");
        return {};
    }
    // Copied out, since the field's data belongs to the message and the caller's result outlives
    // it.
    return std::string(f.data.str, f.size - 1);
}

// Reads one number or address through the zinqMsg getter handed in. Any status but ZINQ_OK counts
// as absent, so a field the getter cannot deliver as T falls back to the caller's default and does
// not drop the message, unlike an overlong text in readText.
template <typename T, typename Get>
std::optional<T> readScalar(zinqMsg m, const char *name, Get get)
{
    T v{};
    if (get(m, name, &v, 0) != ZINQ_OK) return {};
    return v;
}

std::optional<zinq_u32> readU32(zinqMsg m, const char *name)
{
    return readScalar<zinq_u32>(m, name, zinqMsg_GetU32Ex);
}

std::optional<zinq_u8> readU8(zinqMsg m, const char *name)
{
    return readScalar<zinq_u8>(m, name, zinqMsg_GetU8Ex);
}

// The text of a subject field taken by position.
bool subjectFieldText(const zinqMsgField &f, std::string *out)
{
    // The type is checked before the buffer is read as a subject, because the cast below would
    // otherwise walk over the bytes of some other field type. On false *out is unchanged, and the
    // caller words the reason for the drop.
    if (f.type != ZINQMSG_SUBJECT || f.data.buf == nullptr) return false;
    char text[512];
    if (_zinqSubject_ToString(text, sizeof text, static_cast<const zinq_u8 *>(f.data.buf)) ==
        nullptr)
        return false;
    *out = text;
    return true;
}

// The text of a string field taken by position, bounded.
bool fieldText(const zinqMsgField &f, zinq_u32 limit, std::string *out)
{
    // Same test as in readText, but without a Reader: a false result leaves the decision and the
    // wording to the caller. The size is tested before it is used to index the last byte.
    if (f.type != ZINQMSG_STRING || f.size == 0 || f.data.str == nullptr ||
        f.data.str[f.size - 1] != '\0' || f.size - 1 > limit)
        return false;
    out->assign(f.data.str, f.size - 1);
    return true;
}

bool sameName(const zinqMsgField &f, const char *name)
{
    return f.name != nullptr && strcmp(f.name, name) == 0;
}

// Calls each(field, index) for every field by position, with the references each takes given
// back after it. Stops when each returns false.
template <typename Each> void forEachField(zinqMsg m, Each each)
{
    // The count is taken once, so `each` must not add or remove fields. If it cannot be had, no
    // field is visited and the caller sees the same as for an empty message.
    zinq_u32 count = 0;
    if (zinqMsg_GetNumFields(m, &count) != ZINQ_OK) return;
    for (zinq_u32 i = 0; i < count; ++i) {
        // Marking and clearing field by field keeps references from piling up over a message with
        // many fields. It also means that the field, and a sub-message taken from it, may be used
        // only inside `each`; whatever has to last is copied there. Calls nest, as when readPsrc
        // walks the subjects of a source record.
        if (zinqMsg_MarkReferences(m) != ZINQ_OK) return;
        zinqMsgField f{};
        bool go = true;
        // A field that cannot be got is passed over, and the walk goes on.
        if (zinqMsg_GetFieldByIndex(m, &f, i) == ZINQ_OK) go = each(f, i);
        // Comes before the test of `go`, so that a walk that is stopped early gives its references
        // back too.
        zinqMsg_ClearReferences(m);
        if (!go) return;
    }
}

// Reads one address list and adds its length to *total, which the caller shares between lists so
// that the bound holds for the whole hello: after 3 addresses in "bi", 2 in "wi" are checked as 5.
// An absent list gives nullopt and adds nothing.
std::optional<std::vector<zinq_u32>> readAddresses(zinqMsg m, const char *name, zinq_u32 *total,
                                                   Reader &r)
{
    const zinq_u32 *a = nullptr;
    zinq_u32 n = 0;
    if (zinqMsg_GetU32ArrayEx(m, name, &a, &n, 0) != ZINQ_OK) return {};
    *total += n;
    if (*total > kMaxAddressesPerHello) {
        r.drop("a hello with " + std::to_string(*total) + " router addresses");
        return {};
    }
    // The array lies inside the message, so the addresses are copied before decodeMessage clears
    // the references.
    return std::vector<zinq_u32>(a, a + n);
}

// Fills the hello field by field without stopping at a drop: the first reason stays in the Reader,
// and decodeMessage throws the partly filled record away. Optional members keep "absent" apart
// from a value, while the others take the defaults given here. A missing name becomes empty and is
// no reason to drop.
void readHello(zinqMsg m, Hello *h, Reader &r)
{
    h->name = readText(m, "name", kMaxNodeNameLength, r).value_or("");
    h->host = readText(m, "host", 255, r);
    h->port = readScalar<zinq_ipport16>(m, "port", zinqMsg_GetIPPort16Ex);
    h->hshost = readText(m, "hshost", 255, r);
    h->hsport = readScalar<zinq_ipport16>(m, "hsport", zinqMsg_GetIPPort16Ex);
    h->inst = readU32(m, "inst").value_or(0);
    h->vmaj = readU32(m, "vmaj").value_or(6);
    h->vmin = readU32(m, "vmin").value_or(6);
    h->vupd = readU32(m, "vupd").value_or(0);
    h->zcpr = readU32(m, "zcpr").value_or(0);
    h->up = readScalar<zinq_f64>(m, "up", zinqMsg_GetF64Ex).value_or(0);
    h->prio = readU32(m, "prio");
    h->dr = readText(m, "dr", kMaxNodeNameLength, r);
    h->lname = readText(m, "lname", kMaxNodeNameLength, r);
    h->sid = readScalar<zinq_ipaddr32>(m, "sid", zinqMsg_GetIPAddr32Ex);
    zinq_u32 total = 0;
    h->bi = readAddresses(m, "bi", &total, r);
    h->wi = readAddresses(m, "wi", &total, r);
}

// Collects the repeated "link" fields, each a sub-message of its own. Fields of other names are
// passed over, but a "link" of the wrong type, or one without both its nodes, drops the whole
// message and not just that record.
void readLinks(zinqMsg m, Links *l, Reader &r)
{
    l->stype = readU8(m, "stype").value_or(0);
    forEachField(m, [&](const zinqMsgField &f, zinq_u32) {
        if (!sameName(f, "link")) return true;
        if (f.type != ZINQMSG_MSG) {
            r.drop("a \"link\" field that is no message");
            return false;
        }
        // Tested before the record is read, so exactly kMaxRecordsPerMessage records are accepted
        // and the next one drops the message.
        if (l->links.size() == kMaxRecordsPerMessage) {
            r.drop("more than " + std::to_string(kMaxRecordsPerMessage) + " link records");
            return false;
        }
        LinkRecord rec;
        zinqMsg sub = f.data.msg;
        auto start = readText(sub, "start", kMaxNodeNameLength, r);
        auto end = readText(sub, "end", kMaxNodeNameLength, r);
        // readText gives nullopt both for an absent field and for a bad one. Looking at `dropped`
        // first ends the walk at once for a bad text; what is left for the next test is a node
        // that is truly missing.
        if (r.dropped) return false;
        if (!start || !end) {
            r.drop("a link record without its nodes");
            return false;
        }
        rec.start = *start;
        rec.end = *end;
        // Numbers missing from a record do not drop it: seqno and age read as 0, cost as 1000.
        rec.seqno = readU32(sub, "seqno").value_or(0);
        rec.age = readU32(sub, "age").value_or(0);
        rec.cost = readU32(sub, "cost").value_or(1000);
        l->links.push_back(std::move(rec));
        return true;
    });
}

// Subject fields named `name` of m, appended to out, bounded by *budget in all.
bool readSubjects(zinqMsg m, const char *name, std::vector<std::string> *out, zinq_u32 *budget,
                  Reader &r)
{
    // forEachField returns nothing, so the callback leaves its outcome here. `return ok = false`
    // both records the failure and ends the walk.
    bool ok = true;
    forEachField(m, [&](const zinqMsgField &f, zinq_u32) {
        if (!sameName(f, name)) return true;
        std::string text;
        if (!subjectFieldText(f, &text)) {
            r.drop(std::string("a \"") + name + "\" field that is no subject");
            return ok = false;
        }
        // *budget is what is left of the allowance, lowered once per accepted subject. With 1
        // left, the next subject passes and leaves 0, and the one after it drops the message.
        if (*budget == 0) {
            r.drop("more than " + std::to_string(kMaxSubjectsPerMessage) + " subjects");
            return ok = false;
        }
        --*budget;
        out->push_back(std::move(text));
        return true;
    });
    return ok;
}

// Reads the repeated "src" sub-messages, each with a node name and its "esubj" subjects. Two
// bounds apply: one on the number of records, one on the subjects.
void readPsrc(zinqMsg m, Psrc *p, Reader &r)
{
    p->stype = readU8(m, "stype").value_or(0);
    // One budget for all sources together, handed on to readSubjects for each record. Many sources
    // with few subjects each thus meet the same limit as one source with many.
    zinq_u32 budget = kMaxSubjectsPerMessage;
    forEachField(m, [&](const zinqMsgField &f, zinq_u32) {
        if (!sameName(f, "src")) return true;
        if (f.type != ZINQMSG_MSG) {
            r.drop("a \"src\" field that is no message");
            return false;
        }
        if (p->sources.size() == kMaxRecordsPerMessage) {
            r.drop("more than " + std::to_string(kMaxRecordsPerMessage) + " source records");
            return false;
        }
        SourceRecord rec;
        zinqMsg sub = f.data.msg;
        auto name = readText(sub, "name", kMaxNodeNameLength, r);
        if (r.dropped) return false;
        if (!name) {
            r.drop("a source record without its node");
            return false;
        }
        rec.name = *name;
        rec.seqno = readU32(sub, "seqno").value_or(0);
        rec.age = readU32(sub, "age").value_or(0);
        // readSubjects has already given its reason to the Reader; returning false only stops the
        // outer walk.
        if (!readSubjects(sub, "esubj", &rec.subjects, &budget, r)) return false;
        p->sources.push_back(std::move(rec));
        return true;
    });
}

// String fields named `name`, bounded.
void readNames(zinqMsg m, const char *name, std::vector<std::string> *out, Reader &r)
{
    forEachField(m, [&](const zinqMsgField &f, zinq_u32) {
        // A field of that name but of another type is passed over, not dropped as in readLinks.
        // Only a string that fails the test in fieldText, or one name too many, drops the message.
        if (!sameName(f, name) || f.type != ZINQMSG_STRING) return true;
        std::string text;
        if (!fieldText(f, kMaxNodeNameLength, &text)) {
            r.drop(std::string("a \"") + name + "\" text that is unterminated or too long");
            return false;
        }
        if (out->size() == kMaxNamesPerMessage) {
            r.drop("more than " + std::to_string(kMaxNamesPerMessage) + " names");
            return false;
        }
        out->push_back(std::move(text));
        return true;
    });
}

void readIdentity(zinqMsg m, Identity *id, Reader &r)
{
    id->hop = readU8(m, "hop").value_or(0);
    id->rid = readU32(m, "rid").value_or(0);
    id->up = readU32(m, "up").value_or(0);
    readNames(m, "name", &id->names, r);
    zinqMsgField f{};
    // The guid is taken only as an array of exactly two 64-bit numbers; f.size is the size of one
    // element here and f.count their number. With any other shape the guid stays unset and the
    // message is still accepted.
    if (zinqMsg_GetFieldEx(m, "guid", &f, 0) == ZINQ_OK && f.type == ZINQMSG_U64ARRAY && f.count == 2 &&
        f.size == sizeof(zinq_u64) && f.data.buf != nullptr) {
        std::array<zinq_u64, 2> g;
        // Copied bytewise into a local array, which needs no alignment of the message's buffer.
        memcpy(g.data(), f.data.buf, sizeof g);
        id->guid = g;
    }
}

// Reads exports and imports in one walk, since a weight belongs to an import only by its place in
// the message. Both kinds of subject draw on the same budget.
void readTradeList(zinqMsg m, TradeList *t, Reader &r)
{
    t->lname = readText(m, "lname", kMaxNodeNameLength, r).value_or("");
    t->stype = readU8(m, "stype").value_or(0);
    zinq_u32 budget = kMaxSubjectsPerMessage;
    // True only while the field just read was an accepted "isubj". It guards imports.back(), which
    // therefore has an element whenever a weight is stored.
    bool pendingImport = false;
    forEachField(m, [&](const zinqMsgField &f, zinq_u32) {
        const bool exp = sameName(f, "esubj"), imp = sameName(f, "isubj");
        // With the fields isubj A, iw8 5, isubj B, import A gets weight 5 and B keeps the default
        // 10. With isubj A, esubj X, iw8 5, the weight comes too late: A keeps 10 and the 5 is
        // ignored.
        if (pendingImport && sameName(f, "iw8") && f.type == ZINQMSG_U32) {
            t->imports.back().weight = f.data.u32;
            pendingImport = false;
            return true;
        }
        // Any other field, even one of an unknown name, ends the chance of a weight for the import
        // before it.
        pendingImport = false;
        if (!exp && !imp) return true;
        std::string text;
        if (!subjectFieldText(f, &text)) {
            r.drop(std::string("a \"") + (exp ? "esubj" : "isubj") + "\" field that is no subject");
            return false;
        }
        // The decrement also happens at 0 and wraps the counter, which has no effect because the
        // walk ends right there.
        if (budget-- == 0) {
            r.drop("more than " + std::to_string(kMaxSubjectsPerMessage) + " subjects");
            return false;
        }
        if (exp) {
            t->exports.push_back(std::move(text));
        } else {
            // The weight 10 stands unless an "iw8" follows directly.
            t->imports.push_back({std::move(text), 10});
            pendingImport = true;
        }
        return true;
    });
}

// One reader for all four subscription kinds. It takes both "hop" and "exptr", though
// buildSubscription writes just one of them, so the other reads as 0 or as an empty text.
void readSubscription(zinqMsg m, Subscription *s, Reader &r)
{
    s->hop = readU8(m, "hop").value_or(0);
    s->exptr = readText(m, "exptr", kMaxNodeNameLength, r).value_or("");
    zinq_u32 budget = kMaxSubjectsPerMessage;
    readSubjects(m, "sub", &s->subjects, &budget, r);
    // Skipped after a drop, as the record is thrown away then anyway.
    if (!r.dropped) readNames(m, "src", &s->sources, r);
}

struct KindName {
    const char *rtype;
    Kind kind;
};
// Read in both directions: messageKindOf goes from the text to the kind, and kindName goes back
// for the builder of subscriptions. A new kind with a fixed "rtype" needs its row here and a case
// in decodeMessage.
constexpr KindName kKinds[] = {
    {"hello", Kind::Hello}, {"links", Kind::Links}, {"rsub", Kind::Rsub},
    {"rcan", Kind::Rcan},   {"lsub", Kind::Lsub},   {"lcan", Kind::Lcan},
    {"psrc", Kind::Psrc},   {"tlst", Kind::Tlst},   {"sreq", Kind::Sreq},
};

Kind messageKindOf(const std::string &rtype)
{
    for (const auto &k : kKinds)
        if (rtype == k.rtype) return k.kind;
    // Tested after the table, so an exact name wins over the prefix. compare looks at no more than
    // two characters and copes with shorter texts: "f" does not match, "f_" alone does.
    if (rtype.compare(0, 2, "f_") == 0) return Kind::Flooded;
    return Kind::Unknown;
}

} // namespace

// For kinds outside the table the result is a label and not an "rtype": Flooded gives "flooded",
// and Data gives "unknown" like the rest. The real "rtype" of a flooded message is kept in
// Identity::rtype.
const char *kindName(Kind kind)
{
    for (const auto &k : kKinds)
        if (k.kind == kind) return k.rtype;
    return kind == Kind::Flooded ? "flooded" : "unknown";
}

// Decodes in two passes: a look for an envelope, then the fields. Refused means that the message
// could not be read at all, Dropped that a field broke a rule or "rtype" is missing. An "rtype"
// nobody knows is Ok with Kind::Unknown, so the caller has to look at the kind as well.
FrameResult decodeMessage(zinqMsg m, ProtocolMessage *out, std::string *reason)
{
    Reader r{reason};
    *out = ProtocolMessage{};
    // A message that came as an envelope is read in its data view.
    zinqMsgField data{};
    if (zinqMsg_MarkReferences(m) != ZINQ_OK) {
        if (reason != nullptr) *reason = "the message cannot be read";
        return FrameResult::Refused;
    }
    const bool envelope = zinqMsg_GetFieldEx(m, "data", &data, 0) == ZINQ_OK &&
                          data.type == ZINQMSG_MSG;
    // The look at "data" is over, and its references go before the conversion below changes how
    // the message is read.
    zinqMsg_ClearReferences(m);
    if (envelope && _zinqMsg_ConvertEnvelopeToData(m) != ZINQ_OK) {
        if (reason != nullptr) *reason = "an envelope that is no envelope";
        return FrameResult::Refused;
    }
    if (zinqMsg_MarkReferences(m) != ZINQ_OK) {
        if (reason != nullptr) *reason = "the message cannot be read";
        return FrameResult::Refused;
    }
    // When this read fails or finds nothing, out->rtype and out->kind keep their initial values,
    // and the caller learns no more than the reason.
    auto rtype = readText(m, "rtype", 63, r);
    if (!r.dropped && !rtype) r.drop("no \"rtype\"");
    if (!r.dropped) {
        out->rtype = *rtype;
        out->kind = messageKindOf(out->rtype);
        switch (out->kind) {
        case Kind::Hello: readHello(m, &out->hello, r); break;
        case Kind::Links: readLinks(m, &out->links, r); break;
        case Kind::Psrc: readPsrc(m, &out->psrc, r); break;
        case Kind::Tlst: readTradeList(m, &out->tradeList, r); break;
        case Kind::Sreq:
            out->request.name = readText(m, "name", kMaxNodeNameLength, r);
            break;
        case Kind::Data: break; // never a kind of "rtype"
        case Kind::Rsub:
        case Kind::Rcan:
        case Kind::Lsub:
        case Kind::Lcan:
            out->subscription.kind = out->kind;
            readSubscription(m, &out->subscription, r);
            break;
        case Kind::Flooded:
            // The full "rtype" is kept, as Kind::Flooded covers every name with the prefix and
            // buildIdentity needs the exact one to write the message again.
            out->identity.rtype = out->rtype;
            readIdentity(m, &out->identity, r);
            break;
        case Kind::Unknown: break;
        }
    }
    // By now the readers have copied everything they keep into *out, so nothing in it points into
    // the message.
    zinqMsg_ClearReferences(m);
    if (r.dropped) {
        // A dropped message hands on only its "rtype" and kind, enough to say what was dropped.
        // Fields read before the drop are not passed on half filled.
        ProtocolMessage empty;
        empty.rtype = out->rtype;
        empty.kind = out->kind;
        *out = std::move(empty);
        return FrameResult::Dropped;
    }
    return FrameResult::Ok;
}

// Takes exactly one whole frame and sorts it into data, kept as a message, or a protocol record,
// decoded. The checks run from the cheapest up, and nothing is allocated until length and magic
// agree. A refusal before the sorting leaves *out untouched.
FrameResult takeFrame(const zinq_u8 *bytes, size_t size, TakenFrame *out, std::string *reason)
{
    auto refuse = [&](const std::string &why) {
        if (reason != nullptr) *reason = why;
        return FrameResult::Refused;
    };
    if (size == 0 || bytes == nullptr) return refuse("an empty frame");
    // Has to come before the lines below, which read the length at offset 0 and the magic at
    // offset 4.
    if (size < kFrameHeaderSize)
        return refuse("a partial frame header of " + std::to_string(size) + " bytes");
    if (memcmp(bytes + 4, kFrameMagic, sizeof kFrameMagic) != 0)
        return refuse("a frame without the magic bytes");
    // The declared length has to equal the bytes given: 100 declared with 104 held is refused, as
    // is 104 declared with 100 held. Since both are then within a zinq_u32, the cast of `size`
    // below loses nothing.
    const zinq_u32 declared = _zinq_get_u32(bytes);
    if (declared > kMaxFrameSize || size > kMaxFrameSize)
        return refuse("a frame of " + std::to_string(declared > size ? declared : size) +
                      " bytes, above the largest message");
    if (declared < kFrameHeaderSize || declared != size)
        return refuse("a frame that declares " + std::to_string(declared) + " bytes and holds " +
                      std::to_string(size));
    _zinqBuffer buffer = _zinqBuffer_Create(static_cast<zinq_u32>(size));
    if (buffer == nullptr) return refuse("no memory for the frame");
    memcpy(buffer->data, bytes, size);
    zinqMsg m = nullptr;
    zinq_status s = _zinqMsg_CreateFromBuffer(&m, buffer, 0);
    // This function's own hold on the buffer ends here, before the status is looked at, so the
    // failure path gives it up too.
    _zinqBuffer_Release(buffer);
    if (s != ZINQ_OK) return refuse("a frame that is no message");
    // Data: a subject that is not the protocol's. The message made here is the one forwarded.
    if (const zinq_u8 *subject = _zinqMsg_GetSubjectLight(m); subject != nullptr) {
        // A message with no subject, or with one that does not turn into text, is not data either:
        // it goes on to decodeMessage, which judges it by its "rtype".
        char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
        if (_zinqSubject_ToString(text, sizeof text, subject) != nullptr &&
            strcmp(text, kProtocolSubject) != 0 && strcmp(text, kShortProtocolSubject) != 0) {
            *out = TakenFrame{};
            out->kind = Kind::Data;
            // `data` takes the message over, which is why this path has no release, while the
            // protocol path below releases it after decoding.
            out->data.reset(m);
            out->subject = text;
            return FrameResult::Ok;
        }
    }
    *out = TakenFrame{};
    out->record = std::make_unique<ProtocolMessage>();
    FrameResult result = decodeMessage(m, out->record.get(), reason);
    _zinqMsg_Release(m);
    // Set for a dropped message too, so the caller can tell which kind was dropped.
    out->kind = out->record->kind;
    return result;
}

// takeFrame with the result as a ProtocolMessage, data included. A record exists whenever decoding
// was tried, even if it ended in Dropped or Refused; after an earlier refusal *out keeps what it
// held.
FrameResult decodeFrame(const zinq_u8 *bytes, size_t size, ProtocolMessage *out,
                        std::string *reason)
{
    TakenFrame taken;
    const FrameResult result = takeFrame(bytes, size, &taken, reason);
    if (taken.record) {
        *out = std::move(*taken.record);
    } else if (result == FrameResult::Ok) {
        *out = ProtocolMessage{};
        out->kind = Kind::Data;
        out->rtype = "data";
        out->subject = std::move(taken.subject);
        // The message in `taken` goes at the end of this function, so the frame is kept as a copy
        // of its bytes.
        out->frame.assign(bytes, bytes + size);
    }
    return result;
}

zinq_status buildHello(const Hello &h, zinqMsg *out)
{
    MsgPtr m;
    if (zinq_status s = newMessage("hello", &m); s != ZINQ_OK) return s;
    Adder add{m.get()};
    add.str("name", h.name).u32("inst", h.inst).u32("vmaj", h.vmaj).u32("vmin", h.vmin);
    add.u32("vupd", h.vupd).u32("zcpr", h.zcpr);
    // Host and port go out as a pair; if one is unset, neither is sent.
    if (h.host && h.port) add.str("host", *h.host).port("port", *h.port);
    if (h.hshost && h.hsport) add.str("hshost", *h.hshost).port("hsport", *h.hsport);
    if (h.prio) add.u32("prio", *h.prio);
    if (h.dr) add.str("dr", *h.dr);
    if (h.lname) add.str("lname", *h.lname);
    if (h.sid) add.addr("sid", *h.sid);
    add.f64("up", h.up);
    // An empty list is left out, so the other side reads it as absent, the same as an unset one.
    if (h.bi && !h.bi->empty()) add.u32s("bi", *h.bi);
    if (h.wi && !h.wi->empty()) add.u32s("wi", *h.wi);
    return finish(std::move(m), add, out);
}

// Makes a bare record without subject or "rtype", as it travels inside a "links" message.
// readLinks asks for both "start" and "end".
zinq_status buildLinkRecord(const LinkRecord &rec, zinqMsg *out)
{
    zinqMsg sub = nullptr;
    if (zinq_status s = zinqMsg_CreateEx(&sub, 128); s != ZINQ_OK) return s;
    MsgPtr owned(sub);
    Adder add{sub};
    add.str("start", rec.start).str("end", rec.end).u32("seqno", rec.seqno);
    add.u32("age", rec.age).u32("cost", rec.cost);
    return finish(std::move(owned), add, out);
}

zinq_status buildLinks(const Links &l, zinqMsg *out)
{
    MsgPtr m;
    if (zinq_status s = newMessage("links", &m); s != ZINQ_OK) return s;
    Adder add{m.get()};
    add.u8("stype", l.stype);
    for (const auto &rec : l.links) {
        if (add.status != ZINQ_OK) break;
        zinqMsg sub = nullptr;
        // The failure of a record becomes the failure of the whole message: finish then returns
        // this status and no list with a gap goes out.
        add.status = buildLinkRecord(rec, &sub);
        if (add.status != ZINQ_OK) break;
        add.msg("link", sub);
        // The record stays this function's own, whether or not the add worked, so it is destroyed
        // on both outcomes.
        zinqMsg_Destroy(sub);
    }
    return finish(std::move(m), add, out);
}

zinq_status buildPsrc(const Psrc &p, zinqMsg *out)
{
    MsgPtr m;
    if (zinq_status s = newMessage("psrc", &m); s != ZINQ_OK) return s;
    Adder add{m.get()};
    add.u8("stype", p.stype);
    for (const auto &rec : p.sources) {
        if (add.status != ZINQ_OK) break;
        zinqMsg sub = nullptr;
        add.status = zinqMsg_CreateEx(&sub, 128);
        if (add.status != ZINQ_OK) break;
        MsgPtr owned(sub);
        Adder inner{sub};
        inner.str("name", rec.name).u32("seqno", rec.seqno).u32("age", rec.age);
        for (const auto &subject : rec.subjects) inner.subject("esubj", subject);
        // Carries a failure inside the record over to the outer chain; the add below then does
        // nothing, and the loop ends at its next test. `owned` destroys the record at the end of
        // each round.
        add.status = inner.status;
        add.msg("src", sub);
    }
    return finish(std::move(m), add, out);
}

zinq_status buildIdentity(const Identity &id, zinqMsg *out)
{
    MsgPtr m;
    if (zinq_status s = newMessage(id.rtype.c_str(), &m); s != ZINQ_OK) return s;
    Adder add{m.get()};
    add.u8("hop", id.hop).u32("rid", id.rid);
    for (const auto &name : id.names) add.str("name", name);
    add.u32("up", id.up);
    // Adder has no method for 64-bit arrays, so the test for an earlier failure is written out
    // here. The two elements match the count that readIdentity asks for.
    if (id.guid && add.status == ZINQ_OK) add.status = zinqMsg_AddU64ArrayEx(m.get(), "guid", id.guid->data(), 2, 0);
    return finish(std::move(m), add, out);
}

zinq_status buildTradeList(const TradeList &t, zinqMsg *out)
{
    MsgPtr m;
    if (zinq_status s = newMessage("tlst", &m); s != ZINQ_OK) return s;
    Adder add{m.get()};
    add.str("lname", t.lname).u8("stype", t.stype);
    for (const auto &subject : t.exports) add.subject("esubj", subject);
    // "iw8" has to follow its "isubj" directly, because readTradeList pairs them by position. It
    // is sent even when the weight equals the reader's default.
    for (const auto &imp : t.imports) add.subject("isubj", imp.subject).u32("iw8", imp.weight);
    return finish(std::move(m), add, out);
}

zinq_status buildSubscriptionRequest(const SubscriptionRequest &req, zinqMsg *out)
{
    MsgPtr m;
    if (zinq_status s = newMessage("sreq", &m); s != ZINQ_OK) return s;
    Adder add{m.get()};
    // Without a name the message holds just its "rtype", and the reader gives the name back as
    // unset.
    if (req.name) add.str("name", *req.name);
    return finish(std::move(m), add, out);
}

zinq_status buildSubscription(const Subscription &s, zinqMsg *out)
{
    const bool neighbor = s.kind == Kind::Rsub || s.kind == Kind::Rcan;
    // Refuses other kinds before anything is built, since kindName would give a mere label as
    // "rtype" for some of them.
    if (!neighbor && s.kind != Kind::Lsub && s.kind != Kind::Lcan) return ZINQ_INVALID_ARG;
    MsgPtr m;
    if (zinq_status st = newMessage(kindName(s.kind), &m); st != ZINQ_OK) return st;
    Adder add{m.get()};
    if (neighbor)
        add.u8("hop", s.hop);
    else
        add.str("exptr", s.exptr);
    for (const auto &subject : s.subjects) add.subject("sub", subject);
    for (const auto &src : s.sources) add.str("src", src);
    return finish(std::move(m), add, out);
}

// Gives the message as the bytes of one frame, in the form takeFrame reads. On failure *out is
// unchanged.
zinq_status frameBytes(zinqMsg message, std::vector<zinq_u8> *out)
{
    if (zinq_status s = _zinqMsg_PrepareEnvelope(message); s != ZINQ_OK) return s;
    const void *bytes = nullptr;
    if (zinq_status s = zinqMsg_GetAsEnvelopeBytes(message, &bytes); s != ZINQ_OK) return s;
    // The frame's length is read from its own first four bytes, the field that takeFrame compares
    // with the size it is given.
    const zinq_u32 size = _zinq_get_u32(static_cast<const zinq_u8 *>(bytes));
    const auto *p = static_cast<const zinq_u8 *>(bytes);
    out->assign(p, p + size);
    return ZINQ_OK;
}

} // namespace qzrd
