// The record file's compaction: the current records rewritten into a file of their own size that
// replaces the old one under its name, with the handle going on; a writer killed at every change
// of a compaction leaves a file that opens with the same records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <random>

#include "libqz/base/file.h"
#include "libqz/store/recfile_fixture.h"
#include "support/filelock.h"

namespace ZINQ_TEST_UNIT {

using namespace rftest;

namespace {

// id -> update number and size of what the test expects to be current.
using Expected = std::map<zinq_u64, std::pair<zinq_u64, zinq_u32>>;

class RecFileCompact : public RecFileTest {
  protected:
    RecFileCompact() : RecFileTest("store.db", 7) {}

    zinq_u64 fileSize() const
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<zinq_u64>(st.st_size) : 0;
    }
    void put(Expected &e, zinq_u64 id, zinq_u32 size)
    {
        const zinq_u64 update = info(dr, id)->update + 1;
        Bytes b = content(id, update, size);
        ASSERT_EQ(_zinqDr_Update(dr, id, b.data(), size), ZINQ_OK);
        e[id] = {update, size};
    }
    // Exactly the expected records are current, with their contents, update numbers and the
    // fixture's closure.
    static void expectRecords(_zinqDr h, const Expected &e)
    {
        const auto all = currentRecords(h);
        EXPECT_EQ(all.size(), e.size());
        for (const auto &[id, v] : e) {
            auto it = all.find(id);
            ASSERT_NE(it, all.end()) << "id " << id;
            EXPECT_EQ(it->second.first, v.first) << "id " << id;
            EXPECT_EQ(it->second.second, content(id, v.first, v.second)) << "id " << id;
            zinq_u32 closure = 0;
            EXPECT_EQ(_zinqDr_DescribeId(h, id, nullptr, &closure), ZINQ_OK);
            EXPECT_EQ(closure, 7u);
        }
    }
    // A file of `n` records of which every other one is then updated twice (stale copies), a
    // third deleted (delete records kept while their copies remain) and the rest lazily
    // deleted (forgotten, but found again by the next open); what stays current is returned.
    Expected churn(int n, std::mt19937 &rng, zinq_u32 maxSize = 3000)
    {
        Expected e;
        std::vector<zinq_u64> ids;
        for (int i = 0; i < n; ++i) {
            const zinq_u32 size = 1 + rng() % maxSize;
            ids.push_back(append(size));
            e[ids.back()] = {ZINQDR_FIRST_UPDATE, size};
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            switch (i % 6) {
            case 0:
            case 2:
                put(e, ids[i], 1 + rng() % maxSize);
                put(e, ids[i], 1 + rng() % maxSize);
                break;
            case 1:
            case 3:
                EXPECT_EQ(_zinqDr_Delete(dr, ids[i]), ZINQ_OK);
                e.erase(ids[i]);
                break;
            case 5:
                EXPECT_EQ(_zinqDr_LazyDelete(dr, ids[i]), ZINQ_OK);
                e.erase(ids[i]);
                break;
            default:
                break;
            }
        }
        return e;
    }
};

// Whatever the file held besides its current records (stale versions, kept delete records,
// lazily deleted records, a free tail, nothing at all), a compaction leaves a file of just the
// records' blocks, the handle goes on writing into it, and the next open finds exactly the same
// records, lazily deleted ones included no more.
TEST_F(RecFileCompact, LeavesOnlyTheCurrentRecordsAndTheHandleGoesOn)
{
    struct Case {
        const char *what;
        int records;
        zinq_u64 minLength; // _zinqDr_SetMinTruncSize
    };
    const Case cases[] = {
        {"empty file", 0, 0},
        {"one record", 1, 0},
        {"churned file", 300, 0},
        {"churned file kept at a minimum length", 300, 64 * 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        openFile();
        std::mt19937 rng(static_cast<unsigned>(c.records) + 1);
        // Records of up to 16000 bytes: the churned files need several slices of the copy.
        Expected e = churn(c.records, rng, 16000);
        ASSERT_EQ(_zinqDr_SetMinTruncSize(dr, c.minLength), ZINQ_OK);
        ASSERT_EQ(_zinqDr_Synchronize(dr), ZINQ_OK);
        ASSERT_EQ(_zinqDr_Truncate(dr), ZINQ_OK);
        const zinq_u64 before = fileSize();
        const zinq_u64 nextId = dr->nextId;
        zinq_u64 fileBytes = 0, recordBytes = 0;
        ASSERT_EQ(_zinqDr_GetSpace(dr, &fileBytes, &recordBytes), ZINQ_OK);

        ASSERT_EQ(_zinqDr_Compact(dr), ZINQ_OK);
        const zinq_u64 expectedLength = recordBytes - ZINQDR_BLOCK_SIZE + ZINQDR_HEADER_SIZE;
        EXPECT_EQ(fileSize(), std::max(expectedLength, c.minLength))
            << "before: " << before << " bytes";
        zinq_u64 fileAfter = 0, recordsAfter = 0;
        ASSERT_EQ(_zinqDr_GetSpace(dr, &fileAfter, &recordsAfter), ZINQ_OK);
        EXPECT_EQ(recordsAfter, recordBytes);
        EXPECT_EQ(fileAfter, expectedLength);
        EXPECT_EQ(access((path + ".compact").c_str(), F_OK), -1) << "the new file took the name";
        if (c.records > 1) {
            EXPECT_GT(recordBytes, 1u << 20) << "a single slice";
        }
        expectRecords(dr, e);
        checkConsistency(dr);

        // The handle writes into the new file: ids go on, updates and deletes work.
        const zinq_u64 added = append(700);
        EXPECT_EQ(added, nextId);
        e[added] = {ZINQDR_FIRST_UPDATE, 700};
        if (!e.empty()) {
            put(e, e.begin()->first, 33);
            const zinq_u64 gone = e.rbegin()->first;
            ASSERT_EQ(_zinqDr_Delete(dr, gone), ZINQ_OK);
            e.erase(gone);
        }
        checkConsistency(dr);
        reopen();
        expectRecords(dr, e);
        checkConsistency(dr);
        closeFile();
    }
}

// Compaction keeps the file to itself: another handle of this process and another process are
// refused before and after; calls it cannot make leave the file as it was.
TEST_F(RecFileCompact, KeepsTheFileExclusiveAndRefusesWhatItCannotDo)
{
    openFile();
    Expected e;
    for (int i = 0; i < 20; ++i) {
        const zinq_u64 id = append(900);
        e[id] = {ZINQDR_FIRST_UPDATE, 900};
    }
    ASSERT_EQ(_zinqDr_Compact(dr), ZINQ_OK);
    _zinqDr other = nullptr;
    EXPECT_EQ(_zinqDr_Open(&other, path.c_str(), 0), ZINQ_NOT_PERMITTED);
    // Another process: the operating system's lock is on the renamed file.
    EXPECT_TRUE(zinqtest::lockedAgainstOtherProcesses(path));

    EXPECT_EQ(_zinqDr_Compact(nullptr), ZINQ_INVALID_ARG);
    ASSERT_EQ(_zinqDr_BeginBatch(dr, 1, 10), ZINQ_OK);
    EXPECT_EQ(_zinqDr_Compact(dr), ZINQ_INVALID_ARG);
    ASSERT_EQ(_zinqDr_EndBatch(dr), ZINQ_OK);
    ASSERT_EQ(_zinqDr_LiveCopyStart(dr, dir.file("copy.db").c_str(), nullptr, nullptr), ZINQ_OK);
    EXPECT_EQ(_zinqDr_Compact(dr), ZINQ_INVALID_ARG);
    while (dr->copyFlag) ASSERT_EQ(_zinqDr_LiveCopyContinue(dr, 1 << 20), ZINQ_OK);
    EXPECT_EQ(_zinqDr_GetSpace(nullptr, nullptr, nullptr), ZINQ_INVALID_ARG);

    // The new file cannot be made (a directory holds its name): the old one stays in use.
    const std::string blocker = path + ".compact";
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    const zinq_u64 size = fileSize();
    EXPECT_NE(_zinqDr_Compact(dr), ZINQ_OK);
    EXPECT_EQ(fileSize(), size);
    const zinq_u64 added = append(10);
    e[added] = {ZINQDR_FIRST_UPDATE, 10};
    expectRecords(dr, e);
    ASSERT_EQ(rmdir(blocker.c_str()), 0);
    reopen();
    expectRecords(dr, e);
    checkConsistency(dr);

    // A handle without exclusive use may not replace the file under other users.
    closeFile();
    ASSERT_EQ(_zinqDr_Open(&dr, path.c_str(), ZINQDR_NO_LOCK), ZINQ_OK);
    EXPECT_EQ(_zinqDr_Compact(dr), ZINQ_INVALID_ARG);
}

// The changes of the file made while a compaction runs are counted by this observer; the writer
// kills itself at the chosen one.
std::atomic<int> gChangesLeft{0};

void killAtChange(_zinqFileHandle, int, zinq_u64, const void *, size_t)
{
    if (gChangesLeft.fetch_sub(1) == 1) raise(SIGKILL);
}

// A writer killed at each change a compaction makes (writes, syncs, cuts, of the new file and
// of the old) and right after it: the file opens with exactly the records it had, whether the
// old or the new one holds the name, and a later compaction reuses what the dead one left.
TEST_F(RecFileCompact, AWriterKilledAtAnyPointOfACompactionLeavesTheSameRecords)
{
    openFile();
    std::mt19937 rng(11);
    churn(120, rng, 16000);
    closeFile();
    // What the next open finds (lazily deleted records that come back among it) is what every
    // compaction keeps.
    openFile();
    Expected e;
    for (const auto &[id, v] : currentRecords(dr))
        e[id] = {v.first, static_cast<zinq_u32>(v.second.size())};
    closeFile();
    const Bytes pristine = readAll(path);
    {
        const zinq_u32 flags = ZINQDR_CREATE;
        bool completed = false;
        int changes = 0;
        for (int killAt = 1; !completed; ++killAt) {
            ASSERT_LT(killAt, 400) << "the compaction never completed";
            writeAll(path, pristine);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                _zinqDr h = nullptr;
                if (_zinqDr_Open(&h, path.c_str(), flags) != ZINQ_OK) _exit(2);
                gChangesLeft = killAt;
                _zinqFile_SetObserver(killAtChange);
                const zinq_status s = _zinqDr_Compact(h);
                // One change after the compaction: the first write into the new file.
                zinq_u64 id = 0;
                const Bytes b = content(h->nextId, ZINQDR_FIRST_UPDATE, 10);
                if (s == ZINQ_OK) (void)_zinqDr_Append(h, &id, b.data(), 10, 7);
                _zinqFile_SetObserver(nullptr);
                _exit(s == ZINQ_OK ? 0 : 3);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            if (WIFEXITED(status)) {
                ASSERT_EQ(WEXITSTATUS(status), 0) << "compaction failed, kill point " << killAt;
                completed = true;
                // Without the kill, the append behind the compaction stays.
                openFile(flags);
                expectRecords(dr, [&] {
                    Expected with = e;
                    with[dr->nextId - 1] = {ZINQDR_FIRST_UPDATE, 10};
                    return with;
                }());
                closeFile();
                break;
            }
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            ++changes;
            SCOPED_TRACE("killed at change " + std::to_string(killAt));
            openFile(flags);
            const auto all = currentRecords(dr);
            // Killed at the append's write: it may or may not be there (whole), the rest must.
            Expected found = e;
            for (const auto &[id, v] : all)
                if (e.count(id) == 0) found[id] = {ZINQDR_FIRST_UPDATE, 10};
            expectRecords(dr, found);
            // The next compaction takes over whatever the dead one left behind.
            ASSERT_EQ(_zinqDr_Compact(dr), ZINQ_OK);
            expectRecords(dr, found);
            closeFile();
        }
        EXPECT_GT(changes, 5) << "the kills landed inside the compaction";
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
