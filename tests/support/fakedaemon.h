// A daemon that speaks the client-daemon link's bytes itself, for the client's tests. It listens
// on a loopback TCP port or on a local socket, runs the daemon's half of the handshake (or a
// scripted variation of it), answers the init messages, and records every byte and message the
// client sends. One connection at a time; it can drop the connection to play a daemon that goes
// away, and then accepts the client's reconnection.
//
// It shares no code with the library: records, frames and the record check are written out here
// from the protocol itself, so that the client is checked against the bytes, not against itself.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libqz/base/byteorder.h"
#include "libqz/subject/subject.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "support/linkbytes.h"

namespace fakedaemon {

using namespace linkbytes;

class FakeDaemon;

enum class InitReply {
    Accept, // "R" with the service's address and port
    Refuse, // "R" carrying "error"
    NotR,   // a reply whose "mtype" is not "R"
    Silent, // no reply at all
    Close   // the connection closes instead
};

// What the daemon does. The defaults are a proper daemon.
struct Script {
    bool sendVersion = true;
    zinq_u32 zeroWord = 0, version = 4, flags = 0;
    Record offer;
    bool sendOffer = true;
    // When not empty, the client's records are answered with these in turn instead of the
    // record check; after the last one nothing more is sent.
    std::vector<Record> answers;
    InitReply reply = InitReply::Accept;
    zinq_i32 error = ZINQ_NOT_PERMITTED;
    zinq_ipaddr32 ipaddr = htonl(0x7F000001);
    zinq_ipport16 ipport = htons(7500);
    zinq_i32 vmaj = 8, vmin = 4, vupd = 5; // the daemon's version
    const char *gob = "5F0A1B"; // NULL: no "gob"
    zinq_ipport16 cid = 0;      // 0: no "cid"
    bool sendConnected = true;  // "_QZ.INFO.SYSTEM.QZD.CONNECTED" after the second init
    // Called on the daemon's thread with every message frame after the init messages; it may
    // send (FakeDaemon::send).
    std::function<void(FakeDaemon &, const Bytes &)> onMessage;
};

// One accepted connection as the daemon saw it.
struct Connection {
    Bytes clientVersion;               // the client's 12-byte version record
    std::vector<Bytes> clientRecords;  // the client's 64-byte transport records
    std::vector<Bytes> messages;       // every message frame after the handshake
    bool established = false;          // the link queue would be built now
    bool terminated = false;           // the client sent the terminate frame
    bool closed = false;               // the connection has ended
};

// A field of a received message (the whole image).
inline std::string stringField(const Bytes &image, const char *name)
{
    zinqMsg m = nullptr;
    std::string out;
    if (zinqMsg_CreateFromBytes(&m, image.data()) != ZINQ_OK) return out;
    const char *text = nullptr;
    if (zinqMsg_GetStringEx(m, name, &text, 0) == ZINQ_OK) out = text;
    zinqMsg_Destroy(m);
    return out;
}

inline bool hasField(const Bytes &image, const char *name)
{
    zinqMsg m = nullptr;
    if (zinqMsg_CreateFromBytes(&m, image.data()) != ZINQ_OK) return false;
    zinqMsgField f;
    bool has = zinqMsg_GetFieldEx(m, name, &f, 0) == ZINQ_OK;
    zinqMsg_Destroy(m);
    return has;
}

// The dotted text of a message's "sub" field.
inline std::string subjectField(const Bytes &image)
{
    zinqMsg m = nullptr;
    std::string out;
    if (zinqMsg_CreateFromBytes(&m, image.data()) != ZINQ_OK) return out;
    const zinq_u8 *s = nullptr;
    char text[256];
    if (zinqMsg_GetSubjectEx(m, "sub", &s, 0) == ZINQ_OK &&
        _zinqSubject_ToString(text, sizeof text, s) != nullptr)
        out = text;
    zinqMsg_Destroy(m);
    return out;
}

class FakeDaemon {
public:
    // TCP on a loopback port, an ephemeral one by default.
    explicit FakeDaemon(Script script = {}, int port = 0) : script_(std::move(script))
    {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<zinq_u16>(port));
        if (bind(listenFd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listenFd_, 8) != 0)
            return;
        socklen_t len = sizeof a;
        getsockname(listenFd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        start();
    }
    // A local socket at `path`.
    FakeDaemon(const std::string &path, Script script) : script_(std::move(script)), path_(path)
    {
        listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        unlink(path.c_str());
        if (bind(listenFd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listenFd_, 8) != 0)
            return;
        start();
    }
    ~FakeDaemon()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        if (listenFd_ >= 0) close(listenFd_);
        if (!path_.empty()) unlink(path_.c_str());
        close(wake_[0]);
        close(wake_[1]);
    }
    FakeDaemon(const FakeDaemon &) = delete;
    FakeDaemon &operator=(const FakeDaemon &) = delete;

