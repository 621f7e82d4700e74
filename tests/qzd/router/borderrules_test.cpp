// The export rules of a border router: the configuration operation's answers, record 1004 byte
// for byte as rules gain and lose destinations, the replay that keeps the records' ids (and
// checks what it reads), the removal of an interface, the default inbox exports of an
// interface added as a border one, and a store that refuses a write. Last, one routing daemon
// that replays its rules over a restart and leaves their records alone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "libqz/store/recfile.h"
#include "qzd/router/borderrules.h"
#include "qzd/router/config.h"
#include "support/child.h"
#include "support/daemon.h"
#include "support/ports.h"
#include "zinq/msg.h"
#include "routerkit.h"

namespace ZINQ_TEST_UNIT {

namespace {

using qzrd::RoutingConfig;
using zinqtest::waitFor;
using qzrd::border::ExportRule;
using qzrd::border::ExportRules;

constexpr zinq_u32 kRuleRecord = 1004;

struct StoredRecord {
    zinq_u64 id;
    zinq_u32 type;
    std::vector<zinq_u8> bytes;
    bool operator==(const StoredRecord &) const = default;
};

std::vector<StoredRecord> records(_zinqDr dr, zinq_u32 onlyType = 0)
{
    std::vector<StoredRecord> out;
    _zinqDr_Scan(
        dr,
        [](_zinqDr d, zinq_u64 id, zinq_u32 size, zinq_u32 type, void *closure) -> void * {
            StoredRecord r{id, type, std::vector<zinq_u8>(size)};
            _zinqDr_Get(d, id, r.bytes.data(), size);
            static_cast<std::vector<StoredRecord> *>(closure)->push_back(std::move(r));
            return nullptr;
        },
        &out);
    if (onlyType != 0) std::erase_if(out, [&](const StoredRecord &r) { return r.type != onlyType; });
    return out;
}

// A record image made here field by field with the message calls, apart from the writer.
struct Image {
    zinqMsg m = nullptr;
    Image() { EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK); }
    ~Image() { zinqMsg_Destroy(m); }
    Image(const Image &) = delete;
    Image &str(const char *n, const char *v)
    {
        EXPECT_EQ(zinqMsg_AddStringEx(m, n, v, 0), ZINQ_OK);
        return *this;
    }
    Image &u32(const char *n, zinq_u32 v)
    {
        EXPECT_EQ(zinqMsg_AddU32Ex(m, n, v, 0), ZINQ_OK);
        return *this;
    }
    Image &msg(const char *n, const Image &inner)
    {
        EXPECT_EQ(zinqMsg_AddMsgEx(m, n, inner.m, 0), ZINQ_OK);
        return *this;
    }
    // A destination as the record holds it.
    Image &to(const char *name, bool localOnly)
    {
        Image d;
        d.str(nullptr, name);
        if (localOnly) d.u32("locl", 1);
        return msg(nullptr, d);
    }
    std::vector<zinq_u8> bytes() const
    {
        const void *p = nullptr;
        zinq_u32 size = 0;
        EXPECT_EQ(zinqMsg_GetAsBytes(m, &p), ZINQ_OK);
        EXPECT_EQ(zinqMsg_GetByteSize(m, &size), ZINQ_OK);
        const auto *b = static_cast<const zinq_u8 *>(p);
        return {b, b + size};
    }
};

// (from, to, subject, local-only) of every rule, in the table's order.
using Flat = std::vector<std::tuple<std::string, std::string, std::string, bool>>;

Flat flat(const ExportRules &rules)
{
    Flat out;
    rules.forEachRule([&](const std::string &from, const ExportRule &r) {
        for (size_t i = 0; i < r.to.size(); ++i) out.emplace_back(from, r.to[i], r.subject, r.localOnly[i]);
    });
    return out;
}

class BorderRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        open();
        char err[256];
        ASSERT_EQ(qzrd::addInstance(c(), "BR", 1, err, sizeof err), ZINQ_OK) << err;
        for (const char *n : {"F", "T1", "T2"}) neighbor(n);
        ASSERT_EQ(qzrd::addLocal(c(), "BR", "L", "7500", "127.0.0.1", 0, 1, err, sizeof err), ZINQ_OK) << err;
        configLines_.clear();
    }
    void TearDown() override { close(); }

    void open()
    {
        ASSERT_EQ(_zinqDr_Open(&store_, dir_.file("store").c_str(), ZINQDR_CREATE), ZINQ_OK);
        rules_ = std::make_unique<ExportRules>();
        config_ = std::make_unique<RoutingConfig>();
        config_->store = store_;
        config_->idle = true;
        config_->logs.log = [this](const std::string &ctx, const std::string &text) {
            lines_.push_back(ctx + ": " + text);
        };
        config_->logs.configLog = [this](const std::string &ctx, const std::string &text) {
            configLines_.push_back(ctx.empty() ? text : ctx + ": " + text);
        };
        config_->apply.exportRules = [this] { return rules_.get(); };
        config_->apply.exportRulesChanged = [this](int code) { sweeps_.push_back(code); };
    }
    void close()
    {
        if (store_ != nullptr) _zinqDr_Close(store_);
        store_ = nullptr;
    }
    void restart()
    {
        close();
        open();
        config_->store = nullptr;
        ASSERT_EQ(qzrd::replay(*config_, store_), ZINQ_OK);
        config_->store = store_;
    }
    void neighbor(const char *name, zinq_bool border = ZINQ_FALSE)
    {
        char err[256];
        ASSERT_EQ(qzrd::addNeighbor(c(), "BR", name, nullptr, 0, nullptr, htons(7400), 1, 0, nullptr, 0,
                                    border, err, sizeof err),
                  ZINQ_OK)
            << err;
    }
    zinq_status rule(const char *from, const char *to, const char *subject, bool add = true,
                     bool localOnly = false)
    {
        return qzrd::addOrRemoveBorderExportSubject(c(), "BR", from, to, subject, add ? ZINQ_TRUE : ZINQ_FALSE,
                                                    localOnly ? ZINQ_TRUE : ZINQ_FALSE, 0, err_, sizeof err_);
    }

    RoutingConfig &c() { return *config_; }
    ExportRules &rules() { return *rules_; }

    zinqtest::TempDir dir_;
    _zinqDr store_ = nullptr;
    std::unique_ptr<ExportRules> rules_;
    std::unique_ptr<RoutingConfig> config_;
    std::vector<std::string> lines_, configLines_;
    std::vector<int> sweeps_;
    char err_[256] = "";
};

