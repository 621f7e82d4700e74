// The seeds of the fuzz target ft_message (tests/corpus/ft_message/) are what a member sends: a
// START with its parameters and a heartbeat, taken from a member on the intra-process transport,
// with a fixed reply subject in place of its inbox (plain, and wrapped as the routers wrap it).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "libqz/runtime/runtime_support.h"
#include "libqzft/ftkit.h"
#include "support/seeds.h"

#ifndef ZINQ_SOURCE_DIR
#error "ZINQ_SOURCE_DIR must name the source tree"
#endif

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::OpenLibrary;
using zinqtest::waitFor;

// Copies of the messages heard, by send subject.
struct Kept {
    std::mutex mutex;
    std::vector<std::pair<std::string, zinqMsg>> messages;
    ~Kept()
    {
        for (auto &[subject, m] : messages) zinqMsg_Destroy(m);
    }
    static void onMessage(zinqEvent, zinqMsg m, void *closure)
    {
        auto *self = static_cast<Kept *>(closure);
        const char *subject = nullptr;
        zinqMsg_GetSendSubject(m, &subject);
        zinqMsg copy = nullptr;
        if (subject == nullptr || zinqMsg_CreateCopy(m, &copy) != ZINQ_OK) return;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->messages.emplace_back(subject, copy);
    }
    zinqMsg first(const std::string &subject)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto &[s, m] : messages)
            if (s == subject) return m;
        return nullptr;
    }
};

void noCallbacks(zinqftMember, const char *, zinqftAction, void *) {}

using FtSeeds = OpenLibrary;

TEST_F(FtSeeds, FuzzSeedsAreWhatAMemberSends)
{
    constexpr zinqTransport kProcess = ZINQ_ID_PROCESS_TRANSPORT;
    Kept kept;
    zinqtest::Listening listening;
    listening.listen(kProcess, "_QZFT.>", Kept::onMessage, &kept);
    fttest::DispatchThread thread;
    zinqftMember m = 0;
    ASSERT_EQ(zinqftMember_Create(&m, thread.queue, noCallbacks, kProcess, "SEED", 30, 1, 0.2, 0.6,
                                  1.5, nullptr),
              ZINQ_OK);
    ASSERT_TRUE(waitFor([&] { return kept.first("_QZFT.ACTIVE_HB.SEED") != nullptr; }));
    ASSERT_EQ(zinqftMember_Destroy(m), ZINQ_OK);

    const std::string inbox = "_INBOX.7F000001.P1F40.5E1.4";
    struct Seed {
        const char *name, *subject;
        std::string reply;
    };
    const Seed seeds[] = {
        {"start", "_QZFT.START.SEED", inbox},
        {"heartbeat", "_QZFT.ACTIVE_HB.SEED", inbox},
        {"routed", "_QZFT.ACTIVE_HB.SEED", "_INBOX.0A000001.ROUTED.1.LAN." + inbox},
    };
    const std::string root = std::string(ZINQ_SOURCE_DIR) + "/tests/corpus/ft_message/";
    for (const Seed &seed : seeds) {
        zinqMsg sent = kept.first(seed.subject);
        ASSERT_NE(sent, nullptr) << seed.name;
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_CreateCopy(sent, &m), ZINQ_OK);
        // A delivered copy keeps its fields; the subjects are set as the sender's were.
        ASSERT_EQ(zinqMsg_SetSendSubject(m, seed.subject), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetReplySubject(m, seed.reply.c_str()), ZINQ_OK);
        zinqtest::expectSeed(root + seed.name, zinqtest::envelopeBytes(m));
        zinqMsg_Destroy(m);
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
