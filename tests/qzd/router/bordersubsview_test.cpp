// The border part of the subscription display over synthetic entries: which entries a subject
// shows and the lines each part of an entry writes.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qzd/router/border.h"
#include "qzd/router/bordersubsview.h"
#include "borderworld.h"

namespace ZINQ_TEST_UNIT {

namespace {

using namespace qzrd;
using namespace qzrd::border;

struct ViewWorld : bordertest::BorderWorld {
    std::set<std::string> liveInstances{"f:west:R"};

    ZoneRec *zone(const std::string &name) { return BorderWorld::zone(name, "i:/br:R:" + name); }
    std::vector<std::string> show(const std::string &subject)
    {
        return displaySubscriptions(bd, subject, [this](const std::string &t) { return liveInstances.count(t) != 0; });
    }
};

TEST(BorderSubscriptionDisplay, EachEntryTheSubjectCanMatchWritesWhatItReceivedImportsSentAndSubscribed)
{
    ViewWorld w;
    ZoneRec *home = w.zone("home"), *far = w.zone("far");
    // Peers entered in an order their names do not have: the lines go by name.
    BorderRouterRec *q = w.br(far, "i:/br:Q:far"), *p = w.br(far, "i:/br:P:far");
    BorderSubscriptionRec *ab = findBorderSubscription(w.bd, "a.b", true);
    ab->received["src"][q] = 1;
    ab->received["src"][p] = 1;
    ab->received[home->localKey][home->own] = 0;
    ab->importer["src"][home->own] = 0;
    ab->sent["src"][q] = 2;
    ab->sent["src"][p] = 3;
    ab->instances = {"f:west:R", "f:gone:R"};
    BorderSubscriptionRec *any = findBorderSubscription(w.bd, "a.>", true);
    any->sent["other"][p] = 1;
    BorderSubscriptionRec *cd = findBorderSubscription(w.bd, "c.d", true);
    cd->received["src"][q] = 1;

    const std::vector<std::string> anyLines = {
        "1: Subject [a.>]: sent subscription for other through i:/br:P:far.",
    };
    const std::vector<std::string> abLines = {
        "1: Subject [a.b]: received subscription for l:home from i:/br:R:home.",
        "1: Subject [a.b]: received subscription for src from i:/br:P:far.",
        "1: Subject [a.b]: received subscription for src from i:/br:Q:far.",
        "1: Subject [a.b]: best importer in home from src.",
        "1: Subject [a.b]: sent subscription for src through i:/br:P:far.",
        "1: Subject [a.b]: sent subscription for src through i:/br:Q:far.",
        // The instance that no longer resolves is named in a line of its own, and shown.
        "unknown instance f:gone:R.",
        "1: Subject [a.b]: sent subscription to instance f:gone:R.",
        "1: Subject [a.b]: sent subscription to instance f:west:R.",
    };
    const std::vector<std::string> cdLines = {
        "1: Subject [c.d]: received subscription for src from i:/br:Q:far.",
    };
    auto join = [](std::initializer_list<const std::vector<std::string> *> parts) {
        std::vector<std::string> all;
        for (const auto *part : parts) all.insert(all.end(), part->begin(), part->end());
        return all;
    };
    const struct {
        std::string subject;
        std::vector<std::string> lines;
    } cases[] = {
        {">", join({&anyLines, &abLines, &cdLines})},
        {"a.b", join({&anyLines, &abLines})},
        {"a.*", join({&anyLines, &abLines})}, // the display's subject is a pattern too
        {"a.b.c", join({&anyLines})},
        {"c.*", join({&cdLines})},
        {"x", {}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> got = w.show(c.subject);
        ASSERT_FALSE(got.empty()) << c.subject;
        EXPECT_EQ(got.front(), "Subscription State for " + c.subject + ":");
        got.erase(got.begin());
        // The source position of the unresolved instance's line is the code's own.
        for (std::string &line : got)
            if (const size_t at = line.find(": unknown instance "); at != std::string::npos) line = line.substr(at + 2);
        EXPECT_EQ(got, c.lines) << c.subject;
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