// Each case runs on what the cases above it left: its status, the refusal's text, the line
// the configuration log gets, and whether the store changed.
TEST_F(BorderRules, TheOperationAnswersEachCaseWithItsStatusAndItsText)
{
    struct Case {
        const char *what;
        const char *instance, *from, *to, *subject;
        bool add, localOnly;
        zinq_status status;
        const char *error;   // the caller's buffer
        const char *logged;  // the configuration log's last line ("" none)
        bool written;
    };
    const Case cases[] = {
        {"same ends", "BR", "F", "F", "x.>", true, false, ZINQ_INVALID_ARG, "'From' and 'To' must be different.",
         "'From' and 'To' must be different.", false},
        {"unknown from", "BR", "X", "T1", "x.>", true, false, ZINQ_INVALID_ARG,
         "Attempting to configure policy for unknown interface 'X'.",
         "Attempting to configure policy for unknown interface 'X'.", false},
        {"unknown to", "BR", "F", "Y", "x.>", true, false, ZINQ_INVALID_ARG,
         "Attempting to configure policy for unknown interface 'Y'.",
         "Attempting to configure policy for unknown interface 'Y'.", false},
        {"no such instance", "RX", "F", "T1", "x.>", true, false, ZINQ_NOT_FOUND, "", "", false},
        {"bad subject", "BR", "F", "T1", "x..y", true, false, ZINQ_INVALID_SUBJECT, "", "", false},
        {"empty subject", "BR", "F", "T1", "", true, false, ZINQ_INVALID_SUBJECT, "", "", false},
        {"added", "BR", "F", "T1", "x.>", true, false, ZINQ_OK, "",
         "BR: Allow forwarding of data on subject 'x.>' from 'F' to 'T1'.", true},
        {"added again", "BR", "F", "T1", "x.>", true, true, ZINQ_ALREADY_EXISTS, "", "", false},
        {"local-only", "BR", "F", "L", "x.>", true, true, ZINQ_OK, "",
         "BR: Allow forwarding of data on subject 'x.>' from 'F' to 'L', if it has not crossed a border yet.",
         true},
        {"remove absent destination", "BR", "F", "T2", "x.>", false, false, ZINQ_NOT_FOUND, "", "", false},
        {"remove absent subject", "BR", "F", "T1", "x.*", false, false, ZINQ_NOT_FOUND, "", "", false},
        {"remove absent from", "BR", "T2", "T1", "x.>", false, false, ZINQ_NOT_FOUND, "", "", false},
        {"remove bad subject", "BR", "F", "T1", "x..y", false, false, ZINQ_INVALID_SUBJECT, "", "", false},
        {"removed", "BR", "F", "T1", "x.>", false, false, ZINQ_OK, "",
         "BR: No longer allow forwarding of data on subject 'x.>' from 'F' to 'T1'.", true},
        {"removed again", "BR", "F", "T1", "x.>", false, false, ZINQ_NOT_FOUND, "", "", false},
    };
    for (const Case &k : cases) {
        const auto before = records(store_);
        configLines_.clear();
        snprintf(err_, sizeof err_, "stale");
        EXPECT_EQ(qzrd::addOrRemoveBorderExportSubject(c(), k.instance, k.from, k.to, k.subject,
                                                       k.add ? ZINQ_TRUE : ZINQ_FALSE,
                                                       k.localOnly ? ZINQ_TRUE : ZINQ_FALSE, 0, err_, sizeof err_),
                  k.status)
            << k.what;
        EXPECT_STREQ(err_, k.error) << k.what;
        EXPECT_EQ(configLines_.empty() ? "" : configLines_.back(), k.logged) << k.what;
        EXPECT_EQ(records(store_) != before, k.written) << k.what;
    }
    EXPECT_EQ(flat(rules()), (Flat{{"F", "L", "x.>", true}}));
    // The name paths were asked to look again after each change: two adds, one removal.
    EXPECT_EQ(sweeps_, (std::vector<int>{4, 4, 5}));
}

