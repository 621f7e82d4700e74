// A small daemon manager of our own, speaking the control channel through the library: it
// listens on "_QZDM.STATUS" and on an inbox of its own, keeps what the daemons send, and
// sends status, digests and updates. Tests drive it in-process over an in-daemon transport or,
// in another namespace, over an ordinary client transport (tests/tools/qzdm_manager.cpp).
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zinq/zinq.h"

namespace zinqtest {

// One message a daemon sent: its subject, reply subject and a copy of its fields.
struct QzdmSeen {
    std::string subject, reply;
    std::shared_ptr<struct __zinqMsg> message;

    zinq_u32 u(const char *name) const
    {
        zinqMsgField f;
        if (zinqMsg_GetFieldEx(message.get(), name, &f, 0) != ZINQ_OK) return 0xFFFFFFFFu;
        switch (f.type) {
        case ZINQMSG_U8: return f.data.u8;
        case ZINQMSG_U16: return f.data.u16;
        case ZINQMSG_U32: return f.data.u32;
        case ZINQMSG_I32: return static_cast<zinq_u32>(f.data.i32);
        default: return 0xFFFFFFFFu;
        }
    }
    std::string s(const char *name) const
    {
        const char *text = nullptr;
        if (zinqMsg_GetStringEx(message.get(), name, &text, 0) != ZINQ_OK || text == nullptr)
            return "";
        return text;
    }
    zinq_u32 pmc() const { return u("pmc"); }
    zinq_u32 ut() const { return u("ut"); }
    bool has(const char *name) const
    {
        zinqMsgField f;
        return zinqMsg_GetFieldEx(message.get(), name, &f, 0) == ZINQ_OK;
    }
};

inline std::shared_ptr<struct __zinqMsg> ownedCopy(zinqMsg m)
{
    zinqMsg copy = nullptr;
    if (zinqMsg_CreateCopy(m, &copy) != ZINQ_OK) return nullptr;
    return std::shared_ptr<struct __zinqMsg>(copy, [](zinqMsg x) { zinqMsg_Destroy(x); });
}

// A map entry or group as the manager sends it.
struct QzdmEntry {
    std::string subject, listen, send;
    zinq_i32 rank = 0;
};
struct QzdmMap {
    zinq_u16 port = 0;
    zinq_u32 version = 1;
    std::string defaultListen, defaultSend, systemListen, systemSend, wildListen, wildSend;
    std::vector<QzdmEntry> entries;
};

class QzdmManager {
public:
    QzdmManager(zinqTransport transport, std::string uid) : transport_(transport), uid_(std::move(uid)) {}
    ~QzdmManager() { stop(); }

    bool start()
    {
        char box[256];
        if (zinqTransport_CreateInbox(transport_, box, sizeof box) != ZINQ_OK) return false;
        inbox_ = box;
        return zinqQueue_Create(&queue_) == ZINQ_OK &&
               zinqDispatcher_CreateEx(&dispatcher_, queue_, -1) == ZINQ_OK &&
               zinqEvent_CreateListener(&statusListener_, queue_, onMessage, transport_,
                                        "_QZDM.STATUS", this) == ZINQ_OK &&
               zinqEvent_CreateListener(&inboxListener_, queue_, onMessage, transport_,
                                        inbox_.c_str(), this) == ZINQ_OK;
    }
    void stop()
    {
        for (zinqEvent *e : {&statusListener_, &inboxListener_})
            if (*e != 0) zinqEvent_DestroyEx(*e, nullptr), *e = 0;
        if (dispatcher_ != 0) zinqDispatcher_Destroy(dispatcher_), dispatcher_ = 0;
        if (queue_ != 0) zinqQueue_DestroyEx(queue_, nullptr, nullptr), queue_ = 0;
    }
    const std::string &inbox() const { return inbox_; }
    const std::string &uid() const { return uid_; }

