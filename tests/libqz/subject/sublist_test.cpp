#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libqz/subject/subject.h"
#include "support/subjecttest.h"
#include "libqz/subject/sublist.h"

namespace ZINQ_TEST_UNIT {

namespace {

using namespace subjecttest;

std::vector<void *> itemsOf(_zinqDpa a)
{
    if (a == nullptr) return {};
    return std::vector<void *>(a->a, a->a + a->nU);
}

// Items in these tests are the registration texts themselves, so results read as subjects.
std::vector<std::string> texts(_zinqDpa a)
{
    std::vector<std::string> out;
    for (void *p : itemsOf(a)) out.push_back(static_cast<const char *>(p));
    return out;
}

// The tree kinds under test: plain and with pools of its own.
enum class Kind { Heap, Pooled };

class SublistTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        if (GetParam() == Kind::Pooled) {
            ASSERT_EQ(_zinqPool_CreateCC(ZINQ_TRUE), ZINQ_OK);
            tree = _zinqSublist_CreatePooled();
        } else {
            tree = _zinqSublist_Create();
        }
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(tree->nodePool != nullptr, GetParam() == Kind::Pooled);
    }
    void TearDown() override { _zinqSublist_Destroy(tree); }

    bool insert(const char *subject, const void *item = nullptr)
    {
        Bytes w = wire(subject);
        return _zinqSublist_Insert(tree, w.data(), const_cast<void *>(item ? item : subject));
    }
    _zinqDpa get(const char *s) { return _zinqSublist_Get(tree, wire(s).data()); }
    _zinqDpa narrow(const char *s) { return _zinqSublist_GetNarrow(tree, wire(s).data()); }
    zinq_u32 remove(const char *s, const void *item)
    {
        return _zinqSublist_Remove(tree, wire(s).data(), const_cast<void *>(item));
    }

    _zinqSublist tree = nullptr;
};

// Registrations of the ordering examples; each is its own item.
const char *const kExample[] = {"A.B", "A.*", "A.>", "*.B", ">", "A"};

// The texts of a level's nodes in hash order.
std::vector<std::string> hashOrder(_zinqSublistLevel level)
{
    std::vector<std::string> out;
    __zinqHashIterator it;
    _zinqHash_IteratorInit(level->nodes, &it);
    void *item;
    while (_zinqHash_Next(&it, nullptr, &item))
        out.push_back(static_cast<_zinqSublistNode>(item)->token);
    return out;
}

TEST_P(SublistTest, GetOrdersGreaterThanThenStarThenLiteral)
{
    for (const char *s : kExample) ASSERT_TRUE(insert(s));
    EXPECT_EQ(_zinqSublist_Count(tree), 6u);

    EXPECT_EQ(texts(get("A.B")), (std::vector<std::string>{">", "*.B", "A.>", "A.B", "A.*"}));
    EXPECT_EQ(texts(get("A")), (std::vector<std::string>{">", "A"}));

    // A pattern argument: ">" and "*.B", then A's level in its hash order.
    std::vector<std::string> expected = {">", "*.B"};
    _zinqSublistNode a = static_cast<_zinqSublistNode>(
        _zinqHash_Get(tree->root->nodes, "A", 2, 0));
    ASSERT_NE(a, nullptr);
    for (const std::string &t : hashOrder(a->next_level)) expected.push_back("A." + t);
    EXPECT_EQ(texts(get("A.*")), expected);

    EXPECT_EQ(texts(narrow("A.*")), (std::vector<std::string>{">", "A.>", "A.*"}));
    EXPECT_EQ(texts(narrow("A.>")), (std::vector<std::string>{">", "A.>"}));
    // Unlike Get, the narrow walk keeps "*" before the literal at the last position too.
    EXPECT_EQ(texts(narrow("A.B")), (std::vector<std::string>{">", "*.B", "A.>", "A.*", "A.B"}));
    EXPECT_EQ(texts(narrow(">")), (std::vector<std::string>{">"}));
}