// (F,T1,S) and (F,T2,S) are one record with a message per destination in order; a removal
// rewrites that record, the last destination moving into the removed one's place with its
// local-only mark; the last removal deletes it and forgets F.
TEST_F(BorderRules, OneRecordHoldsEveryDestinationOfASubjectInOrder)
{
    ASSERT_EQ(rule("F", "T1", "a.*"), ZINQ_OK) << err_;
    ASSERT_EQ(rule("F", "T2", "a.*", true, true), ZINQ_OK) << err_;
    auto stored = records(store_, kRuleRecord);
    ASSERT_EQ(stored.size(), 1u);
    const zinq_u64 id = stored[0].id;
    {
        Image want;
        want.str("inst", "BR").str("esubj", "a.*").str("nnam", "F").to("T1", false).to("T2", true);
        EXPECT_EQ(stored[0].bytes, want.bytes());
    }
    ASSERT_EQ(rule("F", "T1", "a.*", false), ZINQ_OK) << err_;
    ASSERT_EQ(rule("F", "L", "a.*"), ZINQ_OK) << err_;
    stored = records(store_, kRuleRecord);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, id);
    {
        Image want;
        want.str("inst", "BR").str("esubj", "a.*").str("nnam", "F").to("T2", true).to("L", false);
        EXPECT_EQ(stored[0].bytes, want.bytes());
    }
    // Another subject of F is a record of its own.
    ASSERT_EQ(rule("F", "T1", "b"), ZINQ_OK) << err_;
    EXPECT_EQ(records(store_, kRuleRecord).size(), 2u);
    ASSERT_EQ(rule("F", "T2", "a.*", false), ZINQ_OK) << err_;
    ASSERT_EQ(rule("F", "L", "a.*", false), ZINQ_OK) << err_;
    stored = records(store_, kRuleRecord);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0].id, id);
    EXPECT_EQ(flat(rules()), (Flat{{"F", "T1", "b", false}}));
    ASSERT_EQ(rule("F", "T1", "b", false), ZINQ_OK) << err_;
    EXPECT_TRUE(records(store_, kRuleRecord).empty());
    EXPECT_TRUE(rules().empty());
}

