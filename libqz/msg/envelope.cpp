// The envelope: the two views of a message, the routing fields and the one-pass builders.
#include "libqz/msg/envelope.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "libqz/base/byteorder.h"
#include "libqz/msg/msgdata.h"
#include "libqz/msg/msgfield.h"
#include "libqz/msg/trace.h"

using zinq::kMsgHeaderSize;
using zinq::traceText;

namespace {

// Limits of the subjects an envelope carries, in wire bytes (send subjects) and in the
// subject measure of the text (reply subjects).
constexpr int kSendSubjectLimit = 200;
constexpr int kInboxSubjectLimit = 255;
constexpr int kReplySubjectLimit = 200;
constexpr char kInboxPrefix[] = "_INBOX.";
// The longest reply text an envelope carries, NUL included.
constexpr zinq_u32 kReplyTextLimit = 255;

// The field headers the library writes: L byte, name with NUL, type byte, and for "data" the
// 0x7A marker whose number is the application image's own size word.
constexpr zinq_u8 kSubHeader[] = {4, 's', 'u', 'b', 0, ZINQMSG_SUBJECT, 0x79};
constexpr zinq_u8 kMtypeD[] = {6, 'm', 't', 'y', 'p', 'e', 0, ZINQMSG_STRING, 2, 'D', 0};
constexpr zinq_u8 kReturnHeader[] = {7, 'r', 'e', 't', 'u', 'r', 'n', 0, ZINQMSG_STRING};
constexpr zinq_u8 kDataHeader[] = {5, 'd', 'a', 't', 'a', 0, ZINQMSG_MSG, 0x7A};
constexpr zinq_u8 kOpaqueEmptyName[] = {1, 0, ZINQMSG_OPAQUE};

using Routing = _zinqMsgRoutingRec;

// Where the type byte of field `index` stands, and where the field ends.
zinq_u32 typeOffset(zinqMsg msg, zinq_u32 index)
{
    const _fieldSkipRec &e = msg->fields[index];
    return e.name_index + e.name_skip;
}

zinq_u32 fieldEnd(zinqMsg msg, zinq_u32 index)
{
    return index + 1 < msg->fields_used ? msg->fields[index + 1].name_index - 1 : msg->mem_used;
}

zinq_status recordSub(zinqMsg msg, zinq_u32 index, Routing &r)
{
    if (zinq::msgReportedType(msg, index) != ZINQMSG_SUBJECT) return ZINQ_OK;
    const zinq_u32 type = typeOffset(msg, index);
    if (!_zinqSubject_IsValidSubjectField(zinq::msgImage(msg) + type + 1)) return ZINQ_CORRUPT_MSG;
    r.subj_off = type + 2;
    return ZINQ_OK;
}

// The size prefix of the field's value: its length and the data length it announces. The
// walk has checked the prefix against the field already; a failure here is a corrupt field.
zinq_status valuePrefix(zinqMsg msg, zinq_u32 index, zinq_u32 *prefixLen, zinq_u32 *n)
{
    const zinq_u32 type = typeOffset(msg, index);
    return _zinqMsgData_ReadPrefix(zinq::msgImage(msg) + type + 1, fieldEnd(msg, index) - type - 1,
                                   prefixLen, n) == ZINQ_OK
               ? ZINQ_OK
               : ZINQ_CORRUPT_MSG;
}

// The offset of a routing text: a value holding exactly one NUL-terminated text of 1 to
// `limit` bytes (NUL included), else ZINQ_CORRUPT_MSG. Routing texts are read as C strings in
// place, so anything else would be read past its end or cut short.
zinq_status routingTextOffset(zinqMsg msg, zinq_u32 index, zinq_u32 limit, zinq_u32 *offset)
{
    zinq_u32 prefixLen = 0, n = 0;
    if (valuePrefix(msg, index, &prefixLen, &n) != ZINQ_OK) return ZINQ_CORRUPT_MSG;
    const zinq_u32 at = typeOffset(msg, index) + 1 + prefixLen;
    const auto *text = reinterpret_cast<const char *>(zinq::msgImage(msg) + at);
    if (n < 1 || n > limit || n > fieldEnd(msg, index) - at || text[n - 1] != '\0' ||
        strlen(text) != n - 1)
        return ZINQ_CORRUPT_MSG;
    *offset = at;
    return ZINQ_OK;
}

zinq_status recordCid(zinqMsg msg, zinq_u32 index, Routing &r)
{
    // The comm id is read as two bytes in place: only a U16 (wire type UINT, width 2) is one.
    if (zinq::msgReportedType(msg, index) != ZINQMSG_U16 ||
        fieldEnd(msg, index) - typeOffset(msg, index) < 4)
        return ZINQ_CORRUPT_MSG;
    r.did_off = typeOffset(msg, index) + 2;
    return ZINQ_OK;
}

zinq_status recordMtype(zinqMsg msg, zinq_u32 index, Routing &r)
{
    if (zinq::msgReportedType(msg, index) != ZINQMSG_STRING) return ZINQ_CORRUPT_MSG;
    return routingTextOffset(msg, index, 0xFFFFFFFFu, &r.type_off);
}

zinq_status recordReturn(zinqMsg msg, zinq_u32 index, Routing &r)
{
    return routingTextOffset(msg, index, kReplyTextLimit, &r.reply_off);
}

zinq_status recordEncoding(zinqMsg msg, zinq_u32 index, Routing &r)
{
    zinq_u32 prefixLen = 0, n = 0;
    if (zinq_status s = valuePrefix(msg, index, &prefixLen, &n); s != ZINQ_OK) return s;
    r.encoding_off = typeOffset(msg, index) + 1 + prefixLen;
    return ZINQ_OK;
}

zinq_status flagOnly(zinqMsg, zinq_u32, Routing &)
{
    return ZINQ_OK;
}

// The routing fields by name; any other field sets the envelope-check bit.
struct RoutingField {
    std::string_view name; // of a literal: NUL-terminated
    zinq_status (*record)(zinqMsg msg, zinq_u32 index, Routing &r);
    zinq_u8 flags;
};

constexpr RoutingField kRoutingFields[] = {
    {"sub", recordSub, 0},
    {"cid", recordCid, 0},
    {"mtype", recordMtype, 0},
    {"return", recordReturn, 0},
    {"e", recordEncoding, 0},
    {"ro", flagOnly, ZINQMSG_ENVELOPE_QZRD | ZINQMSG_ENVELOPE_CHECK},
    {"src", flagOnly, ZINQMSG_ENVELOPE_QZRD | ZINQMSG_ENVELOPE_CHECK},
    {"cmnam", flagOnly, ZINQMSG_ENVELOPE_QZCM | ZINQMSG_ENVELOPE_CHECK},
    {"qztx", flagOnly, ZINQMSG_ENVELOPE_QZTX | ZINQMSG_ENVELOPE_CHECK},
};

zinq_status recordRoutingField(zinqMsg msg, zinq_u32 index, Routing &r)
{
    for (const RoutingField &f : kRoutingFields) {
        if (!zinq::msgNameIs(msg, index, f.name.data())) continue;
        r.flags |= f.flags;
        zinq_status s = f.record(msg, index, r);
        if (s != ZINQ_OK) r.corrupt = f.name.data();
        return s;
    }
    r.flags |= ZINQMSG_ENVELOPE_CHECK;
    return ZINQ_OK;
}

// Moves the first field named "data" to the end of the image (raw bytes, nothing decoded), or
// appends an empty message as "data" when there is none.
zinq_status moveDataLast(zinqMsg msg)
{
    zinq_u32 index = 0;
    for (; index < msg->fields_used; ++index)
        if (zinq::msgNameIs(msg, index, "data")) break;
    if (index == msg->fields_used) {
        zinqMsg empty = nullptr;
        if (zinqMsg_Create(&empty) != ZINQ_OK) return ZINQ_NO_MEMORY;
        zinq_status s = zinqMsg_AddMsgEx(msg, "data", empty, 0);
        zinqMsg_Destroy(empty);
        return s;
    }
    if (zinq_status s = _zinqMsg_CopyIfNeeded(msg); s != ZINQ_OK) return s;
    const zinq_u32 start = msg->fields[index].name_index - 1;
    const zinq_u32 length = fieldEnd(msg, index) - start;
    auto *field = static_cast<zinq_u8 *>(malloc(length));
    if (field == nullptr) return ZINQ_NO_MEMORY;
    zinq_u8 *image = zinq::msgImage(msg);
    memcpy(field, image + start, length);
    memmove(image + start, image + start + length, msg->mem_used - start - length);
    memcpy(image + msg->mem_used - length, field, length);
    free(field);
    msg->fields_valid = ZINQ_FALSE;
    return zinq::msgIndex(msg);
}

// Replaces a last "data" field that is not a message by a message holding its value as the
// only field "_data_".
zinq_status wrapData(zinqMsg msg)
{
    const zinq_u32 last = msg->fields_used - 1;
    const _zinqMsgRefMark mark = zinq::msgCurrentMark(msg);
    zinqMsgField value;
    zinq_status s = zinq::msgDecodeAt(msg, last, &value, false);
    zinqMsg wrapper = nullptr;
    if (s == ZINQ_OK) s = zinqMsg_CreateEx(&wrapper, value.size + 22);
    if (s == ZINQ_OK) {
        value.name = "_data_";
        value.id = 0;
        s = zinqMsg_AddField(wrapper, &value);
    }
    if (s == ZINQ_OK) s = _zinqMsg_CopyIfNeeded(msg);
    if (s == ZINQ_OK) {
        zinq::msgRemoveAt(msg, last);
        s = zinqMsg_AddMsgEx(msg, "data", wrapper, 0);
    }
    if (wrapper != nullptr) zinqMsg_Destroy(wrapper);
    zinq::msgReleaseSince(msg, &mark);
    return s;
}

// The data field holds an image that ends exactly where the envelope ends.
bool dataHoldsImage(zinqMsg msg, zinq_u32 type)
{
    const zinq_u8 *image = zinq::msgImage(msg);
    const zinq_u32 inner = type + 2;
    return image[type + 1] == 0x7A && msg->mem_used >= inner + kMsgHeaderSize &&
           _zinqMsgData_HasMagic(image + inner) &&
           _zinq_get_u32(image + inner) == msg->mem_used - inner;
}

// The envelope of a "D" send exactly as wrapWithSubject writes it: its fixed header bytes are
// compared whole and only the subject, its length and the data's size word are read. Every
// other envelope (another type, a one-byte length prefix, any byte changed) goes to the walk in
// readPlainEnvelope, which accepts whatever this accepts with the same routing. `known`: a
// subject (from its length word on) found valid before, or NULL; a subject of the same bytes
// is not checked again. Header stamped.
bool readLibraryData(const zinq_u8 *image, zinq_u32 end, const zinq_u8 *known, Routing &r,
                     zinq_u32 *dataType, bool *isKnown = nullptr)
{
    constexpr zinq_u32 kSubject = kMsgHeaderSize + sizeof kSubHeader; // its length word
    constexpr zinq_u32 kFixed = sizeof kMtypeD + sizeof kDataHeader + kMsgHeaderSize;
    if (end < kSubject + 2 || memcmp(image + kMsgHeaderSize, kSubHeader, sizeof kSubHeader) != 0)
        return false;
    // The subject's length word is also the field's two-byte size prefix.
    const zinq_u32 subjectLength = zinq::getU16(image + kSubject);
    const zinq_u32 mtype = kSubject + subjectLength;
    if (subjectLength < 2 || end - kSubject < subjectLength || end - mtype < kFixed ||
        memcmp(image + mtype, kMtypeD, sizeof kMtypeD) != 0 ||
        memcmp(image + mtype + sizeof kMtypeD, kDataHeader, sizeof kDataHeader) != 0)
        return false;
    const zinq_u32 inner = mtype + sizeof kMtypeD + sizeof kDataHeader;
    if (zinq::getU32(image + inner) != end - inner ||
        zinq::getU32(image + inner + 4) != zinq::kMsgMagic)
        return false;
    // A run of one subject is checked once: the check reads every token, the comparison
    // only the bytes.
    const bool seen = known != nullptr && zinq::getU16(known) == subjectLength &&
                      memcmp(known, image + kSubject, subjectLength) == 0;
    if (!seen && !_zinqSubject_IsValidSubjectField(image + kSubject - 1)) return false;
    if (isKnown != nullptr) *isKnown = seen;
    r = Routing{};
    r.subj_off = kSubject;
    r.type_off = mtype + sizeof kMtypeD - 2; // the text "D"
    *dataType = inner - 2;
    return true;
}

// The envelope of a plain send as the library writes it (wrapWithSubject): "sub", "mtype" and
// "data" holding an application image to the end, nothing else. Its routing is read in one
// pass over the three fields, without building the field index; false for any other envelope,
// which the general reader decides (for this shape both give the same routing and the same
// verdict). *dataType: where the type byte of "data" stands; `known` as for readLibraryData.
// Whole view.
bool readPlainEnvelope(zinqMsg msg, Routing &r, zinq_u32 *dataType,
                       const zinq_u8 *known = nullptr)
{
    if ((msg->flags & ZINQMSG_FLAG_BAD_DATA_VIEW) != 0 || msg->mem_used < kMsgHeaderSize)
        return false;
    const zinq_u32 end = msg->mem_used;
    const zinq_u8 *image = zinq::msgImage(msg);
    // A received image carries its header already; one being built may not yet.
    if (zinq::getU32(image) != end || zinq::getU32(image + 4) != zinq::kMsgMagic) {
        zinq::msgStamp(msg);
        image = zinq::msgImage(msg);
        if (!_zinqMsgData_HasMagic(image)) return false;
    }
    if (readLibraryData(image, end, known, r, dataType)) return true;
    _zinqMsgFieldExtent f[3];
    zinq_u32 at = kMsgHeaderSize;
    for (_zinqMsgFieldExtent &e : f) {
        if (at >= end || _zinqMsgData_ScanField(image, at, end, &e) != ZINQ_OK) return false;
        at += e.length;
    }
    if (at != end) return false;
    auto named = [image](const _zinqMsgFieldExtent &e, const char *name, zinq_u32 length) {
        return e.id == 0 && e.name_len == length + 1 &&
               memcmp(image + e.name_index, name, length) == 0;
    };
    if (!named(f[0], "sub", 3) || !named(f[1], "mtype", 5) || !named(f[2], "data", 4))
        return false;
    const zinq_u32 sub = f[0].name_index + f[0].name_skip;
    const zinq_u32 mtype = f[1].name_index + f[1].name_skip;
    const zinq_u32 data = f[2].name_index + f[2].name_skip;
    if (_zinqMsgData_ReportedType(image + sub) != ZINQMSG_SUBJECT ||
        !_zinqSubject_IsValidSubjectField(image + sub + 1) ||
        _zinqMsgData_ReportedType(image + mtype) != ZINQMSG_STRING ||
        _zinqMsgData_ReportedType(image + data) != ZINQMSG_MSG || !dataHoldsImage(msg, data))
        return false;
    // The type text: exactly one NUL-terminated text filling the value, as routingTextOffset.
    const zinq_u32 mtypeEnd = f[1].name_index - 1 + f[1].length;
    zinq_u32 prefixLen = 0, n = 0;
    if (_zinqMsgData_ReadPrefix(image + mtype + 1, mtypeEnd - mtype - 1, &prefixLen, &n) != ZINQ_OK)
        return false;
    const zinq_u32 text = mtype + 1 + prefixLen;
    const auto *t = reinterpret_cast<const char *>(image + text);
    if (n < 1 || n > mtypeEnd - text || t[n - 1] != '\0' || strlen(t) != n - 1) return false;
    r = Routing{};
    r.subj_off = sub + 2;
    r.type_off = text;
    *dataType = data;
    return true;
}

// A setter of one routing field, run in the whole view; the message ends in its data view.
template <typename Change> zinq_status changeRouting(zinqMsg msg, Change change)
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    zinq_status s = _zinqMsg_CopyIfNeeded(msg);
    if (s == ZINQ_OK && msg->data_off == 0) s = _zinqMsg_PrepareEnvelope(msg);
    if (s != ZINQ_OK) return s;
    s = _zinqMsg_ConvertDataToEnvelope(msg);
    if (s == ZINQ_OK) s = zinq::msgIndex(msg);
    if (s == ZINQ_OK) s = change(msg);
    zinq_status back = _zinqMsg_ConvertEnvelopeToData(msg);
    return s != ZINQ_OK ? s : back;
}

