// One side of a virtual circuit as a test sees it: the circuit's advisories and the numbered
// messages its listeners got, recorded on a queue that the test dispatches itself.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zinq/zinq.h"

namespace zinqtest {

struct VcAdvisory {
    std::string cls, name, description; // description "-" when there is none
};

struct VcSide {
    zinqTransport circuit = 0;
    std::vector<VcAdvisory> advisories;
    std::vector<zinq_u32> received;
    std::vector<std::string> replies; // reply subjects of the received messages ("" for none)
    zinqEvent advisoryListener = 0, dataListener = 0;

    // Listens on the circuit for its advisories and for numbered messages on `subject`.
    zinq_status watch(zinqQueue queue, const char *subject)
    {
        zinq_status s = zinqEvent_CreateListener(&advisoryListener, queue, onAdvisory, circuit,
                                                 "_QZ.*.SYSTEM.VC.>", this);
        if (s == ZINQ_OK)
            s = zinqEvent_CreateListener(&dataListener, queue, onData, circuit, subject, this);
        return s;
    }
    bool saw(const char *cls, const char *name, const char *description = "-") const
    {
        for (const auto &a : advisories)
            if (a.cls == cls && a.name == name && a.description == description) return true;
        return false;
    }
    std::string advisoryText() const
    {
        std::string text;
        for (const auto &a : advisories) text += a.cls + " " + a.name + " " + a.description + "; ";
        return text;
    }

    static std::string field(zinqMsg m, const char *name, const char *fallback)
    {
        const char *value = nullptr;
        return zinqMsg_GetStringEx(m, name, &value, 0) == ZINQ_OK && value != nullptr ? value
                                                                                       : fallback;
    }
    static void onAdvisory(zinqEvent, zinqMsg m, void *closure)
    {
        static_cast<VcSide *>(closure)->advisories.push_back(
            {field(m, "ADV_CLASS", "?"), field(m, "ADV_NAME", "?"), field(m, "ADV_DESC", "-")});
    }
    static void onData(zinqEvent, zinqMsg m, void *closure)
    {
        auto *side = static_cast<VcSide *>(closure);
        zinq_u32 n = 0;
        zinqMsg_GetU32Ex(m, "n", &n, 0);
        side->received.push_back(n);
        const char *reply = nullptr;
        side->replies.push_back(zinqMsg_GetReplySubject(m, &reply) == ZINQ_OK && reply != nullptr
                                    ? reply
                                    : "");
    }
};

// Holds the library's worker queue (4), on which circuit handshakes run, for the life of the
// object: a circuit made meanwhile gets its listeners before its handshake can complete.
class WorkerPause {
public:
    WorkerPause()
    {
        zinqEvent timer = 0;
        if (zinqEvent_CreateTimer(&timer, ZINQ_ID_WORK_QUEUE, block, 0.0, &state_) != ZINQ_OK)
            return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (state_.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~WorkerPause()
    {
        if (state_.load() == 0) return;
        state_ = 2;
        while (state_.load() != 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    WorkerPause(const WorkerPause &) = delete;
    WorkerPause &operator=(const WorkerPause &) = delete;
    bool holding() const { return state_.load() == 1; }

private:
    // 0 not yet running, 1 holding the worker, 2 asked to let go, 3 gone.
    static void block(zinqEvent event, zinqMsg, void *closure)
    {
        auto *state = static_cast<std::atomic<int> *>(closure);
        zinqEvent_DestroyEx(event, nullptr);
        *state = 1;
        while (state->load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *state = 3;
    }
    std::atomic<int> state_{0};
};

// Sends numbered messages first..last on the circuit; the first status that is not 0.
inline zinq_status sendOnCircuit(zinqTransport circuit, const char *subject, zinq_u32 first,
                                 zinq_u32 last, const char *reply = nullptr)
{
    for (zinq_u32 n = first; n <= last; ++n) {
        zinqMsg m = nullptr;
        zinq_status s = zinqMsg_Create(&m);
        if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(m, subject);
        if (s == ZINQ_OK && reply != nullptr) s = zinqMsg_SetReplySubject(m, reply);
        if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(m, "n", n, 0);
        if (s == ZINQ_OK) s = zinqTransport_Send(circuit, m);
        if (m != nullptr) zinqMsg_Destroy(m);
        if (s != ZINQ_OK) return s;
    }
    return ZINQ_OK;
}

} // namespace zinqtest