// A restart replays every rule into the record it came from, and writes nothing; rules that
// name interfaces the instance does not have are kept too. A change afterwards rewrites the
// same record.
TEST_F(BorderRules, ARestartReplaysTheRulesIntoTheirOwnRecords)
{
    ASSERT_EQ(rule("F", "T1", "a.>", true, true), ZINQ_OK) << err_;
    ASSERT_EQ(rule("F", "T2", "a.>"), ZINQ_OK) << err_;
    ASSERT_EQ(rule("T2", "L", "b"), ZINQ_OK) << err_;
    // A record naming interfaces gone before the rule could be taken off them.
    {
        Image gone;
        gone.str("inst", "BR").str("esubj", "c.*").str("nnam", "Gone").to("Away", true).to("F", false);
        const auto bytes = gone.bytes();
        zinq_u64 id = 0;
        ASSERT_EQ(_zinqDr_Append(store_, &id, bytes.data(), static_cast<zinq_u32>(bytes.size()), kRuleRecord),
                  ZINQ_OK);
    }
    const auto before = records(store_);
    const auto rulesBefore = records(store_, kRuleRecord);
    restart();
    EXPECT_EQ(records(store_), before) << "the replay writes nothing";
    EXPECT_EQ(flat(rules()), (Flat{{"F", "T1", "a.>", true},
                                   {"F", "T2", "a.>", false},
                                   {"Gone", "Away", "c.*", true},
                                   {"Gone", "F", "c.*", false},
                                   {"T2", "L", "b", false}}));
    std::set<zinq_u64> ids, stored;
    rules().forEachRule([&](const std::string &, const ExportRule &r) { ids.insert(r.recordId); });
    for (const auto &r : rulesBefore) stored.insert(r.id);
    EXPECT_EQ(ids, stored);
    EXPECT_TRUE(lines_.empty()) << lines_.front();
    // Taking one destination off rewrites that rule's record, under its id.
    zinq_u64 goneId = 0;
    rules().forEach("Gone", [&](const ExportRule &r) { goneId = r.recordId; });
    ASSERT_EQ(rule("Gone", "Away", "c.*", false), ZINQ_OK) << err_;
    const auto after = records(store_, kRuleRecord);
    std::set<zinq_u64> idsAfter;
    for (const auto &r : after) idsAfter.insert(r.id);
    EXPECT_EQ(idsAfter, stored);
    Image want;
    want.str("inst", "BR").str("esubj", "c.*").str("nnam", "Gone").to("F", false);
    const auto gone = std::find_if(after.begin(), after.end(), [&](const StoredRecord &r) { return r.id == goneId; });
    ASSERT_NE(gone, after.end());
    EXPECT_EQ(gone->bytes, want.bytes());
}

