// Field operations: lookup by name, identifier, instance and position; add, update and remove
// on the image; the statuses of every refusal; conversions through the typed getters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libqz/msg/msg.h"
#include "libqz/msg/msgdata.h"
#include "libqz/msg/msgfield.h"
#include "support/msgtest.h"

namespace ZINQ_TEST_UNIT {

using namespace msgtest;

namespace {

// Checks how the fields of a message are found, added, updated, removed and converted. A fixture
// builds one message of six fields, and the later expectations count on its order, its repeated
// name, its unnamed field and its empty name. Tables drive the lookups and the refusals, while the
// other tests compare the text form or the raw bytes before and after a change. Values are often
// read back by identifier or from a copy built out of the bytes, so that index, identifier map and
// image have to agree. Positions count from 0, instances from 1.
constexpr zinq_u8 kOpaqueType = 150;  // carried as opaque, no converter
constexpr zinq_u8 kUnknownType = 151; // no handlers at all

// x(id 5)=1, y="why", unnamed BOOL, x=7, ""=9 (U8), z(id 9)=2.0
class Fields : public testing::Test {
protected:
    // The order of the adds fixes the positions 0 to 5 that the lookup tests expect, so a new
    // field belongs at the end or those numbers shift. The two fields named x differ in that only
    // the first carries an identifier.
    void SetUp() override
    {
        // Handlers are set without naming a message, so they also serve the fresh messages of the
        // status table. Without an encoder the adds of this type would end in ZINQ_INVALID_TYPE,
        // and the cases about size 0 and the absent converter would not reach their point.
        ASSERT_EQ(zinqMsg_SetHandlers(kOpaqueType, _zinqEncode_Opaque, _zinqDecode_Opaque, nullptr),
                  ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddI32Ex(m, "x", 1, 5), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddStringEx(m, "y", "why", 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddBoolEx(m, nullptr, ZINQ_TRUE, 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddI32Ex(m, "x", 7, 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddU8Ex(m, "", 9, 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddF64Ex(m, "z", 2.0, 9), ZINQ_OK);
    }

    // The index of the field found, or the status.
    zinq_i64 find(const char *name, zinq_u16 id)
    {
        // The result packs two values: the position in the low 32 bits and the field type in the
        // high 32. Masking leaves the position, and a failure is returned negated so that one
        // number can carry either outcome.
        zinq_u64 r = 0;
        zinq_status s = _zinqMsg_GetFieldIndexAndType(m, name, &r, id);
        return s == ZINQ_OK ? static_cast<zinq_i64>(r & 0xFFFFFFFF) : -static_cast<zinq_i64>(s);
    }

    // The text form, which shows every field in order.
    std::string text() { return textOf(m); }

    Msg m;
};

// Encodes a status just as find() does, so a table entry can hold a position or a refusal in the
// same column.
constexpr zinq_i64 failed(zinq_status s)
{
    return -static_cast<zinq_i64>(s);
}

struct FindCase {
    const char *name;
    zinq_u16 id;
    zinq_i64 expect; // index, or minus the status
};

// Positions refer to the six fields of SetUp. For example, {"y", 5} gives 0 because identifier 5
// belongs to the first x, while {"y", 6} gives 1 because no field has identifier 6 and the y found
// by name carries none that could conflict.
constexpr FindCase kFinds[] = {
    {"x", 0, 0},
    {"y", 0, 1},
    {nullptr, 0, 2},                    // the first unnamed field
    {"", 0, 4},                         // the empty name is a name
    {"y", 5, 0},                        // an identifier in the map wins over the name
    {"x", 6, failed(ZINQ_ID_CONFLICT)}, // found by name, carries another identifier
    {"y", 6, 1},                        // found by name, carries none
    {"z", 9, 5},
    {"nothing", 0, failed(ZINQ_NOT_FOUND)},
    {nullptr, 33, 2}, // with an identifier map the name still decides
};

} // namespace

TEST_F(Fields, LookupByNameAndIdentifier)
{
    for (const FindCase &c : kFinds)
        EXPECT_EQ(find(c.name, c.id), c.expect)
            << (c.name != nullptr ? c.name : "<NULL>") << " / " << c.id;
    zinq_u64 r = 0;
    // The high half of the result is the type, which find() drops, so it is checked here on its
    // own.
    ASSERT_EQ(_zinqMsg_GetFieldIndexAndType(m, "z", &r, 0), ZINQ_OK);
    EXPECT_EQ(r >> 32, ZINQMSG_F64);

    // Without any identifier map, an identifier and no name find nothing.
    Msg plain;
    // The message does hold an unnamed field, which a NULL name alone would find. Asking with
    // identifier 9 still fails here, unlike the {nullptr, 33} case above, because no field of this
    // message ever had an identifier.
    ASSERT_EQ(zinqMsg_AddBoolEx(plain, nullptr, ZINQ_FALSE, 0), ZINQ_OK);
    zinq_bool b = 0;
    EXPECT_EQ(zinqMsg_GetBoolEx(plain, nullptr, &b, 9), ZINQ_NOT_FOUND);
}

TEST_F(Fields, LookupByInstanceAndPosition)
{
    zinqMsgField f;
    // Instances count from 1 in field order among fields of the same name. The second x is
    // therefore the one at position 3 with value 7, and asking for a third fails.
    ASSERT_EQ(zinqMsg_GetFieldInstance(m, "x", &f, 2), ZINQ_OK);
    EXPECT_EQ(f.data.i32, 7);
    EXPECT_STREQ(f.name, "x");
    EXPECT_EQ(f.id, 0);
    EXPECT_EQ(zinqMsg_GetFieldInstance(m, "x", &f, 3), ZINQ_NOT_FOUND);
    EXPECT_EQ(zinqMsg_GetFieldInstance(m, "y", &f, 2), ZINQ_NOT_FOUND);
    // Instance 0 is an invalid argument and not a failed search, so its status differs from that
    // of an instance past the last one.
    EXPECT_EQ(zinqMsg_GetFieldInstance(m, "x", &f, 0), ZINQ_INVALID_INSTANCE);
    // A NULL name selects unnamed fields, and the record handed back has a NULL name too, not an
    // empty one.
    ASSERT_EQ(zinqMsg_GetFieldInstance(m, nullptr, &f, 1), ZINQ_OK);
    EXPECT_EQ(f.type, ZINQMSG_BOOL);
    EXPECT_EQ(f.name, nullptr);
    zinq_u64 r = 0;
    EXPECT_EQ(_zinqMsg_GetFieldInstanceIndexAndType(m, "x", 2, &r), ZINQ_OK);
    // Type and position are compared as one number: the I32 type in the high half and position 3
    // in the low half.
    EXPECT_EQ(r, (zinq_u64{ZINQMSG_I32} << 32) | 3);

    // Six fields give the valid positions 0 to 5, so 5 is z and 6 is the first one refused.
    ASSERT_EQ(zinqMsg_GetFieldByIndex(m, &f, 5), ZINQ_OK);
    EXPECT_STREQ(f.name, "z");
    EXPECT_EQ(f.id, 9);
    EXPECT_EQ(f.type, ZINQMSG_F64);
    EXPECT_EQ(f.data.f64, 2.0);
    EXPECT_EQ(zinqMsg_GetFieldByIndex(m, &f, 6), ZINQ_NOT_FOUND);
}

namespace {

// A refusal: what is tried on the fixture and the status it must give.
struct StatusCase {
    const char *what;
    // A plain function pointer, so the lambdas in the table cannot capture and must build what
    // they need themselves. The message passed in holds just x[5]=1 and y="why", not the six
    // fields of SetUp.
    zinq_status (*op)(zinqMsg m);
    zinq_status expect;
};

// Builds a raw record for the cases that the typed add calls cannot express, such as a wrong size
// or a type without handlers. The value-initialisation leaves the members not set here at zero.
zinqMsgField record(const char *name, zinq_u8 type, zinq_u32 size, zinq_u16 id = 0)
{
    zinqMsgField f{};
    f.name = name;
    f.type = type;
    f.size = size;
    f.count = 1;
    f.id = id;
    // The literal outlives the function, so the pointer stays valid in the returned record. With
    // its NUL it has four bytes, enough for the sizes 3 and 4 used below.
    f.data.buf = "abc";
    return f;
}

const StatusCase kStatuses[] = {
    // messages
    {"destroyed handle",
     [](zinqMsg) {
         zinqMsg d = nullptr;
         zinqMsg_Create(&d);
         // The extra reference keeps the handle's memory alive past zinqMsg_Destroy, so the add
         // can look at it and refuse. Without it the add would read freed memory. The release
         // afterwards gives that reference back.
         _zinqMsg_Retain(d);
         zinqMsg_Destroy(d);
         zinq_status s = zinqMsg_AddI32Ex(d, "a", 1, 0);
         _zinqMsg_Release(d);
         return s;
     },
     ZINQ_INVALID_MSG},
    {"NULL handle", [](zinqMsg) { return zinqMsg_AddI32Ex(nullptr, "a", 1, 0); }, ZINQ_INVALID_MSG},
    // add
    {"NULL record", [](zinqMsg m) { return zinqMsg_AddField(m, nullptr); }, ZINQ_INVALID_FIELD},
    {"identifier in use", [](zinqMsg m) { return zinqMsg_AddI32Ex(m, "other", 1, 5); },
     ZINQ_ID_IN_USE},
    {"identifier without name", [](zinqMsg m) { return zinqMsg_AddI32Ex(m, nullptr, 1, 3); },
     ZINQ_NOT_PERMITTED},
    {"name of 127 characters",
     [](zinqMsg m) { return zinqMsg_AddI32Ex(m, std::string(127, 'n').c_str(), 1, 0); },
     ZINQ_INVALID_NAME},
    {"name of 126 characters",
     [](zinqMsg m) { return zinqMsg_AddI32Ex(m, std::string(126, 'n').c_str(), 1, 0); }, ZINQ_OK},
    {"array of no elements",
     [](zinqMsg m) {
         // The array itself is valid, so only the count of 0 can cause the refusal.
         zinq_i8 a[1] = {0};
         return zinqMsg_AddI8ArrayEx(m, "a", a, 0, 0);
     },
     ZINQ_INVALID_COUNT},
    {"NULL array", [](zinqMsg m) { return zinqMsg_AddI8ArrayEx(m, "a", nullptr, 1, 0); },
     ZINQ_INVALID_ARG},
    {"type without encoder",
     [](zinqMsg m) {
         zinqMsgField f = record("a", ZINQMSG_INT, 4);
         return zinqMsg_AddField(m, &f);
     },
     ZINQ_INVALID_TYPE},
    {"application type without handlers",
     [](zinqMsg m) {
         zinqMsgField f = record("a", kUnknownType, 3);
         return zinqMsg_AddField(m, &f);
     },
     ZINQ_INVALID_TYPE},
    {"application type of size 0",
     [](zinqMsg m) {
         // An application type needs at least one byte even though it uses the opaque encoder. The
         // built-in opaque type differs: the case further down adds one of size 0 with success.
         zinqMsgField f = record("a", kOpaqueType, 0);
         return zinqMsg_AddField(m, &f);
     },
     ZINQ_INVALID_SIZE},
    {"scalar of size 0",
     [](zinqMsg m) {
         zinqMsgField f = record("a", ZINQMSG_I32, 0);
         return zinqMsg_AddField(m, &f);
     },
     ZINQ_INVALID_SIZE},
    {"opaque of size 0", [](zinqMsg m) { return zinqMsg_AddOpaqueEx(m, "a", "", 0, 0); }, ZINQ_OK},
    {"NULL opaque", [](zinqMsg m) { return zinqMsg_AddOpaqueEx(m, "a", nullptr, 0, 0); },
     ZINQ_INVALID_ARG},
    {"NULL string", [](zinqMsg m) { return zinqMsg_AddStringEx(m, "a", nullptr, 0); },
     ZINQ_INVALID_ARG},
    {"NULL nested message", [](zinqMsg m) { return zinqMsg_AddMsgEx(m, "a", nullptr, 0); },
     ZINQ_INVALID_ARG},
    {"message into itself", [](zinqMsg m) { return zinqMsg_AddMsgEx(m, "a", m, 0); },
     ZINQ_NOT_PERMITTED},
    {"message array holding itself",
     [](zinqMsg m) {
         // The message hides inside an array, so the check for adding a message to itself has to
         // look at each element and not just at a single message argument.
         zinqMsg a[1] = {m};
         return zinqMsg_AddMsgArrayEx(m, "a", a, 1, 0);
     },
     ZINQ_NOT_PERMITTED},
    {"string array with a NULL text",
     [](zinqMsg m) {
         // The first element is valid, so the refusal shows that the elements after it are checked
         // as well.
         const char *a[2] = {"a", nullptr};
         return zinqMsg_AddStringArrayEx(m, "a", a, 2, 0);
     },
     ZINQ_INVALID_ARG},
    {"subject text that is no subject",
     [](zinqMsg m) { return zinqMsg_AddStringAsSubjectEx(m, "a", "A..B", 0); },
     ZINQ_INVALID_SUBJECT},
    {"subject updated without a name",
     [](zinqMsg m) {
         const zinq_u8 wire[] = {0, 6, 1, 3, 'A', 0}; // A
         return zinqMsg_UpdateSubjectEx(m, nullptr, wire, 0);
     },
     ZINQ_INVALID_ARG},
    {"date-time beyond 40 bits",
     [](zinqMsg m) {
         // A signed 40-bit number ends at 2^39 - 1 = 549755813887. The value used here, 2^39, is
         // the first one above that.
         zinqMsgDateTime t{zinq_i64{1} << 39, 0};
         return zinqMsg_AddDateTimeEx(m, "a", &t, 0);
     },
     ZINQ_INVALID_ARG},
    // update
    {"update with NULL record", [](zinqMsg m) { return zinqMsg_UpdateField(m, nullptr); },
     ZINQ_INVALID_FIELD},
    {"update with no elements",
     [](zinqMsg m) {
         zinqMsgField f = record("x", ZINQMSG_I32, 4);
         // record() sets a count of 1, so the 0 has to be put in afterwards. Name and type match
         // the existing x, which leaves the count as the only cause of refusal.
         f.count = 0;
         return zinqMsg_UpdateField(m, &f);
     },
     ZINQ_INVALID_COUNT},
    {"update with another type", [](zinqMsg m) { return zinqMsg_UpdateF64Ex(m, "x", 1.0, 0); },
     ZINQ_INVALID_TYPE},
    {"update found by name with another identifier",
     [](zinqMsg m) { return zinqMsg_UpdateI32Ex(m, "x", 1, 6); }, ZINQ_ID_CONFLICT},
    // remove
    {"remove instance 0", [](zinqMsg m) { return zinqMsg_RemoveFieldInstance(m, "x", 0); },
     ZINQ_INVALID_ARG},
    {"remove what is not there", [](zinqMsg m) { return zinqMsg_RemoveFieldEx(m, "nothing", 0); },
     ZINQ_NOT_FOUND},
    // get
    {"get with NULL record", [](zinqMsg m) { return zinqMsg_GetFieldEx(m, "x", nullptr, 0); },
     ZINQ_INVALID_FIELD},
    {"get instance 0",
     [](zinqMsg m) {
         zinqMsgField f;
         return zinqMsg_GetFieldInstance(m, "x", &f, 0);
     },
     ZINQ_INVALID_INSTANCE},
    {"get into NULL", [](zinqMsg m) { return zinqMsg_GetI32Ex(m, "x", nullptr, 0); },
     ZINQ_INVALID_ARG},
    {"string array of an I32",
     [](zinqMsg m) {
         // The string and message array getters answer a field of another type with
         // ZINQ_INVALID_ARG, while the scalar, opaque and XML getters below answer with
         // ZINQ_CONVERSION_FAILED.
         const char **a = nullptr;
         zinq_u32 n = 0;
         return zinqMsg_GetStringArrayEx(m, "x", &a, &n, 0);
     },
     ZINQ_INVALID_ARG},
    {"message array of an I32",
     [](zinqMsg m) {
         const zinqMsg *a = nullptr;
         zinq_u32 n = 0;
         return zinqMsg_GetMsgArrayEx(m, "x", &a, &n, 0);
     },
     ZINQ_INVALID_ARG},
    {"opaque of an I32",
     [](zinqMsg m) {
         const void *p = nullptr;
         zinq_u32 n = 0;
         return zinqMsg_GetOpaqueEx(m, "x", &p, &n, 0);
     },
     ZINQ_CONVERSION_FAILED},
    {"XML of an I32",
     [](zinqMsg m) {
         const void *p = nullptr;
         zinq_u32 n = 0;
         return zinqMsg_GetXmlEx(m, "x", &p, &n, 0);
     },
     ZINQ_CONVERSION_FAILED},
    {"message of an I32",
     [](zinqMsg m) {
         zinqMsg n = nullptr;
         return zinqMsg_GetMsgEx(m, "x", &n, 0);
     },
     ZINQ_CONVERSION_FAILED},
    {"NONE of an I32", [](zinqMsg m) { return zinqMsg_GetNoneEx(m, "x", 0); },
     ZINQ_CONVERSION_FAILED},
    {"I32 of an application type without converter",
     [](zinqMsg m) {
         zinqMsgField f = record("app", kOpaqueType, 3);
         // This case adds a field before the getter fails, so the message differs afterwards
         // although the status is a refusal. The test below therefore leaves
         // ZINQ_CONVERSION_FAILED out of its byte comparison.
         zinqMsg_AddField(m, &f);
         zinq_i32 v = 0;
         return zinqMsg_GetI32Ex(m, "app", &v, 0);
     },
     ZINQ_CONVERSION_FAILED},
    {"I32 of a text that is no number",
     [](zinqMsg m) {
         zinq_i32 v = 0;
         return zinqMsg_GetI32Ex(m, "y", &v, 0);
     },
     ZINQ_CONVERSION_FAILED},
    {"nested message destroyed by the application",
     [](zinqMsg m) {
         zinqMsg sub = nullptr;
         zinqMsg_Create(&sub);
         zinqMsg_AddMsgEx(m, "sub", sub, 0);
         // Destroying the application's own message is allowed once it has been added. What is
         // refused is destroying the handle that zinqMsg_GetMsgEx returns, since that one belongs
         // to the parent message.
         zinqMsg_Destroy(sub);
         zinqMsg got = nullptr;
         zinqMsg_GetMsgEx(m, "sub", &got, 0);
         return zinqMsg_Destroy(got);
     },
     ZINQ_NOT_PERMITTED},
};

} // namespace

TEST_F(Fields, EveryRefusalHasItsStatusAndLeavesTheImage)
{
    for (const StatusCase &c : kStatuses) {
        // Each case gets a message of its own, so fields added by one case cannot change the
        // outcome of the next.
        Msg fresh;
        ASSERT_EQ(zinqMsg_AddI32Ex(fresh, "x", 1, 5), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddStringEx(fresh, "y", "why", 0), ZINQ_OK);
        const Bytes before = bytesOf(fresh);
        EXPECT_EQ(c.op(fresh), c.expect) << c.what;
        // The bytes are compared only where the operation itself should have changed nothing.
        // Successful cases change the message on purpose, and some cases ending in
        // ZINQ_CONVERSION_FAILED or ZINQ_NOT_PERMITTED add a field on their way to the refusal.
        const bool refusedChange = c.expect != ZINQ_OK && c.expect != ZINQ_CONVERSION_FAILED &&
                                   c.expect != ZINQ_NOT_PERMITTED;
        if (refusedChange) {
            EXPECT_EQ(toHex(bytesOf(fresh)), toHex(before)) << c.what;
        }
    }
}

TEST_F(Fields, UpdatingAMiddleFieldKeepsTheOrderAndShiftsTheRest)
{
    const std::string before = text();
    // Longer than a one-byte prefix can carry, then short again, then the same length.
    const std::string longText(300, 'L');
    // Field y sits at position 1, so each change of its length moves the four fields behind it.
    // Growing, shrinking and returning to the first length cover both directions of that move, and
    // the last step must give the starting text again.
    ASSERT_EQ(zinqMsg_UpdateStringEx(m, "y", longText.c_str(), 0), ZINQ_OK);
    EXPECT_EQ(text(), "{x[5]=1 y=\"" + longText + "\" NULL=true x=7 =9 z[9]=2}");
    ASSERT_EQ(zinqMsg_UpdateStringEx(m, "y", "w", 0), ZINQ_OK);
    EXPECT_EQ(text(), "{x[5]=1 y=\"w\" NULL=true x=7 =9 z[9]=2}");
    ASSERT_EQ(zinqMsg_UpdateStringEx(m, "y", "why", 0), ZINQ_OK);
    EXPECT_EQ(text(), before);

    // The index and the identifier map still find the later fields, and the image walks.
    zinq_f64 z = 0;
    // With a NULL name only identifier 9 can lead to z, which proves that the map still points at
    // the field after the moves.
    EXPECT_EQ(zinqMsg_GetF64Ex(m, nullptr, &z, 9), ZINQ_OK);
    EXPECT_EQ(z, 2.0);
    // Identifier 5 selects the x at position 0. The other x keeps its 7 in the text below.
    ASSERT_EQ(zinqMsg_UpdateI32Ex(m, "x", 42, 5), ZINQ_OK);
    // The copy is built from the bytes alone, so it shows that the image is right and not just the
    // index that m keeps.
    Msg copy(bytesOf(m));
    EXPECT_EQ(textOf(copy), "{x[5]=42 y=\"why\" NULL=true x=7 =9 z[9]=2}");
}

TEST_F(Fields, UpdatingTheLastFieldMovesNothingElse)
{
    const Bytes before = bytesOf(m);
    const size_t lastStart = before.size() - 13; // z[9]: L, "z", NUL, id, type, width, 8 bytes
    const double big[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Removing z and adding it again as ten numbers gives a last field that can shrink from 80
    // bytes of values to 16 and then grow back.
    ASSERT_EQ(zinqMsg_RemoveFieldEx(m, "z", 9), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddF64ArrayEx(m, "z", big, 10, 9), ZINQ_OK);
    ASSERT_EQ(zinqMsg_UpdateF64ArrayEx(m, "z", big, 2, 9), ZINQ_OK);
    const Bytes shrunk = bytesOf(m);
    // The first four bytes hold the total size, which differs because z now has two numbers
    // instead of one. The comparison therefore starts behind them and covers the bytes ahead of
    // the values of z.
    EXPECT_EQ(Bytes(shrunk.begin() + 4, shrunk.begin() + static_cast<long>(lastStart)),
              Bytes(before.begin() + 4, before.begin() + static_cast<long>(lastStart)));
    ASSERT_EQ(zinqMsg_UpdateF64ArrayEx(m, "z", big, 10, 9), ZINQ_OK);
    const zinq_f64 *got = nullptr;
    zinq_u32 n = 0;
    ASSERT_EQ(zinqMsg_GetF64ArrayEx(m, nullptr, &got, &n, 9), ZINQ_OK);
    ASSERT_EQ(n, 10u);
    EXPECT_EQ(got[9], 10.0);
}

TEST_F(Fields, UpdatingWhatIsNotThereAddsItLast)
{
    // An update that finds no field acts as an add, and the identifier passed along is stored with
    // the new field.
    ASSERT_EQ(zinqMsg_UpdateStringEx(m, "new", "n", 11), ZINQ_OK);
    EXPECT_EQ(text(), "{x[5]=1 y=\"why\" NULL=true x=7 =9 z[9]=2 new[11]=\"n\"}");
}

TEST_F(Fields, AFailingEncoderLeavesTheImageAsItWas)
{
    zinqMsgDateTime t{1, 0};
    ASSERT_EQ(zinqMsg_UpdateDateTimeEx(m, "y2", &t, 0), ZINQ_OK);
    // A field behind y2 makes y2 a middle field, so bytes moved before the encoder fails would
    // show up in the comparison.
    ASSERT_EQ(zinqMsg_AddStringEx(m, "after", "a", 0), ZINQ_OK);
    const Bytes before = bytesOf(m);
    // Nanoseconds run up to 999999999, so one thousand million is the first value refused. Name
    // and type match the existing field, so the failure comes from the value.
    zinqMsgDateTime bad{1, 1000000000};
    EXPECT_EQ(zinqMsg_UpdateDateTimeEx(m, "y2", &bad, 0), ZINQ_INVALID_ARG);
    EXPECT_EQ(toHex(bytesOf(m)), toHex(before));
}

TEST_F(Fields, RemovalKeepsLookupsRight)
{
    // The last field: the index stays valid.
    ASSERT_EQ(zinqMsg_RemoveFieldEx(m, nullptr, 9), ZINQ_OK);
    EXPECT_TRUE(m.get()->fields_valid);
    EXPECT_EQ(find("z", 9), failed(ZINQ_NOT_FOUND));
    // A middle field: later fields are found by identifier and name.
    ASSERT_EQ(zinqMsg_AddF64Ex(m, "z", 3.0, 9), ZINQ_OK);
    // Instance 2 of x is the one without identifier. Removing it and then y moves z forward twice,
    // and z must still be found by identifier afterwards.
    ASSERT_EQ(zinqMsg_RemoveFieldInstance(m, "x", 2), ZINQ_OK);
    ASSERT_EQ(zinqMsg_RemoveFieldEx(m, "y", 0), ZINQ_OK);
    zinq_f64 z = 0;
    // No field has this name, so the value can only have been found through identifier 9.
    EXPECT_EQ(zinqMsg_GetF64Ex(m, "anything", &z, 9), ZINQ_OK);
    EXPECT_EQ(z, 3.0);
    EXPECT_EQ(text(), "{x[5]=1 NULL=true =9 z[9]=3}");
}

TEST_F(Fields, AnIdentifierIsFreeAgainAfterItsFieldIsRemoved)
{
    using Remove = zinq_status (*)(zinqMsg);
    // The same field is removed by name, by identifier and by instance. Each route has to release
    // identifier 5, or the add that follows would still get ZINQ_ID_IN_USE.
    const Remove ways[] = {
        [](zinqMsg msg) { return zinqMsg_RemoveFieldEx(msg, "x", 0); },
        [](zinqMsg msg) { return zinqMsg_RemoveFieldEx(msg, nullptr, 5); },
        [](zinqMsg msg) { return zinqMsg_RemoveFieldInstance(msg, "x", 1); },
    };
    for (Remove remove : ways) {
        Msg fresh;
        ASSERT_EQ(zinqMsg_AddI32Ex(fresh, "x", 1, 5), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddI32Ex(fresh, "other", 2, 0), ZINQ_OK);
        // Shows that the identifier really is taken before the removal. Otherwise the successful
        // add later would prove nothing.
        EXPECT_EQ(zinqMsg_AddI32Ex(fresh, "again", 3, 5), ZINQ_ID_IN_USE);
        ASSERT_EQ(remove(fresh), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddI32Ex(fresh, "again", 3, 5), ZINQ_OK);
        zinq_i32 v = 0;
        EXPECT_EQ(zinqMsg_GetI32Ex(fresh, nullptr, &v, 5), ZINQ_OK);
        EXPECT_EQ(v, 3);
    }
}

// Small messages are searched in their index, large ones through the identifier map: both
// find the same fields through adds, removals and repeated identifiers.
TEST(FieldIdentifiers, FoundInMessagesOfEverySize)
{
    for (const zinq_u16 n : {5, 40, 100}) {
        SCOPED_TRACE(n);
        Msg m;
        // Each value equals its identifier, so a lookup that lands on the wrong field is seen at
        // once.
        for (zinq_u16 i = 1; i <= n; ++i)
            ASSERT_EQ(zinqMsg_AddU16Ex(m, ("f" + std::to_string(i)).c_str(), i, i), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddU16Ex(m, "again", 0, n), ZINQ_ID_IN_USE);
        // Looks up by identifier alone and returns the value, or minus the status, so that one
        // comparison covers both.
        auto valueOf = [&m](zinq_u16 id) {
            zinq_u16 v = 0;
            const zinq_status s = zinqMsg_GetU16Ex(m, nullptr, &v, id);
            return s == ZINQ_OK ? static_cast<int>(v) : -static_cast<int>(s);
        };
        for (zinq_u16 i = 1; i <= n; ++i) ASSERT_EQ(valueOf(i), i);
        EXPECT_EQ(valueOf(n + 1), -ZINQ_NOT_FOUND);

        // A middle field and the last one go; every other field is still found by identifier.
        ASSERT_EQ(zinqMsg_RemoveFieldEx(m, nullptr, 2), ZINQ_OK);
        ASSERT_EQ(zinqMsg_RemoveFieldEx(m, nullptr, n), ZINQ_OK);
        EXPECT_EQ(valueOf(2), -ZINQ_NOT_FOUND);
        EXPECT_EQ(valueOf(n), -ZINQ_NOT_FOUND);
        for (zinq_u16 i = 3; i < n; ++i) ASSERT_EQ(valueOf(i), i);
        // The identifier of the removed last field is used again with the value 1000, so a stale
        // entry could not pass for the new field.
        ASSERT_EQ(zinqMsg_AddU16Ex(m, "back", 1000, n), ZINQ_OK);
        EXPECT_EQ(valueOf(n), 1000);

        // A received image may repeat an identifier: the later field is the one found.
        Bytes image = bytesOf(m);
        Msg other;
        ASSERT_EQ(zinqMsg_AddU16Ex(other, "late", 2000, 1), ZINQ_OK);
        const Bytes late = bytesOf(other);
        // The 8 bytes skipped are what stands before the first field, so only the field itself is
        // appended. For identifier 1 the image then holds f1=1 first and late=2000 last.
        image.insert(image.end(), late.begin() + 8, late.end());
        // The size at the start of the image must cover the appended field, because it still holds
        // the length from before.
        _zinq_set_u32(image.data(), static_cast<zinq_u32>(image.size()));
        Msg received(image);
        zinq_u16 v = 0;
        ASSERT_EQ(zinqMsg_GetU16Ex(received, nullptr, &v, 1), ZINQ_OK);
        EXPECT_EQ(v, 2000);
        ASSERT_EQ(zinqMsg_GetU16Ex(received, nullptr, &v, 3), ZINQ_OK);
        EXPECT_EQ(v, 3);
    }
}

TEST_F(Fields, GettersConvertOtherTypes)
{
    ASSERT_EQ(zinqMsg_AddU8Ex(m, "small", 200, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddI32Ex(m, "wide", 300, 0), ZINQ_OK);
    zinq_i32 i = 0;
    EXPECT_EQ(zinqMsg_GetI32Ex(m, "small", &i, 0), ZINQ_OK);
    EXPECT_EQ(i, 200);
    zinq_i8 narrow = 0;
    EXPECT_EQ(zinqMsg_GetI8Ex(m, "wide", &narrow, 0), ZINQ_OK);
    // Narrowing does not fail on a value that is too large: 300 does not fit in an I8, so only its
    // low byte remains, 300 - 256 = 44, and the status is still ZINQ_OK.
    EXPECT_EQ(narrow, 44);
    const char *s = nullptr;
    EXPECT_EQ(zinqMsg_GetStringEx(m, "wide", &s, 0), ZINQ_OK);
    EXPECT_STREQ(s, "300");
    zinq_f64 d = 0;
    // The field y holds "why", which is no number, so here the conversion itself fails.
    EXPECT_EQ(zinqMsg_GetF64Ex(m, "y", &d, 0), ZINQ_CONVERSION_FAILED);
    const zinq_i32 *arr = nullptr;
    zinq_u32 n = 0;
    const zinq_i16 shorts[] = {1, -2, 3};
    ASSERT_EQ(zinqMsg_AddI16ArrayEx(m, "shorts", shorts, 3, 0), ZINQ_OK);
    // The array is converted element by element to the wider type, and the negative element shows
    // that the sign is kept.
    ASSERT_EQ(zinqMsg_GetI32ArrayEx(m, "shorts", &arr, &n, 0), ZINQ_OK);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(arr[1], -2);
    EXPECT_EQ(zinqMsg_GetStringEx(m, "shorts", &s, 0), ZINQ_OK);
    EXPECT_STREQ(s, "[1 -2 3]");
}

TEST(FieldsFromOutside, StringWithoutItsNulIsHandedOutTerminated)
{
    // "s" = the three bytes a b c, no NUL; then "e" = the empty STRING.
    Msg m(image(hex("02 73 00 08 03 61 62 63 02 65 00 08 00")));
    const char *s = nullptr;
    // In the image the byte after the c is the start of the next field and not a NUL. A bare
    // pointer into the image would therefore run on past the text.
    ASSERT_EQ(zinqMsg_GetStringEx(m, "s", &s, 0), ZINQ_OK);
    EXPECT_STREQ(s, "abc");
    ASSERT_EQ(zinqMsg_GetStringEx(m, "e", &s, 0), ZINQ_OK);
    // A STRING of size 0 has not even a NUL in it. The getter reports success with a NULL pointer,
    // so callers have to check the pointer as well as the status.
    EXPECT_EQ(s, nullptr);
}

TEST(FieldsNested, ANestedMessageChangesOnItsOwnAndGoesBackByUpdate)
{
    Msg m;
    Msg sub;
    ASSERT_EQ(zinqMsg_AddI32Ex(sub, "n", 1, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddMsgEx(m, "sub", sub, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(m, "tail", "t", 0), ZINQ_OK);
    zinqMsg nested = nullptr;
    ASSERT_EQ(zinqMsg_GetMsgEx(m, "sub", &nested, 0), ZINQ_OK);
    // The nested shell shares the parent's buffer; changing it copies, the parent stays.
    ASSERT_EQ(zinqMsg_AddStringEx(nested, "more", "m", 0), ZINQ_OK);
    EXPECT_EQ(textOf(m), "{sub={n=1} tail=\"t\"}");
    // The changed message takes effect in the parent only through this update. It is longer than
    // before, so the field tail behind it has to move.
    ASSERT_EQ(zinqMsg_UpdateMsgEx(m, "sub", nested, 0), ZINQ_OK);
    EXPECT_EQ(textOf(m), "{sub={n=1 more=\"m\"} tail=\"t\"}");
}

} // namespace ZINQ_TEST_UNIT
