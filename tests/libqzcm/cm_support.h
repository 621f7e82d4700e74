// Shared by the certified messaging tests: an open library with certified transports over the
// intra-process transport, the advisories they raise, and a look at their records.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libqz/runtime/runtime_support.h"
#include "libqz/runtime/evmgr.h"
#include "libqz/subject/subject.h"
#include "libqzcm/cmsend.h"
#include "support/dispatch.h"
#include "zinq/cm.h"
#include "zinq/zinq.h"

namespace zinqtest {

// One advisory as received: its subject and fields by name (texts and numbers as text).
struct Advisory {
    std::string subject;
    std::vector<std::pair<std::string, std::string>> fields;
    bool hasData = false;
    std::string field(const std::string &name) const
    {
        for (const auto &f : fields)
            if (f.first == name) return f.second;
        return "";
    }
    std::vector<std::string> all(const std::string &name) const
    {
        std::vector<std::string> values;
        for (const auto &f : fields)
            if (f.first == name) values.push_back(f.second);
        return values;
    }
};

inline Advisory readAdvisory(zinqMsg msg)
{
    Advisory a;
    const char *subject = "";
    zinqMsg_GetSendSubject(msg, &subject);
    a.subject = subject;
    zinq_u32 count = 0;
    zinqMsg_GetNumFields(msg, &count);
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsgField f;
        if (zinqMsg_GetFieldByIndex(msg, &f, i) != ZINQ_OK) continue;
        std::string value;
        if (f.type == ZINQMSG_STRING) value = f.data.str;
        else if (f.type == ZINQMSG_U64) value = std::to_string(f.data.u64);
        else if (f.type == ZINQMSG_U32) value = std::to_string(f.data.u32);
        else if (f.type == ZINQMSG_IPADDR32) value = std::to_string(f.data.ipaddr32);
        else if (f.type == ZINQMSG_BOOL) value = f.data.boolean ? "1" : "0";
        else if (f.type == ZINQMSG_MSG) a.hasData = true;
        a.fields.emplace_back(f.name != nullptr ? f.name : "", value);
    }
    return a;
}

// The record behind a certified transport's handle, locked for the scope.
class CmRecord {
public:
    explicit CmRecord(zinqcmTransport id)
    {
        EXPECT_EQ(ref_.get(id, ZINQCM_OBJTYPE_TRANSPORT, true), ZINQ_OK);
    }
    _zinqcmTransport operator->() const { return ref_.get(); }
    _zinqcmTransport get() const { return ref_.get(); }
    // The send subject of a dotted subject, or NULL.
    _zinqcmSendSubject sendSubject(const char *subject) const
    {
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        if (_zinqSubject_InitFromString(wire, sizeof wire, subject) < 0) return nullptr;
        _zinqcmSendSubject ss = nullptr;
        return _zinqcm_GetSendSubject(ref_.get(), wire, ZINQ_FALSE, &ss) == ZINQ_OK ? ss : nullptr;
    }
    zinq_u32 stored(const char *subject) const
    {
        _zinqcmSendSubject ss = sendSubject(subject);
        return ss != nullptr ? msgList_Count(ss) : 0;
    }

private:
    zinq::ObjectRef<__zinqcmTransport> ref_;
};

// An open library with a queue the test dispatches and the certified-messaging advisories of
// the intra-process transport collected on it.
class CmWorld : public OpenLibrary {
protected:
    void SetUp() override
    {
        OpenLibrary::SetUp();
        ASSERT_EQ(zinqQueue_Create(&queue_), ZINQ_OK);
        ASSERT_EQ(zinqEvent_CreateListener(&advListener_, queue_, onAdvisory,
                                           ZINQ_ID_PROCESS_TRANSPORT, "_QZ.*.QZCM.>", this),
                  ZINQ_OK);
    }

    // Certified transports the test made are destroyed (their control threads joined) before
    // the library closes.
    void TearDown() override
    {
        for (zinqcmTransport cm : made_) zinqcmTransport_Destroy(cm);
        made_.clear();
        OpenLibrary::TearDown();
    }