// What the replay reads is checked: a record it cannot use is logged and skipped, never an
// abort, and the good records beside it replay.
TEST_F(BorderRules, ARuleRecordThatDoesNotReadIsLoggedAndSkipped)
{
    auto withDestination = [](Image &i, const char *to) -> Image & { return i.to(to, false); };
    struct Bad {
        const char *what;
        std::function<void(Image &)> make;
        zinq_status status; // in the log line; ZINQ_OK: not looked at
    };
    const Bad bad[] = {
        {"no inst", [&](Image &i) { withDestination(i.str("esubj", "a").str("nnam", "F"), "T1"); }, ZINQ_NOT_FOUND},
        {"no esubj", [&](Image &i) { withDestination(i.str("inst", "BR").str("nnam", "F"), "T1"); }, ZINQ_NOT_FOUND},
        {"no nnam", [&](Image &i) { withDestination(i.str("inst", "BR").str("esubj", "a"), "T1"); }, ZINQ_NOT_FOUND},
        {"nnam a number", [&](Image &i) { withDestination(i.str("inst", "BR").str("esubj", "a").u32("nnam", 7), "T1"); },
         ZINQ_NOT_FOUND},
        {"destination a number",
         [&](Image &i) {
             Image d;
             d.u32(nullptr, 7);
             i.str("inst", "BR").str("esubj", "a").str("nnam", "F").msg(nullptr, d);
         },
         ZINQ_OK},
        {"destination without a name",
         [&](Image &i) {
             Image d;
             d.u32("locl", 1);
             i.str("inst", "BR").str("esubj", "a").str("nnam", "F").msg(nullptr, d);
         },
         ZINQ_OK},
        {"destination with a blank", [&](Image &i) { withDestination(i.str("inst", "BR").str("esubj", "a").str("nnam", "F"), "T 1"); },
         ZINQ_OK},
        {"from with a blank", [&](Image &i) { withDestination(i.str("inst", "BR").str("esubj", "a").str("nnam", "F 1"), "T1"); },
         ZINQ_OK},
        {"bad subject", [&](Image &i) { withDestination(i.str("inst", "BR").str("esubj", "a..b").str("nnam", "F"), "T1"); },
         ZINQ_OK},
        {"from and to the same", [&](Image &i) { withDestination(i.str("inst", "BR").str("esubj", "a").str("nnam", "F"), "F"); },
         ZINQ_OK},
        {"another instance", [&](Image &i) { withDestination(i.str("inst", "RX").str("esubj", "a").str("nnam", "F"), "T1"); },
         ZINQ_NOT_FOUND},
    };
    for (const Bad &b : bad) {
        Image i;
        b.make(i);
        const auto bytes = i.bytes();
        zinq_u64 id = 0;
        ASSERT_EQ(_zinqDr_Append(store_, &id, bytes.data(), static_cast<zinq_u32>(bytes.size()), kRuleRecord),
                  ZINQ_OK)
            << b.what;
    }
    ASSERT_EQ(rule("F", "T1", "good"), ZINQ_OK) << err_;
    restart();
    EXPECT_EQ(flat(rules()), (Flat{{"F", "T1", "good", false}}));
    size_t failures = 0;
    for (const std::string &line : lines_)
        if (line.find("Failure processing configuration record: ") != std::string::npos &&
            line.find(". Ignoring record.") != std::string::npos)
            ++failures;
    EXPECT_EQ(failures, std::size(bad)) << ::testing::PrintToString(lines_);
    for (const Bad &b : bad) {
        if (b.status == ZINQ_OK) continue;
        EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                                std::string("Router Undefined: Failure processing configuration record: ") +
                                    zinqStatus_GetText(b.status) + ". Ignoring record."),
                      lines_.end())
                << b.what << ::testing::PrintToString(lines_);
    }
}

// Removing a neighbor or a local network takes every rule from it and every destination of it
// off, records included, and leaves the rules between the other interfaces alone.
TEST_F(BorderRules, RemovingAnInterfaceTakesItsRulesBothWaysAndNoOthers)
{
    const std::tuple<const char *, const char *, const char *> made[] = {
        {"F", "T1", "a"}, {"T1", "F", "a"}, {"T1", "T2", "b"}, {"F", "T2", "b"}, {"T2", "F", "c"},
        {"L", "F", "d"},  {"F", "L", "a"},  {"T2", "T1", "a"}, {"T2", "L", "e"},
    };
    for (const auto &[from, to, subject] : made) ASSERT_EQ(rule(from, to, subject), ZINQ_OK) << err_;
    ASSERT_EQ(qzrd::removeNeighbor(c(), "BR", "T1"), ZINQ_OK);
    const Flat left{{"F", "L", "a", false}, {"F", "T2", "b", false}, {"L", "F", "d", false},
                    {"T2", "F", "c", false}, {"T2", "L", "e", false}};
    EXPECT_EQ(flat(rules()), left);
    EXPECT_EQ(records(store_, kRuleRecord).size(), 5u);
    ASSERT_EQ(qzrd::removeLocal(c(), "BR", "L"), ZINQ_OK);
    EXPECT_EQ(flat(rules()), (Flat{{"F", "T2", "b", false}, {"T2", "F", "c", false}}));
    // What the store holds is what runs.
    restart();
    EXPECT_EQ(flat(rules()), (Flat{{"F", "T2", "b", false}, {"T2", "F", "c", false}}));
}

