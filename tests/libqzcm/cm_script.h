// Certified peers written by hand for the tests: a plain client on the intra-process transport
// that sends crafted control and data messages to a certified transport and records what comes
// back to its inbox, and a listener that records what a certified listener delivers.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libqz/msg/envelope.h"
#include "libqzcm/cm_support.h"
#include "libqzcm/cmlsnpub.h"

namespace zinqtest {

// One message as the script's inbox received it: its code ("cmtyp" of the data or, for data
// resent point to point, of the envelope) and its fields as text, envelope fields under "env.".
struct Seen {
    std::string code;
    std::map<std::string, std::string> fields;
    std::vector<std::string> cmsubs; // every "cmsub" of the data, dotted
    std::string field(const std::string &name) const
    {
        auto at = fields.find(name);
        return at == fields.end() ? "" : at->second;
    }
};

inline std::string fieldText(const zinqMsgField &f)
{
    switch (f.type) {
    case ZINQMSG_STRING: return f.data.str;
    case ZINQMSG_U32: return std::to_string(f.data.u32);
    case ZINQMSG_U64: return std::to_string(f.data.u64);
    case ZINQMSG_SUBJECT: {
        char text[ZINQ_SUBJECT_MAX_TOTAL + 1] = "";
        _zinqSubject_ToString(text, sizeof text, static_cast<const zinq_u8 *>(f.data.buf));
        return text;
    }
    default: return "?";
    }
}

inline void collectFields(zinqMsg msg, const std::string &prefix, Seen &s)
{
    zinq_u32 count = 0;
    zinqMsg_GetNumFields(msg, &count);
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsgField f;
        if (zinqMsg_GetFieldByIndex(msg, &f, i) != ZINQ_OK || f.name == nullptr) continue;
        const std::string name = prefix + f.name;
        if (name == "cmsub") s.cmsubs.push_back(fieldText(f));
        if (s.fields.count(name) == 0) s.fields[name] = fieldText(f);
    }
}

inline Seen readSeen(zinqMsg msg)
{
    Seen s;
    collectFields(msg, "", s);
    zinqMsg envelope = nullptr;
    if (zinqMsg_GetEnvelope(msg, &envelope) == ZINQ_OK) {
        collectFields(envelope, "env.", s);
        zinqMsg_Destroy(envelope);
    }
    s.code = s.field("cmtyp").empty() ? s.field("env.cmtyp") : s.field("cmtyp");
    return s;
}

// A control message to `to` in `name`'s name with `reply` as reply subject: "cmtyp", "cmnam" and
// "cmsub" in the data, the subject as "cmssub" (from a publisher) or "cmlsub" (from a listener)
// in the envelope. The caller adds fields, sends and destroys it.
inline zinqMsg controlMessage(const char *code, const std::string &name, const char *subject,
                              bool publisher, const std::string &to, const std::string &reply)
{
    zinqMsg m = nullptr;
    EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    EXPECT_EQ(zinqMsg_SetSendSubject(m, to.c_str()), ZINQ_OK);
    EXPECT_EQ(zinqMsg_SetReplySubject(m, reply.c_str()), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddStringEx(m, "cmtyp", code, 0), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddStringEx(m, "cmnam", name.c_str(), 0), ZINQ_OK);
    if (subject != nullptr) {
        EXPECT_EQ(zinqMsg_AddStringAsSubjectEx(m, "cmsub", subject, 0), ZINQ_OK);
        EXPECT_EQ(_zinqMsg_ConvertDataToEnvelope(m), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddStringAsSubjectEx(m, publisher ? "cmssub" : "cmlsub", subject, 0),
                  ZINQ_OK);
        EXPECT_EQ(_zinqMsg_ConvertEnvelopeToData(m), ZINQ_OK);
    }
    return m;
}

