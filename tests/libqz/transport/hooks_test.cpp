// Transport hooks: send and delivery hooks that refuse or replace messages, the order of a
// long list, and hooks changed while their list runs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libqz/transport/hooks.h"
#include "libqz/runtime/runtime_support.h"
#include "support/fakedaemon.h"
#include "zinq/hooks.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::numbered;
using zinqtest::numberOf;
using zinqtest::OpenLibrary;
using zinqtest::sendNumbered;

// Dispatches with a zero timeout until a call returns something other than ZINQ_OK, so it handles
// what is queued without waiting for more. The tests call it before looking at calls.received,
// since receive runs from the queue's dispatch.
void drain(zinqQueue q)
{
    while (zinqQueue_TimedDispatch(q, 0) == ZINQ_OK) {
    }
}

// What the callbacks of one test recorded. Only note and rearrange add to hooks; refuse and
// replace leave no entry, so an empty list does not mean that no hook ran.
struct Calls {
    std::vector<int> hooks;        // the closures of the hooks called, in order
    std::vector<zinq_u32> received; // numbers the listener got
};
// The callbacks are plain functions and reach the running fixture through this pointer. SetUp
// points it at the fixture's calls before a hook or the listener can run.
Calls *gCalls;

// Records its number and lets the message pass: ZINQ_OK sends the run on to the next hook.
zinq_status note(zinqTransport, zinqMsg *, void *closure)
{
    // Undoes tag: the closure is a number in pointer form and is not dereferenced.
    gCalls->hooks.push_back(static_cast<int>(reinterpret_cast<intptr_t>(closure)));
    return ZINQ_OK;
}

// The status ends the run. For a send hook it also becomes the result of zinqTransport_Send.
zinq_status refuse(zinqTransport, zinqMsg *, void *) { return ZINQ_NOT_PERMITTED; }

// Puts a message numbered 99 in place of the one passed.
zinq_status replace(zinqTransport, zinqMsg *message, void *)
{
    // The subject is carried over so that the replacement still matches the listener on "H". The
    // passed message is not destroyed here, because the sender goes on to read and destroy it.
    const char *subject = nullptr;
    EXPECT_EQ(zinqMsg_GetSendSubject(*message, &subject), ZINQ_OK);
    *message = numbered(subject, 99);
    return ZINQ_OK;
}

void receive(zinqEvent, zinqMsg m, void *) { gCalls->received.push_back(numberOf(m)); }

// Goes through intptr_t so that the integer has the width of a pointer before the cast. The number
// 0 works as well: note reads it back as 0.
void *tag(int n) { return reinterpret_cast<void *>(static_cast<intptr_t>(n)); }

// Gives each test an open library, a queue and one listener for "H" on the intra-process
// transport. The handles in hooks belong to the fixture: a test that destroys one of them itself
// must also forget it, or TearDown would destroy it a second time.
class Hooks : public OpenLibrary {
protected:
    void SetUp() override
    {
        OpenLibrary::SetUp();
        gCalls = &calls;
        ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
        ASSERT_EQ(zinqEvent_CreateListener(&listener, queue, receive, ZINQ_ID_PROCESS_TRANSPORT,
                                           "H", nullptr),
                  ZINQ_OK);
    }
    void TearDown() override
    {
        // Hooks still listed go first, before the base class takes down the library.
        for (zinqTransportHook h : hooks) zinqTransportHook_Destroy(h);
        OpenLibrary::TearDown();
    }
    zinqTransportHook sendHook(zinqTransportHook_Callback cb, int n)
    {
        zinqTransportHook h = nullptr;
        // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. If the
        // creation fails, the test is marked failed but still goes on with h.
        EXPECT_EQ(
            zinqTransportHook_CreateSendHook(&h, ZINQ_ID_PROCESS_TRANSPORT, cb, nullptr, tag(n)),
            ZINQ_OK);
        hooks.push_back(h);
        return h;
    }
    // Only drops the handle from the list; destroying the hook is left to the caller.
    void forget(zinqTransportHook h) { std::erase(hooks, h); }

    zinqQueue queue = 0;
    zinqEvent listener = 0;
    Calls calls;
    std::vector<zinqTransportHook> hooks;
};

