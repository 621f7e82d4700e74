// The last value cache's system tests: a qzd on loopback with a UDP service of the test's own,
// qzcache processes on repositories configured by tests/tools/qzcache_store_tool, clients of
// the library in the test process, and the repository read back record by record.
#pragma once

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libqz/base/byteorder.h"
#include "libqz/store/recfile.h"
#include "support/daemon.h"
#include "zinq/zinq.h"

#ifndef ZINQ_QZCACHE_STORE_TOOL
#error "ZINQ_QZCACHE_STORE_TOOL must name the built store tool"
#endif

namespace cachetest {

using zinqtest::waitFor;

// Runs the store tool on a repository; its exit status.
inline int configure(const std::string &store, std::vector<std::string> args)
{
    std::string command = std::string(ZINQ_QZCACHE_STORE_TOOL) + " -store '" + store + "'";
    for (const std::string &a : args) command += " '" + a + "'";
    command += " 2>/dev/null >/dev/null";
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A qzd on a loopback port, without its pages unless asked; `args` and `env` ("NAME=value")
// are its further arguments and environment.
class Qzd {
public:
    explicit Qzd(bool web = false, const std::vector<std::string> &args = {},
                 std::vector<std::string> env = {})
        : web_(web ? zinqtest::unusedPort() : 0)
    {
        zinqtest::DaemonOptions o;
        if (web)
            o.args = {"-http", "127.0.0.1:" + std::to_string(web_)};
        else
            o.args = {"-no-http"};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.env = std::move(env);
        qzd_ = std::make_unique<zinqtest::Daemon>(o);
    }
    bool start()
    {
        qzd_->start();
        return qzd_->waitReady();
    }
    int stop() { return qzd_->stop(SIGTERM); }
    std::string daemon() const { return "tcp:127.0.0.1:" + std::to_string(qzd_->port()); }
    int web() const { return web_; }
    zinqtest::Daemon &process() { return *qzd_; }

private:
    int web_;
    std::unique_ptr<zinqtest::Daemon> qzd_;
};

// A qzcache process; its log is its standard error.
class Cache {
public:
    // `prefix` runs it under another program (`ip netns exec <namespace>`).
    Cache(const std::string &store, std::vector<std::string> args,
          std::vector<std::string> env = {}, std::vector<std::string> prefix = {})
    {
        zinqtest::DaemonOptions o;
        o.program = "qzcache";
        o.prefix = std::move(prefix);
        o.foreground = false;
        o.logFile = false;
        o.listen = false;
        o.args = {"-store", store};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.env = std::move(env);
        proc_ = std::make_unique<zinqtest::Daemon>(o);
    }
    void start() { proc_->start(); }
    std::string log() const { return proc_->err(); }
    size_t count(const std::string &line) const
    {
        const std::string text = log();
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            n++;
        return n;
    }
    bool has(const std::string &line) const { return count(line) > 0; }
    bool await(const std::string &line, size_t n = 1, double seconds = 30) const
    {
        return waitFor([&] { return count(line) >= n; }, seconds);
    }
    // Started: running or idle, the stop signals routed.
    bool awaitStarted(double seconds = 30) const
    {
        return waitFor([&] {
            return (has("qzcache running") || has("qzcache idle")) && proc_->pid() > 0 &&
                   zinqtest::inSignalMask(proc_->pid(), "SigCgt:", SIGTERM);
        }, seconds);
    }
    int stop(int signal = SIGTERM) { return proc_->stop(signal); }
    int wait(double seconds = 30) { return proc_->wait(seconds); }
    pid_t pid() const { return proc_->pid(); }
    // The log's lines without their time stamp and process name, in order.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::istringstream in(log());
        std::string line;
        while (std::getline(in, line)) {
            const size_t at = line.find("qzcache: ");
            if (at != std::string::npos) out.push_back(line.substr(at + 9));
        }
        return out;
    }

private:
    std::unique_ptr<zinqtest::Daemon> proc_;
};

// Messages arriving on one inbox, copied.
class Inbox {
public:
    Inbox(zinqTransport transport, zinqQueue queue) : transport_(transport)
    {
        zinqTransport_CreateInbox(transport, name_, sizeof name_);
        zinqEvent_CreateListener(&event_, queue, onMessage, transport, name_, this);
    }
    ~Inbox()
    {
        zinqEvent_DestroyEx(event_, nullptr);
        std::lock_guard<std::mutex> lock(mutex_);
        for (zinqMsg m : messages_) zinqMsg_Destroy(m);
    }
    const char *name() const { return name_; }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_.size();
    }
    // The text form of each message (field by field), in arrival order.
    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (zinqMsg m : messages_) {
            const char *t = nullptr;
            zinqMsg_ConvertToString(m, &t);
            out.push_back(t != nullptr ? t : "");
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<zinqMsg> messages()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    static void onMessage(zinqEvent, zinqMsg message, void *closure)
    {
        auto *self = static_cast<Inbox *>(closure);
        zinqMsg copy = nullptr;
        if (zinqMsg_CreateCopy(message, &copy) != ZINQ_OK) return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->messages_.push_back(copy);
    }
    zinqTransport transport_;
    char name_[128] = "";
    zinqEvent event_ = 0;
    std::mutex mutex_;
    std::vector<zinqMsg> messages_;
};

// A client of the library in the test process, with a dispatcher on a queue of its own.
class Client {
public:
    Client(const std::string &service, const std::string &daemon)
    {
        zinq_Open();
        zinqQueue_Create(&queue_);
        zinqDispatcher_CreateEx(&dispatcher_, queue_, -1.0);
        ok_ = zinqTransport_Create(&transport_, service.c_str(), "", daemon.c_str()) == ZINQ_OK;
    }
    ~Client()
    {
        inboxes_.clear();
        if (ok_) zinqTransport_Destroy(transport_);
        zinqDispatcher_Destroy(dispatcher_);
        zinqQueue_DestroyEx(queue_, nullptr, nullptr);
        zinq_Close();
    }
    bool ok() const { return ok_; }
    zinqTransport transport() const { return transport_; }
    zinqQueue queue() const { return queue_; }

