// Fault-tolerance tests: a qzd on loopback, member processes (tests/tools/zinqft_member) and
// what they print, members inside the test process on a thread of their own, the member
// records behind their ids, and a plain client that records the group's traffic.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libqzft/group.h"
#include "libqzft/member.h"
#include "libqzft/monitor.h"
#include "support/daemon.h"
#include "support/heard.h"
#include "support/stopped.h"
#include "zinq/ft.h"
#include "zinq/zinq.h"

#ifndef ZINQFT_MEMBER_PATH
#error "ZINQFT_MEMBER_PATH must name the built member program"
#endif

namespace fttest {

using zinqtest::waitFor;

inline double now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A qzd on a loopback port of its own, and a UDP service nobody else uses, so that groups of
// other test runs on this host never meet ours.
class FtDaemon {
public:
    FtDaemon() : qzd_(zinqtest::DaemonOptions{}), service_(std::to_string(zinqtest::unusedPort())) {}
    bool start()
    {
        qzd_.start();
        return qzd_.waitReady();
    }
    int stop() { return qzd_.stop(SIGTERM); }
    std::string daemon() const { return "tcp:127.0.0.1:" + std::to_string(qzd_.port()); }
    const std::string &service() const { return service_; }
    std::string log() const { return qzd_.log() + qzd_.err(); }
    zinqtest::Daemon &process() { return qzd_; }

private:
    zinqtest::Daemon qzd_;
    std::string service_;
};

// One line a member process printed.
struct Line {
    double t = 0;
    unsigned dispatch = 0;
    std::string what, details;
};

inline std::vector<Line> parseLines(const std::string &text)
{
    std::vector<Line> lines;
    std::istringstream in(text);
    std::string row;
    while (std::getline(in, row)) {
        std::istringstream fields(row);
        Line l;
        if (!(fields >> l.t >> l.dispatch >> l.what)) continue;
        std::getline(fields, l.details);
        if (!l.details.empty() && l.details[0] == ' ') l.details.erase(0, 1);
        lines.push_back(l);
    }
    return lines;
}

// A member (or, with "-monitor", a monitor) as a process of its own; killed at the end.
class MemberProcess {
public:
    MemberProcess(const FtDaemon &daemon, const std::string &group, std::vector<std::string> args)
    {
        args_ = {ZINQFT_MEMBER_PATH, "-daemon", daemon.daemon(), "-service", daemon.service(),
                 "-group", group};
        args_.insert(args_.end(), args.begin(), args.end());
    }
    ~MemberProcess()
    {
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    MemberProcess(const MemberProcess &) = delete;
    MemberProcess &operator=(const MemberProcess &) = delete;

    // A variable the process starts with (set before start()).
    void setEnv(const std::string &name, const std::string &value)
    {
        env_.emplace_back(name, value);
    }
    // Starts it and waits until its member exists (READY 0).
    bool start()
    {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return false;
        // Everything the child needs is made before the fork: it only opens, dups and execs.
        const std::string out = dir_.file("out"), err = dir_.file("err");
        std::vector<char *> argv;
        for (auto &a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> vars;
        for (char **v = environ; *v != nullptr; ++v) {
            const std::string var = *v;
            bool replaced = false;
            for (const auto &kv : env_) replaced = replaced || var.rfind(kv.first + "=", 0) == 0;
            if (!replaced) vars.push_back(var);
        }
        for (const auto &[name, value] : env_) vars.push_back(name + "=" + value);
        std::vector<char *> envp;
        for (auto &v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        started_ = now();
        pid_ = fork();
        if (pid_ == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(pipeFds[0], 0) < 0)
                _exit(126);
            close(pipeFds[1]);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(pipeFds[0]);
        in_ = pipeFds[1];
        return waitFor([&] { return has("READY"); }) && has("READY", "0");
    }
    void send(const std::string &command)
    {
        const std::string text = command + "\n";
        ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void signal(int sig)
    {
        if (sig == SIGSTOP)
            zinqtest::stopProcess(pid_);
        else
            zinqtest::signalProcess(pid_, sig);
    }
    // Kills it and waits until it is gone.
    void killNow()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    std::vector<Line> lines() const { return parseLines(zinqtest::readFile(dir_.file("out"))); }
    std::string output() const
    {
        return zinqtest::readFile(dir_.file("out")) + zinqtest::readFile(dir_.file("err"));
    }
    // The lines of one kind (with details when given), in order.
    std::vector<Line> all(const std::string &what, const std::string &details = "") const
    {
        std::vector<Line> found;
        for (const Line &l : lines())
            if (l.what == what && (details.empty() || l.details == details)) found.push_back(l);
        return found;
    }
    bool has(const std::string &what, const std::string &details = "") const
    {
        return !all(what, details).empty();
    }
    size_t count(const std::string &what, const std::string &details = "") const
    {
        return all(what, details).size();
    }
    Line first(const std::string &what, const std::string &details = "") const
    {
        auto found = all(what, details);
        return found.empty() ? Line{} : found.front();
    }
    Line last(const std::string &what, const std::string &details = "") const
    {
        auto found = all(what, details);
        return found.empty() ? Line{} : found.back();
    }
    bool waitFor(const std::function<bool()> &condition, double seconds = 20) const
    {
        return zinqtest::waitFor(condition, seconds);
    }
    // Waits for the n-th line of a kind.
    bool await(const std::string &what, const std::string &details = "", size_t n = 1,
               double seconds = 20) const
    {
        return waitFor([&] { return count(what, details) >= n; }, seconds);
    }
    bool active() const { return count("CALLBACK", "ACTIVATE") > count("CALLBACK", "DEACTIVATE"); }
    double started() const { return started_; }
    // Its resident size in KB, from /proc.
    long residentKb() const { return atol(zinqtest::procStatus(pid_, "VmRSS:").c_str()); }

private:
    std::vector<std::string> args_;
    std::vector<std::pair<std::string, std::string>> env_;
    zinqtest::TempDir dir_;
    pid_t pid_ = 0;
    int in_ = -1;
    double started_ = 0;
};

inline void sendGroupMessage(zinqTransport transport, const std::string &subject,
                             const std::string &reply,
                             const std::vector<std::pair<std::string, zinq_u32>> &u32s);

// The traffic a plain client hears on "_QZFT.>" (or any subject): subject, reply subject and
// each field's name, type and U32 value.
struct Field {
    std::string name;
    zinq_u8 type = 0;
    zinq_u32 u32 = 0;
    std::string text; // of a STRING field
};
struct Heard {
    double t = 0;
    std::string subject, reply;
    std::vector<Field> fields;
    std::vector<std::string> names() const
    {
        std::vector<std::string> n;
        for (const Field &f : fields) n.push_back(f.name);
        return n;
    }
    zinq_u32 u32(const std::string &name) const
    {
        for (const Field &f : fields)
            if (f.name == name) return f.u32;
        return 0xFFFFFFFFu;
    }
    std::string text(const std::string &name) const
    {
        for (const Field &f : fields)
            if (f.name == name) return f.text;
        return "";
    }
};

class WireLog {
public:
    void listen(zinqTransport transport, const char *subject)
    {
        listening_.listen(transport, subject, onMessage, this);
    }
    std::vector<Heard> heard(const std::string &subject = "")
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Heard> found;
        for (const Heard &h : heard_)
            if (subject.empty() || h.subject == subject) found.push_back(h);
        return found;
    }
    size_t count(const std::string &subject, const std::string &reply = "")
    {
        size_t n = 0;
        for (const Heard &h : heard(subject))
            if (reply.empty() || h.reply == reply) ++n;
        return n;
    }
    bool await(const std::string &subject, size_t n = 1, double seconds = 20)
    {
        return waitFor([&] { return count(subject) >= n; }, seconds);
    }
    // Waits until the daemon delivers the log's subjects: probes on "_QZFT.PROBE.<group>" from
    // another transport until one is heard (the log's listen has reached the daemon then).
    bool settle(zinqTransport from, const std::string &group)
    {
        const std::string probe = "_QZFT.PROBE." + group;
        return waitFor([&] {
            sendGroupMessage(from, probe, "", {});
            return waitFor([&] { return count(probe) > 0; }, 0.2);
        });
    }

private:
    static void onMessage(zinqEvent, zinqMsg m, void *closure)
    {
        auto *self = static_cast<WireLog *>(closure);
        Heard h;
        h.t = now();
        const char *subject = nullptr, *reply = nullptr;
        zinqMsg_GetSendSubject(m, &subject);
        zinqMsg_GetReplySubject(m, &reply);
        h.subject = subject != nullptr ? subject : "";
        h.reply = reply != nullptr ? reply : "";
        zinq_u32 n = 0;
        zinqMsg_GetNumFields(m, &n);
        for (zinq_u32 i = 0; i < n; ++i) {
            zinqMsgField f;
            if (zinqMsg_GetFieldByIndex(m, &f, i) != ZINQ_OK) continue;
            h.fields.push_back({f.name != nullptr ? f.name : "", f.type,
                                f.type == ZINQMSG_U32 ? f.data.u32 : 0,
                                f.type == ZINQMSG_STRING && f.data.str != nullptr ? f.data.str
                                                                                  : ""});
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->heard_.push_back(h);
    }
    std::mutex mutex_;
    std::vector<Heard> heard_;
    // Last: its listeners and dispatcher go first, so that no callback runs on what is gone.
    zinqtest::Listening listening_;
};

// The library open for each test, and one qzd for the tests of a suite; each test makes the
// transports it needs and uses groups of its own.
class FtOnDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        daemon = new FtDaemon;
        daemonStarted = daemon->start();
    }
    static void TearDownTestSuite()
    {
        delete daemon;
        daemon = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(daemonStarted) << daemon->log();
        ASSERT_EQ(zinq_Open(), ZINQ_OK);
    }
    void TearDown() override { zinq_Close(); }
    zinqTransport transport()
    {
        zinqTransport t = 0;
        EXPECT_EQ(zinqTransport_Create(&t, daemon->service().c_str(), nullptr,
                                       daemon->daemon().c_str()),
                  ZINQ_OK);
        return t;
    }
    static inline FtDaemon *daemon = nullptr;
    static inline bool daemonStarted = false;
};

// The library open for each test, with a qzd of the test's own that the test may stop and start.
class FtOwnDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(daemon.start()) << daemon.log();
        ASSERT_EQ(zinq_Open(), ZINQ_OK);
    }
    void TearDown() override { zinq_Close(); }
    zinqTransport transport()
    {
        zinqTransport t = 0;
        EXPECT_EQ(zinqTransport_Create(&t, daemon.service().c_str(), nullptr,
                                       daemon.daemon().c_str()),
                  ZINQ_OK);
        return t;
    }
    // Stops qzd and starts it again on the same port.
    void restart(const std::function<void()> &whileStopped)
    {
        ASSERT_EQ(daemon.stop(), 0);
        whileStopped();
        daemon.process().start();
        ASSERT_TRUE(daemon.process().waitReady()) << daemon.log();
    }
    FtDaemon daemon;
};

// A queue dispatched by a thread of the test's own, so that a test knows which thread its
// callbacks ran on.
class DispatchThread {
public:
    DispatchThread()
    {
        EXPECT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
        thread_ = std::thread([this] {
            while (!stop_) {
                const zinq_status s = zinqQueue_TimedDispatch(queue, 0.02);
                if (s == ZINQ_OK) {
                    ++dispatches;
                } else if (s != ZINQ_TIMEOUT) {
                    // The queue is gone (a test destroyed it): nothing more to dispatch.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        });
        id = thread_.get_id();
    }
    ~DispatchThread()
    {
        stop_ = true;
        thread_.join();
        zinqQueue_DestroyEx(queue, nullptr, nullptr);
    }
    DispatchThread(const DispatchThread &) = delete;
    DispatchThread &operator=(const DispatchThread &) = delete;

    zinqQueue queue = 0;
    std::thread::id id;
    std::atomic<zinq_u32> dispatches{0}; // dispatches done; callbacks of one share the count

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The callbacks one in-process member received, with the thread each ran on.
struct Calls {
    std::mutex mutex;
    std::vector<zinqftAction> actions;
    std::vector<std::thread::id> threads;
    std::vector<double> times;
    std::vector<zinq_u32> steps; // the dispatch each came in, when `thread` is set
    const DispatchThread *thread = nullptr;
    std::function<void(zinqftMember, zinqftAction)> also; // runs inside the callback

    static void callback(zinqftMember member, const char *, zinqftAction action, void *closure)
    {
        auto *self = static_cast<Calls *>(closure);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->actions.push_back(action);
            self->threads.push_back(std::this_thread::get_id());
            self->times.push_back(now());
            self->steps.push_back(self->thread != nullptr ? self->thread->dispatches.load() : 0);
        }
        if (self->also) self->also(member, action);
    }
    size_t count(zinqftAction action)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (zinqftAction a : actions) n += a == action;
        return n;
    }
    std::vector<zinqftAction> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return actions;
    }
    bool active()
    {
        return count(ZINQFT_ACTIVATE) > count(ZINQFT_DEACTIVATE);
    }
    // When the first callback of the action came; 0 when none did.
    double timeOf(zinqftAction action)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < actions.size(); ++i)
            if (actions[i] == action) return times[i];
        return 0;
    }
};

// A member inside the test process: its callbacks noted, its queue dispatched by a thread of
// its own; destroyed at the end when the test has not.
struct LocalMember {
    Calls calls;
    DispatchThread thread;
    zinqftMember id = 0;

