// The control vocabulary: codes, builders, the width rule, field readers, the classifier and
// the advisories.
#include "libqzcm/cmproto.h"

#include <sys/random.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>

#include "libqz/base/clock.h"
#include "libqz/base/strings.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/trace.h"
#include "libqz/runtime/advisory.h"
#include "libqz/subject/subject.h"
#include "zinq/transport.h"

// The rows in their fixed order; look-ups scan them front to back.
const _zinqcmMsgTypeRow MapProtoMsg[23] = {
    {"UNK", pmtUnknown},         {"ANN", pmtAnnounce},        {"SAM", pmtCollision},
    {"ANR", pmtAnnounceRequest}, {"RRQ", pmtRegRequest},      {"RAC", pmtRegAccept},
    {"CAN", pmtRegCancel},       {"RUN", pmtRegUnknown},      {"INV", pmtRegInvite},
    {"RDS", pmtRegDisconn},      {"ACC", pmtACC},             {"ACK", pmtACK},
    {"NAK", pmtNAK},             {"RAK", pmtReqACK},          {"DAT", pmtData},
    {"DAP", pmtDataPending},     {"DUN", pmtDataUnavailable}, {"SUN", pmtSubjectUnknown},
    {"CON", pmtRaConnect},       {"DCN", pmtRaDisconnect},    {"STT", pmtRaState},
    {"LSN", pmtRaListen},        {"CLS", pmtRaClose},
};

namespace {

// The same token goes into the advisory builder, the length check and the interest test; if one of
// them used another, the subject that is checked would no longer be the subject that is raised.
constexpr const char *kSource = "QZCM";

// The envelope view of a message for the scope; back to the data view at its end. `ok` tells
// whether the switch worked; the switch back is not checked (a failure leaves the message in
// the envelope view, which the next reader refuses).
class EnvelopeView {
public:
    explicit EnvelopeView(zinqMsg msg) noexcept : msg_(msg)
    {
        // When the switch fails, ok_ stays false and back() leaves the message alone, so a message
        // that never entered the envelope view is not converted back.
        ok_ = _zinqMsg_ConvertDataToEnvelope(msg) == ZINQ_OK;
    }
    ~EnvelopeView() { back(); }
    EnvelopeView(const EnvelopeView &) = delete;
    EnvelopeView &operator=(const EnvelopeView &) = delete;
    bool ok() const noexcept { return ok_; }
    // Can be called before the scope ends by a caller that wants the status of the switch back. It
    // clears ok_ before converting, so the destructor's own call then does nothing and the message
    // is converted back at most once. Without a switch to undo it reports ZINQ_OK.
    zinq_status back() noexcept
    {
        if (!ok_) return ZINQ_OK;
        ok_ = false;
        return _zinqMsg_ConvertEnvelopeToData(msg_);
    }

private:
    zinqMsg msg_;
    bool ok_ = false;
};

// The field of a name with its type, or ZINQ_NOT_FOUND.
zinq_status fieldOf(zinqMsg msg, const char *name, zinqMsgField *field)
{
    zinq_status s = zinqMsg_GetFieldEx(msg, name, field, 0);
    return s == ZINQ_OK ? ZINQ_OK : s == ZINQ_NOT_FOUND ? ZINQ_NOT_FOUND : s;
}

// Whether "_QZ.<class>.QZCM.<name>" is a send subject.
bool advisorySubjectFits(const char *advClass, const char *name)
{
    // The 64 extra bytes hold the fixed parts and the class: "_QZ.", the two dots and "QZCM" take
    // 10, the end mark 1, which leaves 53 characters for advClass.
    char subject[ZINQCM_ADV_NAME_LIMIT + 64];
    _zinq_snprintf(subject, sizeof subject, "_QZ.%s.%s.%s", advClass, kSource, name);
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    const int total = _zinqSubject_InitFromString(wire, sizeof wire, subject);
    // A negative total, meaning the text could not be turned into a subject, counts as not
    // fitting, just like one that is too long.
    return total >= 0 && total <= ZINQCM_SEND_SUBJECT_WIRE;
}

// "<family>.<type>.<last>" cut to ZINQCM_ADV_NAME_LIMIT characters, then to its longest
// beginning that leaves the advisory's subject a send subject (no empty last token): an
// advisory about a long subject is raised with a shortened name rather than not at all.
void formatAdvisoryName(char *out, size_t size, const char *advClass, const char *family,
                        const char *type, const char *last)
{
    char name[ZINQCM_ADV_NAME_LIMIT + 1];
    _zinq_snprintf(name, sizeof name, "%s.%s.%s", family, type, last != nullptr ? last : "");
    size_t length = strlen(name);
    // Each pass removes one character and then any dots left at the end, so no cut leaves an empty
    // last token. If "REGISTRATION.X.a.b" does not fit, the first pass drops "b" and then the dot
    // before it, giving "REGISTRATION.X.a". Every pass shortens the name, so the loop ends, at
    // worst with an empty name.
    while (length > 0 && !advisorySubjectFits(advClass, name)) {
        name[--length] = '\0';
        while (length > 0 && name[length - 1] == '.') name[--length] = '\0';
    }
    _zinq_snprintf(out, size, "%s", name);
}

// A REGISTRATION advisory about a subject: "subject", one name under `field`, then the fields
// `more` adds; failing additions are ignored.
template <typename More>
zinq_status registrationAdvisory(_zinqcmTransport cm, const char *subject, const char *type,
                                 const char *advClass, const char *field, const char *name,
                                 More more)
{
    zinqMsg adv = nullptr;
    // The subject is used twice: here as the tail of the advisory's name, where it may be cut, and
    // below as the "subject" field, which gets the whole text. A listener should therefore take
    // the subject from the field, not from the name.
    if (zinq_status s = _zinqcm_NewAdvisory(advClass, "REGISTRATION", type, subject, &adv);
        s != ZINQ_OK)
        return s;
    (void)zinqMsg_AddStringEx(adv, "subject", subject, 0);
    (void)zinqMsg_AddStringEx(adv, field, name, 0);
    // The extra fields must go in before the message is distributed, because it no longer belongs
    // to this function afterwards.
    more(adv);
    return _zinqcm_DistributeAdvisory(cm, adv);
}

} // namespace

