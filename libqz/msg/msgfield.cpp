// Field operations: add, update, remove and get, by name and identifier, by instance and by
// position, generic and typed. All of them work on the image of the current view.
#include "libqz/msg/msgfield.h"

#include <cstdlib>
#include <cstring>

#include "libqz/base/byteorder.h"
#include "libqz/msg/msgdata.h"
#include "libqz/subject/subject.h"
#include "libqz/msg/trace.h"

using zinq::traceText;

namespace {

// The message layer's own limit on a field name, NUL included.
constexpr size_t kMaxNameLength = zinq::kMsgMaxNameLength;

// How a type's data length follows from its record, for the room an add or update needs.
enum class DataLength : zinq_u8 {
    Size,       // size bytes
    Elements,   // size x count bytes (numeric arrays)
    Compressed, // XML: the worst case of compressing size bytes
    SizeWord,   // MSG and SUBJECT: size bytes behind one marker byte, the size word in them
};

// The range test relies on the integer array types having consecutive type numbers from
// ZINQMSG_I8ARRAY to ZINQMSG_U64ARRAY; another type numbered in between would be taken for a
// numeric array. The answer steers both the room computation and the null check in needsData.
constexpr bool isNumericArray(zinq_u8 type)
{
    return (type >= ZINQMSG_I8ARRAY && type <= ZINQMSG_U64ARRAY) || type == ZINQMSG_F32ARRAY ||
           type == ZINQMSG_F64ARRAY;
}

// A type not named here falls back to Size. That includes ZINQMSG_STRINGARRAY and
// ZINQMSG_MSGARRAY: their size is already the total over the elements, so it must not be
// multiplied by count again.
constexpr DataLength dataLengthOf(zinq_u8 type)
{
    if (isNumericArray(type)) return DataLength::Elements;
    if (type == ZINQMSG_XML) return DataLength::Compressed;
    if (type == ZINQMSG_MSG || type == ZINQMSG_SUBJECT) return DataLength::SizeWord;
    return DataLength::Size;
}

// Adds the length prefix to n data bytes: 119 gives 120, 120 gives 123 and 30000 gives 30005. The
// sum is kept in 64 bits so that a size near the 32-bit limit does not wrap before the callers
// compare it with 0xFFFFFFFF.
constexpr zinq_u64 withPrefix(zinq_u64 n)
{
    return n + (n < 120 ? 1 : n < 30000 ? 3 : 5);
}

zinq_u64 roomOfSize(const zinqMsgField &f)
{
    return withPrefix(f.size);
}

// For numeric arrays size is the width of one element, so three elements of 8 bytes need 24 bytes
// plus a prefix of 1, which is 25. Widening size before the multiplication keeps the product of
// two 32-bit numbers from wrapping.
zinq_u64 roomOfElements(const zinqMsgField &f)
{
    return withPrefix(zinq_u64{f.size} * f.count);
}

// The worst case of deflate, as the encoder reserves it.
zinq_u64 roomOfCompressed(const zinqMsgField &f)
{
    // The division rounds down and the constant follows it: 1000 bytes give 1001 + 22 = 1023, and
    // the 3-byte prefix makes 1026.
    return withPrefix(zinq_u64{f.size} * 1001 / 1000 + 22);
}

// No withPrefix here: the size word is part of the value's own bytes, so a nested message of 200
// bytes takes 201.
zinq_u64 roomOfSizeWord(const zinqMsgField &f)
{
    return zinq_u64{f.size} + 1;
}

// Indexed by DataLength.
constexpr zinq_u64 (*kRooms[])(const zinqMsgField &f) = {
    roomOfSize,       // DataLength::Size
    roomOfElements,   // DataLength::Elements
    roomOfCompressed, // DataLength::Compressed
    roomOfSizeWord,   // DataLength::SizeWord
};

// Room the value (prefix and data) of a record may take when written.
zinq_u64 valueRoom(const zinqMsgField &f)
{
    // The enumerator is the array index, so the order of DataLength and of kRooms must be changed
    // together. The result is an estimate made before encoding; the add and update paths still
    // handle an encoder that reports ZINQ_NO_MEMORY.
    return kRooms[static_cast<int>(dataLengthOf(f.type))](f);
}

// The computed sizes of the two pointer arrays; ZINQ_INVALID_ARG for a missing element.
zinq_status stringArraySize(const zinqMsgField &f, zinq_u32 *size)
{
    const auto *texts = static_cast<const char *const *>(f.data.array);
    // Starts at 4 for the count word. The texts "a" and "bc" then add 2 and 3, which makes 9.
    zinq_u64 total = 4;
    for (zinq_u32 i = 0; i < f.count; ++i) {
        // Tested before strlen, which must not be given a null pointer. One missing element
        // refuses the whole array.
        if (texts[i] == nullptr) return ZINQ_INVALID_ARG;
        total += strlen(texts[i]) + 1;
    }
    // The sum is built in 64 bits and checked here, so the narrowing below cannot cut it off.
    if (total > 0xFFFFFFFFu) return ZINQ_INVALID_SIZE;
    *size = static_cast<zinq_u32>(total);
    return ZINQ_OK;
}

// The counterpart of stringArraySize for nested messages: 4 bytes for the count word plus the byte
// size of each image. Two messages of 50 and 70 bytes give 124.
zinq_status msgArraySize(const zinqMsgField &f, zinq_u32 *size)
{
    const auto *msgs = static_cast<const zinqMsg *>(f.data.array);
    zinq_u64 total = 4;
    for (zinq_u32 i = 0; i < f.count; ++i) {
        zinq_u32 n = 0;
        // Whatever status the element reports, the caller sees ZINQ_INVALID_ARG, because the fault
        // lies in the array passed in and not in the message being changed.
        if (zinqMsg_GetByteSize(msgs[i], &n) != ZINQ_OK) return ZINQ_INVALID_ARG;
        total += n;
    }
    if (total > 0xFFFFFFFFu) return ZINQ_INVALID_SIZE;
    *size = static_cast<zinq_u32>(total);
    return ZINQ_OK;
}

// The bool that this and the other resolvers take is forAdd. Just noneSize looks at it; the others
// have it so that they fit the function pointer in SizeRule.
zinq_status nestedSize(zinqMsgField *f, bool)
{
    return zinqMsg_GetByteSize(f->data.msg, &f->size) == ZINQ_OK ? ZINQ_OK : ZINQ_INVALID_ARG;
}

zinq_status textSize(zinqMsgField *f, bool)
{
    if (f->data.str == nullptr) return ZINQ_INVALID_ARG;
    // The NUL counts as part of the size, so "abc" gives 4 and an empty text gives 1. A string
    // sized here therefore never has size 0.
    f->size = static_cast<zinq_u32>(strlen(f->data.str) + 1);
    return ZINQ_OK;
}

// Leaves the size at 0 and accepts it, which makes a zero-length opaque value legal for adds and
// updates alike.
zinq_status emptySize(zinqMsgField *, bool)
{
    return ZINQ_OK;
}

// The one resolver whose answer depends on the operation: size 0 passes for an add and gives
// ZINQ_INVALID_SIZE when an existing field is updated.
zinq_status noneSize(zinqMsgField *, bool forAdd)
{
    return forAdd ? ZINQ_OK : ZINQ_INVALID_SIZE;
}

// The null check has to come first because stringArraySize reads the elements without looking at
// the array pointer itself.
zinq_status textsSize(zinqMsgField *f, bool)
{
    return f->data.array == nullptr ? ZINQ_INVALID_ARG : stringArraySize(*f, &f->size);
}

zinq_status messagesSize(zinqMsgField *f, bool)
{
    return f->data.array == nullptr ? ZINQ_INVALID_ARG : msgArraySize(*f, &f->size);
}

// Types whose size may be given as 0; every other type needs its size.
struct SizeRule {
    zinq_u8 type;
    // Called with size still 0. It either stores the computed size in the record, accepts the 0,
    // or returns the status that ends the operation.
    zinq_status (*resolve)(zinqMsgField *f, bool forAdd);
};

// A type missing from this table is refused when its size is 0. A new type whose size can be
// worked out from its data needs a row here.
constexpr SizeRule kSizeRules[] = {
    {ZINQMSG_MSG, nestedSize},        // the nested message's byte size
    {ZINQMSG_OPAQUE, emptySize},      // an empty value
    {ZINQMSG_STRING, textSize},       // the text with its NUL
    {ZINQMSG_NONE, noneSize},         // no value; an update must say so
    {ZINQMSG_STRINGARRAY, textsSize}, // count word and every text with its NUL
    {ZINQMSG_MSGARRAY, messagesSize}, // count word and every image
};

// Fills in a size of 0 where the type's size can be computed. `forAdd`: an add lets NONE
// keep its empty size, an update does not.
zinq_status resolveSize(zinqMsgField *f, bool forAdd)
{
    // A size given by the caller is taken as it stands and not compared with the data, so the
    // resolvers and their checks of the elements run just for size 0.
    if (f->size != 0) return ZINQ_OK;
    for (const SizeRule &r : kSizeRules)
        if (r.type == f->type) return r.resolve(f, forAdd);
    // Reached with size 0 for types without a rule, such as scalars, numeric arrays, XML and
    // subjects.
    return ZINQ_INVALID_SIZE;
}

// Types whose record must carry data.
constexpr bool needsData(zinq_u8 type)
{
    // ZINQMSG_MSG and ZINQMSG_STRING are left out because msgPrepareField tests them through their
    // own members. The scalar types hold their value in the record itself, where zero bits are a
    // valid value and not a missing pointer.
    return type == ZINQMSG_OPAQUE || type == ZINQMSG_XML || type == ZINQMSG_STRINGARRAY ||
           type == ZINQMSG_MSGARRAY || isNumericArray(type);
}

// Checks a record before it is added (also for each record of a one-pass write) and fills in
// its computed size; *room is what the whole field may take.
} // namespace