    // Publishes a message made by `fill` on the subject.
    void publish(const std::string &subject, const std::function<void(zinqMsg)> &fill)
    {
        zinqMsg m = nullptr;
        zinqMsg_Create(&m);
        fill(m);
        zinqMsg_SetSendSubject(m, subject.c_str());
        EXPECT_EQ(zinqTransport_Send(transport_, m), ZINQ_OK) << subject;
        zinqMsg_Destroy(m);
    }
    void publishText(const std::string &subject, const char *name, const char *value)
    {
        publish(subject, [&](zinqMsg m) { zinqMsg_AddStringEx(m, name, value, 0); });
    }

    // Sends a request on `subject` with a fresh inbox as reply subject (none when `reply` is
    // false); the inbox collects what comes back.
    Inbox &request(const std::string &subject, bool reply = true)
    {
        inboxes_.push_back(std::make_unique<Inbox>(transport_, queue_));
        Inbox &inbox = *inboxes_.back();
        zinqMsg m = nullptr;
        zinqMsg_Create(&m);
        zinqMsg_SetSendSubject(m, subject.c_str());
        if (reply) zinqMsg_SetReplySubject(m, inbox.name());
        EXPECT_EQ(zinqTransport_Send(transport_, m), ZINQ_OK) << subject;
        zinqMsg_Destroy(m);
        return inbox;
    }