// Gives "UNK" for a type without a row and never NULL, so the builders can put the result straight
// into a message.
extern "C" const char *_zinqcmMsgType_Map(_zinqcmMsgType type) noexcept
{
    for (const auto &row : MapProtoMsg)
        if (row.type == type) return row.code;
    // Relies on the first row being the "UNK" one; reordering the table would change what an
    // unlisted type is sent as.
    return MapProtoMsg[0].code;
}

// The match is exact and sensitive to case: "ANN" is found, "ann" is not. The code "UNK" itself
// also gives pmtUnknown, so callers cannot tell it from a code that is not in the table.
extern "C" _zinqcmMsgType _zinqcmMsgTypeString_GetType(const char *code) noexcept
{
    if (code == nullptr) return pmtUnknown;
    // The scan compares the code of each element, so the table's declared size has to equal its
    // number of rows: a spare element would hold a null code, which strcmp must not be given.
    for (const auto &row : MapProtoMsg)
        if (strcmp(row.code, code) == 0) return row.type;
    return pmtUnknown;
}

// Hands out the pointer found in the field and copies nothing, so the text is usable only as long
// as the field's data is. On any failure *value is left as it was, which _zinqcm_ReadAnnounce
// relies on for its optional relay name.
extern "C" zinq_status _zinqcm_ReadString(zinqMsg msg, const char *name,
                                          const char **value) noexcept
{
    zinqMsgField f;
    if (zinq_status s = fieldOf(msg, name, &f); s != ZINQ_OK) return s;
    if (f.type != ZINQMSG_STRING || f.data.str == nullptr) return ZINQ_INVALID_TYPE;
    // A text from outside must end inside its field.
    if (f.size == 0 || f.data.str[f.size - 1] != '\0') return ZINQ_CORRUPT_MSG;
    *value = f.data.str;
    return ZINQ_OK;
}

