// The fuzz targets' seed corpus (tests/corpus/<target>/): golden message images and link reads
// made of them. The files must be exactly what the library builds today, so that a change of
// the wire format shows here; ZINQ_WRITE_CORPUS=1 writes them anew instead of comparing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "support/child.h"
#include "support/msgtest.h"

namespace ZINQ_TEST_UNIT {

using namespace msgtest;

namespace {

// The call hands back only a pointer, so the length comes from the image itself: its first four
// bytes hold the total size, header included. The bytes are copied out because envelope() destroys
// the message right afterwards.
Bytes envelopeBytes(zinqMsg m)
{
    const void *p = nullptr;
    EXPECT_EQ(zinqMsg_GetAsEnvelopeBytes(m, &p), ZINQ_OK);
    const auto *b = static_cast<const zinq_u8 *>(p);
    return Bytes(b, b + _zinq_get_u32(b));
}

// Identifier 0 adds a field without one; the others run from 1 to 10, so none repeats. Order,
// names and values all end up in the golden bytes, so a change here needs the corpus written anew.
void addScalars(zinqMsg m)
{
    zinqMsg_AddBoolEx(m, "b", ZINQ_TRUE, 0);
    zinqMsg_AddI8Ex(m, "i8", -8, 1);
    zinqMsg_AddU8Ex(m, "u8", 8, 2);
    zinqMsg_AddI16Ex(m, "i16", -16, 3);
    zinqMsg_AddU16Ex(m, "u16", 16, 4);
    zinqMsg_AddI32Ex(m, "i32", -32, 5);
    zinqMsg_AddU32Ex(m, "u32", 32, 6);
    zinqMsg_AddI64Ex(m, "i64", -64, 7);
    zinqMsg_AddU64Ex(m, "u64", 64, 8);
    zinqMsg_AddF32Ex(m, "f32", 3.5f, 9);
    zinqMsg_AddF64Ex(m, "f64", -2.25, 10);
    zinqMsg_AddIPPort16Ex(m, "port", 0x1F90, 0);
    zinqMsg_AddIPAddr32Ex(m, "addr", 0x0100007F, 0);
    // The wire carries microseconds, so the nanoseconds are a whole number of them: 123456000 ns
    // goes out as 123456.
    const zinqMsgDateTime when = {1700000000, 123456000};
    zinqMsg_AddDateTimeEx(m, "when", &when, 0);
    zinqMsg_AddNoneEx(m, "none", 0);
    zinqMsg_AddStringEx(m, nullptr, "unnamed", 0);
    zinqMsg_AddStringEx(m, "", "empty name", 0);
}

void addArrays(zinqMsg m)
{
    const zinq_i8 i8[] = {-1, 2};
    const zinq_u16 u16[] = {1, 65535};
    const zinq_i32 i32[] = {-5, 6, 7};
    const zinq_u64 u64[] = {1, 0xFFFFFFFFFFull};
    const zinq_f32 f32[] = {0.5f};
    const zinq_f64 f64[] = {1.5, -0.25};
    // The empty string still takes its terminator: the data is a 4-byte count plus 4, 1 and 6
    // bytes, 15 in all.
    const char *texts[] = {"one", "", "three"};
    zinqMsg_AddI8ArrayEx(m, "i8s", i8, 2, 0);
    zinqMsg_AddU16ArrayEx(m, "u16s", u16, 2, 0);
    zinqMsg_AddI32ArrayEx(m, "i32s", i32, 3, 11);
    zinqMsg_AddU64ArrayEx(m, "u64s", u64, 2, 0);
    zinqMsg_AddF32ArrayEx(m, "f32s", f32, 1, 0);
    zinqMsg_AddF64ArrayEx(m, "f64s", f64, 2, 0);
    zinqMsg_AddStringArrayEx(m, "texts", texts, 3, 0);
}

// Messages are filled from the inside out. The "depth" field lands in the image three times:
// through "inner", through the first element of "msgs", and directly as the second.
void addNested(zinqMsg m)
{
    Msg inner, deeper;
    zinqMsg_AddI32Ex(deeper, "depth", 2, 0);
    zinqMsg_AddMsgEx(inner, "deeper", deeper, 0);
    zinqMsg_AddStringAsSubjectEx(inner, "subject", "A.B.>", 0);
    zinqMsg_AddMsgEx(m, "inner", inner, 1);
    const zinqMsg both[] = {inner.get(), deeper.get()};
    zinqMsg_AddMsgArrayEx(m, "msgs", both, 2, 0);
    const std::string doc = "<doc><a>text</a><a>text</a><a>text</a></doc>";
    zinqMsg_AddXmlEx(m, "xml", doc.data(), static_cast<zinq_u32>(doc.size()), 0);
    // 0x7A is also the prefix of a four-byte size; inside opaque data it is plain content that a
    // reader must step over by length.
    const zinq_u8 opaque[] = {0, 1, 2, 0x7A, 0xFF};
    zinqMsg_AddOpaqueEx(m, "opaque", opaque, sizeof opaque, 0);
}

// A received envelope with every routing field the message object reads.
Bytes envelope()
{
    Msg m;
    zinqMsg_AddI32Ex(m, "n", 5, 3);
    zinqMsg_AddStringEx(m, "s", "text", 0);
    zinqMsg_SetSendSubject(m, "A.B.C");
    zinqMsg_SetReplySubject(m, "_INBOX.host.1");
    _zinqMsg_SetMsgType(m, "D");
    _zinqMsg_SetCommId(m, 0x1234);
    zinqMsg whole = nullptr;
    EXPECT_EQ(zinqMsg_GetEnvelope(m, &whole), ZINQ_OK);
    // These two fields go straight into the envelope message, beside "data". GetEnvelope made it
    // for the caller, who must destroy it.
    zinqMsg_AddStringEx(whole, "cmnam", "sender", 0);
    const zinq_u8 e[] = {1, 2, 3};
    zinqMsg_AddOpaqueEx(whole, "e", e, sizeof e, 0);
    Bytes bytes = envelopeBytes(whole);
    zinqMsg_Destroy(whole);
    return bytes;
}

Bytes built(const std::function<void(zinqMsg)> &fill)
{
    Msg m;
    fill(m);
    return bytesOf(m);
}

struct Seed {
    std::string path; // under tests/corpus/
    Bytes bytes;
};

std::vector<Seed> seeds()
{
    const Bytes empty = built([](zinqMsg) {});
    const Bytes scalars = built(addScalars);
    const Bytes arrays = built(addArrays);
    const Bytes nested = built(addNested);
    const Bytes env = envelope();
    // An envelope whose "data" is no message: the receiver wraps it.
    const Bytes wrapped = built([](zinqMsg m) {
        zinqMsg_AddStringAsSubjectEx(m, "sub", "X.Y", 0);
        zinqMsg_AddI32Ex(m, "data", 7, 0);
    });
    // The same bytes as an empty message: a size word of 8 and the magic, with no fields.
    const Bytes ping = hex("00 00 00 08 99 55 EE AA");
    // As long as a header, but the size is 0, below the minimum of 8, and the magic is missing.
    const Bytes terminate(8, 0);
    Bytes partial = env;
    // The size word still promises the whole envelope. This piece goes last in its seed, since
    // bytes behind it would count as its remainder.
    partial.resize(env.size() / 2);
    // Each msg/ seed is one image; the ipq/ seeds join several back to back, as one read of a link
    // may deliver them.
    return {
        {"msg/empty", empty},
        {"msg/scalars", scalars},
        {"msg/arrays", arrays},
        {"msg/nested", nested},
        {"msg/envelope", env},
        {"msg/wrapped", wrapped},
        {"ipq/frames", concat(concat(ping, env), concat(scalars, ping))},
        {"ipq/terminate", concat(concat(env, terminate), scalars)},
        {"ipq/partial", concat(concat(nested, ping), partial)},
    };
}

} // namespace

TEST(FuzzCorpus, SeedsAreTheImagesTheLibraryBuilds)
{
    const std::string root = std::string(ZINQ_SOURCE_DIR) + "/tests/corpus/";
    // Only the variable's presence counts: an empty value or 0 switches writing on too.
    const bool write = getenv("ZINQ_WRITE_CORPUS") != nullptr;
    for (const Seed &seed : seeds()) {
        const std::string path = root + seed.path;
        if (write) {
            // mkdir makes one level at a time, so the corpus directory comes before the target's.
            // The results are ignored because the directories usually exist; a real failure shows
            // at fopen.
            mkdir(root.c_str(), 0755);
            mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
            FILE *f = fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr) << path;
            EXPECT_EQ(fwrite(seed.bytes.data(), 1, seed.bytes.size(), f), seed.bytes.size());
            fclose(f);
            continue;
        }
        const std::string file = zinqtest::readFile(path);
        // Compared as hex text so that a mismatch prints readable bytes.
        EXPECT_EQ(toHex(Bytes(file.begin(), file.end())), toHex(seed.bytes)) << path;
    }
}

} // namespace ZINQ_TEST_UNIT