// An interface added as a border one may answer requests: "_INBOX.>" goes both ways between
// it and each other neighbor and local network, a rule there already counting as made. One
// added otherwise gets nothing.
TEST_F(BorderRules, ABorderInterfaceGetsInboxExportsBothWaysWithEachOther)
{
    ASSERT_EQ(rule("T1", "N", "_INBOX.>"), ZINQ_INVALID_ARG) << "N is not there yet";
    neighbor("N", ZINQ_TRUE);
    Flat want;
    for (const char *other : {"F", "T1", "T2", "L"}) {
        want.emplace_back("N", other, "_INBOX.>", false);
        want.emplace_back(other, "N", "_INBOX.>", false);
    }
    std::sort(want.begin(), want.end());
    Flat got = flat(rules());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    // One of the pair there already.
    ASSERT_EQ(rule("F", "T1", "_INBOX.>"), ZINQ_OK) << err_;
    char err[256];
    ASSERT_EQ(qzrd::addLocal(c(), "BR", "M", "7501", "127.0.0.1", 0, 1, ZINQ_TRUE, err, sizeof err), ZINQ_OK) << err;
    for (const char *other : {"F", "T1", "T2", "L", "N"}) {
        want.emplace_back("M", other, "_INBOX.>", false);
        want.emplace_back(other, "M", "_INBOX.>", false);
    }
    want.emplace_back("F", "T1", "_INBOX.>", false);
    std::sort(want.begin(), want.end());
    got = flat(rules());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    neighbor("P");
    ASSERT_EQ(qzrd::addLocal(c(), "BR", "Q", "7502", "127.0.0.1", 0, 1, ZINQ_FALSE, err, sizeof err), ZINQ_OK) << err;
    got = flat(rules());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    // One record per (from, subject) holds them, as the restart shows.
    restart();
    got = flat(rules());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
}

// A write the store refuses leaves the running rules as the store has them: an add is taken
// back, a removal put back, each with its text and the store's status.
TEST_F(BorderRules, AWriteTheStoreRefusesLeavesTheRulesAsTheStoreHasThem)
{
    ASSERT_EQ(rule("F", "T1", "a"), ZINQ_OK) << err_;
    ASSERT_EQ(rule("F", "T2", "a", true, true), ZINQ_OK) << err_;
    const Flat running{{"F", "T1", "a", false}, {"F", "T2", "a", true}};
    const auto before = records(store_);
    // A batch whose room is used up: every write after that fails.
    ASSERT_EQ(_zinqDr_BeginBatch(store_, 1, 1), ZINQ_OK);
    std::vector<zinq_u64> fillers;
    for (zinq_u64 id = 0; _zinqDr_Append(store_, &id, "x", 1, 9999) == ZINQ_OK;) fillers.push_back(id);
    ASSERT_FALSE(fillers.empty());
    const zinq_status refused = rule("F", "L", "a");
    EXPECT_NE(refused, ZINQ_OK);
    EXPECT_EQ(std::string(err_), std::string("Failure adding allowed subject 'a': ") + zinqStatus_GetText(refused));
    EXPECT_EQ(flat(rules()), running);
    EXPECT_NE(rule("F", "T2", "new"), ZINQ_OK) << "a new rule's append";
    EXPECT_EQ(flat(rules()), running);
    const zinq_status kept = rule("F", "T1", "a", false);
    EXPECT_NE(kept, ZINQ_OK);
    EXPECT_EQ(std::string(err_), std::string("Failure removing allowed subject 'a': ") + zinqStatus_GetText(kept));
    EXPECT_EQ(flat(rules()), running) << "back in its place, with its neighbor's local-only mark";
    ASSERT_EQ(_zinqDr_EndBatch(store_), ZINQ_OK);
    for (zinq_u64 id : fillers) ASSERT_EQ(_zinqDr_Delete(store_, id), ZINQ_OK);
    EXPECT_EQ(records(store_), before);
    restart();
    EXPECT_EQ(flat(rules()), running);
}

