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

// The subjects of the nodes that hold items, in the order _zinqSublist_Enumerate visits them.
std::vector<std::string> visitOrder(_zinqSublist tree)
{
    std::vector<std::string> out;
    _zinqSublist_Enumerate(
        tree,
        [](const zinq_u8 *subject, _zinqDpa, void *closure) -> void * {
            static_cast<std::vector<std::string> *>(closure)->push_back(text(subject));
            return nullptr;
        },
        &out);
    return out;
}

TEST_P(SublistTest, GetOrdersGreaterThanThenStarThenLiteral)
{
    for (const char *s : kExample) ASSERT_TRUE(insert(s));
    EXPECT_EQ(_zinqSublist_Count(tree), 6u);

    EXPECT_EQ(texts(get("A.B")), (std::vector<std::string>{">", "*.B", "A.>", "A.B", "A.*"}));
    EXPECT_EQ(texts(get("A")), (std::vector<std::string>{">", "A"}));

    // A pattern argument: ">" and "*.B", then A's level in its table order, which is the
    // order in which enumeration visits A's children.
    std::vector<std::string> expected = {">", "*.B"};
    for (const std::string &s : visitOrder(tree))
        if (s.rfind("A.", 0) == 0) expected.push_back(s);
    ASSERT_EQ(expected.size(), 5u);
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
    EXPECT_EQ(tree->root->nodes.nU, 0u);
}

TEST_P(SublistTest, RemovalPrunesEmptyNodesAndLevelsButNotTheRoot)
{
    ASSERT_TRUE(insert("A.B.C"));
    ASSERT_TRUE(insert("A.X"));
    ASSERT_TRUE(insert("A.*"));
    _zinqSublistNode x = nullptr;
    ASSERT_TRUE(_zinqSublist_InsertEx(tree, wire("A.X").data(), const_cast<char *>("x"), &x));
    ASSERT_EQ(remove("A.X", "x"), 1u);
    EXPECT_EQ(remove("A.B.C", "A.B.C"), 1u);
    // B and its level went; A's level keeps X and *.
    _zinqSublistNode a = x->parent;
    ASSERT_NE(a->next_level, nullptr);
    EXPECT_EQ(a->next_level->nodes.nU, 2u);
    EXPECT_NE(a->next_level->pwc_node, nullptr);
    EXPECT_NE(_zinqSublist_GetLiteral(tree, wire("A.X").data()), nullptr);

    EXPECT_EQ(remove("A.*", "A.*"), 1u);
    EXPECT_EQ(a->next_level->pwc_node, nullptr);
    EXPECT_EQ(a->next_level->nodes.nU, 1u);
    EXPECT_EQ(texts(get("A.Q")), std::vector<std::string>{});
    EXPECT_EQ(remove("A.X", "A.X"), 1u);
    EXPECT_EQ(tree->root->nodes.nU, 0u);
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
    EXPECT_EQ(tree->root->nodes.nU, 0u);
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
    EXPECT_EQ(tree->root->nodes.nU, 0u);
}

// ---- Large trees against a model ----
// Levels of hundreds of tokens, tokens of every length the tree stores differently, deep
// subjects, wildcards on both sides, removals and re-insertions; each query's result is
// checked against a scan of every registration, and where the order is fixed, in order.

// Whether two patterns share a subject.
bool share(const Tokens &p, const Tokens &q)
{
    for (size_t i = 0;; ++i) {
        if (i == p.size() || i == q.size()) return p.size() == q.size();
        if (p[i] == ">" || q[i] == ">") return true;
        if (p[i] != "*" && q[i] != "*" && p[i] != q[i]) return false;
    }
}

// Whether pattern r matches every subject that pattern a matches.
bool covers(const Tokens &r, const Tokens &a)
{
    for (size_t i = 0;; ++i) {
        if (i == r.size()) return a.size() == r.size();
        if (r[i] == ">") return i < a.size();
        if (i == a.size() || a[i] == ">") return false;
        if (r[i] != "*" && a[i] != r[i]) return false;
    }
}