// Strict about the type: a 64-bit field is refused even if its number would fit. *value is written
// only on success, so a default the caller set beforehand survives an absent field.
extern "C" zinq_status _zinqcm_ReadU32(zinqMsg msg, const char *name, zinq_u32 *value) noexcept
{
    zinqMsgField f;
    if (zinq_status s = fieldOf(msg, name, &f); s != ZINQ_OK) return s;
    if (f.type != ZINQMSG_U32) return ZINQ_INVALID_TYPE;
    *value = f.data.u32;
    return ZINQ_OK;
}

// Counterpart of the width rule in _zinqcm_AddSeqno: the same field arrives as U32 for 4294967295
// and as U64 for 4294967296, so both types must be accepted and widened to 64 bits.
extern "C" zinq_status _zinqcm_ReadSeqno(zinqMsg msg, const char *name, zinq_u64 *value) noexcept
{
    zinqMsgField f;
    if (zinq_status s = fieldOf(msg, name, &f); s != ZINQ_OK) return s;
    if (f.type == ZINQMSG_U32)
        *value = f.data.u32;
    else if (f.type == ZINQMSG_U64)
        *value = f.data.u64;
    else
        return ZINQ_INVALID_TYPE;
    return ZINQ_OK;
}

// An absent field is a success with value 0 and *present false. A field of the wrong type also
// leaves *present false but returns an error, so the status has to be looked at first to tell the
// two apart. `present` may be NULL.
extern "C" zinq_status _zinqcm_ReadOptionalU32(zinqMsg msg, const char *name, zinq_u32 *value,
                                                zinq_bool *present) noexcept
{
    *value = 0;
    const zinq_status s = _zinqcm_ReadU32(msg, name, value);
    if (present != nullptr) *present = s == ZINQ_OK ? ZINQ_TRUE : ZINQ_FALSE;
    return s == ZINQ_NOT_FOUND ? ZINQ_OK : s;
}

extern "C" zinq_status _zinqcm_ReadOptionalSeqno(zinqMsg msg, const char *name, zinq_u64 *value,
                                                  zinq_bool *present) noexcept
{
    *value = 0;
    // The reader leaves *value alone when it fails, so the 0 stored just before is what the caller
    // sees for an absent or wrongly typed field.
    const zinq_status s = _zinqcm_ReadSeqno(msg, name, value);
    if (present != nullptr) *present = s == ZINQ_OK ? ZINQ_TRUE : ZINQ_FALSE;
    return s == ZINQ_NOT_FOUND ? ZINQ_OK : s;
}

// Does not go through _zinqcm_ReadSeqno, since that would let a U32 field pass; here only a field
// of type U64 counts and any other type is an error.
extern "C" zinq_status _zinqcm_ReadOptionalU64(zinqMsg msg, const char *name, zinq_u64 *value,
                                                zinq_bool *present) noexcept
{
    *value = 0;
    // Cleared up front so that the early returns below all report the field as not present.
    if (present != nullptr) *present = ZINQ_FALSE;
    zinqMsgField f;
    if (zinq_status s = fieldOf(msg, name, &f); s != ZINQ_OK) return s == ZINQ_NOT_FOUND ? ZINQ_OK : s;
    if (f.type != ZINQMSG_U64) return ZINQ_INVALID_TYPE;
    *value = f.data.u64;
    if (present != nullptr) *present = ZINQ_TRUE;
    return ZINQ_OK;
}

// Never returns 0, which stays free to mean that there is no id; a drawn 0 becomes 1.
extern "C" zinq_u64 _zinqcm_NewRegistrationId(void) noexcept
{
    zinq_u64 id = 0;
    // An error and a short read are treated alike: anything but all eight bytes leads to the
    // fallback, which overwrites whatever was filled in.
    if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
        // No random source: the clock and a counter still tell requests apart, though a stranger
        // could guess them.
        static std::atomic<zinq_u64> counter{0};
        zinq_f64 now = 0;
        _zinq_GetMonotonicTimeAsDouble(&now);
        // The time in nanoseconds moves up 16 bits, and the counter is mixed into the low bits
        // this frees. Two calls within one nanosecond, with counters 4 and 5, thus still differ in
        // the lowest bit. The constant flips the same bits in every id and has no part in keeping
        // them distinct.
        id = (static_cast<zinq_u64>(now * 1e9) << 16) ^ counter.fetch_add(1) ^ 0x9e3779b97f4a7c15ull;
    }
    return id != 0 ? id : 1;
}

