// The record file under crashes and damage: a writer killed at random points, and files cut short
// or with a bit flipped. Whatever happens, the file opens, every record whose write returned is
// there with its last returned content, and no intact record goes missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <optional>
#include <random>
#include <set>

#include "libqz/base/file.h"
#include "libqz/store/recfile_fixture.h"

namespace ZINQ_TEST_UNIT {

using namespace rftest;

namespace {

// What an id holds: nothing (absent or deleted) or one version.
struct State {
    zinq_u64 update;
    zinq_u32 size;
    bool operator==(const State &) const = default;
};
using Model = std::map<zinq_u64, State>;

enum Op : zinq_u32 { OP_APPEND = 1, OP_UPDATE = 2, OP_DELETE = 3 };

// The writer's reports, one pipe write each (atomic: below PIPE_BUF).
enum MsgType : zinq_u32 {
    MSG_INTENT = 1,    // a single write is about to be made
    MSG_DONE = 2,      // ... and returned
    MSG_BATCH_OP = 3,  // an action recorded in the open batch
    MSG_COMMIT = 4,    // the batch is about to be written
    MSG_COMMITTED = 5, // ... and was
};

struct Msg {
    zinq_u32 type;
    zinq_u32 op;
    zinq_u64 id;
    zinq_u64 update;
    zinq_u32 size;
    zinq_u32 pad;
};

// Sizes from a few bytes to several pages, so that a kill can land inside one write.
zinq_u32 randomSize(std::mt19937 &rng)
{
    switch (rng() % 4) {
    case 0: return 1 + rng() % 470;
    case 1: return 1 + rng() % 5000;
    case 2: return 8000 + rng() % 24000;
    default: return 400 + rng() % 1500;
    }
}

void applyMsg(Model &m, const Msg &msg)
{
    if (msg.op == OP_DELETE) {
        m.erase(msg.id);
    } else {
        m[msg.id] = {msg.update, msg.size};
    }
}

void report(int fd, const Msg &m)
{
    if (write(fd, &m, sizeof m) != sizeof m) _exit(10);
}

// The writer: appends, updates and deletes (alone and in batches) until it is killed. It starts
// from the parent's model of the file, which fork hands it.
[[noreturn]] void writer(const std::string &path, Model model, unsigned seed, int fd)
{
    std::mt19937 rng(seed);
    _zinqDr dr;
    const zinq_u32 flags = ZINQDR_CREATE | (rng() % 10 == 0 ? ZINQDR_SYNC : 0);
    if (_zinqDr_Open(&dr, path.c_str(), flags) != ZINQ_OK) _exit(11);
    auto pick = [&]() {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        return it->first;
    };
    // One action: which, on what, with what.
    auto choose = [&](Msg &m) {
        const unsigned r = rng() % 100;
        m.op = model.empty() || (r < 35 && model.size() < 40) ? OP_APPEND
               : r < 85                                       ? OP_UPDATE
                                                              : OP_DELETE;
        m.size = m.op == OP_DELETE ? 0 : randomSize(rng);
        if (m.op == OP_APPEND) {
            m.id = dr->nextId;
            m.update = ZINQDR_FIRST_UPDATE;
        } else {
            m.id = pick();
            m.update = m.op == OP_UPDATE ? model[m.id].update + 1 : 0;
        }
    };
    auto perform = [&](const Msg &m) {
        Bytes b = content(m.id, m.update, m.size);
        zinq_u64 id;
        switch (m.op) {
        case OP_APPEND: return _zinqDr_Append(dr, &id, b.data(), m.size, 0);
        case OP_UPDATE: return _zinqDr_Update(dr, m.id, b.data(), m.size);
        default: return _zinqDr_Delete(dr, m.id);
        }
    };
    for (;;) {
        if (rng() % 6 == 0) {
            const zinq_u32 n = 1 + rng() % 5;
            if (_zinqDr_BeginBatch(dr, n, 70000ull * n) != ZINQ_OK) _exit(12);
            for (zinq_u32 k = 0; k < n; k++) {
                Msg m{MSG_BATCH_OP, 0, 0, 0, 0, 0};
                choose(m);
                if (perform(m) != ZINQ_OK) _exit(13);
                applyMsg(model, m);
                report(fd, m);
            }
            report(fd, Msg{MSG_COMMIT, 0, 0, 0, 0, 0});
            if (_zinqDr_EndBatch(dr) != ZINQ_OK) _exit(14);
            report(fd, Msg{MSG_COMMITTED, 0, 0, 0, 0, 0});
        } else {
            Msg m{MSG_INTENT, 0, 0, 0, 0, 0};
            choose(m);
            report(fd, m);
            if (perform(m) != ZINQ_OK) _exit(15);
            applyMsg(model, m);
            m.type = MSG_DONE;
            report(fd, m);
        }
    }
}

// Reads what the file holds for an id.
std::optional<State> stateOf(_zinqDr dr, zinq_u64 id)
{
    __zinqDrRecordInfoRec *i = info(dr, id);
    if (!zinq::drIsCurrent(i)) return std::nullopt;
    return State{i->update, i->size};
}

// Every current record of the file is intact and holds the contents of its version.
void expectAllIntact(_zinqDr dr)
{
    for (const auto &[id, record] : currentRecords(dr)) {
        const auto &[update, data] = record;
        EXPECT_EQ(data, content(id, update, static_cast<zinq_u32>(data.size()))) << "id " << id;
    }
}

zinq_status openQuietly(_zinqDr *dr, const std::string &path, zinq_u32 flags)
{
    testing::internal::CaptureStderr(); // damaged records dropped at open are logged
    zinq_status s = _zinqDr_Open(dr, path.c_str(), flags);
    (void)testing::internal::GetCapturedStderr();
    return s;
}

TEST(RecFileCrash, KilledWriterLosesNothingThatReturned)
{
#ifdef ZINQ_TSAN
    GTEST_SKIP() << "forks the test process";
#endif
    ScratchDir dir;
    const std::string path = dir.file("crash.db");
    Model model;
    std::mt19937 rng(20261214);
    const int kills = 210;
    for (int round = 0; round < kills && !HasFailure(); round++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const unsigned seed = rng();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            int quiet = open("/dev/null", O_WRONLY); // damaged records dropped at open are logged
            dup2(quiet, STDERR_FILENO);
            writer(path, model, seed, fds[1]);
        }
        close(fds[1]);

        // Let the writer get a random way in, then kill it wherever it is.
        const int reports = 1 + static_cast<int>(rng() % 16);
        std::vector<Msg> msgs;
        Msg m;
        while (static_cast<int>(msgs.size()) < reports && read(fds[0], &m, sizeof m) == sizeof m)
            msgs.push_back(m);
        for (unsigned spin = rng() % 20000; spin > 0; spin--) asm volatile("");
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        while (read(fds[0], &m, sizeof m) == sizeof m) msgs.push_back(m);
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the writer stopped by itself: " << WEXITSTATUS(status);

        // What had returned is certain; a write in flight may or may not have happened, and a
        // batch in flight may have happened for each of its records separately.
        std::map<zinq_u64, std::vector<std::optional<State>>> open;
        std::vector<Msg> batch;
        bool committing = false;
        for (const Msg &x : msgs) {
            switch (x.type) {
            case MSG_INTENT:
                open.clear();
                open[x.id] = {model.count(x.id) ? std::optional<State>(model[x.id]) : std::nullopt};
                applyMsg(model, x);
                open[x.id].push_back(model.count(x.id) ? std::optional<State>(model[x.id])
                                                       : std::nullopt);
                break;
            case MSG_DONE:
                open.clear();
                break;
            case MSG_BATCH_OP:
                batch.push_back(x);
                break;
            case MSG_COMMIT:
                committing = true;
                break;
            case MSG_COMMITTED:
                for (const Msg &b : batch) applyMsg(model, b);
                batch.clear();
                committing = false;
                break;
            }
        }
        if (committing) {
            for (const Msg &b : batch) {
                auto &states = open[b.id];
                if (states.empty())
                    states.push_back(model.count(b.id) ? std::optional<State>(model[b.id])
                                                       : std::nullopt);
                applyMsg(model, b);
                states.push_back(model.count(b.id) ? std::optional<State>(model[b.id])
                                                   : std::nullopt);
            }
        }

        // Half the time the file is read through a copy, so that the next writer finds it just
        // as the crash left it; otherwise closing it here also cuts its free tail.
        const bool viaCopy = rng() % 2 == 0;
        const std::string readPath = viaCopy ? dir.file("copy.db") : path;
        if (viaCopy) copyFile(path, readPath);
        _zinqDr dr = nullptr;
        ASSERT_EQ(openQuietly(&dr, readPath, 0), ZINQ_OK);
        for (auto &[id, states] : open) {
            std::optional<State> now = stateOf(dr, id);
            bool allowed = std::find(states.begin(), states.end(), now) != states.end();
            EXPECT_TRUE(allowed) << "round " << round << ": id " << id << " in flight";
            if (now) {
                model[id] = *now;
            } else {
                model.erase(id);
            }
        }
        for (auto &[id, s] : model) {
            EXPECT_EQ(stateOf(dr, id), std::optional<State>(s)) << "round " << round << ": id " << id;
        }
        zinq_u64 current = 0;
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(dr->idList, &it);
        zinq_u64 key;
        void *value;
        while (_zinqU64Hash_Next(&it, &key, &value))
            current += zinq::drIsCurrent(static_cast<__zinqDrRecordInfoRec *>(value));
        EXPECT_EQ(current, model.size()) << "round " << round << ": no deleted record is back";
        expectAllIntact(dr);
        checkConsistency(dr);
        ASSERT_EQ(_zinqDr_Close(dr), ZINQ_OK);
    }
}

// ---- damaged copies ----

class RecFileDamage : public ::testing::Test {
  protected:
    ScratchDir dir;
    std::string path = dir.file("original.db");
    std::string damaged = dir.file("damaged.db");
    Model model;
    std::map<zinq_u64, std::pair<zinq_u64, zinq_u64>> extent; // id -> first and last byte + 1
    Bytes original;