zinq_status removeRouting(zinqMsg msg, const char *name)
{
    return changeRouting(msg, [name](zinqMsg m) {
        zinq_status s = zinqMsg_RemoveFieldEx(m, name, 0);
        return s == ZINQ_NOT_FOUND ? ZINQ_OK : s;
    });
}

// The wire form of a send subject within its limit.
zinq_status sendSubject(const char *text, int limit, zinq_u8 *wire, int *total)
{
    *total = _zinqSubject_InitFromString(wire, ZINQ_SUBJECT_MAX_TOTAL + 1, text);
    return *total < 0 || *total > limit ? ZINQ_INVALID_SUBJECT : ZINQ_OK;
}

zinq_u8 *put(zinq_u8 *p, const void *bytes, size_t n)
{
    memcpy(p, bytes, n);
    return p + n;
}

// Writes the size prefix of a text of n bytes.
zinq_u8 *putTextPrefix(zinq_u8 *p, zinq_u32 n)
{
    zinq_u8 *q = p;
    zinqMsgData_SetSize(&q, n);
    return q;
}

// Gives a plain message its envelope in one move: header, "sub", "mtype" "D" and the data
// field header in front of the old image.
zinq_status wrapWithSubject(zinqMsg msg, const zinq_u8 *wire, zinq_u32 total)
{
    const zinq_u32 front =
        kMsgHeaderSize + sizeof kSubHeader + total + sizeof kMtypeD + sizeof kDataHeader;
    if (zinq_status s = zinq::msgEnsureRoom(msg, front); s != ZINQ_OK) return s;
    zinq::msgStamp(msg);
    zinq_u8 *image = zinq::msgImage(msg);
    memmove(image + front, image, msg->mem_used);
    zinq_u8 *p = image + kMsgHeaderSize;
    p = put(p, kSubHeader, sizeof kSubHeader);
    p = put(p, wire, total);
    p = put(p, kMtypeD, sizeof kMtypeD);
    put(p, kDataHeader, sizeof kDataHeader);
    msg->mem_used += front;
    msg->fields_valid = ZINQ_FALSE;
    zinq::msgStamp(msg);
    return ZINQ_OK;
}