namespace zinq {

// Works on a copy, so the caller's record keeps its size of 0 and neither output is written on
// failure. The room is the name with its NUL, 2 bytes for the one in front of the name and the
// type byte, 2 more for an identifier, and the value. A 4-byte integer named "abc" with identifier
// 7 needs 4 + 2 + 2 + 5 = 13.
zinq_status msgPrepareField(const zinqMsgField *in, zinqMsgField *out, zinq_u64 *room)
{
    zinqMsgField f = *in;
    if (!_zinqMsgData_HasEncoder(f.type)) return ZINQ_INVALID_TYPE;
    // A null name takes no bytes, while an empty name still takes 1 for its NUL.
    const size_t nameLen = f.name != nullptr ? strlen(f.name) + 1 : 0;
    // An identifier is accepted only together with a name; a field without a name must have
    // identifier 0.
    if (f.name == nullptr && f.id != 0) return ZINQ_NOT_PERMITTED;
    // nameLen includes the NUL, as the limit does, so the longest text allowed is one character
    // shorter than kMaxNameLength.
    if (nameLen > kMaxNameLength) return ZINQ_INVALID_NAME;
    // Applies to single values too, which must say 1. An array without elements can therefore not
    // be added.
    if (f.count == 0) return ZINQ_INVALID_COUNT;
    if (f.type == ZINQMSG_MSG && !zinq::msgIsValid(f.data.msg)) return ZINQ_INVALID_ARG;
    if (f.type == ZINQMSG_STRING && f.data.str == nullptr) return ZINQ_INVALID_ARG;
    // The array types are tested through data.buf as well, which works because the pointer members
    // of data share their storage.
    if (needsData(f.type) && f.data.buf == nullptr) return ZINQ_INVALID_ARG;
    // Comes after the null checks, since the resolvers follow the pointers in the record. The room
    // below needs the size settled here.
    if (zinq_status s = resolveSize(&f, true); s != ZINQ_OK) return s;
    *out = f;
    *room = nameLen + 2 + (f.id != 0 ? 2 : 0) + valueRoom(f);
    return ZINQ_OK;
}

} // namespace zinq

namespace {

// A message may not hold itself.
bool holdsItself(zinqMsg msg, const zinqMsgField &f)
{
    // Compares handles: a nested message is refused when it is the very message being written to.
    // What the nested message holds in turn is not looked at.
    if (f.type == ZINQMSG_MSG) return f.data.msg == msg;
    // An array pointer that is null holds nothing to compare, and the test keeps the loop below
    // from reading through it.
    if (f.type != ZINQMSG_MSGARRAY || f.data.array == nullptr) return false;
    const auto *msgs = static_cast<const zinqMsg *>(f.data.array);
    for (zinq_u32 i = 0; i < f.count; ++i)
        if (msgs[i] == msg) return true;
    return false;
}

bool idInUse(zinqMsg msg, zinq_u16 id)
{
    // msgFindId wants somewhere to put the position; just the yes or no matters here.
    zinq_u32 at = 0;
    return zinq::msgFindId(msg, id, &at);
}

// Brings the field table up to date, then finds a field: by instance (from 1) when `instance`
// is not 0, else by name and identifier.
zinq_status locate(zinqMsg msg, const char *name, zinq_u16 id, zinq_u32 instance,
                   zinq_u32 *index)
{
    // Needed before each search, because msgRemoveAt can leave the table marked as out of date and
    // the finders read it without checking. When an instance is given, the identifier is ignored.
    if (zinq_status s = zinq::msgIndex(msg); s != ZINQ_OK) return s;
    return instance != 0 ? zinq::msgFindInstance(msg, name, instance, index)
                         : zinq::msgFindField(msg, name, id, index);
}

// Appends a field at the end of the image. Checks and allocations come first, then the field is
// encoded behind mem_used, and mem_used and fields_used move last. A failure before that point
// leaves the new bytes outside the message, so the caller still sees the old contents.
zinq_status addField(zinqMsg msg, const zinqMsgField *record)
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (record == nullptr) return ZINQ_INVALID_FIELD;
    // The table must be current before the end of it is used: fields_used gives the new field's
    // index further down.
    if (zinq_status s = zinq::msgIndex(msg); s != ZINQ_OK) return s;
    zinqMsgField f;
    zinq_u64 room = 0;
    if (zinq_status s = zinq::msgPrepareField(record, &f, &room); s != ZINQ_OK) return s;
    if (zinq_status s = _zinqMsg_CopyIfNeeded(msg); s != ZINQ_OK) return s;
    if (holdsItself(msg, f)) return ZINQ_NOT_PERMITTED;
    if (idInUse(msg, f.id)) return ZINQ_ID_IN_USE;
    // The room was summed in 64 bits; without this test the cast in the next call could turn a
    // huge request into a small one.
    if (room > 0xFFFFFFFFu) return ZINQ_NO_MEMORY;
    if (zinq_status s = zinq::msgEnsureRoom(msg, static_cast<zinq_u32>(room)); s != ZINQ_OK)
        return s;
    // Reserves the table entry before anything is encoded, so that nothing can fail any more once
    // the field has been written.
    if (zinq_status s = zinq::msgReserveIndex(msg); s != ZINQ_OK) return s;

