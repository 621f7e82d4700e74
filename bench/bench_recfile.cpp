// Appends and updates per second of the record file, beside SQLite doing the same writes: blobs of
// the same sizes in one table, one write per call, with and without synchronous writes (record
// file: every write synchronous; SQLite: write-ahead log, synchronous=FULL against OFF, each
// statement its own transaction). A table of both side by side follows the benchmark output.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "libqz/store/recfile.h"

namespace {

// The values of both enums are stored as plain ints in the keys of gResults, so printTable can
// loop over ints and still find what Rate::record stored.
enum Kind { APPEND = 0, UPDATE = 1 };
enum Engine { RECFILE = 0, SQLITE = 1 };

// Records (rows) written before an update benchmark starts; updates pick among them at random.
constexpr int kUpdateRecords = 1000;
// Both main and printTable walk this list, so a size added here gets its benchmarks and its table
// rows together.
constexpr int kSizes[] = {100, 1000, 8000};

// ops per second of the last run of each benchmark: (kind, size, sync, engine).
std::map<std::tuple<int, int, int, int>, double> gResults;

// An unset or empty TMPDIR falls back to /tmp. The process id keeps simultaneous runs apart, but
// within one process the same name gives the same path each time, so the benchmarks unlink it
// before they open it.
std::string scratchPath(const char *name)
{
    const char *dir = getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zinq_bench_" +
           std::to_string(getpid()) + "_" + name;
}

// Each write carries different bytes: SQLite skips an update that changes nothing.
void stamp(std::vector<zinq_u8> &data, zinq_u32 counter)
{
    // Lowest byte first: counter 258 gives 2, 1, 0, 0. A buffer shorter than four bytes takes only
    // the bytes that fit.
    for (size_t i = 0; i < 4 && i < data.size(); i++) data[i] = static_cast<zinq_u8>(counter >> (8 * i));
}

// Times the benchmark loop itself, so that the table can show what Google Benchmark printed.
class Rate {
  public:
    // The clock starts on construction, so create the object after all setup and directly before
    // the benchmark loop.
    Rate() : start_(std::chrono::steady_clock::now()) {}
    void record(benchmark::State &state, Kind kind, int size, int sync, Engine engine)
    {
        std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start_;
        // Google Benchmark may call a function several times with growing iteration counts; each
        // call overwrites the entry, so the last one stays. 1000 iterations in 0.5 s are stored as
        // 2000. The guard avoids dividing by zero.
        if (secs.count() > 0) gResults[{kind, size, sync, engine}] = state.iterations() / secs.count();
        state.SetItemsProcessed(state.iterations());
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    }

