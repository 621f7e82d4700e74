// Listeners of a test on a dispatcher thread of their own, and the send subjects they heard.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "zinq/zinq.h"

namespace zinqtest {

// Listeners on a queue of their own, dispatched on a thread of their own; all go at the end.
struct Listening {
    zinqQueue queue = 0;
    zinqDispatcher dispatcher = 0;
    std::vector<zinqEvent> listeners;

    Listening()
    {
        EXPECT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
        EXPECT_EQ(zinqDispatcher_CreateEx(&dispatcher, queue, -1), ZINQ_OK);
    }
    ~Listening()
    {
        for (zinqEvent e : listeners) zinqEvent_DestroyEx(e, nullptr);
        zinqDispatcher_Destroy(dispatcher);
        zinqQueue_DestroyEx(queue, nullptr, nullptr);
    }
    Listening(const Listening &) = delete;
    Listening &operator=(const Listening &) = delete;

    void listen(zinqTransport transport, const char *subject, zinqEventCallback callback,
                void *closure)
    {
        zinqEvent e = 0;
        ASSERT_EQ(zinqEvent_CreateListener(&e, queue, callback, transport, subject, closure),
                  ZINQ_OK);
        listeners.push_back(e);
    }
};

// The send subjects the listeners heard, in order.
struct Heard : Listening {
    std::mutex mutex;
    std::vector<std::string> subjects;

    void listen(zinqTransport transport, const char *subject)
    {
        Listening::listen(transport, subject, onMessage, this);
    }
    size_t count(const std::string &subject)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(subjects.begin(), subjects.end(), subject));
    }
    // Whether the subject is heard within `seconds`.
    bool got(const std::string &subject, double seconds = 10)
    {
        return waitFor([&] { return count(subject) > 0; }, seconds);
    }

private:
    static void onMessage(zinqEvent, zinqMsg m, void *closure)
    {
        auto *self = static_cast<Heard *>(closure);
        const char *subject = nullptr;
        zinqMsg_GetSendSubject(m, &subject);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->subjects.push_back(subject != nullptr ? subject : "");
    }
};

} // namespace zinqtest