// Where a registration stands in the walk's order: per position 0 for ">", then "*" and the
// literal (1 and 2, or at the last position of a Get the literal before "*").
std::vector<int> walkOrder(const Tokens &r, size_t argCount, bool narrow)
{
    std::vector<int> key;
    for (size_t i = 0; i < r.size(); ++i) {
        if (r[i] == ">") {
            key.push_back(0);
            break;
        }
        bool star = r[i] == "*";
        key.push_back(!narrow && i + 1 == argCount ? (star ? 2 : 1) : (star ? 1 : 2));
    }
    return key;
}

size_t wireSize(const Tokens &t)
{
    size_t n = 3;
    for (const auto &s : t) n += s.size() + 2;
    return n;
}

class LargeTree {
public:
    explicit LargeTree(_zinqSublist tree, unsigned seed) : tree_(tree), rng_(seed)
    {
        // Short tokens that fill large levels, and tokens of every length at which the tree
        // stores or compares a token differently, differing in their first or last character.
        for (int i = 0; i < kShort; ++i) vocabulary_.push_back("s" + std::to_string(i));
        for (size_t n : {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 40, 120}) {
            std::string t(n, 'k');
            vocabulary_.push_back(t);
            t.back() = 'j';
            vocabulary_.push_back(t);
            t.front() = 'j';
            vocabulary_.push_back(t);
        }
    }

    void insert(int count)
    {
        for (int i = 0; i < count; ++i) {
            Tokens p = pattern(10, 12);
            void *item = &items_[rng_() % std::size(items_)];
            ASSERT_TRUE(_zinqSublist_Insert(tree_, wire(join(p)).data(), item)) << join(p);
            Node &n = nodes_[join(p)];
            n.pattern = p;
            n.items.push_back(item);
        }
    }

    // Removes about percent of the registrations, one item at a time or a whole path at once.
    void remove(unsigned percent)
    {
        for (auto &[path, n] : nodes_) {
            std::vector<void *> items = n.items;
            for (void *item : items) {
                if (rng_() % 100 >= percent) continue;
                if (rng_() % 10 == 0) {
                    ASSERT_EQ(_zinqSublist_Remove(tree_, wire(path).data(), nullptr),
                              n.items.size());
                    n.items.clear();
                    break;
                }
                ASSERT_EQ(_zinqSublist_Remove(tree_, wire(path).data(), item), 1u);
                dropItem(n.items, item);
            }
        }
    }

    // Enumeration visits every node that holds items once and removes the first item of every
    // other one; emptied nodes leave their levels on the way, moving the slots behind them.
    void enumerateRemoving()
    {
        struct Closure {
            LargeTree *self;
            std::vector<std::string> visited;
        } c{this, {}};
        findLive();
        _zinqSublist_Enumerate(
            tree_,
            [](const zinq_u8 *subject, _zinqDpa items, void *closure) -> void * {
                auto *cl = static_cast<Closure *>(closure);
                auto &model = cl->self->nodes_[text(subject)].items;
                EXPECT_EQ(itemsOf(items), model) << text(subject);
                cl->visited.push_back(text(subject));
                if (cl->visited.size() % 2 == 0) return nullptr;
                dropItem(model, items->a[0]);
                return items->a[0];
            },
            &c);
        std::vector<std::string> held;
        for (const Node *n : live_) held.push_back(join(n->pattern));
        std::sort(c.visited.begin(), c.visited.end());
        EXPECT_EQ(c.visited, held);
    }

    // Get and GetNarrow of count arguments, a third of them patterns, against the model.
    void query(int count)
    {
        findLive();
        for (int q = 0; q < count && !::testing::Test::HasFailure(); ++q) {
            bool literal = rng_() % 3 != 0;
            Tokens arg = literal ? subject() : pattern(12, 25);
            Bytes w = wire(join(arg));
            expectResult(_zinqSublist_Get(tree_, w.data()), arg, false, literal);
            expectResult(_zinqSublist_GetNarrow(tree_, w.data()), arg, true, true);
        }
    }

    void expectAllAndLiterals()
    {
        std::vector<void *> want, got = itemsOf(_zinqSublist_All(tree_));
        for (const auto &[path, n] : nodes_) {
            want.insert(want.end(), n.items.begin(), n.items.end());
            // The node's own array, in its order.
            EXPECT_EQ(itemsOf(_zinqSublist_GetLiteral(tree_, wire(path).data())), n.items) << path;
        }
        EXPECT_EQ(_zinqSublist_Count(tree_), want.size());
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
    }

private:
    static constexpr int kShort = 700;