TEST_F(Hooks, RefusingSendHookStopsTheSend)
{
    zinqTransportHook refusing = sendHook(refuse, 1);
    sendHook(note, 2);
    zinqMsg m = numbered("H", 1);
    // The caller sees the very status that the hook returned.
    EXPECT_EQ(zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, m), ZINQ_NOT_PERMITTED);
    drain(queue);
    EXPECT_TRUE(calls.received.empty());
    EXPECT_TRUE(calls.hooks.empty()); // later hooks are not called

    EXPECT_EQ(zinqTransportHook_Destroy(refusing), ZINQ_OK);
    // With the refusing hook gone, the same message can be sent again and now gets as far as hook
    // 2.
    forget(refusing);
    EXPECT_EQ(zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, m), ZINQ_OK);
    drain(queue);
    EXPECT_EQ(calls.received, std::vector<zinq_u32>{1});
    EXPECT_EQ(calls.hooks, std::vector<int>{2});
    EXPECT_EQ(zinqMsg_Destroy(m), ZINQ_OK);
}

TEST_F(Hooks, ReplacingSendHookSendsTheReplacement)
{
    sendHook(replace, 1);
    zinqMsg m = numbered("H", 1);
    EXPECT_EQ(zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, m), ZINQ_OK);
    drain(queue);
    // The listener sees 99 and not 1, so the replacement was delivered in place of the original.
    EXPECT_EQ(calls.received, std::vector<zinq_u32>{99});
    // The sender's message is still its own.
    EXPECT_EQ(numberOf(m), 1u);
    EXPECT_EQ(zinqMsg_Destroy(m), ZINQ_OK);
}

TEST_F(Hooks, LongListsRunInOrder)
{
    std::vector<int> expected;
    for (int i = 0; i < 70; ++i) {
        sendHook(note, i);
        expected.push_back(i);
    }
    // No drain is needed before the check: send hooks run within the send itself, not when the
    // queue is dispatched.
    sendNumbered("H", 1, 1);
    EXPECT_EQ(calls.hooks, expected);
}

// A hook that destroys itself and a later hook, and adds another, while its list runs: the
// running pass is not affected; the next one sees the changes.
zinqTransportHook gSelf, gLater;
// Points at the fixture's hooks, so that TearDown also destroys the hook that rearrange makes.
std::vector<zinqTransportHook> *gMade;

zinq_status rearrange(zinqTransport, zinqMsg *, void *)
{
    gCalls->hooks.push_back(0);
    // Both handles die in the middle of the run, the later hook first and then the one now
    // executing. The test has already taken both off the fixture's list.
    EXPECT_EQ(zinqTransportHook_Destroy(gLater), ZINQ_OK);
    EXPECT_EQ(zinqTransportHook_Destroy(gSelf), ZINQ_OK);
    zinqTransportHook added = nullptr;
    EXPECT_EQ(zinqTransportHook_CreateSendHook(&added, ZINQ_ID_PROCESS_TRANSPORT, note, nullptr,
                                               tag(3)),
              ZINQ_OK);
    gMade->push_back(added);
    return ZINQ_OK;
}

TEST_F(Hooks, ListsChangedWhileTheyRun)
{
    gMade = &hooks;
    gSelf = sendHook(rearrange, 0);
    sendHook(note, 1);
    gLater = sendHook(note, 2);
    // Must come before the send: rearrange destroys these two, and TearDown must not do so again.
    forget(gSelf);
    forget(gLater);
    sendNumbered("H", 1, 1);
    // Hook 2 still runs although hook 0 destroyed it before its turn, and the added hook 3 does
    // not run yet.
    EXPECT_EQ(calls.hooks, (std::vector<int>{0, 1, 2}));
    calls.hooks.clear();
    sendNumbered("H", 2, 2);
    // In the second pass 0 and 2 are gone, and 3 comes after 1 because new hooks join at the end.
    EXPECT_EQ(calls.hooks, (std::vector<int>{1, 3}));
}

