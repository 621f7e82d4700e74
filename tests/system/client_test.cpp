// Two applications through libzinq.so and the wire: each on a daemon of its own (daemons that
// speak the link's bytes and hand published messages to each other), publishing to a
// wildcard subscriber and answering a request through the daemons.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/dispatch.h"
#include "support/fakedaemon.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using fakedaemon::Bytes;
using fakedaemon::FakeDaemon;
using fakedaemon::Script;

// Closure of the `collect` listener. The subjects stay in arrival order, which the test compares
// as well as their number.
struct Inbox {
    std::vector<std::string> subjects;
};

// A message without a subject is recorded as an empty string, because a `std::string` must not be
// built from a null pointer.
void collect(zinqEvent, zinqMsg msg, void *closure)
{
    const char *subject = nullptr;
    zinqMsg_GetSendSubject(msg, &subject);
    static_cast<Inbox *>(closure)->subjects.push_back(subject != nullptr ? subject : "");
}

// Closure of the `answer` listener: the callback is handed only the request, so the transport to
// reply on has to come from here.
struct Service {
    zinqTransport transport = 0;
};

// Passes the request along with the reply, so that the reply goes to the subject the requester
// waits on. The reply message made here is also destroyed here.
void answer(zinqEvent, zinqMsg request, void *closure)
{
    zinqMsg reply = nullptr;
    zinqMsg_Create(&reply);
    zinqMsg_AddStringEx(reply, "status", "up", 0);
    zinqTransport_SendReply(static_cast<Service *>(closure)->transport, reply, request);
    zinqMsg_Destroy(reply);
}

using zinqtest::dispatchUntil;

TEST(Client, PublishSubscribeAndRequestThroughDaemons)
{
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    {
        // Both daemons exist before either script is made, since each script keeps a pointer to
        // the other one. The inner block ends their lives before `zinq_Close`.
        FakeDaemon left, right;
        // What one daemon's client publishes reaches the other daemon's client.
        auto forwardTo = [](FakeDaemon *other) {
            Script s;
            s.sendConnected = false;
            // Only frames whose `mtype` is "D" cross over, whatever their subject; other frames go
            // no further.
            s.onMessage = [other](FakeDaemon &, const Bytes &frame) {
                if (fakedaemon::stringField(frame, "mtype") == "D") other->send(frame);
            };
            return s;
        };
        // Both directions are needed: news and the request travel left to right, the reply right
        // to left.
        left.setScript(forwardTo(&right));
        right.setScript(forwardTo(&left));

        zinqTransport publisher = 0;
        Service service;
        ASSERT_EQ(zinqTransport_Create(&publisher, nullptr, nullptr, left.tcpParam().c_str()),
                  ZINQ_OK);
        ASSERT_EQ(zinqTransport_Create(&service.transport, nullptr, nullptr,
                                       right.tcpParam().c_str()),
                  ZINQ_OK);
        zinqQueue queue = 0;
        ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
        Inbox news;
        zinqEvent e1 = 0, e2 = 0;
        ASSERT_EQ(zinqEvent_CreateListener(&e1, queue, collect, service.transport, "NEWS.>",
                                           &news),
                  ZINQ_OK);
        ASSERT_EQ(zinqEvent_CreateListener(&e2, queue, answer, service.transport, "STATUS",
                                           &service),
                  ZINQ_OK);
        zinqDispatcher dispatcher = 0;

        // "SPORT.B" is forwarded like the others, so the subscriber's side has to drop it. Sent
        // between the two matches, it would arrive second if let through, and the list would read
        // NEWS.A, SPORT.B instead of NEWS.A, NEWS.C.D.
        for (const char *subject : {"NEWS.A", "SPORT.B", "NEWS.C.D"}) {
            zinqMsg m = nullptr;
            ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
            ASSERT_EQ(zinqMsg_SetSendSubject(m, subject), ZINQ_OK);
            ASSERT_EQ(zinqTransport_Send(publisher, m), ZINQ_OK);
            zinqMsg_Destroy(m);
        }
        ASSERT_TRUE(dispatchUntil(queue, [&] { return news.subjects.size() == 2; }));
        EXPECT_EQ(news.subjects, (std::vector<std::string>{"NEWS.A", "NEWS.C.D"}));

        // `zinqTransport_SendRequest` blocks this thread until the reply comes, so from here on
        // the queue needs a dispatcher to run `answer`.
        ASSERT_EQ(zinqDispatcher_CreateEx(&dispatcher, queue, -1.0), ZINQ_OK);
        zinqMsg request = nullptr, reply = nullptr;
        ASSERT_EQ(zinqMsg_Create(&request), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(request, "STATUS"), ZINQ_OK);
        ASSERT_EQ(zinqTransport_SendRequest(publisher, request, &reply, 10.0), ZINQ_OK);
        const char *status = nullptr;
        ASSERT_EQ(zinqMsg_GetStringEx(reply, "status", &status, 0), ZINQ_OK);
        EXPECT_STREQ(status, "up");
        zinqMsg_Destroy(reply);
        zinqMsg_Destroy(request);
        // The dispatcher goes first, as `answer` uses the service's transport; the transports go
        // before the daemons they are connected to.
        zinqDispatcher_Destroy(dispatcher);
        zinqTransport_Destroy(service.transport);
        zinqTransport_Destroy(publisher);
    }
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