    struct Node {
        Tokens pattern;
        std::vector<void *> items;  // the node's item array as the tree must hold it
    };

    // The nodes that hold items, in path order.
    void findLive()
    {
        live_.clear();
        for (const auto &[path, n] : nodes_)
            if (!n.items.empty()) live_.push_back(&n);
    }

    // A literal token: few at the first position, so that the levels below are large.
    std::string token(size_t position)
    {
        if (position == 0) return "r" + std::to_string(rng_() % 4);
        if (rng_() % 4 == 0) return vocabulary_[kShort + rng_() % (vocabulary_.size() - kShort)];
        return vocabulary_[rng_() % (position == 1 ? kShort : 30)];
    }

    Tokens pattern(size_t maxTokens, unsigned wildPercent)
    {
        for (;;) {
            size_t n = 1 + rng_() % (rng_() % 4 == 0 ? maxTokens : 4);
            Tokens p;
            for (size_t i = 0; i < n; ++i)
                p.push_back(rng_() % 100 < wildPercent ? "*" : token(i));
            if (rng_() % 100 < wildPercent) p.back() = ">";
            if (wireSize(p) <= ZINQ_SUBJECT_MAX_TOTAL) return p;
        }
    }

    // A literal subject that some registration matches, or now and then any.
    Tokens subject()
    {
        if (live_.empty() || rng_() % 4 == 0) return pattern(14, 0);
        for (;;) {
            const Tokens &r = live_[rng_() % live_.size()]->pattern;
            Tokens s;
            for (size_t i = 0; i < r.size(); ++i) {
                if (r[i] != ">") {
                    s.push_back(r[i] == "*" ? token(i) : r[i]);
                    continue;
                }
                for (size_t k = 0, extra = 1 + rng_() % 3; k < extra; ++k) s.push_back(token(i + k));
            }
            if (wireSize(s) <= ZINQ_SUBJECT_MAX_TOTAL) return s;
        }
    }

    // The item array's own removal: the last item takes the first match's place.
    static void dropItem(std::vector<void *> &model, void *item)
    {
        auto it = std::find(model.begin(), model.end(), item);
        ASSERT_NE(it, model.end());
        *it = model.back();
        model.pop_back();
    }

    void expectResult(_zinqDpa result, const Tokens &arg, bool narrow, bool ordered)
    {
        std::vector<std::pair<std::vector<int>, const Node *>> hits;
        for (const Node *n : live_)
            if (narrow ? covers(n->pattern, arg) : share(n->pattern, arg))
                hits.push_back({walkOrder(n->pattern, arg.size(), narrow), n});
        std::sort(hits.begin(), hits.end());
        std::vector<void *> want, got = itemsOf(result);
        for (const auto &h : hits) want.insert(want.end(), h.second->items.begin(), h.second->items.end());
        if (!ordered) {
            std::sort(want.begin(), want.end());
            std::sort(got.begin(), got.end());
        }
        EXPECT_EQ(got, want) << (narrow ? "GetNarrow " : "Get ") << join(arg);
    }

    _zinqSublist tree_;
    std::mt19937 rng_;
    std::vector<std::string> vocabulary_;
    std::map<std::string, Node> nodes_;  // registered path -> its node
    std::vector<const Node *> live_;     // the nodes holding items, for one round of queries
    char items_[40];
};

TEST_P(SublistTest, LargeTreesAgreeWithTheModel)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    LargeTree t(tree, seed);
    t.insert(2000);
    t.query(200);
    t.expectAllAndLiterals();
    // Removals move slots back along their probe runs; re-insertions fill the gaps.
    t.remove(60);
    t.query(100);
    t.insert(1000);
    t.query(100);
    t.enumerateRemoving();
    t.query(100);
    t.expectAllAndLiterals();
    t.remove(100);
    EXPECT_EQ(_zinqSublist_Count(tree), 0u);
    EXPECT_EQ(tree->root->nodes.nU, 0u);
}