    // Kept as an offset and not as a pointer, because the image address is fetched again after
    // msgGrow.
    const zinq_u32 at = msg->mem_used;
    zinq_u32 written = 0;
    zinq_status s =
        _zinqMsgData_WriteField(zinq::msgImage(msg) + at, msg->mem_alloc - at, &f, &written);
    // The room is an estimate, so an encoder may still run short. It gets one more try after
    // growing, from the same offset; a second ZINQ_NO_MEMORY goes back to the caller.
    if (s == ZINQ_NO_MEMORY) {
        if (s = zinq::msgGrow(msg, msg->mem_alloc); s != ZINQ_OK) return s;
        s = _zinqMsgData_WriteField(zinq::msgImage(msg) + at, msg->mem_alloc - at, &f, &written);
    }
    if (s != ZINQ_OK) return s;

    // The new field goes last, so its index is the old field count. msgMapAppended is told of it
    // before fields_used takes it in.
    const zinq_u32 index = msg->fields_used;
    zinq::msgMapAppended(msg, f.id, index);
    const zinq_u32 nameLen = f.name != nullptr ? static_cast<zinq_u32>(strlen(f.name) + 1) : 0;
    // name_index points at the name, one byte past the start of the field, and name_skip leads
    // from there to the type byte. With at = 8, name "abc" and identifier 7 the entry is {9, 4, 6,
    // 7}: the type byte is at 15 and the value starts at 16.
    msg->fields[index] = {at + 1, nameLen, nameLen + (f.id != 0 ? 2u : 0u), f.id};
    msg->fields_used = index + 1;
    msg->mem_used = at + written;
    return ZINQ_OK;
}

// Where the value (prefix and data) of field `index` lies, and how long it is.
void valueExtent(zinqMsg msg, zinq_u32 index, zinq_u32 *offset, zinq_u32 *length)
{
    // The value follows the type byte, hence the + 1. With name_index 9 and name_skip 6 it starts
    // at 16.
    const _fieldSkipRec &e = msg->fields[index];
    *offset = e.name_index + e.name_skip + 1;
    // No length is stored in the table, so the end comes from the neighbour: one byte before the
    // next field's name, or the end of the image for the last field. If the next name_index is 30,
    // the value runs from 16 to 29 and is 13 bytes long.
    const zinq_u32 end =
        index + 1 < msg->fields_used ? msg->fields[index + 1].name_index - 1 : msg->mem_used;
    *length = end - *offset;
}

// Replaces the value of an existing field, or adds the field when there is none. The field keeps
// its position, its name and its stored identifier; just the type byte and the value are
// rewritten, and the fields behind it move when the length changes.
zinq_status updateField(zinqMsg msg, const zinqMsgField *record)
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (record == nullptr) return ZINQ_INVALID_FIELD;
    if (record->count == 0) return ZINQ_INVALID_COUNT;
    if (zinq_status s = _zinqMsg_CopyIfNeeded(msg); s != ZINQ_OK) return s;
    if (zinq_status s = zinq::msgIndex(msg); s != ZINQ_OK) return s;
    zinq_u32 index = 0;
    zinq_status s = zinq::msgFindField(msg, record->name, record->id, &index);
    // An update of a missing field becomes an add and goes through the full checks of
    // msgPrepareField, with the more lenient size rule for ZINQMSG_NONE.
    if (s == ZINQ_NOT_FOUND) return addField(msg, record);
    // This also passes on ZINQ_ID_CONFLICT, so a field with the right name and a different
    // identifier is neither changed nor added a second time.
    if (s != ZINQ_OK) return s;
    // An update cannot change a field's type. The stored type goes through msgReportedType first,
    // because encoders may write a type byte other than the record's.
    if (zinq::msgReportedType(msg, index) != record->type || !_zinqMsgData_HasEncoder(record->type))
        return ZINQ_INVALID_TYPE;
    zinqMsgField f = *record;
    if (s = resolveSize(&f, false); s != ZINQ_OK) return s;
    if (holdsItself(msg, f)) return ZINQ_NOT_PERMITTED;

    // The new value is encoded behind the image first, so that a failing encoder leaves the
    // image as it was; a gap in front of it leaves room for the rest of the image to move up.
    zinq_u32 valueOff = 0, oldLength = 0;
    valueExtent(msg, index, &valueOff, &oldLength);
    // Nothing lies behind the last field, so it needs no gap and can simply be overwritten up to a
    // new end.
    const bool last = index + 1 == msg->fields_used;
    const zinq_u64 need = valueRoom(f);
    // The most that the rest can have to move up by the estimate. An old value of 5 bytes and a
    // need of 13 give a gap of 8; with a need of 5 or less there is none. Testing first keeps the
    // unsigned subtraction from wrapping.
    const zinq_u64 gap = last || need <= oldLength ? 0 : need - oldLength;
    // The 1 is for the type byte that goes in front of the scratch value. The test also makes the
    // narrowing casts of this sum and of the gap below exact.
    if (gap + 1 + need > 0xFFFFFFFFu) return ZINQ_NO_MEMORY;
    if (s = zinq::msgEnsureRoom(msg, static_cast<zinq_u32>(gap + 1 + need)); s != ZINQ_OK) return s;
    // With mem_used 100 and a gap of 8 the scratch type byte lies at 108 and the value starts at
    // 109. As an offset it stays good when the image grows.
    const zinq_u32 scratch = msg->mem_used + static_cast<zinq_u32>(gap);
    zinq_u8 *p = nullptr;
    // Runs at most twice. Each pass fetches the image address anew and sets the type byte and p
    // again, since growing may move the image and the first try may have moved p.
    for (int attempt = 0;; ++attempt) {
        zinq_u8 *image = zinq::msgImage(msg);
        image[scratch] = f.type; // encoders may rewrite the type byte in front of the value
        p = image + scratch + 1;
        s = _zinqMsgData_Encode(f.type, &p, msg->mem_alloc - scratch - 1, &f);
        // Leaves on success, on an error that more memory would not cure, and after the second
        // try.
        if (s != ZINQ_NO_MEMORY || attempt == 1) break;
        if (s = zinq::msgGrow(msg, msg->mem_alloc); s != ZINQ_OK) return s;
    }
    // Up to here nothing below mem_used has been changed, so returning leaves the old value in
    // place.
    if (s != ZINQ_OK) return s;

    zinq_u8 *image = zinq::msgImage(msg);
    const zinq_u8 *value = image + scratch + 1;
    // The encoder has moved p past its last byte, so the distance is the true length, which may be
    // less than the estimate in need.
    const auto written = static_cast<zinq_u32>(p - value);
    // Copies the type byte from the scratch area and not from f.type, so that a byte rewritten by
    // the encoder goes with the value it describes.
    image[valueOff - 1] = image[scratch];
    if (last) {
        // memmove, because source and target can overlap: the scratch value starts just oldLength
        // + 1 bytes after the target. With an old length of 5 and 20 new bytes they share 14.
        memmove(image + valueOff, value, written);
        msg->mem_used = valueOff + written;
        return ZINQ_OK;
    }
    // Moving the rest up by at most the gap leaves the scratch value untouched.
    const zinq_u32 restOff = valueOff + oldLength;
    // Take valueOff 40, oldLength 5, mem_used 100 and 12 bytes written. The rest moves from 45 to
    // 52, its 55 bytes end at 107, and the scratch value at 109 is untouched. The rest must move
    // before the value is copied in, or a longer value would overwrite its start.
    const zinq_u32 newRestOff = valueOff + written;
    memmove(image + newRestOff, image + restOff, msg->mem_used - restOff);
    memcpy(image + valueOff, value, written);
    msg->mem_used = msg->mem_used - oldLength + written;
    // Fields behind the changed one shift by the same distance as their bytes; those in front
    // stay. Subtracting first is sound in unsigned arithmetic, since each later name_index is
    // greater than restOff. Correcting the entries here keeps the table valid without a rebuild.
    for (zinq_u32 j = index + 1; j < msg->fields_used; ++j)
        msg->fields[j].name_index = msg->fields[j].name_index - restOff + newRestOff;
    return ZINQ_OK;
}