// The records of the routing configuration: instances, neighbors, local networks, rules.
std::vector<StoredRecord> routing(std::vector<StoredRecord> all)
{
    std::erase_if(all, [](const StoredRecord &r) { return r.type < 1000 || r.type > 1004 || r.type == 1003; });
    return all;
}

// One routing daemon with a border instance: the rules written through the configuration
// operations come back at its start and again after a restart, and its stops leave their
// records as they were.
TEST(BorderRulesDaemon, ADaemonReplaysItsRulesAndLeavesTheirRecordsAlone)
{
    routerkit::Router hub;
    const int other = zinqtest::unusedPort();
    std::vector<StoredRecord> stored;
    hub.configure([&](RoutingConfig &c) {
        ExportRules rules;
        c.apply.exportRules = [&] { return &rules; };
        char err[256];
        ASSERT_EQ(qzrd::addInstance(c, "hub", 1, err, sizeof err), ZINQ_OK) << err;
        for (const char *n : {"RA", "RB"})
            ASSERT_EQ(qzrd::addNeighbor(c, "hub", n, "127.0.0.1", htons(static_cast<zinq_u16>(other)), nullptr,
                                        htons(static_cast<zinq_u16>(hub.port)), 1, 0, nullptr, 0, ZINQ_TRUE, err,
                                        sizeof err),
                      ZINQ_OK)
                << err;
        ASSERT_EQ(qzrd::addOrRemoveBorderExportSubject(c, "hub", "RA", "RB", "x.>", ZINQ_TRUE, ZINQ_TRUE, 0, err,
                                                       sizeof err),
                  ZINQ_OK)
            << err;
        ASSERT_EQ(qzrd::addOrRemoveBorderExportSubject(c, "hub", "RB", "RA", "y", ZINQ_TRUE, ZINQ_FALSE, 0, err,
                                                       sizeof err),
                  ZINQ_OK)
            << err;
        stored = routing(records(c.store));
    });
    const std::string lines[] = {
        "Allow forwarding of data on subject '_INBOX.>' from 'RB' to 'RA'.",
        "Allow forwarding of data on subject '_INBOX.>' from 'RA' to 'RB'.",
        "Allow forwarding of data on subject 'x.>' from 'RA' to 'RB', if it has not crossed a border yet.",
        "Allow forwarding of data on subject 'y' from 'RB' to 'RA'.",
    };
    auto storeNow = [&] {
        _zinqDr dr = nullptr;
        EXPECT_EQ(_zinqDr_Open(&dr, hub.store.c_str(), 0), ZINQ_OK);
        auto now = routing(records(dr));
        _zinqDr_Close(dr);
        return now;
    };
    for (int run = 1; run <= 2; ++run) {
        hub.daemon->start();
        ASSERT_TRUE(hub.daemon->waitReady()) << hub.daemon->log();
        ASSERT_TRUE(hub.logHas("Border Routing Enabled.")) << hub.daemon->log();
        for (const std::string &line : lines)
            EXPECT_TRUE(waitFor([&] { return hub.count(line) == static_cast<size_t>(run); }, 30))
                << line << "\n" << hub.daemon->log();
        EXPECT_EQ(hub.count("Failure processing configuration record"), 0u) << hub.daemon->log();
        EXPECT_EQ(hub.daemon->stop(SIGTERM), 0) << hub.daemon->err();
        EXPECT_EQ(hub.daemon->err().find("Sanitizer"), std::string::npos) << hub.daemon->err();
        EXPECT_EQ(storeNow(), stored) << "run " << run;
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