zinq_status routingText(zinqMsg msg, zinq_u32 offset, const char **out)
{
    const auto *text = reinterpret_cast<const char *>(zinq::msgImage(msg) + offset);
    char *copy = strdup(text);
    if (copy == nullptr) return ZINQ_NO_MEMORY;
    if (zinq_status s = _zinqMsg_MaintainMallocBuffer(msg, copy); s != ZINQ_OK) return s;
    *out = copy;
    return ZINQ_OK;
}

// Identifiers of the records of a one-pass write must differ.
zinq_status distinctIds(const zinqMsgField *fields, zinq_u32 count)
{
    zinq_u32 n = 0;
    for (zinq_u32 i = 0; i < count; ++i) n += fields[i].id != 0;
    if (n < 2) return ZINQ_OK;
    auto *ids = static_cast<zinq_u16 *>(malloc(n * sizeof(zinq_u16)));
    if (ids == nullptr) return ZINQ_NO_MEMORY;
    n = 0;
    for (zinq_u32 i = 0; i < count; ++i)
        if (fields[i].id != 0) ids[n++] = fields[i].id;
    std::make_heap(ids, ids + n);
    std::sort_heap(ids, ids + n);
    const bool repeated = std::adjacent_find(ids, ids + n) != ids + n;
    free(ids);
    return repeated ? ZINQ_ID_IN_USE : ZINQ_OK;
}

} // namespace