// Shared by both remove calls: instance 0 selects by name and identifier, another value counts the
// fields of that name from 1.
zinq_status removeField(zinqMsg msg, const char *name, zinq_u16 id, zinq_u32 instance)
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (zinq_status s = _zinqMsg_CopyIfNeeded(msg); s != ZINQ_OK) return s;
    zinq_u32 index = 0;
    if (zinq_status s = locate(msg, name, id, instance, &index); s != ZINQ_OK) return s;
    zinq::msgRemoveAt(msg, index);
    return ZINQ_OK;
}

// Finds and decodes a field whose type must be `type` (no conversion): `otherType` is the
// status for a field of another type.
zinq_status getExact(zinqMsg msg, const char *name, zinq_u16 id, zinq_u8 type,
                     zinq_status otherType, zinqMsgField *field)
{
    zinq_u32 index = 0;
    if (zinq_status s = locate(msg, name, id, 0, &index); s != ZINQ_OK) return s;
    // The type is tested before decoding, so a refused field costs no decoding and leaves nothing
    // to be maintained by the message.
    if (zinq::msgReportedType(msg, index) != type) return otherType;
    return zinq::msgDecodeAt(msg, index, field, false);
}

// As `otherType` of getTyped: a field of another type is converted where a converter allows
// rather than refused.
constexpr zinq_status kConvert = ZINQ_OK;

// The start of every typed get: the handle, then the out-arguments (`outsGiven`), then the
// field as `type`. `otherType` is the status for a field of another type, or kConvert to
// convert it where a converter allows.
zinq_status getTyped(zinqMsg msg, bool outsGiven, const char *name, zinq_u16 id, zinq_u8 type,
                     zinq_status otherType, zinqMsgField *field)
{
    // The handle is tested before the out-arguments, so a call with both wrong reports
    // ZINQ_INVALID_MSG.
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (!outsGiven) return ZINQ_INVALID_ARG;
    // kConvert has the value of ZINQ_OK, which can never be meant as the refusal status, so it can
    // share the parameter with the real error codes.
    if (otherType == kConvert) return zinq::msgGetAs(msg, name, id, type, field);
    return getExact(msg, name, id, type, otherType, field);
}

zinqMsgField makeField(const char *name, zinq_u16 id, zinq_u8 type, zinq_u32 size, zinq_u32 count)
{
    // Starts from a zeroed record, so the data stays null or zero until the caller sets the member
    // that fits the type.
    zinqMsgField f{};
    f.name = name;
    f.id = id;
    f.type = type;
    f.size = size;
    f.count = count;
    return f;
}

// The value is copied to the start of the record's data, and its size is that of T. T must
// therefore be the C type that belongs to `type`, as the table of scalar operations pairs them.
template <typename T> zinqMsgField scalarField(const char *name, zinq_u16 id, zinq_u8 type, T value)
{
    zinqMsgField f = makeField(name, id, type, sizeof(T), 1);
    memcpy(&f.data, &value, sizeof(T));
    return f;
}

// The reverse of scalarField. Copying sizeof(T) bytes is right because getTyped has converted the
// field to `type` or failed; on failure *value is left alone.
template <typename T>
zinq_status getScalar(zinqMsg msg, const char *name, T *value, zinq_u16 id, zinq_u8 type)
{
    zinqMsgField f;
    zinq_status s = getTyped(msg, value != nullptr, name, id, type, kConvert, &f);
    if (s != ZINQ_OK) return s;
    memcpy(value, &f.data, sizeof(T));
    return ZINQ_OK;
}

template <typename T>
zinq_status putArray(zinqMsg msg, const char *name, const T *array, zinq_u32 count, zinq_u16 id,
                     zinq_u8 type, bool update)
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (array == nullptr) return ZINQ_INVALID_ARG;
    // size is the width of one element, not of the array: three 32-bit integers give size 4 and
    // count 3. A count of 0 is refused further down with ZINQ_INVALID_COUNT.
    zinqMsgField f = makeField(name, id, type, sizeof(T), count);
    f.data.array = array;
    return update ? zinqMsg_UpdateField(msg, &f) : zinqMsg_AddField(msg, &f);
}

template <typename T>
zinq_status getArray(zinqMsg msg, const char *name, const T **array, zinq_u32 *count, zinq_u16 id,
                     zinq_u8 type)
{
    // The caller receives the pointer from the decoded record and no copy is made here. Both
    // outputs are written together, after success, so they never disagree.
    zinqMsgField f;
    zinq_status s = getTyped(msg, array != nullptr && count != nullptr, name, id,
                             type, kConvert, &f);
    if (s != ZINQ_OK) return s;
    *array = static_cast<const T *>(f.data.array);
    *count = f.count;
    return ZINQ_OK;
}

// The typed writers end in the public calls and not in addField or updateField, so their work
// shows up in the same detail trace.
zinq_status put(zinqMsg msg, const zinqMsgField &f, bool update)
{
    return update ? zinqMsg_UpdateField(msg, &f) : zinqMsg_AddField(msg, &f);
}

// The wire subject of a text, for the subject-from-text operations.
zinq_status putSubjectText(zinqMsg msg, const char *name, const char *text, zinq_u16 id,
                           bool update)
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (text == nullptr) return ZINQ_INVALID_ARG;
    // The buffer can live on the stack because the add or update encodes its bytes into the image
    // before it returns.
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    const int total = _zinqSubject_InitFromString(wire, sizeof wire, text);
    // A negative result means the text is no valid subject; otherwise it is the length in bytes,
    // which becomes the field's size.
    if (total < 0) return ZINQ_INVALID_SUBJECT;
    zinqMsgField f = makeField(name, id, ZINQMSG_SUBJECT, static_cast<zinq_u32>(total), 1);
    f.data.buf = wire;
    return put(msg, f, update);
}

zinq_status putSubject(zinqMsg msg, const char *name, const zinq_u8 *subject, zinq_u16 id,
                       bool update)
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (subject == nullptr) return ZINQ_INVALID_ARG;
    // The size is taken from the 16-bit word at the start of the subject, so the caller passes no
    // length and the subject must be complete and well formed.
    zinqMsgField f = makeField(name, id, ZINQMSG_SUBJECT, _zinq_get_u16(subject), 1);
    f.data.buf = subject;
    return put(msg, f, update);
}

zinq_status putMsg(zinqMsg msg, const char *name, zinqMsg value, zinq_u16 id, bool update)
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    zinq_u32 size = 0;
    // The nested message is checked and measured here, before the outer one is touched. Putting a
    // message into itself passes this point and is refused later by holdsItself.
    if (!zinq::msgIsValid(value) || zinqMsg_GetByteSize(value, &size) != ZINQ_OK)
        return ZINQ_INVALID_ARG;
    zinqMsgField f = makeField(name, id, ZINQMSG_MSG, size, 1);
    f.data.msg = value;
    return put(msg, f, update);
}