    // A file with history: stale copies, kept delete records, free space, a batch.
    void SetUp() override
    {
        _zinqDr dr;
        ASSERT_EQ(_zinqDr_Open(&dr, path.c_str(), ZINQDR_CREATE), ZINQ_OK);
        std::mt19937 rng(5);
        for (int i = 0; i < 150; i++) {
            const unsigned r = rng() % 10;
            if (model.empty() || r < 4) {
                zinq_u32 size = randomSize(rng) % 2500 + 1;
                Bytes b = content(dr->nextId, 256, size);
                zinq_u64 id;
                ASSERT_EQ(_zinqDr_Append(dr, &id, b.data(), size, 0), ZINQ_OK);
                model[id] = {256, size};
            } else {
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                zinq_u64 id = it->first;
                if (r < 8) {
                    zinq_u32 size = randomSize(rng) % 2500 + 1;
                    Bytes b = content(id, model[id].update + 1, size);
                    ASSERT_EQ(_zinqDr_Update(dr, id, b.data(), size), ZINQ_OK);
                    model[id] = {model[id].update + 1, size};
                } else {
                    ASSERT_EQ(_zinqDr_Delete(dr, id), ZINQ_OK);
                    model.erase(id);
                }
            }
        }
        ASSERT_EQ(_zinqDr_Close(dr), ZINQ_OK);
        ASSERT_EQ(_zinqDr_Open(&dr, path.c_str(), 0), ZINQ_OK);
        for (auto &[id, s] : model) {
            zinq_u64 at = zinqDrOffset(info(dr, id)->address);
            extent[id] = {at, at + ZINQDR_HEADER_SIZE + s.size};
        }
        ASSERT_EQ(_zinqDr_Close(dr), ZINQ_OK);
        original = readAll(path);
    }