    bool listening() const { return thread_.joinable(); }
    int port() const { return port_; }
    std::string tcpParam() const { return "127.0.0.1:" + std::to_string(port_); }

    // Replaces the script for the connections accepted from now on.
    void setScript(const Script &script)
    {
        std::lock_guard<std::mutex> g(mu_);
        script_ = script;
    }

    // Waits until `pred` holds for the connections seen so far, for at most `seconds`.
    bool waitFor(const std::function<bool(const std::vector<Connection> &)> &pred,
                 double seconds = 10.0)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::duration<double>(seconds),
                            [&] { return pred(conns_); });
    }
    std::vector<Connection> connections()
    {
        std::lock_guard<std::mutex> g(mu_);
        return conns_;
    }
    // Waits for `count` messages of a type on connection `index`.
    bool waitForMessages(size_t index, const char *mtype, size_t count, double seconds = 10.0)
    {
        return waitFor(
            [&](const std::vector<Connection> &c) {
                return c.size() > index && messagesOf(c[index], mtype).size() >= count;
            },
            seconds);
    }
    static std::vector<Bytes> messagesOf(const Connection &c, const char *mtype)
    {
        std::vector<Bytes> out;
        for (const auto &m : c.messages)
            if (stringField(m, "mtype") == mtype) out.push_back(m);
        return out;
    }

    // Sends a frame on the current connection; false when there is none.
    bool send(const Bytes &frame)
    {
        std::lock_guard<std::mutex> g(writeMu_);
        return connFd_ >= 0 && writeAll(connFd_, frame.data(), frame.size());
    }
    // Ends the current connection abruptly, as a daemon that goes away.
    void drop()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            dropRequested_ = true;
        }
        wake();
    }
    // Stops or resumes accepting connections (connects then queue in the backlog).
    void pauseAccepting(bool paused)
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            acceptPaused_ = paused;
        }
        wake();
    }