    LocalMember() { calls.thread = &thread; }
    ~LocalMember()
    {
        if (id != 0) zinqftMember_Destroy(id);
    }
    LocalMember(const LocalMember &) = delete;
    LocalMember &operator=(const LocalMember &) = delete;

    zinq_status create(zinqTransport transport, const std::string &group, zinq_u16 weight,
                       double hb = 0.2, double prep = 0.6, double act = 1.5, zinq_u16 goal = 1)
    {
        return zinqftMember_Create(&id, thread.queue, Calls::callback, transport, group.c_str(),
                                   weight, goal, hb, prep, act, &calls);
    }
    zinq_status destroy()
    {
        const zinq_status s = zinqftMember_Destroy(id);
        id = 0;
        return s;
    }
};

// Makes `member` and waits until `wire` (listening on the group's subjects, settled) hears its
// START: its listeners are at the daemon then. Its name (inbox); "" when no START came.
inline std::string joined(LocalMember &member, WireLog &wire, zinqTransport transport,
                          const std::string &group, zinq_u16 weight, double hb = 0.2,
                          double prep = 0.6, double act = 1.5, zinq_u16 goal = 1)
{
    const std::string start = "_QZFT.START." + group;
    const size_t before = wire.count(start);
    if (member.create(transport, group, weight, hb, prep, act, goal) != ZINQ_OK ||
        !wire.await(start, before + 1))
        return "";
    return wire.heard(start)[before].reply;
}

// Reads (or changes) a member's record behind its id, under its lock.
inline bool withMember(zinqftMember id, const std::function<void(__zinqftMember &)> &look)
{
    void *object = nullptr;
    if (_zinqObjectId_GetEx(id, ZINQFT_OBJTYPE_MEMBER, &object, ZINQ_TRUE, ZINQ_FALSE) != ZINQ_OK)
        return false;
    look(*static_cast<__zinqftMember *>(object));
    _zinqObjectId_ReleaseEx(object, ZINQ_TRUE);
    return true;
}

// How many other members a member knows.
inline zinq_u32 knownMembers(zinqftMember m)
{
    zinq_u32 n = 0;
    withMember(m, [&](__zinqftMember &r) { n = r.members->nU; });
    return n;
}

// The weight member `m` holds for the member named `name`; -1 when it knows none.
inline int weightOf(zinqftMember m, const std::string &name)
{
    int weight = -1;
    withMember(m, [&](__zinqftMember &r) {
        if (auto *remote = static_cast<__zinqftRemoteMember *>(
                _zinqHash_Get(r.members, name.c_str(), 0, 0)))
            weight = remote->weight;
    });
    return weight;
}

inline bool withMonitor(zinqftMonitor id, const std::function<void(__zinqftMonitor &)> &look)
{
    void *object = nullptr;
    if (_zinqObjectId_GetEx(id, ZINQFT_OBJTYPE_MONITOR, &object, ZINQ_TRUE, ZINQ_FALSE) != ZINQ_OK)
        return false;
    look(*static_cast<__zinqftMonitor *>(object));
    _zinqObjectId_ReleaseEx(object, ZINQ_TRUE);
    return true;
}

// A group message as another member (or a hostile peer) would send it.
inline void sendGroupMessage(zinqTransport transport, const std::string &subject,
                             const std::string &reply,
                             const std::vector<std::pair<std::string, zinq_u32>> &u32s)
{
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(m, subject.c_str()), ZINQ_OK);
    if (!reply.empty()) {
        ASSERT_EQ(zinqMsg_SetReplySubject(m, reply.c_str()), ZINQ_OK);
    }
    for (const auto &[name, value] : u32s) {
        ASSERT_EQ(zinqMsg_AddU32Ex(m, name.c_str(), value, 0), ZINQ_OK);
    }
    EXPECT_EQ(zinqTransport_Send(transport, m), ZINQ_OK);
    zinqMsg_Destroy(m);
}

// The fields of a member with parameters.
inline std::vector<std::pair<std::string, zinq_u32>> params(zinq_u32 weight, zinq_u32 goal,
                                                            zinq_u32 hb, zinq_u32 pend,
                                                            zinq_u32 act)
{
    return {{"WEIGHT", weight},
            {"MAX_ACTIVES", goal},
            {"HB_INTERVAL", hb},
            {"PEND_INTERVAL", pend},
            {"ACT_INTERVAL", act}};
}

// A group name of the running test's own.
inline std::string groupOf(const char *suffix = "")
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name() + suffix;
    for (char &c : name)
        if (c == '/' || c == '.') c = '_';
    return name;
}

} // namespace fttest