    // The damaged file opens (or is refused as no record file); every record whose bytes the
    // damage did not touch is there, unchanged; whatever else is there is intact.
    void check(const Bytes &bytes, zinq_u64 from, zinq_u64 to, const std::string &what)
    {
        SCOPED_TRACE(what);
        writeAll(damaged, bytes);
        _zinqDr dr = nullptr;
        zinq_status s = openQuietly(&dr, damaged, 0);
        if (from < ZINQDR_HEADER_SIZE) {
            if (s != ZINQ_OK) {
                EXPECT_TRUE(s == ZINQ_INVALID_FILE || s == ZINQ_FILE_NOT_FOUND) << s;
                return;
            }
        }
        ASSERT_EQ(s, ZINQ_OK);
        for (auto &[id, s] : model) {
            auto [lo, hi] = extent[id];
            if (hi <= from || lo >= to) {
                EXPECT_EQ(stateOf(dr, id), std::optional<State>(s)) << "intact record " << id;
            }
        }
        expectAllIntact(dr);
        checkConsistency(dr);
        EXPECT_EQ(_zinqDr_Close(dr), ZINQ_OK);
        // Now and then: the repaired file reads the same again.
        if (++checks % 8 != 0) return;
        ASSERT_EQ(openQuietly(&dr, damaged, 0), ZINQ_OK);
        expectAllIntact(dr);
        EXPECT_EQ(_zinqDr_Close(dr), ZINQ_OK);
    }
    int checks = 0;
};

TEST_F(RecFileDamage, CutShortFilesKeepWhatIsBeforeTheCut)
{
    ASSERT_GT(original.size(), 50u * 512);
    for (zinq_u64 blk = 0; zinqDrOffset(blk) < original.size() && !HasFailure(); blk++) {
        for (zinq_u64 off : {0, 1, 36, 300}) {
            zinq_u64 cut = zinqDrOffset(blk) + off;
            if (cut >= original.size()) break;
            Bytes b(original.begin(), original.begin() + static_cast<long>(cut));
            check(b, cut, ~0ull, "cut at " + std::to_string(cut));
        }
    }
}

TEST_F(RecFileDamage, FlippedBitsLoseOnlyWhatTheyHit)
{
    std::mt19937 rng(11);
    for (int i = 0; i < 300 && !HasFailure(); i++) {
        zinq_u64 at = i < 40 ? rng() % 600 : rng() % original.size(); // the header often
        Bytes b = original;
        b[at] ^= static_cast<zinq_u8>(1u << (rng() % 8));
        check(b, at, at + 1, "bit flipped at " + std::to_string(at));
    }
}

// ---- power loss ----

// A change of a file as the file layer made it: a write (offset and bytes), a sync, or a cut
// (offset is the new length).
struct FileChange {
    int what;
    zinq_u64 offset;
    Bytes data;
};

// Records every change of the one record file a test has open, in order.
class ChangeRecorder {
  public:
    ChangeRecorder()
    {
        current = this;
        _zinqFile_SetObserver(observe);
    }
    ~ChangeRecorder() { stop(); }
    void stop()
    {
        _zinqFile_SetObserver(nullptr);
        current = nullptr;
    }
    std::vector<FileChange> changes;