// Serves opaque and XML values, which part ways at size 0: the size rules accept an empty opaque
// value and refuse an empty XML one. The value pointer must not be null even when the size is 0.
zinq_status putBytes(zinqMsg msg, const char *name, const void *value, zinq_u32 size, zinq_u16 id,
                     zinq_u8 type, bool update)
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (value == nullptr) return ZINQ_INVALID_ARG;
    zinqMsgField f = makeField(name, id, type, size, 1);
    f.data.buf = value;
    return put(msg, f, update);
}

zinq_status putString(zinqMsg msg, const char *name, const char *value, zinq_u16 id, bool update)
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (value == nullptr) return ZINQ_INVALID_ARG;
    // The stored size includes the NUL, so "abc" is written with size 4. zinqMsg_GetStringEx
    // depends on that when it looks for the terminator.
    zinqMsgField f =
        makeField(name, id, ZINQMSG_STRING, static_cast<zinq_u32>(strlen(value) + 1), 1);
    f.data.str = value;
    return put(msg, f, update);
}

zinq_status putDateTime(zinqMsg msg, const char *name, const zinqMsgDateTime *value, zinq_u16 id,
                        bool update)
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (value == nullptr) return ZINQ_INVALID_ARG;
    // Uses the fixed field size and not sizeof, since the size describes the value in the field
    // and not the C structure. The structure itself is copied into the record.
    zinqMsgField f = makeField(name, id, ZINQMSG_DATETIME, zinq::kDateTimeFieldSize, 1);
    f.data.date = *value;
    return put(msg, f, update);
}

zinq_status putStringArray(zinqMsg msg, const char *name, const char **value, zinq_u32 count,
                           zinq_u16 id, bool update)
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (value == nullptr) return ZINQ_INVALID_ARG;
    // Size 0 is deliberate: it makes resolveSize add up the texts, which is also where a null
    // element is found and refused.
    zinqMsgField f = makeField(name, id, ZINQMSG_STRINGARRAY, 0, count);
    f.data.array = value;
    return put(msg, f, update);
}

zinq_status putMsgArray(zinqMsg msg, const char *name, const zinqMsg *value, zinq_u32 count,
                        zinq_u16 id, bool update)
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (value == nullptr) return ZINQ_INVALID_ARG;
    // As with string arrays, size 0 leads to the computed total, and a message whose byte size
    // cannot be had makes the call fail with ZINQ_INVALID_ARG.
    zinqMsgField f = makeField(name, id, ZINQMSG_MSGARRAY, 0, count);
    f.data.array = value;
    return put(msg, f, update);
}

zinq_status getBytes(zinqMsg msg, const char *name, const void **value, zinq_u32 *size, zinq_u16 id,
                     zinq_u8 type)
{
    // A field of another type gives ZINQ_CONVERSION_FAILED, so no converter runs and the bytes
    // come from a field stored as `type`.
    zinqMsgField f;
    zinq_status s = getTyped(msg, value != nullptr && size != nullptr, name, id, type,
                             ZINQ_CONVERSION_FAILED, &f);
    if (s != ZINQ_OK) return s;
    *value = f.data.buf;
    *size = f.size;
    return ZINQ_OK;
}

} // namespace

// ---- lookup and decoding, shared with the envelope and the text form ----

namespace zinq {

// The identifier goes first and decides alone: when it is found, the name is not compared.
// Otherwise the first field of that name is taken, and later ones of the same name can be reached
// by instance. The field table must be current.
zinq_status msgFindField(zinqMsg msg, const char *name, zinq_u16 id, zinq_u32 *index)
{
    if (id != 0) {
        if (msgFindId(msg, id, index)) return ZINQ_OK;
        // With no identifier in the message and no name to fall back on, the search can stop here.
        if (!msg->ids_seen && name == nullptr) return ZINQ_NOT_FOUND;
    }
    for (zinq_u32 i = 0; i < msg->fields_used; ++i) {
        if (!msgNameIs(msg, i, name)) continue;
        // Asked for "px" with identifier 5, a field "px" with identifier 9 is a conflict, while a
        // field "px" without an identifier is accepted as a match.
        if (id != 0 && msg->fields[i].id != 0 && msg->fields[i].id != id) return ZINQ_ID_CONFLICT;
        *index = i;
        return ZINQ_OK;
    }
    return ZINQ_NOT_FOUND;
}

zinq_status msgFindInstance(zinqMsg msg, const char *name, zinq_u32 instance, zinq_u32 *index)
{
    for (zinq_u32 i = 0; i < msg->fields_used; ++i) {
        // The countdown runs only for fields whose name matches, thanks to the short circuit of
        // ||. For instance 2 the first match brings it to 1 and is skipped, the second brings it
        // to 0 and is taken. An instance of 0 would wrap around, so callers must rule it out.
        if (!msgNameIs(msg, i, name) || --instance != 0) continue;
        *index = i;
        return ZINQ_OK;
    }
    return ZINQ_NOT_FOUND;
}

// Reads the type byte without decoding the value. The index must come from a current field table,
// as it is not checked here.
zinq_u8 msgReportedType(zinqMsg msg, zinq_u32 index)
{
    const _fieldSkipRec &e = msg->fields[index];
    return _zinqMsgData_ReportedType(msgImage(msg) + e.name_index + e.name_skip);
}

// Builds the result in a local record and copies it out at the end, so *field is unchanged on
// failure. The value is decoded first, then handed to _zinqMsg_MaintainField with the kind that
// the decoder reported.
zinq_status msgDecodeAt(zinqMsg msg, zinq_u32 index, zinqMsgField *field, bool withName)
{
    const _fieldSkipRec &e = msg->fields[index];
    const zinq_u8 *image = msgImage(msg);
    const zinq_u8 *type = image + e.name_index + e.name_skip;
    if (!_zinqMsgData_HasDecoder(*type)) return ZINQ_INVALID_TYPE;
    zinqMsgField f{};
    // The name is not copied: it points into the message's image. The typed gets ask for no name
    // and so take no such pointer.
    f.name = withName && e.name_len != 0 ? reinterpret_cast<const char *>(image + e.name_index)
                                         : nullptr;
    f.id = e.id;
    f.type = *type;
    zinqMsgDataType kind = zinqMsgData_Primitive;
    const zinq_u8 *p = type + 1;
    if (zinq_status s = _zinqMsgData_Decode(*type, &p, &f, &kind); s != ZINQ_OK) return s;
    if (zinq_status s = _zinqMsg_MaintainField(msg, &f, kind); s != ZINQ_OK) return s;
    // Counts the name pointer just handed out. It comes last, so that a failed decode or maintain
    // step leaves the counter alone.
    if (f.name != nullptr) ++msg->wire_refs;
    *field = f;
    return ZINQ_OK;
}

// The converting path behind most typed gets: find, decode, and convert when the decoded type
// differs from the one wanted. A type that already fits skips the converter.
zinq_status msgGetAs(zinqMsg msg, const char *name, zinq_u16 id, zinq_u8 type, zinqMsgField *field)
{
    zinq_u32 index = 0;
    if (zinq_status s = locate(msg, name, id, 0, &index); s != ZINQ_OK) return s;
    zinqMsgField f;
    if (zinq_status s = msgDecodeAt(msg, index, &f, false); s != ZINQ_OK) return s;
    if (f.type != type) {
        zinqMsgDataType kind = zinqMsgData_Primitive;
        if (zinq_status s = _zinqMsgData_Convert(&f, type, &kind); s != ZINQ_OK) return s;
        // The converted value can be of another kind than the decoded one, so it is given to the
        // message a second time with the kind the converter reported.
        if (zinq_status s = _zinqMsg_MaintainField(msg, &f, kind); s != ZINQ_OK) return s;
    }
    *field = f;
    return ZINQ_OK;
}

void msgRemoveAt(zinqMsg msg, zinq_u32 index)
{
    // Taken by value, so the entry stays readable whatever happens to the table afterwards.
    const _fieldSkipRec e = msg->fields[index];
    // The field starts at the byte in front of its name, and that byte must go too.
    const zinq_u32 start = e.name_index - 1;
    // Positions behind the removed field change and its own identifier is gone, so the identifier
    // map can no longer be used as it is.
    msg->id_map_current = ZINQ_FALSE;
    // Removing the last field just shortens the image; the remaining entries stay right and the
    // table needs no rebuild.
    if (index + 1 == msg->fields_used) {
        msg->mem_used = start;
        msg->fields_used = index;
        return;
    }
    const zinq_u32 end = msg->fields[index + 1].name_index - 1;
    zinq_u8 *image = msgImage(msg);
    // With start 20 and the next name_index 36, end is 35: the 65 bytes up to a mem_used of 100
    // move down by 15, and mem_used becomes 85.
    memmove(image + start, image + end, msg->mem_used - end);
    msg->mem_used -= end - start;
    // The table still holds the old offsets and the old count. Clearing the flag makes the next
    // msgIndex rebuild it, so code that reads fields or fields_used after a removal must call
    // msgIndex first.
    msg->fields_valid = ZINQ_FALSE;
}

} // namespace zinq

