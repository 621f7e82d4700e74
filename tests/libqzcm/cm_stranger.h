// A stranger to certified messaging: a plain client of a daemon that learns certified
// transports' control inboxes by searching for their names and sends them control messages in
// any name it likes. What comes to its inbox is recorded.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libqz/msg/envelope.h"
#include "libqz/subject/subject.h"
#include "libqzcm/cm_script.h"
#include "support/dispatch.h"
#include "support/subscribed.h"
#include "zinq/zinq.h"

namespace zinqtest {

// One message at the stranger's inbox.
struct StrangerHeard {
    std::string code;  // "cmtyp" of the data
    std::string name;  // "cmnam" of the data
    std::string reply; // its reply subject
    zinq_u32 creation = 0, incarnation = 0; // "crt" and "inc"
    zinq_u64 regId = 0;                     // "regid"
    std::string subject;                    // "cmsub" of the data, dotted
};

class Stranger {
public:
    explicit Stranger(const std::string &daemon)
    {
        EXPECT_EQ(zinqTransport_Create(&transport_, nullptr, nullptr, daemon.c_str()), ZINQ_OK);
        EXPECT_EQ(zinqQueue_Create(&queue_), ZINQ_OK);
        char text[256];
        EXPECT_EQ(zinqTransport_CreateInbox(transport_, text, sizeof text), ZINQ_OK);
        inbox_ = text;
        EXPECT_EQ(zinqEvent_CreateListener(&listener_, queue_, onInbox, transport_,
                                           inbox_.c_str(), this),
                  ZINQ_OK);
        EXPECT_TRUE(waitUntilSubscribed(transport_, queue_));
    }
    ~Stranger()
    {
        zinqEvent_DestroyEx(listener_, nullptr);
        zinqTransport_Destroy(transport_);
        zinqQueue_DestroyEx(queue_, nullptr, nullptr);
    }
    Stranger(const Stranger &) = delete;
    Stranger &operator=(const Stranger &) = delete;

    const std::string &inbox() const { return inbox_; }
    zinqTransport transport() const { return transport_; }

    // The announcement the certified transport `name` answers a search with; false when none
    // comes. Everything the transport's control queue held before the search has been handled
    // once the answer is here.
    bool search(const std::string &name, StrangerHeard *answer = nullptr)
    {
        zinqMsg m = nullptr;
        EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        EXPECT_EQ(zinqMsg_SetSendSubject(m, ("_QZCM.SEARCH." + name).c_str()), ZINQ_OK);
        EXPECT_EQ(zinqMsg_SetReplySubject(m, inbox_.c_str()), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddStringEx(m, "cmtyp", "ANR", 0), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddStringEx(m, "cmnam", "STRANGER", 0), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddStringEx(m, "cmdes", name.c_str(), 0), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddU32Ex(m, "cmflg", 0, 0), ZINQ_OK);
        const size_t before = count("ANN", name);
        EXPECT_EQ(zinqTransport_Send(transport_, m), ZINQ_OK);
        zinqMsg_Destroy(m);
        if (!dispatchUntil([&] { return count("ANN", name) > before; }, 60)) return false;
        if (answer != nullptr)
            for (const auto &h : heard)
                if (h.code == "ANN" && h.name == name) *answer = h;
        return true;
    }

    // A control message about `subject` to `to` in `name`'s name, `reply` its reply subject:
    // "cmtyp", "cmnam" and "cmsub" in the data, the subject as "cmssub" (from a publisher) or
    // "cmlsub" (from a listener) in the envelope; `fill` adds the rest.
    void send(const std::string &to, const std::string &reply, const char *code,
              const std::string &name, const char *subject, bool publisher,
              const std::function<void(zinqMsg)> &fill = {})
    {
        zinqMsg m = controlMessage(code, name, subject, publisher, to, reply);
        if (fill) fill(m);
        _zinqMsg_ClearEnvelopeCheck(m);
        ASSERT_EQ(zinqTransport_Send(transport_, m), ZINQ_OK);
        zinqMsg_Destroy(m);
    }

    bool dispatchUntil(const std::function<bool()> &done, double seconds = 20)
    {
        return zinqtest::dispatchUntil(queue_, done, seconds);
    }

    size_t count(const std::string &code, const std::string &name = "") const
    {
        size_t n = 0;
        for (const auto &h : heard) n += h.code == code && (name.empty() || h.name == name);
        return n;
    }

    std::vector<StrangerHeard> heard;
    // Runs for each message at the inbox, after it is recorded.
    std::function<void(const StrangerHeard &)> onHeard;

private:
    static void onInbox(zinqEvent, zinqMsg msg, void *closure)
    {
        auto self = static_cast<Stranger *>(closure);
        StrangerHeard h;
        const char *text = nullptr;
        if (zinqMsg_GetStringEx(msg, "cmtyp", &text, 0) == ZINQ_OK) h.code = text;
        if (zinqMsg_GetStringEx(msg, "cmnam", &text, 0) == ZINQ_OK) h.name = text;
        if (zinqMsg_GetReplySubject(msg, &text) == ZINQ_OK && text != nullptr) h.reply = text;
        zinqMsg_GetU32Ex(msg, "crt", &h.creation, 0);
        zinqMsg_GetU32Ex(msg, "inc", &h.incarnation, 0);
        zinqMsg_GetU64Ex(msg, "regid", &h.regId, 0);
        const zinq_u8 *wire = nullptr;
        char subject[256] = "";
        if (zinqMsg_GetSubjectEx(msg, "cmsub", &wire, 0) == ZINQ_OK &&
            _zinqSubject_ToString(subject, sizeof subject, wire) != nullptr)
            h.subject = subject;
        self->heard.push_back(h);
        if (self->onHeard) self->onHeard(self->heard.back());
    }

    zinqTransport transport_ = 0;
    zinqQueue queue_ = 0;
    zinqEvent listener_ = 0;
    std::string inbox_;
};

} // namespace zinqtest