  private:
    static void observe(_zinqFileHandle, int what, zinq_u64 offset, const void *data,
                        size_t length)
    {
        FileChange c{what, offset, {}};
        if (what == ZINQFILE_OBSERVE_WRITE) {
            const auto *p = static_cast<const zinq_u8 *>(data);
            c.data.assign(p, p + length);
        }
        current->changes.push_back(std::move(c));
    }
    static inline ChangeRecorder *current = nullptr;
};

void applyChange(Bytes &file, const FileChange &c)
{
    if (c.what == ZINQFILE_OBSERVE_TRUNCATE) {
        file.resize(c.offset, 0);
    } else if (c.what == ZINQFILE_OBSERVE_WRITE) {
        if (file.size() < c.offset + c.data.size()) file.resize(c.offset + c.data.size(), 0);
        memcpy(file.data() + c.offset, c.data.data(), c.data.size());
    }
}

// A workload run against a record file while its changes are recorded; after each call the
// state of the id it changed (nullopt: deleted) and how many changes the file had by then.
class RecFilePowerLoss : public ::testing::Test {
  protected:
    struct Event {
        size_t changes;
        zinq_u64 id;
        std::optional<State> state;
    };

    ScratchDir dir;
    std::string path = dir.file("power.db");
    std::string image = dir.file("image.db");
    ChangeRecorder recorder;
    std::vector<Event> events;
    Model model;
    _zinqDr dr = nullptr;