// ---- generic operations ----

extern "C" zinq_status zinqMsg_AddField(zinqMsg message, const zinqMsgField *field) noexcept
{
    // A null record has no type to print, hence the -1; addField then refuses it with
    // ZINQ_INVALID_FIELD.
    ZINQ_TRACE(TRACE_MSG_DETAIL, "zinqMsg_AddField(%p, %p) type=%d", static_cast<void *>(message),
               static_cast<const void *>(field), field != nullptr ? field->type : -1);
    return addField(message, field);
}

extern "C" zinq_status zinqMsg_UpdateField(zinqMsg message, const zinqMsgField *field) noexcept
{
    ZINQ_TRACE(TRACE_MSG_DETAIL, "zinqMsg_UpdateField(%p, %p)", static_cast<void *>(message),
               static_cast<const void *>(field));
    return updateField(message, field);
}

extern "C" zinq_status zinqMsg_RemoveFieldEx(zinqMsg message, const char *name,
                                             zinq_u16 fieldId) noexcept
{
    ZINQ_TRACE(TRACE_MSG_DETAIL, "zinqMsg_RemoveFieldEx(%p, \"%s\", %u)",
               static_cast<void *>(message), traceText(name), fieldId);
    return removeField(message, name, fieldId, 0);
}

extern "C" zinq_status zinqMsg_RemoveFieldInstance(zinqMsg message, const char *name,
                                                   zinq_u32 instance) noexcept
{
    ZINQ_TRACE(TRACE_MSG_DETAIL, "zinqMsg_RemoveFieldInstance(%p, \"%s\", %u)",
               static_cast<void *>(message), traceText(name), instance);
    // Tested here as well as in removeField, so that a bad handle is reported ahead of a bad
    // instance.
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    // Must be refused here, because removeField would read instance 0 as a search by name and
    // identifier and remove the first match.
    if (instance == 0) return ZINQ_INVALID_ARG;
    return removeField(message, name, 0, instance);
}

extern "C" zinq_status zinqMsg_GetFieldEx(zinqMsg message, const char *name, zinqMsgField *field,
                                          zinq_u16 fieldId) noexcept
{
    ZINQ_TRACE(TRACE_MSG_DETAIL, "zinqMsg_GetFieldEx(%p, \"%s\", %p, %u)",
               static_cast<void *>(message), traceText(name), static_cast<void *>(field), fieldId);
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    if (field == nullptr) return ZINQ_INVALID_FIELD;
    zinq_u32 index = 0;
    if (zinq_status s = locate(message, name, fieldId, 0, &index); s != ZINQ_OK) return s;
    // Unlike the typed gets, this returns the field in its own type and with its name.
    return zinq::msgDecodeAt(message, index, field, true);
}

extern "C" zinq_status zinqMsg_GetFieldInstance(zinqMsg message, const char *name,
                                                zinqMsgField *field, zinq_u32 instance) noexcept
{
    ZINQ_TRACE(TRACE_MSG_DETAIL, "zinqMsg_GetFieldInstance(%p, \"%s\", %p, %u)",
               static_cast<void *>(message), traceText(name), static_cast<void *>(field), instance);
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    if (field == nullptr) return ZINQ_INVALID_FIELD;
    // Instances count from 1. The value 0 would make locate search by name alone and return the
    // first match as if it had been asked for.
    if (instance == 0) return ZINQ_INVALID_INSTANCE;
    zinq_u32 index = 0;
    if (zinq_status s = locate(message, name, 0, instance, &index); s != ZINQ_OK) return s;
    return zinq::msgDecodeAt(message, index, field, true);
}

extern "C" zinq_status zinqMsg_GetFieldByIndex(zinqMsg message, zinqMsgField *field,
                                               zinq_u32 fieldIndex) noexcept
{
    ZINQ_TRACE(TRACE_MSG_DETAIL, "zinqMsg_GetFieldByIndex(%p, %p, %u)",
               static_cast<void *>(message), static_cast<void *>(field), fieldIndex);
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    if (field == nullptr) return ZINQ_INVALID_FIELD;
    // There is no search through locate here, so the table has to be brought up to date before
    // fields_used can be trusted as the bound.
    if (zinq_status s = zinq::msgIndex(message); s != ZINQ_OK) return s;
    // Positions count from 0. They are not lasting handles: removing a field moves those behind it
    // down by one.
    if (fieldIndex >= message->fields_used) return ZINQ_NOT_FOUND;
    return zinq::msgDecodeAt(message, fieldIndex, field, true);
}

extern "C" zinq_status _zinqMsg_GetFieldIndexAndType(zinqMsg msg, const char *name,
                                                     zinq_u64 *result, zinq_u16 id) noexcept
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (result == nullptr) return ZINQ_INVALID_ARG;
    zinq_u32 index = 0;
    // The result packs the reported type into the upper 32 bits and the index into the lower: type
    // 16 at index 3 gives 0x1000000003. Nothing is decoded, so no record or name pointer is handed
    // out.
    if (zinq_status s = locate(msg, name, id, 0, &index); s != ZINQ_OK) return s;
    *result = zinq_u64{zinq::msgReportedType(msg, index)} << 32 | index;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqMsg_GetFieldInstanceIndexAndType(zinqMsg msg, const char *name,
                                                             zinq_u32 instance,
                                                             zinq_u64 *result) noexcept
{
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    if (result == nullptr) return ZINQ_INVALID_ARG;
    // The by-instance form refuses 0 with its own status, as locate would otherwise switch to the
    // search by name.
    if (instance == 0) return ZINQ_INVALID_INSTANCE;
    zinq_u32 index = 0;
    if (zinq_status s = locate(msg, name, 0, instance, &index); s != ZINQ_OK) return s;
    *result = zinq_u64{zinq::msgReportedType(msg, index)} << 32 | index;
    return ZINQ_OK;
}

// ---- typed operations ----