// Writes the subject as text into the caller's buffer, so unlike _zinqcm_ReadString the result
// does not depend on the message afterwards. A missing field gives ZINQ_NOT_FOUND, a field of
// another type ZINQ_INVALID_TYPE.
extern "C" zinq_status _zinqcm_ReadSubject(zinqMsg msg, const char *name, char *out,
                                           size_t size) noexcept
{
    zinqMsgField f;
    if (zinq_status s = fieldOf(msg, name, &f); s != ZINQ_OK) return s;
    if (f.type != ZINQMSG_SUBJECT) return ZINQ_INVALID_TYPE;
    const zinq_u8 *wire = nullptr;
    if (zinq_status s = zinqMsg_GetSubjectEx(msg, name, &wire, 0); s != ZINQ_OK) return s;
    // The order of the tests matters: the wire form comes out of a message and is validated before
    // the conversion walks through it. A conversion that yields NULL is reported as an invalid
    // subject too.
    if (wire == nullptr || !_zinqSubject_IsValidSubject(wire) ||
        _zinqSubject_ToString(out, static_cast<int>(size), wire) == nullptr)
        return ZINQ_INVALID_SUBJECT;
    return ZINQ_OK;
}

// Applies the width rule: numbers up to 4294967295 go out as U32, larger ones as U64. Readers of
// such a field have to accept both, as _zinqcm_ReadSeqno does.
extern "C" zinq_status _zinqcm_AddSeqno(zinqMsg msg, const char *fieldName, zinq_u64 seqno) noexcept
{
    if (msg == nullptr) return ZINQ_INVALID_MSG;
    if (fieldName == nullptr) return ZINQ_INVALID_ARG;
    if (seqno <= UINT32_MAX) return zinqMsg_AddU32Ex(msg, fieldName, static_cast<zinq_u32>(seqno), 0);
    return zinqMsg_AddU64Ex(msg, fieldName, seqno, 0);
}

extern "C" zinq_status _zinqcm_UpdateSeqno(zinqMsg msg, const char *fieldName,
                                           zinq_u64 seqno) noexcept
{
    if (msg == nullptr) return ZINQ_INVALID_MSG;
    if (fieldName == nullptr) return ZINQ_INVALID_ARG;
    if (seqno <= UINT32_MAX)
        return zinqMsg_UpdateU32Ex(msg, fieldName, static_cast<zinq_u32>(seqno), 0);
    zinqMsgField f;
    // A field's type may have to change as its number grows. Going from 4294967295 to 4294967296,
    // the field present is still a U32, so it is removed and added again as U64 instead of being
    // updated in place.
    if (fieldOf(msg, fieldName, &f) == ZINQ_OK && f.type == ZINQMSG_U32) {
        if (zinq_status s = zinqMsg_RemoveFieldEx(msg, fieldName, 0); s != ZINQ_OK) return s;
        return zinqMsg_AddU64Ex(msg, fieldName, seqno, 0);
    }
    return zinqMsg_UpdateU64Ex(msg, fieldName, seqno, 0);
}

// True only if both ends of the range were read. "seql" is read first, so *seql may already be set
// when the result is false; callers should use neither value then.
extern "C" zinq_bool _zinqcm_GetSeqLHFromMsg(zinqMsg msg, zinq_u64 *seql, zinq_u64 *seqh) noexcept
{
    return _zinqcm_ReadSeqno(msg, "seql", seql) == ZINQ_OK &&
           _zinqcm_ReadSeqno(msg, "seqh", seqh) == ZINQ_OK;
}