// ---- views ----

extern "C" zinq_status _zinqMsg_PrepareEnvelope(zinqMsg msg) noexcept
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (msg->data_off != 0) return ZINQ_OK;
    constexpr zinq_u32 front = kMsgHeaderSize + sizeof kDataHeader;
    if (zinq_status s = _zinqMsg_CopyIfNeeded(msg); s != ZINQ_OK) return s;
    if (zinq_status s = zinq::msgEnsureRoom(msg, front - 1); s != ZINQ_OK) return s;
    zinq::msgStamp(msg);
    zinq_u8 *image = zinq::msgImage(msg);
    memmove(image + front, image, msg->mem_used);
    put(image + kMsgHeaderSize, kDataHeader, sizeof kDataHeader);
    msg->data_off = front;
    msg->mem_used += front;
    msg->fields_valid = ZINQ_FALSE;
    zinq::msgStamp(msg);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqMsg_ConvertDataToEnvelope(zinqMsg msg) noexcept
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (msg->data_off == 0) return ZINQ_OK;
    zinq::msgStamp(msg);
    msg->subj_off = msg->reply_off = msg->type_off = msg->did_off = msg->encoding_off = 0;
    msg->data_off = 0;
    msg->fields_valid = ZINQ_FALSE;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqMsg_ConvertEnvelopeToData(zinqMsg msg) noexcept
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (msg->data_off != 0) return ZINQ_OK;
    Routing plain{};
    zinq_u32 plainData = 0;
    if (!msg->fields_valid && readPlainEnvelope(msg, plain, &plainData)) {
        msg->data_off = plainData + 2;
        msg->subj_off = plain.subj_off;
        msg->type_off = plain.type_off;
        msg->reply_off = msg->did_off = msg->encoding_off = 0;
        msg->fields_valid = ZINQ_FALSE;
        // Both headers were read as stamped: the image's, and the data's size word is the
        // view's size.
        return ZINQ_OK;
    }
    if (zinq_status s = zinq::msgIndex(msg); s != ZINQ_OK) return s;
    if (msg->fields_used == 0) return ZINQ_OK;

    zinq_status s = ZINQ_OK;
    if (!zinq::msgNameIs(msg, msg->fields_used - 1, "data")) s = moveDataLast(msg);
    if (s == ZINQ_OK && zinq::msgReportedType(msg, msg->fields_used - 1) != ZINQMSG_MSG)
        s = wrapData(msg);
    if (s == ZINQ_OK) s = zinq::msgIndex(msg);
    const zinq_u32 dataType = s == ZINQ_OK ? typeOffset(msg, msg->fields_used - 1) : 0;

    Routing r{};
    if (s == ZINQ_OK) s = _zinqMsg_ReadRouting(msg, &r);
    if (s != ZINQ_OK) {
        // The envelope stays whole; a "data" that is no message is unreadable as fields.
        if (s == ZINQ_CORRUPT_MSG) {
            msg->flags |= ZINQMSG_FLAG_BAD_DATA_VIEW;
            msg->fields_valid = ZINQ_FALSE;
        }
        return s;
    }
    msg->data_off = dataType + 2;
    msg->subj_off = r.subj_off;
    msg->reply_off = r.reply_off;
    msg->type_off = r.type_off;
    msg->did_off = r.did_off;
    msg->encoding_off = r.encoding_off;
    msg->e_flags |= r.flags;
    msg->fields_valid = ZINQ_FALSE;
    zinq::msgStamp(msg);
    return ZINQ_OK;
}

