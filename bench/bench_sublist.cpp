// Subscription tree: match rate of literal subjects against trees of 1 000, 100 000 and
// 1 000 000 subscriptions, and the memory each subscription costs.
//
// Subscriptions look like market-data and order flow: ROOT.VENUE.SYMBOL[.FIELD], about 70%
// literal, 20% with one "*" (any venue, or any field) and 10% ROOT.VENUE.SYMBOL.> . Published
// subjects come from the same vocabulary, so each matches a few subscriptions or none.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libqz/base/pool.h"
#include "libqz/subject/subject.h"
#include "libqz/subject/sublist.h"

namespace {

using Bytes = std::vector<zinq_u8>;

const char *const kRoots[] = {"MD", "ORDERS", "TRADES", "NEWS", "RISK", "POS", "QUOTES", "REF"};
const char *const kFields[] = {"BID", "ASK", "LAST", "VOL", "OPEN"};
constexpr int kVenues = 32;

struct Vocabulary {
    int symbols;
    std::mt19937 rng{12345};

    std::string root() { return kRoots[rng() % std::size(kRoots)]; }
    std::string venue() { return named("V", rng() % kVenues); }
    std::string symbol() { return named("SYM", rng() % symbols); }
    std::string field() { return kFields[rng() % std::size(kFields)]; }

    std::vector<std::string> literal()
    {
        std::vector<std::string> t = {root(), venue(), symbol()};
        if (rng() % 2 == 0) t.push_back(field());
        return t;
    }

    std::string subscription()
    {
        std::vector<std::string> t = literal();
        unsigned kind = rng() % 10;
        if (kind < 2) {
            // Any venue, or any field of a symbol.
            t[t.size() == 4 && rng() % 2 == 0 ? 3 : 1].assign(1, '*');
        } else if (kind < 3) {
            // Everything about one symbol.
            t.resize(3);
            t.push_back(">");
        }
        return join(t);
    }

    static std::string named(const char *prefix, unsigned n)
    {
        std::string s = prefix;
        s.append(std::to_string(n));
        return s;
    }

    static std::string join(const std::vector<std::string> &t)
    {
        std::string s;
        for (size_t i = 0; i < t.size(); ++i) {
            if (i != 0) s.push_back('.');
            s.append(t[i]);
        }
        return s;
    }
};

Bytes wire(const std::string &text)
{
    zinq_u8 buf[256];
    int n = _zinqSubject_InitFromString(buf, sizeof buf, text.c_str());
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
}

size_t heapInUse()
{
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

struct Tree {
    _zinqSublist tree = nullptr;
    double bytesPerSubscription = 0;
    std::vector<Bytes> published;
    ~Tree() { _zinqSublist_Destroy(tree); }
};

// Builds each tree once per process; the subjects are parsed before the heap is measured, and
// a pooled tree's pool blocks count as its memory.
Tree &treeOf(int subscriptions, bool pooled)
{
    static std::map<std::pair<int, bool>, std::unique_ptr<Tree>> trees;
    auto &slot = trees[{subscriptions, pooled}];
    if (slot) return *slot;
    if (pooled) {
        _zinqPool_CreateCC(ZINQ_TRUE);
        _zinqPool_RegisterThread();
    }
    slot = std::make_unique<Tree>();
    Vocabulary v{std::max(subscriptions / 40, 10)};
    std::vector<Bytes> subjects;
    subjects.reserve(subscriptions);
    for (int i = 0; i < subscriptions; ++i) subjects.push_back(wire(v.subscription()));
    size_t before = heapInUse();
    slot->tree = pooled ? _zinqSublist_CreatePooled() : _zinqSublist_Create();
    for (int i = 0; i < subscriptions; ++i)
        _zinqSublist_Insert(slot->tree, subjects[i].data(), &subjects[i]);  // any distinct item
    slot->bytesPerSubscription =
        static_cast<double>(heapInUse() - before) / static_cast<double>(subscriptions);
    for (int i = 0; i < 4096; ++i) slot->published.push_back(wire(Vocabulary::join(v.literal())));
    return *slot;
}

void BM_SublistGet(benchmark::State &state)
{
    Tree &t = treeOf(static_cast<int>(state.range(0)), state.range(1) != 0);
    size_t i = 0;
    size_t matched = 0;
    for (auto _ : state) {
        _zinqDpa r = _zinqSublist_Get(t.tree, t.published[i++ & 4095].data());
        matched += r != nullptr ? r->nU : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["subjects_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["matches_per_subject"] =
        static_cast<double>(matched) / static_cast<double>(state.iterations());
    state.counters["bytes_per_subscription"] = t.bytesPerSubscription;
}

} // namespace

// Arguments: subscriptions, pooled tree (0 heap, 1 pooled).
BENCHMARK(BM_SublistGet)
    ->ArgNames({"subs", "pooled"})
    ->ArgsProduct({{1000, 100000, 1000000}, {0, 1}});

BENCHMARK_MAIN();
