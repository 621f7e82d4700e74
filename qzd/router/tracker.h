// The subject-interest tracker of one local network: which subjects the applications of the
// network listen to, learnt from the daemons' listen, session and host advisories, and
// resynchronised through each daemon's inbox ("op" "get", "what" "sessions", then
// "subscriptions" per session) when the tracker first hears of the daemon. It reports a
// subject when its first listener on the network arrives and again when its last one goes.
//
// It holds no lock and no timer of its own: the router calls it under the routing mutex and
// drives its time-out through the hooks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zinq/types.h"

namespace qzrd {

// A daemon of the network: its host address and its comm id (both network order).
struct DaemonKey {
    zinq_ipaddr32 address = 0;
    zinq_ipport16 port = 0;
    auto operator<=>(const DaemonKey &) const = default;
};

inline constexpr double kResyncTimeout = 15;
inline constexpr double kLossBackoff = 180;

struct TrackerHooks {
    // A subject's first listener arrived (true) or its last one went (false).
    std::function<void(const std::string &subject, bool start)> report;
    // Sends "op" "get" with "what" (and "session" when not empty) to the daemon's inbox;
    // returns the reply subject used ("" when nothing could be sent).
    std::function<std::string(const DaemonKey &daemon, const std::string &what,
                              const std::string &session)>
        request;
    // Arms the resynchronisation time-out (seconds), or cancels it (0).
    std::function<void(double seconds)> timer;
    // Arms a loss back-off for a daemon (seconds); the owner calls lossOver when it fires.
    std::function<void(const DaemonKey &daemon, double seconds)> lossTimer;
    std::function<void(const std::string &line)> trace;
    // Stopped sessions hold subjects to release: the owner walks its subscriptions and calls
    // releaseDefunct for each, a batch at a time, until hasDefunct says none is left.
    std::function<void()> defunct;
};

// One reply of a daemon to a "get": the string fields (session names), the subjects in order
// with any "pfx" before them, and whether it was the last part or says "not-active".
struct TrackerReply {
    std::vector<std::string> strings;
    std::vector<std::pair<bool, std::string>> subjects; // (is "pfx", text)
    bool end = false;
    bool notActive = false;
};

class InterestTracker {
public:
    InterestTracker(std::string network, DaemonKey own, TrackerHooks hooks);

    // "_QZ.INFO.SYSTEM.HOST.<kind>" (START, STATUS, STOP).
    void hostMessage(const std::string &kind, const DaemonKey &daemon);
    // "_QZ.INFO.SYSTEM.SESSION.STOP" of a session.
    void sessionStop(const std::string &session);
    // "_QZ.INFO.SYSTEM.LISTEN.START/STOP": the session's name (its first token is the host
    // address in hex), the subject, "refcnt", the daemon's comm id.
    void listen(bool start, const std::string &session, const std::string &subject,
                zinq_i32 refcnt, zinq_ipport16 port);
    void restarted(const DaemonKey &daemon);
    void dataLoss(const DaemonKey &daemon);
    void lossOver(const DaemonKey &daemon);
    // A reply on an inbox of the tracker's.
    void response(const std::string &subject, const TrackerReply &reply);
    void timeout();

    // A step of the walk over the subscriptions after sessions stopped: the stopped sessions
    // holding the subject let it go (its last holder gone, it is reported); the number released.
    size_t releaseDefunct(const std::string &subject);
    // What the walk could not reach goes at once.
    void releaseAllDefunct();
    bool hasDefunct() const { return !defunct_.empty(); }
    size_t defunctCount() const { return defunct_.size(); }

    int state() const { return state_; }
    bool known(const DaemonKey &d) const { return known_.count(d) != 0; }
    std::vector<std::string> subjects() const;

private:
    struct Session {
        DaemonKey daemon;
        std::set<std::string> subjects;
        bool stopped = false;
    };
    void resyncNextHost();
    void resyncNextSession();
    void endSessionResync();
    void forgetHost(const DaemonKey &daemon);
    void listenStart(const std::string &session, const std::string &subject, const DaemonKey &d);
    void addSubject(Session &s, const std::string &subject);
    void removeSubject(Session &s, const std::string &subject);
    void removeSession(const std::string &name);
    void send(const std::string &what, const std::string &session);
    void trace(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    static std::string text(const DaemonKey &d);

    std::string network_;
    DaemonKey own_;
    TrackerHooks hooks_;
    int state_ = 0;
    std::set<DaemonKey> pending_, lost_, known_;
    DaemonKey current_;
    std::vector<std::string> sessionNames_;
    std::string currentName_;
    std::string currentSession_; // "" none
    std::set<std::string> seenStop_;
    std::string replySubject_;
    std::map<std::string, Session> sessions_;
    std::vector<Session> defunct_; // stopped, still holding subjects
    std::map<std::string, int> holders_; // subject -> number of sessions holding it
};

} // namespace qzrd