TEST_P(SublistTest, EmptyTreeAndMissesGiveNull)
{
    EXPECT_EQ(get("A"), nullptr);
    EXPECT_EQ(narrow("A.>"), nullptr);
    EXPECT_EQ(_zinqSublist_All(tree), nullptr);
    ASSERT_TRUE(insert("A.B"));
    EXPECT_EQ(get("A.C"), nullptr);
    EXPECT_EQ(get("A"), nullptr);
    EXPECT_EQ(get("A.B.C"), nullptr);
    Bytes empty = {0, 3, 0};
    EXPECT_EQ(_zinqSublist_Get(tree, empty.data()), nullptr);
    EXPECT_FALSE(_zinqSublist_Insert(tree, empty.data(), tree));
    EXPECT_FALSE(_zinqSublist_Insert(tree, wire("A").data(), nullptr));
}

TEST_P(SublistTest, LiteralLookupTakesWildcardsAsText)
{
    for (const char *s : kExample) ASSERT_TRUE(insert(s));
    EXPECT_EQ(texts(_zinqSublist_GetLiteral(tree, wire("A.*").data())),
              (std::vector<std::string>{"A.*"}));
    EXPECT_EQ(texts(_zinqSublist_GetLiteral(tree, wire(">").data())),
              (std::vector<std::string>{">"}));
    EXPECT_EQ(_zinqSublist_GetLiteral(tree, wire("A.C").data()), nullptr);
    EXPECT_EQ(_zinqSublist_GetLiteral(tree, wire("B").data()), nullptr);
}

TEST_P(SublistTest, DuplicatesCountAndRemoveOneByOneOrAllAtOnce)
{
    const char *item = "x";
    ASSERT_TRUE(insert("A.B", item));
    _zinqSublistNode node = nullptr;
    ASSERT_TRUE(_zinqSublist_InsertEx(tree, wire("A.B").data(), const_cast<char *>(item), &node));
    EXPECT_EQ(_zinqSublist_Count(tree), 2u);
    EXPECT_EQ(_zinqSublist_SameSubjectCount(node), 2u);
    EXPECT_EQ(itemsOf(get("A.B")).size(), 2u);  // once per registration

    zinq_u32 remaining = 99;
    EXPECT_EQ(_zinqSublist_RemoveEx(tree, wire("A.B").data(), const_cast<char *>(item),
                                    &remaining),
              1u);
    EXPECT_EQ(remaining, 1u);
    EXPECT_EQ(_zinqSublist_Count(tree), 1u);

    remaining = 99;
    EXPECT_EQ(_zinqSublist_RemoveEx(tree, wire("A.B").data(), const_cast<char *>("other"),
                                    &remaining),
              0u);
    EXPECT_EQ(remaining, 1u);
    remaining = 99;
    EXPECT_EQ(_zinqSublist_RemoveEx(tree, wire("A.C").data(), nullptr, &remaining), 0u);
    EXPECT_EQ(remaining, 99u);  // no such path: not written

    ASSERT_TRUE(insert("A.B", item));
    EXPECT_EQ(_zinqSublist_RemoveEx(tree, wire("A.B").data(), nullptr, &remaining), 2u);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(_zinqSublist_Count(tree), 0u);
    EXPECT_EQ(tree->root->nodes->nU, 0u);
}