// Puts the subject in twice: in the envelope as "cmssub" or "cmlsub", depending on which side
// sends, and in the data as "cmsub" beside the type code and the name. On success the caller owns
// *msgP and must destroy it; on failure the half-built message is destroyed here and *msgP is not
// written. replySubject may be NULL, the other pointers except cm may not.
extern "C" zinq_status _zinqcm_BuildControlMessage(_zinqcmTransport cm, _zinqcmMsgType pmType,
                                                   const char *name, const char *sendSubject,
                                                   const zinq_u8 *subject,
                                                   const char *replySubject,
                                                   zinq_bool isPublisher, zinqMsg *msgP) noexcept
{
    (void)cm;
    if (name == nullptr || sendSubject == nullptr || subject == nullptr || msgP == nullptr)
        return ZINQ_INVALID_ARG;
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return ZINQ_NO_MEMORY;
    // A refused send subject has its own status, whereas all later failures are reported as
    // ZINQ_INVALID_ARG.
    if (zinqMsg_SetSendSubject(msg, sendSubject) != ZINQ_OK) {
        zinqMsg_Destroy(msg);
        return ZINQ_INVALID_SUBJECT;
    }
    zinq_status s = replySubject != nullptr ? zinqMsg_SetReplySubject(msg, replySubject) : ZINQ_OK;
    if (s == ZINQ_OK) {
        // The scope ends before "cmtyp" is added, so the code lands in the data and not in the
        // envelope. _zinqcm_Classify looks in both places and leaves the message in a different
        // view depending on where it finds the code.
        EnvelopeView envelope(msg);
        s = envelope.ok() ? zinqMsg_AddSubjectEx(msg, isPublisher ? "cmssub" : "cmlsub", subject, 0)
                          : ZINQ_INVALID_MSG;
        // Switched back explicitly because the status matters here: the fields below must not be
        // added if it failed. The call is made even if adding the subject failed, and the earlier
        // error is then the one kept.
        if (zinq_status b = envelope.back(); s == ZINQ_OK) s = b;
    }
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(msg, "cmtyp", _zinqcmMsgType_Map(pmType), 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(msg, "cmnam", name, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddSubjectEx(msg, "cmsub", subject, 0);
    if (s != ZINQ_OK) {
        zinqMsg_Destroy(msg);
        return ZINQ_INVALID_ARG;
    }
    _zinqMsg_ClearEnvelopeCheck(msg);
    *msgP = msg;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqcm_SendSimpleControlMessage(_zinqcmTransport cm,
                                                        _zinqcmMsgType pmType, const char *name,
                                                        const char *destination,
                                                        const zinq_u8 *subject,
                                                        const char *replySubject,
                                                        zinq_bool isPublisher) noexcept
{
    zinqMsg msg = nullptr;
    zinq_status s = _zinqcm_BuildControlMessage(cm, pmType, name, destination, subject,
                                                replySubject, isPublisher, &msg);
    if (s != ZINQ_OK) return s;
    // The message stays ours whether or not the send works, so it is destroyed on both paths and
    // the send's status is what the caller gets.
    s = zinqTransport_Send(cm->transport, msg);
    zinqMsg_Destroy(msg);
    return s;
}

// Fills a message the caller made and still owns, also on failure; subjects are not set here.
// Whatever addition fails, the result is ZINQ_NO_MEMORY.
extern "C" zinq_status _zinqcm_BuildAnnounce(_zinqcmTransport cm, _zinqcmMsgType pmType,
                                             const char *desiredName, zinqMsg msg) noexcept
{
    zinq_status s = zinqMsg_AddStringEx(msg, "cmtyp", _zinqcmMsgType_Map(pmType), 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(msg, "cmnam", cm->cmName, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, "crt", cm->creation, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, "inc", cm->incarnation, 0);
    // Only an announce request carries the desired name. A NULL name is sent as an empty string,
    // so the field is there in every such request.
    if (s == ZINQ_OK && pmType == pmtAnnounceRequest)
        s = zinqMsg_AddStringEx(msg, "cmdes", desiredName != nullptr ? desiredName : "", 0);
    // The mask keeps flag bits that are not meant for announcing out of the message.
    // _zinqcm_ReadAnnounce refuses a message without this field, so it is added even when no bit
    // is set.
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, "cmflg", cm->flags & ZINQCM_ANNOUNCED_FLAGS, 0);
    return s == ZINQ_OK ? ZINQ_OK : ZINQ_NO_MEMORY;
}

// Looks for a type code in the envelope first and then in the data. The view the message is left
// in depends on the path: a code text found in the envelope leaves it in the envelope view, known
// or not, and the paths past the switch back leave it in the data view. A registration request
// from _zinqcm_BuildControlMessage has "RRQ" in its data, so it comes out as control, in the data
// view.
extern "C" _zinqcmMsgClass _zinqcm_Classify(zinqMsg msg, _zinqcmMsgType *type) noexcept
{
    *type = pmtUnknown;
    if (_zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK) return ZINQCM_CLASS_DROP;
    const char *code = nullptr;
    zinq_status s = _zinqcm_ReadString(msg, "cmtyp", &code);
    if (s == ZINQ_OK) {
        // The envelope's code decides; the message stays in the envelope view.
        *type = _zinqcmMsgTypeString_GetType(code);
        return *type == pmtUnknown ? ZINQCM_CLASS_DROP : ZINQCM_CLASS_CONTROL;
    }
    bool hasSendSubject = false;
    // The envelope's "cmssub" has to be noted now, while that view is active. It is not decisive
    // yet, since control messages built for a publisher carry it as well; only the lack of a code
    // in the data makes the message a reliable one.
    if (s == ZINQ_NOT_FOUND) {
        zinqMsgField f;
        hasSendSubject = zinqMsg_GetFieldEx(msg, "cmssub", &f, 0) == ZINQ_OK &&
                         f.type == ZINQMSG_SUBJECT;
    }
    // Done before the status of the envelope read is judged, so a message dropped for a badly
    // typed code is back in the data view as well.
    if (_zinqMsg_ConvertEnvelopeToData(msg) != ZINQ_OK) return ZINQCM_CLASS_DROP;
    if (s != ZINQ_NOT_FOUND) return ZINQCM_CLASS_DROP; // a code of another type
    s = _zinqcm_ReadString(msg, "cmtyp", &code);
    // No code in either place: with a sender's subject in the envelope it is a reliable data
    // message, without one it is nothing this protocol handles. *type stays pmtUnknown in both
    // cases.
    if (s == ZINQ_NOT_FOUND) return hasSendSubject ? ZINQCM_CLASS_RELIABLE : ZINQCM_CLASS_DROP;
    if (s != ZINQ_OK) return ZINQCM_CLASS_DROP;
    *type = _zinqcmMsgTypeString_GetType(code);
    return *type == pmtUnknown ? ZINQCM_CLASS_DROP : ZINQCM_CLASS_CONTROL;
}

extern "C" zinq_status _zinqcm_ReadAnnounce(zinqMsg msg, _zinqcmAnnounceRec *out) noexcept
{
    // Collected in a zeroed local record and copied out only at the end, so *out is untouched when
    // the message is refused, and absent optional fields come out as 0 or NULL. The texts in the
    // record are borrowed from the message, not copied.
    _zinqcmAnnounceRec a{};
    const char *code = nullptr;
    // The reply subject is the sender's control inbox, the address by which a peer is reached, so
    // an announcement without one is of no use and is refused.
    if (zinqMsg_GetReplySubject(msg, &a.reply) != ZINQ_OK || a.reply == nullptr ||
        a.reply[0] == '\0')
        return ZINQ_INVALID_MSG;
    if (_zinqcm_ReadString(msg, "cmtyp", &code) != ZINQ_OK ||
        _zinqcm_ReadString(msg, "cmnam", &a.name) != ZINQ_OK ||
        _zinqcm_ReadU32(msg, "cmflg", &a.flags) != ZINQ_OK)
        return ZINQ_INVALID_MSG;
    a.type = _zinqcmMsgTypeString_GetType(code);
    // Any other known code, such as "RRQ", is refused too, so callers need to handle just these
    // three types.
    if (a.type != pmtAnnounce && a.type != pmtCollision && a.type != pmtAnnounceRequest)
        return ZINQ_INVALID_MSG;
    // Optional fields: absent is 0 (or none), present with another type spoils the message.
    zinq_status s = _zinqcm_ReadU32(msg, "crt", &a.creation);
    if (s != ZINQ_OK && s != ZINQ_NOT_FOUND) return ZINQ_INVALID_MSG;
    s = _zinqcm_ReadU32(msg, "inc", &a.incarnation);
    if (s != ZINQ_OK && s != ZINQ_NOT_FOUND) return ZINQ_INVALID_MSG;
    s = _zinqcm_ReadString(msg, "ranam", &a.raName);
    if (s != ZINQ_OK && s != ZINQ_NOT_FOUND) return ZINQ_INVALID_MSG;
    *out = a;
    return ZINQ_OK;
}

// On success the caller owns the advisory and may add fields before handing it to
// _zinqcm_DistributeAdvisory. On failure *out is not written and nothing is left to free.
extern "C" zinq_status _zinqcm_NewAdvisory(const char *advClass, const char *family,
                                           const char *type, const char *last,
                                           zinqMsg *out) noexcept
{
    zinqMsg adv = nullptr;
    if (zinqMsg_Create(&adv) != ZINQ_OK) return ZINQ_NO_MEMORY;
    char name[ZINQCM_ADV_NAME_LIMIT + 1];
    formatAdvisoryName(name, sizeof name, advClass, family, type, last);
    if (zinq_status s = _zinqTransport_BuildAdvisory(adv, advClass, kSource, name, nullptr);
        s != ZINQ_OK) {
        zinqMsg_Destroy(adv);
        return s;
    }
    *out = adv;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqcm_DistributeAdvisory(_zinqcmTransport cm, zinqMsg adv) noexcept
{
    // Distribute takes the message over, also when it fails.
    return zinqTransport_Distribute(cm->transport, adv);
}

extern "C" zinq_bool _zinqcm_AdvisoryListenedTo(_zinqcmTransport cm, const char *advClass,
                                                const char *family, const char *type,
                                                const char *last) noexcept
{
    char name[ZINQCM_ADV_NAME_LIMIT + 1];
    // Uses the same shortening as _zinqcm_NewAdvisory. With a long last part the advisory goes out
    // under a cut name, and asking about the uncut one would test a different subject.
    formatAdvisoryName(name, sizeof name, advClass, family, type, last);
    char subject[ZINQCM_SUBJECT_BUFFER + 64];
    _zinq_snprintf(subject, sizeof subject, "_QZ.%s.%s.%s", advClass, kSource, name);
    return zinqTransport_HasInterest(cm->transport, subject) != 0;
}

extern "C" zinq_status _zinqcm_GenRegAdv0(_zinqcmTransport cm, const char *subject,
                                          const char *type, const char *advClass,
                                          const char *name, zinq_u64 seqno_begin,
                                          zinq_bool resuming) noexcept
{
    // The first number is always added as U64, whatever its size; the width rule for sequence
    // numbers in protocol messages does not apply to advisories. The lambda may capture by
    // reference because it runs before this function returns.
    return registrationAdvisory(cm, subject, type, advClass, "sender", name, [&](zinqMsg adv) {
        (void)zinqMsg_AddU64Ex(adv, "seqno_begin", seqno_begin, 0);
        (void)zinqMsg_AddBoolEx(adv, "resuming", resuming, 0);
    });
}

extern "C" zinq_status _zinqcm_GenRegAdv1(_zinqcmTransport cm, const char *subject,
                                          const char *type, const char *advClass,
                                          const char *name, const char *fieldName) noexcept
{
    // The caller picks the field that holds the name. Mind the order: fieldName comes last here
    // but goes before the name in the helper's arguments.
    return registrationAdvisory(cm, subject, type, advClass, fieldName, name, [](zinqMsg) {});
}

extern "C" zinq_status _zinqcm_GenRegAdv2(_zinqcmTransport cm, const char *subject,
                                          const char *type, const char *advClass,
                                          const char *listener, zinq_u64 seqno_last_sent,
                                          zinq_u64 seqno_last_ack) noexcept
{
    // The last acknowledged number goes out under "seqno_last_confirmed", so listeners must look
    // for that name, not for the parameter's.
    return registrationAdvisory(cm, subject, type, advClass, "listener", listener,
                                [&](zinqMsg adv) {
                                    (void)zinqMsg_AddU64Ex(adv, "seqno_last_sent",
                                                           seqno_last_sent, 0);
                                    (void)zinqMsg_AddU64Ex(adv, "seqno_last_confirmed",
                                                           seqno_last_ack, 0);
                                });
}

// For registration events that concern a name and no subject: the name takes the subject's place
// at the end of the advisory's name, and no "subject" field is added.
extern "C" zinq_status _zinqcm_GenRegAdv3(_zinqcmTransport cm, const char *name,
                                          const char *type, const char *advClass) noexcept
{
    zinqMsg adv = nullptr;
    if (zinq_status s = _zinqcm_NewAdvisory(advClass, "REGISTRATION", type, name, &adv);
        s != ZINQ_OK)
        return s;
    (void)zinqMsg_AddStringEx(adv, "name", name, 0);
    return _zinqcm_DistributeAdvisory(cm, adv);
}

// Reads the hexadecimal number that follows the inbox prefix and returns it in host byte order.
// "_INBOX.1F.7" gives 31: the dot after the prefix is skipped, "1F" is read and the next dot ends
// the number. *address is written only when the result is true.
extern "C" zinq_bool _zinqcm_InboxAddress(const char *reply, zinq_u32 *address) noexcept
{
    if (reply == nullptr) return ZINQ_FALSE;
    const char *at = nullptr;
    // The last occurrence wins, so a reply with something in front of its inbox part, or with
    // several such parts, is read from the final one.
    for (const char *p = strstr(reply, "_INBOX"); p != nullptr; p = strstr(p + 1, "_INBOX"))
        at = p;
    if (at == nullptr) return ZINQ_FALSE;
    // Six is the length of "_INBOX". The end of the text is tested before the separator is
    // skipped, otherwise the digit loop could start beyond the end mark.
    at += 6;
    if (*at == '\0') return ZINQ_FALSE;
    ++at; // the separator, whatever it is
    zinq_u32 value = 0;
    int digits = 0;
    // Eight hex digits fill the 32 bits exactly, so value cannot overflow and a ninth digit is
    // ignored. The casts to unsigned char are needed because the ctype functions are not defined
    // for negative values.
    for (; digits < 8 && isxdigit(static_cast<unsigned char>(at[digits])); ++digits) {
        const char c = static_cast<char>(tolower(static_cast<unsigned char>(at[digits])));
        // Digits sort below letters in ASCII, so one comparison separates them. For "1f" the value
        // goes from 1 to 1 * 16 + 15 = 31.
        value = value * 16 + static_cast<zinq_u32>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (digits == 0) return ZINQ_FALSE;
    *address = value;
    return ZINQ_TRUE;
}

extern "C" zinq_status _zinqcm_GenRegCollisionAdv(_zinqcmTransport cm, const char *name,
                                                  const char *reply) noexcept
{
    zinqMsg adv = nullptr;
    if (zinq_status s = _zinqcm_NewAdvisory(ZINQCM_ADV_ERROR, "REGISTRATION", "COLLISION", name,
                                            &adv);
        s != ZINQ_OK)
        return s;
    (void)zinqMsg_AddStringEx(adv, "name", name, 0);
    (void)zinqMsg_AddStringEx(adv, "confl_inbox", reply, 0);
    zinq_u32 address = 0;
    // The address is an extra: if the reply yields none, the advisory goes out with the name and
    // the inbox alone. htonl is needed because the value read is in host order, while the field
    // gets it in network order.
    if (_zinqcm_InboxAddress(reply, &address))
        (void)zinqMsg_AddIPAddr32Ex(adv, "confl_addr", htonl(address), 0);
    return _zinqcm_DistributeAdvisory(cm, adv);
}

extern "C" zinq_status _zinqcm_GenRelayAdv(_zinqcmTransport cm, const char *name,
                                           const char *type) noexcept
{
    zinqMsg adv = nullptr;
    // Relay advisories are always of the informational class, so unlike the registration ones the
    // caller chooses only the type.
    if (zinq_status s = _zinqcm_NewAdvisory(ZINQCM_ADV_INFO, "RELAY", type, name, &adv);
        s != ZINQ_OK)
        return s;
    (void)zinqMsg_AddStringEx(adv, "name", name, 0);
    return _zinqcm_DistributeAdvisory(cm, adv);
}