    void TearDown() override
    {
        if (dr != nullptr) {
            EXPECT_EQ(_zinqDr_Close(dr), ZINQ_OK);
        }
    }
    void done(zinq_u64 id)
    {
        std::optional<State> s;
        if (model.count(id)) s = model[id];
        events.push_back({recorder.changes.size(), id, s});
    }
    zinq_u64 append(zinq_u32 size)
    {
        zinq_u64 id = 0;
        Bytes b = content(dr->nextId, ZINQDR_FIRST_UPDATE, size);
        EXPECT_EQ(_zinqDr_Append(dr, &id, b.data(), size, 0), ZINQ_OK);
        model[id] = {ZINQDR_FIRST_UPDATE, size};
        done(id);
        return id;
    }
    void update(zinq_u64 id, zinq_u32 size)
    {
        Bytes b = content(id, model[id].update + 1, size);
        ASSERT_EQ(_zinqDr_Update(dr, id, b.data(), size), ZINQ_OK);
        model[id] = {model[id].update + 1, size};
        done(id);
    }
    void remove(zinq_u64 id)
    {
        ASSERT_EQ(_zinqDr_Delete(dr, id), ZINQ_OK);
        model.erase(id);
        done(id);
    }

    // Every file a power loss could leave: what the last sync made durable is there, and of the
    // changes made after it (up to the next sync) any may be there or not, in any combination
    // (all combinations of up to 8 changes; otherwise every prefix, every set with one change
    // left out, and 32 random sets). Each must open, and each record durable at the sync must have
    // its value then or one it was given later.
    void checkEveryPowerLoss()
    {
        recorder.stop(); // opening the images changes files too
        const std::vector<FileChange> &all = recorder.changes;
        std::mt19937 rng(3);
        Bytes durable;
        size_t segment = 0; // first change after the last sync
        int images = 0;
        while (segment <= all.size() && !HasFailure()) {
            size_t end = segment;
            while (end < all.size() && all[end].what != ZINQFILE_OBSERVE_SYNC) end++;
            std::vector<size_t> loose;
            for (size_t i = segment; i < end; i++) loose.push_back(i);
            const size_t m = loose.size();
            std::vector<std::vector<bool>> keeps;
            if (m <= 8) {
                for (size_t bits = 0; bits < (size_t{1} << m); bits++) {
                    std::vector<bool> k(m);
                    for (size_t i = 0; i < m; i++) k[i] = (bits >> i) & 1;
                    keeps.push_back(k);
                }
            } else {
                for (size_t n = 0; n <= m; n++) {
                    std::vector<bool> prefix(m), allButOne(m, true);
                    for (size_t i = 0; i < n; i++) prefix[i] = true;
                    keeps.push_back(prefix);
                    if (n < m) {
                        allButOne[n] = false;
                        keeps.push_back(allButOne);
                    }
                }
                for (int r = 0; r < 32; r++) {
                    std::vector<bool> k(m);
                    for (size_t i = 0; i < m; i++) k[i] = rng() % 2 == 0;
                    keeps.push_back(k);
                }
            }
            for (const auto &keep : keeps) {
                Bytes file = durable;
                std::string kept;
                for (size_t i = 0; i < m; i++) {
                    if (!keep[i]) continue;
                    applyChange(file, all[loose[i]]);
                    kept += " " + std::to_string(loose[i]);
                }
                checkImage(file, segment, "synced before change " + std::to_string(segment) +
                                              ", kept:" + kept);
                images++;
                if (HasFailure()) return;
            }
            for (size_t i = segment; i < end; i++) applyChange(durable, all[i]);
            segment = end + 1;
        }
        EXPECT_GT(images, 0);
    }

