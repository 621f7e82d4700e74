// Field operations of the message object: lookup, add, update, remove and decode, shared by
// the typed operations, the envelope and the text form. They act on the current view.
#pragma once

#include <cstring>

#include "libqz/msg/msg.h"

ZINQ_EXTERN_C_BEGIN

// Lookup without decoding: the low 32 bits of *result are the field's index in the view, the
// high 32 bits its reported type.
zinq_status _zinqMsg_GetFieldIndexAndType(zinqMsg msg, const char *name, zinq_u64 *result,
                                          zinq_u16 id) noexcept;
// The same for the n-th field (from 1) of a name; ZINQ_INVALID_INSTANCE for 0.
zinq_status _zinqMsg_GetFieldInstanceIndexAndType(zinqMsg msg, const char *name, zinq_u32 instance,
                                                  zinq_u64 *result) noexcept;

ZINQ_EXTERN_C_END

namespace zinq {

// The field of a name and identifier, by the lookup rules: an identifier in the map wins; a
// name then finds the first field of that name (NULL: the first unnamed field), which must
// carry no identifier or the one given (ZINQ_ID_CONFLICT). ZINQ_NOT_FOUND when none. The
// index must be built.
zinq_status msgFindField(zinqMsg msg, const char *name, zinq_u16 id, zinq_u32 *index);
// The n-th field (from 1) of a name, identifiers ignored. The index must be built.
zinq_status msgFindInstance(zinqMsg msg, const char *name, zinq_u32 instance, zinq_u32 *index);
// The type of field `index` as reported without decoding it.
zinq_u8 msgReportedType(zinqMsg msg, zinq_u32 index);
// Whether field `index` carries this name (NULL: no name). Inline: the envelope readers ask
// it for every field of every message with literal names, whose lengths fold away here.
inline bool msgNameIs(zinqMsg msg, zinq_u32 index, const char *name)
{
    const _fieldSkipRec &e = msg->fields[index];
    if (name == nullptr) return e.name_len == 0;
    return e.name_len != 0 && strlen(name) + 1 == e.name_len &&
           memcmp(msgImage(msg) + e.name_index, name, e.name_len - 1) == 0;
}

// Decodes field `index` into *field and keeps what the decoder produced; with `withName` the
// field's name points into the image (a wire reference), else it is NULL.
zinq_status msgDecodeAt(zinqMsg msg, zinq_u32 index, zinqMsgField *field, bool withName);
// Decodes the field found by name and identifier and converts it to `type` when it has
// another type.
zinq_status msgGetAs(zinqMsg msg, const char *name, zinq_u16 id, zinq_u8 type, zinqMsgField *field);

// Checks a record before it is added (also each record of a one-pass write) and fills in its
// computed size; *room is what the whole field may take when written.
zinq_status msgPrepareField(const zinqMsgField *in, zinqMsgField *out, zinq_u64 *room);

// Removes field `index` of the current view.
void msgRemoveAt(zinqMsg msg, zinq_u32 index);

} // namespace zinq
