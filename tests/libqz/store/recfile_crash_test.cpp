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

#include "libqz/store/recfile_fixture.h"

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
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(dr->idList, &it);
    zinq_u64 id;
    void *value;
    while (_zinqU64Hash_Next(&it, &id, &value)) {
        auto *i = static_cast<__zinqDrRecordInfoRec *>(value);
        if (!zinq::drIsCurrent(i)) continue;
        Bytes got(i->size);
        ASSERT_EQ(_zinqDr_Get(dr, id, got.data(), i->size), ZINQ_OK) << "id " << id;
        EXPECT_EQ(got, content(id, i->update, i->size)) << "id " << id;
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
        if (viaCopy) writeAll(readPath, readAll(path));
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

} // namespace