    void checkImage(const Bytes &file, size_t syncedChanges, const std::string &what)
    {
        SCOPED_TRACE(what);
        // Of each id: the state durable at the sync, then every state it was given later.
        std::map<zinq_u64, std::vector<std::optional<State>>> allowed;
        for (const Event &e : events) {
            auto &states = allowed[e.id];
            if (e.changes <= syncedChanges) {
                states = {e.state};
            } else {
                if (states.empty()) states.push_back(std::nullopt); // not there yet
                states.push_back(e.state);
            }
        }
        writeAll(image, file);
        _zinqDr h = nullptr;
        ASSERT_EQ(openQuietly(&h, image, 0), ZINQ_OK);
        for (auto &[id, states] : allowed) {
            std::optional<State> now = stateOf(h, id);
            EXPECT_NE(std::find(states.begin(), states.end(), now), states.end())
                << "id " << id << " has "
                << (now ? "update " + std::to_string(now->update) : std::string("nothing"));
        }
        expectAllIntact(h);
        checkConsistency(h);
        ASSERT_EQ(_zinqDr_Close(h), ZINQ_OK);
    }
};

// A record updated into new blocks and then a record appended with no sync between, when the old
// version's block is the only free one left (best fit would put the append there): should the
// update not reach the device, the old version must still be there.
TEST_F(RecFilePowerLoss, OldVersionOutlivesAnUpdateNotYetSynced)
{
    ASSERT_EQ(_zinqDr_Open(&dr, path.c_str(), ZINQDR_CREATE), ZINQ_OK);
    const zinq_u64 a = append(100); // block 1; the file grows to blocks 1-17
    const zinq_u64 b = append(15 * ZINQDR_BLOCK_SIZE - ZINQDR_HEADER_SIZE); // blocks 2-16
    ASSERT_EQ(_zinqDr_Synchronize(dr), ZINQ_OK);
    update(a, 100); // into block 17
    ASSERT_EQ(areas(dr), (std::vector<AreaView>{{1, 1, 0}}));
    const zinq_u64 c = append(100);
    remove(b);
    append(100);
    update(c, 900);
    update(a, 50);
    append(50);
    ASSERT_EQ(_zinqDr_Close(dr), ZINQ_OK);
    dr = nullptr;
    checkEveryPowerLoss();
}

// Random appends, updates, deletes, batches, syncs and reopens.
TEST_F(RecFilePowerLoss, RandomWorkLosesNothingDurable)
{
    ASSERT_EQ(_zinqDr_Open(&dr, path.c_str(), ZINQDR_CREATE), ZINQ_OK);
    std::mt19937 rng(1214);
    auto pick = [&]() {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        return it->first;
    };
    for (int i = 0; i < 160 && !HasFailure(); i++) {
        const unsigned r = rng() % 100;
        const zinq_u32 size = 1 + rng() % 1500;
        if (model.empty() || r < 30) {
            append(size);
        } else if (r < 70) {
            update(pick(), size);
        } else if (r < 82) {
            remove(pick());
        } else if (r < 88) {
            ASSERT_EQ(_zinqDr_Synchronize(dr), ZINQ_OK);
        } else if (r < 96) {
            // A batch goes on disk in one write at its end; its records count from then on.
            const zinq_u32 n = 2 + rng() % 3;
            ASSERT_EQ(_zinqDr_BeginBatch(dr, n, 1500ull * n), ZINQ_OK);
            std::vector<zinq_u64> ids;
            for (zinq_u32 k = 0; k < n; k++) {
                const zinq_u64 id = k % 2 == 0 || model.empty() ? dr->nextId : pick();
                Bytes b;
                if (id == dr->nextId) {
                    zinq_u64 got;
                    b = content(id, ZINQDR_FIRST_UPDATE, size);
                    ASSERT_EQ(_zinqDr_Append(dr, &got, b.data(), size, 0), ZINQ_OK);
                    model[id] = {ZINQDR_FIRST_UPDATE, size};
                } else {
                    b = content(id, model[id].update + 1, size);
                    ASSERT_EQ(_zinqDr_Update(dr, id, b.data(), size), ZINQ_OK);
                    model[id] = {model[id].update + 1, size};
                }
                ids.push_back(id);
            }
            ASSERT_EQ(_zinqDr_EndBatch(dr), ZINQ_OK);
            for (zinq_u64 id : ids) done(id);
        } else {
            ASSERT_EQ(_zinqDr_Close(dr), ZINQ_OK);
            ASSERT_EQ(_zinqDr_Open(&dr, path.c_str(), 0), ZINQ_OK);
        }
    }
    ASSERT_EQ(_zinqDr_Close(dr), ZINQ_OK);
    dr = nullptr;
    checkEveryPowerLoss();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
