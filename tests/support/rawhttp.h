// A raw HTTP client for the web server's tests: it writes the request bytes as given and
// reads every byte of the response up to the server's close, since a browser would hide them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "zinq/types.h"

namespace zinqtest {

// A connected raw client. `send` writes the pieces one by one; `response` reads until the
// server closes (or the deadline).
class RawHttp {
public:
    // `port` in network order.
    explicit RawHttp(zinq_ipport16 port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = port;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    }
    ~RawHttp() { close(fd_); }
    // False when nothing listens on the port.
    bool connected() const { return connected_; }
    void send(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // Everything up to the server's close; `closed` false when the deadline came first.
    std::string response(bool *closed = nullptr, double seconds = 30)
    {
        std::string all;
        if (!connected_) return all;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char chunk[4096];
                ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    if (closed != nullptr) *closed = true;
                    return all;
                }
                all.append(chunk, static_cast<size_t>(n));
            }
            if (std::chrono::steady_clock::now() > deadline) {
                if (closed != nullptr) *closed = false;
                return all;
            }
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The whole response to one GET of `path` on the loopback port (host order).
inline std::string httpGet(int port, const std::string &path)
{
    RawHttp client(htons(static_cast<zinq_ipport16>(port)));
    client.send("GET " + path + " HTTP/1.0\r\n\r\n");
    return client.response();
}

} // namespace zinqtest
