// The record file: bytes on disk, the open scan, operations and free space.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "libqz/link/link_support.h"
#include "libqz/store/recfile_fixture.h"
#include "support/corpus.h"

namespace ZINQ_TEST_UNIT {

using namespace rftest;

namespace {

class RecFile : public RecFileTest {
  protected:
    RecFile() : RecFileTest("store.db", 7) {}

    void update(zinq_u64 id, zinq_u32 size)
    {
        Bytes b = content(id, info(dr, id)->update + 1, size);
        EXPECT_EQ(_zinqDr_Update(dr, id, b.data(), size), ZINQ_OK);
    }
    // The record reads back as version `update` of its contents.
    void expectRecord(zinq_u64 id, zinq_u64 update, zinq_u32 size)
    {
        Bytes got(size + 1);
        ASSERT_EQ(_zinqDr_Get(dr, id, got.data(), size), ZINQ_OK) << "id " << id;
        got.resize(size);
        EXPECT_EQ(got, content(id, update, size)) << "id " << id;
        EXPECT_EQ(info(dr, id)->update, update);
    }
    Bytes disk() { return readAll(path); }
};

// ---- CRC ----

// Appends four bytes that make the standard CRC-32 of the whole 0: the table index each byte
// must select is found backwards from the wanted register (the top bytes of the table are all
// different), then the bytes forwards from the register after the data.
Bytes forceZeroCrc(Bytes data)
{
    zinq_u32 table[256];
    zinq_u8 byTop[256];
    for (zinq_u32 n = 0; n < 256; n++) {
        zinq_u32 c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
        byTop[c >> 24] = static_cast<zinq_u8>(n);
    }
    zinq_u32 idx[4];
    zinq_u32 t = 0xFFFFFFFFu; // register whose complement is 0
    for (int i = 3; i >= 0; i--) {
        idx[i] = byTop[t >> 24];
        t = (t ^ table[idx[i]]) << 8;
    }
    zinq_u32 r = ~static_cast<zinq_u32>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    for (int i = 0; i < 4; i++) {
        zinq_u8 b = static_cast<zinq_u8>((r ^ idx[i]) & 0xFF);
        data.push_back(b);
        r = table[(r ^ b) & 0xFF] ^ (r >> 8);
    }
    return data;
}

TEST(RecFileCrc, StandardCrcExceptZero)
{
    const Bytes inputs[] = {Bytes{}, Bytes{'a'}, Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'},
                            content(1, 2, 1000)};
    for (const Bytes &in : inputs) {
        zinq_u32 standard = static_cast<zinq_u32>(crc32(0, in.data(), static_cast<uInt>(in.size())));
        zinq_u32 expected = standard == 0 ? 0xFFFFFFFFu : standard;
        EXPECT_EQ(_dr_ComputeCRC32(in.data(), in.size()), expected) << in.size() << " bytes";
    }
    EXPECT_EQ(_dr_ComputeCRC32(nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(_dr_ComputeCRC32("123456789", 9), 0xCBF43926u);

    Bytes zero = forceZeroCrc(content(3, 4, 50));
    ASSERT_EQ(crc32(0, zero.data(), static_cast<uInt>(zero.size())), 0u);
    EXPECT_EQ(_dr_ComputeCRC32(zero.data(), zero.size()), 0xFFFFFFFFu);

    // Start on a head, finish on the rest: the CRC of both in one piece.
    Bytes all = content(5, 6, 333);
    for (size_t cut : {size_t{0}, size_t{36}, size_t{333}}) {
        zinq_u32 reg = _dr_StartComputingCRC32(all.data(), cut);
        reg = _dr_KeepComputingCRC32(reg, all.data() + cut, 0);
        EXPECT_EQ(_dr_FinishComputingCRC32(reg, all.data() + cut, all.size() - cut),
                  _dr_ComputeCRC32(all.data(), all.size()));
    }
}

// ---- bytes on disk ----

TEST_F(RecFile, NewFileIsHeaderAndMarker)
{
    openFile();
    closeFile();
    Bytes b = disk();
    ASSERT_EQ(b.size(), 548u);
    Bytes header(b.begin(), b.begin() + 36);
    EXPECT_EQ(_zinq_get_u32(&header[8]), 1u);
    for (size_t i = 4; i < 36; i++) {
        if (i < 8 || i > 11) {
            EXPECT_EQ(header[i], 0) << "header byte " << i;
        }
    }
    zinq_u32 crc = _zinq_get_u32(&header[0]);
    memset(header.data(), 0, 4);
    EXPECT_EQ(crc, crc32(0, header.data(), 36));

    Bytes marker(b.begin() + 512, b.end());
    EXPECT_EQ(_zinq_get_i64(&marker[8]), 2);
    for (size_t i = 4; i < 36; i++) {
        if (i < 8 || i > 15) {
            EXPECT_EQ(marker[i], 0) << "marker byte " << i;
        }
    }
    crc = _zinq_get_u32(&marker[0]);
    memset(marker.data(), 0, 4);
    EXPECT_EQ(crc, crc32(0, marker.data(), 36));
}

TEST_F(RecFile, RecordAndDeleteRecordBytes)
{
    openFile();
    zinq_u64 id = append(101, 0xA1B2C3D4);
    EXPECT_EQ(id, 256u);
    Bytes b = disk();
    const zinq_u8 *h = &b[512];
    Bytes data = content(256, 256, 101);
    EXPECT_EQ(_zinq_get_u32(h + 4), crc32(0, data.data(), 101));
    EXPECT_EQ(_zinq_get_i64(h + 8), 256);
    EXPECT_EQ(_zinq_get_i64(h + 16), 256);
    EXPECT_EQ(_zinq_get_u32(h + 24), 101u);
    EXPECT_EQ(_zinq_get_u32(h + 28), 0xA1B2C3D4u);
    EXPECT_EQ(h[32] | h[33] | h[34] | h[35], 0);
    Bytes head(h, h + 36);
    memset(head.data(), 0, 4);
    EXPECT_EQ(_zinq_get_u32(h), crc32(0, head.data(), 36));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), h + 36));
    EXPECT_EQ(h[137] | h[138] | h[139], 0) << "zero fill to a multiple of 4";

