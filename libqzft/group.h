// What members and monitors of a fault-tolerance group share: the group subjects, how a sender
// is named, how the wire fields are read, the core version check and the test time scale.
#pragma once

#include "libqz/runtime/objid.h"
#include "zinq/ft.h"
#include "zinq/msg.h"

// Group subjects, advisory names and inbox names are formatted into buffers of this size; a
// longer text is cut (and then refused by the core as a subject when it no longer fits).
constexpr zinq_u32 ZINQFT_SUBJECT_SIZE = 255;
// Other members one member (or monitor) keeps at most. A new sender beyond it takes the place
// of the one heard from longest ago (one log line per member or monitor the first time), so
// that strangers inventing names can neither grow the table nor keep a real member out of it.
// What each record holds is fixed in size (its name is a subject of at most 255 bytes), so
// this also bounds the bytes.
constexpr zinq_u32 ZINQFT_MAX_PEERS = 4096;
// A member forgets another it has not heard from for this many of the other's activation
// intervals (as the other announced it, else its own; see _zinqft_Forgettable); it looks for
// them once every activation interval of its own.
constexpr zinq_f64 ZINQFT_SILENT_INTERVALS = 3;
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

// Seconds on a clock that never jumps, for how long ago another member was heard from.
zinq_f64 _zinqft_Now(void) noexcept;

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

// The other members a member or monitor knows, from the one heard from longest ago to the one
// heard from last: an intrusive list through the records' `older`, `newer` and `list` fields,
// so that the one to forget when the table is full is found at once. Entries are appended when
// heard from, so their times of hearing rise along the list. Guarded by the owner's lock.
// Zeroed (as by calloc) it is empty.
template <typename Rec> struct HeardList {
    Rec *oldest;
    Rec *newest;
};

// Takes a record out of the list it is in (none: nothing happens).
template <typename Rec> void heardUnlink(Rec *r) noexcept
{
    HeardList<Rec> *list = r->list;
    if (list == nullptr) return;
    (r->older != nullptr ? r->older->newer : list->oldest) = r->newer;
    (r->newer != nullptr ? r->newer->older : list->newest) = r->older;
    r->older = r->newer = nullptr;
    r->list = nullptr;
}

// Puts a record last in `list` (out of the one it was in first): it was heard from just now.
template <typename Rec> void heardAppend(HeardList<Rec> *list, Rec *r) noexcept
{
    heardUnlink(r);
    r->older = list->newest;
    r->newer = nullptr;
    (list->newest != nullptr ? list->newest->newer : list->oldest) = r;
    list->newest = r;
    r->list = list;
}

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