TEST_P(SublistTest, RemovalPrunesEmptyNodesAndLevelsButNotTheRoot)
{
    ASSERT_TRUE(insert("A.B.C"));
    ASSERT_TRUE(insert("A.X"));
    ASSERT_TRUE(insert("A.*"));
    EXPECT_EQ(remove("A.B.C", "A.B.C"), 1u);
    // B and its level went; A's level keeps X and *.
    auto *a = static_cast<_zinqSublistNode>(_zinqHash_Get(tree->root->nodes, "A", 2, 0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->next_level, nullptr);
    EXPECT_EQ(_zinqHash_Get(a->next_level->nodes, "B", 2, 0), nullptr);
    EXPECT_EQ(a->next_level->nodes->nU, 2u);

    EXPECT_EQ(remove("A.*", "A.*"), 1u);
    EXPECT_EQ(a->next_level->pwc_node, nullptr);
    EXPECT_EQ(texts(get("A.Q")), std::vector<std::string>{});
    EXPECT_EQ(remove("A.X", "A.X"), 1u);
    EXPECT_EQ(tree->root->nodes->nU, 0u);
    EXPECT_NE(tree->root, nullptr);
    // The tree works as before.
    ASSERT_TRUE(insert("A.B.C"));
    EXPECT_EQ(texts(get("A.B.C")), (std::vector<std::string>{"A.B.C"}));
}

TEST_P(SublistTest, NodeSubjectIsRebuiltFromItsParents)
{
    _zinqSublistNode node = nullptr;
    ASSERT_TRUE(_zinqSublist_InsertEx(tree, wire("A.*.CC.>").data(), tree, &node));
    zinq_u8 buf[64];
    ASSERT_TRUE(_zinqSublist_Subject(node, buf, sizeof buf));
    EXPECT_EQ(text(buf), "A.*.CC.>");
    EXPECT_FALSE(_zinqSublist_Subject(node, buf, 16));  // the total 16 must stay below the size
    EXPECT_TRUE(_zinqSublist_Subject(node, buf, 17));
}

struct Visit {
    std::string subject;
    std::vector<std::string> items;
};

TEST_P(SublistTest, EnumerateVisitsEveryNodeBeforeItsDescendantsAndRemoves)
{
    for (const char *s : {"A", "A.B", "A.B.C", "X.>", "X.*"}) ASSERT_TRUE(insert(s));
    ASSERT_TRUE(insert("A.B", "second"));

    struct Closure {
        std::vector<Visit> visits;
        bool removeAll;
    } c{{}, true};
    auto callback = [](const zinq_u8 *subject, _zinqDpa items, void *closure) -> void * {
        auto *cl = static_cast<Closure *>(closure);
        cl->visits.push_back({text(subject), texts(items)});
        return cl->removeAll ? items->a[0] : nullptr;
    };

    c.removeAll = false;
    EXPECT_EQ(_zinqSublist_Enumerate(tree, callback, &c), 0);
    ASSERT_EQ(c.visits.size(), 5u);
    std::map<std::string, size_t> at;
    for (size_t i = 0; i < c.visits.size(); ++i) {
        at[c.visits[i].subject] = i;
        // Each visit shows the node's own items.
        if (c.visits[i].subject == "A.B")
            EXPECT_EQ(c.visits[i].items, (std::vector<std::string>{"A.B", "second"}));
        else
            EXPECT_EQ(c.visits[i].items, std::vector<std::string>{c.visits[i].subject});
    }
    EXPECT_LT(at.at("A"), at.at("A.B"));
    EXPECT_LT(at.at("A.B"), at.at("A.B.C"));
    EXPECT_EQ(_zinqSublist_Count(tree), 6u);

    // Removing one item per visit: two passes empty the tree and prune it to the root.
    c.removeAll = true;
    c.visits.clear();
    _zinqSublist_Enumerate(tree, callback, &c);
    EXPECT_EQ(c.visits.size(), 5u);
    EXPECT_EQ(_zinqSublist_Count(tree), 1u);
    EXPECT_EQ(texts(_zinqSublist_All(tree)), std::vector<std::string>{"second"});
    _zinqSublist_Enumerate(tree, callback, &c);
    EXPECT_EQ(_zinqSublist_Count(tree), 0u);
    EXPECT_EQ(tree->root->nodes->nU, 0u);
    EXPECT_EQ(_zinqSublist_All(tree), nullptr);
}

TEST_P(SublistTest, EnumerateHandsOverFullLengthSubjects)
{
    // A registration whose wire subject is exactly 255 bytes reaches the callback whole.
    std::string longest = std::string(127, 'x') + "." + std::string(121, 'y');
    ASSERT_EQ(wire(longest).size(), 255u);
    ASSERT_TRUE(insert(longest.c_str()));
    std::string seen;
    _zinqSublist_Enumerate(
        tree,
        [](const zinq_u8 *subject, _zinqDpa, void *closure) -> void * {
            *static_cast<std::string *>(closure) = text(subject);
            return nullptr;
        },
        &seen);
    EXPECT_EQ(seen, longest);
}

// ---- Differential test against brute force ----

constexpr size_t kUniverse = 3 + 9 + 27 + 81 + 243;  // subjects of 1..5 tokens over 3 letters
using MatchSet = std::bitset<kUniverse>;

MatchSet matchSet(const Tokens &pattern, const std::vector<Tokens> &all)
{
    MatchSet m;
    for (size_t i = 0; i < all.size(); ++i) m[i] = matches(pattern, all[i]);
    return m;
}

Tokens randomPattern(std::mt19937 &rng, size_t maxTokens, bool wild)
{
    static const Tokens letters = {"a", "bb", "c"};
    size_t n = 1 + rng() % maxTokens;
    Tokens p;
    for (size_t i = 0; i < n; ++i) {
        size_t choices = letters.size() + (wild ? (i + 1 == n ? 2 : 1) : 0);
        size_t k = rng() % choices;
        p.push_back(k < letters.size() ? letters[k] : k == letters.size() ? "*" : ">");
    }
    return p;
}

struct Registration {
    Tokens pattern;
    MatchSet set;
    void *item;
    bool live;
};

TEST_P(SublistTest, QueriesAgreeWithBruteForce)
{
    const auto all = universe({"a", "bb", "c"}, 5);
    ASSERT_EQ(all.size(), kUniverse);
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    // Registrations of up to 4 tokens; some items are registered several times, under the
    // same or other subjects.
    std::vector<Registration> regs;
    std::vector<char> itemStore(150);
    for (int i = 0; i < 400; ++i) {
        Tokens p = randomPattern(rng, 4, rng() % 3 != 0);
        void *item = &itemStore[rng() % itemStore.size()];
        regs.push_back({p, matchSet(p, all), item, true});
        ASSERT_TRUE(_zinqSublist_Insert(tree, wire(join(p)).data(), item));
    }

    auto expectQueries = [&](int rounds) {
        for (int q = 0; q < rounds; ++q) {
            Tokens arg = randomPattern(rng, 5, rng() % 2 == 0);
            MatchSet as = matchSet(arg, all);
            std::vector<void *> wantGet, wantNarrow;
            for (const auto &r : regs) {
                if (!r.live) continue;
                if ((r.set & as).any()) wantGet.push_back(r.item);
                if ((as & ~r.set).none()) wantNarrow.push_back(r.item);
            }
            std::sort(wantGet.begin(), wantGet.end());
            std::sort(wantNarrow.begin(), wantNarrow.end());
            Bytes w = wire(join(arg));
            auto got = itemsOf(_zinqSublist_Get(tree, w.data()));
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, wantGet) << "Get " << join(arg);
            got = itemsOf(_zinqSublist_GetNarrow(tree, w.data()));
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, wantNarrow) << "GetNarrow " << join(arg);
        }
    };
    auto expectAll = [&]() {
        std::vector<void *> want;
        for (const auto &r : regs)
            if (r.live) want.push_back(r.item);
        std::sort(want.begin(), want.end());
        auto got = itemsOf(_zinqSublist_All(tree));
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want);
        ASSERT_EQ(_zinqSublist_Count(tree), want.size());
    };

    expectQueries(500);
    expectAll();

    // Remove half, in random order, and ask again.
    std::vector<size_t> order(regs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t k = 0; k < order.size() / 2; ++k) {
        auto &r = regs[order[k]];
        ASSERT_EQ(_zinqSublist_Remove(tree, wire(join(r.pattern)).data(), r.item), 1u);
        r.live = false;
    }
    expectQueries(300);
    expectAll();

    // Remove the rest: nothing is left below the root.
    for (size_t k = order.size() / 2; k < order.size(); ++k) {
        auto &r = regs[order[k]];
        ASSERT_EQ(_zinqSublist_Remove(tree, wire(join(r.pattern)).data(), r.item), 1u);
        r.live = false;
    }
    EXPECT_EQ(_zinqSublist_Count(tree), 0u);
    EXPECT_EQ(tree->root->nodes->nU, 0u);
}