    ASSERT_EQ(_zinqDr_Delete(dr, id), ZINQ_OK);
    const zinq_u32 at = info(dr, id)->address;
    b = disk();
    const zinq_u8 *d = &b[zinqDrOffset(at)];
    EXPECT_EQ(_zinq_get_u32(d + 4), 0xFFFFFFFFu);
    EXPECT_EQ(_zinq_get_i64(d + 8), 256);
    EXPECT_EQ(_zinq_get_i64(d + 16), 0);
    EXPECT_EQ(_zinq_get_u32(d + 24), 0u);
    EXPECT_TRUE(std::all_of(d + 24, d + 512, [](zinq_u8 c) { return c == 0; }));
}

// ---- the open scan ----

TEST_F(RecFile, HeaderOnlyFileOpensEmpty)
{
    Image img(1);
    img.bytes().resize(36);
    writeAll(path, img.bytes());
    openFile(0);
    EXPECT_EQ(dr->blks, 1u);
    EXPECT_EQ(dr->idList->nU, 0u);
    closeFile();
    EXPECT_EQ(disk().size(), 548u);
}

TEST_F(RecFile, RefusedFiles)
{
    struct Case {
        const char *what;
        int patchAt; // byte to change, -1 none
        zinq_u8 value;
        bool fixCrc;
        size_t length;
        zinq_status expected;
    };
    const Case cases[] = {
        {"version 2", 11, 2, true, 548, ZINQ_INVALID_FILE},
        {"byte 32 set", 32, 1, true, 548, ZINQ_INVALID_FILE},
        {"header CRC wrong", 20, 1, false, 548, ZINQ_INVALID_FILE},
        {"shorter than a header", -1, 0, false, 20, ZINQ_FILE_NOT_FOUND},
    };
    for (const Case &c : cases) {
        Image img(1);
        img.eof(1);
        Bytes &b = img.bytes();
        if (c.patchAt >= 0) b[c.patchAt] = c.value;
        if (c.fixCrc) {
            memset(b.data(), 0, 4);
            _zinq_set_u32(b.data(), _dr_ComputeCRC32(b.data(), 36));
        }
        b.resize(c.length);
        writeAll(path, b);
        _zinqDr out = nullptr;
        EXPECT_EQ(_zinqDr_Open(&out, path.c_str(), 0), c.expected) << c.what;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(disk(), b) << c.what << ": a refused file is left alone";
    }
    _zinqDr out = nullptr;
    EXPECT_EQ(_zinqDr_Open(&out, dir.file("missing").c_str(), 0), ZINQ_FILE_NOT_FOUND);
    EXPECT_EQ(_zinqDr_Open(nullptr, path.c_str(), 0), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqDr_Open(&out, nullptr, 0), ZINQ_INVALID_ARG);
}

TEST_F(RecFile, TornTailLosesOnlyTheTail)
{
    // Record at 1, marker at 2; the file is cut inside the marker, then inside a record header.
    for (size_t cut : {size_t{512 * 2 + 20}, size_t{512 * 2 + 10}}) {
        Image img(3);
        img.record(1, 300, 256, content(300, 256, 50));
        img.eof(2);
        Bytes b = img.bytes();
        b.resize(cut);
        writeAll(path, b);
        openFile(0);
        EXPECT_EQ(dr->blks, 2u);
        expectRecord(300, 256, 50);
        closeFile();
    }
    Image img(3);
    img.record(1, 300, 256, content(300, 256, 50));
    img.record(2, 301, 256, content(301, 256, 50));
    img.eof(3);
    Bytes b = img.bytes();
    b.resize(512 * 2 + 30); // inside the second record's header
    writeAll(path, b);
    openFile(0);
    EXPECT_EQ(dr->blks, 2u);
    expectRecord(300, 256, 50);
    EXPECT_EQ(info(dr, 301), nullptr);
    closeFile();
    b = disk();
    ASSERT_GE(b.size(), 548u + 512);
    EXPECT_EQ(_zinq_get_i64(&b[1024 + 8]), 2) << "marker rewritten where the tail began";
}

TEST_F(RecFile, CurrentVersionWhateverTheOrder)
{
    struct Copy {
        zinq_u32 block;
        zinq_u64 update; // 0: delete record
        zinq_u32 closure;
    };
    struct Case {
        const char *what;
        std::vector<Copy> copies;
        zinq_u64 update; // expected current update; 0 deleted; ~0 unknown
        zinq_u32 closure;
        zinq_u32 stale;
    };
    const Case cases[] = {
        {"newer first", {{1, 257, 1}, {3, 256, 2}}, 257, 1, 1},
        {"newer last", {{1, 256, 1}, {3, 257, 2}}, 257, 2, 1},
        {"equal: lower address wins", {{1, 257, 1}, {3, 257, 2}}, 257, 1, 1},
        {"delete beats any version", {{1, 0, 0}, {3, 300, 2}}, 0, 0, 1},
        {"later of two deletes", {{1, 0, 0}, {3, 0, 0}, {5, 256, 0}}, 0, 0, 2},
        {"lonely delete is forgotten", {{1, 0, 0}}, ~0ull, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Image img(8);
        for (const Copy &cp : c.copies) {
            if (cp.update == 0) {
                img.deleteRecord(cp.block, 300);
            } else {
                img.record(cp.block, 300, cp.update, content(300, cp.update, 600), cp.closure);
            }
        }
        img.eof(7);
        writeAll(path, img.bytes());
        openFile(0);
        __zinqDrRecordInfoRec *i = info(dr, 300);
        if (c.update == ~0ull) {
            EXPECT_EQ(i, nullptr);
        } else {
            ASSERT_NE(i, nullptr);
            EXPECT_EQ(i->update, c.update);
            EXPECT_EQ(i->refCount, c.stale);
            if (c.update != 0) {
                EXPECT_EQ(i->closure, c.closure);
                expectRecord(300, c.update, 600);
            } else {
                EXPECT_NE(i->delLink, nullptr);
            }
        }
        EXPECT_EQ(dr->nextId, 301u);
        checkConsistency(dr);
        closeFile();
    }
}

TEST_F(RecFile, DeleteRecordKeptWhileStaleCopyRemains)
{
    Image img(12);
    img.deleteRecord(5, 300);
    img.record(9, 300, 256, content(300, 256, 10));
    img.record(10, 301, 256, content(301, 256, 10));
    img.eof(11);
    writeAll(path, img.bytes());
    openFile(0);
    ASSERT_NE(info(dr, 300), nullptr);
    EXPECT_EQ(info(dr, 300)->update, 0u);
    EXPECT_EQ(info(dr, 300)->refCount, 1u);
    Bytes buf(10);
    EXPECT_EQ(_zinqDr_Get(dr, 300, buf.data(), 10), ZINQ_NOT_FOUND);
    // Blocks 1-4 free, 5 kept, 6-9 free (9 holds the stale copy), 10 used.
    EXPECT_EQ(areas(dr), (std::vector<AreaView>{{1, 8, 1}}));
    checkConsistency(dr);
}

TEST_F(RecFile, GarbageBetweenRecordsIsOneFreeRun)
{
    Image img(6);
    img.record(1, 300, 256, content(300, 256, 10));
    img.garbage(2, 0x5A);
    img.garbage(3, 0x00);
    img.record(4, 301, 256, content(301, 256, 10));
    img.eof(5);
    writeAll(path, img.bytes());
    openFile(0);
    expectRecord(300, 256, 10);
    expectRecord(301, 256, 10);
    EXPECT_EQ(areas(dr), (std::vector<AreaView>{{2, 2, 0}}));
    checkConsistency(dr);
}

// A version whose data does not match its CRC (a write torn by a crash, or later damage) never
// becomes current: the newest intact version does, and an id without one is dropped.
TEST_F(RecFile, DamagedDataFallsBackToIntactVersion)
{
    Image img(10);
    img.record(1, 300, 256, content(300, 256, 700));
    img.record(3, 300, 257, content(300, 257, 700));
    img.record(5, 301, 256, content(301, 256, 700));
    img.record(7, 302, 256, content(302, 256, 700));
    img.eof(9);
    Bytes &b = img.bytes();
    b[zinqDrOffset(3) + 36 + 600] ^= 0x10; // newer version of 300 torn
    b[zinqDrOffset(5) + 36 + 5] ^= 0x01;   // only version of 301 damaged
    writeAll(path, b);
    linktest::LogCapture log;
    openFile(0);
    // Both are reported with their blocks, and the user hears of them.
    EXPECT_TRUE(log.contains("record file " + path + ": the record 300 (update 257) at block 3 "
                             "is damaged; update 256 is current\n"))
        << log.text();
    EXPECT_TRUE(log.contains("record file " + path + ": the record 301 (update 256) at block 5 "
                             "is damaged and was dropped\n"))
        << log.text();
    zinq_u32 blocks[4] = {};
    EXPECT_EQ(_zinqDr_GetDamage(dr, blocks, 4), 2u);
    EXPECT_EQ(blocks[0], 3u);
    EXPECT_EQ(blocks[1], 5u);
    expectRecord(300, 256, 700);
    EXPECT_EQ(info(dr, 300)->refCount, 1u) << "the torn version is a stale copy";
    EXPECT_EQ(info(dr, 301), nullptr);
    expectRecord(302, 256, 700);
    EXPECT_EQ(dr->nextId, 303u);
    checkConsistency(dr);
}

// A file without its end-of-file marker was cut short (or lost its last writes with the
// machine): the open says so, whatever else it finds intact. A file that a process left at any
// point has its marker, and so has one created by the open.
TEST_F(RecFile, AFileWithoutItsEndMarkerWasCutShort)
{
    Image img(4);
    img.record(1, 300, 256, content(300, 256, 100));
    img.record(2, 301, 256, content(301, 256, 100));
    img.eof(3);
    const Bytes whole = img.bytes();
    struct Case {
        const char *what;
        size_t length; // of the whole image
        bool cut;
    };
    const Case cases[] = {
        {"whole", whole.size(), false},
        {"marker cut off", zinqDrOffset(3), true},
        {"last record cut off at its block", zinqDrOffset(2), true},
        {"last record cut in its data", zinqDrOffset(2) + 60, true},
        {"only the file header left", zinqDrOffset(1), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(path, Bytes(whole.begin(), whole.begin() + static_cast<long>(c.length)));
        openFile(0);
        EXPECT_EQ(_zinqDr_WasCutShort(dr), c.cut ? ZINQ_TRUE : ZINQ_FALSE);
        // What it wrote at the open (its marker) is whole again.
        reopen();
        EXPECT_EQ(_zinqDr_WasCutShort(dr), ZINQ_FALSE);
        closeFile();
    }
    unlink(path.c_str());
    openFile(ZINQDR_CREATE);
    EXPECT_EQ(_zinqDr_WasCutShort(dr), ZINQ_FALSE);
    closeFile();
}

// A damaged record header or delete record is found by the open scan and logged with its block,
// with what became of the record; the count and the blocks reach the user. Every bit of each
// header is flipped in turn, and every byte turned into its complement.
TEST_F(RecFile, DamagedHeadersAreReportedWithTheirBlock)
{
    Image img(7);
    img.record(1, 300, 256, content(300, 256, 100)); // the only version
    img.record(2, 301, 256, content(301, 256, 100)); // a stale copy of a deleted id
    img.deleteRecord(3, 301);
    img.record(4, 302, 257, content(302, 257, 100)); // the newer of two versions
    img.record(5, 302, 256, content(302, 256, 100));
    img.eof(6);
    const Bytes original = img.bytes();
    writeAll(path, original);
    openFile(0);
    EXPECT_EQ(_zinqDr_GetDamage(dr, nullptr, 0), 0u);
    closeFile();

    struct Target {
        zinq_u32 block;
        const char *line;
    };
    const Target targets[] = {
        {1, "the header of record 300 (update 256) at block 1 is damaged and was dropped"},
        {3, "the delete record of record 301 at block 3 is damaged; the record is back with "
            "update 256"},
        {4, "the header of record 302 (update 257) at block 4 is damaged; update 256 is current"},
        {6, "the end-of-file marker at block 6 is damaged"},
    };
    std::vector<zinq_u8> damages = {0xFF};
    for (int bit = 0; bit < 8; bit++) damages.push_back(static_cast<zinq_u8>(1u << bit));
    for (const Target &t : targets) {
        for (zinq_u32 at = 0; at < ZINQDR_HEADER_SIZE && !HasFailure(); at++) {
            for (zinq_u8 damage : damages) {
                SCOPED_TRACE("block " + std::to_string(t.block) + " byte " + std::to_string(at) +
                             " xor " + std::to_string(damage));
                Bytes b = original;
                b[zinqDrOffset(t.block) + at] ^= damage;
                writeAll(path, b);
                linktest::LogCapture log;
                ASSERT_EQ(_zinqDr_Open(&dr, path.c_str(), 0), ZINQ_OK);
                zinq_u32 block = 0;
                EXPECT_EQ(_zinqDr_GetDamage(dr, &block, 1), 1u);
                EXPECT_EQ(block, t.block);
                EXPECT_TRUE(log.contains("record file " + path + ": " + t.line + "\n"))
                    << log.text();
                closeFile();
            }
        }
    }
}

// A writer killed inside a write leaves a prefix of whole pages. When the cut falls inside a
// record, the blocks after it still hold what was there before: stale copies of deleted ids whose
// delete records must stay. Here the torn record's header is the last block of page 0 and the
// stale copies of two deleted ids sit in page 1, inside the extent its header claims.
TEST_F(RecFile, TornRecordHidesNoStaleCopyOfADeletedId)
{
    openFile();
    for (int i = 0; i < 6; i++) append(100); // blocks 1-6
    const zinq_u64 w = append(100), p = append(100), x = append(100), y = append(100); // 7-10
    ASSERT_EQ(info(dr, w)->address, 7u);
    ASSERT_EQ(info(dr, x)->address, 9u);
    // One batch puts the three delete records together at 11-13 and leaves 7-9 to the stale
    // copies; a three-block record goes there (best fit).
    ASSERT_EQ(_zinqDr_BeginBatch(dr, 3, 0), ZINQ_OK);
    for (zinq_u64 id : {w, p, x}) ASSERT_EQ(_zinqDr_Delete(dr, id), ZINQ_OK);
    ASSERT_EQ(_zinqDr_EndBatch(dr), ZINQ_OK);
    ASSERT_EQ(info(dr, x)->address, 13u);
    // (Blocks given back are reused by best fit once a sync has made what replaced them durable.)
    ASSERT_EQ(_zinqDr_Synchronize(dr), ZINQ_OK);
    const Bytes before = disk();
    const zinq_u64 r = append(1400);
    ASSERT_EQ(info(dr, r)->address, 7u);
    Bytes torn = disk();
    ASSERT_EQ(torn.size(), before.size());
    std::copy(before.begin() + 4096, before.end(), torn.begin() + 4096);
    closeFile();
    writeAll(path, torn);

    testing::internal::CaptureStderr(); // the torn record is dropped with a log line
    openFile(0);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(info(dr, r), nullptr);
    checkConsistency(dr);
    // A record over the torn header, and a close that cuts the free tail with the delete
    // records in it unless they are kept.
    append(100);
    reopen();
    for (zinq_u64 id : {w, p, x}) EXPECT_FALSE(zinq::drIsCurrent(info(dr, id))) << "id " << id;
    expectRecord(y, ZINQDR_FIRST_UPDATE, 100);
    checkConsistency(dr);
}

// ---- operations ----

TEST_F(RecFile, AppendGrowsTheFileAndFillsFromTheFront)
{
    struct Case {
        zinq_u32 size;
        zinq_u32 blocksAfter; // end-of-file block after the first append
    };
    const Case cases[] = {
        {1, 1 + 1 + 16},
        {476, 1 + 1 + 16},        // 36 + 476 = 512: one block
        {477, 1 + 2 + 32},        // two blocks
        {200 * 512, 1 + 201 + 2048},
    };
    for (const Case &c : cases) {
        unlink(path.c_str());
        openFile();
        zinq_u64 id = append(c.size);
        EXPECT_EQ(dr->blks, c.blocksAfter) << c.size;
        EXPECT_EQ(info(dr, id)->address, 1u);
        Bytes b = disk();
        EXPECT_GE(b.size(), zinqDrOffset(c.blocksAfter) + 36);
        EXPECT_EQ(_zinq_get_i64(&b[zinqDrOffset(c.blocksAfter) + 8]), 2) << "marker at the end";
        checkConsistency(dr);
        closeFile();
        EXPECT_EQ(disk().size(), zinqDrOffset(1 + zinqDrExtent(0, c.size)) + 36)
            << "closing cuts the free tail";
    }
}

TEST_F(RecFile, UpdateWritesElsewhereAndKeepsTheOldAsStale)
{
    openFile();
    zinq_u64 a = append(100), b = append(100);
    update(a, 300);
    EXPECT_EQ(info(dr, a)->update, 257u);
    EXPECT_EQ(info(dr, a)->address, 3u);
    EXPECT_EQ(info(dr, a)->refCount, 1u);
    EXPECT_EQ(info(dr, a)->closure, 7u);
    expectRecord(a, 257, 300);
    expectRecord(b, 256, 100);
    checkConsistency(dr);
    reopen();
    expectRecord(a, 257, 300);
    EXPECT_EQ(info(dr, a)->refCount, 1u);
    checkConsistency(dr);
}

TEST_F(RecFile, DeleteKeepsItsRecordUntilTheLastStaleCopyIsOverwritten)
{
    openFile();
    zinq_u64 a = append(100), b = append(100);
    ASSERT_EQ(_zinqDr_Delete(dr, a), ZINQ_OK);
    EXPECT_EQ(info(dr, a)->address, 3u) << "first free block";
    EXPECT_EQ(info(dr, a)->refCount, 1u);
    Bytes buf(100);
    EXPECT_EQ(_zinqDr_Get(dr, a, buf.data(), 100), ZINQ_NOT_FOUND);
    EXPECT_EQ(_zinqDr_Delete(dr, a), ZINQ_INVALID_ARG);
    checkConsistency(dr);
    reopen();
    ASSERT_NE(info(dr, a), nullptr);
    EXPECT_EQ(info(dr, a)->update, 0u);
    EXPECT_EQ(info(dr, a)->refCount, 1u);
    // The next one-block record goes into block 1, over the stale copy: the id is released.
    zinq_u64 c = append(10);
    EXPECT_EQ(info(dr, c)->address, 1u);
    EXPECT_EQ(info(dr, a), nullptr);
    checkConsistency(dr);
    expectRecord(b, 256, 100);
    reopen();
    EXPECT_EQ(info(dr, a), nullptr);
    expectRecord(c, 256, 10);
}

TEST_F(RecFile, DeleteOfAnAbsentIdStillGrowsAFullFile)
{
    openFile();
    for (int i = 0; i < 17; i++) append(10);
    ASSERT_EQ(dr->blks, 18u);
    EXPECT_EQ(_zinqDr_Delete(dr, 9999), ZINQ_INVALID_ARG);
    EXPECT_EQ(dr->blks, 35u);
    checkConsistency(dr);
}

TEST_F(RecFile, LazyDeleteComesBackAtTheNextOpen)
{
    openFile();
    zinq_u64 a = append(100);
    append(100);
    ASSERT_EQ(_zinqDr_LazyDelete(dr, a), ZINQ_OK);
    EXPECT_EQ(info(dr, a), nullptr);
    EXPECT_EQ(_zinqDr_LazyDelete(dr, a), ZINQ_INVALID_ARG);
    checkConsistency(dr);
    reopen();
    expectRecord(a, 256, 100);
    // Unless its blocks were reused in between.
    ASSERT_EQ(_zinqDr_LazyDelete(dr, a), ZINQ_OK);
    zinq_u64 c = append(100);
    EXPECT_EQ(info(dr, c)->address, 1u);
    reopen();
    EXPECT_EQ(info(dr, a), nullptr);
}

TEST_F(RecFile, GetChecksBufferAndCrcs)
{
    openFile();
    zinq_u64 a = append(100);
    Bytes buf(100);
    EXPECT_EQ(_zinqDr_Get(dr, a, buf.data(), 100), ZINQ_OK);
    EXPECT_EQ(_zinqDr_Get(dr, a, buf.data(), 99), ZINQ_INSUFFICIENT_BUFFER);
    EXPECT_EQ(_zinqDr_Get(dr, 12345, buf.data(), 100), ZINQ_NOT_FOUND);
    EXPECT_EQ(_zinqDr_Get(dr, a, nullptr, 100), ZINQ_INVALID_ARG);
    zinq_u32 size = 0, closure = 0;
    EXPECT_EQ(_zinqDr_DescribeId(dr, a, &size, &closure), ZINQ_OK);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(closure, 7u);
    EXPECT_EQ(_zinqDr_DescribeId(dr, 12345, &size, nullptr), ZINQ_INVALID_ARG);

    int fd = open(path.c_str(), O_RDWR);
    zinq_u8 byte;
    pread(fd, &byte, 1, 512 + 36 + 50);
    byte ^= 0x40;
    pwrite(fd, &byte, 1, 512 + 36 + 50);
    close(fd);
    EXPECT_EQ(_zinqDr_Get(dr, a, buf.data(), 100), ZINQ_IO_FAILED);
    ASSERT_EQ(_zinqDr_GetNoCrc(dr, a, buf.data(), 100), ZINQ_OK);
    Bytes expected = content(a, 256, 100);
    expected[50] ^= 0x40;
    EXPECT_EQ(buf, expected);
}

TEST_F(RecFile, ArgumentsRefused)
{
    openFile();
    zinq_u64 id;
    zinq_u8 b[4] = {1, 2, 3, 4};
    EXPECT_EQ(_zinqDr_Append(nullptr, &id, b, 4, 0), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqDr_Append(dr, nullptr, b, 4, 0), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqDr_Append(dr, &id, nullptr, 4, 0), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqDr_Append(dr, &id, b, 0, 0), ZINQ_INVALID_ARG);
    // Ids and update numbers that would read back as something else.
    EXPECT_EQ(_zinqDr_AppendEx(dr, 2, 256, b, 4, 0), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqDr_AppendEx(dr, 0, 256, b, 4, 0), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqDr_AppendEx(dr, 500, 0, b, 4, 0), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqDr_AppendEx(dr, 500, 1, b, 4, 0), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqDr_Update(dr, 256, b, 4), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqDr_Scan(dr, nullptr, nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqDr_Close(nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(dr->idList->nU, 0u);
    // An explicit id is never given out again.
    ASSERT_EQ(_zinqDr_AppendEx(dr, 400, 300, b, 4, 9), ZINQ_OK);
    EXPECT_EQ(dr->nextId, 401u);
    // A deleted id cannot be written while its delete record stays.
    ASSERT_EQ(_zinqDr_Delete(dr, 400), ZINQ_OK);
    EXPECT_EQ(_zinqDr_AppendEx(dr, 400, 301, b, 4, 9), ZINQ_INVALID_ARG);
}

// Writing a record of 4 blocks into an area [2 usable][kept delete record][5 usable]: the delete
// record moves to the area's first block, the record follows, the last 3 blocks stay free.
TEST_F(RecFile, WriteMovesKeptDeleteRecordsInFront)
{
    Image img(21);
    img.record(1, 299, 256, content(299, 256, 10)); // stale copy of the deleted id 299
    for (zinq_u32 blk = 2; blk <= 9; blk++) img.record(blk, 300 + blk, 256, content(300 + blk, 256, 10));
    // blocks 10, 11 garbage; 12 the delete record of 299; 13 to 17 garbage
    img.deleteRecord(12, 299);
    img.record(18, 320, 256, content(320, 256, 10));
    img.eof(19);
    writeAll(path, img.bytes());
    openFile(0);
    ASSERT_EQ(areas(dr), (std::vector<AreaView>{{1, 1, 0}, {10, 7, 1}}));
    zinq_u64 id = 0;
    Bytes data = content(321, 256, 4 * 512 - 36);
    ASSERT_EQ(_zinqDr_Append(dr, &id, data.data(), static_cast<zinq_u32>(data.size()), 0), ZINQ_OK);
    EXPECT_EQ(info(dr, id)->address, 11u);
    EXPECT_EQ(info(dr, 299)->address, 10u);
    EXPECT_EQ(areas(dr), (std::vector<AreaView>{{1, 1, 0}, {10, 0, 1}, {15, 3, 0}}));
    Bytes b = disk();
    EXPECT_EQ(_zinq_get_i64(&b[zinqDrOffset(10) + 8]), 299);
    EXPECT_EQ(_zinq_get_i64(&b[zinqDrOffset(10) + 16]), 0);
    checkConsistency(dr);
    reopen();
    ASSERT_NE(info(dr, 299), nullptr);
    EXPECT_EQ(info(dr, 299)->update, 0u);
    expectRecord(id, 256, 4 * 512 - 36);
    checkConsistency(dr);
}

TEST_F(RecFile, BestFitTakesTheSmallestAreaFirstInserted)
{
    openFile();
    std::vector<zinq_u64> ids;
    // Records of 1, 3, 1, 3, 1 blocks, then free the 3-block ones and one 1-block one.
    const zinq_u32 sizes[] = {100, 3 * 512 - 36, 100, 3 * 512 - 36, 100, 100};
    for (zinq_u32 s : sizes) ids.push_back(append(s));
    ASSERT_EQ(_zinqDr_LazyDelete(dr, ids[3]), ZINQ_OK); // blocks 6-8
    ASSERT_EQ(_zinqDr_LazyDelete(dr, ids[1]), ZINQ_OK); // blocks 2-4
    // A 2-block record goes to the first-inserted 3-block area, at its front.
    zinq_u64 two = append(2 * 512 - 36);
    EXPECT_EQ(info(dr, two)->address, 6u);
    // A 1-block record goes to the smallest area, the 1 block left at 8.
    zinq_u64 one = append(100);
    EXPECT_EQ(info(dr, one)->address, 8u);
    checkConsistency(dr);
}

TEST_F(RecFile, ScanSeesEachCurrentRecordAndToleratesChanges)
{
    openFile();
    std::vector<zinq_u64> ids;
    for (int i = 0; i < 6; i++) ids.push_back(append(50 + i, 100 + i));
    ASSERT_EQ(_zinqDr_Delete(dr, ids[5]), ZINQ_OK);
    struct Seen {
        std::vector<zinq_u64> order;
        std::map<zinq_u64, std::pair<zinq_u32, zinq_u32>> what;
    } seen;
    auto record = [](_zinqDr, zinq_u64 id, zinq_u32 size, zinq_u32 closure, void *c) -> void * {
        auto *s = static_cast<Seen *>(c);
        s->order.push_back(id);
        s->what[id] = {size, closure};
        return nullptr;
    };
    ASSERT_EQ(_zinqDr_Scan(dr, record, &seen), ZINQ_OK);
    ASSERT_EQ(seen.order.size(), 5u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(seen.what[ids[i]], std::make_pair(50u + i, 100u + i));

    // Deleting the next id of the array skips it; updating the passed one is allowed.
    struct Change {
        _zinqDr dr;
        zinq_u64 next;
        std::vector<zinq_u64> called;
    } change{dr, seen.order[1], {}};
    auto mutate = [](_zinqDr d, zinq_u64 id, zinq_u32, zinq_u32, void *c) -> void * {
        auto *ch = static_cast<Change *>(c);
        ch->called.push_back(id);
        if (ch->called.size() == 1) {
            EXPECT_EQ(_zinqDr_Delete(d, ch->next), ZINQ_OK);
            zinq_u8 b[3] = {1, 2, 3};
            EXPECT_EQ(_zinqDr_Update(d, id, b, 3), ZINQ_OK);
        }
        return nullptr;
    };
    ASSERT_EQ(_zinqDr_Scan(dr, mutate, &change), ZINQ_OK);
    EXPECT_EQ(change.called.size(), 4u);
    EXPECT_EQ(std::count(change.called.begin(), change.called.end(), seen.order[1]), 0);

    // A non-NULL result stops the scan, which still returns 0.
    int calls = 0;
    auto stop = [](_zinqDr, zinq_u64, zinq_u32, zinq_u32, void *c) -> void * {
        ++*static_cast<int *>(c);
        return c;
    };
    ASSERT_EQ(_zinqDr_Scan(dr, stop, &calls), ZINQ_OK);
    EXPECT_EQ(calls, 1);
    checkConsistency(dr);
}

TEST_F(RecFile, OneHandlePerFile)
{
    openFile();
    _zinqDr other = nullptr;
    EXPECT_EQ(_zinqDr_Open(&other, path.c_str(), ZINQDR_CREATE), ZINQ_NOT_PERMITTED);
    closeFile();
    openFile();
}

TEST_F(RecFile, FilesAreOwnerOnly)
{
    mode_t old = umask(0);
    openFile();
    append(10);
    ASSERT_EQ(_zinqDr_LiveCopyStart(dr, dir.file("copy.db").c_str(), nullptr, nullptr), ZINQ_OK);
    ASSERT_EQ(_zinqDr_LiveCopyContinue(dr, 1 << 20), ZINQ_OK);
    ASSERT_EQ(_zinqDr_LiveCopyContinue(dr, 1 << 20), ZINQ_OK);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.file("copy.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A failed write leaves the area it aimed at out of use. The end-of-file marker that stood there
// before the file grew must not survive in it: the next open would stop at it and lose every
// record written behind it since.
TEST_F(RecFile, RecordsBehindAWithdrawnAreaSurviveReopen)
{
    openFile();
    EXPECT_EQ(_zinqDr_Delete(dr, 9999), ZINQ_INVALID_ARG); // grows: blocks 1-17 free
    ASSERT_EQ(dr->blks, 18u);
    {
        WriteFailure fail(dr, path);
        zinq_u64 id;
        zinq_u8 b[8] = {};
        EXPECT_EQ(_zinqDr_Append(dr, &id, b, 8, 0), ZINQ_IO_FAILED);
    }
    EXPECT_EQ(areas(dr), std::vector<AreaView>{}) << "the area is withdrawn";
    zinq_u64 id = append(40);
    EXPECT_EQ(info(dr, id)->address, 18u);
    checkConsistency(dr);
    reopen();
    expectRecord(id, 256, 40);
}

// Old versions of a record that holds a secret are overwritten with zeros on request: no byte of
// them stays in the file, while the current version and every other record stay as they were.
TEST_F(RecFile, WipeLeavesNoOldVersionInTheFile)
{
    // Version n: its marker repeated over `size` bytes.
    auto secret = [](int n, size_t size) {
        const std::string mark = "secret-" + std::to_string(n) + ";";
        Bytes b(size);
        for (size_t i = 0; i < size; i++) b[i] = static_cast<zinq_u8>(mark[i % mark.size()]);
        return b;
    };
    auto inFile = [&](int n) {
        const std::string mark = "secret-" + std::to_string(n) + ";";
        const Bytes file = disk();
        return std::search(file.begin(), file.end(), mark.begin(), mark.end()) != file.end();
    };
    openFile();
    const zinq_u64 before = append(700);
    zinq_u64 id = 0;
    Bytes v = secret(0, 300);
    ASSERT_EQ(_zinqDr_Append(dr, &id, v.data(), 300, 9), ZINQ_OK);
    // Old versions piled up (by a writer that did not wipe), of one and of several blocks;
    // each larger than the last, so that no new version lands on an old one.
    const size_t sizes[] = {600, 1100, 1700, 1000, 300, 2000};
    for (int n = 1; n <= 3; n++) {
        v = secret(n, sizes[n - 1]);
        ASSERT_EQ(_zinqDr_Update(dr, id, v.data(), static_cast<zinq_u32>(v.size())), ZINQ_OK);
    }
    ASSERT_EQ(info(dr, id)->refCount, 3u);
    for (int n = 0; n <= 3; n++) ASSERT_TRUE(inFile(n)) << n;
    ASSERT_EQ(_zinqDr_WipeOldVersions(dr, id), ZINQ_OK);
    for (int n = 0; n < 3; n++) EXPECT_FALSE(inFile(n)) << "version " << n << " is still there";
    EXPECT_TRUE(inFile(3));
    EXPECT_EQ(info(dr, id)->refCount, 0u);
    checkConsistency(dr);
    // Each change wiped at once, with other records written into the free space between.
    for (int n = 4; n <= 6; n++) {
        v = secret(n, sizes[n - 1]);
        ASSERT_EQ(_zinqDr_Update(dr, id, v.data(), static_cast<zinq_u32>(v.size())), ZINQ_OK);
        ASSERT_EQ(_zinqDr_WipeOldVersions(dr, id), ZINQ_OK);
        append(100);
        for (int old = 0; old < n; old++) EXPECT_FALSE(inFile(old)) << old << " after " << n;
        EXPECT_TRUE(inFile(n));
    }
    checkConsistency(dr);
    reopen();
    Bytes got(v.size());
    ASSERT_EQ(_zinqDr_Get(dr, id, got.data(), static_cast<zinq_u32>(got.size())), ZINQ_OK);
    EXPECT_EQ(got, v);
    EXPECT_EQ(info(dr, id)->refCount, 0u) << "no old version found at open";
    expectRecord(before, 256, 700);
    checkConsistency(dr);

    EXPECT_EQ(_zinqDr_WipeOldVersions(nullptr, id), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqDr_WipeOldVersions(dr, 9999), ZINQ_INVALID_ARG);
    ASSERT_EQ(_zinqDr_BeginBatch(dr, 1, 10), ZINQ_OK);
    EXPECT_EQ(_zinqDr_WipeOldVersions(dr, id), ZINQ_INVALID_ARG);
    ASSERT_EQ(_zinqDr_EndBatch(dr), ZINQ_OK);
    ASSERT_EQ(_zinqDr_Delete(dr, before), ZINQ_OK);
    EXPECT_EQ(_zinqDr_WipeOldVersions(dr, before), ZINQ_INVALID_ARG);
}

// Random operations against a model, with the bookkeeping checked against the file throughout
// and the file reopened now and then.
TEST_F(RecFile, RandomOperationsMatchTheModel)
{
    struct Version {
        zinq_u64 update;
        zinq_u32 size;
        zinq_u32 closure;
    };
    std::map<zinq_u64, Version> model;
    std::mt19937 rng(12345);
    auto pick = [&]() {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        return it->first;
    };
    auto size = [&]() -> zinq_u32 {
        switch (rng() % 4) {
        case 0: return 1 + rng() % 476;
        case 1: return 477 + rng() % 2000;
        case 2: return 1 + rng() % 60;
        default: return 1 + rng() % 9000;
        }
    };
    openFile();
    for (int step = 0; step < 3000; step++) {
        const unsigned op = rng() % 100;
        if (model.empty() || op < 30) {
            zinq_u32 s = size(), c = rng();
            zinq_u64 id;
            Bytes b = content(dr->nextId, 256, s);
            ASSERT_EQ(_zinqDr_Append(dr, &id, b.data(), s, c), ZINQ_OK);
            model[id] = {256, s, c};
        } else if (op < 65) {
            zinq_u64 id = pick();
            Version &v = model[id];
            zinq_u32 s = size();
            Bytes b = content(id, v.update + 1, s);
            ASSERT_EQ(_zinqDr_Update(dr, id, b.data(), s), ZINQ_OK);
            v.update++;
            v.size = s;
        } else if (op < 80) {
            zinq_u64 id = pick();
            ASSERT_EQ(_zinqDr_Delete(dr, id), ZINQ_OK);
            model.erase(id);
        } else if (op < 97) {
            zinq_u64 id = pick();
            Version &v = model[id];
            Bytes got(v.size);
            ASSERT_EQ(_zinqDr_Get(dr, id, got.data(), v.size), ZINQ_OK);
            ASSERT_EQ(got, content(id, v.update, v.size));
        } else if (op < 99) {
            ASSERT_EQ(_zinqDr_Truncate(dr), ZINQ_OK);
        } else {
            reopen();
            // Free space full of older records' remains is no damage.
            EXPECT_EQ(_zinqDr_GetDamage(dr, nullptr, 0), 0u);
        }
        if (step % 50 == 0) {
            checkConsistency(dr);
            if (HasFailure()) return;
        }
    }
    reopen();
    checkConsistency(dr);
    size_t current = 0;
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(dr->idList, &it);
    zinq_u64 key;
    void *value;
    while (_zinqU64Hash_Next(&it, &key, &value))
        current += zinq::drIsCurrent(static_cast<__zinqDrRecordInfoRec *>(value));
    EXPECT_EQ(current, model.size());
    for (auto &[id, v] : model) {
        expectRecord(id, v.update, v.size);
        EXPECT_EQ(info(dr, id)->closure, v.closure);
    }
}

} // namespace

// The record file fuzz target's seed (tests/corpus/recfile/): a store written through the
// operations (appends, an update into free space, a delete). The committed file opens with two
// current records.
TEST(FuzzSeeds, RecFileSeedIsAStoreTheOperationsWrote)
{
    zinqtest::TempDir dir;
    const std::string path = dir.file("seed.db");
    _zinqDr dr = nullptr;
    ASSERT_EQ(_zinqDr_Open(&dr, path.c_str(), ZINQDR_CREATE), ZINQ_OK);
    zinq_u64 ids[3] = {};
    const std::string texts[3] = {"first record", std::string(700, 'b'), "third"};
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(_zinqDr_Append(dr, &ids[i], texts[i].data(), static_cast<zinq_u32>(texts[i].size()),
                                 static_cast<zinq_u32>(i + 1)),
                  ZINQ_OK);
    ASSERT_EQ(_zinqDr_Update(dr, ids[1], "shorter", 7), ZINQ_OK);
    ASSERT_EQ(_zinqDr_Delete(dr, ids[2]), ZINQ_OK);
    ASSERT_EQ(_zinqDr_Close(dr), ZINQ_OK);
    const std::string written = zinqtest::readFile(path);
    const auto committed = zinqtest::seed("recfile", "store", std::vector<unsigned char>(written.begin(), written.end()));
    const std::string copy = dir.file("committed.db");
    FILE *f = fopen(copy.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fwrite(committed.data(), 1, committed.size(), f), committed.size());
    fclose(f);
    ASSERT_EQ(_zinqDr_Open(&dr, copy.c_str(), 0), ZINQ_OK);
    int records = 0;
    _zinqDr_Scan(
        dr,
        [](_zinqDr, zinq_u64, zinq_u32, zinq_u32, void *count) -> void * {
            ++*static_cast<int *>(count);
            return nullptr;
        },
        &records);
    EXPECT_EQ(records, 2);
    EXPECT_EQ(_zinqDr_Close(dr), ZINQ_OK);
}

} // namespace ZINQ_TEST_UNIT
