// A client that speaks the client-daemon link's bytes itself, for the daemon's tests: it
// connects over TCP or a local socket, runs the client's half of the handshake (or any
// variation of it, record by record), then sends and reads framed messages. It shares no code
// with the library's link: records and frames are written out here from the protocol.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libqz/base/byteorder.h"
#include "libqz/subject/subject.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "support/linkbytes.h"

namespace rawclient {

using namespace linkbytes;

// A plain message (no envelope) made by `fill`.
inline Bytes plain(const std::function<void(zinqMsg)> &fill)
{
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    fill(m);
    Bytes b = imageOf(m);
    zinqMsg_Destroy(m);
    return b;
}

// A received image as a message the caller destroys.
struct Message {
    zinqMsg m = nullptr;
    explicit Message(const Bytes &image)
    {
        if (image.size() >= 8) zinqMsg_CreateFromBytes(&m, image.data());
    }
    ~Message()
    {
        if (m != nullptr) zinqMsg_Destroy(m);
    }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;

    std::string string(const char *name) const
    {
        const char *text = nullptr;
        return m != nullptr && zinqMsg_GetStringEx(m, name, &text, 0) == ZINQ_OK ? text : "";
    }
    std::string subject() const
    {
        const zinq_u8 *s = nullptr;
        char text[256];
        if (m != nullptr && zinqMsg_GetSubjectEx(m, "sub", &s, 0) == ZINQ_OK &&
            _zinqSubject_ToString(text, sizeof text, s) != nullptr)
            return text;
        return "";
    }
    // The nested "data" message, owned by this one; NULL when absent.
    zinqMsg data() const
    {
        zinqMsg d = nullptr;
        return m != nullptr && zinqMsg_GetMsgEx(m, "data", &d, 0) == ZINQ_OK ? d : nullptr;
    }
    std::string dataString(const char *name) const
    {
        const char *text = nullptr;
        zinqMsg d = data();
        return d != nullptr && zinqMsg_GetStringEx(d, name, &text, 0) == ZINQ_OK ? text : "";
    }
    zinq_i32 dataI32(const char *name, zinq_i32 fallback = -1) const
    {
        zinq_i32 v = fallback;
        zinqMsg d = data();
        if (d == nullptr || zinqMsg_GetI32Ex(d, name, &v, 0) != ZINQ_OK) return fallback;
        return v;
    }
    // The names of the data fields, in order.
    std::vector<std::string> dataNames() const
    {
        std::vector<std::string> names;
        zinqMsg d = data();
        zinq_u32 count = 0;
        if (d == nullptr || zinqMsg_GetNumFields(d, &count) != ZINQ_OK) return names;
        for (zinq_u32 i = 0; i < count; i++) {
            zinqMsgField f;
            if (zinqMsg_GetFieldByIndex(d, &f, i) == ZINQ_OK)
                names.push_back(f.name != nullptr ? f.name : "");
        }
        return names;
    }
};

// ---- the connection ----

class RawClient {
public:
    RawClient() = default;
    ~RawClient() { close(); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connectTcp(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }

    bool connectLocal(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }

    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool send(const Bytes &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Exactly n bytes within the time; false on a close, an error or the deadline.
    bool read(Bytes &out, size_t n, double seconds = 10.0)
    {
        out.assign(n, 0);
        size_t done = 0;
        const auto deadline = until(seconds);
        while (done < n) {
            if (!wait(deadline)) {
                char why[64];
                snprintf(why, sizeof why, "nothing came for %g s", seconds);
                return fail(why);
            }
            ssize_t r = ::recv(fd_, out.data() + done, n - done, 0);
            if (r == 0) return fail("the daemon closed the connection");
            if (r < 0) return fail(std::string("recv: ") + strerror(errno));
            done += static_cast<size_t>(r);
        }
        return true;
    }

    // Whether the daemon closes the connection within the time (whatever it sends first is
    // read and dropped).
    bool closedWithin(double seconds)
    {
        const auto deadline = until(seconds);
        zinq_u8 sink[4096];
        for (;;) {
            if (!wait(deadline)) return false;
            ssize_t r = ::recv(fd_, sink, sizeof sink, 0);
            if (r <= 0) return true;
        }
    }

    // The client's half of the handshake as the library runs it: version 4, then the record
    // check on every offer or counter-offer until an accept arrives. True once established.
    bool handshake()
    {
        Bytes version;
        if (!read(version, 12) || !send(versionRecord(0, 4, 0))) return false;
        for (int round = 0; round < 8; round++) {
            Bytes b;
            if (!read(b, 64)) return false;
            Record r = Record::parse(b);
            if (r.msgType == 1) return true;
            if (r.msgType != 2 && r.msgType != 3) return false;
            Record answer = checkRecord(r);
            if (answer.msgType == 0 || !send(answer.bytes())) return false;
        }
        return false;
    }

    // One framed message: size word and magic, then the image (whose own header repeats them,
    // as a wire message's does).
    bool sendMessage(const Bytes &image) { return send(image); }

    // The next message frame within the time; ping frames are skipped.
    bool readMessage(Bytes &image, double seconds = 10.0)
    {
        for (;;) {
            Bytes header;
            if (!read(header, 8, seconds)) return false;
            const zinq_u32 size = _zinq_get_u32(&header[0]);
            if (memcmp(&header[4], kMagic, 4) != 0 || size < 8) {
                char hex[3 * 8 + 1];
                for (int i = 0; i < 8; i++) snprintf(hex + 3 * i, 4, " %02x", header[i]);
                return fail(std::string("not a frame header:") + hex);
            }
            if (size == 8) continue;
            Bytes rest;
            if (!read(rest, size - 8, seconds)) return false;
            image = header;
            image.insert(image.end(), rest.begin(), rest.end());
            return true;
        }
    }

    // Reads messages until one satisfies `wanted` (the others are kept in `skipped`).
    bool readUntil(const std::function<bool(const Message &)> &wanted, Bytes *found = nullptr,
                   double seconds = 10.0)
    {
        const auto deadline = until(seconds);
        for (;;) {
            const double left = std::chrono::duration<double>(deadline - clock::now()).count();
            Bytes image;
            if (left <= 0 || !readMessage(image, left)) return false;
            Message m(image);
            if (wanted(m)) {
                if (found != nullptr) *found = image;
                return true;
            }
            skipped.push_back(image);
        }
    }

    int fd() const { return fd_; }
    std::vector<Bytes> skipped;
    // Why the last read that failed gave up.
    std::string failure;

private:
    using clock = std::chrono::steady_clock;

    bool fail(std::string why)
    {
        failure = std::move(why);
        return false;
    }

    static clock::time_point until(double seconds)
    {
        return clock::now() +
               std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    }

    bool wait(clock::time_point deadline)
    {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) return false;
            pollfd p = {fd_, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }

    int fd_ = -1;
};

// ---- the link's messages ----

struct InitOptions {
    std::string service;
    std::string network;
    std::string session; // empty: the first init
    zinq_i32 versionMajor = 8;
    bool echo = true;
    bool hide = false;
    std::optional<double> reliability = std::nullopt; // "rli" when given
};

inline Bytes initMessage(const InitOptions &o)
{
    return plain([&o](zinqMsg m) {
        zinqMsg_AddStringEx(m, "mtype", "I", 0);
        zinqMsg_AddStringEx(m, "userid", "tester", 0);
        if (!o.session.empty()) zinqMsg_AddStringEx(m, "session", o.session.c_str(), 0);
        zinqMsg_AddStringEx(m, "service", o.service.c_str(), 0);
        zinqMsg_AddStringEx(m, "network", o.network.c_str(), 0);
        zinqMsg_AddI32Ex(m, "vmaj", o.versionMajor, 0);
        zinqMsg_AddI32Ex(m, "vmin", 4, 0);
        zinqMsg_AddI32Ex(m, "vupd", 5, 0);
        zinqMsg_AddI32Ex(m, "pid", static_cast<zinq_i32>(getpid()), 0);
        zinqMsg_AddBoolEx(m, "rc", ZINQ_TRUE, 0);
        if (!o.echo) zinqMsg_AddBoolEx(m, "echo", ZINQ_FALSE, 0);
        if (o.hide) zinqMsg_AddBoolEx(m, "hide", ZINQ_TRUE, 0);
        if (o.reliability) zinqMsg_AddF64Ex(m, "rli", *o.reliability, 0);
    });
}

// "L" or "C" for a subject.
inline Bytes listenMessage(const char *mode, const char *subject, const char *reply = nullptr)
{
    return plain([mode, subject, reply](zinqMsg m) {
        zinqMsg_AddStringEx(m, "mtype", mode, 0);
        if (reply != nullptr) zinqMsg_AddStringEx(m, "return", reply, 0);
        zinqMsg_AddStringAsSubjectEx(m, "sub", subject, 0);
    });
}

// "S" with a control letter and a boolean value.
inline Bytes settingMessage(const char *control, bool value)
{
    return plain([control, value](zinqMsg m) {
        zinqMsg_AddStringEx(m, "mtype", "S", 0);
        zinqMsg_AddStringEx(m, "control", control, 0);
        zinqMsg_AddBoolEx(m, "data", value ? ZINQ_TRUE : ZINQ_FALSE, 0);
    });
}

// A "D" message on a subject with one string field "text".
inline Bytes dataMessage(const char *subject, const char *text)
{
    return envelope(subject, "D", [text](zinqMsg d) { zinqMsg_AddStringEx(d, "text", text, 0); });
}

// A session name as the library forms it from the reply: address as 8 hex digits, then the
// gob.
inline std::string sessionName(const Message &reply)
{
    zinqMsg d = reply.data();
    zinq_ipaddr32 address = 0;
    const char *gob = nullptr;
    if (d == nullptr || zinqMsg_GetIPAddr32Ex(d, "ipaddr", &address, 0) != ZINQ_OK ||
        zinqMsg_GetStringEx(d, "gob", &gob, 0) != ZINQ_OK)
        return "";
    char text[64];
    snprintf(text, sizeof text, "%08X.%s", ntohl(address), gob);
    return text;
}

// A client through the handshake and both init messages on a service, up to the daemon's
// CONNECTED advisory; NULL when any step fails.
inline std::unique_ptr<RawClient> connectInitialised(int port, InitOptions options)
{
    auto c = std::make_unique<RawClient>();
    Bytes reply;
    if (!c->connectTcp(port) || !c->handshake() || !c->sendMessage(initMessage(options)) ||
        !c->readMessage(reply))
        return nullptr;
    options.session = sessionName(Message(reply));
    if (!c->sendMessage(initMessage(options)) ||
        !c->readUntil(
            [](const Message &m) { return m.subject() == "_QZ.INFO.SYSTEM.QZD.CONNECTED"; }))
        return nullptr;
    return c;
}

} // namespace rawclient