extern "C" zinq_bool _zinqMsg_ReadPlainImage(const zinq_u8 *image, zinq_u32 size,
                                             const zinq_u8 *known, _zinqMsgRoutingRec *routing,
                                             zinq_bool *isKnown) noexcept
{
    zinq_u32 dataType = 0;
    bool seen = false;
    const bool plain = readLibraryData(image, size, known, *routing, &dataType, &seen);
    *isKnown = plain && seen ? ZINQ_TRUE : ZINQ_FALSE;
    return plain ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_status _zinqMsg_ReadRouting(zinqMsg msg, _zinqMsgRoutingRec *routing) noexcept
{
    return _zinqMsg_ReadRoutingAfter(msg, nullptr, routing);
}

extern "C" zinq_status _zinqMsg_ReadRoutingAfter(zinqMsg msg, const zinq_u8 *known,
                                                 _zinqMsgRoutingRec *routing) noexcept
{
    if (routing == nullptr) return ZINQ_INVALID_ARG;
    *routing = _zinqMsgRoutingRec{};
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (msg->data_off != 0) return ZINQ_INVALID_ARG;
    zinq_u32 plainData = 0;
    if (!msg->fields_valid && readPlainEnvelope(msg, *routing, &plainData, known)) return ZINQ_OK;
    if (zinq_status s = zinq::msgIndex(msg); s != ZINQ_OK) return s;
    for (zinq_u32 i = 0; i + 1 < msg->fields_used; ++i)
        if (zinq_status s = recordRoutingField(msg, i, *routing); s != ZINQ_OK) return s;
    // Application data must be readable as a message wherever it is read.
    const zinq_u32 last = msg->fields_used - 1;
    if (msg->fields_used != 0 && zinq::msgNameIs(msg, last, "data") &&
        zinq::msgReportedType(msg, last) == ZINQMSG_MSG && !dataHoldsImage(msg, typeOffset(msg, last))) {
        routing->corrupt = "data";
        return ZINQ_CORRUPT_MSG;
    }
    return ZINQ_OK;
}

// ---- runs of routing fields ----

namespace {

// The envelope flags a routing field named by the `length` bytes at `name` (NUL included)
// gives, as recordRoutingField gives them; false for "data" and the routing fields whose
// positions a data view records, which a run may not hold.
bool runFieldFlags(const zinq_u8 *name, zinq_u32 length, zinq_u8 *flags)
{
    const std::string_view n(reinterpret_cast<const char *>(name), length != 0 ? length - 1 : 0);
    if (n == "data") return false;
    for (const RoutingField &f : kRoutingFields) {
        if (n != f.name) continue;
        if (f.record != flagOnly) return false;
        *flags |= f.flags;
        return true;
    }
    *flags |= ZINQMSG_ENVELOPE_CHECK;
    return true;
}

} // namespace

// The run's bytes, and where each field's value (behind its type byte) begins and ends.
struct __zinqMsgRoutingRun {
    zinq_u8 *bytes;
    zinq_u32 length;
    zinq_u8 flags; // the envelope flags its fields give
    zinq_u32 count;
    struct Value {
        zinq_u32 at, end;
        zinq_u8 type; // as reported
    } *values;
};

extern "C" zinq_status _zinqMsgRoutingRun_Create(_zinqMsgRoutingRun *out, zinqMsg fields) noexcept
{
    if (out == nullptr) return ZINQ_INVALID_ARG;
    *out = nullptr;
    if (!zinq::msgIsValid(fields)) return ZINQ_INVALID_MSG;
    if (fields->data_off != 0) return ZINQ_INVALID_ARG;
    if (zinq_status s = zinq::msgIndex(fields); s != ZINQ_OK) return s;
    const zinq_u8 *image = zinq::msgImage(fields);
    zinq_u8 flags = 0;
    for (zinq_u32 i = 0; i < fields->fields_used; ++i) {
        const _fieldSkipRec &f = fields->fields[i];
        if (!runFieldFlags(image + f.name_index, f.name_len, &flags)) return ZINQ_INVALID_ARG;
    }
    auto *run = static_cast<__zinqMsgRoutingRun *>(calloc(1, sizeof(__zinqMsgRoutingRun)));
    if (run == nullptr) return ZINQ_NO_MEMORY;
    run->length = fields->mem_used - kMsgHeaderSize;
    run->count = fields->fields_used;
    run->flags = flags;
    run->bytes = static_cast<zinq_u8 *>(malloc(run->length + 1));
    run->values = static_cast<__zinqMsgRoutingRun::Value *>(
        calloc(run->count + 1, sizeof(__zinqMsgRoutingRun::Value)));
    if (run->bytes == nullptr || run->values == nullptr) {
        _zinqMsgRoutingRun_Destroy(run);
        return ZINQ_NO_MEMORY;
    }
    memcpy(run->bytes, image + kMsgHeaderSize, run->length);
    for (zinq_u32 i = 0; i < run->count; ++i) {
        const zinq_u32 type = typeOffset(fields, i);
        run->values[i] = {type + 1 - kMsgHeaderSize, fieldEnd(fields, i) - kMsgHeaderSize,
                          zinq::msgReportedType(fields, i)};
    }
    *out = run;
    return ZINQ_OK;
}

extern "C" void _zinqMsgRoutingRun_Destroy(_zinqMsgRoutingRun run) noexcept
{
    if (run == nullptr) return;
    free(run->bytes);
    free(run->values);
    free(run);
}

extern "C" zinq_status _zinqMsgRoutingRun_SetU32(_zinqMsgRoutingRun run, zinq_u32 index,
                                                 zinq_u32 value) noexcept
{
    if (run == nullptr || index >= run->count || run->values[index].type != ZINQMSG_U32 ||
        run->values[index].end - run->values[index].at != 5)
        return ZINQ_INVALID_ARG;
    // The width byte, then the value.
    _zinq_set_u32(run->bytes + run->values[index].end - 4, value);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqMsg_GetRoutingFields(zinqMsg msg, _zinqMsgFieldExtent *fields,
                                                 zinq_u32 max, zinq_u32 *count,
                                                 zinq_u32 *end) noexcept
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if ((fields == nullptr && max != 0) || count == nullptr || end == nullptr)
        return ZINQ_INVALID_ARG;
    if (msg->data_off == 0) return ZINQ_INVALID_ARG;
    const zinq_u8 *image = zinq::msgImage(msg);
    // The walk ends at "data", the field whose type byte stands two bytes before the view
    // (checked when the view was made); every routing field ends before that byte.
    const zinq_u32 dataType = msg->data_off - 2;
    zinq_u32 at = kMsgHeaderSize, n = 0;
    for (;;) {
        if (at >= dataType) return ZINQ_CORRUPT_MSG;
        const zinq_u32 type = at + 1 + image[at];
        if (type == dataType) {
            *count = n;
            *end = at;
            return ZINQ_OK;
        }
        _zinqMsgFieldExtent f;
        if (_zinqMsgData_ScanField(image, at, dataType, &f) != ZINQ_OK) return ZINQ_CORRUPT_MSG;
        if (n == max) return ZINQ_INVALID_COUNT;
        fields[n++] = f;
        at += f.length;
    }
}

extern "C" zinq_status _zinqMsg_PutRoutingRun(zinqMsg msg, zinq_u32 at, zinq_u32 end,
                                              _zinqMsgRoutingRun run, zinq_u32 *size) noexcept
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (run == nullptr || size == nullptr || msg->data_off == 0 || at < kMsgHeaderSize ||
        at > end || end >= msg->mem_used)
        return ZINQ_INVALID_ARG;
    // "data" begins at `end`, and the replaced bytes hold no recorded position.
    if (end + 1 + zinq::msgImage(msg)[end] + 2 != msg->data_off) return ZINQ_INVALID_ARG;
    for (const zinq_u32 position :
         {msg->subj_off, msg->reply_off, msg->type_off, msg->did_off, msg->encoding_off})
        if (position >= at && position < end) return ZINQ_INVALID_ARG;

    const zinq_u32 length = run->length;
    const zinq_u32 old = end - at;
    if (length > old && msg->mem_used > 0xFFFFFFFFu - (length - old)) return ZINQ_NO_MEMORY;
    if (zinq_status s = _zinqMsg_CopyIfNeeded(msg); s != ZINQ_OK) return s;
    if (length > old)
        if (zinq_status s = zinq::msgEnsureRoom(msg, length - old); s != ZINQ_OK) return s;
    zinq_u8 *p = zinq::msgImage(msg);
    if (length != old) {
        memmove(p + at + length, p + end, msg->mem_used - end);
        msg->mem_used = msg->mem_used - old + length;
        msg->data_off = msg->data_off - old + length;
        // The index of the view holds offsets from the image start.
        msg->fields_valid = ZINQ_FALSE;
    }
    memcpy(p + at, run->bytes, length);
    msg->e_flags |= run->flags;
    zinq::msgStamp(msg);
    *size = msg->mem_used;
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_GetEnvelope(zinqMsg message, zinqMsg *envelope) noexcept
{
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    if (envelope == nullptr) return ZINQ_INVALID_ARG;
    zinqMsg whole = nullptr;
    if (zinq_status s = _zinqMsg_CopyShell(&whole, message); s != ZINQ_OK) return s;
    _zinqMsg_ConvertDataToEnvelope(whole);
    *envelope = whole;
    return ZINQ_OK;
}

// ---- routing fields ----

namespace {

// The send subject of a valid message set from its checked wire form.
zinq_status setSendWire(zinqMsg message, const zinq_u8 *wire, zinq_u32 total)
{
    if (zinq_status s = _zinqMsg_CopyIfNeeded(message); s != ZINQ_OK) return s;
    if (message->data_off == 0) {
        if (zinq_status s = wrapWithSubject(message, wire, total); s != ZINQ_OK) return s;
        return _zinqMsg_ConvertEnvelopeToData(message);
    }
    return changeRouting(message, [wire](zinqMsg m) {
        zinq_u32 index = 0;
        const bool hasType = zinq::msgFindField(m, "mtype", 0, &index) == ZINQ_OK;
        zinq_status s = zinqMsg_UpdateSubjectEx(m, "sub", wire, 0);
        if (s == ZINQ_OK && !hasType) s = zinqMsg_AddStringEx(m, "mtype", "D", 0);
        return s;
    });
}

} // namespace

extern "C" zinq_status zinqMsg_SetSendSubject(zinqMsg message, const char *subject) noexcept
{
    ZINQ_TRACE(TRACE_MSG, "zinqMsg_SetSendSubject(%p, \"%s\")", static_cast<void *>(message),
               traceText(subject));
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    if (subject == nullptr)
        return message->data_off != 0 && message->subj_off != 0 ? removeRouting(message, "sub")
                                                                : ZINQ_OK;
    const int limit = strncmp(subject, kInboxPrefix, sizeof kInboxPrefix - 1) == 0
                          ? kInboxSubjectLimit
                          : kSendSubjectLimit;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    int total = 0;
    if (zinq_status s = sendSubject(subject, limit, wire, &total); s != ZINQ_OK) return s;
    return setSendWire(message, wire, static_cast<zinq_u32>(total));
}

extern "C" zinq_status _zinqMsg_SetSendSubjectWire(zinqMsg message, const zinq_u8 *wire) noexcept
{
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    if (wire == nullptr) return ZINQ_INVALID_ARG;
    const zinq_u32 total = (static_cast<zinq_u32>(wire[0]) << 8) | wire[1];
    if (total < 3 || total > ZINQ_SUBJECT_MAX_TOTAL) return ZINQ_INVALID_SUBJECT;
    return setSendWire(message, wire, total);
}

extern "C" zinq_status zinqMsg_GetSendSubject(zinqMsg message, const char **subject) noexcept
{
    ZINQ_TRACE(TRACE_MSG_DETAIL, "zinqMsg_GetSendSubject(%p, %p)", static_cast<void *>(message),
               static_cast<void *>(subject));
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    if (subject == nullptr) return ZINQ_INVALID_ARG;
    *subject = nullptr;
    if (message->data_off == 0 || message->subj_off == 0) return ZINQ_NOT_FOUND;
    const zinq_u8 *wire = zinq::msgImage(message) + message->subj_off;
    const zinq_u32 size = _zinq_get_u16(wire);
    auto *text = static_cast<char *>(malloc(size));
    if (text == nullptr) return ZINQ_NO_MEMORY;
    if (_zinqSubject_ToString(text, static_cast<int>(size), wire) == nullptr) {
        free(text);
        return ZINQ_INVALID_SUBJECT;
    }
    if (zinq_status s = _zinqMsg_MaintainMallocBuffer(message, text); s != ZINQ_OK) return s;
    *subject = text;
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_SetReplySubject(zinqMsg message, const char *subject) noexcept
{
    ZINQ_TRACE(TRACE_MSG, "zinqMsg_SetReplySubject(%p, \"%s\")", static_cast<void *>(message),
               traceText(subject));
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    if (subject == nullptr)
        return message->data_off != 0 && message->reply_off != 0 ? removeRouting(message, "return")
                                                                 : ZINQ_OK;
    if (subject[0] == '\0' || _zinqSubjectString_Len(subject) > kReplySubjectLimit)
        return ZINQ_INVALID_SUBJECT;
    return changeRouting(
        message, [subject](zinqMsg m) { return zinqMsg_UpdateStringEx(m, "return", subject, 0); });
}

extern "C" zinq_status zinqMsg_GetReplySubject(zinqMsg message, const char **subject) noexcept
{
    ZINQ_TRACE(TRACE_MSG_DETAIL, "zinqMsg_GetReplySubject(%p, %p)", static_cast<void *>(message),
               static_cast<void *>(subject));
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    if (subject == nullptr) return ZINQ_INVALID_ARG;
    *subject = nullptr;
    if (message->data_off == 0 || message->reply_off == 0) return ZINQ_NOT_FOUND;
    return routingText(message, message->reply_off, subject);
}

extern "C" zinq_status _zinqMsg_SetMsgType(zinqMsg msg, const char *type) noexcept
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (type == nullptr) return ZINQ_INVALID_ARG;
    return changeRouting(msg,
                         [type](zinqMsg m) { return zinqMsg_UpdateStringEx(m, "mtype", type, 0); });
}

extern "C" zinq_status _zinqMsg_SetCommId(zinqMsg msg, zinq_u16 commId) noexcept
{
    ZINQ_TRACE(TRACE_MSG, "zinqMsg_SetSourcePort(%p, \"%u\")", static_cast<void *>(msg), commId);
    return changeRouting(msg,
                         [commId](zinqMsg m) { return zinqMsg_UpdateU16Ex(m, "cid", commId, 0); });
}

extern "C" zinq_status _zinqMsg_GetCommId(zinqMsg msg, zinq_u16 *commId) noexcept
{
    ZINQ_TRACE(TRACE_MSG_DETAIL, "zinqMsg_GetSource(%p, %p)", static_cast<void *>(msg),
               static_cast<void *>(commId));
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (commId == nullptr) return ZINQ_INVALID_ARG;
    if (msg->data_off == 0 || msg->did_off == 0) return ZINQ_NOT_FOUND;
    *commId = _zinq_get_u16(zinq::msgImage(msg) + msg->did_off);
    return ZINQ_OK;
}

// ---- one-pass builders ----

extern "C" zinq_status _zinqMsg_CreateWithEnvelope(zinqMsg *out, const char *send,
                                                   const char *reply, zinq_u32 payload) noexcept
{
    if (out == nullptr) return ZINQ_INVALID_ARG;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    int wireTotal = 0;
    if (send != nullptr)
        if (zinq_status s = sendSubject(send, kSendSubjectLimit, wire, &wireTotal); s != ZINQ_OK)
            return s;
    if (reply != nullptr && _zinqSubjectString_Len(reply) > kReplySubjectLimit)
        return ZINQ_INVALID_SUBJECT;
    const zinq_u32 replyLen = reply != nullptr ? static_cast<zinq_u32>(strlen(reply)) : 0;
    zinq_u64 total =
        zinq_u64{payload} + kMsgHeaderSize + sizeof kMtypeD + sizeof kDataHeader + kMsgHeaderSize;
    if (send != nullptr) total += sizeof kSubHeader + static_cast<zinq_u32>(wireTotal);
    if (reply != nullptr) total += sizeof kReturnHeader + zinqMsgData_ByteSize(replyLen + 1);
    if (total > 0xFFFFFFFFu) return ZINQ_NO_MEMORY;

    zinqMsg msg = zinq::msgMakeShell(__FILE__, __LINE__);
    if (msg == nullptr) return ZINQ_NO_MEMORY;
    msg->wire = _zinqBuffer_Create(static_cast<zinq_u32>(total));
    if (msg->wire == nullptr) {
        _zinqMsg_Release(msg);
        return ZINQ_NO_MEMORY;
    }
    zinq_u8 *image = msg->wire->data;
    zinq_u8 *p = image + kMsgHeaderSize;
    if (send != nullptr) {
        p = put(p, kSubHeader, sizeof kSubHeader);
        msg->subj_off = static_cast<zinq_u32>(p - image);
        p = put(p, wire, static_cast<size_t>(wireTotal));
    }
    if (reply != nullptr) {
        p = put(p, kReturnHeader, sizeof kReturnHeader);
        p = putTextPrefix(p, replyLen + 1);
        msg->reply_off = static_cast<zinq_u32>(p - image);
        p = put(p, reply, replyLen + 1);
    }
    msg->type_off = static_cast<zinq_u32>(p - image) + sizeof kMtypeD - 2;
    p = put(p, kMtypeD, sizeof kMtypeD);
    p = put(p, kDataHeader, sizeof kDataHeader);
    msg->data_off = static_cast<zinq_u32>(p - image);
    msg->mem_alloc = msg->wire->size;
    msg->mem_used = static_cast<zinq_u32>(total);
    ZINQ_TRACE(TRACE_MSG, "Message %p created", static_cast<void *>(msg));
    *out = msg;
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_Write(zinqMsg *message, const char *sendSubject,
                                     const char *replySubject, const zinqMsgField *fields,
                                     zinq_u32 count) noexcept
{
    if (message == nullptr || (fields == nullptr && count != 0)) return ZINQ_INVALID_ARG;
    zinq_u64 payload = 0;
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsgField f;
        zinq_u64 room = 0;
        if (zinq_status s = zinq::msgPrepareField(&fields[i], &f, &room); s != ZINQ_OK) return s;
        payload += room;
    }
    if (zinq_status s = distinctIds(fields, count); s != ZINQ_OK) return s;
    if (payload > 0xFFFFFFFFu) return ZINQ_NO_MEMORY;
    zinqMsg msg = nullptr;
    if (zinq_status s = _zinqMsg_CreateWithEnvelope(&msg, sendSubject, replySubject,
                                                    static_cast<zinq_u32>(payload));
        s != ZINQ_OK)
        return s;
    msg->mem_used = msg->data_off + kMsgHeaderSize;
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsgField f;
        zinq_u64 room = 0;
        zinq_status s = zinq::msgPrepareField(&fields[i], &f, &room);
        zinq_u32 written = 0;
        if (s == ZINQ_OK)
            s = _zinqMsgData_WriteField(zinq::msgImage(msg) + msg->mem_used,
                                        msg->mem_alloc - msg->mem_used, &f, &written);
        if (s != ZINQ_OK) {
            _zinqMsg_Release(msg);
            return s;
        }
        msg->mem_used += written;
    }
    zinq::msgStamp(msg);
    *message = msg;
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_WriteOpaque(zinqMsg *message, const char *sendSubject,
                                           const char *replySubject, const void *bytes,
                                           zinq_u32 length) noexcept
{
    if (message == nullptr || (bytes == nullptr && length != 0)) return ZINQ_INVALID_ARG;
    const zinq_u64 payload = zinq_u64{zinqMsgData_ByteSize(length)} + sizeof kOpaqueEmptyName;
    if (length > 0xFFFFFFFFu - 5 - sizeof kOpaqueEmptyName) return ZINQ_NO_MEMORY;
    zinqMsg msg = nullptr;
    if (zinq_status s = _zinqMsg_CreateWithEnvelope(&msg, sendSubject, replySubject,
                                                    static_cast<zinq_u32>(payload));
        s != ZINQ_OK)
        return s;
    zinq_u8 *p = zinq::msgImage(msg) + msg->data_off + kMsgHeaderSize;
    p = put(p, kOpaqueEmptyName, sizeof kOpaqueEmptyName);
    zinqMsgData_CopyBytes(&p, length != 0 ? bytes : "", length);
    zinq::msgStamp(msg);
    *message = msg;
    return ZINQ_OK;
}

// ---- cheap subject lookup, reducing ----

extern "C" _zinqSubject _zinqMsg_GetSubjectLight(zinqMsg msg) noexcept
{
    if (!zinq::msgIsValid(msg)) return nullptr;
    zinq_u8 *image = zinq::msgImage(msg);
    if (msg->fields_valid) {
        for (zinq_u32 i = 0; i < msg->fields_used; ++i) {
            if (!zinq::msgNameIs(msg, i, "sub") || zinq::msgReportedType(msg, i) != ZINQMSG_SUBJECT)
                continue;
            zinq_u8 *data = image + typeOffset(msg, i) + 1;
            return _zinqSubject_IsValidSubjectField(data) ? data + 1 : nullptr;
        }
        return nullptr;
    }
    zinq_u32 offset = msg->data_off + kMsgHeaderSize;
    while (offset < msg->mem_used) {
        _zinqMsgFieldExtent f;
        if (_zinqMsgData_ScanField(image, offset, msg->mem_used, &f) != ZINQ_OK) return nullptr;
        if (f.name_len == 4 && memcmp(image + f.name_index, "sub", 4) == 0 &&
            _zinqMsgData_ReportedType(image + f.name_index + f.name_skip) == ZINQMSG_SUBJECT) {
            zinq_u8 *data = image + f.name_index + f.name_skip + 1;
            return _zinqSubject_IsValidSubjectField(data) ? data + 1 : nullptr;
        }
        offset += f.length;
    }
    return nullptr;
}

extern "C" zinq_status _zinqMsg_ClearEnvelope(zinqMsg msg) noexcept
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    // A message without a data view has no envelope to reduce; its fields are the
    // application's.
    if (msg->data_off == 0) return ZINQ_OK;
    zinq_status s = _zinqMsg_ConvertDataToEnvelope(msg);
    if (s == ZINQ_OK) s = zinq::msgIndex(msg);
    for (zinq_u32 i = 0; s == ZINQ_OK && i < msg->fields_used;) {
        if (zinq::msgNameIs(msg, i, "sub") || zinq::msgNameIs(msg, i, "data") ||
            zinq::msgNameIs(msg, i, "mtype") || zinq::msgNameIs(msg, i, "return")) {
            ++i;
            continue;
        }
        s = _zinqMsg_CopyIfNeeded(msg);
        if (s != ZINQ_OK) break;
        zinq::msgRemoveAt(msg, i);
        s = zinq::msgIndex(msg);
    }
    zinq_status back = _zinqMsg_ConvertEnvelopeToData(msg);
    return s != ZINQ_OK ? s : back;
}

