// Message images and envelope fields of the older Java layer, without JNI.
#include "java/envelope.h"

#include <cstring>

#include "libqz/msg/envelope.h"

namespace {

// The routing fields that cross to Java apart from the envelope: the user data, the subjects
// and the message type.
constexpr const char *kNotInEnvelope[] = {"data", "sub", "mtype", "return"};

bool crossesApart(const char *name)
{
    if (name == nullptr) return false;
    for (const char *n : kNotInEnvelope)
        if (strcmp(name, n) == 0) return true;
    return false;
}

// Runs `body` on msg's whole view (giving msg an envelope first) and switches back to the data
// view whatever happened; the first failure is the result.
template <typename Body>
zinq_status onWholeView(zinqMsg msg, Body body)
{
    zinq_status s = _zinqMsg_PrepareEnvelope(msg);
    if (s != ZINQ_OK) return s;
    s = _zinqMsg_ConvertDataToEnvelope(msg);
    if (s != ZINQ_OK) return s;
    s = body();
    const zinq_status back = _zinqMsg_ConvertEnvelopeToData(msg);
    return s != ZINQ_OK ? s : back;
}

// Calls `each` with every field of msg's current view in order, stopping at its first failure.
// What the reads hand out is released at the end.
template <typename Each>
zinq_status forEachField(zinqMsg msg, Each each)
{
    zinq_u32 count = 0;
    zinq_status s = zinqMsg_GetNumFields(msg, &count);
    if (s != ZINQ_OK) return s;
    if ((s = zinqMsg_MarkReferences(msg)) != ZINQ_OK) return s;
    for (zinq_u32 i = 0; s == ZINQ_OK && i < count; i++) {
        zinqMsgField field{};
        s = zinqMsg_GetFieldByIndex(msg, &field, i);
        if (s == ZINQ_OK) s = each(field);
    }
    zinqMsg_ClearReferences(msg);
    return s;
}

} // namespace

namespace qzjni {

bool imageFits(const void *bytes, size_t length) noexcept
{
    if (bytes == nullptr || length < 8) return false;
    const auto *b = static_cast<const zinq_u8 *>(bytes);
    const zinq_u32 size = static_cast<zinq_u32>(b[0]) << 24 | static_cast<zinq_u32>(b[1]) << 16 |
                          static_cast<zinq_u32>(b[2]) << 8 | b[3];
    return size >= 8 && size <= length;
}

zinq_status envelopeFieldsOf(zinqMsg msg, zinqMsg into) noexcept
{
    return onWholeView(msg, [&] {
        return forEachField(msg, [&](const zinqMsgField &f) {
            return crossesApart(f.name) ? ZINQ_OK : zinqMsg_AddField(into, &f);
        });
    });
}

zinq_status mergeEnvelope(zinqMsg msg, const void *image, size_t length) noexcept
{
    if (!imageFits(image, length)) return ZINQ_CORRUPT_MSG;
    zinqMsg fields = nullptr;
    zinq_status s = zinqMsg_CreateFromBytes(&fields, image);
    if (s != ZINQ_OK) return s;
    s = onWholeView(msg, [&] {
        return forEachField(fields, [&](const zinqMsgField &f) { return zinqMsg_UpdateField(msg, &f); });
    });
    zinqMsg_Destroy(fields);
    return s;
}

} // namespace qzjni
