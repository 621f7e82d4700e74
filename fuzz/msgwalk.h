// What a receiver may do with a message image from outside: every reader path of the message
// object, for the fuzz targets that reach messages (the image decoder, the link frame reader).
// A path may refuse the input with a status; it must never read, write or keep what it should
// not, which the sanitizers of the fuzz build check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libqz/base/buffer.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "zinq/msg.h"

namespace zinqfuzz {

// Nested messages are read this deep.
constexpr int kMaxDepth = 4;

// Keeps a value from being optimised away without looking at it.
template <typename T> inline void use(const T &value)
{
    asm volatile("" : : "g"(&value) : "memory");
}

// Every typed getter on the field found by name and identifier: each decodes and converts the
// value to its own type, or refuses.
inline void readAsEveryType(zinqMsg m, const char *name, zinq_u16 id)
{
#define ZINQFUZZ_SCALAR(Name, T)                                                                   \
    {                                                                                              \
        T v{};                                                                                     \
        if (zinqMsg_Get##Name##Ex(m, name, &v, id) == ZINQ_OK) use(v);                             \
    }
    ZINQFUZZ_SCALAR(Bool, zinq_bool)
    ZINQFUZZ_SCALAR(I8, zinq_i8)
    ZINQFUZZ_SCALAR(U8, zinq_u8)
    ZINQFUZZ_SCALAR(I16, zinq_i16)
    ZINQFUZZ_SCALAR(U16, zinq_u16)
    ZINQFUZZ_SCALAR(I32, zinq_i32)
    ZINQFUZZ_SCALAR(U32, zinq_u32)
    ZINQFUZZ_SCALAR(I64, zinq_i64)
    ZINQFUZZ_SCALAR(U64, zinq_u64)
    ZINQFUZZ_SCALAR(F32, zinq_f32)
    ZINQFUZZ_SCALAR(F64, zinq_f64)
    ZINQFUZZ_SCALAR(IPPort16, zinq_ipport16)
    ZINQFUZZ_SCALAR(IPAddr32, zinq_ipaddr32)
    ZINQFUZZ_SCALAR(DateTime, zinqMsgDateTime)
#undef ZINQFUZZ_SCALAR
#define ZINQFUZZ_ARRAY(Name, T)                                                                    \
    {                                                                                              \
        const T *a = nullptr;                                                                      \
        zinq_u32 n = 0;                                                                            \
        if (zinqMsg_Get##Name##ArrayEx(m, name, &a, &n, id) == ZINQ_OK && n != 0) use(a[n - 1]);   \
    }
    ZINQFUZZ_ARRAY(I8, zinq_i8)
    ZINQFUZZ_ARRAY(U8, zinq_u8)
    ZINQFUZZ_ARRAY(I16, zinq_i16)
    ZINQFUZZ_ARRAY(U16, zinq_u16)
    ZINQFUZZ_ARRAY(I32, zinq_i32)
    ZINQFUZZ_ARRAY(U32, zinq_u32)
    ZINQFUZZ_ARRAY(I64, zinq_i64)
    ZINQFUZZ_ARRAY(U64, zinq_u64)
    ZINQFUZZ_ARRAY(F32, zinq_f32)
    ZINQFUZZ_ARRAY(F64, zinq_f64)
#undef ZINQFUZZ_ARRAY
    const char *text = nullptr;
    if (zinqMsg_GetStringEx(m, name, &text, id) == ZINQ_OK && text != nullptr) use(text[0]);
    const void *bytes = nullptr;
    zinq_u32 size = 0;
    if (zinqMsg_GetOpaqueEx(m, name, &bytes, &size, id) == ZINQ_OK && size != 0)
        use(static_cast<const zinq_u8 *>(bytes)[size - 1]);
    if (zinqMsg_GetXmlEx(m, name, &bytes, &size, id) == ZINQ_OK && size != 0)
        use(static_cast<const zinq_u8 *>(bytes)[size - 1]);
    const zinq_u8 *subject = nullptr;
    if (zinqMsg_GetSubjectEx(m, name, &subject, id) == ZINQ_OK) use(subject[0]);
    (void)zinqMsg_GetNoneEx(m, name, id);
    const char **texts = nullptr;
    if (zinqMsg_GetStringArrayEx(m, name, &texts, &size, id) == ZINQ_OK && size != 0)
        use(texts[size - 1][0]);
}

void walkMessage(zinqMsg m, int depth);

// The nested messages a field holds, read in turn.
inline void walkNested(zinqMsg m, const char *name, zinq_u16 id, int depth)
{
    if (depth >= kMaxDepth) return;
    zinqMsg nested = nullptr;
    if (zinqMsg_GetMsgEx(m, name, &nested, id) == ZINQ_OK) walkMessage(nested, depth + 1);
    const zinqMsg *array = nullptr;
    zinq_u32 count = 0;
    if (zinqMsg_GetMsgArrayEx(m, name, &array, &count, id) == ZINQ_OK)
        for (zinq_u32 i = 0; i < count; ++i) walkMessage(array[i], depth + 1);
}

// Every field of the current view by position, by name and identifier, and by instance, with
// every getter; the text form; the bytes. References are cleared per field so that a long
// message does not pile them up.
inline void walkMessage(zinqMsg m, int depth)
{
    zinq_u32 count = 0, size = 0;
    if (zinqMsg_GetNumFields(m, &count) != ZINQ_OK) return;
    (void)zinqMsg_GetByteSize(m, &size);
    for (zinq_u32 i = 0; i < count; ++i) {
        if (zinqMsg_MarkReferences(m) != ZINQ_OK) return;
        zinqMsgField f{};
        if (zinqMsg_GetFieldByIndex(m, &f, i) == ZINQ_OK) {
            zinqMsgField again{};
            (void)zinqMsg_GetFieldEx(m, f.name, &again, f.id);
            (void)zinqMsg_GetFieldInstance(m, f.name, &again, 1);
            readAsEveryType(m, f.name, f.id);
            walkNested(m, f.name, f.id, depth);
        }
        zinqMsg_ClearReferences(m);
    }
    if (zinqMsg_MarkReferences(m) != ZINQ_OK) return;
    const char *text = nullptr;
    if (zinqMsg_ConvertToString(m, &text) == ZINQ_OK && text != nullptr) use(text[0]);
    const void *bytes = nullptr;
    if (zinqMsg_GetAsBytes(m, &bytes) == ZINQ_OK) use(static_cast<const zinq_u8 *>(bytes)[0]);
    zinqMsg_ClearReferences(m);
}

// A received image at `offset` of a buffer, as a transport takes it: the whole view, then the
// switch to the data view with the routing fields read, then the application's fields, a copy
// of them and the reduced envelope.
inline void readReceived(_zinqBuffer buffer, zinq_u32 offset)
{
    zinqMsg m = nullptr;
    if (_zinqMsg_CreateFromBuffer(&m, buffer, offset) != ZINQ_OK) return;
    walkMessage(m, 0);
    (void)_zinqMsg_GetSubjectLight(m);
    if (_zinqMsg_ConvertEnvelopeToData(m) == ZINQ_OK) {
        if (zinqMsg_MarkReferences(m) == ZINQ_OK) {
            const char *text = nullptr;
            if (zinqMsg_GetSendSubject(m, &text) == ZINQ_OK) use(text[0]);
            if (zinqMsg_GetReplySubject(m, &text) == ZINQ_OK) use(text[0]);
            zinq_u16 commId = 0;
            if (_zinqMsg_GetCommId(m, &commId) == ZINQ_OK) use(commId);
            zinqMsg_ClearReferences(m);
        }
        walkMessage(m, 0);
        zinqMsg envelope = nullptr;
        if (zinqMsg_GetEnvelope(m, &envelope) == ZINQ_OK) {
            (void)_zinqMsg_GetSubjectLight(envelope);
            walkMessage(envelope, 0);
            zinqMsg_Destroy(envelope);
        }
        zinqMsg copy = nullptr;
        if (zinqMsg_CreateCopy(m, &copy) == ZINQ_OK) {
            walkMessage(copy, 0);
            zinqMsg_Destroy(copy);
        }
        if (_zinqMsg_ClearEnvelope(m) == ZINQ_OK) walkMessage(m, 0);
    }
    _zinqMsg_Release(m);
}

// Runs `read` on the input as one received image switched to its data view, as delivery has
// it, when the bytes make a message (at most 1 MiB); what was made is released afterwards.
template <typename Read> inline void asReceived(const uint8_t *data, size_t size, Read read)
{
    if (size == 0 || size > 1u << 20) return;
    _zinqBuffer buffer = _zinqBuffer_Create(static_cast<zinq_u32>(size));
    if (buffer == nullptr) return;
    memcpy(buffer->data, data, size);
    zinqMsg m = nullptr;
    if (_zinqMsg_CreateFromBuffer(&m, buffer, 0) == ZINQ_OK) {
        if (_zinqMsg_ConvertEnvelopeToData(m) == ZINQ_OK) read(m);
        _zinqMsg_Release(m);
    }
    _zinqBuffer_Release(buffer);
}

// How a received envelope reads: the routing reader's verdict and positions, then the switch
// to the data view with its positions and the image it leaves.
struct EnvelopeReading {
    zinq_status routing = ZINQ_OK;
    _zinqMsgRoutingRec positions{};
    zinq_status view = ZINQ_OK;
    zinq_u32 offsets[6] = {};
    zinq_u8 flags = 0;
    zinq_u32 used = 0;
    const zinq_u8 *image = nullptr; // of `held`, which the reading keeps until it is dropped
    zinqMsg held = nullptr;
};

// One reading of the bytes; with `indexed` the field index is built first, which leaves the
// general reader to decide, else a plain send's envelope is read in one pass (told that the
// subject `known` was found valid before, when not NULL). False when the bytes make no message
// at all.
inline bool readEnvelope(const uint8_t *data, size_t size, bool indexed, EnvelopeReading &out,
                         const zinq_u8 *known = nullptr)
{
    zinqMsg m[2] = {};
    for (zinqMsg &one : m) {
        _zinqBuffer buffer = _zinqBuffer_Create(static_cast<zinq_u32>(size));
        if (buffer == nullptr) break;
        memcpy(buffer->data, data, size);
        if (_zinqMsg_CreateFromBuffer(&one, buffer, 0) != ZINQ_OK) one = nullptr;
        _zinqBuffer_Release(buffer);
        zinq_u32 fields = 0;
        if (one != nullptr && indexed) (void)zinqMsg_GetNumFields(one, &fields);
    }
    if (m[0] == nullptr || m[1] == nullptr) {
        for (zinqMsg one : m)
            if (one != nullptr) _zinqMsg_Release(one);
        return false;
    }
    out.routing = _zinqMsg_ReadRoutingAfter(m[0], known, &out.positions);
    _zinqMsg_Release(m[0]);
    out.view = _zinqMsg_ConvertEnvelopeToData(m[1]);
    const zinqMsg v = m[1];
    const zinq_u32 offsets[6] = {v->data_off, v->subj_off,     v->reply_off,
                                 v->type_off, v->did_off, v->encoding_off};
    memcpy(out.offsets, offsets, sizeof offsets);
    out.flags = v->e_flags;
    out.used = v->mem_used;
    out.image = zinq::msgImage(v);
    out.held = v;
    return true;
}

// The one-pass reading of a plain send's envelope and the general reader agree on every input:
// the same verdicts, positions, flags and bytes.
inline bool envelopeReadsAlike(const uint8_t *data, size_t size, const zinq_u8 *known = nullptr)
{
    if (size == 0 || size > 1u << 20) return true;
    EnvelopeReading r[2];
    const bool made = readEnvelope(data, size, false, r[0], known);
    if (made != readEnvelope(data, size, true, r[1])) {
        for (EnvelopeReading &one : r)
            if (one.held != nullptr) _zinqMsg_Release(one.held);
        return false;
    }
    if (!made) return true;
    const _zinqMsgRoutingRec &a = r[0].positions, &b = r[1].positions;
    const bool routingAlike = a.subj_off == b.subj_off && a.reply_off == b.reply_off &&
                              a.type_off == b.type_off && a.did_off == b.did_off &&
                              a.encoding_off == b.encoding_off && a.flags == b.flags &&
                              (a.corrupt == nullptr) == (b.corrupt == nullptr) &&
                              (a.corrupt == nullptr || strcmp(a.corrupt, b.corrupt) == 0);
    const bool alike = r[0].routing == r[1].routing && routingAlike && r[0].view == r[1].view &&
                       memcmp(r[0].offsets, r[1].offsets, sizeof r[0].offsets) == 0 &&
                       r[0].flags == r[1].flags && r[0].used == r[1].used &&
                       memcmp(r[0].image, r[1].image, r[0].used) == 0;
    for (EnvelopeReading &one : r) _zinqMsg_Release(one.held);
    return alike;
}

} // namespace zinqfuzz