// A plain client that speaks for a certified name by hand.
class Script {
public:
    Script(zinqQueue queue, std::string name) : queue_(queue), name_(std::move(name))
    {
        char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
        EXPECT_EQ(zinqTransport_CreateInbox(ZINQ_ID_PROCESS_TRANSPORT, text, sizeof text), ZINQ_OK);
        inbox_ = text;
        EXPECT_EQ(zinqEvent_CreateListener(&listener_, queue, onInbox, ZINQ_ID_PROCESS_TRANSPORT,
                                           inbox_.c_str(), this),
                  ZINQ_OK);
    }
    ~Script() { zinqEvent_DestroyEx(listener_, nullptr); }
    Script(const Script &) = delete;
    Script &operator=(const Script &) = delete;

    const std::string &inbox() const { return inbox_; }
    const std::string &name() const { return name_; }

    // A control message to `to`: "cmtyp", "cmnam" and "cmsub" in the data, the subject as
    // "cmssub" (from a publisher) or "cmlsub" (from a listener) in the envelope, the script's
    // inbox as reply subject. The caller adds fields and posts it.
    zinqMsg control(const char *code, const char *subject, bool publisher, const std::string &to)
    {
        zinqMsg m = controlMessage(code, name_, subject, publisher, to, inbox_);
        // An acceptance echoes the "regid" of the last registration request the script
        // received: it answers as the publisher that saw the request.
        if (strcmp(code, "RAC") == 0 && lastRegId_ != 0) {
            EXPECT_EQ(zinqMsg_AddU64Ex(m, "regid", lastRegId_, 0), ZINQ_OK);
        }
        return m;
    }

    // The same with fields: "seql" and "seqh" by the width rule, "regid" as U64 (in place of
    // the echoed one), any other as U32.
    using Fields = std::vector<std::pair<const char *, zinq_u64>>;
    zinqMsg control(const char *code, const char *subject, bool publisher, const std::string &to,
                    const Fields &fields)
    {
        zinqMsg m = control(code, subject, publisher, to);
        for (const auto &[name, value] : fields) {
            if (strcmp(name, "seql") == 0 || strcmp(name, "seqh") == 0) {
                EXPECT_EQ(_zinqcm_AddSeqno(m, name, value), ZINQ_OK);
            } else if (strcmp(name, "regid") == 0) {
                (void)zinqMsg_RemoveFieldEx(m, name, 0);
                EXPECT_EQ(zinqMsg_AddU64Ex(m, name, value, 0), ZINQ_OK);
            } else {
                EXPECT_EQ(zinqMsg_AddU32Ex(m, name, static_cast<zinq_u32>(value), 0), ZINQ_OK);
            }
        }
        return m;
    }

    // The "regid" of the last registration request received; 0 before the first.
    zinq_u64 lastRegId() const { return lastRegId_; }

    // Certified data as a publisher sends it: the certified fields in the envelope.
    zinqMsg data(const char *subject, zinq_u64 seql, zinq_u32 crt)
    {
        zinqMsg m = nullptr;
        EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        EXPECT_EQ(zinqMsg_SetSendSubject(m, subject), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddStringEx(m, "x", "v", 0), ZINQ_OK);
        EXPECT_EQ(_zinqMsg_ConvertDataToEnvelope(m), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddStringEx(m, "cmtyp", "DAT", 0), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddStringEx(m, "cmnam", name_.c_str(), 0), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddStringAsSubjectEx(m, "cmret", inbox_.c_str(), 0), ZINQ_OK);
        EXPECT_EQ(_zinqcm_AddSeqno(m, "seql", seql), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddU32Ex(m, "cmttl", 0, 0), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddU32Ex(m, "crt", crt, 0), ZINQ_OK);
        EXPECT_EQ(_zinqMsg_ConvertEnvelopeToData(m), ZINQ_OK);
        return m;
    }

