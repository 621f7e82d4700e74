// A minimal client of nats-server's text protocol, for the benchmarks that measure beside it.
// Lines end in CRLF. The server greets with INFO; the client sends CONNECT, then SUB <subject>
// <sid>, PUB <subject> [<reply>] <bytes> followed by the payload line, and PING; the server
// sends MSG <subject> <sid> [<reply>] <bytes> and the payload, PING (answered PONG) and PONG.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/server.h"

namespace zinqbench {

struct NatsClient {
    int fd = -1;
    std::string in;           // received, not yet parsed
    size_t at = 0;            // parse position in `in`
    std::string out;          // buffered for sending
    int pongs = 0;            // PONGs received
    // The last MSG parsed.
    std::string subject, reply;
    size_t payloadSize = 0;
    size_t payloadAt = 0; // of the last MSG's payload in `in`, until the next fill
};

inline bool natsFlush(NatsClient &c)
{
    size_t done = 0;
    while (done < c.out.size()) {
        ssize_t n = write(c.fd, c.out.data() + done, c.out.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    c.out.clear();
    return true;
}

inline void natsQueue(NatsClient &c, const std::string &text)
{
    c.out += text;
}

// Reads more bytes into c.in; false on end or after `wait` seconds without any.
inline bool natsFill(NatsClient &c, double wait)
{
    struct pollfd p = {c.fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait * 1000)) <= 0) return false;
    if (c.at > 0 && c.at == c.in.size()) {
        c.in.clear();
        c.at = 0;
    } else if (c.at > (1u << 20)) {
        c.in.erase(0, c.at);
        c.at = 0;
    }
    static std::vector<char> chunk(1 << 20);
    ssize_t n = read(c.fd, chunk.data(), chunk.size());
    if (n <= 0) return false;
    c.in.append(chunk.data(), static_cast<size_t>(n));
    return true;
}

// Parses the next whole protocol message; true for a MSG (its fields in c), false when none
// is complete yet. PINGs are answered, PONGs counted, INFO and +OK skipped.
inline bool natsNext(NatsClient &c, bool *gotMsg)
{
    *gotMsg = false;
    size_t end = c.in.find("\r\n", c.at);
    if (end == std::string::npos) return false;
    std::string line = c.in.substr(c.at, end - c.at);
    if (line.compare(0, 4, "MSG ") == 0) {
        char subject[256] = "", sid[32] = "", third[256] = "", fourth[32] = "";
        int n = sscanf(line.c_str() + 4, "%255s %31s %255s %31s", subject, sid, third, fourth);
        size_t size = strtoul(n == 4 ? fourth : third, nullptr, 10);
        if (c.in.size() < end + 2 + size + 2) return false;
        c.subject = subject;
        c.reply = n == 4 ? third : "";
        c.payloadSize = size;
        c.payloadAt = end + 2;
        c.at = end + 2 + size + 2;
        *gotMsg = true;
        return true;
    }
    c.at = end + 2;
    if (line == "PING") {
        natsQueue(c, "PONG\r\n");
        natsFlush(c);
    } else if (line == "PONG") {
        c.pongs++;
    }
    return true;
}

// Waits until the server has answered a PING sent now: everything sent before is processed.
inline bool natsRoundTrip(NatsClient &c)
{
    int want = c.pongs + 1;
    natsQueue(c, "PING\r\n");
    if (!natsFlush(c)) return false;
    bool msg = false;
    while (c.pongs < want) {
        while (c.pongs < want && natsNext(c, &msg)) {
        }
        if (c.pongs < want && !natsFill(c, 10.0)) return false;
    }
    return true;
}

inline bool natsConnect(NatsClient &c, int port)
{
    c.fd = zinqbench::connectLoopback(port);
    if (c.fd < 0) return false;
    natsQueue(c, "CONNECT {\"verbose\":false,\"pedantic\":false}\r\n");
    return natsRoundTrip(c);
}

inline void natsPublish(NatsClient &c, const std::string &subject, const std::string &reply,
                 const std::string &payload)
{
    c.out += "PUB " + subject + (reply.empty() ? "" : " " + reply) + " " +
             std::to_string(payload.size()) + "\r\n";
    c.out += payload;
    c.out += "\r\n";
}

} // namespace zinqbench