    // Waits for the first message (from position `from` on) the predicate takes; its position,
    // or -1.
    int waitFor(const std::function<bool(const QzdmSeen &)> &take, double seconds, size_t from = 0)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        int found = -1;
        cond_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            for (size_t i = from; i < seen_.size(); i++)
                if (take(seen_[i])) {
                    found = static_cast<int>(i);
                    return true;
                }
            return false;
        });
        return found;
    }
    QzdmSeen at(int i)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.at(static_cast<size_t>(i));
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }
    size_t countOf(const std::function<bool(const QzdmSeen &)> &take, size_t from = 0)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (size_t i = from; i < seen_.size(); i++) n += take(seen_[i]) ? 1 : 0;
        return n;
    }

    // ---- building ----

    // The envelope of a manager message: reply subject our inbox, "pv", "ui", "pmc".
    zinqMsg message(zinq_u8 pmc, const std::string &uid = "")
    {
        zinqMsg m = nullptr;
        zinqMsg_Create(&m);
        zinqMsg_SetReplySubject(m, inbox_.c_str());
        zinqMsg_AddU8Ex(m, "pv", 1, 0);
        zinqMsg_AddStringEx(m, "ui", uid.empty() ? uid_.c_str() : uid.c_str(), 0);
        zinqMsg_AddU8Ex(m, "pmc", pmc, 0);
        return m;
    }
    static void addSettings(zinqMsg m, zinq_u32 attiMs, zinq_u32 utiMs = 0, zinq_u32 utboMs = 0)
    {
        zinqMsg ro = nullptr;
        zinqMsg_Create(&ro);
        if (attiMs != 0) zinqMsg_AddU32Ex(ro, "atti", attiMs, 0);
        if (utiMs != 0) zinqMsg_AddU32Ex(ro, "uti", utiMs, 0);
        if (utboMs != 0) zinqMsg_AddU32Ex(ro, "utbo", utboMs, 0);
        zinqMsg_AddU32Ex(ro, "it", 200, 0);
        zinqMsg_AddU32Ex(ro, "itbo", 50, 0);
        zinqMsg_AddMsgEx(m, "ro", ro, 0);
        zinqMsg_Destroy(ro);
    }
    // A subject map as the fields of `m` (a status's "s" instance or an update of type 2).
    static void addMapFields(zinqMsg m, const QzdmMap &map)
    {
        zinqMsg_AddU16Ex(m, "pn", map.port, 0);
        zinqMsg_AddU32Ex(m, "v", map.version, 0);
        auto add = [&](const char *name, const std::string &value) {
            if (!value.empty()) zinqMsg_AddStringEx(m, name, value.c_str(), 0);
        };
        add("dulg", map.defaultListen);
        add("dusg", map.defaultSend);
        add("dslg", map.systemListen);
        add("dssg", map.systemSend);
        add("wlg", map.wildListen);
        add("wsg", map.wildSend);
        std::vector<zinqMsg> items;
        for (const auto &e : map.entries) {
            zinqMsg item = nullptr;
            zinqMsg_Create(&item);
            zinqMsg_AddStringEx(item, "s", e.subject.c_str(), 0);
            zinqMsg_AddStringEx(item, "lg", e.listen.c_str(), 0);
            if (!e.send.empty()) zinqMsg_AddStringEx(item, "sg", e.send.c_str(), 0);
            zinqMsg_AddI32Ex(item, "r", e.rank, 0);
            items.push_back(item);
        }
        if (!items.empty())
            zinqMsg_AddMsgArrayEx(m, "sm", items.data(), static_cast<zinq_u32>(items.size()), 0);
        for (zinqMsg item : items) zinqMsg_Destroy(item);
    }
    static void addPortMapFields(zinqMsg m, zinq_u32 version,
                                 const std::vector<std::string> &pairs)
    {
        zinqMsg_AddU32Ex(m, "v", version, 0);
        std::vector<const char *> texts;
        for (const auto &p : pairs) texts.push_back(p.c_str());
        if (!texts.empty())
            zinqMsg_AddStringArrayEx(m, "pm", texts.data(), static_cast<zinq_u32>(texts.size()), 0);
    }

    // ---- sending ----

    zinq_status send(zinqMsg m, const std::string &subject)
    {
        zinqMsg_SetSendSubject(m, subject.c_str());
        zinq_status s = zinqTransport_Send(transport_, m);
        zinqMsg_Destroy(m);
        return s;
    }
    // The full status (class 5) with its maps and port map.
    zinq_status sendStatus(const std::string &daemon, const std::vector<QzdmMap> &maps,
                           zinq_u32 portMapVersion = 0, const std::vector<std::string> &pairs = {},
                           zinq_u32 attiMs = 200)
    {
        zinqMsg m = message(5);
        zinqMsg_AddStringEx(m, "n", "test manager", 0);
        zinqMsg_AddStringEx(m, "url", "http://manager.invalid/", 0);
        addSettings(m, attiMs);
        for (const auto &map : maps) {
            zinqMsg s = nullptr;
            zinqMsg_Create(&s);
            addMapFields(s, map);
            zinqMsg_AddMsgEx(m, "s", s, 0);
            zinqMsg_Destroy(s);
        }
        zinqMsg pm = nullptr;
        zinqMsg_Create(&pm);
        addPortMapFields(pm, portMapVersion, pairs);
        zinqMsg_AddMsgEx(m, "pm", pm, 0);
        zinqMsg_Destroy(pm);
        return send(m, daemon);
    }
    // A status digest (class 3) with "ssd" ("port:version") and "pmd".
    zinq_status sendDigest(const std::string &subject, const std::vector<std::string> &ssd,
                           zinq_u32 pmd, const std::string &uid = "")
    {
        zinqMsg m = message(3, uid);
        std::vector<const char *> texts;
        for (const auto &t : ssd) texts.push_back(t.c_str());
        zinqMsg_AddStringArrayEx(m, "ssd", texts.data(), static_cast<zinq_u32>(texts.size()), 0);
        zinqMsg_AddU32Ex(m, "pmd", pmd, 0);
        return send(m, subject);
    }
    // An update (class 7) of a type with a key; `fill` adds the body.
    zinq_status sendUpdate(const std::string &daemon, zinq_u8 ut, zinq_u32 key,
                           const std::function<void(zinqMsg)> &fill = {}, const std::string &uid = "")
    {
        zinqMsg m = message(7, uid);
        zinqMsg_AddU8Ex(m, "ut", ut, 0);
        zinqMsg_AddU32Ex(m, "uk", key, 0);
        if (fill) fill(m);
        return send(m, daemon);
    }

    // ---- the move ----

    // The aggregate GO list of an update, as the manager builds it from the daemons' GO lists
    // (the "gl" of the type-3 replies with key `key` from position `from` on, the last one of
    // each daemon): per port one field "pn" whose field id is the port, holding the entries of
    // every daemon sending on it, and the list's version "aglv". The caller destroys it.
    zinqMsg aggregate(zinq_u32 key, zinq_u32 version, size_t from = 0)
    {
        std::map<std::string, QzdmSeen> last;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = from; i < seen_.size(); i++)
                if (seen_[i].pmc() == 7 && seen_[i].ut() == 3 && seen_[i].u("uk") == key)
                    last[seen_[i].s("ui")] = seen_[i];
        }
        std::map<zinq_u16, std::vector<zinqMsg>> byPort;
        for (const auto &[daemon, reply] : last) {
            const zinqMsg *gl = nullptr;
            zinq_u32 n = 0;
            if (zinqMsg_GetMsgArrayEx(reply.message.get(), "gl", &gl, &n, 0) != ZINQ_OK) continue;
            for (zinq_u32 i = 0; i < n; i++) {
                zinq_u16 pn = 0;
                if (zinqMsg_GetU16Ex(gl[i], "pn", &pn, 0) == ZINQ_OK) byPort[pn].push_back(gl[i]);
            }
        }
        zinqMsg agl = nullptr;
        zinqMsg_Create(&agl);
        zinqMsg_AddU32Ex(agl, "aglv", version, 0);
        for (const auto &[port, entries] : byPort)
            zinqMsg_AddMsgArrayEx(agl, "pn", entries.data(), static_cast<zinq_u32>(entries.size()),
                                  port);
        return agl;
    }
    // The move order (type 6) with an aggregate GO list (none: no "agl"); `agl` is kept.
    zinq_status sendMove(const std::string &daemon, zinq_u32 key, zinqMsg agl)
    {
        return sendUpdate(daemon, 6, key, [&](zinqMsg m) {
            if (agl != nullptr) zinqMsg_AddMsgEx(m, "agl", agl, 0);
        });
    }
    // A GO message as a daemon sends it (fields of a GO list entry and "aglv").
    static zinqMsg goMessage(zinq_u16 port, const char *group, const char *source, bool managed,
                             zinq_u32 version)
    {
        zinqMsg m = nullptr;
        zinqMsg_Create(&m);
        zinqMsg_AddU16Ex(m, "pn", port, 0);
        zinqMsg_AddIPAddr32Ex(m, "g", inet_addr(group), 0);
        zinqMsg_AddIPAddr32Ex(m, "sid", inet_addr(source), 0);
        zinqMsg_AddBoolEx(m, "m", managed ? ZINQ_TRUE : ZINQ_FALSE, 0);
        zinqMsg_AddU16Ex(m, "cid", 0, 0);
        zinqMsg_AddU32Ex(m, "aglv", version, 0);
        return m;
    }

private:
    static void onMessage(zinqEvent, zinqMsg message, void *closure)
    {
        auto *self = static_cast<QzdmManager *>(closure);
        QzdmSeen seen;
        const char *text = nullptr;
        if (zinqMsg_GetSendSubject(message, &text) == ZINQ_OK && text != nullptr) seen.subject = text;
        text = nullptr;
        if (zinqMsg_GetReplySubject(message, &text) == ZINQ_OK && text != nullptr) seen.reply = text;
        seen.message = ownedCopy(message);
        if (!seen.message) return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->seen_.push_back(std::move(seen));
        self->cond_.notify_all();
    }

    zinqTransport transport_;
    std::string uid_, inbox_;
    zinqQueue queue_ = 0;
    zinqDispatcher dispatcher_ = 0;
    zinqEvent statusListener_ = 0, inboxListener_ = 0;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<QzdmSeen> seen_;
};

} // namespace zinqtest
