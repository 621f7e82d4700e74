// The subject-interest tracker of a local network. A stopped session's subjects are released
// by the owner's walk over its subscriptions, a batch at a time, not all at once.
#include "qzd/router/tracker.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>

namespace qzrd {

namespace {

// Gives the text before the first dot. Without a dot, find returns npos and substr keeps the whole
// string, so "_LOCAL" and "_LOCAL.X" both give "_LOCAL".
std::string firstToken(const std::string &subject)
{
    return subject.substr(0, subject.find('.'));
}

} // namespace

InterestTracker::InterestTracker(std::string network, DaemonKey own, TrackerHooks hooks)
    : network_(std::move(network)), own_(own), hooks_(std::move(hooks))
{
    // The router's own daemon is the first one to be asked. The request and timer hooks already
    // run inside this constructor, so they must work before the owner holds the finished tracker.
    pending_.insert(own_);
    resyncNextHost();
}

std::string InterestTracker::text(const DaemonKey &d)
{
    in_addr a{};
    a.s_addr = d.address;
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(d.port));
}

void InterestTracker::trace(const char *fmt, ...)
{
    if (!hooks_.trace) return;
    char line[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    hooks_.trace(line);
}

std::vector<std::string> InterestTracker::subjects() const
{
    std::vector<std::string> out;
    for (const auto &[subject, count] : holders_) out.push_back(subject);
    return out;
}

// Asks current_, so the caller sets that first. An empty replySubject_ means no answer can match:
// the caller still arms the timer, and timeout() then moves the resync on.
void InterestTracker::send(const std::string &what, const std::string &session)
{
    trace("%s: sending request to host %s.", network_.c_str(), text(current_).c_str());
    replySubject_.clear();
    if ((current_.address == 0 && current_.port == 0) || current_.address == 0xFFFFFFFFu) {
        if (hooks_.trace)
            hooks_.trace(network_ + ": cannot synchronize with host " + text(current_) + ".");
        return;
    }
    if (hooks_.request) replySubject_ = hooks_.request(current_, what, session);
}

// Drops what is left of the current host's session walk. A session that stopped while it was being
// read was only marked by sessionStop, and its removal happens here or in resyncNextSession.
void InterestTracker::endSessionResync()
{
    sessionNames_.clear();
    seenStop_.clear();
    if (!currentSession_.empty()) {
        auto it = sessions_.find(currentSession_);
        const bool stopped = it != sessions_.end() && it->second.stopped;
        const std::string name = currentSession_;
        currentSession_.clear();
        if (stopped) removeSession(name);
    }
}

// Moves the resync to the next waiting daemon, one at a time. state_ is 0 when idle, 1 while the
// session list is awaited and 2 while the subscriptions of currentName_ are awaited.
void InterestTracker::resyncNextHost()
{
    endSessionResync();
    if (pending_.empty()) {
        state_ = 0;
        current_ = DaemonKey{};
        if (hooks_.timer) hooks_.timer(0);
        return;
    }
    current_ = *pending_.begin();
    pending_.erase(pending_.begin());
    send("sessions", "");
    state_ = 1;
    if (hooks_.timer) hooks_.timer(kResyncTimeout);
}

// Sessions are asked for from the back of the list: a reply naming A, B, C leads to requests for
// C, B, A. Once none is left, the daemon counts as known, which has to be recorded before
// resyncNextHost changes current_.
void InterestTracker::resyncNextSession()
{
    if (sessionNames_.empty()) {
        known_.insert(current_);
        resyncNextHost();
        return;
    }
    if (!currentSession_.empty()) {
        auto it = sessions_.find(currentSession_);
        const std::string name = currentSession_;
        currentSession_.clear();
        if (it != sessions_.end() && it->second.stopped) removeSession(name);
    }
    currentName_ = sessionNames_.back();
    sessionNames_.pop_back();
    seenStop_.clear();
    send("subscriptions", currentName_);
    state_ = 2;
    if (hooks_.timer) hooks_.timer(kResyncTimeout);
}

void InterestTracker::response(const std::string &subject, const TrackerReply &reply)
{
    if (state_ != 1 && state_ != 2) return;
    trace("%s: received response from host %s.", network_.c_str(), text(current_).c_str());
    // A late answer to an earlier request carries another reply subject and is dropped, so it
    // can't be credited to the session or host now being read.
    if (replySubject_.empty() || subject != replySubject_) return;
    if (state_ == 1) {
        if (hooks_.timer) hooks_.timer(0);
        replySubject_.clear();
        for (const auto &s : reply.strings)
            if (!s.empty()) sessionNames_.push_back(s);
        resyncNextSession();
        return;
    }
    if (hooks_.timer) hooks_.timer(0);
    if (!reply.notActive) {
        std::string prefix;
        // A prefix holds for the subjects after it until the next prefix. The entries (true,
        // "A.B"), (false, "C"), (false, "D") give "A.B.C" and "A.B.D".
        for (const auto &[isPrefix, text] : reply.subjects) {
            if (isPrefix) {
                prefix = text;
                continue;
            }
            const std::string subjectText = prefix.empty() ? text : prefix + "." + text;
            trace("%s: host %s: resync subscription: %s", network_.c_str(),
                  InterestTracker::text(current_).c_str(), subjectText.c_str());
            // The entry is made at the first subject, so a session that lists none leaves no new
            // one. currentName_ is the session asked for, while currentSession_ stays empty until
            // this point.
            if (currentSession_.empty()) {
                auto &session = sessions_[currentName_];
                if (session.subjects.empty() && !session.stopped) session.daemon = current_;
                currentSession_ = currentName_;
            }
            // The listener stopped after the request went out, and the listing may still show it.
            // Adding it would bring back a subject whose stop has already been handled.
            if (seenStop_.count(subjectText) != 0) continue;
            addSubject(sessions_[currentSession_], subjectText);
        }
    }
    // Each part of a longer reply starts the time-out afresh, so it bounds the gap between parts
    // and not the whole reply.
    if (!reply.end) {
        if (hooks_.timer) hooks_.timer(kResyncTimeout);
        return;
    }
    replySubject_.clear();
    resyncNextSession();
}

void InterestTracker::timeout()
{
    trace("%s: timeout resync'ing with %s.", network_.c_str(), text(current_).c_str());
    if (hooks_.timer) hooks_.timer(0);
    forgetHost(current_);
}

void InterestTracker::forgetHost(const DaemonKey &daemon)
{
    trace("%s: host stop from %s.", network_.c_str(), text(daemon).c_str());
    // dataLoss has already forgotten this daemon. Taking it out of lost_ ends the back-off, and a
    // lossOver that fires later finds nothing to do.
    if (lost_.erase(daemon) != 0) return;
    if (state_ != 0) {
        if (daemon == current_) {
            if (hooks_.timer) hooks_.timer(0);
            resyncNextHost();
        } else if (pending_.erase(daemon) != 0) {
            return;
        }
    }
    // The names are collected first because removeSession erases from sessions_, which would
    // invalidate the iterator of a running loop.
    std::vector<std::string> gone;
    for (const auto &[name, s] : sessions_)
        if (s.daemon == daemon) gone.push_back(name);
    for (const auto &name : gone) removeSession(name);
    known_.erase(daemon);
}

void InterestTracker::hostMessage(const std::string &kind, const DaemonKey &daemon)
{
    if (kind == "START") {
        // A starting daemon is known at once without a resync, and its listen advisories are
        // followed from here on.
        forgetHost(daemon);
        trace("%s: host start from %s.", network_.c_str(), text(daemon).c_str());
        known_.insert(daemon);
    } else if (kind == "STATUS") {
        trace("%s: host status from %s.", network_.c_str(), text(daemon).c_str());
        // Repeated status messages start no second resync of a daemon that is known, being read,
        // waiting or backing off.
        if (known_.count(daemon) != 0 || (state_ != 0 && daemon == current_) ||
            pending_.count(daemon) != 0 || lost_.count(daemon) != 0)
            return;
        pending_.insert(daemon);
        if (state_ == 0) resyncNextHost();
    } else if (kind == "STOP") {
        forgetHost(daemon);
    }
}

void InterestTracker::restarted(const DaemonKey &daemon)
{
    forgetHost(daemon);
}

void InterestTracker::dataLoss(const DaemonKey &daemon)
{
    // This must come before the insert: forgetHost takes a daemon out of lost_ and returns early
    // if it finds it there.
    forgetHost(daemon);
    lost_.insert(daemon);
    if (hooks_.lossTimer) hooks_.lossTimer(daemon, kLossBackoff);
}

void InterestTracker::lossOver(const DaemonKey &daemon)
{
    if (lost_.erase(daemon) == 0) return;
    pending_.insert(daemon);
    if (state_ == 0) resyncNextHost();
}

// holders_ counts sessions, not listeners, as a session's set takes a subject once. If sessions A
// and B both hold X, the count goes 1, 2 and only the first is reported; on release it goes 1, 0
// and only the last is.
void InterestTracker::addSubject(Session &s, const std::string &subject)
{
    if (!s.subjects.insert(subject).second) return;
    if (++holders_[subject] == 1 && hooks_.report) hooks_.report(subject, true);
}

void InterestTracker::removeSubject(Session &s, const std::string &subject)
{
    if (s.subjects.erase(subject) == 0) return;
    auto it = holders_.find(subject);
    if (it == holders_.end() || --it->second > 0) return;
    holders_.erase(it);
    if (hooks_.report) hooks_.report(subject, false);
}

void InterestTracker::removeSession(const std::string &name)
{
    auto it = sessions_.find(name);
    if (it == sessions_.end()) return;
    if (currentSession_ == name) currentSession_.clear();
    // The subjects stay counted in holders_ until released. If the same session name returns and
    // listens to X meanwhile, the count goes from 1 to 2 and back to 1, and no stop is reported.
    Session s = std::move(it->second);
    sessions_.erase(it);
    if (s.subjects.empty()) return;
    defunct_.push_back(std::move(s));
    if (hooks_.defunct) hooks_.defunct();
}

size_t InterestTracker::releaseDefunct(const std::string &subject)
{
    size_t released = 0;
    for (Session &s : defunct_)
        if (s.subjects.count(subject) != 0) {
            removeSubject(s, subject);
            ++released;
        }
    // Emptied sessions are swept after the loop, since erasing within it would upset the
    // iteration. This is what lets hasDefunct turn false.
    std::erase_if(defunct_, [](const Session &s) { return s.subjects.empty(); });
    return released;
}

void InterestTracker::releaseAllDefunct()
{
    std::vector<Session> gone;
    gone.swap(defunct_);
    // The inner loop runs over a copy of the set, because removeSubject erases from the original
    // and still uses the subject's text afterwards.
    for (Session &s : gone)
        for (const auto &subject : std::set<std::string>(s.subjects)) removeSubject(s, subject);
}

void InterestTracker::sessionStop(const std::string &session)
{
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    // Removing a session in the middle of its resync would let the next reply part create it anew,
    // unmarked.
    if (session == currentSession_ || (state_ == 2 && session == currentName_)) {
        it->second.stopped = true;
        return;
    }
    removeSession(session);
}

void InterestTracker::listenStart(const std::string &session, const std::string &subject,
                                  const DaemonKey &d)
{
    if (firstToken(subject) == "_LOCAL") return;
    trace("%s: host %s: listen start for %s.", network_.c_str(), text(d).c_str(), subject.c_str());
    // During a resync, a waiting daemon's starts are skipped because its sessions will be asked
    // for in turn. When idle, only known daemons count.
    if (state_ != 0) {
        if (pending_.count(d) != 0 || lost_.count(d) != 0) return;
    } else if (known_.count(d) == 0) {
        return;
    }
    auto [it, made] = sessions_.try_emplace(session);
    if (made) it->second.daemon = d;
    addSubject(it->second, subject);
}

void InterestTracker::listen(bool start, const std::string &session, const std::string &subject,
                             zinq_i32 refcnt, zinq_ipport16 port)
{
    // The session's first token is its host's address in hex.
    const std::string hex = firstToken(session);
    if (hex.size() != 8) return;
    char *end = nullptr;
    const unsigned long value = strtoul(hex.c_str(), &end, 16);
    if (end == nullptr || *end != '\0') return;
    const DaemonKey d{htonl(static_cast<zinq_u32>(value)), port};
    if (start) {
        listenStart(session, subject, d);
        return;
    }
    if (firstToken(subject) == "_LOCAL") return;
    trace("%s: host %s: listen stop for %s.", network_.c_str(), text(d).c_str(), subject.c_str());
    if (state_ != 0 && d == current_) {
        auto it = sessions_.find(session);
        if (session == currentName_ && state_ == 2) {
            // A positive refcnt means the session still has listeners on the subject, so it stays.
            if (refcnt > 0) return;
            if (it != sessions_.end()) removeSubject(it->second, subject);
            seenStop_.insert(subject);
            return;
        }
        if (it == sessions_.end()) return;
    } else if (state_ != 0 && (pending_.count(d) != 0 || lost_.count(d) != 0)) {
        return;
    }
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    // A stop with refcnt 2 for a subject not held shows that listeners remain whose start was not
    // recorded, so it is taken as a start. With refcnt 0 there is nothing to add.
    if (it->second.subjects.count(subject) != 0) {
        if (refcnt == 0) removeSubject(it->second, subject);
    } else if (refcnt > 0) {
        listenStart(session, subject, d);
    }
}

} // namespace qzrd