#define ZINQMSG_SCALAR_OPS(Name, T, TYPE)                                                          \
    extern "C" zinq_status zinqMsg_Add##Name##Ex(zinqMsg message, const char *name, T value,       \
                                                 zinq_u16 fieldId) noexcept                        \
    {                                                                                              \
        if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;                                   \
        zinqMsgField f = scalarField(name, fieldId, TYPE, value);                                  \
        return zinqMsg_AddField(message, &f);                                                      \
    }                                                                                              \
    extern "C" zinq_status zinqMsg_Update##Name##Ex(zinqMsg message, const char *name, T value,    \
                                                    zinq_u16 fieldId) noexcept                     \
    {                                                                                              \
        if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;                                   \
        zinqMsgField f = scalarField(name, fieldId, TYPE, value);                                  \
        return zinqMsg_UpdateField(message, &f);                                                   \
    }                                                                                              \
    extern "C" zinq_status zinqMsg_Get##Name##Ex(zinqMsg message, const char *name, T *value,      \
                                                 zinq_u16 fieldId) noexcept                        \
    {                                                                                              \
        return getScalar(message, name, value, fieldId, TYPE);                                     \
    }

// Each line yields an add, an update and a converting get. T and TYPE must belong together: the
// size written comes from sizeof(T), and the get copies that many bytes out of the record.
ZINQMSG_SCALAR_OPS(Bool, zinq_bool, ZINQMSG_BOOL)
ZINQMSG_SCALAR_OPS(I8, zinq_i8, ZINQMSG_I8)
ZINQMSG_SCALAR_OPS(U8, zinq_u8, ZINQMSG_U8)
ZINQMSG_SCALAR_OPS(I16, zinq_i16, ZINQMSG_I16)
ZINQMSG_SCALAR_OPS(U16, zinq_u16, ZINQMSG_U16)
ZINQMSG_SCALAR_OPS(I32, zinq_i32, ZINQMSG_I32)
ZINQMSG_SCALAR_OPS(U32, zinq_u32, ZINQMSG_U32)
ZINQMSG_SCALAR_OPS(I64, zinq_i64, ZINQMSG_I64)
ZINQMSG_SCALAR_OPS(U64, zinq_u64, ZINQMSG_U64)
ZINQMSG_SCALAR_OPS(F32, zinq_f32, ZINQMSG_F32)
ZINQMSG_SCALAR_OPS(F64, zinq_f64, ZINQMSG_F64)
ZINQMSG_SCALAR_OPS(IPPort16, zinq_ipport16, ZINQMSG_IPPORT16)
ZINQMSG_SCALAR_OPS(IPAddr32, zinq_ipaddr32, ZINQMSG_IPADDR32)

#undef ZINQMSG_SCALAR_OPS

#define ZINQMSG_ARRAY_OPS(Name, T, TYPE)                                                           \
    extern "C" zinq_status zinqMsg_Add##Name##ArrayEx(zinqMsg message, const char *name,           \
                                                      const T *array, zinq_u32 count,              \
                                                      zinq_u16 fieldId) noexcept                   \
    {                                                                                              \
        return putArray(message, name, array, count, fieldId, TYPE, false);                        \
    }                                                                                              \
    extern "C" zinq_status zinqMsg_Update##Name##ArrayEx(zinqMsg message, const char *name,        \
                                                         const T *array, zinq_u32 count,           \
                                                         zinq_u16 fieldId) noexcept                \
    {                                                                                              \
        return putArray(message, name, array, count, fieldId, TYPE, true);                         \
    }                                                                                              \
    extern "C" zinq_status zinqMsg_Get##Name##ArrayEx(zinqMsg message, const char *name,           \
                                                      const T **array, zinq_u32 *count,            \
                                                      zinq_u16 fieldId) noexcept                   \
    {                                                                                              \
        return getArray(message, name, array, count, fieldId, TYPE);                               \
    }

ZINQMSG_ARRAY_OPS(I8, zinq_i8, ZINQMSG_I8ARRAY)
ZINQMSG_ARRAY_OPS(U8, zinq_u8, ZINQMSG_U8ARRAY)
ZINQMSG_ARRAY_OPS(I16, zinq_i16, ZINQMSG_I16ARRAY)
ZINQMSG_ARRAY_OPS(U16, zinq_u16, ZINQMSG_U16ARRAY)
ZINQMSG_ARRAY_OPS(I32, zinq_i32, ZINQMSG_I32ARRAY)
ZINQMSG_ARRAY_OPS(U32, zinq_u32, ZINQMSG_U32ARRAY)
ZINQMSG_ARRAY_OPS(I64, zinq_i64, ZINQMSG_I64ARRAY)
ZINQMSG_ARRAY_OPS(U64, zinq_u64, ZINQMSG_U64ARRAY)
ZINQMSG_ARRAY_OPS(F32, zinq_f32, ZINQMSG_F32ARRAY)
ZINQMSG_ARRAY_OPS(F64, zinq_f64, ZINQMSG_F64ARRAY)

#undef ZINQMSG_ARRAY_OPS

extern "C" zinq_status zinqMsg_AddMsgEx(zinqMsg message, const char *name, zinqMsg value,
                                        zinq_u16 fieldId) noexcept
{
    return putMsg(message, name, value, fieldId, false);
}

extern "C" zinq_status zinqMsg_UpdateMsgEx(zinqMsg message, const char *name, zinqMsg value,
                                           zinq_u16 fieldId) noexcept
{
    return putMsg(message, name, value, fieldId, true);
}

extern "C" zinq_status zinqMsg_GetMsgEx(zinqMsg message, const char *name, zinqMsg *value,
                                        zinq_u16 fieldId) noexcept
{
    zinqMsgField f;
    // A nested message has no conversion from other types; a field that is not a message gives
    // ZINQ_CONVERSION_FAILED.
    zinq_status s = getTyped(message, value != nullptr, name, fieldId, ZINQMSG_MSG,
                             ZINQ_CONVERSION_FAILED, &f);
    if (s != ZINQ_OK) return s;
    *value = f.data.msg;
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_AddSubjectEx(zinqMsg message, const char *name,
                                            const zinq_u8 *subject, zinq_u16 fieldId) noexcept
{
    return putSubject(message, name, subject, fieldId, false);
}

extern "C" zinq_status zinqMsg_UpdateSubjectEx(zinqMsg message, const char *name,
                                               const zinq_u8 *subject, zinq_u16 fieldId) noexcept
{
    // Subject fields are updated by name; an unnamed one goes through zinqMsg_UpdateField.
    if (zinq::msgIsValid(message) && name == nullptr) return ZINQ_INVALID_ARG;
    return putSubject(message, name, subject, fieldId, true);
}

extern "C" zinq_status zinqMsg_GetSubjectEx(zinqMsg message, const char *name,
                                            const zinq_u8 **subject, zinq_u16 fieldId) noexcept
{
    zinqMsgField f;
    // Conversion is allowed here, so a field of another type can be read as a subject where a
    // converter exists.
    zinq_status s = getTyped(message, subject != nullptr, name, fieldId,
                             ZINQMSG_SUBJECT, kConvert, &f);
    if (s != ZINQ_OK) return s;
    *subject = static_cast<const zinq_u8 *>(f.data.buf);
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_AddStringAsSubjectEx(zinqMsg message, const char *name,
                                                    const char *subject, zinq_u16 fieldId) noexcept
{
    return putSubjectText(message, name, subject, fieldId, false);
}

extern "C" zinq_status zinqMsg_UpdateStringAsSubjectEx(zinqMsg message, const char *name,
                                                       const char *subject,
                                                       zinq_u16 fieldId) noexcept
{
    return putSubjectText(message, name, subject, fieldId, true);
}

extern "C" zinq_status zinqMsg_AddDateTimeEx(zinqMsg message, const char *name,
                                             const zinqMsgDateTime *value,
                                             zinq_u16 fieldId) noexcept
{
    return putDateTime(message, name, value, fieldId, false);
}

extern "C" zinq_status zinqMsg_UpdateDateTimeEx(zinqMsg message, const char *name,
                                                const zinqMsgDateTime *value,
                                                zinq_u16 fieldId) noexcept
{
    return putDateTime(message, name, value, fieldId, true);
}

extern "C" zinq_status zinqMsg_GetDateTimeEx(zinqMsg message, const char *name,
                                             zinqMsgDateTime *value, zinq_u16 fieldId) noexcept
{
    zinqMsgField f;
    zinq_status s = getTyped(message, value != nullptr, name, fieldId,
                             ZINQMSG_DATETIME, kConvert, &f);
    if (s != ZINQ_OK) return s;
    *value = f.data.date;
    return ZINQ_OK;
}

// Opaque and XML values: bytes of a given size, read back without conversion.
#define ZINQMSG_BYTES_OPS(Name, TYPE)                                                              \
    extern "C" zinq_status zinqMsg_Add##Name##Ex(zinqMsg message, const char *name,                \
                                                 const void *value, zinq_u32 size,                 \
                                                 zinq_u16 fieldId) noexcept                        \
    {                                                                                              \
        return putBytes(message, name, value, size, fieldId, TYPE, false);                         \
    }                                                                                              \
    extern "C" zinq_status zinqMsg_Update##Name##Ex(zinqMsg message, const char *name,             \
                                                    const void *value, zinq_u32 size,              \
                                                    zinq_u16 fieldId) noexcept                     \
    {                                                                                              \
        return putBytes(message, name, value, size, fieldId, TYPE, true);                          \
    }                                                                                              \
    extern "C" zinq_status zinqMsg_Get##Name##Ex(zinqMsg message, const char *name,                \
                                                 const void **value, zinq_u32 *size,               \
                                                 zinq_u16 fieldId) noexcept                        \
    {                                                                                              \
        return getBytes(message, name, value, size, fieldId, TYPE);                                \
    }

