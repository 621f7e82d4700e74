// What members and monitors of a fault-tolerance group share: the group subjects, how a sender
// is named, how the wire fields are read, the core version check and the test time scale.
#pragma once

#include "libqz/runtime/objid.h"
#include "zinq/ft.h"
#include "zinq/msg.h"

// Group subjects, advisory names and inbox names are formatted into buffers of this size; a
// longer text is cut (and then refused by the core as a subject when it no longer fits).
constexpr zinq_u32 ZINQFT_SUBJECT_SIZE = 255;
// Other members one member (or monitor) keeps at most. A sender beyond it is ignored, with one
// log line per member: an active member never syncs, so the reply subjects of a hostile sender
// would otherwise be kept for as long as it lives.
constexpr zinq_u32 ZINQFT_MAX_PEERS = 4096;
// Object id types of the two public handles.
constexpr zinq_u32 ZINQFT_OBJTYPE_MEMBER = 200;
constexpr zinq_u32 ZINQFT_OBJTYPE_MONITOR = 201;

ZINQ_EXTERN_C_BEGIN

// False when the core in the process answers zinq_Version with "<major>.<minor>..." below 6.7;
// a text that does not parse is accepted.
zinq_bool _zinqft_CoreAccepted(void) noexcept;
// The same test on a given text.
zinq_bool _zinqft_VersionAccepted(const char *version) noexcept;

// The factor of ZINQ_TEST_FT_TIME_SCALE, read once per process: a positive finite number, else
// 1. Every timer a member or monitor arms runs for its interval times this factor; intervals
// sent, compared, traced and returned stay as given.
zinq_f64 _zinqft_TimeScale(void) noexcept;
// The factor a text gives: 1 for NULL, an empty text, trailing characters, zero, a negative
// or a non-finite number.
zinq_f64 _zinqft_ParseTimeScale(const char *text) noexcept;
// A timer's interval as armed: interval * _zinqft_TimeScale().
zinq_f64 _zinqft_Armed(zinq_f64 interval) noexcept;

// Seconds as sent and compared on the wire: milliseconds truncated toward zero, low 32 bits.
zinq_u32 _zinqft_Millis(zinq_f64 seconds) noexcept;

// "_QZFT.<kind>.<group>" into a buffer of ZINQFT_SUBJECT_SIZE bytes.
void _zinqft_FormatSubject(char *buffer, const char *kind, const char *group) noexcept;
// True when the text holds '*' or '>' anywhere.
zinq_bool _zinqft_HasWildcard(const char *subject) noexcept;
// The name a sender goes by, from its reply subject: a routed inbox the routers made
// ("_INBOX.<host>.ROUTED....") names the sender by its first later token position that begins
// "_INBOX." (a pointer into `reply`); NULL when a routed inbox has none. Any other reply
// subject is the name itself.
const char *_zinqft_MemberName(const char *reply) noexcept;
// The send subject and the reply subject of a group message, when it has both and the send
// subject has no wildcard character; false otherwise (the message is then ignored).
zinq_bool _zinqft_Subjects(zinqMsg message, const char **send, const char **reply) noexcept;

// A field read by type and range: a U32 field of that name (the first), whose value fits the
// result. False when there is none, it has another type, or its value is out of range.
zinq_bool _zinqft_ReadU32(zinqMsg message, const char *name, zinq_u32 *value) noexcept;
zinq_bool _zinqft_ReadU16(zinqMsg message, const char *name, zinq_u16 *value) noexcept;

ZINQ_EXTERN_C_END

namespace zinq {

// A public getter of members and monitors: the field of the record behind `id` (of `type`)
// into *out, read under the record's lock. 3 for a NULL out pointer or an id that does not
// resolve to the type.
template <typename Rec, typename Out, typename Field>
zinq_status ftGet(zinqId id, zinq_u32 type, Out *out, Field Rec::*field) noexcept
{
    ObjectRef<Rec> rec;
    if (out == nullptr || rec.get(id, type, true) != ZINQ_OK) return ZINQ_INVALID_ARG;
    *out = rec.get()->*field;
    return ZINQ_OK;
}

} // namespace zinq