// ---- envelope flags ----

namespace {

void setFlag(zinqMsg msg, zinq_u8 bit, bool on)
{
    if (msg == nullptr) return;
    msg->e_flags =
        on ? static_cast<zinq_u8>(msg->e_flags | bit) : static_cast<zinq_u8>(msg->e_flags & ~bit);
}

zinq_u32 flag(zinqMsg msg, zinq_u8 bit)
{
    return msg == nullptr ? 0 : msg->e_flags & bit;
}

} // namespace

extern "C" void _zinqMsg_SetEnvelopeCheck(zinqMsg msg) noexcept
{
    setFlag(msg, ZINQMSG_ENVELOPE_CHECK, true);
}
extern "C" void _zinqMsg_ClearEnvelopeCheck(zinqMsg msg) noexcept
{
    setFlag(msg, ZINQMSG_ENVELOPE_CHECK, false);
}
extern "C" zinq_u32 _zinqMsg_EnvelopeCheck(zinqMsg msg) noexcept
{
    return flag(msg, ZINQMSG_ENVELOPE_CHECK);
}
extern "C" zinq_status _zinqMsg_PreserveEnvelopeOnSend(zinqMsg msg) noexcept
{
    setFlag(msg, ZINQMSG_ENVELOPE_CHECK, false);
    return ZINQ_OK;
}

