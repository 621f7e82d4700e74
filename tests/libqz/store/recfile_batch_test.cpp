// The record file: batches, truncation of the free tail and the live copy.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "libqz/link/link_support.h"
#include "libqz/store/recfile_fixture.h"

namespace ZINQ_TEST_UNIT {

using namespace rftest;

namespace {

class RecFileBatch : public RecFileTest {
  protected:
    RecFileBatch() : RecFileTest("ledger.db", 3) {}

    zinq_status update(zinq_u64 id, zinq_u32 size)
    {
        Bytes b = content(id, info(dr, id)->update + 1, size);
        return _zinqDr_Update(dr, id, b.data(), size);
    }
    void expectRecord(_zinqDr h, zinq_u64 id, zinq_u64 update, zinq_u32 size)
    {
        Bytes got(size);
        ASSERT_EQ(_zinqDr_Get(h, id, got.data(), size), ZINQ_OK) << "id " << id;
        EXPECT_EQ(got, content(id, update, size)) << "id " << id;
        EXPECT_EQ(info(h, id)->update, update) << "id " << id;
    }
    // One byte of a record's data is changed on disk.
    void damageData(zinq_u64 id)
    {
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        zinq_u8 byte = 0xEE;
        ASSERT_EQ(pwrite(fd, &byte, 1, zinqDrOffset(info(dr, id)->address) + 36 + 3), 1);
        close(fd);
    }
    // A valid record header of `id` lies at `block` on disk.
    bool headerOnDisk(zinq_u32 block, zinq_u64 id, zinq_u64 update)
    {
        Bytes b = readAll(path);
        if (b.size() < zinqDrOffset(block) + 36) return false;
        __zinqDrRecordHeaderRec h;
        const zinq_u8 *p = &b[zinqDrOffset(block)];
        _zinqDrFormat_GetHeader(p, &h);
        return _zinqDrFormat_HeaderCrc(p, nullptr, 0) == h.headerCrc && h.id == id &&
               h.update == update;
    }
};

// ---- batches ----

TEST_F(RecFileBatch, ReservationFollowsActionsAndDataBytes)
{
    struct Case {
        zinq_u32 n;
        zinq_u64 d;
        zinq_u32 blocks;
    };
    const Case cases[] = {
        {1, 100, 3},   // (100 + 512 + 0 + 1023) / 512
        {2, 1000, 6},  // (1000 + 1024 + 72 + 1023) / 512
        {10, 0, 11},   // (0 + 5120 + 0 + 1023) / 512
        {1, 4750, 12}, // (4750 + 512 + 36 + 1023) / 512
    };
    openFile();
    for (const Case &c : cases) {
        ASSERT_EQ(_zinqDr_BeginBatch(dr, c.n, c.d), ZINQ_OK);
        EXPECT_EQ(dr->batch.size, c.blocks) << c.n << " actions, " << c.d << " bytes";
        ASSERT_EQ(_zinqDr_EndBatch(dr), ZINQ_OK);
    }
    EXPECT_EQ(_zinqDr_BeginBatch(dr, 0, 10), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqDr_EndBatch(dr), ZINQ_OK) << "no batch open";
    checkConsistency(dr);
}

TEST_F(RecFileBatch, AppendsGoOnDiskTogetherAtTheEnd)
{
    openFile();
    zinq_u64 first = append(10);
    ASSERT_EQ(_zinqDr_BeginBatch(dr, 3, 3 * 600), ZINQ_OK);
    const zinq_u32 base = dr->batch.baseAddr;
    std::vector<zinq_u64> ids = {append(600, 1), append(600, 2), append(600, 3)};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(info(dr, ids[i])->address, base + 2 * i) << "back to back from the base";
        expectRecord(dr, ids[i], 256, 600); // read from the buffer
        EXPECT_FALSE(headerOnDisk(base + 2 * i, ids[i], 256)) << "nothing on disk yet";
    }
    ASSERT_EQ(_zinqDr_EndBatch(dr), ZINQ_OK);
    for (int i = 0; i < 3; i++) EXPECT_TRUE(headerOnDisk(base + 2 * i, ids[i], 256));
    checkConsistency(dr);
    reopen();
    expectRecord(dr, first, 256, 10);
    for (zinq_u64 id : ids) expectRecord(dr, id, 256, 600);
    checkConsistency(dr);
}

TEST_F(RecFileBatch, OldVersionsStayCurrentOnDiskUntilTheEnd)
{
    openFile();
    zinq_u64 a = append(100), b = append(100), c = append(100);
    const zinq_u32 oldA = info(dr, a)->address;
    ASSERT_EQ(_zinqDr_BeginBatch(dr, 4, 400), ZINQ_OK);
    ASSERT_EQ(update(a, 200), ZINQ_OK);
    ASSERT_EQ(_zinqDr_Delete(dr, b), ZINQ_OK);
    ASSERT_EQ(_zinqDr_LazyDelete(dr, c), ZINQ_OK);
    Bytes buf(200);
    EXPECT_EQ(_zinqDr_Get(dr, b, buf.data(), 200), ZINQ_NOT_FOUND);
    EXPECT_EQ(_zinqDr_Get(dr, c, buf.data(), 200), ZINQ_NOT_FOUND);
    EXPECT_EQ(_zinqDr_Update(dr, c, buf.data(), 10), ZINQ_INVALID_ARG);
    expectRecord(dr, a, 257, 200);
    EXPECT_TRUE(headerOnDisk(oldA, a, 256));
    EXPECT_EQ(info(dr, a)->refCount, 0u);
    ASSERT_EQ(_zinqDr_EndBatch(dr), ZINQ_OK);
    EXPECT_EQ(info(dr, a)->refCount, 1u) << "the old version is a stale copy now";
    EXPECT_EQ(info(dr, b)->update, 0u);
    EXPECT_EQ(info(dr, b)->refCount, 1u);
    EXPECT_EQ(info(dr, c), nullptr);
    checkConsistency(dr);
    closeFile();
    openFile();
    expectRecord(dr, a, 257, 200);
    EXPECT_EQ(info(dr, b)->update, 0u);
    expectRecord(dr, c, 256, 100); // lazily deleted: back, its blocks were not reused
    checkConsistency(dr);
}

TEST_F(RecFileBatch, SameIdSeveralTimesInOneBatch)
{
    openFile();
    zinq_u64 a = append(100), b = append(100);
    ASSERT_EQ(_zinqDr_BeginBatch(dr, 6, 2000), ZINQ_OK);
    zinq_u64 n = append(50);
    ASSERT_EQ(update(n, 60), ZINQ_OK);
    ASSERT_EQ(update(a, 110), ZINQ_OK);
    ASSERT_EQ(update(a, 120), ZINQ_OK);
    ASSERT_EQ(_zinqDr_Delete(dr, a), ZINQ_OK);
    ASSERT_EQ(update(b, 130), ZINQ_OK);
    ASSERT_EQ(_zinqDr_LazyDelete(dr, b), ZINQ_OK);
    ASSERT_EQ(_zinqDr_EndBatch(dr), ZINQ_OK);
    expectRecord(dr, n, 257, 60);
    EXPECT_EQ(info(dr, a)->update, 0u);
    EXPECT_EQ(info(dr, a)->refCount, 3u) << "256 on disk, 257 and 258 from the batch";
    EXPECT_EQ(info(dr, b), nullptr);
    checkConsistency(dr);
    reopen();
    expectRecord(dr, n, 257, 60);
    EXPECT_EQ(info(dr, a)->update, 0u);
    // Lazily deleted: its newest version went with the free tail, the one before comes back.
    expectRecord(dr, b, 256, 100);
    checkConsistency(dr);
}

TEST_F(RecFileBatch, FullBufferRefusesTheWrite)
{
    openFile();
    ASSERT_EQ(_zinqDr_BeginBatch(dr, 1, 10), ZINQ_OK);
    ASSERT_EQ(dr->batch.size, 3u);
    append(3 * 512 - 36);
    zinq_u64 id = 0;
    zinq_u8 byte = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(_zinqDr_Append(dr, &id, &byte, 1, 0), ZINQ_INSUFFICIENT_BUFFER);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nDEBUG: Insufficient buffer\n");
    EXPECT_EQ(dr->nextId, 257u);
    ASSERT_EQ(_zinqDr_EndBatch(dr), ZINQ_OK);
    checkConsistency(dr);
}

TEST_F(RecFileBatch, CloseWritesAnOpenBatch)
{
    openFile();
    ASSERT_EQ(_zinqDr_BeginBatch(dr, 2, 200), ZINQ_OK);
    zinq_u64 a = append(100), b = append(100);
    reopen();
    expectRecord(dr, a, 256, 100);
    expectRecord(dr, b, 256, 100);
    EXPECT_EQ(dr->blks, 3u) << "truncated after the batch was written";
}

// A batch of delete records only, placed in a region of its own: the blocks become kept delete
// records of the area.
TEST_F(RecFileBatch, DeletesOnlyBatchKeepsTheirRecordsInTheArea)
{
    openFile();
    std::vector<zinq_u64> ids;
    for (int i = 0; i < 4; i++) ids.push_back(append(100));
    ASSERT_EQ(_zinqDr_BeginBatch(dr, 2, 0), ZINQ_OK);
    ASSERT_NE(dr->batch.batchRegion, nullptr);
    const zinq_u32 base = dr->batch.baseAddr;
    ASSERT_EQ(_zinqDr_Delete(dr, ids[1]), ZINQ_OK);
    ASSERT_EQ(_zinqDr_Delete(dr, ids[3]), ZINQ_OK);
    ASSERT_EQ(_zinqDr_EndBatch(dr), ZINQ_OK);
    EXPECT_EQ(info(dr, ids[1])->address, base);
    EXPECT_EQ(info(dr, ids[3])->address, base + 1);
    EXPECT_TRUE(headerOnDisk(base, ids[1], 0));
    EXPECT_TRUE(headerOnDisk(base + 1, ids[3], 0));
    checkConsistency(dr);
    // Closing truncates: the delete records move to the front of the free tail, and the one
    // whose last stale copy they overwrite there is released.
    closeFile();
    openFile();
    EXPECT_EQ(info(dr, ids[1])->update, 0u);
    EXPECT_EQ(info(dr, ids[3]), nullptr);
    Bytes buf(100);
    EXPECT_EQ(_zinqDr_Get(dr, ids[3], buf.data(), 100), ZINQ_NOT_FOUND);
    expectRecord(dr, ids[0], 256, 100);
    expectRecord(dr, ids[2], 256, 100);
    checkConsistency(dr);
}

// No area has one region large enough: the batch gathers regions across a kept delete record,
// which moves in front of it. The moved record's old block, not written over by the short batch,
// stays on disk and is counted as a stale copy of its id.
TEST_F(RecFileBatch, BatchAcrossKeptDeleteRecords)
{
    Image img(16);
    img.record(1, 300, 256, content(300, 256, 10));
    img.deleteRecord(4, 299);
    img.deleteRecord(7, 298);
    img.record(10, 301, 256, content(301, 256, 10));
    img.record(11, 299, 256, content(299, 256, 10));
    img.record(12, 302, 256, content(302, 256, 10));
    img.record(13, 298, 256, content(298, 256, 10));
    img.record(14, 303, 256, content(303, 256, 10));
    img.eof(15);
    writeAll(path, img.bytes());
    openFile(0);
    ASSERT_EQ(areas(dr), (std::vector<AreaView>{{2, 6, 2}, {11, 1, 0}, {13, 1, 0}}));
    ASSERT_EQ(_zinqDr_BeginBatch(dr, 1, 100), ZINQ_OK);
    EXPECT_EQ(dr->batch.batchRegion, nullptr);
    EXPECT_EQ(dr->batch.numDelsMoved, 1u);
    EXPECT_EQ(dr->batch.baseAddr, 2u);
    zinq_u64 id = append(100);
    EXPECT_EQ(info(dr, id)->address, 3u);
    ASSERT_EQ(_zinqDr_EndBatch(dr), ZINQ_OK);
    EXPECT_EQ(info(dr, 299)->address, 2u);
    EXPECT_EQ(info(dr, 299)->refCount, 2u);
    EXPECT_TRUE(headerOnDisk(2, 299, 0));
    EXPECT_TRUE(headerOnDisk(4, 299, 0));
    checkConsistency(dr);
    reopen();
    expectRecord(dr, id, 256, 100);
    EXPECT_EQ(info(dr, 299)->update, 0u);
    EXPECT_EQ(info(dr, 299)->refCount, 2u);
    EXPECT_EQ(info(dr, 298)->update, 0u);
    checkConsistency(dr);
}

// A batch whose write fails changes nothing: every action is undone and its area set aside.
TEST_F(RecFileBatch, FailedBatchWriteUndoesEveryAction)
{
    openFile();
    zinq_u64 a = append(100), b = append(100), c = append(100);
    ASSERT_EQ(_zinqDr_BeginBatch(dr, 5, 1000), ZINQ_OK);
    zinq_u64 n = append(100);
    ASSERT_EQ(update(a, 300), ZINQ_OK);
    ASSERT_EQ(_zinqDr_Delete(dr, b), ZINQ_OK);
    ASSERT_EQ(_zinqDr_LazyDelete(dr, c), ZINQ_OK);
    {
        WriteFailure fail(dr, path);
        EXPECT_EQ(_zinqDr_EndBatch(dr), ZINQ_IO_FAILED);
    }
    EXPECT_EQ(dr->inBatch, 0u);
    EXPECT_EQ(info(dr, n), nullptr);
    expectRecord(dr, a, 256, 100);
    expectRecord(dr, b, 256, 100);
    expectRecord(dr, c, 256, 100);
    checkConsistency(dr);
    zinq_u64 d = append(100);
    EXPECT_GT(d, n) << "ids are not given out twice";
    reopen();
    for (zinq_u64 id : {a, b, c, d}) expectRecord(dr, id, 256, 100);
    checkConsistency(dr);
}

// Random operations, inside and outside batches, some of them failing to write, against a model;
// the bookkeeping is checked against the file throughout and the file is reopened now and then.
// A lazily deleted record may come back at the next open with one of its versions.
TEST_F(RecFileBatch, RandomBatchesMatchTheModel)
{
    struct Version {
        zinq_u64 update;
        zinq_u32 size;
    };
    std::map<zinq_u64, Version> model, pending;
    std::map<zinq_u64, bool> lazy; // lazily deleted ids
    std::vector<zinq_u64> deleted;
    std::mt19937 rng(99);
    auto size = [&]() -> zinq_u32 { return rng() % 3 == 0 ? 1 + rng() % 4000 : 1 + rng() % 400; };
    auto pick = [&](const std::map<zinq_u64, Version> &m) {
        auto it = m.begin();
        std::advance(it, rng() % m.size());
        return it->first;
    };
    auto verify = [&]() {
        checkConsistency(dr);
        for (auto &[id, v] : model) expectRecord(dr, id, v.update, v.size);
        Bytes buf(1);
        for (zinq_u64 id : deleted) {
            EXPECT_EQ(_zinqDr_Get(dr, id, buf.data(), 1), ZINQ_NOT_FOUND) << id;
        }
    };
    openFile();
    for (int round = 0; round < 400 && !HasFailure(); round++) {
        const bool batch = rng() % 2 == 0;
        const bool fail = rng() % 12 == 0;
        const zinq_u32 ops = 1 + rng() % 8;
        pending = model;
        std::map<zinq_u64, bool> lazyNow;
        std::vector<zinq_u64> deletedNow;
        if (batch) {
            ASSERT_EQ(_zinqDr_BeginBatch(dr, 1 + rng() % ops, rng() % 5000), ZINQ_OK);
        }
        for (zinq_u32 k = 0; k < ops; k++) {
            const unsigned op = rng() % 10;
            zinq_status st;
            testing::internal::CaptureStdout(); // "Insufficient buffer" of a full batch
            if (pending.empty() || op < 3) {
                zinq_u32 sz = size();
                zinq_u64 id;
                Bytes b = content(dr->nextId, 256, sz);
                st = _zinqDr_Append(dr, &id, b.data(), sz, 0);
                if (st == ZINQ_OK) pending[id] = {256, sz};
            } else if (op < 7) {
                zinq_u64 id = pick(pending);
                zinq_u32 sz = size();
                Bytes b = content(id, pending[id].update + 1, sz);
                st = _zinqDr_Update(dr, id, b.data(), sz);
                if (st == ZINQ_OK) pending[id] = {pending[id].update + 1, sz};
            } else if (op < 9) {
                zinq_u64 id = pick(pending);
                st = _zinqDr_Delete(dr, id);
                if (st == ZINQ_OK) {
                    pending.erase(id);
                    deletedNow.push_back(id);
                }
            } else {
                zinq_u64 id = pick(pending);
                st = _zinqDr_LazyDelete(dr, id);
                if (st == ZINQ_OK) {
                    pending.erase(id);
                    lazyNow[id] = true;
                }
            }
            (void)testing::internal::GetCapturedStdout();
            ASSERT_TRUE(st == ZINQ_OK || (batch && st == ZINQ_INSUFFICIENT_BUFFER)) << st;
        }
        zinq_status end = ZINQ_OK;
        if (batch) {
            if (fail) {
                WriteFailure wf(dr, path);
                end = _zinqDr_EndBatch(dr);
                EXPECT_EQ(end, ZINQ_IO_FAILED);
            } else {
                end = _zinqDr_EndBatch(dr);
                EXPECT_EQ(end, ZINQ_OK);
            }
        }
        if (end == ZINQ_OK) {
            model = pending;
            for (auto &[id, _] : lazyNow) lazy[id] = true;
            deleted.insert(deleted.end(), deletedNow.begin(), deletedNow.end());
        }
        if (!batch && fail) {
            // A failing write outside a batch changes nothing.
            WriteFailure wf(dr, path);
            zinq_u64 id;
            zinq_u8 b[600] = {};
            EXPECT_EQ(_zinqDr_Append(dr, &id, b, sizeof b, 0), ZINQ_IO_FAILED);
            if (!model.empty()) {
                zinq_u64 u = pick(model);
                EXPECT_EQ(_zinqDr_Update(dr, u, b, sizeof b), ZINQ_IO_FAILED);
                EXPECT_EQ(_zinqDr_Delete(dr, u), ZINQ_IO_FAILED);
            }
        }
        if (round % 5 == 0) verify();
        if (round % 37 == 36) {
            reopen();
            // Lazily deleted ids may be back, as one of their versions, intact.
            for (auto it = lazy.begin(); it != lazy.end();) {
                __zinqDrRecordInfoRec *i = info(dr, it->first);
                if (zinq::drIsCurrent(i)) {
                    expectRecord(dr, it->first, i->update, i->size);
                    model[it->first] = {i->update, i->size};
                }
                it = lazy.erase(it);
            }
            verify();
        }
    }
    reopen();
    for (auto &[id, _] : lazy) {
        __zinqDrRecordInfoRec *i = info(dr, id);
        if (zinq::drIsCurrent(i)) model[id] = {i->update, i->size};
    }
    verify();
}

// ---- truncation ----

// The last area is [2 usable][kept delete record][3 usable]: the delete record is rewritten at
// the area's first block, the marker follows it and the file ends right after the marker.
TEST_F(RecFileBatch, TruncationKeepsDeleteRecordsAndCutsTheRest)
{
    for (zinq_u64 minLength : {zinq_u64{0}, zinq_u64{30 * 512}}) {
        SCOPED_TRACE(minLength);
        Image img(12);
        img.record(1, 300, 256, content(300, 256, 10));
        img.record(2, 299, 256, content(299, 256, 10)); // stale copy of the deleted 299
        img.record(3, 301, 256, content(301, 256, 10));
        img.garbage(4, 0x11);
        img.garbage(5, 0x22);
        img.deleteRecord(6, 299);
        img.garbage(8, 0x33);
        img.eof(10);
        writeAll(path, img.bytes());
        openFile(0);
        ASSERT_EQ(areas(dr), (std::vector<AreaView>{{2, 1, 0}, {4, 5, 1}}));
        ASSERT_EQ(_zinqDr_SetMinTruncSize(dr, minLength), ZINQ_OK);
        ASSERT_EQ(_zinqDr_Truncate(dr), ZINQ_OK);
        EXPECT_EQ(dr->blks, 5u);
        EXPECT_EQ(info(dr, 299)->address, 4u);
        EXPECT_TRUE(headerOnDisk(4, 299, 0));
        EXPECT_TRUE(headerOnDisk(5, ZINQDR_EOF_ID, 0));
        Bytes b = readAll(path);
        const zinq_u64 cut = 5 * 512 + 36;
        EXPECT_EQ(b.size(), std::max(cut, minLength));
        for (size_t i = cut; i < b.size(); i++) {
            ASSERT_EQ(b[i], 0) << "byte " << i << " behind the marker";
        }
        checkConsistency(dr);
        // Only a kept delete record is left at the end: nothing more to cut.
        ASSERT_EQ(_zinqDr_Truncate(dr), ZINQ_OK);
        EXPECT_EQ(readAll(path), b);
        closeFile();
        openFile(0);
        EXPECT_EQ(info(dr, 299)->update, 0u);
        checkConsistency(dr);
        closeFile();
    }
}

// A stale copy that truncation counts as gone releases its id's delete record. When the file is
// kept longer than the marker, the copy must really be gone, or it comes back as current once
// later records are written up to it and the file is read again.
TEST_F(RecFileBatch, DeletedRecordStaysDeletedBehindAKeptLength)
{
    Image img(12);
    img.record(1, 300, 256, content(300, 256, 10));
    img.deleteRecord(2, 299);
    img.record(7, 299, 256, content(299, 256, 10));
    img.eof(10);
    writeAll(path, img.bytes());
    openFile(0);
    ASSERT_EQ(info(dr, 299)->refCount, 1u);
    ASSERT_EQ(_zinqDr_SetMinTruncSize(dr, 40 * 512), ZINQ_OK);
    ASSERT_EQ(_zinqDr_Truncate(dr), ZINQ_OK);
    EXPECT_EQ(info(dr, 299), nullptr) << "its last stale copy was cut off";
    for (int i = 0; i < 4; i++) append(10); // blocks 2 to 5
    // Read the file as a crash would leave it.
    std::string crashed = dir.file("crashed.db");
    writeAll(crashed, readAll(path));
    _zinqDr other = nullptr;
    ASSERT_EQ(_zinqDr_Open(&other, crashed.c_str(), 0), ZINQ_OK);
    EXPECT_EQ(info(other, 299), nullptr);
    EXPECT_EQ(_zinqDr_Close(other), ZINQ_OK);
}

// ---- live copy ----

struct CopyDone {
    int calls = 0;
    static void callback(void *closure) { static_cast<CopyDone *>(closure)->calls++; }
};

TEST_F(RecFileBatch, LiveCopyOfTwoRecordsInOneStep)
{
    openFile();
    zinq_u64 a = append(100, 11), b = append(1000, 12);
    update(a, 120);
    ASSERT_EQ(_zinqDr_Delete(dr, b), ZINQ_OK);
    // (Blocks given back are reused by best fit once a sync has made what replaced them durable.)
    ASSERT_EQ(_zinqDr_Synchronize(dr), ZINQ_OK);
    zinq_u64 c = append(2000, 13);
    const std::string copyPath = dir.file("copy.db");
    CopyDone done;
    ASSERT_EQ(_zinqDr_LiveCopyStart(dr, copyPath.c_str(), CopyDone::callback, &done), ZINQ_OK);
    EXPECT_EQ(dr->copyDr->nextId, dr->nextId);
    ASSERT_EQ(_zinqDr_LiveCopyContinue(dr, 1 << 20), ZINQ_OK);
    EXPECT_EQ(dr->usedSnapShot->values, 0u) << "both records in one step";
    EXPECT_EQ(done.calls, 0);
    ASSERT_EQ(_zinqDr_LiveCopyContinue(dr, 1 << 20), ZINQ_OK);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(dr->copyFlag, 0u);
    EXPECT_EQ(_zinqDr_LiveCopyContinue(dr, 1 << 20), ZINQ_INVALID_ARG);

    _zinqDr copy = nullptr;
    ASSERT_EQ(_zinqDr_Open(&copy, copyPath.c_str(), 0), ZINQ_OK);
    expectRecord(copy, a, 257, 120);
    expectRecord(copy, c, 256, 2000);
    EXPECT_EQ(info(copy, b), nullptr);
    EXPECT_EQ(info(copy, a)->closure, 11u);
    EXPECT_EQ(info(copy, c)->closure, 13u);
    EXPECT_EQ(copy->nextId, dr->nextId);
    EXPECT_EQ(copy->blks, 1 + 1 + zinqDrExtent(0, 2000)) << "compact";
    checkConsistency(copy);
    EXPECT_EQ(_zinqDr_Close(copy), ZINQ_OK);
}

TEST_F(RecFileBatch, ChangesDuringTheCopyReachIt)
{
    openFile();
    std::map<zinq_u64, std::pair<zinq_u64, zinq_u32>> model; // id -> update, size
    std::set<zinq_u64> lazy;                                   // lazily deleted
    std::mt19937 rng(7);
    for (int i = 0; i < 60; i++) {
        zinq_u32 size = 1 + rng() % 3000;
        model[append(size)] = {256, size};
    }
    const std::string copyPath = dir.file("copy.db");
    CopyDone done;
    ASSERT_EQ(_zinqDr_LiveCopyStart(dr, copyPath.c_str(), CopyDone::callback, &done), ZINQ_OK);
    // An update of a record not yet copied leaves the snapshot and goes straight to the copy.
    zinq_u64 last = model.rbegin()->first;
    ASSERT_NE(info(dr, last)->snapshot, nullptr);
    const zinq_u64 before = dr->usedSnapShot->values;
    ASSERT_EQ(update(last, 77), ZINQ_OK);
    model[last] = {257, 77};
    EXPECT_EQ(info(dr, last)->snapshot, nullptr);
    EXPECT_EQ(dr->usedSnapShot->values, before - 1);
    expectRecord(dr->copyDr, last, 257, 77);

    int steps = 0;
    while (dr->copyFlag) {
        ASSERT_LT(++steps, 1000);
        ASSERT_EQ(_zinqDr_LiveCopyContinue(dr, 4096), ZINQ_OK);
        if (!dr->copyFlag) break;
        // Change the source between slices.
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        const zinq_u64 id = it->first;
        switch (rng() % 5) {
        case 0: {
            zinq_u32 size = 1 + rng() % 3000;
            model[append(size)] = {256, size};
            break;
        }
        case 1:
        case 2: {
            zinq_u32 size = 1 + rng() % 3000;
            ASSERT_EQ(update(id, size), ZINQ_OK);
            model[id] = {model[id].first + 1, size};
            break;
        }
        case 3:
            ASSERT_EQ(_zinqDr_Delete(dr, id), ZINQ_OK);
            model.erase(id);
            break;
        default:
            ASSERT_EQ(_zinqDr_LazyDelete(dr, id), ZINQ_OK);
            model.erase(id);
            lazy.insert(id);
            break;
        }
    }
    EXPECT_EQ(done.calls, 1);
    EXPECT_GT(steps, 10) << "the copy went in slices";
    _zinqDr copy = nullptr;
    ASSERT_EQ(_zinqDr_Open(&copy, copyPath.c_str(), 0), ZINQ_OK);
    for (auto &[id, v] : model) {
        expectRecord(copy, id, v.first, v.second);
        expectRecord(dr, id, v.first, v.second);
    }
    size_t current = 0;
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(copy->idList, &it);
    zinq_u64 key;
    void *value;
    // A lazily deleted record comes back at the next open unless its blocks were reused.
    while (_zinqU64Hash_Next(&it, &key, &value))
        current += zinq::drIsCurrent(static_cast<__zinqDrRecordInfoRec *>(value)) &&
                   lazy.count(key) == 0;
    EXPECT_EQ(current, model.size());
    checkConsistency(copy);
    EXPECT_EQ(_zinqDr_Close(copy), ZINQ_OK);
    checkConsistency(dr);
}

TEST_F(RecFileBatch, LiveCopyRefusals)
{
    openFile();
    zinq_u64 a = append(100);
    const std::string copyPath = dir.file("copy.db");
    EXPECT_EQ(_zinqDr_LiveCopyStart(dr, nullptr, nullptr, nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqDr_LiveCopyContinue(dr, 100), ZINQ_INVALID_ARG);
    ASSERT_EQ(_zinqDr_BeginBatch(dr, 1, 10), ZINQ_OK);
    EXPECT_EQ(_zinqDr_LiveCopyStart(dr, copyPath.c_str(), nullptr, nullptr), ZINQ_INVALID_ARG);
    ASSERT_EQ(_zinqDr_EndBatch(dr), ZINQ_OK);
    // A target in use elsewhere is refused and left alone.
    EXPECT_EQ(_zinqDr_LiveCopyStart(dr, path.c_str(), nullptr, nullptr), ZINQ_NOT_PERMITTED);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);

    // A damaged record is not carried into the copy as if it were intact: it is left out.
    damageData(a);
    ASSERT_EQ(_zinqDr_LiveCopyStart(dr, copyPath.c_str(), nullptr, nullptr), ZINQ_OK);
    EXPECT_EQ(_zinqDr_LiveCopyStart(dr, copyPath.c_str(), nullptr, nullptr), ZINQ_INVALID_ARG);
    {
        linktest::LogCapture log;
        EXPECT_EQ(_zinqDr_LiveCopyContinue(dr, 100), ZINQ_OK);
    }
    EXPECT_EQ(info(dr->copyDr, a), nullptr);
    // Closing the source with the copy unfinished removes the copy.
    closeFile();
    EXPECT_NE(access(copyPath.c_str(), F_OK), 0);
}

// One damaged record among many: the copy steps over it, says so with its block, and completes
// with every other record.
TEST_F(RecFileBatch, LiveCopyLeavesOutADamagedRecordAndCompletes)
{
    openFile();
    std::vector<zinq_u64> ids;
    for (int i = 0; i < 12; i++) ids.push_back(append(300 + 200 * i));
    const zinq_u64 bad = ids[5];
    const zinq_u32 badBlock = info(dr, bad)->address;
    damageData(bad);
    const std::string copyPath = dir.file("copy.db");
    CopyDone done;
    ASSERT_EQ(_zinqDr_LiveCopyStart(dr, copyPath.c_str(), CopyDone::callback, &done), ZINQ_OK);
    linktest::LogCapture log;
    for (int steps = 0; dr->copyFlag; steps++) {
        ASSERT_LT(steps, 100) << "the copy does not complete";
        ASSERT_EQ(_zinqDr_LiveCopyContinue(dr, 1024), ZINQ_OK);
    }
    EXPECT_EQ(done.calls, 1);
    EXPECT_TRUE(log.contains("record file " + path + ": record " + std::to_string(bad) +
                             " (update 256) at block " + std::to_string(badBlock) +
                             " is damaged and was left out of the copy " + copyPath + "\n"))
        << log.text();
    Bytes got(info(dr, bad)->size);
    EXPECT_EQ(_zinqDr_Get(dr, bad, got.data(), info(dr, bad)->size), ZINQ_IO_FAILED);

    _zinqDr copy = nullptr;
    ASSERT_EQ(_zinqDr_Open(&copy, copyPath.c_str(), 0), ZINQ_OK);
    for (zinq_u64 id : ids) {
        if (id == bad) {
            EXPECT_EQ(info(copy, id), nullptr);
        } else {
            expectRecord(copy, id, 256, info(dr, id)->size);
        }
    }
    checkConsistency(copy);
    EXPECT_EQ(_zinqDr_Close(copy), ZINQ_OK);
}

// A batch whose write fails changes neither the file nor its live copy; one that is written
// reaches the copy. Part of the copy is taken before and during the batches, so that the batch
// meets records both copied already and not yet copied.
TEST_F(RecFileBatch, FailedBatchLeavesTheLiveCopyAsTheSource)
{
    openFile();
    std::vector<zinq_u64> ids;
    for (int i = 0; i < 8; i++) ids.push_back(append(600));
    const std::string copyPath = dir.file("copy.db");
    ASSERT_EQ(_zinqDr_LiveCopyStart(dr, copyPath.c_str(), nullptr, nullptr), ZINQ_OK);
    ASSERT_EQ(_zinqDr_LiveCopyContinue(dr, 2048), ZINQ_OK); // the first few
    ASSERT_EQ(info(dr, ids[0])->snapshot, nullptr);
    ASSERT_NE(info(dr, ids[7])->snapshot, nullptr);

    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "failed batch" : "written batch");
        ASSERT_EQ(_zinqDr_BeginBatch(dr, 8, 8000), ZINQ_OK);
        append(700);
        ASSERT_EQ(update(ids[0], 650), ZINQ_OK); // copied already
        ASSERT_EQ(update(ids[7], 640), ZINQ_OK); // not yet
        ASSERT_EQ(update(ids[7], 630), ZINQ_OK);
        ASSERT_EQ(_zinqDr_Delete(dr, ids[1]), ZINQ_OK);
        // (A lazily deleted record may come back at the next open of either file: only the
        // batch that fails has one.)
        if (fails) {
            ASSERT_EQ(_zinqDr_LazyDelete(dr, ids[6]), ZINQ_OK);
        }
        // The copy goes on while the batch is open, with what is on disk.
        ASSERT_EQ(_zinqDr_LiveCopyContinue(dr, 1024), ZINQ_OK);
        if (fails) {
            WriteFailure failure(dr, path);
            EXPECT_EQ(_zinqDr_EndBatch(dr), ZINQ_IO_FAILED);
        } else {
            EXPECT_EQ(_zinqDr_EndBatch(dr), ZINQ_OK);
            ids.erase(ids.begin() + 1);
        }
        // What the copy has of each id equals the source, copied or not.
        for (zinq_u64 id : ids) {
            __zinqDrRecordInfoRec *c = info(dr->copyDr, id);
            if (info(dr, id)->snapshot != nullptr) {
                EXPECT_TRUE(c == nullptr || !zinq::drIsCurrent(c)) << "id " << id;
                continue;
            }
            ASSERT_TRUE(zinq::drIsCurrent(c)) << "id " << id;
            EXPECT_EQ(c->update, info(dr, id)->update) << "id " << id;
        }
    }
    for (int steps = 0; dr->copyFlag; steps++) {
        ASSERT_LT(steps, 100);
        ASSERT_EQ(_zinqDr_LiveCopyContinue(dr, 4096), ZINQ_OK);
    }
    _zinqDr copy = nullptr;
    ASSERT_EQ(_zinqDr_Open(&copy, copyPath.c_str(), 0), ZINQ_OK);
    EXPECT_EQ(currentRecords(copy), currentRecords(dr));
    checkConsistency(copy);
    EXPECT_EQ(_zinqDr_Close(copy), ZINQ_OK);
    checkConsistency(dr);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