    // Asks `snap` and waits for `expected` replies; then asks `barrier` (answered after it on the
    // same request thread) and waits for its first reply, so that nothing more can still come
    // for the first. The texts of the first request's replies.
    std::vector<std::string> exactly(const std::string &snap, size_t expected,
                                     const std::string &barrier)
    {
        Inbox &first = request(snap);
        EXPECT_TRUE(waitFor([&] { return first.count() >= expected; })) << snap;
        Inbox &after = request(barrier);
        EXPECT_TRUE(waitFor([&] { return after.count() >= 1; })) << barrier;
        return first.texts();
    }
    // Asks until the replies satisfy `done` (updates land on another thread of the cache than
    // requests); the last texts.
    std::vector<std::string> until(const std::string &snap,
                                   const std::function<bool(const std::vector<std::string> &)> &done,
                                   double seconds = 20)
    {
        std::vector<std::string> last;
        waitFor([&] {
            Inbox &in = request(snap);
            const bool answered = waitFor([&] { return in.count() > 0; }, 0.5);
            last = in.texts();
            return answered && done(last);
        }, seconds);
        return last;
    }
    // Replies that reached this client's inboxes so far (after an `exactly`, every earlier
    // request's are in: the cache answers in order).
    size_t replies()
    {
        size_t n = 0;
        for (auto &i : inboxes_) n += i->count();
        return n;
    }

private:
    bool ok_ = false;
    zinqQueue queue_ = 0;
    zinqDispatcher dispatcher_ = 0;
    zinqTransport transport_ = 0;
    std::vector<std::unique_ptr<Inbox>> inboxes_;
};

// ---- the repository, read with the record file and decoded from the layouts ----

struct Item {
    zinq_u64 id = 0;
    zinq_u32 size = 0;
    zinq_u32 length = 0, configured = 0, mode = 0;
    std::string subject;
    std::vector<zinq_u8> message;
};
struct Record {
    zinq_u64 id = 0;
    zinq_u32 type = 0;
    std::vector<zinq_u8> bytes;
};

inline std::vector<Record> readRecords(const std::string &store)
{
    std::vector<Record> out;
    _zinqDr dr = nullptr;
    if (_zinqDr_Open(&dr, store.c_str(), 0) != ZINQ_OK) return out;
    struct Walk {
        std::vector<Record> *out;
    } walk = {&out};
    _zinqDr_Scan(dr, [](_zinqDr d, zinq_u64 id, zinq_u32 size, zinq_u32 type, void *c) -> void * {
        Record r;
        r.id = id;
        r.type = type;
        r.bytes.resize(size);
        _zinqDr_Get(d, id, r.bytes.data(), size);
        static_cast<Walk *>(c)->out->push_back(std::move(r));
        return nullptr;
    }, &walk);
    _zinqDr_Close(dr);
    return out;
}

// Type 1: u32 length, u32 configured, u32 mode, 255 bytes of subject, then the message.
inline std::vector<Item> readItems(const std::string &store)
{
    std::vector<Item> items;
    for (const Record &r : readRecords(store)) {
        if (r.type != 1 || r.bytes.size() < 267) continue;
        Item i;
        i.id = r.id;
        i.size = static_cast<zinq_u32>(r.bytes.size());
        i.length = _zinq_get_u32(&r.bytes[0]);
        i.configured = _zinq_get_u32(&r.bytes[4]);
        i.mode = _zinq_get_u32(&r.bytes[8]);
        i.subject = std::string(reinterpret_cast<const char *>(&r.bytes[12]),
                                strnlen(reinterpret_cast<const char *>(&r.bytes[12]), 255));
        i.message.assign(r.bytes.begin() + 267, r.bytes.end());
        items.push_back(i);
    }
    return items;
}

inline const Item *itemOf(const std::vector<Item> &items, const std::string &subject)
{
    for (const Item &i : items)
        if (i.subject == subject) return &i;
    return nullptr;
}

// A message's image (its fields, without the envelope).
inline std::vector<zinq_u8> imageOf(zinqMsg m)
{
    const void *bytes = nullptr;
    zinq_u32 size = 0;
    if (zinqMsg_GetAsBytes(m, &bytes) != ZINQ_OK || zinqMsg_GetByteSize(m, &size) != ZINQ_OK)
        return {};
    const auto *b = static_cast<const zinq_u8 *>(bytes);
    return std::vector<zinq_u8>(b, b + size);
}

// The text form of a message image.
inline std::string textOf(const std::vector<zinq_u8> &image)
{
    if (image.size() < 8) return "";
    zinqMsg m = nullptr;
    if (zinqMsg_CreateFromBytes(&m, image.data()) != ZINQ_OK) return "";
    const char *t = nullptr;
    zinqMsg_ConvertToString(m, &t);
    std::string text = t != nullptr ? t : "";
    zinqMsg_Destroy(m);
    return text;
}

// The lines of `lines` that are in `wanted`, in their order: what the log said of those lines
// (other lines, such as the certificate holder's, are left out).
inline std::vector<std::string> only(const std::vector<std::string> &lines,
                                     const std::vector<std::string> &wanted)
{
    std::vector<std::string> out;
    for (const std::string &l : lines)
        if (std::find(wanted.begin(), wanted.end(), l) != wanted.end()) out.push_back(l);
    return out;
}

// The served counters of the cache's last lines: {updates, initial values}; {-1, -1} when
// the line is missing.
inline std::pair<long, long> counters(const Cache &cache)
{
    long updates = -1, inits = -1;
    for (const std::string &l : cache.lines())
        sscanf(l.c_str(), "%ld updates %ld initial values served.", &updates, &inits);
    return {updates, inits};
}

} // namespace cachetest