// Both types come back as a pointer and a size, not as terminated text, so callers must go by the
// size.
ZINQMSG_BYTES_OPS(Opaque, ZINQMSG_OPAQUE)
ZINQMSG_BYTES_OPS(Xml, ZINQMSG_XML)

#undef ZINQMSG_BYTES_OPS

extern "C" zinq_status zinqMsg_AddStringEx(zinqMsg message, const char *name, const char *value,
                                           zinq_u16 fieldId) noexcept
{
    return putString(message, name, value, fieldId, false);
}

extern "C" zinq_status zinqMsg_UpdateStringEx(zinqMsg message, const char *name, const char *value,
                                              zinq_u16 fieldId) noexcept
{
    return putString(message, name, value, fieldId, true);
}

extern "C" zinq_status zinqMsg_GetStringEx(zinqMsg message, const char *name, const char **value,
                                           zinq_u16 fieldId) noexcept
{
    zinqMsgField f;
    zinq_status s = getTyped(message, value != nullptr, name, fieldId,
                             ZINQMSG_STRING, kConvert, &f);
    if (s != ZINQ_OK) return s;
    // An empty value counts as success with a null pointer, so callers have to test the pointer as
    // well as the status. The size test also keeps f.size - 1 below from wrapping.
    if (f.data.str == nullptr || f.size == 0) {
        *value = nullptr;
        return ZINQ_OK;
    }
    // The size includes the NUL, so for "abc" with size 4 this looks at position 3. In the usual
    // case the decoded text is handed out as it is.
    if (f.data.str[f.size - 1] != '\0') {
        // A text without its NUL, from outside: handed out as a terminated copy.
        auto *copy = static_cast<char *>(malloc(zinq_u64{f.size} + 1));
        if (copy == nullptr) return ZINQ_NO_MEMORY;
        memcpy(copy, f.data.str, f.size);
        copy[f.size] = '\0';
        // The copy is entered with the message before its address goes out to the caller.
        if (zinq_status s = _zinqMsg_MaintainMallocBuffer(message, copy); s != ZINQ_OK) return s;
        f.data.str = copy;
    }
    *value = f.data.str;
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_AddNoneEx(zinqMsg message, const char *name,
                                         zinq_u16 fieldId) noexcept
{
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    // Size 0 is accepted because this is an add. The count must still be 1, since 0 is refused for
    // each type.
    zinqMsgField f = makeField(name, fieldId, ZINQMSG_NONE, 0, 1);
    return zinqMsg_AddField(message, &f);
}

extern "C" zinq_status zinqMsg_GetNoneEx(zinqMsg message, const char *name,
                                         zinq_u16 fieldId) noexcept
{
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    zinq_u32 index = 0;
    if (zinq_status s = locate(message, name, fieldId, 0, &index); s != ZINQ_OK) return s;
    // There is no value to return, so the status is the whole answer: ZINQ_OK says that the field
    // exists and is empty. The type byte is enough and nothing is decoded.
    return zinq::msgReportedType(message, index) == ZINQMSG_NONE ? ZINQ_OK : ZINQ_CONVERSION_FAILED;
}

extern "C" zinq_status zinqMsg_AddStringArrayEx(zinqMsg message, const char *name,
                                                const char **array, zinq_u32 count,
                                                zinq_u16 fieldId) noexcept
{
    return putStringArray(message, name, array, count, fieldId, false);
}

extern "C" zinq_status zinqMsg_UpdateStringArrayEx(zinqMsg message, const char *name,
                                                   const char **array, zinq_u32 count,
                                                   zinq_u16 fieldId) noexcept
{
    return putStringArray(message, name, array, count, fieldId, true);
}

extern "C" zinq_status zinqMsg_GetStringArrayEx(zinqMsg message, const char *name,
                                                const char ***array, zinq_u32 *count,
                                                zinq_u16 fieldId) noexcept
{
    zinqMsgField f;
    // Here ZINQ_INVALID_ARG has two causes: a missing out-argument and a field that is not a
    // string array. The array is not converted from other types.
    zinq_status s = getTyped(message, array != nullptr && count != nullptr, name, fieldId,
                             ZINQMSG_STRINGARRAY, ZINQ_INVALID_ARG, &f);
    if (s != ZINQ_OK) return s;
    *array = static_cast<const char **>(const_cast<void *>(f.data.array));
    *count = f.count;
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_AddMsgArrayEx(zinqMsg message, const char *name,
                                             const zinqMsg *array, zinq_u32 count,
                                             zinq_u16 fieldId) noexcept
{
    return putMsgArray(message, name, array, count, fieldId, false);
}

extern "C" zinq_status zinqMsg_UpdateMsgArrayEx(zinqMsg message, const char *name,
                                                const zinqMsg *array, zinq_u32 count,
                                                zinq_u16 fieldId) noexcept
{
    return putMsgArray(message, name, array, count, fieldId, true);
}

extern "C" zinq_status zinqMsg_GetMsgArrayEx(zinqMsg message, const char *name,
                                             const zinqMsg **array, zinq_u32 *count,
                                             zinq_u16 fieldId) noexcept
{
    zinqMsgField f;
    // As with string arrays, a field of another type is answered with ZINQ_INVALID_ARG and not
    // with ZINQ_CONVERSION_FAILED, which the other non-converting gets use.
    zinq_status s = getTyped(message, array != nullptr && count != nullptr, name, fieldId,
                             ZINQMSG_MSGARRAY, ZINQ_INVALID_ARG, &f);
    if (s != ZINQ_OK) return s;
    *array = static_cast<const zinqMsg *>(f.data.array);
    *count = f.count;
    return ZINQ_OK;
}