  private:
    std::chrono::steady_clock::time_point start_;
};

void recordFile(benchmark::State &state, Kind kind)
{
    const int size = static_cast<int>(state.range(0));
    const int sync = static_cast<int>(state.range(1));
    const std::string path = scratchPath("recfile.db");
    unlink(path.c_str());
    _zinqDr dr;
    if (_zinqDr_Open(&dr, path.c_str(), ZINQDR_CREATE | (sync ? ZINQDR_SYNC : 0)) != ZINQ_OK) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<zinq_u8> data(static_cast<size_t>(size), 0x5A);
    std::vector<zinq_u64> ids;
    // The records to update are written before the clock starts. Their ids are kept because an
    // update addresses a record by the id that the append returned.
    if (kind == UPDATE) {
        for (int i = 0; i < kUpdateRecords; i++) {
            zinq_u64 id;
            _zinqDr_Append(dr, &id, data.data(), static_cast<zinq_u32>(size), 0);
            ids.push_back(id);
        }
    }
    // The same fixed seed as in sqliteTable, so both engines update the same sequence of
    // positions: a draw of 7 means ids[7] here and row 8 there.
    std::mt19937 rng(1);
    zinq_u32 counter = 0;
    Rate rate;
    for (auto _ : state) {
        stamp(data, ++counter);
        zinq_u64 id;
        // Only the chosen branch is evaluated. That matters for APPEND, where ids is empty and the
        // modulo would divide by zero.
        zinq_status s = kind == APPEND
                            ? _zinqDr_Append(dr, &id, data.data(), static_cast<zinq_u32>(size), 0)
                            : _zinqDr_Update(dr, ids[rng() % ids.size()], data.data(),
                                             static_cast<zinq_u32>(size));
        if (s != ZINQ_OK) {
            state.SkipWithError("write failed");
            break;
        }
    }
    // Recorded before the close, so that closing and deleting the file do not count as write time.
    rate.record(state, kind, size, sync, RECFILE);
    _zinqDr_Close(dr);
    unlink(path.c_str());
}

bool exec(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void sqliteTable(benchmark::State &state, Kind kind)
{
    const int size = static_cast<int>(state.range(0));
    const int sync = static_cast<int>(state.range(1));
    const std::string path = scratchPath("sqlite.db");
    unlink(path.c_str());
    sqlite3 *db = nullptr;
    // The chain stops at the first failure. sqlite3_open can leave a handle behind even when it
    // fails, so the error branch closes db in every case.
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK || !exec(db, "PRAGMA journal_mode=WAL") ||
        !exec(db, sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF") ||
        !exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, data BLOB)")) {
        state.SkipWithError("sqlite setup failed");
        sqlite3_close(db);
        return;
    }
    std::vector<zinq_u8> data(static_cast<size_t>(size), 0x5A);
    sqlite3_stmt *insert = nullptr, *update = nullptr;
    // Prepared once, so the loop times binding and running a statement but not parsing SQL.
    sqlite3_prepare_v2(db, "INSERT INTO t(data) VALUES(?1)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "UPDATE t SET data = ?1 WHERE id = ?2", -1, &update, nullptr);
    if (kind == UPDATE) {
        // One transaction around the filling commits once instead of 1000 times. The timed writes
        // run outside it, each committing by itself.
        exec(db, "BEGIN");
        for (int i = 0; i < kUpdateRecords; i++) {
            // SQLITE_STATIC makes SQLite use the buffer without copying it, so data must stay
            // alive and unchanged until the step is done.
            sqlite3_bind_blob(insert, 1, data.data(), size, SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        exec(db, "COMMIT");
    }
    std::mt19937 rng(1);
    zinq_u32 counter = 0;
    Rate rate;
    for (auto _ : state) {
        stamp(data, ++counter);
        sqlite3_stmt *st = kind == APPEND ? insert : update;
        sqlite3_bind_blob(st, 1, data.data(), size, SQLITE_STATIC);
        // Rows inserted into the new table get the ids 1 to 1000, while the modulo yields 0 to
        // 999, hence the added 1.
        if (kind == UPDATE) sqlite3_bind_int64(st, 2, 1 + rng() % kUpdateRecords);
        const int rc = sqlite3_step(st);
        // A statement must be reset before it can be bound again. The result of the step is
        // already saved in rc.
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) {
            state.SkipWithError("sqlite write failed");
            break;
        }
    }
    rate.record(state, kind, size, sync, SQLITE);
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    sqlite3_finalize(insert);
    sqlite3_finalize(update);
    sqlite3_close(db);
    unlink(path.c_str());
    // Write-ahead logging keeps two files beside the database; these calls remove them if the
    // close left them there.
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
}

void printTable()
{
    printf("\n%-7s %6s %5s %14s %14s %8s\n", "write", "bytes", "sync", "recfile ops/s",
           "sqlite ops/s", "ratio");
    for (int kind : {APPEND, UPDATE}) {
        for (int sync : {0, 1}) {
            for (int size : kSizes) {
                auto r = gResults.find({kind, size, sync, RECFILE});
                auto q = gResults.find({kind, size, sync, SQLITE});
                // A pair is missing when, for example, a benchmark filter left one side out; its
                // row is skipped.
                if (r == gResults.end() || q == gResults.end()) continue;
                // A ratio above 1 means the record file was faster: 3000 against 1500 ops/s prints
                // 2.00.
                printf("%-7s %6d %5s %14.0f %14.0f %8.2f\n", kind == APPEND ? "append" : "update",
                       size, sync ? "yes" : "no", r->second, q->second, r->second / q->second);
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Registered pairwise, so that each record file figure is followed by SQLite's.
    for (Kind kind : {APPEND, UPDATE}) {
        const char *op = kind == APPEND ? "append" : "update";
        for (int sync : {0, 1}) {
            for (int size : kSizes) {
                const std::string suffix = std::string(op) + "/" + std::to_string(size) +
                                           (sync ? "/sync" : "/nosync");
                // Real time is used because a synchronous write spends much of its time waiting
                // for the disk, which CPU time would not show. The name reads like
                // recfile/update/1000/sync.
                benchmark::RegisterBenchmark(("recfile/" + suffix).c_str(), recordFile, kind)
                    ->Args({size, sync})
                    ->UseRealTime()
                    ->Unit(benchmark::kMicrosecond);
                benchmark::RegisterBenchmark(("sqlite/" + suffix).c_str(), sqliteTable, kind)
                    ->Args({size, sync})
                    ->UseRealTime()
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printTable();
    return 0;
}