TEST_F(Hooks, DeliveryHooksFilterAndReplace)
{
    zinqTransportHook h = nullptr;
    ASSERT_EQ(zinqTransportHook_CreateDeliveryHook(&h, ZINQ_ID_PROCESS_TRANSPORT, refuse, nullptr,
                                                   nullptr),
              ZINQ_OK);
    sendNumbered("H", 1, 1);
    drain(queue);
    EXPECT_TRUE(calls.received.empty());
    // This handle was not put in hooks, so it needs no forget and the variable can take the next
    // hook.
    ASSERT_EQ(zinqTransportHook_Destroy(h), ZINQ_OK);

    ASSERT_EQ(zinqTransportHook_CreateDeliveryHook(&h, ZINQ_ID_PROCESS_TRANSPORT, replace, nullptr,
                                                   nullptr),
              ZINQ_OK);
    hooks.push_back(h);
    sendNumbered("H", 2, 2);
    drain(queue);
    // Only the second message arrives, as 99; the refused first one does not turn up later either.
    EXPECT_EQ(calls.received, std::vector<zinq_u32>{99});
}

TEST_F(Hooks, CreationChecksItsArguments)
{
    zinqTransportHook h = nullptr;
    EXPECT_EQ(zinqTransportHook_CreateSendHook(nullptr, ZINQ_ID_PROCESS_TRANSPORT, note, nullptr,
                                               nullptr),
              ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqTransportHook_CreateReconnectHook(&h, ZINQ_ID_PROCESS_TRANSPORT, nullptr,
                                                    nullptr),
              ZINQ_INVALID_ARG);
    // 4242 stands for a transport that does not exist, which gets a status of its own instead of
    // ZINQ_INVALID_ARG.
    EXPECT_EQ(zinqTransportHook_CreateDisconnectHook(&h, 4242, note, nullptr),
              ZINQ_INVALID_TRANSPORT);
    EXPECT_EQ(zinqTransportHook_Destroy(nullptr), ZINQ_INVALID_ARG);
}

// A before-destroy hook may still send on its transport (a member leaving its group says so
// there): the send is taken and the daemon gets the message.
zinq_status gLastWords = ZINQ_INIT_FAILURE;

zinq_status sayLastWords(zinqTransport transport, zinqMsg *, void *)
{
    zinqMsg m = numbered("LAST.WORDS", 1);
    // The status is kept in a global for the test to check once the destroy has returned. If the
    // hook did not run, the initial ZINQ_INIT_FAILURE would still be there and the check would
    // fail.
    gLastWords = zinqTransport_Send(transport, m);
    zinqMsg_Destroy(m);
    return ZINQ_OK;
}

TEST_F(Hooks, BeforeDestroyHookStillSends)
{
    fakedaemon::FakeDaemon d;
    zinqTransport t = 0;
    ASSERT_EQ(zinqTransport_Create(&t, nullptr, nullptr, d.tcpParam().c_str()), ZINQ_OK);
    zinqTransportHook h = nullptr;
    ASSERT_EQ(zinqTransportHook_CreateBeforeDestroyHook(&h, t, sayLastWords, nullptr), ZINQ_OK);
    // The hook outlives its transport here; TearDown destroys it later.
    hooks.push_back(h);
    ASSERT_EQ(zinqTransport_Destroy(t), ZINQ_OK);
    EXPECT_EQ(gLastWords, ZINQ_OK);
    // ZINQ_OK from the send only shows that the library took the message. This waits until the
    // daemon has it.
    EXPECT_TRUE(d.waitForMessages(0, "D", 1));
}

// The destroy hooks run when the intra-process transport goes at the last close; a hook whose
// transport is gone is still destroyed.
TEST_F(Hooks, DestroyHooksAndHooksOutlivingTheirTransport)
{
    zinqTransportHook before = nullptr, after = nullptr;
    ASSERT_EQ(zinqTransportHook_CreateBeforeDestroyHook(&before, ZINQ_ID_PROCESS_TRANSPORT, note,
                                                        tag(5)),
              ZINQ_OK);
    ASSERT_EQ(zinqTransportHook_CreateAfterDestroyHook(&after, ZINQ_ID_PROCESS_TRANSPORT, note,
                                                       tag(6)),
              ZINQ_OK);
    ASSERT_EQ(zinq_Close(), ZINQ_OK);
    // The order matters: 5 is the before-destroy hook, 6 the after-destroy hook.
    EXPECT_EQ(calls.hooks, (std::vector<int>{5, 6}));
    // These two were not put in hooks, so the test has to destroy them itself.
    EXPECT_EQ(zinqTransportHook_Destroy(before), ZINQ_OK);
    EXPECT_EQ(zinqTransportHook_Destroy(after), ZINQ_OK);
    for (zinqTransportHook h : hooks) zinqTransportHook_Destroy(h);
    hooks.clear();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