INSTANTIATE_TEST_SUITE_P(Trees, SublistTest, ::testing::Values(Kind::Heap, Kind::Pooled),
                         [](const auto &info) {
                             return info.param == Kind::Heap ? "Heap" : "Pooled";
                         });

// Chunks of a pool that are handed out and not back.
zinq_u64 inUse(_zinqPool pool)
{
    return pool->chunksIssued - pool->chunksReturned;
}

TEST(SublistPools, RemovalGivesEveryChunkBack)
{
    ASSERT_EQ(_zinqPool_CreateCC(ZINQ_TRUE), ZINQ_OK);
    // Without a thread cache every chunk goes straight back to its pool, so the counts are exact.
    _zinqPool_UnregisterThread();
    _zinqPool *pools = _zinqSublist_CreatePools();
    ASSERT_NE(pools, nullptr);
    _zinqSublist a = _zinqSublist_CreatePooledEx(pools);
    _zinqSublist b = _zinqSublist_CreatePooledEx(pools);  // trees may share one pool list
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    zinq_u64 baseline[ZINQSUBLIST_POOL_COUNT];
    for (int i = 0; i < ZINQSUBLIST_POOL_COUNT; ++i) baseline[i] = inUse(pools[i]);

    // Short and long tokens (the long ones are copied to the heap), wildcards, shared prefixes,
    // several items per subject.
    std::mt19937 rng(7);
    const std::string longToken(40, 'L');
    std::vector<std::pair<Bytes, void *>> regs;
    static char items[8];
    for (int i = 0; i < 600; ++i) {
        std::string s;
        int n = 1 + static_cast<int>(rng() % 5);
        for (int k = 0; k < n; ++k) {
            if (k) s += '.';
            unsigned r = rng() % 12;
            s += r == 0 ? longToken : r == 1 ? std::string("*") : "t" + std::to_string(rng() % 6);
        }
        if (rng() % 5 == 0) s += ".>";
        regs.push_back({wire(s), &items[rng() % 8]});
        ASSERT_TRUE(_zinqSublist_Insert(a, regs.back().first.data(), regs.back().second));
        ASSERT_TRUE(_zinqSublist_Insert(b, regs.back().first.data(), regs.back().second));
    }
    for (int i : {ZINQSUBLIST_LEVEL_POOL, ZINQSUBLIST_NODE_POOL, ZINQSUBLIST_TOKEN_POOL,
                  ZINQSUBLIST_HASH_ENTRY_POOL, ZINQSUBLIST_DPA_POOL})
        EXPECT_GT(inUse(pools[i]), baseline[i]) << "pool " << i;

    std::shuffle(regs.begin(), regs.end(), rng);
    for (const auto &r : regs) ASSERT_EQ(_zinqSublist_Remove(a, r.first.data(), r.second), 1u);
    EXPECT_EQ(_zinqSublist_Count(a), 0u);
    // Tree b still holds all its registrations.
    EXPECT_EQ(_zinqSublist_Count(b), regs.size());
    _zinqSublist_Destroy(b);
    // Only a's root level is left. Its hash grew past one slot and keeps the heap array it grew
    // into (hashes never shrink), so its one-slot chunk is back too.
    for (int i = 0; i < ZINQSUBLIST_POOL_COUNT; ++i) {
        zinq_u64 expected = i == ZINQSUBLIST_HASH_SLOT_POOL ? 0 : baseline[i] / 2;
        EXPECT_EQ(inUse(pools[i]), expected) << "pool " << i;
    }
    _zinqSublist_Destroy(a);
    for (int i = 0; i < ZINQSUBLIST_POOL_COUNT; ++i) EXPECT_EQ(inUse(pools[i]), 0u) << "pool " << i;
    _zinqSublist_DestroyPools(pools);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