private:
    void start()
    {
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        thread_ = std::thread([this] { run(); });
    }
    void wake()
    {
        char c = 0;
        ssize_t n = write(wake_[1], &c, 1);
        (void)n;
    }
    void drainWake()
    {
        char buf[64];
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
    }
    bool stopping()
    {
        std::lock_guard<std::mutex> g(mu_);
        return stop_;
    }
    // True when the connection should end now (stop or drop).
    bool ending()
    {
        std::lock_guard<std::mutex> g(mu_);
        return stop_ || dropRequested_;
    }

    static bool writeAll(int fd, const void *data, size_t len)
    {
        const auto *p = static_cast<const zinq_u8 *>(data);
        while (len > 0) {
            ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
            if (n <= 0) return false;
            p += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }
    bool sendLocked(const Bytes &b)
    {
        std::lock_guard<std::mutex> g(writeMu_);
        return writeAll(connFd_, b.data(), b.size());
    }
    // Reads exactly n bytes; false on end of stream, error, stop or drop.
    bool readExact(int fd, size_t n, Bytes &out)
    {
        out.assign(n, 0);
        size_t got = 0;
        while (got < n) {
            pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents != 0) {
                drainWake();
                if (ending()) return false;
            }
            if (p[0].revents == 0) continue;
            ssize_t r = recv(fd, out.data() + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    // Blocks until stop or drop.
    void hold()
    {
        while (!ending()) {
            pollfd p = {wake_[0], POLLIN, 0};
            poll(&p, 1, -1);
            drainWake();
        }
    }
    template <typename F>
    void update(F f)
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            f(conns_.back());
        }
        cv_.notify_all();
    }

    void run()
    {
        while (!stopping()) {
            bool paused;
            {
                std::lock_guard<std::mutex> g(mu_);
                paused = acceptPaused_;
            }
            pollfd p[2] = {{listenFd_, static_cast<short>(paused ? 0 : POLLIN), 0},
                           {wake_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents != 0) drainWake();
            if (paused || p[0].revents == 0) continue;
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Script s;
            {
                std::lock_guard<std::mutex> g(mu_);
                dropRequested_ = false;
                conns_.emplace_back();
                s = script_;
            }
            {
                std::lock_guard<std::mutex> g(writeMu_);
                connFd_ = fd;
            }
            serve(fd, s);
            {
                std::lock_guard<std::mutex> g(writeMu_);
                connFd_ = -1;
                close(fd);
            }
            update([](Connection &c) { c.closed = true; });
        }
    }

    void serve(int fd, const Script &s)
    {
        if (s.sendVersion) {
            Bytes v(12);
            _zinq_set_u32(&v[0], s.zeroWord);
            _zinq_set_u32(&v[4], s.version);
            _zinq_set_u32(&v[8], s.flags);
            if (!sendLocked(v)) return;
        }
        Bytes v;
        if (!readExact(fd, 12, v)) return;
        update([&](Connection &c) { c.clientVersion = v; });
        if (_zinq_get_u32(&v[0]) != 0 || _zinq_get_u32(&v[4]) != 4) return;
        if (!s.sendOffer) return hold();
        if (!sendLocked(s.offer.bytes())) return;
        for (size_t i = 0;; i++) {
            Bytes r;
            if (!readExact(fd, 64, r)) return;
            update([&](Connection &c) { c.clientRecords.push_back(r); });
            Record answer;
            if (!s.answers.empty()) {
                if (i >= s.answers.size()) return hold();
                answer = s.answers[i];
            } else {
                Record got = Record::parse(r);
                if (got.msgType == 0) return;
                if (got.msgType > 3) return hold();
                answer = got.msgType == 1 ? got : checkRecord(got);
                if (answer.msgType == 0) return;
            }
            if (!sendLocked(answer.bytes())) return;
            if (answer.msgType == 1) break;
        }
        update([](Connection &c) { c.established = true; });
        readFrames(fd, s);
    }

    void readFrames(int fd, const Script &s)
    {
        bool initialised = false;
        for (;;) {
            Bytes head;
            if (!readExact(fd, 8, head)) return;
            if (_zinq_get_u32(&head[4]) == 0) {
                update([](Connection &c) { c.terminated = true; });
                sendLocked(Bytes(8, 0));
                return;
            }
            if (memcmp(&head[4], kMagic, 4) != 0) return;
            const zinq_u32 size = _zinq_get_u32(&head[0]);
            if (size < 8) return;
            if (size == 8) continue; // ping
            Bytes rest;
            if (!readExact(fd, size - 8, rest)) return;
            Bytes frame = head;
            frame.insert(frame.end(), rest.begin(), rest.end());
            update([&](Connection &c) { c.messages.push_back(frame); });
            if (stringField(frame, "mtype") != "I") {
                if (s.onMessage) s.onMessage(*this, frame);
                continue;
            }
            // The first init of a connection sets it up; the next one declares the session.
            if (!initialised) {
                initialised = true;
                if (!answerInit(s)) return;
            } else if (hasField(frame, "session") && s.sendConnected) {
                sendLocked(envelope("_QZ.INFO.SYSTEM.QZD.CONNECTED", "A", [](zinqMsg d) {
                    zinqMsg_AddStringEx(d, "ADV_CLASS", "INFO", 0);
                    zinqMsg_AddStringEx(d, "ADV_SOURCE", "SYSTEM", 0);
                    zinqMsg_AddStringEx(d, "ADV_NAME", "QZD.CONNECTED", 0);
                }));
            }
        }
    }

    // False when the connection is to close.
    bool answerInit(const Script &s)
    {
        switch (s.reply) {
        case InitReply::Silent: return true;
        case InitReply::Close: return false;
        case InitReply::NotR: return sendLocked(envelope("QZD.INITRESP", "D", nullptr));
        case InitReply::Refuse:
            return sendLocked(envelope("QZD.INITREFUSED", "R", [&](zinqMsg d) {
                zinqMsg_AddI32Ex(d, "error", s.error, 0);
            }));
        case InitReply::Accept:
            return sendLocked(envelope("QZD.INITRESP", "R", [&](zinqMsg d) {
                zinqMsg_AddIPAddr32Ex(d, "ipaddr", s.ipaddr, 0);
                zinqMsg_AddIPPort16Ex(d, "ipport", s.ipport, 0);
                zinqMsg_AddI32Ex(d, "vmaj", s.vmaj, 0);
                zinqMsg_AddI32Ex(d, "vmin", s.vmin, 0);
                zinqMsg_AddI32Ex(d, "vupd", s.vupd, 0);
                if (s.gob != nullptr) zinqMsg_AddStringEx(d, "gob", s.gob, 0);
                if (s.cid != 0) zinqMsg_AddIPPort16Ex(d, "cid", s.cid, 0);
            }));
        }
        return false;
    }

    std::mutex mu_; // guards everything below up to writeMu_
    std::condition_variable cv_;
    Script script_;
    std::vector<Connection> conns_;
    bool stop_ = false;
    bool dropRequested_ = false;
    bool acceptPaused_ = false;

    std::mutex writeMu_; // guards connFd_ and every write on it
    int connFd_ = -1;

    std::string path_;
    int listenFd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace fakedaemon