// A received subject may hold a token of no characters; it is one token like any other.
TEST_P(SublistTest, EmptyTokensOfReceivedSubjects)
{
    const Bytes empty = {0, 5, 1, 2, 0};          // ""
    const Bytes twoEmpty = {0, 7, 2, 2, 0, 2, 0}; // "."
    const Bytes aEmpty = {0, 7, 2, 3, 'A', 0, 2, 0};
    for (const char *s : {"*", ">", "A.*", "A"}) ASSERT_TRUE(insert(s));
    EXPECT_EQ(texts(_zinqSublist_Get(tree, empty.data())), (std::vector<std::string>{">", "*"}));
    EXPECT_EQ(texts(_zinqSublist_Get(tree, twoEmpty.data())), (std::vector<std::string>{">"}));
    EXPECT_EQ(texts(_zinqSublist_Get(tree, aEmpty.data())), (std::vector<std::string>{">", "A.*"}));
    ASSERT_TRUE(_zinqSublist_Insert(tree, empty.data(), const_cast<char *>("empty")));
    EXPECT_EQ(texts(_zinqSublist_GetLiteral(tree, empty.data())),
              (std::vector<std::string>{"empty"}));
    EXPECT_EQ(texts(_zinqSublist_Get(tree, empty.data())),
              (std::vector<std::string>{">", "empty", "*"}));
    EXPECT_EQ(_zinqSublist_Remove(tree, empty.data(), nullptr), 1u);
    EXPECT_EQ(_zinqSublist_GetLiteral(tree, empty.data()), nullptr);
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

    // Tokens kept in their node, copied to the token pool (24 to 32 bytes with the NUL) and
    // to the heap, wildcards, shared prefixes, levels of every array size, several items per
    // subject.
    std::mt19937 rng(7);
    const std::string pooledToken(26, 'P');
    const std::string heapToken(40, 'L');
    std::vector<std::pair<Bytes, void *>> regs;
    static char items[8];
    for (int i = 0; i < 600; ++i) {
        std::string s;
        int n = 1 + static_cast<int>(rng() % 5);
        for (int k = 0; k < n; ++k) {
            if (k) s += '.';
            unsigned r = rng() % 16;
            s += r == 0   ? heapToken
                 : r == 1 ? pooledToken
                 : r == 2 ? std::string("*")
                          : "t" + std::to_string(rng() % (3 + k * 3));
        }
        if (rng() % 5 == 0) s += ".>";
        regs.push_back({wire(s), &items[rng() % 8]});
        ASSERT_TRUE(_zinqSublist_Insert(a, regs.back().first.data(), regs.back().second));
        ASSERT_TRUE(_zinqSublist_Insert(b, regs.back().first.data(), regs.back().second));
    }
    for (int i = 0; i < ZINQSUBLIST_POOL_COUNT; ++i)
        EXPECT_GT(inUse(pools[i]), baseline[i]) << "pool " << i;

    std::shuffle(regs.begin(), regs.end(), rng);
    for (const auto &r : regs) ASSERT_EQ(_zinqSublist_Remove(a, r.first.data(), r.second), 1u);
    EXPECT_EQ(_zinqSublist_Count(a), 0u);
    // Tree b still holds all its registrations.
    EXPECT_EQ(_zinqSublist_Count(b), regs.size());
    _zinqSublist_Destroy(b);
    // Only a's root level is left, with the slot array it grew into (arrays never shrink):
    // a chunk of the pool of its size, or heap memory.
    const std::map<zinq_u32, int> poolOfSize = {{4, ZINQSUBLIST_HASH_SLOT_POOL},
                                               {8, ZINQSUBLIST_HASH_ENTRY_POOL},
                                               {16, ZINQSUBLIST_HASH_POOL}};
    auto rootArray = poolOfSize.find(a->root->nodes.mask + 1);
    for (int i = 0; i < ZINQSUBLIST_POOL_COUNT; ++i) {
        zinq_u64 expected = baseline[i] / 2;
        if (rootArray != poolOfSize.end() && rootArray->second == i) ++expected;
        EXPECT_EQ(inUse(pools[i]), expected) << "pool " << i;
    }
    _zinqSublist_Destroy(a);
    for (int i = 0; i < ZINQSUBLIST_POOL_COUNT; ++i) EXPECT_EQ(inUse(pools[i]), 0u) << "pool " << i;
    _zinqSublist_DestroyPools(pools);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