    zinqcmTransport make(const char *name)
    {
        zinqcmTransport cm = 0;
        EXPECT_EQ(zinqcmTransport_Create(&cm, ZINQ_ID_PROCESS_TRANSPORT, name, ZINQ_FALSE, nullptr,
                                         ZINQ_FALSE, nullptr),
                  ZINQ_OK)
            << name;
        made_.push_back(cm);
        return cm;
    }

    // Sends a certified message on `subject`; its sequence number (0 on failure).
    zinq_u64 send(zinqcmTransport cm, const char *subject, double ownLimit = -1,
                  zinq_status expect = ZINQ_OK)
    {
        zinqMsg m = nullptr;
        EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        EXPECT_EQ(zinqMsg_SetSendSubject(m, subject), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddStringEx(m, "x", "v", 0), ZINQ_OK);
        if (ownLimit >= 0) {
            EXPECT_EQ(zinqMsg_SetCMTimeLimit(m, ownLimit), ZINQ_OK);
        }
        EXPECT_EQ(zinqcmTransport_Send(cm, m), expect) << subject;
        zinq_u64 seq = 0;
        zinqMsg_GetCMSequence(m, &seq);
        zinqMsg_Destroy(m);
        return seq;
    }

    // Dispatches what is queued for the test (advisories come through the control thread and
    // the transport's delivery, so a marker on the process transport closes the batch).
    void settle()
    {
        bool marked = false;
        zinqEvent marker = 0;
        auto onMarker = [](zinqEvent, zinqMsg, void *c) { *static_cast<bool *>(c) = true; };
        ASSERT_EQ(zinqEvent_CreateListener(&marker, queue_, onMarker, ZINQ_ID_PROCESS_TRANSPORT,
                                           "_CMTEST.MARK", &marked),
                  ZINQ_OK);
        zinqMsg m = nullptr;
        zinqMsg_Create(&m);
        zinqMsg_SetSendSubject(m, "_CMTEST.MARK");
        zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, m);
        zinqMsg_Destroy(m);
        EXPECT_TRUE(dispatchUntil(queue_, [&] { return marked; }));
        zinqEvent_DestroyEx(marker, nullptr);
    }

    bool waitFor(const std::function<bool()> &done, double seconds = 20)
    {
        return dispatchUntil(queue_, done, seconds);
    }

    std::vector<Advisory> named(const std::string &part) const
    {
        std::vector<Advisory> found;
        for (const auto &a : advisories_)
            if (a.subject.find(part) != std::string::npos) found.push_back(a);
        return found;
    }

    zinqQueue queue_ = 0;
    zinqEvent advListener_ = 0;
    std::vector<Advisory> advisories_;
    std::vector<zinqcmTransport> made_;

    static void onAdvisory(zinqEvent, zinqMsg msg, void *closure)
    {
        static_cast<CmWorld *>(closure)->advisories_.push_back(readAdvisory(msg));
    }
};

// The timers' clock stopped at half past a whole second and moved only by the test, so that
// clock seconds taken by the library are exact.
class FrozenClock {
public:
    FrozenClock()
    {
        const double wall = std::chrono::duration<double>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        at().store(std::floor(wall) + 0.5);
        _zinq_SetClock(&FrozenClock::now);
    }
    ~FrozenClock() { _zinq_SetClock(nullptr); }
    FrozenClock(const FrozenClock &) = delete;
    FrozenClock &operator=(const FrozenClock &) = delete;
    static void move(double seconds) { at().store(at().load() + seconds); }

private:
    static std::atomic<double> &at()
    {
        static std::atomic<double> value{0};
        return value;
    }
    static zinq_f64 now() { return at().load(); }
};

// The timers' thread reads a moved clock once it is woken.
inline void kickTimers(zinqQueue)
{
    _zinqEvm_KickTimerThread();
}

} // namespace zinqtest