// Set, clear and test one owner's bit.
#define ZINQMSG_ENVELOPE_BIT_OPS(Name, BIT)                                                        \
    extern "C" void _zinqMsg_SetEnvelope##Name(zinqMsg msg) noexcept                               \
    {                                                                                              \
        setFlag(msg, BIT, true);                                                                   \
    }                                                                                              \
    extern "C" void _zinqMsg_ClearEnvelope##Name(zinqMsg msg) noexcept                             \
    {                                                                                              \
        setFlag(msg, BIT, false);                                                                  \
    }                                                                                              \
    extern "C" zinq_u32 _zinqMsg_Envelope##Name##Check(zinqMsg msg) noexcept                       \
    {                                                                                              \
        return flag(msg, BIT);                                                                     \
    }

ZINQMSG_ENVELOPE_BIT_OPS(Qzrd, ZINQMSG_ENVELOPE_QZRD)
ZINQMSG_ENVELOPE_BIT_OPS(Qzcm, ZINQMSG_ENVELOPE_QZCM)
ZINQMSG_ENVELOPE_BIT_OPS(Qztx, ZINQMSG_ENVELOPE_QZTX)
ZINQMSG_ENVELOPE_BIT_OPS(Ufo, ZINQMSG_ENVELOPE_UFO)

#undef ZINQMSG_ENVELOPE_BIT_OPS

extern "C" zinq_u32 _zinqMsg_EnvelopeAnybodyElse(zinqMsg msg, zinq_u32 ownBits) noexcept
{
    return msg == nullptr ? 0 : msg->e_flags & 0x7Fu & ~ownBits;
}