    static void post(zinqMsg m)
    {
        _zinqMsg_ClearEnvelopeCheck(m);
        EXPECT_EQ(zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, m), ZINQ_OK);
        zinqMsg_Destroy(m);
    }

    // Everything the certified transport of `cmName` had queued before this call has been
    // handled: a search for it is answered from its control queue, behind what came before.
    void barrier(const std::string &cmName)
    {
        zinqMsg m = nullptr;
        EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        EXPECT_EQ(zinqMsg_SetSendSubject(m, ("_QZCM.SEARCH." + cmName).c_str()), ZINQ_OK);
        EXPECT_EQ(zinqMsg_SetReplySubject(m, inbox_.c_str()), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddStringEx(m, "cmtyp", "ANR", 0), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddStringEx(m, "cmnam", ("BARRIER." + name_).c_str(), 0), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddStringEx(m, "cmdes", cmName.c_str(), 0), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddU32Ex(m, "cmflg", 0, 0), ZINQ_OK);
        const size_t before = count("ANN");
        post(m);
        EXPECT_TRUE(dispatchUntil(queue_, [&] { return count("ANN") > before; }));
    }

    size_t count(const std::string &code) const
    {
        size_t n = 0;
        for (const auto &s : seen) n += s.code == code ? 1 : 0;
        return n;
    }
    // The messages of one code, oldest first.
    std::vector<Seen> of(const std::string &code) const
    {
        std::vector<Seen> found;
        for (const auto &s : seen)
            if (s.code == code) found.push_back(s);
        return found;
    }
    // The codes received, in order, without barrier answers.
    std::vector<std::string> codes() const
    {
        std::vector<std::string> out;
        for (const auto &s : seen)
            if (s.code != "ANN") out.push_back(s.code);
        return out;
    }
    bool waitFor(const std::string &code, size_t n = 1, double seconds = 20)
    {
        return dispatchUntil(queue_, [&] { return count(code) >= n; }, seconds);
    }

    std::vector<Seen> seen;

private:
    static void onInbox(zinqEvent, zinqMsg msg, void *closure)
    {
        auto self = static_cast<Script *>(closure);
        self->seen.push_back(readSeen(msg));
        if (self->seen.back().code == "RRQ") {
            zinq_u64 id = 0;
            if (zinqMsg_GetU64Ex(msg, "regid", &id, 0) == ZINQ_OK) self->lastRegId_ = id;
        }
    }

    zinqQueue queue_;
    std::string name_, inbox_;
    zinqEvent listener_ = 0;
    zinq_u64 lastRegId_ = 0;
};

// What a certified listener delivered: subject, sender and sequence number of each message;
// with explicit confirmation the messages are kept for the test to confirm.
struct Delivered {
    std::string subject, sender;
    zinq_u64 seq = 0;
};

class Receiver {
public:
    ~Receiver()
    {
        for (zinqMsg m : kept) zinqMsg_Destroy(m);
    }
    static void onMessage(zinqcmEvent event, zinqMsg msg, void *closure)
    {
        auto self = static_cast<Receiver *>(closure);
        Delivered d;
        const char *text = "";
        if (zinqMsg_GetSendSubject(msg, &text) == ZINQ_OK) d.subject = text;
        if (zinqMsg_GetCMSender(msg, &text) == ZINQ_OK) d.sender = text;
        zinqMsg_GetCMSequence(msg, &d.seq);
        self->got.push_back(d);
        self->lastEvent = event;
        if (self->keep && zinqMsg_Detach(msg) == ZINQ_OK) self->kept.push_back(msg);
        if (self->then) self->then(event, msg);
    }
    std::vector<zinq_u64> seqs() const
    {
        std::vector<zinq_u64> out;
        for (const auto &d : got) out.push_back(d.seq);
        return out;
    }
    zinqMsg keptOf(zinq_u64 seq) const
    {
        for (zinqMsg m : kept) {
            zinq_u64 s = 0;
            if (zinqMsg_GetCMSequence(m, &s) == ZINQ_OK && s == seq) return m;
        }
        return nullptr;
    }

    std::vector<Delivered> got;
    bool keep = false;
    std::vector<zinqMsg> kept;
    zinqcmEvent lastEvent = 0;
    std::function<void(zinqcmEvent, zinqMsg)> then;
};

// The record of a listener's publisher, looked at under the transport's lock.
inline _zinqcmPub publisherOf(_zinqcmTransport cm, const char *subject, const char *name)
{
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (_zinqSubject_InitFromString(wire, sizeof wire, subject) < 0) return nullptr;
    _zinqcmSub sub = _zinqcm_FindSubscription(cm, wire);
    return sub != nullptr ? _zinqcmSub_FindPublisher(sub, name) : nullptr;
}

} // namespace zinqtest
